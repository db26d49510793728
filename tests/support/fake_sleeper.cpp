/*
 * Each wait passes its gate if it has one, is recorded, and then moves the fake clock. The
 * sleeping thread and the test share the gates, held names and records under one mutex, and the
 * condition variable reports changes in both directions.
 */
#include "support/fake_sleeper.h"

namespace kestrelvane::test {

bool FakeSleeper::sleep(std::string_view what, double seconds, const StopEvent& stop) {
  std::unique_lock lk(mutex_);
  const std::string name(what);
  if (gates_.count(name) && !stop.is_set()) {
    auto it = held_.insert(name);
    cv_.notify_all();
    // The stop event has no hook into this condition variable: look at it often.
    while (gates_.count(name) && !stop.is_set()) cv_.wait_for(lk, std::chrono::milliseconds(5));
    // Erasing by iterator removes this wait's entry alone, so another held wait of the same name
    // stays visible.
    held_.erase(it);
  }
  // Read after the gate, so a stop that arrives during the hold is recorded and leaves the clock
  // alone.
  const bool stopped = stop.is_set();
  waits_.push_back({name, seconds, stopped});
  if (!stopped && clock_ && seconds > 0) clock_->advance(std::chrono::duration<double>(seconds));
  return stopped;
}

std::vector<FakeSleeper::Wait> FakeSleeper::waits() const {
  std::lock_guard lk(mutex_);
  return waits_;
}

std::vector<std::string> FakeSleeper::names() const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const auto& w : waits_) out.push_back(w.what);
  return out;
}

std::size_t FakeSleeper::count(std::string_view what) const {
  std::lock_guard lk(mutex_);
  std::size_t n = 0;
  for (const auto& w : waits_) n += w.what == what ? 1 : 0;
  return n;
}

double FakeSleeper::total_seconds(std::string_view what) const {
  std::lock_guard lk(mutex_);
  double sum = 0.0;
  for (const auto& w : waits_) {
    // Stopped waits count with their full requested length.
    if (what.empty() || w.what == what) sum += w.seconds;
  }
  return sum;
}

void FakeSleeper::gate(const std::string& what) {
  std::lock_guard lk(mutex_);
  gates_.insert(what);
}

void FakeSleeper::release(const std::string& what) {
  std::lock_guard lk(mutex_);
  // Gates are a set, so one release undoes repeated gate() calls for a name.
  gates_.erase(what);
  cv_.notify_all();
}

bool FakeSleeper::wait_until_held(const std::string& what, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, bound, [&] { return held_.count(what) > 0; });
}

}  // namespace kestrelvane::test
