/*
 * Runs the database installer against files in many states: absent, empty, current, laid out by an
 * earlier version, damaged, or impossible to open. Each test prepares a file through a direct
 * Connection, runs the installer, and then checks both the returned InstallResult and the file
 * itself through a fresh connection. The setup connection is closed before the run, so the
 * installer meets the file as a new process would. The later tests cover the startup check, which
 * keeps one result per process until it is reset, and the separate check program with its exit
 * codes.
 */
#include "db/db_installer.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/installation_mark.h"
#include "db/kv_crud.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Adds helpers that each open their own connection and close it on return, so none of them holds
// the file while the installer runs.
class Installer : public test::StorageTest {
 protected:
  // A database laid out by hand, as an earlier installation left it.
  void make_db(const std::string& script) {
    // The direct connection applies no schema, so the file holds just what the script creates.
    auto conn = Connection::open(db_path());
    conn->executescript(script);
  }
  // Returns the stored text undecoded, so tests can tell "5000" from "5000.0" and see the quotes
  // around JSON strings.
  std::map<std::string, std::string> stored_kv() {
    std::map<std::string, std::string> out;
    auto conn = Connection::open(db_path());
    for (const auto& row : conn->fetchall("SELECT key, value FROM app_kv")) out[row["key"]] = row["value"];
    return out;
  }
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> out;
    auto conn = Connection::open(db_path());
    for (const auto& row : conn->fetchall("SELECT name FROM pragma_table_info(?)", {Json(table)}))
      out.push_back(row["name"]);
    return out;
  }
};

