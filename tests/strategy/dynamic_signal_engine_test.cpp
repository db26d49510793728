/*
 * Tests the signal engine from construction to cleanup, together with the free evaluation function
 * it shares a configuration type with. A test usually loads groups of rules from a JSON map,
 * evaluates a small frame of closes, and reads back the result, the log and the cache of indicator
 * values. The in-memory store stands in for saved strategies, and the fake indicator table gives
 * values that can be worked out by hand and counts its computations. A log capture has to exist
 * before the call whose message it checks, so it is often declared first.
 */
#include "strategy/dynamic_signal_engine.h"

#include <gtest/gtest.h>

#include <map>

#include "strategy/fake_resolver.h"
#include "strategy/rule_evaluation.h"
#include "strategy/rule_fixtures.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::column;
using test::fail;
using test::frame_of;
using test::group;
using test::pass;
using test::rule;
using test::scalar;

// Keeps the records in a public map, so a test can seed strategies before the engine is built and
// look at what a save left behind. Lookups return a copy, so changing a fetched record does not
// change the stored one.
class FakeStore final : public StrategyRecordStore {
 public:
  std::map<std::string, Json> records;
  // Set to false to make a write to an existing slug report Failed and leave its record as it was.
  bool save_result = true;
  int saves = 0;

  std::optional<Json> get(const std::string& slug) override {
    auto it = records.find(slug);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  // Replaces existing records only and never inserts one. The slug is looked up before the
  // save_result switch, so an unknown slug gives Absent even while saves are set to fail.
  StrategyUpdate update(const std::string& slug, const Json& record) override {
    ++saves;
    auto it = records.find(slug);
    if (it == records.end()) return StrategyUpdate::Absent;
    if (!save_result) return StrategyUpdate::Failed;
    it->second = record;
    return StrategyUpdate::Written;
  }
};

// Builds an engine with no slug, a lower-case conflict mode and a fake table of its own, so
// computation counts are not shared between engines.
DynamicSignalEngine bare_engine(std::shared_ptr<StrategyRecordStore> store = nullptr) {
  return DynamicSignalEngine(std::nullopt, "wait", std::move(store), std::make_shared<test::FakeResolver>());
}

TEST(DynamicSignalEngineTest, BuiltWithDefaults) {
  test::LogCapture cap;
  DynamicSignalEngine engine(std::nullopt, "priority", nullptr, nullptr);
  EXPECT_TRUE(cap.contains("DynamicSignalEngine initialized with defaults (no strategy)"));
  // The mode was passed as "priority"; it is kept in upper case.
  EXPECT_EQ(engine.conflict_resolution(), "PRIORITY");
  EXPECT_EQ(engine.min_confidence(), 0.6);
  EXPECT_FALSE(engine.strategy_slug());
  // One entry for each of the five signal groups. The conflict mode and the minimum confidence are
  // not part of this map.
  EXPECT_EQ(engine.to_dict().size(), 5u);
  EXPECT_EQ(engine.get_logic(OptionSignal::HOLD), "AND");
  // There is no cache until an evaluation has run, so callers must be ready for null.
  EXPECT_EQ(engine.last_cache(), nullptr);
}

TEST(DynamicSignalEngineTest, FromDictReplacesEverything) {
  DynamicSignalEngine engine = bare_engine();
  engine.from_dict(Json{{"BUY_CALL", group("AND", {pass(2.0)})}, {"HOLD", group("OR", {pass()})},
                        {"conflict_resolution", "PRIORITY"}, {"min_confidence", 0.9}});
  // The second map names only the confidence. All else the first one set must go back to its
  // default: the rules of both groups, HOLD's OR to AND, and PRIORITY to WAIT. A load that merged
  // would keep them.
  engine.from_dict(Json{{"min_confidence", 0.7}});
  for (OptionSignal g : SIGNAL_GROUPS) {
    EXPECT_TRUE(engine.get_rules(g).empty());
    EXPECT_EQ(engine.get_logic(g), "AND");
  }
  EXPECT_EQ(engine.conflict_resolution(), "WAIT");
  EXPECT_EQ(engine.min_confidence(), 0.7);

  // Something that is not a map changes nothing.
  test::LogCapture cap;
  engine.from_dict(Json("text"));
  EXPECT_TRUE(cap.contains("from_dict expected dict, got str"));
  EXPECT_EQ(engine.min_confidence(), 0.7);
}

TEST(DynamicSignalEngineTest, ARuleNoFrameCanEvaluateIsLoggedOnceWhenLoaded) {
  DynamicSignalEngine engine = bare_engine();
  test::LogCapture cap;
  // The passing rule takes index 0, which is why the message names rule 1. The rule's text shows
  // the indicator in upper case, while the reason quotes it as it was written.
  engine.from_dict(Json{{"BUY_CALL", group("AND", {pass(), rule(Json{{"type", "indicator"}, {"indicator", "emaa"}}, ">",
                                                                 scalar(1))})}});
  // Three evaluations after the load must add no further message; a warning per bar would flood
  // the log in a live run.
  for (int bar = 0; bar < 3; ++bar) engine.evaluate(test::frame_of({1, 2, 3, 4}));
  EXPECT_EQ(cap.count("Rule cannot be evaluated: BUY_CALL rule 1 (EMAA > 1): unknown indicator 'emaa'"), 1u);
}

TEST(DynamicSignalEngineTest, EditingOperations) {
  DynamicSignalEngine engine = bare_engine();
  test::LogCapture cap;
  // The weight is taken out so that the same rule can show two things: an added rule gets 1.0, and
  // a replacing rule inherits.
  Json no_weight = rule(column(), ">", scalar(100));
  no_weight.erase("weight");

  EXPECT_TRUE(engine.add_rule(OptionSignal::BUY_CALL, no_weight));
  EXPECT_EQ(engine.get_rules("BUY_CALL")[0]["weight"], 1.0);
  EXPECT_TRUE(engine.add_rule("BUY_CALL", rule(column(), "<", scalar(200), 2.0)));
  // Group names are matched by exact case, so the lower-case name finds no group and nothing is
  // added.
  EXPECT_FALSE(engine.add_rule("buy_call", pass()));
  EXPECT_TRUE(cap.contains("Signal buy_call not found in config"));
  // WAIT is a signal but not a group that holds rules, so it cannot be given any.
  EXPECT_FALSE(engine.add_rule(OptionSignal::WAIT, pass()));
  EXPECT_FALSE(engine.add_rule("BUY_CALL", Json(nullptr)));
  // A weight of 1.0 is left out of the text; others are appended with one decimal. The list also
  // proves that the three refused additions left nothing behind.
  EXPECT_EQ(engine.rule_descriptions("BUY_CALL"), (std::vector<std::string>{"CLOSE > 100", "CLOSE < 200 (w=2.0)"}));

  // A replacement without a weight keeps the replaced rule's weight.
  EXPECT_TRUE(engine.update_rule("BUY_CALL", 1, no_weight));
  EXPECT_EQ(engine.get_rule_weight("BUY_CALL", 1), 2.0);
  // Two rules hold the indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_FALSE(engine.update_rule("BUY_CALL", 2, pass()));
  // An empty map is refused as a rule even though the index is valid.
  EXPECT_FALSE(engine.update_rule("BUY_CALL", 0, Json::object()));

  // One index below the range and one just past it. Edits answer false and leave the list alone,
  // while reading a weight falls back to 1.0 rather than failing.
  for (long long bad : {-1LL, 2LL}) {
    EXPECT_FALSE(engine.remove_rule("BUY_CALL", bad));
    EXPECT_FALSE(engine.set_rule_weight("BUY_CALL", bad, 3.0));
    EXPECT_EQ(engine.get_rule_weight("BUY_CALL", bad), 1.0);
  }
  EXPECT_EQ(engine.get_rules("BUY_CALL").size(), 2u);
  // A string that reads as a number is accepted as a weight. One that does not is refused with a
  // log entry, and the earlier 2.5 stays.
  EXPECT_TRUE(engine.set_rule_weight("BUY_CALL", 0, "2.5"));
  EXPECT_EQ(engine.get_rule_weight("BUY_CALL", 0), 2.5);
  EXPECT_FALSE(engine.set_rule_weight("BUY_CALL", 0, "heavy"));
  EXPECT_TRUE(cap.contains("[set_rule_weight] Failed for BUY_CALL: "));
  EXPECT_EQ(engine.get_rule_weight("BUY_CALL", 0), 2.5);
  EXPECT_TRUE(engine.remove_rule("BUY_CALL", 0));
  // Removing index 0 moves the other rule down to it. Its text shows both the replaced condition
  // and the weight of 2.0 it took over.
  EXPECT_EQ(engine.rule_descriptions("BUY_CALL"), (std::vector<std::string>{"CLOSE > 100 (w=2.0)"}));

  engine.set_logic("HOLD", "or");
  EXPECT_EQ(engine.get_logic("HOLD"), "OR");
  // The setter takes AND or OR in either case and ignores XOR, so the group keeps the OR set just
  // before. Loading from a map is more lenient and does keep XOR.
  engine.set_logic("HOLD", "XOR");
  EXPECT_EQ(engine.get_logic("HOLD"), "OR");
  engine.set_enabled(OptionSignal::HOLD, false);
  EXPECT_FALSE(engine.is_enabled("HOLD"));
  // Reading an unknown group gives the defaults of an empty one: enabled, AND and no rules.
  EXPECT_TRUE(engine.is_enabled("NOPE"));
  EXPECT_EQ(engine.get_logic("NOPE"), "AND");
  EXPECT_TRUE(engine.get_rules("NOPE").empty());

  // A stored weight that is not a number reads as the safe 1.0.
  engine.from_dict(Json{{"EXIT_PUT", group("AND", {Json{{"lhs", column()}, {"weight", "x"}}})}});
  EXPECT_EQ(engine.get_rule_weight("EXIT_PUT", 0), 1.0);
  EXPECT_TRUE(cap.contains("[get_rule_weight] Failed for EXIT_PUT: "));
}

TEST(DynamicSignalEngineTest, XorLogicActsAsOr) {
  DynamicSignalEngine engine = bare_engine();
  engine.from_dict(Json{{"BUY_CALL", group("xor", {pass(), fail()})}});
  EXPECT_EQ(engine.get_logic("BUY_CALL"), "XOR");
  // One rule passes and one fails. AND would not fire here, so the raw flag shows that the stored
  // XOR is evaluated as OR.
  SignalResult r = engine.evaluate(frame_of({1, 2, 3}));
  EXPECT_TRUE(r.raw_fired()["BUY_CALL"].get<bool>());
}

TEST(DynamicSignalEngineTest, LoadAndSaveThroughTheStore) {
  auto store = std::make_shared<FakeStore>();
  store->records["trend"] = Json{{"slug", "trend"}, {"name", "Trend"}, {"engine", {{"BUY_PUT", group("OR", {pass()})},
                                                                                    {"min_confidence", 0.5},
                                                                                    {"timeframe", "5m"}}}};
  store->records["empty"] = Json{{"slug", "empty"}, {"engine", Json::object()}};
  test::LogCapture cap;

  // With both a slug and a store, the constructor loads the strategy itself; no separate load call
  // is needed before the checks below.
  DynamicSignalEngine engine(std::string("trend"), "WAIT", store, nullptr);
  EXPECT_EQ(engine.strategy_slug(), "trend");
  EXPECT_EQ(engine.get_logic("BUY_PUT"), "OR");
  EXPECT_EQ(engine.min_confidence(), 0.5);
  EXPECT_TRUE(cap.contains("Dynamic signal config loaded from strategy: trend"));

  // An empty engine map: false, the defaults, the slug unchanged.
  EXPECT_FALSE(engine.load_from_strategy("empty"));
  EXPECT_TRUE(cap.contains("No engine config found for strategy empty, using defaults"));
  EXPECT_EQ(engine.strategy_slug(), "trend");
  EXPECT_TRUE(engine.get_rules("BUY_PUT").empty());
  EXPECT_EQ(engine.min_confidence(), 0.6);

  EXPECT_FALSE(engine.load_from_strategy("gone"));
  EXPECT_TRUE(cap.contains("Strategy not found: gone"));
  // The failed loads left the slug at "trend", so a call without an argument finds that record
  // again and brings back its groups.
  EXPECT_TRUE(engine.load_from_strategy());  // its own slug

  engine.add_rule("HOLD", pass(1.5));
  // This load replaces the whole configuration, including the rule added just above and the
  // BUY_PUT group from the store. What gets saved below is therefore this map alone.
  engine.from_dict(Json{{"HOLD", group("AND", {pass(1.5)})}, {"conflict_resolution", "priority"}, {"min_confidence", 0.8}});
  EXPECT_TRUE(engine.save_to_strategy());
  const Json& saved = store->records["trend"];
  // The record is written back whole, so the name surviving shows that a save changes the engine
  // part and carries the other fields over.
  EXPECT_EQ(saved["name"], "Trend");
  EXPECT_EQ(saved["engine"]["HOLD"]["rules"][0]["weight"], 1.5);
  // The conflict mode and the confidence are saved inside the engine map next to the groups,
  // although to_dict leaves them out. Without this a reload would lose them.
  EXPECT_EQ(saved["engine"]["conflict_resolution"], "PRIORITY");
  EXPECT_EQ(saved["engine"]["min_confidence"], 0.8);
  EXPECT_TRUE(cap.contains("Dynamic signal config saved to strategy: trend"));

  // From here the store answers Failed for "trend" and Absent for "gone"; the engine turns both
  // into false.
  store->save_result = false;
  EXPECT_FALSE(engine.save_to_strategy("trend"));
  EXPECT_TRUE(cap.contains("Failed to save config to strategy: trend"));
  EXPECT_FALSE(engine.save_to_strategy("gone"));

  // A slug alone is not enough: without a store both directions fail and log the reason, with no
  // access through the null pointer.
  DynamicSignalEngine storeless(std::string("trend"), "WAIT", nullptr, nullptr);
  EXPECT_FALSE(storeless.load_from_strategy());
  EXPECT_FALSE(storeless.save_to_strategy());
  EXPECT_TRUE(cap.contains("No strategy slug or manager available"));
}

TEST(DynamicSignalEngineTest, CleanupEmptiesAndIsIdempotent) {
  auto store = std::make_shared<FakeStore>();
  store->records["s"] = Json{{"engine", {{"BUY_CALL", group("AND", {pass()})}}}};
  DynamicSignalEngine engine(std::string("s"), "WAIT", store, nullptr);
  // BUY_CALL is the only group with a rule. Once it is disabled nothing is left to evaluate, and
  // the result is marked unavailable.
  engine.set_enabled("BUY_CALL", false);
  EXPECT_TRUE(engine.evaluate(frame_of({1, 2})).to_json()["available"] == false);
  engine.set_enabled("BUY_CALL", true);
  EXPECT_TRUE(engine.evaluate(frame_of({1, 2})).available);
  // The evaluation just made must have left a cache, or the null check after cleanup would prove
  // nothing.
  ASSERT_NE(engine.last_cache(), nullptr);

  test::LogCapture cap;
  engine.cleanup();
  // A second call must be harmless. It still logs, hence the count of two.
  engine.cleanup();
  EXPECT_EQ(cap.count("[DynamicSignalEngine] Cleanup completed"), 2u);
  EXPECT_EQ(engine.last_cache(), nullptr);
  // After cleanup the map is empty, not the five default groups a new engine would give.
  EXPECT_TRUE(engine.to_dict().empty());
  for (OptionSignal g : SIGNAL_GROUPS) {
    EXPECT_TRUE(engine.is_enabled(g));
    EXPECT_TRUE(engine.get_rules(g).empty());
  }
  // A cleaned-up engine refuses edits, evaluation, loading and saving, even though the store still
  // holds "s".
  EXPECT_FALSE(engine.add_rule("BUY_CALL", pass()));
  EXPECT_FALSE(engine.evaluate(frame_of({1, 2, 3})).available);
  EXPECT_FALSE(engine.load_from_strategy("s"));
  EXPECT_FALSE(engine.save_to_strategy("s"));
  // Loading a map is the way back: even an empty one sets up the five default groups again.
  engine.from_dict(Json::object());
  EXPECT_EQ(engine.to_dict().size(), 5u);
}

TEST(DynamicSignalEngineTest, IndicatorSidesShareOneComputation) {
  auto resolver = std::make_shared<test::FakeResolver>();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
  // The name is given in upper case and the length is left out, so the cache keys below show the
  // name in lower case and the table's default length of 3 filled in.
  const Json avg{{"indicator", "AVG"}};
  Json avg_prev = avg;
  avg_prev["shift"] = 1;
  engine.from_dict(Json{{"BUY_CALL", group("AND", {rule(avg, ">", avg_prev), rule(column(), ">", avg)})},
                        {"HOLD", group("AND", {rule(avg, ">", scalar(0))})}});
  SignalResult r = engine.evaluate(frame_of({10, 20, 30, 40, 50}));

  // Four sides use the average, at shifts 0 and 1 and in two groups. The shift is applied to the
  // finished series, so one computation serves them all.
  EXPECT_EQ(resolver->computations.load(), 1);
  // BUY_CALL holds because 40 > 30 and 50 > 40. HOLD holds as well (40 > 0), yet the entry signal
  // is the one reported.
  EXPECT_EQ(r.signal_value, "BUY_CALL");
  // The averages of three closes are 20, 30 and 40 from the third bar on. Shift 0 therefore reads
  // last 40 and previous 30, and shift 1 reads 30 and 20. The key is made of the name, the merged
  // parameters, the shift and the chosen output.
  EXPECT_EQ(r.indicator_values().dump(),
            R"({"avg_{\"length\": 3}_0_default":{"last":40.0,"prev":30.0},)"
            R"("avg_{\"length\": 3}_1_default":{"last":30.0,"prev":20.0}})");
  // The shifted side compares the value one bar earlier.
  EXPECT_EQ(r.rule_results()["BUY_CALL"][0]["rhs_value"], 30.0);
  EXPECT_EQ(r.rule_results()["BUY_CALL"][0]["rule"], "AVG > AVG[1]");

  auto cache = engine.last_cache();
  ASSERT_NE(cache, nullptr);
  // One base entry with the computed outputs and one side entry for each of the two shifts. The
  // base comes first because the sides are taken from it.
  ASSERT_EQ(cache->size(), 3u);
  EXPECT_EQ(cache->entries()[0].key(), R"(__norm_avg_{"length": 3})");
  EXPECT_FALSE(cache->entries()[0].is_side);
}

// The same indicator table with another default length for "avg".
class TwoBarAverages final : public IndicatorResolver {
 public:
  // The inner table has already filled in 3, so the length is overwritten, but only when the
  // caller gave none; an explicit length still wins. The computation then follows the merged value
  // without any change of its own.
  Json merged_parameters(std::string_view name, const Json& params) const override {
    Json merged = table_.merged_parameters(name, params);
    if (name == "avg" && !(params.is_object() && params.contains("length"))) merged["length"] = 2;
    return merged;
  }
  IndicatorOutputs compute(const CandleFrame& frame, std::string_view name, const Json& merged) const override {
    return table_.compute(frame, name, merged);
  }
  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view name) const override {
    return table_.pick_default(outputs, name);
  }

