/*
 * Checks that an epoch text becomes an instant only when the whole of it is a plain whole number,
 * with an optional minus sign, and its value fits an instant; other texts give nothing.
 */
#include "broker/feed_time.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FeedTime, EpochTextsReadAsInstantsWithinWhatAnInstantHolds) {
  EXPECT_EQ(epoch_s_tick_time("1742185800"), Instant(seconds(1742185800)));
  EXPECT_EQ(epoch_ms_tick_time("1742185800123"), Instant(milliseconds(1742185800123)));
  EXPECT_EQ(epoch_s_tick_time("-1"), Instant(seconds(-1)));
  for (const char* bad : {"", " 1", "1 ", "12a", "1.5", "+1", "99999999999999999999"}) {
    EXPECT_FALSE(epoch_s_tick_time(bad)) << bad;
    EXPECT_FALSE(epoch_ms_tick_time(bad)) << bad;
  }
  // Counts whose microseconds would overflow are refused, not wrapped.
  EXPECT_FALSE(epoch_s_tick_time("100000000001"));
  // The text still fits a signed 64-bit count of milliseconds; it is the thousandfold count of
  // microseconds that does not.
  EXPECT_FALSE(epoch_ms_tick_time("9000000000000000000"));
  EXPECT_TRUE(epoch_ms_tick_time("100000000000000"));
}

}  // namespace
}  // namespace kestrelvane
