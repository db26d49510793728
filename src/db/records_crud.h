// Typed access to the record tables: strategies (and the active-strategy
// pointer), trade_sessions, orders and daily_pnl, each through its singleton:
// strategies(), sessions(), orders(), daily_pnl().
//
// Threads: any thread, on that thread's connection; each write is its own
// transaction (StrategiesCRUD::delete_ clears the pointer and deletes the row in
// one). Keeping the writes of one position in order is the caller's business.
//
// Rows come back as Json objects, column name -> value in table order.
// Stamps: every stamp written here is Indian wall-clock time
// "%Y-%m-%dT%H:%M:%S" from now_utc().
//
// Failure contract: nothing raises (except when get_db() itself fails for a
// call without `db`): inserts that give an id give -1, other writes false
// (after a log "[Class.method] <error>"); a failed or empty get gives nothing
// (strategies, daily rows) or an empty object (sessions, orders); lists give
// an empty list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connector.h"

namespace kestrelvane {

class StrategiesCRUD {
 public:
  // slug, name, description, created_at, updated_at of every strategy, by name
  // in binary order (capitals before small letters).
  std::vector<Json> list_all(DatabaseConnector* db = nullptr) const;
  // The full row, indicators and engine decoded into maps ({} when empty or
  // not a JSON map), or nothing.
  std::optional<Json> get(const std::string& slug, DatabaseConnector* db = nullptr) const;
  // false with "[StrategiesCRUD.create] slug already exists: <slug>" when taken;
  // indicators/engine stored as JSON text (null -> "{}").
  bool create(const std::string& slug, const std::string& name, const std::string& description = "",
              const Json& indicators = nullptr, const Json& engine = nullptr, DatabaseConnector* db = nullptr) const;
  // Insert, or replace name, description, indicators, engine, updated_at (created_at kept).
  bool upsert(const std::string& slug, const std::string& name, const std::string& description = "",
              const Json& indicators = nullptr, const Json& engine = nullptr, DatabaseConnector* db = nullptr) const;
  // Replaces name, description, engine and updated_at of the row, keeping
  // created_at and indicators; never inserts. The rows changed: 1, or 0 when
  // no row has the slug; -1 when the write failed.
  long long update(const std::string& slug, const std::string& name, const std::string& description,
                   const Json& engine, DatabaseConnector* db = nullptr) const;
  // One column and updated_at; true also when no row has the slug.
  bool update_indicators(const std::string& slug, const Json& indicators, DatabaseConnector* db = nullptr) const;
  bool update_engine(const std::string& slug, const Json& engine, DatabaseConnector* db = nullptr) const;
  bool rename(const std::string& slug, const std::string& new_name, DatabaseConnector* db = nullptr) const;
  // Deletes the row; when it is the active one, the pointer is emptied in the
  // same transaction. Sessions naming it keep their rows (strategy_slug null).
  bool delete_(const std::string& slug, DatabaseConnector* db = nullptr) const;
  bool exists(const std::string& slug, DatabaseConnector* db = nullptr) const;

  // get() and count for callers that must tell "no such row" from "the read
  // failed" (get() and list_all() answer both the same way). A failed read is
  // logged "[StrategiesCRUD.lookup] <error>" / "[StrategiesCRUD.count_rows] <error>".
  struct Lookup {
    bool failed = false;          // the database could not be read
    std::optional<Json> record;   // as get() gives it; nothing when absent or failed
  };
  Lookup lookup(const std::string& slug, DatabaseConnector* db = nullptr) const;
  // The number of rows, or nothing when the read failed.
  std::optional<long long> count_rows(DatabaseConnector* db = nullptr) const;

