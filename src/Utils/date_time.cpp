/*
 * Converts between calendar text, wall-clock readings and instants. A value is a wall-clock
 * reading plus an optional UTC offset; the calendar getters derive their parts from that reading,
 * and instant() subtracts the offset. Parsing runs either through the Matcher, which backtracks
 * over a format, or through parse_iso, which reads fixed positions. Both check the date and time
 * before make_wall builds the reading, and both share parse_offset. Bad text gives an empty
 * result, while naive() and with_time() throw on bad numbers.
 */
#include "Utils/date_time.h"

#include <array>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "Utils/text.h"
#include "Utils/time_utils.h"

namespace kestrelvane {

namespace ch = std::chrono;

namespace {

constexpr std::array<std::string_view, 12> MONTH_NAMES{"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};
// Indexed by std::chrono::weekday::c_encoding() (Sunday = 0).
constexpr std::array<std::string_view, 7> DAY_NAMES{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

bool valid_date(int y, unsigned m, unsigned d) {
  if (y < 1 || y > 9999) return false;
  // ok() knows the month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  return ch::year_month_day(ch::year(y), ch::month(m), ch::day(d)).ok();
}

bool valid_time(int h, int mi, int s, int us) {
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59 && us >= 0 && us <= 999999;
}

// Callers validate the parts first. Nothing is rejected here: hour 24 would just roll into the
// next day.
DateTime::LocalTime make_wall(int y, unsigned m, unsigned d, int h, int mi, int s, int us) {
  ch::local_days day{ch::year_month_day(ch::year(y), ch::month(m), ch::day(d))};
  return day + ch::hours(h) + ch::minutes(mi) + ch::seconds(s) + ch::microseconds(us);
}

std::string offset_text(ch::seconds off, bool colon) {
  long long total = off.count();
  char sign = total < 0 ? '-' : '+';
  // The sign is taken off first so that the divisions work on a positive number: -19800 seconds
  // gives '-', 5 and 30, hence "-05:30".
  if (total < 0) total = -total;
  long long hh = total / 3600, mm = total / 60 % 60, ss = total % 60;
  std::string out = fmt::format("{}{:02}{}{:02}", sign, hh, colon ? ":" : "", mm);
  if (ss != 0) out += fmt::format("{}{:02}", colon ? ":" : "", ss);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
  // char above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- strptime: a small backtracking matcher ---

struct Fields {
  // What has been matched so far, starting from the defaults. It is copied for each attempt, so an
  // abandoned branch leaves nothing behind.
  int year = 1900;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micro = 0;
  // Kept apart from `hour` because %p may come before or after %I; strptime() combines the two
  // once the whole text has matched.
  int hour12 = -1;  // %I seen
  int pm = -1;      // %p seen: 0 AM, 1 PM
  std::optional<ch::seconds> offset;
};

// `fi` and `ti` are the positions in format and text. match() walks over blanks and literals
// itself and hands each directive to directive(), which tries a reading and calls match() again
// for the rest. A false result sends control back to try the next reading, and `out` is written
// only once both strings are used up.
struct Matcher {
  std::string_view text;
  std::string_view format;

  bool match(std::size_t fi, std::size_t ti, Fields f, Fields& out) const {
    while (fi < format.size()) {
      char c = format[fi];
      if (is_blank(c)) {
        while (fi < format.size() && is_blank(format[fi])) ++fi;
        // A run of blanks in the format, however long, needs at least one blank in the text and
        // takes all that are there.
        std::size_t n = 0;
        while (ti + n < text.size() && is_blank(text[ti + n])) ++n;
        if (n == 0) return false;
        ti += n;
        continue;
      }
      if (c != '%') {
        // Literals ignore letter case, so a 'T' in the format also accepts 't'.
        if (ti >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[ti])) != std::tolower(static_cast<unsigned char>(c)))
          return false;
        ++fi;
        ++ti;
        continue;
      }
      // A lone '%' at the end of the format matches nothing.
      if (fi + 1 >= format.size()) return false;
      return directive(format[fi + 1], fi + 2, ti, f, out);
    }
    // Text left over after the format is a mismatch, which also makes an earlier number try a
    // shorter run.
    if (ti != text.size()) return false;
    out = f;
    return true;
  }

  // Numbers: the longest run first, shorter ones on backtracking.
  template <typename Set>
  bool number(std::size_t min_digits, std::size_t max_digits, long lo, long hi, std::size_t fi, std::size_t ti,
              const Fields& f, Fields& out, Set set) const {
    std::size_t avail = 0;
    while (avail < max_digits && ti + avail < text.size() && is_digit(text[ti + avail])) ++avail;
    // With "%H%M" and "930", 93 is out of range for the hour, so it takes 9 and the minute 30.
    // With "12" the hour first takes both digits, the minute finds none, and the retry gives
    // 01:02. The n > 0 test keeps the unsigned counter from wrapping below zero.
    for (std::size_t n = avail; n >= min_digits && n > 0; --n) {
      long v = 0;
      for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[ti + i] - '0');
      if (v < lo || v > hi) continue;
      Fields g = f;
      set(g, v, n);
      if (match(fi, ti + n, g, out)) return true;
    }
    return false;
  }

  template <std::size_t N, typename Set>
  bool name(const std::array<std::string_view, N>& names, std::size_t len, std::size_t fi, std::size_t ti,
            const Fields& f, Fields& out, Set set) const {
    for (std::size_t i = 0; i < N; ++i) {
      // A `len` of 0 compares the full name, otherwise only its first `len` letters.
      std::string_view n = len == 0 ? names[i] : names[i].substr(0, len);
      if (ti + n.size() <= text.size() && iequals(text.substr(ti, n.size()), n)) {
        Fields g = f;
        set(g, static_cast<long>(i));
        if (match(fi, ti + n.size(), g, out)) return true;
      }
    }
    return false;
  }

  bool directive(char d, std::size_t fi, std::size_t ti, const Fields& f, Fields& out) const {
    switch (d) {
      // Exactly four digits, so a year next to other digits, as in "%Y%m%d", splits in one way
      // only.
      case 'Y': return number(4, 4, 0, 9999, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.year = int(v); });
      case 'y':
        return number(2, 2, 0, 99, fi, ti, f, out,
                      [](Fields& g, long v, std::size_t) { g.year = int(v <= 68 ? 2000 + v : 1900 + v); });
      case 'm': return number(1, 2, 1, 12, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.month = unsigned(v); });
      case 'd': return number(1, 2, 1, 31, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.day = unsigned(v); });
      case 'H': return number(1, 2, 0, 23, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.hour = int(v); });
      case 'I': return number(1, 2, 1, 12, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.hour12 = int(v); });
      case 'M': return number(1, 2, 0, 59, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.minute = int(v); });
      // 60 and 61 match here but are turned down by valid_time() at the end of strptime().
      case 'S': return number(1, 2, 0, 61, fi, ti, f, out, [](Fields& g, long v, std::size_t) { g.second = int(v); });
      case 'f':
        return number(1, 6, 0, 999999, fi, ti, f, out, [](Fields& g, long v, std::size_t n) {
          // Scales the digits read to microseconds: "5" becomes 500000 and "123" becomes 123000.
          for (std::size_t i = n; i < 6; ++i) v *= 10;
          g.micro = int(v);
        });
      case 'b':
      case 'h':
        return name(MONTH_NAMES, 3, fi, ti, f, out, [](Fields& g, long i) { g.month = unsigned(i + 1); });
      case 'B': return name(MONTH_NAMES, 0, fi, ti, f, out, [](Fields& g, long i) { g.month = unsigned(i + 1); });
      // The weekday must be a known English name, but nothing is stored, so it is not compared
      // with the date.
      case 'a': return name(DAY_NAMES, 3, fi, ti, f, out, [](Fields&, long) {});
      case 'A': return name(DAY_NAMES, 0, fi, ti, f, out, [](Fields&, long) {});
      case 'p': {
        static constexpr std::array<std::string_view, 2> AMPM{"AM", "PM"};
        return name(AMPM, 0, fi, ti, f, out, [](Fields& g, long i) { g.pm = int(i); });
      }
      case 'z': {
        // Only a capital 'Z' is taken here, whereas parse_iso() accepts either case.
        if (ti < text.size() && text[ti] == 'Z') {
          Fields g = f;
          g.offset = ch::seconds(0);
          return match(fi, ti + 1, g, out);
        }
        std::size_t used = 0;
        auto off = parse_offset(text.substr(ti), used);
        if (!off) return false;
        Fields g = f;
        g.offset = *off;
        // Matching goes on after the characters the offset took, five or six depending on the
        // colon.
        return match(fi, ti + used, g, out);
      }
      case '%':
        if (ti < text.size() && text[ti] == '%') return match(fi, ti + 1, f, out);
        return false;
      default:
        return false;
    }
  }

 public:
  // "+05:30", "+0530", "-04:00"; sets `used` to the characters read.
  static std::optional<ch::seconds> parse_offset(std::string_view s, std::size_t& used) {
    // Five characters is the shortest form, "+0530", so s[1] to s[4] can be read without further
    // checks.
    if (s.size() < 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    if (!is_digit(s[1]) || !is_digit(s[2])) return std::nullopt;
    std::size_t i = 3;
    if (s[i] == ':') ++i;
    // The colon moves the minutes along by one, so the length is tested again: "+05:3" has five
    // characters but fails here.
    if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return std::nullopt;
    int hh = (s[1] - '0') * 10 + (s[2] - '0');
    int mm = (s[i] - '0') * 10 + (s[i + 1] - '0');
    if (hh > 23 || mm > 59) return std::nullopt;
    used = i + 2;
    ch::seconds off = ch::hours(hh) + ch::minutes(mm);
    // The sign covers hours and minutes together: "-04:30" is minus four and a half hours.
    return s[0] == '-' ? -off : off;
  }
};

}  // namespace

