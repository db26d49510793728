// The gate in front of every new entry and the day's tally of closed trades.
//
// should_allow_trade answers, before each entry, whether a position may be
// opened and why not; a refusal for a closed market, the day's trade count or
// the day's loss limit is also passed to every risk-breach listener. Limits
// come from the trade state; the day's count and P&L from today's closed
// trades (the child orders of one entry are one trade: OrderCRUD's period
// readers), each cached for 5 seconds or until the journal writes rows it
// had kept. The day's P&L is the loss limit's own view of it: each sell on its
// own, a sell priced from a quote (the broker gave no fill price) counting its
// loss but none of its gain, since the quote may hide a loss (OrderCRUD's
// ClosedToday). Where it differs from the day's P&L, callers name it so. The
// same read gives the day's own P&L, as the trade history counts the trades,
// and whether a trade of it is priced from a quote: the summary carries both.
//
// Fails closed: when today's rows cannot be read or are incomplete (writes
// the database refused still wait in the order journal), or the trade state
// holds a limit the gate cannot enforce (a loss limit that is NaN, infinite or outside
// -1,000,000 to 0, a trade limit outside 1 to 100: settings/risk_limits.h),
// the entry is refused with "Risk check error: <error>" (no listener call) and
// nothing is cached, so the next check reads again. The summary of such a day
// is blocked with the same reason.
//
// Threads: any thread. `_lock` guards the two caches only; the database read
// for a cache runs under it and no other lock is taken there. Listeners run at
// once on the refusing thread (typically inside the executor's order lock),
// never under `_lock`. TokenExpiredError never leaves this class.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"

namespace kestrelvane {

// Today's rows could not be read; what() is the database's error.
class RiskReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RiskManager {
 public:
  using BreachListener = std::function<void(const std::string& reason)>;

  // Empty caches; logs "RiskManager initialised with CRUD integration".
  RiskManager();

  // Called with the reason of each signalled refusal (market closed, trade
  // count, loss limit). Listeners are kept for the life of the manager.
  void add_risk_breach_listener(BreachListener listener);

  // (allowed, reason); the reason is empty when allowed.
  std::pair<bool, std::string> should_allow_trade();

  // The keys trades_today, pnl_today, max_loss_remaining,
  // max_trades_remaining, is_blocked, block_reason, max_loss, max_trades,
  // daily_target, progress_to_target, day_pnl, day_pnl_estimate, in that
  // order; the fallback map (zeros, default limits, day_pnl null: the day is
  // not known) when anything fails. pnl_today is the loss limit's view of the
  // day; day_pnl the day's P&L as the trade history counts it (closed trades
  // only), day_pnl_estimate true when a trade of it is priced from a quote.
  Json get_risk_summary();
  static Json fallback_summary();

  // Empties both caches: the next read goes to the database.
  void invalidate_cache();
  // Logs start and end, empties both caches; the manager stays usable.
  void cleanup();

  // The cached reads. Throw RiskReadError (after the log line
  // "[RiskManager] Failed to get today's orders: <error>" or
  // "[RiskManager] Failed to calculate today's P&L: <error>") when the rows
  // cannot be read; a failure is never cached.
  int _count_trades_today();
  double _get_pnl_today();
  // The day's closed trades as the history counts them, from the read (and
  // cache) of _get_pnl_today: no read of its own.
  struct DayPnl {
    double limit = 0.0;     // the loss limit's view, as _get_pnl_today
    double day = 0.0;       // the trades' own P&L
    bool estimate = false;  // a trade of the day priced from a quote
  };
  DayPnl _get_day_pnl();

  static constexpr int _cache_ttl_seconds = 5;

 private:
  bool fresh(const std::optional<Instant>& stamp, std::uint64_t journal_mark) const;
  void emit_breach(const std::string& reason);

  std::recursive_mutex _lock;
  int _cache_trades_today = -1;
  std::optional<Instant> _cache_trades_timestamp;
  std::uint64_t _cache_trades_mark = 0;  // the journal's kept writes made when read
  std::optional<DayPnl> _cache_pnl_today;
  std::optional<Instant> _cache_pnl_timestamp;
  std::uint64_t _cache_pnl_mark = 0;

  std::mutex listeners_mutex_;
  std::vector<BreachListener> listeners_;
};

}  // namespace kestrelvane
