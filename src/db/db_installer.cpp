/*
 * Brings the SQLite database at a given path to the expected shape and reports what was found and
 * changed in an InstallResult. The steps run in a fixed order: folder, check of an existing file,
 * open, schema, absent columns, old tables, seeds, installation mark, stored secrets, and last a
 * comparison with the expected tables and columns. Old tables are emptied into app_kv, so the
 * schema must come before them, and the seed list also serves to tell whether a key was ever set.
 * A failed check of the file ends the run at once, while most later failures are recorded or
 * logged and the next step still runs. The start-up check keeps one result per process behind a
 * mutex, and the stand-alone tool reports that same result.
 */
#include "db/db_installer.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sqlite3.h>

#include "Utils/logging.h"
#include "db/config_crud.h"
#include "db/installation_mark.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"
#include "db/secret_box.h"
#include "db/storage_time.h"

namespace kestrelvane {

namespace fs = std::filesystem;

// SQLite takes an expression as a column default only in parentheses, so the outer pair must stay.
// The macro is a plain string literal, which the compiler joins with the raw strings around it.
// The time is UTC, to the second.
#define KV_NOW "(strftime('%Y-%m-%dT%H:%M:%S','now'))"

// Every statement can be run again on an existing database, and run() relies on this when it
// applies the script twice. CREATE TABLE IF NOT EXISTS leaves an older table with its old columns,
// so a new column must also go into EXPECTED_TABLES, and into migration_column_type unless TEXT
// suits it. WAL mode is kept in the database file, whereas foreign_keys holds only for the
// connection that ran the script.
const std::string_view SCHEMA_SQL = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;

CREATE TABLE IF NOT EXISTS strategies (
    slug        TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    indicators  TEXT NOT NULL DEFAULT '{}',
    engine      TEXT NOT NULL DEFAULT '{}',
    created_at  TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(,
    updated_at  TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS trade_sessions (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at     TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(,
    ended_at       TEXT,
    last_seen_at   TEXT,
    mode           TEXT NOT NULL DEFAULT 'PAPER',
    exchange       TEXT,
    derivative     TEXT,
    lot_size       INTEGER,
    interval       TEXT,
    total_pnl      REAL,
    total_trades   INTEGER DEFAULT 0,
    winning_trades INTEGER DEFAULT 0,
    losing_trades  INTEGER DEFAULT 0,
    strategy_slug  TEXT REFERENCES strategies(slug) ON DELETE SET NULL,
    notes          TEXT
);

CREATE TABLE IF NOT EXISTS orders (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id      INTEGER NOT NULL REFERENCES trade_sessions(id) ON DELETE CASCADE,
    broker_order_id TEXT,
    symbol          TEXT NOT NULL,
    position_type   TEXT NOT NULL,
    quantity        INTEGER NOT NULL DEFAULT 0,
    entry_price     REAL,
    exit_price      REAL,
    stop_loss       REAL,
    take_profit     REAL,
    pnl             REAL,
    status          TEXT NOT NULL DEFAULT 'PENDING'
                    CHECK (status IN ('PENDING', 'CONFIRMED', 'OPEN', 'CLOSED', 'CANCELLED', 'REJECTED')),
    is_confirmed    INTEGER NOT NULL DEFAULT 0,
    entered_at      TEXT,
    exited_at       TEXT,
    confirmed_at    TEXT,
    cancelled_at    TEXT,
    reason_to_exit  TEXT,
    created_at      TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(,
    updated_at      TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(,
    order_tag       TEXT,
    side            TEXT,
    mode            TEXT,
    attempt         TEXT,
    parent_id       INTEGER,
    price_source    TEXT,
    entry_key       TEXT
);
CREATE INDEX IF NOT EXISTS idx_orders_session ON orders(session_id);
CREATE INDEX IF NOT EXISTS idx_orders_tag ON orders(order_tag);
CREATE INDEX IF NOT EXISTS idx_orders_status ON orders(status);
CREATE INDEX IF NOT EXISTS idx_orders_exited_at ON orders(exited_at);
DROP INDEX IF EXISTS idx_orders_closed_pnl;
CREATE INDEX IF NOT EXISTS idx_orders_closed_trades ON orders(status, exited_at, pnl, entry_key);
CREATE INDEX IF NOT EXISTS idx_orders_entry_key ON orders(entry_key) WHERE entry_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_orders_quoted_sells ON orders(parent_id) WHERE price_source = 'QUOTE';

CREATE TABLE IF NOT EXISTS app_kv (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(
);

CREATE TABLE IF NOT EXISTS daily_pnl (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    date           TEXT NOT NULL UNIQUE,
    realized_pnl   REAL NOT NULL DEFAULT 0.0,
    unrealized_pnl REAL NOT NULL DEFAULT 0.0,
    trades_count   INTEGER NOT NULL DEFAULT 0,
    winners_count  INTEGER NOT NULL DEFAULT 0,
    max_drawdown   REAL NOT NULL DEFAULT 0.0,
    peak           REAL NOT NULL DEFAULT 0.0,
    updated_at     TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_daily_pnl_date ON daily_pnl(date);

CREATE TABLE IF NOT EXISTS ws_stats (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id        INTEGER REFERENCES trade_sessions(id) ON DELETE CASCADE,
    connected_at      TEXT,
    disconnected_at   TEXT,
    messages_received INTEGER NOT NULL DEFAULT 0,
    errors_count      INTEGER NOT NULL DEFAULT 0,
    reconnects_count  INTEGER NOT NULL DEFAULT 0,
    created_at        TEXT NOT NULL DEFAULT )SQL" KV_NOW R"SQL(
);
)SQL";

#undef KV_NOW

// Must name the same columns as SCHEMA_SQL. A column found only in the script is neither migrated
// nor verified; one found only here is added by the migration even to a fresh database, with a
// warning.
const TableColumns EXPECTED_TABLES = {
    {"strategies", {"slug", "name", "description", "indicators", "engine", "created_at", "updated_at"}},
    {"trade_sessions",
     {"id", "started_at", "ended_at", "last_seen_at", "mode", "exchange", "derivative", "lot_size", "interval",
      "total_pnl", "total_trades", "winning_trades", "losing_trades", "strategy_slug", "notes"}},
    {"orders",
     {"id", "session_id", "broker_order_id", "symbol", "position_type", "quantity", "entry_price", "exit_price",
      "stop_loss", "take_profit", "pnl", "status", "is_confirmed", "entered_at", "exited_at", "confirmed_at",
      "cancelled_at", "reason_to_exit", "created_at", "updated_at", "order_tag", "side", "mode", "attempt",
      "parent_id", "price_source", "entry_key"}},
    {"app_kv", {"key", "value", "updated_at"}},
    {"daily_pnl",
     {"id", "date", "realized_pnl", "unrealized_pnl", "trades_count", "winners_count", "max_drawdown", "peak",
      "updated_at"}},
    {"ws_stats",
     {"id", "session_id", "connected_at", "disconnected_at", "messages_received", "errors_count", "reconnects_count",
      "created_at"}},
};

// Five of these map to a settings group in legacy_key; the columns of the other five are looked up
// by bare name among the flat settings.
const std::vector<std::string> LEGACY_TABLES = {
    "brokerage_setting", "daily_trade_setting", "profit_stoploss_setting", "trading_mode_setting", "strategy_active",
    "broker_tokens",     "risk_settings",       "signal_settings",         "telegram_settings",    "mtf_settings",
};

// The table is not considered, so a column name shared by two tables gets one type in both. For
// example, "pnl" gives REAL and "winning_trades" gives INTEGER DEFAULT 0.
std::string migration_column_type(std::string_view column) {
  static const std::set<std::string_view> real = {"total_pnl", "entry_price", "exit_price",
                                                  "stop_loss", "take_profit", "pnl"};
  static const std::set<std::string_view> counter = {"total_trades", "winning_trades", "losing_trades"};
  if (real.contains(column)) return "REAL";
  if (counter.contains(column)) return "INTEGER DEFAULT 0";
  // SQLite refuses to add a NOT NULL column without a default that is not null. With DEFAULT 0,
  // orders stored before the migration read as 0.
  if (column == "is_confirmed") return "INTEGER NOT NULL DEFAULT 0";
  if (column == "parent_id") return "INTEGER";
  return "TEXT";  // the named text columns, and every other column without constraint
}

// The values are JSON text, so a string carries its own quotes ("\"NSE\"") while numbers and
// booleans stand bare. The list is built on the first call and lives until the program ends, so
// the returned reference stays valid. It has two uses: run() inserts it for absent keys, and
// is_default_value compares stored values with it, so changing a seed also changes which stored
// values count as untouched.
const std::vector<std::pair<std::string, std::string>>& seed_entries() {
  static const std::vector<std::pair<std::string, std::string>> seeds = {
      {"brokerage:broker_type", "\"fyers\""},
      {"brokerage:client_id", "\"\""},
      {"brokerage:secret_key", "\"\""},
      {"brokerage:redirect_uri", "\"\""},
      {"daily_trade:exchange", "\"NSE\""},
      {"daily_trade:week", "0"},
      {"daily_trade:derivative", "\"NIFTY50\""},
      {"daily_trade:lot_size", std::to_string(default_lot_size())},
      {"daily_trade:call_lookback", "0"},
      {"daily_trade:put_lookback", "0"},
      {"daily_trade:max_num_of_option", "1800"},
      {"daily_trade:lower_percentage", "0.0"},
      {"daily_trade:cancel_after", "5"},
      {"daily_trade:capital_reserve", "0"},
      {"daily_trade:sideway_zone_trade", "false"},
      {"daily_trade:max_daily_loss", "-5000.0"},
      {"daily_trade:daily_target", "5000.0"},
      {"daily_trade:max_trades_per_day", "10"},
      {"profit_stoploss:profit_type", "\"STOP\""},
      {"profit_stoploss:tp_percentage", "15.0"},
      {"profit_stoploss:stoploss_percentage", "7.0"},
      {"profit_stoploss:trailing_activation_pct", "10.0"},
      {"profit_stoploss:trailing_sl_at_activation", "5.0"},
      {"profit_stoploss:trailing_first_profit", "3.0"},
      {"profit_stoploss:max_profit", "30.0"},
      {"profit_stoploss:profit_step", "2.0"},
      {"profit_stoploss:loss_step", "2.0"},
      {"trading_mode:mode", "\"Paper\""},
      {"trading_mode:paper_balance", "100000.0"},
      {"trading_mode:allow_live_trading", "false"},
      {"trading_mode:confirm_live_trades", "true"},
      {"trading_mode:simulate_slippage", "true"},
      {"trading_mode:slippage_percent", "0.05"},
      {"trading_mode:simulate_delay", "true"},
      {"trading_mode:delay_ms", "500"},
      {"token:access_token", "\"\""},
      {"token:refresh_token", "\"\""},
      {"token:issued_at", "\"\""},
      {"token:expires_at", "\"\""},
      {"strategy:active_slug", "\"\""},
      {"reentry:allow_reentry", "true"},
      {"reentry:min_candles_after_sl", "3"},
      {"reentry:min_candles_after_tp", "1"},
      {"reentry:min_candles_after_signal", "2"},
      {"reentry:min_candles_default", "2"},
      {"reentry:same_direction_only", "false"},
      {"reentry:require_new_signal", "true"},
      {"reentry:price_filter_enabled", "true"},
      {"reentry:price_filter_pct", "5.0"},
      {"reentry:max_reentries_per_day", "0"},
      {"reentry:call_count", "0"},
      {"reentry:put_count", "0"},
      {"reentry:last_reset", "\"\""},
      {"max_daily_loss", "-5000"},
      {"max_trades_per_day", "10"},
      {"daily_target", "5000"},
      {"min_confidence", "0.6"},
      {"telegram_bot_token", "\"\""},
      {"telegram_chat_id", "\"\""},
      {"telegram_enabled", "true"},
      {"use_mtf_filter", "false"},
      {"mtf_timeframes", "[\"1\", \"5\", \"15\"]"},
      {"mtf_ema_fast", "9"},
      {"mtf_ema_slow", "21"},
      {"mtf_agreement_required", "2"},
  };
  return seeds;
}

// Each part appears only when its list has entries, so an uneventful run gives just the path and
// status lines. "->" marks work done, "!" a warning and "X" a problem.
std::string InstallResult::summary() const {
  std::vector<std::string> lines;
  lines.push_back("Database : " + db_path);
  lines.push_back(std::string("Status   : ") + (ok ? "OK" : "FAILED"));
  if (db_created) lines.push_back("  -> Fresh database created.");
  if (!tables_created.empty()) lines.push_back("  -> Tables installed : " + fmt::format("{}", fmt::join(tables_created, ", ")));
  if (!missing_tables.empty()) lines.push_back("  X Still missing     : " + fmt::format("{}", fmt::join(missing_tables, ", ")));
  for (const auto& [table, cols] : missing_columns) {
    Json list = Json::array();
    for (const auto& c : cols) list.push_back(c);
    lines.push_back("  X " + table + ": missing columns " + py_repr(list));
  }
  for (const auto& w : warnings) lines.push_back("  ! " + w);
  for (const auto& e : errors) lines.push_back("  X " + e);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

namespace {

const Logger& db_installer_log() {
  static const Logger l = get_logger("db.db_installer");
  return l;
}

// Lists tables only, not indexes or views. SQLite's own sqlite_sequence, which comes with
// AUTOINCREMENT, is in the set too, so apply_schema filters it out.
std::set<std::string> existing_tables(Connection& conn) {
  std::set<std::string> out;
  for (const auto& row : conn.fetchall("SELECT name FROM sqlite_master WHERE type = 'table'"))
    out.insert(row["name"].get<std::string>());
  return out;
}

// SQLite reports an error for COMMIT when no transaction is open, so the connection is asked first
// and the call does nothing in that case.
void commit_if_open(Connection& conn) {
  if (conn.in_transaction()) conn.executescript("COMMIT");
}

// SCHEMA_SQL on the installer's connection; gives the tables it created.
std::vector<std::string> apply_schema(Connection& conn, const std::set<std::string>& before) {
  conn.executescript(SCHEMA_SQL);
  commit_if_open(conn);
  std::vector<std::string> created;
  // IF NOT EXISTS does not tell whether a statement made anything, so new tables are found by
  // comparing the names with the set taken before the script.
  for (const auto& t : existing_tables(conn))
    if (!before.contains(t) && t != "sqlite_sequence") created.push_back(t);
  std::sort(created.begin(), created.end());
  return created;
}

std::vector<std::string> table_columns(Connection& conn, const std::string& table) {
  std::vector<std::string> cols;
  for (const auto& row : conn.fetchall("SELECT name FROM pragma_table_info(?)", {Json(table)}))
    cols.push_back(row["name"].get<std::string>());
  return cols;
}

// What the quick check said: its verdict ("ok" or the damage found), or why
// it could not run, and whether that was for want of space on the disk.
struct CheckVerdict {
  // run() accepts exactly "ok"; any other text, an empty one included, stops the installation.
  std::string text;
  bool disk_full = false;
};

// A check that could not run for want of space: SQLite's own code, or the
// system's error under an I/O failure, or a disk with (nearly) nothing left.
bool failed_for_space(sqlite3* db, int rc, const std::string& path) {
  // The handle can be null when the open itself failed for want of memory; then only the result
  // code and the disk are left to judge by.
  const int sys = db ? sqlite3_system_errno(db) : 0;
  // The low byte of an extended code is its primary code. SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, which is SQLITE_IOERR.
  if ((rc & 0xff) == SQLITE_FULL || sys == ENOSPC || sys == EDQUOT) return true;
  // Only I/O and open failures go on to the measurement of the disk. A code such as SQLITE_CORRUPT
  // is never blamed on space, however full the disk is.
  if ((rc & 0xff) != SQLITE_IOERR && (rc & 0xff) != SQLITE_CANTOPEN) return false;
  std::error_code ec;
  // The path is made absolute first because a bare file name has an empty parent, which could not
  // be measured.
  const auto space = fs::space(fs::absolute(fs::path(path), ec).parent_path(), ec);
  // Less than 1 MiB (1,048,576 bytes) available counts as full. If the disk cannot be measured,
  // the failure is not put down to space.
  return !ec && space.available < 1024 * 1024;
}

// SQLite's own check of an existing file, on a connection that sets nothing
// (no journal mode, no schema).
CheckVerdict quick_check(const std::string& path) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE, a file that has vanished since the caller looked gives an error
  // instead of a new empty database. NOMUTEX fits because the handle never leaves this function.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails, and that handle owns the message.
    // The text is therefore copied before the close; without a handle, the general text for the
    // code is used.
    CheckVerdict out{raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), failed_for_space(raw, rc, path)};
    sqlite3_close_v2(raw);
    return out;
  }
  CheckVerdict out;
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    // A sound database gives the single row "ok"; a damaged one gives a row for each finding. Two
    // rows "a" and "b" become "a; b".
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      if (!out.text.empty()) out.text += "; ";
      out.text += text ? reinterpret_cast<const char*>(text) : "";
    }
  }
  // Reached both when the statement could not be prepared and when a step failed, since a full run
  // ends in SQLITE_DONE. The error replaces any findings collected so far, so a broken-off check
  // cannot pass as "ok".
  if (rc != SQLITE_DONE) {
    rc = sqlite3_extended_errcode(raw);
    out.text = sqlite3_errmsg(raw);
    out.disk_full = failed_for_space(raw, rc, path);
  }
  // The statement goes before the connection: sqlite3_close_v2 would otherwise keep the connection
  // alive until its last statement is finalized. Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close_v2(raw);
  return out;
}

// The app_kv key a legacy table's column held: "<group>:<column>" for the
// settings groups, the flat key itself for the flat settings; none when this
// version has no such value.
std::optional<std::string> legacy_key(const std::string& table, const std::string& column) {
  static const std::map<std::string, std::string, std::less<>> groups = {
      {"brokerage_setting", "brokerage"},     {"daily_trade_setting", "daily_trade"},
      {"profit_stoploss_setting", "profit_stoploss"}, {"trading_mode_setting", "trading_mode"},
      {"broker_tokens", "token"}};
  // For example, column lot_size of daily_trade_setting gives "daily_trade:lot_size", which is a
  // seeded key and so is returned. A column that leads to no known key gives nullopt, and
  // retire_legacy_table then keeps the whole table.
  if (auto g = groups.find(table); g != groups.end()) {
    const std::string key = g->second + ":" + column;
    const auto& seeds = seed_entries();
    const bool known = std::any_of(seeds.begin(), seeds.end(), [&](const auto& s) { return s.first == key; }) ||
                       (g->second == "token" && (column == "access_token" || column == "refresh_token" ||
                                                 column == "issued_at" || column == "expires_at"));
    return known ? std::optional<std::string>(key) : std::nullopt;
  }
  if (ConfigCRUD::DEFAULTS().contains(column)) return column;
  return std::nullopt;
}

// What a key holds while nobody has set it: its seed, or for a flat key the
// flat settings' default.
bool is_default_value(const std::string& key, const Json& value) {
  // Values are compared after decoding, not as text. A key that has both a seed and a flat default
  // counts as untouched when it holds either of them.
  const auto& seeds = seed_entries();
  const auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const auto& s) { return s.first == key; });
  if (seed != seeds.end() && kv_decode(key, seed->second) == value) return true;
  const Json& flat = ConfigCRUD::DEFAULTS();
  return flat.contains(key) && flat[key] == value;
}

// Keeps a legacy table under another name and reports why.
void keep_legacy_table(Connection& conn, const std::string& table, const std::string& why, InstallResult& result) {
  // The new name, such as "risk_settings_legacy", is not in LEGACY_TABLES, so later starts leave
  // the kept table alone. An error from the rename reaches run(), which logs it and goes on with
  // the next table.
  const std::string kept = table + "_legacy";
  conn.executescript(fmt::format("ALTER TABLE \"{}\" RENAME TO \"{}\"", table, kept));
  commit_if_open(conn);
  const std::string msg = fmt::format("Kept legacy table '{}' as '{}': {}.", table, kept, why);
  result.warnings.push_back(msg);
  db_installer_log().warning("[DB Installer] {}", msg);
}

// A legacy table is dropped only when nothing is lost: empty, or one row whose
// every value this version knows and which app_kv verifiably holds afterwards.
// A key nobody has set (absent, or holding its seed) takes the legacy value; a
// value set since is never replaced, and when it differs from the legacy one
// the table is kept. Anything else is renamed "<name>_legacy" and reported.
void retire_legacy_table(Connection& conn, const std::string& table, InstallResult& result) {
  const auto count = conn.fetchone(fmt::format("SELECT COUNT(*) AS n FROM \"{}\"", table));
  if (!count || !count->value("n", Json()).is_number_integer()) {
    db_installer_log().warning("[DB Installer] Could not read legacy table {}; left as it is", table);
    return;
  }
  const long long rows = count->value("n", 0LL);
  std::vector<std::pair<std::string, Json>> values;
  // An empty table passes with nothing to move and is simply dropped below. Two or more rows fail
  // at once, because app_kv holds one value per key.
  bool all_known = rows <= 1;
  if (rows == 1) {
    const auto row = conn.fetchone(fmt::format("SELECT * FROM \"{}\"", table));
    all_known = row && row->is_object();
    if (all_known)
      for (const auto& [column, value] : row->items()) {
        // A null carries no setting, and the row's id and timestamps have no counterpart among the
        // keys, so none of these keeps a table from being dropped.
        if (value.is_null() || column == "id" || column == "created_at" || column == "updated_at") continue;
        if (auto key = legacy_key(table, column)) values.emplace_back(*key, value);
        else all_known = false;
      }
  }
  // Nothing has been written yet, so one unknown column keeps the table whole and leaves app_kv as
  // it was.
  if (!all_known) {
    keep_legacy_table(conn, table, fmt::format("its {} row(s) could not be carried over", rows), result);
    return;
  }
  // Gives nullopt for an absent key, which the loop below treats differently from a stored value.
  // A value that does not come back as text is turned into JSON text first, so that kv_decode can
  // take it.
  const auto stored_value = [&](const std::string& key) -> std::optional<Json> {
    const auto row = conn.fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(key)});
    if (!row) return std::nullopt;
    const Json& v = row->at("value");
    return kv_decode(key, v.is_string() ? v.get<std::string>() : py_json_dumps(v));
  };
  std::vector<std::string> differing;
  // The copies and the DROP share one transaction. SQLite rolls back a DROP TABLE like any other
  // change, so a failure leaves both the old table and app_kv as they were.
  conn.executescript("BEGIN");
  try {
    for (const auto& [key, value] : values) {
      // The legacy value goes through the encoder and decoder once, so it has the form a stored
      // value has when read back. Otherwise a mere difference of form could pass for a different
      // setting.
      const Json wanted = kv_decode(key, kv_encode(key, value));
      const auto stored = stored_value(key);
      if (stored && *stored == wanted) continue;
      // Take a legacy cancel_after of 8, with seed 5. If app_kv has no value or holds 5, it
      // becomes 8; if it holds 10, the 10 stays and the key is listed as differing.
      if (stored && !is_default_value(key, *stored)) {
        differing.push_back(key);
        continue;
      }
      conn.execute(
          "INSERT INTO app_kv (key, value, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          {Json(key), Json(kv_encode(key, value)), Json(storage_time::stamp())});
      // Read back before anything is dropped.
      const auto now = stored_value(key);
      // Throwing here leads to the rollback below, so the table is not dropped unless each moved
      // value reads back equal.
      if (!now || *now != wanted) throw std::runtime_error("app_kv does not hold the moved value of " + key);
    }
    // With differing keys the table stays, but the values that could be moved are still committed.
    if (differing.empty()) conn.executescript(fmt::format("DROP TABLE \"{}\"", table));
    conn.executescript("COMMIT");
  } catch (const std::exception&) {
    // The rollback can fail too, for instance when SQLite has already ended the transaction by
    // itself. That second error is swallowed so that the rethrow below passes on the first one.
    try {
      conn.executescript("ROLLBACK");
    } catch (const std::exception&) {
    }
    throw;
  }
  // The rename comes after the commit, as keep_legacy_table runs statements of its own. Should it
  // fail, the next start finds the moved values already equal, meets the same differing keys and
  // tries the rename again.
  if (!differing.empty()) {
    keep_legacy_table(conn, table, fmt::format("app_kv already holds other values for {}", fmt::join(differing, ", ")),
                      result);
    return;
  }
  const std::string msg = "Dropped legacy table '" + table + "' (data now in app_kv).";
  // A successful drop is listed among the warnings so that it shows in the summary; it does not
  // change ok.
  result.warnings.push_back(msg);
  db_installer_log().warning("[DB Installer] {}", msg);
}

}  // namespace

