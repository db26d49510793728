// The exit and the row operations of OrderExecutor.
#include <cmath>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/logging.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

const Logger& log() {
  static const Logger log = get_logger("trade.order_executor");
  return log;
}

// A record's key across exit attempts: its row, else its broker id.
std::string record_key(const OrderRecord& r) {
  if (r.id > 0) return "row:" + std::to_string(r.id);
  return "broker:" + r.broker_id.value_or("") + ":" + r.symbol;
}

}  // namespace

ExitResult OrderExecutor::exit_position(const std::optional<std::string>& reason) {
  return exit_locked(reason, nullptr);
}

ExitResult OrderExecutor::exit_position(const std::optional<std::string>& reason, const ExpectedPosition& expected) {
  return exit_locked(reason, &expected);
}

ExitResult OrderExecutor::exit_locked(const std::optional<std::string>& reason_given,
                                      const ExpectedPosition* expected) {
  std::lock_guard lk(_order_lock);
  TradeState* state = nullptr;
  bool flags_set = false;
  ExitResult result;
  try {
    state = &state_manager().get_state();
    if (expected) {
      // Entries and exits change the trade only under the order lock, held here.
      const ExpectedPosition open = open_position_now();
      if (!expected->position || open != *expected) {
        log().warning("[EXIT] Position changed since it was confirmed (expected {} {}, open {} {}) - not exiting",
                      expected->position.value_or("None"), expected->symbol.value_or("None"),
                      open.position.value_or("None"), open.symbol.value_or("None"));
        result.position_changed = true;
        return result;
      }
    }
    const auto position = state->current_position();
    if (!position || (*position != CALL && *position != PUT)) {
      log().warning("[EXIT] Not in CALL or PUT. Current: {}", position.value_or("None"));
      return result;
    }
    result.position = *position;
    if (state->order_pending()) {
      log().warning("[EXIT] Order already pending");
      return result;
    }
    if (_exit_in_progress) {
      log().warning(
          "[EXIT] Exit already in progress — ignoring duplicate call. Broker sell is still being processed or "
          "position not yet cleared.");
      return result;
    }
    state->set_order_pending(true);
    _exit_in_progress = true;
    flags_set = true;
    struct Clear {
      OrderExecutor* self;
      TradeState* state;
      ~Clear() {
        try {
          state->set_order_pending(false);
        } catch (const std::exception& e) {
          log().error("[EXIT] Failed to clear order_pending in finally: {}", e.what());
        }
        self->_exit_in_progress = false;
      }
    } clear{this, state};

    const auto tick = state->current_price();
    if (!tick) return result;
    const double sell_price = *tick;
    const std::string reason = reason_given ? *reason_given : state->reason_to_exit().value_or("");
    const std::string derivative = state->derivative();

    std::vector<OrderRecord> kept;
    bool any_live = false;
    for (OrderRecord record : state->orders()) {
      bool sold_something = false;
      try {
        const bool live = record.mode == "LIVE";
        any_live = any_live || live;
        bool failed = false;
        if (live) {
          if (!api_) throw std::runtime_error("no broker to sell a LIVE order");
          const auto parts = OptionUtils::split_order_quantities(derivative, record.qty);
          std::string list;
          for (std::size_t i = 0; i < parts.size(); ++i) list += (i ? ", " : "") + std::to_string(parts[i]);
          log().info("[EXIT] {}: selling {} shares in {} order(s) [{}]", record.symbol, record.qty, parts.size(), list);
          for (const long long part : parts) {
            std::string why = "broker reported not placed";
            bool placed = false;
            try {
              placed = api_->sell_at_current(record.symbol, static_cast<int>(part));
            } catch (const std::exception& e) {
              why = e.what();
            }
            if (!placed) {
              log().error("[EXIT] Broker sell failed for order {} chunk qty={} (broker_id={}): {}", record.id, part,
                          record.broker_id.value_or("None"), why);
              failed = true;
              break;
            }
            sold_something = true;
            // Each part sold comes off the record, so a retry sells only what is left.
            auto& sold = exit_parts_[record_key(record)];
            const double pnl = (sell_price - record.price) * static_cast<double>(part);
            sold.qty += part;
            sold.value += sell_price * static_cast<double>(part);
            sold.pnl += pnl;
            record.qty -= part;
            exit_pnl_total_ += pnl;
            exit_qty_total_ += part;
          }
        } else if (record.qty > 0) {
          auto& sold = exit_parts_[record_key(record)];
          const double pnl = (sell_price - record.price) * static_cast<double>(record.qty);
          sold.qty += record.qty;
          sold.value += sell_price * static_cast<double>(record.qty);
          sold.pnl += pnl;
          exit_pnl_total_ += pnl;
          exit_qty_total_ += record.qty;
          record.qty = 0;
          sold_something = true;
        }
        if (failed) {
          kept.push_back(record);
          continue;
        }
        const auto it = exit_parts_.find(record_key(record));
        if (it != exit_parts_.end() && it->second.qty > 0) {
          const double exit_price = Utils::round_off(it->second.value / static_cast<double>(it->second.qty));
          const double pnl = it->second.pnl;
          exit_parts_.erase(it);
          if (record.id > 0 && !kestrelvane::orders().close_order(record.id, exit_price, pnl, reason)) {
            log().error("[EXIT] Order processing error: row {} could not be closed", record.id);
          }
        }
      } catch (const std::exception& e) {
        log().error("[EXIT] Order processing error: {}", e.what());
        // Kept only while nothing of it was sold: a sold part is never sold again.
        if (!sold_something) kept.push_back(record);
      }
    }

    if (!kept.empty()) {
      log().error("[EXIT] {} order(s) failed to sell with broker. Position NOT fully closed. Retaining state for retry.",
                  kept.size());
      state->set_orders(kept);
      return result;
    }
    log().info("[EXIT] Completed exit for {}. Reason: {}", *position, reason.empty() ? "None" : reason);

    const ClosedTrade closed{exit_pnl_total_,
                             exit_pnl_total_ > 0,
                             *position,
                             state->current_buy_price().value_or(0.0),
                             reason,
                             exit_qty_total_};
    exit_pnl_total_ = 0.0;
    exit_qty_total_ = 0;
    exit_parts_.clear();

    if (notifier_ && state->current_buy_price()) {
      try {
        notifier_->notify_exit(state->current_trading_symbol().value_or(""), *position, *state->current_buy_price(),
                               sell_price, closed.pnl, reason.empty() ? "Signal" : reason);
      } catch (const std::exception& e) {
        log().error("[EXIT] Telegram notify failed: {}", e.what());
      }
    }
    if (any_live && api_) {
      try {
        state->set_account_balance(api_->get_balance(state->capital_reserve()));
      } catch (const std::exception& e) {
        log().error("[EXIT] Balance update failed: {}", e.what());
      }
    }
    state->set_orders({});
    state->set_confirmed_orders({});
    state->reset_trade_attributes(*position);
    if (on_trade_closed_callback_ && closed.qty > 0) {
      try {
        on_trade_closed_callback_(closed);
      } catch (const std::exception& e) {
        log().error("[EXIT] Trade closed callback failed: {}", e.what());
      }
    }
    if (risk_manager_) {
      try {
        risk_manager_->invalidate_cache();
      } catch (const std::exception& e) {
        log().warning("[EXIT] Risk manager cache invalidation failed: {}", e.what());
      }
    }
    result.ok = true;
    result.pnl = closed.pnl;
    result.qty = closed.qty;
    return result;
  } catch (const std::exception& e) {
    log().error("[EXIT] Exception: {}", e.what());
    (void)flags_set;
    return result;
  }
}

