/*
 * Serves lookups over constant tables that are built inside functions on first use, so callers
 * need no start-up call or fixed order, and no mutable state is shared between calls. Most lookups
 * normalise the name, run their search inside guarded_for and hand back a copy, so a failure turns
 * into a logged fallback value. Parameter checking runs from validate_parameters through
 * check_parameter to get_param_type, which makes the type table decide which checks apply.
 * get_indicator_help is put together from the smaller lookups. get_all_indicators stands apart: it
 * asks the indicator library, while validate_indicator searches the names in the category table.
 */
#include "strategy/indicator_registry.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/palette.h"
#include "Utils/text.h"
#include "strategy/indicators/indicator_library.h"

namespace kestrelvane {
namespace {

// Kept in a function so the logger is made at the first message, independent of the order in which
// other translation units set up their globals.
const Logger& reg_log() {
  static const Logger log = get_logger("strategy.indicator_registry");
  return log;
}

// "[fn] Failed for name: what" for name arguments, "[fn] Failed: what" otherwise.
template <typename T, typename F>
T guarded_for(std::string_view fn, std::optional<std::string_view> name, T fallback, F&& work) {
  // The fallback is an argument, so it is built before the work starts even when it is not needed.
  // Its type also fixes the return type: whatever the work returns must convert to T.
  try {
    return std::forward<F>(work)();
  } catch (const TokenExpiredError&) {
    // Handlers are tried in order, so this one has to stay ahead of the general one for an expired
    // token to reach the caller instead of being logged and replaced by the fallback.
    throw;
  } catch (const std::exception& e) {
    if (name) {
      reg_log().error("[{}] Failed for {}: {}", fn, *name, e.what());
    } else {
      reg_log().error("[{}] Failed: {}", fn, e.what());
    }
    return fallback;
  }
}

// A vector of pairs keeps the outputs in the order written, which is the order callers receive.
// The search compares against a lower-cased name, so an indicator key written here with a capital
// would not be found. Having a row here is also what makes is_multi_column_indicator answer true.
const std::vector<std::pair<std::string, std::vector<SubColumn>>>& sub_column_table() {
  static const std::vector<std::pair<std::string, std::vector<SubColumn>>> table = {
      {"macd",
       {{"MACD", "MACD Line", "Fast EMA minus Slow EMA — the main momentum line"},
        {"SIGNAL", "Signal Line", "EMA of the MACD line — triggers crossovers"},
        {"HIST", "Histogram", "MACD Line minus Signal Line — shows divergence speed"}}},
      {"stoch",
       {{"K", "%K (Fast)", "Raw stochastic oscillator — how close price is to its range high"},
        {"D", "%D (Slow)", "Smoothed moving average of %K — the signal line"}}},
      {"stochrsi",
       {{"K", "StochRSI %K", "Stochastic applied to RSI — fast line"},
        {"D", "StochRSI %D", "Smoothed signal of StochRSI %K — slow line"}}},
      {"kvo",
       {{"KVO", "KVO Line", "Klinger Volume Oscillator — volume-price momentum"},
        {"SIGNAL", "KVO Signal", "EMA signal line of KVO"}}},
      {"adx",
       {{"ADX", "ADX", "Trend strength (0–100) — higher = stronger trend"},
        {"PLUS_DI", "+DI", "Positive directional indicator — upward pressure"},
        {"MINUS_DI", "\u2212DI", "Negative directional indicator — downward pressure"}}},
      {"aroon",
       {{"AROON_UP", "Aroon Up", "How recently the highest high occurred (0–100)"},
        {"AROON_DOWN", "Aroon Down", "How recently the lowest low occurred (0–100)"}}},
      {"dm",
       {{"PLUS_DM", "+DM", "Positive directional movement — raw upward move"},
        {"MINUS_DM", "\u2212DM", "Negative directional movement — raw downward move"}}},
      {"supertrend",
       {{"TREND", "Trend Line", "Price-based stop-and-reverse level"},
        {"DIRECTION", "Direction", "+1 = uptrend, −1 = downtrend"},
        {"LONG", "Long Level", "Long entry / trailing stop level"},
        {"SHORT", "Short Level", "Short entry / trailing stop level"}}},
      {"ichimoku",
       {{"ISA", "Senkou A", "Leading span A — midpoint of Tenkan + Kijun (shifted forward)"},
        {"ISB", "Senkou B", "Leading span B — (52-period high + low) / 2 (shifted forward)"},
        {"ITS", "Tenkan-sen", "Conversion line — (9-period high + low) / 2"},
        {"IKS", "Kijun-sen", "Base line — (26-period high + low) / 2"},
        {"ICS", "Chikou", "Lagging span — current close displaced 26 periods back"}}},
      {"bbands",
       {{"UPPER", "Upper Band", "Mean + k×std — overbought / resistance zone"},
        {"MIDDLE", "Middle Band", "Simple moving average — the basis"},
        {"LOWER", "Lower Band", "Mean − k×std — oversold / support zone"},
        {"BANDWIDTH", "Bandwidth", "Band width normalised by middle band — volatility measure"},
        {"PERCENT", "% B", "Where price sits within the bands (0 = lower, 1 = upper)"}}},
      {"kc",
       {{"UPPER", "Upper KC", "Upper Keltner Channel (EMA + k×ATR)"},
        {"MIDDLE", "Middle KC", "Middle Keltner Channel (EMA)"},
        {"LOWER", "Lower KC", "Lower Keltner Channel (EMA − k×ATR)"}}},
      {"donchian",
       {{"UPPER", "Upper DC", "Highest high over the lookback period"},
        {"MIDDLE", "Middle DC", "Midpoint of the Donchian channel"},
        {"LOWER", "Lower DC", "Lowest low over the lookback period"}}},
      {"adosc",
       {{"ADOSC", "AD Oscillator", "Fast−slow EMA of the Accumulation/Distribution Line"},
        {"AD", "AD Line", "Raw Accumulation/Distribution cumulative line"}}},
  };
  return table;
}

bool in_list(const Json& list, std::string_view name) {
  // The comparison is exact, so a caller wanting to ignore case must lower the name first. The
  // is_string test comes before get_ref because get_ref throws on a value of another type.
  for (const auto& v : list) {
    if (v.is_string() && v.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

}  // namespace

const Json& INDICATOR_CATEGORIES() {
  // A brace list whose items are all pairs led by a string becomes a JSON object, while a plain
  // list of strings becomes an array. Each category is therefore a key with an array of names
  // under it. Names must be lower case, since the lookups lower their argument before comparing.
  static const Json table = Json{
      {"Momentum",
       {"rsi", "stoch", "stochrsi", "macd", "cci", "tsi", "uo", "ao", "kama", "roc", "rvi", "trix", "willr", "dm",
        "psl"}},
      {"Trend",
       {"ema",      "sma",    "wma",       "hma",   "dema",      "tema",    "trima",    "vidya",     "adx",
        "aroon",    "amat",   "chop",      "cksp",  "decay",     "decreasing", "increasing", "long_run", "psar",
        "qstick",   "short_run", "trendflex", "tsignals", "ttm_trend", "vhf", "vortex", "supertrend"}},
      {"Volatility", {"bbands", "kc", "dona", "atr", "natr", "hwc", "true_range", "massi"}},
      {"Volume",
       {"ad", "adosc", "obv", "cmf", "efi", "eom", "kvo", "mfi", "nvi", "pvi", "pvol", "pvr", "pvt", "vp"}},
      {"Statistic",
       {"entropy", "kurtosis", "mad", "median", "quantile", "skew", "stdev", "tos_stdevall", "variance",
        "zscore"}},
      {"Others",
       {"above", "below", "cross", "above_value", "below_value", "crossover", "cross_value", "fisher", "ha",
        "hl2", "hlc3", "hwma", "linreg", "log_return", "mcgd", "ohlc4", "percent_return", "ppo", "slope",
        "squeeze", "xsignals"}},
  };
  return table;
}

const std::vector<std::string>& ALL_INDICATORS() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> names;
    try {
      // items() holds only a reference to the object it walks. This works because the table is a
      // static returned by reference; a table returned by value would be gone before the loop body
      // ran.
      for (const auto& [category, list] : INDICATOR_CATEGORIES().items()) {
        for (const auto& n : list) names.push_back(n.get<std::string>());
      }
      // Sorting has to come first: std::unique drops only neighbouring repeats, and
      // validate_indicator does a binary search that needs this order.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    } catch (const std::exception& e) {
      reg_log().error("Failed to build ALL_INDICATORS: {}", e.what());
      // Drops a half-filled, possibly unsorted list. As the exception ends here, the static counts
      // as initialised, so the empty list stays for the rest of the process and validate_indicator
      // then refuses every name.
      names.clear();
    }
    return names;
  }();
  return all;
}

const Json& INDICATOR_DEFAULT_PARAMS() {
  static const Json table = [] {
    // A default-constructed Json is null. It marks parameters that exist but have no preset value,
    // such as alpha of vidya; validate_parameters skips null values, so such a row can be checked
    // unchanged.
    const Json null;
    Json t = Json::object();
    const Json ma10 = {{"length", 10}, {"offset", 0}};
    // Momentum
    t["rsi"] = {{"length", 14}, {"scalar", 100}, {"drift", 1}};
    t["stoch"] = {{"k", 14}, {"d", 3}, {"smooth_k", 3}, {"ma_method", "sma"}, {"drift", 1}};
    t["stochrsi"] = {{"length", 14}, {"rsi_length", 14}, {"k", 3}, {"d", 3}};
    t["macd"] = {{"fast", 12}, {"slow", 26}, {"signal", 9}};
    t["cci"] = {{"length", 20}, {"c", 0.015}, {"drift", 1}};
    t["tsi"] = {{"fast", 13}, {"slow", 25}, {"drift", 1}};
    t["uo"] = {{"fast", 7},       {"medium", 14},     {"slow", 28}, {"fast_w", 4.0},
               {"medium_w", 2.0}, {"slow_w", 1.0},    {"drift", 1}};
    t["ao"] = {{"fast", 5}, {"slow", 34}};
    t["kama"] = {{"length", 10}, {"fast", 2}, {"slow", 30}, {"drift", 1}};
    t["roc"] = {{"length", 10}, {"scalar", 100}};
    t["rvi"] = {{"length", 14}, {"scalar", 100}, {"drift", 1}, {"offset", 0}};
    t["trix"] = {{"length", 15}, {"scalar", 100}, {"drift", 1}};
    t["willr"] = {{"length", 14}, {"scalar", -100}, {"drift", 1}};
    t["dm"] = {{"length", 14}, {"drift", 1}};
    t["psl"] = {{"length", 12}, {"drift", 1}};
    // Trend
    for (const char* n : {"ema", "sma", "wma", "hma", "dema", "tema", "trima"}) t[n] = ma10;
    t["vidya"] = {{"length", 14}, {"alpha", null}, {"drift", 1}, {"offset", 0}};
    t["adx"] = {{"length", 14}, {"drift", 1}};
    t["aroon"] = {{"length", 14}, {"scalar", 100}};
    t["amat"] = {{"fast", 8}, {"slow", 21}, {"lookback", 2}, {"drift", 1}};
    t["chop"] = {{"length", 14}, {"atr_length", 1}, {"drift", 1}, {"scalar", 100}};
    t["cksp"] = {{"length", 10}, {"ma", "sma"}, {"drift", 1}};
    t["psar"] = {{"af0", 0.02}, {"af", 0.02}, {"max_af", 0.2}};
    t["qstick"] = {{"length", 10}, {"offset", 0}};
    t["trendflex"] = {{"length", 20}, {"flex", null}, {"drift", 1}, {"offset", 0}};
    t["supertrend"] = {{"length", 7}, {"multiplier", 3.0}, {"drift", 1}};
    // Volatility
    t["bbands"] = {{"length", 20}, {"std", 2}, {"ddof", 0}, {"offset", 0}};
    t["kc"] = {{"length", 20}, {"scalar", 2}, {"tr", true}, {"offset", 0}};
    t["dona"] = {{"lower_length", 10}, {"upper_length", 15}, {"offset", 0}};
    t["atr"] = {{"length", 14}, {"mamode", "ema"}, {"drift", 1}, {"offset", 0}};
    // Copies the atr row, which must already be filled: operator[] on a missing key would add a
    // null entry rather than fail.
    t["natr"] = t["atr"];
    // An empty object records an indicator without parameters. get_indicator_params returns the
    // same empty object for an unknown name, so its result cannot be used to tell whether an
    // indicator exists.
    t["hwc"] = Json::object();
    t["true_range"] = {{"drift", 1}};
    t["massi"] = {{"fast", 9}, {"slow", 25}};
    // Volume
    t["ad"] = Json::object();
    t["adosc"] = {{"fast", 3}, {"slow", 10}, {"offset", 0}};
    t["obv"] = Json::object();
    t["cmf"] = {{"length", 20}, {"offset", 0}};
    t["efi"] = {{"length", 13}, {"ma", "ema"}, {"drift", 1}, {"offset", 0}};
    t["eom"] = {{"length", 14}, {"divisor", 100000000}, {"drift", 1}, {"offset", 0}};
    t["kvo"] = {{"fast", 34}, {"slow", 55}, {"signal", 13}, {"drift", 1}};
    t["mfi"] = {{"length", 14}, {"drift", 1}};
    t["nvi"] = {{"length", 1}, {"initial", 1000}, {"offset", 0}};
    t["pvi"] = t["nvi"];
    t["pvr"] = Json::object();
    t["pvt"] = {{"drift", 1}, {"offset", 0}};
    t["vp"] = {{"width", null}, {"sort", null}};
    // Statistic
    t["entropy"] = {{"length", 10}, {"base", 2}};
    for (const char* n : {"kurtosis", "mad", "median"}) t[n] = {{"length", 30}};
    t["quantile"] = {{"length", 30}, {"q", 0.5}};
    t["skew"] = {{"length", 30}};
    t["stdev"] = {{"length", 30}, {"ddof", 0}};
    t["tos_stdevall"] = {{"length", 30}, {"std", 1}};
    t["variance"] = t["stdev"];
    t["zscore"] = t["stdev"];
    // Others
    t["fisher"] = {{"length", 9}, {"signal", 1}, {"offset", 0}};
    t["ha"] = Json::object();
    t["hwma"] = {{"na", null}, {"nb", null}, {"nc", null}, {"offset", 0}};
    t["linreg"] = {{"length", 14}, {"offset", 0}};
    t["log_return"] = {{"length", 1}, {"cumulative", false}, {"percent", true}};
    t["mcgd"] = ma10;
    t["percent_return"] = {{"length", 1}, {"cumulative", false}};
    t["ppo"] = {{"fast", 12}, {"slow", 26}, {"signal", 9}, {"ma", "ema"}, {"drift", 1}};
    t["slope"] = {{"length", 1}, {"offset", 0}};
    t["squeeze"] = {{"bb_length", 20},  {"bb_std", 2},      {"kc_length", 20},
                    {"kc_scalar", 1.5}, {"mom_length", 12}, {"mom_smooth", 6}};
    return t;
  }();
  return table;
}

const Json& PARAMETER_TYPES() {
  // Maps type to names rather than name to type, so get_param_type has to search the lists. No
  // name stands in two lists at present; if one did, the list met first would win. A new numeric
  // parameter needs an entry here, otherwise it is typed as string and check_parameter lets its
  // value through.
  static const Json table = Json{
      {"int",
       {"length", "fast", "slow", "signal", "k", "d", "smooth_k", "lookback", "lower_length", "upper_length",
        "fast_period", "slow_period", "signal_period", "bb_length", "kc_length", "mom_length", "mom_smooth",
        "rsi_length", "ddof", "drift", "offset", "atr_length", "initial", "step", "medium", "width", "weight"}},
      {"float",
       {"std", "scalar", "multiplier", "c", "af0", "af", "max_af", "divisor", "fast_w", "medium_w", "slow_w",
        "alpha", "flex", "q", "bb_std", "kc_scalar", "quantile", "na", "nb", "nc"}},
      {"bool", {"tr", "cumulative", "percent", "full_output"}},
      {"string", {"ma_method", "mamode", "sort", "ma"}},
  };
  return table;
}

const Json& PARAMETER_DESCRIPTIONS() {
  static const Json table = Json{
      {"length", "Number of periods"},
      {"fast", "Fast period length"},
      {"slow", "Slow period length"},
      {"signal", "Signal period length"},
      {"std", "Standard deviation multiplier"},
      {"multiplier", "Multiplier for calculation"},
      {"drift", "Lookback period for difference"},
      {"offset", "Number of periods to offset"},
      {"scalar", "Scalar multiplier"},
      {"k", "Stochastic %K period"},
      {"d", "Stochastic %D period"},
      {"smooth_k", "Smoothing factor for %K"},
      {"ma_method", "Moving average method (sma, ema, wma)"},
      {"mamode", "Moving average mode"},
      {"af0", "Initial acceleration factor"},
      {"af", "Acceleration factor"},
      {"max_af", "Maximum acceleration factor"},
      {"tr", "Use True Range for KC"},
      {"cumulative", "Calculate cumulative returns"},
      {"percent", "Show as percentage"},
      {"bb_length", "Bollinger Bands length"},
      {"bb_std", "Bollinger Bands standard deviation"},
      {"kc_length", "Keltner Channel length"},
      {"kc_scalar", "Keltner Channel multiplier"},
      {"mom_length", "Momentum length"},
      {"mom_smooth", "Momentum smoothing"},
  };
  return table;
}

const Json& INDICATOR_WEIGHT_SUGGESTIONS() {
  static const Json table = [] {
    // Written as weight to names to keep equal weights together, then turned round below into name
    // to weight. A name placed in two rows would end with the weight of the later one.
    const std::pair<double, std::vector<const char*>> rows[] = {
        {2.0, {"adx", "supertrend"}},
        {1.8, {"macd", "aroon"}},
        {1.7, {"tema", "amat"}},
        {1.6, {"hma", "dema", "psar"}},
        {1.5, {"rsi", "ema", "sma", "wma", "trima", "bbands", "atr", "natr", "mfi"}},
        {1.4, {"tsi", "rvi", "vidya", "chop", "trendflex", "kc", "obv", "cmf"}},
        {1.3, {"cci", "uo", "trix", "cksp", "dona", "massi", "adosc", "efi", "kvo", "pvt"}},
        {1.2, {"stoch", "kama", "willr", "dm", "qstick", "ad", "eom", "nvi", "pvi"}},
        {1.1, {"ao", "roc", "psl"}},
    };
    Json t = Json::object();
    for (const auto& [weight, names] : rows) {
      for (const char* n : names) t[n] = weight;
    }
    // get_suggested_weight reads this entry with at(), which throws on a missing key, so it must
    // stay for names without a weight of their own.
    t["default"] = 1.0;
    return t;
  }();
  return table;
}

const Json& SIGNAL_GROUP_WEIGHTS() {
  static const Json table =
      Json{{"BUY_CALL", 1.0}, {"BUY_PUT", 1.0}, {"EXIT_CALL", 1.2}, {"EXIT_PUT", 1.2}, {"HOLD", 0.8}};
  return table;
}

const Json& CONFIDENCE_THRESHOLD_SUGGESTIONS() {
  // The moderate value 0.6 is written out again as the fallback in get_threshold_suggestion, so a
  // change here has to be made there as well.
  static const Json table =
      Json{{"conservative", 0.7}, {"moderate", 0.6}, {"aggressive", 0.5}, {"very_aggressive", 0.4}};
  return table;
}

std::vector<std::string> get_all_indicators() {
  return guarded_for("get_all_indicators", std::nullopt, std::vector<std::string>{}, [] {
    // Asked anew on each call, not kept in a static, so the result follows what the library
    // reports at that moment. It may differ from ALL_INDICATORS, which comes from the category
    // table.
    std::vector<std::string> names = ind::offered_indicators();
    if (names.empty()) {
      reg_log().warning("[get_all_indicators] Indicator library not available");
      return names;
    }
    std::sort(names.begin(), names.end());
    return names;
  });
}

Json get_indicator_params(std::optional<std::string_view> name) {
  if (!name) {
    reg_log().warning("[get_indicator_params] No indicator name given");
    return Json::object();
  }
  return guarded_for("get_indicator_params", name, Json::object(), [&] {
    const auto& table = INDICATOR_DEFAULT_PARAMS();
    // Table keys are lower case, so \"RSI\" and \"rsi\" reach the same row. The result is a copy
    // that the caller may edit without changing the shared table.
    auto it = table.find(lower_text(*name));
    return it == table.end() ? Json::object() : Json(*it);
  });
}

std::string get_param_type(std::optional<std::string_view> parameter) {
  if (!parameter) {
    reg_log().warning("[get_param_type] No parameter name given");
    return "string";
  }
  return guarded_for("get_param_type", parameter, std::string("string"), [&] {
    for (const auto& [type, names] : PARAMETER_TYPES().items()) {
      // No case folding here, unlike the indicator lookups: \"length\" gives int, but \"Length\"
      // is in no list and ends as string.
      if (in_list(names, *parameter)) return std::string(type);
    }
    return std::string("string");
  });
}

std::string get_param_description(std::optional<std::string_view> parameter) {
  const std::string fallback = "No description available";
  if (!parameter) return fallback;
  // The fallback is used twice: guarded_for takes its own copy for failures, and the lambda refers
  // to the local string for a parameter without a tooltip.
  return guarded_for("get_param_description", parameter, fallback, [&] {
    const auto& table = PARAMETER_DESCRIPTIONS();
    auto it = table.find(std::string(*parameter));
    return it == table.end() ? fallback : it->get<std::string>();
  });
}

Json get_indicators_by_category() {
  // The copy is made with parentheses because a single value in braces can turn into a one-element
  // array with this JSON type.
  return guarded_for("get_indicators_by_category", std::nullopt, Json::object(),
                     [] { return Json(INDICATOR_CATEGORIES()); });
}

std::string get_indicator_display_name(std::optional<std::string_view> name) {
  if (!name) return "";
  // Only changes the case and does not consult the catalogue, so an unknown name gets a display
  // name too. If the conversion throws, the name comes back as it was given.
  return guarded_for("get_indicator_display_name", name, std::string(*name), [&] { return upper_text(*name); });
}

std::string get_indicator_category(std::optional<std::string_view> name) {
  if (!name) return "Others";
  return guarded_for("get_indicator_category", name, std::string("Others"), [&] {
    // Lowered once before the loop, since in_list compares exactly: \"EMA\" becomes \"ema\" and is
    // found under Trend. A name listed in two categories would get the first one met.
    const std::string key = lower_text(*name);
    for (const auto& [category, names] : INDICATOR_CATEGORIES().items()) {
      if (in_list(names, key)) return std::string(category);
    }
    return std::string("Others");
  });
}

bool validate_indicator(std::optional<std::string_view> name) {
  if (!name) return false;
  return guarded_for("validate_indicator", name, false, [&] {
    const auto& all = ALL_INDICATORS();
    // Depends on ALL_INDICATORS being sorted by plain string order, the same order binary_search
    // uses by default.
    return std::binary_search(all.begin(), all.end(), lower_text(*name));
  });
}

namespace {

// The error text for one parameter, or nothing when it passes.
std::optional<std::string> check_parameter(const std::string& param, const Json& value) {
  // The type comes from the parameter name alone, whichever indicator it belongs to, so a
  // parameter name must mean the same type for all indicators.
  const std::string type = get_param_type(param);
  if (type == "int") {
    // A number loses its fraction; a text must spell a whole number.
    auto whole = value.is_string() ? parse_whole(value.get_ref<const std::string&>()) : to_whole(value);
    if (!whole) return param + " must be an integer";
    // Only these four have a range: 1 and 1000 pass, 0 and 1001 are refused. Other whole-number
    // parameters are held to their type alone, as offset and ddof have 0 as a normal default.
    if (param == "length" || param == "fast" || param == "slow" || param == "signal") {
      if (*whole <= 0) return param + " must be positive";
      if (*whole > 1000) return param + " is unusually large (max 1000)";
    }
  } else if (type == "float") {
    auto real = to_decimal(value);
    if (!real) return param + " must be a number";
    if (param == "std" || param == "multiplier" || param == "scalar") {
      // Written as a negated comparison so that NaN is refused too, because every ordered
      // comparison with NaN is false and a plain <= 0 test would let it by. The upper limit is
      // inclusive: 100 passes and 100.5 does not.
      if (!(*real > 0)) return param + " must be positive";
      if (*real > 100) return param + " is unusually large (max 100)";
    }
  }
  // Reached by values that passed and also by bool and string parameters, whose values are not
  // examined. Parameters in no type list count as string and end here as well.
  return std::nullopt;
}

}  // namespace

Json validate_parameters(std::optional<std::string_view> name, const Json& parameters) {
  // Has its own handlers instead of guarded_for because an empty result means that all parameters
  // passed. A failure must therefore come back as an entry, under \"_global\", and not as an empty
  // map.
  try {
    // The name is tested for presence only. It is not looked up, so parameters of an indicator
    // outside the catalogue are checked by the same rules.
    if (!name || name->empty()) return Json{{"indicator", "Indicator name is required"}};
    Json errors = Json::object();
    if (!parameters.is_object()) return errors;
    for (const auto& [param, value] : parameters.items()) {
      // Null stands for a parameter left unset, as in several default rows, so it is no type
      // error.
      if (value.is_null()) continue;
      // The inner handler keeps one failing value from ending the loop: it gets its own entry and
      // the remaining parameters are still checked. For {length: 0, std: 2} the result holds just
      // \"length must be positive\" under length.
      try {
        if (auto error = check_parameter(param, value)) errors[param] = *error;
      } catch (const std::exception& e) {
        reg_log().warning("[validate_parameters] Error checking {}: {}", param, e.what());
        errors[param] = std::string("Validation error: ") + e.what();
      }
    }
    return errors;
  } catch (const std::exception& e) {
    reg_log().error("[validate_parameters] Failed: {}", e.what());
    return Json{{"_global", std::string("Validation error: ") + e.what()}};
  }
}

Json get_indicator_help(std::optional<std::string_view> name) {
  if (!name) {
    reg_log().warning("[get_indicator_help] No indicator name given");
    return Json::object();
  }
  return guarded_for("get_indicator_help", name, Json::object(), [&] {
    const std::string key = lower_text(*name);
    // An unknown name is no error here. It yields empty defaults, so the result still has all its
    // fields, with category Others and an empty parameter array.
    const Json defaults = get_indicator_params(key);
    Json parameters = Json::array();
    for (const auto& [param, value] : defaults.items()) {
      // One entry for each default, so the default row decides which parameters are described. For
      // atr the first entry is length with type int and default 14. A parameter without a preset
      // value keeps null as its default.
      parameters.push_back(Json{{"name", param},
                                {"type", get_param_type(param)},
                                {"description", get_param_description(param)},
                                {"default", value}});
    }
    return Json{{"name", key},
                {"display_name", upper_text(key)},
                {"category", get_indicator_category(key)},
                {"default_params", defaults},
                {"description", "Default parameters for " + key},
                {"parameters", parameters}};
  });
}

double get_suggested_weight(std::optional<std::string_view> name) {
  if (!name) return 1.0;
  return guarded_for("get_suggested_weight", name, 1.0, [&] {
    const auto& table = INDICATOR_WEIGHT_SUGGESTIONS();
    auto it = table.find(lower_text(*name));
    // Falls back to the table's own default entry, while the literal 1.0 above covers a missing
    // name and a failure; the two need to agree.
    return it != table.end() ? it->get<double>() : table.at("default").get<double>();
  });
}

double get_signal_group_weight(std::optional<std::string_view> group) {
  if (!group) return 1.0;
  return guarded_for("get_signal_group_weight", group, 1.0, [&] {
    const auto& table = SIGNAL_GROUP_WEIGHTS();
    // Group names are upper case in the table and are not folded, so \"EXIT_CALL\" gives 1.2 while
    // \"exit_call\" gives 1.0.
    auto it = table.find(std::string(*group));
    return it == table.end() ? 1.0 : it->get<double>();
  });
}

double get_threshold_suggestion(std::optional<std::string_view> profile) {
  if (!profile) return 0.6;
  return guarded_for("get_threshold_suggestion", profile, 0.6, [&] {
    const auto& table = CONFIDENCE_THRESHOLD_SUGGESTIONS();
    auto it = table.find(std::string(*profile));
    // An unknown profile is treated like moderate, and so are a missing one and a failed lookup.
    return it == table.end() ? 0.6 : it->get<double>();
  });
}

double calculate_rule_confidence(const Json& rule_entries) {
  return guarded_for("calculate_rule_confidence", std::nullopt, 0.0, [&] {
    // Tested before the loop so that a value that is no array, or has no entries, gives 0.0
    // quietly, without an error in the log.
    if (!rule_entries.is_array() || rule_entries.empty()) return 0.0;
    double total = 0.0;
    double passed = 0.0;
    for (const auto& entry : rule_entries) {
      double weight = 1.0;
      // find returns end() on a value that is not an object, so such an entry counts as a failed
      // one with weight 1.0 and lowers the result.
      if (auto it = entry.find("weight"); it != entry.end()) {
        auto w = to_decimal(*it);
        // Leaves the whole calculation: guarded_for logs the text and returns 0.0. Skipping just
        // this entry would give a confidence that silently leaves out one of the rules.
        if (!w) throw std::runtime_error("could not convert weight to float: " + it->dump());
        weight = *w;
      }
      total += weight;
      // Weight is added to the total for each entry but to passed only for a truthy result; a
      // missing result counts as failed. With weights 2 passed, 1 failed and one passed entry
      // without a weight, this gives 3 / 4 = 0.75.
      if (auto it = entry.find("result"); it != entry.end() && truthy(*it)) passed += weight;
    }
    return total > 0 ? passed / total : 0.0;
  });
}

Json get_rule_weight_range() {
  // These limits are only reported to the caller. calculate_rule_confidence does not apply them
  // and takes a weight outside the range as it is.
  Json range = {{"min", 0.1}, {"max", 5.0}, {"default", 1.0}, {"step", 0.1}};
  range["description"] = "Rule weight (higher = more important in confidence calculation)";
  return range;
}

Json get_confidence_display_info(double confidence, double threshold) {
  try {
    std::string color;
    std::string label;
    std::string status;
    // The order of the tests matters, as a passing confidence usually meets the NEAR condition
    // too. With a threshold of 0.6, 0.6 itself is PASS, 0.5 is NEAR because it is above 0.42, and
    // 0.3 is FAIL. A NaN confidence fails both comparisons and ends as FAIL.
    if (confidence >= threshold) {
      color = palette_color("GREEN"), label = "PASS", status = "passed";
    } else if (confidence >= 0.7 * threshold) {
      color = palette_color("YELLOW"), label = "NEAR", status = "near";
    } else {
      color = palette_color("RED"), label = "FAIL", status = "failed";
    }
    // The percentage is the confidence itself, not its share of the threshold: 0.75 shows as 75%
    // whatever the threshold is. The colour is looked up on each call and not stored between
    // calls.
    return Json{{"color", color}, {"label", label}, {"status", status}, {"percent", fixed(confidence * 100, 0) + "%"}};
  } catch (const std::exception& e) {
    reg_log().error("[get_confidence_display_info] Failed: {}", e.what());
    return Json{{"color", palette_color("TEXT_DIM")}, {"label", "UNKNOWN"}, {"status", "unknown"}, {"percent", "0%"}};
  }
}

std::vector<SubColumn> get_indicator_sub_columns(std::optional<std::string_view> name) {
  if (!name) return {};
  return guarded_for("get_indicator_sub_columns", name, std::vector<SubColumn>{}, [&] {
    const std::string key = lower_text(*name);
    for (const auto& [indicator, columns] : sub_column_table()) {
      // Returns a copy of the row, so callers can change or keep it without touching the static
      // table.
      if (indicator == key) return columns;
    }
    return std::vector<SubColumn>{};
  });
}

bool is_multi_column_indicator(std::optional<std::string_view> name) {
  // Follows the lookup above in each case, so a missing name, an unknown one and a failed lookup
  // all give false.
  return !get_indicator_sub_columns(name).empty();
}

// The tables are function statics that live until the program ends, so lookups work the same after
// this call and it may be repeated.
void cleanup_indicator_registry() { reg_log().info("[indicator_registry] Cleanup completed"); }

}  // namespace kestrelvane
