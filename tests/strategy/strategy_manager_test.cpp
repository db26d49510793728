/*
 * Drives StrategyManager against test storage and checks its answers together with what is left in
 * the strategies table and the active pointer. Records are checked and normalised before they are
 * written, updates need an existing row, and the pointer is a separate key-value entry that can
 * outlive the strategy it names. The rule engine and the scoped context work through the same
 * manager, so they are covered here too. Failures come back as return values with a log line,
 * which is why LogCapture stands beside the reads of stored rows. The validation tests need no
 * storage, because validate_strategy is static.
 */
#include "strategy/strategy_manager.h"

#include "strategy/presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/crud.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/strategy_record_store.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

using test::InstalledStorageTest;

// Counts in these tests include the default strategy that the first manager seeds into empty
// storage: after two creates the count is 3.
class StrategyManagerTest : public InstalledStorageTest {
 protected:
  // Reads the row from the repository, past the manager, so a value put right only on reading
  // would show. The result is dereferenced unchecked, so the slug must be stored; absence is
  // tested with has_value() instead.
  Json stored(const std::string& slug) { return *strategies().get(slug); }
  std::string pointer() { return py_str(kv().get("strategy:active_slug")); }
};

// A null argument leaves its key out altogether, which is how the validation cases get rules
// without a side, operator or weight. Without a weight argument the rule weighs 1.0.
Json rule_of(Json lhs, Json op, Json rhs, Json weight = 1.0) {
  Json r = Json::object();
  if (!lhs.is_null()) r["lhs"] = std::move(lhs);
  if (!op.is_null()) r["op"] = std::move(op);
  if (!rhs.is_null()) r["rhs"] = std::move(rhs);
  if (!weight.is_null()) r["weight"] = std::move(weight);
  return r;
}
Json scalar_of(Json v) { return Json{{"type", "scalar"}, {"value", std::move(v)}}; }
Json column_of(const char* c) { return Json{{"type", "column"}, {"column", c}}; }
Json indicator(const char* name) { return Json{{"type", "indicator"}, {"indicator", name}}; }

// Seeding also activates the new strategy and stores an engine with only the two normalised
// settings, without any signal group.
TEST_F(StrategyManagerTest, FirstInstanceSeedsAndActivatesTheDefaultStrategyOnce) {
  test::LogCapture cap;
  StrategyManager first;
  EXPECT_TRUE(cap.contains("Created default strategy"));
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(first.get_active_slug(), "default-strategy");
  Json record = *first.get("default-strategy");
  EXPECT_EQ(record["name"], "Default Strategy");
  EXPECT_EQ(record["description"], "Default trading strategy");
  EXPECT_EQ(record["indicators"], Json::object());
  EXPECT_EQ(record["engine"], (Json{{"min_confidence", 0.6}, {"timeframe", "1h"}}));
  EXPECT_EQ(record["timeframe"], "1h");

  // A second instance over the same storage finds a strategy there and seeds nothing, so making
  // managers repeatedly is harmless to the count.
  StrategyManager second;
  EXPECT_EQ(second.count(), 1);
  EXPECT_EQ(second.list_strategies().size(), 1u);
}

TEST_F(StrategyManagerTest, CreateMakesUniqueSlugsAndStoresTheNormalisedEngine) {
  StrategyManager m;
  // The slug is the name in lower case, with each run of other characters turned into one dash and
  // none left at the end: " + " becomes "-" and the "!" disappears. Names may repeat, slugs may
  // not, so the second create gets the suffix -2.
  EXPECT_EQ(m.create("RSI + MACD Strategy!"), (StrategyOutcome{true, "rsi-macd-strategy"}));
  EXPECT_EQ(m.create("RSI + MACD Strategy!", "again"), (StrategyOutcome{true, "rsi-macd-strategy-2"}));
  for (const char* slug : {"rsi-macd-strategy", "rsi-macd-strategy-2"}) {
    Json row = stored(slug);
    EXPECT_EQ(row["name"], "RSI + MACD Strategy!");
    EXPECT_EQ(row["engine"], (Json{{"min_confidence", 0.6}, {"timeframe", "1h"}}));
  }
  EXPECT_EQ(m.create("   "), (StrategyOutcome{false, "Strategy name cannot be empty"}));
  // The default strategy and the two creates make 3; the blank name has added no row.
  EXPECT_EQ(m.count(), 3);

  auto rows = m.list_strategies();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["slug"], "default-strategy");  // "D" sorts before "R"
  // Creating a strategy does not activate it, so the seeded one is still active after two creates.
  EXPECT_EQ(rows[0]["is_active"], true);
  EXPECT_EQ(rows[1]["is_active"], false);
}

