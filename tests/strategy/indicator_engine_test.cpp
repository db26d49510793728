// The engine's indicator tables, parameter handling, output normalisation and
// the per-evaluation cache.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strategy/indicator_cache.h"
#include "strategy/indicator_engine.h"
#include "strategy/standard_indicator_resolver.h"
#include "strategy/indicator_fixture.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using ::testing::ElementsAre;

// Equal values, missing where the other is missing.
bool same(const Series& a, const Series& b) {
  if (a.size() != b.size()) return false;
  // The series' own == would fail on the warm-up bars, as NaN never equals NaN. There is no
  // tolerance: the compared series must come out identical.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

// Keeps the order of the outputs, so an ElementsAre on the result checks the order of the keys as
// well as their presence.
std::vector<std::string> keys_of(const IndicatorOutputs& out) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  return keys;
}

TEST(IndicatorTables, DefaultsAreTypedAndCoverEveryName) {
  const Json& d = INDICATOR_DEFAULTS();
  EXPECT_EQ(d.size(), 57u);
  for (const auto& [name, library] : INDICATOR_MAP) {
    EXPECT_EQ(name, library);
    EXPECT_TRUE(d.contains(std::string(name))) << name;
  }
  // The types matter beyond the numbers: a default's type decides how a text parameter is read,
  // and a real is written as 100.0 in the cache keys where an integer would be 100.
  EXPECT_TRUE(d["rsi"]["scalar"].is_number_float());
  EXPECT_TRUE(d["rsi"]["length"].is_number_integer());
  EXPECT_TRUE(d["bbands"]["std"].is_number_float());
  EXPECT_TRUE(d["supertrend"]["multiplier"].is_number_float());
  EXPECT_TRUE(d["kc"]["tr"].is_boolean());
  EXPECT_TRUE(d["nvi"]["initial"].is_number_integer());
  // An indicator without parameters has an empty object, not null, so the lookup by name still
  // finds an entry.
  EXPECT_EQ(d["vwap"], Json::object());
}

TEST(IndicatorTables, RequiredColumnsFollowTheInputLists) {
  const std::vector<std::string> c{"close"}, hl{"high", "low"}, hlc{"high", "low", "close"},
      cv{"close", "volume"}, hlcv{"high", "low", "close", "volume"};
  // Names are matched without regard to case.
  EXPECT_EQ(_get_required_columns("RSI"), c);
  EXPECT_EQ(_get_required_columns("macd"), c);
  EXPECT_EQ(_get_required_columns("bbands"), c);
  EXPECT_EQ(_get_required_columns("massi"), hl);
  EXPECT_EQ(_get_required_columns("supertrend"), hlc);
  EXPECT_EQ(_get_required_columns("cci"), hlc);
  EXPECT_EQ(_get_required_columns("ichimoku"), hlc);
  EXPECT_EQ(_get_required_columns("obv"), cv);
  EXPECT_EQ(_get_required_columns("nvi"), cv);
  EXPECT_EQ(_get_required_columns("ad"), hlcv);
  EXPECT_EQ(_get_required_columns("vwap"), hlcv);
  EXPECT_EQ(_get_required_columns("kvo"), hlcv);
  // A name outside the tables falls back to the close alone.
  EXPECT_EQ(_get_required_columns("fisher"), c);
}

TEST(IndicatorTables, MinPeriods) {
  struct Row {
    const char* name;
    Json params;
    long long expected;
  };
  // The minimum is often the longest counted length plus 5: 20 + 5 = 25 for ema, 60 + 5 = 65 for
  // ichimoku with senkou 60, and 14.5 + 5 = 19.5, taken up to 20. Some parameters don't count:
  // stoch stays at 19 whatever k is, and donchian at 25 even with both lengths at 50.
  const std::vector<Row> rows = {
      {"ema", {}, 25},
      {"macd", {}, 33},
      {"macd", {{"slow", 40}}, 45},
      {"stoch", {{"k", 5}}, 19},
      {"stoch", {{"k", 30}}, 19},
      {"donchian", {{"lower_length", 50}, {"upper_length", 50}}, 25},
      {"psar", {}, 7},
      {"obv", {}, 6},
      {"kama", {}, 30},
      {"kvo", {}, 60},
      {"ichimoku", {}, 57},
      {"ichimoku", {{"senkou", 60}}, 65},
      {"fisher", {}, 6},
      {"fisher", {{"length", 30}}, 35},
      {"ema", {{"length", 14.5}}, 20},
  };
  for (const auto& r : rows) {
    // The defaults are merged in first because the minimum is read from the merged map; a row
    // without parameters thus tests the default lengths.
    Json merged = _merge_indicator_params(r.name, r.params);
    EXPECT_EQ(_get_min_periods(r.name, merged), r.expected) << r.name << " " << r.params.dump();
  }
}

