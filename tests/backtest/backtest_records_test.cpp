/*
 * Fixes the defaults and the arithmetic of the backtest's records. Trades and an equity curve are
 * put into a result, and finalize() then derives the summary from them, with money figures and
 * ratios rounded to two decimals. The other tests check which exit settings count as active, how
 * an open position is set up and cleared, and how one analysed bar flattens into a row of named
 * values.
 */
#include "backtest/backtest_records.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

DateTime at(int day, int hour, int minute) { return DateTime::naive(2025, 2, day, hour, minute); }

// Trades are numbered from 1 and carry only a net result. Curve points lie one minute apart from
// 09:15, so the helper takes at most 45 of them before the minute would pass 59.
BacktestResult result_with(const std::vector<double>& nets, const std::vector<double>& curve = {}) {
  BacktestResult r;
  int no = 0;
  for (double net : nets) {
    BacktestTrade t;
    t.trade_no = ++no;
    t.net_pnl = net;
    r.trades.push_back(t);
  }
  for (std::size_t i = 0; i < curve.size(); ++i) r.equity_curve.push_back({at(5, 9, 15 + int(i)), curve[i]});
  return r;
}

TEST(BacktestConfig, DefaultsAndSwitches) {
  BacktestConfig c;
  EXPECT_EQ(c.derivative, "NIFTY");
  EXPECT_EQ(c.expiry_type, "weekly");
  EXPECT_EQ(c.lot_size, 50);
  EXPECT_EQ(c.num_lots, 1);
  EXPECT_DOUBLE_EQ(c.slippage_pct, 0.0025);
  EXPECT_DOUBLE_EQ(c.brokerage_per_lot, 40.0);
  EXPECT_EQ(c.execution_interval_minutes, 5);
  EXPECT_DOUBLE_EQ(c.capital, 100000.0);
  EXPECT_TRUE(c.sideway_zone_skip);
  EXPECT_EQ(c.sideway_start, (TimeOfDay{12, 0}));
  EXPECT_EQ(c.sideway_end, (TimeOfDay{14, 0}));
  EXPECT_TRUE(c.use_vix);
  EXPECT_FALSE(c.debug_candles);
  EXPECT_EQ(c.debug_output_path, "");
  EXPECT_FALSE(c.has_engine_cfg());

  // Empty or zero switches an exit off; index_sl only when empty.
  c.tp_pct = 0.0;
  c.sl_pct = 0.0;
  c.trailing_sl_pct = 0.0;
  c.max_hold_bars = 0;
  c.index_sl = 0.0;
  EXPECT_FALSE(c.active_tp());
  EXPECT_FALSE(c.active_sl());
  EXPECT_FALSE(c.active_trailing());
  EXPECT_FALSE(c.active_max_hold());
  ASSERT_TRUE(c.active_index_sl());
  EXPECT_EQ(*c.active_index_sl(), 0.0);
  c.tp_pct = 0.3;
  c.index_sl.reset();
  // Comparing the optional with a plain number also fails when it is empty, so this checks
  // presence and value at once.
  EXPECT_EQ(c.active_tp(), 0.3);
  EXPECT_FALSE(c.active_index_sl());
  // An empty object still counts as no engine settings. It takes at least one key.
  c.signal_engine_cfg = Json::object();
  EXPECT_FALSE(c.has_engine_cfg());
  c.signal_engine_cfg["min_confidence"] = 0.6;
  EXPECT_TRUE(c.has_engine_cfg());
}

// Without trades, finalize() only marks the result as completed. The curve falls by 1200 from its
// peak, yet the drawdown stays 0.0, because the curve is not evaluated in this case.
TEST(BacktestResultFinalize, NoTradesKeepsEveryDefault) {
  BacktestResult r = result_with({}, {100000, 100500, 99300});
  r.finalize();
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.total_trades, 0);
  EXPECT_EQ(r.profit_factor, 0.0);
  EXPECT_EQ(r.max_drawdown, 0.0);
  EXPECT_EQ(r.sharpe, 0.0);
  EXPECT_EQ(r.win_rate, 0.0);
}