TEST_F(StrategyManagerTest, SaveChoosesAndChecksTheTimeframeAndWritesItInBothPlaces) {
  struct Case {
    Json top;
    Json inside;
    std::string expected;
    bool warns;
  };
  // The top-level timeframe comes first, then the engine's, then 1h. An empty or missing top value
  // falls through without a warning, while one that is present but unknown warns and gives 1h.
  // Case matters: 1M and 1m are different known timeframes, but 1H is unknown. The number 5 is
  // taken as unknown too, and the warning shows it as text.
  const Case cases[] = {
      {"1M", nullptr, "1M", false},  {"1H", nullptr, "1h", true},  {"10m", nullptr, "1h", true},
      {"", "5m", "5m", false},       {"15m", "5m", "15m", false},  {nullptr, nullptr, "1h", false},
      {nullptr, "4h", "4h", false},  {"1m", nullptr, "1m", false}, {5, nullptr, "1h", true},
  };
  // Each known timeframe must pass through a save unchanged, so an entry added to TIMEFRAMES is
  // covered without a new case.
  for (std::string_view tf : TIMEFRAMES) {
    StrategyManager m;
    ASSERT_TRUE(m.save("tf", Json{{"name", "TF"}, {"timeframe", tf}}));
    EXPECT_EQ(stored("tf")["engine"]["timeframe"], tf);
  }
  StrategyManager m;
  for (const Case& c : cases) {
    SCOPED_TRACE(py_str(c.top) + " / " + py_str(c.inside));
    test::LogCapture cap;
    // The engine holds a group so that it is not empty; an empty engine takes another path, tested
    // further down.
    Json record{{"name", "TF"}, {"engine", {{"BUY_CALL", {{"logic", "AND"}}}}}};
    // Null in the table means the key is absent, which differs from the empty string in the fourth
    // case.
    if (!c.top.is_null()) record["timeframe"] = c.top;
    if (!c.inside.is_null()) record["engine"]["timeframe"] = c.inside;
    const Json before = record;
    ASSERT_TRUE(m.save("tf", record));
    EXPECT_EQ(record, before);  // the caller's map is left alone
    Json row = stored("tf");
    // The engine's timeframe is read from the stored row and the top-level one through the
    // manager, since both places must agree after a save.
    EXPECT_EQ(row["engine"]["timeframe"], c.expected);
    EXPECT_EQ(m.get("tf").value()["timeframe"], c.expected);
    EXPECT_EQ(m.get_timeframe("tf"), c.expected);
    // Compares in both directions: the warning must appear for the unknown values and must be
    // missing for the others, the silent default to 1h included.
    EXPECT_EQ(cap.contains("[save] Unknown timeframe '" + py_str(c.top) + "', defaulting to '1h'"), c.warns);
  }
}

// A record the check refuses is never stored (it would run as a strategy).
TEST_F(StrategyManagerTest, SaveRefusesWhatTheCheckRefusesAndDefaultsTheMinimumConfidence) {
  struct Case {
    Json engine;
    Json expected;  // null: refused, nothing written
  };
  // Numeric text is stored as a number ("0.75" becomes 0.75) and a missing minimum confidence
  // becomes 0.6. Values outside 0 to 1 are refused here, not clamped as set_active_min_confidence
  // does.
  const Case cases[] = {
      {{{"min_confidence", "0.75"}}, 0.75},
      {{{"conflict_resolution", "WAIT"}}, 0.6},
      {{{"min_confidence", 1.7}}, nullptr},
      {{{"min_confidence", -0.2}}, nullptr},
      {{{"min_confidence", "abc"}}, nullptr},
      {{{"BUY_CALL", {{"logic", "XOR"}}}}, nullptr},
  };
  StrategyManager m;
  for (const Case& c : cases) {
    SCOPED_TRACE(py_str(c.engine));
    // Removes the row of the previous case; otherwise a refused save would find that row and seem
    // to have written one.
    strategies().delete_("conf");
    test::LogCapture cap;
    EXPECT_EQ(m.save("conf", Json{{"name", "Conf"}, {"engine", c.engine}}), !c.expected.is_null());
    if (c.expected.is_null()) {
      EXPECT_TRUE(cap.contains("[save] Refused conf: "));
      EXPECT_FALSE(strategies().get("conf").has_value());
    } else {
      EXPECT_EQ(stored("conf")["engine"]["min_confidence"], c.expected);
    }
  }
  // The engine is valid here, so the missing name alone causes the refusal.
  EXPECT_FALSE(m.save("nameless", Json{{"engine", {{"min_confidence", 0.5}}}}));
  // An empty engine is left to the repository, which takes the flat setting.
  ASSERT_TRUE(m.save("conf", Json{{"name", "Conf"}, {"engine", Json::object()}}));
  EXPECT_EQ(stored("conf")["engine"]["min_confidence"], 0.6);
  // An engine that is not a map fails and writes nothing.
  test::LogCapture cap;
  EXPECT_FALSE(m.save("bad", Json{{"name", "Bad"}, {"engine", Json::array({1})}}));
  EXPECT_FALSE(strategies().get("bad").has_value());
}

