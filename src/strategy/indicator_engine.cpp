/*
 * Turns an indicator name, JSON parameters and a candle frame into series filed under stable keys.
 * The general path lowers the name, overlays the parameters on the defaults, checks columns and
 * bar count, calls the library function and renames what it gives. The prepared path does the part
 * that depends on name and parameters once, so later frames repeat just the checks, the call and
 * the renaming. Computations write into buffers owned by the thread, and normalise_columns then
 * swaps or copies the kept ones into the caller's outputs. The merging and bar-count helpers throw
 * on bad parameters; the compute functions catch that, log it and return empty outputs.
 */
#include "strategy/indicator_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "Utils/logging.h"
#include "Utils/text.h"

namespace kestrelvane {

namespace {

// Created on the first call rather than at load time, so it does not depend on the order in which
// statics are initialised.
const Logger& indicator_engine_log() {
  static const Logger log = get_logger("strategy.dynamic_signal_engine");
  return log;
}

// Shared by all threads. Relaxed order is enough because no other data is published through the
// counter.
std::atomic<std::uint64_t> g_computations{0};

// An exact, case-sensitive comparison: callers pass text already in lower case.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An empty series counts as missing too, because all_of holds on an empty range.
bool all_bars_missing(const Series& s) {
  // Outputs missing only over their first bars are the rule: the last bar settles most at once.
  if (!s.empty() && !ind::missing(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](double v) { return ind::missing(v); });
}

struct PrefixTest {
  std::string_view prefix;
  std::string_view key;
  // Set for a name as short as AD, which as a prefix would match many longer names.
  bool exact = false;
};

// How a library's column names map onto the stable keys, first match wins.
const std::vector<PrefixTest>* prefix_tests(std::string_view name) {
  // Longer prefixes must stand before the shorter ones they begin with. "MACDH_12_26_9" meets
  // MACDH and becomes HIST; with MACD tested first it would become MACD, and the real MACD column
  // would then clash with it. KVOS before KVO and SUPERTD before SUPERT follow the same rule.
  static const std::map<std::string_view, std::vector<PrefixTest>> tests = {
      {"macd", {{"MACDS", "SIGNAL"}, {"MACDH", "HIST"}, {"MACD", "MACD"}}},
      {"stoch", {{"STOCHD", "D"}, {"STOCHK", "K"}}},
      {"stochrsi", {{"STOCHRSID", "D"}, {"STOCHRSIK", "K"}}},
      {"kvo", {{"KVOS", "SIGNAL"}, {"KVO", "KVO"}}},
      {"adx", {{"DMP", "PLUS_DI"}, {"DMN", "MINUS_DI"}, {"ADX", "ADX"}}},
      {"dm", {{"DMN", "MINUS_DM"}, {"DMP", "PLUS_DM"}}},
      {"aroon", {{"AROOND", "AROON_DOWN"}, {"AROONU", "AROON_UP"}}},
      {"supertrend", {{"SUPERTD", "DIRECTION"}, {"SUPERTL", "LONG"}, {"SUPERTS", "SHORT"}, {"SUPERT", "TREND"}}},
      {"ichimoku", {{"ISA", "ISA"}, {"ISB", "ISB"}, {"ITS", "ITS"}, {"IKS", "IKS"}, {"ICS", "ICS"}}},
      {"bbands",
       {{"BBU", "UPPER"}, {"BBL", "LOWER"}, {"BBB", "BANDWIDTH"}, {"BBP", "PERCENT"}, {"BBM", "MIDDLE"}}},
      {"kc", {{"KCU", "UPPER"}, {"KCL", "LOWER"}, {"KCB", "MIDDLE"}, {"KCM", "MIDDLE"}}},
      {"donchian", {{"DCU", "UPPER"}, {"DCL", "LOWER"}, {"DCM", "MIDDLE"}}},
      {"adosc", {{"ADOSC", "ADOSC"}, {"AD", "AD", true}}},
  };
  auto it = tests.find(name);
  // Null means the indicator has no column table; its first usable column is then filed under
  // MAIN. The pointer stays valid because the map is static and never changed.
  return it == tests.end() ? nullptr : &it->second;
}

const std::vector<std::string_view>* default_order(std::string_view name) {
  for (const auto& d : DEFAULT_SUB_COL())
    if (d.indicator == name) return &d.keys;
  return nullptr;
}

// The stable key of a library column, or nothing. Our own computations name
// their outputs by the stable keys already; other columns go by prefix.
std::optional<std::string> map_column(std::string_view name, const std::string& column) {
  // Matching ignores case: the column is raised to the capitals the tables use.
  const std::string up = upper_text(column);
  // Stable keys go first because the prefixes would miss them: "UPPER" from bbands begins with
  // none of the BB prefixes.
  if (const auto* order = default_order(name)) {
    for (auto key : *order)
      if (up == key) return std::string(key);
  }
  // The table is dereferenced without a null test, so callers check prefix_tests(name) beforehand.
  for (const auto& t : *prefix_tests(name)) {
    // rfind with position 0 can match only at the start of the text, which makes it a starts-with
    // test.
    bool match = t.exact ? up == t.prefix : up.rfind(t.prefix, 0) == 0;
    if (match) return std::string(t.key);
  }
  return std::nullopt;
}

// A present column holds one value per row.
template <typename T>
const std::vector<T>* column_if(const std::vector<T>& column, std::size_t rows) {
  // A column of another length is treated as absent, so a library function never gets series that
  // disagree on the row count.
  return column.size() == rows && rows > 0 ? &column : nullptr;
}

}  // namespace

// The type of each number matters, not just its value, because _convert_text_params reads text as
// the default's type. Written as 2 instead of 2.0, the `std` of bbands would turn the text "2.5"
// into 2.
const Json& INDICATOR_DEFAULTS() {
  static const Json defaults = [] {
    const Json ma = {{"length", 20}, {"offset", 0}};
    const Json window30 = {{"length", 30}, {"offset", 0}};
    const Json dispersion = {{"length", 30}, {"ddof", 1}, {"offset", 0}};
    const Json range = {{"length", 14}, {"drift", 1}, {"offset", 0}};
    const Json volume_index = {{"length", 1}, {"initial", 1000}, {"offset", 0}};
    Json d = Json::object();
    d["ema"] = ma;
    d["sma"] = ma;
    d["wma"] = ma;
    d["hma"] = ma;
    d["dema"] = ma;
    d["tema"] = ma;
    d["zlma"] = ma;
    d["kama"] = {{"length", 10}, {"fast", 2}, {"slow", 30}, {"drift", 1}};
    d["linreg"] = {{"length", 14}, {"offset", 0}};
    d["slope"] = {{"length", 1}, {"offset", 0}};
    d["rsi"] = {{"length", 14}, {"scalar", 100.0}, {"drift", 1}};
    d["roc"] = {{"length", 10}};
    d["mom"] = {{"length", 10}, {"drift", 1}};
    d["trix"] = {{"length", 15}, {"scalar", 100.0}, {"drift", 1}};
    d["tsi"] = {{"fast", 13}, {"slow", 25}, {"drift", 1}};
    d["rvi"] = {{"length", 14}, {"scalar", 100.0}, {"drift", 1}, {"offset", 0}};
    d["psl"] = {{"length", 12}, {"drift", 1}};
    d["macd"] = {{"fast", 12}, {"slow", 26}, {"signal", 9}};
    d["bbands"] = {{"length", 20}, {"std", 2.0}, {"ddof", 0}, {"offset", 0}};
    d["entropy"] = {{"length", 10}, {"offset", 0}};
    d["kurtosis"] = window30;
    d["mad"] = window30;
    d["median"] = window30;
    d["skew"] = window30;
    d["quantile"] = {{"length", 30}, {"q", 0.5}, {"offset", 0}};
    d["stdev"] = dispersion;
    d["variance"] = dispersion;
    d["zscore"] = dispersion;
    d["willr"] = {{"length", 14}};
    d["stoch"] = {{"k", 14}, {"d", 3}, {"smooth_k", 3}, {"drift", 1}};
    d["stochrsi"] = {{"length", 14}, {"rsi_length", 14}, {"k", 3}, {"d", 3}};
    d["cci"] = {{"length", 20}, {"c", 0.015}, {"drift", 1}};
    d["uo"] = {{"fast", 7},       {"medium", 14},     {"slow", 28},    {"fast_w", 4.0},
               {"medium_w", 2.0}, {"slow_w", 1.0},    {"drift", 1}};
    d["ao"] = {{"fast", 5}, {"slow", 34}};
    d["adx"] = {{"length", 14}, {"drift", 1}};
    d["dm"] = {{"length", 14}, {"drift", 1}};
    d["aroon"] = {{"length", 14}, {"offset", 0}};
    d["atr"] = range;
    d["natr"] = range;
    // An entry without parameters: text given for this indicator stays text, as there is no
    // default to take a type from.
    d["true_range"] = Json::object();
    d["supertrend"] = {{"length", 7}, {"multiplier", 3.0}, {"drift", 1}};
    d["psar"] = {{"af0", 0.02}, {"af", 0.02}, {"max_af", 0.2}};
    d["kc"] = {{"length", 20}, {"scalar", 1.5}, {"tr", true}, {"offset", 0}};
    d["donchian"] = {{"lower_length", 20}, {"upper_length", 20}, {"offset", 0}};
    d["ichimoku"] = {{"tenkan", 9}, {"kijun", 26}, {"senkou", 52}};
    d["massi"] = {{"fast", 9}, {"slow", 25}};
    d["obv"] = Json::object();
    d["nvi"] = volume_index;
    d["pvi"] = volume_index;
    d["pvt"] = {{"drift", 1}, {"offset", 0}};
    d["efi"] = {{"length", 13}, {"drift", 1}, {"offset", 0}};
    d["mfi"] = {{"length", 14}, {"drift", 1}};
    d["cmf"] = {{"length", 20}, {"offset", 0}};
    d["eom"] = {{"length", 14}, {"divisor", 100000000}, {"drift", 1}, {"offset", 0}};
    d["kvo"] = {{"fast", 34}, {"slow", 55}, {"signal", 13}};
    d["adosc"] = {{"fast", 3}, {"slow", 10}, {"offset", 0}};
    d["vwap"] = Json::object();
    return d;
  }();
  return defaults;
}

// The order decides which output _pick_default_series returns when there is no MAIN. The same
// lists tell map_column which names are already stable keys, so a key left out here is recognised
// only through the prefix tests.
const std::vector<DefaultSubCol>& DEFAULT_SUB_COL() {
  static const std::vector<DefaultSubCol> order = {
      {"macd", {"MACD", "SIGNAL", "HIST"}},
      {"stoch", {"K", "D"}},
      {"stochrsi", {"K", "D"}},
      {"kvo", {"KVO", "SIGNAL"}},
      {"adx", {"ADX", "PLUS_DI", "MINUS_DI"}},
      {"dm", {"PLUS_DM", "MINUS_DM"}},
      {"aroon", {"AROON_UP", "AROON_DOWN"}},
      {"supertrend", {"TREND", "DIRECTION", "LONG", "SHORT"}},
      {"ichimoku", {"ISA", "ISB", "ITS", "IKS", "ICS"}},
      {"bbands", {"MIDDLE", "UPPER", "LOWER", "BANDWIDTH", "PERCENT"}},
      {"kc", {"MIDDLE", "UPPER", "LOWER"}},
      {"donchian", {"MIDDLE", "UPPER", "LOWER"}},
      {"adosc", {"ADOSC", "AD"}},
  };
  return order;
}

// The first list holding the name decides. A name in none of them, such as macd or bbands, needs
// just the close.
std::vector<std::string> _get_required_columns(std::string_view name) {
  const std::string n = lower_text(name);
  if (listed(NEEDS_CLOSE_ONLY, n)) return {"close"};
  if (listed(NEEDS_HIGH_LOW, n)) return {"high", "low"};
  if (listed(NEEDS_HIGH_LOW_CLOSE, n)) return {"high", "low", "close"};
  if (listed(NEEDS_VOLUME, n)) {
    // The volume indicators that also read high and low; the others in the list, such as obv and
    // efi, get close and volume.
    static constexpr std::array<std::string_view, 7> full = {"ad", "adosc", "vwap", "mfi", "cmf", "eom", "kvo"};
    if (listed(full, n)) return {"high", "low", "close", "volume"};
    return {"close", "volume"};
  }
  // These two stand in none of the lists, so without this line they would fall through to the
  // close alone.
  if (n == "ichimoku" || n == "cci") return {"high", "low", "close"};
  return {"close"};
}

// The first period parameter found decides, in the order length, slow, kijun, and five bars are
// added to it. For ema with length 20 that is max(1, 25) = 25; for macd with slow 26 it is max(33,
// 31) = 33. A kama that has both goes by its length 10: max(30, 15) = 30.
long long _get_min_periods(std::string_view name, const Json& params) {
  const std::string n = lower_text(name);
  double base = 1;
  for (const auto& [k, v] : INDICATOR_MIN_PERIODS)
    if (k == n) base = v;
  auto number = [&](const char* key) {
    // Text is refused even if it reads as a number. The compute paths convert text that has a
    // default beforehand, so what arrives here as text belongs to a parameter without one.
    const Json& v = params.at(key);
    auto d = to_decimal(v);
    if (!d || v.is_string() || std::isnan(*d))
      throw std::invalid_argument(fmt::format("parameter '{}' must be a number, got {}", key, v.dump()));
    return *d;
  };
  double need;
  const bool is_map = params.is_object();
  if (is_map && params.contains("length")) {
    need = std::max(base, number("length") + 5);
  } else if (is_map && params.contains("slow")) {
    need = std::max(base, number("slow") + 5);
  } else if (is_map && params.contains("kijun")) {
    // Ichimoku is recognised by kijun but measured by senkou, its longest default span: 52 + 5 =
    // 57 bars.
    double senkou = params.contains("senkou") ? number("senkou") : 52.0;
    need = std::max(base, senkou + 5);
  } else {
    // None of the period names is present, so the base alone counts: 20 + 5 = 25 bars for
    // donchian's defaults, 1 + 5 = 6 for obv.
    need = base + 5;
  }
  // Far beyond any frame; keeps the conversion to a whole number defined.
  need = std::min(need, 1e15);
  // Rounding up keeps a fractional period from lowering the demand: length 14.5 gives 19.5 and so
  // 20 bars.
  return static_cast<long long>(std::ceil(need));
}

Json _merge_indicator_params(std::string_view name, const Json& params) {
  const std::string n = lower_text(name);
  const Json& all = INDICATOR_DEFAULTS();
  // A name without defaults starts from an empty map, so its given parameters pass through alone.
  Json merged = all.contains(n) ? all.at(n) : Json::object();
  if (params.is_null()) return merged;
  if (!params.is_object()) throw std::invalid_argument("indicator params must be a map, got " + params.dump());
  // Given values win whatever they are: a null replaces the default as well, and keys unknown to
  // the defaults are added.
  for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
  return merged;
}

Json _convert_text_params(std::string_view name, const Json& merged) {
  const std::string n = lower_text(name);
  const Json& all = INDICATOR_DEFAULTS();
  if (!all.contains(n) || !merged.is_object()) return merged;
  const Json& defaults = all.at(n);
  // Works on a copy and replaces values in place. No key is added or removed, so the iterator
  // stays valid.
  Json out = merged;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (!it.value().is_string() || !defaults.contains(it.key())) continue;
    const Json& def = defaults.at(it.key());
    const std::string text = it.value().get<std::string>();
    if (def.is_boolean()) {
      static const std::array<std::string_view, 6> yes = {"true", "1", "yes", "on", "y", "t"};
      // Text outside this list reads as false; it does not fall back to the default.
      it.value() = listed(yes, lower_text(trim(text)));
    } else if (def.is_number_integer() || def.is_number_unsigned()) {
      auto d = parse_decimal(text);
      // The clamp keeps the cast within the range of long long, and infinities and NaN go to the
      // default. "14.9" gives 14 and "-2.7" gives -2.
      if (d && std::isfinite(*d))
        it.value() = static_cast<long long>(std::trunc(std::clamp(*d, -1e15, 1e15)));
      else
        it.value() = def;
    } else if (def.is_number_float()) {
      auto d = parse_decimal(text);
      // No finiteness test is needed before this assignment, as nothing is cast to a whole number.
      it.value() = d ? Json(*d) : def;
    }
  }
  return out;
}

