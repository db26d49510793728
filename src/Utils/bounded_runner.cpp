/*
 * Worker and caller share one Done record: the worker sets its flag, the caller waits on it for a
 * limited time. After a time-out, thread and record move together into late_, for reap() or
 * join_all() to pick up. Neither joins while holding mutex_, so work that is still running can
 * call run() itself.
 */
#include "Utils/bounded_runner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <utility>

#include "Utils/threads.h"

namespace kestrelvane {

struct BoundedRunner::Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  bool finished() {
    std::lock_guard lk(m);
    return done;
  }
};

BoundedRunner::~BoundedRunner() { join_all(); }

bool BoundedRunner::run(std::function<void()> work, double seconds) {
  reap();
  auto done = std::make_shared<Done>();
  std::thread t([done, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      thread_exception_handler(current_thread_name(), e);
    }
    std::lock_guard lk(done->m);
    // Reached after a caught exception too, so failed work still counts as finished.
    done->done = true;
    done->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lk(done->m);
    // A negative limit is treated as zero, which only checks the flag.
    finished = done->cv.wait_for(lk, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                 [&] { return done->done; });
  }
  if (finished) {
    t.join();
  } else {
    std::lock_guard lk(mutex_);
    late_.push_back(Late{std::move(t), std::move(done)});
  }
  return finished;
}

void BoundedRunner::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mutex_);
    std::erase_if(late_, [&](Late& l) {
      if (!l.done->finished()) return false;
      finished.push_back(std::move(l.thread));
      return true;
    });
  }
  // The flag is a worker's last act, so these joins are short.
  for (auto& t : finished) t.join();
}

void BoundedRunner::join_all() {
  // Work still running may start more; take turns until none is left.
  while (true) {
    std::vector<Late> all;
    {
      std::lock_guard lk(mutex_);
      all.swap(late_);
    }
    if (all.empty()) return;
    for (auto& l : all) l.thread.join();
  }
}

}  // namespace kestrelvane
