// The engine's own thread plumbing: the bounded queue of tick tokens between
// the socket thread and Stage2Worker, and the small named worker pool that
// runs the heavy evaluations.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utils/reset_key.h"

namespace kestrelvane {

// Tokens carry nothing: the queue only counts them, up to its capacity.
class TickQueue {
 public:
  explicit TickQueue(std::size_t capacity);

  // Never waits: false when the queue is full or interrupted.
  bool try_put();
  // Waits up to `seconds` (real time) for a token and takes it; false when
  // none came or the queue was interrupted.
  bool get(double seconds);
  // Takes every waiting token; how many.
  std::size_t drain();
  // Wakes every waiter for good: gets answer false from now on.
  void interrupt();
  // Tests: while held, get() and drain() take nothing, so what was put stays
  // visible to a reader however fast the consumer is.
  void hold(bool held, ResetKey);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Tokens ever taken in.
  std::size_t put_count() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::size_t puts_ = 0;
  bool interrupted_ = false;
  bool held_ = false;
};

// A fixed number of named workers over one job queue. shutdown() takes no new
// jobs, drops the waiting ones and returns at once; a job already running
// finishes on its own and the idle workers end. The destructor joins every
// worker, so jobs must end by themselves (they test the engine's stop flag).
class WorkerPool {
 public:
  // Workers are named "<prefix>_0", "<prefix>_1", ...
  WorkerPool(const std::string& prefix, int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False after shutdown.
  bool submit(std::function<void()> job);
  void shutdown();
  // Joins every worker (after shutdown); a worker calling it skips itself.
  void join();
  // Workers whose thread has not ended yet.
  int live_workers() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool shut_ = false;
  int live_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kestrelvane
