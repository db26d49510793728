/*
 * Checks the database connector from path lookup to backup. One shared connector hands each thread
 * its own SQLite connection, applies the schema once, and reopens a closed connection on next use.
 * The tests pin down two styles of failure: fetches, insert, update, delete_ and their like log
 * and return an empty or negative answer, while execute and transaction scopes throw. They also
 * rely on the schema's own constraints, so many first create a session row for the orders to hang
 * on.
 */
#include "db/connector.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

using Connector = test::StorageTest;

// Gives the id of a new session. An order must name an existing session, as its session_id is both
// NOT NULL and a foreign key, so tests that insert orders call this first.
long long new_session(DatabaseConnector& db) {
  return db.execute("INSERT INTO trade_sessions (mode) VALUES ('PAPER')").lastrowid;
}

TEST_F(Connector, PathComesFromTheEnvironmentElseTheRelativeDefault) {
  EXPECT_EQ(default_db_path(), db_path());
  {
    test::ScopedEnv unset("TRADING_DB_PATH", std::nullopt);
    // The variable is already unset here, yet the old path is returned: the first answer is
    // remembered until it is explicitly forgotten.
    EXPECT_EQ(default_db_path(), db_path());  // read once
    forget_default_db_path(test::reset_key());
    EXPECT_EQ(default_db_path(), "config/trading.db");
  }
  // The call above has just remembered the relative default. Forgetting it again lets the next
  // caller read the restored environment instead of that leftover path.
  forget_default_db_path(test::reset_key());
}

TEST_F(Connector, EmptyPathIsRefused) {
  try {
    DatabaseConnector db("");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid db_path: ''");
  }
}

TEST_F(Connector, OpensWithWalForeignKeysAndBusyTimeoutAndAppliesTheSchemaOnce) {
  test::LogCapture cap;
  // The "sub" folder does not exist yet, so opening also has to create it.
  const std::string path = (data_dir_.path() / "sub" / "t.db").string();
  auto db = get_db(path);
  EXPECT_EQ(get_db("/elsewhere.db").get(), db.get());  // the path matters only on the first call
  EXPECT_TRUE(cap.contains("DatabaseConnector initialised → " + path));
  EXPECT_EQ(db->fetchone("PRAGMA journal_mode")->at("journal_mode"), "wal");
  EXPECT_EQ(db->fetchone("PRAGMA foreign_keys")->at("foreign_keys"), 1);
  EXPECT_EQ(db->fetchone("PRAGMA busy_timeout")->at("timeout"), 5000);
  EXPECT_EQ(db->fetchone("PRAGMA synchronous")->at("synchronous"), 2);  // FULL, set outright
  EXPECT_TRUE(db->table_exists("orders"));
  EXPECT_FALSE(db->table_exists("orderz"));

  // Taken after the main thread has opened its connection, so a difference of one inside the
  // thread is that thread's own connection.
  int opened_before = Connection::open_count();
  bool other_sees_table = false;
  int opened_inside = 0;
  // The results are stored in plain variables, which is sound because they are read only after
  // join().
  std::thread t([&] {
    other_sees_table = db->fetchall("SELECT * FROM app_kv").empty() && db->table_exists("ws_stats");
    opened_inside = Connection::open_count();
  });
  t.join();
  EXPECT_TRUE(other_sees_table);
  EXPECT_EQ(opened_inside, opened_before + 1);          // its own connection
  EXPECT_EQ(Connection::open_count(), opened_before);   // closed when the thread ended
  // Two connections were opened but the schema ran once; it belongs to the connector, not to each
  // connection.
  EXPECT_EQ(db->schema_runs(), 1);
  EXPECT_EQ(cap.count("Database schema applied successfully."), 1u);
}

