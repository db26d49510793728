/*
 * Gives each calling thread its own SQLite connection to one database file and runs statements,
 * transactions, backups and upkeep through it. A call finds or opens the thread's entry in
 * t_connections, makes sure the connector's schema has been applied, then hands over to
 * Connection, which takes a prepared statement from its cache, binds the values and turns the
 * result into Json rows. Writes by table name pass through run_transaction, which nests as
 * savepoints. SQLite errors travel up as DatabaseError; the connector's methods log them and then
 * either rethrow or return a fallback value.
 */
#include "db/connector.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "Utils/logging.h"
#include "db/db_installer.h"

namespace kestrelvane {

namespace fs = std::filesystem;

namespace {

const Logger& connector_log() {
  static const Logger l = get_logger("db.connector");
  return l;
}

// The message is read from the connection, where SQLite keeps only the latest error, so call this
// before using db for anything else. Without a connection the text comes from the code alone.
[[noreturn]] void raise_sqlite(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DatabaseError(msg ? msg : sqlite3_errstr(rc), rc);
}

void bind_value(sqlite3* db, sqlite3_stmt* st, int index, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(st, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(st, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(st, index, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775807 still binds as an integer;
      // 9223372036854775808 would wrap to a negative number, so it binds as a double and may lose
      // its low digits.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) rc = sqlite3_bind_double(st, index, static_cast<double>(u));
      else rc = sqlite3_bind_int64(st, index, static_cast<std::int64_t>(u));
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(st, index, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The explicit length keeps zero bytes inside the text. SQLITE_TRANSIENT makes SQLite take
      // its own copy, so the binding does not depend on how long the Json value lives.
      rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      throw DatabaseError(fmt::format("Error binding parameter {}: a list or map is not a supported value", index),
                          SQLITE_MISMATCH);
  }
  if (rc != SQLITE_OK) raise_sqlite(db, rc);
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(st, i));
    case SQLITE_NULL:
      return Json(nullptr);
    default: {
      // Text and blobs both end up as a string of raw bytes. The pointer is fetched before the
      // length, the order SQLite asks for, and a zero-length blob gives a null pointer with n = 0,
      // hence the fallback.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Json(std::string(p ? p : "", static_cast<std::size_t>(n)));
    }
  }
}

// Decides whether anything executable follows the first statement. After "SELECT 1; -- done" the
// tail is " -- done" and passes; after "SELECT 1; SELECT 2" it is " SELECT 2" and the S stops the
// loop with false. A comment that is never closed runs to the end of the text and counts as blank.
bool only_blanks_or_comments(const char* tail) {
  if (!tail) return true;
  std::string_view t(tail);
  while (!t.empty()) {
    char c = t.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
      t.remove_prefix(1);
    } else if (t.starts_with("--")) {
      auto nl = t.find('\n');
      if (nl == std::string_view::npos) return true;
      t.remove_prefix(nl + 1);
    } else if (t.starts_with("/*")) {
      auto end = t.find("*/");
      if (end == std::string_view::npos) return true;
      t.remove_prefix(end + 2);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

// Prepared statements kept per connection, keyed by their text. Statements of
// this program are few constant texts; the cache is emptied when it grows.
struct Connection::Cache {
  // The map owns these handles. They must be finalized before the connection closes, or
  // sqlite3_close refuses.
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  ~Cache() { clear(); }
  // Finalizes every statement, so no lease may be in use at this moment. That holds because
  // execute() keeps its lease to itself and runs no caller code while it has one.
  void clear() {
    for (auto& [_, st] : statements) sqlite3_finalize(st);
    statements.clear();
  }
};

// A prepared statement on loan; reset and unbound when returned.
struct Connection::StatementLease {
  // Null once the lease has been moved from, so that a single destructor hands the statement back.
  sqlite3_stmt* st = nullptr;
  bool cached = false;
  StatementLease(sqlite3_stmt* s, bool c) : st(s), cached(c) {}
  StatementLease(StatementLease&& o) noexcept : st(o.st), cached(o.cached) { o.st = nullptr; }
  ~StatementLease() {
    if (!st) return;
    if (cached) {
      // The reset ends the statement's read or write even when stepping stopped early on an error;
      // an unfinished statement would keep its locks. Clearing the bindings drops the copied
      // values, which a reset alone leaves in place.
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3_finalize(st);
    }
  }
};

namespace {
std::atomic<int> g_open_connections{0};
}

Connection::Connection(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), cache_(std::make_unique<Cache>()) {
  g_open_connections.fetch_add(1);
}

Connection::~Connection() {
  // Statements go first: with any left, sqlite3_close_v2 would only mark the connection for
  // closing later. After close() db_ is null, so the open count is lowered once per connection.
  cache_.reset();
  if (db_) {
    sqlite3_close_v2(db_);
    g_open_connections.fetch_sub(1);
  }
}

int Connection::open_count() { return g_open_connections.load(); }

std::unique_ptr<Connection> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX switches off SQLite's own locking of the connection object, so two threads must never
  // use one connection at the same time. The per-thread list below keeps to that.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // A failed open usually still yields a handle that holds the message and has to be closed. The
  // text is copied out first, because closing frees it.
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    throw DatabaseError(msg, rc);
  }
  std::unique_ptr<Connection> conn(new Connection(raw, path));
  // First: the pragmas below need the file too, and without it a connection
  // opened while another thread writes failed at once instead of waiting.
  conn->executescript("PRAGMA busy_timeout=5000");
  conn->executescript("PRAGMA journal_mode=WAL");
  conn->executescript("PRAGMA foreign_keys=ON");
  // Deleted and overwritten content is zeroed, so no old secret stays in free space.
  conn->executescript("PRAGMA secure_delete=ON");
  // Said outright: a committed trade must survive a power cut whatever the
  // library's build default is.
  conn->executescript("PRAGMA synchronous=FULL");
  return conn;
}

// Repeated calls succeed and do nothing. Whatever SQLite answers, db_ ends up null, so later
// statements on this object raise "Cannot operate on a closed database."
bool Connection::close(std::string* error) {
  if (!db_) return true;
  cache_->clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Read while the handle still exists, since a refused sqlite3_close leaves it open and the
    // next call gives it up.
    if (error) *error = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);  // frees it once the last statement is gone
  }
  db_ = nullptr;
  g_open_connections.fetch_sub(1);
  return rc == SQLITE_OK;
}

// Looks the statement up by its exact text, so a difference in spacing makes a second entry.
// Values belong in parameters: building them into the text would add a cache entry per value and
// soon push out the others.
Connection::StatementLease Connection::prepare(std::string_view sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  std::string key(sql);
  if (auto it = cache_->statements.find(key); it != cache_->statements.end()) return {it->second, true};
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    raise_sqlite(db_, rc);
  }
  // tail points into key's buffer, so this check has to come before key is moved into the map.
  if (!only_blanks_or_comments(tail)) {
    sqlite3_finalize(st);
    throw DatabaseError("You can only execute one statement at a time.", SQLITE_MISUSE);
  }
  // Text holding only blanks or comments compiles without error but gives no statement.
  if (!st) throw DatabaseError("Empty statement.", SQLITE_MISUSE);
  // With 64 statements held, the next new text empties the whole cache before it is added; the
  // dropped ones are simply prepared again when needed.
  if (cache_->statements.size() >= 64) cache_->clear();
  cache_->statements.emplace(std::move(key), st);
  return {st, true};
}

