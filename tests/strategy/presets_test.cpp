/*
 * Pins the preset table that PRESETS() returns: group and preset names in order, the vocabulary
 * and shape of the rules, some presets written out in full, and the lookups and builders around
 * it. for_each_rule walks the table and sides_of splits a rule into its operands for the
 * vocabulary checks, while brief and brief_rules turn rules into short strings for the scalping
 * presets. The expected data is written by hand, so adding or renaming a preset means updating the
 * names, the totals and, where it has derived sides, the counts per preset.
 */
#include "strategy/presets.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "strategy/indicator_engine.h"
#include "strategy/indicator_registry.h"

namespace kestrelvane {
namespace {

// A vector of pairs rather than a map, because the order of the groups and of the presets inside
// them is part of what is checked. The lists hold 25, 21, 16, 11 and 14 names, which gives the
// total of 87 asserted below.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_names() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
      {"BUY_CALL",
       {"RSI Oversold Bounce", "MACD Bullish Crossover", "Stochastic Bullish Cross", "CCI Oversold Reversal",
        "Williams %R Oversold", "Golden Cross (EMA)", "Golden Cross (SMA)", "ADX Strong Trend", "Supertrend Buy",
        "Parabolic SAR Flip", "Bollinger Band Squeeze", "Keltner Channel Breakout", "ATR Expansion",
        "OBV Breakout", "Volume Spike + Price", "MFI Oversold", "Bullish Engulfing", "Hammer Pattern",
        "Morning Star", "Triple Bullish Confirmation", "Ichimoku Bullish", "VWAP Bounce", "Hull MA Crossover",
        "Donchian Channel Breakout", "⚡ 1-Min Scalp — Long Entry"}},
      {"BUY_PUT",
       {"RSI Overbought Reversal", "MACD Bearish Crossover", "Stochastic Bearish Cross", "CCI Overbought Reversal",
        "Williams %R Overbought", "Death Cross (EMA)", "Death Cross (SMA)", "ADX Strong Downtrend",
        "Supertrend Sell", "Parabolic SAR Flip Down", "Bollinger Band Top Rejection", "Keltner Channel Breakdown",
        "OBV Breakdown", "Volume Spike + Price Drop", "MFI Overbought", "Bearish Engulfing", "Shooting Star",
        "Evening Star", "Bearish RSI Divergence", "Bearish MACD Divergence", "⚡ 1-Min Scalp — Short Entry"}},
      {"EXIT_CALL",
       {"Take Profit at Resistance", "Profit Target Hit", "RSI Overbought Exit", "MACD Bearish Cross Exit",
        "Stochastic Overbought Exit", "EMA Death Cross Exit", "Supertrend Flip to Sell", "ADX Trend Weakening",
        "Bearish Engulfing Exit", "Dark Cloud Cover", "ATR Trailing Stop", "Volume Climax Exit",
        "OBV Reversal Exit", "Triple Bearish Exit", "Parabolic SAR Exit", "⚡ 1-Min Scalp — Exit Long"}},
      {"EXIT_PUT",
       {"Take Profit at Support", "Profit Target Hit Short", "RSI Oversold Exit", "MACD Bullish Cross Exit",
        "EMA Golden Cross Exit", "Supertrend Flip to Buy", "Bullish Engulfing Exit", "Hammer Exit",
        "Double Bottom Exit", "Bullish Divergence Exit", "⚡ 1-Min Scalp — Exit Short"}},
      {"HOLD",
       {"Strong Uptrend", "Strong Downtrend", "Low Volatility", "Range Bound", "EMA Alignment Bullish",
        "EMA Alignment Bearish", "Momentum Continuation", "No Clear Signal", "Parabolic SAR Hold",
        "Supertrend Hold", "VWAP Hold", "Ichimoku Cloud Hold", "Pre-News Hold", "Moving Average Hold"}},
  };
  return names;
}

