// The presets loaded into the rule engine: every one evaluates with real
// indicators, and the rule forms that only presets used ("between" with two
// bounds, derived expressions) pass and fail on bars built for them.
#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/engine_config.h"
#include "strategy/indicator_resolver.h"
#include "strategy/presets.h"
#include "support/fake_clock.h"

namespace kestrelvane {
namespace {

// One-minute bars from 09:15 IST, as many sessions as they need.
CandleFrame frame_of(const std::vector<Candle>& bars) {
  // Bar i lands on day i / 375 at minute i % 375 of the session: bar 374 is stamped 15:29 and bar
  // 375 opens the next calendar day at 09:15. Callers may leave the time field empty, since it is
  // overwritten here.
  CandleFrame f;
  const Instant start = test::ist_instant(2026, 3, 2, 9, 15);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    Candle c = bars[i];
    c.time = start + std::chrono::hours(24) * static_cast<int>(i / 375) + std::chrono::minutes(i % 375);
    f.push_back(c);
  }
  return f;
}

// A drifting wave with real ranges and volume, so every indicator has data to work with.
CandleFrame wave(int n) {
  std::vector<Candle> bars;
  for (int i = 0; i < n; ++i) {
    // At bar 0 mid is 22000, so open is 21996, close 22004, high 22010 and low 21991. The offsets
    // below keep high above the body and low below it.
    const double mid = 22000.0 + 0.8 * i + 60.0 * std::sin(i / 17.0) + 25.0 * std::sin(i / 5.0);
    const double open = mid - 4.0 * std::cos(i / 3.0);
    const double close = mid + 4.0 * std::cos(i / 3.0);
    bars.push_back(Candle{{}, open, std::max(open, close) + 6.0 + (i % 7), std::min(open, close) - 5.0 - (i % 5), close,
                          1000.0 + 300.0 * std::fabs(std::sin(i / 11.0)), std::nullopt});
  }
  return frame_of(bars);
}

// The group's rules alone, evaluated under the position that visits the group.
SignalResult evaluate_group_rules(DynamicSignalEngine& engine, const std::string& group, const Json& rules,
                                  const CandleFrame& frame) {
  engine.from_dict(Json{{group, {{"logic", "AND"}, {"enabled", true}, {"rules", rules}}}});
  // An exit group is visited only while its own position is held; the empty string means flat,
  // which visits the BUY groups and HOLD.
  const std::string position = group == "EXIT_CALL" ? "CALL" : group == "EXIT_PUT" ? "PUT" : "";
  return engine.evaluate(frame, position);
}

TEST(PresetsEvaluation, EveryPresetEvaluatesOnAFullFrame) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  // 300 bars stay inside one session, 2000 run into a sixth, so the indicators also meet the gap
  // between sessions.
  for (const int bars : {300, 2000}) {
    const CandleFrame frame = wave(bars);
    for (const auto& [group, presets] : PRESETS().items()) {
      for (const auto& preset : presets) {
        SCOPED_TRACE(std::to_string(bars) + " bars, " + group + " / " + preset["name"].get<std::string>());
        const SignalResult result = evaluate_group_rules(engine, group, preset["rules"], frame);
        ASSERT_TRUE(result.available);
        const Json& entries = result.rule_results()[group];
        ASSERT_EQ(entries.size(), preset["rules"].size());
        for (const auto& entry : entries) {
          // An error and a null value are separate outcomes: a side that resolves to nothing gives
          // null without an error key, hence the checks on the values too.
          EXPECT_FALSE(entry.contains("error")) << entry.dump();
          // Every side resolved and had a value at the last bar.
          EXPECT_FALSE(entry["lhs_value"].is_null()) << entry.dump();
          EXPECT_FALSE(entry["rhs_value"].is_null()) << entry.dump();
        }
      }
    }
  }
}

using Bars = std::vector<Candle>;

