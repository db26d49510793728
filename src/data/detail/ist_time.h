// Indian time on the tick path: a fixed +05:30 (India keeps no daylight
// saving since 1945), so the session test and the bar grid cost no zone lookup.
// The session limits are the market calendar's.
#pragma once

#include <chrono>

#include "Utils/clock.h"
#include "Utils/time_utils.h"

namespace kestrelvane::detail {

inline constexpr std::chrono::minutes IST_OFFSET{5 * 60 + 30};
inline constexpr long long US_PER_MINUTE = 60'000'000LL;
inline constexpr long long US_PER_DAY = 24LL * 60 * US_PER_MINUTE;
inline constexpr long long SESSION_OPEN_US = (MARKET_OPEN_HOUR * 60LL + MARKET_OPEN_MINUTE) * US_PER_MINUTE;
inline constexpr long long SESSION_CLOSE_US = (MARKET_CLOSE_HOUR * 60LL + MARKET_CLOSE_MINUTE) * US_PER_MINUTE;

inline long long floor_div(long long a, long long b) {
  long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Microseconds since the epoch of the IST wall clock at `t`.
inline long long ist_wall_us(Instant t) {
  return (t + std::chrono::duration_cast<std::chrono::microseconds>(IST_OFFSET)).time_since_epoch().count();
}

// Time of day in IST, microseconds since midnight.
inline long long ist_time_of_day_us(Instant t) {
  long long w = ist_wall_us(t);
  return w - floor_div(w, US_PER_DAY) * US_PER_DAY;
}

// 09:15:00 to 15:30:00 IST, both inclusive, to the microsecond.
inline bool in_session(Instant t) {
  long long tod = ist_time_of_day_us(t);
  return tod >= SESSION_OPEN_US && tod <= SESSION_CLOSE_US;
}

// Start of the minute holding `t` (the offset is whole minutes, so UTC and IST
// minutes coincide).
inline Instant floor_minute(Instant t) {
  long long us = t.time_since_epoch().count();
  return Instant(std::chrono::microseconds(floor_div(us, US_PER_MINUTE) * US_PER_MINUTE));
}

// 09:15 IST of the IST calendar day holding `t`.
inline Instant session_open_of_day(Instant t) {
  long long w = ist_wall_us(t);
  long long day_start_wall = floor_div(w, US_PER_DAY) * US_PER_DAY;
  long long offset_us = std::chrono::duration_cast<std::chrono::microseconds>(IST_OFFSET).count();
  return Instant(std::chrono::microseconds(day_start_wall - offset_us + SESSION_OPEN_US));
}

}  // namespace kestrelvane::detail
