#include "db/installation_mark.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "broker/order_tag.h"
#include "db/connector.h"
#include "db/db_installer.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

class InstallationMark : public test::StorageTest {
 protected:
  // A new process on the database TRADING_DB_PATH names: its start-up check.
  static InstallResult start_up() {
    reset_db();
    forget_default_db_path(test::reset_key());
    forget_installation_marks(test::reset_key());
    reset_startup_check();
    return *run_startup_check();
  }
  std::optional<std::string> stored() {
    auto conn = Connection::open(default_db_path());
    const auto row = conn->fetchone("SELECT value FROM app_kv WHERE key = 'installation_mark'");
    if (!row) return std::nullopt;
    return row->at("value").get<std::string>();
  }
  void store_raw(const std::optional<std::string>& value) {
    auto conn = Connection::open(default_db_path());
    conn->execute("DELETE FROM app_kv WHERE key = 'installation_mark'");
    if (value) conn->execute("INSERT INTO app_kv (key, value) VALUES ('installation_mark', ?)", {Json(*value)});
  }
};

// The first start of this version on a database -- a fresh one, or one an
// earlier version placed orders from -- keeps the mark those versions worked
// out, so their orders stay this installation's.
TEST_F(InstallationMark, ADatabaseWithoutOneKeepsTheMarkWorkedOutToday) {
  set_host_name_for_tests("desk", test::reset_key());
  ASSERT_TRUE(run_startup_check()->ok);
  const std::string fresh = installation_mark();
  EXPECT_EQ(fresh, worked_out_installation_mark(db_path()));
  EXPECT_TRUE(is_installation_mark(fresh)) << fresh;
  EXPECT_EQ(stored(), "\"" + fresh + "\"");

  // An earlier version's database: no mark, an order tagged with the one it worked out.
  store_raw(std::nullopt);
  const std::string earlier_tag = "kv" + worked_out_installation_mark(db_path()) + "0123456789ab";
  const InstallResult r = start_up();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(stored(), "\"" + fresh + "\"");
  EXPECT_EQ(client_order_tag_owner(earlier_tag), TagOwner::Ours);
}

// Once kept, neither the machine's name nor the spelling of the data path
// changes the mark.
TEST_F(InstallationMark, ARenamedMachineOrAnotherSpellingOfThePathKeepsIt) {
  set_host_name_for_tests("desk", test::reset_key());
  ASSERT_TRUE(run_startup_check()->ok);
  const std::string mark = installation_mark();
  const std::string tag = new_client_order_tag();
  const fs::path config = fs::path(db_path()).parent_path();
  fs::create_directory_symlink(config, data_dir_.path() / "linked");
  struct Case {
    const char* name;
    std::function<std::string()> respell;  // the database's path in the new process
    bool worked_out_differs;               // whether working it out again would give another mark
  };
  const Case cases[] = {
      {"the machine renamed",
       [&] {
         set_host_name_for_tests("desk-renamed", test::reset_key());
         return db_path();
       },
       true},
      {"the folder through a link", [&] { return (data_dir_.path() / "linked" / "trading.db").string(); }, true},
      {"a '..' segment", [&] { return (config / ".." / "config" / "trading.db").string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_host_name_for_tests("desk", test::reset_key());
    const std::string path = c.respell();
    test::ScopedEnv env("TRADING_DB_PATH", path);
    ASSERT_TRUE(start_up().ok);
    EXPECT_EQ(c.worked_out_differs, worked_out_installation_mark(path) != mark);
    EXPECT_EQ(installation_mark(), mark);
    EXPECT_EQ(client_order_tag_owner(tag), TagOwner::Ours);
  }
}

// A stored mark no tag can carry is told as an error and replaced by the
// one worked out today; a bare one (as a plain settings write stores text)
// is taken as it is.
TEST_F(InstallationMark, AMalformedStoredMarkIsToldAndReplaced) {
  set_host_name_for_tests("desk", test::reset_key());
  ASSERT_TRUE(run_startup_check()->ok);
  const std::string worked_out = worked_out_installation_mark(db_path());
  const struct {
    const char* raw;
    std::optional<std::string> taken;  // nothing: malformed
  } cases[] = {
      {"\"AB12\"", std::nullopt}, {"\"ab1\"", std::nullopt}, {"\"ab123\"", std::nullopt},
      {"\"zz12\"", std::nullopt}, {"\"\"", std::nullopt},    {"", std::nullopt},
      {"null", std::nullopt},     {"0a1b", "0a1b"},          {"\"0a1b\"", "0a1b"},
      {"1234", "1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    store_raw(std::string(c.raw));
    test::LogCapture logs;
    const InstallResult r = start_up();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(installation_mark(), c.taken.value_or(worked_out));
    if (c.taken) {
      EXPECT_TRUE(r.warnings.empty());
      EXPECT_EQ(logs.messages(LogLevel::Error).size(), 0u);
      continue;
    }
    EXPECT_EQ(stored(), "\"" + worked_out + "\"");
    EXPECT_EQ(logs.count("is not 4 lower-case hex digits: replaced by " + worked_out), 1u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("was malformed: replaced by " + worked_out), std::string::npos) << r.warnings[0];
  }
}

// The database refuses the mark's write at the start: tags carry the mark
// worked out then, which is stored once the database takes writes -- that
// same mark, even if the machine was renamed meanwhile.
TEST_F(InstallationMark, ARefusedWriteStillGivesOneMarkAndStoresItLater) {
  test::ScopedFakeClock clock(test::ist_instant(2025, 3, 17, 10, 0, 0));
  set_host_name_for_tests("desk", test::reset_key());
  ASSERT_TRUE(run_startup_check()->ok);
  store_raw(std::nullopt);
  refuse_writes(true, test::reset_key());
  const InstallResult r = start_up();
  EXPECT_TRUE(std::any_of(r.warnings.begin(), r.warnings.end(), [](const std::string& w) {
    return w.find("The installation mark") != w.npos && w.find("could not be stored") != w.npos;
  })) << r.summary();
  const std::string mark = installation_mark();
  EXPECT_EQ(mark, worked_out_installation_mark(db_path()));
  EXPECT_EQ(stored(), std::nullopt);

  set_host_name_for_tests("desk-renamed", test::reset_key());
  refuse_writes(false, test::reset_key());
  EXPECT_EQ(installation_mark(), mark);
  EXPECT_EQ(stored(), std::nullopt) << "not offered again on every tag";
  clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(installation_mark(), mark);
  EXPECT_EQ(stored(), "\"" + mark + "\"") << "the mark handed out, not one worked out again";
}

// Each database keeps its own mark; one read is remembered for the process.
TEST_F(InstallationMark, EachDatabaseHasItsOwnMarkReadOnce) {
  set_host_name_for_tests("desk", test::reset_key());
  ASSERT_TRUE(run_startup_check()->ok);
  store_raw("\"aaaa\"");
  ASSERT_TRUE(start_up().ok);
  const std::string other = (data_dir_.path() / "second" / "trading.db").string();
  {
    test::ScopedEnv env("TRADING_DB_PATH", other);
    ASSERT_TRUE(start_up().ok);
    store_raw("\"bbbb\"");
    forget_installation_marks(test::reset_key());
    EXPECT_EQ(installation_mark(), "bbbb") << "read from the database when the start-up check did not";
  }
  reset_db();
  forget_default_db_path(test::reset_key());
  EXPECT_EQ(installation_mark(), "aaaa");
  store_raw("\"cccc\"");
  EXPECT_EQ(installation_mark(), "aaaa") << "read once for the process";
}

}  // namespace
}  // namespace kestrelvane
