/*
 * Drives CandleStore with hand-made ticks, frames and a fake broker, and checks the bars that come
 * out. Ticks build one forming bar; a tick from a later minute seals it into the stored 1-minute
 * bars, from which resample makes and caches wider ones. Ready bars come in through
 * from_dataframe, or through fetch, which asks the broker for history and turns to get_history
 * when the first call fails or comes back empty. The forming bar stays apart from the stored ones:
 * get_current_close shows it, while get_1min, bar_count and last_bar_time do not.
 */
#include "data/candle_store.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/OptionUtils.h"
#include "support/candle_frames.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::ist_instant;
using ::testing::_;
using ::testing::Return;
using ::testing::Throw;
using namespace std::chrono_literals;

// The day is fixed at 10 March 2026, so two calls differ only in wall time. The microsecond part
// lets a test stand one step to either side of a limit.
Instant ist_at(int hh, int mm, int ss = 0, int us = 0) {
  return ist_instant(2026, 3, 10, hh, mm, ss) + std::chrono::microseconds(us);
}

// Gives the offset from that day's midnight in microseconds, so a failed case one microsecond from
// a limit can be told from the limit itself: 09:15 prints as 33300000000us.
std::string ist_time_text(Instant t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t - ist_at(0, 0)).count()) + "us";
}

// Expected values follow from the steps by hand. The 10:00 bar takes 100 and 105 with volume 1 + 2
// = 3. The 10:01 bar opens at 103, gets its low from the late tick at 99 and its close from 101,
// with volume 4 + 8 + 0 = 12.
TEST(CandleStore, TicksFormSealAndUpdateBars) {
  CandleStore s("NIFTY");
  struct Step {
    Instant ts;
    double price;
    double volume;
    bool sealed;
  };
  const std::vector<Step> steps{
      {ist_at(10, 0, 5), 100.0, 1.0, false},
      {ist_at(10, 0, 40), 105.0, 2.0, false},
      {ist_at(10, 1, 2), 103.0, 4.0, true},   // seals 10:00, starts 10:01
      {ist_at(10, 0, 50), 99.0, 8.0, false},  // an earlier minute updates the forming bar
      {ist_at(10, 1, 30), 101.0, 0.0, false},
      {ist_at(10, 3, 0), 110.0, 0.0, true},   // seals 10:01 across a silent minute
  };
  for (const auto& st : steps) {
    // True means that this tick sealed the bar before it, not merely that the tick was accepted.
    EXPECT_EQ(s.push_tick(st.price, st.volume, st.ts), st.sealed) << st.price;
  }
  auto bars = s.get_1min();
  ASSERT_TRUE(bars);
  // Two rows, not three or four: the silent minute 10:02 gets no filler bar, and 10:03 is still
  // forming.
  ASSERT_EQ(bars->size(), 2u);
  const Candle first = bars->row(0), second = bars->row(1);
  EXPECT_EQ(first.time, ist_at(10, 0));
  EXPECT_EQ(std::vector<double>({first.open, first.high, first.low, first.close, first.volume}),
            std::vector<double>({100.0, 105.0, 100.0, 105.0, 3.0}));
  EXPECT_EQ(second.time, ist_at(10, 1));
  EXPECT_EQ(std::vector<double>({second.open, second.high, second.low, second.close, second.volume}),
            std::vector<double>({103.0, 103.0, 99.0, 101.0, 12.0}));
  EXPECT_EQ(s.get_current_close(), 110.0);  // the forming 10:03 bar
  EXPECT_EQ(s.last_bar_time(), ist_at(10, 1));
}