TEST_F(Installer, FreshDatabaseInAMissingFolderGetsTablesSeedsAndSummary) {
  // Two folder levels are missing, so the installer has to create the whole chain before SQLite
  // can create the file.
  const std::string path = (data_dir_.path() / "new" / "deeper" / "trading.db").string();
  test::LogCapture cap;
  InstallResult r = DatabaseInstaller(path).run();

  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.db_created);
  EXPECT_THAT(r.tables_created, ElementsAre("app_kv", "daily_pnl", "orders", "strategies", "trade_sessions", "ws_stats"));
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.summary(), "Database : " + path +
                             "\nStatus   : OK"
                             "\n  -> Fresh database created."
                             "\n  -> Tables installed : app_kv, daily_pnl, orders, strategies, trade_sessions, ws_stats");
  EXPECT_TRUE(cap.contains("[DB Installer] Health-check passed — 6 tables verified"));
  EXPECT_TRUE(cap.contains("[DB Installer] Database ready -> " + path));

  auto conn = Connection::open(path);
  // The column counts are written out here on purpose. The loop compares the file with
  // EXPECTED_TABLES, and these numbers catch a column lost from both the schema and that list at
  // once.
  const std::map<std::string, std::size_t> widths = {{"strategies", 7}, {"trade_sessions", 15}, {"orders", 27},
                                                     {"app_kv", 3},     {"daily_pnl", 9},       {"ws_stats", 8}};
  for (const auto& [table, expected] : EXPECTED_TABLES) {
    std::vector<std::string> have;
    for (const auto& row : conn->fetchall("SELECT name FROM pragma_table_info(?)", {Json(table)}))
      have.push_back(row["name"]);
    EXPECT_EQ(have, expected) << table;
    EXPECT_EQ(have.size(), widths.at(table)) << table;
  }
  std::vector<std::string> indexes;
  // The name filter leaves out the indexes SQLite creates by itself for keys, whose names begin
  // with sqlite_autoindex.
  for (const auto& row : conn->fetchall("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                                        "ORDER BY name"))
    indexes.push_back(row["name"]);
  EXPECT_THAT(indexes, ElementsAre("idx_daily_pnl_date", "idx_orders_closed_trades", "idx_orders_entry_key",
                                   "idx_orders_exited_at", "idx_orders_quoted_sells", "idx_orders_session",
                                   "idx_orders_status", "idx_orders_tag"));

  std::map<std::string, std::string> kv;
  for (const auto& row : conn->fetchall("SELECT key, value, updated_at FROM app_kv")) {
    kv[row["key"]] = row["value"];
    // Nineteen characters is the length of a date and time to the second, as in
    // 2026-03-10T09:15:00, without fraction or offset.
    EXPECT_EQ(row["updated_at"].get<std::string>().size(), 19u);
  }
  EXPECT_EQ(kv.size(), 66u) << "the 65 seeds and the installation's mark";
  // The mark is worked out from the path and stored as a JSON string, hence the added quotes.
  EXPECT_EQ(kv["installation_mark"], "\"" + worked_out_installation_mark(path) + "\"");
  // The stored text is part of the contract (number of decimals, quotes, list form).
  const std::map<std::string, std::string> exact = {
      {"brokerage:broker_type", "\"fyers\""},      {"brokerage:secret_key", "\"\""},
      {"daily_trade:lot_size", "65"},              {"daily_trade:lower_percentage", "0.0"},
      {"daily_trade:max_daily_loss", "-5000.0"},   {"daily_trade:sideway_zone_trade", "false"},
      {"profit_stoploss:profit_type", "\"STOP\""}, {"trading_mode:mode", "\"Paper\""},
      {"trading_mode:paper_balance", "100000.0"},  {"trading_mode:slippage_percent", "0.05"},
      {"trading_mode:confirm_live_trades", "true"}, {"token:expires_at", "\"\""},
      {"strategy:active_slug", "\"\""},            {"reentry:price_filter_pct", "5.0"},
      {"reentry:last_reset", "\"\""},              {"max_daily_loss", "-5000"},
      {"daily_target", "5000"},                    {"min_confidence", "0.6"},
      {"telegram_enabled", "true"},                {"mtf_timeframes", "[\"1\", \"5\", \"15\"]"},
      {"mtf_agreement_required", "2"},
  };
  // Compares text, not numbers: the loss limit is "-5000.0" under daily_trade but "-5000" as a
  // flat key, and swapping the two forms would fail here.
  for (const auto& [key, value] : exact) EXPECT_EQ(kv[key], value) << key;
}

TEST_F(Installer, UpToDateDatabaseIsLeftAloneWithoutWarnings) {
  ASSERT_TRUE(DatabaseInstaller(db_path()).run().ok);
  {
    // The inner block closes this connection before the second run starts.
    auto conn = Connection::open(db_path());
    // 25 stands for a user's choice in place of the seeded 65. The second run must seed missing
    // keys without overwriting this one.
    conn->execute("UPDATE app_kv SET value = '25' WHERE key = 'daily_trade:lot_size'");
  }
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.db_created);
  EXPECT_TRUE(r.tables_created.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.summary(), "Database : " + db_path() + "\nStatus   : OK");
  auto kv = stored_kv();
  EXPECT_EQ(kv.size(), 66u) << "the 65 seeds and the installation's mark";
  EXPECT_EQ(kv["daily_trade:lot_size"], "25");
}

TEST_F(Installer, MissingColumnIsAddedWithItsTypeAndOneWarning) {
  // This table has 14 of the 15 expected columns; last_seen_at is the one left out. Its row shows
  // that the migration keeps existing data.
  make_db(
      "CREATE TABLE trade_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT, ended_at TEXT, "
      "mode TEXT NOT NULL DEFAULT 'PAPER', exchange TEXT, derivative TEXT, lot_size INTEGER, interval TEXT, "
      "total_pnl REAL, total_trades INTEGER DEFAULT 0, winning_trades INTEGER DEFAULT 0, losing_trades INTEGER "
      "DEFAULT 0, strategy_slug TEXT, notes TEXT);"
      "INSERT INTO trade_sessions (mode) VALUES ('LIVE');");
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.warnings, ElementsAre("Migrated: added column 'trade_sessions.last_seen_at' (TEXT)."));
  // SQLite adds a new column at the end of a table, so the migrated one comes last whatever its
  // place in the schema.
  EXPECT_EQ(columns("trade_sessions").back(), "last_seen_at");
  // trade_sessions is not listed, because it was extended and not created.
  EXPECT_THAT(r.tables_created, ElementsAre("app_kv", "daily_pnl", "orders", "strategies", "ws_stats"));
  auto conn = Connection::open(db_path());
  EXPECT_EQ(conn->fetchone("SELECT mode FROM trade_sessions")->at("mode"), "LIVE");
}

