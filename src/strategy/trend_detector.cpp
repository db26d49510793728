/*
 * Turns a candle frame into a trend record and runs the rule engine on the same frame. detect
 * checks the frame, copies its columns into shared bars, has write_stamps add the bar times, then
 * evaluates the engine and passes the result to publish, which stores it on the trade state. Two
 * mutexes split the shared members: mutex_ covers the engine, settings and cache handles,
 * stamps_mutex_ the times and texts reused from one frame to the next. The free functions round
 * values and lay out a result map as text for the debug log.
 */
#include "strategy/trend_detector.h"

#include <algorithm>
#include <cmath>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"

namespace kestrelvane {

namespace {

const Logger& trend_detector_log() {
  static const Logger l = get_logger("strategy.trend_detector");
  return l;
}

constexpr int kDumpWidth = 72;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three-byte "─" counts
// as one and widths come out in code points.
std::size_t utf8_code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `width` code points of `s`, padded with blanks to `width`.
std::string cut_pad(std::string_view s, std::size_t width) {
  std::size_t count = 0, end = 0;
  while (end < s.size()) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[end]);
    // The lead byte gives the length of the sequence. Cutting between sequences keeps a character
    // whole, and the min below stops a truncated last one from running past the end.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (count == width) break;
    end = std::min(s.size(), end + len);
    ++count;
  }
  std::string out(s.substr(0, end));
  // count cannot exceed width because the loop breaks first, so the unsigned subtraction does not
  // wrap: "RSI" cut to 12 gets nine blanks.
  out.append(width - count, ' ');
  return out;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A whole percentage: 0.755 -> "76%" (ties to even, from the binary value).
std::string percent(double x) { return fixed(x * 100.0, 0) + "%"; }

// A missing or null entry gives the fallback, but one that is present and not a number throws, so
// the caller decides how much of the output is lost.
double number_or(const Json& map, const std::string& key, double fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  std::optional<double> v = to_decimal(*it);
  if (!v) throw std::invalid_argument(key + " is not a number: " + py_repr(*it));
  return *v;
}

bool flag(const Json& map, const std::string& key) {
  if (!map.is_object()) return false;
  auto it = map.find(key);
  return it != map.end() && truthy(*it);
}

// Unlike number_or, an entry that cannot be read as a number gives nothing instead of the
// exception number_or raises.
std::optional<double> optional_number(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return to_decimal(*it);
}

// Replaces absent and null entries only. A present value of the wrong type comes back as it is, so
// callers that need a map still test for one.
Json value_or(const Json& map, const char* key, const Json& fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? fallback : *it;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A bar time as the record writes it: Indian time with its offset.
std::string stamp_text(Instant t) { return fmt_iso(ist_from_instant(t)) + "+05:30"; }

}  // namespace

// ---------------------------------------------------------------------------
// Module functions

Json round_series(const std::vector<double>& series) {
  Json out = Json::array();
  write_trend_column(out, series, true);
  return out;
}

// The braces build a vector holding this one value; parentheses would take the number as a length.
Json round_series(double value) { return round_series(std::vector<double>{value}); }

Json to_native(const Json& value) {
  if (value.is_number_float()) {
    double v = value.get<double>();
    // NaN and infinity are handed back as they came. Integers do not enter this branch, so they
    // keep their type.
    return std::isfinite(v) ? Json(round_half_even(v, 2)) : value;
  }
  return value;
}

// Collects the dump line by line and joins it at the end, so a return or exception half way leaves
// no partial text. Confidences are compared with the result's own threshold, or 0.6 when it has
// none.
std::optional<std::string> signal_debug_text(const Json& r) {
  if (!r.is_object() || r.empty() || !flag(r, "available")) {
    trend_detector_log().debug("[SignalEngine] No result / engine not available.");
    return std::nullopt;
  }
  const std::string signal = py_str(value_or(r, "signal_value", "WAIT"));
  const Json confidence = value_or(r, "confidence", Json::object());
  const double threshold = number_or(r, "threshold", 0.6);
  const Json position = value_or(r, "position_context", nullptr);
  const Json fired = value_or(r, "fired", Json::object());
  const Json raw_fired = value_or(r, "raw_fired", Json::object());
  const std::string explanation = py_str(value_or(r, "explanation", ""));
  const Json indicator_values = value_or(r, "indicator_values", Json::object());
  const Json rule_results = value_or(r, "rule_results", Json::object());

  std::vector<std::string> lines;
  // 1. Header, filled to the dump's width.
  std::string header = "┌─ SIGNAL: " + signal + " ─ Position: " + (truthy(position) ? py_str(position) : "FLAT");
  // Pads the header to the width of the footer: "┌─ SIGNAL: WAIT ─ Position: FLAT" is 32 code
  // points, so 40 dashes follow the blank, 73 in all, as in "└" plus 72 dashes. A longer header
  // gets no dashes.
  int fill = kDumpWidth - static_cast<int>(utf8_code_points(header));
  lines.push_back(header + " " + repeat("─", std::max(0, fill)));

  // 2. Groups whose rules passed but that were held back.
  std::vector<std::string> suppressed;
  if (confidence.is_object()) {
    for (const auto& [group, conf] : confidence.items()) {
      double c = to_decimal(conf).value_or(0.0);
      // raw_fired says the rules passed, fired that the group was let through. With threshold 0.6,
      // a group at 0.75 with raw_fired set and fired unset is listed as "75%".
      if (!flag(fired, group) && flag(raw_fired, group) && c >= threshold) {
        suppressed.push_back(group + " " + percent(c));
      }
    }
  }
  if (!suppressed.empty()) {
    std::string line = "│ ⚠ HIGH CONFIDENCE SUPPRESSED:  ";
    for (std::size_t i = 0; i < suppressed.size(); ++i) line += (i ? ", " : "") + suppressed[i];
    lines.push_back(line);
  }

  // 3. Why it waits.
  if (signal == "WAIT" && !explanation.empty()) {
    std::size_t start = 0;
    // The explanation is split at " | ". start may equal the size when the text ends in a
    // separator; find then gives npos, substr an empty piece, and the loop ends.
    while (start <= explanation.size()) {
      std::size_t bar = explanation.find(" | ", start);
      std::string piece(trim(explanation.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
      // Only pieces that open with one of these markers reach the dump; the rest of the
      // explanation is left out.
      if (starts_with(piece, "⏸️ WAIT reason:") || starts_with(piece, "🔒") || starts_with(piece, "⚖️")) {
        lines.push_back("│ " + piece);
      }
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
  }
  lines.push_back("│");

  // 5. Confidences above zero.
  std::vector<std::string> shown;
  if (confidence.is_object()) {
    for (const auto& [group, conf] : confidence.items()) {
      double c = to_decimal(conf).value_or(0.0);
      if (c <= 0.0) continue;
      // With threshold 0.6, a fired group at 0.75 gets ✅, an unfired one at 0.75 gets ⚠️ and one
      // at 0.3 gets 📉. raw_fired plays no part here, so ⚠️ can also mark a group whose rules did
      // not pass.
      std::string tag = c >= threshold ? (flag(fired, group) ? "✅" : "⚠️") : "📉";
      shown.push_back(tag + " " + group + " " + percent(c));
    }
  }
  if (!shown.empty()) {
    std::string line = "│ Confidence: ";
    for (std::size_t i = 0; i < shown.size(); ++i) line += (i ? " | " : "") + shown[i];
    lines.push_back(line + "  (threshold " + percent(threshold) + ")");
    lines.push_back("│");
  }

  // 6. Indicator snapshot.
  if (indicator_values.is_object() && !indicator_values.empty()) {
    lines.push_back("│ Indicator snapshot:");
    for (const auto& [key, entry] : indicator_values.items()) {
      // Caught per indicator, so one entry that fails to format costs its own line and not the
      // whole dump.
      try {
        std::optional<double> last = optional_number(entry, "last");
        std::optional<double> prev = optional_number(entry, "prev");
        std::string line = "│   " + cut_pad(key, 40) + "  last=" + (last ? fixed(*last, 4) : "N/A ") +
                           "  prev=" + (prev ? fixed(*prev, 4) : "N/A ");
        if (last && prev) {
          // The arrow carries the sign and the number the distance: last 52.5 after prev 50.0
          // gives "↑2.5000".
          std::string arrow = *last > *prev ? "↑" : *last < *prev ? "↓" : "→";
          line += "  " + arrow + fixed(std::fabs(*last - *prev), 4);
        }
        lines.push_back(line);
      } catch (const std::exception& e) {
        trend_detector_log().debug("Failed to format indicator {}: {}", key, e.what());
      }
    }
    lines.push_back("│");
  }

  // 7. Groups and their rules.
  if (!rule_results.is_object() || !fired.is_object()) {
    trend_detector_log().debug("Invalid rule_results or fired format");
    return std::nullopt;
  }
  for (const auto& [group, rules] : rule_results.items()) {
    if (!rules.is_array() || rules.empty()) continue;
    // This read is outside the per-rule try: a confidence that is not a number throws out of the
    // function and ends the dump, while a missing one counts as 0.
    const double conf = number_or(confidence, group, 0.0);
    const bool group_fired = flag(fired, group);
    // The tests run from strongest to weakest. With threshold 0.6, an unfired group whose
    // raw_fired is set shows SUPPRESSED at 0.75 and "LOW CONF ❌ (45% < 60%)" at 0.45; without
    // raw_fired it is a MISS whatever its confidence.
    std::string status = group_fired ? "FIRED ✅"
                         : flag(raw_fired, group)
                             ? (conf >= threshold ? "SUPPRESSED ⚠️  ← rules passed, blocked by position/conflict"
                                                  : "LOW CONF ❌ (" + percent(conf) + " < " + percent(threshold) + ")")
                             : "MISS ✗";
    lines.push_back("│ " + cut_pad(group, 12) + " conf=" + percent(conf) + "  " + status);
    bool blocker_marked = false;
    for (const Json& entry : rules) {
      try {
        // Thrown to the catch below, which logs the entry and goes on with the next rule.
        if (!entry.is_object()) throw std::invalid_argument("rule entry is not a map: " + py_repr(entry));
        const bool passed = flag(entry, "result");
        const std::string text = py_str(value_or(entry, "rule", ""));
        const double weight = number_or(entry, "weight", 1.0);
        std::string note;
        // Marks just the first failed rule of a group that did not fire; later failures in that
        // group get no note.
        if (!passed && !group_fired && !blocker_marked) {
          blocker_marked = true;
          std::optional<double> l = optional_number(entry, "lhs_value");
          std::optional<double> rv = optional_number(entry, "rhs_value");
          // Equal sides alone are not enough: the rule's text must also contain "MACD < MACD",
          // since two different indicators can happen to have the same value.
          bool self_compare = l && rv && *l == *rv && text.find("MACD < MACD") != std::string::npos;
          note = self_compare ? "  ← SELF-COMPARE BUG" : "  ← BLOCKER";
        }
        lines.push_back("│   " + std::string(passed ? "✓" : "✗") + "  " + cut_pad(text, 35) + "  " +
                        py_str(value_or(entry, "detail", "")) + " (w=" + fixed(weight, 1) + ")" + note);
      } catch (const std::exception& e) {
        trend_detector_log().debug("Failed to process rule in {}: {}", group, e.what());
      }
    }
    lines.push_back("│");
  }

  // 8. Footer.
  lines.push_back("│ Min Confidence Threshold: " + percent(threshold));
  lines.push_back("└" + repeat("─", kDumpWidth));

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void _debug_signal_result(const Json& result) {
  try {
    // The dump goes in as an argument, not as the format string, so braces in a rule's text are
    // not read as placeholders.
    if (auto text = signal_debug_text(result)) trend_detector_log().debug("{}", *text);
  } catch (const std::exception& e) {
    trend_detector_log().error("[_debug_signal_result] Failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// TrendDetector

TrendDetector::TrendDetector(std::shared_ptr<Config> config, std::shared_ptr<DynamicSignalEngine> signal_engine)
    : config_(std::move(config)), signal_engine_(std::move(signal_engine)), last_cache_(nullptr) {
  trend_detector_log().debug("TrendDetector (database) initialized with state_manager integration");
}

// Returns a copy of the handle taken under the lock. The caller's engine stays alive through its
// work even if set_signal_engine or cleanup swaps the member meanwhile.
std::shared_ptr<DynamicSignalEngine> TrendDetector::signal_engine() const {
  std::lock_guard lock(mutex_);
  return signal_engine_;
}

std::shared_ptr<Config> TrendDetector::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void TrendDetector::set_signal_engine(std::shared_ptr<DynamicSignalEngine> signal_engine) {
  {
    std::lock_guard lock(mutex_);
    signal_engine_ = std::move(signal_engine);
  }
  trend_detector_log().debug("Signal engine updated");
}

// Fails in stages: a rejected frame gives nothing, while a failure in the bar times or in the rule
// engine costs only that part and the record is still returned.
std::optional<TrendRecord> TrendDetector::detect(const std::optional<CandleFrame>& df, std::string_view symbol,
                                                 const std::optional<std::string>& current_position) {
  try {
    if (!df) {
      trend_detector_log().warning("No DataFrame for symbol {}", symbol);
      return std::nullopt;
    }
    if (df->empty()) {
      trend_detector_log().warning("Empty DataFrame for symbol {}", symbol);
      return std::nullopt;
    }
    const std::size_t n = df->size();
    std::vector<std::string> missing;
    for (const auto& [name, column] : {std::pair<const char*, const std::vector<double>*>{"low", &df->low},
                                       {"high", &df->high},
                                       {"open", &df->open},
                                       {"close", &df->close},
                                       {"volume", &df->volume}}) {
      // Each column must have one value per bar, so that the same index means the same bar in all
      // of them.
      if (column->size() != n) missing.push_back(name);
    }
    if (!missing.empty()) {
      std::string set = "{";
      // Writes the names as a quoted set, for example {'low', 'volume'}.
      for (std::size_t i = 0; i < missing.size(); ++i) set += (i ? ", '" : "'") + missing[i] + "'";
      trend_detector_log().error("DataFrame for {} missing required columns: {}", symbol, set + "}");
      return std::nullopt;
    }

    auto bars = std::make_shared<TrendBars>();
    bars->name = symbol.empty() ? std::string("Unknown") : std::string(symbol);
    bars->close = df->close;
    bars->open = df->open;
    bars->high = df->high;
    bars->low = df->low;
    bars->volume = df->volume;
    try {
      // Comes after the columns are filled because write_stamps keeps these bars for the next
      // call, and they must not change once kept. The handle is copied, not moved, as the record
      // needs it too.
      write_stamps(df->time, bars);
    } catch (const std::exception& e) {
      // Texts written before the failure may remain in stamps, so the flag marks them as unusable.
      bars->has_stamps = false;
      trend_detector_log().debug("Failed to process timestamps: {}", e.what());
    }

    SignalResultPtr option_signal;
    // The handle is fetched once, so evaluation and cache come from the same engine even if
    // another is set during the call.
    if (std::shared_ptr<DynamicSignalEngine> engine = signal_engine()) {
      try {
        auto result = std::make_shared<const SignalResult>(engine->evaluate(*df, current_position.value_or("")));
        // publish catches standard exceptions itself, so a failed state write still leaves the
        // cache and the record to be completed.
        publish(result);
        // The dump is only text for the debug log.
        if (trend_detector_log().is_enabled_for(LogLevel::Debug)) _debug_signal_result(result->to_json());
        try {
          // A null cache leaves the one from an earlier evaluation in place.
          if (std::shared_ptr<const IndicatorCache> cache = engine->last_cache()) {
            std::lock_guard lock(mutex_);
            last_cache_ = std::move(cache);
          }
        } catch (const std::exception& e) {
          trend_detector_log().debug("Failed to get last_cache: {}", e.what());
        }
        option_signal = std::move(result);
      } catch (const std::exception& e) {
        trend_detector_log().error("Error evaluating dynamic signals: {}", e.what());
        option_signal = nullptr;
      }
    }
    return TrendRecord(std::move(bars), std::move(option_signal));
  } catch (const std::exception& e) {
    trend_detector_log().error("Trend detection error for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

// Joins all texts into one string, with stamp_ends holding where each stops. For old bars 09:15,
// 09:20, 09:25 and new ones 09:20, 09:25, 09:30, the search finds 09:20 at index 1, copies a run
// of two texts and writes 09:30 afresh. The lock is held throughout because before and old refer
// to the guarded members.
void TrendDetector::write_stamps(const std::vector<Instant>& times, std::shared_ptr<TrendBars> kept) {
  std::lock_guard lock(stamps_mutex_);
  TrendBars& bars = *kept;
  const std::size_t n = times.size();
  const std::vector<Instant>& old = stamp_times_;
  const TrendBars* before = stamp_bars_.get();
  bars.stamps.clear();
  if (before) bars.stamps.reserve(before->stamps.size() + 64);
  bars.stamp_ends.resize(n);
  // A frame one bar on holds the bars of the one before from its second bar:
  // runs of bars that follow one another in both are copied whole, a bar
  // found nowhere before is written.
  std::size_t at = 0;  // where bar i is expected in the frame before
  for (std::size_t i = 0; i < n;) {
    const Instant t = times[i];
    if (before && (at >= old.size() || old[at] != t)) {
      // old.size() stands for "not found". The binary search needs sorted times; when the previous
      // frame was unsorted, the first mismatch means that all remaining texts are written anew.
      at = old.size();
      if (stamp_times_in_order_) {
        auto it = std::lower_bound(old.begin(), old.end(), t);
        if (it != old.end() && *it == t) at = static_cast<std::size_t>(it - old.begin());
      }
    }
    if (!before || at >= old.size()) {
      bars.stamps += stamp_text(t);
      bars.stamp_ends[i++] = static_cast<std::uint32_t>(bars.stamps.size());
      continue;
    }
    // The run starts at one because old[at] is known to equal times[i] here.
    std::size_t run = 1;
    while (i + run < n && at + run < old.size() && old[at + run] == times[i + run]) ++run;
    // A text starts where the one before it ends, and the first starts at 0. With 25-byte texts, a
    // run of two from index 1 covers bytes 25 to 75.
    const std::uint32_t from = at == 0 ? 0 : before->stamp_ends[at - 1];
    const std::uint32_t to = before->stamp_ends[at + run - 1];
    // May wrap below zero, which is harmless in unsigned arithmetic: with nothing written yet and
    // from at 25, adding shift to the old end 50 gives 25.
    const std::uint32_t shift = static_cast<std::uint32_t>(bars.stamps.size()) - from;
    bars.stamps.append(before->stamps, from, to - from);
    for (std::size_t k = 0; k < run; ++k) bars.stamp_ends[i + k] = before->stamp_ends[at + k] + shift;
    i += run;
    at += run;
  }
  bars.has_stamps = true;
  // Reached only when every text was written. Times and bars are replaced together, since an index
  // found in stamp_times_ is used in the kept bars' stamp_ends.
  stamp_times_.assign(times.begin(), times.end());
  stamp_times_in_order_ = std::is_sorted(times.begin(), times.end());
  stamp_bars_ = std::move(kept);
}

void TrendDetector::_update_state_with_signal_result(const SignalResult& signal_result) {
  try {
    // Copies the caller's result into a shared constant object, because the state may hold it
    // longer than the caller's reference lasts.
    publish(std::make_shared<const SignalResult>(signal_result));
  } catch (const std::exception& e) {
    trend_detector_log().error("[TrendDetector._update_state_with_signal_result] Failed: {}", e.what());
  }
}

// The result must not be null, as the log line reads from it. The two writes are separate: if the
// derivative trend fails, the option signal already stored stays.
void TrendDetector::publish(SignalResultPtr signal_result) {
  try {
    TradeState& state = state_manager().get_state();
    state.set_option_signal_result(signal_result);
    try {
      // Typed: the trend's map is built only when someone reads it.
      state.set_derivative_trend_signal(signal_result);
    } catch (const std::exception& e) {
      trend_detector_log().debug("[_update_state_with_signal_result] derivative_trend sync failed: {}", e.what());
    }
    trend_detector_log().debug("Updated state with signal result: {}", signal_result->signal_value);
  } catch (const std::exception& e) {
    trend_detector_log().error("[TrendDetector._update_state_with_signal_result] Failed: {}", e.what());
  }
}

std::shared_ptr<const IndicatorCache> TrendDetector::get_indicator_cache() const {
  // One shared empty cache serves all calls without a result, so the returned pointer is not null.
  static const std::shared_ptr<const IndicatorCache> empty = std::make_shared<const IndicatorCache>();
  std::lock_guard lock(mutex_);
  return last_cache_ ? last_cache_ : empty;
}

Json TrendDetector::get_active_strategy_info() const {
  try {
    std::shared_ptr<DynamicSignalEngine> engine = signal_engine();
    if (!engine) return Json{{"active", false}, {"message", "No signal engine configured"}};
    std::optional<std::string> slug = engine->strategy_slug();
    // No slug and an empty slug both mean the default configuration; active stays true because an
    // engine is present.
    if (slug && !slug->empty()) {
      return Json{{"active", true}, {"slug", *slug}, {"message", "Using strategy: " + *slug}};
    }
    return Json{{"active", true}, {"slug", nullptr}, {"message", "Using default strategy configuration"}};
  } catch (const std::exception& e) {
    trend_detector_log().error("[TrendDetector.get_active_strategy_info] Failed: {}", e.what());
    return Json{{"active", false}, {"message", std::string("Error: ") + e.what()}};
  }
}

std::string TrendDetector::get_confidence_summary(const Json& r) const {
  try {
    if (!r.is_object() || r.empty() || !flag(r, "available")) return "No signal available";
    const Json confidence = value_or(r, "confidence", Json::object());
    if (!confidence.is_object() || confidence.empty()) return "No confidence data";
    const double threshold = number_or(r, "threshold", 0.6);
    std::string out;
    for (const auto& [group, conf] : confidence.items()) {
      std::optional<double> c = to_decimal(conf);
      // A single unusable confidence replaces the whole summary with the error text instead of
      // leaving its group out.
      if (!c || conf.is_null()) throw std::invalid_argument(group + " confidence is not a number");
      // The threshold is tested first, so with a threshold of 0 a group at 0 shows ✅. Otherwise
      // zero and negative values both read "0%".
      std::string piece = *c >= threshold ? "✅ " + group + ": " + percent(*c)
                          : *c > 0.0      ? "⚠️ " + group + ": " + percent(*c)
                                          : "❌ " + group + ": 0%";
      out += (out.empty() ? "" : " | ") + piece;
    }
    return out;
  } catch (const std::exception& e) {
    trend_detector_log().error("[TrendDetector.get_confidence_summary] Failed: {}", e.what());
    return "Error getting confidence summary";
  }
}

std::string TrendDetector::get_confidence_summary(const SignalResult& signal_result) const {
  return get_confidence_summary(signal_result.to_json());
}

// Drops this object's handles only. A detect already past its engine lookup finishes on the copy
// it holds.
void TrendDetector::cleanup() {
  trend_detector_log().info("[TrendDetector] Starting cleanup");
  {
    std::lock_guard lock(mutex_);
    last_cache_.reset();
    signal_engine_.reset();
    config_.reset();
  }
  trend_detector_log().info("[TrendDetector] Cleanup completed");
}

}  // namespace kestrelvane
