/*
 * Describes trading conditions as JSON data and serves them by group and name; it computes no
 * indicator itself. Small builders make the sides of a comparison, `_rule` and `_between` join two
 * sides with an operator and a weight, `preset` gives a list of rules a name, and one function per
 * group returns an array of presets. Indicator outputs written as old-style column names become a
 * `sub_col` on their way through `_ind`. The first lookup builds the whole table inside
 * `PRESETS()`; after that it is shared and read-only, so the lookups need no set-up call and take
 * no lock of their own.
 */
#include "strategy/presets.h"

#include <cctype>
#include <exception>
#include <initializer_list>
#include <utility>

#include "Utils/logging.h"
#include "Utils/text.h"

namespace kestrelvane {
namespace {

// The logger is a function-local static, so it is made on first use and does not depend on the
// initialisation order of globals in other translation units.
const Logger& presets_log() {
  static const Logger log = get_logger("strategy.presets");
  return log;
}

// `substr` clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Turns a column name such as "MACDs_12_26_9" into the name of one output. The indicator is
// lowered and the column uppered first, so case never matters and the tests below must be written
// in capitals. Only letters are examined; the numbers in the name are ignored. For most
// multi-output indicators an unrecognised column falls back to a main output; an indicator not
// listed gives nullopt, which leaves the side without a `sub_col`.
std::optional<std::string> legacy_column_sub_col(std::string_view indicator, std::string_view column) {
  const std::string ind = lower_text(indicator);
  const std::string col = upper_text(column);
  if (ind == "macd") {
    // The longer prefixes have to be tested before the fallback: "MACDs_12_26_9" is
    // "MACDS_12_26_9" by now and gives SIGNAL, while "MACD_12_26_9" has an underscore in that
    // place and drops through to MACD.
    if (starts(col, "MACDS")) return "SIGNAL";
    if (starts(col, "MACDH")) return "HIST";
    return "MACD";
  }
  // Both spellings are needed because "STOCHRSID" does not contain "STOCHD". "STOCHk_14_3_3"
  // contains neither and gives K.
  if (ind == "stoch" || ind == "stochrsi") return (has(col, "STOCHRSID") || has(col, "STOCHD")) ? "D" : "K";
  if (ind == "kvo") return starts(col, "KVOS") ? "SIGNAL" : "KVO";
  if (ind == "adx") {
    if (starts(col, "DMP")) return "PLUS_DI";
    if (starts(col, "DMN")) return "MINUS_DI";
    return "ADX";
  }
  if (ind == "dm") return starts(col, "DMN") ? "MINUS_DM" : "PLUS_DM";
  if (ind == "aroon") return has(col, "AROOND") ? "AROON_DOWN" : "AROON_UP";
  // The letter straight after SUPERT decides. "SUPERTd_7_3.0" gives DIRECTION, whereas
  // "SUPERT_7_3.0" has an underscore there, matches none of the three and gives TREND.
  if (ind == "supertrend") {
    if (has(col, "SUPERTD")) return "DIRECTION";
    if (has(col, "SUPERTL")) return "LONG";
    if (has(col, "SUPERTS")) return "SHORT";
    return "TREND";
  }
  if (ind == "ichimoku") {
    // The matching prefix is itself the output name, so "ISA_9" gives "ISA". There is no main line
    // to fall back on, hence nullopt for any other column.
    for (const char* key : {"ISA", "ISB", "ITS", "IKS", "ICS"}) {
      if (starts(col, key)) return key;
    }
    return std::nullopt;
  }
  if (ind == "bbands") {
    if (starts(col, "BBU")) return "UPPER";
    if (starts(col, "BBL")) return "LOWER";
    if (starts(col, "BBB")) return "BANDWIDTH";
    if (starts(col, "BBP")) return "PERCENT";
    return "MIDDLE";
  }
  // Only the first three letters count, so the extra letter in "KCUe_20_2.0" does no harm and the
  // result is UPPER.
  if (ind == "kc") {
    if (starts(col, "KCU")) return "UPPER";
    if (starts(col, "KCL")) return "LOWER";
    return "MIDDLE";
  }
  if (ind == "donchian") {
    if (starts(col, "DCU")) return "UPPER";
    if (starts(col, "DCL")) return "LOWER";
    return "MIDDLE";
  }
  // "AD" is also the start of "ADOSC", so the longer name has to be excluded or every ADOSC column
  // would be reported as AD.
  if (ind == "adosc") return (starts(col, "AD") && !starts(col, "ADOSC")) ? "AD" : "ADOSC";
  return std::nullopt;
}

// Builds an indicator side. The "column" key is taken out of the parameters and serves only to
// find `sub_col`; every other key is copied through unchanged. Parameters that are not an object
// count as empty. `shift` and `sub_col` are written only when they have a value, so a reader has
// to treat both keys as optional; a shift of 0 passed explicitly is still written.
Json _ind(std::string_view indicator, const Json& params, std::optional<int> shift,
          std::optional<std::string> sub_col) {
  Json clean = Json::object();
  const Json* legacy = nullptr;
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      if (key == "column") {
        // Points into `params`, which the caller keeps alive for the whole call, so no copy is
        // needed.
        legacy = &value;
      } else {
        clean[key] = value;
      }
    }
  }
  // An explicit `sub_col` wins over the old column name. A column that is not a string, or that
  // cannot be translated, is dropped without an error.
  if (!sub_col && legacy && legacy->is_string()) {
    sub_col = legacy_column_sub_col(indicator, legacy->get_ref<const std::string&>());
  }
  Json side = {{"type", "indicator"}, {"indicator", std::string(indicator)}, {"params", clean}};
  if (sub_col) side["sub_col"] = *sub_col;
  if (shift) side["shift"] = *shift;
  return side;
}

