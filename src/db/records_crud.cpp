/*
 * Stores and reads strategies, trade sessions, orders and daily figures, and folds the closed
 * order rows of one entry into a single trade. The folding lives in shared SQL fragments, so the
 * lists, pages, counts and sums of closed trades agree on which row stands for a trade. Many
 * writes run through logged_write, which turns an exception into false and keeps its cause for
 * last_write_failure on the same thread. Order updates pick their row by id without testing its
 * present status, drop_refused_sell excepted, so callers must make them in a sensible order. Reads
 * report failure in different ways: some give an empty result, others a failed flag, -1 or nullopt
 * that sets "could not read" apart from "nothing there".
 */
#include "db/records_crud.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "Utils/logging.h"
#include "db/kv_crud.h"
#include "db/order_rows.h"
#include "db/storage_time.h"

namespace kestrelvane {

namespace {

const Logger& records_crud_log() {
  static const Logger l = get_logger("db.crud");
  return l;
}

// The app_kv entry that names the active strategy by its slug; an empty text there means that none
// is active.
constexpr const char* kActiveSlugKey = "strategy:active_slug";

template <typename T>
Json opt(const std::optional<T>& v) {
  // An absent optional becomes a null parameter, so the column is written as null and not as zero
  // or an empty text.
  return v ? Json(*v) : Json(nullptr);
}

// A null map is stored as "{}", so the column holds the text of an object, which decode_map reads
// as an empty map.
std::string json_text(const Json& v) { return v.is_null() ? std::string("{}") : py_json_dumps(v); }

Json decode_map(const Json& stored) {
  if (!stored.is_string()) return Json::object();
  // Parsing without exceptions: damaged text gives a discarded value, which is no object. That
  // case and valid JSON of another kind, such as "[1]", both end as an empty map.
  Json parsed = Json::parse(stored.get<std::string>(), nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// The pointer's text: a stored JSON string (the seed) without its quotes,
// anything else as stored.
std::optional<std::string> pointer_text(const std::optional<Row>& row) {
  // No row and a value that is not text both count as no pointer.
  if (!row || !row->at("value").is_string()) return std::nullopt;
  const std::string raw = row->at("value").get<std::string>();
  Json parsed = Json::parse(raw, nullptr, false);
  // Only a JSON string is unwrapped: a stored "abc" with its quotes gives abc. Bare abc does not
  // parse and is taken as it stands, and a slug of digits such as 123 parses as a number, so its
  // raw text is used.
  std::string text = parsed.is_string() ? parsed.get<std::string>() : raw;
  // set_active without a slug and delete_ write an empty text, so empty has to read as no active
  // strategy.
  if (text.empty()) return std::nullopt;
  return text;
}

// One value per thread, so a write failing on another thread cannot replace it. logged_write and
// journal set it; the other writes of this layer leave it alone, so read it straight after the
// call it is meant for.
thread_local WriteFailure t_last_failure;

void failed_with(const std::exception& e) {
  // A DatabaseError brings its own code; any other exception is filed under the general
  // SQLITE_ERROR with its message.
  const auto* db_error = dynamic_cast<const DatabaseError*>(&e);
  t_last_failure = WriteFailure{db_error ? db_error->code() : SQLITE_ERROR, e.what()};
}

template <typename F>
bool logged_write(const char* where, F&& work) {
  // Success clears the last failure, so an older error is not taken for this write's. True means
  // the statements ran, not that a row was changed: an UPDATE for an unknown id matches nothing
  // and is still a success.
  try {
    work();
    t_last_failure = WriteFailure{};
    return true;
  } catch (const std::exception& e) {
    failed_with(e);
    records_crud_log().error("[{}] {}", where, e.what());
    return false;
  }
}

// Trades, not rows: the child rows of one entry share its entry_key. A CLOSED
// row `o` stands for its trade when it has no key, or when it is the child of
// its entry that exited last (the higher id on a tie), so a trade lies where
// its last exit does and keyset pages over (exited_at, id) still walk the
// exit-time index. The siblings are looked up only for rows with a key, and
// only through the key's index ("+" keeps the planner off the status and
// exit-time ones, which would read the whole period once per row).
constexpr const char* kTradeLead =
    "(o.entry_key IS NULL OR NOT EXISTS (SELECT 1 FROM orders s WHERE s.entry_key = o.entry_key AND "
    "+s.status = 'CLOSED' AND (+s.exited_at, +s.id) > (o.exited_at, o.id)))";

// `expr` over the CLOSED children of o's entry; o's own `column` without a key.
std::string over_entry(const std::string& column, const std::string& expr) {
  // The enclosing query must name its table o, and `expr` must speak of the siblings as s. With
  // children of 50 and 25, "SUM(s.quantity)" gives 75. The subquery has no period or session
  // bound, so a trade counts whole where its last exit lies, while siblings not yet CLOSED are
  // left out.
  return "CASE WHEN o.entry_key IS NULL THEN o." + column + " ELSE (SELECT " + expr +
         " FROM orders s WHERE s.entry_key = o.entry_key AND +s.status = 'CLOSED') END";
}

// A price averaged over the quantity of the children that have one; a lone
// child's own price as stored.
std::string averaged(const std::string& column) {
  // Children of 50 at 100 and 25 at 106 give (5000 + 2650) / 75 = 102. TOTAL skips a child without
  // a price and the FILTER takes its quantity out of the divisor too, or it would pull the average
  // down. With no priced child the divisor is null, and so is the result.
  return over_entry(column, "CASE WHEN COUNT(*) = 1 THEN MAX(s." + column + ") ELSE TOTAL(s." + column +
                                " * s.quantity) / SUM(s.quantity) FILTER (WHERE s." + column + " IS NOT NULL) END");
}

// SUM skips children whose P&L is null and gives null only when none has one, so a wholly unpriced
// trade stays unknown and does not become 0.
std::string trade_pnl() { return over_entry("pnl", "SUM(s.pnl)"); }

// 1 when a sell of the trade was priced from a quote (the broker gave no fill
// price): its exit price and P&L are estimates. The quoted sells have an index
// of their own, so the lookup stays cheap whatever the table holds.
std::string exit_quoted() {
  // The sells hang on a child row by parent_id, not on the trade, so the keyed branch goes from
  // the siblings to their sells. One quoted sell among several is enough to mark the whole trade.
  return "CASE WHEN o.entry_key IS NULL THEN EXISTS (SELECT 1 FROM orders q WHERE q.price_source = 'QUOTE' AND "
         "q.side = 'SELL' AND q.parent_id = o.id) ELSE EXISTS (SELECT 1 FROM orders s JOIN orders q ON "
         "q.parent_id = s.id WHERE s.entry_key = o.entry_key AND q.price_source = 'QUOTE' AND q.side = 'SELL') END";
}

// A child's P&L as the loss limit counts it. Each sell on its own: one at the
// broker's price in full; one priced from a quote (an estimate that may hide a
// loss) never above 0, and never above the level its row carries, the trade's
// stop, when the quote was read after the sale (a restart's). A child with
// quoted sells but no entry price cannot be split by sell: it counts no gain.
std::string limit_pnl_of(const std::string& c) {
  // `c` is the alias of the child row in the enclosing query, "o" or "s"; q is one of its quoted
  // sells. The gain is worked out per sell, because the child's pnl column holds a single sum for
  // all of them.
  const std::string gain = "((q.exit_price - " + c + ".entry_price) * q.quantity)";
  // Null when the sell carries no stop. COALESCE then puts the gain in its place, because MIN with
  // several arguments is null as soon as one of them is: TOTAL would skip that sell and its quoted
  // gain would count in full.
  const std::string at_stop = "((q.stop_loss - " + c + ".entry_price) * q.quantity)";
  const std::string quoted =
      "FROM orders q WHERE q.parent_id = " + c + ".id AND q.price_source = 'QUOTE' AND q.side = 'SELL'";
  // The sum takes each quoted gain out of the child's P&L and puts the capped figure in. Entry
  // 100, 50 sold at a quoted 104 with stop 98: gain 200, at the stop -100, so 200 - (200 - -100) =
  // -100. Without a stop the cap is 0 and the result is 200 - 200 = 0. With no quoted sell TOTAL
  // is 0.0 and the P&L stays as stored, where SUM would turn it into null.
  return "CASE WHEN " + c + ".entry_price IS NULL AND EXISTS (SELECT 1 " + quoted + ") THEN MIN(0.0, " + c +
         ".pnl) ELSE " + c + ".pnl - (SELECT TOTAL(" + gain + " - MIN(0.0, " + gain + ", COALESCE(" + at_stop + ", " +
         gain + "))) " + quoted + ") END";
}

std::string trade_limit_pnl() {
  // The cap is applied to each child before the sum, so a real gain of one child still offsets a
  // loss of another while a quoted gain does not.
  return "CASE WHEN o.entry_key IS NULL THEN " + limit_pnl_of("o") +
         " ELSE (SELECT SUM(" + limit_pnl_of("s") +
         ") FROM orders s WHERE s.entry_key = o.entry_key AND +s.status = 'CLOSED') END";
}

// A trade as a row of the table, its columns in the table's order.
const std::string& trade_columns() {
  // Built once, at the first call. Quantity, prices, P&L and entry time are worked out over the
  // siblings; the other table columns come from the lead row, the child that exited last, so id,
  // stop and reason are that child's. The list is explicit: a column added to the table shows up
  // in trades only when it is added here too.
  static const std::string columns =
      "o.id AS id, o.session_id AS session_id, o.broker_order_id AS broker_order_id, o.symbol AS symbol, "
      "o.position_type AS position_type, " +
      over_entry("quantity", "SUM(s.quantity)") + " AS quantity, " + averaged("entry_price") + " AS entry_price, " +
      averaged("exit_price") +
      " AS exit_price, o.stop_loss AS stop_loss, o.take_profit AS take_profit, " + trade_pnl() +
      " AS pnl, o.status AS status, o.is_confirmed AS is_confirmed, " + over_entry("entered_at", "MIN(s.entered_at)") +
      " AS entered_at, o.exited_at AS exited_at, o.confirmed_at AS confirmed_at, o.cancelled_at AS cancelled_at, "
      "o.reason_to_exit AS reason_to_exit, o.created_at AS created_at, o.updated_at AS updated_at, "
      "o.order_tag AS order_tag, o.side AS side, o.mode AS mode, o.attempt AS attempt, o.parent_id AS parent_id, "
      "o.price_source AS price_source, o.entry_key AS entry_key, " +
      exit_quoted() + " AS exit_quoted";
  return columns;
}

}  // namespace

// ---------------------------------------------------------------------------
// StrategiesCRUD

std::vector<Json> StrategiesCRUD::list_all(DatabaseConnector* db) const {
  DbRef ref(db);
  // The two JSON columns are left out, so a listing parses no maps. BINARY ordering goes by bytes:
  // "Zeta" comes before "alpha".
  return ref->fetchall(
      "SELECT slug, name, description, created_at, updated_at FROM strategies ORDER BY name COLLATE BINARY");
}

std::optional<Json> StrategiesCRUD::get(const std::string& slug, DatabaseConnector* db) const {
  DbRef ref(db);
  // The two JSON columns come back as text and are replaced below by their decoded maps, so
  // callers get objects even when the stored text is damaged.
  auto row = ref->fetchone("SELECT * FROM strategies WHERE slug = ?", {Json(slug)});
  if (!row) return std::nullopt;
  (*row)["indicators"] = decode_map(row->at("indicators"));
  (*row)["engine"] = decode_map(row->at("engine"));
  return row;
}

bool StrategiesCRUD::create(const std::string& slug, const std::string& name, const std::string& description,
                            const Json& indicators, const Json& engine, DatabaseConnector* db) const {
  DbRef ref(db);
  // Passing &*ref keeps the check on the same connector as the insert. The check serves the clear
  // warning; a slug added in between is still refused by the table's uniqueness on slug, which
  // upsert's ON CONFLICT relies on as well. This early return does not touch last_write_failure.
  if (exists(slug, &*ref)) {
    records_crud_log().warning("[StrategiesCRUD.create] slug already exists: {}", slug);
    return false;
  }
  return logged_write("StrategiesCRUD.create", [&] {
    // One stamp for both columns, so a new row has equal creation and update times.
    const std::string now = storage_time::stamp();
    ref->execute(
        "INSERT INTO strategies (slug, name, description, indicators, engine, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {Json(slug), Json(name), Json(description), Json(json_text(indicators)), Json(json_text(engine)), Json(now),
         Json(now)});
  });
}

bool StrategiesCRUD::upsert(const std::string& slug, const std::string& name, const std::string& description,
                            const Json& indicators, const Json& engine, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("StrategiesCRUD.upsert", [&] {
    const std::string now = storage_time::stamp();
    // created_at is missing from the UPDATE part on purpose of the statement's effect: an existing
    // strategy keeps its first creation time while the rest is replaced.
    ref->execute(
        "INSERT INTO strategies (slug, name, description, indicators, engine, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(slug) DO UPDATE SET name = excluded.name, description = excluded.description, "
        "indicators = excluded.indicators, engine = excluded.engine, updated_at = excluded.updated_at",
        {Json(slug), Json(name), Json(description), Json(json_text(indicators)), Json(json_text(engine)), Json(now),
         Json(now)});
  });
}

long long StrategiesCRUD::update(const std::string& slug, const std::string& name, const std::string& description,
                                 const Json& engine, DatabaseConnector* db) const {
  DbRef ref(db);
  // Stays -1 when the write raises, which is why the result of logged_write is not needed. 0 means
  // that no strategy has this slug, 1 that it was updated. The indicators are not part of this
  // update.
  long long changed = -1;
  logged_write("StrategiesCRUD.update", [&] {
    changed = ref->execute("UPDATE strategies SET name = ?, description = ?, engine = ?, updated_at = ? WHERE slug = ?",
                           {Json(name), Json(description), Json(json_text(engine)), Json(storage_time::stamp()),
                            Json(slug)})
                  .rowcount;
  });
  return changed;
}

bool StrategiesCRUD::update_indicators(const std::string& slug, const Json& indicators, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("StrategiesCRUD.update_indicators", [&] {
    // Replaces the whole map and merges nothing: an indicator absent from the argument is gone
    // afterwards.
    ref->execute("UPDATE strategies SET indicators = ?, updated_at = ? WHERE slug = ?",
                 {Json(json_text(indicators)), Json(storage_time::stamp()), Json(slug)});
  });
}

bool StrategiesCRUD::update_engine(const std::string& slug, const Json& engine, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("StrategiesCRUD.update_engine", [&] {
    // As with the indicators, the stored map is replaced as a whole, so callers pass the complete
    // engine settings.
    ref->execute("UPDATE strategies SET engine = ?, updated_at = ? WHERE slug = ?",
                 {Json(json_text(engine)), Json(storage_time::stamp()), Json(slug)});
  });
}

bool StrategiesCRUD::rename(const std::string& slug, const std::string& new_name, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("StrategiesCRUD.rename", [&] {
    // Changes the name alone. The slug is what the active pointer refers to, so the pointer stays
    // valid.
    ref->execute("UPDATE strategies SET name = ?, updated_at = ? WHERE slug = ?",
                 {Json(new_name), Json(storage_time::stamp()), Json(slug)});
  });
}

bool StrategiesCRUD::delete_(const std::string& slug, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("StrategiesCRUD.delete", [&] {
    ref->connection([&](Connection& c) {
      // Read inside the transaction, so a concurrent set_active cannot slip in
      // between the check and the delete.
      auto active = pointer_text(c.fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(kActiveSlugKey)}));
      // The pointer is emptied together with the delete, so that it does not go on naming a
      // strategy that is gone. Passing the same connector keeps the write on this thread's
      // connection, the one this transaction runs on.
      if (active && *active == slug) kv_detail::write_entries(*ref, {{kActiveSlugKey, Json("")}});
      c.execute("DELETE FROM strategies WHERE slug = ?", {Json(slug)});
    });
  });
}

