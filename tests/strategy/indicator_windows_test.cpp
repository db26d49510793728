// A window moved on by a bar keeps the values of computations that reach back
// a fixed number of bars: they must be those a whole computation gives.
#include "strategy/indicator_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backtest/replay_strategies.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"
#include "strategy/standard_indicator_resolver.h"

namespace kestrelvane {
namespace {

CandleFrame rows_of(const CandleFrame& f, std::size_t from, std::size_t to) {
  CandleFrame out;
  for (std::size_t i = from; i < to; ++i) out.push_back(f.row(i));
  return out;
}

std::shared_ptr<IndicatorSideKeys> keys_for(const IndicatorResolver& resolver, const std::string& name,
                                            const Json& params) {
  auto keys = std::make_shared<IndicatorSideKeys>();
  keys->resolver_id = resolver.instance_id();
  keys->name = name;
  keys->merged = resolver.merged_parameters(name, params);
  keys->base_key = indicator_base_key(name, keys->merged);
  keys->prepared = resolver.prepare(name, keys->merged);
  keys->tail_bars = resolver.tail_bars(name, keys->merged);
  return keys;
}

void expect_same_outputs(const IndicatorOutputs& moved, const IndicatorOutputs& whole, const std::string& where) {
  ASSERT_EQ(moved.size(), whole.size()) << where;
  for (std::size_t k = 0; k < whole.size(); ++k) {
    ASSERT_EQ(moved[k].first, whole[k].first) << where;
    const Series& a = moved[k].second;
    const Series& b = whole[k].second;
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (std::isnan(b[i])) {
        ASSERT_TRUE(std::isnan(a[i])) << where << " " << whole[k].first << " bar " << i << ": " << a[i];
        continue;
      }
      ASSERT_NEAR(a[i], b[i], 1e-9 * std::max(1.0, std::fabs(b[i]))) << where << " " << whole[k].first << " bar " << i;
    }
  }
}

TEST(IndicatorWindows, WindowsMovedOnGiveWhatWholeComputationsGive) {
  const CandleFrame bars = test::long_frame();
  const auto resolver = standard_indicator_resolver();
  struct Case {
    std::string name;
    Json params;
  };
  std::vector<Case> cases;
  for (const auto& [name, _] : INDICATOR_MAP) cases.push_back({std::string(name), nullptr});
  cases.push_back({"stoch", Json{{"k", 5}, {"d", 4}, {"smooth_k", 2}}});
  cases.push_back({"donchian", Json{{"lower_length", 7}, {"upper_length", 31}}});
  cases.push_back({"bbands", Json{{"length", 12}, {"offset", 3}}});
  cases.push_back({"sma", Json{{"length", "9"}}});
  cases.push_back({"sma", Json{{"length", 9}, {"offset", -2}}});

  std::set<std::string> reused;
  for (const Case& c : cases) {
    const auto keys = keys_for(*resolver, c.name, c.params);
    const std::string where = c.name + " " + c.params.dump();
    if (!keys->tail_bars) continue;
    reused.insert(c.name);
    // The window grows to 120 bars, then slides along the bars, as a replay's history does.
    auto before = std::make_unique<IndicatorCache>();
    before->outputs_for(*keys, std::make_shared<const std::string>(keys->base_key), rows_of(bars, 0, 100), *resolver);
    std::size_t from = 0, to = 100;
    for (int step = 0; step < 60; ++step) {
      const std::size_t dropped = to - from == 120 ? 1 : 0;
      from += dropped;
      ++to;
      const CandleFrame window = rows_of(bars, from, to);
      auto cache = std::make_unique<IndicatorCache>();
      cache->follow({before.get(), dropped, 1});
      const IndicatorOutputs& moved =
          cache->outputs_for(*keys, std::make_shared<const std::string>(keys->base_key), window, *resolver);
      expect_same_outputs(moved, resolver->compute(window, keys->name, keys->merged), where + " at " + std::to_string(to));
      if (HasFatalFailure()) return;
      cache->follow({});
      before = std::move(cache);
    }
  }
  // Rolling sums, extremes and counts are moved on; smoothing that carries every
  // earlier bar along (and an output moved earlier than its bar) never is.
  const std::set<std::string> expected = {"sma",      "wma",   "bbands",   "stdev",      "variance", "zscore",
                                          "entropy",  "kurtosis", "mad",   "median",     "skew",     "quantile",
                                          "willr",    "cci",   "linreg",   "roc",        "aroon",    "mom",
                                          "psl",      "stoch", "donchian", "uo",         "ao",       "true_range"};
  EXPECT_EQ(reused, expected);
  for (const char* recursive : {"ema", "rsi", "macd", "adx", "atr", "kama", "obv", "vwap"})
    EXPECT_FALSE(resolver->tail_bars(recursive, resolver->merged_parameters(recursive, nullptr))) << recursive;
  EXPECT_FALSE(resolver->tail_bars("sma", resolver->merged_parameters("sma", Json{{"offset", -2}})));
}

// Bit for bit: the same outputs, values and missing values alike.
void expect_identical(const IndicatorOutputs& got, const IndicatorOutputs& alone, const std::string& where) {
  ASSERT_EQ(got.size(), alone.size()) << where;
  for (std::size_t k = 0; k < alone.size(); ++k) {
    ASSERT_EQ(got[k].first, alone[k].first) << where;
    ASSERT_EQ(got[k].second.size(), alone[k].second.size()) << where;
    ASSERT_EQ(std::memcmp(got[k].second.data(), alone[k].second.data(), alone[k].second.size() * sizeof(double)), 0)
        << where << " " << alone[k].first;
  }
}

TEST(IndicatorWindows, WindowsComputedTogetherGiveWhatEachGivesAlone) {
  // A 500-bar history sliding over six days of minutes, as the replay feeds
  // it, with the guesses at the next bars sometimes wrong: a bar the guess
  // holds differently, two bars appended at once, a missing close, a history
  // started afresh, bars whose evaluation does not ask for the indicator.
  CandleFrame bars = test::weekday_minutes(6);
  for (auto& v : bars.volume) v = 0.0;
  const std::size_t window = 500, missing_at = 1500;
  CandleFrame guessed = bars;
  for (std::size_t i = 700; i < bars.size(); i += 97) guessed.close[i] += 0.25;
  bars.close[missing_at] = guessed.close[missing_at] = std::numeric_limits<double>::quiet_NaN();
  // A flat stretch: windows starting in it have no movement or range to average.
  for (std::size_t i = 800; i < 830; ++i)
    for (CandleFrame* f : {&bars, &guessed}) f->open[i] = f->high[i] = f->low[i] = f->close[i] = 22000.0;
  const auto resolver = standard_indicator_resolver();
  const std::vector<std::pair<std::string, Json>> cases = {{"ema", Json{{"length", 9}}},
                                                           {"ema", Json{{"length", 21}}},
                                                           {"ema", nullptr},
                                                           {"rsi", Json{{"length", 14}}},
                                                           {"rsi", Json{{"length", 5}, {"drift", 2}}},
                                                           {"macd", Json{{"fast", 12}, {"slow", 26}, {"signal", 9}}},
                                                           {"macd", Json{{"fast", 5}, {"slow", 3}, {"signal", 4}}},
                                                           {"adx", Json{{"length", 14}}},
                                                           {"adx", Json{{"length", 9}, {"drift", 2}}}};
  for (const auto& [name, params] : cases) {
    const auto keys = keys_for(*resolver, name, params);
    const std::string where = name + " " + params.dump();
    std::unique_ptr<IndicatorCache> before;
    std::size_t together = 0, alone_count = 0;
    for (std::size_t to = window; to < bars.size();) {
      const std::size_t step = to % 211 == 0 ? 2 : 1;
      const bool afresh = to % 331 == 0;
      to = std::min(to + step, bars.size());
      const CandleFrame frame = rows_of(bars, to - window, to);
      auto cache = std::make_unique<IndicatorCache>();
      if (before && !afresh) cache->follow({before.get(), step, step, &guessed, to});
      if (to % 13 == 0) {
        cache->follow({});
        before = std::move(cache);
        continue;
      }
      const IndicatorOutputs& got =
          cache->outputs_for(*keys, std::make_shared<const std::string>(keys->base_key), frame, *resolver);
      IndicatorOutputs alone;
      resolver->compute_prepared_into(frame, *keys->prepared, alone);
      expect_identical(got, alone, where + " at " + std::to_string(to));
      if (HasFatalFailure()) return;
      const auto& entry = cache->entries().front();
      // Windows holding the missing close are each computed alone.
      if (to > missing_at && to <= missing_at + window)
        EXPECT_FALSE(entry.lanes) << where << " at " << to;
      else if (entry.lanes && entry.lane > 0)
        ++together;
      else
        ++alone_count;
      cache->follow({});
      before = std::move(cache);
    }
    EXPECT_GT(together, 3 * alone_count) << where;
  }
}

}  // namespace
}  // namespace kestrelvane