DateTime DateTime::naive(int year, unsigned month, unsigned day, int hour, int minute, int second, int microsecond) {
  // Must pass before make_wall(), which takes the parts as they are.
  if (!valid_date(year, month, day))
    throw std::invalid_argument(fmt::format("day is out of range for month: {:04}-{:02}-{:02}", year, month, day));
  if (!valid_time(hour, minute, second, microsecond))
    throw std::invalid_argument(
        fmt::format("time out of range: {:02}:{:02}:{:02}.{:06}", hour, minute, second, microsecond));
  return DateTime(make_wall(year, month, day, hour, minute, second, microsecond), std::nullopt);
}

DateTime DateTime::from_instant(Instant t, ch::seconds offset) {
  // Adding the offset turns UTC into the local reading: 09:05 UTC at +05:30 reads 14:35.
  return DateTime(LocalTime(t.time_since_epoch() + offset), offset);
}

ch::year_month_day DateTime::date() const { return ch::year_month_day(ch::floor<ch::days>(wall_)); }
ch::weekday DateTime::weekday() const { return ch::weekday(ch::floor<ch::days>(wall_)); }
int DateTime::year() const { return int(date().year()); }
unsigned DateTime::month() const { return unsigned(date().month()); }
unsigned DateTime::day() const { return unsigned(date().day()); }