TEST_F(Installer, MigrationTypesFollowTheColumnName) {
  // The type is derived from the column's name alone. The NOT NULL form must carry DEFAULT 0,
  // since SQLite refuses to add a NOT NULL column without a non-null default. Names that match no
  // numeric rule, such as status, come out as TEXT.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exited_at", "TEXT"},          {"pnl", "REAL"},
      {"total_trades", "INTEGER DEFAULT 0"}, {"is_confirmed", "INTEGER NOT NULL DEFAULT 0"},
      {"status", "TEXT"},             {"messages_received", "TEXT"},
  };
  for (const auto& [col, type] : cases) EXPECT_EQ(migration_column_type(col), type) << col;
}

TEST_F(Installer, EmptyLegacyTableIsDroppedWithAWarning) {
  // The table has no rows, so there is nothing to carry over and it can be dropped at once.
  make_db("CREATE TABLE risk_settings (id INTEGER, max_daily_loss REAL);");
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.warnings, ElementsAre("Dropped legacy table 'risk_settings' (data now in app_kv)."));
  auto conn = Connection::open(db_path());
  EXPECT_FALSE(conn->fetchone("SELECT name FROM sqlite_master WHERE name = 'risk_settings'").has_value());
}

// Rows of an earlier layout are carried over or kept, never dropped unread.
TEST_F(Installer, LegacyRowsAreMigratedIntoAppKvOrKept) {
  // Two tables hold a single row whose settings have keys in app_kv, and they are carried over.
  // The other two cannot be: they are renamed with a _legacy suffix so that their rows stay
  // readable.
  make_db(
      "CREATE TABLE daily_trade_setting (id INTEGER, lot_size INTEGER, exchange TEXT, created_at TEXT);"
      "INSERT INTO daily_trade_setting VALUES (1, 130, 'BSE', '2024-01-01');"
      "CREATE TABLE risk_settings (id INTEGER, max_daily_loss REAL, max_trades_per_day INTEGER);"
      "INSERT INTO risk_settings VALUES (1, -2500.0, 4);"
      "CREATE TABLE broker_tokens (id INTEGER, token TEXT); INSERT INTO broker_tokens VALUES (1, 'x');"
      "CREATE TABLE mtf_settings (id INTEGER, use_mtf_filter INTEGER);"
      "INSERT INTO mtf_settings VALUES (1, 1); INSERT INTO mtf_settings VALUES (2, 0);");
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_TRUE(r.ok) << r.summary();
  // The order is part of the check and is not the order of creation: broker_tokens is reported
  // before risk_settings although it was created after it.
  EXPECT_THAT(r.warnings,
              ElementsAre("Dropped legacy table 'daily_trade_setting' (data now in app_kv).",
                          "Kept legacy table 'broker_tokens' as 'broker_tokens_legacy': its 1 row(s) could not be "
                          "carried over.",
                          "Dropped legacy table 'risk_settings' (data now in app_kv).",
                          "Kept legacy table 'mtf_settings' as 'mtf_settings_legacy': its 2 row(s) could not be "
                          "carried over."));
  const auto kv = stored_kv();
  // The carried-over lot size replaces the seed, 130 instead of 65, so the legacy values have to
  // win over the values a fresh table would get.
  EXPECT_EQ(kv.at("daily_trade:lot_size"), "130");
  // This is the raw stored text: BSE stands without quotes, while a seeded string such as "fyers"
  // has them.
  EXPECT_EQ(kv.at("daily_trade:exchange"), "BSE");
  // The column was REAL, so the text keeps its decimal, unlike the seeded "-5000".
  EXPECT_EQ(kv.at("max_daily_loss"), "-2500.0");
  EXPECT_EQ(kv.at("max_trades_per_day"), "4");
  auto conn = Connection::open(db_path());
  EXPECT_EQ(conn->fetchone("SELECT token FROM broker_tokens_legacy")->at("token"), "x");
  // Both rows are still there after the rename; neither was picked as the right one.
  EXPECT_EQ(conn->fetchone("SELECT COUNT(*) AS n FROM mtf_settings_legacy")->at("n"), 2);
  EXPECT_FALSE(conn->fetchone("SELECT name FROM sqlite_master WHERE name = 'daily_trade_setting'").has_value());
}