// The inputs borrow the frame's columns, so the frame must outlive them. Lengths are not compared
// here, unlike in attach_columns.
ind::IndicatorInputs frame_inputs(const CandleFrame& frame) {
  ind::IndicatorInputs in;
  in.rows = frame.size();
  in.high = &frame.high;
  in.low = &frame.low;
  in.close = &frame.close;
  in.volume = &frame.volume;
  in.time = &frame.time;
  return in;
}

std::uint64_t indicator_computation_count() { return g_computations.load(std::memory_order_relaxed); }

namespace {

// A library result seen as columns; kept series are moved out.
struct ResultColumns {
  // Borrowed and emptied by take, so the caller must own a result it can give up.
  ind::LibraryResult& result;

  bool single() const { return std::holds_alternative<Series>(result); }
  std::size_t size() const {
    if (single()) return 1;
    const auto* t = std::get_if<ind::SeriesTable>(&result);
    // A result that is neither a series nor a table counts as no columns, and normalise_columns
    // then yields no outputs.
    return t ? t->size() : 0;
  }
  // Valid for a table only; normalise_columns asks for names after it has ruled out a single
  // series.
  std::string_view name(std::size_t i) const { return std::get<ind::SeriesTable>(result)[i].first; }
  const Series& values(std::size_t i) const {
    if (single()) return std::get<Series>(result);
    return std::get<ind::SeriesTable>(result)[i].second;
  }
  // Leaves the source column moved-from, so each index may be taken once and not read afterwards.
  void take(std::size_t i, Series& into) {
    into = single() ? std::move(std::get<Series>(result)) : std::move(std::get<ind::SeriesTable>(result)[i].second);
  }
};

// The outputs of our own computations seen as columns. A kept output trades
// its buffer with the one it goes into, which goes back to the thread for its
// next computation: nothing is copied. A buffer shorter than the output is
// copied into instead: handed to the thread it would have to grow again, and
// growing a vector writes zeros over all it gains.
struct OutputColumns {
  ind::Outputs& out;