 private:
  test::FakeResolver table_;
};

// A configuration keeps what it learnt of one table's parameters for that
// table only: evaluated in turn with two tables, each gives its own values.
TEST(DynamicSignalEngineTest, OneConfigurationUnderTwoIndicatorTables) {
  const Json avg{{"indicator", "avg"}};
  // One configuration object is used for all three evaluations, so anything it remembers from one
  // table could leak into the next.
  auto config = EngineConfig::from_map(Json{{"BUY_CALL", group("AND", {rule(avg, ">", scalar(0))})}});
  ASSERT_TRUE(config);
  const CandleFrame frame = frame_of({10, 20, 30, 40, 50});
  const test::FakeResolver three;
  const TwoBarAverages two;
  struct Case {
    const IndicatorResolver* table;
    double last;
    const char* key;
  };
  // Length 3 gives (30 + 40 + 50) / 3 = 40 and length 2 gives (40 + 50) / 2 = 45. The first table
  // comes round again to show that the second one's length did not replace its own.
  const Case cases[] = {{&three, 40.0, R"(avg_{"length": 3}_0_default)"},
                        {&two, 45.0, R"(avg_{"length": 2}_0_default)"},
                        {&three, 40.0, R"(avg_{"length": 3}_0_default)"}};
  for (const auto& c : cases) {
    const SignalResult r = evaluate_config(*config, &frame, "", c.table).result;
    EXPECT_EQ(r.rule_results()["BUY_CALL"][0]["lhs_value"], c.last) << c.key;
    EXPECT_TRUE(r.indicator_values().contains(c.key)) << r.indicator_values().dump();
  }
}

