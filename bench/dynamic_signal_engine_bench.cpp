#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_resolver.h"
#include "alloc_counter.h"
#include "strategy/presets.h"

namespace {

using namespace kestrelvane;

// Bar i of an endless series of minutes.
Candle bar_of_series(std::size_t i) {
  const Instant start = Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2));
  const double c = 22000 + 150 * std::sin(static_cast<double>(i) / 37.0) + static_cast<double>(i % 7);
  return Candle{start + std::chrono::minutes(i), c - 2, c + 5, c - 5, c, 1000.0 + static_cast<double>(i % 50), std::nullopt};
}

CandleFrame bars(std::size_t n, bool reversed = false) {
  CandleFrame f;
  f.reserve(n);
  for (std::size_t k = 0; k < n; ++k) f.push_back(bar_of_series(reversed ? n - 1 - k : k));
  return f;
}

// A simple moving average, standing in for the indicator table.
class SmaResolver final : public IndicatorResolver {
 public:
  Json merged_parameters(std::string_view, const Json& params) const override {
    Json merged{{"length", 20}};
    if (params.is_object())
      for (const auto& [k, v] : params.items()) merged[k] = v;
    return merged;
  }
  IndicatorOutputs compute(const CandleFrame& frame, std::string_view, const Json& merged) const override {
    const auto length = static_cast<std::size_t>(merged.value("length", 20));
    const std::size_t n = frame.size();
    if (length == 0 || n < length + 5) return {};
    Series out(n, std::numeric_limits<double>::quiet_NaN());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += frame.close[i];
      if (i >= length) sum -= frame.close[i - length];
      if (i + 1 >= length) out[i] = sum / static_cast<double>(length);
    }
    return {{"MAIN", std::move(out)}};
  }
  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view) const override {
    return outputs.empty() ? nullptr : &outputs.front().second;
  }
};

Json col(const char* name, int shift = 0) { return Json{{"type", "column"}, {"column", name}, {"shift", shift}}; }
Json num(double v) { return Json{{"type", "scalar"}, {"value", v}}; }
Json sma(int length, int shift = 0) {
  return Json{{"type", "indicator"}, {"indicator", "sma"}, {"params", {{"length", length}}}, {"shift", shift}};
}
Json rule(Json l, const char* op, Json r, double w = 1.0) {
  return Json{{"lhs", std::move(l)}, {"op", op}, {"rhs", std::move(r)}, {"weight", w}};
}

// Ten rules over the three groups a flat evaluation visits.
Json column_config() {
  auto g = [](std::vector<Json> rules) { return Json{{"logic", "AND"}, {"enabled", true}, {"rules", Json(rules)}}; };
  return Json{{"BUY_CALL", g({rule(col("close"), ">", col("close", 1)), rule(col("close"), ">", num(21900)),
                              rule(col("high"), ">", col("high", 2), 2.0), rule(col("volume"), ">", num(1010))})},
              {"BUY_PUT", g({rule(col("close"), "<", col("close", 1)), rule(col("low"), "<", col("low", 3)),
                             rule(col("close"), "<", num(22100), 1.5)})},
              {"HOLD", g({rule(col("close"), ">=", col("open")), rule(col("Close"), "!=", num(0)),
                          rule(col("open"), "<=", col("high"))})}};
}

Json indicator_config() {
  auto g = [](std::vector<Json> rules) { return Json{{"logic", "AND"}, {"enabled", true}, {"rules", Json(rules)}}; };
  return Json{{"BUY_CALL", g({rule(sma(9), ">", sma(21)), rule(sma(9, 1), "<=", sma(21, 1)), rule(col("close"), ">", sma(50)),
                              rule(sma(9), ">", num(21900))})},
              {"BUY_PUT", g({rule(sma(9), "<", sma(21)), rule(sma(9, 1), ">=", sma(21, 1)), rule(col("close"), "<", sma(50))})},
              {"HOLD", g({rule(sma(200), "<", col("close")), rule(sma(9), "!=", sma(21)), rule(col("close"), ">", num(0))})}};
}