// Both ends of the session, 09:15:00 and 15:30:00, are accepted, and one microsecond outside
// either is not.
TEST(CandleStore, SessionLimitsAreInclusiveToTheMicrosecond) {
  struct Case {
    Instant ts;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{ist_at(9, 14, 59), false},
                                         {ist_at(9, 14, 59, 999'999), false},
                                         {ist_at(9, 15, 0), true},
                                         {ist_at(15, 30, 0), true},
                                         {ist_at(15, 30, 0, 1), false},
                                         {ist_at(15, 30, 1), false},
                                         {ist_at(2, 0), false}}) {
    CandleStore s("NIFTY");
    // A tick at noon gives each store a known close of 50, so a refused tick shows as 50 and an
    // accepted one as 60. The 09:15 tick comes in behind the forming noon bar and still moves its
    // close.
    s.push_tick(50.0, 0.0, ist_at(12, 0));
    s.push_tick(60.0, 0.0, c.ts);
    EXPECT_EQ(s.get_current_close(), c.accepted ? 60.0 : 50.0) << ist_time_text(c.ts);
  }
  CandleStore s("NIFTY");
  // A tick without a price is dropped even at a good time, and it must not start a bar, so there
  // is still no close to report.
  EXPECT_FALSE(s.push_tick(std::nullopt, 0.0, ist_at(10, 0)));
  EXPECT_FALSE(s.get_current_close());
}

// With no time given, the tick is stamped from the clock: 11:00:10 starts the 11:00 bar, and one
// minute later 11:01:10 seals it. The session limits hold for clock times as well.
TEST(CandleStore, TickWithoutTimeUsesTheClock) {
  test::ScopedFakeClock clk(ist_at(11, 0, 10));
  CandleStore s("NIFTY");
  EXPECT_FALSE(s.push_tick(200.0));
  clk->advance(1min);
  EXPECT_TRUE(s.push_tick(201.0));
  EXPECT_EQ(s.last_bar_time(), ist_at(11, 0));
  clk->set(ist_at(15, 45));
  EXPECT_FALSE(s.push_tick(300.0));  // after the close: ignored
  EXPECT_EQ(s.get_current_close(), 201.0);
}

// A full day has 376 one-minute bars, since 09:15 to 15:30 is 375 minutes and both ends count.
// Wider bins start at 09:15, and a bin that would run past 15:30 is left out. At 30 minutes, 12
// bins fit; the thirteenth would start at 15:15 and end at 15:44, so the last label is 14:45.
TEST(CandleStore, ResampleFullDayOnTheSessionGrid) {
  auto store = CandleStore::from_dataframe(test::session_day(2026, 3, 10), "NIFTY");
  ASSERT_EQ(store->bar_count(), 376);
  struct Case {
    int minutes;
    std::size_t bars;
    Instant last;
  };
  for (const Case& c : std::vector<Case>{{1, 376, ist_at(15, 30)},
                                         {2, 188, ist_at(15, 29)},
                                         {5, 75, ist_at(15, 25)},
                                         {15, 25, ist_at(15, 15)},
                                         {30, 12, ist_at(14, 45)},
                                         {60, 6, ist_at(14, 15)},
                                         {240, 1, ist_at(9, 15)}}) {
    auto f = store->resample(c.minutes);
    ASSERT_TRUE(f) << c.minutes;
    EXPECT_EQ(f->size(), c.bars) << c.minutes;
    EXPECT_EQ(f->time.front(), ist_at(9, 15)) << c.minutes;
    EXPECT_EQ(f->time.back(), c.last) << c.minutes;
  }
  // Aggregation: the first 5-minute bar holds 09:15..09:19 (opens 100..104).
  auto five = *store->resample(5);
  // Open comes from the first bar and close from the last, high and low are the extremes over all
  // five, and volume is the sum, 5 x 10 = 50.
  EXPECT_EQ(std::vector<double>({five.open[0], five.high[0], five.low[0], five.close[0], five.volume[0]}),
            std::vector<double>({100.0, 106.0, 99.0, 105.0, 50.0}));
  // The 2-minute 15:29 bin also holds the 15:30 bar (the day's last, open 475).
  auto two = *store->resample(2);
  // The bin 15:29 to 15:30 just fits the session, so the closing bar is not lost at this width.
  // Both bars add their volume of 10.
  EXPECT_EQ(two.close.back(), 476.0);
  EXPECT_EQ(two.volume.back(), 20.0);
}

TEST(CandleStore, ResampleAcrossDaysDropsNightsAndKeepsTheGrid) {
  // Two days of 25 bins each make 50, so index 25 is the first bin of the second day. The grid
  // meets 09:15 again there because 15 minutes divides a whole day evenly.
  CandleFrame two_days = test::concat(test::session_day(2026, 3, 10), test::session_day(2026, 3, 11));
  auto f = resample_df(two_days, 15);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 50u);
  EXPECT_EQ(f->time[25], ist_instant(2026, 3, 11, 9, 15));
  // A frame that starts mid-morning is still binned from 09:15 of its day.
  auto late = resample_df(test::minute_bars(ist_at(9, 20), 30), 15);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time.front(), ist_at(9, 15));
  EXPECT_EQ(late->open.front(), 100.0);
  // Unsorted input is put in time order first.
  CandleFrame shuffled;
  auto src = test::minute_bars(ist_at(10, 0), 3);
  // Rows go in as 10:02, 10:00, 10:01.
  for (std::size_t i : {2u, 0u, 1u}) shuffled.push_back(src.row(i));
  auto one = resample_df(shuffled, 1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(std::is_sorted(one->time.begin(), one->time.end()));
  EXPECT_FALSE(resample_df(CandleFrame{}, 5));
  // The rows 09:15 + 12 x 30 minutes onwards belong to the bin at 15:15, which would end after the
  // close. With that bin dropped nothing is left, and the result is empty just as for an empty
  // frame.
  EXPECT_FALSE(resample_df(test::minute_bars(ist_at(15, 27), 4), 30));  // no bin fits the session
}