TEST(BacktestResultFinalize, EdgeCases) {
  {
    // With no losing trade there is nothing to divide by, so the profit factor is infinity.
    BacktestResult r = result_with({120.0, 30.0});
    r.finalize();
    EXPECT_EQ(r.profit_factor, std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.winners, 2);
  }
  {
    // A trade that nets exactly zero counts as a loser. The losses still sum to zero, so the
    // profit factor is infinity even without any profit, and the zero spread gives a Sharpe ratio
    // of 0.
    BacktestResult r = result_with({0.0, 0.0, 0.0});
    r.finalize();
    EXPECT_EQ(r.winners, 0);
    EXPECT_EQ(r.losers, 3);
    EXPECT_EQ(r.win_rate, 0.0);
    EXPECT_EQ(r.profit_factor, std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.sharpe, 0.0);
  }
  {
    // One trade has no sample deviation, so the Sharpe ratio stays 0 instead of dividing by zero.
    BacktestResult r = result_with({-123.45});
    r.finalize();
    EXPECT_EQ(r.sharpe, 0.0);
    EXPECT_DOUBLE_EQ(r.avg_net_pnl, -123.45);
    EXPECT_EQ(r.total_trades, 1);
  }
  {
    BacktestResult r = result_with({100.0, -50.0});
    r.finalize();
    EXPECT_DOUBLE_EQ(r.total_net_pnl, 50.0);
    EXPECT_EQ(r.winners, 1);
    EXPECT_EQ(r.losers, 1);
    EXPECT_DOUBLE_EQ(r.win_rate, 50.0);
    EXPECT_DOUBLE_EQ(r.avg_net_pnl, 25.0);
    EXPECT_DOUBLE_EQ(r.profit_factor, 2.0);
    // The mean is 25 and the sample deviation about 106.07. Their ratio times the square root of
    // 252 gives 3.74.
    EXPECT_DOUBLE_EQ(r.sharpe, 3.74);
  }
  {
    // Starts at capital, rises 500, falls to 200 below, ends 200 above.
    BacktestResult r = result_with({200.0}, {100000, 100500, 99800, 100200});
    r.finalize();
    // Drawdown is measured from the highest point so far, not from the starting capital, and is
    // kept as a negative number: 99800 - 100500.
    EXPECT_DOUBLE_EQ(r.max_drawdown, -700.0);
  }
}

TEST(BacktestResultFinalize, HandComputedRun) {
  // Gross profit is 2000 and gross loss 750, hence 2.67. The fall from 101200 to 100750 outweighs
  // the later one of 300. The Sharpe ratio divides by n - 1: the squared deviations sum to
  // 2060000, and over 4 that gives a deviation of about 717.6. Dividing by n would give 6.18.
  BacktestResult r =
      result_with({1200, -450, 0, 800, -300}, {100000, 101200, 100750, 100750, 101550, 101250});
  r.finalize();
  EXPECT_DOUBLE_EQ(r.total_net_pnl, 1250.00);
  EXPECT_EQ(r.winners, 2);
  EXPECT_EQ(r.losers, 3);
  EXPECT_DOUBLE_EQ(r.win_rate, 40.0);
  EXPECT_DOUBLE_EQ(r.avg_net_pnl, 250.00);
  EXPECT_DOUBLE_EQ(r.best_trade, 1200.00);
  EXPECT_DOUBLE_EQ(r.worst_trade, -450.00);
  EXPECT_DOUBLE_EQ(r.profit_factor, 2.67);
  EXPECT_DOUBLE_EQ(r.max_drawdown, -450.00);
  EXPECT_DOUBLE_EQ(r.sharpe, 5.53);
  EXPECT_TRUE(r.completed);
}

TEST(BacktestResultFinalize, RoundsTiesToEvenOnTheBinaryValue) {
  BacktestResult r = result_with({0.125, 0.25});  // total 0.375 -> 0.38, average 0.19
  r.finalize();
  EXPECT_DOUBLE_EQ(r.total_net_pnl, 0.38);
  EXPECT_DOUBLE_EQ(r.avg_net_pnl, 0.19);
  EXPECT_DOUBLE_EQ(r.best_trade, 0.25);
  // 0.125 is exact in binary and so a true tie. It goes to the even 0.12, where rounding half up
  // would give 0.13.
  EXPECT_DOUBLE_EQ(r.worst_trade, 0.12);
}

