#include "hooks/rthook_appdata.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeHook, MakesTheDataFolderAndSetsBothVariables) {
  test::TempDataDir scratch;  // restores the two variables afterwards
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home / ".Kestrelvane" / "logs");
  std::ofstream(home / ".Kestrelvane" / "logs" / "keep.txt") << "x";
  test::ScopedEnv env("HOME", home.string());

  const fs::path base = rthook_appdata();
  EXPECT_EQ(base, home / ".Kestrelvane");
  EXPECT_TRUE(fs::is_directory(base / "config"));
  EXPECT_TRUE(fs::is_directory(base / "Data"));
  EXPECT_TRUE(fs::exists(base / "logs" / "keep.txt"));  // existing folders are left as they are
  EXPECT_EQ(std::string(std::getenv("TRADING_APPDATA")), base.string());
  EXPECT_EQ(std::string(std::getenv("TRADING_DB_PATH")), (base / "config" / "trading.db").string());
  EXPECT_EQ(user_data_path("logs"), base / "logs");
  EXPECT_EQ(user_data_path(), base);
  // Readable by this user only: logs and settings name the client id and orders.
  for (const fs::path& folder : {base, base / "logs", base / "config", base / "Data"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
}

}  // namespace
}  // namespace kestrelvane
