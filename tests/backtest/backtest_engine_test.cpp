/*
 * These tests check the backtest engine and its helper functions against hand-made 1-minute bars.
 * Small builders make the frames and rule sets, and a shared fixture gives them to a fake broker
 * under a fixed clock, runs one engine and returns its result. The expected times and counts
 * follow from the bar arithmetic: bars start at 09:15 and the first 14 are warm-up. Other tests
 * watch the process-wide trade state and candle stores, which a run must leave as it found them.
 * The last tests call the exit rules, the signal mapping and the log formatter directly, without
 * an engine.
 */
#include "backtest/backtest_engine.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BaseEnums.h"
#include "Utils/Utils.h"
#include "Utils/number_format.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "strategy/rule_fixtures.h"
#include "strategy/strategy_manager.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using test::column;
using test::fail;
using test::group;
using test::LogCapture;
using test::pass;
using test::rule;
using test::scalar;
using ::testing::_;

// 1-minute bars of one day from `from` to `to` (IST wall clock, inclusive),
// the close given by price(minute of day); open is the previous close.
CandleFrame minutes(int y, unsigned m, unsigned d, int from, int to, const std::function<double(int)>& price) {
  // The first bar has no earlier close, so it opens at its own price. A jump shows up inside one
  // bar: going from 22500 to 22510 gives open 22500, high 22511, low 22499 and close 22510. The
  // high and low always lie one point outside the body, which matters to tests that compare a spot
  // low or high with a level.
  CandleFrame f;
  double prev = price(from);
  for (int minute = from; minute <= to; ++minute) {
    const double c = price(minute);
    f.push_back(Candle{test::ist_instant(y, m, d, minute / 60, minute % 60), prev, std::max(prev, c) + 1.0,
                       std::min(prev, c) - 1.0, c, 100.0, std::nullopt});
    prev = c;
  }
  return f;
}
constexpr int hm(int h, int m) { return h * 60 + m; }
double flat(int) { return 22500.0; }

// Rows are appended in the order given, with no sorting and no removal of duplicates, so callers
// must pass the parts in time order. Leaving out a stretch between two parts is how the tests make
// gaps and missing days.
CandleFrame join(std::vector<CandleFrame> parts) {
  CandleFrame all;
  for (const CandleFrame& p : parts)
    for (std::size_t i = 0; i < p.size(); ++i) all.push_back(p.row(i));
  return all;
}

// The single rule passes on any price, so BUY_CALL has full confidence against the 0.6 minimum. A
// flat replay therefore enters as soon as warm-up is over and entries are allowed, and the exits
// become the only thing a test has to vary.
Json always_buy_call() { return Json{{"BUY_CALL", group("AND", {pass()})}, {"min_confidence", 0.6}}; }

// Fixture for tests that run a whole engine. The engine's surroundings are process-wide
// singletons, so they are reset both before and after each test. The destructor body runs before
// the members are destroyed, so the second reset still happens with the temporary directory, the
// holiday file and the fake clock in place.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : clock_(test::ist_instant(2025, 3, 3, 10, 0)), broker_(std::make_shared<test::NiceFakeBroker>()) {
    test::reset_all_singletons();
    candle_store_manager().reset();
  }
  ~EngineTest() override {
    candle_store_manager().reset();
    test::reset_all_singletons();
  }

  // The range covers three days, 5 to 7 February 2025, and ends at 23:59:59 so that the last day's
  // bars fall inside it. Most tests supply bars for only part of the range; days without bars are
  // simply absent from the replay.
  BacktestConfig config(Json cfg, int interval = 5) {
    BacktestConfig c;
    c.start_date = DateTime::naive(2025, 2, 5);
    c.end_date = DateTime::naive(2025, 2, 7, 23, 59, 59);
    c.signal_engine_cfg = std::move(cfg);
    c.execution_interval_minutes = interval;
    c.use_vix = false;
    return c;
  }

  // Sets the broker's history first, because the engine fetches it inside run(). The callback
  // keeps the raw pointer, which is enough since the engine lives only for this call and the
  // caller's vector outlives it.
  BacktestResult run(const BacktestConfig& c, const CandleFrame& bars, std::vector<std::pair<double, std::string>>* reports = nullptr) {
    broker_->set_history(bars);
    BacktestEngine engine(broker_, c);
    if (reports) engine.progress_callback = [reports](double p, const std::string& t) { reports->emplace_back(p, t); };
    return engine.run();
  }

  test::TempDataDir dir_;
  test::HolidayFile holidays_;
  // Today is 3 March 2025, 10:00 IST, well after the replayed range. The number of days requested
  // from the broker is counted up to this date, so changing it breaks the test that expects 28.
  test::ScopedFakeClock clock_;
  std::shared_ptr<test::NiceFakeBroker> broker_;
};

