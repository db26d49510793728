/*
 * Checks a filter that decides whether a trade entry follows the trend on 1, 5 and 15 minute bars.
 * The tests load a synthetic one-minute history into a fake broker, ask the filter for a verdict
 * and compare summaries, log lines, statistics and the number of broker calls. The fixture
 * supplies a fake clock, so that cached entries age when a test advances it, and a sleeper that
 * only records, so that retries cost no real time. Verdicts and history stay cached between calls,
 * so a test that swaps one history for another has to empty the caches before it asks again.
 */
#include "strategy/multi_tf_filter.h"

#include <cmath>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using ::testing::_;
using ::testing::Return;
using std::chrono::minutes;

// `n` one-minute bars from 09:15 IST whose close moves by `step` a bar.
CandleFrame trend_frame(int n, double step, int start_minute = 0) {
  CandleFrame f;
  const Instant start = test::ist_instant(2026, 3, 10, 9, 15) + minutes(start_minute);
  for (int i = 0; i < n; ++i) {
    // With a step of 1 and 600 bars the last close is 20000 + 599 = 20599. The open lies half a
    // step behind the close, and high and low stand 1 beyond the two, so even a flat frame has a
    // range.
    const double c = 20000.0 + step * i;
    f.push_back(Candle{start + minutes(i), c - step / 2, std::max(c, c - step / 2) + 1, std::min(c, c - step / 2) - 1,
                       c, 100.0, std::nullopt});
  }
  return f;
}

// Members are destroyed in reverse order: `filter` is declared last so that it goes before the
// broker, the clock and the `waits` its sleeper writes to.
struct MtfTest : ::testing::Test {
  test::ScopedFakeClock clock{test::ist_instant(2026, 3, 10, 15, 0)};
  std::shared_ptr<test::NiceFakeBroker> broker = std::make_shared<test::NiceFakeBroker>();
  std::vector<std::chrono::milliseconds> waits;
  std::unique_ptr<MultiTimeframeFilter> filter;

  void SetUp() override { filter = make(); }

  std::unique_ptr<MultiTimeframeFilter> make(std::chrono::milliseconds lock_timeout = std::chrono::seconds(5)) {
    auto f = std::make_unique<MultiTimeframeFilter>(broker, 60, lock_timeout);
    // Notes each wait and returns at once, so a test can check the back-off without sitting
    // through it.
    f->set_sleeper([this](std::chrono::milliseconds d) { waits.push_back(d); });
    return f;
  }
  std::size_t fetches() const { return broker->call_count("get_history_for_timeframe"); }
};

TEST(MtfDirections, FromTradeAndFromCrossover) {
  // The word is matched whatever its case; an empty string or "long" gives no direction rather
  // than an error.
  EXPECT_EQ(trend_from_trade_direction("Call"), TrendDirection::BULLISH);
  EXPECT_EQ(trend_from_trade_direction("PUT"), TrendDirection::BEARISH);
  EXPECT_EQ(trend_from_trade_direction(""), TrendDirection::NEUTRAL);
  EXPECT_EQ(trend_from_trade_direction("long"), TrendDirection::NEUTRAL);

  // A trend needs strict order: close > fast > slow for bullish, close < fast < slow for bearish.
  // Ties end as neutral, and so does NaN, whose comparisons are false.
  struct Case {
    double fast, slow, close;
    TrendDirection expected;
  };
  const Case cases[] = {
      {101, 100, 102, TrendDirection::BULLISH}, {99, 100, 98, TrendDirection::BEARISH},
      {101, 100, 100.5, TrendDirection::NEUTRAL},  // close between the averages
      {100, 100, 102, TrendDirection::NEUTRAL},    // averages tied
      {101, 100, 101, TrendDirection::NEUTRAL},    // close on the fast average
      {NAN, 100, 102, TrendDirection::NEUTRAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trend_from_ema_crossover(c.fast, c.slow, c.close), c.expected) << c.fast << " " << c.close;
  }
  // make rounds to four decimals (101.123456 becomes 101.1235) and turns a NaN close into 0.0.
  // Neither value lies above the fast average, hence NEUTRAL. A zero close leaves the data valid,
  // while a zero fast average does not.
  const auto ema = EMAData::make(101.123456, 100.00004, NAN, std::nullopt, "5", 30);
  EXPECT_EQ(ema.fast_ema, 101.1235);
  EXPECT_EQ(ema.slow_ema, 100.0);
  EXPECT_EQ(ema.close, 0.0);
  EXPECT_TRUE(ema.is_valid());
  EXPECT_FALSE(EMAData::make(0, 100, 100, std::nullopt, "1", 30).is_valid());
  // Compared as text, so key order and number format count as well as the values.
  EXPECT_EQ(ema.to_json().dump(),
            R"({"fast_ema":101.1235,"slow_ema":100.0,"close":0.0,"direction":"NEUTRAL","timestamp":null,)"
            R"("timeframe":"5","data_points":30})");
}