Json _scalar(const Json& value) { return Json{{"type", "scalar"}, {"value", value}}; }

Json _col(std::string_view column, std::optional<int> shift) {
  Json side = {{"type", "column"}, {"column", std::string(column)}};
  if (shift) side["shift"] = *shift;
  return side;
}

// The expression is stored as text and is not parsed here, so a typing mistake in it does not show
// when the table is built. Parameters that are not an object are replaced by an empty one, which
// keeps "params" an object in each derived side.
Json _derived(std::string_view expression, const Json& params) {
  return Json{{"type", "derived"}, {"expression", std::string(expression)},
              {"params", params.is_object() ? params : Json::object()}};
}

// Both operands are complete sides with a "type" key, not bare numbers; a literal has to go
// through `_scalar` first. Neither the operator nor the weight is checked.
Json _rule(const Json& lhs, std::string_view op, const Json& rhs, double weight) {
  return Json{{"lhs", lhs}, {"op", std::string(op)}, {"rhs", rhs}, {"weight", weight}};
}

// Here "rhs" is a two-element array, lower bound first, where `_rule` stores whatever single side
// it was given. Code that walks the rules must look at "op" before it reads "rhs". The bounds are
// not compared or swapped.
Json _between(const Json& lhs, const Json& lower_side, const Json& upper_side, double weight) {
  return Json{{"lhs", lhs}, {"op", "between"}, {"rhs", Json::array({lower_side, upper_side})}, {"weight", weight}};
}