// A connection opened while another one holds the file locked waits for it,
// as every later statement does, instead of failing on its set-up pragmas.
TEST_F(Connector, AConnectionOpenedWhileTheFileIsLockedWaitsForIt) {
  const std::string path = (data_dir_.path() / "locked.db").string();
  auto holder = Connection::open(path);
  // In exclusive locking mode SQLite keeps the file lock after a transaction ends, until the
  // connection is closed. The COMMIT alone would not let the other side in; dropping the holder
  // does.
  holder->executescript("PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)");
  std::thread release([&] {
    // The 300 ms wait is long enough for the open below to meet the lock and far below the 5000 ms
    // busy timeout, so the open should wait and then succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->executescript("COMMIT");
    holder.reset();
  });
  std::unique_ptr<Connection> opened;
  EXPECT_NO_THROW(opened = Connection::open(path));
  // Joining first makes sure the holder is gone before the count is read; the new connection must
  // see the committed row.
  release.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->fetchone("SELECT count(*) AS n FROM t")->at("n"), 1);
}

TEST_F(Connector, ResetForgetsTheConnectorAndClosesThisThreadsConnection) {
  // Keeping this pointer alive matters: the old object's address cannot be reused, so the
  // comparison at the end really shows a new connector.
  auto first = get_db();
  int open = Connection::open_count();
  reset_db();
  EXPECT_EQ(Connection::open_count(), open - 1);
  EXPECT_NE(get_db().get(), first.get());
}

TEST_F(Connector, CloseOnAThreadWithoutConnectionDoesNothing) {
  auto db = get_db();
  test::LogCapture cap;
  // This thread has never queried, so it has no connection; close() must neither warn nor disturb
  // the main thread's one.
  std::thread t([&] { db->close(); });
  t.join();
  EXPECT_TRUE(cap.messages(LogLevel::Warning).empty());
  db->close();
  EXPECT_EQ(db->fetchone("SELECT 1 AS one")->at("one"), 1);  // reopened on next use
}

TEST_F(Connector, FailingQueryGivesNothingButExecuteRaises) {
  auto db = get_db();
  test::LogCapture cap;
  // An error gives the same empty answer as a query without rows, so callers of the fetch methods
  // can tell the two apart only by the log. execute() throws for the same statement.
  EXPECT_FALSE(db->fetchone("SELECT * FROM nope WHERE x = ?", {Json("secret-value")}).has_value());
  EXPECT_TRUE(db->fetchall("SELECT * FROM nope").empty());
  EXPECT_THROW(db->execute("SELECT * FROM nope WHERE x = ?", {Json("secret-value")}), DatabaseError);
  // The line break before "SQL: " is written escaped: one record, one line.
  EXPECT_TRUE(cap.contains("[fetchone] Failed: no such table: nope\\nSQL: SELECT * FROM nope WHERE x = ?"));
  EXPECT_TRUE(cap.contains("[fetchall] Failed: no such table: nope\\nSQL: SELECT * FROM nope"));
  EXPECT_TRUE(cap.contains("[execute] Failed: no such table: nope\\nSQL: SELECT * FROM nope WHERE x = ?"));
  // The SQL is logged with its placeholders; the bound values must not appear, as they may be
  // secrets.
  EXPECT_EQ(cap.all_text().find("secret-value"), std::string::npos);
  // Two statements in one call are refused before either takes effect, which the surviving orders
  // table shows.
  EXPECT_THROW(db->execute("DELETE FROM app_kv; DROP TABLE orders"), DatabaseError);
  EXPECT_TRUE(db->table_exists("orders"));
}