// Calls fn(group, preset name, rule) for every rule of the table.
template <typename F>
void for_each_rule(F&& fn) {
  // The walk ignores what happens inside fn, so a fatal assertion in a callback ends that one
  // visit and the next rule is still checked.
  for (const auto& [group, presets] : PRESETS().items()) {
    for (const auto& p : presets) {
      for (const auto& rule : p["rules"]) fn(group, p["name"].template get<std::string>(), rule);
    }
  }
}

// The left side comes first, then the right side or both bounds: two entries for a plain
// comparison, three for between. The sides are copies, so callers can't alter the table through
// them.
std::vector<Json> sides_of(const Json& rule) {
  std::vector<Json> sides = {rule["lhs"]};
  if (rule["rhs"].is_array()) {
    for (const auto& s : rule["rhs"]) sides.push_back(s);
  } else {
    sides.push_back(rule["rhs"]);
  }
  return sides;
}

TEST(Presets, NamesCountsAndOrder) {
  const Json& table = PRESETS();
  // Has to be fatal: the loop indexes expected_names() with a running counter, and a sixth group
  // would read past its end.
  ASSERT_EQ(table.size(), 5u);
  std::size_t group_index = 0;
  std::size_t presets = 0;
  std::size_t rules = 0;
  std::set<std::string> unique;
  for (const auto& [group, list] : table.items()) {
    const auto& [expected_group, names] = expected_names()[group_index++];
    EXPECT_EQ(group, expected_group);
    EXPECT_EQ(get_preset_names(group), names);
    for (const auto& p : list) {
      EXPECT_EQ(p.size(), 2u);
      // Names are unique across groups, not just inside one. The derived counts further down are
      // keyed by name alone and depend on it.
      EXPECT_TRUE(unique.insert(p["name"].get<std::string>()).second) << p["name"];
      EXPECT_GE(p["rules"].size(), 1u);
      EXPECT_LE(p["rules"].size(), 12u);
      rules += p["rules"].size();
      ++presets;
    }
  }
  EXPECT_EQ(presets, 87u);
  EXPECT_EQ(rules, 240u);
}

