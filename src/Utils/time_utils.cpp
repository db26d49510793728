/*
 * Works in Indian time, answers whether the market day is over, and builds and splits session ids.
 * Display, ISO and stamp text and the closing check go through ist_localize, which picks the
 * offset by wall clock for a naive value and by instant for an aware one. Holiday questions end in
 * holidays_shared, which serves one process-wide list guarded by a mutex and swaps in a new one
 * when the file is read again. Formatting and calendar checks turn a std::exception into a
 * fallback value, while IST throws when the zone is missing.
 */
#include "Utils/time_utils.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <date/tz.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "Utils/logging.h"
#include "Utils/text.h"
#include "hooks/rthook_appdata.h"

namespace kestrelvane {

namespace ch = std::chrono;

namespace {

// From here on Indian time has no transitions; skipping the zone lookup keeps
// "now" cheap on the tick path.
constexpr ch::sys_seconds IST_STABLE_FROM{ch::sys_days{ch::year(1946) / 1 / 1}};

// The static sits inside the function, so the logger is built on first use and does not depend on
// the order in which globals are set up.
Logger& time_utils_log() {
  static Logger l = get_logger("Utils.time_utils");
  return l;
}

// The lookup runs once per process; concurrent first callers wait for the same result. A failure
// is kept as well: the null stays, so a zone database installed later goes unnoticed until a
// restart.
const date::time_zone* ist_zone_or_null() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("Asia/Kolkata");
    } catch (const std::exception& e) {
      time_utils_log().error("Time-zone database has no Asia/Kolkata, using +05:30: {}", e.what());
      return nullptr;
    }
  }();
  return zone;
}

std::string random_uuid_text() {
  uuid_t id;
  uuid_generate_random(id);
  // uuid_unparse_lower writes 36 characters and a NUL, hence 37 bytes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string host_name() {
  // Zero-filled and passed one byte short, so the text ends in a NUL even if gethostname cuts a
  // long name without writing one.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) throw std::runtime_error("gethostname failed");
  return buf;
}

// --- holiday cache ---

struct HolidayCache {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::string>> list;  // nothing read yet
  // Start of the last successful read. Empty after a missing file, which sends the next call back
  // to the disk although list is set.
  std::optional<Instant> last_read;
};

HolidayCache& holiday_cache() {
  static HolidayCache cache;
  return cache;
}

// A published list is not changed again, so a caller can go on reading it while another thread
// swaps in a newer one. The file is read with the mutex free: two threads that both find the cache
// stale may each read it, and the last to finish sets the list.
std::shared_ptr<const std::vector<std::string>> holidays_shared() {
  static const auto EMPTY = std::make_shared<const std::vector<std::string>>();
  HolidayCache& cache = holiday_cache();
  const Instant now = now_utc();
  {
    std::lock_guard lock(cache.mutex);
    // A list read exactly 3600 s ago is still served; past that the file is read again.
    if (cache.list && cache.last_read && now - *cache.last_read <= ch::seconds(3600)) return cache.list;
  }
  try {
    const std::filesystem::path file = holidays_file();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      std::lock_guard lock(cache.mutex);
      // Removing the file also drops the holidays cached from it.
      cache.list = EMPTY;
      cache.last_read.reset();
      return cache.list;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    Json parsed = Json::parse(text.str());
    if (!parsed.is_array()) throw std::runtime_error(file.string() + " is not a list of dates");
    auto fresh = std::make_shared<std::vector<std::string>>();
    // An entry of the wrong type costs only itself; the other dates stay in use.
    for (const Json& item : parsed) {
      if (item.is_string()) fresh->push_back(item.get<std::string>());
      else time_utils_log().warning("[get_holidays] Ignoring entry that is not a date text: {}", item.dump());
    }
    std::lock_guard lock(cache.mutex);
    cache.list = std::move(fresh);
    cache.last_read = now;
    return cache.list;
  } catch (const std::exception& e) {
    // Neither list nor last_read has been touched, so this empty answer is not cached and a later
    // call tries the file again.
    time_utils_log().error("[get_holidays] Failed: {}", e.what());
    return EMPTY;
  }
}

}  // namespace

// --- Indian time ---

const date::time_zone& IST() {
  // There is no +05:30 fallback here, since a bare offset cannot stand in for a zone object.
  const date::time_zone* zone = ist_zone_or_null();
  if (!zone) throw std::runtime_error("time zone Asia/Kolkata not found");
  return *zone;
}

ch::seconds ist_offset_at(Instant t) {
  if (t >= IST_STABLE_FROM) return IST_OFFSET;
  const date::time_zone* zone = ist_zone_or_null();
  if (!zone) return IST_OFFSET;
  // Instants that get here lie before 1970 and count negative: floor takes -10.5 s to -11, where a
  // plain cast would give -10 and could land on the far side of a change.
  return zone->get_info(ch::floor<ch::seconds>(t)).offset;
}