TEST_F(Connector, RowsKeepColumnOrderAndTypes) {
  auto db = get_db();
  auto row = db->fetchone("SELECT 1 AS a, 2.5 AS b, 'x' AS c, NULL AS d, ? AS e", {Json(true)});
  ASSERT_TRUE(row);
  std::vector<std::string> names;
  for (const auto& [k, _] : row->items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Integers must stay integers and not turn into floating point on the way through the row.
  EXPECT_TRUE(row->at("a").is_number_integer());
  EXPECT_EQ(row->at("b"), 2.5);
  EXPECT_EQ(row->at("c"), "x");
  EXPECT_TRUE(row->at("d").is_null());
  // SQLite has no boolean type, so a bound true comes back as the integer 1.
  EXPECT_EQ(row->at("e"), 1);
}

TEST_F(Connector, OrdersAreCheckedAndFollowTheirSession) {
  auto db = get_db();
  // Builds the chain strategy, session, order and statistics row, so that the deletions at the end
  // can show what each foreign key does.
  db->execute("INSERT INTO strategies (slug, name) VALUES ('s1', 'S1')");
  long long sid = db->execute("INSERT INTO trade_sessions (mode, strategy_slug) VALUES ('PAPER', 's1')").lastrowid;
  db->execute("INSERT INTO orders (session_id, symbol, position_type) VALUES (?, 'X', 'CALL')", {Json(sid)});
  db->execute("INSERT INTO ws_stats (session_id) VALUES (?)", {Json(sid)});

  test::LogCapture cap;
  // The three refusals come from different constraints: a status outside the allowed set, a
  // missing session, and a session id that does not exist.
  EXPECT_THROW(db->execute("INSERT INTO orders (session_id, symbol, position_type, status) VALUES (?, 'X', 'CALL', "
                           "'FILLED')",
                           {Json(sid)}),
               DatabaseError);
  EXPECT_THROW(db->execute("INSERT INTO orders (session_id, symbol, position_type) VALUES (NULL, 'X', 'CALL')"),
               DatabaseError);
  // insert() reports a failure as -1 plus a log record, whereas execute() above throws for the
  // same kind of fault.
  EXPECT_EQ(db->insert("orders", {{"session_id", 999}, {"symbol", "X"}, {"position_type", "PUT"}}), -1);
  EXPECT_TRUE(cap.contains("[insert] Failed into orders: FOREIGN KEY constraint failed"));

  // Deleting a strategy keeps its sessions and only empties their slug; deleting a session takes
  // its orders and statistics with it.
  EXPECT_TRUE(db->delete_("strategies", "slug = ?", {Json("s1")}));
  EXPECT_TRUE(db->fetchone("SELECT strategy_slug FROM trade_sessions WHERE id = ?", {Json(sid)})
                  ->at("strategy_slug")
                  .is_null());
  EXPECT_TRUE(db->delete_("trade_sessions", "id = ?", {Json(sid)}));
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) AS n FROM orders")->at("n"), 0);
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) AS n FROM ws_stats")->at("n"), 0);
}

TEST_F(Connector, InsertUpdateDeleteTakeOnlySchemaNamesAndBindEveryValue) {
  auto db = get_db();
  // Pasted into SQL text, this value would close its string literal and start a new statement.
  // Bound as a parameter it is just data, and it is read back unchanged.
  const std::string hostile = "x'); DROP TABLE orders; --";
  long long id = db->insert("app_kv", {{"key", hostile}, {"value", "v"}});
  EXPECT_GT(id, 0);
  EXPECT_TRUE(db->update("app_kv", {{"value", hostile}}, "key = ?", {Json(hostile)}));
  EXPECT_EQ(db->fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(hostile)})->at("value"), hostile);
  EXPECT_TRUE(db->table_exists("orders"));

  test::LogCapture cap;
  // Table and column names cannot be bound as parameters, so they are compared with the schema's
  // names before any SQL is built from them.
  EXPECT_EQ(db->insert("app_kv; DROP TABLE orders", {{"key", "k"}}), -1);
  EXPECT_EQ(db->insert("app_kv", {{"key\" = 1; --", "k"}}), -1);
  EXPECT_FALSE(db->update("orders", {{"nope", 1}}, "id = ?", {Json(1)}));
  // sqlite_master does exist in the file, but it is not one of the schema's own tables and is
  // therefore refused as unknown.
  EXPECT_FALSE(db->delete_("sqlite_master", "1 = 1"));
  EXPECT_TRUE(cap.contains("[insert] Failed into app_kv; DROP TABLE orders: unknown table"));
  EXPECT_TRUE(cap.contains("[update] Failed in orders: unknown column 'nope'"));
  EXPECT_TRUE(cap.contains("[delete] Failed in sqlite_master: unknown table"));
  EXPECT_TRUE(db->delete_("app_kv", "key = ?", {Json(hostile)}));
  EXPECT_FALSE(db->fetchone("SELECT 1 FROM app_kv WHERE key = ?", {Json(hostile)}).has_value());
}

