#include "broker/request_window.h"

#include <algorithm>

namespace kestrelvane {

RequestWindow::RequestWindow(std::size_t limit, double window_seconds)
    : limit_(std::max<std::size_t>(limit, 1)), window_(window_seconds > 0.0 ? window_seconds : 1.0) {}

double RequestWindow::reserve(double now) {
  std::lock_guard lock(mutex_);
  double at = now;
  if (sent_.size() >= limit_) {
    // The request `limit` places back must have left the window first.
    at = std::max(at, sent_.front() + window_);
    sent_.pop_front();
  }
  // A clock set back must not let a request in ahead of one already reserved.
  if (!sent_.empty()) at = std::max(at, sent_.back());
  sent_.push_back(at);
  return at - now;
}

}  // namespace kestrelvane
