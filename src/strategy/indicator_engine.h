// The signal engine's indicator tables and the module functions that turn an
// indicator name and a rule side's parameters into named series aligned with
// the candle frame (IndicatorOutputs of strategy/indicator_resolver.h) and
// choose the default output. The rule engine reaches them through
// standard_indicator_resolver() (strategy/standard_indicator_resolver.h).
//
// Threads: every function here is pure and may run on several threads at
// once. Failures never escape: they are logged and give the empty value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"
#include "strategy/indicator_resolver.h"
#include "strategy/indicators/indicator_library.h"

namespace kestrelvane {

// Indicator name -> name in the indicator library (the same for all 57).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 57> INDICATOR_MAP = {{
    {"ema", "ema"},           {"sma", "sma"},         {"wma", "wma"},               {"hma", "hma"},
    {"dema", "dema"},         {"tema", "tema"},       {"zlma", "zlma"},             {"kama", "kama"},
    {"linreg", "linreg"},     {"slope", "slope"},     {"rsi", "rsi"},               {"roc", "roc"},
    {"mom", "mom"},           {"trix", "trix"},       {"tsi", "tsi"},               {"rvi", "rvi"},
    {"psl", "psl"},           {"macd", "macd"},       {"bbands", "bbands"},         {"entropy", "entropy"},
    {"kurtosis", "kurtosis"}, {"mad", "mad"},         {"median", "median"},         {"skew", "skew"},
    {"quantile", "quantile"}, {"stdev", "stdev"},     {"variance", "variance"},     {"zscore", "zscore"},
    {"willr", "willr"},       {"stoch", "stoch"},     {"stochrsi", "stochrsi"},     {"cci", "cci"},
    {"uo", "uo"},             {"ao", "ao"},           {"adx", "adx"},               {"dm", "dm"},
    {"aroon", "aroon"},       {"atr", "atr"},         {"natr", "natr"},             {"true_range", "true_range"},
    {"supertrend", "supertrend"}, {"psar", "psar"},   {"kc", "kc"},                 {"donchian", "donchian"},
    {"ichimoku", "ichimoku"}, {"massi", "massi"},     {"obv", "obv"},               {"nvi", "nvi"},
    {"pvi", "pvi"},           {"pvt", "pvt"},         {"efi", "efi"},               {"mfi", "mfi"},
    {"cmf", "cmf"},           {"eom", "eom"},         {"kvo", "kvo"},               {"adosc", "adosc"},
    {"vwap", "vwap"},
}};

// Base bar counts (50 names; the others count 1).
inline constexpr std::array<std::pair<std::string_view, int>, 50> INDICATOR_MIN_PERIODS = {{
    {"ema", 1},       {"sma", 1},       {"wma", 1},        {"hma", 20},      {"dema", 20},
    {"tema", 20},     {"zlma", 20},     {"kama", 30},      {"linreg", 14},   {"rsi", 14},
    {"roc", 10},      {"mom", 10},      {"trix", 15},      {"tsi", 25},      {"rvi", 14},
    {"psl", 12},      {"macd", 33},     {"bbands", 20},    {"entropy", 10},  {"kurtosis", 30},
    {"mad", 30},      {"median", 30},   {"skew", 30},      {"quantile", 30}, {"stdev", 30},
    {"variance", 30}, {"zscore", 30},   {"willr", 14},     {"stoch", 14},    {"stochrsi", 14},
    {"cci", 20},      {"uo", 28},       {"ao", 34},        {"adx", 14},      {"dm", 14},
    {"aroon", 14},    {"atr", 14},      {"natr", 14},      {"supertrend", 10}, {"psar", 2},
    {"kc", 20},       {"donchian", 20}, {"ichimoku", 52},  {"massi", 25},    {"efi", 13},
    {"mfi", 14},      {"cmf", 20},      {"eom", 14},       {"kvo", 55},      {"adosc", 10},
}};

// The input lists, tested in this order by _get_required_columns.
inline constexpr std::array<std::string_view, 15> NEEDS_CLOSE_ONLY = {
    "rsi", "ema", "sma", "wma", "tema", "dema", "hma", "zlma", "roc", "mom", "linreg", "slope", "kama", "rvi", "trix"};