// An evaluation that follows another over a frame moved on by a bar reads
// only the new bar's time to know the frame is in order; a bar that came out
// of order still has the frame put in order first, as a fresh evaluation does.
TEST(DynamicSignalEngineTest, AFollowerPutsABarThatCameOutOfOrderInPlace) {
  const auto parsed =
      EngineConfig::from_map(Json{{"BUY_CALL", group("AND", {rule(column(), ">", column("close", 1))})}});
  ASSERT_TRUE(parsed);
  const auto config = std::make_shared<const EngineConfig>(*parsed);
  const test::FakeResolver table;
  const CandleFrame before = frame_of({10, 11, 12, 13, 14});
  // Both passes use the same closes and differ only in the last bar's time. That time alone
  // decides which close ends up last.
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the new bar came before the last one" : "the new bar came last");
    const Evaluation first = evaluate_config(config, &before, "", &table);
    ASSERT_TRUE(first.cache);
    // The earlier frame without its first bar, plus a new bar closing at 5. The kept bars must
    // take over their old times, or the frame would not be a continuation of the first one.
    CandleFrame after = frame_of({11, 12, 13, 14, 5});
    for (std::size_t i = 0; i + 1 < after.size(); ++i) after.time[i] = before.time[i + 1];
    after.time.back() = before.time.back() + (late ? -std::chrono::seconds(30) : std::chrono::seconds(60));
    // Hands the first evaluation's cache over as a raw pointer, so "first" has to stay alive
    // during this call. The line after it evaluates the same frame without a cache, as the
    // reference.
    const Evaluation following = evaluate_config(config, &after, "", &table, nullptr, {first.cache.get(), 1, 1});
    const Evaluation fresh = evaluate_config(config, &after, "", &table);
    EXPECT_EQ(following.result.to_json().dump(), fresh.result.to_json().dump());
    // In order, the last bar compares 5 > 14, which is false. When the new bar is late, sorting
    // puts 14 last again, above the bar before it, and the rule holds.
    EXPECT_EQ(following.result.rule_results()["BUY_CALL"][0]["result"], late);
  }
  // The same for the last bar replaced rather than a bar appended.
  const Evaluation first = evaluate_config(config, &before, "", &table);
  CandleFrame replaced = frame_of({10, 11, 12, 13, 5});
  // The replaced bar is dated before the fourth one, so after sorting the close of 13 is last and
  // the rule holds. Left unsorted, it would compare 5 > 13 and fail.
  replaced.time.back() = before.time[3] - std::chrono::seconds(30);
  const Evaluation following = evaluate_config(config, &replaced, "", &table, nullptr, {first.cache.get(), 0, 1, 1});
  const Evaluation fresh = evaluate_config(config, &replaced, "", &table);
  EXPECT_EQ(following.result.to_json().dump(), fresh.result.to_json().dump());
  EXPECT_EQ(following.result.rule_results()["BUY_CALL"][0]["result"], true);
}