// The wall reading is local and IST_STABLE_FROM is UTC, yet both are compared as bare counts; the
// 24-hour margin covers the difference. 1946-01-01 03:00 is still looked up, 1946-01-02 00:00 is
// not.
ch::seconds ist_offset_at_local(DateTime::LocalTime wall) {
  // Any wall time a day past the stable point maps to the stable offset.
  if (wall.time_since_epoch() >= IST_STABLE_FROM.time_since_epoch() + ch::hours(24)) return IST_OFFSET;
  const date::time_zone* zone = ist_zone_or_null();
  if (!zone) return IST_OFFSET;
  const date::local_seconds local{ch::floor<ch::seconds>(wall.time_since_epoch())};
  const date::local_info info = zone->get_info(local);
  // A wall time repeated by a change is read with its earlier offset; one
  // skipped by a change with the offset before it.
  return info.first.offset;
}

DateTime ist_from_instant(Instant t) { return DateTime::from_instant(t, ist_offset_at(t)); }

DateTime ist_now() { return ist_from_instant(now_utc()); }

// A naive 10:00 becomes 10:00 +05:30, while 10:00 UTC becomes 15:30 +05:30. The naive branch has
// to look up by wall clock, because the instant is unknown until the offset is.
DateTime ist_localize(const std::optional<DateTime>& t) {
  if (!t) return ist_now();
  if (t->is_naive()) return DateTime::aware(t->local(), ist_offset_at_local(t->local()));
  return ist_from_instant(t->instant());
}

std::optional<DateTime> to_ist(const std::optional<DateTime>& t) {
  if (!t) return std::nullopt;
  try {
    return ist_localize(t);
  } catch (const std::exception&) {
    return t;
  }
}

std::string fmt_display(const std::optional<DateTime>& t, bool date_only, bool time_only) {
  if (!t) return "";
  try {
    // Converted before formatting, so the date shown is the Indian one: 20:00 UTC on 10 March is
    // 01:30 on 11 March.
    const DateTime ist = ist_localize(t);
    if (date_only) return ist.strftime(DISPLAY_DATE_FORMAT);
    if (time_only) return ist.strftime(DISPLAY_TIME_FORMAT);
    return ist.strftime(DISPLAY_FORMAT);
  } catch (const std::exception& e) {
    time_utils_log().debug("[fmt_display] {}", e.what());
    return "";
  }
}

std::string fmt_iso(const std::optional<DateTime>& t) {
  if (!t) return "";
  try {
    return ist_localize(t).strftime(ISO_FORMAT);
  } catch (const std::exception&) {
    return "";
  }
}

std::string fmt_stamp(const std::optional<DateTime>& t) {
  try {
    return ist_localize(t).strftime(STAMP_FORMAT);
  } catch (const std::exception&) {
    // Last resort: the machine's own idea of local time.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
  }
}