TEST(Presets, EveryRuleUsesTheSharedVocabulary) {
  // The engine's indicator table and the subset the presets are written with.
  std::vector<std::string> engine;
  // Collected and sorted because the membership test below is a binary search, which needs sorted
  // input.
  for (const auto& [name, library_name] : INDICATOR_MAP) engine.emplace_back(name);
  std::sort(engine.begin(), engine.end());
  // Narrower than the engine's table: an indicator must be known to the engine and also listed
  // here, and the final comparison fails if one of these twenty drops out of use.
  const std::set<std::string> used_vocabulary = {"adx",  "atr",      "bbands", "cci",  "dm",   "donchian", "ema",
                                                 "hma",  "ichimoku", "kc",     "macd", "mfi",  "obv",      "psar",
                                                 "rsi",  "sma",      "stoch",  "supertrend", "vwap", "willr"};
  const std::set<std::string> ops = {">", "<", ">=", "<=", "==", "between"};
  // Looked up by exact double value. That works for weights written as the same decimal literal; a
  // computed weight could miss by a rounding step.
  const std::set<double> weights = {1.0, 1.2, 1.3, 1.5, 1.8, 2.0, 2.2, 2.5};
  const std::set<std::string> columns = {"open", "high", "low", "close", "volume"};
  std::set<std::string> indicators_seen;
  std::map<std::string, int> derived_per_preset;

  for_each_rule([&](const std::string& group, const std::string& name, const Json& rule) {
    SCOPED_TRACE(group + " / " + name + ": " + rule.dump());
    // The four keys are lhs, op, rhs and weight.
    ASSERT_EQ(rule.size(), 4u);
    EXPECT_TRUE(ops.count(rule["op"].get<std::string>()));
    // An integer 2 would pass the lookup by value below but print as 2 instead of 2.0 in rule
    // strings, so the type is checked too.
    EXPECT_TRUE(rule["weight"].is_number_float());
    EXPECT_TRUE(weights.count(rule["weight"].get<double>()));
    EXPECT_TRUE(rule["lhs"].is_object());
    if (rule["op"] == "between") {
      ASSERT_TRUE(rule["rhs"].is_array());
      EXPECT_EQ(rule["rhs"].size(), 2u);
    } else {
      EXPECT_TRUE(rule["rhs"].is_object());
    }
    // A rule comparing a side with itself can never pass (or always passes).
    EXPECT_NE(rule["lhs"], rule["rhs"]);
    for (const auto& side : sides_of(rule)) {
      const std::string type = side["type"];
      if (side.contains("shift")) {
        const int s = side["shift"];
        // Shift 0 is rejected as well: the current bar is written by leaving the key out.
        EXPECT_TRUE(s == 1 || s == 2 || s == 5);
      }
      if (type == "indicator") {
        const std::string ind = side["indicator"];
        indicators_seen.insert(ind);
        EXPECT_TRUE(std::binary_search(engine.begin(), engine.end(), ind)) << ind;
        EXPECT_TRUE(side["params"].is_object());
        // _ind turns a column parameter into sub_col and takes it out of params, so a column left
        // here would mean a side built some other way.
        EXPECT_FALSE(side["params"].contains("column"));
        EXPECT_FALSE(side["params"].contains("direction"));
        if (side.contains("sub_col")) {
          bool offered = false;
          for (const auto& sc : get_indicator_sub_columns(ind)) offered |= sc.key == side["sub_col"];
          EXPECT_TRUE(offered) << side["sub_col"];
        }
      } else if (type == "column") {
        EXPECT_TRUE(columns.count(side["column"].get<std::string>()));
      } else if (type == "scalar") {
        EXPECT_TRUE(side["value"].is_number());
        EXPECT_FALSE(side.contains("shift"));
      } else {
        EXPECT_EQ(type, "derived");
        EXPECT_EQ(side["params"], Json::object());
        // Counts sides, not presets: Hammer Pattern has two rules with one derived side each and
        // so reaches 2.
        ++derived_per_preset[name];
      }
    }
    // The supertrend line is a price: against a number it must be the direction.
    for (const auto& [a, b] : {std::pair{rule["lhs"], rule["rhs"]}, std::pair{rule["rhs"], rule["lhs"]}}) {
      // The array of a between rule is skipped, because value() on an array would throw.
      if (!a.is_object() || !b.is_object()) continue;
      if (a.value("indicator", "") == "supertrend" && b["type"] == "scalar") {
        EXPECT_EQ(a.value("sub_col", ""), "DIRECTION");
      }
    }
  });
  EXPECT_EQ(indicators_seen, used_vocabulary);

  // Presets without a derived side have no entry, as the counter creates one on first use. The
  // values add up to 19.
  const std::map<std::string, int> expected_derived = {
      {"Hammer Pattern", 2},          {"Morning Star", 1},        {"VWAP Bounce", 1},
      {"Shooting Star", 2},           {"Evening Star", 1},        {"Take Profit at Resistance", 1},
      {"Profit Target Hit", 1},       {"Dark Cloud Cover", 1},    {"ATR Trailing Stop", 1},
      {"Volume Climax Exit", 1},      {"Take Profit at Support", 1}, {"Profit Target Hit Short", 1},
      {"Hammer Exit", 2},             {"Double Bottom Exit", 1},  {"Low Volatility", 1},
      {"Range Bound", 1}};
  EXPECT_EQ(derived_per_preset, expected_derived);
}

