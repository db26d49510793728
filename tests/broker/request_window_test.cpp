// The sliding request budget: waits as the window fills, a fresh slot once the
// oldest request has left it, and no stretch of the window over the limit.
#include "broker/request_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvane {
namespace {

TEST(RequestWindowTest, WaitsUntilTheOldestRequestLeavesTheWindow) {
  RequestWindow w(3, 10.0);
  struct Step {
    double now;
    double wait;
  };
  // Three go at once; the fourth and fifth wait for the first two to leave;
  // later ones count from the reserved moments, not from when they were asked.
  const std::vector<Step> steps = {{0, 0}, {0, 0}, {0, 0}, {1, 9}, {2, 8}, {11, 0}, {12, 8}, {30, 0}};
  for (const auto& s : steps) EXPECT_DOUBLE_EQ(w.reserve(s.now), s.wait) << "at " << s.now;
}

TEST(RequestWindowTest, NoWindowEverHoldsMoreThanTheLimit) {
  constexpr std::size_t limit = 5;
  constexpr double window = 60.0;
  RequestWindow w(limit, window);
  std::vector<double> sent;
  double now = 0.0;
  for (int i = 0; i < 200; ++i) {
    now += (i % 7 == 0) ? 13.0 : 0.5;  // bursts and pauses
    sent.push_back(now + w.reserve(now));
  }
  for (std::size_t i = limit; i < sent.size(); ++i) {
    EXPECT_GE(sent[i], sent[i - 1]) << i;
    EXPECT_GE(sent[i] - sent[i - limit], window) << i;
  }
}

TEST(RequestWindowTest, AClockSetBackDoesNotJumpTheQueue) {
  RequestWindow w(1, 10.0);
  EXPECT_EQ(w.reserve(100.0), 0.0);
  EXPECT_DOUBLE_EQ(w.reserve(50.0), 60.0);  // still 10 s after the one at 100
}

}  // namespace
}  // namespace kestrelvane
