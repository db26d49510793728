#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "backtest/backtest_engine.h"
#include "backtest/replay_strategies.h"
#include "data/candle_store.h"
#include "strategy/dynamic_signal_engine.h"

namespace {

using namespace kestrelvane;

// About a year of 1-minute bars: 250 weekdays of 375 bars, a slow wave plus noise.
CandleFrame year_of_minutes() { return test::weekday_minutes(250); }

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

void run_year(benchmark::State& state, bool debug, const Json& strategy = ten_rules()) {
  const CandleFrame minutes = year_of_minutes();
  BacktestConfig cfg = test::minute_replay_config(strategy, debug);
  // The debug file goes where the window's runs put it, a new name in the
  // temporary folder: here a folder of the benchmark's own.
  std::string folder = (std::filesystem::temp_directory_path() / "kestrel_bench_XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", folder.c_str(), 1);
  std::size_t bars = 0;
  std::size_t trades = 0;
  // The history as the run hands it to the replay; fetching and filtering it is not the replay.
  const SpotBars spot = BacktestEngine(nullptr, cfg)._filter_spot_df(*resample_df(minutes, 1));
  // The result outlives the timing, as the window keeps it: freeing a debugged
  // run's records (tens of milliseconds) is not the replay's work.
  std::optional<BacktestResult> kept;
  for (auto _ : state) {
    BacktestEngine engine(nullptr, cfg);
    auto signals = engine._load_signal_engine();
    OptionPricer pricer(cfg.derivative, cfg.expiry_type, RISK_FREE_RATE, nullptr, false);
    const BacktestResult& r = kept.emplace(engine._replay(spot, signals.get(), pricer));
    bars = spot.size();
    trades = r.trades.size();
    // The run's trades, a line each, into the file KESTREL_TRADES_OUT names:
    // two builds' results compared trade by trade.
    if (const char* out = std::getenv("KESTREL_TRADES_OUT")) {
      std::ofstream f(out);
      for (const BacktestTrade& t : r.trades)
        f << fmt::format("{} {} {} -> {} strike={} {:.2f} -> {:.2f} {} net={:.2f}\n", t.trade_no, t.direction,
                         t.entry_time.isoformat(), t.exit_time.isoformat(), t.strike, t.option_entry, t.option_exit,
                         t.exit_reason, t.net_pnl);
    }
    benchmark::DoNotOptimize(r.total_net_pnl);
  }
  if (saved_tmpdir)
    ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BacktestYearOfMinutes(benchmark::State& state) { run_year(state, false); }
BENCHMARK(BM_BacktestYearOfMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BacktestYearOfMinutesWithDebug(benchmark::State& state) { run_year(state, true); }
BENCHMARK(BM_BacktestYearOfMinutesWithDebug)->Unit(benchmark::kMillisecond)->Iterations(1);

// The ten-indicator strategy (EMA cross, RSI band, Bollinger position, ADX,
// MACD slope, SMA trend, stochastic) as derived expressions and as indicator sides.
void BM_BacktestYearDerivedRules(benchmark::State& state) { run_year(state, false, test::ten_derived_rules()); }
BENCHMARK(BM_BacktestYearDerivedRules)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BacktestYearDerivedRulesWithDebug(benchmark::State& state) { run_year(state, true, test::ten_derived_rules()); }
BENCHMARK(BM_BacktestYearDerivedRulesWithDebug)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BacktestYearIndicatorRules(benchmark::State& state) { run_year(state, false, test::ten_indicator_rules()); }
BENCHMARK(BM_BacktestYearIndicatorRules)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BacktestYearIndicatorRulesWithDebug(benchmark::State& state) {
  run_year(state, true, test::ten_indicator_rules());
}
BENCHMARK(BM_BacktestYearIndicatorRulesWithDebug)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
