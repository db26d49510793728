#include "trade/position_monitor.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "BaseEnums.h"
#include "Utils/Utils.h"
#include "Utils/logging.h"
#include "Utils/value.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/order_journal.h"

namespace kestrelvane {

namespace {

const Logger& position_monitor_log() {
  static const Logger log = get_logger("trade.position_monitor");
  return log;
}

constexpr double STALE_MULTIPLIER = 3.0;
constexpr double CONFIRM_THROTTLE_SECONDS = 3.0;

TradeState& monitored_state() { return state_manager().get_state(); }

double above(double entry, double pct) { return Utils::percentage_above_or_below(entry, pct, POSITIVE); }
double below(double entry, double pct) { return Utils::percentage_above_or_below(entry, pct, NEGATIVE); }

std::string signed1(double x) { return (x >= 0 ? "+" : "") + fixed(x, 1); }

double seconds_between(const DateTime& later, const DateTime& earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

std::optional<double> PositionMonitor::new_high(double buy, double current) {
  auto& s = monitored_state();
  const double change = round_half_even((current - buy) / buy * 100.0, 4);
  s.set_percentage_change(change);
  const auto highest = s.highest_current_price();
  if (!highest) s.set_highest_current_price(buy);
  if (!(current > highest.value_or(buy))) return std::nullopt;
  s.set_highest_current_price(current);
  return change;
}

void PositionMonitor::_update_orders_stop_loss(double stop_loss) {
  try {
    for (const auto& r : monitored_state().orders()) {
      if (r.id <= 0) continue;
      journal::stop_loss(r.id, stop_loss);
      position_monitor_log().debug("Updated stop loss for order {} to {}", r.id, fixed(stop_loss, 2));
    }
  } catch (const std::exception& e) {
    position_monitor_log().error("Failed to update orders stop loss: {}", e.what());
  }
}

void PositionMonitor::move_levels(double entry, double current, double change, double stop_pct, double target_pct) {
  auto& s = monitored_state();
  auto raise_stop = [&](double stop) {
    const auto old = s.stop_loss();
    if (!old || stop > *old) {
      s.set_stop_loss(stop);
      _update_orders_stop_loss(stop);
    }
  };
  if (s.take_profit_type() != TRAILING) {
    const double stop = below(entry, stop_pct);
    const double target = above(entry, target_pct);
    raise_stop(stop);
    if (!s.tp_point()) s.set_tp_point(target);
    return;
  }
  const double step = s.profit_step();
  const double max_profit = s.max_profit();
  if (!s.trailing_activated()) {
    const double activation = s.trailing_activation_pct();
    if (change < activation) return;
    s.set_trailing_activated(true);
    const double new_stop_pct = s.trailing_sl_at_activation();
    const double new_target_pct = s.original_profit_per() + step;
    s.set_stoploss_percentage(new_stop_pct);
    s.set_tp_percentage(new_target_pct);
    s.set_trailing_last_step_pct(activation);
    const double stop = above(entry, new_stop_pct);
    const double target = above(entry, new_target_pct);
    raise_stop(stop);
    s.set_tp_point(target);
    position_monitor_log().info("🚀 Trailing ACTIVATED (snapshot): entry={}, current={} (+{}%), sl → {}% of entry = {}, tp → {}% of entry = {}",
               fixed(entry, 2), fixed(current, 2), fixed(change, 1), signed1(new_stop_pct), fixed(stop, 2),
               fixed(new_target_pct, 1), fixed(target, 2));
    return;
  }
  const double last = s.trailing_last_step_pct();
  if (step <= 0 || change < last + step) return;
  const long long steps = checked_whole<long long>(std::floor((change - last) / step)).value_or(0);
  const double cur_stop_pct = s.stoploss_percentage();
  if (steps <= 0 || cur_stop_pct >= max_profit) return;
  const double new_stop_pct = std::min(cur_stop_pct + static_cast<double>(steps) * step, max_profit);
  const double new_target_pct = s.tp_percentage() + static_cast<double>(steps) * step;
  s.set_trailing_last_step_pct(last + static_cast<double>(steps) * step);
  s.set_stoploss_percentage(new_stop_pct);
  s.set_tp_percentage(new_target_pct);
  const double stop = above(entry, new_stop_pct);
  const double target = above(entry, new_target_pct);
  raise_stop(stop);
  s.set_tp_point(target);
  position_monitor_log().info("📈 Trailing STEP ×{} (snapshot): entry={}, current={} (+{}%), sl → {}% of entry = {}, tp → {}% of entry = {}",
             steps, fixed(entry, 2), fixed(current, 2), fixed(change, 1), signed1(new_stop_pct), fixed(stop, 2),
             fixed(new_target_pct, 1), fixed(target, 2));
}

void PositionMonitor::update_trailing_sl_tp_from_snapshot(BaseBroker* trading, const PositionSnapshot& snapshot) {
  try {
    if (!snapshot.current_position) {
      position_monitor_log().debug("No current position in snapshot. Skipping trailing SL/TP update.");
      return;
    }
    if (!snapshot.current_trade_confirmed) {
      confirm_trade(trading);
      return;
    }
    const auto current = snapshot.current_price;
    const auto buy = snapshot.current_buy_price;
    if (!current || !buy || *buy == 0) {
      position_monitor_log().info("Cannot update trailing SL/TP: Missing buy/current price in snapshot.");
      return;
    }
    if (*current > STALE_MULTIPLIER * *buy) {
      position_monitor_log().warning(
          "[trailing] Skipping tick — current_price {} is >{}× buy_price {}. Likely stale pre-entry price in "
          "snapshot. Will retry next tick.",
          fixed(*current, 2), fixed(STALE_MULTIPLIER, 0), fixed(*buy, 2));
      return;
    }
    const auto change = new_high(*buy, *current);
    if (!change) return;
    move_levels(*buy, *current, *change, snapshot.stoploss_percentage, snapshot.tp_percentage);
  } catch (const std::exception& e) {
    position_monitor_log().error("Exception in update_trailing_sl_tp_from_snapshot: {}", e.what());
  }
}

void PositionMonitor::confirm_trade(BaseBroker* trading) {
  try {
    if (!trading) {
      position_monitor_log().warning("[confirm_trade] No broker — cannot confirm the trade");
      return;
    }
    auto& s = monitored_state();
    if (!s.current_position()) return;
    const auto current = s.current_price();
    const auto buy = s.current_buy_price();
    if (!current || !buy || *buy == 0) {
      position_monitor_log().warning("Price data missing during trade confirmation.");
      return;
    }
    const DateTime now = ist_now();
    if (const auto last = s.last_status_check(); last && seconds_between(now, *last) < CONFIRM_THROTTLE_SECONDS) {
      return;
    }
    s.set_last_status_check(now);
    const auto records = s.orders();
    if (records.empty()) {
      position_monitor_log().warning(
          "[confirm_trade] No orders in state but position is open — broker fill may still be settling. Deferring "
          "confirmation.");
      return;
    }
    std::set<long long> confirmed_before;
    for (const auto& c : s.confirmed_orders()) confirmed_before.insert(c.id);
    std::vector<OrderRecord> confirmed;
    std::vector<OrderRecord> kept;  // the position's records after this check
    bool records_changed = false;
    int unconfirmed = 0;
    for (const auto& r : records) {
      try {
        if (r.id <= 0) {
          position_monitor_log().warning("Order missing 'id'; skipping.");
          kept.push_back(r);
          continue;
        }
        if (confirmed_before.count(r.id)) {
          confirmed.push_back(r);
          kept.push_back(r);
          continue;
        }
        if (r.mode == "PAPER" || !r.broker_id) {
          journal::confirmed(r.id, std::nullopt);
          confirmed.push_back(r);
          kept.push_back(r);
          position_monitor_log().debug("Paper order {} auto-confirmed.", r.id);
          continue;
        }
        OrderStatus status;
        try {
          status = trading->get_current_order_status(*r.broker_id);
        } catch (const std::exception& e) {
          position_monitor_log().error("Failed to get order status for broker_id={}: {}", *r.broker_id, e.what());
        }
        if (status == ORDER_STATUS_EXECUTED) {
          journal::confirmed(r.id, r.broker_id);
          confirmed.push_back(r);
          kept.push_back(r);
        } else if (status == ORDER_STATUS_REJECTED) {
          // Ended at the broker: never cancelled again; what it filled first
          // is the position, the rest is gone.
          const EndedOrder ended = settle_ended_order(*trading, r);
          if (!ended.known) {
            kept.push_back(r);
            ++unconfirmed;
          } else if (ended.filled) {
            position_monitor_log().warning("[confirm_trade] Order {} ended at the broker with {} of {} filled — kept as confirmed",
                          *r.broker_id, ended.filled->qty, r.qty);
            journal::confirmed(r.id, r.broker_id);
            confirmed.push_back(*ended.filled);
            kept.push_back(*ended.filled);
            records_changed = true;
          } else {
            position_monitor_log().warning("[confirm_trade] Order {} ended at the broker unfilled — dropped", *r.broker_id);
            records_changed = true;
          }
        } else {
          kept.push_back(r);
          ++unconfirmed;
        }
      } catch (const std::exception& e) {
        position_monitor_log().error("Error processing order {}: {}", r.id, e.what());
        kept.push_back(r);
        ++unconfirmed;
      }
    }
    if (records_changed) {
      s.set_orders(kept);
      long long held = 0;
      for (const auto& r : kept) held += r.qty;
      s.set_positions_hold(held);
      if (kept.empty()) {
        position_monitor_log().warning("[confirm_trade] Every order of the entry ended unfilled — no position");
        s.set_confirmed_orders({});
        s.reset_trade_attributes(std::nullopt);
        return;
      }
    }
    s.set_confirmed_orders(confirmed);
    if (!confirmed.empty()) position_monitor_log().info("✅ Confirmed {} order(s).", confirmed.size());
    if (unconfirmed == 0) {
      s.set_current_trade_confirmed(true);
      position_monitor_log().info("✅ All orders confirmed.");
      if (!s.current_trade_started_time()) s.set_current_trade_started_time(now);
      return;
    }
    const double change = (*current - *buy) / *buy * 100.0;
    const DateTime started = s.current_trade_started_time().value_or(now);
    const long long cancel_after = s.cancel_after() > 0 ? s.cancel_after() : 5;
    const DateTime deadline = started + std::chrono::seconds(cancel_after);
    const double threshold = 3.0 + s.lower_percentage() * 100.0;
    if (!(now > deadline) && !(std::abs(change) > threshold)) return;

    position_monitor_log().warning("❌ Trade not confirmed in time or price drifted. Change: {}%, Deadline: {}", fixed(change, 2),
                  deadline.isoformat());
    for (const auto& r : kept) {
      if (r.mode != "LIVE" || !r.broker_id || r.id <= 0) continue;
      try {
        if (trading->get_current_order_status(*r.broker_id) == ORDER_STATUS_EXECUTED) {
          position_monitor_log().warning(
              "[confirm_trade] Deadline triggered but broker reports order broker_id={} as FILLED — forcing "
              "confirmation instead of cancelling.",
              *r.broker_id);
          try {
            journal::confirmed(r.id, r.broker_id);
          } catch (const std::exception& e) {
            position_monitor_log().error("[confirm_trade] DB confirm failed: {}", e.what());
          }
          if (std::none_of(confirmed.begin(), confirmed.end(), [&](const OrderRecord& c) { return c.id == r.id; })) {
            confirmed.push_back(r);
            s.set_confirmed_orders(confirmed);
          }
          s.set_current_trade_confirmed(true);
          position_monitor_log().info("[confirm_trade] Position confirmed via broker status check.");
          return;
        }
      } catch (const std::exception& e) {
        position_monitor_log().debug("[confirm_trade] status query failed for {}: {}", *r.broker_id, e.what());
      }
    }
    const int remaining = cancel_pending_trade(trading);
    // Flat only when every unfilled order is gone and none filled: a refused
    // cancel may be a fill, and its shares must stay on the books.
    if (remaining == 0 && s.confirmed_orders().empty()) {
      try {
        s.reset_trade_attributes(std::nullopt);
      } catch (const std::exception& e) {
        position_monitor_log().error("Failed to reset trade attributes: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    position_monitor_log().error("Exception in confirm_trade: {}", e.what());
  }
}

int PositionMonitor::cancel_pending_trade(BaseBroker* trading) {
  try {
    if (!trading) {
      position_monitor_log().warning("[cancel_pending_trade] No broker — cannot cancel");
      return 0;
    }
    auto& s = monitored_state();
    const auto records = s.orders();
    const auto confirmed = s.confirmed_orders();
    std::set<long long> confirmed_ids;
    for (const auto& c : confirmed) confirmed_ids.insert(c.id);
    std::vector<OrderRecord> pending;
    for (const auto& r : records) {
      if (!confirmed_ids.count(r.id)) pending.push_back(r);
    }
    if (pending.empty()) {
      position_monitor_log().info("No pending (unconfirmed) orders to cancel.");
      return 0;
    }
    if (!confirmed.empty()) position_monitor_log().info("Confirmed order(s) present — cancelling only unconfirmed orders.");
    position_monitor_log().info("Attempting to cancel {} unconfirmed order(s)...", pending.size());
    std::set<long long> cancelled;
    int remaining = 0;
    for (const auto& r : pending) {
      try {
        if (r.id <= 0) {
          position_monitor_log().warning("Pending order missing 'id'; skipping cancel.");
          ++remaining;
          continue;
        }
        bool done = false;
        if (r.mode == "LIVE" && r.broker_id) {
          // No cancel for an order the broker reports ended.
          OrderStatus status;
          try {
            status = trading->get_current_order_status(*r.broker_id);
          } catch (const std::exception& e) {
            position_monitor_log().debug("[cancel_pending_trade] status of {} failed: {}", *r.broker_id, e.what());
          }
          if (status == ORDER_STATUS_REJECTED) {
            position_monitor_log().info("Order {} already ended at the broker — no cancel sent", *r.broker_id);
            ++remaining;
            continue;
          }
          try {
            done = trading->cancel_order(*r.broker_id);
            position_monitor_log().info("Broker cancel sent for broker_id={} (db_id={})", *r.broker_id, r.id);
          } catch (const std::exception& e) {
            position_monitor_log().error("Failed to cancel broker order {}: {}", *r.broker_id, e.what());
          }
        } else {
          position_monitor_log().debug("Paper order {} — skipping broker cancel.", r.id);
          done = true;
        }
        if (!done) {
          ++remaining;
          continue;
        }
        journal::cancelled(r.id, "Trade not confirmed - cancelled");
        cancelled.insert(r.id);
        position_monitor_log().info("DB order {} marked cancelled.", r.id);
      } catch (const std::exception& e) {
        position_monitor_log().error("Error processing order for cancellation: {}", e.what());
        ++remaining;
      }
    }
    std::vector<OrderRecord> left;
    for (const auto& r : records) {
      if (!cancelled.count(r.id)) left.push_back(r);
    }
    s.set_orders(left);
    if (!confirmed.empty()) {
      s.set_current_trade_confirmed(true);
      position_monitor_log().info("Trade confirmed due to presence of confirmed order(s).");
    }
    if (remaining == 0) {
      position_monitor_log().info("All pending orders successfully cancelled.");
    } else {
      position_monitor_log().warning("{} pending order(s) could not be cancelled. Manual intervention may be required.", remaining);
    }
    return remaining;
  } catch (const std::exception& e) {
    position_monitor_log().error("Exception in cancel_pending_trade: {}", e.what());
    return 1;
  }
}

int PositionMonitor::get_open_orders_count() const {
  try {
    return static_cast<int>(monitored_state().orders().size());
  } catch (const std::exception&) {
    return 0;
  }
}

bool PositionMonitor::has_confirmed_orders() const {
  try {
    return !monitored_state().confirmed_orders().empty();
  } catch (const std::exception&) {
    return false;
  }
}

void PositionMonitor::cleanup() {
  position_monitor_log().info("[PositionMonitor] Starting cleanup");
  position_monitor_log().info("[PositionMonitor] Cleanup completed");
}

}  // namespace kestrelvane