namespace {

using Shift = std::optional<int>;

// Rules are appended one at a time, so "rules" is an array even for a preset with a single rule,
// such as "Parabolic SAR Exit", and keeps the order written in the table.
Json preset(std::string_view name, std::initializer_list<Json> rules) {
  Json list = Json::array();
  for (const auto& r : rules) list.push_back(r);
  return Json{{"name", std::string(name)}, {"rules", list}};
}

// Sides the table uses again and again.
Json close_(Shift s = {}) { return _col("close", s); }
Json open_(Shift s = {}) { return _col("open", s); }
Json high_(Shift s = {}) { return _col("high", s); }
Json low_(Shift s = {}) { return _col("low", s); }
// Wraps a literal for use as an operand. Integers and floating-point values keep their JSON type:
// `num(1)` stores 1 and `num(1.0)` stores 1.0.
Json num(const Json& v) { return _scalar(v); }

Json ema(int length, Shift s = {}) { return _ind("ema", {{"length", length}}, s); }
Json sma(int length, Shift s = {}) { return _ind("sma", {{"length", length}}, s); }
Json hma(int length, Shift s = {}) { return _ind("hma", {{"length", length}}, s); }
// Length comes before shift, so a shifted RSI must spell out its length: `rsi(14, 5)` is the
// 14-period value five bars back, while `rsi(5)` would be a 5-period RSI of the current bar. The
// same holds for `atr`.
Json rsi(int length = 14, Shift s = {}) { return _ind("rsi", {{"length", length}}, s); }
Json atr(int length = 14, Shift s = {}) { return _ind("atr", {{"length", length}}, s); }
Json cci(Shift s = {}) { return _ind("cci", {{"length", 20}}, s); }
Json willr(Shift s = {}) { return _ind("willr", {{"length", 14}}, s); }
Json mfi(Shift s = {}) { return _ind("mfi", {{"length", 14}}, s); }
Json obv(Shift s = {}) { return _ind("obv", Json::object(), s); }
Json psar(Shift s = {}) { return _ind("psar", {{"af0", 0.02}, {"af", 0.02}, {"max_af", 0.2}}, s); }
Json vwap(Shift s = {}) { return _ind("vwap", Json::object(), s); }

// The column picks the output and the periods are fixed here. The numbers inside the column name
// have no effect, so changing a period means changing it in this parameter list; editing the name
// alone does nothing.
Json macd(const char* column, Shift s = {}) {
  return _ind("macd", {{"fast", 12}, {"slow", 26}, {"signal", 9}, {"column", column}}, s);
}
Json stoch(const char* column, Shift s = {}) {
  return _ind("stoch", {{"k", 14}, {"d", 3}, {"smooth_k", 3}, {"column", column}}, s);
}
Json adx(const char* column, Shift s = {}) { return _ind("adx", {{"length", 14}, {"column", column}}, s); }
Json dm(const char* column) { return _ind("dm", {{"length", 14}, {"column", column}}); }
// "SUPERT_7_3.0" selects the trend line, a price level to compare with the close; "SUPERTd_7_3.0"
// selects the direction, to compare with 0 or with its own earlier value. Mixing up the two still
// builds a well-formed rule, but a meaningless one.
Json supertrend(const char* column, Shift s = {}) {
  return _ind("supertrend", {{"length", 7}, {"multiplier", 3}, {"column", column}}, s);
}
Json bbands(const char* column, Shift s = {}) {
  return _ind("bbands", {{"length", 20}, {"std", 2}, {"column", column}}, s);
}
// The width is a parameter because the table uses two: 1.5 for the squeeze test and 2 for the
// channel breaks. The number in the column name is not read, so `scalar` alone sets the width.
Json kc(double scalar, const char* column, Shift s = {}) {
  return _ind("kc", {{"length", 20}, {"scalar", scalar}, {"column", column}}, s);
}
Json ichimoku(const char* column) {
  return _ind("ichimoku", {{"tenkan", 9}, {"kijun", 26}, {"senkou", 52}, {"column", column}});
}

// The one-minute scalping set: fast averages and oscillators.
Json ema_fast(Shift s = {}) { return ema(9, s); }
Json ema_slow() { return ema(21); }
Json rsi_fast(Shift s = {}) { return rsi(7, s); }
// No column is given, so the side carries no `sub_col`, unlike the sides made by `macd`. The same
// goes for `stoch_fast`.
Json macd_fast(Shift s = {}) { return _ind("macd", {{"fast", 5}, {"slow", 13}, {"signal", 3}}, s); }
Json stoch_fast(Shift s = {}) { return _ind("stoch", {{"k", 5}, {"d", 3}, {"smooth_k", 3}}, s); }
// The direction output (+1/-1): the trend line itself is a price level, which
// compared with 0 would always (or never) pass.
Json supertrend_fast_direction() {
  // The output is named directly as `sub_col`, so no old column name has to be translated; the
  // nullopt only fills the shift position in front of it.
  return _ind("supertrend", {{"length", 3}, {"multiplier", 1.5}}, std::nullopt, "DIRECTION");
}

// Holds when the bar's range is more than twice its body, that is, when the wicks outweigh the
// body. High 110, low 100, open 104, close 107: range 10 against 3 * 2 = 6, so it holds. The rules
// compare the outcome with 1.
constexpr const char* LONG_BODY = "(high - low) > (abs(close - open) * 2)";
// Tests the bar before the current one, the middle of a three-bar pattern: its body must be under
// 30% of its range. A range of 10 with a body of 2 passes, since 2 < 3; a bar with no range fails,
// since 0 < 0 is false.
constexpr const char* SMALL_MIDDLE_BODY =
    "abs(close.shift(1) - open.shift(1)) < (high.shift(1) - low.shift(1)) * 0.3";

Json buy_call() {
  // In "Hammer Pattern" the five-bar minimum includes the current bar, so the low can equal it but
  // never lie below it; "<" there could never hold. The squeeze compares the two upper bands five
  // bars back and then asks for a close above today's upper band.
  return Json::array({
      preset("RSI Oversold Bounce",
             {_rule(rsi(), "<", num(30), 1.5), _rule(close_(), ">", ema(20), 1.2)}),
      preset("MACD Bullish Crossover",
             {_rule(macd("MACD_12_26_9"), ">", macd("MACDs_12_26_9"), 2.0),
              _rule(macd("MACD_12_26_9", 1), "<=", macd("MACDs_12_26_9", 1), 1.5),
              _rule(macd("MACDh_12_26_9"), ">", num(0), 1.2)}),
      preset("Stochastic Bullish Cross",
             {_rule(stoch("STOCHk_14_3_3"), ">", stoch("STOCHd_14_3_3"), 1.8),
              _rule(stoch("STOCHk_14_3_3", 1), "<=", stoch("STOCHd_14_3_3", 1), 1.5)}),
      preset("CCI Oversold Reversal",
             {_rule(cci(1), "<", num(-100), 1.8), _rule(cci(), ">", num(-100), 2.0)}),
      preset("Williams %R Oversold",
             {_rule(willr(1), "<", num(-80), 1.8), _rule(willr(), ">", num(-80), 2.0)}),
      preset("Golden Cross (EMA)",
             {_rule(ema(20), ">", ema(50), 2.0), _rule(ema(20, 1), "<=", ema(50, 1), 1.8)}),
      preset("Golden Cross (SMA)",
             {_rule(sma(50), ">", sma(200), 2.0), _rule(sma(50, 1), "<=", sma(200, 1), 1.8)}),
      preset("ADX Strong Trend",
             {_rule(adx("ADX_14"), ">", num(25), 2.0),
              // +DM against -DM: both sides once named the same default output.
              _rule(dm("DMP_14"), ">", dm("DMN_14"), 1.8),
              _rule(adx("ADX_14"), ">", adx("ADX_14", 1), 1.5)}),
      preset("Supertrend Buy",
             {_rule(supertrend("SUPERT_7_3.0"), "<", close_(), 2.5),
              _rule(supertrend("SUPERT_7_3.0", 1), ">", close_(1), 2.0),
              _rule(close_(), ">", ema(20), 1.5)}),
      preset("Parabolic SAR Flip",
             {_rule(psar(), "<", close_(), 2.0), _rule(psar(1), ">", close_(1), 1.8)}),
      preset("Bollinger Band Squeeze",
             {_rule(bbands("BBU_20_2.0", 5), "<", kc(1.5, "KCUe_20_1.5", 5), 1.5),
              _rule(close_(), ">", bbands("BBU_20_2.0"), 2.0),
              _rule(close_(), ">", ema(20), 1.2)}),
      preset("Keltner Channel Breakout",
             {_rule(close_(), ">", kc(2, "KCUe_20_2.0"), 2.0),
              _rule(close_(1), "<=", kc(2, "KCUe_20_2.0", 1), 1.5)}),
      preset("ATR Expansion", {_rule(atr(), ">", atr(14, 5), 1.5), _rule(close_(), ">", ema(20), 1.5)}),
      preset("OBV Breakout", {_rule(obv(), ">", obv(5), 1.8), _rule(close_(), ">", close_(5), 1.5)}),
      preset("Volume Spike + Price",
             {// Volume against its own previous bar: the engine averages prices only.
              _rule(_col("volume"), ">", _col("volume", 1), 1.8),
              _rule(close_(), ">", open_(), 1.5),
              _rule(close_(), ">", ema(9), 1.3)}),
      preset("MFI Oversold", {_rule(mfi(), "<", num(20), 1.8), _rule(mfi(), ">", mfi(1), 1.5)}),
      preset("Bullish Engulfing",
             {_rule(close_(1), "<", open_(1), 1.5), _rule(close_(), ">", open_(), 1.5),
              _rule(close_(), ">", open_(1), 1.8)}),
      preset("Hammer Pattern",
             {_rule(close_(), ">", open_(), 1.2), _rule(_derived(LONG_BODY), "==", num(1), 1.8),
              _rule(low_(), "<=", _derived("low.rolling(5).min()"), 2.0)}),
      preset("Morning Star",
             {_rule(close_(2), "<", open_(2), 1.5), _rule(_derived(SMALL_MIDDLE_BODY), "==", num(1), 1.2),
              _rule(close_(), ">", open_(), 1.5)}),
      preset("Triple Bullish Confirmation",
             {_rule(rsi(), ">", num(50), 1.5), _rule(macd("MACD_12_26_9"), ">", macd("MACDs_12_26_9"), 1.8),
              _rule(close_(), ">", ema(20), 1.5)}),
      preset("Ichimoku Bullish",
             {_rule(close_(), ">", ichimoku("ISA_9"), 2.0), _rule(close_(), ">", ichimoku("ISB_26"), 2.0),
              _rule(ichimoku("ITS_9"), ">", ichimoku("IKS_26"), 1.8)}),
      preset("VWAP Bounce",
             {_rule(close_(), ">", vwap(), 2.0), _rule(low_(1), "<=", vwap(1), 1.5),
              _rule(_derived("(close - low) > (high - low) * 0.5"), "==", num(1), 1.2)}),
      preset("Hull MA Crossover",
             {_rule(hma(9), ">", hma(21), 2.0), _rule(hma(9, 1), "<=", hma(21, 1), 1.8)}),
      preset("Donchian Channel Breakout",
             {// Against the channel of the bars before: this bar's high is inside its own channel.
              _rule(close_(), ">", _ind("donchian", {{"lower_length", 20}, {"upper_length", 20}, {"column", "DCU_20_20"}}, 1),
                    2.2),
              _rule(close_(), ">", ema(20), 1.2)}),
  });
}

// Mostly reverses the comparisons of `buy_call`, but the lists are not exact mirrors, so a change
// in one has to be judged separately for the other. ADX measures strength without direction, so
// "ADX Strong Downtrend" keeps "ADX above 25 and rising" and swaps only the two DM outputs.
Json buy_put() {
  // The divergence presets compare with the value five bars back: a close going from 100 to 102
  // while RSI goes from 78 to 73 meets all three RSI divergence rules, since 73 is still above 70.
  // "Top Rejection" needs the high to reach the upper band and the close to end below it: band
  // 100, high 101, close 99.
  return Json::array({
      preset("RSI Overbought Reversal",
             {_rule(rsi(), ">", num(70), 1.5), _rule(close_(), "<", ema(20), 1.2)}),
      preset("MACD Bearish Crossover",
             {_rule(macd("MACD_12_26_9"), "<", macd("MACDs_12_26_9"), 2.0),
              _rule(macd("MACD_12_26_9", 1), ">=", macd("MACDs_12_26_9", 1), 1.5),
              _rule(macd("MACDh_12_26_9"), "<", num(0), 1.2)}),
      preset("Stochastic Bearish Cross",
             {_rule(stoch("STOCHk_14_3_3"), "<", stoch("STOCHd_14_3_3"), 1.8),
              _rule(stoch("STOCHk_14_3_3", 1), ">=", stoch("STOCHd_14_3_3", 1), 1.5)}),
      preset("CCI Overbought Reversal",
             {_rule(cci(1), ">", num(100), 1.8), _rule(cci(), "<", num(100), 2.0)}),
      preset("Williams %R Overbought",
             {_rule(willr(1), ">", num(-20), 1.8), _rule(willr(), "<", num(-20), 2.0)}),
      preset("Death Cross (EMA)",
             {_rule(ema(20), "<", ema(50), 2.0), _rule(ema(20, 1), ">=", ema(50, 1), 1.8)}),
      preset("Death Cross (SMA)",
             {_rule(sma(50), "<", sma(200), 2.0), _rule(sma(50, 1), ">=", sma(200, 1), 1.8)}),
      preset("ADX Strong Downtrend",
             {_rule(adx("ADX_14"), ">", num(25), 2.0), _rule(dm("DMN_14"), ">", dm("DMP_14"), 1.8),
              _rule(adx("ADX_14"), ">", adx("ADX_14", 1), 1.5)}),
      preset("Supertrend Sell",
             {_rule(supertrend("SUPERT_7_3.0"), ">", close_(), 2.5),
              _rule(supertrend("SUPERT_7_3.0", 1), "<", close_(1), 2.0),
              _rule(close_(), "<", ema(20), 1.5)}),
      preset("Parabolic SAR Flip Down",
             {_rule(psar(), ">", close_(), 2.0), _rule(psar(1), "<", close_(1), 1.8)}),
      preset("Bollinger Band Top Rejection",
             {_rule(high_(), ">=", bbands("BBU_20_2.0"), 1.8), _rule(close_(), "<", bbands("BBU_20_2.0"), 1.5),
              _rule(close_(), "<", open_(), 1.5)}),
      preset("Keltner Channel Breakdown",
             {_rule(close_(), "<", kc(2, "KCLe_20_2.0"), 2.0),
              _rule(close_(1), ">=", kc(2, "KCLe_20_2.0", 1), 1.5)}),
      preset("OBV Breakdown", {_rule(obv(), "<", obv(5), 1.8), _rule(close_(), "<", close_(5), 1.5)}),
      preset("Volume Spike + Price Drop",
             {_rule(_col("volume"), ">", _col("volume", 1), 1.8), _rule(close_(), "<", open_(), 1.5),
              _rule(close_(), "<", ema(9), 1.3)}),
      preset("MFI Overbought", {_rule(mfi(), ">", num(80), 1.8), _rule(mfi(), "<", mfi(1), 1.5)}),
      preset("Bearish Engulfing",
             {_rule(close_(1), ">", open_(1), 1.5), _rule(close_(), "<", open_(), 1.5),
              _rule(close_(), "<", open_(1), 1.8)}),
      preset("Shooting Star",
             {_rule(close_(), "<", open_(), 1.5), _rule(_derived(LONG_BODY), "==", num(1), 1.2),
              _rule(high_(), ">=", _derived("high.rolling(5).max()"), 1.2), _rule(rsi(), ">", num(60), 2.2)}),
      preset("Evening Star",
             {_rule(close_(2), ">", open_(2), 1.5), _rule(_derived(SMALL_MIDDLE_BODY), "==", num(1), 1.2),
              _rule(close_(), "<", open_(), 1.5)}),
      preset("Bearish RSI Divergence",
             {_rule(close_(), ">", close_(5), 1.5), _rule(rsi(), "<", rsi(14, 5), 2.5),
              _rule(rsi(), ">", num(70), 1.8)}),
      preset("Bearish MACD Divergence",
             {_rule(close_(), ">", close_(5), 1.5),
              _rule(macd("MACD_12_26_9"), "<", macd("MACD_12_26_9", 5), 2.5),
              _rule(macd("MACDh_12_26_9"), "<", num(0), 1.3)}),
  });
}

// "Take Profit at Resistance" shifts the 20-bar high by one bar, so the current high is measured
// against earlier bars only and can exceed it. "Profit Target Hit" measures from the close ten
// bars back, not from the price of the trade: 100 then and 101.5 now is 1.5%, above the 1.0 limit.
Json exit_call() {
  // The trailing stop sits three ATR under the 14-bar high: with a high of 110 and an ATR of 2 the
  // level is 104, and a close of 103 is below it. Its Supertrend side calls `_ind` directly
  // because the helper fixes the length at 7 and this one needs 10.
  return Json::array({
      preset("Take Profit at Resistance",
             {_rule(high_(), ">=", _derived("high.rolling(20).max().shift(1)"), 1.2),
              _rule(rsi(), ">", num(65), 1.5), _rule(close_(), ">=", bbands("BBU_20_2.0"), 1.5)}),
      preset("Profit Target Hit",
             {_rule(_derived("(close / close.shift(10) - 1) * 100"), ">", num(1.0), 1.5),
              _rule(close_(), ">", kc(2, "KCUe_20_2.0"), 1.8)}),
      preset("RSI Overbought Exit", {_rule(rsi(), ">", num(70), 2.0), _rule(rsi(), "<", rsi(14, 1), 1.5)}),
      preset("MACD Bearish Cross Exit",
             {_rule(macd("MACD_12_26_9"), "<", macd("MACDs_12_26_9"), 2.0),
              _rule(macd("MACD_12_26_9", 1), ">=", macd("MACDs_12_26_9", 1), 1.5)}),
      preset("Stochastic Overbought Exit",
             {_rule(stoch("STOCHk_14_3_3"), ">", num(80), 1.8),
              _rule(stoch("STOCHk_14_3_3"), "<", stoch("STOCHd_14_3_3"), 1.5)}),
      preset("EMA Death Cross Exit",
             {_rule(ema(9), "<", ema(21), 2.0), _rule(ema(9, 1), ">=", ema(21, 1), 1.5)}),
      preset("Supertrend Flip to Sell",
             {_rule(supertrend("SUPERTd_7_3.0"), "<", num(0), 2.5),
              _rule(supertrend("SUPERTd_7_3.0", 1), ">", num(0), 2.0)}),
      preset("ADX Trend Weakening",
             {_rule(adx("ADX_14"), "<", adx("ADX_14", 1), 1.5),
              _rule(adx("ADX_14", 1), "<", adx("ADX_14", 2), 1.3)}),
      preset("Bearish Engulfing Exit",
             {_rule(close_(1), ">", open_(1), 1.5), _rule(close_(), "<", open_(), 1.5),
              _rule(close_(), "<", open_(1), 1.8)}),
      preset("Dark Cloud Cover",
             {_rule(close_(1), ">", open_(1), 1.5), _rule(close_(), "<", open_(), 1.5),
              _rule(close_(), "<", _derived("(open.shift(1) + close.shift(1)) / 2"), 1.3)}),
      preset("ATR Trailing Stop",
             {_rule(close_(), "<", _derived("high.rolling(14).max() - atr(14) * 3"), 1.2),
              _rule(_ind("supertrend", {{"length", 10}, {"multiplier", 3}, {"column", "SUPERTd_10_3.0"}}), "<",
                    num(0), 2.0)}),
      preset("Volume Climax Exit",
             {_rule(_col("volume"), ">", _derived("volume.rolling(20).mean() * 3"), 1.5),
              _rule(close_(), "<", open_(), 1.5), _rule(rsi(), ">", num(70), 1.3)}),
      preset("OBV Reversal Exit", {_rule(obv(), "<", obv(1), 1.5), _rule(close_(), "<", ema(9), 1.5)}),
      preset("Triple Bearish Exit",
             {_rule(rsi(), "<", num(50), 1.5), _rule(macd("MACD_12_26_9"), "<", macd("MACDs_12_26_9"), 1.8),
              _rule(close_(), "<", ema(20), 1.5)}),
      preset("Parabolic SAR Exit", {_rule(psar(), ">", close_(), 2.0)}),
  });
}

// The short profit target divides the old close by the current one, so the percentage is taken on
// the lower price: a fall from 100 to 99 gives about 1.01 and passes the 1.0 limit, although it is
// exactly 1% of the starting price.
Json exit_put() {
  // "Double Bottom Exit" takes the 20-bar low as it stood five bars ago and allows a distance of
  // 0.2% of the close: low 100.1, earlier low 100, close 100.5 gives about 0.001, which passes.
  // The comparison is part of the expression, so the rule checks its outcome against 1.
  return Json::array({
      preset("Take Profit at Support",
             {_rule(low_(), "<=", _derived("low.rolling(20).min().shift(1)"), 1.2),
              _rule(rsi(), "<", num(35), 1.5), _rule(close_(), "<=", bbands("BBL_20_2.0"), 1.5)}),
      preset("Profit Target Hit Short",
             {_rule(_derived("(close.shift(10) / close - 1) * 100"), ">", num(1.0), 1.5),
              _rule(close_(), "<", kc(2, "KCLe_20_2.0"), 1.8)}),
      preset("RSI Oversold Exit", {_rule(rsi(), "<", num(30), 2.0), _rule(rsi(), ">", rsi(14, 1), 1.5)}),
      preset("MACD Bullish Cross Exit",
             {_rule(macd("MACD_12_26_9"), ">", macd("MACDs_12_26_9"), 2.0),
              _rule(macd("MACD_12_26_9", 1), "<=", macd("MACDs_12_26_9", 1), 1.5)}),
      preset("EMA Golden Cross Exit",
             {_rule(ema(9), ">", ema(21), 2.0), _rule(ema(9, 1), "<=", ema(21, 1), 1.5)}),
      preset("Supertrend Flip to Buy",
             {_rule(supertrend("SUPERTd_7_3.0"), ">", num(0), 2.5),
              _rule(supertrend("SUPERTd_7_3.0", 1), "<", num(0), 2.0)}),
      preset("Bullish Engulfing Exit",
             {_rule(close_(1), "<", open_(1), 1.5), _rule(close_(), ">", open_(), 1.5),
              _rule(close_(), ">", open_(1), 1.8)}),
      preset("Hammer Exit",
             {_rule(close_(), ">", open_(), 1.5), _rule(_derived(LONG_BODY), "==", num(1), 1.2),
              _rule(low_(), "<=", _derived("low.rolling(5).min()"), 1.2), _rule(rsi(), "<", num(40), 1.5)}),
      preset("Double Bottom Exit",
             {_rule(_derived("abs(low - low.rolling(20).min().shift(5)) / close < 0.002"), "==", num(1), 1.5),
              _rule(close_(), ">", close_(1), 1.3), _rule(rsi(), ">", rsi(14, 5), 1.5)}),
      preset("Bullish Divergence Exit",
             {_rule(close_(), "<", close_(5), 1.5), _rule(rsi(), ">", rsi(14, 5), 2.5),
              _rule(rsi(), "<", num(30), 1.8)}),
  });
}

// Holds presets for both directions and for quiet markets in one group, so a match here does not
// by itself tell which way the market is going. "Supertrend Hold" compares only direction values
// over three bars and fits either trend, while "Parabolic SAR Hold" requires the SAR under the
// close on both bars and so fits rising prices only.
Json hold() {
  // "Range Bound" wants the 20-bar span under 0.5% of the close: high 105, low 104.6, close 105
  // gives about 0.0038 and passes. "Pre-News Hold" looks only at band width and ATR being lower
  // than five bars ago; no calendar is involved.
  return Json::array({
      preset("Strong Uptrend",
             {_rule(adx("ADX_14"), ">", num(25), 2.0), _rule(close_(), ">", ema(20), 1.5),
              _rule(ema(20), ">", ema(50), 1.5)}),
      preset("Strong Downtrend",
             {_rule(adx("ADX_14"), ">", num(25), 2.0), _rule(close_(), "<", ema(20), 1.5),
              _rule(ema(20), "<", ema(50), 1.5)}),
      preset("Low Volatility",
             {_rule(atr(), "<", atr(14, 5), 1.5),
              _rule(_derived("(high - low) < (high - low).rolling(20).mean() * 0.5"), "==", num(1), 1.2),
              _rule(adx("ADX_14"), "<", num(20), 1.5)}),
      preset("Range Bound",
             {_rule(adx("ADX_14"), "<", num(20), 2.0),
              _rule(_derived("(high.rolling(20).max() - low.rolling(20).min()) / close < 0.005"), "==", num(1),
                    1.2),
              _rule(close_(), "<", bbands("BBU_20_2.0"), 1.3)}),
      preset("EMA Alignment Bullish",
             {_rule(ema(9), ">", ema(21), 1.8), _rule(ema(21), ">", ema(50), 1.8)}),
      preset("EMA Alignment Bearish",
             {_rule(ema(9), "<", ema(21), 1.8), _rule(ema(21), "<", ema(50), 1.8)}),
      preset("Momentum Continuation",
             {_rule(rsi(), ">", num(50), 1.5), _rule(rsi(), "<", num(70), 1.3),
              _rule(macd("MACDh_12_26_9"), ">", num(0), 1.5)}),
      preset("No Clear Signal",
             {_rule(adx("ADX_14"), "<", num(20), 2.0),
              _between(close_(), bbands("BBL_20_2.0"), bbands("BBU_20_2.0"), 1.5),
              _between(rsi(), num(40), num(60), 1.5)}),
      preset("Parabolic SAR Hold",
             {_rule(psar(), "<", close_(), 2.0), _rule(psar(1), "<", close_(1), 1.5)}),
      preset("Supertrend Hold",
             {_rule(supertrend("SUPERTd_7_3.0"), "==", supertrend("SUPERTd_7_3.0", 1), 2.0),
              _rule(supertrend("SUPERTd_7_3.0", 1), "==", supertrend("SUPERTd_7_3.0", 2), 1.5)}),
      preset("VWAP Hold", {_rule(close_(), ">", vwap(), 1.8), _rule(close_(1), ">", vwap(1), 1.5)}),
      preset("Ichimoku Cloud Hold",
             {_rule(close_(), ">", ichimoku("ISA_9"), 1.8), _rule(close_(), ">", ichimoku("ISB_26"), 1.8)}),
      preset("Pre-News Hold",
             {_rule(bbands("BBB_20_2.0"), "<", bbands("BBB_20_2.0", 5), 1.5), _rule(atr(), "<", atr(14, 5), 1.5)}),
      preset("Moving Average Hold",
             {_rule(close_(), ">", sma(20), 1.5), _rule(sma(20), ">", sma(20, 1), 1.5)}),
  });
}

// Most indicators appear twice, once for their level and once against their own previous bar, so
// that both position and slope are covered. The stochastic is boxed in by two strict comparisons,
// above 30 and below 75: 50 after 45 meets all three of its rules, while 80 fails the upper limit.
Json scalp_long_entry() {
  return preset("⚡ 1-Min Scalp — Long Entry",
                {_rule(ema_fast(), ">", ema_slow(), 2.0), _rule(ema_fast(), ">", ema_fast(1), 1.5),
                 _rule(rsi_fast(), ">", num(50), 2.0), _rule(rsi_fast(), ">", rsi_fast(1), 1.5),
                 _rule(macd_fast(), ">", num(0), 2.0), _rule(macd_fast(), ">", macd_fast(1), 1.5),
                 _rule(stoch_fast(), ">", num(30), 1.5), _rule(stoch_fast(), "<", num(75), 1.5),
                 _rule(stoch_fast(), ">", stoch_fast(1), 1.2),
                 _rule(supertrend_fast_direction(), ">", num(0), 2.5), _rule(close_(), ">", vwap(), 1.8),
                 _rule(atr(7), ">", atr(14), 1.3)});
}

// The mirror of the long entry, with the stochastic box reflected around 50 to 25 through 70, both
// ends excluded. The ATR rule stays ">" because ATR measures the size of moves, not their
// direction.
Json scalp_short_entry() {
  return preset("⚡ 1-Min Scalp — Short Entry",
                {_rule(ema_fast(), "<", ema_slow(), 2.0), _rule(ema_fast(), "<", ema_fast(1), 1.5),
                 _rule(rsi_fast(), "<", num(50), 2.0), _rule(rsi_fast(), "<", rsi_fast(1), 1.5),
                 _rule(macd_fast(), "<", num(0), 2.0), _rule(macd_fast(), "<", macd_fast(1), 1.5),
                 _rule(stoch_fast(), "<", num(70), 1.5), _rule(stoch_fast(), ">", num(25), 1.5),
                 _rule(stoch_fast(), "<", stoch_fast(1), 1.2),
                 _rule(supertrend_fast_direction(), "<", num(0), 2.5), _rule(close_(), "<", vwap(), 1.8),
                 _rule(atr(7), ">", atr(14), 1.3)});
}

// Combines two kinds of cue: a turn against the position (averages, MACD, Supertrend direction)
// and an overstretched move (RSI above 75, stochastic above 80). An RSI falling from 82 to 78
// meets both RSI rules.
Json scalp_exit_long() {
  return preset("⚡ 1-Min Scalp — Exit Long",
                {_rule(ema_fast(), "<", ema_slow(), 2.5), _rule(rsi_fast(), ">", num(75), 2.0),
                 _rule(rsi_fast(), "<", rsi_fast(1), 1.5), _rule(macd_fast(), "<", num(0), 2.0),
                 _rule(stoch_fast(), ">", num(80), 1.8), _rule(supertrend_fast_direction(), "<", num(0), 2.5)});
}

// Reflects the limits of the long exit around 50: RSI below 25 instead of above 75, stochastic
// below 20 instead of above 80. An RSI rising from 18 to 22 meets both RSI rules.
Json scalp_exit_short() {
  return preset("⚡ 1-Min Scalp — Exit Short",
                {_rule(ema_fast(), ">", ema_slow(), 2.5), _rule(rsi_fast(), "<", num(25), 2.0),
                 _rule(rsi_fast(), ">", rsi_fast(1), 1.5), _rule(macd_fast(), ">", num(0), 2.0),
                 _rule(stoch_fast(), "<", num(20), 1.8), _rule(supertrend_fast_direction(), ">", num(0), 2.5)});
}

// The five keys set here are the only group names the lookups will find, and they are matched
// exactly, capitals included.
Json build_presets() {
  Json table = Json::object();
  table["BUY_CALL"] = buy_call();
  table["BUY_PUT"] = buy_put();
  table["EXIT_CALL"] = exit_call();
  table["EXIT_PUT"] = exit_put();
  table["HOLD"] = hold();
  // The scalping presets come last in their groups, and the group must already be assigned:
  // appending first would create a fresh array that the later assignment throws away. HOLD gets no
  // scalping preset.
  table["BUY_CALL"].push_back(scalp_long_entry());
  table["BUY_PUT"].push_back(scalp_short_entry());
  table["EXIT_CALL"].push_back(scalp_exit_long());
  table["EXIT_PUT"].push_back(scalp_exit_short());
  return table;
}

// A miss has to return a reference, so the empty array must outlive the call; a local one would
// leave the caller with a dangling reference.
const Json& empty_rules() {
  static const Json empty = Json::array();
  return empty;
}

}  // namespace