DatabaseInstaller::DatabaseInstaller(std::string path) : path_(std::move(path)) {}

// Warnings alone leave ok true. It turns false when the folder, the file check, the open, the
// schema or the final health check fails, or on an exception that no step handles itself.
InstallResult DatabaseInstaller::run() {
  InstallResult result;
  result.db_path = path_;
  // Declared outside the try block so that the connection can still be closed after an exception.
  std::unique_ptr<Connection> conn;
  try {
    // Directory
    fs::path folder = fs::path(path_).parent_path();
    // A bare file name has no parent part, so there is no folder to create.
    if (!folder.empty()) {
      std::error_code ec;
      if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
          result.errors.push_back("Cannot create DB directory '" + folder.string() + "': " + ec.message());
          result.ok = false;
        } else {
          db_installer_log().info("[DB Installer] Created directory: {}", folder.string());
        }
      }
    }

    // Open
    std::error_code ec;
    // Asked before the connection opens, because afterwards the file can exist either way.
    result.db_created = !fs::exists(path_, ec);
    if (!result.db_created && fs::is_regular_file(path_, ec)) {
      // SQLite treats a file of zero bytes as a new database, so it needs no check. If the size
      // cannot be read, the file goes to quick_check instead.
      if (fs::file_size(path_, ec) == 0 && !ec) {
        const std::string msg = "Database file '" + path_ + "' exists but is empty (0 bytes); set up as a new database.";
        result.warnings.push_back(msg);
        db_installer_log().warning("[DB Installer] {}", msg);
      } else if (const CheckVerdict verdict = quick_check(path_); verdict.text != "ok") {
        // A damaged file is left exactly as it is: no schema, no seeds, no
        // journal mode. A full disk is no damage, and is named as what it is.
        const std::string msg =
            verdict.disk_full
                ? "The disk is full: the database cannot be opened (" + verdict.text +
                      "). The file is left as it is; make space on the disk that holds it and start again."
                : "Database integrity check failed: " + verdict.text;
        result.errors.push_back(msg);
        result.ok = false;
        db_installer_log().critical("[DB Installer] {} ({})", msg, path_);
        // Returns before Connection::open, so the schema and seed steps never see the file. The
        // closing log lines at the end are skipped as well, which is why the failure is logged
        // just above.
        return result;
      }
    }
    try {
      conn = Connection::open(path_);
      db_installer_log().info("[DB Installer] {}: {}", result.db_created ? "New database created" : "Opened existing database",
                 path_);
    } catch (const std::exception& e) {
      std::string msg = "Cannot open database '" + path_ + "': " + e.what();
      result.errors.push_back(msg);
      db_installer_log().critical("[DB Installer] {}", msg);
      result.ok = false;
      conn.reset();
    }

    if (conn) {
      // Schema. On an older database an index can name a column that only the
      // migration adds; then the script is run again once the columns are in.
      std::set<std::string> before = existing_tables(*conn);
      // A value here means the first attempt failed and the script must run again after the column
      // migration.
      std::optional<std::string> schema_error;
      try {
        result.tables_created = apply_schema(*conn, before);
        db_installer_log().info("[DB Installer] Schema applied.");
      } catch (const std::exception& e) {
        schema_error = e.what();
        // The failed script may have left a transaction open. Committing keeps what did succeed
        // and lets each ALTER TABLE below be committed on its own.
        try {
          commit_if_open(*conn);
        } catch (const std::exception&) {
        }
        db_installer_log().warning("[DB Installer] Schema incomplete before column migration: {}", e.what());
      }

      // Column migration
      for (const auto& [table, expected] : EXPECTED_TABLES) {
        std::vector<std::string> have;
        try {
          if (!existing_tables(*conn).contains(table)) continue;  // reported by the health check
          have = table_columns(*conn, table);
        } catch (const std::exception& e) {
          db_installer_log().warning("[DB Installer] Could not read columns of {}: {}", table, e.what());
          continue;
        }
        for (const auto& col : expected) {
          // Only absent columns matter; extra columns in the table are left alone.
          if (std::find(have.begin(), have.end(), col) != have.end()) continue;
          const std::string type = migration_column_type(col);
          // Each column has its own try, so one refusal does not stop the rest. A failure is only
          // logged here, because the health check finds the column still missing and sets ok to
          // false.
          try {
            // Table and column names cannot be bound as parameters, hence the formatted text; the
            // names come from EXPECTED_TABLES. SQLite appends the new column, so in a migrated
            // table the column order can differ from the schema.
            conn->executescript(fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", table, col, type));
            commit_if_open(*conn);
            result.warnings.push_back("Migrated: added column '" + table + "." + col + "' (" + type + ").");
            db_installer_log().warning("[DB Installer] Added missing column: {}.{} {}", table, col, type);
          } catch (const std::exception& e) {
            db_installer_log().warning("[DB Installer] Could not add {}.{}: {}", table, col, e.what());
          }
        }
      }

      // An index on orders(entry_key) shows the need: on an older orders table it fails until the
      // migration has added that column, and then the second run succeeds. Only a failure of this
      // second run is recorded as an error.
      if (schema_error) {
        try {
          // Uses the same set as the first attempt, so tables which that attempt created before
          // failing are still reported as new.
          result.tables_created = apply_schema(*conn, before);
          db_installer_log().info("[DB Installer] Schema applied.");
        } catch (const std::exception& e) {
          result.errors.push_back(std::string("Failed to apply schema: ") + e.what());
          result.ok = false;
          db_installer_log().error("[DB Installer] Failed to apply schema: {}", e.what());
        }
      }
      if (!result.tables_created.empty())
        db_installer_log().info("[DB Installer] New tables installed: {}", fmt::join(result.tables_created, ", "));

      // Legacy tables
      for (const auto& legacy : LEGACY_TABLES) {
        // One table's failure is logged and does not change ok. The table stays under its old
        // name, so the next start tries again.
        try {
          if (!existing_tables(*conn).contains(legacy)) continue;
          retire_legacy_table(*conn, legacy, result);
        } catch (const std::exception& e) {
          db_installer_log().warning("[DB Installer] Could not retire legacy table {}: {}", legacy, e.what());
        }
      }

      // Seeds: each only when its key is absent, so a stored value is never
      // overwritten. One commit at the end.
      try {
        // If this fails, the inserts still run, each then committing by itself.
        conn->executescript("BEGIN");
      } catch (const std::exception& e) {
        db_installer_log().warning("[DB Installer] Could not begin the seed transaction: {}", e.what());
      }
      for (const auto& [key, value] : seed_entries()) {
        try {
          // IGNORE relies on key being the primary key: an existing row stays untouched, including
          // values just moved from a legacy table. updated_at comes from the column's default.
          conn->execute("INSERT OR IGNORE INTO app_kv (key, value) VALUES (?, ?)", {Json(key), Json(value)});
        } catch (const std::exception& e) {
          result.warnings.push_back("Could not seed app_kv key '" + key + "': " + e.what());
        }
      }
      try {
        // When BEGIN failed above, no transaction is open and this does nothing.
        commit_if_open(*conn);
      } catch (const std::exception& e) {
        db_installer_log().warning("[DB Installer] Could not commit seeds: {}", e.what());
        try {
          conn->executescript("ROLLBACK");
        } catch (const std::exception&) {
        }
      }

      // The installation's mark, made once and kept with the data: orders
      // placed before a rename of the machine stay this installation's.
      if (const KeptMark kept = keep_installation_mark(*conn, path_); !kept.problem.empty())
        result.warnings.push_back(kept.problem);

      // Secrets an earlier installation stored in plain text are protected
      // now rather than on their next write; the checkpoint leaves no plain
      // copy in the journal (secure_delete zeroes the old cells).
      try {
        int count = 0;
        for (const auto& row : conn->fetchall("SELECT key, value FROM app_kv")) {
          const std::string key = row["key"].get<std::string>();
          if (!secret_box::is_secret_key(key) || !row["value"].is_string()) continue;
          const std::string stored = row["value"].get<std::string>();
          // Values already in protected form are skipped, so a later start rewrites nothing and
          // needs no checkpoint.
          if (secret_box::is_protected(stored)) continue;
          const Json plain = kv_decode(key, stored);
          // A null or empty value holds nothing to protect and keeps its stored form.
          if (plain.is_null() || (plain.is_string() && plain.get_ref<const std::string&>().empty())) continue;
          conn->execute("UPDATE app_kv SET value = ?, updated_at = ? WHERE key = ?",
                        {Json(kv_encode(key, plain)), Json(storage_time::stamp()), Json(key)});
          ++count;
        }
        // TRUNCATE copies the journal into the database file and then cuts the journal to zero
        // bytes. It is run only when at least one row was rewritten.
        if (count > 0) {
          conn->executescript("PRAGMA wal_checkpoint(TRUNCATE)");
          db_installer_log().info("[DB Installer] Protected {} stored secret value(s).", count);
        }
      } catch (const std::exception& e) {
        db_installer_log().warning("[DB Installer] Could not protect stored secrets: {}", e.what());
      }

      // Health check
      bool healthy = true;
      // Read anew after all the steps, so the check judges the database as it now stands and not
      // what the steps reported.
      const auto tables_now = existing_tables(*conn);
      for (const auto& [table, expected] : EXPECTED_TABLES) {
        if (!tables_now.contains(table)) {
          result.missing_tables.push_back(table);
          result.ok = false;
          healthy = false;
          db_installer_log().error("[DB Installer] Missing table: {}", table);
          continue;
        }
        const auto have = table_columns(*conn, table);
        std::vector<std::string> missing;
        for (const auto& col : expected)
          if (std::find(have.begin(), have.end(), col) == have.end()) missing.push_back(col);
        if (!missing.empty()) {
          Json list = Json::array();
          for (const auto& c : missing) list.push_back(c);
          db_installer_log().error("[DB Installer] Table {} is missing columns: {}", table, py_repr(list));
          // The list is moved into the result, so the log line above must read it first.
          result.missing_columns.emplace_back(table, std::move(missing));
          result.ok = false;
          healthy = false;
        }
      }
      if (healthy) db_installer_log().info("[DB Installer] Health-check passed — {} tables verified", EXPECTED_TABLES.size());
    }
  } catch (const std::exception& e) {
    // Catches what no step handled itself, such as a failing query in the health check. Entries
    // already in the result are kept.
    std::string msg = std::string("Unexpected installer error: ") + e.what();
    result.errors.push_back(msg);
    result.ok = false;
    db_installer_log().critical("[DB Installer] {}", msg);
  }

  if (conn) {
    std::string error;
    // A failed close is only logged; ok and the recorded errors stay as they are.
    if (!conn->close(&error)) db_installer_log().warning("[DB Installer] Error closing connection: {}", error);
  }

  if (result.ok) db_installer_log().info("[DB Installer] Database ready -> {}", path_);
  else db_installer_log().error("[DB Installer] Problems detected -> {}\n{}", path_, result.summary());
  return result;
}