// An update checks and normalises what it writes as a save does, but only
// over a stored strategy: a deleted one stays deleted, whatever is written.
TEST_F(StrategyManagerTest, UpdateChecksAsSaveDoesAndNeverBringsBackADeletedStrategy) {
  StrategyManager m;
  ASSERT_TRUE(m.create("Beta").first);
  const Json before = stored("beta");
  // The unknown timeframe 7m is no reason to refuse: it becomes 1h, as in a save, and the rest is
  // written. The engine is replaced by the normalised one, while created_at keeps its first value.
  EXPECT_EQ(m.update("beta", Json{{"name", "Beta 2"}, {"engine", {{"min_confidence", 0.75}}}, {"timeframe", "7m"}}),
            StrategyUpdate::Written);
  const Json after = stored("beta");
  EXPECT_EQ(after["name"], "Beta 2");
  EXPECT_EQ(after["engine"], (Json{{"min_confidence", 0.75}, {"timeframe", "1h"}}));
  EXPECT_EQ(after["created_at"], before["created_at"]);

  test::LogCapture cap;
  EXPECT_EQ(m.update("beta", Json{{"name", "Beta"}, {"engine", {{"min_confidence", 1.7}}}}), StrategyUpdate::Failed);
  EXPECT_TRUE(cap.contains("[update] Refused beta: "));
  EXPECT_EQ(m.update("beta", Json{{"name", "Beta"}, {"engine", Json::array({1})}}), StrategyUpdate::Failed);
  // Both refused updates carried the name "Beta", so finding "Beta 2" shows that neither of them
  // touched the row.
  EXPECT_EQ(stored("beta")["name"], "Beta 2");

  ASSERT_TRUE(m.delete_("beta").first);
  // Absent is kept apart from Failed, so a caller can tell a deleted strategy from a record that
  // was refused or could not be written.
  EXPECT_EQ(m.update("beta", Json{{"name", "Beta 3"}}), StrategyUpdate::Absent);
  EXPECT_FALSE(strategies().get("beta").has_value());
  EXPECT_EQ(m.count(), 1);
}

// The manager refuses a name past the limit itself, before its check and
// write, and says why; 120 characters of any kind are a name.
TEST_F(StrategyManagerTest, SaveRefusesANamePastTheLengthLimit) {
  StrategyManager m;
  // The rupee sign takes three bytes in UTF-8, so this name is 360 bytes but 120 characters. It
  // passes only if the limit counts characters; one more "x" makes 121 and must fail.
  std::string rupees;
  for (int i = 0; i < 120; ++i) rupees += "\u20b9";
  const auto [ok, slug] = m.create("Kept");
  ASSERT_TRUE(ok) << slug;
  for (const std::string& name : {std::string(121, 'n'), rupees + "x", std::string(1000000, 'n')}) {
    test::LogCapture cap;
    // The changed description makes a partial write visible: the refusal has to leave the whole
    // row alone, not just the name.
    EXPECT_FALSE(m.save(slug, Json{{"name", name}, {"description", "changed"}}));
    EXPECT_TRUE(cap.contains("[save] Refused kept: Strategy name is too long (at most 120 characters)"));
    EXPECT_EQ(stored(slug)["name"], "Kept");
    EXPECT_EQ(stored(slug)["description"], "");
    // The same name is tried on a slug that has no row, because a save can also create a strategy
    // and must not do so here.
    EXPECT_FALSE(m.save("fresh", Json{{"name", name}}));
    EXPECT_FALSE(strategies().get("fresh").has_value());
  }
  ASSERT_TRUE(m.save(slug, Json{{"name", rupees}}));
  EXPECT_EQ(stored(slug)["name"], rupees);
}

