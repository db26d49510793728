/*
 * Shares one DynamicSignalEngine between several threads and checks that each evaluation still
 * gives the result a lone caller would get. Where exact values matter, the expected ones are
 * worked out on a single thread before the concurrent part starts. The worker threads make no
 * assertions themselves: they count mismatches in atomics or write to a slot of their own, and the
 * main thread checks these after joining. State that an engine or cache builds only once is tested
 * in rounds with a new engine each, as a second use would no longer meet that first moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_fixture.h"
#include "strategy/fake_resolver.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_resolver.h"
#include "strategy/rule_fixtures.h"

namespace kestrelvane {
namespace {

using test::fail;
using test::frame_of;
using test::group;
using test::pass;

// Two configurations whose results cannot be confused: a result built from
// a mix of their groups or thresholds is caught by `whole`.
const Json CONFIG_A{{"BUY_CALL", group("AND", {pass(), pass(), pass(), pass()})},
                    {"BUY_PUT", group("AND", {fail()})},
                    {"min_confidence", 0.6}};
const Json CONFIG_B{{"BUY_CALL", group("AND", {fail()})},
                    {"BUY_PUT", group("OR", {pass(), pass()})},
                    {"min_confidence", 0.7}};

// Group sizes and threshold must all fit the signal: 4 call rules, 1 put rule and 0.6 for
// CONFIG_A, 1, 2 and 0.7 for CONFIG_B. A BUY_CALL carrying 0.7 is therefore a mix and gives false.
// Any other signal gives false too, since neither configuration can lead to one.
bool whole(const SignalResult& r) {
  const auto calls = r.rule_results()["BUY_CALL"].size(), puts = r.rule_results()["BUY_PUT"].size();
  if (r.signal == OptionSignal::BUY_CALL) return r.threshold == 0.6 && calls == 4 && puts == 1;
  if (r.signal == OptionSignal::BUY_PUT) return r.threshold == 0.7 && calls == 1 && puts == 2;
  return false;
}

// Two threads evaluate while a third keeps swapping the two configurations and editing the one in
// place. Each result has to match one of them entirely, whichever it happened to meet.
TEST(DynamicSignalEngineStress, EvaluationSeesOneWholeConfigurationWhileItIsReplaced) {
  auto resolver = std::make_shared<test::FakeResolver>();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
  // Loaded before any thread starts, so that even the first evaluation has a configuration to work
  // with.
  engine.from_dict(CONFIG_A);
  const CandleFrame frame = frame_of({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});

  constexpr int EVALUATIONS = 1500;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen_a{0}, seen_b{0};

  std::vector<std::thread> evaluators;
  for (int t = 0; t < 2; ++t) {
    evaluators.emplace_back([&] {
      for (int i = 0; i < EVALUATIONS; ++i) {
        SignalResult r = engine.evaluate(frame, i % 3 == 0 ? "LONG" : "");
        if (!whole(r)) ++torn;
        (r.signal == OptionSignal::BUY_CALL ? seen_a : seen_b)++;
        // The local pointer keeps this cache alive during size(), even if the other evaluator
        // publishes a newer one meanwhile.
        if (auto cache = engine.last_cache()) (void)cache->size();
      }
    });
  }
  std::thread loader([&] {
    // Starts with CONFIG_B, because CONFIG_A is already loaded.
    bool a = false;
    while (!done.load()) {
      engine.from_dict(a ? CONFIG_A : CONFIG_B);
      a = !a;
      // In-place edits between loads must not tear a configuration either.
      engine.add_rule("HOLD", pass());
      // Neither configuration defines HOLD, so index 0 below is the rule just added. An evaluation
      // falling between the add and the remove must still signal a call or a put, or `whole`
      // counts it as torn.
      engine.set_logic("HOLD", "OR");
      engine.remove_rule("HOLD", 0);
      (void)engine.to_dict();
      (void)engine.rule_descriptions("BUY_CALL");
    }
  });
  // The evaluators are joined first, so configurations keep changing until the last evaluation.
  // Joining the loader before setting done would wait forever, since its loop ends only on that
  // flag.
  for (auto& t : evaluators) t.join();
  done = true;
  loader.join();

  EXPECT_EQ(torn.load(), 0);
  // Checks that all 2 * 1500 = 3000 evaluations were made. seen_b takes every result that is not
  // BUY_CALL, so telling a proper BUY_PUT from anything else is left to `whole`.
  EXPECT_EQ(seen_a.load() + seen_b.load(), 2 * EVALUATIONS);
  engine.cleanup();
  EXPECT_FALSE(engine.evaluate(frame).available);
}

// A strategy's indicator sides learn their keys on their first evaluation; two
// evaluations of a freshly loaded strategy at once both fill and read them.
TEST(DynamicSignalEngineStress, TwoFirstEvaluationsAtOnceGiveWhatOneAloneGives) {
  auto side = [](const char* name, Json params) {
    return Json{{"type", "indicator"}, {"indicator", name}, {"params", std::move(params)}};
  };
  auto rule = [](Json lhs, const char* op, Json rhs) {
    return Json{{"lhs", std::move(lhs)}, {"op", op}, {"rhs", std::move(rhs)}, {"weight", 1.0}};
  };
  const Json fifty{{"type", "scalar"}, {"value", 50.0}};
  const Json config{
      {"BUY_CALL",
       {{"logic", "AND"},
        {"enabled", true},
        {"rules", Json::array({rule(side("ema", {{"length", 9}}), ">", side("ema", {{"length", 21}})),
                               rule(side("rsi", {{"length", 14}}), ">", fifty)})}}},
      {"BUY_PUT",
       {{"logic", "OR"},
        {"enabled", true},
        {"rules", Json::array({rule(side("macd", Json::object()), "<", fifty),
                               rule(side("sma", {{"length", 10}}), "<", side("ema", {{"length", 50}}))})}}}};
  CandleFrame frame;
  for (int i = 0; i < 300; ++i) {
    const double c = 100.0 + 5.0 * std::sin(i / 7.0) + 0.01 * i;
    frame.push_back(Candle{Instant(std::chrono::minutes(i)), c, c + 1, c - 1, c, 1000.0, std::nullopt});
  }
  DynamicSignalEngine alone(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  alone.from_dict(config);
  const std::string expected = alone.evaluate(frame).to_json().dump();

  // Each round needs a new engine, because a strategy has its first evaluation only once.
  for (int round = 0; round < 60; ++round) {
    DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
    engine.from_dict(config);
    // One slot per thread, read only after both joins, so no lock is needed.
    std::string got[2];
    std::vector<std::thread> evaluators;
    for (int t = 0; t < 2; ++t)
      evaluators.emplace_back([&, t] { got[t] = engine.evaluate(frame).to_json().dump(); });
    for (auto& t : evaluators) t.join();
    // A failing ASSERT returns from the test at once, so it has to come after the joins:
    // destroying a thread that is still joinable ends the process.
    ASSERT_EQ(got[0], expected) << "round " << round;
    ASSERT_EQ(got[1], expected) << "round " << round;
  }
}

// One engine moved on through two bar series by two threads. The series
// share their times and most bars (every fifth close differs), so one
// thread's frame nearly continues the other's. The threads take turns for
// the first half of the steps, then run freely; each evaluation follows its
// own frame before or none, never the other thread's, and gives its frame's values.
TEST(DynamicSignalEngineStress, TwoThreadsMovingOnTwoSeriesGetTheValuesOfTheirOwnFrames) {
  auto side = [](const char* name, Json params, int shift = 0) {
    return Json{{"type", "indicator"}, {"indicator", name}, {"params", std::move(params)}, {"shift", shift}};
  };
  auto rule = [](Json lhs, const char* op, Json rhs) {
    return Json{{"lhs", std::move(lhs)}, {"op", op}, {"rhs", std::move(rhs)}, {"weight", 1.0}};
  };
  const Json config{
      {"BUY_CALL",
       {{"logic", "AND"},
        {"enabled", true},
        {"rules", Json::array({rule(side("sma", {{"length", 5}}), ">", side("sma", {{"length", 12}}, 1)),
                               rule(side("willr", {{"length", 14}}), ">", Json{{"type", "scalar"}, {"value", -50.0}})})}}},
      {"BUY_PUT",
       {{"logic", "OR"},
        {"enabled", true},
        {"rules", Json::array({rule(side("cci", {{"length", 20}}, 2), "<", side("ema", {{"length", 9}})),
                               rule(side("rsi", {{"length", 14}}), "<", side("stoch", Json::object()))})}}}};
  // Frames start at bars 0 to 119 and move on one bar per step, so a thread's successive frames
  // share 59 of their 60 bars.
  constexpr int BARS = 60, STEPS = 120;
  auto frame_of_series = [](int series, int from) {
    CandleFrame f;
    for (int i = from; i < from + BARS; ++i) {
      // Series 1 adds 0.5 on bars 0, 5, 10 and so on: bar 0 closes at 100.0 in one series and
      // 100.5 in the other. Open, high and low derive from c and shift with it, while time and
      // volume stay equal.
      const double c = 100.0 + 5.0 * std::sin(i / 7.0) + 0.37 * std::sin(i * 1.3) + (series && i % 5 == 0 ? 0.5 : 0.0);
      f.push_back(Candle{Instant(std::chrono::minutes(i)), c, c + 1, c - 1, c, 1000.0 + i % 13, std::nullopt});
    }
    return f;
  };
  std::vector<std::string> expected[2];
  for (int series = 0; series < 2; ++series)
    for (int step = 0; step < STEPS; ++step) {
      // A new engine for each frame, so that no expected value rests on an earlier evaluation.
      DynamicSignalEngine alone(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
      alone.from_dict(config);
      expected[series].push_back(alone.evaluate(frame_of_series(series, step)).to_json().dump());
    }

  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  engine.from_dict(config);
  // Counts the finished turns. Series 0 takes the even numbers and series 1 the odd ones, so at
  // step 3 they wait for 6 and 7. Every evaluation in this half thus comes right after one of the
  // other series.
  std::atomic<int> turn{0};
  std::atomic<int> wrong[2] = {0, 0};
  std::vector<std::thread> evaluators;
  for (int series = 0; series < 2; ++series)
    evaluators.emplace_back([&, series] {
      for (int step = 0; step < STEPS; ++step) {
        const bool in_turns = step < STEPS / 2;
        while (in_turns && turn.load() != 2 * step + series) std::this_thread::yield();
        if (engine.evaluate(frame_of_series(series, step)).to_json().dump() != expected[series][step]) ++wrong[series];
        // Raised only after the evaluation, and after a mismatch too, so a wrong value cannot
        // leave the other thread waiting.
        if (in_turns) ++turn;
      }
    });
  for (auto& t : evaluators) t.join();
  EXPECT_EQ(wrong[0].load(), 0);
  EXPECT_EQ(wrong[1].load(), 0);
}

// Sides at a shift are views of their base's output, made whole on first
// reading; readers of a published cache on several threads may be that first
// one at the same time, and each gets the shifted series.
TEST(DynamicSignalEngineStress, ReadersOfAPublishedCacheAtOnceEachGetTheShiftedSide) {
  const Json config{{"BUY_CALL",
                     {{"logic", "AND"},
                      {"enabled", true},
                      {"rules", Json::array({Json{{"lhs", {{"type", "indicator"}, {"indicator", "ema"},
                                                            {"params", {{"length", 5}}}, {"shift", 3}}},
                                                  {"op", ">"},
                                                  {"rhs", {{"type", "scalar"}, {"value", 0.0}}},
                                                  {"weight", 1.0}}})}}}};
  CandleFrame frame;
  for (int i = 0; i < 40; ++i) {
    const double c = 100.0 + std::sin(i / 3.0);
    frame.push_back(Candle{Instant(std::chrono::minutes(i)), c, c + 1, c - 1, c, 1000.0, std::nullopt});
  }
  for (int round = 0; round < 50; ++round) {
    DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
    engine.from_dict(config);
    engine.evaluate(frame);
    // Must be held until the readers are joined, as side and base below point into its entries.
    const std::shared_ptr<const IndicatorCache> cache = engine.last_cache();
    ASSERT_NE(cache, nullptr);
    const IndicatorCache::Entry* side = nullptr;
    const IndicatorCache::Entry* base = nullptr;
    for (const auto& e : cache->entries()) (e.is_side ? side : base) = &e;
    ASSERT_TRUE(side && base && base->outputs.size() == 1);
    Series expected;
    // Derived from the base, without calling side_series(), so that the first reading is left to
    // the threads.
    shift_series_into(base->outputs.front().second, 3, expected);
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&] {
        // Each reader waits until all three have arrived, which brings their first readings as
        // close together as possible.
        ++ready;
        while (ready.load() < 3) std::this_thread::yield();
        const Series& read = side->side_series();
        if (!test::same_bits(read, expected)) ++wrong;
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace kestrelvane
