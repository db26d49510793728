// The one-pass kernels against the plain multi-pass ones they replaced, their
// reuse of buffers, and the oscillators on flat and nearly flat bars.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "strategy/indicator_engine.h"
#include "strategy/indicator_fixture.h"
#include "strategy/indicator_previous_kernels.h"
#include "strategy/indicators/series.h"

namespace kestrelvane {
namespace {

using Columns = std::vector<std::pair<std::string, Series>>;

ind::LibraryResult (*previous_kernel(std::string_view name))(const ind::IndicatorInputs&, const ind::IndicatorParams&) {
  namespace p = previous_kernels;
  static const std::vector<std::pair<std::string_view, ind::LibraryResult (*)(const ind::IndicatorInputs&,
                                                                               const ind::IndicatorParams&)>>
      table = {
          {"ema", p::ema_ind},         {"sma", p::sma_ind},       {"wma", p::wma_ind},
          {"hma", p::hma_ind},         {"dema", p::dema_ind},     {"tema", p::tema_ind},
          {"zlma", p::zlma_ind},       {"kama", p::kama_ind},     {"linreg", p::linreg_ind},
          {"slope", p::slope_ind},     {"rsi", p::rsi_ind},       {"roc", p::roc_ind},
          {"mom", p::mom_ind},         {"trix", p::trix_ind},     {"tsi", p::tsi_ind},
          {"rvi", p::rvi_ind},         {"psl", p::psl_ind},       {"macd", p::macd_ind},
          {"bbands", p::bbands_ind},   {"entropy", p::entropy_ind}, {"kurtosis", p::kurtosis_ind},
          {"mad", p::mad_ind},         {"median", p::median_ind}, {"skew", p::skew_ind},
          {"quantile", p::quantile_ind}, {"stdev", p::stdev_ind}, {"variance", p::variance_ind},
          {"zscore", p::zscore_ind},   {"willr", p::willr_ind},   {"stoch", p::stoch_ind},
          {"stochrsi", p::stochrsi_ind}, {"cci", p::cci_ind},     {"uo", p::uo_ind},
          {"ao", p::ao_ind},           {"adx", p::adx_ind},       {"dm", p::dm_ind},
          {"aroon", p::aroon_ind},     {"atr", p::atr_ind},       {"natr", p::natr_ind},
          {"true_range", p::true_range_ind}, {"supertrend", p::supertrend_ind}, {"psar", p::psar_ind},
          {"kc", p::kc_ind},           {"donchian", p::donchian_ind}, {"ichimoku", p::ichimoku_ind},
          {"massi", p::massi_ind},     {"obv", p::obv_ind},       {"nvi", p::nvi_ind},
          {"pvi", p::pvi_ind},         {"pvt", p::pvt_ind},       {"efi", p::efi_ind},
          {"mfi", p::mfi_ind},         {"cmf", p::cmf_ind},       {"eom", p::eom_ind},
          {"kvo", p::kvo_ind},         {"adosc", p::adosc_ind},   {"vwap", p::vwap_ind},
          {"ad", p::ad_ind},
      };
  for (const auto& [n, fn] : table)
    if (n == name) return fn;
  return nullptr;
}

Columns columns_of(ind::LibraryResult r) {
  Columns out;
  if (auto* s = std::get_if<Series>(&r)) out.emplace_back("", std::move(*s));
  if (auto* t = std::get_if<ind::SeriesTable>(&r)) out = std::move(*t);
  return out;
}

// What the plain kernels gave, with the offset applied as they applied it.
Columns previous_result(const CandleFrame& f, std::string_view name, const Json& params) {
  ind::IndicatorParams p(params);
  Columns out = columns_of(previous_kernel(name)(frame_inputs(f), p));
  const long long offset = p.whole("offset", 0);
  for (auto& [key, values] : out) values = ind::shifted(values, offset);
  return out;
}

Columns current_result(const CandleFrame& f, std::string_view name, const Json& params) {
  return columns_of(ind::call_indicator(ind::find_indicator(name), frame_inputs(f), params));
}

Json params_of(std::string_view name, const char* overrides) {
  return _convert_text_params(name, _merge_indicator_params(name, Json::parse(overrides)));
}

CandleFrame with_gaps(CandleFrame f) {
  // Single missing bars and one long hole, in every price column.
  for (std::size_t i : {5u, 333u, 334u, 901u, 1500u}) f.close[i] = ind::NaN;
  for (std::size_t i : {17u, 640u, 1203u}) f.high[i] = ind::NaN;
  for (std::size_t i : {250u, 1777u}) f.low[i] = ind::NaN;
  for (std::size_t i = 1000; i < 1040; ++i) f.high[i] = f.low[i] = f.close[i] = ind::NaN;
  f.volume[700] = ind::NaN;
  return f;
}

TEST(IndicatorKernels, EveryIndicatorGivesWhatThePlainKernelsGave) {
  // Defaults, then parameters that reach the kernels' other paths.
  const std::vector<std::pair<std::string, const char*>> cases = [] {
    std::vector<std::pair<std::string, const char*>> c;
    for (const auto& name : ind::offered_indicators()) c.emplace_back(name, "{}");
    for (auto extra : std::vector<std::pair<std::string, const char*>>{
             {"sma", R"({"length": 1})"},         {"sma", R"({"offset": 3})"},
             {"ema", R"({"length": 1})"},         {"wma", R"({"length": 2})"},
             {"hma", R"({"length": 3})"},         {"zlma", R"({"length": 1})"},
             {"kama", R"({"length": 5, "drift": 2})"}, {"linreg", R"({"length": 1})"},
             {"linreg", R"({"length": 50})"},     {"slope", R"({"length": 4})"},
             {"rsi", R"({"length": 5, "drift": 3, "scalar": 1.0})"}, {"trix", R"({"drift": 2})"},
             {"psl", R"({"drift": 3})"},          {"macd", R"({"fast": 5, "slow": 40, "signal": 3})"},
             {"bbands", R"({"length": 7, "std": 1.5, "ddof": 1, "offset": -2})"},
             {"bbands", R"({"length": 1})"},      {"stdev", R"({"ddof": 0, "length": 2})"},
             {"variance", R"({"ddof": 2, "length": 2})"}, {"zscore", R"({"length": 7})"},
             {"quantile", R"({"q": 0.9, "length": 11})"}, {"median", R"({"length": 4})"},
             {"kurtosis", R"({"length": 4})"},    {"skew", R"({"length": 3})"},
             {"entropy", R"({"base": 10.0})"},    {"willr", R"({"length": 1})"},
             {"stoch", R"({"k": 5, "d": 1, "smooth_k": 1})"}, {"stochrsi", R"({"length": 5, "rsi_length": 3})"},
             {"cci", R"({"length": 3, "c": 0.02})"}, {"uo", R"({"drift": 2, "fast": 2})"},
             {"aroon", R"({"length": 1, "offset": -4})"}, {"atr", R"({"drift": 2, "length": 3})"},
             {"natr", R"({"length": 1})"},        {"kc", R"({"tr": false})"},
             {"donchian", R"({"lower_length": 3, "upper_length": 40})"},
             {"ichimoku", R"({"tenkan": 2, "kijun": 5, "senkou": 7})"}, {"mfi", R"({"drift": 2, "length": 3})"},
             {"cmf", R"({"length": 2})"},         {"kvo", R"({"fast": 3, "slow": 5, "signal": 2})"},
             {"supertrend", R"({"length": 3, "multiplier": 1.0})"}, {"adx", R"({"drift": 2})"},
             {"massi", R"({"fast": 3, "slow": 4})"}, {"eom", R"({"drift": 2})"}})
      c.push_back(extra);
    return c;
  }();
  const CandleFrame plain = test::long_frame();
  const CandleFrame gappy = with_gaps(plain);
  for (const CandleFrame* f : {&plain, &gappy}) {
    for (const auto& [name, overrides] : cases) {
      SCOPED_TRACE(fmt::format("{} {} {}", name, overrides, f == &plain ? "plain" : "with gaps"));
      const Json params = params_of(name, overrides);
      const Columns before = previous_result(*f, name, params), after = current_result(*f, name, params);
      ASSERT_EQ(after.size(), before.size());
      for (std::size_t c = 0; c < before.size(); ++c) {
        SCOPED_TRACE(before[c].first);
        EXPECT_EQ(after[c].first, before[c].first);
        const Series &a = after[c].second, &b = before[c].second;
        ASSERT_EQ(a.size(), b.size());
        // Relative to the value, or to the series' typical size where it
        // crosses zero (a z-score of 0.0003 is the difference of two prices).
        double typical = 0;
        std::size_t present = 0;
        for (double x : b)
          if (!std::isnan(x)) typical += std::fabs(x), ++present;
        typical = present ? typical / static_cast<double>(present) : 0.0;
        // The plain money flow counted a bar with a missing price as one that
        // did not move, and gave rounding noise for windows of such bars;
        // those windows are missing now.
        std::vector<bool> now_missing(b.size(), false);
        if (name == "mfi") {
          const std::size_t span = static_cast<std::size_t>(params.at("length").get<long long>() +
                                                            params.at("drift").get<long long>());
          for (std::size_t i = 0; i < b.size(); ++i)
            for (std::size_t k = i + 1 >= span ? i + 1 - span : 0; k <= i; ++k)
              if (std::isnan(f->high[k]) || std::isnan(f->low[k]) || std::isnan(f->close[k])) now_missing[i] = true;
        }
        int mismatches = 0;
        for (std::size_t i = 0; i < b.size() && mismatches < 5; ++i) {
          if (now_missing[i]) {
            EXPECT_TRUE(std::isnan(a[i])) << "bar " << i;
            continue;
          }
          const bool same = std::isnan(b[i]) ? std::isnan(a[i])
                                             : std::fabs(a[i] - b[i]) <= 1e-9 * std::max(std::fabs(b[i]), typical);
          if (!same) {
            ++mismatches;
            ADD_FAILURE() << "bar " << i << ": " << a[i] << " against " << b[i];
          }
        }
      }
    }
  }
}

TEST(IndicatorKernels, OutputsKeepTheirBuffersFromOneComputationToTheNext) {
  const CandleFrame f = test::long_frame();
  ind::Outputs out;
  for (const auto& name : ind::offered_indicators()) {
    SCOPED_TRACE(name);
    const Json params = params_of(name, "{}");
    ind::call_indicator(ind::find_indicator(name), frame_inputs(f), params, out);
    std::vector<const double*> first;
    std::vector<Series> values;
    for (std::size_t i = 0; i < out.size(); ++i) {
      first.push_back(out[i].data());
      values.push_back(out[i]);
    }
    ind::call_indicator(ind::find_indicator(name), frame_inputs(f), params, out);
    ASSERT_EQ(out.size(), first.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].data(), first[i]);
      for (std::size_t k = 0; k < values[i].size(); ++k)
        ASSERT_TRUE(out[i][k] == values[i][k] || (std::isnan(out[i][k]) && std::isnan(values[i][k]))) << k;
    }
  }
}