namespace {

// One switch for the whole process: it applies to execute() on the connections of all threads.
std::atomic<bool> writes_refused{false};

}  // namespace

void refuse_writes(bool refused, ResetKey) { writes_refused.store(refused); }

bool write_refused_for_now(int sqlite_code) {
  // The low byte is the primary result code, and extended codes add detail above it.
  // SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10, which is SQLITE_IOERR.
  switch (sqlite_code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

ExecResult Connection::execute(std::string_view sql, const Params& params) {
  StatementLease lease = prepare(sql);
  sqlite3_stmt* st = lease.st;
  // Transaction control reads as read-only, so scopes still open and roll back.
  if (writes_refused.load(std::memory_order_relaxed) && !sqlite3_stmt_readonly(st))
    throw DatabaseError("database or disk is full", SQLITE_FULL);
  // SQLite would quietly treat an unbound parameter as NULL, so a wrong count is refused before
  // anything runs.
  int expected = sqlite3_bind_parameter_count(st);
  if (expected != static_cast<int>(params.size())) {
    throw DatabaseError(fmt::format("Incorrect number of bindings supplied. The current statement uses {}, and there "
                                    "are {} supplied.",
                                    expected, params.size()),
                        SQLITE_RANGE);
  }
  // SQLite numbers parameters from 1, so params[0] goes to index 1.
  for (std::size_t i = 0; i < params.size(); ++i) bind_value(db_, st, static_cast<int>(i + 1), params[i]);
  ExecResult out;
  const int ncols = sqlite3_column_count(st);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(ncols));
  for (int i = 0; i < ncols; ++i) names.emplace_back(sqlite3_column_name(st, i));
  // All rows are read into memory before returning, because the statement goes back to the cache
  // when the lease ends. On an error the exception takes its message first, and the lease resets
  // the statement afterwards.
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_sqlite(db_, rc);
    Row row = Json::object();
    // Rows are keyed by column name, so two result columns with the same name share one entry and
    // the later value wins. Give such columns distinct aliases in the SQL.
    for (int i = 0; i < ncols; ++i) row[names[static_cast<std::size_t>(i)]] = column_value(st, i);
    out.rows.push_back(std::move(row));
  }
  // Both numbers belong to the connection, not to this statement: after a SELECT they still
  // describe the last write.
  out.lastrowid = sqlite3_last_insert_rowid(db_);
  out.rowcount = sqlite3_changes64(db_);
  return out;
}