Json atr(int length) { return Json{{"type", "indicator"}, {"indicator", "atr"}, {"params", {{"length", length}}}}; }
Json ema(int length, int shift = 0) {
  return Json{{"type", "indicator"}, {"indicator", "ema"}, {"params", {{"length", length}}}, {"shift", shift}};
}
Json atr_back(int length, int shift) {
  Json side = atr(length);
  side["shift"] = shift;
  return side;
}
Json derived(const char* expression) {
  return Json{{"type", "derived"}, {"expression", expression}, {"params", Json::object()}};
}

// Ten rules over the real indicator table; `with_derived` puts three derived
// sides where the plain strategy has a column, an indicator and a number.
Json preset_like_config(bool with_derived) {
  auto g = [](std::vector<Json> rules) { return Json{{"logic", "AND"}, {"enabled", true}, {"rules", Json(rules)}}; };
  Json breakout = with_derived ? derived("high.rolling(20).max().shift(1)") : col("high", 1);
  Json stop = with_derived ? derived("high.rolling(14).max() - atr(14) * 3") : atr(14);
  Json spike = with_derived ? derived("volume.rolling(20).mean() * 3") : num(1040);
  return Json{{"BUY_CALL", g({rule(ema(9), ">", ema(21)), rule(ema(9, 1), "<=", ema(21, 1)),
                              rule(col("high"), ">=", breakout), rule(col("volume"), ">", spike)})},
              {"BUY_PUT", g({rule(ema(9), "<", ema(21)), rule(col("close"), "<", stop),
                             rule(atr(14), ">", atr_back(14, 5))})},
              {"HOLD", g({rule(col("close"), ">", ema(50)), rule(ema(21), ">", ema(50)), rule(atr(14), "<", num(50))})}};
}

// Allocations per evaluate are counted once the engine's kept evaluations
// (the pool holds five) have each been made and grown to the frame: the calls
// before that fill the pool.
constexpr int kWarmCalls = 8;

void run(benchmark::State& state, const Json& config, std::shared_ptr<const IndicatorResolver> resolver, bool reversed) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, std::move(resolver));
  engine.from_dict(config);
  const CandleFrame frame = bars(static_cast<std::size_t>(state.range(0)), reversed);
  for (int warm = 0; warm < kWarmCalls; ++warm) benchmark::DoNotOptimize(engine.evaluate(frame));
  const long long before = kestrelvane::bench::allocations();
  for (auto _ : state) {
    SignalResult r = engine.evaluate(frame);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_call"] = static_cast<double>(kestrelvane::bench::allocations() - before) /
                                      static_cast<double>(state.iterations());
}

// 10 column/scalar rules: the per-tick gate's cost.
void BM_EvaluateColumnRules(benchmark::State& state) { run(state, column_config(), nullptr, false); }
BENCHMARK(BM_EvaluateColumnRules)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same on a frame in reverse time order (the sort included).
void BM_EvaluateColumnRulesUnsorted(benchmark::State& state) { run(state, column_config(), nullptr, true); }
BENCHMARK(BM_EvaluateColumnRulesUnsorted)->Arg(2000)->Unit(benchmark::kMicrosecond);