TEST(PositionTracker, OpenAndReset) {
  PositionTracker p;
  EXPECT_FALSE(p.is_open());
  EXPECT_EQ(p.entry_source, PriceSource::SYNTHETIC);
  // Opening sets the trailing high to the entry price, so a trailing stop has a starting point,
  // and counts the entry bar as the first bar held.
  p.open(at(5, 10, 35), 22510.0, 22500.0, "CE", 123.45, PriceSource::REAL, "BUY_CALL");
  EXPECT_TRUE(p.is_open());
  EXPECT_EQ(p.strike, 22500);
  EXPECT_EQ(p.trailing_sl_high, 123.45);
  EXPECT_EQ(p.bars_in_trade, 1);
  EXPECT_EQ(p.signal_name, "BUY_CALL");
  // Reset must bring back the state of a new tracker, including the entry source, or the next
  // position could inherit values from this one.
  p.reset();
  EXPECT_FALSE(p.is_open());
  EXPECT_FALSE(p.entry_price);
  EXPECT_FALSE(p.trailing_sl_high);
  EXPECT_EQ(p.bars_in_trade, 0);
  EXPECT_EQ(p.signal_name, "");
  EXPECT_EQ(p.entry_source, PriceSource::SYNTHETIC);
}

TEST(BarAnalysis, ToDictGoldenRow) {
  auto sr = std::make_shared<SignalResult>();
  sr->set_confidence(Json::parse(R"({"BUY_CALL": 0.75, "BUY_PUT": 0.25})"));
  sr->set_indicator_values(Json::parse(R"({"rsi_14": {"last": 61.5, "prev": 58.25}, "ema_9": {"last": 22510.0}})"));
  sr->set_rule_results(Json::parse(R"({
    "BUY_CALL": [{"rule": "a", "result": true}, {"rule": "b", "result": false}, {"rule": "c", "result": true}],
    "HOLD": []})"));
  BarAnalysis bar{DateTime::naive(2025, 2, 5, 10, 35), 22510.5, "BUY_CALL", sr, "5m"};
  // The overall confidence is the mean of 0.75 and 0.25. An indicator without a previous value
  // gets an empty string, and an empty rule list gets a pass rate of 0 instead of a division by
  // zero.
  const Json golden = Json::parse(R"({
    "timeframe": "5m", "timestamp": "10:35:00 05/02/25", "spot_price": 22510.5, "signal": "BUY_CALL",
    "overall_confidence": 0.5, "confidence_BUY_CALL": 0.75, "confidence_BUY_PUT": 0.25,
    "indicator_rsi_14_last": 61.5, "indicator_rsi_14_prev": 58.25,
    "indicator_ema_9_last": 22510.0, "indicator_ema_9_prev": "",
    "rules_BUY_CALL_passed": 2, "rules_BUY_CALL_total": 3, "rules_BUY_CALL_pass_rate": 0.6666666666666666,
    "rules_HOLD_passed": 0, "rules_HOLD_total": 0, "rules_HOLD_pass_rate": 0})");
  // Comparing the dumped text also checks how numbers are written: the pass rate of the empty rule
  // list is the integer 0, and 0.0 would not match.
  EXPECT_EQ(bar.to_dict().dump(), golden.dump());
}

TEST(BarAnalysis, EmptyConfidenceMap) {
  auto sr = std::make_shared<SignalResult>();
  BarAnalysis bar{DateTime::naive(2025, 2, 5, 9, 20), 22500.0, "WAIT", sr};
  const Json row = bar.to_dict();
  EXPECT_EQ(row["overall_confidence"], 0.0);
  EXPECT_EQ(row["timeframe"], "5m");
  // Searching backwards from position 0 can match only at the start of the key, so this is a
  // prefix test and overall_confidence does not trip it.
  for (const auto& [key, value] : row.items()) EXPECT_EQ(key.rfind("confidence_", 0), std::string::npos) << key;
  // The five keys left are timeframe, timestamp, spot price, signal and overall confidence.
  EXPECT_EQ(row.size(), 5u);
  // No signal result at all reads as empty maps.
  BarAnalysis none{DateTime::naive(2025, 2, 5, 9, 20), 1.0, "WAIT", nullptr};
  EXPECT_EQ(none.to_dict().size(), 5u);
}

}  // namespace
}  // namespace kestrelvane