void tight_and_general_loops_agree(const CandleFrame& whole) {
  CandleFrame gap_at_end = whole;
  gap_at_end.high.back() = gap_at_end.low.back() = gap_at_end.close.back() = ind::NaN;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"macd", "{}"},
      {"macd", R"({"fast": 5, "slow": 13, "signal": 3})"},
      {"macd", R"({"fast": 26, "slow": 12, "signal": 4})"},
      {"macd", R"({"fast": 3, "slow": 4, "signal": 1})"},
      {"ema", "{}"},
      {"ema", R"({"length": 9})"},
      {"stoch", "{}"},
      {"stoch", R"({"k": 5, "d": 4, "smooth_k": 9})"},
      {"stochrsi", "{}"},
      {"willr", "{}"},
      {"willr", R"({"length": 1})"},
      {"cci", "{}"},
      {"cci", R"({"length": 7})"},
      {"sma", "{}"},
      {"sma", R"({"length": 1})"},
      {"sma", R"({"length": 7})"},
      {"rsi", "{}"},
      {"mfi", "{}"},
      {"bbands", "{}"},
      {"atr", "{}"},
      {"adx", "{}"},
      {"adx", R"({"length": 5, "drift": 2})"},
      {"uo", "{}"},
      {"uo", R"({"drift": 2, "fast": 2, "slow": 5})"},
      {"kama", "{}"},
      {"kama", R"({"length": 5, "drift": 3})"},
  };
  for (const auto& [name, overrides] : cases) {
    SCOPED_TRACE(name + " " + overrides + " over " + std::to_string(whole.size()) + " bars");
    const Json params = params_of(name, overrides.c_str());
    ind::Outputs tight, general;
    ind::call_indicator(ind::find_indicator(name), frame_inputs(whole), params, tight);
    ind::call_indicator(ind::find_indicator(name), frame_inputs(gap_at_end), params, general);
    ASSERT_EQ(tight.size(), general.size());
    for (std::size_t k = 0; k < tight.size(); ++k) {
      int present = 0;
      for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        const double a = tight[k][i], b = general[k][i];
        present += !std::isnan(a);
        ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b)))
            << "output " << k << " bar " << i << ": " << a << " against " << b;
      }
      EXPECT_GT(present, 1500) << "output " << k;
    }
  }
}