// Cached timeframes last as long as the stored bars do not change. A tick that only updates the
// forming bar leaves the stored bars as they were, whereas a seal adds one and must clear the
// cache, or later reads would miss the new bar.
TEST(CandleStore, ResampleCacheLivesUntilASeal) {
  test::ScopedFakeClock clk(ist_at(10, 30, 0));
  // Sixty bars run from 09:15 to 10:14, so the tick at 10:15:05 begins a minute that is not stored
  // yet.
  auto store = CandleStore::from_dataframe(test::minute_bars(ist_at(9, 15), 60), "NIFTY");
  auto a = store->resample(5);
  clk->advance(3s);
  auto b = store->resample(5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->time, b->time);
  EXPECT_EQ(a->close, b->close);
  EXPECT_EQ(store->cached_timeframes(), std::vector<int>{5});
  // Results are copies: changing one leaves the cache alone.
  b->close.back() = -1.0;
  EXPECT_EQ(store->resample(5)->close.back(), a->close.back());

  store->push_tick(500.0, 0.0, ist_at(10, 15, 5));
  EXPECT_TRUE(store->push_tick(501.0, 0.0, ist_at(10, 16, 0)));  // seals 10:15
  EXPECT_TRUE(store->cached_timeframes().empty());
  auto c = store->resample(5);
  ASSERT_TRUE(c);
  // The new 5-minute bin at 10:15 holds just the one sealed bar, so its close is 500. The price
  // 501 belongs to the forming 10:16 bar and must not show.
  EXPECT_EQ(c->time.back(), ist_at(10, 15));
  EXPECT_EQ(c->close.back(), 500.0);
  EXPECT_EQ(store->to_string(), "<CandleStore symbol='NIFTY' bars=61 cached_timeframes=[5]>");
  store->get_1min();
  // Reading the 1-minute bars puts timeframe 1 into the cache too, after the 5 that was already
  // there.
  EXPECT_EQ(store->cached_timeframes(), (std::vector<int>{5, 1}));
}

// The cap holds on both ways in: a frame that is too long is cut when loaded, and each later seal
// at the cap pushes out one bar.
TEST(CandleStore, BarCapDropsTheOldest) {
  auto store = CandleStore::from_dataframe(
      test::concat(test::concat(test::session_day(2026, 3, 2), test::session_day(2026, 3, 3)),
                   test::concat(test::concat(test::session_day(2026, 3, 4), test::session_day(2026, 3, 5)),
                                test::concat(test::session_day(2026, 3, 6), test::session_day(2026, 3, 9)))),
      "NIFTY");
  ASSERT_EQ(store->bar_count(), 2000);  // 6 x 376 = 2256 cut to the newest 2000
  const Instant oldest = store->get_1min()->time.front();
  store->push_tick(1.0, 0.0, ist_at(9, 15, 1));
  EXPECT_TRUE(store->push_tick(2.0, 0.0, ist_at(9, 16, 1)));
  auto bars = *store->get_1min();
  EXPECT_EQ(bars.size(), 2000u);
  // One bar in, one bar out: the count stays at 2000 and the front moves on by a single minute.
  EXPECT_EQ(bars.time.front(), oldest + 1min);
  EXPECT_EQ(bars.time.back(), ist_at(9, 15));
}

