/*
 * Pins down the indicator registry's observable behaviour: catalogue contents, default parameters,
 * name lookups, parameter validation, rule confidence and its display colours. Most tests call
 * free functions and compare the result with literal JSON or numbers, so an edit to a registry
 * table has to be matched here. The tests can run in any order, but the palette provider is shared
 * by the whole process, and the test that installs one clears it again. Log output is checked
 * through a capture object created before the calls under test.
 */
#include "strategy/indicator_registry.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Utils/palette.h"
#include "strategy/indicators/indicator_library.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

TEST(IndicatorRegistry, CategoriesHoldNinetyFourNamesOnceEach) {
  const Json& cats = INDICATOR_CATEGORIES();
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"Momentum", 15}, {"Trend", 26}, {"Volatility", 8}, {"Volume", 14}, {"Statistic", 10}, {"Others", 21}};
  // Stops the test on a size mismatch, because the loop below indexes expected[i] without a bounds
  // check.
  ASSERT_EQ(cats.size(), expected.size());
  std::size_t i = 0;
  std::set<std::string> seen;
  // Comparing by position means the categories must iterate in the order listed, which is not
  // alphabetical.
  for (const auto& [name, list] : cats.items()) {
    EXPECT_EQ(name, expected[i].first);
    EXPECT_EQ(list.size(), expected[i].second) << name;
    // One set spans all six categories, so a name listed under two of them fails here as well as a
    // repeat within one. The sizes add up: 15 + 26 + 8 + 14 + 10 + 21 = 94.
    for (const auto& n : list) EXPECT_TRUE(seen.insert(n.get<std::string>()).second) << n;
    ++i;
  }
  const auto& all = ALL_INDICATORS();
  EXPECT_EQ(all.size(), 94u);
  // Sorted order is a precondition of the binary searches below, not just a matter of
  // presentation.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // A set hides duplicates, so this works together with the size check: 94 entries matching 94
  // distinct names leaves no room for a repeat.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), seen);
  EXPECT_TRUE(std::binary_search(all.begin(), all.end(), "dona"));
  // These two names are absent from the catalogue although sub-columns are defined for both, so
  // having columns does not imply being listed.
  EXPECT_FALSE(std::binary_search(all.begin(), all.end(), "donchian"));
  EXPECT_FALSE(std::binary_search(all.begin(), all.end(), "ichimoku"));
}

TEST(IndicatorRegistry, DefaultParameterTable) {
  const Json& defaults = INDICATOR_DEFAULT_PARAMS();
  EXPECT_EQ(defaults.size(), 73u);
  // Every entry belongs to a catalogued name; 21 catalogued names have none.
  std::size_t without = 0;
  for (const auto& name : ALL_INDICATORS()) {
    if (!defaults.contains(name)) ++without;
  }
  // 94 catalogued names less the 73 with defaults. Adding defaults for a listed name moves both
  // numbers.
  EXPECT_EQ(without, 21u);
  for (const auto& [name, params] : defaults.items()) EXPECT_TRUE(validate_indicator(name)) << name;

  // Values differ from the engine's where the editor pre-fills other numbers;
  // whole and real stay apart because the engine's cache keys depend on it.
  EXPECT_EQ(defaults["ema"].dump(), R"({"length":10,"offset":0})");
  // Comparing dumped text also fixes key order and number form: a default of 100 would fail if it
  // became 100.0, and supertrend's 3.0 would fail if it became 3.
  EXPECT_EQ(defaults["rsi"].dump(), R"({"length":14,"scalar":100,"drift":1})");
  EXPECT_EQ(defaults["bbands"].dump(), R"({"length":20,"std":2,"ddof":0,"offset":0})");
  EXPECT_EQ(defaults["kc"].dump(), R"({"length":20,"scalar":2,"tr":true,"offset":0})");
  EXPECT_EQ(defaults["supertrend"].dump(), R"({"length":7,"multiplier":3.0,"drift":1})");
  EXPECT_EQ(defaults["uo"].dump(),
            R"({"fast":7,"medium":14,"slow":28,"fast_w":4.0,"medium_w":2.0,"slow_w":1.0,"drift":1})");
  // A null default keeps its key, so the parameter is still listed even though it has no preset
  // value.
  EXPECT_EQ(defaults["vidya"].dump(), R"({"length":14,"alpha":null,"drift":1,"offset":0})");
  EXPECT_EQ(defaults["squeeze"].dump(),
            R"({"bb_length":20,"bb_std":2,"kc_length":20,"kc_scalar":1.5,"mom_length":12,"mom_smooth":6})");
  EXPECT_EQ(defaults["stdev"].dump(), R"({"length":30,"ddof":0})");
  // An indicator without parameters still has an entry, an empty object, and so is not among the
  // 21 names that have none.
  EXPECT_EQ(defaults["obv"].dump(), "{}");
  EXPECT_EQ(defaults["willr"]["scalar"], -100);
}

