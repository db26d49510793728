/*
 * Checks a date and time type that is either naive, with no offset, or aware, with one. Both kinds
 * compare by the instant they stand for, so the tests set them side by side. Parsing is checked by
 * a round trip: text goes in, and isoformat() of the result is compared with the expected form,
 * which also shows whether an offset was read. Text that does not parse gives an empty result,
 * while naive() throws on fields out of range.
 */
#include "Utils/date_time.h"

#include <gtest/gtest.h>

#include "Utils/time_utils.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

TEST(DateTime, NaiveAndAwareStandForTheSameMoment) {
  const DateTime naive = DateTime::naive(2026, 3, 11, 9, 15);
  // A naive time counts as Indian time, 5:30 ahead of UTC, so 09:15 naive and 03:45 at offset zero
  // are one instant.
  const DateTime utc = DateTime::aware(DateTime::naive(2026, 3, 11, 3, 45).local(), 0s);
  EXPECT_TRUE(naive.is_naive());
  EXPECT_TRUE(utc.is_aware());
  EXPECT_EQ(naive.instant(), utc.instant());
  EXPECT_EQ(naive, utc);
  EXPECT_LT(naive, naive + 1us);
  EXPECT_EQ((naive + 90min) - naive, 90min);
  EXPECT_THROW(DateTime::naive(2026, 2, 30), std::invalid_argument);
  EXPECT_THROW(DateTime::naive(2026, 3, 11, 24), std::invalid_argument);
}

TEST(DateTime, TextForms) {
  const DateTime t = DateTime::aware(DateTime::naive(2026, 3, 1, 14, 5, 7, 120).local(), 5h + 30min);
  EXPECT_EQ(t.strftime("%Y-%m-%d %H:%M:%S.%f %z %Z"), "2026-03-01 14:05:07.000120 +0530 IST");
  // %j is the day of the year in three digits: 31 + 28 + 1 = 060 for 1 March 2026.
  EXPECT_EQ(t.strftime("%d-%b-%y %a %A %B %I%p %j %%"), "01-Mar-26 Sun Sunday March 02PM 060 %");
  EXPECT_EQ(t.isoformat(), "2026-03-01T14:05:07.000120+05:30");
  EXPECT_EQ(DateTime::naive(2026, 3, 1, 0, 0, 0).isoformat(' '), "2026-03-01 00:00:00");
  EXPECT_EQ(DateTime::naive(2026, 3, 1).strftime("%z%Z"), "");
}

TEST(DateTime, Strptime) {
  struct Case { const char* text; const char* format; const char* iso; };
  // Two-digit years split at 69: 69 gives 1969 and 68 gives 2068. A format without a year yields
  // 1900, and 12 AM is hour 0.
  const Case cases[] = {
      {"11/03/26", "%d/%m/%y", "2026-03-11T00:00:00"},
      {"1/3/26", "%d/%m/%y", "2026-03-01T00:00:00"},
      {"11/03/69", "%d/%m/%y", "1969-03-11T00:00:00"},
      {"11/03/68", "%d/%m/%y", "2068-03-11T00:00:00"},
      {"11-MAR 14:35", "%d-%b %H:%M", "1900-03-11T14:35:00"},
      {"11 March 2026  02:05 pm", "%d %B %Y %I:%M %p", "2026-03-11T14:05:00"},
      {"2026-03-11 12:00:00 AM", "%Y-%m-%d %I:%M:%S %p", "2026-03-11T00:00:00"},
      {"2026-03-11T09:15:00.5+0530", "%Y-%m-%dT%H:%M:%S.%f%z", "2026-03-11T09:15:00.500000+05:30"},
      {"2026-03-11 09:15:00Z", "%Y-%m-%d %H:%M:%S%z", "2026-03-11T09:15:00+00:00"},
      {"20260311", "%Y%m%d", "2026-03-11T00:00:00"},
  };
  for (const auto& c : cases) {
    auto parsed = DateTime::strptime(c.text, c.format);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->isoformat(), c.iso) << c.text;
  }
  // The whole text must be used up: %y takes two digits, so 2026 leaves 26 over, and a trailing
  // space fails too.
  const std::pair<const char*, const char*> rejected[] = {
      {"31/02/26", "%d/%m/%y"}, {"11/03/2026", "%d/%m/%y"}, {"11/03/26 ", "%d/%m/%y"},
      {"25:00", "%H:%M"},       {"11-Mrz 14:35", "%d-%b %H:%M"}, {"", "%d"},
      {"2026-03-11 09:15:60", "%Y-%m-%d %H:%M:%S"},
  };
  for (const auto& [text, format] : rejected) EXPECT_FALSE(DateTime::strptime(text, format)) << text;
}

TEST(DateTime, ParseIso) {
  struct Case { const char* text; const char* iso; };
  // Digits past the microsecond are cut, not rounded: .123456789 gives .123456, where rounding
  // would give .123457.
  const Case cases[] = {
      {"2026-03-11T09:15:00.123456+05:30", "2026-03-11T09:15:00.123456+05:30"},
      {"2026-03-11T09:15:00+05:30", "2026-03-11T09:15:00+05:30"},
      {"2026-03-11 09:15:00", "2026-03-11T09:15:00"},
      {"2026-03-11T09:15", "2026-03-11T09:15:00"},
      {"2026-03-11T03:45:00Z", "2026-03-11T03:45:00+00:00"},
      {"2026-03-11T09:15:00.5-0400", "2026-03-11T09:15:00.500000-04:00"},
      {"2026-03-11T09:15:00.123456789", "2026-03-11T09:15:00.123456"},
      {"2026-03-11", "2026-03-11T00:00:00"},
  };
  for (const auto& c : cases) {
    auto parsed = DateTime::parse_iso(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->isoformat(), c.iso) << c.text;
  }
  for (const char* bad : {"", "2026-3-11", "2026-03-11T", "2026-03-11T09:15:00+5", "2026-02-30", "11/03/26",
                          "2026-03-11T09:15:00 junk", "2026-03-11T24:00"})
    EXPECT_FALSE(DateTime::parse_iso(bad)) << bad;
}

}  // namespace
}  // namespace kestrelvane