TEST_F(StrategyManagerTest, AStalePointerIsClearedAndEveryActiveReadGivesItsDefault) {
  StrategyManager m;
  // Writes the pointer straight into the key-value store, so it names a strategy that does not
  // exist, a state activate() refuses to produce.
  ASSERT_TRUE(kv().set("strategy:active_slug", "ghost"));
  test::LogCapture cap;
  EXPECT_EQ(m.get_active_slug(), std::nullopt);
  EXPECT_TRUE(cap.contains("[StrategyManager.get_active_slug] Active slug 'ghost' not found in DB — the strategy was "
                           "deleted. Clearing active slug."));
  EXPECT_EQ(strategies().get_active_slug(), std::nullopt);

  // The pointer is set again before these reads because a read that finds it stale clears it.
  // Without that, the later reads would meet no pointer at all instead of a stale one.
  ASSERT_TRUE(kv().set("strategy:active_slug", "ghost"));
  EXPECT_EQ(m.get_active(), std::nullopt);
  ASSERT_TRUE(kv().set("strategy:active_slug", "ghost"));
  EXPECT_EQ(m.get_active_timeframe(), "1h");
  ASSERT_TRUE(kv().set("strategy:active_slug", "ghost"));
  EXPECT_EQ(m.get_active_engine_config(), Json::object());
  ASSERT_TRUE(kv().set("strategy:active_slug", "ghost"));
  EXPECT_EQ(m.get_active_min_confidence(), 0.6);
  // From here on the pointer is already cleared, so these calls show the defaults for having no
  // active strategy.
  EXPECT_EQ(m.get_active_indicator_params(), Json::object());
  EXPECT_EQ(m.get_active_name(), "None");
  // There is no strategy to hold the value, so nothing can be written and the call reports false.
  EXPECT_FALSE(m.set_active_min_confidence(0.7));
  // With no active strategy every group counts as enabled and conflicts resolve to WAIT.
  EXPECT_EQ(m.get_state_config(),
            (Json{{"conflict_resolution", "WAIT"}, {"min_confidence", 0.6}, {"BUY_CALL_enabled", true},
                  {"BUY_PUT_enabled", true}, {"EXIT_CALL_enabled", true}, {"EXIT_PUT_enabled", true},
                  {"HOLD_enabled", true}}));
}

// A read that fails is not the same as a strategy that is missing. If the two were confused, a
// short database fault would clear the pointer and leave the user without an active strategy.
TEST_F(StrategyManagerTest, AFailedReadKeepsTheActivePointer) {
  StrategyManager m;
  ASSERT_EQ(m.get_active_slug(), "default-strategy");
  // The strategies table cannot be read while it is renamed; the pointer can.
  get_db()->execute("ALTER TABLE strategies RENAME TO strategies_away");
  test::LogCapture cap;
  EXPECT_EQ(m.get_active_slug(), "default-strategy");
  EXPECT_FALSE(cap.contains("Clearing active slug"));
  // A failed read gives the full engine defaults, whereas having no active strategy gives an empty
  // map, as in the stale pointer test.
  EXPECT_EQ(m.get_active_engine_config(), ENGINE_DEFAULTS());
  EXPECT_TRUE(cap.contains("[get_active_engine_config] Failed: "));
  StrategyManager during_outage;  // cannot count: seeds nothing
  get_db()->execute("ALTER TABLE strategies_away RENAME TO strategies");
  EXPECT_EQ(strategies().get_active_slug(), "default-strategy");
  // A count of 1 shows that the manager made during the outage did not take its failed count for
  // an empty table and seed a second default.
  EXPECT_EQ(m.count(), 1);
  EXPECT_EQ(m.get_active_engine_config(), (Json{{"min_confidence", 0.6}, {"timeframe", "1h"}}));
}

TEST_F(StrategyManagerTest, GetDeleteActivateAndDuplicate) {
  StrategyManager m;
  EXPECT_EQ(m.get(""), std::nullopt);
  EXPECT_EQ(m.get("missing"), std::nullopt);
  // At least one strategy has to remain, so deleting the only one is refused with a reason.
  EXPECT_EQ(m.delete_("default-strategy"), (StrategyOutcome{false, "Cannot delete the last strategy"}));

  ASSERT_TRUE(m.create("Beta").first);
  ASSERT_TRUE(m.create("Gamma").first);
  ASSERT_TRUE(m.activate("beta"));
  EXPECT_FALSE(m.activate("nope"));
  EXPECT_EQ(m.get_active_slug(), "beta");
  // Deleting the active strategy moves the pointer to the first remaining one by name, so it does
  // not go stale this way.
  EXPECT_EQ(m.delete_("beta"), (StrategyOutcome{true, "Deleted"}));
  EXPECT_EQ(m.get_active_slug(), "default-strategy");  // "Default Strategy" sorts before "Gamma"

  // Gives the source settings that differ from the defaults, so that the 5m found in the copy can
  // only have come from it.
  ASSERT_TRUE(m.save("gamma", Json{{"name", "Gamma"}, {"timeframe", "5m"}, {"indicators", {{"rsi_length", 9}}}}));
  auto dup = m.duplicate("gamma", "Gamma Copy");
  EXPECT_EQ(dup, (StrategyOutcome{true, "gamma-copy"}));
  EXPECT_EQ(m.get_timeframe("gamma-copy"), "5m");
  EXPECT_EQ(m.duplicate("", "x"), (StrategyOutcome{false, "Source slug is empty"}));

  // An argument of nullopt leaves the field as it is: the name stays "Gamma" and only the
  // description changes.
  EXPECT_TRUE(m.update_meta("gamma", std::nullopt, std::string("notes")));
  EXPECT_EQ(stored("gamma")["name"], "Gamma");
  EXPECT_EQ(stored("gamma")["description"], "notes");

  ASSERT_TRUE(m.activate("gamma"));
  EXPECT_EQ(m.get_active_indicator_params(), (Json{{"rsi_length", 9}}));
  EXPECT_EQ(m.get_active_name(), "Gamma");
  // This setter clamps a number to the range, so 1.4 is stored as 1.0, where a save with 1.7 is
  // refused. Text that is not a number is still rejected and leaves the value alone.
  EXPECT_TRUE(m.set_active_min_confidence(1.4));
  EXPECT_EQ(m.get_active_min_confidence(), 1.0);
  EXPECT_FALSE(m.set_active_min_confidence("high"));
  EXPECT_EQ(m.get_active_timeframe(), "5m");
}