// A legacy row meets a settings table that was seeded already (or written
// since): a seed gives way, a value set since stays, and the table goes only
// once app_kv holds every one of its values.
TEST_F(Installer, LegacyValuesReplaceSeedsButNeverAValueSetSince) {
  // One scenario: settings changed after a first start, then a legacy table appearing in the file,
  // then the values and the single warning expected after the next start.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> set_since;  // written after the first start
    std::string legacy;
    std::map<std::string, Json> after;
    std::string warning;
  };
  // In the second case client_id was changed to NEWER, so the legacy OLD loses, but secret_key
  // still holds its seed and takes Sk-2. As OLD is then found nowhere in app_kv, the table is kept
  // under its _legacy name. In the third case the value set since equals the legacy one, so
  // nothing would be lost and the table is dropped.
  const std::vector<Case> cases = {
      {"seeded empty values",
       {},
       "CREATE TABLE brokerage_setting (id INTEGER, broker_type TEXT, client_id TEXT, secret_key TEXT);"
       "INSERT INTO brokerage_setting VALUES (1, 'zerodha', 'CID-7', 'Sk-Legacy-9');",
       {{"brokerage:broker_type", "zerodha"}, {"brokerage:client_id", "CID-7"}, {"brokerage:secret_key", "Sk-Legacy-9"}},
       "Dropped legacy table 'brokerage_setting' (data now in app_kv)."},
      {"a value set since differs",
       {{"brokerage:client_id", "NEWER"}},
       "CREATE TABLE brokerage_setting (id INTEGER, client_id TEXT, secret_key TEXT);"
       "INSERT INTO brokerage_setting VALUES (1, 'OLD', 'Sk-2');",
       {{"brokerage:client_id", "NEWER"}, {"brokerage:secret_key", "Sk-2"}},
       "Kept legacy table 'brokerage_setting' as 'brokerage_setting_legacy': app_kv already holds other values for "
       "brokerage:client_id."},
      {"a value set since is the same",
       {{"max_daily_loss", -2500.0}},
       "CREATE TABLE risk_settings (id INTEGER, max_daily_loss REAL, max_trades_per_day INTEGER);"
       "INSERT INTO risk_settings VALUES (1, -2500.0, 4);",
       {{"max_daily_loss", -2500.0}, {"max_trades_per_day", 4}},
       "Dropped legacy table 'risk_settings' (data now in app_kv)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own file, named by its index: 0.db, 1.db and 2.db. The subtraction works
    // because c is a reference into the vector; with a copy it would be meaningless.
    const std::string path = (data_dir_.path() / (std::to_string(&c - cases.data()) + ".db")).string();
    // This first run writes the seeds. Without it the UPDATE below would match no row, and the
    // legacy values would meet an empty table instead of a seeded one.
    ASSERT_TRUE(DatabaseInstaller(path).run().ok);
    {
      auto conn = Connection::open(path);
      for (const auto& [key, value] : c.set_since)
        conn->execute("UPDATE app_kv SET value = ? WHERE key = ?", {Json(kv_encode(key, value)), Json(key)});
      // The legacy table is added after the first run, which would otherwise have migrated it
      // already.
      conn->executescript(c.legacy);
    }
    const InstallResult r = DatabaseInstaller(path).run();
    EXPECT_TRUE(r.ok) << r.summary();
    EXPECT_THAT(r.warnings, ElementsAre(c.warning));
    auto conn = Connection::open(path);
    for (const auto& [key, want] : c.after) {
      const auto row = conn->fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(key)});
      ASSERT_TRUE(row) << key;
      // Decoding first makes the comparison independent of how a value is written, with or without
      // quotes.
      EXPECT_EQ(kv_decode(key, row->at("value").get<std::string>()), want) << key;
    }
  }
}