TEST(IndicatorTables, TextParametersAreReadAsTheDefaultsType) {
  struct Row {
    const char* name;
    const char* param;
    Json given;
    Json expected;
  };
  // Text for an integer is trimmed and cut towards zero, so " 14.7 " gives 14 and "-3.9" gives -3.
  // Text that gives no finite number falls back to the default. For a boolean, text that isn't a
  // known yes counts as false, "2" included. Values that aren't text pass through untouched, even
  // where their type differs from the default's.
  const std::vector<Row> rows = {
      {"ema", "length", "20", 20},
      {"ema", "length", " 14.7 ", 14},
      {"ema", "length", "-3.9", -3},
      {"ema", "length", "abc", 20},
      {"ema", "length", "", 20},
      {"ema", "length", "inf", 20},
      {"rsi", "scalar", "50", 50.0},
      {"rsi", "scalar", "x", 100.0},
      {"kc", "tr", "no", false},
      {"kc", "tr", " YES ", true},
      {"kc", "tr", "t", true},
      {"kc", "tr", "2", false},
      {"atr", "mamode", "ema", "ema"},
      {"ema", "length", 14.5, 14.5},
      {"kc", "tr", 0, 0},
  };
  for (const auto& r : rows) {
    Json merged = _merge_indicator_params(r.name, Json{{r.param, r.given}});
    Json converted = _convert_text_params(r.name, merged);
    const Json& got = converted[r.param];
    EXPECT_EQ(got, r.expected) << r.name << " " << r.param << "=" << r.given.dump();
    // JSON numbers compare equal across types, 50 with 50.0, so the type needs a check of its own.
    EXPECT_EQ(got.type(), r.expected.type()) << r.name << " " << r.param << "=" << r.given.dump();
  }
}

TEST(IndicatorCompute, EmaMinimumBarsBoundary) {
  // The minimum of 25 bars applies although a 20-bar average could give values from bar 19 on; 24
  // bars yield nothing at all.
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(24), "ema", {}).empty());
  IndicatorOutputs out = _compute_indicator_normalised(test::golden_frame(25), "ema", {});
  ASSERT_THAT(keys_of(out), ElementsAre("MAIN"));
  const Series& s = out[0].second;
  // The first 20-bar window is full on bar 19, so the result keeps the frame's length and marks
  // bars 0 to 18 as missing.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(std::isnan(s[i])) << i;
  EXPECT_FALSE(std::isnan(s[19]));
}

TEST(IndicatorCompute, MacdMinimumBarsFollowSlow) {
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(32), "macd", {}).empty());
  // The signal line needs one bar more than the minimum: on 33 bars only MACD is present.
  EXPECT_THAT(keys_of(_compute_indicator_normalised(test::golden_frame(33), "macd", {})), ElementsAre("MACD"));
  // MACD starts on bar 25 and its 9-bar signal needs eight bars more, so the first signal falls on
  // bar 33, the 34th bar. One bar fewer leaves SIGNAL and HIST entirely missing, and such outputs
  // are dropped.
  EXPECT_THAT(keys_of(_compute_indicator_normalised(test::golden_frame(34), "macd", {})),
              ElementsAre("MACD", "SIGNAL", "HIST"));
  // With slow at 40 the minimum moves to 40 + 5 = 45.
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(44), "macd", {{"slow", 40}}).empty());
  EXPECT_FALSE(_compute_indicator_normalised(test::golden_frame(45), "macd", {{"slow", 40}}).empty());
}

TEST(IndicatorCompute, TextLengthsComputeAsConverted) {
  const CandleFrame frame = test::golden_frame();
  // The series is copied out, as the outputs it belongs to are gone at the end of the statement.
  const Series ema20 = _compute_indicator_normalised(frame, "ema", {{"length", 20}})[0].second;
  const Series ema14 = _compute_indicator_normalised(frame, "ema", {{"length", 14}})[0].second;
  // Returns the series by value for the same reason. Indexing [0] needs a result that isn't empty,
  // which the full golden frame provides for these lengths.
  auto main_of = [&](const Json& params) { return _compute_indicator_normalised(frame, "ema", params)[0].second; };
  EXPECT_TRUE(same(main_of({{"length", "20"}}), ema20));
  EXPECT_TRUE(same(main_of({{"length", "abc"}}), ema20));
  EXPECT_TRUE(same(main_of({{"length", "14.7"}}), ema14));
  // The text is converted before the bars are counted, so "20" meets the same limit of 25 bars as
  // the number 20.
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(24), "ema", {{"length", "20"}}).empty());
  EXPECT_FALSE(_compute_indicator_normalised(test::golden_frame(25), "ema", {{"length", "20"}}).empty());
}

