#include "strategy/rule_evaluation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <span>
#include <stdexcept>

#include "Utils/json_in_place.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "strategy/price_columns.h"
#include "strategy/indicators/series.h"

namespace kestrelvane {

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double RULE_EQUAL_TOLERANCE = 1e-09;
constexpr double EXIT_THRESHOLD_FACTOR = 0.8;

const Logger& rule_evaluation_log() {
  static const Logger log = get_logger("strategy.dynamic_signal_engine");
  return log;
}

const Json* find_key(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

const Json& find_or(const Json& map, const char* key, const Json& fallback) {
  const Json* v = find_key(map, key);
  return v ? *v : fallback;
}

const Json ZERO = 0;
const Json EMPTY_MAP = Json::object();
const Json NULL_JSON = nullptr;
const Json CLOSE = "close";
const Json ONE = 1.0;

// Python's int() of a stored shift.
long long read_shift(const Json& side) {
  const Json& shift = find_or(side, "shift", ZERO);
  auto n = to_whole(shift);
  if (!n) throw std::invalid_argument("invalid shift " + py_repr(shift));
  return *n;
}

// Moves the values n bars later; the first n bars become missing. A shift of
// 0 or less moves nothing and hands the series back as it is.
Series shifted(Series s, long long n) {
  if (n <= 0) return s;
  Series out;
  shift_series_into(s, static_cast<std::size_t>(n), out);
  return out;
}

// A price column (bar averages included), or open interest when the frame has it.
std::optional<Series> frame_column(const CandleFrame& frame, const std::string& name) {
  if (auto column = price_column(name)) {
    Series out(frame.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = price_at(frame, *column, i);
    return out;
  }
  if (name == "oi" && frame.oi) return *frame.oi;
  return std::nullopt;
}

// The output named `wanted` (upper case) of an indicator's outputs, else (with
// the warning naming `written`, the name as the side gives it) or without one
// asked for the indicator's default. Null (after the log line) when the
// outputs are empty.
const Series* picked_output(const IndicatorOutputs& outputs, const std::string* wanted, std::string_view written,
                            const IndicatorResolver& resolver, const std::string& name) {
  const Logger& log = rule_evaluation_log();
  if (outputs.empty()) {
    log.debug("[_resolve_side] No normalised result for '{}' — insufficient data or computation failed", name);
    return nullptr;
  }
  if (wanted) {
    if (const Series* chosen = find_output(outputs, *wanted)) return chosen;
    Json keys = Json::array();
    for (const auto& [k, _] : outputs) keys.push_back(k);
    log.warning("[_resolve_side] sub_col='{}' not in normalised keys {} for '{}' — falling back to default column",
                written, py_str(keys), name);
  }
  return resolver.pick_default(outputs, name);
}

// The output an indicator side reads, computed once per evaluation under
// `base_key`: its `sub_col` when the outputs have it, else the table's default.
// Null (after the log line) when there is nothing to read.
const Series* chosen_output(const CandleFrame& frame, const Json& side, IndicatorCache& cache,
                            const IndicatorResolver& resolver, const std::string& name, const Json& merged,
                            std::shared_ptr<const std::string> base_key,
                            const IndicatorSideKeys* keys = nullptr) {
  // With keys, computed straight into the cache entry (into the buffers it
  // kept from an earlier evaluation) or moved on from the evaluation before.
  const IndicatorOutputs* outputs =
      keys ? &cache.outputs_for(*keys, std::move(base_key), frame, resolver) : cache.find_base(*base_key);
  if (!outputs) outputs = &cache.put_base(std::move(base_key), resolver.compute(frame, name, merged));
  const Json& sub_col = find_or(side, "sub_col", NULL_JSON);
  if (!truthy(sub_col)) return picked_output(*outputs, nullptr, {}, resolver, name);
  const std::string text = py_str(sub_col);
  const std::string wanted = upper_text(text);
  return picked_output(*outputs, &wanted, text, resolver, name);
}

std::optional<Series> resolve_indicator(const CandleFrame& frame, const Json& side, IndicatorCache& cache,
                                        const IndicatorResolver* resolver) {
  const Logger& log = rule_evaluation_log();
  const Json& raw_name = find_or(side, "indicator", NULL_JSON);
  std::string name = truthy(raw_name) ? lower_text(py_str(raw_name)) : std::string();
  if (name.empty()) {
    log.warning("Indicator side definition missing 'indicator' field");
    return std::nullopt;
  }
  const Json& params = find_or(side, "params", NULL_JSON);
  if (!params.is_null() && !params.is_object()) throw std::invalid_argument("params of '" + name + "' is not a map");
  if (!resolver) {
    log.debug("[_resolve_side] No normalised result for '{}' — insufficient data or computation failed", name);
    return std::nullopt;
  }
  const Json merged = resolver->merged_parameters(name, params);
  const Series* chosen = chosen_output(frame, side, cache, *resolver, name, merged,
                                       std::make_shared<const std::string>(indicator_base_key(name, merged)));
  if (!chosen) return std::nullopt;
  const long long shift = read_shift(side);
  const std::string key =
      indicator_side_key(name, merged, find_or(side, "shift", ZERO), find_or(side, "sub_col", NULL_JSON));
  if (shift <= 0) {
    cache.put_side_view(std::make_shared<const std::string>(key), *chosen);
    return *chosen;
  }
  return cache.put_side(key, shifted(*chosen, shift));
}

// A derived side's series before its shift (given back in `shift`). Only the
// bars a rule reads are computed: the last one, `shift` bars back.
std::optional<Series> derived_unshifted(const CandleFrame& frame, const Json& side, const CompiledSide* compiled,
                                        IndicatorCache& cache, const IndicatorResolver* resolver, long long& shift) {
  std::shared_ptr<const DerivedExpression> parsed =
      compiled && compiled->derived ? compiled->derived : parse_derived_side(side);
  shift = read_shift(side);
  const std::size_t back = shift > 0 ? static_cast<std::size_t>(shift) : 0;
  const std::size_t first = frame.size() > back ? frame.size() - 1 - back : 0;
  std::optional<Series> series = parsed->evaluate(frame, cache, resolver, first);
  if (!series)
    rule_evaluation_log().debug("[_resolve_side] No result for derived '{}' — insufficient data or computation failed",
                       parsed->text());
  return series;
}

std::optional<Series> resolve_derived(const CandleFrame& frame, const Json& side, const CompiledSide* compiled,
                                      IndicatorCache& cache, const IndicatorResolver* resolver) {
  long long shift = 0;
  std::optional<Series> series = derived_unshifted(frame, side, compiled, cache, resolver, shift);
  if (!series) return std::nullopt;
  return shifted(std::move(*series), shift);
}

std::optional<Series> resolve_column(const CandleFrame& frame, const Json& side) {
  const Logger& log = rule_evaluation_log();
  const Json& raw = find_or(side, "column", CLOSE);
  // Lower case: the validator accepts "Close", and frame columns are lower case.
  const std::string column = lower_text(py_str(raw));
  std::optional<Series> values = frame_column(frame, column);
  if (!values && column != "time") {
    log.warning("Column '{}' not found in DataFrame", py_str(raw));
    return std::nullopt;
  }
  try {
    if (!values) throw std::invalid_argument("bar times are not numbers");
    if (values->size() != frame.size()) throw std::invalid_argument("column length differs from the frame");
    return shifted(std::move(*values), read_shift(side));
  } catch (const std::exception& e) {
    log.warning("Error processing column {}: {}", py_str(raw), e.what());
    return std::nullopt;
  }
}

CandleFrame sorted_by_time(const CandleFrame& frame) {
  std::vector<std::size_t> order(frame.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return frame.time[a] < frame.time[b]; });
  CandleFrame out;
  out.reserve(frame.size());
  if (frame.oi) out.oi.emplace();
  for (std::size_t i : order) {
    out.time.push_back(frame.time[i]);
    out.open.push_back(frame.open[i]);
    out.high.push_back(frame.high[i]);
    out.low.push_back(frame.low[i]);
    out.close.push_back(frame.close[i]);
    out.volume.push_back(frame.volume[i]);
    if (out.oi) out.oi->push_back((*frame.oi)[i]);
  }
  return out;
}

// The first row a follower must check itself: a predecessor that found a
// property of its first `rows_found` rows vouches for those the follower
// keeps. Nothing when the follower must check every row.
std::optional<std::size_t> unchecked_from(std::size_t rows_found, std::size_t n, const IndicatorCache::Predecessor& p) {
  const std::size_t kept = p.dropped + p.replaced;
  if (p.cache && p.replaced <= p.appended && rows_found >= kept && rows_found - kept + p.appended == n &&
      p.appended < n)
    return n - p.appended;
  return std::nullopt;
}

// Whether the times ascend. The rows a predecessor's frame held in order
// still do: only the rows appended since, and the step onto them, are read.
bool in_time_order(const std::vector<Instant>& time, const IndicatorCache::Predecessor& p) {
  if (p.cache)
    if (const auto from = unchecked_from(p.cache->ordered_rows(), time.size(), p))
      return std::is_sorted(time.begin() + static_cast<std::ptrdiff_t>(*from - 1), time.end());
  return std::is_sorted(time.begin(), time.end());
}

// Whether every bar's high, low, close and volume are finite and modest; as
// in_time_order, only the rows appended since a predecessor are read.
bool without_gaps(const CandleFrame& f, const IndicatorCache::Predecessor& p) {
  std::size_t from = 0;
  if (p.cache)
    if (const auto unchecked = unchecked_from(p.cache->complete_rows(), f.size(), p)) from = *unchecked;
  return ind::KnownComplete::modest(f.high, from) && ind::KnownComplete::modest(f.low, from) &&
         ind::KnownComplete::modest(f.close, from) && ind::KnownComplete::modest(f.volume, from);
}

void check_shape(const CandleFrame& f) {
  const std::size_t n = f.size();
  if (f.open.size() != n || f.high.size() != n || f.low.size() != n || f.close.size() != n || f.volume.size() != n ||
      (f.oi && f.oi->size() != n))
    throw std::invalid_argument("candle frame columns differ in length");
}

std::optional<double> present(double x) { return std::isnan(x) ? std::nullopt : std::optional<double>(x); }

double to_real(const Json& v, const char* what) {
  if (auto d = to_decimal(v)) return *d;
  throw std::invalid_argument(fmt::format("{} {} is not a number", what, py_repr(v)));
}

std::string two(double x) { return fixed(x, 2); }

void append_value(std::string& out, const std::optional<double>& v) {
  if (v) append_fixed(out, *v, 4);
  else out += "N/A";
}

void append_rule_detail(std::string& out, const std::optional<double>& lhs, const Json* op,
                        const std::optional<double>& rhs, bool passed) {
  append_value(out, lhs);
  out += ' ';
  if (!op) out += '?';
  else if (op->is_string()) out += op->get_ref<const std::string&>();
  else out += py_str(*op);
  out += ' ';
  append_value(out, rhs);
  out += passed ? " → ✓" : " → ✗";
}

void append_between_detail(std::string& out, const BetweenOutcome& o) {
  append_value(out, o.lhs);
  out += " between ";
  append_value(out, o.lower);
  out += " and ";
  append_value(out, o.upper);
  out += o.passed ? " → ✓" : " → ✗";
}

// A rule compares its values as read; they are reported at six decimals when
// every one of them is present, and as read otherwise.
void report_rounded(std::initializer_list<std::optional<double>*> values) {
  for (const std::optional<double>* v : values)
    if (!*v) return;
  for (std::optional<double>* v : values) **v = round_half_even(**v, 6);
}

// A side's value at the bar a rule reads (the last bar, `shift` bars back),
// read in place: what the last element of its shifted series would be.
struct SideRead {
  bool empty = false;  // the side's series has no bars at all
  double value = NOT_A_NUMBER;  // NOT_A_NUMBER: missing at that bar
};

double value_back(const Series& s, long long shift) {
  const std::size_t n = s.size();
  if (shift <= 0) return s[n - 1];
  if (static_cast<unsigned long long>(shift) >= n) return NOT_A_NUMBER;
  return s[n - 1 - static_cast<std::size_t>(shift)];
}

SideRead read_back(const Series& s, long long shift) {
  if (s.empty()) return SideRead{true, NOT_A_NUMBER};
  return SideRead{false, value_back(s, shift)};
}

// The keys an indicator side asks of `resolver`, made once per side and
// resolver; null when the side or its parameters are unusable (the slow path
// then logs why, as it always has).
std::shared_ptr<const IndicatorSideKeys> side_keys(const Json& side, const IndicatorResolver& resolver,
                                                   const CompiledSide* compiled) {
  if (compiled)
    if (auto keys = compiled->indicator.get(resolver.instance_id())) return keys;
  const Json& raw_name = find_or(side, "indicator", NULL_JSON);
  std::string name = truthy(raw_name) ? lower_text(py_str(raw_name)) : std::string();
  if (name.empty()) return nullptr;
  const Json& params = find_or(side, "params", NULL_JSON);
  if (!params.is_null() && !params.is_object()) return nullptr;
  auto keys = std::make_shared<IndicatorSideKeys>();
  keys->resolver_id = resolver.instance_id();
  keys->merged = resolver.merged_parameters(name, params);
  keys->base_key = indicator_base_key(name, keys->merged);
  keys->side_key = indicator_side_key(name, keys->merged, find_or(side, "shift", ZERO), find_or(side, "sub_col", NULL_JSON));
  keys->base_hash = indicator_key_hash(keys->base_key);
  keys->side_hash = indicator_key_hash(keys->side_key);
  keys->prepared = resolver.prepare(name, keys->merged);
  keys->tail_bars = resolver.tail_bars(name, keys->merged);
  keys->name = std::move(name);
  if (compiled) compiled->indicator.set(keys);
  return keys;
}

// The chosen output's value `shift` bars back; the cache keeps the shifted
// series once, so a side read again finds it there.
SideRead read_and_keep(const Series& chosen, long long shift, const std::shared_ptr<const IndicatorSideKeys>& keys,
                       IndicatorCache& cache) {
  const SideRead read = read_back(chosen, shift);
  if (!cache.holds_side(keys->side_key, keys->side_hash))
    cache.put_side_view(std::shared_ptr<const std::string>(keys, &keys->side_key), keys->side_hash, chosen,
                        static_cast<std::size_t>(std::max(shift, 0LL)));
  return read;
}

std::optional<SideRead> read_indicator(const CandleFrame& frame, const Json& side, IndicatorCache& cache,
                                       const IndicatorResolver* resolver, const CompiledSide* compiled) {
  std::shared_ptr<const IndicatorSideKeys> keys = resolver ? side_keys(side, *resolver, compiled) : nullptr;
  if (!keys) {
    // Every unusable case: resolve_indicator logs it and gives nothing (or throws).
    std::optional<Series> series = resolve_indicator(frame, side, cache, resolver);
    if (!series) return std::nullopt;
    return read_back(*series, 0);
  }
  const Series* chosen = chosen_output(frame, side, cache, *resolver, keys->name, keys->merged,
                                       std::shared_ptr<const std::string>(keys, &keys->base_key), keys.get());
  if (!chosen) return std::nullopt;
  const long long shift = read_shift(side);
  return read_and_keep(*chosen, shift, keys, cache);
}

std::optional<SideRead> read_column(const CandleFrame& frame, const Json& side) {
  const Logger& log = rule_evaluation_log();
  const Json& raw = find_or(side, "column", CLOSE);
  const std::string column = lower_text(py_str(raw));
  const std::optional<PriceColumn> price = price_column(column);
  const bool oi = !price && column == "oi" && frame.oi;
  if (!price && !oi && column != "time") {
    log.warning("Column '{}' not found in DataFrame", py_str(raw));
    return std::nullopt;
  }
  try {
    if (!price && !oi) throw std::invalid_argument("bar times are not numbers");
    if (oi && frame.oi->size() != frame.size()) throw std::invalid_argument("column length differs from the frame");
    const long long shift = read_shift(side);
    const std::size_t n = frame.size();
    if (n == 0) return SideRead{true, NOT_A_NUMBER};
    if (shift > 0 && static_cast<unsigned long long>(shift) >= n) return SideRead{false, NOT_A_NUMBER};
    const std::size_t at = n - 1 - static_cast<std::size_t>(shift > 0 ? shift : 0);
    return SideRead{false, price ? price_at(frame, *price, at) : (*frame.oi)[at]};
  } catch (const std::exception& e) {
    log.warning("Error processing column {}: {}", py_str(raw), e.what());
    return std::nullopt;
  }
}

std::optional<SideRead> read_derived(const CandleFrame& frame, const Json& side, const CompiledSide* compiled,
                                     IndicatorCache& cache, const IndicatorResolver* resolver) {
  std::shared_ptr<const DerivedExpression> parsed =
      compiled && compiled->derived ? compiled->derived : parse_derived_side(side);
  const long long shift = read_shift(side);
  const auto back = static_cast<long long>(frame.size()) - 1 - std::max(shift, 0LL);
  const std::optional<double> value = parsed->value_at(frame, cache, resolver, back);
  if (!value) {
    rule_evaluation_log().debug("[_resolve_side] No result for derived '{}' — insufficient data or computation failed",
                       parsed->text());
    return std::nullopt;
  }
  return SideRead{false, *value};
}

// One side by its kind, with the checks, logs and failure handling every
// reading of a side shares; each `on_*` gives the reading of that kind.
template <typename R, typename OnScalar, typename OnColumn, typename OnDerived, typename OnIndicator>
std::optional<R> by_kind(const CandleFrame& frame, const Json& side, OnScalar&& on_scalar, OnColumn&& on_column,
                         OnDerived&& on_derived, OnIndicator&& on_indicator) {
  const Logger& log = rule_evaluation_log();
  if (side.is_null() || frame.empty()) {
    log.warning("[_resolve_side] Missing frame or side definition");
    return std::nullopt;
  }
  try {
    if (!side.is_object()) throw std::invalid_argument("side is not a map: " + py_str(side));
    const Json& type = find_or(side, "type", NULL_JSON);
    const std::string_view kind = type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : "indicator";
    if (kind == "scalar") {
      const Json& value = find_or(side, "value", ZERO);
      auto v = to_decimal(value);
      if (!v) {
        log.warning("Invalid scalar value: could not convert {} to a number", py_repr(value));
        return std::nullopt;
      }
      return on_scalar(*v);
    }
    if (kind == "column") return on_column();
    if (kind == "derived") return on_derived();
    return on_indicator();
  } catch (const std::exception& e) {
    log.error("[_resolve_side] Failed: {}", e.what());
    return std::nullopt;
  }
}

// A derived side prepared with its shift, read from the expression alone (a
// frame with bars).
std::optional<SideRead> read_prepared_derived(const CandleFrame& frame, const CompiledSide& compiled,
                                              IndicatorCache& cache, const IndicatorResolver* resolver) {
  try {
    const auto back = static_cast<long long>(frame.size()) - 1 - std::max(*compiled.shift, 0LL);
    const std::optional<double> value = compiled.derived->value_at(frame, cache, resolver, back);
    if (value) return SideRead{false, *value};
    rule_evaluation_log().debug("[_resolve_side] No result for derived '{}' — insufficient data or computation failed",
                       compiled.derived->text());
    return std::nullopt;
  } catch (const std::exception& e) {
    rule_evaluation_log().error("[_resolve_side] Failed: {}", e.what());
    return std::nullopt;
  }
}

// resolve_side's value at the rule's bar, with the same logs and failures.
std::optional<SideRead> read_side(const CandleFrame& frame, const Json& side, IndicatorCache& cache,
                                  const IndicatorResolver* resolver, const CompiledSide* compiled) {
  // A derived side prepared with its shift reads the expression alone, no map.
  if (compiled && compiled->derived && compiled->shift && !frame.empty())
    return read_prepared_derived(frame, *compiled, cache, resolver);
  return by_kind<SideRead>(
      frame, side, [](double v) { return std::optional<SideRead>(SideRead{false, v}); },
      [&] { return read_column(frame, side); },
      [&] { return read_derived(frame, side, compiled, cache, resolver); },
      [&] { return read_indicator(frame, side, cache, resolver, compiled); });
}

// The comparison of two present values; an operator outside the six never passes.
bool passes(double a, std::optional<RuleOp> op, double b) {
  if (!op) return false;
  switch (*op) {
    case RuleOp::Greater: return a > b;
    case RuleOp::Less: return a < b;
    case RuleOp::GreaterEqual: return a >= b;
    case RuleOp::LessEqual: return a <= b;
    case RuleOp::Equal: return std::fabs(a - b) < RULE_EQUAL_TOLERANCE;
    case RuleOp::NotEqual: return std::fabs(a - b) >= RULE_EQUAL_TOLERANCE;
    case RuleOp::Between: return false;
  }
  return false;
}

// A typed side's value at the rule's bar: what read_side gives for its map,
// with the map left unread. `side` gives the map when it is needed after all
// (an indicator's first evaluation with this resolver makes its keys from it).
template <typename SideMap>
std::optional<SideRead> read_typed(const CandleFrame& frame, const CompiledSide& compiled, IndicatorCache& cache,
                                   const IndicatorResolver* resolver, SideMap&& side) {
  using Kind = CompiledSide::Kind;
  if (frame.empty() || (compiled.kind == Kind::Indicator && !resolver))
    return read_side(frame, side(), cache, resolver, &compiled);
  if (compiled.kind == Kind::Untyped) return read_prepared_derived(frame, compiled, cache, resolver);
  const std::size_t n = frame.size();
  const long long shift = compiled.bars_back;
  if (compiled.kind == Kind::Scalar) return SideRead{false, compiled.scalar};
  if (compiled.kind == Kind::Column) {
    if (shift > 0 && static_cast<unsigned long long>(shift) >= n) return SideRead{false, NOT_A_NUMBER};
    return SideRead{false, price_at(frame, compiled.column, n - 1 - static_cast<std::size_t>(std::max(shift, 0LL)))};
  }
  try {
    std::shared_ptr<const IndicatorSideKeys> keys = compiled.indicator.get(resolver->instance_id());
    if (!keys) keys = side_keys(side(), *resolver, &compiled);
    if (!keys) return read_side(frame, side(), cache, resolver, &compiled);
    const IndicatorOutputs& outputs =
        cache.outputs_for(*keys, std::shared_ptr<const std::string>(keys, &keys->base_key), frame, *resolver);
    const Series* chosen = picked_output(outputs, compiled.sub_col ? &*compiled.sub_col : nullptr,
                                         compiled.sub_col_text, *resolver, keys->name);
    if (!chosen) return std::nullopt;
    return read_and_keep(*chosen, shift, keys, cache);
  } catch (const std::exception& e) {
    rule_evaluation_log().error("[_resolve_side] Failed: {}", e.what());
    return std::nullopt;
  }
}

// Two indicator sides whose keys are known may be computed in one pass (two
// EMAs of the close): offered to the cache before either is read.
void offer_pair(const CandleFrame& frame, const CompiledSide& a, const CompiledSide& b, IndicatorCache& cache,
                const IndicatorResolver* resolver) {
  using Kind = CompiledSide::Kind;
  if (!resolver || frame.empty() || a.kind != Kind::Indicator || b.kind != Kind::Indicator) return;
  const auto ka = a.indicator.get(resolver->instance_id()), kb = b.indicator.get(resolver->instance_id());
  if (!ka || !kb) return;
  try {
    cache.add_pair(*ka, std::shared_ptr<const std::string>(ka, &ka->base_key), *kb,
                   std::shared_ptr<const std::string>(kb, &kb->base_key), frame, *resolver);
  } catch (const std::exception&) {
    // Each side is then computed on its own, which reports what failed.
  }
}

// `op_text` names the operator in the error line.
template <typename OpText>
OperatorOutcome compare(const SideRead& lhs, std::optional<RuleOp> op, const SideRead& rhs, OpText&& op_text) {
  try {
    if (lhs.empty || rhs.empty) return {};
    const auto l = present(lhs.value);
    const auto r = present(rhs.value);
    if (!l || !r) return {false, l, r};
    return {passes(*l, op, *r), l, r};
  } catch (const std::exception& e) {
    rule_evaluation_log().error("Operator error '{}': {}", op_text(), e.what());
    return {};
  }
}

OperatorOutcome compare(const SideRead& lhs, const Json& op, const SideRead& rhs) {
  std::optional<RuleOp> known = op.is_string() ? rule_op(op.get_ref<const std::string&>()) : std::nullopt;
  if (known == RuleOp::Between) known.reset();  // compared as a single side: never passes
  return compare(lhs, known, rhs, [&] { return py_str(op); });
}

BetweenOutcome compare_between(const SideRead& lhs, const SideRead& lower, const SideRead& upper) {
  if (lhs.empty || lower.empty || upper.empty) return {};
  const auto l = present(lhs.value);
  const auto lo = present(lower.value);
  const auto hi = present(upper.value);
  if (!l || !lo || !hi) return {false, l, lo, hi};
  return {*lo <= *l && *l <= *hi, l, lo, hi};
}

SideRead last_of(const Series& s) { return read_back(s, 0); }

}  // namespace

HeldPosition parse_position(std::string_view position) {
  const std::string p = upper_text(std::string(trim(position)));
  if (p == "CALL") return HeldPosition::Call;
  if (p == "PUT") return HeldPosition::Put;
  return HeldPosition::Flat;
}

std::optional<Series> resolve_side(const CandleFrame& frame, const Json& side, IndicatorCache& cache,
                                   const IndicatorResolver* resolver, const CompiledSide* compiled) {
  return by_kind<Series>(
      frame, side, [&](double v) { return std::optional<Series>(Series(frame.size(), v)); },
      [&] { return resolve_column(frame, side); },
      [&] { return resolve_derived(frame, side, compiled, cache, resolver); },
      [&] { return resolve_indicator(frame, side, cache, resolver); });
}

OperatorOutcome apply_operator(const Series* lhs, const Json& op, const Series* rhs) {
  if (!lhs || !rhs) {
    rule_evaluation_log().warning("Operator '{}': a side has no series", py_str(op));
    return {};
  }
  OperatorOutcome o = compare(last_of(*lhs), op, last_of(*rhs));
  report_rounded({&o.lhs, &o.rhs});
  return o;
}

BetweenOutcome apply_between(const Series* lhs, const Series* lower, const Series* upper) {
  if (!lhs || !lower || !upper) return {};
  BetweenOutcome o = compare_between(last_of(*lhs), last_of(*lower), last_of(*upper));
  report_rounded({&o.lhs, &o.lower, &o.upper});
  return o;
}

std::string rule_detail(const std::optional<double>& lhs, const Json* op, const std::optional<double>& rhs,
                        bool passed) {
  std::string out;
  append_rule_detail(out, lhs, op, rhs, passed);
  return out;
}

std::string between_detail(const BetweenOutcome& o) {
  std::string out;
  append_between_detail(out, o);
  return out;
}

namespace {

// The confidence at which a group fires.
double group_threshold(OptionSignal group, double min_confidence) {
  const bool is_exit = group == OptionSignal::EXIT_CALL || group == OptionSignal::EXIT_PUT;
  return is_exit ? EXIT_THRESHOLD_FACTOR * min_confidence : min_confidence;
}

struct GroupRun {
  bool raw_fired = false;
  double confidence = 0.0;
  double total_weight = 0.0;
  int compared = 0;
};

RuleEntry failed_entry(const Json& rule, const char* error) {
  RuleEntry entry;
  entry.rule = rule_text(rule);
  entry.weight = find_or(rule, "weight", ONE);
  auto shift_of = [&](const char* key) {
    const Json* side = find_key(rule, key);
    return side && side->is_object() ? find_or(*side, "shift", ZERO) : ZERO;
  };
  entry.lhs_shift = shift_of("lhs");
  entry.rhs_shift = shift_of("rhs");
  entry.detail = std::string("ERROR: ") + error;
  entry.error = error;
  return entry;
}

// The entry of a rule that was evaluated, written over `entry` (whose texts
// keep their memory); `text` is the rule's rule_text.
void rule_entry_into(RuleEntry& entry, const Json& rule, const std::string& text, const RuleOutcome& o) {
  if (o.failed) {
    entry = *o.failed;
    return;
  }
  entry.rule.assign(text);
  entry.weight = o.weight;
  entry.result = o.passed;
  entry.error.reset();
  const Json& lhs_side = find_or(rule, "lhs", EMPTY_MAP);
  const Json& rhs_side = find_or(rule, "rhs", EMPTY_MAP);
  entry.lhs_value = o.lhs;
  assign_in_place(entry.lhs_shift, find_or(lhs_side, "shift", ZERO));
  entry.detail.clear();
  if (o.between) {
    entry.rhs_value.reset();
    std::optional<double> lower = o.rhs, upper = o.upper;
    report_rounded({&entry.lhs_value, &lower, &upper});
    entry.rhs_bounds = {{lower, upper}};
    Json::array_t& shifts = set_list(entry.rhs_shift, 2);
    assign_in_place(shifts[0], find_or(rhs_side[0], "shift", ZERO));
    assign_in_place(shifts[1], find_or(rhs_side[1], "shift", ZERO));
    append_between_detail(entry.detail, BetweenOutcome{o.passed, entry.lhs_value, lower, upper});
  } else {
    entry.rhs_value = o.rhs;
    report_rounded({&entry.lhs_value, &entry.rhs_value});
    entry.rhs_bounds.reset();
    assign_in_place(entry.rhs_shift, find_or(rhs_side, "shift", ZERO));
    append_rule_detail(entry.detail, entry.lhs_value, find_key(rule, "op"), entry.rhs_value, o.passed);
  }
}

RuleEntry rule_entry(const Json& rule, const std::string& text, const RuleOutcome& o) {
  RuleEntry entry;
  rule_entry_into(entry, rule, text, o);
  return entry;
}

// The rule texts of a group: prepared with the configuration, or made here
// for a group put together by hand.
const std::vector<CompiledRule>& prepared_rules(const RuleGroup& config, std::vector<CompiledRule>& local) {
  if (config.compiled.size() == config.rules.size()) return config.compiled;
  for (const auto& rule : config.rules) {
    local.push_back(compile_rule(rule));
    local.back().text = rule_text(rule);
  }
  return local;
}

}  // namespace

void write_rule_entry(RuleEntry& entry, const EngineConfig& config, std::size_t group, std::size_t index,
                      const RuleOutcome& outcome) {
  const RuleGroup& g = *config.group(group);
  std::vector<CompiledRule> local;
  const std::vector<CompiledRule>& prepared = prepared_rules(g, local);
  rule_entry_into(entry, g.rules[index], prepared[index].text, outcome);
}

namespace {

// One group over the frame; `outcomes` (emptied first) gets one outcome per
// rule of the group, in its order. With `decide_at` (the group's threshold),
// the rules after the point where the group's firing is sure are left out.
GroupRun run_group(OptionSignal group, const RuleGroup* config, const CandleFrame& frame, IndicatorCache& cache,
                   const IndicatorResolver* resolver, std::vector<RuleOutcome>& outcomes,
                   std::optional<double> decide_at = std::nullopt) {
  const Logger& log = rule_evaluation_log();
  outcomes.clear();
  if (!config || !config->enabled || !config->rules.is_array() || config->rules.empty()) return {};
  try {
    const bool is_and = upper_text(config->logic) == "AND";
    GroupRun out;
    std::vector<CompiledRule> local;
    const std::vector<CompiledRule>& prepared = prepared_rules(*config, local);
    const bool all_typed =
        std::all_of(prepared.begin(), prepared.end(), [](const CompiledRule& r) { return r.typed; });
    // Typed rules are maps whose weights were read when they were compiled.
    bool weights_only_add = all_typed;  // every weight a finite number, zero or more
    for (std::size_t index = 0; index < config->rules.size(); ++index) {
      if (all_typed) {
        const double w = prepared[index].weight;
        out.total_weight += w;
        weights_only_add = weights_only_add && std::isfinite(w) && w >= 0;
        continue;
      }
      const Json& rule = config->rules[index];
      if (!rule.is_object()) throw std::invalid_argument("a rule is not a map");
      out.total_weight += to_real(find_or(rule, "weight", ONE), "weight");
    }
    outcomes.reserve(config->rules.size());
    bool raw = is_and;
    double passed_weight = 0.0;
    static const Json default_op = ">";
    // The passed weight only grows as rules pass, and rounding keeps that
    // order, so the bounds below hold for the sum the whole group would
    // make. Weights that could shrink it, or that are not numbers yet, keep
    // every rule.
    const bool decidable = decide_at && weights_only_add && std::isfinite(out.total_weight) && out.total_weight > 0;
    auto sure = [&](std::size_t from) {
      if (out.compared > 0 && passed_weight / out.total_weight >= *decide_at) return true;
      double most = passed_weight;
      for (std::size_t k = from; k < prepared.size(); ++k) most += prepared[k].weight;
      return most / out.total_weight < *decide_at;
    };
    for (std::size_t index = 0; index < config->rules.size(); ++index) {
      // The first rule always runs: a group with rules is never left with no outcome.
      if (decidable && index > 0 && sure(index)) break;
      const Json& rule = config->rules[index];
      const CompiledRule& compiled = prepared[index];
      try {
        const double w = compiled.typed ? compiled.weight : to_real(find_or(rule, "weight", ONE), "weight");
        RuleOutcome entry;
        entry.weight = w;
        // An expression that cannot be evaluated is an error, never a quiet failure.
        if (!compiled.lhs.error.empty()) throw std::invalid_argument(compiled.lhs.error);
        for (const CompiledSide& side : compiled.rhs)
          if (!side.error.empty()) throw std::invalid_argument(side.error);
        bool passed = false;
        // The two ways of comparing, whichever way the sides were read.
        auto between_of = [&](const std::optional<SideRead>& lhs, const std::optional<SideRead>& lower,
                              const std::optional<SideRead>& upper) {
          BetweenOutcome o;
          if (!lhs || !lower || !upper) {
            log.debug("Rule {}: failed to resolve sides", compiled.text);
          } else {
            o = compare_between(*lhs, *lower, *upper);
            passed = o.passed;
            ++out.compared;
            if (passed) passed_weight += w;
          }
          entry.between = true;
          entry.lhs = o.lhs;
          entry.rhs = o.lower;
          entry.upper = o.upper;
        };
        auto compared = [&](const std::optional<SideRead>& lhs, const std::optional<SideRead>& rhs, auto&& compare_them) {
          if (!lhs || !rhs) {
            log.debug("Rule {}: failed to resolve sides", compiled.text);
            return;
          }
          const OperatorOutcome o = compare_them(*lhs, *rhs);
          passed = o.passed;
          entry.lhs = o.lhs;
          entry.rhs = o.rhs;
          ++out.compared;
          if (passed) passed_weight += w;
        };
        if (compiled.typed) {
          // The map is looked into only for an indicator side's first evaluation.
          auto lhs_map = [&]() -> const Json& { return find_or(rule, "lhs", EMPTY_MAP); };
          auto rhs_map = [&](std::size_t i) -> const Json& {
            const Json& rhs = find_or(rule, "rhs", EMPTY_MAP);
            return rhs.is_array() ? rhs[i] : rhs;
          };
          if (compiled.op != RuleOp::Between) offer_pair(frame, compiled.lhs, compiled.rhs[0], cache, resolver);
          auto lhs = read_typed(frame, compiled.lhs, cache, resolver, lhs_map);
          if (compiled.op == RuleOp::Between) {
            auto lower = read_typed(frame, compiled.rhs[0], cache, resolver, [&]() -> const Json& { return rhs_map(0); });
            auto upper = read_typed(frame, compiled.rhs[1], cache, resolver, [&]() -> const Json& { return rhs_map(1); });
            between_of(lhs, lower, upper);
          } else {
            auto rhs = read_typed(frame, compiled.rhs[0], cache, resolver, [&]() -> const Json& { return rhs_map(0); });
            compared(lhs, rhs, [&](const SideRead& l, const SideRead& r) {
              return compare(l, compiled.op, r, [&] { return std::string(rule_op_text(compiled.op)); });
            });
          }
          entry.passed = passed;
          outcomes.push_back(std::move(entry));
          if (is_and && !passed) raw = false;
          if (!is_and && passed) raw = true;
          continue;
        }
        const Json& lhs_side = find_or(rule, "lhs", EMPTY_MAP);
        const Json& rhs_side = find_or(rule, "rhs", EMPTY_MAP);
        const Json& op = find_or(rule, "op", default_op);
        // Compared as text: a Json made of the literal would be allocated on every rule.
        const bool between = op.is_string() && op.get_ref<const std::string&>() == BETWEEN;
        if (between && rhs_side.is_array()) {
          if (rhs_side.size() != 2)
            throw std::invalid_argument(fmt::format("'between' needs two right sides [lower, upper], got {}",
                                                    rhs_side.size()));
          for (const Json& side : {std::cref(lhs_side), std::cref(rhs_side[0]), std::cref(rhs_side[1])})
            if (!side.is_object()) throw std::invalid_argument(fmt::format("side {} is not a map", py_repr(side)));
          auto lhs = read_side(frame, lhs_side, cache, resolver, &compiled.lhs);
          auto lower = read_side(frame, rhs_side[0], cache, resolver, &compiled.rhs[0]);
          auto upper = read_side(frame, rhs_side[1], cache, resolver, &compiled.rhs[1]);
          between_of(lhs, lower, upper);
        } else {
          auto lhs = read_side(frame, lhs_side, cache, resolver, &compiled.lhs);
          auto rhs = read_side(frame, rhs_side, cache, resolver, compiled.rhs.empty() ? nullptr : &compiled.rhs[0]);
          compared(lhs, rhs, [&](const SideRead& l, const SideRead& r) { return compare(l, op, r); });
          // A side that is not a map has no shift to report: the rule is in error.
          for (const Json* side : {&lhs_side, &rhs_side})
            if (!side->is_object())
              throw std::invalid_argument(fmt::format("'{}' side is {}, not a map", side == &lhs_side ? "lhs" : "rhs",
                                                      py_repr(*side)));
        }
        entry.passed = passed;
        outcomes.push_back(std::move(entry));
        if (is_and && !passed) raw = false;
        if (!is_and && passed) raw = true;
      } catch (const std::exception& e) {
        // A rule no frame can evaluate was named when its configuration arrived: once is enough.
        if (prepared[index].problem.empty()) log.error("Rule eval error: {}", e.what());
        else log.debug("Rule eval error: {}", e.what());
        RuleOutcome entry;
        entry.failed = std::make_shared<const RuleEntry>(failed_entry(rule, e.what()));
        outcomes.push_back(std::move(entry));
        if (is_and) raw = false;
      }
    }
    if (out.compared > 0) {
      out.confidence = out.total_weight > 0 ? passed_weight / out.total_weight : 0.0;
      out.raw_fired = raw;
    }
    return out;
  } catch (const std::exception& e) {
    log.error("[_evaluate_group] Failed for {}: {}", option_signal_text(group), e.what());
    outcomes.clear();
    return {};
  }
}

}  // namespace

GroupOutcome evaluate_group(OptionSignal group, const RuleGroup* config, const CandleFrame& frame,
                            IndicatorCache& cache, const IndicatorResolver* resolver) {
  std::vector<RuleOutcome> outcomes;
  GroupRun run = run_group(group, config, frame, cache, resolver, outcomes);
  GroupOutcome out;
  out.raw_fired = run.raw_fired;
  out.confidence = run.confidence;
  out.total_weight = run.total_weight;
  out.compared = run.compared;
  if (!outcomes.empty()) {
    std::vector<CompiledRule> local;
    const std::vector<CompiledRule>& prepared = prepared_rules(*config, local);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      out.entries.push_back(rule_entry(config->rules[i], prepared[i].text, outcomes[i]));
  }
  return out;
}

OptionSignal resolve_with_position(const std::array<bool, GROUP_COUNT>& fired, HeldPosition position,
                                   std::string_view conflict_resolution) {
  const Logger& log = rule_evaluation_log();
  const bool buy_call = fired[0], buy_put = fired[1], exit_call = fired[2], exit_put = fired[3], hold = fired[4];
  switch (position) {
    case HeldPosition::Call:
      if (exit_call || buy_put) {
        log.debug("Position CALL: EXIT_CALL or BUY_PUT fired - exiting");
        return OptionSignal::EXIT_CALL;
      }
      if (hold) {
        log.debug("Position CALL: HOLD fired - holding");
        return OptionSignal::HOLD;
      }
      log.debug("Position CALL: no exit or hold signal - waiting");
      return OptionSignal::WAIT;
    case HeldPosition::Put:
      if (exit_put || buy_call) {
        log.debug("Position PUT: EXIT_PUT or BUY_CALL fired - exiting");
        return OptionSignal::EXIT_PUT;
      }
      if (hold) {
        log.debug("Position PUT: HOLD fired - holding");
        return OptionSignal::HOLD;
      }
      log.debug("Position PUT: no exit or hold signal - waiting");
      return OptionSignal::WAIT;
    case HeldPosition::Flat:
      break;
  }
  if (buy_call && buy_put) {
    log.debug("Flat position: Both BUY signals fired - using conflict_resolution={}", conflict_resolution);
    return conflict_resolution == "PRIORITY" ? OptionSignal::BUY_CALL : OptionSignal::WAIT;
  }
  if (buy_call) {
    log.debug("Flat position: BUY_CALL fired");
    return OptionSignal::BUY_CALL;
  }
  if (buy_put) {
    log.debug("Flat position: BUY_PUT fired");
    return OptionSignal::BUY_PUT;
  }
  if (hold) {
    log.debug("Flat position: HOLD fired");
    return OptionSignal::HOLD;
  }
  log.debug("Flat position: no signal fired - waiting");
  return OptionSignal::WAIT;
}

namespace {

void append_explanation(std::string& out, const std::array<bool, GROUP_COUNT>& fired,
                        const std::array<double, GROUP_COUNT>& confidence, HeldPosition position,
                        double min_confidence) {
  auto part = [&out] {
    if (!out.empty()) out += " | ";
  };
  if (position != HeldPosition::Flat) out += position == HeldPosition::Call ? "📊 Position: CALL" : "📊 Position: PUT";
  for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
    part();
    out += option_signal_text(SIGNAL_GROUPS[i]);
    out += ": ";
    append_fixed(out, confidence[i] * 100, 0);
    out += fired[i] ? "% ✅ FIRED" : confidence[i] >= min_confidence ? "% ❌ DID_NOT_FIRE" : "% ⚠️ LOW_CONF";
  }
  if (confidence[0] >= min_confidence && confidence[1] >= min_confidence) {
    part();
    out += "⚖️ Conflict: Both BUY signals high - waiting for resolution";
  }
}

}  // namespace