TEST_F(Installer, DamagedDatabaseFailsTheCheckAndIsLeftAsItIs) {
  // 400 rows of about 600 bytes make roughly 240 kB, or close to 60 pages of 4096 bytes, so the
  // pages overwritten below, up to offset 31, all lie inside the file.
  make_db("CREATE TABLE filler (v BLOB);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
          "INSERT INTO filler SELECT randomblob(600) FROM n;");
  // A passing run comes first, so the later failure can only be due to the noise.
  ASSERT_TRUE(DatabaseInstaller(db_path()).run().ok);
  {
    // Noise over interior pages; the header and the first pages stay readable.
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // A fixed start value gives the same noise in every run, so the damage is repeatable.
    unsigned state = 12345;
    for (std::streamoff page : {6, 9, 14, 20, 31}) {
      f.seekp(page * 4096);
      for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes bits from the middle of the state, because the lowest bits of such a generator
        // repeat after a few steps.
        f.put(static_cast<char>(state >> 16));
      }
    }
  }
  auto bytes = [&] {
    std::ifstream in(db_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Taken after the damage and before the run: the installer may report the fault but must not
  // change a byte of the file.
  const std::string before = bytes();
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("Database integrity check failed: ", 0), 0u) << r.errors[0];
  EXPECT_NE(r.summary().find("Status   : FAILED"), std::string::npos);
  EXPECT_EQ(bytes(), before);
  // A log file left behind would mean that the check had written beside the database it was only
  // meant to read.
  EXPECT_FALSE(fs::exists(db_path() + "-wal"));
}

// SQLite on a disk with no space left: the database file opens, but nothing
// can be made beside it (its write-ahead log), and the system says why.
class NoSpaceBesideTheFile {
 public:
  // Copies the system's default VFS, SQLite's layer for file access, and replaces two of its
  // functions. Registering the copy as the default makes connections that name no VFS go through
  // it, so the installer needs no change. It must outlive the connections opened through it, and
  // only one may exist at a time, because base_ and error_ are shared.
  explicit NoSpaceBesideTheFile(int system_error) {
    base_ = sqlite3_vfs_find(nullptr);
    error_ = system_error;
    vfs_ = *base_;
    // The copy needs a name of its own; SQLite finds a VFS by name, and the original stays
    // registered.
    vfs_.zName = "no-space-beside-the-file";
    vfs_.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
      // Only the write-ahead log and the rollback journal are refused. The main database file
      // opens normally, which is what makes the failure look like a full disk and not a bad path.
      if (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) {
        // SQLite calls xClose on a file whose pMethods is set, even when opening failed. Null
        // tells it that there is nothing to close.
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
      }
      // Passes the original VFS and not the copy, as its function may rely on its own structure.
      return base_->xOpen(base_, name, file, flags, out);
    };
    // SQLite asks for this after a failed open and offers it as the system error, the one place
    // where a full disk and a refused permission differ here.
    vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) { return error_; };
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Takes the copy out of SQLite's list before its memory goes away, so later connections use the
  // system's VFS again.
  ~NoSpaceBesideTheFile() { sqlite3_vfs_unregister(&vfs_); }
  // SQLite holds the address of vfs_, so a copied object would not be the registered one, and its
  // destructor would unregister something it never registered.
  NoSpaceBesideTheFile(const NoSpaceBesideTheFile&) = delete;
  NoSpaceBesideTheFile& operator=(const NoSpaceBesideTheFile&) = delete;

 private:
  // Static because SQLite takes plain function pointers, and the lambdas can capture nothing.
  static inline sqlite3_vfs* base_ = nullptr;
  static inline int error_ = 0;
  sqlite3_vfs vfs_{};
};