  bool single() const { return out.single(); }
  std::size_t size() const { return out.size(); }
  std::string_view name(std::size_t i) const { return out.key(i) ? out.key(i) : ""; }
  // The output's name as the literal the computation gave (null when unnamed).
  const char* literal(std::size_t i) const { return out.key(i); }
  const Series& values(std::size_t i) const { return out[i]; }
  void take(std::size_t i, Series& into) {
    // A fresh entry is empty and therefore gets a copy; the swap is reached when the caller passes
    // outputs from an earlier computation. For 500 rows, an entry of 600 values is swapped and one
    // of 300 is copied into.
    if (into.size() >= out[i].size()) into.swap(out[i]);
    else into.assign(out[i].begin(), out[i].end());
  }
};

// The stable key of an output named by a literal of our own computations,
// worked out once per thread: a literal's address stands for its text, so
// only the indicator's name is compared as text. Null: the output has none.
const std::string* known_output_key(std::string_view indicator, const char* column) {
  struct Known {
    std::string indicator;
    const char* column;
    std::optional<std::string> key;
  };
  thread_local std::vector<Known> known;
  for (const Known& k : known)
    if (k.column == column && k.indicator == indicator) return k.key ? &*k.key : nullptr;
  // A bound for a thread that meets ever new names (a program computes a few dozen).
  if (known.size() >= 256) known.clear();
  // Without a column table each literal maps to MAIN, and the caller's check for taken keys then
  // keeps the first usable output. A literal without a key is remembered as well, so it is not
  // mapped again.
  std::optional<std::string> key =
      prefix_tests(indicator) ? map_column(indicator, column) : std::optional<std::string>("MAIN");
  known.push_back(Known{std::string(indicator), column, std::move(key)});
  return known.back().key ? &*known.back().key : nullptr;
}

// `name` in lower case: itself when it has no capitals (as the names of a
// strategy's calls mostly are), else a lowered copy kept in `lowered`.
std::string_view lowered_name(std::string_view name, std::string& lowered) {
  // The view returned points into `name` or `lowered`, so both must outlive its use.
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
  lowered = lower_text(name);
  return lowered;
}

// Maps the columns onto stable output keys into `out`, reusing its entries
// (and their buffers) in order; what `out` held beyond them is dropped.
template <typename Columns>
void normalise_columns(Columns&& columns, std::string_view name, IndicatorOutputs& out) {
  // Entries below `used` belong to this result; those from it on are leftovers whose buffers can
  // be reused.
  std::size_t used = 0;
  // Looks at this result's entries alone, so a key left over from the previous computation does
  // not block a new one.
  auto taken = [&](std::string_view key) {
    for (std::size_t k = 0; k < used; ++k)
      if (out[k].first == key) return true;
    return false;
  };
  auto keep = [&](std::string_view key, std::size_t i) {
    if (used == out.size()) out.emplace_back();
    // The entry reused from the computation before mostly has the name already.
    if (out[used].first != key) out[used].first.assign(key);
    // Hands the old buffer over as `into`, which is what lets OutputColumns swap instead of copy.
    columns.take(i, out[used].second);
    ++used;
  };
  try {
    std::string lowered;
    const std::string_view n = lowered_name(name, lowered);
    const std::size_t count = columns.size();
    if (columns.single()) {
      if (!all_bars_missing(columns.values(0))) keep("MAIN", 0);
    } else if (count > 0) {
      // Decided at compile time, because ResultColumns has no literal() and the branch below would
      // not compile for it.
      constexpr bool literal_names = std::is_same_v<std::decay_t<Columns>, OutputColumns>;
      // Looked up at the first column that needs it; outputs named by literals never do.
      std::optional<bool> by_prefix;
      for (std::size_t i = 0; i < count; ++i) {
        // Skipped before a key is assigned, so a missing column does not occupy one. In kc both
        // KCB and KCM map to MIDDLE: if KCB is missing throughout, KCM takes the key.
        if (all_bars_missing(columns.values(i))) continue;
        if constexpr (literal_names) {
          if (columns.literal(i)) {
            const std::string* key = known_output_key(n, columns.literal(i));
            if (!key || taken(*key)) continue;
            keep(*key, i);
            continue;
          }
        }
        if (!by_prefix) by_prefix = prefix_tests(n) != nullptr;
        std::optional<std::string> key =
            *by_prefix ? map_column(n, std::string(columns.name(i))) : std::optional<std::string>("MAIN");
        if (!key || taken(*key)) continue;
        keep(*key, i);
      }
      // Nothing was taken, so the columns are still intact and can be kept by position: MAIN for
      // the first, then MAIN_1, MAIN_2. The number is the column's index, so a missing first
      // column leaves no MAIN. If all columns are missing, this logs too and keeps nothing.
      if (used == 0) {
        Json names = Json::array();
        for (std::size_t i = 0; i < count; ++i) names.push_back(std::string(columns.name(i)));
        indicator_engine_log().warning("[_normalise_indicator_result] No columns matched for '{}'. Available columns: {}",
                             name, py_str(names));
        for (std::size_t i = 0; i < count; ++i) {
          if (all_bars_missing(columns.values(i))) continue;
          keep(i == 0 ? std::string("MAIN") : fmt::format("MAIN_{}", i), i);
        }
      }
    }
    // Drops the leftovers; without it, outputs of an earlier computation would appear in this
    // result.
    out.resize(used);
  } catch (const std::exception& e) {
    indicator_engine_log().error("[_normalise_indicator_result] Failed for '{}': {}", name, e.what());
    // Entries may be half replaced at this point, so none of them is handed on.
    out.clear();
  }
}

// Points `in` at each required column of the frame; false when one is missing.
bool attach_columns(ind::IndicatorInputs& in, const CandleFrame& frame, std::size_t rows,
                    const std::vector<std::string>& required) {
  for (const auto& column : required) {
    // Stays null for a name that is none of the four, which then counts as a missing column.
    const Series* present = nullptr;
    if (column == "high") present = in.high = column_if(frame.high, rows);
    if (column == "low") present = in.low = column_if(frame.low, rows);
    if (column == "close") present = in.close = column_if(frame.close, rows);
    if (column == "volume") present = in.volume = column_if(frame.volume, rows);
    if (!present) return false;
  }
  return true;
}

// The calling thread's output buffers, reused by every computation on it:
// one set for short frames (the last bars of a moved-on window) and one for
// the others, so neither shrinks for the other and then grows back.
ind::Outputs& thread_outputs(std::size_t rows) {
  // Two computations of similar size on one thread get the same object, so a result must be moved
  // out by normalise_columns before the next one starts.
  thread_local ind::Outputs short_frames, long_frames;
  return rows <= ind::SHORT_FRAME ? short_frames : long_frames;
}

}  // namespace