TEST(Presets, PresetsWrittenOutInFull) {
  // Hammer Pattern needs the delimiter j because its expression contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::pair<const char*, const char*> cases[] = {
      {"RSI Oversold Bounce", R"([
        {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": "<",
         "rhs": {"type": "scalar", "value": 30}, "weight": 1.5},
        {"lhs": {"type": "column", "column": "close"}, "op": ">",
         "rhs": {"type": "indicator", "indicator": "ema", "params": {"length": 20}}, "weight": 1.2}])"},
      {"Supertrend Buy", R"([
        {"lhs": {"type": "indicator", "indicator": "supertrend", "params": {"length": 7, "multiplier": 3},
                 "sub_col": "TREND"}, "op": "<", "rhs": {"type": "column", "column": "close"}, "weight": 2.5},
        {"lhs": {"type": "indicator", "indicator": "supertrend", "params": {"length": 7, "multiplier": 3},
                 "sub_col": "TREND", "shift": 1}, "op": ">",
         "rhs": {"type": "column", "column": "close", "shift": 1}, "weight": 2.0},
        {"lhs": {"type": "column", "column": "close"}, "op": ">",
         "rhs": {"type": "indicator", "indicator": "ema", "params": {"length": 20}}, "weight": 1.5}])"},
      {"ADX Strong Trend", R"([
        {"lhs": {"type": "indicator", "indicator": "adx", "params": {"length": 14}, "sub_col": "ADX"},
         "op": ">", "rhs": {"type": "scalar", "value": 25}, "weight": 2.0},
        {"lhs": {"type": "indicator", "indicator": "dm", "params": {"length": 14}, "sub_col": "PLUS_DM"},
         "op": ">", "rhs": {"type": "indicator", "indicator": "dm", "params": {"length": 14}, "sub_col": "MINUS_DM"},
         "weight": 1.8},
        {"lhs": {"type": "indicator", "indicator": "adx", "params": {"length": 14}, "sub_col": "ADX"},
         "op": ">", "rhs": {"type": "indicator", "indicator": "adx", "params": {"length": 14}, "sub_col": "ADX",
                           "shift": 1}, "weight": 1.5}])"},
      {"Hammer Pattern", R"j([
        {"lhs": {"type": "column", "column": "close"}, "op": ">", "rhs": {"type": "column", "column": "open"},
         "weight": 1.2},
        {"lhs": {"type": "derived", "expression": "(high - low) > (abs(close - open) * 2)", "params": {}},
         "op": "==", "rhs": {"type": "scalar", "value": 1}, "weight": 1.8},
        {"lhs": {"type": "column", "column": "low"}, "op": "<=",
         "rhs": {"type": "derived", "expression": "low.rolling(5).min()", "params": {}}, "weight": 2.0}])j"},
  };
  for (const auto& [name, rules] : cases) EXPECT_EQ(get_preset_rules("BUY_CALL", name), Json::parse(rules)) << name;

  EXPECT_EQ(get_preset_rules("BUY_PUT", "Bearish RSI Divergence"), Json::parse(R"([
    {"lhs": {"type": "column", "column": "close"}, "op": ">", "rhs": {"type": "column", "column": "close", "shift": 5},
     "weight": 1.5},
    {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": "<",
     "rhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}, "shift": 5}, "weight": 2.5},
    {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": ">",
     "rhs": {"type": "scalar", "value": 70}, "weight": 1.8}])"));
  // The bounds of a between rule are an array with the lower one first. They are full sides of
  // their own: two bands of one indicator in one rule, two numbers in the other.
  EXPECT_EQ(get_preset_rules("HOLD", "No Clear Signal"), Json::parse(R"([
    {"lhs": {"type": "indicator", "indicator": "adx", "params": {"length": 14}, "sub_col": "ADX"}, "op": "<",
     "rhs": {"type": "scalar", "value": 20}, "weight": 2.0},
    {"lhs": {"type": "column", "column": "close"}, "op": "between",
     "rhs": [{"type": "indicator", "indicator": "bbands", "params": {"length": 20, "std": 2}, "sub_col": "LOWER"},
             {"type": "indicator", "indicator": "bbands", "params": {"length": 20, "std": 2}, "sub_col": "UPPER"}],
     "weight": 1.5},
    {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": "between",
     "rhs": [{"type": "scalar", "value": 40}, {"type": "scalar", "value": 60}], "weight": 1.5}])"));
}