inline constexpr std::array<std::string_view, 1> NEEDS_HIGH_LOW = {"massi"};
inline constexpr std::array<std::string_view, 15> NEEDS_HIGH_LOW_CLOSE = {
    "adx", "supertrend", "kc", "donchian", "stoch", "stochrsi", "aroon", "dm",
    "uo", "ao", "psar", "atr", "natr", "true_range", "willr"};
inline constexpr std::array<std::string_view, 12> NEEDS_VOLUME = {
    "obv", "ad", "adosc", "cmf", "efi", "eom", "kvo", "mfi", "nvi", "pvi", "pvt", "vwap"};

// Default parameters per indicator, typed (14 stays whole, 100.0 stays real,
// `tr` is a truth value), in the table's order: {name: {param: value}}.
const Json& INDICATOR_DEFAULTS();

// Default output order of the multi-output indicators.
struct DefaultSubCol {
  std::string_view indicator;
  std::vector<std::string_view> keys;
};
const std::vector<DefaultSubCol>& DEFAULT_SUB_COL();

// Input columns of `name` (any case): some of "high", "low", "close", "volume".
std::vector<std::string> _get_required_columns(std::string_view name);

// The fewest bars `name` computes on with these (merged, converted) parameters.
// Throws std::invalid_argument when a period parameter is not a number.
long long _get_min_periods(std::string_view name, const Json& params);

// The engine defaults of `name` overlaid by `params` (null or an empty map: the
// defaults alone). Throws std::invalid_argument when `params` is not a map.
Json _merge_indicator_params(std::string_view name, const Json& params);

// Text values of parameters that have an engine default, read as the default's
// type (truth value, whole number truncated toward zero, real); an unreadable
// text gives the default. Everything else stays as it is.
Json _convert_text_params(std::string_view name, const Json& merged);

// Computes `name` on `frame` with a rule side's stored `params`. Empty when the
// frame is empty, an input column is missing, there are too few bars, the
// library does not offer the name, or the computation fails.
IndicatorOutputs _compute_indicator_normalised(const CandleFrame& frame, std::string_view name,
                                                const Json& params);

// What _compute_indicator_normalised works out from the name and parameters
// alone, made once for a rule side and then used for every frame.
struct PreparedIndicator {
  std::string name;                   // as given, for the failure log
  std::string lower;                  // lower case
  std::vector<std::string> required;  // input columns
  Json converted;                     // merged, text values converted
  long long min_periods = 0;
  ind::IndicatorFn fn = nullptr;      // null: the library does not offer it
};

// Null when the name or parameters need the general path (a failure it logs,
// vwap's time column): then call _compute_indicator_normalised.
std::shared_ptr<const PreparedIndicator> _prepare_indicator(std::string_view name, const Json& params);

// _compute_indicator_normalised with the prepared name and parameters: the
// same outputs and the same failure log.
IndicatorOutputs _compute_prepared_indicator(const CandleFrame& frame, const PreparedIndicator& prepared);
// The same into `out`, whose buffers the computation reuses (what it held is replaced).
void _compute_prepared_indicator_into(const CandleFrame& frame, const PreparedIndicator& prepared,
                                      IndicatorOutputs& out);

// Two prepared computations in one pass where the library has one for the
// pair (two EMAs of the close, say): each output then what
// _compute_prepared_indicator_into gives. False, with nothing touched, for any
// other pair or when either would fail or log.
bool _compute_prepared_pair_into(const CandleFrame& frame, const PreparedIndicator& a, const PreparedIndicator& b,
                                 IndicatorOutputs& out_a, IndicatorOutputs& out_b);

// Maps a library result onto stable output keys.
IndicatorOutputs _normalise_indicator_result(const ind::LibraryResult& result, std::string_view name,
                                              const Json& params);

// MAIN, else the first present key of the default output order, else the first
// output; null when there is none.
const Series* _pick_default_series(const IndicatorOutputs& outputs, std::string_view name);

// Every column of `frame` as library inputs, for calling a library function
// directly (the engine itself hands over only the columns a name needs).
ind::IndicatorInputs frame_inputs(const CandleFrame& frame);

// How many library computations have run in this process (for tests that
// check a computation happens once per evaluation).
std::uint64_t indicator_computation_count();

}  // namespace kestrelvane
