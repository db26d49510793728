// An engine given frame after frame keeps what it computed for the frame
// before only where the new frame continues that one bit for bit, and gives
// then what a fresh engine gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_fixture.h"
#include "strategy/indicator_resolver.h"
#include "strategy/presets.h"

namespace kestrelvane {
namespace {

// The engine's indicator table, noting the fewest bars any computation was
// handed: fewer than the frame's when an evaluation computed only new bars.
class BarsNotingResolver final : public IndicatorResolver {
 public:
  mutable std::atomic<std::size_t> fewest{std::numeric_limits<std::size_t>::max()};

  Json merged_parameters(std::string_view name, const Json& params) const override {
    return inner_->merged_parameters(name, params);
  }
  IndicatorOutputs compute(const CandleFrame& frame, std::string_view name, const Json& merged) const override {
    note(frame);
    return inner_->compute(frame, name, merged);
  }
  std::shared_ptr<const Prepared> prepare(std::string_view name, const Json& merged) const override {
    return inner_->prepare(name, merged);
  }
  IndicatorOutputs compute_prepared(const CandleFrame& frame, const Prepared& prepared) const override {
    note(frame);
    return inner_->compute_prepared(frame, prepared);
  }
  void compute_prepared_into(const CandleFrame& frame, const Prepared& prepared, IndicatorOutputs& out) const override {
    note(frame);
    inner_->compute_prepared_into(frame, prepared, out);
  }
  std::optional<std::size_t> tail_bars(std::string_view name, const Json& merged) const override {
    return inner_->tail_bars(name, merged);
  }
  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view name) const override {
    return inner_->pick_default(outputs, name);
  }

 private:
  void note(const CandleFrame& frame) const {
    std::size_t seen = fewest.load();
    while (frame.size() < seen && !fewest.compare_exchange_weak(seen, frame.size())) {
    }
  }
  const std::shared_ptr<const IndicatorResolver> inner_ = engine_indicator_resolver();
};

// Whether the evaluation just made computed fewer bars than its frame's
// `bars`, or nothing at all (the very frame again).
bool followed(const BarsNotingResolver& resolver, std::size_t bars) {
  const std::size_t fewest = resolver.fewest.load();
  return fewest < bars || fewest == std::numeric_limits<std::size_t>::max();
}

// Ten preset rules over the three groups a flat evaluation visits: windowed
// indicators (cci, stochastic, williams %r, sma ...) next to seeded ones
// (ema, rsi, macd), some read a bar back.
Json preset_strategy() {
  std::vector<Json> rules;
  for (const char* source : {"BUY_CALL", "BUY_PUT", "HOLD"})
    for (const auto& name : get_preset_names(source))
      for (const auto& r : get_preset_with_weights(source, name)) rules.push_back(r);
  const char* groups[] = {"BUY_CALL", "BUY_PUT", "HOLD"};
  Json config = Json::object();
  for (const char* g : groups) config[g] = Json{{"logic", "OR"}, {"enabled", true}, {"rules", Json::array()}};
  for (std::size_t i = 0; i < 10 && i < rules.size(); ++i) config[groups[i % 3]]["rules"].push_back(rules[i]);
  return config;
}

// Bar i of an endless minute series with uneven moves, ranges and volume.
Candle series_bar(std::size_t i) {
  const double x = static_cast<double>(i);
  const double mid = 22000.0 + 90.0 * std::sin(x / 23.0) + 31.0 * std::sin(x / 4.1) + 7.3 * std::cos(x * 1.7);
  const double open = mid - 3.1 * std::cos(x / 2.9);
  const double close = mid + 3.7 * std::sin(x * 0.61);
  const Instant t = Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2)) + std::chrono::minutes(i);
  return Candle{t,     open, std::max(open, close) + 2.0 + static_cast<double>(i % 7),
                std::min(open, close) - 1.5 - static_cast<double>(i % 5), close,
                900.0 + 400.0 * std::fabs(std::sin(x / 9.0)), std::nullopt};
}

CandleFrame window(std::size_t from, std::size_t bars) {
  CandleFrame f;
  for (std::size_t i = from; i < from + bars; ++i) f.push_back(series_bar(i));
  return f;
}

