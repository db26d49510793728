// Run again under ThreadSanitizer: the candle debugger's worker makes records
// while the replay thread goes on evaluating.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backtest/backtest_candle_debugger.h"
#include "data/trade_state_manager.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/rule_evaluation.h"
#include "strategy/rule_fixtures.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

DateTime stress_minute(std::size_t bar) { return DateTime::naive(2025, 1, 6, 10, static_cast<int>(bar % 60)); }

class CandleDebuggerStress : public ::testing::Test {
 protected:
  CandleDebuggerStress() { test::reset_all_singletons(); }
  ~CandleDebuggerStress() override { test::reset_all_singletons(); }
  TradeState& state() { return state_manager().get_state(); }
};

TEST_F(CandleDebuggerStress, RecordsOfEvaluationsAreThoseOfTheirMaps) {
  // A record made from an evaluation's typed values is the record its result's
  // maps give, while the pool hands that evaluation to the next bar at once:
  // the worker makes the first batches while bars are still evaluated, the
  // last one only after every evaluation.
  using test::column;
  using test::rule;
  using test::scalar;
  const Json between = Json{{"lhs", column()}, {"op", "between"}, {"rhs", Json::array({scalar(101), column("high", 1)})}};
  const Json config{
      {"BUY_CALL", test::group("AND", {rule(column(), ">", column("close", 1), 2.0), between})},
      {"BUY_PUT", test::group("OR", {rule(column(), "<", scalar(103.5)), rule(Json(5), ">", scalar(1))})},
      {"EXIT_CALL", test::group("OR", {rule(column("low"), "<=", column("low", 2))})},
      {"EXIT_PUT", test::group("AND", {rule(column(), ">=", scalar(102))})},
      {"HOLD", test::group("OR", {rule(column("open"), "!=", column("close"), 0.5)})},
      {"min_confidence", 0.55}};
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, nullptr);
  engine.from_dict(config);
  std::vector<double> closes;
  for (int i = 0; i < 700; ++i) closes.push_back(100.0 + (i * 37 % 11) * 0.75 - (i % 3) * 1.125);
  CandleFrame bars;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    Candle c = test::frame_of({closes[i]}).row(0);
    c.time += std::chrono::minutes(i);
    bars.push_back(c);
  }
  EvaluationPool pool;
  CandleDebugger typed, from_maps;
  // Its first bars are skipped as the cap would drop them, so the memory of
  // the records to come is readied on both threads while the rest are made.
  constexpr std::size_t skipped = 100;
  CandleDebugger skipping(true, 3000);
  std::vector<std::string> expected;
  const char* positions[] = {"", "CALL", "PUT"};
  for (std::size_t end = 3; end <= bars.size(); ++end) {
    CandleFrame frame;
    for (std::size_t i = end - 3; i < end; ++i) frame.push_back(bars.row(i));
    Evaluation ev = evaluate_config(engine.config(), &frame, positions[end % 3], nullptr, &pool);
    ASSERT_TRUE(ev.view);
    const auto result = std::make_shared<const SignalResult>(std::move(ev.result));
    if (end - 3 < skipped)
      ASSERT_TRUE(skipping.skip_dropped(skipping.max_candles, result, ev.view));
    else
      skipping.record(stress_minute(end), 1, 2, 0.5, 1.5, result, "WAIT", state(), {}, std::nullopt, std::nullopt,
                      std::nullopt, ev.view);
    typed.record(stress_minute(end), 1, 2, 0.5, 1.5, result, "WAIT", state(), {}, std::nullopt,
                 std::nullopt, std::nullopt, std::move(ev.view));
    from_maps.record(stress_minute(end), 1, 2, 0.5, 1.5, result, "WAIT", state(), {});
    expected.push_back(debug_record_json(*from_maps.get_entries().back()));
  }
  // Read on a thread of their own, as the backtest window does.
  std::vector<std::string> made;
  std::thread([&] {
    for (const DebugRecordPtr& r : typed.get_entries()) made.push_back(debug_record_json(*r));
  }).join();
  ASSERT_EQ(made.size(), expected.size());
  for (std::size_t i = 0; i < made.size(); ++i) ASSERT_EQ(made[i], expected[i]) << i;
  const std::vector<DebugRecordPtr> after_skips = skipping.get_entries();
  ASSERT_EQ(after_skips.size() + skipped, expected.size());
  for (std::size_t i = 0; i < after_skips.size(); ++i)
    ASSERT_EQ(debug_record_json(*after_skips[i]), expected[skipped + i]) << i;
  // The cases the strategy is for are there.
  const std::string all = fmt::format("{}", fmt::join(expected, "\n"));
  for (const char* part : {"\"rhs_shift\": [", "\"error\": \"", "\"EXIT_CALL\"", "\"HOLD\"", "Position: CALL",
                           "\"passed\": true", "\"passed\": false"})
    EXPECT_NE(all.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace kestrelvane
