// Every preset loaded into the rule engine on its own evaluates on a full
// store's worth of bars without a rule failing outright (an error entry).
#include <cmath>

#include <gtest/gtest.h>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_resolver.h"
#include "strategy/presets.h"
#include "support/fake_clock.h"

namespace kestrelvane {
namespace {

// 2000 one-minute bars over several sessions: a drifting wave with real ranges
// and volume, so every indicator has data to work with.
CandleFrame store_frame() {
  CandleFrame f;
  const Instant start = test::ist_instant(2026, 3, 2, 9, 15);
  for (int i = 0; i < 2000; ++i) {
    const Instant t = start + std::chrono::hours(24) * (i / 375) + std::chrono::minutes(i % 375);
    const double mid = 22000.0 + 0.8 * i + 60.0 * std::sin(i / 17.0) + 25.0 * std::sin(i / 5.0);
    const double open = mid - 4.0 * std::cos(i / 3.0);
    const double close = mid + 4.0 * std::cos(i / 3.0);
    f.push_back(Candle{t, open, std::max(open, close) + 6.0 + (i % 7), std::min(open, close) - 5.0 - (i % 5), close,
                       1000.0 + 300.0 * std::fabs(std::sin(i / 11.0)), std::nullopt});
  }
  return f;
}

TEST(PresetsEvaluation, EveryPresetEvaluatesWithoutAnErrorEntry) {
  const CandleFrame frame = store_frame();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  for (const auto& [group, presets] : PRESETS().items()) {
    // The position under which the engine evaluates this group.
    const std::string position = group == "EXIT_CALL" ? "CALL" : group == "EXIT_PUT" ? "PUT" : "";
    for (const auto& preset : presets) {
      SCOPED_TRACE(group + " / " + preset["name"].get<std::string>());
      engine.from_dict(Json{{group, {{"logic", "AND"}, {"enabled", true}, {"rules", preset["rules"]}}}});
      const SignalResult result = engine.evaluate(frame, position);
      ASSERT_TRUE(result.available);
      const Json& entries = result.rule_results[group];
      ASSERT_EQ(entries.size(), preset["rules"].size());
      for (const auto& entry : entries) EXPECT_FALSE(entry.contains("error")) << entry.dump();
    }
  }
  // What the check looks for: the two-bound form the table no longer uses.
  engine.from_dict(Json{{"HOLD", {{"rules", Json::array({_between(_col("close"), _scalar(1), _scalar(2))})}}}});
  EXPECT_TRUE(engine.evaluate(frame, "").rule_results["HOLD"][0].contains("error"));
}

}  // namespace
}  // namespace kestrelvane
