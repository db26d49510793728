// Numbers in broker replies that no integer or instant can hold (a code of
// 2e107, a candle time of 1e300) are refused, never wrapped into another
// meaning.
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "broker/dhan/dhan_wire.h"
#include "broker/feed_time.h"
#include "broker/fyers/fyers_wire.h"

namespace kestrelvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts that no instant can hold give no value, whether NaN, infinite, or finite but too large;
// 9.3e18 is just past the signed 64-bit limit of about 9.22e18. A fraction of a second is dropped,
// so 1742185800.9 gives 1742185800.
TEST(HugeNumbers, EpochCountsGivenAsNumbers) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(epoch_s_time(1742185800.9), Instant(seconds(1742185800)));
  EXPECT_EQ(epoch_ms_time(1742185800123.0), Instant(milliseconds(1742185800123)));
  for (double bad : {nan, inf, -inf, 1e300, -1e300, 9.3e18, 1e12}) {
    EXPECT_FALSE(epoch_s_time(bad)) << bad;
    // As milliseconds, 1e12 is an ordinary time in 2001, so it is refused as seconds only.
    if (bad != 1e12) EXPECT_FALSE(epoch_ms_time(bad)) << bad;
  }
}

TEST(HugeNumbers, FyersCodesAndTimes) {
  // Codes too large for an int read as 0. Wrapped to 32 bits, 4294967496 would become 200 and make
  // the reply look like a success.
  const std::pair<Json, int> codes[] = {
      {Json::parse(R"({"code": -16})"), -16},        {Json::parse(R"({"code": 200.0})"), 200},
      {Json::parse(R"({"code": 2e107})"), 0},        {Json::parse(R"({"code": 4294967496})"), 0},  // 2^32 + 200
      {Json::parse(R"({"code": "-99999999999"})"), 0}, {Json::parse(R"({"code": 1e300})"), 0},
  };
  for (const auto& [reply, code] : codes) EXPECT_EQ(fyers::error_code(reply), code) << reply.dump();

  // One impossible candle time rejects the history, whereas a tick keeps its price and leaves its
  // time unset.
  const Json history = Json::parse(R"({"s": "ok", "candles": [[1e300, 1, 2, 0.5, 1.5, 10]]})");
  EXPECT_THROW(fyers::decode_candles(history), std::runtime_error);
  const auto tick = fyers::normalize_tick(Json::parse(R"({"symbol": "NSE:NIFTY50-INDEX", "ltp": 1.5, "timestamp": 1e300})"));
  ASSERT_TRUE(tick);
  EXPECT_FALSE(tick->time);
  EXPECT_TRUE(tick->timestamp.empty());
}

TEST(HugeNumbers, DhanCandleTimes) {
  // Dhan sends columns, so cell 0 of the six arrays makes up one candle.
  const Json data = Json::parse(
      R"({"open": [1], "high": [2], "low": [0.5], "close": [1.5], "volume": [10], "timestamp": [1e300]})");
  EXPECT_THROW(dhan::decode_candles(data), std::runtime_error);
  // The same data with a plain time decodes, which shows that the time alone caused the throw.
  const Json good = Json::parse(
      R"({"open": [1], "high": [2], "low": [0.5], "close": [1.5], "volume": [10], "timestamp": [1742185800]})");
  EXPECT_EQ(dhan::decode_candles(good)->time.at(0), Instant(seconds(1742185800)));
}

}  // namespace
}  // namespace kestrelvane
