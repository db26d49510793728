/*
 * Readers load an atomic raw pointer without locking, while install_clock swaps that pointer under
 * a mutex and keeps the shared owner beside it.
 */
#include "Utils/clock.h"

#include <atomic>
#include <mutex>

namespace kestrelvane {

namespace {
std::atomic<const Clock*> g_clock{nullptr};
std::mutex g_owner_mutex;
std::shared_ptr<const Clock> g_owner;  // keeps the installed clock alive
}  // namespace

Instant now_utc() {
  if (const Clock* c = g_clock.load(std::memory_order_acquire)) return c->now();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

double epoch_seconds_now() { return std::chrono::duration<double>(now_utc().time_since_epoch()).count(); }

void install_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(g_owner_mutex);
  // clock.get() has to be read before the move below empties `clock`.
  g_clock.store(clock.get(), std::memory_order_release);
  g_owner = std::move(clock);
}

}  // namespace kestrelvane
