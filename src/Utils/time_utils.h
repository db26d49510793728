// Indian time, the market calendar and the application session id.
//
// One rule for the whole system: every reading of "now" is Indian Standard
// Time (through now_utc() of Utils/clock.h), and a naive DateTime is an Indian
// wall-clock reading. Every function may be called from any thread. The only
// state is the holiday cache, replaced whole under its own lock (a leaf lock:
// nothing else is called while it is held).
//
// Failures: every function returns the safe value given with it and logs the
// error; only ist_localize lets a failure of the zone database through.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/bar_grid.h"
#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "Utils/value.h"

namespace date {
class time_zone;
}

namespace kestrelvane {

// --- formats (strftime conventions) ---
inline constexpr std::string_view DISPLAY_FORMAT = "%H:%M:%S %d/%m/%y";   // 14:35:07 11/03/26
inline constexpr std::string_view DISPLAY_DATE_FORMAT = "%d/%m/%y";       // 11/03/26
inline constexpr std::string_view DISPLAY_TIME_FORMAT = "%H:%M:%S";       // 14:35:07
inline constexpr std::string_view ISO_FORMAT = "%Y-%m-%dT%H:%M:%S";       // internal storage, no zone
inline constexpr std::string_view STAMP_FORMAT = "%Y%m%d_%H%M%S";         // file names
inline constexpr std::string_view DATE_FORMAT = "%Y-%m-%d";
inline constexpr std::string_view TIME_FORMAT = "%H:%M:%S";
inline constexpr std::string_view DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// --- Indian time ---

// The zone "Asia/Kolkata" of the IANA database (looked up on first use). Throws
// std::runtime_error when the zone database has no such zone.
const date::time_zone& IST();

// The UTC offset Indian time has at wall-clock reading `wall` (+05:30 for every
// modern date; the zone's historical rules before that). Falls back to +05:30
// when the zone database cannot be read.
std::chrono::seconds ist_offset_at_local(DateTime::LocalTime wall);
// The same for an instant.
std::chrono::seconds ist_offset_at(Instant t);

// The present moment, aware, in Indian time.
DateTime ist_now();
// The instant `t` as an aware Indian time.
DateTime ist_from_instant(Instant t);

// No value: ist_now(). Naive: localised to Indian time (wall clock kept).
// Aware: converted to Indian time (same moment).
DateTime ist_localize(const std::optional<DateTime>& t);
// As ist_localize, but no value stays no value and a failure gives t unchanged.
std::optional<DateTime> to_ist(const std::optional<DateTime>& t);

// "14:35:07 11/03/26" of t in Indian time; date_only "11/03/26" (wins over
// time_only), time_only "14:35:07". No value or a failure: "".
std::string fmt_display(const std::optional<DateTime>& t, bool date_only = false, bool time_only = false);
// "2026-03-11T14:35:07" of t in Indian time; no value or a failure: "".
std::string fmt_iso(const std::optional<DateTime>& t);
// "20260311_143507" of t (no value: now) in Indian time.
std::string fmt_stamp(const std::optional<DateTime>& t = std::nullopt);

// Trims blanks, then tries "%H:%M:%S %d/%m/%y", "%d/%m/%y", "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M" and "%d-%b %H:%M" (year 1900) in this
// order; the first that matches the whole text wins, localised to Indian time.
// Nothing when none matches.
std::optional<DateTime> parse_display(std::string_view s);

// --- market calendar ---

// BASE_DIR: the folder of the application's own files (resource_path of
// hooks/rthook_appdata.h); ROOT_DIR its parent.
std::filesystem::path base_dir();
std::filesystem::path root_dir();
// BASE_DIR/Config/holidays.json: a JSON list of "YYYY-MM-DD" trading holidays.
std::filesystem::path holidays_file();

// The listed holidays. Read from holidays_file() when nothing was read yet or
// the last successful read is more than 3600 s old; a missing file gives an
// empty list and is looked for again on every call; an unreadable or malformed
// file gives an empty list for this call (error logged) and keeps the cache.
std::vector<std::string> get_holidays();
// Whether the calendar date of t as it stands (no zone conversion) is a
// Saturday, a Sunday or a listed holiday. No value or a failure: false.
bool is_holiday(const std::optional<DateTime>& t);
// True on a holiday or after 15:30:00 of t's day (t in Indian time; no value:
// now). Any failure: true.
bool is_market_closed_for_the_day(const std::optional<DateTime>& t = std::nullopt);
// 15:30:00 of t's day (no value: today), in t's zone; failure: ist_now().
DateTime get_market_end_time(const std::optional<DateTime>& t = std::nullopt);
// hours:minutes:seconds.000000 of t's day (no value: today) keeping t's zone; a
// naive result is localised to Indian time. Out-of-range values or a failure
// give t unchanged (ist_now() without t).
DateTime get_time_of_day(int hours, int minutes, int seconds, const std::optional<DateTime>& t = std::nullopt);
// "YYYY-MM-DD" of t's calendar date; no value or a failure: "".
std::string to_date_str(const std::optional<DateTime>& t);
// Whole seconds since the Unix epoch (fraction cut off); a naive t is Indian
// time; no value: now. Failure: nothing.
std::optional<long long> get_epoch(const std::optional<DateTime>& t = std::nullopt);

// --- application session id ---

// "20260311_091502_PC01_3f9c2a1b": Indian time now, the host name cut to 20
// characters, the first 8 hex digits of a random UUID. Fallback on failure:
// "session_" and 12 hex digits.
std::string generate_session_id();

struct SessionIdParts {
  std::string timestamp;
  std::string hostname;
  std::optional<std::string> uuid;  // nothing when the id has only three pieces
  // {"timestamp": ..., "hostname": ..., "uuid": ... or null}
  Json to_json() const;
};
// The pieces of an id split at "_"; nothing for fewer than three pieces.
std::optional<SessionIdParts> parse_session_id(std::string_view id);

namespace detail {
// The id generate_session_id makes for a given moment, host name and UUID text.
std::string make_session_id(const DateTime& when, std::string_view host, std::string_view uuid_text);
// Forgets the holiday cache: the next question reads the file again.
void reset_holiday_cache(ResetKey);
}  // namespace detail

}  // namespace kestrelvane