// Rules as "lhs op rhs weight" with sides abbreviated, to read the long
// scalping presets side by side with what they mirror.
std::string brief(const Json& side) {
  // Handles scalar, column and indicator sides. A derived side has no indicator key and the right
  // side of a between rule is an array, so presets holding those can't go through here.
  if (side["type"] == "scalar") return side["value"].dump();
  // Params are printed as stored, so the expected strings must list the keys in the table's order:
  // fast, slow, signal.
  std::string text = side["type"] == "column" ? side["column"].get<std::string>()
                                               : side["indicator"].get<std::string>() + side["params"].dump();
  if (side.contains("sub_col")) text += "." + side["sub_col"].get<std::string>();
  if (side.contains("shift")) text += "[" + side["shift"].dump() + "]";
  return text;
}

std::vector<std::string> brief_rules(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    // Weights print with their decimal part, so a weight of two reads 2.0, while a scalar stored
    // as the integer 50 reads 50.
    out.push_back(brief(r["lhs"]) + " " + r["op"].get<std::string>() + " " + brief(r["rhs"]) + " " +
                  r["weight"].dump());
  }
  return out;
}

TEST(Presets, OneMinuteScalpingPresets) {
  const std::string ema9 = R"(ema{"length":9})", ema21 = R"(ema{"length":21})", rsi7 = R"(rsi{"length":7})";
  const std::string macd = R"(macd{"fast":5,"slow":13,"signal":3})";
  const std::string stoch = R"(stoch{"k":5,"d":3,"smooth_k":3})";
  const std::string st = R"(supertrend{"length":3,"multiplier":1.5}.DIRECTION)";
  const std::string vwap = "vwap{}", atr7 = R"(atr{"length":7})", atr14 = R"(atr{"length":14})";

  const std::vector<std::string> long_entry = {
      ema9 + " > " + ema21 + " 2.0",        ema9 + " > " + ema9 + "[1] 1.5",
      rsi7 + " > 50 2.0",                   rsi7 + " > " + rsi7 + "[1] 1.5",
      macd + " > 0 2.0",                    macd + " > " + macd + "[1] 1.5",
      stoch + " > 30 1.5",                  stoch + " < 75 1.5",
      stoch + " > " + stoch + "[1] 1.2",    st + " > 0 2.5",
      "close > " + vwap + " 1.8",           atr7 + " > " + atr14 + " 1.3"};
  // Mirrors the long entry with the operators turned round and the stochastic limits reflected at
  // 50: above 30 and below 75 become below 70 and above 25. The ATR rule stays the same, since a
  // widening range has no direction.
  const std::vector<std::string> short_entry = {
      ema9 + " < " + ema21 + " 2.0",        ema9 + " < " + ema9 + "[1] 1.5",
      rsi7 + " < 50 2.0",                   rsi7 + " < " + rsi7 + "[1] 1.5",
      macd + " < 0 2.0",                    macd + " < " + macd + "[1] 1.5",
      stoch + " < 70 1.5",                  stoch + " > 25 1.5",
      stoch + " < " + stoch + "[1] 1.2",    st + " < 0 2.5",
      "close < " + vwap + " 1.8",           atr7 + " > " + atr14 + " 1.3"};
  // The average cross weighs 2.5 here against 2.0 in the entries. The short exit reflects the
  // limits: RSI 75 becomes 25 and stochastic 80 becomes 20.
  const std::vector<std::string> exit_long = {
      ema9 + " < " + ema21 + " 2.5", rsi7 + " > 75 2.0", rsi7 + " < " + rsi7 + "[1] 1.5",
      macd + " < 0 2.0",             stoch + " > 80 1.8", st + " < 0 2.5"};
  const std::vector<std::string> exit_short = {
      ema9 + " > " + ema21 + " 2.5", rsi7 + " < 25 2.0", rsi7 + " > " + rsi7 + "[1] 1.5",
      macd + " > 0 2.0",             stoch + " < 20 1.8", st + " > 0 2.5"};

  EXPECT_EQ(brief_rules(get_preset_rules("BUY_CALL", "⚡ 1-Min Scalp — Long Entry")), long_entry);
  EXPECT_EQ(brief_rules(get_preset_rules("BUY_PUT", "⚡ 1-Min Scalp — Short Entry")), short_entry);
  EXPECT_EQ(brief_rules(get_preset_rules("EXIT_CALL", "⚡ 1-Min Scalp — Exit Long")), exit_long);
  EXPECT_EQ(brief_rules(get_preset_rules("EXIT_PUT", "⚡ 1-Min Scalp — Exit Short")), exit_short);
}

