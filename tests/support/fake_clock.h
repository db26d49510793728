// A clock the test moves by hand, installed for the life of the object.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "Utils/clock.h"

namespace kestrelvane::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start) : now_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(std::chrono::microseconds(now_.load())); }
  void set(Instant t) { now_.store(t.time_since_epoch().count()); }
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    now_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }

 private:
  std::atomic<long long> now_;
};

// Installs a FakeClock on construction and restores the system clock after.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(Instant start) : clock_(std::make_shared<FakeClock>(start)) { install_clock(clock_); }
  ~ScopedFakeClock() { install_clock(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

// An instant given as Indian wall-clock time (UTC+05:30).
Instant ist_instant(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0);

}  // namespace kestrelvane::test
