#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "backtest/backtest_engine.h"
#include "data/candle_store.h"
#include "strategy/dynamic_signal_engine.h"

namespace {

using namespace kestrelvane;
namespace ch = std::chrono;

// About a year of 1-minute bars: 250 weekdays of 375 bars, a slow wave plus noise.
CandleFrame year_of_minutes() {
  CandleFrame f;
  f.reserve(250 * 375);
  ch::sys_days day = ch::sys_days(ch::year(2024) / 1 / 1);
  double price = 22000.0;
  unsigned seed = 12345;
  int days = 0;
  while (days < 250) {
    const ch::weekday wd{day};
    if (wd != ch::Saturday && wd != ch::Sunday) {
      for (int m = 0; m < 375; ++m) {
        seed = seed * 1103515245u + 12345u;
        const double noise = (static_cast<double>((seed >> 16) & 0x7fff) / 32767.0 - 0.5) * 6.0;
        const double next = price + noise + 3.0 * std::sin((days * 375 + m) / 90.0);
        const Instant t = Instant(day) + ch::hours(3) + ch::minutes(45 + m);  // 09:15 IST onwards
        f.push_back(Candle{t, price, std::max(price, next) + 2.0, std::min(price, next) - 2.0, next, 0.0, std::nullopt});
        price = next;
      }
      ++days;
    }
    day += ch::days(1);
  }
  return f;
}

Json side_col(const char* name) { return Json{{"type", "column"}, {"column", name}}; }
Json side_num(double v) { return Json{{"type", "scalar"}, {"value", v}}; }
Json rule(Json lhs, const char* op, Json rhs) { return Json{{"lhs", lhs}, {"op", op}, {"rhs", rhs}, {"weight", 1.0}}; }

// Ten column rules over the five groups.
Json ten_rules() {
  auto g = [](std::vector<Json> rules) { return Json{{"logic", "AND"}, {"enabled", true}, {"rules", Json(rules)}}; };
  return Json{{"BUY_CALL", g({rule(side_col("close"), ">", side_col("open")), rule(side_col("close"), ">", side_num(21000)),
                              rule(side_col("high"), ">", side_col("low")), rule(side_col("close"), ">", Json{{"type", "column"}, {"column", "close"}, {"shift", 1}})})},
              {"BUY_PUT", g({rule(side_col("close"), "<", side_col("open")), rule(side_col("close"), "<", side_num(30000)),
                             rule(side_col("close"), "<", Json{{"type", "column"}, {"column", "close"}, {"shift", 1}})})},
              {"EXIT_CALL", g({rule(side_col("close"), "<", Json{{"type", "column"}, {"column", "low"}, {"shift", 1}})})},
              {"EXIT_PUT", g({rule(side_col("close"), ">", Json{{"type", "column"}, {"column", "high"}, {"shift", 1}})})},
              {"HOLD", g({rule(side_col("high"), ">", side_col("low"))})},
              {"min_confidence", 0.6}};
}

void run_year(benchmark::State& state, bool debug) {
  const CandleFrame minutes = year_of_minutes();
  BacktestConfig cfg;
  cfg.start_date = DateTime::naive(2024, 1, 1);
  cfg.end_date = DateTime::naive(2024, 12, 31, 23, 59, 59);
  cfg.execution_interval_minutes = 1;
  cfg.use_vix = false;
  cfg.tp_pct = 0.3;
  cfg.sl_pct = 0.2;
  cfg.signal_engine_cfg = ten_rules();
  cfg.debug_candles = debug;
  cfg.debug_output_path = "/dev/null";
  std::size_t bars = 0;
  std::size_t trades = 0;
  for (auto _ : state) {
    BacktestEngine engine(nullptr, cfg);
    const SpotBars spot = engine._filter_spot_df(*resample_df(minutes, 1));
    auto signals = engine._load_signal_engine();
    OptionPricer pricer(cfg.derivative, cfg.expiry_type, RISK_FREE_RATE, nullptr, false);
    const BacktestResult r = engine._replay(spot, signals.get(), pricer);
    bars = spot.size();
    trades = r.trades.size();
    benchmark::DoNotOptimize(r.total_net_pnl);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BacktestYearOfMinutes(benchmark::State& state) { run_year(state, false); }
BENCHMARK(BM_BacktestYearOfMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BacktestYearOfMinutesWithDebug(benchmark::State& state) { run_year(state, true); }
BENCHMARK(BM_BacktestYearOfMinutesWithDebug)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
