/*
 * Swaps environment variables for the lifetime of an object: the constructors save the old values
 * before writing new ones, and the destructors put them back, unsetting what was unset before.
 */
#include "support/temp_data_dir.h"

#include <cstdlib>
#include <random>

namespace kestrelvane::test {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> read_env(const char* name) {
  // Copied at once, because a later setenv may invalidate getenv's pointer; nullopt keeps an unset
  // variable apart from an empty one.
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void write_env(const std::string& name, const std::optional<std::string>& v) {
  if (v) ::setenv(name.c_str(), v->c_str(), 1);
  else ::unsetenv(name.c_str());
}
}  // namespace

TempDataDir::TempDataDir()
    : old_appdata_(read_env("TRADING_APPDATA")), old_db_(read_env("TRADING_DB_PATH")), old_tmpdir_(read_env("TMPDIR")) {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("kestrel-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root_ / "logs");
  fs::create_directories(root_ / "config");
  fs::create_directories(root_ / "tmp");
  write_env("TRADING_APPDATA", root_.string());
  write_env("TRADING_DB_PATH", db_path().string());
  // What the code under test (or a child it starts) leaves in the temporary
  // folder goes with the rest.
  write_env("TMPDIR", (root_ / "tmp").string());
}

TempDataDir::~TempDataDir() {
  write_env("TRADING_APPDATA", old_appdata_);
  write_env("TRADING_DB_PATH", old_db_);
  write_env("TMPDIR", old_tmpdir_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(read_env(name_.c_str())) {
  // Reads name_ because the parameter has been moved from.
  write_env(name_, value);
}

ScopedEnv::~ScopedEnv() { write_env(name_, old_); }

}  // namespace kestrelvane::test