TEST_F(EngineTest, WarmupOverrideAndEntry) {
  // Flat at 22500 until 10:34, then 22510: the 10:35 bar is the first whose close passes.
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(11, 30), [](int m) { return m >= hm(10, 35) ? 22510.0 : 22500.0; });
  // Rule weights set the confidence: 0.3 passing out of 0.3 + 0.7 gives BUY_PUT 30%, below the 60%
  // minimum. BUY_CALL stays at 0% until the close exceeds 22505, so HOLD is the only signal that
  // can resolve before 10:35.
  Json cfg{{"BUY_CALL", group("AND", {rule(column(), ">", scalar(22505))})},
           {"HOLD", group("AND", {pass()})},
           {"BUY_PUT", group("AND", {pass(0.3), fail(0.7)})},
           {"min_confidence", 0.6}};
  BacktestConfig c = config(cfg);
  c.debug_candles = true;
  c.debug_output_path = (dir_.path() / "debug.json").string();
  LogCapture logs;
  const BacktestResult r = run(c, day);
  ASSERT_FALSE(r.error_msg) << *r.error_msg;
  ASSERT_GE(r.debugger_entries.size(), 16u);
  // The first 14 five-minute bars, 09:15 to 10:20, are skipped as warm-up, and their labels count
  // from 1 to 14. Index 14 is the fifteenth bar, 09:15 + 14 × 5 minutes = 10:25, and the first on
  // which the rules are evaluated.
  for (int k = 0; k < 14; ++k) {
    EXPECT_EQ(r.debugger_entries[k]->skip_reason, DebugText("WARMUP(" + std::to_string(k + 1) + "/15)"));
    EXPECT_EQ(r.debugger_entries[k]->action, "SKIP");
  }
  const CandleDebugRecord& first = *r.debugger_entries[14];
  EXPECT_FALSE(first.skip_reason);
  EXPECT_EQ(first.time, "2025-02-05 10:25:00");
  // Flat HOLD with BUY_CALL below the threshold becomes WAIT.
  EXPECT_EQ(first.resolved_signal, "WAIT");
  EXPECT_EQ(first.bt_override, "flat:exit_suppressed(bc=0%,bp=30%)");
  EXPECT_EQ(first.action, "WAIT");
  ASSERT_FALSE(r.trades.empty());
  const BacktestTrade& t = r.trades.front();
  EXPECT_EQ(t.entry_time.isoformat(), "2025-02-05T10:35:00");
  EXPECT_EQ(t.strike, 22500);
  EXPECT_EQ(t.direction, "CE");
  EXPECT_EQ(t.signal_name, "BUY_CALL");
  EXPECT_TRUE(logs.contains("[BT 05-Feb 10:35] ENTRY #1: CE strike=22500 @ ₹" + fixed(t.option_entry, 2) +
                            " | spot=22510 | sig=BUY_CALL"));
  // Only the evaluated bars at 10:25 and 10:30 count as WAIT before the entry at 10:35; the 14
  // warm-up bars are not in the tally.
  EXPECT_TRUE(logs.contains("signals={'WAIT': 2, 'BUY_CALL': "));
  // The end of data closes the position; the last equity point is capital plus the net.
  EXPECT_EQ(r.trades.back().exit_reason, "MARKET_CLOSE");
  EXPECT_EQ(r.trades.back().exit_time.isoformat(), "2025-02-05T11:30:00");
  EXPECT_DOUBLE_EQ(r.equity_curve.back().equity, Utils::round_off(c.capital + r.total_net_pnl));
  EXPECT_TRUE(r.completed);
  ASSERT_TRUE(r.debug_log_path);
  EXPECT_EQ(*r.debug_log_path, c.debug_output_path);
  EXPECT_EQ(r.data_start->isoformat(), "2025-02-05T09:15:00");
  EXPECT_EQ(r.data_end->isoformat(), "2025-02-05T11:30:00");
}

TEST_F(EngineTest, FlatHoldBecomesWaitAndIsCountedAsWait) {
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(11, 0), flat);
  // Both buy sides fall short, 40% and 30% against 60%, while HOLD passes fully. With no position
  // there is nothing to hold, so the signal has to become WAIT rather than an entry on the
  // stronger side.
  Json cfg{{"BUY_CALL", group("AND", {pass(0.4), fail(0.6)})},
           {"BUY_PUT", group("AND", {pass(0.3), fail(0.7)})},
           {"HOLD", group("AND", {pass()})},
           {"min_confidence", 0.6}};
  BacktestConfig c = config(cfg);
  c.debug_candles = true;
  c.debug_output_path = (dir_.path() / "debug.json").string();
  LogCapture logs;
  const BacktestResult r = run(c, day);
  ASSERT_GT(r.debugger_entries.size(), 14u);
  EXPECT_EQ(r.debugger_entries[14]->bt_override, "flat:exit_suppressed(bc=40%,bp=30%)");
  EXPECT_EQ(r.debugger_entries[14]->resolved_signal, "WAIT");
  EXPECT_TRUE(r.trades.empty());
  // 09:15 to 11:00 inclusive makes 22 five-minute bars, the last holding a single minute. Taking
  // off 14 for warm-up leaves 8, and they must be counted under the overridden signal, not under
  // HOLD.
  EXPECT_TRUE(logs.contains("| signals={'WAIT': 8}"));
  EXPECT_TRUE(logs.contains("[Backtest] ZERO entries — check: (1) strategy rules loaded"));
  // At DEBUG every evaluated bar gets its assessment, with the override.
  EXPECT_EQ(logs.count("  CANDLE  05-Feb "), 8u);
  EXPECT_TRUE(logs.contains("  [RESOLVED]  signal=WAIT  ⚡ OVERRIDE: flat:exit_suppressed(bc=40%,bp=30%)  |  "));
}

