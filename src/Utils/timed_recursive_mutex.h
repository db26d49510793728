// A re-entrant lock whose acquisition can be bounded in time (Lockable and
// TimedLockable). Built on a plain mutex and condition variable, which
// ThreadSanitizer follows; it does not follow the timed lock underneath
// std::recursive_timed_mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kestrelvane {

class TimedRecursiveMutex {
 public:
  void lock() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return acquirable(); });
    take();
  }
  bool try_lock() {
    std::lock_guard g(m_);
    if (!acquirable()) return false;
    take();
    return true;
  }
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock g(m_);
    if (!cv_.wait_for(g, timeout, [&] { return acquirable(); })) return false;
    take();
    return true;
  }
  void unlock() {
    bool released = false;
    {
      std::lock_guard g(m_);
      released = --count_ == 0;
      if (released) owner_ = std::thread::id();
    }
    if (released) cv_.notify_all();
  }

 private:
  bool acquirable() const { return count_ == 0 || owner_ == std::this_thread::get_id(); }
  void take() {
    owner_ = std::this_thread::get_id();
    ++count_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;  // guarded by m_
  std::size_t count_ = 0;  // guarded by m_
};

}  // namespace kestrelvane