std::optional<DateTime> parse_display(std::string_view s) {
  static constexpr std::string_view FORMATS[] = {"%H:%M:%S %d/%m/%y", "%d/%m/%y",         "%Y-%m-%dT%H:%M:%S",
                                                 "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%d-%b %H:%M"};
  const std::string_view text = trim(s);
  for (std::string_view f : FORMATS) {
    if (auto parsed = DateTime::strptime(text, f)) {
      try {
        // The first matching format settles the answer; a failure to localise ends the search
        // instead of trying the next format.
        return ist_localize(parsed);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// --- market calendar ---

std::filesystem::path base_dir() { return resource_path("").parent_path(); }

std::filesystem::path root_dir() { return base_dir().parent_path(); }

std::filesystem::path holidays_file() { return base_dir() / "Config" / "holidays.json"; }

// Copies the shared list, so the caller may change its vector without touching the cache.
std::vector<std::string> get_holidays() { return *holidays_shared(); }

bool is_holiday(const std::optional<DateTime>& t) {
  if (!t) return false;
  try {
    const ch::weekday wd = t->weekday();
    if (wd == ch::Saturday || wd == ch::Sunday) return true;
    // Compared as text, so an entry counts only in the padded form: "2026-03-05" matches,
    // "2026-3-5" does not.
    const std::string day = t->strftime(DATE_FORMAT);
    // Holding the pointer keeps this list alive through the loop even if another thread replaces
    // the cached one.
    const auto list = holidays_shared();
    for (const std::string& h : *list)
      if (h == day) return true;
    return false;
  } catch (const std::exception& e) {
    time_utils_log().error("Error checking holiday: {}", e.what());
    return false;
  }
}

bool is_market_closed_for_the_day(const std::optional<DateTime>& t) {
  try {
    // The market day is Indian: an aware time in another zone is converted.
    const DateTime ist = ist_localize(t);
    // is_holiday does no conversion, so it must be given ist and not t: Friday 20:00 UTC is
    // already Saturday 01:30 in India.
    if (is_holiday(ist)) return true;
    // Strictly later, so 15:30:00 sharp is not yet closed. Hours before the opening give false
    // too, as only the end of the day is asked about.
    return ist > get_market_end_time(ist);
  } catch (const std::exception& e) {
    time_utils_log().error("Error checking if market is closed: {}", e.what());
    return true;
  }
}

DateTime get_market_end_time(const std::optional<DateTime>& t) {
  try {
    return get_time_of_day(MARKET_CLOSE_HOUR, MARKET_CLOSE_MINUTE, 0, t);
  } catch (const std::exception& e) {
    time_utils_log().error("[get_market_end_time] Failed: {}", e.what());
    return ist_now();
  }
}

// An std::invalid_argument from with_time leads to the fallback, and the outer handler takes other
// failures, localising included. The fallback hands t back as it came, so a naive t stays naive
// there, while the normal path returns an aware time.
DateTime get_time_of_day(int hours, int minutes, int seconds, const std::optional<DateTime>& t) {
  auto fallback = [&]() { return t ? *t : ist_now(); };
  try {
    const DateTime base = t ? *t : ist_now();
    DateTime result;
    try {
      result = base.with_time(hours, minutes, seconds, 0);
    } catch (const std::invalid_argument& e) {
      time_utils_log().error("Invalid time values: hours={}, minutes={}, seconds={}: {}", hours, minutes, seconds, e.what());
      return fallback();
    }
    if (result.is_naive()) result = ist_localize(result);
    return result;
  } catch (const std::exception& e) {
    time_utils_log().error("[get_time_of_day] Failed: {}", e.what());
    return fallback();
  }
}

std::string to_date_str(const std::optional<DateTime>& t) {
  if (!t) return "";
  try {
    return t->strftime(DATE_FORMAT);
  } catch (const std::exception& e) {
    time_utils_log().error("[to_date_str] Failed: {}", e.what());
    return "";
  }
}

std::optional<long long> get_epoch(const std::optional<DateTime>& t) {
  try {
    const Instant at = t ? t->instant() : now_utc();
    // duration_cast cuts towards zero: half a second before 1970 gives 0, not -1.
    return ch::duration_cast<ch::seconds>(at.time_since_epoch()).count();
  } catch (const std::exception& e) {
    time_utils_log().error("Error converting to epoch: {}", e.what());
    return std::nullopt;
  }
}

// --- session id ---

std::string detail::make_session_id(const DateTime& when, std::string_view host, std::string_view uuid_text) {
  // STAMP_FORMAT holds an underscore itself, so the stamp fills the first two pieces that
  // parse_session_id later joins again.
  std::string id = when.strftime(STAMP_FORMAT);
  id += '_';
  id += host.substr(0, 20);
  id += '_';
  id += uuid_text.substr(0, 8);
  return id;
}

std::string generate_session_id() {
  try {
    std::string id = detail::make_session_id(ist_now(), host_name(), random_uuid_text());
    time_utils_log().debug("Generated session ID: {}", id);
    return id;
  } catch (const std::exception& e) {
    time_utils_log().error("Failed to generate session ID: {}", e.what());
    // Needs neither the clock nor the host name, either of which may have failed above. The result
    // has a single underscore, so parse_session_id returns nothing for it.
    std::string hex;
    for (char c : random_uuid_text())
      if (c != '-') hex += c;
    return "session_" + hex.substr(0, 12);
  }
}

Json SessionIdParts::to_json() const {
  Json j = Json::object();
  j["timestamp"] = timestamp;
  j["hostname"] = hostname;
  j["uuid"] = uuid ? Json(*uuid) : Json(nullptr);
  return j;
}

// Only the number of pieces is checked, not their content, and empty pieces count.
// "20260311_091502_PC01_3f9c2a1b" gives timestamp 20260311_091502, hostname PC01 and uuid
// 3f9c2a1b.
std::optional<SessionIdParts> parse_session_id(std::string_view id) {
  try {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t pos = id.find('_', start);
      parts.push_back(id.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
      if (pos == std::string_view::npos) break;
      start = pos + 1;
    }
    if (parts.size() < 3) return std::nullopt;
    SessionIdParts out;
    out.timestamp = std::string(parts[0]) + "_" + std::string(parts[1]);
    out.hostname = std::string(parts[2]);
    if (parts.size() > 3) {
      std::string rest(parts[3]);
      for (std::size_t i = 4; i < parts.size(); ++i) rest += "_" + std::string(parts[i]);
      out.uuid = std::move(rest);
    }
    return out;
  } catch (const std::exception& e) {
    time_utils_log().error("Failed to parse session ID: {}", e.what());
    return std::nullopt;
  }
}

// Lists already handed out stay valid, because their holders share ownership.
void detail::reset_holiday_cache(ResetKey) {
  HolidayCache& cache = holiday_cache();
  std::lock_guard lock(cache.mutex);
  cache.list.reset();
  cache.last_read.reset();
}

}  // namespace kestrelvane
