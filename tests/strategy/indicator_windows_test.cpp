// A window moved on by a bar keeps the values of computations that reach back
// a fixed number of bars: they must be those a whole computation gives.
#include "strategy/indicator_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "strategy/indicator_cache.h"
#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"
#include "strategy/standard_indicator_resolver.h"

namespace kestrelvane {
namespace {

// Copies the half-open range [from, to): rows_of(bars, 0, 100) gives bars 0 to 99.
CandleFrame rows_of(const CandleFrame& f, std::size_t from, std::size_t to) {
  CandleFrame out;
  for (std::size_t i = from; i < to; ++i) out.push_back(f.row(i));
  return out;
}

// Compares names, lengths and values in order. A failed ASSERT leaves only this helper, so the
// caller has to look at HasFatalFailure() to stop.
void expect_same_outputs(const IndicatorOutputs& moved, const IndicatorOutputs& whole, const std::string& where) {
  ASSERT_EQ(moved.size(), whole.size()) << where;
  for (std::size_t k = 0; k < whole.size(); ++k) {
    ASSERT_EQ(moved[k].first, whole[k].first) << where;
    const Series& a = moved[k].second;
    const Series& b = whole[k].second;
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // NaN is unequal to itself, so a bar without a value is matched by kind. The reverse, NaN
      // only in the moved series, fails the ASSERT_NEAR below.
      if (std::isnan(b[i])) {
        ASSERT_TRUE(std::isnan(a[i])) << where << " " << whole[k].first << " bar " << i << ": " << a[i];
        continue;
      }
      // The tolerance is relative above 1 and absolute below it: 2e-5 for a value of 20000, 1e-9
      // for 0.25.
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
    const auto keys = test::keys_for(*resolver, c.name, c.params);
    const std::string where = c.name + " " + c.params.dump();
    // Without tail_bars nothing can be moved on; the case also stays out of `reused`, which the
    // check at the end relies on.
    if (!keys->tail_bars) continue;
    reused.insert(c.name);
    // The window grows to 120 bars, then slides along the bars, as a replay's history does.
    auto before = std::make_unique<IndicatorCache>();
    before->outputs_for(*keys, std::make_shared<const std::string>(keys->base_key), rows_of(bars, 0, 100), *resolver);
    std::size_t from = 0, to = 100;
    for (int step = 0; step < 60; ++step) {
      // Steps 0 to 19 only add a bar, taking the window from 100 to 120. From step 20 on one bar
      // leaves as one arrives, and the last window holds bars 40 to 159.
      const std::size_t dropped = to - from == 120 ? 1 : 0;
      from += dropped;
      ++to;
      const CandleFrame window = rows_of(bars, from, to);
      auto cache = std::make_unique<IndicatorCache>();
      // Passes the earlier cache, the number of bars dropped at the front and the one bar added at
      // the back. It has to come before outputs_for, which makes use of them.
      cache->follow({before.get(), dropped, 1});
      const IndicatorOutputs& moved =
          cache->outputs_for(*keys, std::make_shared<const std::string>(keys->base_key), window, *resolver);
      expect_same_outputs(moved, resolver->compute(window, keys->name, keys->merged), where + " at " + std::to_string(to));
      if (HasFatalFailure()) return;
      // The link is replaced by an empty one before the next line destroys the cache it points to.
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
  // Set equality works both ways: an indicator that gains or loses tail_bars has to be added to or
  // taken from this list. The sma case with a negative offset adds nothing here; sma enters
  // through its other cases.
  EXPECT_EQ(reused, expected);
  for (const char* recursive : {"ema", "rsi", "macd", "adx", "atr", "kama", "obv", "vwap"})
    EXPECT_FALSE(resolver->tail_bars(recursive, resolver->merged_parameters(recursive, nullptr))) << recursive;
  EXPECT_FALSE(resolver->tail_bars("sma", resolver->merged_parameters("sma", Json{{"offset", -2}})));
}

}  // namespace
}  // namespace kestrelvane
