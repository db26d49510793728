#include "trade/reentry_guard.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "data/trade_state.h"

namespace kestrelvane {

namespace {

const Logger& reentry_guard_log() {
  static const Logger log = get_logger("trade.reentry_guard");
  return log;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "CALL" or "PUT" from a direction or position text.
std::string direction_of(std::string_view text) {
  const std::string l = lower(text);
  if (l == "call") return "CALL";
  if (l == "put") return "PUT";
  throw std::invalid_argument("unknown direction: '" + std::string(text) + "'");
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool has_word(const std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !word_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool right = end == text.size() || !word_char(text[end]);
    if (left && right) return true;
  }
  return false;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Lines are written after the record's mutex is released.
struct Line {
  LogLevel level;
  std::string text;
};

void write(const std::vector<Line>& lines) {
  for (const auto& l : lines) reentry_guard_log().log(l.level, l.text);
}

std::string today() { return ist_now().strftime("%Y-%m-%d"); }

}  // namespace

std::string ReEntryGuard::classify_reason(std::string_view reason) {
  const std::string r = lower(reason);
  if (has(r, "stop") || has_word(r, "sl")) return "sl";
  if (has(r, "target") || has_word(r, "tp") || has(r, "profit")) return "tp";
  if (has(r, "signal") || has(r, "exit") || has(r, "buy_")) return "signal";
  return "default";
}

void ReEntryGuard::_on_trade_closed(const ClosedTrade& trade) {
  try {
    reentry_guard_log().info("Trade closed - P&L: ₹{}, Winner: {}", fixed(trade.pnl, 2), trade.won ? "True" : "False");
    _record_reentry_exit(trade);
  } catch (const std::exception& e) {
    reentry_guard_log().error("Error in _on_trade_closed: {}", e.what());
  }
}

void ReEntryGuard::_record_reentry_exit(const ClosedTrade& trade) {
  try {
    const std::string direction = direction_of(trade.position);
    const std::string reason = classify_reason(trade.reason);
    const double price = trade.buy_price > 0 ? trade.buy_price : 0.0;
    const DateTime now = ist_now();
    {
      std::lock_guard lk(mutex_);
      _reentry_exit_time = now;
      _reentry_exit_bars = -1;
      _reentry_signal_seen = false;
      _reentry_exit_direction = direction;
      _reentry_exit_price = price;
      _reentry_exit_reason = reason;
      opposite_allowed_.reset();
    }
    reentry_guard_log().info("[ReEntry] Exit recorded — reason={}, direction={}, price={}", reason, direction, fixed(price, 2));
  } catch (const std::exception& e) {
    reentry_guard_log().error("[_record_reentry_exit] {}", e.what());
  }
}

void ReEntryGuard::_on_bar_closed_reentry_tick() {
  int bars = 0;
  std::string reason;
  {
    std::lock_guard lk(mutex_);
    if (!_reentry_exit_time) return;
    bars = ++_reentry_exit_bars;
    reason = _reentry_exit_reason;
  }
  reentry_guard_log().debug("[ReEntry] Bar #{} elapsed since exit (reason={})", bars, reason);
}

void ReEntryGuard::roll_day_locked() {
  const std::string date = today();
  if (count_date_ != date) {
    count_date_ = date;
    _reentry_count_today = 0;
  }
}

bool ReEntryGuard::_check_reentry_allowed(std::string_view direction, const TradeState& state) {
  std::vector<Line> lines;
  try {
    const std::string asked = direction_of(direction);
    const bool allow = state.reentry_allow();
    const bool same_direction_only = state.reentry_same_direction_only();
    const long long cap = state.reentry_max_per_day();
    const long long candles_sl = state.reentry_min_candles_sl();
    const long long candles_tp = state.reentry_min_candles_tp();
    const long long candles_signal = state.reentry_min_candles_signal();
    const long long candles_default = state.reentry_min_candles_default();
    const bool require_new_signal = state.reentry_require_new_signal();
    const bool price_filter = state.reentry_price_filter_enabled();
    const double price_filter_pct = state.reentry_price_filter_pct();
    const std::string signal = state.option_signal();
    const auto call_close = state.call_current_close();
    const auto put_close = state.put_current_close();
    const auto current_price = state.current_price();

    bool allowed = false;
    {
      std::lock_guard lk(mutex_);
      roll_day_locked();
      [&] {
        if (!_reentry_exit_time) {
          allowed = true;
          return;
        }
        const std::string recorded = _reentry_exit_direction.value_or("");
        if (!allow) {
          lines.push_back({LogLevel::Info, "[ReEntry] Re-entry disabled by settings — blocking entry"});
          return;
        }
        if (same_direction_only && asked != recorded) {
          lines.push_back({LogLevel::Debug, "[ReEntry] Opposite direction — re-entry allowed immediately"});
          opposite_allowed_ = asked;
          allowed = true;
          return;
        }
        if (cap > 0 && _reentry_count_today >= cap) {
          lines.push_back({LogLevel::Info, fmt::format("[ReEntry] Daily cap reached ({}/{}) — blocking entry",
                                                       _reentry_count_today, cap)});
          return;
        }
        const std::string& reason = _reentry_exit_reason;
        const long long required = reason == "sl"       ? candles_sl
                                   : reason == "tp"     ? candles_tp
                                   : reason == "signal" ? candles_signal
                                                        : candles_default;
        if (_reentry_exit_bars < required) {
          lines.push_back({LogLevel::Info,
                           fmt::format("[ReEntry] Waiting for candles — bars elapsed: {}, required: {} (reason: {}) "
                                       "— blocking",
                                       _reentry_exit_bars, required, reason)});
          return;
        }
        if (require_new_signal && !_reentry_signal_seen) {
          if ((recorded == "CALL" && signal == "BUY_CALL") || (recorded == "PUT" && signal == "BUY_PUT")) {
            _reentry_signal_seen = true;
            lines.push_back({LogLevel::Debug, fmt::format("[ReEntry] Fresh {} signal seen after exit", signal)});
          }
          if (!_reentry_signal_seen) {
            lines.push_back({LogLevel::Info,
                             "[ReEntry] Waiting for fresh signal after exit — current signal is stale — blocking"});
            return;
          }
        }
        if (price_filter && _reentry_exit_price > 0) {
          // The live price of the recorded direction's at-the-money option:
          // current_price alone is empty while flat.
          std::optional<double> live = recorded == "CALL" ? call_close : put_close;
          if (!live || *live <= 0) live = current_price;
          if (!live || *live <= 0) {
            lines.push_back({LogLevel::Debug, "[ReEntry] Price filter skipped — no live price"});
          } else {
            const double change = (*live - _reentry_exit_price) * 100.0 / _reentry_exit_price;
            if (change > price_filter_pct) {
              lines.push_back({LogLevel::Info,
                               fmt::format("[ReEntry] Price filter blocked — current ₹{}, original entry ₹{}, "
                                           "change +{}% > threshold {}%",
                                           fixed(*live, 2), fixed(_reentry_exit_price, 2), fixed(change, 1),
                                           fixed(price_filter_pct, 1))});
              return;
            }
          }
        }
        lines.push_back({LogLevel::Info,
                         fmt::format("[ReEntry] ✅ Re-entry ALLOWED — bars waited: {}, reason: {}, direction: {}",
                                     _reentry_exit_bars, reason, asked)});
        opposite_allowed_.reset();
        allowed = true;
      }();
    }
    write(lines);
    return allowed;
  } catch (const std::exception& e) {
    write(lines);
    reentry_guard_log().error("[_check_reentry_allowed] {}", e.what());
    return true;
  }
}

void ReEntryGuard::_on_reentry_placed(std::string_view direction) {
  try {
    const std::string placed = direction_of(direction);
    int count = 0;
    {
      std::lock_guard lk(mutex_);
      roll_day_locked();
      if (!_reentry_exit_time) return;
      count = ++_reentry_count_today;
      if (opposite_allowed_ != placed) {
        _reentry_exit_time.reset();
        _reentry_exit_bars = 0;
        _reentry_exit_reason = "default";
        _reentry_exit_price = 0.0;
        _reentry_exit_direction.reset();
        _reentry_signal_seen = false;
      }
      opposite_allowed_.reset();
    }
    reentry_guard_log().info("[ReEntry] Re-entry placed — {} today", count);
  } catch (const std::exception& e) {
    reentry_guard_log().error("[_on_reentry_placed] {}", e.what());
  }
}

ReEntryGuard::Record ReEntryGuard::record() const {
  std::lock_guard lk(mutex_);
  return Record{_reentry_exit_time,      _reentry_exit_bars,   _reentry_exit_reason, _reentry_exit_price,
                _reentry_exit_direction, _reentry_count_today, _reentry_signal_seen};
}

int ReEntryGuard::reentry_count_today() const {
  std::lock_guard lk(mutex_);
  return count_date_ == today() ? _reentry_count_today : 0;
}

}  // namespace kestrelvane