TEST_F(EngineTest, UnwritableDebugPathKeepsTheRecords) {
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(10, 0), flat);
  { std::ofstream(dir_.path() / "plain_file") << "x"; }
  BacktestConfig c = config(always_buy_call());
  c.debug_candles = true;
  // A regular file stands where the path needs a directory, so opening the output fails on any
  // platform and under any user rights. The failure must cost only the saved file: the 10 records
  // stay in the result and the run reports no error.
  c.debug_output_path = (dir_.path() / "plain_file" / "debug.json").string();
  LogCapture logs;
  const BacktestResult r = run(c, day);
  EXPECT_FALSE(r.debug_log_path);
  EXPECT_EQ(r.debugger_entries.size(), 10u);
  EXPECT_TRUE(logs.contains("[CandleDebugger.save] Failed to write " + c.debug_output_path + ": "));
  EXPECT_FALSE(r.error_msg);
}

// The per-candle text is tied to the log level: with capture at Info the run still trades and logs
// its summary, but no candle block appears.
TEST_F(EngineTest, NoAssessmentAboveDebug) {
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(11, 0), flat);
  LogCapture logs(LogLevel::Info);
  const BacktestResult r = run(config(always_buy_call()), day);
  EXPECT_FALSE(r.trades.empty());
  EXPECT_FALSE(logs.contains("CANDLE"));
  EXPECT_TRUE(logs.contains("[Backtest] DONE — 22 bars"));
}

TEST_F(EngineTest, ForcedExitBarPerInterval) {
  struct Case {
    int interval;
    const char* exit;
  };
  // The expected times match the latest bar, counted from 09:15, that starts no later than 15:25
  // and ends by 15:30. At 10 minutes the 15:25 bar would run to 15:35, so the exit falls on 15:15;
  // at 30 minutes the 15:15 bar would run to 15:45, so it falls on 14:45.
  for (const Case& k : {Case{1, "15:25"}, Case{5, "15:25"}, Case{10, "15:15"}, Case{15, "15:15"}, Case{30, "14:45"}}) {
    SCOPED_TRACE(k.interval);
    const CandleFrame bars = join({minutes(2025, 2, 5, hm(9, 15), hm(15, 30), flat),
                                   minutes(2025, 2, 6, hm(9, 15), hm(15, 30), flat)});
    BacktestConfig c = config(always_buy_call(), k.interval);
    c.sideway_zone_skip = false;
    const BacktestResult r = run(c, bars);
    ASSERT_FALSE(r.trades.empty());
    for (const BacktestTrade& t : r.trades) {
      EXPECT_EQ(t.exit_reason, "MARKET_CLOSE");
      EXPECT_EQ(t.exit_time.strftime("%H:%M"), k.exit);
      // Both sides are zero-padded HH:MM text, so comparing them as strings orders them by time.
      // An entry on the forced exit bar itself would fail here.
      EXPECT_LT(t.entry_time.strftime("%H:%M"), k.exit);
      EXPECT_EQ(t.entry_time.strftime("%Y-%m-%d"), t.exit_time.strftime("%Y-%m-%d"));  // nothing overnight
    }
    // The loop stays inside one test, so the fixture's own reset does not run between intervals;
    // this keeps one case's state out of the next.
    test::reset_all_singletons();
  }
}

TEST_F(EngineTest, ADayWithoutItsLastHourClosesAtItsLastBar) {
  // The first day stops at 14:29, so its last five-minute bar starts at 14:25 and the usual 15:25
  // exit bar never comes. The position must close on the last bar the day does have, or it would
  // be carried into 6 February.
  const CandleFrame bars = join({minutes(2025, 2, 5, hm(9, 15), hm(14, 29), flat),
                                 minutes(2025, 2, 6, hm(9, 15), hm(15, 30), flat)});
  BacktestConfig c = config(always_buy_call());
  c.sideway_zone_skip = false;
  const BacktestResult r = run(c, bars);
  ASSERT_GE(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].exit_time.isoformat(), "2025-02-05T14:25:00");
  EXPECT_EQ(r.trades[0].exit_reason, "MARKET_CLOSE");
  EXPECT_EQ(r.trades[1].entry_time.strftime("%Y-%m-%d"), "2025-02-06");
}

