/*
 * Checks that a wait reports true when a stop ends it and false when it runs out, for the real
 * sleeper and for the fake one that moves a test clock instead.
 */
#include "trade/sleeper.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_sleeper.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

TEST(RealSleeper, EndsEarlyOnTheStopAndReportsIt) {
  StopEvent stop;
  auto sleeper = real_sleeper();
  EXPECT_FALSE(sleeper->sleep("tiny", 0.001, stop));
  // The stop may be set before or during the wait; both must end it long before 600 seconds.
  std::thread setter([&] { stop.set(); });
  EXPECT_TRUE(sleeper->sleep("long", 600.0, stop));  // returns as soon as the stop is set
  setter.join();
  EXPECT_TRUE(as_wait_function(sleeper)("after", 600.0, stop)) << "a stop already set ends the wait at once";
}

TEST(FakeSleeper, RecordsMovesTheClockAndHoldsAGatedWait) {
  test::FakeClock clock(test::ist_instant(2025, 3, 17, 10, 0, 0));
  const auto start = clock.now();
  test::FakeSleeper sleeper(&clock);
  StopEvent stop;
  EXPECT_FALSE(sleeper.sleep("fill", 0.5, stop));
  EXPECT_FALSE(sleeper.sleep("fill", 0.5, stop));
  EXPECT_FALSE(sleeper.sleep("reconcile", 1.5, stop));
  // 0.5 + 0.5 + 1.5 seconds, summed over both names.
  EXPECT_EQ(clock.now() - start, 2500ms);
  EXPECT_EQ(sleeper.count("fill"), 2u);
  EXPECT_DOUBLE_EQ(sleeper.total_seconds(), 2.5);

  sleeper.gate("fill");
  std::atomic<bool> stopped{false};
  std::thread waiter([&] { stopped = sleeper.sleep("fill", 5.0, stop); });
  // Without this the stop could be set before the waiter is held, and the clock check would prove
  // nothing.
  ASSERT_TRUE(sleeper.wait_until_held("fill"));
  EXPECT_EQ(clock.now() - start, 2500ms) << "a held wait has not moved the clock yet";
  stop.set();
  waiter.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(clock.now() - start, 2500ms) << "a stopped wait does not move the clock";
  EXPECT_TRUE(sleeper.waits().back().stopped);
}

}  // namespace
}  // namespace kestrelvane