TEST(IndicatorRegistry, LookupsByName) {
  // Indicator names match regardless of case. An unlisted or missing name falls back to "Others",
  // which is also a real category, so that answer alone does not show that a name is catalogued;
  // validate_indicator does.
  EXPECT_EQ(get_indicator_category("RSI"), "Momentum");
  EXPECT_EQ(get_indicator_category("donchian"), "Others");
  EXPECT_EQ(get_indicator_category("dona"), "Volatility");
  EXPECT_EQ(get_indicator_category(std::nullopt), "Others");

  EXPECT_EQ(get_indicator_params("dona"), Json::parse(R"({"lower_length":10,"upper_length":15,"offset":0})"));
  EXPECT_EQ(get_indicator_params("DONA"), get_indicator_params("dona"));
  EXPECT_EQ(get_indicator_params("donchian"), Json::object());
  // The sub-column table is independent of the catalogue: "dona" is listed but has no columns,
  // while "donchian" is unlisted and has three.
  EXPECT_TRUE(get_indicator_sub_columns("dona").empty());
  EXPECT_EQ(get_indicator_sub_columns("donchian").size(), 3u);
  EXPECT_TRUE(is_multi_column_indicator("ADX"));
  EXPECT_FALSE(is_multi_column_indicator("rsi"));

  EXPECT_EQ(get_indicator_display_name("stochrsi"), "STOCHRSI");
  EXPECT_EQ(get_indicator_display_name(std::nullopt), "");
  EXPECT_TRUE(validate_indicator("RSI"));
  EXPECT_FALSE(validate_indicator("donchian"));
  EXPECT_FALSE(validate_indicator(std::nullopt));

  EXPECT_EQ(get_suggested_weight("ADX"), 2.0);
  EXPECT_EQ(get_suggested_weight("dona"), 1.3);
  // 1.0 is the neutral weight, returned here for this name and for a missing one.
  EXPECT_EQ(get_suggested_weight("zscore"), 1.0);
  EXPECT_EQ(get_suggested_weight(std::nullopt), 1.0);
  EXPECT_EQ(INDICATOR_WEIGHT_SUGGESTIONS().size(), 49u);  // 48 names and "default"

  EXPECT_EQ(get_signal_group_weight("EXIT_CALL"), 1.2);
  EXPECT_EQ(get_signal_group_weight("HOLD"), 0.8);
  // Unlike indicator names, signal group names are case-sensitive: the lower-case spelling gets
  // 1.0 instead of 1.2.
  EXPECT_EQ(get_signal_group_weight("exit_call"), 1.0);
  EXPECT_EQ(get_threshold_suggestion(), 0.6);
  EXPECT_EQ(get_threshold_suggestion("conservative"), 0.7);
  EXPECT_EQ(get_threshold_suggestion("very_aggressive"), 0.4);
  EXPECT_EQ(get_threshold_suggestion("Moderate"), 0.6);
}

