// Behaviour of the range, trend and volume indicators beyond the golden values:
// SuperTrend's sides, Parabolic SAR reversals, Ichimoku's shifts, VWAP's day
// reset, degenerate bars, and every indicator on a long frame.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

// Throws on a missing key, so a test stops with the key's name in the failure and never
// dereferences a null pointer. The reference stays good only while `out` lives, so callers hold
// the outputs in a named local.
const Series& output(const IndicatorOutputs& out, std::string_view key) {
  const Series* s = find_output(out, key);
  if (!s) throw std::runtime_error("no output " + std::string(key));
  return *s;
}

TEST(IndicatorBehaviour, SupertrendFlipsAndKeepsTheInactiveSideEmpty) {
  const IndicatorOutputs out = _compute_indicator_normalised(test::golden_frame(), "supertrend", {});
  const Series &trend = output(out, "TREND"), &dir = output(out, "DIRECTION"), &lng = output(out, "LONG"),
               &sht = output(out, "SHORT");
  int flips = 0;
  // With the default length the first value falls on bar 7. Starting earlier would read missing
  // bars, and a NaN direction fails the test against -1.
  for (std::size_t i = 7; i < trend.size(); ++i) {
    if (dir[i] > 0) {
      EXPECT_EQ(lng[i], trend[i]);
      EXPECT_TRUE(std::isnan(sht[i]));
    } else {
      EXPECT_EQ(dir[i], -1.0);
      EXPECT_EQ(sht[i], trend[i]);
      EXPECT_TRUE(std::isnan(lng[i]));
    }
    // Bar 7 is left out of the count because bar 6 has no value to compare with; NaN differs from
    // everything and would count as a flip.
    if (i > 7 && dir[i] != dir[i - 1]) ++flips;
  }
  // One flip already proves that both branches above ran; without it the check on one of the two
  // sides could pass unexercised.
  EXPECT_GE(flips, 2);
}

TEST(IndicatorBehaviour, PsarReversesSides) {
  const CandleFrame f = test::golden_frame();
  const IndicatorOutputs out = _compute_indicator_normalised(f, "psar", {});
  const Series& sar = output(out, "MAIN");
  int reversals = 0;
  // Bar 1 carries the first SAR value and sets the starting side, so the loop's first pass
  // compares the bar with itself and counts no reversal.
  bool below = sar[1] <= f.low[1];
  for (std::size_t i = 1; i < sar.size(); ++i) {
    // The SAR sits outside the bar's range, below it in an uptrend and above it in a downtrend.
    const bool now_below = sar[i] <= f.low[i];
    // Touching the low or the high is accepted. A missing SAR fails both comparisons, so this also
    // demands a value on every bar from 1 onwards.
    EXPECT_TRUE(now_below || sar[i] >= f.high[i]) << i;
    if (now_below != below) ++reversals;
    below = now_below;
  }
  EXPECT_GE(reversals, 2);
}

TEST(IndicatorBehaviour, IchimokuSpansLeadAndTheLaggingSpanTrails) {
  const CandleFrame f = test::golden_frame();
  const IndicatorOutputs out = _compute_indicator_normalised(f, "ichimoku", {});
  const Series &isa = output(out, "ISA"), &its = output(out, "ITS"), &iks = output(out, "IKS"),
               &ics = output(out, "ICS");
  // Bar 25 is the first on which a 26-bar window is full. Led by 26 bars, it gives the span its
  // first value on bar 51, so i = 51 reads ITS and IKS at bar 25.
  for (std::size_t i = 26 + 25; i < f.size(); ++i) EXPECT_DOUBLE_EQ(isa[i], (its[i - 26] + iks[i - 26]) / 2) << i;
  // The bound is written as a sum because the sizes are unsigned. The last 26 bars have no close
  // 26 bars ahead of them, and the next loop expects them to be missing.
  for (std::size_t i = 0; i + 26 < f.size(); ++i) EXPECT_EQ(ics[i], f.close[i + 26]) << i;
  for (std::size_t i = f.size() - 26; i < f.size(); ++i) EXPECT_TRUE(std::isnan(ics[i])) << i;
}

