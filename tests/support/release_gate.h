// A gate a fake's request handler waits at until the test opens it: the test
// learns that a request has arrived and chooses when it is answered.
//
// Threads: the handler's thread waits in arrive_and_wait; the test calls the rest.
// The handler may still be leaving arrive_and_wait after open() and the test's
// last line: share the gate with the handler (std::shared_ptr captured by value).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrelvane::test {

class ReleaseGate {
 public:
  // The handler's side: marks the arrival, then waits until open().
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // The same with a bound: false when the gate was never opened. A test
  // whose own thread would block against the waiting handler then fails
  // instead of hanging.
  bool arrive_and_wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    arrived_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }
  // The test's side: waits (bounded, real time) for an arrival.
  bool wait_arrived(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

}  // namespace kestrelvane::test