// 80 bars zigzagging around 100: each bar opens at the last close and moves
// 0.6 either way, high and low 0.2 beyond the body, volume 1000.
Bars zigzag() {
  Bars bars;
  // The starting value makes bar 0 open at 100.3 and fall to 99.7. Bar 79 is odd, so the last bar
  // rises from 99.7 to 100.3 with high 100.5 and low 99.5, which the forms below build on.
  double prev = 100.3;
  for (int i = 0; i < 80; ++i) {
    const double close = i % 2 ? 100.3 : 99.7;
    bars.push_back(Candle{{}, prev, std::max(prev, close) + 0.2, std::min(prev, close) - 0.2, close, 1000.0, std::nullopt});
    prev = close;
  }
  return bars;
}

void set(Candle& c, double open, double high, double low, double close) {
  c.open = open;
  c.high = high;
  c.low = low;
  c.close = close;
}

// Two edits of a fresh zigzag: satisfy makes the rule true at the last bar, spoil makes it false.
// An empty edit means the zigzag already gives that outcome.
struct Forms {
  std::function<void(Bars&)> satisfy;
  std::function<void(Bars&)> spoil;
};

// By rule text without weight; bar -1 is the last.
const std::map<std::string, Forms>& forms() {
  auto at = [](Bars& b, int back) -> Candle& { return b[b.size() - static_cast<std::size_t>(back)]; };
  // Keys must equal the output of rule_text to the character. The lambdas copy at, because the
  // static table outlives this call. Traced for volume: 20000 on the last bar makes the mean 1950
  // and the limit 5850, so the rule passes; 3000 makes them 1100 and 3300, so it fails. The ATR
  // rule needs no spoiling: 100.5 - 3 * 1.0 is 97.5, under the close of 100.3.
  static const std::map<std::string, Forms> table = {
      {"(high - low) > (abs(close - open) * 2) == 1",
       {[=](Bars& b) { set(at(b, 1), 100, 101, 99, 100.2); }, [=](Bars& b) { set(at(b, 1), 99.1, 101, 99, 100.9); }}},
      {"LOW <= low.rolling(5).min()",
       {[=](Bars& b) { set(at(b, 1), 99.7, 99.8, 95, 99.6); }, [=](Bars& b) { at(b, 3).low = 90; }}},
      {"abs(close.shift(1) - open.shift(1)) < (high.shift(1) - low.shift(1)) * 0.3 == 1",
       {[=](Bars& b) { set(at(b, 2), 100, 101, 99, 100.05); }, [=](Bars& b) { set(at(b, 2), 99.2, 101, 99, 100.8); }}},
      {"(close - low) > (high - low) * 0.5 == 1",
       {[=](Bars& b) { set(at(b, 1), 99.5, 101, 99, 100.9); }, [=](Bars& b) { set(at(b, 1), 99.5, 101, 99, 99.2); }}},
      {"HIGH >= high.rolling(5).max()",
       {[=](Bars& b) { at(b, 1).high = 110; }, [=](Bars& b) { at(b, 2).high = 110; }}},
      {"HIGH >= high.rolling(20).max().shift(1)",
       {[=](Bars& b) { at(b, 1).high = 110; }, [=](Bars& b) { at(b, 3).high = 110; }}},
      {"(close / close.shift(10) - 1) * 100 > 1.0",
       {[=](Bars& b) { set(at(b, 1), 100.3, 110.2, 100.1, 110); }, [](Bars&) {}}},
      {"(close.shift(10) / close - 1) * 100 > 1.0",
       {[=](Bars& b) { set(at(b, 1), 99.7, 99.9, 89.8, 90); }, [](Bars&) {}}},
      {"CLOSE < (open.shift(1) + close.shift(1)) / 2",
       {[=](Bars& b) {
          set(at(b, 2), 100, 104.2, 99.8, 104);
          set(at(b, 1), 103.5, 104, 100.5, 101);
        },
        [=](Bars& b) {
          set(at(b, 2), 100, 104.2, 99.8, 104);
          set(at(b, 1), 103.5, 104, 103, 103.5);
        }}},
      {"CLOSE < high.rolling(14).max() - atr(14) * 3",
       {[=](Bars& b) { at(b, 5).high = 130; }, [](Bars&) {}}},
      {"VOLUME > volume.rolling(20).mean() * 3",
       {[=](Bars& b) { at(b, 1).volume = 20000; }, [=](Bars& b) { at(b, 1).volume = 3000; }}},
      {"LOW <= low.rolling(20).min().shift(1)",
       {[=](Bars& b) { at(b, 1).low = 90; }, [=](Bars& b) { at(b, 3).low = 90; }}},
      {"abs(low - low.rolling(20).min().shift(5)) / close < 0.002 == 1",
       {[=](Bars& b) {
          // The shift of 5 makes the 20-bar window cover bars 6 to 25 from the end, so this low of
          // 95 is its minimum: (95.1 - 95) / 96 is about 0.001, under 0.002.
          at(b, 12).low = 95;
          set(at(b, 1), 95.8, 96.5, 95.1, 96);
        },
        [=](Bars& b) { set(at(b, 1), 98, 98.2, 97, 97.5); }}},
      {"(high - low) < (high - low).rolling(20).mean() * 0.5 == 1",
       {[=](Bars& b) { set(at(b, 1), 100, 100.05, 99.95, 100); }, [](Bars&) {}}},
      {"(high.rolling(20).max() - low.rolling(20).min()) / close < 0.005 == 1",
       {[=](Bars& b) {
          // The whole window has to be flattened: (100.1 - 99.9) / 100 is 0.002, but one zigzag
          // bar left in it would bring the ratio back to about 0.01.
          for (int k = 1; k <= 20; ++k) set(at(b, k), 100, 100.1, 99.9, 100);
        },
        [](Bars&) {}}},
      {"CLOSE between BBANDS(length=20, std=2) and BBANDS(length=20, std=2)",
       {[](Bars&) {}, [=](Bars& b) { set(at(b, 1), 100.3, 110.5, 100.1, 110); }}},
      {"RSI(length=14) between 40 and 60",
       {[](Bars&) {},
        [=](Bars& b) {
          // Twenty closes climb from 100.5 to 110 without a fall, which drives the RSI well above
          // 60; the untouched zigzag stays near 50.
          for (int k = 20; k >= 1; --k) {
            const double close = 100 + 0.5 * (21 - k);
            set(at(b, k), close - 0.5, close + 0.2, close - 0.7, close);
          }
        }}},
  };
  return table;
}

