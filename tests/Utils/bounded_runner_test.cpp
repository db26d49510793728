/*
 * Checks that work handed to a runner gets a bounded wait and is joined in the end. A true result
 * means the work finished within its limit, even by throwing; false means it was still running.
 * Gate holds work on a condition variable, so the tests of late work decide when it ends rather
 * than the clock.
 */
#include "Utils/bounded_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/log_capture.h"

namespace kestrelvane {
namespace {

// A gate the work waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

TEST(BoundedRunner, WorkInTimeIsJoinedAndAFailureIsReported) {
  test::LogCapture cap;
  BoundedRunner runner;
  std::atomic<int> ran{0};
  EXPECT_TRUE(runner.run([&] { ++ran; }, 30.0));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(runner.run([] { throw std::runtime_error("adapter fell over"); }, 30.0));
  EXPECT_TRUE(cap.contains("adapter fell over"));
}

TEST(BoundedRunner, WorkThatOutlastsItsWaitIsStillJoined) {
  BoundedRunner runner;
  Gate gate;
  std::atomic<bool> finished{false};
  EXPECT_FALSE(runner.run(
      [&] {
        gate.pass();
        finished = true;
      },
      0.01));
  EXPECT_FALSE(finished);
  // A later run goes on while the first one still hangs.
  EXPECT_TRUE(runner.run([] {}, 30.0));
  gate.release();
  runner.join_all();
  EXPECT_TRUE(finished);
}

TEST(BoundedRunner, DestructionWaitsForLateWorkThatStartsMore) {
  Gate gate;
  std::atomic<int> done{0};
  {
    BoundedRunner runner;
    EXPECT_FALSE(runner.run(
        [&] {
          gate.pass();
          runner.run([&] { ++done; }, 30.0);
          ++done;
        },
        0.01));
    // Must come before the scope closes: the destructor waits for the work, which would otherwise
    // sit in pass() for good.
    gate.release();
  }
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace kestrelvane