// Each function still returns a usable fallback for a missing name. The total is exact, so an
// additional warning from a nested lookup would break it.
TEST(IndicatorRegistry, MissingNameWarnsWhereListed) {
  test::LogCapture cap;
  EXPECT_EQ(get_indicator_params(std::nullopt), Json::object());
  EXPECT_EQ(get_param_type(std::nullopt), "string");
  EXPECT_EQ(get_indicator_help(std::nullopt), Json::object());
  EXPECT_EQ(cap.messages(LogLevel::Warning).size(), 3u);
}

TEST(IndicatorRegistry, ParameterTypesAndDescriptions) {
  EXPECT_EQ(get_param_type("weight"), "int");
  // Parameter names are matched with case, and an unrecognised one is reported as "string".
  EXPECT_EQ(get_param_type("Length"), "string");
  EXPECT_EQ(get_param_type("length"), "int");
  EXPECT_EQ(get_param_type("quantile"), "float");
  EXPECT_EQ(get_param_type("full_output"), "bool");
  EXPECT_EQ(get_param_type("mamode"), "string");
  EXPECT_EQ(get_param_type("direction"), "string");
  EXPECT_EQ(PARAMETER_DESCRIPTIONS().size(), 26u);
  EXPECT_EQ(get_param_description("k"), "Stochastic %K period");
  EXPECT_EQ(get_param_description("q"), "No description available");
  EXPECT_EQ(get_param_description(std::nullopt), "No description available");
}

TEST(IndicatorRegistry, ValidateParameters) {
  struct Case {
    const char* indicator;
    const char* params;
    const char* errors;
  };
  // Each row pairs input parameters with the exact error object expected. Numeric strings are
  // accepted, even with surrounding spaces, but "14.9" is refused for an integer while the real
  // number 14.9 passes. The upper limits are inclusive, offset may be negative, and null values,
  // "tr" and "mamode" yield no error. The R"j( delimiter is needed where a message ends in a
  // bracket followed by a quote, which would close a plain raw string early.
  const Case cases[] = {
      {"macd", R"({"fast": 0, "slow": 1001, "signal": "x"})",
       R"j({"fast": "fast must be positive", "slow": "slow is unusually large (max 1000)",
           "signal": "signal must be an integer"})j"},
      {"willr", R"({"length": 14, "scalar": -100, "drift": 1})", R"({"scalar": "scalar must be positive"})"},
      {"sma", R"({"length": 14.9})", "{}"},
      {"sma", R"({"length": "14.9"})", R"({"length": "length must be an integer"})"},
      {"sma", R"({"length": " 14 "})", "{}"},
      {"sma", R"({"length": 1000, "offset": -3})", "{}"},
      {"bbands", R"({"std": "2.5", "ddof": null})", "{}"},
      {"bbands", R"({"std": 100.5})", R"j({"std": "std is unusually large (max 100)"})j"},
      {"kc", R"({"scalar": "wide", "tr": "maybe", "mamode": 3})", R"({"scalar": "scalar must be a number"})"},
      {"psar", R"({"af": [1]})", R"({"af": "af must be a number"})"},
      {"macd", "null", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_parameters(c.indicator, Json::parse(c.params)), Json::parse(c.errors))
        << c.indicator << " " << c.params;
  }
  // The name is checked first: a valid length does not matter, and the only error reported is the
  // one for the indicator. An empty name counts as missing.
  EXPECT_EQ(validate_parameters(std::nullopt, Json::parse(R"({"length": 1})")),
            Json::parse(R"({"indicator": "Indicator name is required"})"));
  EXPECT_EQ(validate_parameters("", Json::object()), Json::parse(R"({"indicator": "Indicator name is required"})"));
  // The registry's own willr defaults do not pass its own check.
  EXPECT_EQ(validate_parameters("willr", get_indicator_params("willr")).size(), 1u);
}