TEST(Presets, MendedRules) {
  // The volume rule needs the shift on its right side: the volume of a bar against itself would be
  // equal, and > could not pass.
  EXPECT_EQ(brief_rules(get_preset_rules("BUY_CALL", "Volume Spike + Price")),
            (std::vector<std::string>{"volume > volume[1] 1.8", "close > open 1.5", R"(close > ema{"length":9} 1.3)"}));
}

TEST(Presets, Lookups) {
  const auto buy_call = get_preset_names("BUY_CALL");
  ASSERT_EQ(buy_call.size(), 25u);
  EXPECT_EQ(buy_call.back(), "⚡ 1-Min Scalp — Long Entry");
  EXPECT_TRUE(get_preset_names("WAIT").empty());
  // Group names are matched with their case; a group that isn't found gives an empty list.
  EXPECT_TRUE(get_preset_names("buy_call").empty());

  // Three ways to miss: a name in the wrong case, a name from another group, a group without
  // presets. The result is an empty array, which a caller can loop over without a null check.
  EXPECT_EQ(get_preset_rules("BUY_CALL", "rsi oversold bounce"), Json::array());
  EXPECT_EQ(get_preset_rules("HOLD", "Hammer Pattern"), Json::array());
  EXPECT_EQ(get_preset_rules("WAIT", "Strong Uptrend"), Json::array());
  EXPECT_EQ(get_preset_rules("HOLD", "Strong Uptrend").size(), 3u);

  // The weighted form is a copy: changing it leaves the table alone.
  Json copy = get_preset_with_weights("EXIT_CALL", "Parabolic SAR Exit");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy, get_preset_rules("EXIT_CALL", "Parabolic SAR Exit"));
  // Writes through the returned value; had it shared storage with the table, the next line would
  // read 9.0.
  copy[0]["weight"] = 9.0;
  EXPECT_EQ(get_preset_rules("EXIT_CALL", "Parabolic SAR Exit")[0]["weight"], 2.0);
  EXPECT_EQ(get_preset_with_weights("EXIT_CALL", "nothing"), Json::array());
}