bool StrategiesCRUD::exists(const std::string& slug, DatabaseConnector* db) const {
  DbRef ref(db);
  // A failed read also gives no row here and so answers false; lookup is the call that tells the
  // two apart.
  return ref->fetchone("SELECT 1 AS found FROM strategies WHERE slug = ?", {Json(slug)}).has_value();
}

StrategiesCRUD::Lookup StrategiesCRUD::lookup(const std::string& slug, DatabaseConnector* db) const {
  Lookup out;
  // Three outcomes: a record, no record, or failed. The DbRef is made inside the try, so a
  // connector that cannot be had also ends as failed and not as an exception.
  try {
    DbRef ref(db);
    // The connection's own fetchone raises where the connector's gives nothing.
    auto row = ref->thread_connection().fetchone("SELECT * FROM strategies WHERE slug = ?", {Json(slug)});
    if (row) {
      (*row)["indicators"] = decode_map(row->at("indicators"));
      (*row)["engine"] = decode_map(row->at("engine"));
      out.record = std::move(row);
    }
  } catch (const std::exception& e) {
    records_crud_log().error("[StrategiesCRUD.lookup] {}", e.what());
    out.failed = true;
  }
  return out;
}

std::optional<long long> StrategiesCRUD::count_rows(DatabaseConnector* db) const {
  try {
    DbRef ref(db);
    auto row = ref->thread_connection().fetchone("SELECT COUNT(*) AS n FROM strategies");
    // COUNT(*) gives a row even for an empty table, so a missing row is treated as a failure. The
    // caller can thus tell 0 strategies from a table that could not be read.
    if (!row) throw std::runtime_error("no count row");
    return row->at("n").get<long long>();
  } catch (const std::exception& e) {
    records_crud_log().error("[StrategiesCRUD.count_rows] {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> StrategiesCRUD::get_active_slug(DatabaseConnector* db) const {
  DbRef ref(db);
  // The slug is given as stored, without checking that a strategy of that name exists.
  return pointer_text(ref->fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(kActiveSlugKey)}));
}

std::optional<Json> StrategiesCRUD::get_active(DatabaseConnector* db) const {
  DbRef ref(db);
  auto slug = get_active_slug(&*ref);
  if (!slug) return std::nullopt;
  // A pointer to a strategy that does not exist gives nullopt here, the same answer as no pointer
  // at all.
  return get(*slug, &*ref);
}

bool StrategiesCRUD::set_active(const std::optional<std::string>& slug, DatabaseConnector* db) const {
  DbRef ref(db);
  // Clearing writes an empty text and keeps the row; pointer_text reads that as none.
  if (!slug) return kv().set(kActiveSlugKey, "", &*ref);
  if (!exists(*slug, &*ref)) {
    records_crud_log().warning("[StrategiesCRUD.set_active] slug not found: {}", *slug);
    return false;
  }
  // kv().set does its own logging and catching, so a failure here answers false without showing in
  // last_write_failure.
  return kv().set(kActiveSlugKey, *slug, &*ref);
}

// ---------------------------------------------------------------------------
// SessionCRUD

long long SessionCRUD::create(const std::string& mode, const std::optional<std::string>& exchange,
                              const std::optional<std::string>& derivative, const std::optional<long long>& lot_size,
                              const std::optional<std::string>& interval,
                              const std::optional<std::string>& strategy_slug, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // The row id returned is the session_id that orders are filed under, and -1 stands for a
    // failed insert. The end time and the totals are not part of the insert; close and set_totals
    // fill them.
    return ref
        ->execute(
            "INSERT INTO trade_sessions (started_at, mode, exchange, derivative, lot_size, interval, strategy_slug) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {Json(storage_time::stamp()), Json(mode), opt(exchange), opt(derivative), opt(lot_size), opt(interval),
             opt(strategy_slug)})
        .lastrowid;
  } catch (const std::exception& e) {
    records_crud_log().error("[SessionCRUD.create] {}", e.what());
    return -1;
  }
}

bool SessionCRUD::close(long long session_id, const std::optional<double>& total_pnl,
                        const std::optional<long long>& total_trades, const std::optional<long long>& winning_trades,
                        const std::optional<long long>& losing_trades, const std::optional<std::string>& notes,
                        DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("SessionCRUD.close", [&] {
    // Each listed column is written, given or not: an absent total or note becomes null and
    // replaces what set_totals may have stored before. Callers pass everything they want kept.
    ref->execute(
        "UPDATE trade_sessions SET ended_at = ?, total_pnl = ?, total_trades = ?, winning_trades = ?, "
        "losing_trades = ?, notes = ? WHERE id = ?",
        {Json(storage_time::stamp()), opt(total_pnl), opt(total_trades), opt(winning_trades), opt(losing_trades),
         opt(notes), Json(session_id)});
  });
}

bool SessionCRUD::set_totals(long long session_id, double total_pnl, long long total_trades,
                             long long winning_trades, long long losing_trades, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("SessionCRUD.set_totals", [&] {
    // Leaves ended_at and the notes alone, so the totals can be corrected without closing the
    // session or moving its end time.
    ref->execute(
        "UPDATE trade_sessions SET total_pnl = ?, total_trades = ?, winning_trades = ?, losing_trades = ? "
        "WHERE id = ?",
        {Json(total_pnl), Json(total_trades), Json(winning_trades), Json(losing_trades), Json(session_id)});
  });
}

Json SessionCRUD::get(long long session_id, DatabaseConnector* db) const {
  DbRef ref(db);
  auto row = ref->fetchone("SELECT * FROM trade_sessions WHERE id = ?", {Json(session_id)});
  // An unknown id gives an empty object, so callers test for emptiness before they read a column.
  return row ? *row : Json::object();
}

std::vector<Json> SessionCRUD::list_recent(int limit, DatabaseConnector* db) const {
  DbRef ref(db);
  // The id settles the order of sessions with the same start stamp. SQLite takes a negative LIMIT
  // as no limit.
  return ref->fetchall("SELECT * FROM trade_sessions ORDER BY started_at DESC, id DESC LIMIT ?", {Json(limit)});
}

bool SessionCRUD::delete_(long long session_id, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("SessionCRUD.delete",
                      [&] { ref->execute("DELETE FROM trade_sessions WHERE id = ?", {Json(session_id)}); });
}

// ---------------------------------------------------------------------------
// OrderCRUD

long long OrderCRUD::create(long long session_id, const std::string& symbol, const std::string& position_type,
                            long long quantity, const std::optional<std::string>& broker_order_id,
                            const std::optional<double>& entry_price, const std::optional<double>& stop_loss,
                            const std::optional<double>& take_profit, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // One stamp for entry, creation and update, so the three agree on a new row.
    const std::string now = storage_time::stamp();
    // The order starts as PENDING. Side, mode, tag, parent and entry key are left to the table's
    // defaults; journal is the insert that writes them. A failure answers -1 and is logged,
    // without setting last_write_failure.
    return ref
        ->execute(
            "INSERT INTO orders (session_id, broker_order_id, symbol, position_type, quantity, entry_price, "
            "stop_loss, take_profit, status, entered_at, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PENDING', ?, ?, ?)",
            {Json(session_id), opt(broker_order_id), Json(symbol), Json(position_type), Json(quantity),
             opt(entry_price), opt(stop_loss), opt(take_profit), Json(now), Json(now), Json(now)})
        .lastrowid;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.create] {}", e.what());
    return -1;
  }
}

bool OrderCRUD::confirm(long long order_id, const std::optional<std::string>& broker_order_id,
                        DatabaseConnector* db,
                        const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.confirm", [&] {
    // `at` dates the event when the caller knows its time; otherwise it is now. Confirmation and
    // update share the value.
    const std::string now = at.value_or(storage_time::stamp());
    // COALESCE keeps the broker id already on the row when none is passed, so confirming cannot
    // wipe it.
    ref->execute(
        "UPDATE orders SET status = 'OPEN', is_confirmed = 1, confirmed_at = ?, updated_at = ?, "
        "broker_order_id = COALESCE(?, broker_order_id) WHERE id = ?",
        {Json(now), Json(now), opt(broker_order_id), Json(order_id)});
  });
}

bool OrderCRUD::close_order(long long order_id, double exit_price, double pnl,
                            const std::optional<std::string>& reason, DatabaseConnector* db,
                            const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.close_order", [&] {
    const std::string now = at.value_or(storage_time::stamp());
    // The P&L is stored as passed, not worked out from the prices. Closing brings the row into the
    // closed-trade reads, and exited_at decides which day it counts for.
    ref->execute(
        "UPDATE orders SET status = 'CLOSED', exit_price = ?, pnl = ?, reason_to_exit = ?, exited_at = ?, "
        "updated_at = ? WHERE id = ?",
        {Json(exit_price), Json(pnl), opt(reason), Json(now), Json(now), Json(order_id)});
  });
}

bool OrderCRUD::cancel(long long order_id, const std::optional<std::string>& reason, DatabaseConnector* db,
                       const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.cancel", [&] {
    const std::string now = at.value_or(storage_time::stamp());
    // exited_at is filled as well as cancelled_at, with the same stamp. The trade reads ask for
    // status CLOSED, so a cancelled order does not appear in them despite its exit time.
    ref->execute(
        "UPDATE orders SET status = 'CANCELLED', reason_to_exit = ?, exited_at = ?, cancelled_at = ?, "
        "updated_at = ? WHERE id = ?",
        {opt(reason), Json(now), Json(now), Json(now), Json(order_id)});
  });
}

bool OrderCRUD::update_stop_loss(long long order_id, double stop_loss, DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.update_stop_loss", [&] {
    // The one order update here that leaves updated_at as it was.
    ref->execute("UPDATE orders SET stop_loss = ? WHERE id = ?", {Json(stop_loss), Json(order_id)});
  });
}

Json OrderCRUD::get(long long order_id, DatabaseConnector* db) const {
  DbRef ref(db);
  auto row = ref->fetchone("SELECT * FROM orders WHERE id = ?", {Json(order_id)});
  return row ? *row : Json::object();
}

std::vector<Json> OrderCRUD::list_for_session(long long session_id, DatabaseConnector* db) const {
  DbRef ref(db);
  // Plain rows of any status and side, not folded into trades: an entry split into three children
  // gives three rows. The id settles the order within one creation stamp.
  return ref->fetchall("SELECT * FROM orders WHERE session_id = ? ORDER BY created_at ASC, id ASC",
                       {Json(session_id)});
}

std::vector<Json> OrderCRUD::list_open(const std::optional<long long>& session_id, DatabaseConnector* db) const {
  DbRef ref(db);
  // Without a session the open orders of all sessions are given. Neither statement sorts, so
  // callers must not rely on the order of the rows.
  if (session_id)
    return ref->fetchall("SELECT * FROM orders WHERE status = 'OPEN' AND session_id = ?", {Json(*session_id)});
  return ref->fetchall("SELECT * FROM orders WHERE status = 'OPEN'");
}

namespace {

// Bounds on exited_at (stamped in Indian time) so that its index serves the
// range ("+status" keeps the planner off the status index, which nearly every
// row matches).
// With `limit_pnl` after the trade's columns when asked (one read: the rows and the figure agree).
std::vector<Json> closed_rows_of_today(DatabaseConnector& db, bool with_limit = false) {
  // The day is the half-open range from today's midnight to tomorrow's, so an exit at exactly
  // 00:00:00 belongs to the day it begins. The bounds are compared as text, which works as long as
  // exited_at is written in the same date-T-time form. Only the lead row must fall in the range:
  // children that exited earlier still count in its sums.
  return db
      .execute("SELECT " + trade_columns() + (with_limit ? ", " + trade_limit_pnl() + " AS limit_pnl" : "") +
                   " FROM orders o WHERE +o.status = 'CLOSED' AND o.exited_at >= ? AND o.exited_at < ? AND " +
                   kTradeLead + " ORDER BY o.exited_at DESC",
               {Json(storage_time::date(0) + "T00:00:00"), Json(storage_time::date(1) + "T00:00:00")})
      .rows;
}

}  // namespace

OrderCRUD::ClosedToday OrderCRUD::closed_today(DatabaseConnector* db) const {
  ClosedToday out;
  try {
    DbRef ref(db);
    out.rows = closed_rows_of_today(*ref, true);
    for (auto& row : out.rows) {
      const auto it = row.find("limit_pnl");
      // A trade whose figure is null adds nothing to the sum.
      if (it != row.end() && it->is_number()) out.limit_pnl += it->get<double>();
      // The helper column is removed once it has been added up, so the rows have the same columns
      // as those of get_by_period("today").
      if (it != row.end()) row.erase(it);
    }
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.closed_today] {}", e.what());
    // Drops a sum left half done. The 0.0 means nothing by itself then: callers check `failed`
    // before they take it for a day without losses.
    out.limit_pnl = 0.0;
    out.failed = true;
    out.error = e.what();
    out.rows.clear();
  }
  return out;
}

std::optional<OrderCRUD::TradeTotals> OrderCRUD::session_trades(long long session_id, DatabaseConnector* db) const {
  try {
    DbRef ref(db);
    // The inner query reduces each trade to one P&L, the outer one counts them. A trade at exactly
    // 0 or without a P&L is neither winner nor loser, so the two may add up to less than the trade
    // count. The session is tested on the lead row, so a trade belongs to the session of its last
    // exit. TOTAL gives 0.0 when there is no trade.
    const auto rows =
        ref->thread_connection().fetchall("SELECT COUNT(*) AS n, TOTAL(pnl) AS total, "
                                          "COUNT(*) FILTER (WHERE pnl > 0) AS winners, "
                                          "COUNT(*) FILTER (WHERE pnl < 0) AS losers FROM (SELECT " +
                                              trade_pnl() +
                                              " AS pnl FROM orders o WHERE o.session_id = ? AND "
                                              "o.status = 'CLOSED' AND " +
                                              kTradeLead + ")",
                                          {Json(session_id)});
    if (rows.empty()) throw std::runtime_error("no totals row");
    const Json& r = rows.front();
    TradeTotals out;
    out.trades = r.value("n", 0LL);
    out.winners = r.value("winners", 0LL);
    out.losers = r.value("losers", 0LL);
    out.total_pnl = r.value("total", 0.0);
    return out;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.session_trades] {}", e.what());
    return std::nullopt;
  }
}

OrderCRUD::ByBrokerId OrderCRUD::find_by_broker_id(const std::string& broker_order_id, DatabaseConnector* db) const {
  ByBrokerId out;
  try {
    DbRef ref(db);
    // If several rows carry the same broker id, the newest one, by highest id, is taken. No match
    // leaves `row` unset with `failed` false.
    auto rows = ref->execute("SELECT * FROM orders WHERE broker_order_id = ? ORDER BY id DESC LIMIT 1",
                             {Json(broker_order_id)})
                    .rows;
    if (!rows.empty()) out.row = std::move(rows.front());
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.find_by_broker_id] {}", e.what());
    out.failed = true;
  }
  return out;
}

long long OrderCRUD::journal(const JournalRow& row, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // The same stamp serves as entry, creation and update time; `at` replaces it when the caller
    // supplies one.
    const std::string now = row.at.value_or(storage_time::stamp());
    // Beyond what create writes, the row carries the links the trade queries use: parent_id ties a
    // sell to the row it sells, entry_key ties together the children of one entry. A row without
    // an entry_key counts as a trade of its own once it is closed.
    const long long id = ref
        ->execute(
            "INSERT INTO orders (session_id, broker_order_id, symbol, position_type, quantity, entry_price, "
            "stop_loss, take_profit, status, entered_at, created_at, updated_at, order_tag, side, mode, attempt, "
            "parent_id, entry_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PENDING', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {Json(row.session_id), opt(row.broker_order_id), Json(row.symbol), Json(row.position_type),
             Json(row.quantity), opt(row.entry_price), opt(row.stop_loss), opt(row.take_profit), Json(now), Json(now),
             Json(now), opt(row.order_tag), Json(row.side), Json(row.mode), Json(row.attempt), opt(row.parent_id),
             opt(row.entry_key)})
        .lastrowid;
    // Kept by hand here because logged_write answers only true or false and this method has an id
    // to return. -1 tells the caller to look at last_write_failure.
    t_last_failure = WriteFailure{};
    return id;
  } catch (const std::exception& e) {
    failed_with(e);
    records_crud_log().error("[OrderCRUD.journal] {}", e.what());
    return -1;
  }
}

bool OrderCRUD::name_order(long long order_id, const std::string& broker_order_id, DatabaseConnector* db,
                           const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.name_order", [&] {
    // Sets the broker's id and leaves the status alone, whereas confirm also moves the order to
    // OPEN.
    ref->execute("UPDATE orders SET broker_order_id = ?, updated_at = ? WHERE id = ?",
                 {Json(broker_order_id), Json(at.value_or(storage_time::stamp())), Json(order_id)});
  });
}

bool OrderCRUD::record_entry_fill(long long order_id, long long quantity, double price, const std::string& price_source,
                                  DatabaseConnector* db,
                                  const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.record_entry_fill", [&] {
    // The quantity on the row is overwritten with the filled one, which is what the averaged
    // prices later weigh by. The status does not change. A quote as source on an entry does not
    // mark the trade as estimated: exit_quoted looks at sells only.
    ref->execute("UPDATE orders SET quantity = ?, entry_price = ?, price_source = ?, updated_at = ? WHERE id = ?",
                 {Json(quantity), Json(price), Json(price_source), Json(at.value_or(storage_time::stamp())), Json(order_id)});
  });
}

bool OrderCRUD::confirm_sell(long long order_id, long long quantity, std::optional<double> price,
                             const std::optional<std::string>& price_source,
                             DatabaseConnector* db,
                             const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.confirm_sell", [&] {
    const std::string now = at.value_or(storage_time::stamp());
    // A sell ends as CONFIRMED, not CLOSED, so it is not counted as a trade beside the row it
    // sold, and list_unsettled no longer gives it. Without a price the source is dropped too, so
    // this write cannot leave a row marked QUOTE with no exit price to work from.
    ref->execute(
        "UPDATE orders SET status = 'CONFIRMED', is_confirmed = 1, confirmed_at = ?, exited_at = ?, quantity = ?, "
        "exit_price = ?, price_source = ?, updated_at = ? WHERE id = ?",
        {Json(now), Json(now), Json(quantity), opt(price), opt(price ? price_source : std::nullopt), Json(now),
         Json(order_id)});
  });
}

bool OrderCRUD::close_unpriced(long long order_id, const std::optional<std::string>& reason,
                               DatabaseConnector* db,
                               const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.close_unpriced", [&] {
    const std::string now = at.value_or(storage_time::stamp());
    // Null and not 0: the sums and averages skip the row, while a zero would pass for a real
    // result. The trade is still counted, but as neither won nor lost when none of its children
    // has a P&L.
    ref->execute(
        "UPDATE orders SET status = 'CLOSED', exit_price = NULL, pnl = NULL, reason_to_exit = ?, exited_at = ?, "
        "updated_at = ? WHERE id = ?",
        {opt(reason), Json(now), Json(now), Json(order_id)});
  });
}

bool OrderCRUD::close_as_of(long long order_id, const std::string& exited_at, const std::optional<double>& exit_price,
                            const std::optional<double>& pnl, const std::optional<std::string>& reason,
                            DatabaseConnector* db) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.close_as_of", [&] {
    // The exit time is the caller's and the update time is now, so a trade closed late still falls
    // into the period it really ended in. exited_at must be in the same text form as the stamps,
    // as the period bounds are compared with it as text.
    ref->execute(
        "UPDATE orders SET status = 'CLOSED', exit_price = ?, pnl = ?, reason_to_exit = ?, exited_at = ?, "
        "updated_at = ? WHERE id = ?",
        {opt(exit_price), opt(pnl), opt(reason), Json(exited_at), Json(storage_time::stamp()), Json(order_id)});
  });
}

bool OrderCRUD::reject(long long order_id, const std::optional<std::string>& reason, DatabaseConnector* db,
                       const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.reject", [&] {
    const std::string now = at.value_or(storage_time::stamp());
    // Fills the same columns as cancel under a status of its own. The trade reads skip both, and
    // drop_refused_sell accepts either.
    ref->execute(
        "UPDATE orders SET status = 'REJECTED', reason_to_exit = ?, exited_at = ?, cancelled_at = ?, "
        "updated_at = ? WHERE id = ?",
        {opt(reason), Json(now), Json(now), Json(now), Json(order_id)});
  });
}

bool OrderCRUD::drop_refused_sell(long long order_id, long long kept_id, DatabaseConnector* db,
                                  const std::optional<std::string>& at) const {
  DbRef ref(db);
  return logged_write("OrderCRUD.drop_refused_sell", [&] {
    // Delete and stamp run in one connection call, so both happen or neither does.
    ref->connection([&](Connection& c) {
      // The conditions sit in the DELETE itself, so a wrong id cannot remove a buy, a sell still
      // in progress or one with an exit price. A row that does not qualify stays, and the call
      // still answers true.
      const auto dropped = c.execute(
          "DELETE FROM orders WHERE id = ? AND side = 'SELL' AND status IN ('REJECTED', 'CANCELLED') AND "
          "exit_price IS NULL",
          {Json(order_id)});
      // The kept row is stamped only after a real removal; a call that deleted nothing leaves its
      // updated_at alone.
      if (dropped.rowcount > 0)
        c.execute("UPDATE orders SET updated_at = ? WHERE id = ?",
                  {Json(at.value_or(storage_time::stamp())), Json(kept_id)});
    });
  });
}

// A copy of this thread's value, so a later write does not change what the caller holds.
WriteFailure last_write_failure() { return t_last_failure; }

OrderCRUD::Unsettled OrderCRUD::list_unsettled(DatabaseConnector* db) const {
  Unsettled out;
  try {
    DbRef ref(db);
    // Buys and sells alike, oldest first. execute raises on failure, so an empty list with
    // `failed` false really means that nothing is waiting.
    out.rows = ref->execute("SELECT * FROM orders WHERE status IN ('PENDING', 'OPEN') ORDER BY created_at, id").rows;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.list_unsettled] {}", e.what());
    out.failed = true;
  }
  return out;
}

std::vector<Json> OrderCRUD::list_sells_of(long long parent_id, DatabaseConnector* db) const {
  DbRef ref(db);
  // Includes sells that were rejected or cancelled, so callers look at the status before they add
  // up quantities.
  return ref->fetchall("SELECT * FROM orders WHERE parent_id = ? AND side = 'SELL' ORDER BY created_at, id",
                       {Json(parent_id)});
}

std::vector<Json> OrderCRUD::get_by_period(const std::string& period, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // The period text never reaches the SQL.
    if (period == "today") return closed_rows_of_today(*ref);
    // Seven days back from today's midnight, not the calendar week: on the 15th it starts at 00:00
    // on the 8th. There is no upper bound.
    if (period == "this_week") {
      return ref
          ->execute("SELECT " + trade_columns() + " FROM orders o WHERE +o.status = 'CLOSED' AND o.exited_at >= ? AND " +
                        kTradeLead + " ORDER BY o.exited_at DESC",
                    {Json(storage_time::date(-7) + "T00:00:00")})
          .rows;
    }
    // Any other period text lands here and reads the whole history, so a misspelled period gives
    // more rows and not an error.
    return ref
        ->execute("SELECT " + trade_columns() + " FROM orders o WHERE o.status = 'CLOSED' AND " + kTradeLead +
                  " ORDER BY o.exited_at DESC")
        .rows;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.get_by_period] {}", e.what());
    return {};
  }
}

namespace {

// The period's rows as a fixed condition and its bound values; the period
// text itself never reaches the SQL. Reads of whole rows walk the exit-time
// index ("+status" keeps the planner off the others); sums read the covering
// (status, exited_at, pnl, entry_key) index.
struct PeriodFilter {
  // The values stand in the order of the question marks in `where`. Whoever appends a condition
  // with a placeholder must append its value in the same step.
  std::string where;
  std::vector<Json> params;
};

enum class Reads { Rows, Sums };

PeriodFilter period_filter(const std::string& period, Reads reads = Reads::Rows) {
  // kTradeLead has no placeholders, so the first bound value belongs to the date condition that
  // follows it.
  std::string where = std::string(reads == Reads::Rows ? "+o.status = 'CLOSED'" : "o.status = 'CLOSED'") + " AND " +
                      kTradeLead;
  if (period == "today") {
    return {where + " AND o.exited_at >= ? AND o.exited_at < ?",
            {Json(storage_time::date(0) + "T00:00:00"), Json(storage_time::date(1) + "T00:00:00")}};
  }
  if (period == "this_week") return {where + " AND o.exited_at >= ?", {Json(storage_time::date(-7) + "T00:00:00")}};
  return {where, {}};
}

double number_or_zero(const Json& row, const char* key) {
  const auto it = row.find(key);
  // MAX, MIN and the like are null when no row matched, for example the largest win in a period
  // without winners; that reads as 0 here.
  if (it == row.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

long long OrderCRUD::count_by_period(const std::string& period, DatabaseConnector* db) const {
  try {
    DbRef ref(db);
    const PeriodFilter f = period_filter(period, Reads::Sums);
    // Each trade has one lead row, so counting the leads counts the trades, the same set the pages
    // walk through. A failed read also answers 0.
    const auto rows = ref->execute("SELECT COUNT(*) AS cnt FROM orders o WHERE " + f.where, f.params).rows;
    return rows.empty() ? 0 : static_cast<long long>(number_or_zero(rows.front(), "cnt"));
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.count_by_period] {}", e.what());
    return 0;
  }
}

std::vector<Json> OrderCRUD::get_page_by_period(const std::string& period, long long limit, long long offset,
                                                DatabaseConnector* db) const {
  try {
    // Needed because SQLite reads a negative LIMIT as no limit, which would fetch the whole
    // period.
    if (limit <= 0) return {};
    DbRef ref(db);
    PeriodFilter f = period_filter(period);
    // Appended after the period's dates because LIMIT and OFFSET are the last placeholders. The
    // third page of 50 has limit 50 and offset 100; a negative offset is raised to 0. The sort
    // includes the id, or trades with equal exit times could change places between two pages.
    f.params.emplace_back(limit);
    f.params.emplace_back(std::max(0LL, offset));
    return ref
        ->execute("SELECT " + trade_columns() + " FROM orders o WHERE " + f.where +
                      " ORDER BY o.exited_at DESC, o.id DESC LIMIT ? OFFSET ?",
                  f.params)
        .rows;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.get_page_by_period] {}", e.what());
    return {};
  }
}

namespace {

// The keyset page after `after`: its statement and bound values.
PeriodFilter page_after(const std::string& period, long long limit, const std::optional<OrderCRUD::RowKey>& after) {
  PeriodFilter f = period_filter(period);
  std::string sql = "SELECT " + trade_columns() + " FROM orders o WHERE " + f.where;
  if (after) {
    // Compares time first and id second, in the same order as the sort. If the last row shown left
    // at 10:00:00 with id 12, the next page may start with id 11 at 10:00:00 but not with 12 or
    // 13. Rows already passed need not be stepped over, and a trade closed meanwhile does not
    // shift the page as an offset would.
    sql += " AND (o.exited_at, o.id) < (?, ?)";
    f.params.emplace_back(after->exited_at);
    f.params.emplace_back(after->id);
  }
  f.params.emplace_back(limit);
  // From here on `where` holds the complete statement and not just a condition; both callers run
  // it as it is. The limit is the last value bound.
  f.where = sql + " ORDER BY o.exited_at DESC, o.id DESC LIMIT ?";
  return f;
}

}  // namespace

std::vector<Json> OrderCRUD::get_page_after(const std::string& period, long long limit,
                                            const std::optional<RowKey>& after, DatabaseConnector* db) const {
  try {
    // Zero or less asks for nothing; passed on, a negative value would lift the limit.
    if (limit <= 0) return {};
    DbRef ref(db);
    const PeriodFilter page = page_after(period, limit, after);
    return ref->execute(page.where, page.params).rows;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.get_page_after] {}", e.what());
    return {};
  }
}

int RowCursor::columns() const { return sqlite3_column_count(st_); }
std::string_view RowCursor::name(int column) const {
  const char* n = sqlite3_column_name(st_, column);
  // SQLite may give no name, and a string_view must not be built from a null pointer.
  return n ? std::string_view(n) : std::string_view();
}
RowCursor::Kind RowCursor::kind(int column) const {
  // Ask for the kind before reading the value: a getter of another type may convert the column,
  // after which SQLite no longer defines what the type call gives. Blobs fall under Text with the
  // default.
  switch (sqlite3_column_type(st_, column)) {
    case SQLITE_INTEGER: return Kind::Integer;
    case SQLITE_FLOAT: return Kind::Real;
    case SQLITE_NULL: return Kind::Null;
    default: return Kind::Text;
  }
}
long long RowCursor::integer(int column) const { return sqlite3_column_int64(st_, column); }
double RowCursor::real(int column) const { return sqlite3_column_double(st_, column); }
std::string_view RowCursor::text(int column) const {
  // The pointer is fetched before the length, so that the length is that of the converted value if
  // the column was a number. The view points into SQLite's memory and ends with the next step.
  // Null and an empty value both give an empty view; kind tells them apart.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, column));
  const int n = sqlite3_column_bytes(st_, column);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

long long each_closed_order_after(const std::string& period, long long limit,
                                  const std::optional<OrderCRUD::RowKey>& after,
                                  const std::function<void(const RowCursor&)>& on_row, DatabaseConnector* db) {
  try {
    // Nothing asked for is a count of 0; -1 is kept for failures.
    if (limit <= 0) return 0;
    DbRef ref(db);
    // Goes to this thread's SQLite connection directly, which avoids building a Json map per row
    // but leaves binding, stepping and cleanup to this function.
    sqlite3* handle = ref->thread_connection().handle();
    const PeriodFilter page = page_after(period, limit, after);
    auto check = [&](int rc) {
      // The message is read at once, since the next call on the same connection may replace it.
      if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(handle), rc);
    };
    sqlite3_stmt* raw = nullptr;
    check(sqlite3_prepare_v2(handle, page.where.c_str(), static_cast<int>(page.where.size()), &raw, nullptr));
    // Finalizes the statement on each way out, also when on_row throws. A failed prepare leaves a
    // null statement, so there is nothing to release before this line.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    // The page's values are texts and whole numbers.
    for (int i = 0; i < static_cast<int>(page.params.size()); ++i) {
      const Json& v = page.params[static_cast<std::size_t>(i)];
      if (v.is_string()) {
        const auto& t = v.get_ref<const std::string&>();
        // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it take its own
        // copy of the text.
        check(sqlite3_bind_text64(st.get(), i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
      } else {
        check(sqlite3_bind_int64(st.get(), i + 1, v.get<long long>()));
      }
    }
    const RowCursor cursor(st.get());
    long long n = 0;
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      // Anything but a row or the end stops the read, a busy database included. The rows handed
      // over so far cannot be taken back, so a caller that gets -1 must treat its output as
      // incomplete.
      if (rc != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(handle), rc);
      ++n;
      // The same cursor object is passed for each row and shows whichever row the statement stands
      // on. An exception from on_row ends the read and is answered with -1 as well.
      on_row(cursor);
    }
    return n;
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.each_in_page_after] {}", e.what());
    return -1;
  }
}