  // The pointer app_kv "strategy:active_slug" as text; nothing when absent or
  // empty. Read the pointer only through here: kv().get() would decode a slug
  // such as "123" as a number.
  std::optional<std::string> get_active_slug(DatabaseConnector* db = nullptr) const;
  std::optional<Json> get_active(DatabaseConnector* db = nullptr) const;
  // Nothing empties the pointer; a slug no row has is refused with false and
  // "[StrategiesCRUD.set_active] slug not found: <slug>".
  bool set_active(const std::optional<std::string>& slug, DatabaseConnector* db = nullptr) const;
};

class SessionCRUD {
 public:
  // New row with started_at now; its id, or -1 (e.g. a strategy_slug no row has).
  long long create(const std::string& mode, const std::optional<std::string>& exchange = std::nullopt,
                   const std::optional<std::string>& derivative = std::nullopt,
                   const std::optional<long long>& lot_size = std::nullopt,
                   const std::optional<std::string>& interval = std::nullopt,
                   const std::optional<std::string>& strategy_slug = std::nullopt,
                   DatabaseConnector* db = nullptr) const;
  // ended_at now and the five values as given: a value not given is written as
  // null over what was stored. True also when no row has the id.
  bool close(long long session_id, const std::optional<double>& total_pnl = std::nullopt,
             const std::optional<long long>& total_trades = std::nullopt,
             const std::optional<long long>& winning_trades = std::nullopt,
             const std::optional<long long>& losing_trades = std::nullopt,
             const std::optional<std::string>& notes = std::nullopt, DatabaseConnector* db = nullptr) const;
  // The four totals only (ended_at and notes kept): a session's trade that
  // closed after the session did.
  bool set_totals(long long session_id, double total_pnl, long long total_trades, long long winning_trades,
                  long long losing_trades, DatabaseConnector* db = nullptr) const;
  Json get(long long session_id, DatabaseConnector* db = nullptr) const;
  // Newest started_at first.
  std::vector<Json> list_recent(int limit = 50, DatabaseConnector* db = nullptr) const;
  // The row goes, and with it its orders and ws_stats rows.
  bool delete_(long long session_id, DatabaseConnector* db = nullptr) const;
};

// Order life: create -> "PENDING"; confirm -> "OPEN"; close_order -> "CLOSED";
// cancel -> "CANCELLED". No operation looks at the current status first.
class OrderCRUD {
 public:
  // Status PENDING, entered_at/created_at/updated_at now; the id or -1 (e.g. a
  // session id that names no session).
  long long create(long long session_id, const std::string& symbol, const std::string& position_type,
                   long long quantity, const std::optional<std::string>& broker_order_id = std::nullopt,
                   const std::optional<double>& entry_price = std::nullopt,
                   const std::optional<double>& stop_loss = std::nullopt,
                   const std::optional<double>& take_profit = std::nullopt, DatabaseConnector* db = nullptr) const;
  // The writes below stamp their row with `at` (a storage stamp) when given,
  // else now: a write made late carries the time of what it records.
  // OPEN, is_confirmed 1, confirmed_at/updated_at now; broker_order_id replaced only when given.
  bool confirm(long long order_id, const std::optional<std::string>& broker_order_id = std::nullopt,
               DatabaseConnector* db = nullptr,
               const std::optional<std::string>& at = std::nullopt) const;
  // CLOSED with exit price, pnl, reason; exited_at/updated_at now.
  bool close_order(long long order_id, double exit_price, double pnl,
                   const std::optional<std::string>& reason = std::nullopt, DatabaseConnector* db = nullptr,
                   const std::optional<std::string>& at = std::nullopt) const;
  // CANCELLED with reason; exited_at/cancelled_at/updated_at now.
  bool cancel(long long order_id, const std::optional<std::string>& reason = std::nullopt,
              DatabaseConnector* db = nullptr,
              const std::optional<std::string>& at = std::nullopt) const;
  // stop_loss only (updated_at untouched).
  bool update_stop_loss(long long order_id, double stop_loss, DatabaseConnector* db = nullptr) const;

  Json get(long long order_id, DatabaseConnector* db = nullptr) const;
  // Oldest created_at first.
  std::vector<Json> list_for_session(long long session_id, DatabaseConnector* db = nullptr) const;
  // Status OPEN, of the session when one is given; no particular order.
  std::vector<Json> list_open(const std::optional<long long>& session_id = std::nullopt,
                              DatabaseConnector* db = nullptr) const;
  // The period readers below read trades, not rows: the CLOSED child rows of
  // one entry (one entry_key) are one trade, an entry row without a key is a
  // trade of its own. A trade is the row of the child that exited last, with
  // the entry's sums in it: quantity, pnl (null when no child is priced),
  // entry_price and exit_price averaged over the quantity (null when no child
  // has one) and the first child's entered_at; exit_quoted 1 when a sell of it
  // was priced from a quote (its exit price and P&L are estimates), else 0. It
  // lies in the period its last exit does.
  //
  // CLOSED trades, newest exited_at first: "today" (exited today, Indian date),
  // "this_week" (exited today or in the 7 days before), anything else: all.
  std::vector<Json> get_by_period(const std::string& period = "today", DatabaseConnector* db = nullptr) const;