TEST_F(Connector, TransactionScopeCommitsOrRollsBackAsAWhole) {
  auto db = get_db();
  long long sid = new_session(*db);
  // The function passed in runs inside one transaction, which is committed when it returns
  // normally.
  db->connection([&](Connection& c) {
    c.execute("INSERT INTO orders (session_id, symbol, position_type) VALUES (?, 'A', 'CALL')", {Json(sid)});
    c.execute("INSERT INTO orders (session_id, symbol, position_type) VALUES (?, 'B', 'PUT')", {Json(sid)});
  });
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) AS n FROM orders")->at("n"), 2);

  test::LogCapture cap;
  // The first insert is valid by itself. It must vanish with the second one, leaving the count at
  // 2.
  EXPECT_THROW(db->connection([&](Connection& c) {
    c.execute("INSERT INTO orders (session_id, symbol, position_type) VALUES (?, 'C', 'CALL')", {Json(sid)});
    c.execute("INSERT INTO orders (session_id, symbol, position_type, status) VALUES (?, 'D', 'CALL', 'BAD')",
              {Json(sid)});
  }),
               DatabaseError);
  EXPECT_TRUE(cap.contains("[connection] SQLite error — rolled back: CHECK constraint failed"));
  // Any exception undoes the work, not only a database error, and it reaches the caller with its
  // own type.
  EXPECT_THROW(db->connection([&](Connection& c) {
    c.execute("DELETE FROM orders");
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_TRUE(cap.contains("[connection] Unexpected error — rolled back: changed my mind"));
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) AS n FROM orders")->at("n"), 2);

  // A nested scope is part of the outer one.
  EXPECT_THROW(db->connection([&](Connection& c) {
    c.execute("DELETE FROM orders WHERE symbol = 'A'");
    // The inner scope ends without an error but must not commit by itself. If it did, order B
    // would stay deleted after the outer scope fails and the count would be 1.
    db->connection([&](Connection& inner) { inner.execute("DELETE FROM orders WHERE symbol = 'B'"); });
    throw std::runtime_error("outer fails");
  }),
               std::runtime_error);
  EXPECT_EQ(db->fetchone("SELECT COUNT(*) AS n FROM orders")->at("n"), 2);
  // The scope passes on whatever the function returns.
  int n = db->connection([&](Connection& c) { return static_cast<int>(c.fetchall("SELECT * FROM orders").size()); });
  EXPECT_EQ(n, 2);
}

TEST_F(Connector, OnlineBackupIncludesCommittedWalDataAndMaintenanceWorks) {
  auto db = get_db();
  // In WAL mode a committed row can still sit in the log beside the database, where a plain copy
  // of the main file would miss it. The backup has to include it while the connection stays open.
  db->execute("INSERT INTO app_kv (key, value) VALUES ('k', 'in-the-wal')");
  const fs::path target = data_dir_.path() / "backups" / "copy.db";
  test::LogCapture cap;
  ASSERT_TRUE(db->backup(target));
  EXPECT_TRUE(cap.contains("Database backed up (online) to " + target.string()));
  auto copy = Connection::open(target.string());
  EXPECT_EQ(copy->fetchone("SELECT value FROM app_kv WHERE key = 'k'")->at("value"), "in-the-wal");

  EXPECT_TRUE(db->vacuum());
  EXPECT_TRUE(cap.contains("Database vacuum completed"));
  EXPECT_GT(db->get_size(), 0u);
  auto info = db->get_table_info("app_kv");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0]["name"], "key");
  EXPECT_EQ(info[0]["pk"], 1);
  // SQLite reports a default as its SQL text, so an empty string shows up as two quote characters.
  EXPECT_EQ(info[1]["dflt_value"], "''");
  EXPECT_TRUE(db->get_table_info("nope").empty());
}

TEST_F(Connector, UnopenableFileIsReportedAtCritical) {
  // A folder exists at this path but cannot be opened as a database, which makes the constructor
  // fail without depending on file permissions.
  const std::string folder = (data_dir_.path() / "a-folder").string();
  fs::create_directories(folder);
  test::LogCapture cap;
  EXPECT_THROW(DatabaseConnector db(folder), DatabaseError);
  bool critical = false;
  for (const auto& r : cap.records())
    critical |= r.level == LogLevel::Critical && r.message.starts_with("[DatabaseConnector] Cannot open " + folder + ": ");
  EXPECT_TRUE(critical);
}

}  // namespace
}  // namespace kestrelvane
