/*
 * Checks how a rule configuration becomes a signal, from single comparisons up to whole runs of
 * DynamicSignalEngine. run() loads a config into a fresh engine and evaluates it on a short frame;
 * tests then read the rule entries, the confidence per group, the raw and thresholded firing and
 * the final signal. Other tests call the steps directly, such as apply_operator and
 * resolve_with_position. Arrays of flags and confidences follow the order of SIGNAL_GROUPS, so
 * index 0 is BUY_CALL and index 4 is HOLD. The last test compares a full evaluation with one that
 * stops a group once its firing is settled.
 */
#include "strategy/rule_evaluation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "strategy/dynamic_signal_engine.h"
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

using Flags = std::array<bool, GROUP_COUNT>;
using Confs = std::array<double, GROUP_COUNT>;

// Turns the map keyed by group name into an array in SIGNAL_GROUPS order, so that a table row can
// write {1, 0, 0, 0, 0} for BUY_CALL. at() throws if a group has no key, so a result has to report
// all five.
Flags flags_of(const Json& map) {
  Flags out{};
  for (std::size_t i = 0; i < GROUP_COUNT; ++i) out[i] = map.at(std::string(option_signal_text(SIGNAL_GROUPS[i])));
  return out;
}

Confs confs_of(const Json& map) {
  Confs out{};
  for (std::size_t i = 0; i < GROUP_COUNT; ++i)
    out[i] = map.at(std::string(option_signal_text(SIGNAL_GROUPS[i]))).get<double>();
  return out;
}

SignalResult run(const Json& config, std::string_view position = {}, const CandleFrame& frame = frame_of({100, 101, 102, 103, 104})) {
  // No resolver is passed, so columns, numbers and derived expressions resolve here but indicators
  // do not. A new engine per call keeps configurations apart.
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, nullptr);
  engine.from_dict(config);
  return engine.evaluate(frame, position);
}

// fired is the confidence measured against the threshold; raw is the plain AND or OR of the rules.
// They can differ both ways: one pass out of three under OR is raw true but not fired. A null
// context means that the result names no held position.
struct EvalCase {
  const char* name;
  Json config;
  const char* position;
  const char* signal;
  Flags fired;
  Flags raw;
  bool conflict;
  Confs conf;
  const char* context = nullptr;
};