// Seals at a small cap, past the point where the dropped rows are cleared
// out: the store always holds the newest bars, oldest first.
TEST(CandleStore, SealsAtTheCapKeepTheNewestBars) {
  // The third argument is the bar cap. A cap of 3 lets twelve ticks pass it several times over.
  CandleStore store("NIFTY", nullptr, 3);
  for (int m = 0; m < 12; ++m) {
    store.push_tick(100.0 + m, 1.0, ist_at(9, 15 + m, 1));
    // Tick m starts minute 09:15+m and seals the one before it, so after tick m exactly m bars
    // have been sealed, of which at most three are kept.
    const int sealed = m;  // minutes 09:15 .. 09:15+m-1
    EXPECT_EQ(store.bar_count(), std::min(sealed, 3)) << m;
    if (sealed == 0) continue;
    EXPECT_EQ(*store.last_bar_time(), ist_at(9, 15 + m - 1)) << m;
    if (m % 4 != 0) continue;  // a read in between as well as none for a while
    const auto bars = *store.get_1min();
    ASSERT_EQ(bars.size(), static_cast<std::size_t>(std::min(sealed, 3))) << m;
    for (std::size_t k = 0; k < bars.size(); ++k) {
      // Maps a row to its minute. At m = 8 with three bars kept, the rows are minutes 5, 6 and 7,
      // so the closes must be 105, 106 and 107.
      const int minute = m - static_cast<int>(bars.size()) + static_cast<int>(k);
      EXPECT_EQ(bars.time[k], ist_at(9, 15 + minute)) << m;
      EXPECT_EQ(bars.close[k], 100.0 + minute) << m;
    }
  }
}

// Five rows go in out of order and two come out. The row before the open, the one with no open
// price and the second row for 09:15 fall away, while a missing volume alone does not cost a row
// its place.
TEST(CandleStore, IngestNormalisesBrokerFrames) {
  CandleFrame f;
  // 03:45 UTC is 09:15 IST; 03:44 UTC is before the open.
  const Instant utc0345 = ist_instant(2026, 3, 10, 9, 15);
  f.push_back({utc0345 + 2min, 3, 3, 3, 3, std::numeric_limits<double>::quiet_NaN(), std::nullopt});
  f.push_back({utc0345, 1, 1, 1, 1, 5, std::nullopt});
  f.push_back({utc0345 - 1min, 9, 9, 9, 9, 5, std::nullopt});
  f.push_back({utc0345 + 1min, std::numeric_limits<double>::quiet_NaN(), 2, 2, 2, 5, std::nullopt});
  f.push_back({utc0345, 7, 7, 7, 7, 5, std::nullopt});  // repeated time: the first stays
  auto store = CandleStore::from_dataframe(f, "NIFTY");
  auto bars = *store->get_1min();
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars.time[0], utc0345);
  EXPECT_EQ(bars.open[0], 1.0);
  EXPECT_EQ(bars.time[1], utc0345 + 2min);
  EXPECT_EQ(bars.volume[1], 0.0);  // missing volume reads as 0
}

// Members are built in the order they are declared, so broker must stay above store, whose
// initialiser uses it. Each test gets a new pair.
class CandleStoreFetch : public ::testing::Test {
 protected:
  std::shared_ptr<test::NiceFakeBroker> broker = std::make_shared<test::NiceFakeBroker>();
  CandleStore store{"NIFTY", broker};
};