TEST(IndicatorRegistry, IndicatorHelp) {
  // The name comes back in lower case and the parameters follow the order of the defaults. Types
  // go by parameter name, not value: scalar is "float" although its default is the whole number
  // 100.
  const Json help = get_indicator_help("RSI");
  EXPECT_EQ(help, Json::parse(R"({
    "name": "rsi", "display_name": "RSI", "category": "Momentum",
    "default_params": {"length": 14, "scalar": 100, "drift": 1},
    "description": "Default parameters for rsi",
    "parameters": [
      {"name": "length", "type": "int", "description": "Number of periods", "default": 14},
      {"name": "scalar", "type": "float", "description": "Scalar multiplier", "default": 100},
      {"name": "drift", "type": "int", "description": "Lookback period for difference", "default": 1}]})"));
  // An unknown name still gets a filled-in object with an empty parameter list, whereas a missing
  // name gets an empty object.
  const Json unknown = get_indicator_help("mystery");
  EXPECT_EQ(unknown["category"], "Others");
  EXPECT_EQ(unknown["parameters"], Json::array());
}

// Confidence is the weight of the passing rules divided by the weight of all rules: (2.0 + 1.5) /
// 4.5 is about 0.78. A rule without a weight counts as 1. No rules, or weights that sum to zero as
// with 1 and -1, give 0.0 instead of a division by zero, and so does a weight that is not a
// number.
TEST(IndicatorRegistry, RuleConfidence) {
  EXPECT_EQ(calculate_rule_confidence(Json::array()), 0.0);
  EXPECT_EQ(calculate_rule_confidence(Json()), 0.0);
  EXPECT_DOUBLE_EQ(calculate_rule_confidence(Json::parse(
                       R"([{"result": true, "weight": 2.0}, {"result": true, "weight": 1.5},
                           {"result": false, "weight": 1.0}])")),
                   3.5 / 4.5);
  EXPECT_DOUBLE_EQ(calculate_rule_confidence(Json::parse(R"([{"result": true}, {"result": false}])")), 0.5);
  EXPECT_EQ(calculate_rule_confidence(Json::parse(R"([{"result": true, "weight": 0}, {"result": false, "weight": 0}])")),
            0.0);
  EXPECT_EQ(calculate_rule_confidence(Json::parse(R"([{"result": true, "weight": 1}, {"result": true, "weight": -1}])")),
            0.0);
  EXPECT_EQ(calculate_rule_confidence(Json::parse(R"([{"result": true, "weight": "heavy"}])")), 0.0);
}

TEST(IndicatorRegistry, ConfidenceDisplay) {
  struct Case {
    double confidence;
    double threshold;
    const char* color;
    const char* label;
    const char* status;
    const char* percent;
  };
  // Reaching the threshold exactly is a pass, even at zero. With a threshold of 0.6 the near band
  // still includes 0.42, which is 70% of it, and 0.41 fails. 0.125 is exactly 12.5% and shows as
  // "12%", so that tie goes to the even digit.
  const Case cases[] = {
      {0.6, 0.6, "#10b981", "PASS", "passed", "60%"},     {0.45, 0.6, "#f59e0b", "NEAR", "near", "45%"},
      {0.42, 0.6, "#f59e0b", "NEAR", "near", "42%"},      {0.41, 0.6, "#ef4444", "FAIL", "failed", "41%"},
      {0.125, 0.1, "#10b981", "PASS", "passed", "12%"},   {0.0, 0.0, "#10b981", "PASS", "passed", "0%"},
  };
  for (const auto& c : cases) {
    const Json info = get_confidence_display_info(c.confidence, c.threshold);
    EXPECT_EQ(info, Json({{"color", c.color}, {"label", c.label}, {"status", c.status}, {"percent", c.percent}}))
        << c.confidence;
  }
  // Colours follow the palette the GUI registers.
  set_palette_provider([](std::string_view token) -> std::optional<std::string> {
    if (token == "GREEN") return "#059669";
    // No value means the provider has no colour for the token, and the built-in one is used; that
    // is why the failing colour below stays "#ef4444".
    return std::nullopt;
  });
  EXPECT_EQ(get_confidence_display_info(0.9, 0.6)["color"], "#059669");
  EXPECT_EQ(get_confidence_display_info(0.1, 0.6)["color"], "#ef4444");
  // An exception from the provider must not reach the caller; the built-in colour is used instead.
  set_palette_provider([](std::string_view) -> std::optional<std::string> { throw std::runtime_error("gone"); });
  EXPECT_EQ(get_confidence_display_info(0.9, 0.6)["color"], "#10b981");
  // Clears the process-wide provider, which would otherwise affect later tests. The checks above
  // use EXPECT, so a failed one does not skip this line.
  set_palette_provider({});
}

