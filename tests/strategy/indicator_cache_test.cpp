#include "strategy/indicator_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "strategy/indicator_fixture.h"
#include "strategy/standard_indicator_resolver.h"

namespace kestrelvane {
namespace {

TEST(IndicatorCacheTest, KeyTextsFollowTheStoredForm) {
  // Keys arrive in any order, ints stay whole, reals keep their fraction.
  const Json rsi = Json::parse(R"({"length": 14, "scalar": 100.0, "drift": 1})");
  EXPECT_EQ(indicator_side_key("rsi", rsi, nullptr, nullptr), R"(rsi_{"drift": 1, "length": 14, "scalar": 100.0}_0_default)");
  EXPECT_EQ(indicator_base_key("rsi", rsi), R"(__norm_rsi_{"drift": 1, "length": 14, "scalar": 100.0})");

  struct Case {
    Json params, shift, sub_col;
    const char* key;
  };
  const Case cases[] = {
      {Json::parse(R"({"std": 0.015, "tr": true, "mamode": "ema"})"), 2, "upper",
       R"(kc_{"mamode": "ema", "std": 0.015, "tr": true}_2_upper)"},
      {Json::object(), "1", "", R"(kc_{}_1_default)"},
      {Json::parse(R"({"name": "Nifty ₹"})"), 0, "SIGNAL", R"(kc_{"name": "Nifty \u20b9"}_0_SIGNAL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(indicator_side_key("kc", c.params, c.shift, c.sub_col), c.key);
}

TEST(IndicatorCacheTest, KeepsInsertionOrderAndKindsApart) {
  IndicatorCache cache;
  cache.put_base("__norm_a", {{"MAIN", {1.0, 2.0}}});
  cache.put_side("a_0", {1.0, 2.0});
  cache.put_side("b_0", {3.0});
  cache.put_side("a_0", {5.0});  // replaced in place
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.entries()[1].key(), "a_0");
  EXPECT_EQ(*cache.find_side("a_0"), Series{5.0});
  EXPECT_EQ(cache.find_side("__norm_a"), nullptr);
  EXPECT_EQ(cache.find_base("a_0"), nullptr);
  ASSERT_NE(cache.find_base("__norm_a"), nullptr);
  EXPECT_NE(find_output(*cache.find_base("__norm_a"), "MAIN"), nullptr);
  EXPECT_EQ(find_output(*cache.find_base("__norm_a"), "UPPER"), nullptr);
}

TEST(IndicatorCacheTest, SidesReadingAnOutputKeepItThroughGrowthAndReplacement) {
  IndicatorCache cache;
  cache.put_base("__norm_a", {{"MAIN", {1.0, 2.0}}, {"SIGNAL", {3.0, 4.0}}});
  cache.put_side_view(std::make_shared<const std::string>("a_0_signal"),
                      *find_output(*cache.find_base("__norm_a"), "SIGNAL"));
  // Enough entries to move the table's storage.
  for (int i = 0; i < 40; ++i) cache.put_side("s" + std::to_string(i), {double(i)});
  EXPECT_EQ(*cache.find_side("a_0_signal"), (Series{3.0, 4.0}));
  EXPECT_EQ(cache.entries()[1].side_series(), (Series{3.0, 4.0}));
  cache.put_base("__norm_a", {{"MAIN", {9.0}}});  // the side keeps what it read
  EXPECT_EQ(*cache.find_side("a_0_signal"), (Series{3.0, 4.0}));
  cache.put_side("__norm_a", {7.0});  // so does a base entry turned into a side
  EXPECT_EQ(*cache.find_side("__norm_a"), Series{7.0});
  EXPECT_EQ(*cache.find_side("a_0_signal"), (Series{3.0, 4.0}));
}

// A side read at a shift views its base's output: read whole, before or
// after that output is replaced, it holds the shifted copy it stands for.
TEST(IndicatorCacheTest, ASideAtAShiftHoldsTheShiftedOutputItReads) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Series output{1.0, nan, 3.0, 4.0};
  struct Case {
    std::size_t shift;
    Series whole;
    Series values;  // after the bars the shift leaves missing
  };
  const Case cases[] = {
      {1, {nan, 1.0, nan, 3.0}, {1.0, nan, 3.0}},
      {3, {nan, nan, nan, 1.0}, {1.0}},
      {4, {nan, nan, nan, nan}, {}},
      {9, {nan, nan, nan, nan}, {}},
  };
  for (const auto& c : cases) {
    for (const bool read_before_replacement : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shift " << c.shift << (read_before_replacement ? ", read first" : ""));
      IndicatorCache cache;
      cache.put_base("__norm_a", {{"MAIN", output}});
      const auto key = std::make_shared<const std::string>("a_shifted");
      cache.put_side_view(key, indicator_key_hash(*key), *find_output(*cache.find_base("__norm_a"), "MAIN"), c.shift);
      const auto& side = cache.entries()[1];
      EXPECT_TRUE(test::same_bits(Series(side.side_values().begin(), side.side_values().end()), c.values));
      if (read_before_replacement) EXPECT_TRUE(test::same_bits(*cache.find_side("a_shifted"), c.whole));
      cache.put_base("__norm_a", {{"MAIN", {8.0, 9.0}}});
      EXPECT_TRUE(test::same_bits(*cache.find_side("a_shifted"), c.whole));
      EXPECT_TRUE(test::same_bits(Series(side.side_values().begin(), side.side_values().end()), c.whole));
    }
  }
}

std::shared_ptr<const std::string> key_of(const std::shared_ptr<IndicatorSideKeys>& keys) {
  return std::shared_ptr<const std::string>(keys, &keys->base_key);
}

// The very same frame again shares the chain states its predecessor
// recorded. When the predecessor's entry is later filled for another frame,
// what the follower holds stays as it was.
TEST(IndicatorCacheTest, ChainStatesSharedWithTheSameFrameAgainAreNeverWrittenOver) {
  const auto resolver = standard_indicator_resolver();
  const CandleFrame frame = test::long_frame();
  CandleFrame other = frame;
  for (double& c : other.close) c *= 1.01;
  auto rsi = test::keys_for(*resolver, "rsi", Json{{"length", 14}});
  IndicatorCache first, again;
  first.follow({.record_chains = true});
  first.outputs_for(*rsi, key_of(rsi), frame, *resolver);
  again.follow({.cache = &first, .record_chains = true});
  again.outputs_for(*rsi, key_of(rsi), frame, *resolver);
  ASSERT_EQ(again.size(), 1u);
  const IndicatorCache::Entry& shared = again.entries()[0];
  ASSERT_TRUE(shared.chain_recorded && shared.chain);
  const Series kept = *shared.chain;
  first.reset();  // its entry's buffers wait for the next evaluation
  first.follow({.record_chains = true});
  first.outputs_for(*rsi, key_of(rsi), other, *resolver);
  ASSERT_TRUE(first.entries()[0].chain_recorded);
  EXPECT_FALSE(test::same_bits(*first.entries()[0].chain, kept));
  EXPECT_TRUE(test::same_bits(*shared.chain, kept));
}

// Two EMAs of the close go into the cache together, in order, with the very
// values each computed alone has; any other pair, or one the cache already
// holds part of, is left to the computations one by one.
TEST(IndicatorCacheTest, APairComputedInOnePassHoldsWhatEachComputedAloneHolds) {
  const auto resolver = standard_indicator_resolver();
  const CandleFrame frame = test::long_frame();
  auto ema9 = test::keys_for(*resolver, "ema", Json{{"length", 9}});
  auto ema21 = test::keys_for(*resolver, "ema", Json{{"length", 21}});
  {
    IndicatorCache paired, alone;
    ASSERT_TRUE(paired.add_pair(*ema9, key_of(ema9), *ema21, key_of(ema21), frame, *resolver));
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired.entries()[0].key(), ema9->base_key);
    EXPECT_EQ(paired.entries()[1].key(), ema21->base_key);
    for (const auto& keys : {ema9, ema21}) {
      const IndicatorOutputs& want = alone.outputs_for(*keys, key_of(keys), frame, *resolver);
      const IndicatorOutputs* got = paired.find_base(keys->base_key);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ((*got)[k].first, want[k].first);
        ASSERT_EQ((*got)[k].second.size(), frame.size());
        EXPECT_TRUE(test::same_bits((*got)[k].second, want[k].second));
      }
    }
  }
  struct Refused {
    const char* why;
    std::shared_ptr<IndicatorSideKeys> a, b;
    bool a_cached;
  };
  const std::vector<Refused> refused = {
      {"not two EMAs", test::keys_for(*resolver, "sma", Json{{"length", 9}}), ema21, false},
      {"a shifted EMA", test::keys_for(*resolver, "ema", Json{{"length", 9}, {"offset", 2}}), ema21, false},
      {"the same computation", ema9, test::keys_for(*resolver, "ema", Json{{"length", 9}}), false},
      {"one already held", ema9, ema21, true},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    IndicatorCache cache;
    if (r.a_cached) cache.outputs_for(*r.a, key_of(r.a), frame, *resolver);
    const std::size_t before = cache.size();
    EXPECT_FALSE(cache.add_pair(*r.a, key_of(r.a), *r.b, key_of(r.b), frame, *resolver));
    EXPECT_EQ(cache.size(), before);
  }
}

}  // namespace
}  // namespace kestrelvane