std::string generate_explanation(const std::array<bool, GROUP_COUNT>& fired,
                                 const std::array<double, GROUP_COUNT>& confidence, HeldPosition position,
                                 double min_confidence) {
  try {
    std::string out;
    append_explanation(out, fired, confidence, position, min_confidence);
    return out;
  } catch (const std::exception&) {
    return "No explanation available";
  }
}

namespace {

// The {last, prev} of one side series: its last two values present.
struct LastTwo {
  std::optional<double> last, prev;
};

LastTwo last_two(std::span<const double> series) {
  LastTwo out;
  for (auto it = series.rbegin(); it != series.rend(); ++it) {
    if (std::isnan(*it)) continue;
    if (!out.last) out.last = *it;
    else {
      out.prev = *it;
      break;
    }
  }
  return out;
}

std::optional<double> rounded6(const std::optional<double>& x) {
  return x ? std::optional<double>(round_half_even(*x, 6)) : std::nullopt;
}

void write_last_two(Json& into, const LastTwo& v) {
  MapWriter out(into);
  set_real(out.slot("last"), rounded6(v.last));
  set_real(out.slot("prev"), rounded6(v.prev));
  out.finish();
}

// What one evaluation keeps for the result's maps and explanation.
class EvaluatedSignal final : public SignalDetails, public EvaluatedView {
 public:
  std::shared_ptr<const EngineConfig> config;
  HeldPosition held = HeldPosition::Flat;
  double min_confidence = 0.6;
  std::array<bool, GROUP_COUNT> fired{};
  std::array<bool, GROUP_COUNT> raw_fired{};
  std::array<double, GROUP_COUNT> confidence{};
  std::array<std::vector<RuleOutcome>, GROUP_COUNT> outcomes;
  std::vector<std::pair<std::shared_ptr<const std::string>, LastTwo>> values;  // side key -> values