constexpr std::size_t BARS = 150;

std::string fresh_json(const CandleFrame& frame, const Json& config = preset_strategy(),
                       std::string_view position = {}) {
  DynamicSignalEngine fresh(std::nullopt, "WAIT", nullptr, std::make_shared<BarsNotingResolver>());
  fresh.from_dict(config);
  return fresh.evaluate(frame, position).to_json().dump();
}

// One engine evaluating frame after frame, counting the evaluations that
// followed the one before (computed only the bars it appended, or nothing for
// the very frame again).
class FollowingEngine {
 public:
  explicit FollowingEngine(const Json& config) { engine_.from_dict(config); }

  std::string evaluate(const CandleFrame& frame, std::string_view position = {}) {
    resolver_->fewest = std::numeric_limits<std::size_t>::max();
    std::string text = engine_.evaluate(frame, position).to_json().dump();
    if (followed(*resolver_, frame.size())) ++followed_count;
    return text;
  }

  std::size_t followed_count = 0;

 private:
  std::shared_ptr<BarsNotingResolver> resolver_ = std::make_shared<BarsNotingResolver>();
  DynamicSignalEngine engine_{std::nullopt, "WAIT", nullptr, resolver_};
};

TEST(DynamicSignalEngineFollowTest, FollowsOnlyAFrameThatContinuesTheOneBefore) {
  struct Case {
    const char* name;
    std::function<CandleFrame()> next;
    bool follows;
    bool reconfigured = false;
  };
  const std::vector<Case> cases = {
      {"moved on a bar", [] { return window(1, BARS); }, true},
      {"moved on three bars", [] { return window(3, BARS); }, true},
      {"grown by a bar", [] { return window(0, BARS + 1); }, true},
      {"its last close replaced",
       [] {
         CandleFrame f = window(0, BARS);
         f.close.back() += 6.5;
         return f;
       },
       true},
      {"moved on with the bar before finished otherwise",
       [] {
         CandleFrame f = window(1, BARS);
         f.high[BARS - 2] += 4.0;
         f.close[BARS - 2] += 1.0;
         return f;
       },
       true},
      {"the same frame", [] { return window(0, BARS); }, true},
      {"moved on with a past bar repaired",
       [] {
         CandleFrame f = window(1, BARS);
         f.low[BARS / 2] -= 0.25;
         return f;
       },
       false},
      {"moved on with a bar inserted",
       [] {
         CandleFrame f = window(2, BARS);
         Candle extra = f.row(BARS / 2);
         extra.time += std::chrono::seconds(30);
         CandleFrame out;
         for (std::size_t i = 0; i < f.size(); ++i) {
           out.push_back(f.row(i));
           if (i == BARS / 2) out.push_back(extra);
         }
         return out;
       },
       false},
      {"moved on with its bars in reverse order",
       [] {
         const CandleFrame f = window(1, BARS);
         CandleFrame out;
         for (std::size_t i = f.size(); i-- > 0;) out.push_back(f.row(i));
         return out;
       },
       false},
      {"moved on with open interest",
       [] {
         CandleFrame f = window(1, BARS);
         f.oi.emplace(f.size(), 5000.0);
         return f;
       },
       false},
      {"moved on under another configuration", [] { return window(1, BARS); }, false, true},
  };
  const Json config = preset_strategy();
  const CandleFrame first = window(0, BARS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<BarsNotingResolver>();
    DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, resolver);
    engine.from_dict(config);
    (void)engine.evaluate(first);
    // A reloaded configuration is another, however alike.
    if (c.reconfigured) engine.from_dict(config);
    const CandleFrame next = c.next();
    resolver->fewest = std::numeric_limits<std::size_t>::max();
    const SignalResult result = engine.evaluate(next);
    ASSERT_TRUE(result.available);
    EXPECT_EQ(followed(*resolver, next.size()), c.follows);
    EXPECT_EQ(result.to_json().dump(), fresh_json(next, config));
  }
}

