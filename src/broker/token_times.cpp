/*
 * Works out when a daily session ends and guards a token's two times with a mutex, handing out
 * copies.
 */
#include "broker/token_times.h"

#include <chrono>
#include <utility>

#include "Utils/time_utils.h"

namespace kestrelvane {

DateTime next_session_end(const DateTime& issued, int hour, int minute) {
  DateTime end = issued.with_time(hour, minute, 0);
  // With an end of 03:30, a token issued at 01:00 ends the same day; one issued at exactly
  // 03:30:00 gets the next day's end.
  if (end <= issued) end = end + std::chrono::hours(24);
  return end;
}

double hours_to_session_end(int hour, int minute) {
  // One clock reading serves both ends, so the result is above 0 and at most 24.
  const DateTime now = ist_now();
  return std::chrono::duration<double, std::ratio<3600>>(next_session_end(now, hour, minute).instant() -
                                                          now.instant())
      .count();
}

std::optional<Instant> TokenTimes::expiry() const {
  std::lock_guard lock(mutex_);
  if (!times_.expiry) return std::nullopt;
  return times_.expiry->instant();
}

std::optional<Instant> TokenTimes::issued_at() const {
  std::lock_guard lock(mutex_);
  if (!times_.issued_at) return std::nullopt;
  return times_.issued_at->instant();
}

TokenTimes::Stored TokenTimes::stored() const {
  std::lock_guard lock(mutex_);
  return times_;
}

// Both change under one lock, so stored() cannot mix old and new.
void TokenTimes::set(std::optional<DateTime> expiry, std::optional<DateTime> issued_at) {
  std::lock_guard lock(mutex_);
  times_.expiry = std::move(expiry);
  times_.issued_at = std::move(issued_at);
}

void TokenTimes::set_expiry(std::optional<DateTime> expiry) {
  std::lock_guard lock(mutex_);
  times_.expiry = std::move(expiry);
}

}  // namespace kestrelvane