CandleFrame first_bars(CandleFrame frame, std::size_t bars) {
  for (auto* column : {&frame.open, &frame.high, &frame.low, &frame.close, &frame.volume}) column->resize(bars);
  frame.time.resize(bars);
  return frame;
}

// The kernels take a tighter loop when the inputs miss nothing after a leading
// gap. A missing last bar sends the same frame down the general loop without
// touching the earlier bars (every kernel only looks back), so both loops must
// give those bars the very same values.
TEST(IndicatorKernels, TightLoopsGiveTheGeneralLoopsValues) {
  const CandleFrame even = test::long_frame();
  tight_and_general_loops_agree(even);
  // An odd number of bars: the loops that take two bars at a time end on a single one.
  tight_and_general_loops_agree(first_bars(even, even.size() - 1));
}

// Frames barely longer than the windows: the loops that work a pair or two
// ahead end early, on every count of bars left over.
TEST(IndicatorKernels, TightLoopsOverShortFramesGiveTheGeneralLoopsValues) {
  const CandleFrame whole = test::long_frame();
  for (const auto& [name, overrides, first] : std::vector<std::tuple<std::string, const char*, std::size_t>>{
           {"kama", "{}", 11},
           {"kama", R"({"length": 5, "drift": 3})", 6},
           {"uo", "{}", 28},
           {"uo", R"({"drift": 2, "fast": 2, "slow": 5})", 15}}) {
    const Json params = params_of(name, overrides);
    for (std::size_t bars = first; bars < first + 8; ++bars) {
      SCOPED_TRACE(name + " " + overrides + " over " + std::to_string(bars) + " bars");
      const CandleFrame tight_frame = first_bars(whole, bars);
      CandleFrame general_frame = first_bars(whole, bars + 1);
      general_frame.high.back() = general_frame.low.back() = general_frame.close.back() = ind::NaN;
      ind::Outputs tight, general;
      ind::call_indicator(ind::find_indicator(name), frame_inputs(tight_frame), params, tight);
      ind::call_indicator(ind::find_indicator(name), frame_inputs(general_frame), params, general);
      ASSERT_EQ(tight.size(), general.size());
      for (std::size_t k = 0; k < tight.size(); ++k)
        for (std::size_t i = 0; i < bars; ++i)
          ASSERT_TRUE(tight[k][i] == general[k][i] || (std::isnan(tight[k][i]) && std::isnan(general[k][i])))
              << "output " << k << " bar " << i;
    }
  }
}