TEST_F(EngineTest, StopInsideTheSidewaysWindowStillCloses) {
  // Entry at 11:55; the spot falls at 12:30 inside the sideways window.
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(15, 30), [](int m) {
    // The step to 22500 crosses the 22450 entry level exactly at 11:55, one bar before the
    // sideways window. After the fall to 21800 the rule no longer passes, so no second trade can
    // follow the stop.
    if (m < hm(11, 55)) return 22400.0;
    if (m < hm(12, 30)) return 22500.0;
    return 21800.0;
  });
  BacktestConfig c = config(Json{{"BUY_CALL", group("AND", {rule(column(), ">", scalar(22450))})}, {"min_confidence", 0.6}});
  c.sl_pct = 0.2;
  c.debug_candles = true;
  c.debug_output_path = (dir_.path() / "d.json").string();
  const BacktestResult r = run(c, day);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].entry_time.isoformat(), "2025-02-05T11:55:00");
  EXPECT_EQ(r.trades[0].exit_time.isoformat(), "2025-02-05T12:30:00");
  EXPECT_EQ(r.trades[0].exit_reason, "SL");
  // The exit is taken at the stop level, 20% under the entry premium, and not at the much lower
  // price the bar may have reached. The factor 1 - 0.0025 then takes off slippage.
  EXPECT_DOUBLE_EQ(r.trades[0].option_exit, Utils::round_off(r.trades[0].option_entry * 0.8 * (1 - 0.0025)));
  // Sideways bars keep their records and add an equity point only for the close.
  int sideway = 0;
  for (const auto& rec : r.debugger_entries) sideway += rec->skip_reason == std::optional<DebugText>("SIDEWAY");
  // Five-minute bars from 12:00 to 14:00 with both ends counted make 25. The bar at 12:30 that
  // closed the trade is among them, so handling an exit does not change its skip label.
  EXPECT_EQ(sideway, 25);
  const auto at_1230 = std::count_if(r.equity_curve.begin(), r.equity_curve.end(),
                                     [](const EquityPoint& p) { return p.timestamp.strftime("%H:%M") == "12:30"; });
  EXPECT_EQ(at_1230, 1);
  const auto at_1300 = std::count_if(r.equity_curve.begin(), r.equity_curve.end(),
                                     [](const EquityPoint& p) { return p.timestamp.strftime("%H:%M") == "13:00"; });
  EXPECT_EQ(at_1300, 0);
}

TEST_F(EngineTest, RangeInsideTheSidewaysWindow) {
  const CandleFrame day = minutes(2025, 2, 5, hm(12, 0), hm(13, 59), flat);
  BacktestConfig c = config(always_buy_call());
  c.debug_candles = true;
  c.debug_output_path = (dir_.path() / "d.json").string();
  const BacktestResult r = run(c, day);
  EXPECT_TRUE(r.trades.empty());
  EXPECT_TRUE(r.equity_curve.empty());
  // 120 minutes make 24 bars, all within the window. With no position to close, none of them adds
  // an equity point, so the curve stays empty although the run itself ends normally.
  ASSERT_EQ(r.debugger_entries.size(), 24u);
  for (const auto& rec : r.debugger_entries) EXPECT_EQ(rec->skip_reason, "SIDEWAY");
}

TEST_F(EngineTest, RunReportsAndRestoresTheState) {
  // A day with a missing hour, a missing day, and three trades of signal exits.
  const CandleFrame bars = join({minutes(2025, 2, 5, hm(9, 15), hm(10, 59), flat),
                                 minutes(2025, 2, 5, hm(12, 0), hm(15, 30), flat),
                                 minutes(2025, 2, 7, hm(9, 15), hm(15, 30), flat)});
  TradeState& s = state_manager().get_state();
  // The marker is compared by pointer at the end, so it shows that the same result object is back
  // in the state and not an equal copy. The derivative name differs from the index being replayed
  // for the same reason: a leftover from the run would be visible.
  auto marker = std::make_shared<SignalResult>();
  marker->set_explanation("before the run");
  s.set_option_signal_result(marker);
  s.set_derivative("BANKNIFTY-INDEX");
  std::vector<std::pair<double, std::string>> reports;
  BacktestConfig c = config(always_buy_call());
  c.max_hold_bars = 3;
  LogCapture logs;
  const BacktestResult r = run(c, bars, &reports);
  ASSERT_FALSE(r.error_msg) << *r.error_msg;
  ASSERT_GE(reports.size(), 6u);
  EXPECT_EQ(reports[0], std::make_pair(0.0, std::string("Fetching spot history…")));
  EXPECT_EQ(reports[1].first, 5.0);
  // The count is 21 bars for 09:15 to 10:59, 42 for 12:00 to 15:29 and 75 for the full day: 138.
  // The lone minute at 15:30 adds no bar, and neither the missing hour nor the missing day is
  // filled in.
  EXPECT_EQ(reports[1].second, "Loaded 138 spot candles. Fetching VIX…");
  EXPECT_EQ(reports[2], std::make_pair(10.0, std::string("Loading strategy signals…")));
  EXPECT_EQ(reports[3], std::make_pair(12.0, std::string("Starting bar-by-bar replay…")));
  EXPECT_EQ(reports[4], std::make_pair(12.0, std::string("Bar 0/138  |  05-Feb 09:15  |  ₹100,000  |  Trades: 0")));
  // The bar reports come at 0 and 100, not on each bar, which fixes the indexes used here.
  // Anything that adds a report before the replay shifts them.
  EXPECT_EQ(reports[5].second.substr(0, 12), "Bar 100/138 ");
  EXPECT_EQ(reports.back().first, 100.0);
  EXPECT_EQ(reports.back().second,
            "Complete — " + std::to_string(r.total_trades) + " trades | ₹" + with_thousands(r.total_net_pnl, 0));
  EXPECT_EQ(reports[reports.size() - 2], std::make_pair(98.0, std::string("Finalising statistics…")));
  EXPECT_GT(r.total_trades, 3);
  for (const BacktestTrade& t : r.trades) EXPECT_TRUE(t.exit_reason == "MAX_HOLD" || t.exit_reason == "MARKET_CLOSE");
  // The direct path asks for 1-minute bars over the days from the range start to today, plus 2.
  EXPECT_TRUE(logs.contains("[BacktestEngine._fetch_spot] CandleStore failed — using legacy fetch"));
  EXPECT_EQ(s.option_signal_result(), marker);
  EXPECT_EQ(s.derivative(), "BANKNIFTY-INDEX");
  EXPECT_FALSE(s.current_position());
  EXPECT_EQ(candle_store_manager().get_store_count(), 0);
  EXPECT_FALSE(candle_store_manager().backtest_mode());
}