TEST_F(StrategyManagerTest, RuleWeightsStateConfigAndStatistics) {
  StrategyManager m;
  // The seeded engine holds no groups, yet all 5 count as enabled, because a group is off only
  // when it says so. With no rules the average weight is 0.0, not a division by zero.
  EXPECT_EQ(m.get_statistics(),
            (Json{{"total_rules", 0}, {"unique_indicators", 0}, {"enabled_groups", 5}, {"total_groups", 5},
                  {"total_weight", 0.0}, {"avg_weight", 0.0}, {"min_confidence", 0.6}, {"timeframe", "1h"}}));
  EXPECT_EQ(m.get_rule_weights(), (Json{{"BUY_CALL", Json::array()}, {"BUY_PUT", Json::array()},
                                        {"EXIT_CALL", Json::array()}, {"EXIT_PUT", Json::array()},
                                        {"HOLD", Json::array()}}));
  // An unknown slug gives an empty map, which differs from a strategy without rules, where each
  // group has an empty list.
  EXPECT_EQ(m.get_rule_weights("missing"), Json::object());

  // Chosen so that each figure in the statistics has a trap: RSI is written in two cases, one rule
  // compares a column and not an indicator, and one group is disabled but still holds a rule.
  Json engine{{"BUY_CALL",
               {{"logic", "AND"},
                {"enabled", true},
                {"rules",
                 {rule_of(indicator("RSI"), ">", scalar_of(55), 2.0), rule_of(indicator("rsi"), "<", indicator("ema"))}}}},
              {"BUY_PUT", {{"enabled", false}, {"rules", {rule_of(column_of("close"), ">", scalar_of(1), 1.25)}}}},
              {"conflict_resolution", "PRIORITY"},
              {"min_confidence", 0.7}};
  ASSERT_TRUE(m.save("rich", Json{{"name", "Rich"}, {"engine", engine}, {"timeframe", "15m"}}));
  EXPECT_EQ(m.get_rule_weights("rich"),
            (Json{{"BUY_CALL", {2.0, 1.0}}, {"BUY_PUT", {1.25}}, {"EXIT_CALL", Json::array()},
                  {"EXIT_PUT", Json::array()}, {"HOLD", Json::array()}}));
  // The weights 2.0, 1.0 and 1.25 add up to 4.25, and 4.25 / 3 = 1.4167 is rounded to 1.42. RSI
  // and rsi are one indicator, ema the second. The disabled BUY_PUT lowers the enabled groups to
  // 4, but its rule still counts in the totals.
  EXPECT_EQ(m.get_statistics("rich"),
            (Json{{"total_rules", 3}, {"unique_indicators", 2}, {"enabled_groups", 4}, {"total_groups", 5},
                  {"total_weight", 4.25}, {"avg_weight", 1.42}, {"min_confidence", 0.7}, {"timeframe", "15m"}}));
  ASSERT_TRUE(m.activate("rich"));
  Json state = m.get_state_config();
  EXPECT_EQ(state["conflict_resolution"], "PRIORITY");
  EXPECT_EQ(state["min_confidence"], 0.7);
  EXPECT_EQ(state["BUY_PUT_enabled"], false);
  EXPECT_EQ(state["HOLD_enabled"], true);

  engine["BUY_PUT"]["rules"][0]["weight"] = "heavy";
  // Goes to the repository directly, because the manager's own save would refuse a weight that is
  // text.
  ASSERT_TRUE(strategies().update_engine("rich", engine));
  // One bad weight empties the whole answer, the good groups included, whereas the statistics go
  // on with a substitute.
  EXPECT_EQ(m.get_rule_weights("rich"), Json::object());
  EXPECT_EQ(m.get_statistics("rich")["total_weight"], 4.0);  // the bad weight counts 1.0
  EXPECT_EQ(m.get_statistics("missing"), Json::object());

  // The bounds of a "between" rule are right sides too.
  Json bounds{{"HOLD", {{"rules", {rule_of(indicator("rsi"), "between", Json::array({indicator("sma"), indicator("EMA")}))}}}}};
  // The three are rsi on the left and sma and EMA from the two bounds.
  ASSERT_TRUE(m.save("bounds", Json{{"name", "Bounds"}, {"engine", bounds}}));
  EXPECT_EQ(m.get_statistics("bounds")["unique_indicators"], 3);
}

