#include "db/storage_time.h"

#include <fmt/format.h>

namespace kestrelvane::storage_time {

namespace {
constexpr auto kIstOffset = std::chrono::hours(5) + std::chrono::minutes(30);
}

std::string stamp(Instant at) {
  using namespace std::chrono;
  const auto local = floor<seconds>(at + kIstOffset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string date(int days_offset, Instant at) {
  using namespace std::chrono;
  const auto day = floor<days>(at + kIstOffset) + days(days_offset);
  const year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace kestrelvane::storage_time
