/*
 * Decides which debug records a table shows and derives the texts of some of its cells.
 * filter_candle_debug normalizes the search text once, then walks the records through the
 * drop-down tests and, for those still left, a substring search over a joined lower-case text. It
 * returns positions instead of records, so a caller must use them with the same, unchanged vector.
 */
#include "backtest/candle_debug_filter.h"

#include <algorithm>
#include <cmath>

namespace kestrelvane {

namespace {

// Touches A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char lower_ascii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

void append_lower(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) out[i] = lower_ascii(out[i]);
}

bool skip_matches(const CandleDebugRecord& record, const std::string& entry) {
  if (entry == "ALL") return true;
  const bool has_reason = record.skip_reason && !record.skip_reason->empty();
  if (entry == "NONE") return !has_reason;
  if (!has_reason) return false;
  const std::string_view reason = *record.skip_reason;
  // Compares only what stands before the first "(", so a reason "SIDEWAY(x)" matches the entry
  // "SIDEWAY". Without a bracket, find gives npos and substr keeps the whole reason.
  return reason.substr(0, reason.find('(')) == entry;
}

}  // namespace

// The view may point into the record, so it must not outlive it.
std::string_view debug_position_name(const CandleDebugRecord& record) {
  const auto& current = record.position.current;
  if (!current || current->empty()) return "FLAT";
  return *current;
}

double best_fired_confidence(const CandleDebugRecord& record) {
  double best = 0.0;
  for (const DebugGroup& group : record.signal_groups) {
    if (!group.fired) continue;
    // A group that fired without a confidence counts as 0 and cannot raise the best.
    const double confidence = group.confidence.value_or(0.0);
    if (confidence > best) best = confidence;
  }
  return best;
}

std::string confidence_percent_text(double best) {
  if (best == 0.0) return "—";
  // 0.29 * 100.0 lands just below 29 in binary floating point, hence 28%. A best above 0 but under
  // 0.01 reads "0%", not the dash.
  return std::to_string(static_cast<long long>(std::trunc(best * 100.0))) + "%";
}

std::string normalized_search(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Text of blanks alone becomes empty, which switches the search off in the filter.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  std::string out;
  append_lower(out, text.substr(first, last - first + 1));
  return out;
}

std::vector<std::size_t> filter_candle_debug(const std::vector<DebugRecordPtr>& records,
                                             const CandleDebugFilter& filter) {
  const std::string needle = normalized_search(filter.search);
  const bool any_signal = filter.signal == "ALL";
  const bool any_action = filter.action == "ALL";
  const bool any_position = filter.position == "ALL";
  std::vector<std::size_t> kept;
  kept.reserve(records.size());
  std::string haystack;  // reused: one allocation for the whole walk
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CandleDebugRecord* record = records[i].get();
    // Skipped without renumbering: the positions kept still count the null entries.
    if (!record) continue;
    if (!any_signal && std::string_view(record->resolved_signal) != filter.signal) continue;
    if (!any_action && std::string_view(record->action) != filter.action) continue;
    if (!skip_matches(*record, filter.skip)) continue;
    if (!any_position && debug_position_name(*record) != filter.position) continue;
    // Comes last because building the joined text costs more than the comparisons above.
    if (!needle.empty()) {
      // The fields joined by single spaces, so a search may span two of them.
      haystack.clear();
      append_lower(haystack, record->time);
      haystack += ' ';
      append_lower(haystack, record->resolved_signal);
      haystack += ' ';
      append_lower(haystack, record->action);
      haystack += ' ';
      if (record->skip_reason) append_lower(haystack, *record->skip_reason);
      haystack += ' ';
      append_lower(haystack, record->explanation);
      if (haystack.find(needle) == std::string::npos) continue;
    }
    kept.push_back(i);
  }
  return kept;
}

}  // namespace kestrelvane
