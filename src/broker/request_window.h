// A quota of at most `limit` requests in any `window` seconds, for brokers
// that publish a budget over minutes rather than a per-second rate. Each
// request reserves the earliest moment that keeps every window within the
// limit; the caller waits that long (through its own sleeper) and then sends.
// The window slides: whatever the broker's own window boundaries, no stretch
// of `window` seconds carries more than `limit` requests.
//
// Threads: any thread; reservations are served in the order they are made.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace kestrelvane {

class RequestWindow {
 public:
  // `limit` at least 1; `window_seconds` above 0.
  RequestWindow(std::size_t limit, double window_seconds);

  // Seconds to wait before a request made at `now` (seconds on any steady
  // scale the caller keeps) may go; 0 when it may go at once. The request is
  // counted at now + the wait.
  double reserve(double now);

  std::size_t limit() const { return limit_; }
  double window_seconds() const { return window_; }

 private:
  std::size_t limit_;
  double window_;
  std::mutex mutex_;
  std::deque<double> sent_;  // the latest `limit` reserved moments, ascending
};

}  // namespace kestrelvane
