// A holiday calendar for one test: points the application folder
// (KESTREL_RESOURCES) at a temporary folder, starts with an empty holiday cache
// and no holidays.json, and restores everything afterwards.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/temp_data_dir.h"

namespace kestrelvane::test {

class HolidayFile {
 public:
  HolidayFile();
  ~HolidayFile();
  HolidayFile(const HolidayFile&) = delete;
  HolidayFile& operator=(const HolidayFile&) = delete;

  // Writes Config/holidays.json with these dates ("YYYY-MM-DD").
  void set(std::initializer_list<std::string_view> dates);
  // Writes the file's text as given (for malformed files).
  void write_text(const std::string& text);
  void remove();
  std::filesystem::path file() const;
  const std::filesystem::path& folder() const { return data_.path(); }

 private:
  TempDataDir data_;
  ScopedEnv resources_;
};

}  // namespace kestrelvane::test
