/*
 * Converts between epoch counts, Indian wall-clock text and Instant values for ticks. Writing goes
 * from epoch seconds through write_ist_text into a string the tick keeps, and write_tick_time sets
 * that text and the instant from the same count, so the two agree. Reading a count back refuses
 * one outside a shared limit before an Instant is built, whether it came as text or as a double.
 */
#include "broker/feed_time.h"

#include <charconv>
#include <chrono>

#include "Utils/bar_grid.h"
#include "Utils/date_time.h"
#include "Utils/value.h"

namespace kestrelvane {

namespace {

// Fills from the right, so short values get leading zeros (7 in width 2 gives "07") and digits
// beyond the width are dropped; returns the place for the next character.
char* put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

void clear_tick_numbers(NormalizedTick& tick) {
  tick.bid.reset();
  tick.ask.reset();
  tick.volume.reset();
  tick.oi.reset();
  tick.open.reset();
  tick.high.reset();
  tick.low.reset();
  tick.close.reset();
  tick.sequence.reset();
  tick.ltq.reset();
}

void write_ist_text(std::string& out, std::int64_t epoch_seconds, FeedTimeText form) {
  using namespace std::chrono;
  // The offset is added before the split into day and time, so the date turns at Indian midnight:
  // 1742185800 is 04:30 UTC on 2025-03-17 and comes out as 10:00:00.
  const sys_seconds t{seconds(epoch_seconds) + IST_OFFSET};
  // floor, unlike truncation, keeps the time of day from going negative for times before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char buf[32];
  char* at = buf;
  at = put_digits(at, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(ymd.day()), 2);
  *at++ = form == FeedTimeText::iso_with_offset ? 'T' : ' ';
  at = put_digits(at, static_cast<unsigned>(hms.hours().count()), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<unsigned>(hms.minutes().count()), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<unsigned>(hms.seconds().count()), 2);
  if (form == FeedTimeText::iso_with_offset) {
    for (char c : std::string_view("+05:30")) *at++ = c;
  }
  out.assign(buf, static_cast<std::size_t>(at - buf));
}

void write_tick_time(NormalizedTick& tick, std::optional<std::int64_t> epoch_seconds, FeedTimeText form) {
  if (!epoch_seconds) {
    tick.timestamp.clear();
    tick.time.reset();
    return;
  }
  write_ist_text(tick.timestamp, *epoch_seconds, form);
  tick.time = Instant(std::chrono::seconds(*epoch_seconds));
}

std::optional<Instant> iso_tick_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto dt = DateTime::parse_iso(text)) return dt->instant();
  return std::nullopt;
}

namespace {

// A whole number written as digits only, of at most `limit` in size: beyond a
// few thousand years the instant's microsecond count would overflow.
std::optional<long long> epoch_count(std::string_view text, long long limit) {
  long long n = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, hence the stop != end test: "12x" and
  // "+5" give nothing, while "-5" is read.
  auto [stop, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || stop != end || n > limit || n < -limit) return std::nullopt;
  return n;
}

constexpr long long MAX_EPOCH_SECONDS = 100'000'000'000LL;

}  // namespace

std::optional<Instant> epoch_ms_tick_time(std::string_view text) {
  // The same span as for seconds, scaled to 10^14, which long long still holds.
  const auto ms = epoch_count(text, MAX_EPOCH_SECONDS * 1000);
  if (!ms) return std::nullopt;
  return Instant(std::chrono::milliseconds(*ms));
}

std::optional<Instant> epoch_s_tick_time(std::string_view text) {
  const auto s = epoch_count(text, MAX_EPOCH_SECONDS);
  if (!s) return std::nullopt;
  return Instant(std::chrono::seconds(*s));
}

std::optional<Instant> epoch_s_time(double seconds) {
  const auto s = checked_whole(seconds);
  if (!s || *s > MAX_EPOCH_SECONDS || *s < -MAX_EPOCH_SECONDS) return std::nullopt;
  return Instant(std::chrono::seconds(*s));
}

std::optional<Instant> epoch_ms_time(double milliseconds) {
  const auto ms = checked_whole(milliseconds);
  if (!ms || *ms > MAX_EPOCH_SECONDS * 1000 || *ms < -MAX_EPOCH_SECONDS * 1000) return std::nullopt;
  return Instant(std::chrono::milliseconds(*ms));
}

}  // namespace kestrelvane