TEST_F(CandleStoreFetch, HistoryReplacesTickBarsAndLaterSealsReplaceRows) {
  store.push_tick(1.0, 0.0, ist_at(9, 20, 0));
  store.push_tick(2.0, 0.0, ist_at(9, 21, 0));  // seals 09:20 (not in the history)
  store.push_tick(3.0, 0.0, ist_at(9, 21, 30)); // the forming 09:21 bar survives the fetch
  broker->set_history(test::minute_bars(ist_at(9, 15), 4));  // 09:15..09:18
  test::LogCapture cap;
  EXPECT_TRUE(store.fetch(2));
  EXPECT_TRUE(cap.contains("[CandleStore] Loaded 4 1-min bars for 'NIFTY'"));
  // The sealed 09:20 bar is gone: a fetch replaces the stored bars rather than merging into them.
  // Only the forming bar is carried over, which is why the close is still 3.
  EXPECT_EQ(store.bar_count(), 4);
  EXPECT_EQ(store.get_current_close(), 3.0);

  // A seal of a minute that the history holds replaces that row.
  CandleStore other("NIFTY", broker);
  other.fetch(2);
  other.push_tick(50.0, 0.0, ist_at(9, 16, 10));
  // This tick seals 09:16, which the history already holds at index 1. The row is overwritten in
  // place, so the count stays at 4 and the times stay unique and in order.
  EXPECT_TRUE(other.push_tick(51.0, 0.0, ist_at(9, 19, 0)));
  auto bars = *other.get_1min();
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars.time[1], ist_at(9, 16));
  EXPECT_EQ(bars.open[1], 50.0);
}

TEST_F(CandleStoreFetch, FallsBackToRecentHistoryWithTheBarBudget) {
  EXPECT_CALL(*broker, get_history_for_timeframe("NIFTY", "1", 5))
      .WillOnce(Throw(std::runtime_error("HTTP 500")));
  // The fallback takes a number of bars where the first call takes days. Five days ask for 1925,
  // which is 385 a day; at that rate 30 days would be 11550, but the call expected below asks for
  // 5000.
  EXPECT_CALL(*broker, get_history("NIFTY", "1", 1925)).WillOnce(Return(test::minute_bars(ist_at(9, 15), 10)));
  test::LogCapture cap;
  EXPECT_TRUE(store.fetch(5));
  EXPECT_TRUE(cap.contains(
      "[CandleStore] get_history_for_timeframe failed: HTTP 500  — falling back to get_history()"));
  EXPECT_EQ(store.bar_count(), 10);

  // An empty frame counts as a failure just as an exception does, so the fallback is asked here as
  // well.
  EXPECT_CALL(*broker, get_history_for_timeframe(_, _, 30)).WillOnce(Return(CandleFrame{}));
  EXPECT_CALL(*broker, get_history(_, _, 5000)).WillOnce(Return(std::nullopt));
  EXPECT_FALSE(store.fetch(30));
  EXPECT_EQ(store.bar_count(), 10);  // old bars kept
}

TEST_F(CandleStoreFetch, BrokerTypePutsSymbolAndIntervalInTheBrokersForm) {
  for (const std::string key : {"fyers", "zerodha", "upstox"}) {
    const std::string sym = OptionUtils::get_index_symbol_for_broker("NIFTY", key);
    const std::string interval = OptionUtils::translate_interval("1", key);
    // Arguments are matched exactly, so a symbol or interval left in its plain form would match no
    // expectation and fail the test.
    EXPECT_CALL(*broker, get_history_for_timeframe(sym, interval, 2))
        .WillOnce(Return(test::minute_bars(ist_at(9, 15), 3)));
    EXPECT_TRUE(store.fetch(2, key)) << key;
  }
  EXPECT_NE(OptionUtils::get_index_symbol_for_broker("NIFTY", "fyers"), "NIFTY");  // the table is really used
  // Without a broker type the symbol and interval go out untranslated.
  EXPECT_CALL(*broker, get_history_for_timeframe("NIFTY", "1", 2))
      .WillOnce(Return(test::minute_bars(ist_at(9, 15), 3)));
  EXPECT_TRUE(store.fetch(2));
}

