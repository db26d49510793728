/*
 * Keeps a test's holidays.json in a temporary folder and drops the holiday cache whenever the text
 * is written, so the next lookup reads the new dates.
 */
#include "support/holiday_file.h"

#include <fstream>

#include "Utils/time_utils.h"
#include "support/singletons.h"

namespace kestrelvane::test {

// resources_ takes its value from data_, so data_ must stay declared first.
HolidayFile::HolidayFile() : resources_("KESTREL_RESOURCES", data_.path().string()) {
  std::filesystem::create_directories(data_.path() / "Config");
  detail::reset_holiday_cache(reset_key());
}

HolidayFile::~HolidayFile() { detail::reset_holiday_cache(reset_key()); }

std::filesystem::path HolidayFile::file() const { return data_.path() / "Config" / "holidays.json"; }

void HolidayFile::set(std::initializer_list<std::string_view> dates) {
  std::string text = "[";
  for (std::string_view d : dates) {
    // Longer than "[" means a date is already in; no dates at all gives "[]".
    if (text.size() > 1) text += ", ";
    text += '"';
    text += d;
    text += '"';
  }
  write_text(text + "]");
}

void HolidayFile::write_text(const std::string& text) {
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  // A new file is read on the next call whatever the cache holds.
  detail::reset_holiday_cache(reset_key());
}

void HolidayFile::remove() {
  // With an error code, removing an absent file does not throw.
  std::error_code ec;
  std::filesystem::remove(file(), ec);
}

}  // namespace kestrelvane::test
