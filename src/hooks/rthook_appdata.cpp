/*
 * Settles where the program keeps its per-user files and where it finds its own. rthook_appdata()
 * creates the folders and publishes the base through the environment, which user_data_path() reads
 * on each call. Until it has run, an unset TRADING_APPDATA sends those paths to the program's
 * folder.
 */
#include "hooks/rthook_appdata.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace kestrelvane {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset. The last resort, the current folder, comes back empty on failure
// and does not throw.
fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  std::error_code ec;
  return fs::current_path(ec);
}

}  // namespace

fs::path default_appdata_folder() {
#ifdef _WIN32
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return fs::path(appdata) / "Kestrelvane";
  return home_folder() / "Kestrelvane";
#else
  return home_folder() / ".Kestrelvane";
#endif
}

fs::path rthook_appdata() {
  fs::path base = default_appdata_folder();
  // The base is listed itself so that it too gets the owner-only mode, which is also applied to
  // folders that already existed.
  for (const fs::path& folder : {base, base / "logs", base / "config", base / "Data"}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) std::fprintf(stderr, "Could not create %s: %s\n", folder.c_str(), ec.message().c_str());
    // Logs and settings name the client id and orders: for this user only.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  ::setenv("TRADING_APPDATA", base.c_str(), 1);
  ::setenv("TRADING_DB_PATH", appdata_database(base).c_str(), 1);
  return base;
}

fs::path appdata_database(const fs::path& folder) { return folder / "config" / "trading.db"; }

// A failed lookup is remembered too, but the current folder is then asked for afresh on each call.
fs::path program_folder() {
  // The program's own file stays where it started; resolved once, as the
  // holiday check asks on every bar of a replay.
  static const std::optional<fs::path> folder = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }();
  if (folder) return *folder;
  std::error_code ec;
  return fs::current_path(ec);
}

// An absolute `relative` replaces the base, as path's / operator does.
fs::path user_data_path(const fs::path& relative) {
  fs::path base;
  if (const char* env = std::getenv("TRADING_APPDATA"); env && *env) base = env;
  else base = program_folder();
  // Joining an empty path would leave a trailing separator.
  return relative.empty() ? base : base / relative;
}

fs::path resource_path(const fs::path& relative) {
  if (const char* env = std::getenv("KESTREL_RESOURCES"); env && *env) return fs::path(env) / relative;
  return program_folder() / relative;
}

}  // namespace kestrelvane