TEST(Presets, IndicatorSideBuilder) {
  struct Case {
    const char* indicator;
    // Json rather than a string so that the last case can pass a number, which yields no selector.
    Json column;
    const char* sub_col;  // nullptr: no selector
  };
  // The selector comes from the library's column name together with the indicator: DMP_14 gives
  // PLUS_DI for adx but PLUS_DM for dm. Case is ignored in both, so MACD with macdh_12_26_9 still
  // gives HIST, while a name such as SPAN_A gives none.
  const Case cases[] = {
      {"macd", "MACDh_12_26_9", "HIST"},      {"macd", "MACDs_12_26_9", "SIGNAL"},
      {"macd", "MACD_12_26_9", "MACD"},       {"stoch", "STOCHd_14_3_3", "D"},
      {"stoch", "STOCHk_14_3_3", "K"},        {"stochrsi", "STOCHRSId_14_14_3_3", "D"},
      {"stochrsi", "STOCHRSIk_14_14_3_3", "K"}, {"kvo", "KVOs_34_55_13", "SIGNAL"},
      {"kvo", "KVO_34_55_13", "KVO"},         {"adx", "DMP_14", "PLUS_DI"},
      {"adx", "DMN_14", "MINUS_DI"},          {"adx", "ADX_14", "ADX"},
      {"dm", "DMN_14", "MINUS_DM"},           {"dm", "DMP_14", "PLUS_DM"},
      {"aroon", "AROOND_14", "AROON_DOWN"},   {"aroon", "AROONU_14", "AROON_UP"},
      {"supertrend", "SUPERTd_7_3.0", "DIRECTION"}, {"supertrend", "SUPERTl_7_3.0", "LONG"},
      {"supertrend", "SUPERTs_7_3.0", "SHORT"}, {"supertrend", "SUPERT_7_3.0", "TREND"},
      {"ichimoku", "ITS_9", "ITS"},           {"ichimoku", "ics_26", "ICS"},
      {"ichimoku", "SPAN_A", nullptr},        {"bbands", "BBL_20_2.0", "LOWER"},
      {"bbands", "BBB_20_2.0", "BANDWIDTH"},  {"bbands", "BBP_20_2.0", "PERCENT"},
      {"bbands", "BBM_20_2.0", "MIDDLE"},     {"kc", "KCUe_20_2.0", "UPPER"},
      {"kc", "KCLe_20_2.0", "LOWER"},         {"kc", "KCBe_20_2.0", "MIDDLE"},
      {"donchian", "DCU_20_20", "UPPER"},     {"donchian", "DCL_20_20", "LOWER"},
      {"adosc", "AD", "AD"},                  {"adosc", "ADOSC_3_10", "ADOSC"},
      {"MACD", "macdh_12_26_9", "HIST"},      {"sma", "volume", nullptr},
      {"atr", "ATR_14", nullptr},             {"psar", "PSARl_0.02_0.2", nullptr},
      {"macd", 7, nullptr},
  };
  for (const auto& c : cases) {
    const Json side = _ind(c.indicator, {{"length", 20}, {"column", c.column}});
    SCOPED_TRACE(side.dump());
    // The column is taken out of params even when it gives no selector, and the other parameters
    // stay.
    EXPECT_EQ(side["params"], Json({{"length", 20}}));
    if (c.sub_col) {
      EXPECT_EQ(side["sub_col"], c.sub_col);
    } else {
      EXPECT_FALSE(side.contains("sub_col"));
    }
    EXPECT_FALSE(side.contains("shift"));
  }
  // An explicit selector beats the one from the column: MACDh alone would give HIST, yet SIGNAL is
  // kept.
  EXPECT_EQ(_ind("macd", {{"column", "MACDh_12_26_9"}}, 2, "SIGNAL"),
            Json::parse(R"({"type": "indicator", "indicator": "macd", "params": {}, "sub_col": "SIGNAL", "shift": 2})"));
  // Without further arguments params is still an empty object, and the optional keys are left out.
  EXPECT_EQ(_ind("rsi"), Json::parse(R"({"type": "indicator", "indicator": "rsi", "params": {}})"));
}

TEST(Presets, OtherBuilders) {
  EXPECT_EQ(_scalar(30), Json::parse(R"({"type": "scalar", "value": 30})"));
  EXPECT_EQ(_col("close"), Json::parse(R"({"type": "column", "column": "close"})"));
  EXPECT_EQ(_col("high", 5), Json::parse(R"({"type": "column", "column": "high", "shift": 5})"));
  EXPECT_EQ(_derived("low.rolling(5).min()"),
            Json::parse(R"j({"type": "derived", "expression": "low.rolling(5).min()", "params": {}})j"));
  // Without a weight argument the rule still carries the key, at 1.0.
  EXPECT_EQ(_rule(_col("close"), ">", _scalar(1)),
            Json::parse(R"({"lhs": {"type": "column", "column": "close"}, "op": ">",
                           "rhs": {"type": "scalar", "value": 1}, "weight": 1.0})"));
  EXPECT_EQ(_between(_ind("rsi"), _scalar(40), _scalar(60), 1.5),
            Json::parse(R"({"lhs": {"type": "indicator", "indicator": "rsi", "params": {}}, "op": "between",
                           "rhs": [{"type": "scalar", "value": 40}, {"type": "scalar", "value": 60}],
                           "weight": 1.5})"));
}

}  // namespace
}  // namespace kestrelvane