// The replay trades on a state and stores of its own: a live position and the
// live candle stores stay as they are while the run trades and after it.
TEST_F(EngineTest, ARunLeavesTheLiveStateAndStoresAlone) {
  // The live side is made recognisable first: an open call bought at 101.5 and one store holding
  // bars of the current day. The replay enters and leaves calls many times itself, so any write to
  // the shared state would change these values.
  TradeState& live = state_manager().get_state();
  live.set_current_position(std::string(CALL));
  live.set_current_buy_price(101.5);
  CandleStoreManager& stores = candle_store_manager();
  stores.initialize(broker_, false);
  stores.create_from_dataframe("NIFTY50-INDEX", minutes(2025, 3, 3, hm(9, 15), hm(9, 59), flat));
  broker_->set_history(minutes(2025, 2, 5, hm(9, 15), hm(15, 30), flat));
  BacktestConfig c = config(always_buy_call(), 1);
  // Holding for three bars on a one-minute interval produces many trades, and the day has enough
  // bars for at least three progress reports, so the live side is sampled while the engine is
  // trading and not just at its ends.
  c.max_hold_bars = 3;
  BacktestEngine engine(broker_, c);
  std::vector<std::string> seen;  // the live side at each progress report of the replay
  engine.progress_callback = [&](double, const std::string& text) {
    if (!text.starts_with("Bar ")) return;
    seen.push_back(fmt::format("{} {} {} {} {}", live.current_position().value_or("flat"),
                               live.current_buy_price().value_or(0.0), stores.backtest_mode(), stores.get_store_count(),
                               stores.broker() == broker_));
  };
  const BacktestResult r = engine.run();
  ASSERT_FALSE(r.error_msg) << *r.error_msg;
  EXPECT_GT(r.total_trades, 10);
  ASSERT_GE(seen.size(), 3u);
  // The fields are position, buy price, backtest mode, store count and whether the broker is still
  // the same one. Checking each sample catches a change that the run would undo before returning,
  // which the checks after it would miss.
  for (const std::string& s : seen) EXPECT_EQ(s, "Call 101.5 false 1 true");
  EXPECT_EQ(live.current_position(), std::optional<std::string>(CALL));
  EXPECT_EQ(live.current_buy_price(), std::optional<double>(101.5));
  EXPECT_TRUE(stores.has_store("NIFTY50-INDEX"));
  EXPECT_EQ(stores.broker(), broker_);
}

TEST_F(EngineTest, DirectPathAsksForOneMinuteBarsAndTheDayCount) {
  // The expectation has to be set before the engine runs. With it in place gMock also rejects a
  // call to this method with other arguments, so a second fetch at another resolution or day count
  // would fail the test. No history is supplied, hence the fetch error at the end.
  EXPECT_CALL(*broker_, get_history_for_timeframe("NIFTY", "1", 28)).Times(1);
  BacktestConfig c = config(always_buy_call());
  BacktestEngine engine(broker_, c);
  EXPECT_EQ(engine.history_days(), 28);  // 5 February to 3 March is 26 days, plus 2
  const BacktestResult r = engine.run();
  EXPECT_EQ(r.error_msg, "Could not fetch spot history from broker.");
}

TEST_F(EngineTest, StopBeforeTheFirstBar) {
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(11, 0), flat);
  broker_->set_history(day);
  TradeState& s = state_manager().get_state();
  auto marker = std::make_shared<SignalResult>();
  s.set_option_signal_result(marker);
  candle_store_manager().initialize(broker_, false);
  BacktestEngine engine(broker_, config(always_buy_call()));
  EXPECT_FALSE(candle_store_manager().backtest_mode());  // the live registry is not the run's
  // A stop requested before run() must not be lost: run() may not clear the flag when it starts.
  // The cancelled run still counts as completed, carries the cancel message and leaves the state
  // and the registry as they were.
  engine.stop();
  const BacktestResult r = engine.run();
  EXPECT_EQ(r.error_msg, "Backtest cancelled by user.");
  EXPECT_TRUE(r.completed);
  EXPECT_TRUE(r.trades.empty());
  EXPECT_EQ(s.option_signal_result(), marker);
  EXPECT_EQ(candle_store_manager().broker(), broker_);
  EXPECT_FALSE(candle_store_manager().backtest_mode());
}

TEST_F(EngineTest, StrategyWithoutRules) {
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(11, 0), flat);
  LogCapture logs;
  const BacktestResult r = run(config(Json{{"min_confidence", 0.6}}), day);
  EXPECT_FALSE(r.error_msg);
  EXPECT_TRUE(r.trades.empty());
  ASSERT_FALSE(r.equity_curve.empty());
  for (const EquityPoint& p : r.equity_curve) EXPECT_EQ(p.equity, 100000.0);
  EXPECT_TRUE(logs.contains("[Backtest] ZERO entries"));
}

