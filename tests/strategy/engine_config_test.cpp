/*
 * Tests the configuration on its own, without evaluating any frame. It follows a rule from its
 * JSON form to the one-line text shown to users, loads whole maps with broken values in them, and
 * writes them back. It also checks the list of rules that can never be evaluated, whose messages
 * are built on that same rule text. The built-in example configuration closes the round by being
 * loaded and written out again.
 */
#include "strategy/engine_config.h"

#include <gtest/gtest.h>

#include "strategy/rule_fixtures.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::column;
using test::scalar;

TEST(EngineConfigTest, RuleTextTable) {
  const Json rsi{{"type", "indicator"}, {"indicator", "rsi"}, {"params", {{"length", 14}, {"scalar", 100.0}}}};
  struct Case {
    Json rule;
    const char* text;
  };
  // The rows fix the defaults of the text: a missing operator or unreadable side becomes "?", a
  // column without a name is CLOSE, and the sub_col is left out. Weights appear with one decimal
  // unless they are 1.0, so 0.25 reads as 0.2. Scalars keep their form, 100 or 55.0. A "between"
  // with one bound or a weight that is not a number makes the whole text an error, not just its
  // part.
  const Case cases[] = {
      {Json{{"lhs", column("close", 1)}, {"op", ">"}, {"rhs", scalar(100)}}, "CLOSE[1] > 100"},
      {Json{{"lhs", column("close", 1)}, {"op", ">"}, {"rhs", scalar(100)}, {"weight", 1.5}}, "CLOSE[1] > 100 (w=1.5)"},
      {Json{{"lhs", column("close", 1)}, {"rhs", scalar(100)}}, "CLOSE[1] ? 100"},
      {Json{{"lhs", rsi}, {"op", "<="}, {"rhs", scalar(55.0)}, {"weight", 1.0}}, "RSI(length=14, scalar=100.0) <= 55.0"},
      {Json{{"lhs", {{"indicator", "macd"}, {"sub_col", "signal"}, {"shift", 2}}}, {"op", "<"}, {"rhs", {{"type", "column"}}}, {"weight", 2}},
       "MACD[2] < CLOSE (w=2.0)"},
      {Json{{"lhs", {{"type", "derived"}, {"expr", "high - low"}}}, {"op", ">"}, {"rhs", Json::object()}}, "? > ?"},
      {Json{{"op", ">"}, {"rhs", {{"type", "scalar"}}}, {"weight", 0.25}}, "? > ? (w=0.2)"},
      {Json{{"lhs", column()}, {"op", "between"}, {"rhs", Json::array({scalar(1), scalar(2)})}}, "CLOSE between 1 and 2"},
      {Json{{"lhs", column()}, {"op", "between"}, {"rhs", Json::array({scalar(1)})}}, "Error parsing rule"},
      {Json{{"lhs", {{"type", "derived"}, {"expression", "low.rolling(5).min()"}, {"shift", 1}}}, {"op", ">"},
            {"rhs", column("hl2")}},
       "low.rolling(5).min()[1] > HL2"},
      {Json{{"lhs", column()}, {"op", ">"}, {"rhs", scalar(1)}, {"weight", "heavy"}}, "Error parsing rule"},
      {Json(nullptr), "Invalid rule"},
      {Json::object(), "Invalid rule"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_text(c.rule), c.text) << c.rule.dump();
}

TEST(EngineConfigTest, LoadingReplacesEverythingAndFallsBackPerValue) {
  test::LogCapture cap;
  // Each group is broken in another way: an unknown key, a rules value that is no list, a rule
  // that is no map, and a group that is itself a list. HOLD is absent. One bad value must not keep
  // the rest from loading.
  const Json map = Json::parse(R"({
    "BUY_CALL": {"logic": "or", "rules": [{"lhs": {"type": "column"}, "op": ">", "rhs": {"type": "scalar", "value": 1},
                                           "note": "kept"}]},
    "BUY_PUT": {"logic": "XOR", "enabled": false, "rules": "not a list"},
    "EXIT_CALL": {"rules": [{"lhs": {}}, 5]},
    "EXIT_PUT": [1, 2],
    "conflict_resolution": "priority",
    "min_confidence": "abc",
    "timeframe": "5m"})");
  auto c = EngineConfig::from_map(map);
  ASSERT_TRUE(c);
  // Groups are addressed by position: 0 to 3 are BUY_CALL, BUY_PUT, EXIT_CALL and EXIT_PUT, in the
  // order the written map shows as well.
  const RuleGroup& call = *c->group(0);
  EXPECT_EQ(call.logic, "OR");
  EXPECT_TRUE(call.enabled);
  ASSERT_EQ(call.rules.size(), 1u);
  // The missing weight is filled in at load, while a key the configuration does not know is
  // carried along untouched.
  EXPECT_EQ(call.rules[0]["weight"], 1.0);
  EXPECT_EQ(call.rules[0]["note"], "kept");
  EXPECT_EQ(c->group(1)->logic, "XOR");
  // Only the unreadable rule list is dropped; the logic and the enabled flag of the same group are
  // kept.
  EXPECT_FALSE(c->group(1)->enabled);
  EXPECT_TRUE(c->group(1)->rules.empty());
  // A rule that is not a map sets its whole group back to the default.
  EXPECT_TRUE(c->group(2)->rules.empty());
  EXPECT_TRUE(cap.contains("Failed to load config for EXIT_CALL: "));
  // A group given as a list falls back to the default group.
  EXPECT_TRUE(c->group(3)->rules.empty());
  EXPECT_EQ(c->conflict_resolution, "PRIORITY");
  // Text that is not a number gives the default of 0.6 and a log entry; the valid conflict mode
  // beside it is still taken.
  EXPECT_EQ(c->min_confidence, 0.6);
  EXPECT_TRUE(cap.contains("Invalid min_confidence value: "));

  // Compared as text so that the order of keys counts too. All five groups are written, even the
  // absent HOLD. The two settings and the unknown "timeframe" are not, and the filled-in weight
  // stands after the rule's own keys.
  EXPECT_EQ(c->to_dict().dump(),
            R"({"BUY_CALL":{"logic":"OR","rules":[{"lhs":{"type":"column"},"op":">","rhs":{"type":"scalar","value":1},)"
            R"("note":"kept","weight":1.0}],"enabled":true},"BUY_PUT":{"logic":"XOR","rules":[],"enabled":false},)"
            R"("EXIT_CALL":{"logic":"AND","rules":[],"enabled":true},"EXIT_PUT":{"logic":"AND","rules":[],"enabled":true},)"
            R"("HOLD":{"logic":"AND","rules":[],"enabled":true}})");

  // A confidence given as a numeric string is accepted, and the mode it does not mention is WAIT.
  auto min_only = EngineConfig::from_map(Json{{"min_confidence", "0.7"}});
  EXPECT_EQ(min_only->min_confidence, 0.7);
  EXPECT_EQ(min_only->conflict_resolution, "WAIT");

  // Something that is not a map gives no configuration at all, unlike a map with bad values;
  // callers must check before using the result.
  EXPECT_FALSE(EngineConfig::from_map(Json::array()));
  EXPECT_TRUE(cap.contains("from_dict expected dict, got list"));
  EXPECT_FALSE(EngineConfig::from_map(nullptr));
}