IndicatorOutputs _normalise_indicator_result(const ind::LibraryResult& result, std::string_view name,
                                              const Json& /*params*/) {
  // Normalising moves series out of the result, and this one is const, so it works on a copy.
  ind::LibraryResult copy(result);
  IndicatorOutputs out;
  normalise_columns(ResultColumns{copy}, name, out);
  return out;
}

IndicatorOutputs _compute_indicator_normalised(const CandleFrame& frame, std::string_view name,
                                                const Json& params) {
  try {
    const std::string n = lower_text(name);
    // The longest column sets the row count. With 500 closes but 499 highs, rows is 500: atr comes
    // back empty while ema still computes.
    const std::size_t rows = std::max({frame.time.size(), frame.open.size(), frame.high.size(), frame.low.size(),
                                       frame.close.size(), frame.volume.size()});
    if (rows == 0) return {};
    const Json merged = _merge_indicator_params(n, params);

    ind::IndicatorInputs in;
    in.rows = rows;
    if (!attach_columns(in, frame, rows, _get_required_columns(n))) return {};

    // Conversion must come before the bar count, which throws on a length still held as text.
    const Json converted = _convert_text_params(n, merged);
    if (static_cast<long long>(rows) < _get_min_periods(n, converted)) return {};

    // A name not in the map is looked up as it stands. The view points into `n`, which outlives
    // it.
    std::string_view library_name = n;
    for (const auto& [k, v] : INDICATOR_MAP)
      if (k == n) library_name = v;
    ind::IndicatorFn fn = ind::find_indicator(library_name);
    if (!fn) return {};

    // vwap alone needs the time column, which _get_required_columns does not list, so it is
    // attached and checked here.
    if (n == "vwap") {
      in.time = column_if(frame.time, rows);
      if (!in.time) {
        indicator_engine_log().warning(
            "[_compute_indicator_normalised] vwap requires a 'time' column \xe2\x80\x94 not found in DataFrame");
        return {};
      }
      // A failure of vwap is logged as a warning here and does not reach the error log of the
      // outer handler.
      try {
        g_computations.fetch_add(1, std::memory_order_relaxed);
        ind::Outputs& computed = thread_outputs(rows);
        ind::call_indicator(fn, in, converted, computed);
        IndicatorOutputs out;
        normalise_columns(OutputColumns{computed}, n, out);
        // For vwap a misaligned output is dropped and the others kept; for the remaining
        // indicators one misaligned output discards the whole result.
        std::erase_if(out, [&](const auto& entry) { return entry.second.size() != rows || all_bars_missing(entry.second); });
        return out;
      } catch (const std::exception& e) {
        indicator_engine_log().warning("[_compute_indicator_normalised] vwap failed: {}", e.what());
        return {};
      }
    }

    // Counted before the call, so a computation that throws is included.
    g_computations.fetch_add(1, std::memory_order_relaxed);
    ind::Outputs& computed = thread_outputs(rows);
    ind::call_indicator(fn, in, converted, computed);
    if (computed.size() == 0) return {};
    IndicatorOutputs out;
    normalise_columns(OutputColumns{computed}, n, out);
    // The exception is caught just below, so the caller sees an error in the log and empty
    // outputs, never a series that is out of step with the frame.
    for (const auto& [key, values] : out)
      if (values.size() != rows) throw std::logic_error(fmt::format("output {} is not aligned with the frame", key));
    return out;
  } catch (const std::exception& e) {
    indicator_engine_log().error("[_compute_indicator_normalised] Failed for '{}': {}", name, e.what());
    return {};
  }
}