// ADX has no DX until the first bar moves, so its own average seeds wherever
// the prices start moving, on an odd bar or an even one.
TEST(IndicatorKernels, AdxOverBarsThatStartFlatGivesTheGeneralLoopsValues) {
  const CandleFrame moving = first_bars(test::long_frame(), 300);
  for (std::size_t flat = 1; flat < 40; flat += 3) {
    SCOPED_TRACE(std::to_string(flat) + " flat bars first");
    CandleFrame whole = moving;
    for (std::size_t i = 0; i < flat; ++i)
      whole.open[i] = whole.high[i] = whole.low[i] = whole.close[i] = moving.open[flat];
    CandleFrame gap_at_end = whole;
    gap_at_end.high.back() = gap_at_end.low.back() = gap_at_end.close.back() = ind::NaN;
    for (const char* overrides : {"{}", R"({"length": 5, "drift": 2})"}) {
      const Json params = params_of("adx", overrides);
      ind::Outputs tight, general;
      ind::call_indicator(ind::find_indicator("adx"), frame_inputs(whole), params, tight);
      ind::call_indicator(ind::find_indicator("adx"), frame_inputs(gap_at_end), params, general);
      ASSERT_EQ(tight.size(), 3u);
      for (std::size_t k = 0; k < tight.size(); ++k)
        for (std::size_t i = 0; i + 1 < whole.size(); ++i)
          ASSERT_TRUE(ind::same_bits(tight[k][i], general[k][i]) ||
                      (std::isnan(tight[k][i]) && std::isnan(general[k][i])))
              << overrides << " output " << k << " bar " << i;
      EXPECT_FALSE(std::isnan(tight[0][flat + 40])) << overrides << ": no ADX once the bars move";
    }
  }
}

