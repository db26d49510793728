// A Sleeper that never sleeps: each wait is recorded, moves the installed
// FakeClock on by its length and returns at once; a wait whose stop event is
// set reports "stopped" without moving the clock. A gate holds the next wait
// of one name until the test releases it (to act "during" a wait).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_clock.h"
#include "trade/sleeper.h"

namespace kestrelvane::test {

class FakeSleeper final : public Sleeper {
 public:
  struct Wait {
    std::string what;
    double seconds = 0.0;
    bool stopped = false;
  };

  // `clock` may be null (no time moves); it must outlive the sleeper's use.
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}

  bool sleep(std::string_view what, double seconds, const StopEvent& stop) override;

  std::vector<Wait> waits() const;
  std::vector<std::string> names() const;                 // the waits' names, in order
  std::size_t count(std::string_view what) const;         // waits of that name
  double total_seconds(std::string_view what = {}) const; // summed, of one name or all

  // Holds the next waits named `what` until release(what) (or their stop).
  void gate(const std::string& what);
  void release(const std::string& what);
  // Waits (bounded, real time) until a wait named `what` is being held.
  bool wait_until_held(const std::string& what, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  FakeClock* clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Wait> waits_;
  std::set<std::string> gates_;
  std::multiset<std::string> held_;
};

}  // namespace kestrelvane::test