TEST(MtfConstruction, NegativeTtlIsRefused) {
  try {
    MultiTimeframeFilter f(nullptr, -1);
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cache_ttl_seconds must be >= 0, got -1");
  }
  // The capture has to exist before the filter, because the line is logged during construction. A
  // null broker is accepted at this point.
  test::LogCapture cap;
  MultiTimeframeFilter f(nullptr);
  EXPECT_TRUE(cap.contains("MultiTimeframeFilter initialized (TTL: 60s, agreement: 2/3)"));
}

TEST_F(MtfTest, SummaryAndDecisionForKnownTrends) {
  struct Case {
    double step;
    int bars;
    const char* direction;
    bool allowed;
    const char* summary;
  };
  // The marks: ✓ agrees, ✗ goes against, ○ is neutral though a direction was asked for, ! could
  // not be judged. Invalid timeframes leave the total, so two matches out of two valid ones read
  // 100% and are enough to allow the entry. 600 bars make 40 bars of 15 minutes, which is long
  // enough.
  const Case cases[] = {
      {1.0, 600, "Call", true, "MTF: 1m✓ 5m✓ 15m✓ -> ALLOWED (3/3 agree, 100%)"},
      {1.0, 600, "Put", false, "MTF: 1m✗ 5m✗ 15m✗ -> BLOCKED (0/3 agree, 0%)"},
      {-1.0, 600, "put", true, "MTF: 1m✓ 5m✓ 15m✓ -> ALLOWED (3/3 agree, 100%)"},
      {0.0, 600, "Call", false, "MTF: 1m○ 5m○ 15m○ -> BLOCKED (0/3 agree, 0%)"},
      // Without a direction to follow, neutral timeframes agree.
      {0.0, 600, "", true, "MTF: 1m✓ 5m✓ 15m✓ -> ALLOWED (3/3 agree, 100%)"},
      // 300 bars make 20 bars of 15 minutes: one timeframe too short.
      {1.0, 300, "Call", true, "MTF: 1m✓ 5m✓ 15m! (1 invalid) -> ALLOWED (2/2 agree, 100%)"},
      {-1.0, 300, "Call", false, "MTF: 1m✗ 5m✗ 15m! (1 invalid) -> BLOCKED (0/2 agree, 0%)"},
  };
  for (const auto& c : cases) {
    broker->set_history(trend_frame(c.bars, c.step));
    // The cases share a symbol and the clock stands still, so without this the previous case's
    // verdicts would answer.
    filter->invalidate_cache();
    test::LogCapture cap;
    const auto d = filter->analyze_entry("NIFTY", c.direction);
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.allowed, c.allowed) << c.summary;
    EXPECT_TRUE(cap.contains(std::string("[MTF] ") + c.summary));
    EXPECT_EQ(filter->should_allow_entry("NIFTY", c.direction), std::make_pair(c.allowed, std::string(c.summary)));
  }
  // The history is still that of the last case: 300 / 15 = 20 bars, one short of 21, and 300 / 5 =
  // 60. Results come in the order 1, 5, 15, and the one-minute result, read directly, has no
  // derived_from.
  const auto d = filter->analyze_entry("NIFTY", "Call");
  ASSERT_EQ(d.results.size(), 3u);
  EXPECT_EQ(d.results[2].second.error, "Insufficient data: 20 bars (need 21)");
  EXPECT_EQ(d.results[2].second.data_points, 20);
  EXPECT_EQ(d.results[1].second.derived_from, "1");
  EXPECT_EQ(d.results[1].second.data_points, 60);
  EXPECT_FALSE(d.results[0].second.derived_from.has_value());
}

