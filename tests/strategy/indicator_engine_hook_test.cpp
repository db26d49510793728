// The rule engine evaluating indicator rules through standard_indicator_resolver().
#include <cmath>

#include <gtest/gtest.h>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_engine.h"
#include "strategy/presets.h"
#include "strategy/standard_indicator_resolver.h"
#include "strategy/indicator_fixture.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

// Two sides built here differ in their shift alone, so they share one set of merged parameters and
// with it one base entry in the cache.
Json rsi_side(int shift) {
  return Json{{"type", "indicator"}, {"indicator", "rsi"}, {"params", {{"length", 14}}}, {"shift", shift}};
}

TEST(IndicatorEngineHook, SidesSharingAnIndicatorComputeItOncePerEvaluation) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, standard_indicator_resolver());
  engine.from_dict(Json{{"BUY_CALL",
                         {{"logic", "AND"},
                          {"rules",
                           {{{"lhs", rsi_side(0)}, {"op", ">"}, {"rhs", rsi_side(1)}},
                            {{"lhs", rsi_side(0)}, {"op", ">"}, {"rhs", {{"type", "scalar"}, {"value", 0}}}}}}}}});
  const CandleFrame frame = test::golden_frame();
  // The counter runs on across evaluations and tests, so only the difference says anything about
  // this evaluation.
  const auto before = indicator_computation_count();
  const SignalResult result = engine.evaluate(frame, "");
  // The rules name RSI three times, twice at shift 0 and once at shift 1; the three sides must
  // draw on a single computation.
  EXPECT_EQ(indicator_computation_count() - before, 1u);

  // The rules give just the length. The keys hold the merged parameters, sorted by name and with
  // the real written as 100.0, so this text has to match to the character.
  const std::string params = R"({"drift": 1, "length": 14, "scalar": 100.0})";
  ASSERT_TRUE(result.indicator_values().contains("rsi_" + params + "_0_default")) << result.indicator_values().dump();
  ASSERT_TRUE(result.indicator_values().contains("rsi_" + params + "_1_default"));
  auto cache = engine.last_cache();
  ASSERT_TRUE(cache);
  ASSERT_NE(cache->find_base("__norm_rsi_" + params), nullptr);
  const Series* now = cache->find_side("rsi_" + params + "_0_default");
  const Series* prev = cache->find_side("rsi_" + params + "_1_default");
  ASSERT_TRUE(now && prev);
  // Shift 1 moves the series one bar later, so bar 79 shows what bar 78 held. Missing values would
  // fail too, since NaN doesn't equal itself.
  EXPECT_EQ((*prev)[79], (*now)[78]);
  // Both rules were compared: the second one (RSI > 0) passes.
  EXPECT_EQ(result.rule_results()["BUY_CALL"][1]["result"], true);
  EXPECT_GT(result.confidence()["BUY_CALL"].get<double>(), 0.0);
}

TEST(IndicatorEngineHook, EveryPresetResolvesWithoutAFailedComputation) {
  CandleFrame frame;
  const Instant start = test::ist_instant(2026, 3, 2, 9, 15);
  for (int i = 0; i < 2000; ++i) {
    // 375 one-minute bars run from 09:15 to 15:29; the integer division then moves bar 375 to
    // 09:15 on the next day, which gives the day-based indicators several days.
    const Instant t = start + std::chrono::hours(24) * (i / 375) + std::chrono::minutes(i % 375);
    // A slow rise with two waves of different length on it makes prices both trend and turn.
    const double mid = 22000.0 + 0.8 * i + 60.0 * std::sin(i / 17.0) + 25.0 * std::sin(i / 5.0);
    const double open = mid - 4.0 * std::cos(i / 3.0), close = mid + 4.0 * std::cos(i / 3.0);
    // The high lies at least 6 above the body and the low at least 5 below it, and the volume
    // never falls under 1000, so no bar offers a zero range or volume as a denominator.
    frame.push_back(Candle{t, open, std::max(open, close) + 6.0 + (i % 7), std::min(open, close) - 5.0 - (i % 5),
                           close, 1000.0 + 300.0 * std::fabs(std::sin(i / 11.0)), std::nullopt});
  }
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, standard_indicator_resolver());
  test::LogCapture cap(LogLevel::Error);
  for (const auto& [group, presets] : PRESETS().items()) {
    // Exit groups are evaluated with the matching position held, entry groups with none.
    const std::string position = group == "EXIT_CALL" ? "CALL" : group == "EXIT_PUT" ? "PUT" : "";
    for (const auto& preset : presets) {
      SCOPED_TRACE(group + " / " + preset["name"].get<std::string>());
      engine.from_dict(Json{{group, {{"logic", "AND"}, {"enabled", true}, {"rules", preset["rules"]}}}});
      const SignalResult result = engine.evaluate(frame, position);
      ASSERT_TRUE(result.available);
      // A rule that could not be evaluated carries an "error" field in its result instead of
      // throwing, so it has to be looked for.
      for (const auto& entry : result.rule_results()[group]) EXPECT_FALSE(entry.contains("error")) << entry.dump();
      // Every indicator side of a preset names an indicator we compute, so each resolves to a value.
      for (const auto& [key, values] : result.indicator_values().items())
        EXPECT_FALSE(values["last"].is_null()) << key;
    }
  }
  // The capture spans all presets, so one check after the loops covers the errors logged by any of
  // them.
  EXPECT_TRUE(cap.messages(LogLevel::Error).empty()) << cap.all_text();
}

}  // namespace
}  // namespace kestrelvane
