#include "strategy/indicator_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace kestrelvane
