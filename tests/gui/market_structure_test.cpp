#include "gui/market_structure.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kestrelvane;

namespace {

// A series with one clear swing high at `peak` (and lows one below the highs).
std::vector<double> hill(int n, int peak, double top = 110) {
  std::vector<double> high(n, 100.0);
  high[peak] = top;
  return high;
}

std::vector<double> minus(const std::vector<double>& v, double d) {
  std::vector<double> out;
  for (double x : v) out.push_back(x - d);
  return out;
}

std::vector<PivotPoint> labelled(std::initializer_list<const char*> labels) {
  std::vector<PivotPoint> out;
  int i = 0;
  for (const char* l : labels) {
    PivotPoint p;
    p.index = i++;
    p.type = "high";
    if (l) p.structure = l;
    out.push_back(p);
  }
  return out;
}

}  // namespace

TEST(MarketStructure, SeriesLengthAndEdges) {
  const MarketStructureAnalyzer a;
  auto ten = hill(10, 5);
  EXPECT_TRUE(a.find_pivot_points(ten, minus(ten, 1)).empty());
  auto eleven = hill(11, 5);
  const auto pivots = a.find_pivot_points(eleven, std::vector<double>(11, 99.0));
  ASSERT_EQ(pivots.size(), 1u);
  EXPECT_EQ(pivots[0].index, 5);
  EXPECT_EQ(pivots[0].type, "high");
  EXPECT_FALSE(pivots[0].structure.has_value());  // a single pivot stays unlabelled
  // The first and last five bars never qualify, however high.
  auto edges = hill(20, 2, 200);
  edges[17] = 200;
  EXPECT_TRUE(a.find_pivot_points(edges, std::vector<double>(20, 99.0)).empty());
  EXPECT_TRUE(a.find_pivot_points({}, {}).empty());
}

TEST(MarketStructure, EqualNeighbourRulesOutAndFlatSeriesWorks) {
  const MarketStructureAnalyzer a;
  auto twin = hill(15, 7);
  twin[11] = 110;  // equal high four places away
  EXPECT_TRUE(a.find_pivot_points(twin, std::vector<double>(15, 99.0)).empty());
  const std::vector<double> flat(15, 100.0);
  EXPECT_TRUE(a.find_pivot_points(flat, flat).empty());
  const MarketStructureAnalyzer raised(0, -3);
  EXPECT_EQ(raised.left_bars(), 1);
  EXPECT_EQ(raised.right_bars(), 1);
}

TEST(MarketStructure, StrengthAndLabels) {
  const MarketStructureAnalyzer a;
  // Two highs 100 → 110 (on a base of 90) twelve bars apart.
  std::vector<double> high(30, 90.0);
  high[8] = 100;
  high[20] = 110;
  const std::vector<double> low(30, 89.0);
  std::vector<Json> stamps;
  for (int i = 0; i < 25; ++i) stamps.push_back(1700000000 + 60 * i);
  const auto pivots = a.find_pivot_points(high, low, &stamps);
  ASSERT_EQ(pivots.size(), 2u);
  EXPECT_EQ(*pivots[0].structure, "NONE");
  EXPECT_EQ(*pivots[1].structure, "HH");
  // range 110 - 89 = 21; mean difference 10 → 10/21*15 = 7.1 → capped at 3.
  EXPECT_EQ(pivots[0].strength, 3);
  EXPECT_EQ(pivots[0].timestamp, 1700000000 + 60 * 8);
  EXPECT_EQ(pivots[1].timestamp, 1700000000 + 60 * 20);
  // A shallow pivot: mean difference 0.5 over a range of 21 → 0.36 → raised to 1.
  std::vector<double> shallow(30, 90.0);
  shallow[8] = 90.5;
  shallow[20] = 110;
  EXPECT_EQ(a.find_pivot_points(shallow, low)[0].strength, 1);
  // Beyond the timestamps list: null.
  std::vector<Json> short_stamps(10, 1);
  EXPECT_TRUE(a.find_pivot_points(high, low, &short_stamps)[1].timestamp.is_null());
}

TEST(MarketStructure, OneBarBothPivots) {
  const MarketStructureAnalyzer a;
  std::vector<double> high(25, 100.0);
  std::vector<double> low(25, 95.0);
  high[6] = 105;   // an earlier high
  low[6] = 93;     // and low
  high[15] = 120;  // the widest bar: highest high and lowest low of its window
  low[15] = 80;
  const auto pivots = a.find_pivot_points(high, low);
  ASSERT_EQ(pivots.size(), 4u);
  EXPECT_EQ(pivots[2].index, 15);
  EXPECT_EQ(pivots[2].type, "high");
  EXPECT_EQ(*pivots[2].structure, "HH");
  EXPECT_EQ(pivots[3].index, 15);
  EXPECT_EQ(pivots[3].type, "low");
  EXPECT_EQ(*pivots[3].structure, "LL");
}

TEST(MarketStructure, MissingValueFailsTheSearch) {
  const MarketStructureAnalyzer a;
  auto high = hill(15, 7);
  high[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(a.find_pivot_points(high, std::vector<double>(15, 99.0)).empty());
}

TEST(MarketStructure, PhaseTable) {
  const MarketStructureAnalyzer a;
  const std::pair<std::vector<PivotPoint>, const char*> cases[] = {
      {labelled({"HH", "HL", "HH", "HL"}), "strong_uptrend"},
      {labelled({"HH", "HL", "LH", "LL"}), "ranging"},
      {labelled({"HH", "HL", "HH", "LL"}), "strong_uptrend"},                  // 0.75
      {labelled({"HH", "HL", "HH", "HL", "HH", "LL", "LH", "LL"}), "uptrend"},  // 0.625
      {labelled({"LL", "LH", "LL", "LH"}), "strong_downtrend"},
      {labelled({"LL", "LH", "HH", "HL", "LL", "LH", "HH", "HL"}), "ranging"},  // 0.5
      {labelled({"NONE", "NONE", "HH", "LL", "LL", "LL"}), "strong_downtrend"},  // NONE only shrinks: 3/4
      {labelled({"NONE", nullptr, "NONE", nullptr}), "neutral"},
      {labelled({"HH", "HH", "HH"}), "neutral"},  // fewer than four pivots
  };
  for (const auto& [pivots, phase] : cases) EXPECT_EQ(a.get_market_phase(pivots), phase) << phase;
  // Only the last eight count.
  auto long_run = labelled({"LL", "LL", "LL", "LL", "HH", "HL", "HH", "HL", "HH", "HL", "HH", "HL"});
  EXPECT_EQ(a.get_market_phase(long_run), "strong_uptrend");
  // Exactly 0.7 is not strong: 7 up of 10 with look-back 10.
  auto seventy = labelled({"HH", "HH", "HH", "HH", "HH", "HH", "HH", "LL", "LL", "LL"});
  EXPECT_EQ(a.get_market_phase(seventy, 10), "uptrend");
}