  bool group_fired(std::size_t group) const override { return fired[group]; }
  double group_confidence(std::size_t group) const override { return confidence[group]; }
  std::size_t rule_count(std::size_t group) const override { return outcomes[group].size(); }
  const RuleOutcome& rule_outcome(std::size_t group, std::size_t index) const override {
    return outcomes[group][index];
  }
  const std::shared_ptr<const EngineConfig>& evaluated_config() const override { return config; }
  HeldPosition held_position() const override { return held; }
  double minimum_confidence() const override { return min_confidence; }
  std::size_t indicator_count() const override { return values.size(); }
  const std::shared_ptr<const std::string>& indicator_shared_key(std::size_t index) const override {
    return values[index].first;
  }
  std::array<std::optional<double>, 2> indicator_last_prev(std::size_t index) const override {
    return {rounded6(values[index].second.last), rounded6(values[index].second.prev)};
  }

  std::optional<double> confidence_of(std::string_view group) const override {
    for (std::size_t i = 0; i < GROUP_COUNT; ++i)
      if (option_signal_text(SIGNAL_GROUPS[i]) == group) return confidence[i];
    return std::nullopt;
  }

  void write_map(Member m, Json& into) const override {
    MapWriter out(into);
    if (m == INDICATOR_VALUES) {
      for (const auto& [key, v] : values) write_last_two(out.slot(*key), v);
    } else {
      for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
        Json& slot = out.slot(option_signal_text(SIGNAL_GROUPS[i]));
        switch (m) {
          case FIRED: slot = fired[i]; break;
          case RAW_FIRED: slot = raw_fired[i]; break;
          case CONFIDENCE: slot = confidence[i]; break;
          default: write_rule_results(i, slot); break;
        }
      }
    }
    out.finish();
  }

