// TradingApp's tick pipeline: stage 1 on the socket thread (checks, the
// stores and the state, the price callback, a token), Stage2Worker's passes
// (unrealised P&L, trailing, trend evaluation with the decision, the exit
// checks) and the heavy evaluation on the pool.
//
// Stage 1 never waits and, once warm, never allocates: the symbols it routes
// by are read from a small shared record that stage 2 refreshes on each pass,
// not copied from the state per tick.
#include "new_main.h"
#include "new_main_detail.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/clock.h"
#include "Utils/errors.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "data/candle_store.h"
#include "data/candle_store_manager.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/engine_config.h"
#include "strategy/trend_detector.h"
#include "trade/order_executor.h"
#include "trade/position_monitor.h"

namespace kestrelvane {

namespace {

using engine_detail::engine_log;
using engine_detail::state;

// A missing quote side passes, because a tick may carry only a last price; just NaN and infinity
// are refused. A quote of 0 passes too and is left to usable().
bool finite_or_missing(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// A quote side worth trading on: present, finite and above 0.
std::optional<double> usable(const std::optional<double>& v) {
  // A side that fails comes back empty, so the caller's value_or falls to the last traded price: a
  // bid of 0 never becomes a position's price.
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

// An absent or empty stored symbol stands for no contract, so it is ruled out before symbols_match
// is asked.
bool matches(std::string_view symbol, const std::optional<std::string>& other) {
  return other && !other->empty() && OptionUtils::symbols_match(symbol, *other);
}

// No conversion is made: the count comes in Instant's own unit, so the name holds only while
// Instant counts microseconds.
long long micros_since_epoch(Instant t) { return t.time_since_epoch().count(); }

}  // namespace

// ---------------------------------------------------------------------------
// Stage 1

std::shared_ptr<const TradingApp::TickSymbols> TradingApp::tick_symbols() const {
  // The lock covers just the copy of the pointer. The record is const, so a caller keeps one
  // consistent set of symbols even if stage 2 swaps in another meanwhile.
  std::lock_guard lock(tick_symbols_mutex_);
  return tick_symbols_;
}

// Builds a whole new record from the state before taking the lock, then swaps the pointer. Readers
// see the old set or the new one, never a mixture.
void TradingApp::_refresh_tick_symbols() {
  try {
    auto& st = state();
    TickSymbols fresh;
    fresh.derivative = st.derivative();
    fresh.call = st.call_option();
    fresh.put = st.put_option();
    fresh.held = st.current_trading_symbol();
    std::lock_guard lock(tick_symbols_mutex_);
    // An unchanged set keeps its pointer and costs no allocation. The dereference needs
    // tick_symbols_ to hold a record from the start.
    if (*tick_symbols_ == fresh) return;
    tick_symbols_ = std::make_shared<const TickSymbols>(std::move(fresh));
  } catch (const std::exception& e) {
    // After a failure the previous record stays, and ticks go on being routed by it.
    engine_log().error("[TradingApp._refresh_tick_symbols] Failed: {}", redact(e.what()));
  }
}

// Compares the held contract before and after a refresh, so the feed is asked for it once per
// change. Going from none to A subscribes A, A again does nothing, and A to none ends the wait for
// a price.
void TradingApp::_follow_held_contract() {
  const auto before = tick_symbols()->held;
  _refresh_tick_symbols();
  const auto held = tick_symbols()->held;
  if (!held || held->empty()) {
    // With no contract held there is no price to wait for; left set, the flag would lead to a
    // late-price report for a position that is gone.
    held_price_awaited_.store(false);
    return;
  }
  // Needed because each stage 2 pass comes through here, and so do the idle checks.
  if (held == before) return;
  // A contract the feed does not carry would never price the position: a live
  // feed takes it now, one that is down gets it with its next connection.
  if (auto w = ws(); w && w->is_connected()) {
    ensure_symbol_subscribed(*held);
  } else if (w) {
    w->extend_symbols({*held});
  }
}

// Reports a missing price once and its return once, using three shared values: held_price_awaited_
// (cleared by the tick that prices the position), held_price_late_told_ and market_open_since_.
// The wait is counted in open-market time.
void TradingApp::_tell_if_held_price_late() {
  if (!held_price_awaited_.load()) {
    // The exchange takes the flag down as it reads it, so the return of prices is told once, and
    // only after lateness was told. If the position has closed since, the flag is still cleared
    // but nothing is said.
    if (held_price_late_told_.exchange(false)) {
      if (const auto symbol = state().current_trading_symbol(); symbol && state().current_position())
        report_error(fmt::format("Prices of {} come again: the position's stop, target and trailing are checked.",
                                 *symbol),
                     true);
    }
    return;
  }
  // A closed market sends no prices: the night, a weekend or the wait for
  // the open is no wait for one.
  const double now = epoch_seconds_now();
  // A closed market resets the opening time to -1, so the next open starts the patience afresh.
  // Backtests skip the market check and count as open.
  if (!backtest_mode_.load() && !_check_market_status()) {
    market_open_since_.store(-1.0);
    return;
  }
  // A negative value means no open market has been seen yet; the first check that finds it open
  // sets the start.
  if (market_open_since_.load() < 0.0) market_open_since_.store(now);
  if (held_price_late_told_.load()) return;
  const double taken_over = held_price_awaited_since_.load();
  // The later of the two starts counts. Taken over at 1000 with the market open since 1600, a
  // check at 1630 gives a wait of 30 seconds, not 630.
  const double from = std::max(taken_over, market_open_since_.load());
  const double waited = now - from;
  // The order matters: the exchange is reached only once the patience is used up, so an early
  // check does not mark the report as made.
  if (waited < HELD_PRICE_PATIENCE_SECONDS || held_price_late_told_.exchange(true)) return;
  report_error(fmt::format("No price of {} has come for {} s{} since the position was taken over: its stop, target "
                           "and trailing are not checked until one comes. Check the market data connection, or close "
                           "the position at the broker.",
                           state().current_trading_symbol().value_or("the held contract"), fixed(waited, 0),
                           from > taken_over ? " of open market" : ""),
               true);
}

// The part of a stage 2 pass that must go on without ticks; the worker calls it when a wait for a
// token ends empty. Each step is isolated, so one that fails does not keep the next from running,
// except for an expired token, which goes up to the worker.
void TradingApp::_stage2_idle_checks() {
  if (!assembled_.load() || should_stop.load() || backtest_mode_.load()) return;
  // A contract taken over while no tick came is routed before its first tick.
  engine_detail::isolated("Error in following the held contract: ", [&] { _follow_held_contract(); });
  // Stands before the market check on purpose: it has to see the closed market to reset its
  // opening time.
  engine_detail::isolated("Error in the no-price check: ", [&] { _tell_if_held_price_late(); });
  // Only the retry of an exit needs an open market.
  if (!_check_market_status()) return;
  engine_detail::isolated("Error in retrying a refused exit: ", [&] {
    if (auto ex = executor()) ex->retry_refused_exit();
  });
}

// Wraps the callback in a shared const object and swaps the pointer. A tick already calling the
// old one holds its own reference, so the old one lives until that call ends. An empty function is
// stored as null, which turns the callback off.
void TradingApp::set_price_callback(PriceCallback callback) {
  try {
    auto shared = callback ? std::make_shared<const PriceCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(components_mutex_);
    _price_cb_ref = std::move(shared);
    engine_log().debug("[TradingApp.set_price_callback] Price callback registered");
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp.set_price_callback] {}", redact(e.what()));
  }
}

// Takes a tick through in a fixed order: checks, state, arrival time, callback, token. The token
// carries no price; stage 2 reads the state, so the state must be written before the token is put.
void TradingApp::on_message(const NormalizedTick& tick) {
  try {
    if (tick.symbol.empty()) {
      engine_log().warning("Message missing symbol: {}", tick.to_json().dump());
      return;
    }
    // A price that is not a number changes nothing, like one of 0.
    if (!finite_or_missing(tick.bid) || !finite_or_missing(tick.ask)) return;
    // A missing or non-finite quantity counts as 0 volume; the tick still brings its price.
    const double volume = tick.ltq && std::isfinite(*tick.ltq) ? *tick.ltq : 0.0;
    // A refused tick stops here, so it does not touch the arrival time, the callback or the queue.
    if (!_validate_tick(tick.symbol, tick.ltp, tick.sequence)) return;
    update_market_state(tick.symbol, tick.ltp, tick.ask, tick.bid, volume, tick.sequence);
    last_tick_received_us_.store(micros_since_epoch(now_utc()));

    std::shared_ptr<const PriceCallback> callback;
    {
      // The callback is called after the lock is released, so it may itself call
      // set_price_callback without a deadlock, and a slow one does not hold up other users of the
      // mutex.
      std::lock_guard lock(components_mutex_);
      callback = _price_cb_ref;
    }
    if (callback && *callback) {
      try {
        (*callback)(tick.symbol, tick.ltp);
      } catch (const std::exception&) {
        // The window's display must never stop a tick.
      }
    }
    // A full queue loses no price: the state already has it, and the tokens still queued will
    // start a pass that reads it.
    if (!tick_queue_.try_put()) engine_log().debug("Tick queue full, dropping tick");
  } catch (const std::exception& e) {
    engine_log().error("Exception in on_message stage 1: {}, Message: {}", redact(e.what()), tick.to_json().dump());
  }
}

// Refuses a price that is not finite and above 0, or a sequence number that is not new. Long gaps
// and price jumps are only logged, and an error inside the checks lets the tick through. The two
// maps are used without a lock, so calls must not overlap.
bool TradingApp::_validate_tick(const std::string& symbol, double ltp, std::optional<long long> sequence) {
  if (!std::isfinite(ltp) || ltp <= 0) return false;
  try {
    if (sequence) {
      auto it = _last_tick_seq.find(symbol);
      if (it != _last_tick_seq.end()) {
        // Numbers must rise within a symbol: after 41, another 41 or a late 40 is dropped, and 42
        // is taken and remembered. Coming before the time check, a dropped tick does not hide a
        // gap.
        if (*sequence <= it->second) return false;
        it->second = *sequence;
      } else {
        _last_tick_seq.emplace(symbol, *sequence);
      }
    }
    const Instant now = now_utc();
    auto at = _last_tick_time.find(symbol);
    if (at != _last_tick_time.end()) {
      const double gap = std::chrono::duration<double>(now - at->second).count();
      if (gap > 5.0) engine_log().warning("Large tick gap for {}: {:.1f}s", symbol, gap);
      at->second = now;
    } else {
      _last_tick_time.emplace(symbol, now);
    }
    const auto symbols = tick_symbols();
    if (!symbols->derivative.empty() && OptionUtils::symbols_match(symbol, symbols->derivative)) {
      const double last = state().derivative_current_price();
      // A last price of 0 means there is nothing to compare with and would divide by zero. From
      // 100, a tick at 121 (0.21) is logged and one at 119 (0.19) is not; both are used.
      if (last > 0 && std::abs(ltp - last) / last > 0.2) {
        engine_log().warning("Price spike detected: {:.2f} -> {:.2f}", last, ltp);
      }
    }
  } catch (const std::exception& e) {
    engine_log().error("Tick validation error: {}", redact(e.what()));
  }
  return true;
}

// Routes one tick by one copy of the symbol record. The derivative's tick feeds its store and ends
// there. Any other tick updates the option chain, then the put or call close, then the position's
// price if its contract is held.
void TradingApp::update_market_state(const std::string& symbol, std::optional<double> ltp, std::optional<double> ask,
                                     std::optional<double> bid, double volume, std::optional<long long>) {
  try {
    if (symbol.empty() || !ltp) {
      engine_log().warning("Invalid update_market_state params: symbol={}, ltp={}", symbol, ltp ? py_str(*ltp) : "None");
      return;
    }
    auto& st = state();
    auto& stores = candle_store_manager();
    const auto symbols = tick_symbols();

    if (!symbols->derivative.empty() && OptionUtils::symbols_match(symbol, symbols->derivative)) {
      // The store is keyed by the record's spelling, not the tick's, so differently written
      // symbols feed the same store. A completed bar raises the flag that
      // evaluate_trend_from_snapshot takes down.
      if (stores.push_tick(symbols->derivative, *ltp, volume)) _last_bar_completed.store(true);
      st.set_derivative_current_price(stores.get_current_price(symbols->derivative).value_or(*ltp));
      return;
    }

    // The quote, in place (the chain is not copied on the steady path).
    {
      // The lock spans both the direct update and the search below, so other holders of it do not
      // see the chain between the two steps.
      std::lock_guard lock(_option_chain_lock);
      const OptionQuote quote{ltp, ask, bid};
      // The tick's own spelling is tried first. Only when the state does not accept it are the
      // keys searched, and the first match takes the quote.
      if (!st.update_option_chain_symbol(symbol, quote)) {
        for (const auto& [key, old] : st.option_chain()) {
          if (OptionUtils::symbols_match(key, symbol)) {
            st.update_option_chain_symbol(key, quote);
            break;
          }
        }
      }
    }

    // Read once, so the choice of price below and the check before pricing the position agree on
    // whether one is held.
    const auto position = st.current_position();
    const bool holding = position.has_value();
    // What an entry would pay while flat, what an exit would get while holding.
    const double price = usable(holding ? bid : ask).value_or(*ltp);

    // Feeds one contract's store once; its close afterwards.
    const std::string* pushed = nullptr;
    std::optional<double> pushed_close;
    // Shared by the put, call and held branches. When the held contract is also the current call,
    // the second request returns the close kept from the first, and the tick is not pushed twice.
    auto feed = [&](const std::string& contract) -> double {
      if (!pushed || *pushed != contract) {
        stores.push_tick(contract, price, volume);
        // Points into the symbol record, which the local shared pointer keeps alive for the whole
        // call.
        pushed = &contract;
        pushed_close = stores.get_current_price(contract);
      }
      return pushed_close.value_or(price);
    };

    // A tick goes to the put or to the call, not both. The held contract is tested apart from
    // them, since it may be either or neither.
    if (matches(symbol, symbols->put)) {
      st.set_put_current_close(feed(*symbols->put));
    } else if (matches(symbol, symbols->call)) {
      st.set_call_current_close(feed(*symbols->call));
    }
    // Only the held contract prices the position, whichever strike the ATM
    // symbols name, and only while the state still holds it: a tick routed by
    // an older record never prices a position recorded since. Until the
    // record names a new position's contract, nothing prices it.
    if (holding && matches(symbol, symbols->held) && st.set_current_price_of(*symbols->held, feed(*symbols->held)) &&
        held_price_awaited_.load(std::memory_order_relaxed)) {
      // Reached only when the state took the price for the contract it holds. It lets trailing of
      // a taken-over position resume and ends the late-price wait.
      held_price_awaited_.store(false);
    }
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp.update_market_state] Failed for symbol {}: {}", symbol, redact(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Stage 2

void TradingApp::_stage2_worker() {
  // Each round waits for a token, empties the queue and makes one pass over a new snapshot. An
  // ordinary error is logged and the loop goes on; an expired token ends it.
  engine_log().info("Stage 2 worker thread started");
  int empty_waits = 0;
  while (!should_stop.load()) {
    try {
      const bool backtest = backtest_mode_.load();
      // Backtests pause before each wait; a true return from the sleep ends the loop.
      if (backtest && sleeper_->sleep("stage2-backtest", STAGE2_BACKTEST_SLEEP_SECONDS, *_stop_event)) break;
      // No token came within the wait, so only the checks that need no tick are run.
      if (!tick_queue_.get(stage2_token_wait_.load())) {
        // A stop request also interrupts the queue, so an empty return may mean shutdown rather
        // than a quiet feed.
        if (should_stop.load()) break;
        ++empty_waits;
        if (!stage2_held_.load()) _stage2_idle_checks();
        // The longer sleep begins only after more than STAGE2_IDLE_WAITS empty waits in a row, and
        // only with a live market closed. Any token sets the count back to 0.
        if (!backtest && empty_waits > STAGE2_IDLE_WAITS && !_check_market_status()) {
          sleeper_->sleep("stage2-idle", STAGE2_IDLE_SLEEP_SECONDS, *_stop_event);
        }
        continue;
      }
      empty_waits = 0;
      // Joins queued tokens into one pass: of five tokens, get takes one and drain the other four.
      // Nothing is lost, as they carry no data.
      const std::size_t more = tick_queue_.drain();
      if (more > 0) engine_log().debug("Drained {} queued ticks", more);
      // Tested after the drain, so the queue keeps being emptied while stage 2 is held.
      if (stage2_held_.load()) continue;
      if (!backtest && !_check_market_status()) continue;
      // Taken after the drain, so the snapshot includes the ticks whose tokens were just removed.
      // A tick that comes later brings its own token and another pass.
      _process_snapshot_stage2(state_manager().get_position_snapshot());
    } catch (const TokenExpiredError&) {
      engine_log().critical("Token expired in stage 2 worker");
      _store_token_error(std::make_exception_ptr(TokenExpiredError("Token expired")));
      // Set before the event and the interrupt, so that a thread woken by either finds the stop
      // flag already up.
      should_stop.store(true);
      _stop_event->set();
      tick_queue_.interrupt();
      break;
    } catch (const std::exception& e) {
      engine_log().error("Stage2Worker error: {}", redact(e.what()));
      // Keeps a lasting fault from spinning the loop and flooding the log.
      sleeper_->sleep("stage2-error", STAGE2_ERROR_PAUSE_SECONDS, *_stop_event);
    }
  }
  engine_log().info("Stage 2 worker thread stopped");
  {
    // The flag changes under the mutex, so a thread waiting on stage2_cv_ with that mutex cannot
    // miss the notification between its test and its wait.
    std::lock_guard lock(stage2_mutex_);
    stage2_done_ = true;
  }
  stage2_cv_.notify_all();
}

void TradingApp::_process_snapshot_stage2(const PositionSnapshot& snapshot) {
  // The steps below share one snapshot, so P&L, trailing and exit checks work from the same
  // position even if the state changes meanwhile. Each isolated step logs its own failure and the
  // next still runs; an expired token leaves the pass and stops the worker.
  if (should_stop.load()) return;
  try {
    // Comes first so that the symbol record, and the wait for a price, are up to date before the
    // later steps rely on them.
    _follow_held_contract();
    _tell_if_held_price_late();
    // Orders of unknown outcome and what an earlier run left: looked at
    // again (each on its own back-off) until the broker's book settles them.
    engine_detail::isolated("Error in settling orders: ", [&] { settle_orders(); });
    _update_unrealized_pnl_from_snapshot(snapshot);
    engine_detail::isolated("Error in monitor.update_trailing_sl_tp: ", [&] {
      auto m = monitor();
      if (!m) return;
      // A taken-over position's levels move on a price of its own contract only.
      if (snapshot.current_trade_confirmed && held_price_awaited_.load()) return;
      m->update_trailing_sl_tp_from_snapshot(broker().get(), snapshot);
    });
    engine_detail::isolated("Error in evaluate_trend_and_decision: ", [&] { evaluate_trend_from_snapshot(snapshot); });
    engine_detail::isolated("Error in monitor_active_trade_status: ",
                            [&] { monitor_active_trade_status_from_snapshot(snapshot); });
    engine_detail::isolated("Error in monitor_profit_loss_status: ",
                            [&] { monitor_profit_loss_status_from_snapshot(snapshot); });
    engine_detail::isolated("Error in retrying a refused exit: ", [&] {
      if (auto ex = executor()) ex->retry_refused_exit();
    });
  } catch (const TokenExpiredError&) {
    engine_log().critical("Token expired in stage 2 processing");
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Exception in message stage 2 processing: {}", redact(e.what()));
  }
}

void TradingApp::_update_unrealized_pnl_from_snapshot(const PositionSnapshot& snapshot) {
  try {
    // Both figures keep their former values when there is no position, entry price or current
    // price. There is no branch on the option side: call and put alike gain when their own price
    // rises.
    if (!snapshot.current_position || !snapshot.current_buy_price || !snapshot.current_price) return;
    const double buy = *snapshot.current_buy_price;
    if (buy == 0) return;
    const double current = *snapshot.current_price;
    auto& st = state();
    // Bought at 100, now 104.5, with 50 held: P&L is 4.5 * 50 = 225 and the change is 4.5 percent.
    st.set_current_pnl((current - buy) * static_cast<double>(snapshot.positions_hold));
    st.set_percentage_change(round_half_even((current - buy) / buy * 100.0, 4));
  } catch (const std::exception& e) {
    engine_log().error("Error updating unrealized P&L: {}", redact(e.what()));
  }
}

// Hands heavy work to the pool without waiting, then decides on what the state holds now, which
// may come from an earlier evaluation. The snapshot goes unused; values are read live.
void TradingApp::evaluate_trend_from_snapshot(const PositionSnapshot&) {
  if (should_stop.load()) return;
  try {
    auto& st = state();
    // Reading clears the flag, so several bars completed between two passes lead to one bar-close
    // evaluation.
    if (_last_bar_completed.exchange(false)) {
      _on_bar_closed_reentry_tick();
      submit_heavy_evaluation(true);
    } else {
      const auto last = st.last_index_updated();
      std::optional<Utils::Moment> moment;
      // Left empty when no index time has been recorded yet.
      if (last) moment = static_cast<double>(*last);
      if (!Utils::is_history_updated(moment, st.interval())) submit_heavy_evaluation(false);
    }
    // Comes before the trend is determined, so a signal refreshed at the live price can count in
    // this same pass.
    _evaluate_tick_close_gate();
    const auto trend = determine_trend_from_signals();
    st.set_trend(trend ? Json(std::string(*trend)) : Json(nullptr));
    // Without an executor the trend is still recorded, but no decision follows.
    if (executor()) execute_based_on_trend();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().info("Trend detection or decision logic error: {}", redact(e.what()));
  }
}

// The same evaluation for callers without a snapshot. Ordinary errors are logged here; an expired
// token still reaches the caller.
void TradingApp::evaluate_trend_and_decision() {
  engine_detail::isolated("Error in evaluate_trend_and_decision: ",
                          [&] { evaluate_trend_from_snapshot(state_manager().get_position_snapshot()); });
}

bool TradingApp::_fetch_in_flight() const {
  std::lock_guard lock(_fetch_lock);
  return _fetch_in_progress;
}

// Allows one heavy evaluation at a time. The flag is claimed under the lock before the job is
// submitted, so two callers cannot both start one; the job clears it when it ends. bar_closed
// affects only the log.
void TradingApp::submit_heavy_evaluation(bool bar_closed) {
  std::shared_ptr<WorkerPool> pool;
  {
    std::lock_guard lock(_fetch_lock);
    // A request made while a job runs is dropped, not queued.
    if (_fetch_in_progress) return;
    pool = _fetch_executor();
    if (!pool) {
      engine_log().error("Thread pool not available for history fetch");
      return;
    }
    _fetch_in_progress = true;
  }
  try {
    // The job gets its own copy of the position as of now, so it can later tell whether the
    // position changed while it was working.
    auto position = state().current_position();
    if (!pool->submit([this, position = std::move(position)] { _fetch_history_and_detect(position); })) {
      // Turns a refusal into an exception, so that it shares the reset of the flag below.
      throw std::runtime_error("the pool takes no more jobs");
    }
    if (bar_closed) engine_log().debug("Scheduled heavy indicator recomputation (bar completed)");
  } catch (const std::exception& e) {
    engine_log().error("Failed to submit history fetch: {}", redact(e.what()));
    std::lock_guard lock(_fetch_lock);
    // No job will run to clear the flag, and left set it would block every later evaluation.
    _fetch_in_progress = false;
  }
}

// Reads a number with an optional m or h in either case: "15" gives 15, "5m" gives 5, "2H" gives
// 120. Blank text, a bare unit, zero or any other character, as in "3d", gives 1, so the result is
// always positive.
int TradingApp::interval_minutes(std::string_view interval) {
  const std::string_view text = trim(interval);
  if (text.empty()) return 1;
  const char unit = text.back();
  std::string_view digits = text;
  int factor = 1;
  if (unit == 'h' || unit == 'H') {
    factor = 60;
    digits.remove_suffix(1);
  } else if (unit == 'm' || unit == 'M') {
    digits.remove_suffix(1);
  }
  if (digits.empty()) return 1;
  int value = 0;
  for (const char c : digits) {
    // The limit is tested before each digit is added, so value stays at or below 1000009 and even
    // times 60 fits a 32-bit int.
    if (c < '0' || c > '9' || value > 100000) return 1;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? value * factor : 1;
}

// A missing detector and a crash both give an empty result, which the caller records as no trend.
// An expired token is passed on, since it has to stop the app.
std::optional<TrendRecord> TradingApp::_run_trend_detection_safe(const std::optional<CandleFrame>& frame,
                                                                 const std::string& symbol,
                                                                 const std::optional<std::string>& position) {
  try {
    auto det = detector();
    if (!det) return std::nullopt;
    return det->detect(frame, symbol, position);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Detector crashed for {}: {}", symbol, redact(e.what()));
    return std::nullopt;
  }
}

void TradingApp::_fetch_history_and_detect(std::optional<std::string> position) {
  // Clears the in-progress flag on every way out, early returns and exceptions included, so the
  // next evaluation can be submitted.
  struct Done {
    TradingApp* app;
    ~Done() {
      std::lock_guard lock(app->_fetch_lock);
      app->_fetch_in_progress = false;
    }
  } done{this};
  try {
    if (should_stop.load()) {
      engine_log().debug("Stop requested, skipping history fetch");
      return;
    }
    auto& st = state();
    const std::string derivative = st.derivative();
    std::string interval = st.interval();
    if (trim(interval).empty()) interval = "1";
    // The position at submission is preferred; if there was none, the live one is used. Detection
    // runs for this value, and it is compared with the live position afterwards.
    const std::optional<std::string> evaluated = position ? position : st.current_position();
    const int minutes = interval_minutes(interval);

    // Uses the interval as written, so "5" and "5m" have separate entries though both mean 5
    // minutes.
    const std::string key = derivative + "_" + interval;
    auto& stores = candle_store_manager();
    const auto last_bar = stores.last_bar_time(derivative);
    // Asked with the last bar's time as well as the key, because a trend is stored under the bar
    // it was computed at. A hit needs neither broker nor detector.
    if (auto cached = _cached_evaluation(key, last_bar)) {
      st.set_derivative_trend(*cached);
      engine_log().debug("Using cached trend for {}", derivative);
      return;
    }
    auto b = broker();
    if (!b) return;

    std::optional<CandleFrame> frame;
    try {
      auto store = stores.get_store(derivative);
      // History is fetched only into an empty store; one that has bars is used as it is.
      if (store->is_empty()) store->fetch(HISTORY_DAYS, b->broker_type());
      if (!store->is_empty()) {
        frame = store->resample(minutes);
        engine_log().debug("[TradingApp] {} history: {} bars at {}-min (resampled from 1-min store)", derivative,
                    frame ? frame->size() : 0, minutes);
      }
    } catch (const TokenExpiredError&) {
      throw;
    } catch (const std::exception& e) {
      engine_log().error("Failed to fetch derivative history: {}", redact(e.what()));
    }
    // When the manager has bars, its frame replaces the one above. It can also supply a frame
    // after the block above has failed.
    if (!stores.is_empty(derivative)) frame = stores.resample(derivative, minutes);
    if (!frame || frame->empty()) return;
    // Cached under the bar it was computed at (a fetch above brought it).
    const auto computed_at = stores.last_bar_time(derivative);

    try {
      // A failure here costs only the recorded index time; detection still runs on the frame.
      st.set_last_index_updated(ist_from_instant(frame->time.back()));
    } catch (const std::exception& e) {
      engine_log().error("Failed to get last index time: {}", redact(e.what()));
    }

    if (auto det = detector()) {
      try {
        // The record goes to the state and the cache typed: both share its bars.
        auto record = _run_trend_detection_safe(frame, derivative, evaluated);
        if (record) {
          // The state is given the record first, because the next line moves it into the cache.
          st.set_derivative_trend(*record);
          _store_evaluation(key, std::move(*record), computed_at);
        } else {
          // Clears the former trend, so a failed detection does not leave an old one to be acted
          // on.
          st.set_derivative_trend(Json(nullptr));
        }
      } catch (const TokenExpiredError&) {
        throw;
      } catch (const std::exception& e) {
        engine_log().error("Derivative trend detection failed: {}", redact(e.what()));
        st.set_derivative_trend(Json(nullptr));
      }
      const auto live = st.current_position();
      // A trade may open or close while detection runs. If the job evaluated with no position and
      // one is live now, the signal is worked out again for it.
      if (live != evaluated) {
        engine_log().info(
            "[FetchDetect] Position changed during fetch: {} → {}. Re-evaluating signal with new position.",
            evaluated.value_or("None"), live.value_or("None"));
        try {
          // The second result goes to the state but not to the cache. If this call throws, the
          // first trend stays in place.
          auto again = det->detect(stores.resample(derivative, minutes), derivative, live);
          if (again) st.set_derivative_trend(std::move(*again));
          else st.set_derivative_trend(Json(nullptr));
        } catch (const TokenExpiredError&) {
          throw;
        } catch (const std::exception& e) {
          engine_log().error("Re-evaluation after position change failed: {}", redact(e.what()));
        }
      }
    }

    if (st.dynamic_signals_active()) {
      engine_log().info("📊 Dynamic signal: {}", st.option_signal());
      if (st.signal_conflict()) engine_log().warning("⚠️ Signal conflict detected - BUY_CALL and BUY_PUT both true");
      _log_signal_details();
    }
  } catch (const TokenExpiredError& e) {
    engine_log().critical("Token expired in history fetch: {}", redact(e.what()));
    // Keeps the original exception for another thread to pick up, since it must not escape the
    // pool's job. The stop flag, event and interrupt then end the worker's wait as well.
    _store_token_error(std::current_exception());
    should_stop.store(true);
    _stop_event->set();
    tick_queue_.interrupt();
  } catch (const std::exception& e) {
    engine_log().error("Error in _fetch_history_and_detect: {}", redact(e.what()));
  }
}

// Tells whether any rule compares with a "column" operand on either side. The answer is kept with
// the config it was found in, and the rules are scanned again only when the engine hands out a
// different one.
bool TradingApp::_engine_has_column_rules() {
  try {
    auto engine = signal_engine();
    if (!engine) return false;
    auto config = engine->config();
    if (!config) return false;
    std::lock_guard lock(column_rules_mutex_);
    if (column_rules_config_ == config) return column_rules_;
    bool found = false;
    for (std::size_t g = 0; g < config->groups.size() && !found; ++g) {
      const RuleGroup* group = config->group(g);
      if (!group || !group->rules.is_array()) continue;
      for (const auto& rule : group->rules) {
        if (!rule.is_object()) continue;
        for (const char* side : {"lhs", "rhs"}) {
          auto it = rule.find(side);
          // The type is checked to be a string before it is read as one. A number there would
          // throw, and the catch below would then answer false for the whole config.
          if (it != rule.end() && it->is_object() && it->value("type", Json()).is_string() &&
              it->value("type", std::string()) == "column") {
            found = true;
          }
        }
        if (found) break;
      }
    }
    column_rules_config_ = config;
    column_rules_ = found;
    return found;
  } catch (const std::exception&) {
    // A false answer makes the tick gate skip its work, so the signals stay as they were.
    return false;
  }
}

// Refreshes the signal between bar closes by running the rules on a frame whose last close is the
// live price. It runs on the stage 2 pass itself, so it first leaves cheaply if signals are off, a
// component is missing or no column rule exists.
void TradingApp::_evaluate_tick_close_gate() {
  try {
    auto& st = state();
    if (!st.dynamic_signals_active()) return;
    auto engine = signal_engine();
    auto det = detector();
    if (!engine || !det || !_engine_has_column_rules()) return;
    const std::string derivative = st.derivative();
    if (derivative.empty()) return;
    auto& stores = candle_store_manager();
    const auto close = stores.get_current_price(derivative);
    if (!close) return;
    auto frame = stores.resample(derivative, interval_minutes(st.interval()));
    if (!frame || frame->empty()) return;
    // The live price stands in for the close of the last bar.
    frame->close.back() = *close;
    const auto position = st.current_position();
    // No position is passed as an empty view. Otherwise the view points into the local copy, which
    // outlives the call.
    const SignalResult result = engine->evaluate(*frame, position ? std::string_view(*position) : std::string_view());
    // An unavailable result leaves the state's signal untouched.
    if (!result.available) return;
    det->_update_state_with_signal_result(result);
    engine_log().debug("[TickGate] signal={} close={}", result.signal_value, *close);
  } catch (const std::exception& e) {
    engine_log().debug("[TickGate] skipped: {}", redact(e.what()));
  }
}

void TradingApp::_log_signal_details() {
  try {
    // Tested first, so that with debug logging off no snapshot is taken and no JSON is walked.
    if (!engine_log().is_enabled_for(LogLevel::Debug)) return;
    const auto result = state().get_option_signal_snapshot();
    if (!result) return;
    engine_log().debug("Signal snapshot - Value: {}", result->signal_value);
    engine_log().debug("Fired signals: {}", result->fired().dump());
    if (!result->rule_results().is_object()) return;
    for (const auto& [group, rules] : result->rule_results().items()) {
      if (!rules.is_array()) continue;
      std::vector<std::string> held;
      for (const auto& rule : rules) {
        if (!rule.is_object() || !rule.value("result", false)) continue;
        const std::string text = rule.value("rule", std::string());
        held.push_back(text.empty() ? "Unknown rule" : text);
      }
      if (held.empty()) continue;
      engine_log().debug("  {} triggered by {} rule(s)", group, held.size());
      // Lists at most two rules per group: with five that held, the line above says 5 and two are
      // named.
      for (std::size_t i = 0; i < held.size() && i < 2; ++i) engine_log().debug("    - {}", held[i]);
    }
  } catch (const std::exception& e) {
    engine_log().debug("[TradingApp._log_signal_details] {}", redact(e.what()));
  }
}

}  // namespace kestrelvane
