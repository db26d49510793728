// The SQLite store: one database file (`trading.db`), reached by every thread
// through the one DatabaseConnector of the process (get_db).
//
// Threads: any thread may call any operation. Each thread gets its own SQLite
// connection, opened on its first use and closed when the thread ends (or on
// close()); a connection is never used by another thread. The connector takes
// no lock of its own around statements: isolation comes from the per-thread
// connections, WAL and SQLite's own locking (a writer waits up to 5000 ms for
// another writer, then fails like any statement error).
//
// Every connection is set up in this order: journal mode WAL, foreign keys on,
// busy timeout 5000 ms. The first connection of a connector also runs
// SCHEMA_SQL (db_installer.h) once per connector; the connector never migrates,
// drops or seeds: that is DatabaseInstaller's work at start-up.
//
// Values: statement parameters and row values are Json scalars (null, flag,
// whole number, real, text); a flag binds as 0/1. Rows are ordered Json objects
// (column name -> value, in result order, so by position through items()).
//
// Failure contract: execute() and connection() roll back and let the error
// through; fetchall/fetchone never raise (empty list / nothing); insert gives
// -1; update, delete_, vacuum and backup give false; table_exists false,
// get_table_info an empty list, get_size 0. Each failure is logged with the
// statement text, never with the parameter values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Utils/reset_key.h"
#include "Utils/value.h"

struct sqlite3;

namespace kestrelvane {

using Row = Json;                   // one result row: column name -> value, in column order
using Params = std::vector<Json>;   // bound values, by position ("?")

// A statement failed inside SQLite (constraint, missing table, busy, I/O ...).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // the SQLite result code

 private:
  int code_;
};

// Whether a write that failed with this SQLite result code may be taken
// later as it is: the database refused it for now (a full disk, an I/O error,
// busy or locked, read-only, a file it cannot open). Any other failure (a
// constraint, a type or range error, a damaged file) says the database will
// never take that write.
bool write_refused_for_now(int sqlite_code);

// The database path: TRADING_DB_PATH, read on first use, else the relative
// path "config/trading.db" (relative to the working folder).
std::string default_db_path();
// Forgets the path read above, so that the next use reads it again.
void forget_default_db_path(ResetKey);

// Tests: while on, every statement that would change a database fails the way
// SQLite fails on a full disk (SQLITE_FULL, "database or disk is full");
// reads go on.
void refuse_writes(bool refused, ResetKey);

struct ExecResult {
  long long lastrowid = 0;  // rowid of the last insert on this connection
  long long rowcount = 0;   // rows changed by the statement
  std::vector<Row> rows;    // result rows, when the statement gives any
};

// A WHERE condition for update()/delete_(): only literal text written in the
// program can become one, so no input ever changes what the SQL does. Values go
// in the condition parameters ("id = ?").
class SqlCondition {
 public:
  template <std::size_t N>
  consteval SqlCondition(const char (&text)[N]) : text_(text, N - 1) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// One thread's open connection. Handed to the work of connection(); every call
// raises DatabaseError on failure (the enclosing scope rolls back).
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement (a text with more than one is refused).
  ExecResult execute(std::string_view sql, const Params& params = {});
  std::vector<Row> fetchall(std::string_view sql, const Params& params = {});
  std::optional<Row> fetchone(std::string_view sql, const Params& params = {});
  // A script of several statements, run in order; stops at the first failure.
  void executescript(std::string_view sql);
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

  // Opens `path` (the file is created when missing) and applies the three
  // connection settings. Raises DatabaseError.
  static std::unique_ptr<Connection> open(const std::string& path);
  // Closes now; false (and `error` set) when SQLite refused.
  bool close(std::string* error = nullptr);
  // Connections open in the process right now (diagnostics and tests).
  static int open_count();

 private:
  Connection(sqlite3* db, std::string path);
  struct Cache;
  struct StatementLease;
  StatementLease prepare(std::string_view sql);
  sqlite3* db_;
  std::string path_;
  std::unique_ptr<Cache> cache_;
};