std::shared_ptr<const PreparedIndicator> _prepare_indicator(std::string_view name, const Json& params) {
  try {
    auto p = std::make_shared<PreparedIndicator>();
    p->name = std::string(name);
    p->lower = lower_text(name);
    // vwap has its own handling in _compute_indicator_normalised, which the prepared path does not
    // repeat.
    if (p->lower == "vwap") return nullptr;
    const Json merged = _merge_indicator_params(p->lower, params);
    p->required = _get_required_columns(p->lower);
    p->converted = _convert_text_params(p->lower, merged);
    p->min_periods = _get_min_periods(p->lower, p->converted);
    std::string_view library_name = p->lower;
    for (const auto& [k, v] : INDICATOR_MAP)
      if (k == p->lower) library_name = v;
    // A null function is stored rather than refused: the name is then settled as unavailable, and
    // each computation returns empty without a log entry, as on the general path.
    p->fn = ind::find_indicator(library_name);
    return p;
  } catch (const std::exception&) {
    // Not logged here, because the caller falls back to the general path, which meets the same
    // failure and logs it.
    return nullptr;
  }
}

IndicatorOutputs _compute_prepared_indicator(const CandleFrame& frame, const PreparedIndicator& p) {
  IndicatorOutputs out;
  _compute_prepared_indicator_into(frame, p, out);
  return out;
}

void _compute_prepared_indicator_into(const CandleFrame& frame, const PreparedIndicator& p, IndicatorOutputs& out) {
  try {
    const std::size_t rows = std::max({frame.time.size(), frame.open.size(), frame.high.size(), frame.low.size(),
                                       frame.close.size(), frame.volume.size()});
    ind::IndicatorInputs in;
    in.rows = rows;
    // The same conditions as on the general path, in one test. `out` must be cleared, since it may
    // still hold the previous frame's series.
    if (rows == 0 || !attach_columns(in, frame, rows, p.required) || static_cast<long long>(rows) < p.min_periods ||
        !p.fn) {
      out.clear();
      return;
    }
    g_computations.fetch_add(1, std::memory_order_relaxed);
    ind::Outputs& computed = thread_outputs(rows);
    ind::call_indicator(p.fn, in, p.converted, computed);
    normalise_columns(OutputColumns{computed}, p.lower, out);
    for (const auto& [key, values] : out)
      if (values.size() != rows) throw std::logic_error(fmt::format("output {} is not aligned with the frame", key));
  } catch (const std::exception& e) {
    // Carries the general function's tag and the name as given, so both paths leave the same log
    // text.
    indicator_engine_log().error("[_compute_indicator_normalised] Failed for '{}': {}", p.name, e.what());
    out.clear();
  }
}