// ADX's DIs and DX, two bars to an instruction and (where the processor has
// AVX) four, against the general path's arithmetic: a true range of 0, no
// movement either way, infinite and missing averages, and every count of
// bars left over after the last full instruction.
TEST(IndicatorKernels, DirectionalIndexGivesTheGeneralPathsValuesAtEveryWidth) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::tuple<double, double, double>> bars = {
      {3.0, 1.0, 7.0}, {0.0, 0.0, 2.0},  {1.0, 2.0, 0.0},      {0.0, 0.0, 0.0},      {2.5, 2.5, 5.0},
      {inf, 1.0, 4.0}, {1.0, 1.0, inf},  {ind::NaN, 1.0, 3.0}, {1.0, 2.0, ind::NaN}, {1e-300, 0.0, 1e-300},
      {5.0, 0.0, 9.0}, {0.25, 4.0, 6.0}, {7.0, 7.5, 1e300}};
  for (std::size_t from = 0; from < 4; ++from)
    for (std::size_t n = from; n <= bars.size(); ++n) {
      SCOPED_TRACE(fmt::format("bars {} to {}", from, n));
      std::vector<double> p(n), m(n), a(n);
      for (std::size_t k = 0; k < n; ++k) std::tie(p[k], m[k], a[k]) = bars[k];
      std::vector<bool> widths = {false};
      if (ind::has_avx()) widths.push_back(true);
      for (const bool wide : widths) {
        std::vector<double> po = p, mo = m, ao = a;
        ind::directional_index(po.data(), mo.data(), ao.data(), from, n, wide);
        for (std::size_t k = 0; k < n; ++k) {
          const double plus = k < from ? p[k] : 100.0 * ind::safe_div(p[k], a[k]);
          const double minus = k < from ? m[k] : 100.0 * ind::safe_div(m[k], a[k]);
          const double dx = k < from ? a[k] : 100.0 * ind::safe_div(std::fabs(plus - minus), plus + minus);
          for (const auto& [got, want] : {std::pair{po[k], plus}, {mo[k], minus}, {ao[k], dx}})
            EXPECT_TRUE(ind::same_bits(got, want) || (std::isnan(got) && std::isnan(want)))
                << (wide ? "wide" : "narrow") << " bar " << k << ": " << got << " for " << want;
        }
      }
    }
}

// Infinite prices, some cancelling in a sum: uo and kama take their tight
// paths for any frame without a missing value, and give there what their
// general paths give.
TEST(IndicatorKernels, TightLoopsGiveTheGeneralLoopsValuesOverInfinitePrices) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  CandleFrame whole = test::long_frame();
  whole.high[700] = inf;
  whole.low[1300] = -inf;
  whole.close[900] = inf;
  whole.close[1100] = -inf;
  CandleFrame gap_at_end = whole;
  gap_at_end.high.back() = gap_at_end.low.back() = gap_at_end.close.back() = ind::NaN;
  for (const auto& [name, overrides] :
       std::vector<std::pair<std::string, const char*>>{{"uo", "{}"},
                                                        {"uo", R"({"drift": 2, "fast": 2, "slow": 5})"},
                                                        {"kama", "{}"},
                                                        {"kama", R"({"length": 5, "drift": 3})"}}) {
    SCOPED_TRACE(name + " " + overrides);
    const Json params = params_of(name, overrides);
    ind::Outputs tight, general;
    ind::call_indicator(ind::find_indicator(name), frame_inputs(whole), params, tight);
    ind::call_indicator(ind::find_indicator(name), frame_inputs(gap_at_end), params, general);
    ASSERT_EQ(tight.size(), 1u);
    for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
      const double a = tight[0][i], b = general[0][i];
      ASSERT_TRUE(std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)))
          << "bar " << i << ": " << a << " against " << b;
    }
  }
}

// The first `bars` bars of `f` from bar `from` on.
CandleFrame slice(const CandleFrame& f, std::size_t from, std::size_t bars) {
  CandleFrame out;
  for (std::size_t i = from; i < from + bars; ++i)
    out.push_back(Candle{f.time[i], f.open[i], f.high[i], f.low[i], f.close[i], f.volume[i], std::nullopt});
  return out;
}