TEST_F(MtfTest, AgreementPercentageAndResultMaps) {
  broker->set_history(trend_frame(600, 1.0));
  const auto d = filter->analyze_entry("NIFTY", "Call");
  EXPECT_EQ(d.agreement_percentage, 100.0);
  // All three timeframes are bullish, so none of them supports a put.
  EXPECT_EQ(filter->get_confluence_score("NIFTY", "Put"), 0.0);
  const auto& one = d.results[0].second;
  ASSERT_TRUE(one.ema_data.has_value());
  // In a steady rise an average lags behind the price, the longer one more, which gives slow <
  // fast < close.
  EXPECT_LT(one.ema_data->slow_ema, one.ema_data->fast_ema);
  EXPECT_LT(one.ema_data->fast_ema, one.ema_data->close);
  EXPECT_EQ(one.ema_data->close, 20599.0);
  EXPECT_EQ(one.data_points, 600);

  const Json map = d.to_json();
  std::vector<std::string> keys;
  // items() yields the keys in the object's own order, so the comparison fixes their order too.
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"allowed", "summary", "matches", "total", "agreement_percentage",
                                            "timestamp", "results"}));
  EXPECT_EQ(map["results"]["15"]["direction"], "BULLISH");
  EXPECT_EQ(map["results"]["5"]["derived_from"], "1");
  // The fake clock stands at 15:00. Sixteen characters end after the minutes and leave out what
  // follows them.
  EXPECT_EQ(map["timestamp"].get<std::string>().substr(0, 16), "2026-03-10T15:00");
  EXPECT_EQ(filter->get_direction("NIFTY", "15"), "BULLISH");
  // 30 is not one of the timeframes; the answer is NEUTRAL, not an exception.
  EXPECT_EQ(filter->get_direction("NIFTY", "30"), "NEUTRAL");
}

TEST_F(MtfTest, NoHistoryBlocksAfterThreeAttemptsPerTimeframe) {
  test::LogCapture cap;
  // No set_history here, so the broker returns nothing. With no valid timeframe the percentage is
  // reported as 0, although its divisor is 0 as well.
  const auto d = filter->analyze_entry("NIFTY", "Call");
  EXPECT_EQ(d.summary, "MTF: 1m! 5m! 15m! (3 invalid) -> BLOCKED (0/0 agree, 0%)");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.results[0].second.error, "Failed to fetch base 1-minute data");
  // Failed verdicts are not kept: each timeframe fetches again.
  EXPECT_EQ(fetches(), 9u);
  using ms = std::chrono::milliseconds;
  // Two waits for each timeframe, 1 s and then 2 s; none follows the third attempt.
  EXPECT_EQ(waits, (std::vector<ms>{ms(1000), ms(2000), ms(1000), ms(2000), ms(1000), ms(2000)}));
  EXPECT_TRUE(cap.contains("Failed to fetch base data for NIFTY after 3 attempts: No data returned for NIFTY"));
}

