#include "Utils/time_utils.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DateTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return DateTime::aware(DateTime::naive(y, m, d, hh, mm, ss).local(), 0s);
}

TEST(IndianTime, LocaliseAndConvert) {
  const DateTime from_naive = ist_localize(DateTime::naive(2026, 3, 11, 9, 15));
  EXPECT_EQ(from_naive.isoformat(), "2026-03-11T09:15:00+05:30");
  EXPECT_EQ(ist_localize(utc(2026, 3, 11, 3, 45)).isoformat(), "2026-03-11T09:15:00+05:30");
  // Localisation follows the zone's rules: 1900 had the local mean time offset.
  EXPECT_EQ(ist_localize(DateTime::naive(1900, 3, 11, 14, 35)).utc_offset(), 5h + 21min + 10s);
  EXPECT_FALSE(to_ist(std::nullopt));
  EXPECT_EQ(to_ist(utc(2026, 3, 11, 3, 45))->isoformat(), "2026-03-11T09:15:00+05:30");

  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 14, 35, 7));
  EXPECT_EQ(ist_now().isoformat(), "2026-03-11T14:35:07+05:30");
  EXPECT_EQ(ist_localize(std::nullopt).isoformat(), "2026-03-11T14:35:07+05:30");
}

TEST(IndianTime, Formats) {
  const DateTime t = DateTime::naive(2026, 3, 11, 14, 35, 7);
  EXPECT_EQ(fmt_display(std::nullopt), "");
  EXPECT_EQ(fmt_display(t), "14:35:07 11/03/26");
  EXPECT_EQ(fmt_display(utc(2026, 3, 11, 9, 5, 7)), "14:35:07 11/03/26");
  EXPECT_EQ(fmt_display(t, true), "11/03/26");
  EXPECT_EQ(fmt_display(t, false, true), "14:35:07");
  EXPECT_EQ(fmt_display(t, true, true), "11/03/26");
  EXPECT_EQ(fmt_iso(std::nullopt), "");
  EXPECT_EQ(fmt_iso(utc(2026, 3, 11, 9, 5, 7)), "2026-03-11T14:35:07");
  EXPECT_EQ(fmt_stamp(t), "20260311_143507");

  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 14, 35, 7));
  EXPECT_EQ(fmt_stamp(), "20260311_143507");
}