// 10 rules over 5 distinct moving averages (each computed once per evaluation).
void BM_EvaluateIndicatorRules(benchmark::State& state) {
  run(state, indicator_config(), std::make_shared<SmaResolver>(), false);
}
BENCHMARK(BM_EvaluateIndicatorRules)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The cost of derived sides: the same ten rules over the engine's indicators,
// without and with three derived sides (one calling atr).
void BM_EvaluatePresetLikeRules(benchmark::State& state) {
  run(state, preset_like_config(false), engine_indicator_resolver(), false);
}
BENCHMARK(BM_EvaluatePresetLikeRules)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_EvaluatePresetLikeRulesWithDerivedSides(benchmark::State& state) {
  run(state, preset_like_config(true), engine_indicator_resolver(), false);
}
BENCHMARK(BM_EvaluatePresetLikeRulesWithDerivedSides)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Parsing once per configuration load: a load of the same strategy.
void BM_LoadConfigWithDerivedSides(benchmark::State& state) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  const Json config = preset_like_config(true);
  for (auto _ : state) engine.from_dict(config);
}
BENCHMARK(BM_LoadConfigWithDerivedSides)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The first `count` rules of the built-in presets, taken in table order group
// by group (BUY_CALL, BUY_PUT, HOLD: the groups a flat evaluation visits) and
// spread over those three groups.
Json preset_rules_config(std::size_t count) {
  std::vector<Json> rules;
  for (const char* source : {"BUY_CALL", "BUY_PUT", "HOLD", "EXIT_CALL", "EXIT_PUT"}) {
    for (const auto& name : get_preset_names(source))
      for (const auto& r : get_preset_with_weights(source, name)) rules.push_back(r);
  }
  Json config = Json::object();
  const char* groups[] = {"BUY_CALL", "BUY_PUT", "HOLD"};
  for (const char* g : groups) config[g] = Json{{"logic", "OR"}, {"enabled", true}, {"rules", Json::array()}};
  for (std::size_t i = 0; i < count && i < rules.size(); ++i) config[groups[i % 3]]["rules"].push_back(rules[i]);
  return config;
}

// Ten preset rules over the engine's indicator table.
void BM_EvaluatePresetStrategy(benchmark::State& state) {
  run(state, preset_rules_config(10), engine_indicator_resolver(), false);
}
BENCHMARK(BM_EvaluatePresetStrategy)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same, each result then read whole as its map (what a window or the
// trend record reads), written over the document of the result before.
void BM_EvaluatePresetStrategyToJson(benchmark::State& state) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  engine.from_dict(preset_rules_config(10));
  const CandleFrame frame = bars(static_cast<std::size_t>(state.range(0)));
  Json doc;
  for (int warm = 0; warm < kWarmCalls; ++warm) engine.evaluate(frame).write_json(doc);
  const long long before = kestrelvane::bench::allocations();
  for (auto _ : state) {
    SignalResult r = engine.evaluate(frame);
    r.write_json(doc);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["allocs_per_call"] = static_cast<double>(kestrelvane::bench::allocations() - before) /
                                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_EvaluatePresetStrategyToJson)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same as the per-bar pass meets it: each frame the one before moved on
// by a bar, as a full candle store hands it out (its oldest bar dropped, the
// new one appended, then the whole copied for the caller). Making the frame is
// outside the timing (timed by hand: pausing the benchmark's own clocks costs
// more than a tenth of what is measured) and allocates nothing.
void BM_EvaluatePresetStrategyToJsonSliding(benchmark::State& state) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  engine.from_dict(preset_rules_config(10));
  const auto n = static_cast<std::size_t>(state.range(0));
  CandleFrame store = bars(n);
  store.reserve(n + 1);
  CandleFrame frame;
  std::size_t next = n;
  auto move_on = [&] {
    for (auto* column : {&store.open, &store.high, &store.low, &store.close, &store.volume})
      column->erase(column->begin());
    store.time.erase(store.time.begin());
    store.push_back(bar_of_series(next++));
    frame = store;
  };
  Json doc;
  for (int warm = 0; warm < kWarmCalls; ++warm) {
    move_on();
    engine.evaluate(frame).write_json(doc);
  }
  const long long before = kestrelvane::bench::allocations();
  for (auto _ : state) {
    move_on();
    const auto start = std::chrono::steady_clock::now();
    SignalResult r = engine.evaluate(frame);
    r.write_json(doc);
    benchmark::DoNotOptimize(doc);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["allocs_per_call"] = static_cast<double>(kestrelvane::bench::allocations() - before) /
                                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_EvaluatePresetStrategyToJsonSliding)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Time per rule from 1 to 50 preset rules at 2,000 bars (us_per_rule should stay flat).
void BM_EvaluatePresetRuleCount(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(1));
  run(state, preset_rules_config(count), engine_indicator_resolver(), false);
  state.counters["us_per_rule"] = benchmark::Counter(static_cast<double>(count) * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_EvaluatePresetRuleCount)
    ->Args({2000, 1})
    ->Args({2000, 10})
    ->Args({2000, 25})
    ->Args({2000, 50})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