TEST_F(MtfTest, EmptySymbolAndInvalidTimeframe) {
  const auto d = filter->analyze_entry("  ", "Call");
  // A blank symbol lets the entry through, whereas missing history blocks it. Blank symbols and
  // unknown timeframes are turned away before the broker is asked or a request is counted, as the
  // zeros below show.
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.summary, "MTF: No symbol (bypassed)");
  EXPECT_EQ(d.total, 0);
  EXPECT_TRUE(d.results.empty());
  EXPECT_EQ(filter->analyze_timeframe("", "1").error, "Empty symbol provided");
  EXPECT_EQ(filter->analyze_timeframe("NIFTY", "30").error, "Invalid timeframe: 30");
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(filter->get_stats()["total_requests"], 0);
}

TEST_F(MtfTest, HistoryRequestDaysAndSymbolForm) {
  const auto frame = trend_frame(600, 1.0);
  // The index asks for 2 days, the option and the future for 5. WillOnce fails on a second call,
  // so the three timeframes of an analysis have to share one fetch. The symbol is trimmed and put
  // in upper case before it reaches the broker.
  EXPECT_CALL(*broker, get_history_for_timeframe("NIFTY", "1", 2)).WillOnce(Return(frame));
  EXPECT_CALL(*broker, get_history_for_timeframe("NIFTY26MAR22000CE", "1", 5)).WillOnce(Return(frame));
  EXPECT_CALL(*broker, get_history_for_timeframe("BANKNIFTY26MARFUT", "1", 5)).WillOnce(Return(frame));
  EXPECT_TRUE(filter->analyze_entry(" nifty ", "Call").allowed);
  EXPECT_TRUE(filter->analyze_entry("NIFTY26MAR22000CE", "Call").allowed);
  EXPECT_TRUE(filter->analyze_entry("BANKNIFTY26MARFUT", "Call").allowed);
}

TEST_F(MtfTest, VerdictsAndHistoryAreKeptForTheTtl) {
  broker->set_history(trend_frame(600, 1.0));
  EXPECT_FALSE(filter->analyze_entry("NIFTY", "Call").results[0].second.cached);
  EXPECT_EQ(fetches(), 1u);  // 5 and 15 minutes reuse the history
  Json stats = filter->get_stats();
  EXPECT_EQ(stats["total_requests"], 5);  // a derived verdict counts twice
  EXPECT_EQ(stats["misses"], 5);
  EXPECT_EQ(stats["derivations"], 2);
  EXPECT_EQ(stats["errors"], 0);

  // Still inside the lifetime of 60 s.
  clock->advance(std::chrono::seconds(59));
  const auto again = filter->analyze_entry("NIFTY", "Call");
  EXPECT_EQ(fetches(), 1u);
  for (const auto& [tf, r] : again.results) EXPECT_TRUE(r.cached) << tf;
  stats = filter->get_stats();
  EXPECT_EQ(stats["hits"], 3);
  // Eight requests by now, 5 + 3: 3 hits are 37.5% of them and 2 derivations are 25%.
  EXPECT_EQ(stats["hit_rate_percent"], 37.5);
  EXPECT_EQ(stats["derivation_rate_percent"], 25.0);
  EXPECT_EQ(stats["cache_size"], 3);
  EXPECT_EQ(stats["base_data_cache_size"], 1);

  // Now 61 s after the first analysis but 2 s after the last hit. The new fetch shows that age
  // runs from storing and that a hit does not renew it.
  clock->advance(std::chrono::seconds(2));
  filter->analyze_entry("NIFTY", "Call");
  EXPECT_EQ(fetches(), 2u);

  test::LogCapture cap;
  // The lower-case name finds NIFTY's entries. The count logged is that of the verdicts, but the
  // history goes too: the clock has not moved, and yet the next analysis fetches again.
  filter->invalidate_cache("nifty");
  EXPECT_TRUE(cap.contains("MTF cache invalidated for symbol NIFTY (3 entries)"));
  filter->analyze_entry("NIFTY", "Call");
  EXPECT_EQ(fetches(), 3u);
  filter->invalidate_cache();
  EXPECT_TRUE(cap.contains("MTF cache fully invalidated (3 analysis, 1 base entries)"));
  EXPECT_EQ(filter->get_stats()["cache_size"], 0);
}

