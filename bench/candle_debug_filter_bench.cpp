/*
 * Times the candle debug filter over 50,000 generated records, once with a text search and once
 * with two field choices. The records are built before the timing starts and shared by pointer, so
 * the loops measure the filtering and the making of its result list.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "backtest/candle_debug_filter.h"

namespace {

using namespace kestrelvane;

// A run's worth of records (the debugger's cap): warm-up and sideways skips,
// evaluated bars with explanations of a ten-rule strategy.
std::vector<DebugRecordPtr> run_of_records(std::size_t n) {
  std::vector<DebugRecordPtr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    CandleDebugRecord r;
    r.bar_index = static_cast<long long>(i);
    r.time = "2025-01-" + std::to_string(6 + (i / 375) % 20) + " 09:" + std::to_string(15 + i % 45) + ":00";
    r.spot_close = 22000.0 + static_cast<double>(i % 300);
    // Of each 375 records the first 14 are warm-up skips, numbered 1/15 to 14/15, and the last 14
    // are sideways skips. The 347 between them are evaluated bars.
    if (i % 375 < 14) {
      r.action = "SKIP";
      r.skip_reason = "WARMUP(" + std::to_string(i % 375 + 1) + "/15)";
    } else if (i % 375 > 360) {
      r.action = "SKIP";
      r.skip_reason = "SIDEWAY";
    } else {
      r.resolved_signal = i % 7 == 0 ? "BUY_CALL" : "WAIT";
      r.action = r.resolved_signal;
      r.explanation = "BUY_CALL 0.55<0.60 | RSI_14 > 60 ✓ (61.2) | EMA_9 > EMA_21 ✗ | MACD_hist > 0 ✓ | "
                      "BUY_PUT 0.20<0.60 | VWAP cross ✗ | ADX_14 > 25 ✓ (27.9)";
      // Skipped records and two thirds of the evaluated ones keep the default position.
      if (i % 3 == 0) r.position.current = "CALL";
    }
    out.push_back(std::make_shared<const CandleDebugRecord>(std::move(r)));
  }
  return out;
}

void BM_CandleDebugFilterSearch(benchmark::State& state) {
  const auto records = run_of_records(50000);
  CandleDebugFilter filter;
  // Lower case on purpose unlike the ADX_14 in the explanations: a match there has to ignore case.
  filter.search = " adx_14 ";
  std::size_t kept = 0;
  for (auto _ : state) {
    kept = filter_candle_debug(records, filter).size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CandleDebugFilterSearch)->Unit(benchmark::kMillisecond);

void BM_CandleDebugFilterDropDowns(benchmark::State& state) {
  const auto records = run_of_records(50000);
  CandleDebugFilter filter;
  filter.skip = "NONE";
  filter.position = "FLAT";
  for (auto _ : state) benchmark::DoNotOptimize(filter_candle_debug(records, filter).size());
}
BENCHMARK(BM_CandleDebugFilterDropDowns)->Unit(benchmark::kMillisecond);

}  // namespace
