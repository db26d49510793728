// Runs a piece of work that may hang (a peer's close, a slow adapter) on a
// thread of its own and waits for it only so long. A thread that outlasts its
// wait is kept, not let go: it is joined as soon as a later run finds it
// finished, and at the latest by join_all() or the destructor, which wait for
// it. So the work must end on its own some time (every peer call here has its
// own time-out), and it must not hold the runner's owner alive: the runner is
// never destroyed on one of its own threads.
//
// Threads: run() may be called from any thread, several at once, also from
// work that the same runner runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrelvane {

class BoundedRunner {
 public:
  BoundedRunner() = default;
  ~BoundedRunner();
  BoundedRunner(const BoundedRunner&) = delete;
  BoundedRunner& operator=(const BoundedRunner&) = delete;

  // Runs `work` on a new unnamed thread and waits up to `seconds` for it;
  // true when it finished in time. A std::exception escaping `work` goes to
  // thread_exception_handler.
  bool run(std::function<void()> work, double seconds);

  // Waits for every thread still running and joins it.
  void join_all();

 private:
  struct Done;
  struct Late {
    std::thread thread;
    std::shared_ptr<Done> done;
  };
  // Joins the late threads that have finished.
  void reap();

  std::mutex mutex_;  // guards late_
  std::vector<Late> late_;
};

}  // namespace kestrelvane