Json derived_of(const char* expression, Json params = Json::object()) {
  return Json{{"type", "derived"}, {"expression", expression}, {"params", std::move(params)}};
}

// Puts all rules of a preset group together into one engine group, so a preset that uses an
// unknown column, operator or expression fails here, and new presets are covered without any
// change.
TEST(StrategyValidationTest, AStrategyOfEveryPresetIsValid) {
  Json engine = Json::object();
  for (const auto& [group, presets] : PRESETS().items()) {
    Json rules = Json::array();
    for (const auto& preset : presets)
      for (const auto& rule : preset["rules"]) rules.push_back(rule);
    engine[group] = Json{{"logic", "AND"}, {"enabled", true}, {"rules", rules}};
  }
  auto [valid, messages] = StrategyManager::validate_strategy(Json{{"name", "Everything"}, {"engine", engine}});
  EXPECT_TRUE(valid);
  EXPECT_EQ(messages, std::vector<std::string>{});
}

TEST(StrategyValidationTest, EveryMessage) {
  struct Case {
    const char* what;
    Json record;
    std::vector<std::string> messages;
  };
  // Wraps one rule as rule 0 of BUY_CALL, which is why the expected messages share the prefix r0.
  // Nothing else in the record can add a message.
  auto with_rule = [](Json rule) {
    return Json{{"name", "S"}, {"engine", {{"BUY_CALL", {{"logic", "AND"}, {"rules", Json::array({rule})}}}}}};
  };
  const Json good = rule_of(column_of("Close"), ">", scalar_of(30), 12);
  const std::string r0 = "BUY_CALL rule 0: ";
  // Lists are compared whole, so order and number of messages count. Checking goes on after the
  // first fault: a missing side reports both the missing key and its empty type. Numbers are shown
  // as floating values, so 2 reads as 2.0. Expression positions count from 1, and "abs(close -
  // open) *" has 19 characters, so the value missing after it is reported at 20.
  const Case cases[] = {
      {"empty", Json::object(), {"Strategy is empty"}},
      {"null", nullptr, {"Strategy is empty"}},
      {"valid, heavy weight and capital column", with_rule(good), {}},
      {"no name", Json{{"engine", Json::object()}}, {"Strategy name is required"}},
      {"confidence text", Json{{"name", "S"}, {"engine", {{"min_confidence", "abc"}}}},
       {"Invalid min confidence value: abc"}},
      {"confidence range", Json{{"name", "S"}, {"engine", {{"min_confidence", 1.5}}}},
       {"Min confidence must be between 0.0 and 1.0, got 1.5"}},
      {"confidence whole", Json{{"name", "S"}, {"engine", {{"min_confidence", 2}}}},
       {"Min confidence must be between 0.0 and 1.0, got 2.0"}},
      {"logic", Json{{"name", "S"}, {"engine", {{"HOLD", {{"logic", "XOR"}}}}}},
       {"HOLD: Invalid logic 'XOR', must be AND/OR"}},
      {"no lhs", with_rule(rule_of(nullptr, ">", scalar_of(30))), {r0 + "Missing LHS", r0 + "Invalid LHS type ''"}},
      {"no op", with_rule(rule_of(column_of("close"), nullptr, scalar_of(30))), {r0 + "Missing operator"}},
      {"no rhs", with_rule(rule_of(column_of("close"), ">", nullptr)), {r0 + "Missing RHS", r0 + "Invalid RHS type ''"}},
      {"operator", with_rule(rule_of(column_of("close"), "=>", scalar_of(1))), {r0 + "Invalid operator '=>'"}},
      {"weight zero", with_rule(rule_of(column_of("close"), ">", scalar_of(1), 0)), {r0 + "Weight must be positive, got 0.0"}},
      {"weight text", with_rule(rule_of(column_of("close"), ">", scalar_of(1), "x")), {r0 + "Invalid weight value 'x'"}},
      {"side type", with_rule(rule_of(Json{{"type", "formula"}}, ">", scalar_of(1))), {r0 + "Invalid LHS type 'formula'"}},
      {"indicator empty", with_rule(rule_of(indicator(""), ">", scalar_of(1))),
       {r0 + "LHS type='indicator' but 'indicator' key is missing or empty"}},
      {"scalar without value", with_rule(rule_of(column_of("close"), ">", Json{{"type", "scalar"}})),
       {r0 + "RHS type='scalar' but 'value' key is missing"}},
      {"scalar text", with_rule(rule_of(column_of("close"), ">", scalar_of("abc"))),
       {r0 + "RHS scalar 'value' is not numeric: 'abc'"}},
      {"scalar numeric text", with_rule(rule_of(column_of("close"), ">", scalar_of("12.5"))), {}},
      {"column empty", with_rule(rule_of(Json{{"type", "column"}}, ">", scalar_of(1))),
       {r0 + "LHS type='column' but 'column' key is missing or empty"}},
      {"column unknown", with_rule(rule_of(column_of("vwap"), ">", scalar_of(1))),
       {r0 + "LHS column 'vwap' is not a known OHLCV column"}},
      {"price averages", with_rule(rule_of(column_of("hl2"), ">", column_of("OHLC4"))), {}},
      {"between two bounds", with_rule(rule_of(column_of("hlc3"), "between", Json::array({scalar_of(1), indicator("ema")}))),
       {}},
      {"between bounds checked", with_rule(rule_of(column_of("close"), "between", Json::array({scalar_of("x"), column_of("")}))),
       {r0 + "RHS lower scalar 'value' is not numeric: 'x'",
        r0 + "RHS upper type='column' but 'column' key is missing or empty"}},
      {"between one bound", with_rule(rule_of(column_of("close"), "between", scalar_of(1))),
       {r0 + "Invalid operator 'between'"}},
      {"between three bounds", with_rule(rule_of(column_of("close"), "between", Json::array({scalar_of(1), scalar_of(2), scalar_of(3)}))),
       {r0 + "Invalid operator 'between'",
        r0 + "Validation error: RHS is not a map: [{'type': 'scalar', 'value': 1}, {'type': 'scalar', 'value': 2}, "
             "{'type': 'scalar', 'value': 3}]"}},
      {"two bounds on another operator", with_rule(rule_of(column_of("close"), ">", Json::array({scalar_of(1), scalar_of(2)}))),
       {r0 + "Validation error: RHS is not a map: [{'type': 'scalar', 'value': 1}, {'type': 'scalar', 'value': 2}]"}},
      {"derived", with_rule(rule_of(derived_of("low.rolling(5).min() * k", {{"k", 2}}), "<", column_of("low"))), {}},
      {"derived unknown name", with_rule(rule_of(column_of("close"), ">", derived_of("closed.shift(1)"))),
       {r0 + "RHS Invalid expression at 1: unknown name 'closed'"}},
      {"derived open parenthesis", with_rule(rule_of(derived_of("(high - low"), ">", scalar_of(1))),
       {r0 + "LHS Invalid expression at 1: '(' is never closed"}},
      {"derived trailing operator", with_rule(rule_of(derived_of("abs(close - open) *"), ">", scalar_of(1))),
       {r0 + "LHS Invalid expression at 20: expected a value after '*'"}},
      {"derived without expression", with_rule(rule_of(Json{{"type", "derived"}}, ">", scalar_of(1))),
       {r0 + "LHS type='derived' but 'expression' key is missing or empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [valid, messages] = StrategyManager::validate_strategy(c.record);
    EXPECT_EQ(messages, c.messages);
    // A record is valid exactly when there are no messages; a remark that should not block a
    // strategy therefore goes to the log.
    EXPECT_EQ(valid, c.messages.empty());
  }
  // The capture starts after the loop, so the line can only come from the call below. A weight of
  // 12 is accepted and produces this log line instead of a message.
  test::LogCapture cap;
  StrategyManager::validate_strategy(with_rule(good));
  EXPECT_TRUE(cap.contains("[_validate_rule] BUY_CALL rule 0: weight is unusually large (12.0) — this is allowed but "
                           "may dominate confidence scoring"));
}

TEST_F(StrategyManagerTest, ContextPutsThePreviousStrategyBackAlsoOnAnException) {
  StrategyManager m;
  ASSERT_TRUE(m.create("Other").first);
  // The context notes the active slug when it is made and activates it again in its destructor,
  // which runs while the exception leaves the block. The exception itself must still reach the
  // caller, so the pointer is checked after the throw.
  EXPECT_THROW(
      {
        StrategyContext ctx(m);
        EXPECT_EQ(ctx.previous_slug(), "default-strategy");
        ASSERT_TRUE(ctx.manager().activate("other"));
        throw std::runtime_error("backtest failed");
      },
      std::runtime_error);
  EXPECT_EQ(m.get_active_slug(), "default-strategy");
}

// Every path that reads a stored strategy and writes it back writes over the
// stored row only: a strategy deleted before the read, or between the read and
// the write, stays deleted, and the caller is told nothing was written.
TEST_F(StrategyManagerTest, AStrategyDeletedBeforeASaveWritesItIsNotMadeAgain) {
  // The two moments reach different guards: with the row already gone the read finds nothing,
  // while a deletion after the read can be noticed only by the write itself.
  enum class Deleted { BeforeTheCall, BetweenReadAndWrite };
  struct Case {
    const char* what;
    Deleted when;
    std::function<bool(DynamicSignalEngine&)> save;
    std::vector<std::string> told;  // logged at WARNING or above
  };
  // Deleted before the call, the engine's save stops at the read, so no line comes from
  // StrategyCRUD.update. Deleted in between, the update finds no row and logs that first, then the
  // caller reports it in its own words.
  const Case cases[] = {
      {"the rule engine's config save",
       Deleted::BeforeTheCall,
       [](DynamicSignalEngine& e) { return e.save_to_strategy(); },
       {"Strategy not found: doomed"}},
      {"the rule engine's config save",
       Deleted::BetweenReadAndWrite,
       [](DynamicSignalEngine& e) { return e.save_to_strategy(); },
       {"[StrategyCRUD.update] No strategy doomed: nothing written", "Strategy not found: doomed"}},
      {"the active strategy's minimum confidence",
       Deleted::BetweenReadAndWrite,
       [](DynamicSignalEngine&) { return strategy_manager().set_active_min_confidence(0.7); },
       {"[StrategyCRUD.update] No strategy doomed: nothing written",
        "[set_active_min_confidence] Strategy doomed no longer exists: nothing written"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.when == Deleted::BeforeTheCall ? ", deleted before" : ", deleted between"));
    // Uses the process-wide manager and not a local one, because the rule engine is given only a
    // slug and saves through that manager; a hook on another instance would not be reached.
    StrategyManager& m = strategy_manager();
    ASSERT_TRUE(m.create("Doomed").first);
    ASSERT_TRUE(m.activate("doomed"));
    // The engine is built while the strategy still exists, so it holds a loaded configuration that
    // a careless save could write back as a new row.
    DynamicSignalEngine engine(std::string("doomed"));
    ASSERT_EQ(engine.strategy_slug(), "doomed");
    const Json other_before = stored("default-strategy");
    if (c.when == Deleted::BeforeTheCall) {
      ASSERT_TRUE(m.delete_("doomed").first);
    } else {
      // The hook runs between reading and writing, which places the deletion there every time
      // without threads or timing. It acts only on "doomed", so writes to other strategies pass
      // through.
      m.set_write_hook(
          [&m](const std::string& slug) {
            if (slug == "doomed") {
              ASSERT_TRUE(m.delete_(slug).first);
            }
          },
          test::reset_key());
    }
    // Capturing starts after the setup, which keeps the log lines of creating and deleting out of
    // the comparison.
    test::LogCapture cap;
    EXPECT_FALSE(c.save(engine));
    // The manager outlives this case, so a hook left in place would still act when the next case
    // creates and saves "doomed".
    m.set_write_hook(nullptr, test::reset_key());

    EXPECT_FALSE(strategies().get("doomed").has_value());
    EXPECT_EQ(m.count(), 1);
    // Deleting the active strategy makes the default one active, so a save that looked up the
    // active slug again would land there. Its engine must be the same as before.
    EXPECT_EQ(stored("default-strategy")["engine"], other_before["engine"]);
    EXPECT_EQ(m.get_active_slug(), "default-strategy");
    const auto warned = cap.messages(LogLevel::Warning);
    for (const std::string& line : c.told) {
      // Looks for each line as a part of a message, so other warnings may occur as well.
      EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const std::string& text) {
        return text.find(line) != std::string::npos;
      })) << line;
    }
  }
}

// The engine is given nothing but a slug and still finds what was saved through
// strategy_manager(), so both work on the same storage.
TEST_F(StrategyManagerTest, ProcessWideManagerIsLazyAndServesTheRuleEngine) {
  auto store = process_strategy_store();  // no database work yet
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(&get_strategy_manager(), &strategy_manager());
  Json engine{{"BUY_CALL", {{"logic", "OR"}, {"rules", {rule_of(column_of("close"), ">", scalar_of(0))}}}},
              {"min_confidence", 0.8}};
  ASSERT_TRUE(strategy_manager().save("lazy", Json{{"name", "Lazy"}, {"engine", engine}}));
  DynamicSignalEngine dse(std::string("lazy"));
  EXPECT_EQ(dse.get_logic("BUY_CALL"), "OR");
  EXPECT_EQ(dse.min_confidence(), 0.8);
  // The row exists this time, so the save the deletion cases saw refused goes through.
  EXPECT_TRUE(dse.save_to_strategy());
  // No timeframe was given at the start: the manager's save filled in 1h, and the engine's
  // write-back must not lose it.
  EXPECT_EQ(stored("lazy")["engine"]["timeframe"], "1h");
}

}  // namespace
}  // namespace kestrelvane