TEST(IndianTime, ParseDisplay) {
  struct Case { const char* text; const char* iso; };
  const Case cases[] = {
      {"  14:35:07 11/03/26 \t", "2026-03-11T14:35:07+05:30"},
      {"11/03/26", "2026-03-11T00:00:00+05:30"},
      {"2026-03-11T14:35:07", "2026-03-11T14:35:07+05:30"},
      {"2026-03-11 14:35:07", "2026-03-11T14:35:07+05:30"},
      {"2026-03-11 14:35", "2026-03-11T14:35:00+05:30"},
      {"11-mar 14:35", "1900-03-11T14:35:00+05:21:10"},
      {"01/01/69", "1969-01-01T00:00:00+05:30"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_display(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->isoformat(), c.iso) << c.text;
  }
  for (const char* bad : {"yesterday", "", "31/02/26", "2026-03-11T14:35:07+05:30", "29-Feb 10:00", "11/03/26 x"})
    EXPECT_FALSE(parse_display(bad)) << bad;
}

// A holiday file under a temporary application folder, with a fresh cache.
class HolidayCalendar : public ::testing::Test {
 protected:
  HolidayCalendar() : resources_("KESTREL_RESOURCES", data_.path().string()) {
    test::reset_all_singletons();
    fs::create_directories(data_.path() / "Config");
  }
  ~HolidayCalendar() override { test::reset_all_singletons(); }

  void write(const std::string& text) {
    std::ofstream(data_.path() / "Config" / "holidays.json", std::ios::binary | std::ios::trunc) << text;
  }
  void remove() { fs::remove(data_.path() / "Config" / "holidays.json"); }

  test::TempDataDir data_;
  test::ScopedEnv resources_;
  test::ScopedFakeClock clk_{test::ist_instant(2026, 3, 9, 10, 0)};
};

TEST_F(HolidayCalendar, FileLivesUnderTheApplicationFolder) {
  EXPECT_EQ(holidays_file(), data_.path() / "Config" / "holidays.json");
  EXPECT_EQ(root_dir(), data_.path().parent_path());
}

TEST_F(HolidayCalendar, WithoutFileOnlyWeekendsAndTheFileIsLookedForEveryCall) {
  struct Case { unsigned day; bool holiday; };
  // 7 and 8 March 2026 are a Saturday and a Sunday.
  const Case week[] = {{6, false}, {7, true}, {8, true}, {9, false}, {10, false}, {11, false}};
  for (const auto& c : week) EXPECT_EQ(is_holiday(DateTime::naive(2026, 3, c.day, 12)), c.holiday) << c.day;
  EXPECT_FALSE(is_holiday(std::nullopt));
  EXPECT_TRUE(get_holidays().empty());

  write(R"(["2026-03-10"])");  // appears without any time passing
  EXPECT_EQ(get_holidays(), std::vector<std::string>{"2026-03-10"});
}

TEST_F(HolidayCalendar, ListedDayIsAHolidayAtAnyTime) {
  write(R"(["2026-01-26", "2026-03-10"])");
  for (int hh : {0, 9, 15, 23}) EXPECT_TRUE(is_holiday(DateTime::naive(2026, 3, 10, hh, 59))) << hh;
  // The date as the value stands: 10 March 20:00 UTC is already 11 March in India.
  EXPECT_TRUE(is_holiday(utc(2026, 3, 10, 20, 0)));
  EXPECT_FALSE(is_holiday(DateTime::naive(2026, 3, 11, 9)));
}

TEST_F(HolidayCalendar, EditedFileIsReadAgainOnlyAfterAnHour) {
  write(R"(["2026-03-10"])");
  EXPECT_TRUE(is_holiday(DateTime::naive(2026, 3, 10, 10)));
  write(R"(["2026-03-12"])");
  clk_->advance(3600s);
  EXPECT_TRUE(is_holiday(DateTime::naive(2026, 3, 10, 10)));
  clk_->advance(1s);
  EXPECT_FALSE(is_holiday(DateTime::naive(2026, 3, 10, 10)));
  EXPECT_TRUE(is_holiday(DateTime::naive(2026, 3, 12, 10)));
}

TEST_F(HolidayCalendar, BadFileGivesEmptyListAndIsTriedAgain) {
  write(R"(["2026-03-10"])");
  EXPECT_EQ(get_holidays().size(), 1u);
  clk_->advance(3601s);
  for (const char* bad : {"[\"2026-03-10\"", R"({"2026-03-10": true})"}) {
    write(bad);
    test::LogCapture cap;
    EXPECT_TRUE(get_holidays().empty()) << bad;
    EXPECT_TRUE(cap.contains("[get_holidays] Failed: ")) << bad;
  }
  // No read time was recorded, so the mended file is read at once.
  write(R"(["2026-03-12"])");
  EXPECT_EQ(get_holidays(), std::vector<std::string>{"2026-03-12"});
  // A file that disappears later leaves an empty list, looked for every call.
  clk_->advance(3601s);
  remove();
  EXPECT_TRUE(get_holidays().empty());
  write(R"(["2026-03-13"])");
  EXPECT_EQ(get_holidays(), std::vector<std::string>{"2026-03-13"});
}

TEST_F(HolidayCalendar, MarketClosedForTheDay) {
  write(R"(["2026-03-10"])");
  struct Case { DateTime t; bool closed; };
  const Case cases[] = {
      {DateTime::naive(2026, 3, 11, 9, 0), false},
      {DateTime::naive(2026, 3, 11, 15, 30, 0), false},
      {DateTime::naive(2026, 3, 11, 15, 30, 1), true},
      {DateTime::naive(2026, 3, 11, 23, 59, 59), true},
      {DateTime::naive(2026, 3, 7, 10, 0), true},   // Saturday
      {DateTime::naive(2026, 3, 10, 10, 0), true},  // listed holiday
      {utc(2026, 3, 11, 10, 0, 0), false},          // 15:30:00 in India
      {utc(2026, 3, 11, 10, 0, 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_market_closed_for_the_day(c.t), c.closed) << c.t.isoformat();

  clk_->set(test::ist_instant(2026, 3, 11, 15, 30, 0));
  EXPECT_FALSE(is_market_closed_for_the_day());
  clk_->advance(1s);
  EXPECT_TRUE(is_market_closed_for_the_day());
}

TEST(MarketCalendar, TimeOfDay) {
  const DateTime aware_utc = utc(2026, 3, 11, 20, 1, 2);
  EXPECT_EQ(get_time_of_day(9, 15, 0, aware_utc).isoformat(), "2026-03-11T09:15:00+00:00");
  EXPECT_EQ(get_time_of_day(9, 15, 0, DateTime::naive(2026, 3, 11, 20, 1, 2, 55)).isoformat(),
            "2026-03-11T09:15:00+05:30");
  EXPECT_EQ(get_market_end_time(DateTime::naive(2026, 3, 11, 1)).isoformat(), "2026-03-11T15:30:00+05:30");

  test::LogCapture cap;
  const DateTime naive = DateTime::naive(2026, 3, 11, 20, 1, 2);
  const DateTime unchanged = get_time_of_day(25, 0, 0, naive);
  EXPECT_TRUE(unchanged.is_naive());
  EXPECT_EQ(unchanged.isoformat(), naive.isoformat());
  EXPECT_TRUE(cap.contains("Invalid time values: hours=25, minutes=0, seconds=0: "));

  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 8, 0, 0));
  EXPECT_EQ(get_time_of_day(9, 15, 0).isoformat(), "2026-03-11T09:15:00+05:30");
  EXPECT_EQ(get_time_of_day(9, 60, 0).isoformat(), "2026-03-11T08:00:00+05:30");
}

TEST(MarketCalendar, DateTextAndEpoch) {
  EXPECT_EQ(to_date_str(std::nullopt), "");
  EXPECT_EQ(to_date_str(DateTime::naive(2026, 3, 11, 23, 59)), "2026-03-11");

  const long long expected = std::chrono::duration_cast<std::chrono::seconds>(
                                 test::ist_instant(2026, 3, 11, 9, 15).time_since_epoch())
                                 .count();
  // A naive time is Indian time whatever the machine's zone (the suite runs with TZ=UTC).
  EXPECT_EQ(get_epoch(DateTime::naive(2026, 3, 11, 9, 15, 0, 999999)), expected);
  EXPECT_EQ(get_epoch(utc(2026, 3, 11, 3, 45)), expected);
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 9, 15) + 500ms);
  EXPECT_EQ(get_epoch(), expected);
}