// A sound database that cannot be opened because the disk is full is called
// so -- not damaged -- and left as it is; another failure to open the files
// beside it is still reported as the check's failure.
TEST_F(Installer, AFullDiskAtTheStartIsCalledAFullDisk) {
  ASSERT_TRUE(DatabaseInstaller(db_path()).run().ok);
  // The run under test must have to create the log itself; one that already existed would blur
  // what is being tested.
  ASSERT_FALSE(fs::exists(db_path() + "-wal")) << "an orderly end leaves no log";
  auto bytes = [&] {
    std::ifstream in(db_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = bytes();
  struct Case {
    int system_error;
    const char* starts;
  };
  // SQLite reports the same result code in all three cases, so the message can depend only on the
  // system error. No space and an exhausted quota both count as a full disk; a refused permission
  // does not.
  for (const Case& c : {Case{ENOSPC, "The disk is full: the database cannot be opened ("},
                        Case{EDQUOT, "The disk is full: the database cannot be opened ("},
                        Case{EACCES, "Database integrity check failed: "}}) {
    SCOPED_TRACE(c.system_error);
    InstallResult r;
    {
      // The block ends the replacement before the checks, so they and the next case start from the
      // system's VFS.
      const NoSpaceBesideTheFile full(c.system_error);
      r = DatabaseInstaller(db_path()).run();
    }
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind(c.starts, 0), 0u) << r.errors[0];
    EXPECT_EQ(bytes(), before);
  }
  // The same file passes once the replacement is gone, which shows that the earlier failures came
  // from the surroundings and not from the data.
  EXPECT_TRUE(DatabaseInstaller(db_path()).run().ok) << "sound once the disk has room";
}

TEST_F(Installer, EmptyFileIsReportedBeforeItIsSetUp) {
  // Creating the file by hand needs its folder first; opening the stream alone would fail silently
  // if the folder were missing.
  fs::create_directories(fs::path(db_path()).parent_path());
  std::ofstream(db_path()).close();
  ASSERT_EQ(fs::file_size(db_path()), 0u);
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_TRUE(r.ok);
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0], "Database file '" + db_path() + "' exists but is empty (0 bytes); set up as a new database.");
}

TEST_F(Installer, OldOrdersTableWithoutExitTimeSucceedsInOneRun) {
  // This orders table has 6 of the 27 columns, and exited_at and entry_key are among those
  // missing. Indexes are built on both, so the columns have to be added before the indexes, or the
  // first run would fail and only a second could succeed.
  make_db(
      "CREATE TABLE strategies (slug TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
      "indicators TEXT NOT NULL DEFAULT '{}', engine TEXT NOT NULL DEFAULT '{}', created_at TEXT, updated_at TEXT);"
      "CREATE TABLE trade_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT);"
      "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, symbol TEXT NOT NULL, "
      "position_type TEXT NOT NULL, quantity INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'PENDING');"
      "INSERT INTO trade_sessions (started_at) VALUES ('2024-01-31T09:15:00');"
      "INSERT INTO orders (session_id, symbol, position_type, quantity) VALUES (1, 'NIFTY24FEB22000CE', 'CALL', 75);");
  InstallResult r = DatabaseInstaller(db_path()).run();
  EXPECT_TRUE(r.ok) << r.summary();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_THAT(r.tables_created, ElementsAre("app_kv", "daily_pnl", "ws_stats"));
  EXPECT_EQ(columns("orders").size(), 27u);
  EXPECT_EQ(stored_kv().size(), 66u) << "the 65 seeds and the installation's mark";
  bool migrated_exit = false, migrated_key = false;
  // The run adds many columns and gives a warning for each, so the two of interest are searched
  // for by their exact text.
  for (const auto& w : r.warnings) {
    migrated_exit |= (w == "Migrated: added column 'orders.exited_at' (TEXT).");
    migrated_key |= (w == "Migrated: added column 'orders.entry_key' (TEXT).");
  }
  EXPECT_TRUE(migrated_exit);
  EXPECT_TRUE(migrated_key) << "old rows keep a null key: each stays a trade of its own";
  auto conn = Connection::open(db_path());
  EXPECT_TRUE(conn->fetchone("SELECT name FROM sqlite_master WHERE name = 'idx_orders_exited_at'").has_value());
  EXPECT_TRUE(conn->fetchone("SELECT name FROM sqlite_master WHERE name = 'idx_orders_entry_key'").has_value());
  EXPECT_TRUE(conn->fetchone("SELECT entry_key FROM orders")->at("entry_key").is_null());
  // The existing row gets 0 and not null, because the added column carries a default.
  EXPECT_EQ(conn->fetchone("SELECT is_confirmed FROM orders")->at("is_confirmed"), 0);
}

TEST_F(Installer, UnopenablePathFailsWithOneErrorAndRunsNoOtherStep) {
  const std::string path = (data_dir_.path() / "a-folder").string();
  fs::create_directories(path);
  InstallResult r = DatabaseInstaller(path).run();
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("Cannot open database '" + path + "': ")) << r.errors[0];
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.tables_created.empty());
  // Nothing is reported as missing although no table was found: the run stops at the failed open,
  // so the check for tables is not reached.
  EXPECT_TRUE(r.missing_tables.empty());
  EXPECT_EQ(r.summary(), "Database : " + path + "\nStatus   : FAILED\n  X " + r.errors[0]);
}