TEST(EngineConfigTest, RulesNoFrameCanEvaluateAreNamedWithTheirReason) {
  const Json rsi{{"type", "indicator"}, {"indicator", "RSI"}, {"params", {{"length", 14}}}};
  const Json derived{{"type", "derived"}, {"expression", "ema(9) - sma(20)"}};
  struct Case {
    Json rule;
    const char* problem;  // "" for a rule that can be evaluated
  };
  // The first four rows must not be reported. They cover a known indicator, a derived expression,
  // a column name in mixed case, and a rule without an operator. Each later row has one fault and
  // the exact reason expected for it.
  const Case cases[] = {
      {Json{{"lhs", rsi}, {"op", ">"}, {"rhs", scalar(55)}}, ""},
      {Json{{"lhs", derived}, {"op", "<"}, {"rhs", column("close", 1)}}, ""},
      {Json{{"lhs", column("Close")}, {"op", "between"}, {"rhs", Json::array({scalar(1), scalar(2)})}}, ""},
      {Json{{"lhs", {{"indicator", "sma"}}}, {"rhs", column("oi")}}, ""},
      {Json{{"lhs", {{"type", "indicator"}, {"indicator", "rsii"}}}, {"op", ">"}, {"rhs", scalar(55)}},
       "unknown indicator 'rsii'"},
      {Json{{"lhs", column()}, {"op", ">"}, {"rhs", {{"type", "derived"}, {"expression", "emaa(9)"}}}},
       "Invalid expression at 1: unknown name 'emaa'"},
      {Json{{"lhs", column("clsoe")}, {"op", ">"}, {"rhs", scalar(1)}}, "unknown column 'clsoe'"},
      {Json{{"lhs", column()}, {"op", ">"}, {"rhs", scalar("abc")}}, "scalar value 'abc' is not a number"},
      {Json{{"lhs", column()}, {"op", "=>"}, {"rhs", scalar(1)}}, "unknown operator '=>'"},
      {Json{{"lhs", column()}, {"op", "between"}, {"rhs", Json::array({scalar(1)})}},
       "'between' needs two right sides [lower, upper], got 1"},
      {Json{{"lhs", {{"type", "indicator"}}}, {"op", ">"}, {"rhs", scalar(1)}}, "indicator side has no indicator"},
      {Json{{"lhs", column()}, {"op", ">"}, {"rhs", scalar(1)}, {"weight", "heavy"}}, "weight 'heavy' is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    const auto config = EngineConfig::from_map(Json{{"BUY_PUT", {{"rules", Json::array({c.rule})}}}});
    ASSERT_TRUE(config);
    const std::vector<std::string> bad = config->unevaluable_rules();
    // An empty reason marks a rule that can be evaluated: the list must be empty, and there is no
    // message to compare.
    if (*c.problem == '\0') {
      EXPECT_TRUE(bad.empty()) << bad.front();
      continue;
    }
    ASSERT_EQ(bad.size(), 1u);
    // A message is the group, the rule's index, its text in brackets and the reason. For a rule
    // whose text cannot be built, the bracket holds the text function's own error wording.
    EXPECT_EQ(bad[0], "BUY_PUT rule 0 (" + rule_text(c.rule) + "): " + c.problem);
  }
  // A disabled group is never evaluated, so its rules stand in nobody's way.
  const auto off = EngineConfig::from_map(
      Json{{"HOLD", {{"enabled", false}, {"rules", Json::array({Json{{"lhs", {{"indicator", "nope"}}}}})}}}});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->unevaluable_rules().empty());
}

