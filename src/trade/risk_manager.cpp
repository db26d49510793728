/*
 * Decides whether a new entry may be placed and reports the day's figures against the limits. Both
 * paths get the trade count and P&L from two small caches, refilled from the order rows closed
 * today and guarded by one lock. A cached value serves until its time runs out, a kept journal
 * write reaches the database, or invalidate_cache() drops it. The gate fails closed: an error on
 * the way becomes a refusal with its text. Refusals for a closed market or a reached limit also go
 * to the breach listeners, after the cache lock is released.
 */
#include "trade/risk_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "data/trade_state_manager.h"
#include "db/config_crud.h"
#include "db/records_crud.h"
#include "settings/risk_limits.h"
#include "trade/order_journal.h"

namespace kestrelvane {

namespace {

const Logger& risk_manager_log() {
  static const Logger log = get_logger("trade.risk_manager");
  return log;
}

constexpr double DEFAULT_MAX_DAILY_LOSS = -5000.0;
constexpr long long DEFAULT_MAX_TRADES = 10;
constexpr double DEFAULT_DAILY_TARGET = 5000.0;

// A limit the gate cannot enforce (NaN, ±inf, 1e300, outside its range)
// fails the check, so the entry is refused with "Risk check error: <why>".
void require_usable(const std::optional<std::string>& problem) {
  // Inside should_allow_trade this lands in the catch block, so the entry is refused without a
  // call to the breach listeners.
  if (problem) throw std::runtime_error(*problem);
}

// Money is compared in whole paise so that a P&L equal to the limit is at the
// limit whatever binary noise the sum of the rows carries; a P&L too large
// for whole paise is far from any usable limit and compared as it is.
bool at_or_below(double pnl, double limit) {
  // NaN compares false with every number, so without this throw it would pass as a P&L above the
  // limit and let the entry through.
  if (!std::isfinite(pnl)) throw std::runtime_error("today's P&L is not a finite number (" + py_float(pnl) + ")");
  // With a limit of -5000.00, a P&L of -4999.996 rounds to -500000 paise and counts as at the
  // limit; compared as doubles it would still be above it.
  const auto p = checked_whole(std::round(pnl * 100.0));
  const auto l = checked_whole(std::round(limit * 100.0));
  if (p && l) return *p <= *l;
  return pnl <= limit;
}

std::string rupees(double x) { return "₹" + fixed(x, 2); }

std::string loss_reason(double pnl, double limit) {
  return "Daily loss limit hit (" + rupees(pnl) + " ≤ " + rupees(limit) + ")";
}

std::string count_reason(long long count, long long limit) {
  return "Max trades/day reached (" + std::to_string(count) + "/" + std::to_string(limit) + ")";
}

// A limit from the state's snapshot map, else the flat setting of the same
// name, else its default.
Json limit_of(const Json& snapshot, const char* key, const Json& fallback) {
  // A missing key and a value that is not a number are treated alike: both fall through to the
  // flat setting, which gets the same test before the default is used.
  if (auto it = snapshot.find(key); it != snapshot.end() && it->is_number()) return *it;
  Json flat = config_crud().get(key, fallback);
  return flat.is_number() ? flat : fallback;
}

std::optional<std::string> incomplete_day() {
  const std::size_t waiting = journal::kept_writes();
  if (waiting == 0) return std::nullopt;
  return std::to_string(waiting) + " order row write(s) wait for the database, so today's trades cannot be counted";
}

OrderCRUD::ClosedToday read_today(const char* failure_line) {
  // A failed read is turned into an exception, because an empty result would look like a day with
  // no trades and no loss.
  auto read = orders().closed_today();
  if (read.failed) {
    risk_manager_log().error("[RiskManager] {}: {}", failure_line, read.error);
    throw RiskReadError(read.error);
  }
  return read;
}

}  // namespace

RiskManager::RiskManager() { risk_manager_log().info("RiskManager initialised with CRUD integration"); }

void RiskManager::add_risk_breach_listener(BreachListener listener) {
  // An empty std::function would throw std::bad_function_call at every breach, so it is not
  // stored.
  if (!listener) return;
  std::lock_guard lk(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

void RiskManager::emit_breach(const std::string& reason) {
  // Listeners run on a copy, outside the mutex, so one may register another without a deadlock;
  // the new one first hears the next breach.
  std::vector<BreachListener> copy;
  {
    std::lock_guard lk(listeners_mutex_);
    copy = listeners_;
  }
  for (const auto& listener : copy) {
    // Caught per listener, so one that throws a std::exception does not keep the rest from being
    // told.
    try {
      listener(reason);
    } catch (const std::exception& e) {
      risk_manager_log().error("[RiskManager.risk_breach] Listener failed: {}", e.what());
    }
  }
}

// Called with _lock held. A missing stamp means stale, which is how invalidate_cache() forces the
// next read.
bool RiskManager::fresh(const std::optional<Instant>& stamp, std::uint64_t journal_mark) const {
  if (!stamp) return false;
  // Rows written late (kept while the database refused them) change the day.
  if (journal::kept_writes_made() != journal_mark) return false;
  // A clock set back counts as much as one run forward.
  const auto age = now_utc() - *stamp;
  // With the clock set back an hour the age is about -3600 s; without abs that would stay below
  // the limit until the clock caught up. An age equal to the limit is already stale.
  return std::chrono::abs(age) < std::chrono::seconds(_cache_ttl_seconds);
}

int RiskManager::_count_trades_today() {
  std::lock_guard lk(_lock);
  // -1 stands for nothing cached, since 0 is a valid count.
  if (_cache_trades_today != -1 && fresh(_cache_trades_timestamp, _cache_trades_mark)) return _cache_trades_today;
  // The mark is taken before the read: a kept write that lands during it then leaves the mark
  // behind, and the next call reads again. Taken afterwards, it would hide that row until the
  // cache ran out.
  const std::uint64_t mark = journal::kept_writes_made();
  const auto read = read_today("Failed to get today's orders");
  _cache_trades_today = static_cast<int>(read.rows.size());
  _cache_trades_timestamp = now_utc();
  _cache_trades_mark = mark;
  risk_manager_log().debug("Trades today (via OrderCRUD): {}", _cache_trades_today);
  return _cache_trades_today;
}

// Gives the gate the cautious figure, not the plain sum of the rows.
double RiskManager::_get_pnl_today() { return _get_day_pnl().limit; }

RiskManager::DayPnl RiskManager::_get_day_pnl() {
  std::lock_guard lk(_lock);
  if (_cache_pnl_today && fresh(_cache_pnl_timestamp, _cache_pnl_mark)) return *_cache_pnl_today;
  const std::uint64_t mark = journal::kept_writes_made();
  const auto read = read_today("Failed to calculate today's P&L");
  DayPnl day;
  // Each sell on its own: a quoted gain never lifts the day nor offsets a
  // loss the broker priced (OrderCRUD::ClosedToday).
  day.limit = read.limit_pnl;
  // The plain sum skips rows without a numeric P&L: 1200, null and -300 give 900. One row with a
  // non-zero exit_quoted marks the whole sum as an estimate.
  for (const auto& row : read.rows) {
    if (const auto it = row.find("pnl"); it != row.end() && it->is_number()) day.day += it->get<double>();
    if (const auto it = row.find("exit_quoted"); it != row.end() && it->is_number() && it->get<double>() != 0)
      day.estimate = true;
  }
  _cache_pnl_today = day;
  _cache_pnl_timestamp = now_utc();
  _cache_pnl_mark = mark;
  risk_manager_log().debug("P&L today (via OrderCRUD): ₹{}", fixed(day.limit, 2));
  return day;
}

std::pair<bool, std::string> RiskManager::should_allow_trade() {
  std::string breach;
  try {
    auto& state = state_manager();
    const auto position = state.get_position_snapshot();
    const auto snapshot = state.get_snapshot();
    // An open position or a pending order is a normal state, not a breach, so these two return at
    // once and no listener is called.
    if (position.current_position) return {false, "Position already open: " + *position.current_position};
    if (position.order_pending) return {false, "Order already pending"};

    // Closes the database refused wait in memory: the rows do not hold the day.
    if (const auto waiting = incomplete_day()) throw std::runtime_error(*waiting);
    if (!config_crud().is_market_open()) {
      breach = "Market is closed";
    } else {
      const long long max_trades = snapshot.max_trades_per_day;
      const double max_loss = snapshot.max_daily_loss;
      require_usable(trade_limit_problem(max_trades));
      require_usable(loss_limit_problem(max_loss));
      const long long count = _count_trades_today();
      // With a limit of 10, ten closed trades refuse the next entry. The P&L is read only when the
      // count has not already decided.
      if (count >= max_trades) {
        breach = count_reason(count, max_trades);
      } else {
        const double pnl = _get_pnl_today();
        if (at_or_below(pnl, max_loss)) breach = loss_reason(pnl, max_loss);
      }
    }
  } catch (const std::exception& e) {
    risk_manager_log().error("[RiskManager.should_allow_trade] Failed: {}", e.what());
    return {false, std::string("Risk check error: ") + e.what()};
  }
  if (breach.empty()) return {true, ""};
  // Nothing remembers an earlier breach, so listeners are told again on each refused call.
  emit_breach(breach);
  return {false, breach};
}

// day_pnl is null here, where a computed summary puts a number, so a reader can tell a failure
// from a flat day.
Json RiskManager::fallback_summary() {
  return Json{{"trades_today", 0},
              {"pnl_today", 0.0},
              {"max_loss_remaining", 0.0},
              {"max_trades_remaining", 0},
              {"is_blocked", false},
              {"block_reason", ""},
              {"max_loss", DEFAULT_MAX_DAILY_LOSS},
              {"max_trades", DEFAULT_MAX_TRADES},
              {"daily_target", DEFAULT_DAILY_TARGET},
              {"progress_to_target", 0.0},
              {"day_pnl", nullptr},
              {"day_pnl_estimate", false}};
}

Json RiskManager::get_risk_summary() {
  try {
    const long long count = _count_trades_today();
    const DayPnl day = _get_day_pnl();
    const double pnl = day.limit;
    const Json snapshot = state_manager().get_snapshot().to_json();
    const double max_loss = limit_of(snapshot, "max_daily_loss", DEFAULT_MAX_DAILY_LOSS).get<double>();
    // A limit that gives no whole number becomes 0, which any count reaches, so the summary shows
    // trading as blocked.
    const long long max_trades = to_whole(limit_of(snapshot, "max_trades_per_day", DEFAULT_MAX_TRADES)).value_or(0);
    const double target = limit_of(snapshot, "daily_target", DEFAULT_DAILY_TARGET).get<double>();

    std::string reason;
    // Unusable limits come first, as comparing against them means nothing. The loss is tested
    // before the count, the reverse of should_allow_trade, so with both reached the two give
    // different reasons.
    const auto unusable = closed_gate_reason(max_loss, max_trades);
    if (unusable) {
      reason = *unusable;
    } else if (const auto waiting = incomplete_day()) {
      reason = "Risk check error: " + *waiting;
    } else if (at_or_below(pnl, max_loss)) {
      reason = loss_reason(pnl, max_loss);
    } else if (count >= max_trades) {
      reason = count_reason(count, max_trades);
    }
    // A P&L of -1500 against -5000 leaves 3500; past the limit the remainder goes negative, while
    // remaining trades stop at 0. A P&L of 1250 towards 5000 is 25.0 percent, and a target of 0 or
    // less gives 0.0 instead of a division.
    return Json{{"trades_today", count},
                {"pnl_today", pnl},
                {"max_loss_remaining", unusable ? 0.0 : pnl - max_loss},
                {"max_trades_remaining", std::max(0LL, max_trades - count)},
                {"is_blocked", !reason.empty()},
                {"block_reason", reason},
                {"max_loss", max_loss},
                {"max_trades", max_trades},
                {"daily_target", target},
                {"progress_to_target", target > 0 ? pnl / target * 100.0 : 0.0},
                {"day_pnl", day.day},
                {"day_pnl_estimate", day.estimate}};
  } catch (const std::exception& e) {
    risk_manager_log().error("[RiskManager.get_risk_summary] Failed: {}", e.what());
    return fallback_summary();
  }
}

// The journal marks can stay as they are, because a cleared stamp alone makes fresh() fail.
void RiskManager::invalidate_cache() {
  std::lock_guard lk(_lock);
  _cache_trades_today = -1;
  _cache_trades_timestamp.reset();
  _cache_pnl_today.reset();
  _cache_pnl_timestamp.reset();
  risk_manager_log().debug("RiskManager cache invalidated");
}

// Only the cached figures go; listeners stay registered, and a later call simply reads the day
// again.
void RiskManager::cleanup() {
  risk_manager_log().info("[RiskManager] Starting cleanup");
  invalidate_cache();
  risk_manager_log().info("[RiskManager] Cleanup completed");
}

}  // namespace kestrelvane