namespace {
// floor, not duration_cast, so readings before 1970 work too: one hour before the epoch belongs to
// 31 December 1969 and gives 23:00, not a negative time.
ch::microseconds time_of_day(DateTime::LocalTime wall) { return wall - ch::floor<ch::days>(wall); }
}  // namespace

int DateTime::hour() const { return int(ch::duration_cast<ch::hours>(time_of_day(wall_)).count()); }
int DateTime::minute() const { return int(ch::duration_cast<ch::minutes>(time_of_day(wall_)).count() % 60); }
int DateTime::second() const { return int(ch::duration_cast<ch::seconds>(time_of_day(wall_)).count() % 60); }
int DateTime::microsecond() const { return int(time_of_day(wall_).count() % 1000000); }

Instant DateTime::instant() const {
  // An aware value uses its own offset; a naive one has to look up the Indian offset for its
  // wall-clock reading.
  ch::seconds off = offset_ ? *offset_ : ist_offset_at_local(wall_);
  return Instant(wall_.time_since_epoch() - off);
}

DateTime DateTime::with_time(int hour, int minute, int second, int microsecond) const {
  if (!valid_time(hour, minute, second, microsecond))
    throw std::invalid_argument(
        fmt::format("time out of range: {:02}:{:02}:{:02}.{:06}", hour, minute, second, microsecond));
  // Drops the whole old time of day, microseconds included, before the new one is added.
  ch::local_days day = ch::floor<ch::days>(wall_);
  return DateTime(day + ch::hours(hour) + ch::minutes(minute) + ch::seconds(second) + ch::microseconds(microsecond),
                  offset_);
}