TEST(EngineConfigTest, ExampleConfiguration) {
  const Json example = build_example_config();
  // The entry rules weigh 2.0 and show it; the exit and HOLD rules weigh 1.0, so their texts have
  // no suffix.
  const char* expected[][2] = {{"BUY_CALL", "RSI(length=14) > 55 (w=2.0)"}, {"BUY_PUT", "RSI(length=14) < 45 (w=2.0)"},
                               {"EXIT_CALL", "RSI(length=14) > 75"},       {"EXIT_PUT", "RSI(length=14) < 25"},
                               {"HOLD", "ADX(length=14) > 25"}};
  for (auto [group, text] : expected) {
    ASSERT_EQ(example[group]["rules"].size(), 1u) << group;
    EXPECT_EQ(rule_text(example[group]["rules"][0]), text);
    EXPECT_EQ(example[group]["enabled"], true);
  }
  EXPECT_EQ(example["EXIT_CALL"]["logic"], "OR");
  EXPECT_EQ(example["BUY_CALL"]["logic"], "AND");
  EXPECT_EQ(example["conflict_resolution"], "WAIT");
  EXPECT_EQ(example["min_confidence"], 0.6);
  // Loading it and writing it back gives the same groups.
  Json groups = example;
  // The written map holds groups only, so the two settings have to go before the comparison.
  // Equality then also shows that loading adds nothing to the example's rules.
  groups.erase("conflict_resolution");
  groups.erase("min_confidence");
  EXPECT_EQ(EngineConfig::from_map(example)->to_dict(), groups);
}

}  // namespace
}  // namespace kestrelvane