// A fetch must have usable bars in hand before it touches the stored ones. In the third case the
// broker does answer, but bars from 20:00 lie outside the session, so nothing remains to store.
TEST_F(CandleStoreFetch, FailuresKeepTheOldBars) {
  broker->set_history(test::minute_bars(ist_at(9, 15), 10));
  ASSERT_TRUE(store.fetch(2));
  struct Case {
    const char* what;
    std::optional<CandleFrame> history;
    std::optional<CandleFrame> fallback;
    bool fallback_throws;
  };
  const std::vector<Case> cases{
      {"both empty", std::nullopt, CandleFrame{}, false},
      {"fallback fails", std::nullopt, std::nullopt, true},
      {"only night bars", test::minute_bars(ist_instant(2026, 3, 10, 20, 0), 5), std::nullopt, false},
  };
  for (const auto& c : cases) {
    broker->set_history(c.history);
    if (c.fallback_throws) {
      // A used-up WillOnce still matches later calls and fails them, so the expectations are
      // cleared at the end of each round.
      EXPECT_CALL(*broker, get_history(_, _, _)).WillOnce(Throw(std::runtime_error("timeout")));
    } else {
      broker->set_fallback_history(c.fallback);
    }
    EXPECT_FALSE(store.fetch(2)) << c.what;
    EXPECT_EQ(store.bar_count(), 10) << c.what;
    ::testing::Mock::VerifyAndClearExpectations(broker.get());
  }
  CandleStore no_broker("NIFTY");
  test::LogCapture cap;
  EXPECT_FALSE(no_broker.fetch());
  EXPECT_TRUE(cap.contains("[CandleStore.fetch] No broker configured."));
}

// An expired token is not treated like other broker errors. It is passed on from the first call
// and from the fallback alike, and the stored bars survive both.
TEST_F(CandleStoreFetch, TokenExpiryReachesTheCaller) {
  broker->set_history(test::minute_bars(ist_at(9, 15), 10));
  ASSERT_TRUE(store.fetch(2));
  EXPECT_CALL(*broker, get_history_for_timeframe(_, _, _)).WillOnce(Throw(TokenExpiredError("expired")));
  EXPECT_THROW(store.fetch(2), TokenExpiredError);
  EXPECT_CALL(*broker, get_history_for_timeframe(_, _, _)).WillOnce(Return(std::nullopt));
  EXPECT_CALL(*broker, get_history(_, _, _)).WillOnce(Throw(TokenExpiredError("expired")));
  EXPECT_THROW(store.fetch(2), TokenExpiredError);
  EXPECT_EQ(store.bar_count(), 10);
}

TEST(CandleStore, Freshness) {
  test::ScopedFakeClock clk(ist_at(20, 0));
  CandleStore empty("X");
  // An empty store is stale at any hour, even at 20:00, when a store with bars is not.
  EXPECT_TRUE(empty.is_stale());
  EXPECT_TRUE(empty.needs_update(5));
  EXPECT_TRUE(empty.is_empty());

  auto store = CandleStore::from_dataframe(test::minute_bars(ist_at(9, 15), 46), "NIFTY");  // last bar 10:00
  EXPECT_FALSE(store->is_stale());  // outside the session: never stale
  EXPECT_FALSE(store->needs_update(5));
  struct Case {
    Instant now;
    bool stale5, update5;
  };
  // Age is counted from the last bar's own time, 10:00, and the limit must be passed, not just
  // reached. With 5-minute bars the store turns stale after 10:05; the extra minute given to
  // needs_update moves its limit to 10:06.
  for (const Case& c : std::vector<Case>{{ist_at(10, 5), false, false},
                                         {ist_at(10, 5, 0, 1), true, false},
                                         {ist_at(10, 6), true, false},  // exactly 1 minute past 10:05: not enough
                                         {ist_at(10, 6, 0, 1), true, true}}) {
    clk->set(c.now);
    EXPECT_EQ(store->is_stale(5), c.stale5);
    EXPECT_EQ(store->needs_update(5, 1), c.update5);
  }
}

TEST(CandleStore, ZoneNamesAreChecked) {
  auto store = CandleStore::from_dataframe(test::minute_bars(ist_at(9, 15), 10), "NIFTY");
  EXPECT_TRUE(store->get_data_in_timezone(1, "UTC"));
  EXPECT_THROW(store->get_data_in_timezone(1, "Mars/Olympus"), std::runtime_error);
  EXPECT_THROW(convert_timezone(test::minute_bars(ist_at(9, 15), 1), std::nullopt, "Nowhere/Zone"), std::runtime_error);
  // An empty frame has no times to convert, and a bad zone name then raises no error.
  EXPECT_NO_THROW(convert_timezone(CandleFrame{}, std::nullopt, "Nowhere/Zone"));
}

}  // namespace
}  // namespace kestrelvane
