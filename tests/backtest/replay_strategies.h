// A long stretch of 1-minute bars and one ten-rule strategy (EMA cross, RSI
// band, Bollinger position, ADX, MACD slope, SMA trend, stochastic) written two
// ways: as derived expressions and as indicator sides. Shared by the long
// replay's pinned trades and the backtest benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "Utils/value.h"
#include "backtest/backtest_records.h"
#include "data/candle_frame.h"

namespace kestrelvane::test {

// `days` weekdays of 375 bars from 09:15 IST, 2024-01-01 on: a slow wave plus
// noise from a fixed seed, so every run sees the same bars.
inline CandleFrame weekday_minutes(int days) {
  namespace ch = std::chrono;
  // The bars depend only on `days`: the same start day, opening price and seed are used on each
  // call, so changing any of the three changes every replay pinned on them.
  CandleFrame f;
  f.reserve(static_cast<std::size_t>(days) * 375);
  ch::sys_days day = ch::sys_days(ch::year(2024) / 1 / 1);
  double price = 22000.0;
  unsigned seed = 12345;
  int made = 0;
  // Weekends move `day` on without counting, so the loop ends after `days` weekdays and not
  // calendar days: 20 run from Monday 1 January to Friday 26 January, 140 to 12 July.
  while (made < days) {
    const ch::weekday wd{day};
    if (wd != ch::Saturday && wd != ch::Sunday) {
      for (int m = 0; m < 375; ++m) {
        // Unsigned arithmetic wraps by definition, so the sequence repeats exactly. Bits 16 to 30
        // give 0 to 32767, which the next line turns into noise between -3 and +3.
        seed = seed * 1103515245u + 12345u;
        const double noise = (static_cast<double>((seed >> 16) & 0x7fff) / 32767.0 - 0.5) * 6.0;
        // The bar number runs on across days, so the wave does not restart each morning. One full
        // wave takes about 565 bars, roughly a session and a half.
        const double next = price + noise + 3.0 * std::sin((made * 375 + m) / 90.0);
        // 03:45 UTC is 09:15 IST. Minutes above 59 simply carry over as a duration: the last bar,
        // m = 374, lands on 09:59 UTC, which is 15:29 IST.
        const Instant t = Instant(day) + ch::hours(3) + ch::minutes(45 + m);
        // Each bar opens at the close before it, also across days, and its high and low lie 2
        // points outside open and close.
        f.push_back(Candle{t, price, std::max(price, next) + 2.0, std::min(price, next) - 2.0, next, 0.0, std::nullopt});
        price = next;
      }
      ++made;
    }
    day += ch::days(1);
  }
  return f;
}

// A 2024 run over 1-minute bars without VIX, 30 % take-profit and 20 % stop-loss.
inline BacktestConfig minute_replay_config(Json strategy, bool debug) {
  BacktestConfig cfg;
  cfg.start_date = DateTime::naive(2024, 1, 1);
  // The dates span all of 2024, which has room for 262 weekdays of generated bars.
  cfg.end_date = DateTime::naive(2024, 12, 31, 23, 59, 59);
  cfg.execution_interval_minutes = 1;
  cfg.use_vix = false;
  cfg.tp_pct = 0.3;
  cfg.sl_pct = 0.2;
  cfg.signal_engine_cfg = std::move(strategy);
  cfg.debug_candles = debug;
  return cfg;
}

namespace replay_detail {

inline Json scalar_side(double v) { return Json{{"type", "scalar"}, {"value", v}}; }
inline Json derived(const char* expression) { return Json{{"type", "derived"}, {"expression", expression}}; }
inline Json indicator(const char* name, Json params, const char* sub_col = nullptr) {
  Json side{{"type", "indicator"}, {"indicator", name}, {"params", std::move(params)}};
  // Without a sub-column the key is left out, not stored as null.
  if (sub_col) side["sub_col"] = sub_col;
  return side;
}
inline Json close_side() { return Json{{"type", "column"}, {"column", "close"}}; }
inline Json rule_of(Json lhs, const char* op, Json rhs) {
  return Json{{"lhs", std::move(lhs)}, {"op", op}, {"rhs", std::move(rhs)}, {"weight", 1.0}};
}
inline Json between(Json lhs, double lower, double upper) {
  // The right side is an array with the lower bound first.
  return rule_of(std::move(lhs), "between", Json::array({scalar_side(lower), scalar_side(upper)}));
}
inline Json group_of(const char* logic, std::vector<Json> rules) {
  return Json{{"logic", logic}, {"enabled", true}, {"rules", Json(std::move(rules))}};
}

}  // namespace replay_detail

// The strategy with every indicator inside a derived expression.
inline Json ten_derived_rules() {
  using namespace replay_detail;
  const Json zero = scalar_side(0);
  // Four call rules, four put rules and one rule for each exit make the ten.
  return Json{
      {"BUY_CALL", group_of("AND", {rule_of(derived("ema(9) - ema(21)"), ">", zero), between(derived("rsi(14)"), 50, 75),
                                    rule_of(derived("(close - sma(20)) / stdev(20)"), ">", zero),
                                    rule_of(derived("adx(14)"), ">", scalar_side(20))})},
      {"BUY_PUT", group_of("AND", {rule_of(derived("ema(9) - ema(21)"), "<", zero), between(derived("rsi(14)"), 25, 50),
                                   rule_of(derived("macd(12, 26, 9) - macd(12, 26, 9).shift(1)"), "<", zero),
                                   rule_of(derived("close - sma(50)"), "<", zero)})},
      {"EXIT_CALL", group_of("OR", {rule_of(derived("stoch(14, 3, 3)"), "<", scalar_side(20))})},
      {"EXIT_PUT", group_of("OR", {rule_of(derived("stoch(14, 3, 3)"), ">", scalar_side(80))})},
      {"min_confidence", 0.6}};
}

// The same indicators as indicator sides.
inline Json ten_indicator_rules() {
  using namespace replay_detail;
  const Json ema9 = indicator("ema", Json{{"length", 9}});
  const Json ema21 = indicator("ema", Json{{"length", 21}});
  const Json rsi = indicator("rsi", Json{{"length", 14}});
  const Json stoch = indicator("stoch", Json{{"k", 14}, {"d", 3}, {"smooth_k", 3}}, "K");
  // The put side's MACD rule tests the histogram's sign here, while the derived form tests whether
  // `macd` fell since the bar before. The two strategies can therefore trade differently, and
  // their replays are pinned in separate files.
  return Json{
      {"BUY_CALL", group_of("AND", {rule_of(ema9, ">", ema21), between(rsi, 50, 75),
                                    rule_of(indicator("bbands", Json{{"length", 20}}, "PERCENT"), ">", scalar_side(0.5)),
                                    rule_of(indicator("adx", Json{{"length", 14}}, "ADX"), ">", scalar_side(20))})},
      {"BUY_PUT", group_of("AND", {rule_of(ema9, "<", ema21), between(rsi, 25, 50),
                                   rule_of(indicator("macd", Json{{"fast", 12}, {"slow", 26}, {"signal", 9}}, "HIST"), "<",
                                           scalar_side(0)),
                                   rule_of(close_side(), "<", indicator("sma", Json{{"length", 50}}))})},
      {"EXIT_CALL", group_of("OR", {rule_of(stoch, "<", scalar_side(20))})},
      {"EXIT_PUT", group_of("OR", {rule_of(stoch, ">", scalar_side(80))})},
      {"min_confidence", 0.6}};
}

}  // namespace kestrelvane::test