TEST(IndicatorRegistry, SubColumnsOfTheEngineOutputs) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"macd", {"MACD", "SIGNAL", "HIST"}},
      {"stoch", {"K", "D"}},
      {"stochrsi", {"K", "D"}},
      {"kvo", {"KVO", "SIGNAL"}},
      {"adx", {"ADX", "PLUS_DI", "MINUS_DI"}},
      {"aroon", {"AROON_UP", "AROON_DOWN"}},
      {"dm", {"PLUS_DM", "MINUS_DM"}},
      {"supertrend", {"TREND", "DIRECTION", "LONG", "SHORT"}},
      {"ichimoku", {"ISA", "ISB", "ITS", "IKS", "ICS"}},
      {"bbands", {"UPPER", "MIDDLE", "LOWER", "BANDWIDTH", "PERCENT"}},
      {"kc", {"UPPER", "MIDDLE", "LOWER"}},
      {"donchian", {"UPPER", "MIDDLE", "LOWER"}},
      {"adosc", {"ADOSC", "AD"}},
  };
  // Keys are compared as a sequence, so reordering an indicator's columns fails as surely as
  // renaming one.
  for (const auto& [name, expected] : keys) {
    std::vector<std::string> got;
    for (const auto& sc : get_indicator_sub_columns(name)) got.push_back(sc.key);
    EXPECT_EQ(got, expected) << name;
  }
  const auto adx = get_indicator_sub_columns("ADX");
  EXPECT_EQ(adx[2], (SubColumn{"MINUS_DI", "\u2212DI", "Negative directional indicator — downward pressure"}));
  // These bytes are the UTF-8 form of U+2212, the minus sign also used in the ADX label, not a
  // hyphen. The literal is split because D is a hex digit and would otherwise be read as part of
  // the \x92 escape.
  EXPECT_EQ(get_indicator_sub_columns("dm")[1].label, "\xE2\x88\x92" "DM");
  EXPECT_EQ(get_indicator_sub_columns("bbands")[4].label, "% B");
}

TEST(IndicatorRegistry, LibraryIndicatorList) {
  const auto names = get_all_indicators();
  auto offered = ind::offered_indicators();
  // The library's list is sorted before comparing, so only the registry's result has to arrive in
  // order. That equality also justifies the binary searches below.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(names, offered);
  // Two empty lists would compare equal, so this makes sure that the library offered something.
  EXPECT_FALSE(names.empty());
  for (const char* n : {"ema", "macd", "bbands"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), n)) << n;
  }
}

TEST(IndicatorRegistry, WeightRangeAndCleanup) {
  EXPECT_EQ(get_rule_weight_range(),
            Json::parse(R"j({"min": 0.1, "max": 5.0, "default": 1.0, "step": 0.1,
                           "description": "Rule weight (higher = more important in confidence calculation)"})j"));
  // The capture has to exist before cleanup runs, since the message is logged during that call.
  test::LogCapture cap;
  cleanup_indicator_registry();
  EXPECT_TRUE(cap.contains("[indicator_registry] Cleanup completed"));
}

}  // namespace
}  // namespace kestrelvane