namespace {
// Guards g_check and is held for the whole installer run, so a second caller waits for the first
// and then gets the same result.
std::mutex g_check_mutex;
std::shared_ptr<const InstallResult> g_check;
}  // namespace

std::shared_ptr<const InstallResult> run_startup_check(const std::string& path) {
  std::lock_guard lock(g_check_mutex);
  // The path plays no part in this test: once a result is kept, a call with another path gets it
  // too, until reset_startup_check.
  if (g_check) {
    db_installer_log().debug("[DB Installer] Returning cached startup result.");
    return g_check;
  }
  g_check = std::make_shared<const InstallResult>(DatabaseInstaller(path).run());
  return g_check;
}

void reset_startup_check() {
  // Waits for a running check to finish. Callers that already hold the result keep it through
  // their shared pointer; only the next run_startup_check works anew.
  std::lock_guard lock(g_check_mutex);
  g_check.reset();
}

// The sink is added before the check so that the installer's own messages reach standard output.
// If a result is already kept, the installer does not run again and the summary shows the earlier
// run.
int run_database_check_tool(std::ostream& out) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(make_log_formatter("%H:%M:%S  %*  %v"));
  add_root_sink(sink);
  set_root_level(LogLevel::Info);
  auto result = run_startup_check();
  out << "\n" << result->summary() << std::endl;
  // Only the sink is taken away again; the root level stays at Info after the call.
  remove_root_sink(sink);
  return result->ok ? 0 : 1;
}

}  // namespace kestrelvane