  // The same period read in parts, for windows that show or export thousands
  // of rows. Each logs "[OrderCRUD.<name>] <error>" and gives its empty value
  // on a failure. Rows come newest exit first, the newer row first on a tie,
  // so pages never overlap.
  long long count_by_period(const std::string& period = "today", DatabaseConnector* db = nullptr) const;
  std::vector<Json> get_page_by_period(const std::string& period, long long limit, long long offset,
                                       DatabaseConnector* db = nullptr) const;
  // The next page after the row at (exited_at, id) of an earlier page, or the
  // first page without one: what a reader of the whole period walks with, at
  // the same cost per page however far it is.
  struct RowKey {
    std::string exited_at;
    long long id = 0;
  };
  std::vector<Json> get_page_after(const std::string& period, long long limit, const std::optional<RowKey>& after,
                                   DatabaseConnector* db = nullptr) const;
  // Sums over the period's trades (an empty P&L counts as 0; 0 is neither a win nor a loss).
  struct PeriodStatistics {
    long long total_trades = 0;
    long long winners = 0;
    long long losers = 0;
    double total_pnl = 0.0;
    double sum_wins = 0.0;
    double sum_losses = 0.0;  // zero or negative
    double max_win = 0.0;     // 0 without winners
    double max_loss = 0.0;    // the most negative loss, 0 without losers
    long long quoted = 0;     // trades whose P&L is an estimate (exit_quoted)
    bool operator==(const PeriodStatistics&) const = default;
  };
  PeriodStatistics period_statistics(const std::string& period = "today", DatabaseConnector* db = nullptr) const;
  // Exit time and P&L (empty counts as 0) of every trade of the period, oldest exit first.
  std::vector<std::pair<std::string, double>> pnl_by_exit(const std::string& period = "today",
                                                          DatabaseConnector* db = nullptr) const;

  // Today's trades as get_by_period("today") gives them, for callers that
  // must tell an empty day from a failed read (get_by_period answers both with
  // an empty list). A failed read is logged "[OrderCRUD.closed_today] <error>".
  // limit_pnl is the day as the loss limit counts it, each sell on its own: a
  // sell at the broker's price in full; one priced from a quote (an estimate
  // that may hide a loss) never above 0, nor above what a sale at the stop
  // level its row carries gives (a quote read after the sale, at a restart,
  // carries the trade's stop). An unpriced trade counts 0.
  struct ClosedToday {
    bool failed = false;
    std::string error;       // the failure's text when failed
    std::vector<Json> rows;  // newest exited_at first; empty when failed
    double limit_pnl = 0.0;  // 0 when failed
  };
  ClosedToday closed_today(DatabaseConnector* db = nullptr) const;

  // The closed trades of one session's rows (whatever day they exited),
  // trades as the period readers count them: a P&L above 0 wins, below 0
  // loses; 0 and an unpriced trade do neither. Nothing when the rows could not
  // be read ("[OrderCRUD.session_trades] <error>").
  struct TradeTotals {
    long long trades = 0;
    long long winners = 0;
    long long losers = 0;
    double total_pnl = 0.0;
    bool operator==(const TradeTotals&) const = default;
  };
  std::optional<TradeTotals> session_trades(long long session_id, DatabaseConnector* db = nullptr) const;

  // The newest row with that broker order id; `failed` when the table could
  // not be read ("[OrderCRUD.find_by_broker_id] <error>").
  struct ByBrokerId {
    bool failed = false;
    std::optional<Json> row;
  };
  ByBrokerId find_by_broker_id(const std::string& broker_order_id, DatabaseConnector* db = nullptr) const;

  // --- the order journal ----------------------------------------------------
  // Every order request has its row before it goes out: an entry child (side
  // "BUY") or an exit sell (side "SELL", `parent_id` the entry row it sells).
  // A sell row ends "CONFIRMED" (filled; its fill in exit_price), "REJECTED"
  // or "CANCELLED"; only entry rows are ever "OPEN" or "CLOSED", so readers
  // of trades never see a sell.
  struct JournalRow {
    long long session_id = 0;
    std::string symbol;
    std::string position_type;
    long long quantity = 0;
    std::string side = "BUY";   // "BUY" or "SELL"
    std::string mode = "LIVE";  // "LIVE" or "PAPER"
    std::string attempt;        // "MID", "LTP", "MARKET", "EXIT", "PARTIAL", "ADOPTED"
    std::optional<std::string> order_tag;
    std::optional<std::string> broker_order_id;
    std::optional<double> entry_price;  // a buy's limit (or expected) price
    std::optional<long long> parent_id;
    std::optional<std::string> entry_key;  // shared by the child rows of one entry
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> at;  // when the request went out (storage stamp); now when empty
  };
  // Status PENDING, stamps as create(); the id or -1 ("[OrderCRUD.journal] <error>").
  long long journal(const JournalRow& row, DatabaseConnector* db = nullptr) const;
  // The broker's id for a journalled request (its reply came).
  bool name_order(long long order_id, const std::string& broker_order_id, DatabaseConnector* db = nullptr,
                  const std::optional<std::string>& at = std::nullopt) const;
  // A buy's fill as the broker reported it: quantity, price and where the
  // price came from ("BROKER", or "LIMIT"/"QUOTE" when the broker gave none).
  bool record_entry_fill(long long order_id, long long quantity, double price, const std::string& price_source,
                         DatabaseConnector* db = nullptr,
                         const std::optional<std::string>& at = std::nullopt) const;
  // A sell the broker filled: CONFIRMED with the quantity sold and its price
  // (none: nobody could tell it; exit price and source stay NULL).
  bool confirm_sell(long long order_id, long long quantity, std::optional<double> price,
                    const std::optional<std::string>& price_source,
                    DatabaseConnector* db = nullptr,
                    const std::optional<std::string>& at = std::nullopt) const;
  // CLOSED with the reason but no exit price or P&L: a trade closed
  // elsewhere at a price nobody told us.
  bool close_unpriced(long long order_id, const std::optional<std::string>& reason = std::nullopt,
                      DatabaseConnector* db = nullptr,
                      const std::optional<std::string>& at = std::nullopt) const;
  // CLOSED as of an earlier moment (`exited_at`, "%Y-%m-%dT%H:%M:%S"): a row
  // an earlier day left open, closed on that day. With its exit price and
  // P&L, or without both (unpriced); updated_at is now.
  bool close_as_of(long long order_id, const std::string& exited_at, const std::optional<double>& exit_price,
                   const std::optional<double>& pnl, const std::optional<std::string>& reason = std::nullopt,
                   DatabaseConnector* db = nullptr) const;
  // REJECTED with the broker's reason; stamps as cancel().
  bool reject(long long order_id, const std::optional<std::string>& reason = std::nullopt,
              DatabaseConnector* db = nullptr,
              const std::optional<std::string>& at = std::nullopt) const;
  // One transaction: the row of a sell the broker refused (side SELL,
  // REJECTED or CANCELLED, nothing sold) is deleted, and `kept_id`, the row
  // of an earlier try refused the same way, takes `at` as its updated_at.
  // True also when the row was not such a sell (nothing deleted).
  bool drop_refused_sell(long long order_id, long long kept_id, DatabaseConnector* db = nullptr,
                         const std::optional<std::string>& at = std::nullopt) const;
  // PENDING and OPEN rows of every session, oldest first; `failed` when the
  // table could not be read ("[OrderCRUD.list_unsettled] <error>").
  struct Unsettled {
    bool failed = false;
    std::vector<Json> rows;
  };
  Unsettled list_unsettled(DatabaseConnector* db = nullptr) const;
  // The sell rows of an entry row, oldest first.
  std::vector<Json> list_sells_of(long long parent_id, DatabaseConnector* db = nullptr) const;
};

class DailyPnLCRUD {
 public:
  // realized_pnl, unrealized_pnl, trades_count, winners_count, max_drawdown,
  // peak of the day ("YYYY-MM-DD"), or nothing.
  std::optional<Json> get(const std::string& date, DatabaseConnector* db = nullptr) const;
  // Insert, or replace the six figures and updated_at; false after
  // "[DailyPnLCRUD.upsert] date='<date>': <error>".
  bool upsert(const std::string& date, double realized_pnl, double unrealized_pnl, long long trades_count,
              long long winners_count, double max_drawdown, double peak, DatabaseConnector* db = nullptr) const;
};

// Why the last write of the record tables on the calling thread failed: the
// SQLite result code (SQLITE_ERROR for a failure outside SQLite) and its
// text; code 0 once a write went in.
struct WriteFailure {
  int code = 0;
  std::string what;
};
WriteFailure last_write_failure();

StrategiesCRUD& strategies();
SessionCRUD& sessions();
OrderCRUD& orders();
DailyPnLCRUD& daily_pnl();

}  // namespace kestrelvane