std::string DateTime::strftime(std::string_view format) const {
  const ch::year_month_day ymd = date();
  const int y = int(ymd.year());
  const unsigned m = unsigned(ymd.month()), d = unsigned(ymd.day());
  const int h = hour();
  std::string out;
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' with nothing after it is written as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char dch = format[++i];
    switch (dch) {
      case 'Y': fmt::format_to(std::back_inserter(out), "{:04}", y); break;
      case 'y': fmt::format_to(std::back_inserter(out), "{:02}", y % 100); break;
      case 'm': fmt::format_to(std::back_inserter(out), "{:02}", m); break;
      case 'd': fmt::format_to(std::back_inserter(out), "{:02}", d); break;
      case 'H': fmt::format_to(std::back_inserter(out), "{:02}", h); break;
      // Hours 0 and 12 both print as 12, and 13 prints as 01.
      case 'I': fmt::format_to(std::back_inserter(out), "{:02}", h % 12 == 0 ? 12 : h % 12); break;
      case 'p': out += h < 12 ? "AM" : "PM"; break;
      case 'M': fmt::format_to(std::back_inserter(out), "{:02}", minute()); break;
      case 'S': fmt::format_to(std::back_inserter(out), "{:02}", second()); break;
      case 'f': fmt::format_to(std::back_inserter(out), "{:06}", microsecond()); break;
      // The date comes from a day count, so the month is 1 to 12 and the index stays inside the
      // table.
      case 'b': case 'h': out += MONTH_NAMES[m - 1].substr(0, 3); break;
      case 'B': out += MONTH_NAMES[m - 1]; break;
      case 'a': out += DAY_NAMES[weekday().c_encoding()].substr(0, 3); break;
      case 'A': out += DAY_NAMES[weekday().c_encoding()]; break;
      case 'j': {
        ch::local_days jan1{ch::year_month_day(ymd.year(), ch::January, ch::day(1))};
        // 1 January is zero days after itself, hence the + 1 that makes it 001.
        fmt::format_to(std::back_inserter(out), "{:03}", (ch::floor<ch::days>(wall_) - jan1).count() + 1);
        break;
      }
      case 'z': if (offset_) out += offset_text(*offset_, false); break;
      case 'Z':
        if (offset_) {
          // Decided by the offset alone, so any value at +05:30 prints as IST.
          if (*offset_ == ch::hours(5) + ch::minutes(30)) out += "IST";
          else if (offset_->count() == 0) out += "UTC";
          else out += "UTC" + offset_text(*offset_, true);
        }
        break;
      case '%': out += '%'; break;
      default: out += '%'; out += dch; break;
    }
  }
  return out;
}

std::string DateTime::isoformat(char sep) const {
  std::string out = strftime("%Y-%m-%d");
  out += sep;
  out += strftime("%H:%M:%S");
  if (microsecond() != 0) out += fmt::format(".{:06}", microsecond());
  // Written with a colon, unlike strftime's %z, which gives "+0530".
  if (offset_) out += offset_text(*offset_, true);
  return out;
}

std::optional<DateTime> DateTime::strptime(std::string_view text, std::string_view format) {
  Matcher matcher{text, format};
  Fields f;
  if (!matcher.match(0, 0, Fields{}, f)) return std::nullopt;
  if (f.hour12 >= 0) f.hour = f.hour12 % 12 + (f.pm == 1 ? 12 : 0);
  // The matcher checks each number by itself; a day that its month lacks, such as 31 April, is
  // caught only here.
  if (!valid_date(f.year, f.month, f.day) || !valid_time(f.hour, f.minute, f.second, f.micro)) return std::nullopt;
  return DateTime(make_wall(f.year, f.month, f.day, f.hour, f.minute, f.second, f.micro), f.offset);
}

std::optional<DateTime> DateTime::parse_iso(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    // Positions past the end give no value, so callers can ask for digits before checking the
    // length.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(s[pos + i])) return std::nullopt;
      v = v * 10 + (s[pos + i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  // The digit tests come first on purpose: once the day at positions 8 and 9 has been read, s[4]
  // and s[7] are known to exist.
  if (!y || !mo || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
  int h = 0, mi = 0, sec = 0, us = 0;
  std::optional<ch::seconds> off;
  std::size_t i = 10;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
    auto hh = digits(i + 1, 2), mm = digits(i + 4, 2);
    if (!hh || !mm || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    h = *hh;
    mi = *mm;
    // Skips the separator and HH:MM, going from index 10 to 16, where seconds, an offset or the
    // end may follow.
    i += 6;
    if (i < s.size() && s[i] == ':') {
      auto ss = digits(i + 1, 2);
      if (!ss) return std::nullopt;
      sec = *ss;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        std::size_t n = 0;
        ++i;
        while (i < s.size() && is_digit(s[i])) {
          // Digits beyond the sixth are read but dropped, not rounded: ".1234567" gives 123456.
          if (n < 6) us = us * 10 + (s[i] - '0');
          ++n;
          ++i;
        }
        if (n == 0) return std::nullopt;
        // Fills a short fraction up to six places, so ".5" gives 500000.
        for (; n < 6; ++n) us *= 10;
      }
    }
    // Tested outside the seconds block, so an offset may directly follow the minutes, as in
    // "14:35+05:30".
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        off = ch::seconds(0);
        ++i;
      } else {
        std::size_t used = 0;
        off = Matcher::parse_offset(s.substr(i), used);
        if (!off) return std::nullopt;
        i += used;
      }
    }
    // Anything left over, even a trailing blank, makes the whole text invalid.
    if (i != s.size()) return std::nullopt;
  }
  if (!valid_date(*y, unsigned(*mo), unsigned(*d)) || !valid_time(h, mi, sec, us)) return std::nullopt;
  return DateTime(make_wall(*y, unsigned(*mo), unsigned(*d), h, mi, sec, us), off);
}

}  // namespace kestrelvane