TEST(SessionId, MadeAtAKnownInstantParsesBack) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 9, 15, 2));
  test::LogCapture cap;
  const std::string id = generate_session_id();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(20260311_091502_([^_]{0,20}).*_([0-9a-f]{8}))"))) << id;
  EXPECT_TRUE(cap.contains("Generated session ID: " + id));
  auto parts = parse_session_id(id);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->timestamp, "20260311_091502");
  EXPECT_EQ(parts->hostname, m[1].str());

  EXPECT_EQ(detail::make_session_id(ist_now(), "ABCDEFGHIJKLMNOPQRSTUVWXY", "3f9c2a1b-0000-4000-8000-000000000000"),
            "20260311_091502_ABCDEFGHIJKLMNOPQRST_3f9c2a1b");
}

TEST(SessionId, Parse) {
  auto full = parse_session_id("20260311_091502_PC01_3f9c2a1b");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->to_json().dump(), R"({"timestamp":"20260311_091502","hostname":"PC01","uuid":"3f9c2a1b"})");
  EXPECT_FALSE(parse_session_id("a_b"));
  EXPECT_FALSE(parse_session_id(""));
  auto three = parse_session_id("a_b_c");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->to_json().dump(), R"({"timestamp":"a_b","hostname":"c","uuid":null})");
  auto host_with_underscore = parse_session_id("20260311_091502_MY_PC_3f9c2a1b");
  ASSERT_TRUE(host_with_underscore);
  EXPECT_EQ(host_with_underscore->hostname, "MY");
  EXPECT_EQ(host_with_underscore->uuid, "PC_3f9c2a1b");
}

TEST_F(HolidayCalendar, CacheStressReadersWhileItExpires) {
  write(R"(["2026-03-10", "2026-03-12"])");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!is_holiday(DateTime::naive(2026, 3, 10, 10))) wrong.fetch_add(1);
        if (get_holidays().size() != 2) wrong.fetch_add(1);
      }
    });
  for (int i = 0; i < 200; ++i) clk_->advance(3601s);
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrelvane
