/*
 * Maps indicator names to kernels and runs them. A lookup gives a function pointer, and
 * `call_indicator` resets the caller's `Outputs`, wraps the parameters in a typed reader, lets the
 * kernel add its series and then shifts them by `offset`. Missing columns and unusable parameters
 * surface as std::invalid_argument, thrown from the accessors the kernel calls. `Outputs` keeps
 * its buffers between runs, so its contents hold only until the next start.
 */
#include "strategy/indicators/indicator_library.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace kestrelvane::ind {

namespace {

// Look-backs beyond this are treated as this; no frame comes near it, and it
// keeps every period arithmetic (2 * length, length + 5) far from overflow.
constexpr long long MAX_PERIOD = 1LL << 30;

const Series& need(const Series* column, const char* name) {
  if (!column) throw std::invalid_argument(fmt::format("input column '{}' missing", name));
  return *column;
}

struct Entry {
  const char* name;
  IndicatorFn fn;
};

// Built once, on first use, and only read afterwards, so concurrent lookups need no lock. The
// order here is the order `offered_indicators` reports.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"ema", ema_ind},           {"sma", sma_ind},           {"wma", wma_ind},
      {"hma", hma_ind},           {"dema", dema_ind},         {"tema", tema_ind},
      {"zlma", zlma_ind},         {"kama", kama_ind},         {"linreg", linreg_ind},
      {"slope", slope_ind},       {"rsi", rsi_ind},           {"roc", roc_ind},
      {"mom", mom_ind},           {"trix", trix_ind},         {"tsi", tsi_ind},
      {"rvi", rvi_ind},           {"psl", psl_ind},           {"macd", macd_ind},
      {"bbands", bbands_ind},     {"entropy", entropy_ind},   {"kurtosis", kurtosis_ind},
      {"mad", mad_ind},           {"median", median_ind},     {"skew", skew_ind},
      {"quantile", quantile_ind}, {"stdev", stdev_ind},       {"variance", variance_ind},
      {"zscore", zscore_ind},     {"willr", willr_ind},       {"stoch", stoch_ind},
      {"stochrsi", stochrsi_ind}, {"cci", cci_ind},           {"uo", uo_ind},
      {"ao", ao_ind},             {"adx", adx_ind},           {"dm", dm_ind},
      {"aroon", aroon_ind},       {"atr", atr_ind},           {"natr", natr_ind},
      {"true_range", true_range_ind}, {"supertrend", supertrend_ind}, {"psar", psar_ind},
      {"kc", kc_ind},             {"donchian", donchian_ind}, {"ichimoku", ichimoku_ind},
      {"massi", massi_ind},       {"obv", obv_ind},           {"nvi", nvi_ind},
      {"pvi", pvi_ind},           {"pvt", pvt_ind},           {"efi", efi_ind},
      {"mfi", mfi_ind},           {"cmf", cmf_ind},           {"eom", eom_ind},
      {"kvo", kvo_ind},           {"adosc", adosc_ind},       {"vwap", vwap_ind},
      // Beyond the engine's table: the accumulation/distribution line.
      {"ad", ad_ind},
  };
  return entries;
}

}  // namespace

const Series& IndicatorInputs::need_high() const { return need(high, "high"); }
const Series& IndicatorInputs::need_low() const { return need(low, "low"); }
const Series& IndicatorInputs::need_close() const { return need(close, "close"); }
const Series& IndicatorInputs::need_volume() const { return need(volume, "volume"); }

// The pointer leads into the caller's JSON and lasts no longer than it. A null value is reported
// as absent, which is how the readers below come to use their fallback; so are all keys when the
// parameters are not an object.
const Json* IndicatorParams::find(std::string_view key) const {
  if (!params_.is_object()) return nullptr;
  // Read on every computation: compared in place, no key made.
  // The first letter settles most misses without a call to compare the rest.
  for (const auto& [name, value] : params_.get_ref<const Json::object_t&>())
    if (name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key)
      return value.is_null() ? nullptr : &value;
  return nullptr;
}