TEST(IndicatorCompute, NothingToComputeGivesAnEmptyMap) {
  CandleFrame no_close = test::golden_frame();
  // The other columns stay filled, so the result is empty because of the missing close and not for
  // want of bars.
  no_close.close.clear();
  EXPECT_TRUE(_compute_indicator_normalised(no_close, "ema", {}).empty());
  EXPECT_TRUE(_compute_indicator_normalised(CandleFrame{}, "ema", {}).empty());
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(), "no_such_indicator", {}).empty());
  // The same frame with a known name in capitals does compute, which shows that the unknown name
  // alone emptied the result above.
  EXPECT_FALSE(_compute_indicator_normalised(test::golden_frame(), "EMA", {}).empty());
}

TEST(IndicatorCompute, BadParametersFailWithTheErrorLogged) {
  test::LogCapture cap;
  // A bad parameter doesn't throw out of the function: the caller gets an empty map and the reason
  // goes to the log.
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(), "ema", {{"length", 0}}).empty());
  EXPECT_TRUE(cap.contains("[_compute_indicator_normalised] Failed for 'ema': parameter 'length' must be at least 1"));
  // Parameters of the wrong shape end the same way: a list in place of the map, a list as the
  // length, and a length far beyond any integer type.
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(), "ema", Json::array({1})).empty());
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(), "sma", {{"length", Json::array()}}).empty());
  EXPECT_TRUE(_compute_indicator_normalised(test::golden_frame(), "sma", {{"length", 1e300}}).empty());
}

TEST(IndicatorNormalise, LibraryColumnsMapByPrefix) {
  const Series a{1, 2}, b{3, 4}, c{5, 6}, d{7, 8}, e{9, 10}, gone{NAN, NAN};
  // The letters at the start of a column name choose the output key, and the lengths behind them
  // are ignored. The keys come out in the order of the columns.
  ind::SeriesTable bb{{"BBL_20_2.0", a}, {"BBM_20_2.0", b}, {"BBU_20_2.0", c}, {"BBB_20_2.0", d}, {"BBP_20_2.0", e}};
  IndicatorOutputs out = _normalise_indicator_result(bb, "bbands", {});
  EXPECT_THAT(keys_of(out), ElementsAre("LOWER", "MIDDLE", "UPPER", "BANDWIDTH", "PERCENT"));
  // The default for bbands is the middle band, although LOWER comes first in the outputs.
  EXPECT_EQ(*_pick_default_series(out, "bbands"), b);

  // The names of all three columns begin with MACD, so the histogram and the signal have to be
  // recognised by their longer prefixes. The column without any value gets no key.
  ind::SeriesTable macd{{"MACD_12_26_9", gone}, {"MACDh_12_26_9", a}, {"MACDs_12_26_9", b}};
  out = _normalise_indicator_result(macd, "macd", {});
  EXPECT_THAT(keys_of(out), ElementsAre("HIST", "SIGNAL"));
  // With MACD missing the choice moves on to SIGNAL, ahead of HIST, which stands first in the
  // outputs.
  EXPECT_EQ(*_pick_default_series(out, "macd"), b);

  // ADX also begins with AD, yet it neither adds a key nor replaces the AD column before it.
  ind::SeriesTable adosc{{"ADOSC_3_10", a}, {"AD", b}, {"ADX", c}};
  EXPECT_THAT(keys_of(_normalise_indicator_result(adosc, "adosc", {})), ElementsAre("ADOSC", "AD"));

  // A key already taken keeps its first column.
  ind::SeriesTable kc{{"KCLe_20_2", a}, {"KCBe_20_2", b}, {"KCMe_20_2", c}};
  out = _normalise_indicator_result(kc, "kc", {});
  EXPECT_THAT(keys_of(out), ElementsAre("LOWER", "MIDDLE"));
  // KCBe and KCMe both stand for the middle line; the earlier column, b, stays.
  EXPECT_EQ(*find_output(out, "MIDDLE"), b);
}

TEST(IndicatorNormalise, UnmatchedColumnsFallBackToMainWithAWarning) {
  const Series a{1, 2}, b{3, 4}, gone{NAN, NAN};
  test::LogCapture cap;
  // None of these names fits a macd prefix, so the columns are kept under numbered MAIN keys and
  // the warning lists what was there.
  IndicatorOutputs out = _normalise_indicator_result(ind::SeriesTable{{"X", a}, {"Y", b}, {"Z", a}}, "macd", {});
  EXPECT_THAT(keys_of(out), ElementsAre("MAIN", "MAIN_1", "MAIN_2"));
  EXPECT_TRUE(cap.contains(
      "[_normalise_indicator_result] No columns matched for 'macd'. Available columns: ['X', 'Y', 'Z']"));

  out = _normalise_indicator_result(ind::SeriesTable{{"X", gone}, {"Y", a}, {"Z", b}}, "macd", {});
  // The number follows the column's place in the table, not the count of columns kept: X has no
  // values, so Y is still MAIN_1 and there is no plain MAIN.
  EXPECT_THAT(keys_of(out), ElementsAre("MAIN_1", "MAIN_2"));
  // With none of the preferred keys present, the first output is taken.
  EXPECT_EQ(*_pick_default_series(out, "macd"), a);
}