bool OrderExecutor::confirm_order(long long order_id, const std::optional<std::string>& broker_order_id) {
  try {
    return kestrelvane::orders().confirm(order_id, broker_order_id);
  } catch (const std::exception& e) {
    log().error("[confirm_order] {}", e.what());
    return false;
  }
}

bool OrderExecutor::cancel_order(long long order_id, const std::optional<std::string>& reason) {
  try {
    const Json row = kestrelvane::orders().get(order_id);
    const auto api = this->api();
    if (api && row.is_object() && row.contains("broker_order_id") && row["broker_order_id"].is_string()) {
      try {
        api->cancel_order(row["broker_order_id"].get<std::string>());
      } catch (const std::exception& e) {
        log().error("Broker cancel failed: {}", e.what());
      }
    }
    return kestrelvane::orders().cancel(order_id, reason);
  } catch (const std::exception& e) {
    log().error("[cancel_order] {}", e.what());
    return false;
  }
}

bool OrderExecutor::update_stop_loss(long long order_id, double stop_loss) {
  try {
    return kestrelvane::orders().update_stop_loss(order_id, stop_loss);
  } catch (const std::exception& e) {
    log().error("[update_stop_loss] {}", e.what());
    return false;
  }
}

std::vector<Json> OrderExecutor::get_open_orders(const std::optional<long long>& session_id) {
  try {
    return kestrelvane::orders().list_open(session_id);
  } catch (const std::exception& e) {
    log().error("[get_open_orders] {}", e.what());
    return {};
  }
}

std::optional<Json> OrderExecutor::get_order(long long order_id) {
  try {
    return kestrelvane::orders().get(order_id);
  } catch (const std::exception& e) {
    log().error("[get_order] {}", e.what());
    return std::nullopt;
  }
}

double OrderExecutor::calculate_total_transaction_cost(long long quantity, double buy_price, double sell_price,
                                                       double broker_fee) {
  try {
    if (quantity <= 0 || buy_price <= 0 || sell_price <= 0) return 0.0;
    const double q = static_cast<double>(quantity);
    const double buy_turnover = q * buy_price;
    const double sell_turnover = q * sell_price;
    const double rate = 0.000495 + 0.000001;
    const double buy = (broker_fee + buy_turnover * rate) * 1.18 + buy_turnover * 0.00003;
    const double sell = (broker_fee + sell_turnover * rate) * 1.18 + sell_turnover * 0.000125;
    return round_half_even(buy + sell, 2);
  } catch (const std::exception& e) {
    log().error("Error calculating transaction cost: {}", e.what());
    return 0.0;
  }
}

void OrderExecutor::cleanup() {
  std::lock_guard lk(_order_lock);
  log().info("[OrderExecutor] Starting cleanup");
  api_.reset();
  notifier_.reset();
  risk_manager_.reset();
  on_trade_closed_callback_ = nullptr;
  _idempotency_keys.clear();
  _exit_in_progress = false;
  _last_failed_entry_time = 0.0;
  log().info("[OrderExecutor] Cleanup completed");
}

}  // namespace kestrelvane