// A seeded kernel given an earlier computation over bars an even number of
// bars back takes it over where their chains meet: every value and every
// recorded state bit for bit what it gives alone, and the earlier values in
// place of its own from there. An odd number of bars back pairs other bars:
// nothing is taken over.
TEST(IndicatorKernels, SeededChainsTakenUpGiveWhatTheyGiveAlone) {
  const CandleFrame whole = test::long_frame();
  constexpr std::size_t kEarlier = 1500;
  const std::vector<std::pair<std::string, const char*>> kernels = {
      {"ema", "{}"},  {"ema", R"({"length": 9})"},
      {"rsi", "{}"},  {"rsi", R"({"length": 5, "drift": 2})"},
      {"macd", "{}"}, {"macd", R"({"fast": 5, "slow": 13, "signal": 3})"}};
  struct Step {
    std::size_t offset, replaced, appended;  // as the engine's frames move on
  };
  const std::vector<Step> steps = {{2, 0, 2}, {4, 1, 3}, {0, 1, 1}, {0, 0, 5}, {1, 0, 1}, {3, 1, 2}};
  for (const auto& [name, overrides] : kernels) {
    const Json params = params_of(name, overrides);
    const ind::IndicatorFn fn = ind::find_indicator(name);
    for (const Step& step : steps) {
      SCOPED_TRACE(fmt::format("{} {} offset {} replaced {} appended {}", name, overrides, step.offset, step.replaced,
                               step.appended));
      CandleFrame earlier = slice(whole, 0, kEarlier);
      // A replaced bar: the earlier frame's last close went on moving.
      if (step.replaced) earlier.close.back() += 3.5;
      const CandleFrame now = slice(whole, step.offset, kEarlier - step.offset - step.replaced + step.appended);
      ind::Outputs before, alone, taken;
      Series states_before, states_alone, states_taken;
      {
        ind::ChainScope scope(nullptr, &states_before);
        ind::call_indicator(fn, frame_inputs(earlier), params, before);
      }
      {
        ind::ChainScope scope(nullptr, &states_alone);
        ind::call_indicator(fn, frame_inputs(now), params, alone);
      }
      ind::Outputs plain;
      ind::call_indicator(fn, frame_inputs(now), params, plain);
      ind::ChainStart start;
      for (std::size_t k = 0; k < before.size(); ++k) start.outputs[start.count++] = &before[k];
      start.states = &states_before;
      start.offset = step.offset;
      start.common = kEarlier - step.offset - step.replaced;
      auto take_up = [&] {
        ind::ChainScope scope(&start, &states_taken);
        ind::call_indicator(fn, frame_inputs(now), params, taken);
      };
      take_up();
      ASSERT_EQ(taken.size(), plain.size());
      for (std::size_t k = 0; k < plain.size(); ++k) {
        EXPECT_TRUE(test::same_bits(alone[k], plain[k])) << "output " << k << " recording its states";
        EXPECT_TRUE(test::same_bits(taken[k], plain[k])) << "output " << k << " taken up";
      }
      EXPECT_TRUE(test::same_bits(states_taken, states_alone));
      // A value the earlier computation gave well after the chains met shows
      // whether it was taken over.
      const std::size_t bar = start.common - 10;
      before[0][step.offset + bar] += 1.0;
      take_up();
      EXPECT_EQ(taken[0][bar] == before[0][step.offset + bar], step.offset % 2 == 0);
    }
  }
}

