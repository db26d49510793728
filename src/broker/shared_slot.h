// One shared object that any thread may read while another replaces it: an
// adapter's REST client or session (replaced whole on a token renewal; calls
// under way finish on the one they took) or its current feed. The lock is
// held only to copy the pointer; what the slot held is released after it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kestrelvane {

template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);  // the old one goes with `value`, after the lock
  }

  // Empties the slot and gives what it held.
  std::shared_ptr<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, nullptr);
  }

  void reset() { take(); }

  // Empties the slot only while it still holds `value` (a later one stays).
  void reset_if(const std::shared_ptr<T>& value) {
    std::shared_ptr<T> old;
    std::lock_guard lock(mutex_);
    if (value_ == value) old.swap(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace kestrelvane