TEST(IndicatorNormalise, SeriesAndPlainTables) {
  const Series a{1, 2}, b{3, 4}, gone{NAN, NAN};
  // A computation may hand over a single series, a table or nothing at all. A lone series becomes
  // MAIN, and one without any value counts as nothing.
  EXPECT_THAT(keys_of(_normalise_indicator_result(a, "rsi", {})), ElementsAre("MAIN"));
  EXPECT_TRUE(_normalise_indicator_result(gone, "rsi", {}).empty());
  EXPECT_TRUE(_normalise_indicator_result(std::monostate{}, "rsi", {}).empty());
  EXPECT_TRUE(_normalise_indicator_result(ind::SeriesTable{}, "rsi", {}).empty());
  // Outside the prefix table only the first present column is used.
  IndicatorOutputs out = _normalise_indicator_result(ind::SeriesTable{{"T1", gone}, {"T2", b}, {"T3", a}}, "trix", {});
  ASSERT_THAT(keys_of(out), ElementsAre("MAIN"));
  EXPECT_EQ(out[0].second, b);
}

TEST(IndicatorPick, DefaultOrderThenFirst) {
  const Series a{1}, b{2};
  // D is put first on purpose: K must win by preference, not by position.
  IndicatorOutputs st{{"D", a}, {"K", b}};
  EXPECT_EQ(*_pick_default_series(st, "stoch"), b);
  IndicatorOutputs other{{"Q", a}, {"R", b}};
  EXPECT_EQ(*_pick_default_series(other, "stoch"), a);
  // A MAIN output goes before the indicator's own preferred key.
  IndicatorOutputs with_main{{"K", a}, {"MAIN", b}};
  EXPECT_EQ(*_pick_default_series(with_main, "stoch"), b);
  EXPECT_EQ(_pick_default_series({}, "stoch"), nullptr);
}

TEST(StandardResolver, MergesComputesAndPicksThroughTheSeam) {
  auto resolver = standard_indicator_resolver();
  const Json merged = resolver->merged_parameters("rsi", Json{{"length", 14}});
  // The caller gave the length alone; drift and scalar come from the defaults, so leaving a
  // default out or writing it down leads to the same cache entry.
  EXPECT_EQ(indicator_base_key("rsi", merged), R"(__norm_rsi_{"drift": 1, "length": 14, "scalar": 100.0})");
  EXPECT_EQ(indicator_side_key("rsi", merged, Json(1), Json()),
            R"(rsi_{"drift": 1, "length": 14, "scalar": 100.0}_1_default)");
  // Text values stay unconverted in the merged map, so "14" keys apart from 14.
  EXPECT_NE(indicator_base_key("rsi", resolver->merged_parameters("rsi", Json{{"length", "14"}})),
            indicator_base_key("rsi", merged));
  // A name without defaults and without parameters merges to an empty object rather than null, so
  // a key can still be written from it.
  EXPECT_EQ(resolver->merged_parameters("fisher", Json()), Json::object());

  const CandleFrame frame = test::golden_frame();
  const auto before = indicator_computation_count();
  IndicatorOutputs out = resolver->compute(frame, "macd", resolver->merged_parameters("macd", Json()));
  EXPECT_EQ(indicator_computation_count() - before, 1u);
  EXPECT_THAT(keys_of(out), ElementsAre("MACD", "SIGNAL", "HIST"));
  // Compares addresses: the pick points into the outputs handed in and is not a copy, so it is
  // good only as long as they are.
  EXPECT_EQ(resolver->pick_default(out, "macd"), &out[0].second);
  EXPECT_TRUE(resolver->compute(frame, "ema", resolver->merged_parameters("ema", Json::array())).empty());
}

TEST(StandardResolver, WarmUpMakesNoComputation) {
  auto resolver = standard_indicator_resolver();
  // Ten bars are too few for the default RSI. The resolver must return before it computes, so the
  // counter may not move; an empty result alone would not show that.
  const auto before = indicator_computation_count();
  EXPECT_TRUE(resolver->compute(test::golden_frame(10), "rsi", resolver->merged_parameters("rsi", Json())).empty());
  EXPECT_EQ(indicator_computation_count(), before);
}

}  // namespace
}  // namespace kestrelvane