// Two EMAs of one series in one pass give each the bits ema gives alone:
// either seeded first, equal lengths, a seed past the end, a leading gap at
// either parity, a gap later on (which takes the plain path), odd and even ends.
TEST(IndicatorKernels, TwoEmasInOnePassGiveWhatEachGivesAlone) {
  const std::vector<std::pair<std::size_t, std::size_t>> lengths = {{9, 21}, {21, 9}, {12, 12},
                                                                    {1, 2},  {2, 1},  {5, 60}};
  for (std::size_t n : {0, 1, 2, 3, 40, 41, 500})
    for (std::size_t lead : {0, 1, 2, 7})
      for (bool gap : {false, true})
        for (const auto& [la, lb] : lengths) {
          SCOPED_TRACE(fmt::format("bars {} lead {} gap {} lengths {} {}", n, lead, gap, la, lb));
          Series x(n);
          for (std::size_t i = 0; i < n; ++i) x[i] = i < lead ? ind::NaN : 22000.0 + std::sin(0.3 * i) * 40.7 + i % 5;
          if (gap && n > 30) x[30] = ind::NaN;
          Series alone_a, alone_b, a, b;
          ind::ema(x, la, alone_a);
          ind::ema(x, lb, alone_b);
          ind::ema_two(x, la, lb, a, b);
          ASSERT_EQ(a.size(), n);
          ASSERT_EQ(b.size(), n);
          EXPECT_TRUE(test::same_bits(alone_a, a));
          EXPECT_TRUE(test::same_bits(alone_b, b));
        }
}
// `bars` bars, each with high, low and close at `level` times 1 + jitter(i).
template <typename Jitter>
CandleFrame around(double level, std::size_t bars, Jitter jitter, CandleFrame f = {}) {
  Instant t = f.time.empty() ? test::ist_instant(2026, 3, 9, 9, 15) : f.time.back() + std::chrono::minutes(1);
  for (std::size_t i = 0; i < bars; ++i) {
    const double a = level * (1 + jitter(3 * i)), b = level * (1 + jitter(3 * i + 1)),
                 c = level * (1 + jitter(3 * i + 2));
    f.push_back(Candle{t, a, std::max({a, b, c}), std::min({a, b, c}), b, 1000.0 + static_cast<double>(i % 7),
                       std::nullopt});
    t += std::chrono::minutes(1);
  }
  return f;
}

double wobble(std::size_t k) { return std::sin(static_cast<double>(k) * 12.9898) * 0.5; }

TEST(IndicatorKernels, RangeOscillatorsHaveNoValueOnFlatBars) {
  // Whether the last bars' windows hold no real range: the price windows of
  // stoch, willr, cci, uo and mfi, and the RSI window of stochrsi.
  enum Range { Flat, Moving, RsiOfNoise };
  struct Frame {
    const char* what;
    CandleFrame frame;
    Range prices, rsi;
  };
  const CandleFrame moving = test::golden_frame();
  const double last = moving.close.back();
  const std::vector<Frame> frames = {
      {"40 identical bars after a move", around(last, 40, [](std::size_t) { return 0.0; }, moving), Flat, Flat},
      {"40 bars within 1e-13 after a move", around(last, 40, [](std::size_t k) { return 1e-13 * wobble(k); }, moving),
       Flat, Flat},
      // The RSI of nothing but jitter is a true RSI of the jitter, not a flat line.
      {"120 bars within 1e-12 of 22500", around(22500, 120, [](std::size_t k) { return 1e-12 * wobble(k); }), Flat,
       RsiOfNoise},
      {"120 bars within 1e-12 of 0.5", around(0.5, 120, [](std::size_t k) { return 1e-12 * wobble(k); }), Flat,
       RsiOfNoise},
      {"120 quiet bars moving 1e-7 of 22500", around(22500, 120, [](std::size_t k) { return 1e-7 * wobble(k); }),
       Moving, Moving},
      {"40 quiet bars moving 1e-7 after a move",
       around(last, 40, [](std::size_t k) { return 1e-7 * wobble(k); }, moving), Moving, Moving},
  };
  for (const auto& [what, frame, prices, rsi] : frames) {
    for (const char* name : {"stochrsi", "stoch", "willr", "cci", "uo", "mfi"}) {
      SCOPED_TRACE(fmt::format("{}, {}", what, name));
      const Range range = std::string_view(name) == "stochrsi" ? rsi : prices;
      if (range == RsiOfNoise) continue;
      const Columns out = current_result(frame, name, params_of(name, "{}"));
      ASSERT_FALSE(out.empty());
      for (const auto& [key, values] : out) {
        for (std::size_t i = values.size() - 5; i < values.size(); ++i) {
          if (range == Flat)
            EXPECT_TRUE(std::isnan(values[i])) << key << " bar " << i << ": " << values[i];
          else
            EXPECT_FALSE(std::isnan(values[i])) << key << " bar " << i;
        }
      }
    }
  }
  // Without the rule the rounding noise of the smoothed RSI swings the
  // stochastic RSI across its whole scale in the quiet stretch.
  const CandleFrame quiet = frames[0].frame;
  const Columns noisy = previous_result(quiet, "stochrsi", params_of("stochrsi", "{}"));
  const Series& k = noisy[0].second;
  const auto [lo, hi] = std::minmax_element(k.end() - 15, k.end());
  EXPECT_GT(*hi - *lo, 30.0);
}

}  // namespace
}  // namespace kestrelvane