  void write_explanation(std::string& into) const override {
    into.clear();
    append_explanation(into, fired, confidence, held, min_confidence);
  }

  // Ready for another evaluation (the outcomes are emptied by each group run).
  void forget() {
    forget_built();
    fired = {};
    raw_fired = {};
    confidence = {};
    values.clear();
  }

 protected:
  Json build_map(Member m) const override {
    Json out;
    write_map(m, out);
    return out;
  }

  std::string build_explanation() const override {
    return generate_explanation(fired, confidence, held, min_confidence);
  }

 private:
  void write_rule_results(std::size_t i, Json& into) const {
    Json::array_t& entries = set_list(into, outcomes[i].size());
    if (outcomes[i].empty()) return;
    const RuleGroup& group = *config->group(i);
    std::vector<CompiledRule> local;
    const std::vector<CompiledRule>& prepared = prepared_rules(group, local);
    // One entry per thread made over and over: its texts keep their memory.
    thread_local RuleEntry entry;
    for (std::size_t k = 0; k < outcomes[i].size(); ++k) {
      rule_entry_into(entry, group.rules[k], prepared[k].text, outcomes[i][k]);
      entry.write_json(entries[k]);
    }
  }
};

}  // namespace

struct EvaluationPool::Parts {
  // Enough for the result a reader keeps, the caches the engine (the last one
  // and the one before it, for its chains) and the trend detector keep, one
  // evaluation under way and one on another thread.
  static constexpr std::size_t kKept = 5;