TEST_F(MtfTest, ConfigurationUpdates) {
  // 300 bars leave the 15-minute timeframe too short, so there can be two matches at most: enough
  // for the default agreement, not for the 3 set below.
  broker->set_history(trend_frame(300, 1.0));
  test::LogCapture cap;
  // Each key is judged alone: a refused value leaves the old setting in place and does not stop
  // the others from being applied. The unknown `colour` is not stored, as the comparison with the
  // whole configuration shows.
  filter->update_config(Json{{"ttl_seconds", 0}, {"required_agreement", 3}, {"max_cache_size", 0},
                             {"base_data_days", -2}, {"colour", "blue"}});
  EXPECT_TRUE(cap.contains("Updated config: ttl_seconds = 0"));
  EXPECT_TRUE(cap.contains("Invalid max_cache_size: 0, must be > 0"));
  EXPECT_TRUE(cap.contains("Invalid base_data_days: -2, must be > 0"));
  filter->update_config(Json{{"ttl_seconds", -1}});
  EXPECT_TRUE(cap.contains("Invalid ttl_seconds: -1, must be >= 0"));

  const Json config = filter->get_config();
  EXPECT_EQ(config, Json::parse(R"({"base_timeframe": "1", "derived_timeframes": ["5", "15"],
    "all_timeframes": ["1", "5", "15"], "ema_fast": 9, "ema_slow": 21, "ttl_seconds": 0, "max_cache_size": 1000,
    "max_base_cache_size": 100, "required_agreement": 3, "min_data_points": 30, "base_data_days": 2,
    "base_data_lookback": {"1": 2, "5": 3, "15": 5}})"));

  // All three must agree now, and every lookup misses.
  EXPECT_EQ(filter->analyze_entry("NIFTY", "Call").summary,
            "MTF: 1m✓ 5m✓ 15m! (1 invalid) -> BLOCKED (2/2 agree, 100%)");
  // Two analyses of three timeframes with a lifetime of 0 make 2 x 3 = 6 fetches.
  filter->analyze_entry("NIFTY", "Call");
  EXPECT_EQ(fetches(), 6u);  // the history is not kept either
  EXPECT_EQ(filter->get_stats()["hits"], 0);

  // Three timeframes must still agree, hence 600 bars, which make 40 bars of 15 minutes. With the
  // lifetime back at 60 s a single fetch of 4 days has to serve all three; a second would break
  // WillOnce.
  EXPECT_CALL(*broker, get_history_for_timeframe("NIFTY", "1", 4)).WillOnce(Return(trend_frame(600, 1.0)));
  filter->update_config(Json{{"base_data_days", 4}, {"ttl_seconds", 60}});
  EXPECT_TRUE(filter->analyze_entry("NIFTY", "Call").allowed);
}

TEST_F(MtfTest, HistoryCacheBoundEvictsTheOldest) {
  broker->set_history(trend_frame(600, 1.0));
  filter->update_config(Json{{"max_base_cache_size", 2}});
  for (const char* s : {"NIFTY", "BANKNIFTY", "FINNIFTY"}) {
    filter->analyze_timeframe(s, "1");
    // A second between stores gives each history its own age, so that the oldest is well defined.
    // Three seconds in all stay far below the 60 s lifetime, so a lost history was evicted, not
    // expired.
    clock->advance(std::chrono::seconds(1));
  }
  const Json stats = filter->get_stats();
  EXPECT_EQ(stats["base_data_cache_size"], 2);
  EXPECT_EQ(stats["cache_cleanups"], 1);
  // NIFTY's history went first.
  filter->analyze_timeframe("NIFTY", "5");
  // No 5-minute verdict was asked for earlier, so these calls have to look for the history.
  // NIFTY's is fetched again, 3 + 1 = 4, and pushes out BANKNIFTY's, now the oldest. FINNIFTY's is
  // still there, so the count stays at 4.
  EXPECT_EQ(fetches(), 4u);
  filter->analyze_timeframe("FINNIFTY", "5");
  EXPECT_EQ(fetches(), 4u);
}