TEST_F(EngineTest, RulesThatCannotBeEvaluatedAreCountedInTheResult) {
  const CandleFrame day = minutes(2025, 2, 5, hm(9, 15), hm(11, 0), flat);
  // The two rules fail in different ways: one names an indicator that does not exist, the other is
  // an expression cut off after its operator. The passing rule beside the first must not be enough
  // for an entry on its own.
  const Json typo{{"type", "indicator"}, {"indicator", "rsii"}};
  const Json bad_expression{{"type", "derived"}, {"expression", "close >"}};
  LogCapture logs;
  const BacktestResult r = run(config(Json{{"BUY_CALL", group("AND", {rule(typo, ">", scalar(50)), pass()})},
                                           {"BUY_PUT", group("AND", {rule(column(), ">", bad_expression)})},
                                           {"min_confidence", 0.6}}),
                               day);
  EXPECT_FALSE(r.error_msg);
  EXPECT_TRUE(r.trades.empty());
  ASSERT_EQ(r.unevaluable_rules.size(), 2u);
  EXPECT_EQ(r.unevaluable_rules[0], "BUY_CALL rule 0 (RSII > 50): unknown indicator 'rsii'");
  // The expression has 7 characters, so position 8, counting from one, is just past its end, where
  // the missing operand should be.
  EXPECT_TRUE(r.unevaluable_rules[1].starts_with("BUY_PUT rule 0 (CLOSE > close >): Invalid expression at 8"));
  // Each is named once, however many bars failed on it, and the run's summary counts them.
  EXPECT_EQ(logs.count("Rule cannot be evaluated: BUY_CALL rule 0"), 1u);
  EXPECT_EQ(logs.count("Rule cannot be evaluated: BUY_PUT rule 0"), 1u);
  for (const std::string& m : logs.messages(LogLevel::Warning)) EXPECT_EQ(m.find("Rule eval error"), std::string::npos) << m;
  EXPECT_TRUE(logs.contains("[Backtest] 2 rules of the strategy could not be evaluated on any bar"));
}

TEST(ExitRules, Table) {
  BacktestConfig cfg;
  auto opt = [](double o, double h, double l, double c) {
    OptionBar b;
    b.open = o;
    b.high = h;
    b.low = l;
    b.close = c;
    return b;
  };
  // check_exits updates the tracker it is given, such as the trailing peak. The later blocks
  // therefore start from their own copies of tr, so that bars counted or peaks raised in one do
  // not leak into another.
  PositionTracker tr;
  tr.open(DateTime::naive(2025, 2, 5, 10, 0), 22500, 22500, "CE", 100.0, PriceSource::SYNTHETIC, "BUY_CALL");
  // TP wins over SL in one bar.
  cfg.tp_pct = 0.3;
  cfg.sl_pct = 0.2;
  // The bar's range of 79 to 131 reaches both the target of 130 and the stop of 80. The decision
  // carries the level, 130, not the high of 131; the stop case below likewise gives 80 and not the
  // low of 79.
  auto d = check_exits(cfg, tr, 100.0, true, opt(100, 131, 79, 100), 22400, 22600, "WAIT");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, "TP");
  EXPECT_DOUBLE_EQ(d->price, 130.0);
  cfg.slippage_pct = 0.002;
  // 130 × 0.998 = 129.74 comes back unchanged, so the 0.05 tested further down is a lower bound on
  // the price and not a step it is rounded to.
  EXPECT_DOUBLE_EQ(exit_price_after_slippage(d->price * (1 - cfg.slippage_pct)), 129.74);
  d = check_exits(cfg, tr, 100.0, true, opt(100, 120, 79, 100), 22400, 22600, "WAIT");
  EXPECT_EQ(d->reason, "SL");
  EXPECT_DOUBLE_EQ(d->price, 80.0);

  // An index stop of 0 closes a call when the spot low reaches the entry spot.
  BacktestConfig idx;
  // Zero is a real setting here, distinct from having no index stop: the configurations below that
  // leave it unset do not exit on the same spot low of 22400. The exit price is the option bar's
  // low of 95, not its close of 101, and a put is measured against the spot high instead.
  idx.index_sl = 0.0;
  PositionTracker t2 = tr;
  EXPECT_FALSE(check_exits(idx, t2, 100.0, true, opt(100, 105, 95, 101), 22500.05, 22600, "WAIT"));
  d = check_exits(idx, t2, 100.0, true, opt(100, 105, 95, 101), 22500, 22600, "WAIT");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, "INDEX_SL");
  EXPECT_DOUBLE_EQ(d->price, 95.0);
  PositionTracker put = tr;
  EXPECT_FALSE(check_exits(idx, put, 100.0, false, opt(100, 105, 95, 101), 22400, 22499.95, "WAIT"));
  EXPECT_EQ(check_exits(idx, put, 100.0, false, opt(100, 105, 95, 101), 22400, 22500, "WAIT")->reason, "INDEX_SL");

  // Maximum hold 3: the entry bar counts 1, the second bar after it closes at its close.
  BacktestConfig hold;
  hold.max_hold_bars = 3;
  PositionTracker t3 = tr;
  EXPECT_FALSE(check_exits(hold, t3, 100.0, true, opt(100, 101, 99, 100), 22400, 22600, "WAIT"));
  d = check_exits(hold, t3, 100.0, true, opt(100, 101, 99, 100.5), 22400, 22600, "WAIT");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, "MAX_HOLD");
  EXPECT_DOUBLE_EQ(d->price, 100.5);

  // Signal exits only for the held side, and not in the sideways window.
  BacktestConfig none;
  PositionTracker t4 = tr;
  EXPECT_FALSE(check_exits(none, t4, 100.0, true, opt(100, 101, 99, 100), 22400, 22600, "EXIT_PUT"));
  // The last argument turns signal exits off, which is how the sideways window is expressed at
  // this level; the same bar and signal do exit when it is left at its default.
  EXPECT_FALSE(check_exits(none, t4, 100.0, true, opt(100, 101, 99, 100), 22400, 22600, "EXIT_CALL", false));
  EXPECT_EQ(check_exits(none, t4, 100.0, true, opt(100, 101, 99, 100), 22400, 22600, "EXIT_CALL")->reason, "SIGNAL");

  // Trailing 0.2 from 100: the high of 150 lifts the peak; a low of 120 closes at 120.
  BacktestConfig trail;
  trail.trailing_sl_pct = 0.2;
  PositionTracker t5 = tr;
  // With the peak raised to 150 the stop becomes 150 × 0.8 = 120, so this bar's low of 121 just
  // misses it. The next high of 145 must not pull the peak down, and the low of 120.01 still
  // misses; touching 120 exactly is enough.
  EXPECT_FALSE(check_exits(trail, t5, 100.0, true, opt(110, 150, 121, 140), 22400, 22600, "WAIT"));
  EXPECT_EQ(t5.trailing_sl_high, 150.0);
  EXPECT_FALSE(check_exits(trail, t5, 100.0, true, opt(140, 145, 120.01, 125), 22400, 22600, "WAIT"));
  d = check_exits(trail, t5, 100.0, true, opt(125, 126, 120, 121), 22400, 22600, "WAIT");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, "TRAILING_SL");
  EXPECT_DOUBLE_EQ(d->price, 120.0);

  // Costs and the floor.
  EXPECT_DOUBLE_EQ(exit_price_after_slippage(0.01), 0.05);
  BacktestConfig costs;
  costs.lot_size = 50;
  costs.num_lots = 1;
  costs.brokerage_per_lot = 40;
  const TradeCosts tc = trade_costs(costs, 100.25, 120.00);
  // Gross is (120.00 - 100.25) × 50 = 987.50. Brokerage is charged per lot on both the entry and
  // the exit, 2 × 40 = 80, which leaves 907.50.
  EXPECT_DOUBLE_EQ(tc.gross, 987.50);
  EXPECT_DOUBLE_EQ(tc.brokerage, 80.00);
  EXPECT_DOUBLE_EQ(tc.net, 907.50);
}