  std::mutex mutex;
  std::vector<std::shared_ptr<IndicatorCache>> caches;
  std::vector<std::shared_ptr<EvaluatedSignal>> details;

  // A kept object no one else holds, made ready by `reset`; else a new one,
  // kept while there is room.
  template <typename T, typename Reset>
  std::shared_ptr<T> take(std::vector<std::shared_ptr<T>>& kept, Reset&& reset) {
    std::lock_guard lock(mutex);
    for (const auto& p : kept) {
      if (p.use_count() != 1) continue;
      // Taking a share reads the count the last holder let go of with an
      // acquiring update, so its reads happen before our writes (a fence after
      // the plain count read would do too, but ThreadSanitizer cannot see one).
      std::shared_ptr<T> claimed = p;
      reset(*claimed);
      return claimed;
    }
    auto fresh = std::make_shared<T>();
    if (kept.size() < kKept) kept.push_back(fresh);
    return fresh;
  }
};

EvaluationPool::EvaluationPool() : parts_(std::make_unique<Parts>()) {}
EvaluationPool::~EvaluationPool() = default;

Json indicator_values(const IndicatorCache& cache) {
  Json out = Json::object();
  for (const auto& e : cache.entries())
    if (e.is_side) write_last_two(out[e.key()], last_two(e.side_values()));
  return out;
}