TEST(DynamicSignalEngineTest, IndicatorOutputsAndUnresolvedSides) {
  auto resolver = std::make_shared<test::FakeResolver>();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
  const Json upper{{"indicator", "band"}, {"sub_col", "upper"}};
  // An output name the table does not have, with a width of its own. The other width makes this a
  // second parameter set, which has to be computed separately from the first.
  const Json bogus{{"indicator", "band"}, {"sub_col", "bogus"}, {"params", {{"width", 5}}}};
  // OR logic lets the two rules that resolve fire the group while the five that cannot are still
  // evaluated and reported.
  engine.from_dict(Json{{"BUY_CALL", group("OR", {
                                                     rule(upper, "==", scalar(60)),
                                                     rule(bogus, "==", scalar(50)),
                                                     rule(Json{{"indicator", "nosuch"}}, ">", scalar(0)),
                                                     rule(Json{{"indicator", "nosuch"}, {"shift", 1}}, ">", scalar(0)),
                                                     rule(Json{{"type", "indicator"}}, ">", scalar(0)),
                                                     rule(Json{{"type", "derived"}, {"expr", "high - low"}}, ">", scalar(0)),
                                                     rule(Json{{"indicator", "avg"}, {"params", {{"length", 10}}}}, ">", scalar(0)),
                                                 })}});
  test::LogCapture cap;
  SignalResult r = engine.evaluate(frame_of({10, 20, 30, 40, 50}));
  const Json& e = r.rule_results()["BUY_CALL"];
  // The last close is 50 and the default width 10, so the upper band is exactly 60.
  EXPECT_EQ(e[0]["result"], true);
  EXPECT_EQ(e[1]["result"], true);  // falls back to MIDDLE
  EXPECT_TRUE(cap.contains("[_resolve_side] sub_col='bogus' not in normalised keys ['UPPER', 'MIDDLE', 'LOWER'] for "
                           "'band' — falling back to default column"));
  // An unresolved left side is reported as null rather than as an error: an unknown indicator with
  // and without a shift, a side naming no indicator, a derived side keyed "expr", and an average
  // of 10 bars over only 5.
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(e[i]["lhs_value"].is_null()) << i;
  EXPECT_TRUE(cap.contains("Indicator side definition missing 'indicator' field"));
  EXPECT_TRUE(cap.contains("[_resolve_side] No normalised result for 'nosuch' — insufficient data or computation failed"));
  // band twice (two parameter sets), nosuch once (its failure is remembered), avg once.
  EXPECT_EQ(resolver->computations.load(), 4);
  // Two of seven equally weighted rules pass. The unresolved ones still count in the total, so
  // they lower the confidence.
  EXPECT_NEAR(r.confidence()["BUY_CALL"].get<double>(), 2.0 / 7, 1e-12);
  // The value is filed under the output that was asked for, not under the column it fell back to.
  EXPECT_TRUE(r.indicator_values().contains(R"(band_{"width": 5}_0_bogus)"));
}

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

