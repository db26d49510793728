/*
 * Passes work between threads through a counting queue and a pool of workers. TickQueue counts
 * tokens under its mutex and wakes a consumer for each one put. WorkerPool threads loop in work,
 * taking jobs in the order submitted; shutdown clears the waiting jobs and wakes the workers, and
 * join then collects the threads.
 */
#include "trade/engine_threads.h"

#include <chrono>

#include "Utils/threads.h"

namespace kestrelvane {

TickQueue::TickQueue(std::size_t capacity) : capacity_(capacity) {}

bool TickQueue::try_put() {
  {
    std::lock_guard lock(mutex_);
    if (interrupted_ || count_ >= capacity_) return false;
    ++count_;
    ++puts_;
  }
  cv_.notify_one();
  return true;
}

std::size_t TickQueue::put_count() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

bool TickQueue::get(double seconds) {
  std::unique_lock lock(mutex_);
  // Zero, negative and NaN waits become zero, so the call just checks once for a token.
  const auto bound = std::chrono::duration<double>(seconds > 0 ? seconds : 0.0);
  cv_.wait_for(lock, bound, [&] { return interrupted_ || (count_ > 0 && !held_); });
  if (interrupted_ || count_ == 0 || held_) return false;
  --count_;
  return true;
}

std::size_t TickQueue::drain() {
  std::lock_guard lock(mutex_);
  if (held_) return 0;
  const std::size_t n = count_;
  count_ = 0;
  return n;
}

void TickQueue::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

void TickQueue::hold(bool held, ResetKey) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  // Releasing the hold can make waiting tokens available, so sleeping consumers must test again.
  cv_.notify_all();
}

std::size_t TickQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

WorkerPool::WorkerPool(const std::string& prefix, int workers) {
  // Held while starting threads, so no worker takes a job before threads_ is complete.
  std::lock_guard lock(mutex_);
  for (int i = 0; i < workers; ++i) {
    ++live_;
    threads_.push_back(start_named_thread(prefix + "_" + std::to_string(i), [this] { work(); }));
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
  join();
}

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Threads are moved out first, since a worker needs mutex_ to finish and joining under the
    // lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the pool is being released by its own job; the worker ends right after
    } else if (t.joinable()) {
      t.join();
    }
  }
}

int WorkerPool::live_workers() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return shut_ || !jobs_.empty(); });
      // Empty after the wait implies shutdown, which cleared the queue; submit refuses later jobs.
      if (jobs_.empty()) {
        --live_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      thread_exception_handler(current_thread_name(), e);
    }
  }
}

}  // namespace kestrelvane
