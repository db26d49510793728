// A calendar date and wall-clock time with microseconds, either naive (no zone:
// throughout the system that means Indian wall-clock time) or aware (it carries
// its UTC offset). Plain value type: any thread, no locks, no time-zone lookups
// except where a naive value has to become an instant (see instant()).
//
// Build values through time_utils.h (ist_now, ist_localize, to_ist,
// parse_display) rather than by hand where an Indian time is meant.
#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/clock.h"

namespace kestrelvane {

class DateTime {
 public:
  using Micros = std::chrono::microseconds;
  using LocalTime = std::chrono::local_time<Micros>;

  // 1970-01-01 00:00:00, naive.
  DateTime() = default;

  // A naive value. Throws std::invalid_argument for an impossible date or time
  // (month 13, 30 February, hour 24, second 60).
  static DateTime naive(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                        int microsecond = 0);
  static DateTime naive(LocalTime wall) { return DateTime(wall, std::nullopt); }
  // An aware value: the wall-clock reading `wall` at UTC offset `offset`.
  static DateTime aware(LocalTime wall, std::chrono::seconds offset) { return DateTime(wall, offset); }
  // The instant `t` as read at UTC offset `offset` (aware).
  static DateTime from_instant(Instant t, std::chrono::seconds offset);

  bool is_aware() const { return offset_.has_value(); }
  bool is_naive() const { return !offset_.has_value(); }
  // The UTC offset of an aware value; nothing for a naive one.
  std::optional<std::chrono::seconds> utc_offset() const { return offset_; }

  // The wall-clock reading (date and time as written, whatever the zone).
  LocalTime local() const { return wall_; }
  std::chrono::year_month_day date() const;
  std::chrono::weekday weekday() const;
  int year() const;
  unsigned month() const;
  unsigned day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;

  // The moment this value stands for; a naive value is read as Indian time.
  Instant instant() const;

  // The same value without its zone (wall clock kept).
  DateTime without_zone() const { return DateTime(wall_, std::nullopt); }
  // The same wall clock on the same day at another time of day (the zone is
  // kept). Throws std::invalid_argument when a value is out of range.
  DateTime with_time(int hour, int minute, int second, int microsecond = 0) const;

  // Wall-clock arithmetic; the zone is kept.
  DateTime operator+(Micros d) const { return DateTime(wall_ + d, offset_); }
  DateTime operator-(Micros d) const { return DateTime(wall_ - d, offset_); }
  // Time between the two moments (naive values read as Indian time).
  Micros operator-(const DateTime& other) const { return instant() - other.instant(); }

  // Ordered by the moment (naive values read as Indian time).
  bool operator==(const DateTime& other) const { return instant() == other.instant(); }
  std::strong_ordering operator<=>(const DateTime& other) const { return instant() <=> other.instant(); }

  // strftime-style text, always in English and independent of the locale.
  // Directives: %Y %y %m %d %H %I %M %S %f %p %b %B %a %A %j %z %Z %%; others
  // are written as they stand. %z is "+0530" (empty for naive), %Z "IST" for
  // +05:30, else "UTC+05:30"-like (empty for naive).
  std::string strftime(std::string_view format) const;

  // ISO 8601: "2026-03-11T14:35:07", with ".123456" when there is a fraction,
  // and "+05:30" when aware.
  std::string isoformat(char sep = 'T') const;

  // strptime: the whole of `text` must match `format`. Directives: %Y (4 digits),
  // %y (2 digits: 69-99 -> 19xx, 00-68 -> 20xx), %m %d %H %I %M %S (1-2 digits),
  // %f (1-6 digits), %p, %b/%B (English month names, any letter case), %a/%A,
  // %z (+05:30, +0530, Z), %%. A blank in the format matches one or more blanks.
  // Missing pieces default to 1900-01-01 00:00:00. The result is naive unless
  // %z matched. Nothing when the text does not match or names an impossible date.
  static std::optional<DateTime> strptime(std::string_view text, std::string_view format);

  // ISO 8601 as the system writes and brokers send it: date, 'T' or blank,
  // time with optional seconds and fraction (up to 6 digits), optional offset
  // ("+05:30", "+0530", "Z"); a bare date is midnight. Naive when no offset.
  static std::optional<DateTime> parse_iso(std::string_view text);

 private:
  DateTime(LocalTime wall, std::optional<std::chrono::seconds> offset) : wall_(wall), offset_(offset) {}

  LocalTime wall_{};
  std::optional<std::chrono::seconds> offset_;
};

}  // namespace kestrelvane