// A default-built engine reaches the engine's own indicator table.
TEST(DynamicSignalEngineTest, DefaultEngineResolvesTheIndicatorTable) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  Json rsi{{"type", "indicator"}, {"indicator", "RSI"}, {"params", {{"length", 14}}}};
  // Same indicator and parameters, one bar earlier; only the shift differs, so both sides can
  // share a computed series.
  Json rsi_prev = rsi;
  rsi_prev["shift"] = 1;
  engine.from_dict(Json{{"BUY_CALL", test::group("AND", {test::rule(rsi, ">", rsi_prev), test::rule(rsi, ">", test::scalar(0))})}});
  CandleFrame frame;
  for (int i = 0; i < 40; ++i) {
    // The close mostly rises but drops by 1 at every third bar (100, 102, 104, 103, ...), so there
    // are both gains and losses. Forty bars are well beyond the length of 14.
    const double c = 100.0 + i + (i % 3);
    frame.push_back(Candle{Instant(std::chrono::minutes(i)), c, c + 1, c - 1, c, 10.0, std::nullopt});
  }
  SignalResult r = engine.evaluate(frame);
  ASSERT_TRUE(r.available);
  EXPECT_TRUE(r.rule_results()["BUY_CALL"][1]["lhs_value"].is_number());
  // Only the length was given; drift and scalar come from the table's defaults. They belong to the
  // key, so sides with different effective parameters cannot share an entry.
  EXPECT_TRUE(r.indicator_values().contains(R"(rsi_{"drift": 1, "length": 14, "scalar": 100.0}_0_default)"));
  EXPECT_TRUE(r.indicator_values().contains(R"(rsi_{"drift": 1, "length": 14, "scalar": 100.0}_1_default)"));
  // Two shifts, one computation: one base entry and two side entries.
  auto cache = engine.last_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->size(), 3u);
}

}  // namespace
}  // namespace kestrelvane