TEST(InstallSummary, ListsEveryProblemInItsForm) {
  // Filled in by hand, without a database, so that problems which rarely occur together can be
  // formatted in one text.
  InstallResult r;
  r.ok = false;
  r.db_path = "/tmp/x.db";
  r.missing_tables = {"ws_stats", "app_kv"};
  r.missing_columns = {{"orders", {"notes", "pnl"}}, {"daily_pnl", {"peak"}}};
  r.warnings = {"Migrated: added column 'orders.pnl' (REAL)."};
  r.errors = {"Failed to apply schema: boom"};
  // Lines marked X are failures and those marked ! are warnings. The order is fixed by kind:
  // missing tables, missing columns, warnings, errors. Within a kind the given order stays, so
  // orders comes before daily_pnl.
  EXPECT_EQ(r.summary(),
            "Database : /tmp/x.db\n"
            "Status   : FAILED\n"
            "  X Still missing     : ws_stats, app_kv\n"
            "  X orders: missing columns ['notes', 'pnl']\n"
            "  X daily_pnl: missing columns ['peak']\n"
            "  ! Migrated: added column 'orders.pnl' (REAL).\n"
            "  X Failed to apply schema: boom");
}

TEST_F(Installer, StartupCheckKeepsItsResultUntilReset) {
  auto first = run_startup_check(db_path());
  EXPECT_TRUE(first->ok);
  // With the file gone, a second real run would have to create it again. Its absence afterwards
  // shows that the kept result was returned without touching the disk.
  fs::remove(db_path());
  test::LogCapture cap;
  auto second = run_startup_check(db_path());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(cap.contains("[DB Installer] Returning cached startup result."));
  EXPECT_FALSE(fs::exists(db_path()));  // no database work
  reset_startup_check();
  auto third = run_startup_check(db_path());
  // first still holds the old result, so its address cannot have been reused and a different
  // pointer really means a new run.
  EXPECT_NE(third.get(), first.get());
  EXPECT_TRUE(third->db_created);
}

TEST_F(Installer, FailedStartupCheckIsKeptToo) {
  const std::string path = (data_dir_.path() / "a-folder").string();
  fs::create_directories(path);
  auto first = run_startup_check(path);
  EXPECT_FALSE(first->ok);
  // A failure is kept just as a success is, so a caller who has removed the cause must reset the
  // check before it will try again.
  EXPECT_EQ(run_startup_check(path).get(), first.get());
}

#ifdef KESTREL_DBCHECK_EXE
// Built only when the macro gives the program's path as a string literal, which the compiler joins
// into the command below. It runs the real program, so it also covers the environment variable and
// the exit code.
TEST_F(Installer, CheckProgramExitsZeroWhenReadyAndOneWhenNot) {
  const std::string out = (data_dir_.path() / "out.txt").string();
  // The assignment before the command sets the path for that one program and leaves the test's own
  // environment alone. Both output streams go to one file, as the summary and the log lines are
  // checked together.
  const std::string good = "TRADING_DB_PATH='" + db_path() + "' '" KESTREL_DBCHECK_EXE "' > '" + out + "' 2>&1";
  int rc = std::system(good.c_str());
  // std::system returns a wait status and not the exit code; WEXITSTATUS has a meaning only if the
  // process ended normally.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Status   : OK"), std::string::npos) << text;
  EXPECT_NE(text.find("  INFO      [DB Installer] Database ready -> "), std::string::npos) << text;

  const std::string folder = (data_dir_.path() / "a-folder").string();
  fs::create_directories(folder);
  // A folder in place of the database file makes the open fail, and the program must turn that
  // into exit code 1. The output is thrown away because only the code matters here.
  const std::string bad = "TRADING_DB_PATH='" + folder + "' '" KESTREL_DBCHECK_EXE "' > /dev/null 2>&1";
  rc = std::system(bad.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}
#endif

}  // namespace
}  // namespace kestrelvane