namespace {

// The length of a plain EMA of the close (no offset) as the computation would
// read it, or nothing for any other computation or parameters it would refuse.
std::optional<std::size_t> plain_ema_length(const PreparedIndicator& p) {
  static const ind::IndicatorFn ema = ind::find_indicator("ema");
  // Without the test of `ema` itself, a library lacking it would give null here, and each prepared
  // indicator with a null function would pass as an EMA.
  if (!ema || p.fn != ema || p.required.size() != 1 || p.required.front() != "close") return std::nullopt;
  try {
    const ind::IndicatorParams params(p.converted);
    // The joint pass receives lengths alone, so an offset would be lost in it.
    if (params.whole("offset", 0) != 0) return std::nullopt;
    return params.period("length", 20);
  } catch (const std::exception&) {
    // Refused parameters are left to the ordinary computation, which reports them.
    return std::nullopt;
  }
}

}  // namespace

bool _compute_prepared_pair_into(const CandleFrame& frame, const PreparedIndicator& a, const PreparedIndicator& b,
                                 IndicatorOutputs& out_a, IndicatorOutputs& out_b) {
  // All checks come before the first write, so on false the caller can still compute each side
  // separately with its outputs unchanged.
  const std::optional<std::size_t> length_a = plain_ema_length(a), length_b = plain_ema_length(b);
  if (!length_a || !length_b) return false;
  const std::size_t rows = std::max({frame.time.size(), frame.open.size(), frame.high.size(), frame.low.size(),
                                     frame.close.size(), frame.volume.size()});
  if (rows == 0 || frame.close.size() != rows || static_cast<long long>(rows) < a.min_periods ||
      static_cast<long long>(rows) < b.min_periods)
    return false;
  // Both results are alive at the same time, so they need two buffer sets; thread_outputs would
  // return the same one twice.
  thread_local ind::Outputs computed_a, computed_b;
  computed_a.start(rows);
  computed_b.start(rows);
  ind::ema_two(frame.close, *length_a, *length_b, computed_a.add(), computed_b.add());
  // Adds two, as two separate computations would, so the count does not depend on which path ran.
  g_computations.fetch_add(2, std::memory_order_relaxed);
  // `out_a` and `out_b` must be different objects, or the second result would replace the first.
  normalise_columns(OutputColumns{computed_a}, a.lower, out_a);
  normalise_columns(OutputColumns{computed_b}, b.lower, out_b);
  return true;
}

// The pointer returned leads into `outputs` and is valid as long as that is neither changed nor
// destroyed.
const Series* _pick_default_series(const IndicatorOutputs& outputs, std::string_view name) {
  if (const Series* main = find_output(outputs, "MAIN")) return main;
  std::string lowered;
  // For macd with MACD missing throughout, the order moves on to SIGNAL and then HIST.
  if (const auto* order = default_order(lowered_name(name, lowered))) {
    for (auto key : *order)
      if (const Series* s = find_output(outputs, key)) return s;
  }
  return outputs.empty() ? nullptr : &outputs.front().second;
}

}  // namespace kestrelvane
