// The Indian-time bar grid: the fixed +05:30 offset, the trading session and
// where an N-minute bar starts. India has kept no daylight saving since 1945,
// so the grid needs no zone lookup and costs nothing on the tick path.
// Pure functions, any thread.
#pragma once

#include <chrono>

#include "Utils/clock.h"

namespace kestrelvane {

inline constexpr std::chrono::minutes IST_OFFSET{5 * 60 + 30};

// --- the trading day, Indian time ---
inline constexpr int MARKET_OPEN_HOUR = 9;
inline constexpr int MARKET_OPEN_MINUTE = 15;
inline constexpr int MARKET_CLOSE_HOUR = 15;
inline constexpr int MARKET_CLOSE_MINUTE = 30;
// The same limits as times of day.
inline constexpr std::chrono::minutes SESSION_OPEN{MARKET_OPEN_HOUR * 60 + MARKET_OPEN_MINUTE};
inline constexpr std::chrono::minutes SESSION_CLOSE{MARKET_CLOSE_HOUR * 60 + MARKET_CLOSE_MINUTE};

// Indian midnight opening the Indian day that holds `t`.
inline Instant ist_day_start(Instant t) {
  return Instant(std::chrono::floor<std::chrono::days>(t + IST_OFFSET)) - IST_OFFSET;
}

// Indian time of day at `t`.
inline std::chrono::microseconds ist_time_of_day(Instant t) { return t - ist_day_start(t); }

// 09:15 of the Indian day that holds `t`.
inline Instant session_open_of_day(Instant t) { return ist_day_start(t) + SESSION_OPEN; }

// 09:15:00 to 15:30:00 Indian time, both inclusive, to the microsecond.
inline bool in_session(Instant t) {
  const auto tod = ist_time_of_day(t);
  return tod >= SESSION_OPEN && tod <= SESSION_CLOSE;
}

// Start of the minute holding `t` (the offset is whole minutes, so UTC and
// Indian minutes coincide).
inline Instant floor_minute(Instant t) { return Instant(std::chrono::floor<std::chrono::minutes>(t)); }

// Where the bins of a resampling are laid. The anchors differ on purpose: the
// broker adapters mirror their brokers' own bars, the candle store keeps one
// unbroken grid over its whole frame, the trend filter a plain clock grid.
enum class BarAnchor {
  each_session_open,   // every Indian day's 09:15; a bar before it falls in a bin that starts earlier that day
  first_session_open,  // 09:15 of the earliest bar's day, running on across days without a break
  first_midnight,      // midnight of the earliest bar's day, running on across days without a break
};

// Start of the `width` bin holding `t` on the grid through `origin` (bins
// closed on the left).
inline Instant bar_start(Instant t, std::chrono::minutes width, Instant origin) {
  const long long span = std::chrono::microseconds(width).count();
  const long long since = (t - origin).count();
  long long n = since / span;
  if (since % span != 0 && since < 0) --n;
  return origin + std::chrono::microseconds(n * span);
}

// Whether a `width` bar starting at `start` lies inside one session: it starts
// at or after 09:15 and its last minute starts at or before 15:30.
inline bool bar_fits_session(Instant start, std::chrono::minutes width) {
  const auto tod = ist_time_of_day(start);
  return tod >= SESSION_OPEN && tod + width - std::chrono::minutes(1) <= SESSION_CLOSE;
}

}  // namespace kestrelvane