TEST_F(MtfTest, RepeatedAndUnsortedBarsAreCleaned) {
  CandleFrame f = trend_frame(40, 1.0);
  CandleFrame messy;
  // Newest first, and bar 5 a second time: 41 bars go in and 40 are counted. In the order given
  // the closes fall, so BULLISH shows that the bars were sorted by time.
  for (int i = 39; i >= 0; --i) messy.push_back(f.row(i));
  messy.push_back(f.row(5));
  broker->set_history(messy);
  const auto r = filter->analyze_timeframe("NIFTY", "1");
  EXPECT_EQ(r.data_points, 40);
  EXPECT_EQ(r.direction, TrendDirection::BULLISH);
}

TEST_F(MtfTest, ResamplesOnTheMidnightGrid) {
  // Makes the inherited resampling method public so that it can be called directly. A null broker
  // is enough, as the bars are passed in.
  struct Probe : MultiTimeframeFilter {
    using MultiTimeframeFilter::MultiTimeframeFilter;
    using MultiTimeframeFilter::_resample_to_timeframe;
  };
  Probe probe(nullptr);
  CandleFrame f;
  // Starts off the grid on purpose: 09:13 and 09:14 fall into the bar stamped 09:10, and 09:20 to
  // 09:22 form a last bar that is incomplete but kept.
  const Instant t0 = test::ist_instant(2026, 3, 10, 9, 13);
  for (int i = 0; i < 10; ++i) {  // 09:13 .. 09:22
    f.push_back(Candle{t0 + minutes(i), 100.0 + i, 110.0 + i, 90.0 - i, 101.0 + i, 10.0, std::nullopt});
  }
  const CandleFrame five = probe._resample_to_timeframe(f, "5");
  ASSERT_EQ(five.size(), 3u);
  EXPECT_EQ(five.time[0], test::ist_instant(2026, 3, 10, 9, 10));
  EXPECT_EQ(five.time[1], test::ist_instant(2026, 3, 10, 9, 15));
  EXPECT_EQ(five.time[2], test::ist_instant(2026, 3, 10, 9, 20));
  // 09:15..09:19: first open, highest high, lowest low, last close, summed volume.
  EXPECT_EQ(five.row(1).open, 102.0);
  // The bars i = 2 to 6 make up this one: high 110 + 6, low 90 - 6, close 101 + 6, volume 5 x 10.
  EXPECT_EQ(five.row(1).high, 116.0);
  EXPECT_EQ(five.row(1).low, 84.0);
  EXPECT_EQ(five.row(1).close, 107.0);
  EXPECT_EQ(five.row(1).volume, 50.0);
  const CandleFrame hour = probe._resample_to_timeframe(f, "60");
  ASSERT_EQ(hour.size(), 1u);
  EXPECT_EQ(hour.time[0], test::ist_instant(2026, 3, 10, 9, 0));
  test::LogCapture cap;
  // For an unsupported target all ten bars come back, with a log line, rather than an empty frame
  // or an exception.
  EXPECT_EQ(probe._resample_to_timeframe(f, "7").size(), 10u);
  EXPECT_TRUE(cap.contains("Unknown target timeframe: 7"));
}

