// Indian time for the candle code: a fixed +05:30 (India keeps no daylight
// saving), the session limits and the bar grid. Small on purpose; the shared
// time helpers take over once they exist.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "Utils/clock.h"

namespace kestrelvane::detail {

inline constexpr std::chrono::minutes IST_OFFSET{5 * 60 + 30};
inline constexpr int MARKET_OPEN_HOUR = 9;
inline constexpr int MARKET_OPEN_MINUTE = 15;
inline constexpr int MARKET_CLOSE_HOUR = 15;
inline constexpr int MARKET_CLOSE_MINUTE = 30;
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

// "2026-03-10T09:15:00+05:30" (a fraction only when the instant has one).
inline std::string format_ist_iso(Instant t) {
  long long w = ist_wall_us(t);
  long long days = floor_div(w, US_PER_DAY);
  long long tod = w - days * US_PER_DAY;
  auto ymd = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  long long secs = tod / 1'000'000, frac = tod % 1'000'000;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (frac != 0) out += fmt::format(".{:06d}", frac);
  return out + "+05:30";
}

}  // namespace kestrelvane::detail