Evaluation evaluate_config(const EngineConfig& config, const CandleFrame* frame, std::string_view position,
                           const IndicatorResolver* resolver) {
  return evaluate_config(std::make_shared<const EngineConfig>(config), frame, position, resolver);
}

Evaluation evaluate_config(std::shared_ptr<const EngineConfig> config_ptr, const CandleFrame* frame,
                           std::string_view position, const IndicatorResolver* resolver, EvaluationPool* pool,
                           IndicatorCache::Predecessor predecessor, RuleDepth depth) {
  const Logger& log = rule_evaluation_log();
  Evaluation out{neutral_signal_result(), nullptr, nullptr};
  try {
    const EngineConfig& config = *config_ptr;
    if (!frame || frame->size() < 2) {
      log.debug("DataFrame insufficient for evaluation");
      return out;
    }
    check_shape(*frame);
    std::optional<CandleFrame> reordered;
    if (!in_time_order(frame->time, predecessor)) reordered = sorted_by_time(*frame);
    const CandleFrame& bars = reordered ? *reordered : *frame;

    const HeldPosition held = parse_position(position);
    std::array<bool, GROUP_COUNT> evaluated{};
    switch (held) {
      case HeldPosition::Call: evaluated = {false, true, true, false, true}; break;
      case HeldPosition::Put: evaluated = {true, false, false, true, true}; break;
      case HeldPosition::Flat: evaluated = {true, true, false, false, true}; break;
    }

    std::shared_ptr<IndicatorCache> cache;
    std::shared_ptr<EvaluatedSignal> details;
    if (pool) {
      cache = pool->parts_->take(pool->parts_->caches, [](IndicatorCache& c) { c.reset(); });
      details = pool->parts_->take(pool->parts_->details, [](EvaluatedSignal& d) { d.forget(); });
    } else {
      cache = std::make_shared<IndicatorCache>();
      details = std::make_shared<EvaluatedSignal>();
    }
    // A reordered frame is not the one the predecessor moved on from.
    cache->follow(reordered ? IndicatorCache::Predecessor{} : predecessor);
    std::array<GroupRun, GROUP_COUNT> groups;
    bool any_entries = false;
    // Each computation over the frame would otherwise read it whole for gaps.
    const bool complete = !reordered && without_gaps(bars, predecessor);
    std::optional<ind::KnownComplete> known;
    if (complete) known.emplace({&bars.high, &bars.low, &bars.close, &bars.volume});
    for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
      std::vector<RuleOutcome>& outcomes = details->outcomes[i];
      if (!evaluated[i]) {
        outcomes.clear();
        continue;
      }
      std::optional<double> decide_at;
      if (depth == RuleDepth::UntilSignalSure) decide_at = group_threshold(SIGNAL_GROUPS[i], config.min_confidence);
      groups[i] = run_group(SIGNAL_GROUPS[i], config.group(i), bars, *cache, resolver, outcomes, decide_at);
      any_entries = any_entries || !outcomes.empty();
    }
    cache->follow({});
    cache->set_ordered_rows(reordered ? 0 : bars.size());
    cache->set_complete_rows(complete ? bars.size() : 0);
    out.cache = cache;
    if (!any_entries) return out;

    details->values.reserve(cache->size());
    for (const auto& e : cache->entries())
      if (e.is_side) details->values.emplace_back(e.shared_key, last_two(e.side_values()));

    const double min = config.min_confidence;
    std::array<bool, GROUP_COUNT>& fired = details->fired;
    std::array<double, GROUP_COUNT>& confidence = details->confidence;
    for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
      const GroupRun& g = groups[i];
      confidence[i] = g.confidence;
      details->raw_fired[i] = g.raw_fired;
      if (!evaluated[i] || g.compared == 0) continue;
      const OptionSignal group = SIGNAL_GROUPS[i];
      const double threshold = group_threshold(group, min);
      fired[i] = g.confidence >= threshold;
      // The texts cost more than the evaluation: made only for a reader.
      if (!log.is_enabled_for(LogLevel::Debug)) continue;
      const char* hard = g.raw_fired ? "True" : "False";
      if (fired[i])
        log.debug("Signal {} fired ({}): conf={} >= thr={}, hard_fired={}", option_signal_text(group),
                  g.raw_fired ? "AND/OR" : "confidence", two(g.confidence), two(threshold), hard);
      else
        log.debug("Signal {} suppressed: conf={} < thr={}, hard_fired={}", option_signal_text(group),
                  two(g.confidence), two(threshold), hard);
    }
    details->config = std::move(config_ptr);
    details->held = held;
    details->min_confidence = min;

    const OptionSignal signal = resolve_with_position(fired, held, config.conflict_resolution);
    SignalResult r;
    r.signal = signal;
    r.signal_value = std::string(option_signal_text(signal));
    r.conflict = fired[0] && fired[1];
    r.available = true;
    r.threshold = min;
    if (held != HeldPosition::Flat) r.position_context = held == HeldPosition::Call ? "CALL" : "PUT";
    out.view = details;
    r.set_details(std::move(details));
    out.result = std::move(r);
    return out;
  } catch (const std::exception& e) {
    log.error("[evaluate] Failed: {}", e.what());
    out.result = neutral_signal_result();
    out.view.reset();
    return out;
  }
}

}  // namespace kestrelvane