TEST(EngineHelpers, ParseTimeframeMinutes) {
  // Surrounding spaces and letter case are ignored, and a bare number means minutes. Input it
  // cannot read, including an empty string and the day unit, falls back to 5 instead of failing.
  const std::pair<const char*, int> cases[] = {{" 5M ", 5}, {"1h", 60}, {"30", 30}, {"1d", 5}, {"15m", 15},
                                               {"", 5},     {"xm", 5},  {"2H", 120}};
  for (const auto& [tf, minutes] : cases) EXPECT_EQ(BacktestEngine::_parse_tf_minutes(tf), minutes) << tf;
}

TEST(EngineHelpers, SignalToActionAndFlatOverride) {
  const std::optional<std::string> none;
  const std::optional<std::string> call = std::string(CALL);
  const std::optional<std::string> put = std::string(PUT);
  EXPECT_EQ(BacktestEngine::_signal_to_action("BUY_CALL", none), "BUY_CALL");
  // An empty position string counts as flat, just like no value. When a side is held, a buy signal
  // for the other side only closes it, so a reversal takes a later entry; a buy for the held side
  // changes nothing.
  EXPECT_EQ(BacktestEngine::_signal_to_action("BUY_PUT", std::string()), "BUY_PUT");
  EXPECT_EQ(BacktestEngine::_signal_to_action("EXIT_CALL", none), "WAIT");
  EXPECT_EQ(BacktestEngine::_signal_to_action("BUY_PUT", call), "EXIT_CALL");
  EXPECT_EQ(BacktestEngine::_signal_to_action("EXIT_CALL", call), "EXIT_CALL");
  EXPECT_EQ(BacktestEngine::_signal_to_action("BUY_CALL", call), "WAIT");
  EXPECT_EQ(BacktestEngine::_signal_to_action("BUY_CALL", put), "EXIT_PUT");
  EXPECT_EQ(BacktestEngine::_signal_to_action("HOLD", put), "WAIT");

  SignalResult r;
  r.threshold = 0.6;
  r.set_confidence(Json{{"BUY_CALL", 0.7}, {"BUY_PUT", 0.8}});
  // When both sides clear the 0.6 threshold the higher confidence wins, here the put at 80%. The
  // pair holds the new signal and the label for logs, where percentages are rounded: 0.666 prints
  // as 67%.
  EXPECT_EQ(BacktestEngine::_flat_override("HOLD", r)->second, "flat+conflict→BUY_PUT(bc=70%,bp=80%)");
  r.set_confidence(Json{{"BUY_CALL", 0.666}});
  EXPECT_EQ(BacktestEngine::_flat_override("EXIT_PUT", r)->second, "flat:exit→BUY_CALL(conf=67%)");
  r.set_confidence(Json{{"BUY_PUT", 0.61}});
  EXPECT_EQ(BacktestEngine::_flat_override("EXIT_CALL", r)->first, "BUY_PUT");
  // The put still stands at 61%, above the threshold, yet a signal that is already a buy or WAIT
  // is left alone; the override acts on hold and exit signals, which mean nothing without a
  // position.
  EXPECT_FALSE(BacktestEngine::_flat_override("BUY_CALL", r));
  EXPECT_FALSE(BacktestEngine::_flat_override("WAIT", r));
}

