// A fresh data folder per test: sets TRADING_APPDATA and TRADING_DB_PATH to a
// temporary folder (with logs/ and config/), and TMPDIR to its tmp/, and
// restores all three afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrelvane::test {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path db_path() const { return root_ / "config" / "trading.db"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_appdata_;
  std::optional<std::string> old_db_;
  std::optional<std::string> old_tmpdir_;
};

// Fixture form: each test gets its own data folder.
class DataDirTest : public ::testing::Test {
 protected:
  TempDataDir data_dir_;
};

// Sets (or, with nullopt, unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kestrelvane::test