TEST(RuleEvaluationTest, ConfigurationTable) {
  // The frame has no oi column, so this rule can't be compared; its weight still counts in the
  // total.
  const Json unresolved = rule(column("oi"), ">", scalar(0));
  // Confidence is passed weight over total weight, so three passes and a failure give 0.75, and
  // weights 2, 1, 1 with the heavy rule passing give 2 / 4. A group fires at min_confidence, 0.6
  // unless set; the held side's exit group fires at 0.8 of that, hence 0.48 and 0.64. In the last
  // case 2 / 3 therefore fires EXIT_PUT but not HOLD. A group that is disabled or not visited in
  // the position reports 0.
  const EvalCase cases[] = {
      {"flat: 0.75 beats 0.5",
       {{"BUY_CALL", group("AND", {pass(), pass(), pass(), fail()})}, {"BUY_PUT", group("AND", {pass(), pass(), fail(), fail()})}},
       "", "BUY_CALL", {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0.75, 0.5, 0, 0, 0}},
      {"flat: both BUY fire, WAIT rule",
       {{"BUY_CALL", group("AND", {pass(), pass(), pass(), fail()})}, {"BUY_PUT", group("AND", {pass(), pass(), pass(), fail()})}},
       nullptr, "WAIT", {1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, true, {0.75, 0.75, 0, 0, 0}},
      {"flat: both BUY fire, PRIORITY takes the call",
       {{"BUY_CALL", group("AND", {pass(), pass(), pass(), fail()})}, {"BUY_PUT", group("AND", {pass(), pass(), pass(), fail()})},
        {"conflict_resolution", "priority"}},
       "", "BUY_CALL", {1, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, true, {0.75, 0.75, 0, 0, 0}},
      {"flat: only HOLD fires",
       {{"BUY_CALL", group("AND", {fail()})}, {"HOLD", group("AND", {pass()})}},
       "", "HOLD", {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, false, {0, 0, 0, 0, 1.0}},
      {"call: EXIT_CALL at 0.5 passes the exit threshold 0.48",
       {{"EXIT_CALL", group("OR", {pass(), fail()})}, {"BUY_CALL", group("AND", {pass()})}, {"EXIT_PUT", group("AND", {pass()})}},
       "Call", "EXIT_CALL", {0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, false, {0, 0, 0.5, 0, 0}, "CALL"},
      {"call: BUY_PUT closes the call",
       {{"BUY_PUT", group("AND", {pass(), pass(), pass(), fail()})}},
       "call", "EXIT_CALL", {0, 1, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0, 0.75, 0, 0, 0}, "CALL"},
      {"call: only HOLD",
       {{"HOLD", group("AND", {pass()})}, {"EXIT_CALL", group("AND", {fail()})}},
       "CALL", "HOLD", {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, false, {0, 0, 0, 0, 1.0}, "CALL"},
      {"put: BUY_CALL closes the put",
       {{"BUY_CALL", group("AND", {pass()})}, {"BUY_PUT", group("AND", {pass()})}},
       " put ", "EXIT_PUT", {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, false, {1.0, 0, 0, 0, 0}, "PUT"},
      {"put: nothing fires",
       {{"EXIT_PUT", group("AND", {fail()})}, {"EXIT_CALL", group("AND", {pass()})}},
       "Put", "WAIT", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0, 0, 0, 0, 0}, "PUT"},
      {"LONG counts as flat",
       {{"BUY_PUT", group("AND", {pass()})}, {"EXIT_CALL", group("AND", {pass()})}},
       "LONG", "BUY_PUT", {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, false, {0, 1.0, 0, 0, 0}},
      {"OR with one of three passing: raw true, not fired",
       {{"BUY_CALL", group("OR", {pass(), fail(), fail()})}},
       "", "WAIT", {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, false, {1.0 / 3, 0, 0, 0, 0}},
      {"AND weights 2,1,1 with the heavy one passing: 0.5 under 0.6",
       {{"BUY_CALL", group("AND", {pass(2.0), fail(), fail()})}},
       "", "WAIT", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0.5, 0, 0, 0, 0}},
      {"AND weights 2,1,1 at min 0.5: fires with raw false",
       {{"BUY_CALL", group("AND", {pass(2.0), fail(), fail()})}, {"min_confidence", 0.5}},
       "", "BUY_CALL", {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0.5, 0, 0, 0, 0}},
      {"a column the frame lacks keeps its weight in the total",
       {{"BUY_CALL", group("AND", {pass(), unresolved})}, {"min_confidence", 0.5}},
       "", "BUY_CALL", {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0.5, 0, 0, 0, 0}},
      {"min 0: only an evaluated group with compared rules fires",
       {{"BUY_CALL", group("AND", {fail()})}, {"BUY_PUT", group("AND", {pass()}, false)},
        {"HOLD", group("AND", {unresolved})}, {"EXIT_CALL", group("AND", {pass()})}, {"min_confidence", 0}},
       "", "BUY_CALL", {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, false, {0, 0, 0, 0, 0}},
      {"a weight that is not a number fails its group only",
       {{"BUY_CALL", group("AND", {Json{{"lhs", column()}, {"op", ">"}, {"rhs", scalar(0)}, {"weight", "heavy"}}})},
        {"BUY_PUT", group("AND", {pass()})}},
       "", "BUY_PUT", {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, false, {0, 1.0, 0, 0, 0}},
      {"a column written Close resolves",
       {{"BUY_CALL", group("AND", {rule(column("Close"), ">", scalar(100))})}},
       "", "BUY_CALL", {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, false, {1.0, 0, 0, 0, 0}},
      {"min 0.8 puts the exit threshold at 0.64",
       {{"EXIT_PUT", group("OR", {pass(), pass(), fail()})}, {"HOLD", group("AND", {pass(), pass(), fail()})},
        {"min_confidence", 0.8}},
       "put", "EXIT_PUT", {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, false, {0, 0, 0, 2.0 / 3, 2.0 / 3}, "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalResult r = run(c.config, c.position ? c.position : "");
    EXPECT_TRUE(r.available);
    EXPECT_EQ(r.signal_value, c.signal);
    EXPECT_EQ(option_signal_text(r.signal), c.signal);
    EXPECT_EQ(flags_of(r.fired()), c.fired);
    EXPECT_EQ(flags_of(r.raw_fired()), c.raw);
    EXPECT_EQ(r.conflict, c.conflict);
    Confs conf = confs_of(r.confidence());
    for (std::size_t i = 0; i < GROUP_COUNT; ++i) EXPECT_NEAR(conf[i], c.conf[i], 1e-12) << i;
    EXPECT_EQ(r.position_context.has_value(), c.context != nullptr);
    if (c.context && r.position_context) {
      EXPECT_EQ(*r.position_context, c.context);
    }
  }
}

TEST(RuleEvaluationTest, NeutralWhenNothingCanBeEvaluated) {
  // min_confidence is 0.9 so that a neutral result built from the configuration would show it in
  // its threshold; the expected one keeps 0.6.
  const Json config{{"BUY_CALL", group("AND", {pass()})}, {"min_confidence", 0.9}};
  const std::string neutral = neutral_signal_result().to_json().dump();
  // One bar is too few even for a rule without a shift; two are enough, as the tests on two-bar
  // frames show.
  EXPECT_EQ(run(config, "", frame_of({100})).to_json().dump(), neutral);
  EXPECT_EQ(run(config, "", CandleFrame{}).to_json().dump(), neutral);

  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, nullptr);
  engine.from_dict(config);
  EXPECT_EQ(engine.evaluate(std::optional<CandleFrame>{}).to_json().dump(), neutral);
  EXPECT_EQ(engine.last_cache(), nullptr);

  // Every group disabled or empty; the neutral threshold stays 0.6.
  const Json idle{{"BUY_CALL", group("AND", {pass()}, false)}, {"BUY_PUT", group("OR", {})}, {"min_confidence", 0.9}};
  EXPECT_EQ(run(idle).to_json().dump(), neutral);
  // Skipped groups alone: a held call with rules only in BUY_CALL.
  EXPECT_EQ(run(config, "CALL").to_json().dump(), neutral);

  // Columns of unequal length are a failed evaluation, not a crash.
  CandleFrame broken = frame_of({1, 2, 3});
  // Shortening one column makes the evaluation fail; the caller gets the neutral result and the
  // cause goes to the log.
  broken.close.pop_back();
  test::LogCapture cap;
  EXPECT_EQ(run(config, "", broken).to_json().dump(), neutral);
  EXPECT_TRUE(cap.contains("[evaluate] Failed: candle frame columns differ in length"));
}

TEST(RuleEvaluationTest, BarsAreTakenInTimeOrder) {
  CandleFrame sorted = frame_of({10, 20, 30, 40, 50});
  CandleFrame reversed;
  for (std::size_t i = sorted.size(); i-- > 0;) reversed.push_back(sorted.row(i));
  // The last bar is 50 and the one before it 40, whatever the row order.
  const Json config{{"BUY_CALL", group("AND", {rule(column(), "==", scalar(50)), rule(column("close", 1), "==", scalar(40))})}};
  // If the rows were taken as given, the reversed frame would end on 10 with 20 before it, and
  // both rules would fail.
  for (const CandleFrame* f : {&sorted, &reversed}) {
    SignalResult r = run(config, "", *f);
    EXPECT_EQ(r.signal_value, "BUY_CALL");
    EXPECT_EQ(r.rule_results()["BUY_CALL"][1]["lhs_value"], 40.0);
  }
}

TEST(RuleEvaluationTest, RuleEntriesReportValuesShiftsAndDetail) {
  const Json config{{"BUY_CALL", group("AND", {
      rule(column("close", 1), ">", scalar(100), 1.5),
      rule(column("oi"), ">", scalar(0)),
      rule(column(), "between", scalar(100)),
      Json{{"lhs", column()}, {"op", "between"}, {"rhs", Json::array({scalar(1), scalar(200)})}, {"weight", 2}},
      Json{{"lhs", column()}, {"rhs", scalar(100.123456789)}},
  })}};
  test::LogCapture cap;
  SignalResult r = run(config, "", frame_of({100, 101, 102, 103, 104}));
  const Json& e = r.rule_results()["BUY_CALL"];
  ASSERT_EQ(e.size(), 5u);
  // Compared as text, which also fixes the order of the keys and that values print as 103.0. The
  // shift of 1 reads the bar before the last.
  EXPECT_EQ(e[0].dump(), R"j({"rule":"CLOSE[1] > 100 (w=1.5)","result":true,"lhs_value":103.0,"rhs_value":100.0,)j"
                         R"j("weight":1.5,"lhs_shift":1,"rhs_shift":0,"detail":"103.0000 > 100.0000 → ✓"})j");
  EXPECT_EQ(e[1]["rule"], "OI > 0");
  EXPECT_EQ(e[1]["result"], false);
  EXPECT_TRUE(e[1]["lhs_value"].is_null());
  // The right side is the number 0, yet it is null too: once one side fails to resolve, neither
  // value is reported.
  EXPECT_TRUE(e[1]["rhs_value"].is_null());
  EXPECT_EQ(e[1]["detail"], "N/A > N/A → ✗");
  EXPECT_TRUE(cap.contains("Column 'oi' not found in DataFrame"));
  // An operator outside the six compares false but reports both values.
  EXPECT_EQ(e[2]["result"], false);
  EXPECT_EQ(e[2]["lhs_value"], 104.0);
  EXPECT_EQ(e[2]["detail"], "104.0000 between 100.0000 → ✗");
  // Two right sides: the value and both bounds reported.
  EXPECT_EQ(e[3].dump(), R"j({"rule":"CLOSE between 1 and 200 (w=2.0)","result":true,"lhs_value":104.0,)j"
                         R"j("rhs_value":[1.0,200.0],"weight":2.0,"lhs_shift":0,"rhs_shift":[0,0],)j"
                         R"j("detail":"104.0000 between 1.0000 and 200.0000 → ✓"})j");
  // No op: ">" when evaluated, "?" in texts; values rounded to six places.
  EXPECT_EQ(e[4]["rule"], "CLOSE ? 100.123456789");
  EXPECT_EQ(e[4]["result"], true);
  EXPECT_EQ(e[4]["rhs_value"], 100.123457);
  EXPECT_EQ(e[4]["detail"], "104.0000 ? 100.1235 → ✓");
  // Compared: rules 0, 2, 3, 4 (weights 1.5, 1, 2, 1) of total 6.5; passed 1.5 + 2 + 1.
  EXPECT_NEAR(r.confidence()["BUY_CALL"].get<double>(), 4.5 / 6.5, 1e-12);
  EXPECT_FALSE(r.raw_fired()["BUY_CALL"].get<bool>());
}

TEST(RuleEvaluationTest, OperatorTable) {
  // Equality has a tolerance that lies between these two gaps: values 5e-10 apart count as equal,
  // 1e-8 apart as different, and != gives the opposite answer in both cases.
  const double eps_small = 5e-10, eps_big = 1e-08;
  struct Case {
    double l, r;
    const char* op;
    bool passed;
  };
  const Case cases[] = {
      {2, 1, ">", true},   {1, 1, ">", false},  {1, 2, "<", true},  {1, 1, ">=", true}, {1, 1, "<=", true},
      {1, 1 + eps_small, "==", true},           {1, 1 + eps_small, "!=", false},
      {1, 1 + eps_big, "==", false},            {1, 1 + eps_big, "!=", true},
      {1, 1, "=>", false}, {1, 1, "", false},
  };
  for (const auto& c : cases) {
    // The leading 0 shows that the last bar is compared and not the first.
    Series l{0, c.l}, r{0, c.r};
    EXPECT_EQ(apply_operator(&l, c.op, &r).passed, c.passed) << c.l << c.op << c.r;
  }
  // The last bar counts, not the last present value; a missing one is null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Series with_gap{5, nan}, plain{1, 1.23456789};
  // With one value missing the present one is handed back unrounded; the next case has both and
  // rounds them to six places.
  EXPECT_EQ(apply_operator(&with_gap, ">", &plain), (OperatorOutcome{false, std::nullopt, 1.23456789}));
  EXPECT_EQ(apply_operator(&plain, ">", &plain), (OperatorOutcome{false, 1.234568, 1.234568}));
  Series empty;
  EXPECT_EQ(apply_operator(&empty, ">", &plain), OperatorOutcome{});
  EXPECT_EQ(apply_operator(nullptr, ">", &plain), OperatorOutcome{});
}

TEST(RuleEvaluationTest, ExplanationTexts) {
  // The label depends on more than the percentage: a fired group reads FIRED, one that did not
  // fire reads LOW_CONF below the threshold and DID_NOT_FIRE above it, like BUY_PUT at 70% in the
  // next call. There EXIT_CALL reads FIRED at 50%, since the flags are taken as given and not
  // worked out again.
  EXPECT_EQ(generate_explanation({1, 0, 0, 0, 0}, {0.75, 0.25, 0, 0, 0}, HeldPosition::Flat, 0.6),
            "BUY_CALL: 75% ✅ FIRED | BUY_PUT: 25% ⚠️ LOW_CONF | EXIT_CALL: 0% ⚠️ LOW_CONF | "
            "EXIT_PUT: 0% ⚠️ LOW_CONF | HOLD: 0% ⚠️ LOW_CONF");
  EXPECT_EQ(generate_explanation({0, 0, 1, 0, 0}, {0, 0.7, 0.5, 0, 1.0 / 3}, HeldPosition::Call, 0.6),
            "📊 Position: CALL | BUY_CALL: 0% ⚠️ LOW_CONF | BUY_PUT: 70% ❌ DID_NOT_FIRE | EXIT_CALL: 50% ✅ FIRED | "
            "EXIT_PUT: 0% ⚠️ LOW_CONF | HOLD: 33% ⚠️ LOW_CONF");

  // Through evaluate: both BUY groups at 0.6 end with the conflict piece.
  const Json config{{"BUY_CALL", group("AND", {pass(3), fail(2)})}, {"BUY_PUT", group("AND", {pass(3), fail(2)})}};
  // Weights 3 and 2 give 3 / 5, which is exactly the threshold, so a group fires when it reaches
  // the limit and need not exceed it.
  SignalResult r = run(config);
  EXPECT_EQ(r.explanation(),
            "BUY_CALL: 60% ✅ FIRED | BUY_PUT: 60% ✅ FIRED | EXIT_CALL: 0% ⚠️ LOW_CONF | EXIT_PUT: 0% ⚠️ LOW_CONF | "
            "HOLD: 0% ⚠️ LOW_CONF | ⚖️ Conflict: Both BUY signals high - waiting for resolution");
  EXPECT_EQ(r.threshold, 0.6);
}

TEST(RuleEvaluationTest, ResolutionTable) {
  struct Case {
    HeldPosition position;
    Flags fired;
    const char* conflict;
    OptionSignal expected;
  };
  const auto F = HeldPosition::Flat, C = HeldPosition::Call, P = HeldPosition::Put;
  // A held position reads three flags: its own exit or the opposite BUY closes it and comes before
  // HOLD, while the same-side BUY and the other exit are ignored. Flat reads the two BUY flags and
  // then HOLD. Both BUYs together go to the conflict mode, where PRIORITY picks the call and a
  // text such as OTHER waits; the first flat row waits although HOLD fired too.
  const Case cases[] = {
      {C, {0, 0, 1, 0, 1}, "WAIT", OptionSignal::EXIT_CALL}, {C, {0, 1, 0, 0, 0}, "WAIT", OptionSignal::EXIT_CALL},
      {C, {1, 0, 0, 1, 1}, "WAIT", OptionSignal::HOLD},      {C, {1, 0, 0, 1, 0}, "WAIT", OptionSignal::WAIT},
      {P, {1, 0, 0, 0, 0}, "WAIT", OptionSignal::EXIT_PUT},  {P, {0, 0, 0, 1, 1}, "WAIT", OptionSignal::EXIT_PUT},
      {P, {0, 1, 1, 0, 1}, "WAIT", OptionSignal::HOLD},      {P, {0, 1, 1, 0, 0}, "WAIT", OptionSignal::WAIT},
      {F, {1, 1, 0, 0, 1}, "WAIT", OptionSignal::WAIT},      {F, {1, 1, 0, 0, 0}, "PRIORITY", OptionSignal::BUY_CALL},
      {F, {1, 1, 0, 0, 0}, "OTHER", OptionSignal::WAIT},     {F, {0, 1, 1, 1, 1}, "WAIT", OptionSignal::BUY_PUT},
      {F, {0, 0, 1, 1, 1}, "WAIT", OptionSignal::HOLD},      {F, {0, 0, 1, 1, 0}, "WAIT", OptionSignal::WAIT},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_with_position(c.fired, c.position, c.conflict), c.expected);
}

Json between(Json lhs, Json lower, Json upper, double weight = 1.0) {
  return Json{{"lhs", std::move(lhs)}, {"op", "between"}, {"rhs", Json::array({std::move(lower), std::move(upper)})},
              {"weight", weight}};
}

TEST(RuleEvaluationTest, BetweenIncludesBothEdges) {
  // The last close is 104, the one before 103.
  struct Case {
    const char* name;
    Json rule;
    bool passed;
    const char* detail;
  };
  // The comparison uses the full values while the text shows four places, so 104 against an upper
  // bound of 103.9999999 fails although both print as 104.0000. Swapped bounds are not put in
  // order: 104 is not at least 110, so the rule fails.
  const Case cases[] = {
      {"at the lower edge", between(column(), scalar(104), scalar(110)), true, "104.0000 between 104.0000 and 110.0000 → ✓"},
      {"at the upper edge", between(column(), scalar(100), scalar(104)), true, "104.0000 between 100.0000 and 104.0000 → ✓"},
      {"just above", between(column(), scalar(100), scalar(103.9999999)), false,
       "104.0000 between 100.0000 and 104.0000 → ✗"},
      {"just below", between(column(), scalar(104.0000001), scalar(110)), false,
       "104.0000 between 104.0000 and 110.0000 → ✗"},
      {"bounds swapped", between(column(), scalar(110), scalar(100)), false, "104.0000 between 110.0000 and 100.0000 → ✗"},
      {"column bounds", between(column(), column("close", 1), column()), true, "104.0000 between 103.0000 and 104.0000 → ✓"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignalResult r = run(Json{{"HOLD", group("AND", {c.rule})}});
    const Json& entry = r.rule_results()["HOLD"][0];
    EXPECT_EQ(entry["result"], c.passed);
    EXPECT_EQ(entry["detail"], c.detail);
    EXPECT_EQ(r.confidence()["HOLD"], c.passed ? 1.0 : 0.0);
  }

  // A bound that cannot resolve: not compared, like any unresolved side.
  SignalResult r = run(Json{{"HOLD", group("AND", {between(column(), column("oi"), scalar(200)), pass()})}});
  const Json& unresolved = r.rule_results()["HOLD"][0];
  EXPECT_EQ(unresolved["rhs_value"], Json::parse("[null, null]"));
  EXPECT_EQ(unresolved["detail"], "N/A between N/A and N/A → ✗");
  // The unresolved rule compares nothing but keeps its weight of 1, so the passing rule reaches 1
  // of 2.
  EXPECT_EQ(r.confidence()["HOLD"], 0.5);
  EXPECT_FALSE(r.raw_fired()["HOLD"].get<bool>());

  // Not two bounds: an error entry; the other rules still count.
  r = run(Json{{"HOLD", group("OR", {Json{{"lhs", column()}, {"op", "between"},
                                          {"rhs", Json::array({scalar(1), scalar(2), scalar(3)})}},
                                     pass()})}});
  EXPECT_EQ(r.rule_results()["HOLD"][0]["error"], "'between' needs two right sides [lower, upper], got 3");
  EXPECT_EQ(r.rule_results()["HOLD"][1]["result"], true);
  EXPECT_EQ(r.confidence()["HOLD"], 0.5);
}

// Bars whose open, high, low and close all differ, so the averages tell apart.
CandleFrame distinct_bars() {
  // Starts from two closes and replaces the other price columns outright. They must keep two
  // values each, because columns of unequal length make the evaluation fail. The last bar is open
  // 20, high 26, low 18, close 22.
  CandleFrame f = frame_of({12, 22});
  f.open = {10, 20};
  f.high = {14, 26};
  f.low = {8, 18};
  return f;
}

TEST(RuleEvaluationTest, PriceAveragesAreColumns) {
  // At the last bar hl2 is (26 + 18) / 2 = 22, HLC3 is (26 + 18 + 22) / 3 = 22 and ohlc4 is 86 / 4
  // = 21.5; one bar back hl2 and ohlc4 are both 11. HLC3 in capitals shows that the case of the
  // name doesn't matter.
  const Json config{{"HOLD", group("AND", {rule(column("hl2"), "==", scalar(22)), rule(column("HLC3"), "==", scalar(22)),
                                          rule(column("ohlc4"), "==", scalar(21.5)),
                                          rule(column("hl2", 1), "==", scalar(11)),
                                          rule(column("ohlc4", 1), "==", scalar(11))})}};
  const SignalResult r = run(config, "", distinct_bars());
  const Json& e = r.rule_results()["HOLD"];
  ASSERT_EQ(e.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(e[i]["result"], true) << e[i].dump();
  EXPECT_EQ(e[4]["lhs_value"], 11.0);
  EXPECT_EQ(e[3]["rule"], "HL2[1] == 11");
}

Json derived(const char* expression) {
  return Json{{"type", "derived"}, {"expression", expression}, {"params", Json::object()}};
}

TEST(RuleEvaluationTest, DerivedSides) {
  // On the last bar close - open is 22 - 20 = 2, so the condition in rule 0 is true and compares
  // as the number 1. Rule 1 tests 22 against 12 + 0.5.
  const Json config{{"HOLD", group("AND", {
      rule(derived("(close - open) > 1"), "==", scalar(1)),
      rule(column(), ">", derived("close.shift(1) + 0.5")),
      rule(column(), ">", derived("close.rolling(3).max()")),
      rule(derived("foo + 1"), ">", scalar(0), 2.0),
      rule(column(), "between", Json::array({derived("low"), derived("high +")})),
  })}};
  test::LogCapture cap;
  const SignalResult r = run(config, "", distinct_bars());
  const Json& e = r.rule_results()["HOLD"];
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]["rule"], "(close - open) > 1 == 1");
  EXPECT_EQ(e[0]["result"], true);
  EXPECT_EQ(e[1]["detail"], "22.0000 > 12.5000 → ✓");
  // Three bars of look-back on two bars: unresolved, not an error.
  EXPECT_TRUE(e[2]["rhs_value"].is_null());
  EXPECT_FALSE(e[2].contains("error"));
  EXPECT_TRUE(cap.contains("[_resolve_side] No result for derived 'close.rolling(3).max()'"));
  // Text outside the grammar is an error entry with its position, whichever side holds it.
  EXPECT_EQ(e[3]["detail"], "ERROR: Invalid expression at 1: unknown name 'foo'");
  EXPECT_EQ(e[3]["weight"], 2.0);
  EXPECT_EQ(e[4]["error"], "Invalid expression at 7: expected a value after '+'");
  // The weights are 1, 1, 1, 2 and 1. Rules 0 and 1 pass, so the result is 2 / 6: entries that are
  // null or in error still count in the total.
  EXPECT_NEAR(r.confidence()["HOLD"].get<double>(), 2.0 / 6.0, 1e-12);

  // Added through the engine's editing operations, the expression is ready too.
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, nullptr);
  engine.from_dict(Json{{"HOLD", group("AND", {})}});
  // No load follows the edit, so the new rule has to be ready from add_rule itself. High minus low
  // on the last bar is 26 - 18 = 8.
  ASSERT_TRUE(engine.add_rule("HOLD", rule(derived("high - low"), "==", scalar(8))));
  EXPECT_EQ(engine.evaluate(distinct_bars()).rule_results()["HOLD"][0]["result"], true);
  // A broken expression doesn't make the update fail; the error appears when the rule is
  // evaluated.
  ASSERT_TRUE(engine.update_rule("HOLD", 0, rule(derived("high - low +"), "==", scalar(8))));
  EXPECT_TRUE(engine.evaluate(distinct_bars()).rule_results()["HOLD"][0].contains("error"));
}

TEST(RuleEvaluationTest, PositionIsTrimmedAndCaseFree) {
  EXPECT_EQ(parse_position(" Call "), HeldPosition::Call);
  EXPECT_EQ(parse_position("pUt"), HeldPosition::Put);
  EXPECT_EQ(parse_position("LONG"), HeldPosition::Flat);
  EXPECT_EQ(parse_position(""), HeldPosition::Flat);
}

TEST(RuleEvaluationTest, SkippedGroupsReportNothing) {
  const Json config{{"BUY_CALL", group("AND", {pass()})}, {"EXIT_PUT", group("AND", {pass()})},
                    {"EXIT_CALL", group("AND", {pass()})}};
  // Holding a call, the engine visits EXIT_CALL, BUY_PUT and HOLD. The two groups checked below
  // have passing rules, so their empty results come from being skipped and not from failing.
  SignalResult r = run(config, "Call");
  EXPECT_EQ(r.signal_value, "EXIT_CALL");
  for (const char* g : {"BUY_CALL", "EXIT_PUT"}) {
    EXPECT_TRUE(r.rule_results()[g].empty()) << g;
    EXPECT_EQ(r.confidence()[g], 0.0) << g;
    EXPECT_FALSE(r.fired()[g].get<bool>()) << g;
    EXPECT_FALSE(r.raw_fired()[g].get<bool>()) << g;
  }
  // The twelve keys, in order, for a real result too.
  std::vector<std::string> keys;
  const Json stored = r.to_json();
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"signal", "signal_value", "fired", "raw_fired", "rule_results",
                                            "indicator_values", "conflict", "available", "confidence",
                                            "threshold", "explanation", "position_context"}));
}

// A run that stops each group where its firing is sure gives the whole run's
// signal and firing in every position; it stops early only where the weights
// allow it, and never before the first rule.
TEST(RuleEvaluationTest, StoppingWhereTheSignalIsSureKeepsTheSignal) {
  // With no indicator table, an indicator side is never resolved.
  const Json unresolved = rule(Json{{"indicator", "ema"}}, ">", scalar(0));
  const Json broken = rule(Json{{"type", "derived"}, {"expression", "close +"}}, ">", scalar(0));
  struct Case {
    const char* name;
    std::vector<Json> rules;
    // Two cases set this one rounding step apart: 0.1 + 0.2 gives 0.30000000000000004 in doubles,
    // which reaches that threshold after two rules but not 0.3000000000000001, so the latter needs
    // the last rule.
    double min_confidence;
    std::size_t buy_call_rules;  // how many BUY_CALL rules the shortened run evaluates when flat
  };
  // With four equal weights and two failures, 2 / 4 is the best still possible, under 0.6, so two
  // rules settle it. Two failures out of five still allow 3 / 5, exactly the threshold, so that
  // group runs to its end. A threshold of 1.5 is out of reach from the start, yet one rule is
  // evaluated. A negative weight or a broken rule turns the shortcut off: with {broken, fail,
  // pass} the best after two rules is 1 / 3, under 0.5, and still three are run.
  const Case cases[] = {
      {"two failures settle it", {fail(), fail(), pass(), pass()}, 0.6, 2},
      {"three passes settle it", {pass(), pass(), pass(), fail(), fail()}, 0.6, 3},
      {"exactly on the threshold still open", {fail(), fail(), pass(), pass(), pass()}, 0.6, 5},
      {"rounded sums near the threshold", {pass(0.1), pass(0.2), fail(0.3), pass(0.4)}, 0.30000000000000004, 2},
      {"rounded sums just above it", {pass(0.1), pass(0.2), fail(0.3), pass(0.4)}, 0.3000000000000001, 4},
      {"a negative weight keeps every rule", {fail(), fail(-1), pass(), pass()}, 0.6, 4},
      {"weights of zero", {pass(0), fail(0), pass(1), fail(0)}, 0.5, 3},
      {"no threshold fires on the first comparison", {pass(), fail(), fail()}, 0.0, 1},
      {"no threshold and nothing compared", {unresolved, unresolved, fail()}, 0.0, 3},
      {"an unreachable threshold", {pass(), pass()}, 1.5, 1},
      {"unresolved and broken rules weigh nothing", {pass(), unresolved, broken, pass(), fail()}, 0.6, 5},
      {"a group with a broken rule keeps every rule", {broken, fail(), pass()}, 0.5, 3},
  };
  const CandleFrame frame = frame_of({100, 101, 102, 103, 104});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json map{{"min_confidence", c.min_confidence}};
    for (const char* g : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) map[g] = group("AND", c.rules);
    // BUY_PUT's rules in reverse, so the two buy groups need not agree.
    std::vector<Json> reversed(c.rules.rbegin(), c.rules.rend());
    map["BUY_PUT"] = group("OR", reversed);
    const auto parsed = EngineConfig::from_map(map);
    ASSERT_TRUE(parsed);
    const auto config = std::make_shared<const EngineConfig>(*parsed);
    // A held position changes which groups are visited and which threshold applies to its exit, so
    // the two runs are compared in each of the three.
    for (const char* position : {"", "CALL", "PUT"}) {
      SCOPED_TRACE(position);
      const Evaluation whole = evaluate_config(config, &frame, position, nullptr);
      const Evaluation shortened =
          evaluate_config(config, &frame, position, nullptr, nullptr, {}, RuleDepth::UntilSignalSure);
      ASSERT_TRUE(whole.view && shortened.view);
      EXPECT_EQ(shortened.result.signal_value, whole.result.signal_value);
      for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
        EXPECT_EQ(shortened.view->group_fired(g), whole.view->group_fired(g)) << g;
        EXPECT_LE(shortened.view->rule_count(g), whole.view->rule_count(g)) << g;
      }
      // Index 0 is BUY_CALL. The expected counts are written for flat, and with a call held that
      // group is skipped.
      if (*position == '\0') {
        EXPECT_EQ(shortened.view->rule_count(0), c.buy_call_rules);
      }
    }
  }
}

}  // namespace
}  // namespace kestrelvane