CandleFrame two_days(double day2_volume) {
  // Two bars on 9 March, two on 10 March (IST); the typical prices are 10, 20, 30, 40.
  CandleFrame f;
  const Instant d1 = test::ist_instant(2026, 3, 9, 15, 28), d2 = test::ist_instant(2026, 3, 10, 9, 15);
  f.push_back(Candle{d1, 10, 11, 9, 10, 100, std::nullopt});
  // Three times the first bar's volume pulls the average away from the plain mean: 17.5 rather
  // than 15.
  f.push_back(Candle{d1 + std::chrono::minutes(1), 20, 21, 19, 20, 300, std::nullopt});
  f.push_back(Candle{d2, 30, 31, 29, 30, day2_volume, std::nullopt});
  f.push_back(Candle{d2 + std::chrono::minutes(1), 40, 41, 39, 40, day2_volume, std::nullopt});
  // Without volume these bars add nothing to the price-volume sum or to the volume sum, so the
  // day's average has to stay where bar 3 left it.
  for (int i = 0; i < 3; ++i) f.push_back(Candle{d2 + std::chrono::minutes(2 + i), 40, 41, 39, 40, 0, std::nullopt});
  return f;
}

TEST(IndicatorBehaviour, VwapStartsAfreshEachIndianDay) {
  const IndicatorOutputs out = _compute_indicator_normalised(two_days(50), "vwap", {});
  const Series& v = output(out, "MAIN");
  EXPECT_DOUBLE_EQ(v[0], 10);
  EXPECT_DOUBLE_EQ(v[1], (10 * 100 + 20 * 300) / 400.0);
  // The new day counts alone. Had the first day's sums been carried over, this would be (7000 + 30
  // * 50) / 450, about 18.9.
  EXPECT_DOUBLE_EQ(v[2], 30);
  // (30 * 50 + 40 * 50) / 100 = 35; sums running over both days would give 10500 / 500 = 21.
  EXPECT_DOUBLE_EQ(v[3], 35);
  EXPECT_DOUBLE_EQ(v[6], 35);  // bars without volume leave it where it was
}

TEST(IndicatorBehaviour, VwapOnADayWithoutVolumeIsMissing) {
  const IndicatorOutputs out = _compute_indicator_normalised(two_days(0), "vwap", {});
  const Series& v = output(out, "MAIN");
  EXPECT_DOUBLE_EQ(v[1], 17.5);
  // The second day's volume sum stays zero, so there is nothing to divide by. The bars must be
  // missing, neither infinite nor still at the first day's 17.5.
  for (std::size_t i = 2; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i])) << i;
}

TEST(IndicatorBehaviour, MissingVolumeOrTimeGivesNothing) {
  CandleFrame no_volume = test::golden_frame();
  // An emptied vector stands for a column the frame doesn't have, while the other columns keep
  // their full length.
  no_volume.volume.clear();
  for (const char* name : {"obv", "mfi", "vwap", "adosc"})
    EXPECT_TRUE(_compute_indicator_normalised(no_volume, name, {}).empty()) << name;
  // ATR reads high, low and close, so a frame without volume must not stop it.
  EXPECT_FALSE(_compute_indicator_normalised(no_volume, "atr", {}).empty());

  CandleFrame no_time = test::golden_frame();
  no_time.time.clear();
  test::LogCapture cap;
  EXPECT_TRUE(_compute_indicator_normalised(no_time, "vwap", {}).empty());
  EXPECT_TRUE(cap.contains(
      "[_compute_indicator_normalised] vwap requires a 'time' column \xe2\x80\x94 not found in DataFrame"));
  EXPECT_FALSE(_compute_indicator_normalised(no_time, "obv", {}).empty());
}

// "ad" is computed under its own name but has no entry in INDICATOR_MAP, so it is added by hand.
std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (const auto& [name, library] : INDICATOR_MAP) names.emplace_back(name);
  names.emplace_back("ad");
  return names;
}

