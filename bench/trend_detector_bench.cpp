// The heavy evaluation's per-bar pass: the trend record of 2,000 bars, the
// rule engine's evaluation and the signal stored on the trade state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "Utils/logging.h"
#include "alloc_counter.h"
#include "data/trade_state_manager.h"
#include "strategy/presets.h"
#include "strategy/trend_detector.h"
#include "support/singletons.h"

namespace {

using namespace kestrelvane;

constexpr std::size_t kFrames = 64;

// `kFrames` windows of `bars` one-minute bars, each one bar later than the one
// before: what the engine hands over as bars close.
const std::vector<CandleFrame>& rolling_frames(std::size_t bars) {
  static std::vector<CandleFrame> frames;
  if (!frames.empty() && frames.front().size() == bars) return frames;
  frames.clear();
  const Instant start = Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)) + std::chrono::hours(4);
  for (std::size_t k = 0; k < kFrames; ++k) {
    CandleFrame f;
    f.reserve(bars);
    for (std::size_t j = 0; j < bars; ++j) {
      const std::size_t i = j + k;
      const double c = 22000 + 150 * std::sin(static_cast<double>(i) / 37.0) + static_cast<double>(i % 7) * 0.35;
      f.push_back(Candle{start + std::chrono::minutes(i), c - 2.1, c + 5.3, c - 5.2, c,
                         1000.0 + static_cast<double>(i % 50), std::nullopt});
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Ten rules of the built-in presets over the three groups a flat evaluation visits.
Json ten_preset_rules() {
  std::vector<Json> rules;
  for (const char* source : {"BUY_CALL", "BUY_PUT", "HOLD"})
    for (const auto& name : get_preset_names(source))
      for (const auto& r : get_preset_with_weights(source, name)) rules.push_back(r);
  Json config = Json::object();
  const char* groups[] = {"BUY_CALL", "BUY_PUT", "HOLD"};
  for (const char* g : groups) config[g] = Json{{"logic", "OR"}, {"enabled", true}, {"rules", Json::array()}};
  for (std::size_t i = 0; i < 10 && i < rules.size(); ++i) config[groups[i % 3]]["rules"].push_back(rules[i]);
  return config;
}

void run(benchmark::State& state, bool with_engine) {
  set_root_level(LogLevel::Info);
  test::reset_all_singletons();
  std::shared_ptr<DynamicSignalEngine> engine;
  if (with_engine) {
    engine = std::make_shared<DynamicSignalEngine>(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
    engine->from_dict(ten_preset_rules());
  }
  TrendDetector detector(nullptr, engine);
  const auto& frames = rolling_frames(static_cast<std::size_t>(state.range(0)));
  std::vector<std::optional<CandleFrame>> held(frames.begin(), frames.end());
  benchmark::DoNotOptimize(detector.detect(held[0], "NIFTY"));
  std::size_t k = 1;
  const long long before = bench::allocations();
  for (auto _ : state) {
    std::optional<TrendRecord> record = detector.detect(held[k++ % kFrames], "NIFTY");
    benchmark::DoNotOptimize(record);
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  test::reset_all_singletons();
}

// The record alone (no rule engine).
void BM_TrendDetect(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_TrendDetect)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The record and ten preset rules evaluated, the result stored on the state.
void BM_TrendDetectWithRules(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TrendDetectWithRules)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
