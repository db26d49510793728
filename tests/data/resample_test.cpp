#include "data/resample.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/dhan/dhan_wire.h"
#include "broker/noren/noren_wire.h"
#include "broker/zerodha/kite_wire.h"
#include "data/candle_store.h"
#include "strategy/multi_tf_filter.h"
#include "support/fake_clock.h"

namespace kestrelvane {
namespace {

using test::ist_instant;

struct Probe : MultiTimeframeFilter {
  using MultiTimeframeFilter::MultiTimeframeFilter;
  using MultiTimeframeFilter::_resample_to_timeframe;
};

// Indian wall times: 17 and 18 March 2025.
Instant d1(int h, int m) { return ist_instant(2025, 3, 17, h, m); }
Instant d2(int h, int m) { return ist_instant(2025, 3, 18, h, m); }

CandleFrame bars_at(const std::vector<Instant>& times) {
  CandleFrame f;
  double p = 100.0;
  for (Instant t : times) {
    f.push_back(Candle{t, p, p + 2.0, p - 1.0, p + 1.0, 10.0, std::nullopt});
    p += 1.0;
  }
  return f;
}

// One frame through every user of the grid. The widths are picked so that the
// anchors part ways: 25 minutes divides neither 09:15 nor a day, 30 minutes
// does not divide 09:15.
TEST(ResampleAnchors, EachUserKeepsItsOwnGrid) {
  const CandleFrame two_days =
      bars_at({d1(9, 5), d1(9, 15), d1(9, 39), d1(9, 40), d1(15, 29), d2(9, 15), d2(9, 24), d2(9, 25)});
  const std::vector<Instant> daily_session_grid = {d1(8, 50), d1(9, 15), d1(9, 40), d1(15, 5), d2(9, 15)};
  Probe mtf(nullptr);
  struct Case {
    std::string user;
    std::function<CandleFrame(const CandleFrame&)> run;
    std::vector<Instant> labels;
  };
  const std::vector<Case> cases = {
      // Each day restarts at 09:15; a pre-open bar opens an earlier bin.
      {"kite::merge_bars", [](const CandleFrame& f) { return kite::merge_bars(f, 25); }, daily_session_grid},
      {"dhan::resample", [](const CandleFrame& f) { return dhan::resample(f, 25, 1); }, daily_session_grid},
      {"noren::resample", [](const CandleFrame& f) { return noren::resample(f, 25); }, daily_session_grid},
      // One grid from the first day's 09:15 that runs on through the night (the
      // second day's 09:15 falls in a 09:00 bin, left out with the pre-open one),
      // trimmed to bins inside the session.
      {"resample_df", [](const CandleFrame& f) { return *resample_df(f, 25); },
       {d1(9, 15), d1(9, 40), d1(15, 5), d2(9, 25)}},
      // A plain clock grid from midnight, untrimmed.
      {"MultiTimeframeFilter", [&](const CandleFrame& f) { return mtf._resample_to_timeframe(f, "30"); },
       {d1(9, 0), d1(9, 30), d1(15, 0), d2(9, 0)}},
  };
  for (const auto& c : cases) {
    const CandleFrame out = c.run(two_days);
    EXPECT_EQ(out.time, c.labels) << c.user;
  }
}

TEST(Resample, FoldsEachBinAndSkipsEmptyPrices) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CandleFrame f;
  f.oi.emplace();
  // Out of order on purpose; the 09:16 bar has no prices at all.
  f.push_back(Candle{d1(9, 17), 12, 15, 9, 13, 5, 70});
  f.push_back(Candle{d1(9, 15), nan, 11, nan, 10, nan, 50});
  f.push_back(Candle{d1(9, 16), nan, nan, nan, nan, 7, 60});
  f.push_back(Candle{d1(9, 20), nan, nan, nan, nan, 1, 80});  // a bin of empty prices only
  const CandleFrame out = resample(f, 5, BarAnchor::each_session_open);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.time[0], d1(9, 15));
  EXPECT_EQ(out.open[0], 12.0);   // first open that exists
  EXPECT_EQ(out.high[0], 15.0);
  EXPECT_EQ(out.low[0], 9.0);
  EXPECT_EQ(out.close[0], 13.0);  // last close in time, not in row order
  EXPECT_EQ(out.volume[0], 12.0);
  ASSERT_TRUE(out.oi);
  EXPECT_EQ((*out.oi)[0], 70.0);  // the bin's last in time

  EXPECT_TRUE(resample(CandleFrame{}, 5, BarAnchor::first_midnight).empty());
  EXPECT_THROW(resample(f, 0, BarAnchor::first_midnight), std::invalid_argument);
  CandleFrame ragged = bars_at({d1(9, 15), d1(9, 16)});
  ragged.volume.pop_back();
  EXPECT_THROW(resample(ragged, 5, BarAnchor::first_midnight), std::invalid_argument);
}

TEST(BarGrid, SessionAndBinEdges) {
  EXPECT_EQ(session_open_of_day(d1(3, 0)), d1(9, 15));
  EXPECT_EQ(session_open_of_day(d1(23, 59)), d1(9, 15));
  EXPECT_EQ(ist_day_start(d1(0, 0)), d1(0, 0));
  EXPECT_TRUE(in_session(d1(9, 15)));
  EXPECT_TRUE(in_session(d1(15, 30)));
  EXPECT_FALSE(in_session(d1(15, 30) + std::chrono::microseconds(1)));
  EXPECT_FALSE(in_session(d1(9, 15) - std::chrono::microseconds(1)));
  EXPECT_EQ(bar_start(d1(9, 14), std::chrono::minutes(5), d1(9, 15)), d1(9, 10));  // floors below the origin
  EXPECT_EQ(bar_start(d1(9, 20), std::chrono::minutes(5), d1(9, 15)), d1(9, 20));
  EXPECT_TRUE(bar_fits_session(d1(15, 29), std::chrono::minutes(2)));  // 15:29 and 15:30
  EXPECT_FALSE(bar_fits_session(d1(15, 15), std::chrono::minutes(60)));
  EXPECT_FALSE(bar_fits_session(d1(9, 10), std::chrono::minutes(5)));
}

}  // namespace
}  // namespace kestrelvane