TEST_F(MtfTest, AlignmentOfTheThreeTimeframes) {
  broker->set_history(trend_frame(300, -1.0));
  // With 20 bars the 15-minute timeframe is invalid: it is missing from directions and
  // data_quality and shows up only in the counts.
  const Json a = filter->get_timeframe_alignment("NIFTY");
  EXPECT_EQ(a["directions"], Json::parse(R"({"1": "BEARISH", "5": "BEARISH"})"));
  EXPECT_EQ(a["data_quality"],
            Json::parse(R"({"1": {"data_points": 300, "derived": false}, "5": {"data_points": 60, "derived": true}})"));
  EXPECT_EQ(a["counts"], Json::parse(R"({"bullish": 0, "bearish": 2, "neutral": 0, "invalid": 1, "valid": 2})"));
  EXPECT_EQ(a["overall_bias"], "BEARISH");
  // Two of three timeframes, rounded to two decimals. The invalid one stays in the divisor here,
  // unlike in the agreement percentage of a decision.
  EXPECT_EQ(a["bias_strength"], 66.67);
  EXPECT_EQ(a["alignment_score"], 66.67);
  broker->set_history(trend_frame(600, 0.0));
  filter->invalidate_cache();
  const Json flat = filter->get_timeframe_alignment("NIFTY");
  EXPECT_EQ(flat["overall_bias"], "NEUTRAL");
  // Agreement on neutral carries no strength: three flat timeframes give 0, not 100.
  EXPECT_EQ(flat["bias_strength"], 0.0);
  EXPECT_EQ(flat["alignment_score"], 0.0);
}

TEST_F(MtfTest, TokenExpiryPassesOutOfTheAnalysisCalls) {
  broker->set_token_expired(true);
  EXPECT_THROW(filter->analyze_entry("NIFTY", "Call"), TokenExpiredError);
  EXPECT_THROW(filter->should_allow_entry("NIFTY", "Call"), TokenExpiredError);
  EXPECT_THROW(filter->analyze_timeframe("NIFTY", "5"), TokenExpiredError);
  EXPECT_THROW(filter->get_direction("NIFTY", "1"), TokenExpiredError);
  EXPECT_THROW(filter->get_confluence_score("NIFTY", "Call"), TokenExpiredError);
  EXPECT_THROW(filter->get_timeframe_alignment("NIFTY"), TokenExpiredError);
  // These two do not throw: expiry reaches the caller as an empty object and as false.
  EXPECT_EQ(filter->get_detailed_results("NIFTY"), Json::object());
  EXPECT_FALSE(filter->refresh_base_data("NIFTY"));
  // No retries: the first expiry ends each call.
  EXPECT_TRUE(waits.empty());
}

TEST_F(MtfTest, RefreshAndDetailedResults) {
  broker->set_history(trend_frame(600, 1.0));
  EXPECT_TRUE(filter->refresh_base_data("NIFTY"));
  EXPECT_TRUE(filter->refresh_base_data("NIFTY"));
  EXPECT_EQ(fetches(), 2u);  // past the cache each time
  // Built from the history that was just refreshed, so no third fetch is made.
  const Json details = filter->get_detailed_results("NIFTY");
  EXPECT_EQ(details.size(), 3u);
  EXPECT_EQ(details["1"]["direction"], "BULLISH");
  EXPECT_EQ(fetches(), 2u);
  broker->set_history(std::nullopt);
  EXPECT_FALSE(filter->refresh_base_data("NIFTY"));
  EXPECT_EQ(filter->get_supported_timeframes(), (std::vector<std::string>{"1", "5", "15"}));
}