// The live pattern: a store moving on a bar at a time, its last bar still
// forming and evaluated with the live close between bars (at times the same
// close twice, the same frame again), for long enough that the engine's copy
// of the frame lets go of its dropped bars a few times.
TEST(DynamicSignalEngineFollowTest, AStoreMovingOnWithTheLiveCloseBetweenBarsGetsFreshValues) {
  constexpr std::size_t bars = 60;
  const Json config = preset_strategy();
  FollowingEngine engine(config);
  for (std::size_t step = 0; step < 3 * bars; ++step) {
    for (const double live : {0.0, 2.5, 2.5, -1.25}) {
      CandleFrame frame = window(step, bars);
      frame.close.back() += live;
      const char* position = step % 2 ? "CALL" : "";
      ASSERT_EQ(engine.evaluate(frame, position), fresh_json(frame, config, position)) << "step " << step;
    }
  }
  // Every evaluation but the first follows the one before.
  EXPECT_EQ(engine.followed_count, 3 * 4 * bars - 1);
}

// A bar missing its close arrives as the newest bar and moves through the
// frame until it is dropped, each frame evaluated twice: while it is there,
// no evaluation that follows another may take the frame for one without gaps.
TEST(DynamicSignalEngineFollowTest, AGapStaysSeenWhileItMovesThroughTheFrame) {
  constexpr std::size_t bars = 60, gap = bars + 4;
  const Json config = preset_strategy();
  FollowingEngine engine(config);
  for (std::size_t step = 0; step < 2 * bars; ++step) {
    CandleFrame frame = window(step, bars);
    if (gap >= step && gap < step + bars) frame.close[gap - step] = std::numeric_limits<double>::quiet_NaN();
    const std::string fresh = fresh_json(frame, config);
    for (int again = 0; again < 2; ++again) ASSERT_EQ(engine.evaluate(frame), fresh) << "step " << step;
  }
  EXPECT_EQ(engine.followed_count, 2 * 2 * bars - 1);
}

// Frames long enough for the seeded chains (ema, rsi, macd) to meet the ones
// an evaluation before computed, in the live pattern: a bar on at a time, the
// live close between bars, at times the same frame again. Each seeded
// computation holds, bit for bit, what a fresh engine computes for the frame.
TEST(DynamicSignalEngineFollowTest, SeededChainsTakenUpHoldWhatAFreshEngineComputes) {
  constexpr std::size_t bars = 1200;
  const Json config = preset_strategy();
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, std::make_shared<BarsNotingResolver>());
  engine.from_dict(config);
  for (std::size_t step = 0; step < 5; ++step) {
    for (const double live : {0.0, 2.5, 2.5, -1.25}) {
      CandleFrame frame = window(step, bars);
      frame.close.back() += live;
      (void)engine.evaluate(frame);
      DynamicSignalEngine fresh(std::nullopt, "WAIT", nullptr, std::make_shared<BarsNotingResolver>());
      fresh.from_dict(config);
      (void)fresh.evaluate(frame);
      const auto ours = engine.last_cache(), theirs = fresh.last_cache();
      ASSERT_TRUE(ours && theirs);
      std::size_t compared = 0;
      for (const auto& e : theirs->entries()) {
        const bool seeded = e.key().starts_with("__norm_ema_") || e.key().starts_with("__norm_rsi_") ||
                            e.key().starts_with("__norm_macd_");
        if (e.is_side || !seeded) continue;
        SCOPED_TRACE(e.key() + " step " + std::to_string(step) + " live " + std::to_string(live));
        const IndicatorOutputs* have = ours->find_base(e.key());
        ASSERT_NE(have, nullptr);
        ASSERT_EQ(have->size(), e.outputs.size());
        for (std::size_t k = 0; k < have->size(); ++k) {
          const Series &a = (*have)[k].second, &b = e.outputs[k].second;
          EXPECT_EQ((*have)[k].first, e.outputs[k].first);
          ASSERT_EQ(a.size(), b.size());
          EXPECT_TRUE(test::same_bits(a, b)) << "output " << k;
        }
        ++compared;
      }
      EXPECT_EQ(compared, 3u);
    }
  }
}

}  // namespace
}  // namespace kestrelvane