long long IndicatorParams::whole(std::string_view key, long long fallback) const {
  const Json* v = find(key);
  if (!v) return fallback;
  // Periods are whole numbers: read without a call on every computation.
  if (v->is_number_integer()) return v->get<long long>();
  // A real that `to_whole` cannot turn into a whole number falls through to the throw, as do text
  // and booleans.
  if (v->is_number()) {
    auto w = to_whole(*v);
    if (w) return *w;
  }
  throw std::invalid_argument(fmt::format("parameter '{}' must be a whole number, got {}", key, v->dump()));
}

std::size_t IndicatorParams::period(std::string_view key, long long fallback) const {
  long long w = whole(key, fallback);
  if (w < 1) throw std::invalid_argument(fmt::format("parameter '{}' must be at least 1, got {}", key, w));
  // Zero and negatives have thrown by now, so the result lies between 1 and MAX_PERIOD, and the
  // cast to unsigned cannot wrap.
  return static_cast<std::size_t>(std::min(w, MAX_PERIOD));
}

double IndicatorParams::real(std::string_view key, double fallback) const {
  const Json* v = find(key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  throw std::invalid_argument(fmt::format("parameter '{}' must be a number, got {}", key, v->dump()));
}

// Unlike the other readers this one does not reject a value by its kind: whatever is present and
// not null goes through `truthy`.
bool IndicatorParams::flag(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (!v) return fallback;
  return truthy(*v);
}

IndicatorFn find_indicator(std::string_view name) {
  for (const auto& e : table())
    if (name == e.name) return e.fn;
  return nullptr;
}

const std::vector<std::string>& offered_indicators() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& e : table()) out.emplace_back(e.name);
    return out;
  }();
  return names;
}

// Only the count drops to zero; the series and key slots stay for `add` to hand out again.
void Outputs::start(std::size_t rows) {
  used_ = 0;
  rows_ = rows;
}

Series& Outputs::add(const char* key) {
  // Both vectors grow together, so one index serves buffer and key. Each series sits behind its
  // own pointer, so a reference from an earlier `add` survives this growth; a kernel may hold
  // several outputs at once.
  if (used_ == buffers_.size()) {
    buffers_.push_back(std::make_unique<Series>());
    keys_.push_back(nullptr);
  }
  keys_[used_] = key;
  Series& s = *buffers_[used_++];
  fit(s, rows_);
  return s;
}

LibraryResult Outputs::to_result() const {
  if (used_ == 0) return {};
  // One output with a key does not count as single and becomes a table of one row.
  if (single()) return *buffers_[0];
  SeriesTable table;
  for (std::size_t i = 0; i < used_; ++i) table.emplace_back(keys_[i] ? keys_[i] : "", *buffers_[i]);
  return table;
}

void call_indicator(IndicatorFn fn, const IndicatorInputs& in, const Json& params, Outputs& out) {
  // Comes before the null check, so a null `fn` leaves no outputs of an earlier run behind.
  out.start(in.rows);
  if (!fn) return;
  IndicatorParams p(params);
  // A chain is taken up from outputs as the kernel gave them, before any offset
  // (a bad offset is reported below, after the kernel's own parameters).
  if (ChainScope::pending()) {
    // Starts as true so that an offset that cannot be read, whose throw skips the assignment, also
    // counts as shifted.
    bool shifted = true;
    try {
      shifted = p.whole("offset", 0) != 0;
    } catch (const std::invalid_argument&) {
    }
    if (shifted) ChainScope::take();
  }
  fn(in, p, out);
  // Read again outside any try: a bad offset throws here, with the kernel's unshifted outputs
  // already in `out`.
  const long long offset = p.whole("offset", 0);
  if (offset == 0) return;
  // Bounded on both sides, as a negative offset is allowed and moves values the other way.
  const long long bounded = std::clamp(offset, -MAX_PERIOD, MAX_PERIOD);
  for (std::size_t i = 0; i < out.size(); ++i) shift(out[i], bounded);
}

// The buffers are local and the result is a copy, so this form allocates on each call that gives
// outputs; repeated runs are cheaper with a kept `Outputs`.
LibraryResult call_indicator(IndicatorFn fn, const IndicatorInputs& in, const Json& params) {
  Outputs out;
  call_indicator(fn, in, params, out);
  return out.to_result();
}

}  // namespace kestrelvane::ind