std::vector<Row> Connection::fetchall(std::string_view sql, const Params& params) {
  return execute(sql, params).rows;
}

// Runs the statement to its end and drops all rows but the first, so a query that can match many
// should carry its own LIMIT.
std::optional<Row> Connection::fetchone(std::string_view sql, const Params& params) {
  auto rows = execute(sql, params).rows;
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Takes no parameters and does not use the statement cache. Statements that ran before a failing
// one keep their effect unless a surrounding transaction rolls them back.
void Connection::executescript(std::string_view sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // SQLite allocated this message, so it is copied into msg first and then freed here.
    sqlite3_free(err);
    throw DatabaseError(msg, rc);
  }
}

// SQLite turns autocommit off from BEGIN or an outermost SAVEPOINT until the matching end, so 0
// means a transaction is open.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// The outermost call owns BEGIN and COMMIT; a call made inside it only sets a savepoint. If nested
// work throws and the outer work catches that, only the nested changes are lost and the outer
// transaction goes on.
void run_transaction(Connection& conn, const std::function<void(Connection&)>& work) {
  static std::atomic<unsigned long> serial{0};
  if (conn.in_transaction()) {
    // The counter is shared by the process, so nested savepoints get different names, such as
    // kv_sp_0 and then kv_sp_1 inside it.
    const std::string name = fmt::format("kv_sp_{}", serial.fetch_add(1));
    conn.executescript("SAVEPOINT " + name);
    try {
      work(conn);
    } catch (...) {
      try {
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
        // remove it. A failure of either is swallowed so that the caller sees the error that
        // started the rollback.
        conn.executescript("ROLLBACK TO " + name);
        conn.executescript("RELEASE " + name);
      } catch (const std::exception&) {
      }
      throw;
    }
    // Merges the changes into the enclosing transaction; they become lasting only when that one
    // commits.
    conn.executescript("RELEASE " + name);
    return;
  }
  // IMMEDIATE takes the write lock up front (waiting up to the busy timeout),
  // so two writers never deadlock on a read-to-write upgrade.
  conn.executescript("BEGIN IMMEDIATE");
  try {
    work(conn);
    conn.executescript("COMMIT");
  } catch (...) {
    // A failed COMMIT can leave the transaction open, while errors such as a full disk may make
    // SQLite roll back by itself. Asking first avoids a ROLLBACK with nothing to undo.
    if (conn.in_transaction()) {
      try {
        conn.executescript("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Path

namespace {
std::mutex g_path_mutex;
std::optional<std::string> g_path;
}  // namespace

std::string default_db_path() {
  // The first call fixes the path; later changes to the environment have no effect until
  // forget_default_db_path(). The result is a copy, so it stays valid after the lock is released.
  std::lock_guard lock(g_path_mutex);
  if (!g_path) {
    const char* env = std::getenv("TRADING_DB_PATH");
    g_path = (env && *env) ? std::string(env) : std::string("config/trading.db");
  }
  return *g_path;
}

void forget_default_db_path(ResetKey) {
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

// ---------------------------------------------------------------------------
// Per-thread connections

struct DatabaseConnector::State {
  std::string path;
  std::mutex schema_mutex;
  bool schema_applied = false;  // guarded by schema_mutex
  int schema_runs = 0;          // guarded by schema_mutex
};

namespace {

// The calling thread's connections, one per live connector; closed when the
// thread ends.
struct ThreadConnections {
  struct Entry {
    // Weak, so that a thread's list does not keep a destroyed connector's State alive, and so that
    // expiry shows the connection is no longer wanted.
    std::weak_ptr<DatabaseConnector::State> owner;
    // Serves only for comparison and is never dereferenced, since the State may already be gone.
    const DatabaseConnector::State* key;
    std::unique_ptr<Connection> conn;
  };
  std::vector<Entry> entries;

  Connection* find(const DatabaseConnector::State* key) {
    for (auto& e : entries)
      if (e.key == key && !e.owner.expired()) return e.conn.get();
    return nullptr;
  }
  // Connections of connectors that are gone are closed on the next visit.
  void prune() {
    std::erase_if(entries, [](const Entry& e) { return e.owner.expired(); });
  }
  // Removes the entry before the caller closes the connection, so the next find() misses and a new
  // connection is opened.
  std::unique_ptr<Connection> take(const DatabaseConnector::State* key) {
    prune();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->key == key) {
        auto conn = std::move(it->conn);
        entries.erase(it);
        return conn;
      }
    }
    return nullptr;
  }
};

thread_local ThreadConnections t_connections;

void apply_schema(DatabaseConnector::State& state, Connection& conn) {
  // Threads that arrive during the first run wait here until the tables exist. Later calls take
  // the lock just long enough to see the flag.
  std::lock_guard lock(state.schema_mutex);
  if (state.schema_applied) return;
  try {
    // Counted before the script runs, so failed attempts count too. schema_applied is set only
    // after success, which makes the next thread_connection() try again.
    ++state.schema_runs;
    conn.executescript(SCHEMA_SQL);
    if (conn.in_transaction()) conn.executescript("COMMIT");
    state.schema_applied = true;
    connector_log().info("Database schema applied successfully.");
  } catch (const std::exception& e) {
    connector_log().error("[_apply_schema] Failed: {}", e.what());
    throw;
  }
}

void close_thread_connection(const std::shared_ptr<DatabaseConnector::State>& state) {
  auto conn = t_connections.take(state.get());
  if (!conn) return;
  std::string error;
  if (!conn->close(&error)) connector_log().warning("[close] Error closing connection: {}", error);
}

}  // namespace

DatabaseConnector::DatabaseConnector(const std::string& path) : state_(std::make_shared<State>()) {
  if (path.empty()) throw std::invalid_argument("Invalid db_path: " + py_repr(Json(path)));
  state_->path = path;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // SQLite creates the file but not its folder. An error here is not reported on its own;
    // opening the file then fails and raises.
    fs::create_directories(parent, ec);
  }
  // Opening at once makes an unusable path fail in the constructor and not at the first query.
  thread_connection();
  connector_log().info("DatabaseConnector initialised → {}", path);
}

// Connections other threads (and this one) still hold for a dead connector are
// closed when their thread next opens one, or when it ends.
DatabaseConnector::~DatabaseConnector() = default;

const std::string& DatabaseConnector::path() const { return state_->path; }

int DatabaseConnector::schema_runs() const {
  std::lock_guard lock(state_->schema_mutex);
  return state_->schema_runs;
}

// The reference stays valid until this thread calls close() or ends, as long as the connector
// lives. If the schema fails, the opened connection stays in the list and the next call reuses it
// for another try.
Connection& DatabaseConnector::thread_connection() {
  Connection* conn = t_connections.find(state_.get());
  try {
    if (!conn) {
      t_connections.prune();
      auto fresh = Connection::open(state_->path);
      conn = fresh.get();
      // Moving the unique_ptr does not move the Connection, so conn stays valid here and when the
      // vector grows.
      t_connections.entries.push_back({state_, state_.get(), std::move(fresh)});
    }
    apply_schema(*state_, *conn);
  } catch (const std::exception& e) {
    connector_log().critical("[DatabaseConnector] Cannot open {}: {}", state_->path, e.what());
    throw;
  }
  return *conn;
}

void DatabaseConnector::transaction_scope(const std::function<void(Connection&)>& work) {
  // Outside the try, as in execute(), because thread_connection() has already logged its own
  // failure.
  Connection& conn = thread_connection();
  try {
    run_transaction(conn, work);
  } catch (const DatabaseError& e) {
    connector_log().error("[connection] SQLite error — rolled back: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    connector_log().error("[connection] Unexpected error — rolled back: {}", e.what());
    throw;
  }
}

ExecResult DatabaseConnector::execute(std::string_view sql, const Params& params) {
  Connection& conn = thread_connection();
  try {
    // Outside a transaction SQLite commits the statement itself, or rolls it
    // back when it fails.
    return conn.execute(sql, params);
  } catch (const std::exception& e) {
    connector_log().error("[execute] Failed: {}\nSQL: {}", e.what(), sql);
    throw;
  }
}

std::vector<Row> DatabaseConnector::fetchall(std::string_view sql, const Params& params) {
  try {
    // Opening the connection is inside the try, so that failure gives an empty list too. Callers
    // cannot tell an error from a query without matches.
    return thread_connection().fetchall(sql, params);
  } catch (const std::exception& e) {
    connector_log().error("[fetchall] Failed: {}\nSQL: {}", e.what(), sql);
    return {};
  }
}

std::optional<Row> DatabaseConnector::fetchone(std::string_view sql, const Params& params) {
  try {
    return thread_connection().fetchone(sql, params);
  } catch (const std::exception& e) {
    connector_log().error("[fetchone] Failed: {}\nSQL: {}", e.what(), sql);
    return std::nullopt;
  }
}

namespace {

// Adds the quotes but does not escape any inside the name, so pass only names that known_columns()
// or check_column() has accepted.
std::string ident(std::string_view name) { return fmt::format("\"{}\"", name); }

// Only the schema's own table and column names are accepted.
const std::vector<std::string>& known_columns(std::string_view table) {
  for (const auto& [t, cols] : EXPECTED_TABLES)
    if (t == table) return cols;
  throw std::invalid_argument(fmt::format("unknown table '{}'", table));
}

void check_column(std::string_view table, const std::vector<std::string>& cols, const std::string& col) {
  if (std::find(cols.begin(), cols.end(), col) == cols.end())
    throw std::invalid_argument(fmt::format("unknown column '{}' of table '{}'", col, table));
}

}  // namespace

long long DatabaseConnector::insert(std::string_view table, const Json& values) {
  try {
    const auto& cols = known_columns(table);
    if (!values.is_object() || values.empty()) throw std::invalid_argument("no values to insert");
    std::string names, marks;
    Params params;
    // Names, marks and values grow in the same pass, so the nth ? meets the nth value. For columns
    // a = 1 and b = 2 the lists become "a", "b" and ?, ? with params 1, 2.
    for (const auto& [col, v] : values.items()) {
      check_column(table, cols, col);
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += ident(col);
      marks += '?';
      params.push_back(v);
    }
    Connection& conn = thread_connection();
    long long id = 0;
    // Inside an open scope this becomes a savepoint, so a failed insert undoes only itself before
    // -1 is returned.
    run_transaction(conn, [&](Connection& c) {
      id = c.execute(fmt::format("INSERT INTO {} ({}) VALUES ({})", ident(table), names, marks), params).lastrowid;
    });
    return id;
  } catch (const std::exception& e) {
    connector_log().error("[insert] Failed into {}: {}", table, e.what());
    return -1;
  }
}

bool DatabaseConnector::update(std::string_view table, const Json& values, SqlCondition condition,
                               const Params& condition_params) {
  try {
    const auto& cols = known_columns(table);
    if (!values.is_object() || values.empty()) throw std::invalid_argument("no values to update");
    std::string sets;
    Params params;
    for (const auto& [col, v] : values.items()) {
      check_column(table, cols, col);
      if (!sets.empty()) sets += ", ";
      sets += ident(col) + " = ?";
      params.push_back(v);
    }
    // Condition values come last because WHERE follows SET in the text. Setting a to 5 with
    // condition "id = ?" and value 7 binds 5, then 7. Conditions must use plain ?, as ?1 would
    // pick up the first SET value.
    params.insert(params.end(), condition_params.begin(), condition_params.end());
    Connection& conn = thread_connection();
    run_transaction(conn, [&](Connection& c) {
      c.execute(fmt::format("UPDATE {} SET {} WHERE {}", ident(table), sets, condition.text()), params);
    });
    // True means the statement ran, even if the condition matched no row.
    return true;
  } catch (const std::exception& e) {
    connector_log().error("[update] Failed in {}: {}", table, e.what());
    return false;
  }
}

bool DatabaseConnector::delete_(std::string_view table, SqlCondition condition, const Params& condition_params) {
  try {
    // Called only for its exception on an unknown table.
    known_columns(table);
    Connection& conn = thread_connection();
    run_transaction(conn, [&](Connection& c) {
      c.execute(fmt::format("DELETE FROM {} WHERE {}", ident(table), condition.text()), condition_params);
    });
    return true;
  } catch (const std::exception& e) {
    connector_log().error("[delete] Failed in {}: {}", table, e.what());
    return false;
  }
}

bool DatabaseConnector::table_exists(std::string_view name) {
  auto row = fetchone("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {Json(std::string(name))});
  return row.has_value();
}

std::vector<Row> DatabaseConnector::get_table_info(std::string_view name) {
  return fetchall("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                  {Json(std::string(name))});
}

bool DatabaseConnector::vacuum() {
  try {
    // SQLite refuses VACUUM inside a transaction, so this runs without run_transaction, and a call
    // within a connection() scope returns false.
    thread_connection().executescript("VACUUM");
    connector_log().info("Database vacuum completed");
    return true;
  } catch (const std::exception& e) {
    connector_log().error("[vacuum] Failed: {}", e.what());
    return false;
  }
}

bool DatabaseConnector::backup(const fs::path& target) {
  try {
    Connection& src = thread_connection();
    if (!target.parent_path().empty()) fs::create_directories(target.parent_path());
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc);
      sqlite3_close_v2(dest);
      throw DatabaseError(msg, rc);
    }
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", src.handle(), "main");
    if (!b) {
      std::string msg = sqlite3_errmsg(dest);
      sqlite3_close_v2(dest);
      throw DatabaseError(msg, SQLITE_ERROR);
    }
    // -1 copies all remaining pages in one step. A busy or locked result is not retried and ends
    // as false.
    rc = sqlite3_backup_step(b, -1);
    // Finish frees the backup object and must come before dest is closed. The error text stays on
    // dest, so it can still be read below.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(dest);
      sqlite3_close_v2(dest);
      throw DatabaseError(msg, rc);
    }
    sqlite3_close_v2(dest);
    connector_log().info("Database backed up (online) to {}", target.string());
    return true;
  } catch (const std::exception& e) {
    connector_log().error("[backup] Failed: {}", e.what());
    return false;
  }
}

std::uintmax_t DatabaseConnector::get_size() {
  std::error_code ec;
  auto size = fs::file_size(state_->path, ec);
  return ec ? 0 : size;
}

// Invalidates any Connection reference this thread holds for the connector, so do not call it from
// inside connection() work.
void DatabaseConnector::close() { close_thread_connection(state_); }

void DatabaseConnector::close_all() { close(); }

// ---------------------------------------------------------------------------
// The process's connector

namespace {
std::mutex g_db_mutex;
std::shared_ptr<DatabaseConnector> g_db;
}  // namespace

std::shared_ptr<DatabaseConnector> get_db(const std::string& path) {
  // Held while the connector is built, so other threads wait for it and do not build a second one.
  // If the constructor throws, g_db stays empty and the next call tries again.
  std::lock_guard lock(g_db_mutex);
  if (!g_db) g_db = std::make_shared<DatabaseConnector>(path);
  return g_db;
}

void reset_db() {
  std::shared_ptr<DatabaseConnector> old;
  {
    std::lock_guard lock(g_db_mutex);
    // Only the handover happens under the lock; closing comes after it is released. Others who
    // hold the old shared pointer can keep using that connector.
    old = std::move(g_db);
  }
  if (old) old->close();
}

}  // namespace kestrelvane
