#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "strategy/indicator_cache.h"
#include "strategy/indicator_engine.h"
#include "strategy/standard_indicator_resolver.h"

namespace {

using namespace kestrelvane;

// 2000 one-minute bars of a noisy random walk over six sessions.
const CandleFrame& bench_frame() {
  static const CandleFrame frame = [] {
    CandleFrame f;
    unsigned long long seed = 42;
    auto rnd = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    double close = 22500;
    Instant t = Instant(std::chrono::seconds(1773027900));  // 2026-03-09 09:15 IST
    for (int i = 0; i < 2000; ++i) {
      if (i > 0 && i % 375 == 0) t += std::chrono::hours(18) + std::chrono::minutes(45);
      double open = close + (rnd() - 0.5) * 4;
      close = open + (rnd() - 0.5) * 20;
      double high = std::max(open, close) + rnd() * 8, low = std::min(open, close) - rnd() * 8;
      f.push_back(Candle{t, open, high, low, close, std::floor(1000 + rnd() * 5000), std::nullopt});
      t += std::chrono::minutes(1);
    }
    return f;
  }();
  return frame;
}

void BM_Indicator(benchmark::State& state, std::string name) {
  const CandleFrame& frame = bench_frame();
  for (auto _ : state) {
    IndicatorOutputs out = _compute_indicator_normalised(frame, name, Json::object());
    if (out.empty()) state.SkipWithError("no output");
    benchmark::DoNotOptimize(out);
  }
}

const bool registered = [] {
  for (const auto& [name, library] : INDICATOR_MAP) {
    if (!ind::find_indicator(library)) continue;
    benchmark::RegisterBenchmark(("BM_Indicator/" + std::string(name)).c_str(), BM_Indicator, std::string(name))
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// What one evaluation does for every offered indicator: merge, key, compute,
// pick the default output and store both cache entries.
void BM_AllIndicatorsOneEvaluation(benchmark::State& state) {
  const CandleFrame& frame = bench_frame();
  auto resolver = standard_indicator_resolver();
  for (auto _ : state) {
    IndicatorCache cache;
    for (const auto& [name, library] : INDICATOR_MAP) {
      if (!ind::find_indicator(library)) continue;
      const Json merged = resolver->merged_parameters(name, Json());
      const IndicatorOutputs& out =
          cache.put_base(indicator_base_key(name, merged), resolver->compute(frame, name, merged));
      const Series* s = resolver->pick_default(out, name);
      if (!s) state.SkipWithError("no output");
      cache.put_side(indicator_side_key(name, merged, Json(0), Json()), *s);
    }
  }
}
BENCHMARK(BM_AllIndicatorsOneEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace
