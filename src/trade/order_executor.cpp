// The executor: construction, the entry's guards, pricing and sizing, the
// position's record on the trade state and the entry notice. The ladder is in
// order_ladder.cpp, the reconciliation and the fence in order_reconcile.cpp,
// the exit in order_executor_exit.cpp.
#include "trade/order_executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/logging.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/order_executor_detail.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

using executor_detail::executor_log;

}  // namespace

OrderExecutor::OrderExecutor(std::shared_ptr<BaseBroker> broker_api, std::shared_ptr<Sleeper> sleeper,
                             std::shared_ptr<StopEvent> stop)
    : api_(std::move(broker_api)),
      sleeper_(sleeper ? std::move(sleeper) : real_sleeper()),
      stop_(stop ? std::move(stop) : std::make_shared<StopEvent>()) {
  // Both callbacks capture this, so the destructor has to clear the listener before the object
  // goes. The fault callback takes the order lock itself because it is called from the journal,
  // not from a method that already guards the notice.
  db_listener_ = journal::set_health_listener([this](bool refusing) { database_health(refusing); },
                                              [this](const std::string& fault) {
                                                std::lock_guard lk(_order_lock);
                                                notice(fault, true);
                                              });
  executor_log().info("OrderExecutor initialized with thread safety and idempotency");
}

OrderExecutor::~OrderExecutor() { journal::clear_health_listener(db_listener_); }

void OrderExecutor::set_risk_manager(std::shared_ptr<RiskManager> risk_manager) {
  std::lock_guard lk(_order_lock);
  risk_manager_ = std::move(risk_manager);
}
void OrderExecutor::set_notifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lk(_order_lock);
  notifier_ = std::move(notifier);
}
void OrderExecutor::set_on_trade_closed_callback(TradeClosedCallback callback) {
  std::lock_guard lk(_order_lock);
  on_trade_closed_callback_ = std::move(callback);
}
void OrderExecutor::set_notice_callback(NoticeCallback callback) {
  std::lock_guard lk(_order_lock);
  notice_callback_ = std::move(callback);
}
double OrderExecutor::last_failed_entry_time() const {
  std::lock_guard lk(_order_lock);
  return _last_failed_entry_time;
}
// Returns its own shared_ptr, so the broker object stays alive for the caller after the lock is
// released.
std::shared_ptr<BaseBroker> OrderExecutor::api() const {
  std::lock_guard lk(_order_lock);
  return api_;
}

bool OrderExecutor::stopped() const { return stop_->is_set(); }

bool OrderExecutor::_is_paper_mode() const {
  try {
    return state_manager().get_state().is_paper_mode();
  } catch (const std::exception& e) {
    // A mode that cannot be read counts as paper: a failed read must not turn into real orders.
    executor_log().error("[_is_paper_mode] {} — defaulting to PAPER", e.what());
    return true;
  }
}

// ---------------------------------------------------------------------------
// Entry

bool OrderExecutor::buy_option(std::string_view option_type, std::string* why_not) {
  // Held for the whole attempt, broker calls included, so a second entry or an adoption from
  // another thread waits until this one has its result.
  std::lock_guard lk(_order_lock);
  // Cleared first, so a reason left by an earlier attempt is not handed out for this one.
  entry_failure_.clear();
  const bool entered = enter(option_type);
  if (!entered && why_not) {
    *why_not = entry_failure_.empty() ? std::string("nothing was bought (the log has the details)") : entry_failure_;
  }
  return entered;
}

// Gives back false so that a caller can store the reason and leave in one return statement. A
// later reason replaces an earlier one.
bool OrderExecutor::entry_failed(std::string why) {
  entry_failure_ = std::move(why);
  return false;
}

// Runs the guards first, then picks symbol, lot, price and size, and hands the filled Entry to
// _smart_order_execution. The guards come before the pending flag is raised, so a refusal there
// has nothing to undo. After that point a return has to go through finish(), and an exception
// through the catch block, or the flag would stay up and block later entries.
bool OrderExecutor::enter(std::string_view option_type) {
  TradeState* state = nullptr;
  bool pending_set = false;
  try {
    state = &state_manager().get_state();
    if (option_type != CALL && option_type != PUT) {
      executor_log().error("Invalid option_type: {}", option_type);
      return entry_failed("unknown option type '" + std::string(option_type) + "'");
    }
    // No new risk on an incomplete journal: what the database refused is
    // written first, and while any of it waits the entry is refused as one
    // without its row is (the gate below would judge a day without its closes).
    if (!journal::catch_up(true)) {
      refuse_entry(LogLevel::Error,
                   fmt::format("[BUY] Entry refused — {} order row write(s) wait for the database: no new entry until "
                               "they are written",
                               journal::kept_writes()));
      return false;
    }
    // Without a risk manager this gate is skipped and the entry goes on to the next guard.
    if (risk_manager_) {
      auto [allowed, reason] = risk_manager_->should_allow_trade();
      if (!allowed) {
        refuse_entry(LogLevel::Warning, "[RiskManager] Trade blocked: " + reason);
        return false;
      }
    }
    // An order of unknown outcome may hold shares already: nothing new until
    // it is settled (what settling adopts is then the open position).
    if (!unknown_.empty()) settle_unknown_orders(true);
    if (state->current_position()) {
      executor_log().info("[BUY] Position already open.");
      return entry_failed("a position is already open");
    }
    if (const std::string why = fence_reason(); !why.empty()) {
      refuse_entry(LogLevel::Warning, "[BUY] Entries paused — " + why);
      return false;
    }
    // This attempt got past the logged refusals, so the same refusal later is news again and is
    // logged at its full level.
    entry_refusal_logged_.clear();
    if (state->order_pending()) {
      executor_log().warning("Order already pending");
      return entry_failed("another order is still pending");
    }
    // A time of 0 means no failed entry to wait for. With a cooldown of 60 s, for example, a
    // failure 20 s ago refuses the entry and reports 40 s remaining.
    const double since_failure = epoch_seconds_now() - _last_failed_entry_time;
    if (_last_failed_entry_time > 0 && since_failure < _entry_cooldown_seconds) {
      executor_log().info(
          "[BUY] Cooldown active — {}s remaining after last failed attempt. Skipping entry to avoid repeat broker "
          "submissions.",
          fixed(_entry_cooldown_seconds - since_failure, 0));
      return entry_failed(fmt::format("an entry failed {}s ago; the next may go {}s after it",
                                      fixed(since_failure, 0), _entry_cooldown_seconds));
    }

    Entry entry;
    entry.option_type = std::string(option_type);
    entry.paper = _is_paper_mode();
    entry.started = now_utc();
    state->set_order_pending(true);
    // Tells the catch block that this call raised the flag. An exception from an earlier guard
    // must not lower a flag that another order set.
    pending_set = true;

    const bool call = option_type == CALL;
    auto finish = [&](bool result) {
      state->set_order_pending(false);
      return result;
    };
    auto symbol = call ? state->call_option() : state->put_option();
    if (!symbol || symbol->empty()) {
      executor_log().error("[BUY] No {} option symbol — the option chain may not be loaded yet", option_type);
      return finish(entry_failed("no " + std::string(option_type) +
                                 " option symbol yet: the option chain may not be loaded"));
    }
    const std::string derivative = state->derivative();
    const long long fallback_lot = state->lot_size();
    const long long lot = OptionUtils::get_lot_size(derivative, fallback_lot);
    // The lot is a divisor further down, so zero must stop here.
    if (lot <= 0) {
      executor_log().error(
          "[BUY] Could not determine lot size for '{}' (fallback={}). Aborting order to prevent zero-quantity trade.",
          derivative, fallback_lot);
      return finish(entry_failed("the lot size of " + derivative + " is not known"));
    }
    // Checked before any price is asked for: a cap below one lot buys nothing
    // whatever the price, and the trader is told once until the cap changes.
    const long long cap = state->max_num_of_option();
    // Whole-number division: with a lot of 75, a cap of 50 gives 0 and is refused, while a cap of
    // 100 gives 1 and passes.
    if (cap / lot < 1) {
      const std::string why = max_options_refusal(cap, lot, derivative);
      // The text holds the cap, the lot and the index, so a change in any of them sends a new
      // notice, while a repeat goes only to the debug log.
      if (why != cap_refusal_told_) {
        cap_refusal_told_ = why;
        notice(fmt::format("Entry not placed: {}. Nothing is bought until Max Options in the Daily Trade settings is "
                           "at least {}.",
                           why, lot));
      } else {
        executor_log().debug("[BUY] Entry not placed: {}", why);
      }
      return finish(entry_failed(why));
    }
    // The cap now covers a lot; forgetting the told text lets a later drop to the same low cap be
    // told again.
    cap_refusal_told_.clear();
    // The close already on the state saves a broker call. A missing, zero or negative one falls
    // through to the live price.
    std::optional<double> price = call ? state->call_current_close() : state->put_current_close();
    if (!price || *price <= 0) price = _fetch_live_price(*symbol);
    if (!price || *price <= 0) {
      executor_log().error("Failed to fetch live price for {}", *symbol);
      return finish(entry_failed("no live price for " + *symbol));
    }
    long long shares = capped_shares(Utils::calculate_shares_to_buy(state->account_balance(), *price, lot), lot, cap);
    executor_log().info("Buying {}: {}, Price: {}, Shares: {}, Lot size: {} (index: {}, Max Options: {})", option_type,
                        *symbol, py_str(Json(*price)), shares, lot, derivative, cap);
    // The cap was found to cover at least one lot, so a size below a lot here comes from the
    // balance, and a cheaper strike may help.
    if (shares < lot) {
      shares = capped_shares(adjust_positions(shares, option_type), lot, cap);
      // adjust_positions can switch the state to another strike but returns only the share count.
      // Symbol and price are read again, or the order would pair the new size with the old
      // contract.
      symbol = call ? state->call_option() : state->put_option();
      if (!symbol || symbol->empty())
        return finish(entry_failed("no " + std::string(option_type) + " option symbol at a cheaper strike"));
      price = _fetch_live_price(*symbol);
      if (!price || *price <= 0) return finish(entry_failed("no live price for " + *symbol));
      if (shares < lot) {
        executor_log().warning("Insufficient balance even after adjusting positions.");
        // Each pass would otherwise walk the strikes with a burst of broker calls.
        _last_failed_entry_time = epoch_seconds_now();
        return finish(entry_failed("the balance does not buy one lot, even at a cheaper strike"));
      }
    }

    entry.symbol = *symbol;
    entry.shares = shares;
    entry.market_price = *price;
    const bool ok = _smart_order_execution(entry);
    if (ok) {
      executor_log().info("{} position entered successfully.", option_type);
      // Back to 0, which ends any cooldown from an earlier failure.
      _last_failed_entry_time = 0.0;
    } else {
      _last_failed_entry_time = epoch_seconds_now();
      // An existing previous_position is left as it is, and none is set when a position is open in
      // spite of the failure.
      if (!state->current_position() && !state->previous_position()) {
        state->set_previous_position(std::string(option_type));
        executor_log().warning(
            "[BUY] Entry failed — set previous_position='{}' to block re-entry for {}s. Signal must reset before "
            "next attempt.",
            option_type, _entry_cooldown_seconds);
      }
    }
    return finish(ok);
  } catch (const std::exception& e) {
    executor_log().error("Exception in buy_option: {}", e.what());
    if (state && pending_set) state->set_order_pending(false);
    return entry_failed(std::string("error: ") + e.what());
  }
}

// Rounds the cap down to whole lots and limits the shares to that. With a cap of 200 and a lot of
// 75 the limit is 200 / 75 * 75 = 150, so 300 shares become 150 while 75 pass unchanged. A
// negative cap counts as 0. Shares within the limit are not rounded here.
long long OrderExecutor::capped_shares(long long shares, long long lot, long long max_options) {
  if (lot <= 0) return 0;
  const long long most = std::max(0LL, max_options) / lot * lot;
  if (shares > most) {
    executor_log().info("[BUY] Max Options ({} units) caps the entry at {} lot(s) of {}: {} units, not {}", max_options,
                        most / lot, lot, most, shares);
    return most;
  }
  return shares;
}

std::string OrderExecutor::max_options_refusal(long long max_options, long long lot, const std::string& derivative) {
  std::string index = derivative;
  try {
    index = OptionUtils::get_exchange_symbol(derivative);
  } catch (const std::exception&) {
    // The name as the state holds it says enough.
  }
  return fmt::format("Max Options is {} units, less than one lot of {} ({} units)", max_options, index, lot);
}

// Entries are tried again and again under the same condition, so a line equal to the last one
// drops to debug level. A line whose text changes, such as a new count of waiting writes, is
// logged at its full level.
void OrderExecutor::refuse_entry(LogLevel level, const std::string& line) {
  executor_log().log(line == entry_refusal_logged_ ? LogLevel::Debug : level, line);
  entry_refusal_logged_ = line;
  // The user reads it without the log's tag.
  const bool tagged = line.rfind('[', 0) == 0 && line.find("] ") != std::string::npos;
  // The offset skips the bracket and the blank: "[BUY] Entries paused" is kept as "Entries
  // paused".
  entry_failed(tagged ? line.substr(line.find("] ") + 2) : line);
}

// Asks the candle store first and the broker only when the store has no positive price or throws.
// A result is therefore always above zero, and nothing means both sources failed.
std::optional<double> OrderExecutor::_fetch_live_price(const std::string& symbol) {
  try {
    if (auto p = candle_store_manager().get_current_price(symbol); p && *p > 0) {
      executor_log().debug("[_fetch_live_price] {} = {} (CandleStore)", symbol, *p);
      return p;
    }
  } catch (const std::exception& e) {
    executor_log().debug("[_fetch_live_price] CandleStore read failed for {}: {}", symbol, e.what());
  }
  if (!api_) {
    executor_log().warning("[_fetch_live_price] No price in CandleStore and no api for {}", symbol);
    return std::nullopt;
  }
  try {
    auto p = api_->get_option_current_price(symbol);
    if (p && *p > 0) {
      executor_log().debug("[_fetch_live_price] {} = {} (broker REST fallback — CandleStore was empty)", symbol, *p);
      try {
        // Stored so that later readers can find the price without another broker request; if
        // storing fails, the price is still returned.
        candle_store_manager().push_tick(symbol, *p);
      } catch (const std::exception&) {
        // The next reader asks the broker again.
      }
      return p;
    }
  } catch (const std::exception& e) {
    executor_log().warning("[_fetch_live_price] Broker REST also failed for {}: {}", symbol, e.what());
  }
  return std::nullopt;
}

// Moves one strike per pass: raise the look-back, build the symbol, price it and size the order
// again, until a lot is affordable or the passes run out. The new look-back and symbol stay on the
// state, which is where enter() picks them up. The result can still be below one lot, so the
// caller has to check it.
long long OrderExecutor::adjust_positions(long long shares, std::string_view side) {
  auto& state = state_manager().get_state();
  const bool call = side == CALL;
  const long long lot = OptionUtils::get_lot_size(state.derivative(), state.lot_size());
  // Counted from the original look-back, not the current one, so repeated calls cannot drift
  // further away. With an original of 2 and a limit of 3 steps the ceiling is 5: a call that
  // starts at 4 gets one step, and the next pass stops.
  const long long ceiling =
      (call ? state.original_call_lookback() : state.original_put_lookback()) + MAX_STEP_DOWN_STRIKES;
  for (int attempt = 1; attempt <= MAX_STEP_DOWN_STRIKES; ++attempt) {
    if (shares >= lot) break;
    try {
      const long long lookback = (call ? state.call_lookback() : state.put_lookback()) + 1;
      if (lookback > ceiling) {
        executor_log().warning("[ADJUST] Attempt {}: look-back {} would pass the step-down limit, stopping", attempt,
                      lookback);
        break;
      }
      if (call) {
        state.set_call_lookback(lookback);
      } else {
        state.set_put_lookback(lookback);
      }
      std::optional<std::string> built;
      if (api_) {
        built = api_->build_option_symbol(state.derivative(), state.derivative_current_price(), call ? "CE" : "PE",
                                          static_cast<int>(state.expiry()), static_cast<int>(lookback));
      }
      if (built && !built->empty()) {
        // The old strike's close must not price the new one.
        if (call) {
          state.set_call_option(built);
          state.set_call_current_close(std::nullopt);
        } else {
          state.set_put_option(built);
          state.set_put_current_close(std::nullopt);
        }
      }
      const auto symbol = call ? state.call_option() : state.put_option();
      if (!symbol || symbol->empty()) {
        executor_log().info("[ADJUST] Attempt {}: no symbol built, skipping", attempt);
        // A pass without a symbol or a price still uses up an attempt, which bounds the broker
        // calls.
        continue;
      }
      const auto price = _fetch_live_price(*symbol);
      if (!price) {
        executor_log().info("[ADJUST] Attempt {}: no price for {}", attempt, *symbol);
        continue;
      }
      // Sized with the same balance rule and cap as the first strike, so stepping down cannot get
      // round Max Options.
      shares = capped_shares(Utils::calculate_shares_to_buy(state.account_balance(), *price, lot), lot,
                             state.max_num_of_option());
      executor_log().info("[ADJUST] Attempt {}: {} @ {}, shares={}, lot={}", attempt, *symbol, fixed(*price, 2), shares, lot);
    } catch (const std::exception& e) {
      executor_log().warning("[ADJUST] Attempt {} failed: {}", attempt, e.what());
    }
  }
  return shares;
}

// Takes the middle of bid and ask and rounds it to a tradable price. A bid of 100 and an ask of
// 101 give 100.5 before rounding. Without an ask the market price stands in for it; without a bid
// the quote is dropped and the price is set a little under the market.
double OrderExecutor::_calculate_mid_price(const std::string& symbol, double market_price) const {
  const auto& state = state_manager().get_state();
  double lower_pct = state.lower_percentage();
  // Used as a fraction, not as a percentage: 0.001 takes 0.1% off, so a market price of 100
  // becomes 99.9. The negated test also catches NaN.
  if (!(lower_pct > 0)) lower_pct = 0.001;
  try {
    const auto quote = state.get_option_chain_symbol(symbol);
    const double ask = quote && quote->ask && *quote->ask != 0 ? *quote->ask : market_price;
    const double raw = quote && quote->bid && *quote->bid > 0 ? (ask + *quote->bid) / 2 : market_price * (1 - lower_pct);
    const auto nse = Utils::round_to_nse_price(Utils::round_off(raw));
    if (!nse) throw std::invalid_argument("no tick price for " + py_str(Json(raw)));
    // Rounding a very cheap option can end at zero; the floor keeps the limit price positive.
    return std::max(*nse, 0.05);
  } catch (const std::exception& e) {
    executor_log().warning("[_calculate_mid_price] fallback: {}", e.what());
    // The fallback leaves the quote out altogether, and if no tick price comes out either, the
    // market price is used as it is.
    return Utils::round_to_nse_price(market_price * (1 - lower_pct)).value_or(market_price);
  }
}

// ---------------------------------------------------------------------------
// Adopting an earlier run's position

bool OrderExecutor::adopt_position(std::string_view option_type, const std::string& symbol,
                                   std::vector<OrderRecord> records) {
  std::lock_guard lk(_order_lock);
  try {
    auto& state = state_manager().get_state();
    // Nothing is adopted over an open position or while an order is pending, since recording would
    // overwrite the state of that trade.
    if (records.empty() || state.current_position() || state.order_pending()) return false;
    long long qty = 0;
    double value = 0.0;
    for (const auto& r : records) {
      qty += r.qty;
      value += r.price * static_cast<double>(r.qty);
    }
    if (qty <= 0) return false;
    // The entry price is the average weighted by quantity: 75 at 100 and 150 at 103 make 22950 /
    // 225 = 102.
    const double price = Utils::round_off(value / static_cast<double>(qty));
    if (!record_trade_state(state, option_type, symbol, price, qty, records)) return false;
    // Journal and placed ids follow only once the state has accepted the position. A record
    // without a row id or a broker id skips the step that needs it.
    for (const auto& r : records) {
      if (r.id > 0) journal::confirmed(r.id, r.broker_id);
      if (r.broker_id) placed_ids_.insert(*r.broker_id);
    }
    state.set_confirmed_orders(records);
    // Has to come after record_trade_state, which sets the confirmed flag to false.
    state.set_current_trade_confirmed(true);
    executor_log().warning("[restart] Position of an earlier run adopted: {} {} qty={} @ {}", option_type, symbol, qty,
                  fixed(price, 2));
    return true;
  } catch (const std::exception& e) {
    executor_log().error("[restart] Position could not be adopted: {}", e.what());
    return false;
  }
}

// Books an earlier sale of one record twice over: under the record's own key and in the totals of
// the trade. The cost side uses the record's buy price.
void OrderExecutor::note_sold_before(const OrderRecord& record, long long qty, double value, double pnl) {
  std::lock_guard lk(_order_lock);
  auto& sold = exit_parts_[executor_detail::record_key(record)];
  sold.qty += qty;
  sold.value += value;
  sold.pnl += pnl;
  exit_pnl_total_ += pnl;
  exit_qty_total_ += qty;
  exit_value_total_ += value;
  count_bought(record.price, qty);
}

// For earlier sales that cannot be tied to one record, so only the trade's totals move. `bought`
// is the whole cost, turned into a unit price because count_bought multiplies by the quantity
// again: 7500 for 75 units is 100 each. The test on qty also prevents a division by zero.
void OrderExecutor::note_trade_sold_before(long long qty, double value, double pnl, double bought) {
  std::lock_guard lk(_order_lock);
  exit_pnl_total_ += pnl;
  exit_qty_total_ += qty;
  exit_value_total_ += value;
  if (qty > 0) count_bought(bought / static_cast<double>(qty), qty);
}

void OrderExecutor::count_bought(double price, long long qty) {
  // An unknown price adds neither value nor quantity, so the two sums cover the same units and
  // their quotient stays a true average.
  if (!(price > 0) || qty <= 0) return;
  exit_bought_value_ += price * static_cast<double>(qty);
  exit_bought_qty_ += qty;
}

// ---------------------------------------------------------------------------
// Recording and notices

bool OrderExecutor::record_trade_state(TradeState& state, std::string_view option_type, const std::string& symbol,
                                       double price, long long shares, const std::vector<OrderRecord>& orders) {
  // Written as a negation so that NaN is refused along with zero and negative prices. Nothing has
  // been set yet, so a refusal leaves the state untouched.
  if (!(price > 0)) {
    executor_log().error("[record_trade_state] Invalid state or price ({})", py_str(Json(price)));
    return false;
  }
  const double tp_pct = state.tp_percentage();
  const double sl_pct = state.stoploss_percentage();
  const double tp = price * (1 + tp_pct / 100);
  // The sign of the stop-loss setting does not matter: at a price of 200, both 5 and -5 put the
  // stop at 190. A target of 10% would be 220.
  const double sl = price * (1 - std::abs(sl_pct) / 100);
  state.set_orders(orders);
  state.set_current_position(std::string(option_type));
  state.set_current_trading_symbol(symbol);
  state.set_current_buy_price(price);
  state.set_current_price(price);
  // The high starts at the entry price, so a peak left by an earlier trade does not carry over.
  state.set_highest_current_price(price);
  // The moment of recording, for an adopted position too, not the time of the original fill.
  state.set_current_trade_started_time(ist_now());
  state.set_current_trade_confirmed(false);
  state.set_positions_hold(shares);
  state.set_tp_point(tp);
  state.set_stop_loss(sl);
  // The rows keep the trade's stop: a sell priced later from a quote counts
  // for the loss limit no better than a sale at it.
  for (const auto& r : orders) {
    // Only a positive id stands for a row in the journal.
    if (r.id > 0) journal::stop_loss(r.id, sl);
  }
  executor_log().info("[record_trade_state] Entry: {}, TP: {} ({}%), SL: {} ({}%)", fixed(price, 2), fixed(tp, 2),
             py_str(Json(tp_pct)), fixed(sl, 2), py_str(Json(sl_pct)));
  return true;
}

void OrderExecutor::_notify_entry(const std::string& symbol, std::string_view option_type,
                                  std::optional<double> price) {
  // Stop and target are read from the state, so the trade must be recorded before this is called.
  // A notifier that throws is only logged; the entry stands.
  if (!notifier_) return;
  try {
    const auto& state = state_manager().get_state();
    notifier_->notify_entry(symbol, std::string(option_type), price.value_or(state.current_buy_price().value_or(0.0)),
                            state.stop_loss().value_or(0.0), state.tp_point().value_or(0.0));
  } catch (const std::exception& e) {
    executor_log().error("[_notify_entry] Failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// The order model

namespace order_model {

// Common exit of the transitions below: a call that does not fit the current state is logged and
// returns false, with status, quantity and value unchanged.
bool Order::refuse(std::string_view what) const {
  executor_log().warning("[Order] Cannot {} an order in state {}", what, static_cast<int>(status_));
  return false;
}

bool Order::submit(const std::string& broker_id) {
  // Only a pending order can be submitted, so the broker id cannot be replaced by a second
  // submission.
  if (status_ != OrderStatus::PENDING) return refuse("submit");
  broker_id_ = broker_id;
  status_ = OrderStatus::SUBMITTED;
  return true;
}

// `qty` is what this fill adds, not the running total. For an order of 150, a fill of 75 at 100
// gives PARTIAL and another 75 at 102 gives FILLED, with an average of 101. A fill beyond the
// ordered quantity also ends as FILLED, and the surplus stays counted.
bool Order::fill(long long qty, double price) {
  if (status_ != OrderStatus::SUBMITTED && status_ != OrderStatus::PARTIAL) return refuse("fill");
  filled_ += qty;
  fill_value_ += static_cast<double>(qty) * price;
  status_ = filled_ >= quantity_ ? OrderStatus::FILLED : OrderStatus::PARTIAL;
  return true;
}

bool Order::cancel() {
  if (status_ != OrderStatus::PENDING && status_ != OrderStatus::SUBMITTED && status_ != OrderStatus::PARTIAL)
    return refuse("cancel");
  // What was filled before the cancel is kept, so the average price still describes the part that
  // was bought or sold.
  status_ = OrderStatus::CANCELLED;
  return true;
}

bool Order::reject() {
  // An order with a partial fill cannot be rejected, only filled further or cancelled; one not yet
  // submitted cannot be rejected either.
  if (status_ != OrderStatus::SUBMITTED) return refuse("reject");
  status_ = OrderStatus::REJECTED;
  return true;
}

// A PENDING order is neither active nor terminal, so the two tests are not opposites of each
// other.
bool Order::is_active() const { return status_ == OrderStatus::SUBMITTED || status_ == OrderStatus::PARTIAL; }
bool Order::is_terminal() const {
  return status_ == OrderStatus::FILLED || status_ == OrderStatus::CANCELLED || status_ == OrderStatus::REJECTED;
}
// Returns 0.0 while nothing is filled, which avoids a division by zero; callers must not take that
// for a real price.
double Order::average_fill_price() const { return filled_ > 0 ? fill_value_ / static_cast<double>(filled_) : 0.0; }

}  // namespace order_model

}  // namespace kestrelvane