TEST(PresetsEvaluation, FormerlyUnevaluatedRulesPassAndFail) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  int checked = 0;
  for (const auto& [group, presets] : PRESETS().items()) {
    for (const auto& preset : presets) {
      for (const auto& rule : preset["rules"]) {
        // The right side of a between rule is an array, on which value() would throw, so
        // is_object() is tested first.
        const bool derived = rule["lhs"].value("type", "") == "derived" ||
                             (rule["rhs"].is_object() && rule["rhs"].value("type", "") == "derived");
        if (!derived && rule["op"] != "between") continue;
        Json unweighted = rule;
        // rule_text appends a weight such as (w=1.5), so it is dropped to let rules that differ in
        // weight share one form.
        unweighted.erase("weight");
        const std::string text = rule_text(unweighted);
        SCOPED_TRACE(preset["name"].get<std::string>() + ": " + text);
        auto form = forms().find(text);
        ASSERT_NE(form, forms().end());
        ++checked;
        for (const bool satisfied : {true, false}) {
          Bars bars = zigzag();
          (satisfied ? form->second.satisfy : form->second.spoil)(bars);
          // Run under HOLD whatever group the rule came from: HOLD is visited when flat, so exit
          // rules need no held position.
          const SignalResult r = evaluate_group_rules(engine, "HOLD", Json::array({rule}), frame_of(bars));
          const Json& entry = r.rule_results()["HOLD"][0];
          EXPECT_EQ(entry["result"], satisfied) << entry.dump();
        }
      }
    }
  }
  // 19 rules with a derived side and 2 between rules; the count shows that the filter above did
  // not pass over them.
  EXPECT_EQ(checked, 21);
}

}  // namespace
}  // namespace kestrelvane
