/*
 * Pins the vocabulary of signals and the JSON that evaluation hands on: the order of the groups,
 * the neutral result and the entry for one rule. The JSON is compared as dumped text, so key order
 * and number form (0.0 against 0) count as much as the values.
 */
#include "strategy/signal_types.h"

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

TEST(SignalGroupsTest, TheFiveNonWaitSignalsInOrder) {
  std::vector<std::string> names;
  for (auto g : SIGNAL_GROUPS) names.emplace_back(option_signal_text(g));
  EXPECT_EQ(names, (std::vector<std::string>{"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}));
  // WAIT is a signal but has no group, so both lookups come back empty for it. Indexes start at 0,
  // which puts EXIT_PUT, the fourth name, at 3.
  EXPECT_FALSE(group_index(OptionSignal::WAIT));
  EXPECT_EQ(group_index(OptionSignal::EXIT_PUT), 3u);
  EXPECT_EQ(group_from_name("HOLD"), OptionSignal::HOLD);
  EXPECT_FALSE(group_from_name("WAIT"));
  EXPECT_FALSE(group_from_name("hold"));
  EXPECT_TRUE(OptionSignal::HOLD == "HOLD");
  EXPECT_FALSE(OptionSignal::HOLD == "hold");
}

TEST(SignalGroupsTest, NeutralResultHasExactlyTheTwelveKeys) {
  const Json expected = Json::parse(R"({
    "signal": "WAIT", "signal_value": "WAIT",
    "fired": {"BUY_CALL": false, "BUY_PUT": false, "EXIT_CALL": false, "EXIT_PUT": false, "HOLD": false},
    "raw_fired": {"BUY_CALL": false, "BUY_PUT": false, "EXIT_CALL": false, "EXIT_PUT": false, "HOLD": false},
    "rule_results": {"BUY_CALL": [], "BUY_PUT": [], "EXIT_CALL": [], "EXIT_PUT": [], "HOLD": []},
    "indicator_values": {},
    "conflict": false, "available": false,
    "confidence": {"BUY_CALL": 0.0, "BUY_PUT": 0.0, "EXIT_CALL": 0.0, "EXIT_PUT": 0.0, "HOLD": 0.0},
    "threshold": 0.6,
    "explanation": "No data available for evaluation",
    "position_context": null})");
  EXPECT_EQ(neutral_signal_result().to_json().dump(), expected.dump());
}

// The error key is written only for an entry that holds one; a side without a value stays in the
// JSON as null.
TEST(SignalGroupsTest, RuleEntryKeysAndErrorOnlyWhenFailed) {
  RuleEntry ok{"CLOSE > 100", true, 101.5, 100.0, 1.0, 1, 0, "101.5000 > 100.0000 → ✓", std::nullopt};
  EXPECT_EQ(ok.to_json().dump(),
            R"({"rule":"CLOSE > 100","result":true,"lhs_value":101.5,"rhs_value":100.0,"weight":1.0,)"
            R"("lhs_shift":1,"rhs_shift":0,"detail":"101.5000 > 100.0000 → ✓"})");
  // The weight field takes text as well as numbers, here "abc", so a failed entry can still be
  // built around it.
  RuleEntry err{"Error parsing rule", false, std::nullopt, std::nullopt, "abc", 0, 0, "ERROR: bad", "bad"};
  EXPECT_EQ(err.to_json()["error"], "bad");
  EXPECT_TRUE(err.to_json()["lhs_value"].is_null());
}

}  // namespace
}  // namespace kestrelvane