// Builds the table on the first call. Initialisation of a local static is thread-safe, so
// simultaneous first callers wait for one build and then share the same object.
const Json& PRESETS() {
  static const Json table = [] {
    try {
      return build_presets();
    } catch (const std::exception& e) {
      // Because the exception is swallowed, the static counts as initialised with an empty object
      // and the build is not tried again in this process. Lookups then behave as if each group
      // were unknown, and this log line is the only sign of it.
      presets_log().error("[strategy_presets] Failed to build presets: {}", e.what());
      return Json::object();
    }
  }();
  return table;
}

// Returns copies in table order, scalping presets last. An unknown group gives an empty list, the
// same result as after a failed build.
std::vector<std::string> get_preset_names(std::string_view group) {
  std::vector<std::string> names;
  const auto& table = PRESETS();
  auto it = table.find(std::string(group));
  if (it == table.end()) return names;
  for (const auto& p : *it) names.push_back(p.at("name").get<std::string>());
  return names;
}

// Searches the group from the front for an exact, case-sensitive name; with duplicate names the
// first would win. The reference points into the static table or the static empty array, so it
// stays valid for the life of the program. A caller cannot tell an unknown group from an unknown
// name.
const Json& get_preset_rules(std::string_view group, std::string_view name) {
  const auto& table = PRESETS();
  auto it = table.find(std::string(group));
  if (it == table.end()) return empty_rules();
  for (const auto& p : *it) {
    if (p.at("name").get_ref<const std::string&>() == name) return p.at("rules");
  }
  return empty_rules();
}

// Works on a copy, so the caller may edit the result and the shared table stays untouched. Rules
// made by `_rule` or `_between` already carry a weight and pass unchanged; 1.0 is filled in only
// where the key is absent. A miss gives an empty array and the loop does nothing.
Json get_preset_with_weights(std::string_view group, std::string_view name) {
  Json rules = get_preset_rules(group, name);
  for (auto& rule : rules) {
    if (rule.is_object() && !rule.contains("weight")) rule["weight"] = 1.0;
  }
  return rules;
}

}  // namespace kestrelvane