TEST(IndicatorBehaviour, FlatBarsWithoutVolumeNeverGiveInfinities) {
  // A stretch of bars without range or volume, then a whole frame of them.
  CandleFrame stretch = test::golden_frame();
  // Bars 30 to 54 make 25 flat bars, enough to fill a 20-bar window completely, with ordinary bars
  // on both sides to test the way into the stretch and out of it.
  for (std::size_t i = 30; i < 55; ++i) {
    stretch.open[i] = stretch.high[i] = stretch.low[i] = stretch.close[i] = 100.0;
    stretch.volume[i] = 0;
  }
  CandleFrame flat = stretch;
  // The volumes and the four prices are flattened from bar 0, so no window of this frame ever sees
  // a range.
  std::fill(flat.open.begin(), flat.open.end(), 100.0);
  flat.high = flat.low = flat.close = flat.open;
  std::fill(flat.volume.begin(), flat.volume.end(), 0.0);
  test::LogCapture cap(LogLevel::Error);
  for (const CandleFrame* f : {&stretch, &flat}) {
    for (const auto& name : all_names()) {
      // A missing value is an accepted answer here; an infinity from a division by zero is not.
      for (const auto& [key, values] : _compute_indicator_normalised(*f, name, {}))
        for (std::size_t i = 0; i < values.size(); ++i)
          EXPECT_FALSE(std::isinf(values[i])) << name << " " << key << " bar " << i;
    }
  }
  // An empty result could also come from a computation that failed, so the log must show that none
  // did.
  EXPECT_TRUE(cap.messages(LogLevel::Error).empty()) << cap.all_text();
  // Where the range or the volume is the denominator, flat bars have no value.
  for (const char* name : {"willr", "stoch", "cmf", "mfi", "eom", "vwap", "zscore", "rsi"})
    EXPECT_TRUE(_compute_indicator_normalised(flat, name, {}).empty()) << name;
}

TEST(IndicatorBehaviour, EveryNameComputesOnTwoThousandBars) {
  // Index of the first value of the default output. Most indicators have it
  // before their minimum bar count; the chained averages (dema, tema, zlma,
  // trix, tsi, rvi, stochrsi, massi) and Wilder's ADX warm up for longer, as
  // their standard computation needs.
  const std::map<std::string, int> warm_up = {
      {"ema", 19},      {"sma", 19},       {"wma", 19},      {"hma", 22},        {"dema", 38},
      {"tema", 57},     {"zlma", 28},      {"kama", 9},      {"linreg", 13},     {"slope", 1},
      {"rsi", 14},      {"roc", 10},       {"mom", 10},      {"trix", 43},       {"tsi", 37},
      {"rvi", 26},      {"psl", 12},       {"macd", 25},     {"bbands", 19},     {"entropy", 9},
      {"kurtosis", 29}, {"mad", 29},       {"median", 29},   {"skew", 29},       {"quantile", 29},
      {"stdev", 29},    {"variance", 29},  {"zscore", 29},   {"willr", 13},      {"stoch", 15},
      {"stochrsi", 29}, {"cci", 19},       {"uo", 28},       {"ao", 33},         {"adx", 27},
      {"dm", 14},       {"aroon", 14},     {"atr", 14},      {"natr", 14},       {"true_range", 1},
      {"supertrend", 7}, {"psar", 1},      {"kc", 19},       {"donchian", 19},   {"ichimoku", 51},
      {"massi", 40},    {"obv", 0},        {"nvi", 0},       {"pvi", 0},         {"pvt", 1},
      {"efi", 13},      {"mfi", 14},       {"cmf", 19},      {"eom", 14},        {"kvo", 55},
      {"adosc", 9},     {"vwap", 0},
  };
  const CandleFrame f = test::long_frame();
  // Equal sizes, together with the `at` lookup below, which throws for an unknown name, keep the
  // table and the map in step: a new indicator needs its warm-up entered here.
  ASSERT_EQ(warm_up.size(), INDICATOR_MAP.size());
  for (const auto& [name, library] : INDICATOR_MAP) {
    const std::string n(name);
    IndicatorOutputs out = _compute_indicator_normalised(f, n, {});
    const Series* s = _pick_default_series(out, n);
    ASSERT_NE(s, nullptr) << n;
    // Indices count from 0, so the 20-bar average starts at 19. Averaging the result again costs
    // 19 bars more each time: dema starts at 38 and tema at 57. A series without values gives its
    // size and fails the next line.
    const auto first = std::find_if(s->begin(), s->end(), [](double v) { return !std::isnan(v); }) - s->begin();
    EXPECT_EQ(first, warm_up.at(n)) << n;
    // Once started, the series may have no gaps up to the last bar.
    EXPECT_TRUE(std::none_of(s->begin() + first, s->end(), [](double v) { return std::isnan(v); })) << n;
  }
}

}  // namespace
}  // namespace kestrelvane