TEST_F(MtfTest, WorksWithoutTheCacheWhenItsLockIsHeld) {
  struct Exposed : MultiTimeframeFilter {
    using MultiTimeframeFilter::_lock;
    using MultiTimeframeFilter::MultiTimeframeFilter;
  };
  // 20 ms keep each vain wait for the lock short. The broker is the fixture's, so fetches() counts
  // this filter's calls.
  Exposed held(broker, 60, std::chrono::milliseconds(20));
  broker->set_history(trend_frame(600, 1.0));
  std::mutex m;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder([&] {
    // `own` keeps the filter's lock until the thread ends, since the wait below gives up only `m`.
    // `locked` is set once the lock is taken, so the analysis cannot start before that.
    std::unique_lock own(held._lock);
    {
      std::lock_guard g(m);
      locked = true;
    }
    cv.notify_all();
    std::unique_lock g(m);
    cv.wait(g, [&] { return release; });
  });
  {
    std::unique_lock g(m);
    // The predicate covers a notification sent before this wait begins, as well as spurious
    // wake-ups.
    cv.wait(g, [&] { return locked; });
  }
  test::LogCapture cap;
  // From here to the join the checks are EXPECT, not ASSERT: leaving early would destroy a
  // joinable std::thread, which ends the program.
  EXPECT_TRUE(held.analyze_entry("NIFTY", "Call").allowed);
  EXPECT_TRUE(held.analyze_entry("NIFTY", "Call").allowed);
  EXPECT_EQ(fetches(), 6u);  // nothing stored, nothing found
  EXPECT_TRUE(cap.contains("Could not acquire cache lock within 0.02s timeout"));
  held.invalidate_cache();
  EXPECT_TRUE(cap.contains("Could not acquire cache lock for invalidation"));
  {
    // Set under `m`, so that the holder cannot miss the change between testing its predicate and
    // going to sleep.
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
}

TEST_F(MtfTest, CleanupEndsTheFiltersUse) {
  broker->set_history(trend_frame(600, 1.0));
  filter->analyze_entry("NIFTY", "Call");
  test::LogCapture cap;
  filter->cleanup();
  EXPECT_TRUE(cap.contains("[MultiTimeframeFilter] Starting cleanup"));
  EXPECT_TRUE(cap.contains("[MultiTimeframeFilter] Cleanup completed"));
  const Json stats = filter->get_stats();
  EXPECT_EQ(stats["total_requests"], 0);
  EXPECT_EQ(stats["cache_size"], 0);
  // Without its broker the filter has no history: entries are blocked.
  EXPECT_FALSE(filter->analyze_entry("NIFTY", "Call").allowed);
  // The one call dates from before the cleanup; the analysis after it no longer reaches the
  // broker.
  EXPECT_EQ(fetches(), 1u);
  // Drops the lines of the explicit cleanup, which the last check would otherwise find.
  cap.clear();
  filter.reset();  // already cleaned up: the destructor does not run it again
  EXPECT_FALSE(cap.contains("Starting cleanup"));
}

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

// The decision thread analyses while the GUI thread empties the caches and
// changes the configuration.
TEST(MtfStress, AnalysisWhileCachesAreEmptied) {
  auto broker = std::make_shared<test::NiceFakeBroker>();
  broker->set_history(trend_frame(600, 1.0));
  MultiTimeframeFilter filter(broker, 60);
  filter.set_sleeper([](std::chrono::milliseconds) {});
  std::atomic<bool> stop{false};
  std::thread gui([&] {
    // Even rounds empty everything, odd rounds only NIFTY. The bound on verdicts cycles through 1,
    // 2 and 3, fewer than two symbols with three timeframes each need, so entries can vanish in
    // the middle of an analysis.
    for (int i = 0; !stop.load(); ++i) {
      filter.invalidate_cache(i % 2 ? std::optional<std::string_view>("NIFTY") : std::nullopt);
      filter.update_config(Json{{"max_cache_size", 1 + i % 3}});
      filter.get_stats();
    }
  });
  for (int i = 0; i < 200; ++i) {
    const auto d = filter.analyze_entry(i % 2 ? "NIFTY" : "BANKNIFTY", "Call");
    // The history stays the same throughout, so the decision must not depend on whether a verdict
    // was found or worked out anew.
    ASSERT_TRUE(d.allowed) << d.summary;
  }
  // The other thread's loop ends only on this flag, so it has to be set before the join.
  stop = true;
  gui.join();
  EXPECT_GT(filter.get_stats()["total_requests"].get<long long>(), 0);
}

}  // namespace
}  // namespace kestrelvane