// Runs `work(Connection&)` as one transaction on `conn` (a savepoint when a
// transaction is already open on it). Commits when `work` returns; rolls back
// and rethrows when it throws. No logging: see DatabaseConnector::connection.
void run_transaction(Connection& conn, const std::function<void(Connection&)>& work);

class DatabaseConnector {
 public:
  // Raises std::invalid_argument "Invalid db_path: '<path>'" for an empty path.
  // Creates the file's folder, opens the calling thread's connection (which
  // applies the schema) and raises DatabaseError when that fails.
  explicit DatabaseConnector(const std::string& path);
  ~DatabaseConnector();
  DatabaseConnector(const DatabaseConnector&) = delete;
  DatabaseConnector& operator=(const DatabaseConnector&) = delete;

  const std::string& path() const;

  // The calling thread's connection (opened on first use). Raises DatabaseError
  // (logged at CRITICAL as "[DatabaseConnector] Cannot open <path>: <error>").
  Connection& thread_connection();

  // A transaction scope on the calling thread's connection: `work` gets the
  // connection; commits when it returns. On failure rolls back, logs
  // "[connection] SQLite error — rolled back: ..." (or "Unexpected error") and
  // rethrows. Nested scopes on one thread become savepoints of the outer one.
  template <typename F>
  auto connection(F&& work) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    if constexpr (std::is_void_v<R>) {
      transaction_scope([&](Connection& c) { work(c); });
    } else {
      std::optional<R> out;
      transaction_scope([&](Connection& c) { out.emplace(work(c)); });
      return std::move(*out);
    }
  }

  // One statement with bound values, committed at once (inside an open
  // connection() scope it joins that transaction). Raises after the log
  // "[execute] Failed: <error>\nSQL: <statement>".
  ExecResult execute(std::string_view sql, const Params& params = {});
  // All rows, or an empty list after "[fetchall] Failed: ...".
  std::vector<Row> fetchall(std::string_view sql, const Params& params = {});
  // The first row, or nothing after "[fetchone] Failed: ...".
  std::optional<Row> fetchone(std::string_view sql, const Params& params = {});

  // Table and column names must be the schema's own (EXPECTED_TABLES); values
  // are bound. insert gives the new row id or -1 ("[insert] Failed into <t>: ...").
  long long insert(std::string_view table, const Json& values);
  // false after "[update] Failed in <t>: ..." / "[delete] Failed in <t>: ...".
  bool update(std::string_view table, const Json& values, SqlCondition condition,
              const Params& condition_params = {});
  bool delete_(std::string_view table, SqlCondition condition, const Params& condition_params = {});

  bool table_exists(std::string_view name);
  // One map per column: cid, name, type, notnull, dflt_value, pk.
  std::vector<Row> get_table_info(std::string_view name);

  bool vacuum();
  // Online copy of the whole database (WAL content included) to a new file.
  bool backup(const std::filesystem::path& target);
  // Size in bytes of the database file itself (not -wal/-shm).
  std::uintmax_t get_size();

  // Closes the calling thread's connection; its next use opens a new one.
  // Connections of other threads cannot be reached; close_all does the same.
  void close();
  void close_all();

  // Tests: how many times this connector has run the schema script.
  int schema_runs() const;

  struct State;

 private:
  void transaction_scope(const std::function<void(Connection&)>& work);
  std::shared_ptr<State> state_;
};

// The one connector of the process, built on the first call (under a process
// lock); `path` matters only then. Raises what the constructor raises.
std::shared_ptr<DatabaseConnector> get_db(const std::string& path = default_db_path());
// Closes the calling thread's connection and forgets the connector; the next
// get_db builds a new one.
void reset_db();

// The connector to use for an operation that takes an optional `db`: the given
// one, else get_db(). Keeps a get_db() connector alive for the call.
class DbRef {
 public:
  explicit DbRef(DatabaseConnector* db) : held_(db ? nullptr : get_db()), db_(db ? db : held_.get()) {}
  DatabaseConnector& operator*() const { return *db_; }
  DatabaseConnector* operator->() const { return db_; }

 private:
  std::shared_ptr<DatabaseConnector> held_;
  DatabaseConnector* db_;
};

}  // namespace kestrelvane