OrderCRUD::PeriodStatistics OrderCRUD::period_statistics(const std::string& period, DatabaseConnector* db) const {
  PeriodStatistics out;
  try {
    DbRef ref(db);
    const PeriodFilter f = period_filter(period, Reads::Sums);
    // The inner query gives one P&L and one quoted mark per trade. For P&Ls of 300, -120, 0 and
    // null it yields 4 trades, 1 winner, 1 loser, a total of 180, wins of 300 and losses of -120.
    const auto rows =
        // FILTER steps an aggregate only on its rows (a CASE steps it on every row
        // with a null); each still sums its rows in the same order.
        ref->execute(std::string("SELECT COUNT(*) AS n, TOTAL(pnl) AS total, "
                                 "COUNT(*) FILTER (WHERE pnl > 0) AS winners, "
                                 "COUNT(*) FILTER (WHERE pnl < 0) AS losers, "
                                 "TOTAL(pnl) FILTER (WHERE pnl > 0) AS wins, "
                                 "TOTAL(pnl) FILTER (WHERE pnl < 0) AS losses, "
                                 "MAX(pnl) FILTER (WHERE pnl > 0) AS max_win, "
                                 "MIN(pnl) FILTER (WHERE pnl < 0) AS max_loss, "
                                 "COUNT(*) FILTER (WHERE quoted) AS quoted FROM (SELECT ") +
                         trade_pnl() + " AS pnl, " + exit_quoted() + " AS quoted FROM orders o WHERE " + f.where +
                         ")",
                     f.params)
            .rows;
    if (rows.empty()) return out;
    const Json& r = rows.front();
    out.total_trades = static_cast<long long>(number_or_zero(r, "n"));
    out.winners = static_cast<long long>(number_or_zero(r, "winners"));
    out.losers = static_cast<long long>(number_or_zero(r, "losers"));
    out.total_pnl = number_or_zero(r, "total");
    out.sum_wins = number_or_zero(r, "wins");
    // Losses keep their minus sign, and max_loss is the most negative P&L. Both are 0 when no
    // trade lost.
    out.sum_losses = number_or_zero(r, "losses");
    out.max_win = number_or_zero(r, "max_win");
    out.max_loss = number_or_zero(r, "max_loss");
    out.quoted = static_cast<long long>(number_or_zero(r, "quoted"));
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.period_statistics] {}", e.what());
    // A fresh object, so no half-filled figures get out. It looks the same as a period without
    // trades; only the log tells them apart.
    return {};
  }
  return out;
}

std::vector<std::pair<std::string, double>> OrderCRUD::pnl_by_exit(const std::string& period,
                                                                   DatabaseConnector* db) const {
  std::vector<std::pair<std::string, double>> out;
  try {
    DbRef ref(db);
    const PeriodFilter f = period_filter(period, Reads::Sums);
    // Oldest first, unlike the lists, so a caller can add the values up into a running curve. One
    // entry per trade, placed at its last exit.
    const auto rows = ref->execute("SELECT o.exited_at AS exited_at, " + trade_pnl() + " AS pnl FROM orders o WHERE " +
                                       f.where + " ORDER BY o.exited_at ASC, o.id ASC",
                                   f.params)
                          .rows;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      const auto at = r.find("exited_at");
      // A trade without a known P&L is kept with 0.0, so the number of entries still matches the
      // number of trades.
      out.emplace_back(at != r.end() && at->is_string() ? at->get<std::string>() : std::string(),
                       number_or_zero(r, "pnl"));
    }
  } catch (const std::exception& e) {
    records_crud_log().error("[OrderCRUD.pnl_by_exit] {}", e.what());
    // Drops entries already collected, so a failure gives an empty list and not a curve that stops
    // midway.
    out.clear();
  }
  return out;
}

// ---------------------------------------------------------------------------
// DailyPnLCRUD

std::optional<Json> DailyPnLCRUD::get(const std::string& date, DatabaseConnector* db) const {
  DbRef ref(db);
  // No row for the date gives nullopt, which callers can tell from a stored day whose figures are
  // all 0.
  return ref->fetchone(
      "SELECT realized_pnl, unrealized_pnl, trades_count, winners_count, max_drawdown, peak FROM daily_pnl "
      "WHERE date = ?",
      {Json(date)});
}

bool DailyPnLCRUD::upsert(const std::string& date, double realized_pnl, double unrealized_pnl,
                          long long trades_count, long long winners_count, double max_drawdown, double peak,
                          DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // One row per date. A second call for the same day replaces the figures and adds nothing to
    // them, so callers pass the day's totals so far: 200 and then 350 leaves 350, not 550.
    ref->execute(
        "INSERT INTO daily_pnl (date, realized_pnl, unrealized_pnl, trades_count, winners_count, max_drawdown, "
        "peak, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(date) DO UPDATE SET realized_pnl = excluded.realized_pnl, "
        "unrealized_pnl = excluded.unrealized_pnl, trades_count = excluded.trades_count, "
        "winners_count = excluded.winners_count, max_drawdown = excluded.max_drawdown, peak = excluded.peak, "
        "updated_at = excluded.updated_at",
        {Json(date), Json(realized_pnl), Json(unrealized_pnl), Json(trades_count), Json(winners_count),
         Json(max_drawdown), Json(peak), Json(storage_time::stamp())});
    return true;
  } catch (const std::exception& e) {
    // Has a catch of its own to name the date in the log; last_write_failure is therefore not
    // updated by this write.
    records_crud_log().error("[DailyPnLCRUD.upsert] date={}: {}", py_repr(Json(date)), e.what());
    return false;
  }
}

// This accessor and the three after it build their object at the first call, which C++ makes safe
// when several threads arrive together, and return the same one from then on.
StrategiesCRUD& strategies() {
  static StrategiesCRUD instance;
  return instance;
}
SessionCRUD& sessions() {
  static SessionCRUD instance;
  return instance;
}
OrderCRUD& orders() {
  static OrderCRUD instance;
  return instance;
}
DailyPnLCRUD& daily_pnl() {
  static DailyPnLCRUD instance;
  return instance;
}

}  // namespace kestrelvane