TEST_F(EngineTest, AnalysisResamplesWithItsOwnWarmupAndSkipsShorterTimeframes) {
  const CandleFrame bars = join({minutes(2025, 2, 5, hm(9, 15), hm(15, 30), flat),
                                 minutes(2025, 2, 6, hm(9, 15), hm(15, 30), flat)});
  BacktestConfig c = config(always_buy_call());
  // The list tests three things at once: the repeated 15m is used once, the order of first
  // appearance is kept, and 1m is dropped because it is finer than the 5-minute execution bars.
  c.analysis_timeframes = {"15m", "1m", "5m", "15m"};
  LogCapture logs;
  const BacktestResult r = run(c, bars);
  ASSERT_EQ(r.analysis_data.size(), 2u);
  EXPECT_EQ(r.analysis_data[0].first, "15m");
  EXPECT_EQ(r.analysis_data[1].first, "5m");
  // 25 fifteen-minute bars a day, the first 14 warm-up.
  EXPECT_EQ(r.analysis_data[0].second.size(), 50u - 14u);
  // 09:15 plus 14 × 15 minutes is 12:45. That lies inside the midday window, so the analysis does
  // not skip sideways bars, and warm-up is taken once over the whole range rather than on each
  // day.
  EXPECT_EQ(r.analysis_data[0].second.front().timestamp.isoformat(), "2025-02-05T12:45:00");
  EXPECT_EQ(r.analysis_data[0].second.front().timeframe, "15m");
  EXPECT_EQ(r.analysis_data[1].second.size(), 150u - 14u);
  EXPECT_TRUE(logs.contains("[Analysis] skip 1m: cannot upsample from 5m"));
}

TEST(CandleAssessment, Golden) {
  SignalResult r;
  r.available = true;
  r.threshold = 0.6;
  r.set_explanation("BUY_CALL fired");
  // The null previous value must print as N/A, and the last value is shortened to four decimals,
  // 22501.1235.
  r.set_indicator_values(Json{{"ema_9", Json{{"last", 22501.123456}, {"prev", nullptr}}}});
  r.set_confidence(Json{{"BUY_CALL", 1.0}, {"BUY_PUT", 0.6}});
  // The verdict in the text follows these flags and not the percentages, so BUY_PUT prints as
  // suppressed even though its 60% equals the threshold.
  r.set_fired(Json{{"BUY_CALL", true}, {"BUY_PUT", false}});
  r.set_rule_results(Json{
      {"BUY_CALL", Json::array({Json{{"rule", "CLOSE > 100"}, {"result", true}, {"weight", 2}, {"lhs_value", 22510.5},
                                     {"rhs_value", 100}, {"detail", "ok"}}})},
      {"BUY_PUT", Json::array({Json{{"result", false}, {"error", "boom"}}})}});
  const std::string text = _bt_log_candle_assessment(DateTime::naive(2025, 2, 5, 10, 35), true, 22500, 22512.25,
                                                     22499, 22510.5, 42, std::nullopt, r, "BUY_CALL");
  // The separators are multi-byte characters, so they are built by repetition; a std::string count
  // constructor repeats only single bytes. Each dotted line ends in a space, which the exact
  // comparison includes.
  std::string rule;
  for (int i = 0; i < 72; ++i) rule += "─";
  std::string dots;
  for (int i = 0; i < 36; ++i) dots += "· ";
  // The second rule carries no text or weight, so the output falls back to "?" and 1.0, and its
  // error takes the place of the two compared values. The high of 22512.25 lies exactly between
  // two one-decimal values and prints as 22512.2.
  const std::string golden =
      "\n" + rule + "\n" +
      "  CANDLE  05-Feb 10:35 [NEW DAY]  |  O=22500.0  H=22512.2  L=22499.0  C=22510.5  |  bars=42  |  pos=FLAT\n" +
      dots + "\n" + "  [INDICATORS]  ema_9=22501.1235 (prev=N/A)\n" + dots + "\n" +
      "  [BUY_CALL  ]  conf=100%  thresh=60%  → FIRED ✓\n" +
      "    rule[0]  ✓  CLOSE > 100  w=2.0  LHS=22510.5000  RHS=100  [ok]\n" +
      "  [BUY_PUT   ]  conf=60%  thresh=60%  → SUPPRESSED (60% >= 60%)\n" + "    rule[0]  ✗  ?  w=1.0  ERROR: boom\n" +
      dots + "\n" + "  [RESOLVED]  signal=BUY_CALL  |  BUY_CALL fired\n" + rule;
  EXPECT_EQ(text, golden);
}

}  // namespace
}  // namespace kestrelvane
