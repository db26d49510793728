// TradingApp: settings onto the trade state, live refresh, strategy reload,
// the restart sweep of rows left open and the one-time clean-up.
#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/clock.h"
#include "Utils/errors.h"
#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "new_main.h"
#include "new_main_detail.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/trading_mode_setting.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/multi_tf_filter.h"
#include "strategy/strategy_manager.h"
#include "strategy/trend_detector.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"
#include "trade/restart_settlement.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

using engine_detail::engine_log;
using engine_detail::state;

// Stands in for a paper balance of exactly zero; a nonzero one is used as it is.
constexpr double DEFAULT_PAPER_BALANCE = 100000.0;

// A model's value by name; nothing when the model lacks it or it is not a number.
std::optional<double> setting_number(const Json& values, const char* key) {
  // A null, a boolean or a number held as text counts as missing, so each caller picks its own
  // fallback.
  auto it = values.find(key);
  if (it == values.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Missing, non-numeric and out-of-range values all come back as 0, so a caller cannot tell "not
// set" from a stored zero. Integers are returned directly and skip the trip through double, which
// would lose digits above 2^53.
long long whole_of(const Json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<long long>() : checked_whole<long long>(it->get<double>()).value_or(0);
}

// An empty string counts as present and is returned; a caller that needs a name must test for
// empty itself.
std::optional<std::string> text_of(const Json& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string number_text(double x) { return py_str(Json(x)); }

// Prefers the app's own manager and falls back to the shared one. The result is a borrowed
// reference and does not prolong the manager's life.
StrategyManager& store_of(const std::shared_ptr<StrategyManager>& own) { return own ? *own : get_strategy_manager(); }

// Work whose failure only warns (`prefix` then the error); a token error goes on.
template <typename F>
void warn_on_failure(const char* prefix, F&& work) {
  // The token handler comes first so that the general handler below cannot turn an expired token
  // into a mere warning.
  try {
    std::forward<F>(work)();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().warning("{}{}", prefix, redact(e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings onto the state

void TradingApp::apply_settings_to_state() {
  guarded_void(engine_log(), "TradingApp.apply_settings_to_state", [&] {
    auto& st = state();
    // Worked out once and used for both the index block and the P/L block, so one pass treats the
    // trade the same way in both. A pending entry counts as held because its size and index are
    // already chosen.
    const bool holding = st.current_position().has_value() || st.order_pending();
    auto daily = trade_config();
    // A single copy serves the whole pass, so the fields applied further down come from the same
    // set of values.
    const Json d = daily ? daily->data() : Json::object();

    if (daily) {
      // Must precede the balance query below, which passes the state's reserve to the broker.
      st.set_capital_reserve(setting_number(d, "capital_reserve").value_or(0.0));
      const std::string derivative = text_of(d, "derivative").value_or("");
      const std::string held = st.derivative();
      // The index is held back only when both names are known and differ. With NIFTY50 held and
      // NIFTY50 saved again, the else branch runs and a changed expiry week or lot size is still
      // taken.
      if (holding && !held.empty() && !derivative.empty() && !OptionUtils::symbols_match(held, derivative)) {
        // The open trade's index price, exits and sizes stay its own index's.
        index_change_waits_.store(true);
        engine_log().warning("[apply_settings_to_state] Index {} saved while a trade in {} is open: it is taken on "
                             "when the trade closes",
                             derivative, held);
      } else {
        // Index, expiry and lot size change as one group, because a size or week that belongs to
        // another index would misprice the next order. The flag drops here since nothing is left
        // waiting.
        index_change_waits_.store(false);
        st.set_derivative(derivative);
        st.set_expiry(whole_of(d, "week"));
        st.set_lot_size(OptionUtils::get_lot_size(derivative, whole_of(d, "lot_size")));
      }
      // The lookbacks are applied even while a trade is open. Live and original copies get the
      // same number so that the two do not drift apart.
      st.set_call_lookback(whole_of(d, "call_lookback"));
      st.set_original_call_lookback(whole_of(d, "call_lookback"));
      st.set_put_lookback(whole_of(d, "put_lookback"));
      st.set_original_put_lookback(whole_of(d, "put_lookback"));
      st.set_max_num_of_option(whole_of(d, "max_num_of_option"));
    }

    // The active strategy's timeframe wins over whatever interval the state holds. An empty
    // timeframe leaves the interval as it was, and a failure to read it does not stop the rest of
    // the settings.
    warn_on_failure("[apply_settings_to_state] Could not read strategy timeframe (using trade_config value): ", [&] {
      const std::string timeframe = store_of(strategy_manager()).get_active_timeframe();
      if (timeframe.empty()) return;
      const std::string old = st.interval();
      st.set_interval(timeframe);
      if (old != timeframe) {
        engine_log().info("[apply_settings_to_state] state.interval overridden by active strategy timeframe: {} → {}", old,
                   timeframe);
      } else {
        engine_log().debug("[apply_settings_to_state] state.interval unchanged: {}", timeframe);
      }
    });

    if (daily) {
      // Saved as a percentage, held as a fraction: 2.5 becomes 0.025.
      st.set_lower_percentage(setting_number(d, "lower_percentage").value_or(0.0) / 100.0);
      st.set_cancel_after(whole_of(d, "cancel_after"));
      // Only a real JSON true switches this on; a missing key, a 1 or the text "true" leaves it
      // off.
      auto sideways = d.find("sideway_zone_trade");
      st.set_sideway_zone_trade(sideways != d.end() && sideways->is_boolean() && sideways->get<bool>());
    }

    // Paper mode needs a mode setting that says it is not live. Without a mode setting the broker
    // is asked, and with no broker either the balance stays untouched.
    auto mode = trading_mode_setting();
    if (mode && !mode->is_live()) {
      double balance = mode->paper_balance();
      if (!(balance != 0.0)) balance = DEFAULT_PAPER_BALANCE;
      st.set_account_balance(balance);
      engine_log().info("[apply_settings_to_state] PAPER MODE — using paper balance: ₹{}", with_thousands(balance, 2));
    } else if (auto b = broker()) {
      try {
        const double balance = b->get_balance(st.capital_reserve());
        // Zero, a negative amount or NaN fails this test, and the last known balance is kept: with
        // 80000 on the state and 0 returned, it stays 80000.
        if (balance > 0) {
          st.set_account_balance(balance);
        } else {
          engine_log().warning("Balance returned {}. Keeping existing value: {}", number_text(balance),
                        number_text(st.account_balance()));
        }
      } catch (const TokenExpiredError&) {
        // An expired token is passed on instead of being logged as a failed balance query; the P/L
        // block below is then not reached in this pass.
        throw;
      } catch (const std::exception& e) {
        engine_log().error("Failed to get balance: {}", redact(e.what()));
      }
    }

    apply_pnl_block(st, holding);

    engine_log().info("[Settings] Applied trade and P/L configs - Capital: {}, Lot size: {}, TP: {}%, SL: {}%",
               number_text(st.account_balance()), st.lot_size(), number_text(st.tp_percentage()),
               number_text(st.stoploss_percentage()));
  });
}

// While a position is open or an entry pending, its live levels stay: in
// TRAILING mode a rewritten stop-loss percentage would move the stop at once.
// Only the originals change (the trade reset applies them to the next trade);
// the rest waits for the trade to close.
void TradingApp::apply_pnl_block(TradeState& st, bool holding) {
  auto pnl = profit_loss_config();
  if (!pnl) return;
  const Json p = pnl->data();
  // Example while holding: with a live target of 15 and a saved one of 20, the live level stays 15
  // and the original becomes 20. When flat, both become 20. A missing key changes neither.
  if (auto tp = setting_number(p, "tp_percentage")) {
    if (!holding) st.set_tp_percentage(*tp);
    st.set_original_profit_per(*tp);
  } else {
    engine_log().warning("[apply_settings_to_state] tp_percentage missing from config — keeping state default {}%",
                  number_text(st.tp_percentage()));
  }
  if (auto sl = setting_number(p, "stoploss_percentage")) {
    if (!holding) st.set_stoploss_percentage(*sl);
    st.set_original_stoploss_per(*sl);
  } else {
    engine_log().warning("[apply_settings_to_state] stoploss_percentage missing from config — keeping state default {}%",
                  number_text(st.stoploss_percentage()));
  }
  // Remembers that the saved levels are not fully live yet. Set while a trade is held or pending,
  // and cleared by the next pass that runs when flat.
  pnl_refresh_pending_.store(holding);
  if (holding) {
    engine_log().info("[apply_settings_to_state] Position open - new stop-loss and target settings apply from the next trade");
    return;
  }
  // Reached only when flat. A key that is missing or of the wrong type leaves that one state value
  // alone, without a warning.
  if (auto v = setting_number(p, "trailing_first_profit")) st.set_trailing_first_profit(*v);
  if (auto v = setting_number(p, "max_profit")) st.set_max_profit(*v);
  if (auto v = setting_number(p, "profit_step")) st.set_profit_step(*v);
  if (auto v = setting_number(p, "loss_step")) st.set_loss_step(*v);
  if (auto v = text_of(p, "profit_type")) st.set_take_profit_type(*v);
}

// ---------------------------------------------------------------------------
// Live refresh and strategy reload

void TradingApp::refresh_settings_live() {
  guarded_void(engine_log(), "TradingApp.refresh_settings_live", [&] {
    // Both models are read again first; applying before this would push the old values onto the
    // state.
    if (auto daily = trade_config()) daily->load();
    if (auto pnl = profit_loss_config()) pnl->load();

    apply_settings_to_state();
    _apply_trading_mode_to_executor();

    reload_signal_engine();
    engine_log().info("Signal engine configuration reloaded");

    // Both calls above sync the interval as well, so this writes only if it still differs.
    warn_on_failure("[refresh_settings_live] Could not sync timeframe: ", [&] {
      const std::string timeframe = store_of(strategy_manager()).get_active_timeframe();
      auto& st = state();
      const std::string old = st.interval();
      if (timeframe.empty() || timeframe == old) return;
      st.set_interval(timeframe);
      engine_log().info("[refresh_settings_live] state.interval updated: {} → {} (from active strategy)", old, timeframe);
    });

    // Cleared without a condition for a reason. On a change from 5 to 15, apply_settings_to_state
    // already sets 15, so reload_signal_engine finds nothing changed and returns before its own
    // clear; without this line the candles built for 5 would remain.
    candle_store_manager().clear();
    if (auto mtf = mtf_filter()) mtf->invalidate_cache();
    _clear_evaluation_caches();
    // Comes last, once the state holds the new index and the old candles are gone. If an open
    // trade held the index change back, the state still names the old index and this does nothing.
    follow_index();
  });
}

// Records the index that the running price and feed were made for; follow_index compares it with
// the state's index to detect a change.
void TradingApp::index_in_use(const std::string& derivative) {
  std::lock_guard lock(index_in_use_mutex_);
  index_in_use_ = derivative;
}

// Moves price and feed to the state's index when it no longer matches the recorded one. Returns
// early if either name is empty, if they match, or in a backtest.
void TradingApp::follow_index() {
  auto& st = state();
  const std::string now = st.derivative();
  std::string before;
  {
    // Copied out under the lock so that the lock is not held during the seeding and subscribing
    // below.
    std::lock_guard lock(index_in_use_mutex_);
    before = index_in_use_;
  }
  // Nothing made for an index yet: the start makes it for the state's.
  if (before.empty() || now.empty() || OptionUtils::symbols_match(before, now)) return;
  if (backtest_mode_.load()) return;
  engine_log().info("[refresh_settings_live] Index {} → {}: the index price, contracts and feed follow", before, now);
  st.set_derivative_current_price(0.0);  // the old index's price would pick the new index's strikes
  // The seed goes before the subscription, since strikes are picked from the index price, which
  // was just zeroed.
  seed_index_price();
  subscribe_market_data();
}

// Loads the active strategy into the engine that already exists. With no engine, or with a config
// that is empty or not an object, it leaves things as they are, so a bad strategy does not wipe
// the rules in use.
void TradingApp::reload_signal_engine() {
  guarded_void(engine_log(), "TradingApp.reload_signal_engine", [&] {
    StrategyManager& manager = store_of(strategy_manager());
    auto engine = signal_engine();
    if (!engine) {
      engine_log().debug("[TradingApp.reload_signal_engine] No signal engine yet - the updated strategy loads at the next start");
      return;
    }
    const std::string slug = manager.get_active_slug().value_or("None");
    const Json cfg = manager.get_active_engine_config();
    if (!cfg.is_object() || cfg.empty()) {
      engine_log().warning("[TradingApp.reload_signal_engine] No engine config found for strategy '{}' — engine unchanged",
                    slug);
      return;
    }
    // The engine is updated in place, so other holders of the same pointer see the new rules too;
    // the detector is then handed that same engine.
    engine->from_dict(cfg);
    if (auto trend = detector()) trend->set_signal_engine(engine);
    // Counted for the log line only. Two groups with 2 and 3 entries under "rules" give 5;
    // top-level values that are not objects, or have no rules array, add nothing.
    std::size_t rules = 0;
    for (const auto& [key, value] : cfg.items()) {
      if (!value.is_object()) continue;
      auto r = value.find("rules");
      if (r != value.end() && r->is_array()) rules += r->size();
    }
    engine_log().info("[TradingApp.reload_signal_engine] Engine reloaded from strategy '{}' — {} rules loaded", slug, rules);
    warn_on_failure("[TradingApp.reload_signal_engine] Could not sync timeframe: ", [&] {
      const std::string timeframe = manager.get_active_timeframe();
      auto& st = state();
      const std::string old = st.interval();
      if (timeframe.empty() || timeframe == old) return;
      st.set_interval(timeframe);
      // Candles gathered for the old timeframe must not feed rules meant for the new one, so they
      // go as soon as the interval changes.
      candle_store_manager().clear();
      engine_log().info("[TradingApp.reload_signal_engine] state.interval updated: {} → {}; candle stores cleared", old,
                 timeframe);
    });
  });
}

// ---------------------------------------------------------------------------
// Restart sweep

void TradingApp::_resolve_orders_left_open() {
  std::shared_ptr<RestartSettlement> restart;
  {
    // The pointer is copied under the lock and the settling runs without it. The next try is
    // stamped before the attempt, so the pause counts from the start of this one, whether it
    // succeeds or not.
    std::lock_guard lock(restart_mutex_);
    restart = restart_;
    next_restart_try_ = epoch_seconds_now() + RESTART_RETRY_SECONDS;
  }
  if (!restart) return;
  // Read before settling, because settling can take over a position. Flat before and holding after
  // means the position is new to this run and has to wait for its first price.
  const bool was_flat = !state().current_position().has_value();
  if (!restart->settle()) {
    engine_log().warning(
        "[restart] What an earlier run left is not settled yet; entries stay paused and it is looked at "
        "again in {}s",
        fixed(RESTART_RETRY_SECONDS, 0));
  }
  if (was_flat) await_held_price();
}

// Settles orders of unknown outcome first, then the rows an earlier run left if their retry time
// has come. A position that appears on the way is made to wait for its contract's first price.
void TradingApp::settle_orders() {
  const bool was_flat = !state().current_position().has_value();
  if (auto ex = executor()) ex->settle_unknown_orders();
  bool due = false;
  {
    // The lock covers just the check; _resolve_orders_left_open takes the same mutex, so it is
    // called after this block ends.
    std::lock_guard lock(restart_mutex_);
    due = restart_ && !restart_->done() && epoch_seconds_now() >= next_restart_try_;
  }
  if (due) _resolve_orders_left_open();
  // A position held from the outset is not one taken over here, so its stop and target are not
  // suspended.
  if (!was_flat) return;
  // May be the second call in this pass, after the one in _resolve_orders_left_open; the flag
  // exchange inside makes the repeat a no-op.
  await_held_price();
  // Routed and subscribed now, before the next pass's checks.
  if (held_price_awaited_.load()) _follow_held_contract();
}

// Starts the wait for the held contract's first price. The exchange stands last in the test, so
// the flag is set only when there is a position with a symbol, and a later caller finds it set and
// leaves the start time alone.
void TradingApp::await_held_price() {
  const auto symbol = state().current_trading_symbol();
  if (!state().current_position() || !symbol || held_price_awaited_.exchange(true)) return;
  // The start of the wait is now. The next store records 0.0 in a backtest or an open market, and
  // -1.0 when the market is closed.
  held_price_awaited_since_.store(epoch_seconds_now());
  // Taken over before the open: the wait counts from the open.
  market_open_since_.store(backtest_mode_.load() || _check_market_status() ? 0.0 : -1.0);
  engine_log().info("[TradingApp] Position in {} taken over: its stop, target and trailing wait for that contract's "
                    "first price",
                    *symbol);
}

// ---------------------------------------------------------------------------
// Clean-up

std::string TradingApp::rows_not_written() const {
  // Returns a copy made under the lock. Cleanup fills the text when the database still refuses
  // order rows.
  std::lock_guard lock(rows_not_written_mutex_);
  return rows_not_written_;
}

// The exchange lets one caller through; a second returns at once, even if the first is still at
// work, so _cleanup_done is what tells that the work has ended.
void TradingApp::cleanup() {
  if (cleanup_started_.exchange(true)) return;
  try {
    engine_log().info("Cleaning up TradingApp resources...");
    // All three signals go out before the join below: a worker may be checking the flag, waiting
    // on the event or blocked on the tick queue.
    should_stop.store(true);
    _stop_event->set();
    tick_queue_.interrupt();

    if (_stage2_thread.joinable()) {
      engine_log().info("Waiting for stage 2 worker thread to finish...");
      // The wait is bounded, so a stuck worker delays the shutdown but does not prevent it.
      if (!join_stage2(STAGE2_JOIN_SECONDS)) engine_log().warning("Stage 2 worker still running after the wait");
    }

    // Each teardown has its own handler, so a failing one is logged and the next still runs.
    try {
      if (auto w = ws()) w->cleanup();
      engine_log().info("WebSocket cleaned up");
    } catch (const std::exception& e) {
      engine_log().error("Error cleaning up WebSocket: {}", redact(e.what()));
    }
    try {
      if (auto pool = _fetch_executor()) pool->shutdown();
      engine_log().info("Thread pool shut down");
    } catch (const std::exception& e) {
      engine_log().error("Error shutting down thread pool: {}", redact(e.what()));
    }
    join_timers();

    // Runs one teardown and logs its failure. Unlike warn_on_failure it gives no error type
    // special treatment, as the later steps must still run.
    auto step = [](const char* failure, auto&& work) {
      try {
        work();
      } catch (const std::exception& e) {
        engine_log().error("{}{}", failure, redact(e.what()));
      }
    };
    // Rows the database refused are written now. What it still refuses is
    // told before the notifier stops: the process ends, and with it the only
    // copy; the next start settles those orders from the broker's book.
    step("Order rows error: ", [&] {
      // True means no row is left waiting and there is nothing to report.
      if (journal::catch_up(true)) return;
      const auto waiting = journal::kept_orders();
      const std::string text = fmt::format(
          "The order rows of {} order(s) could not be written: the database refuses writes ({}). The next start "
          "settles them from the broker's order book.",
          waiting.size(), fmt::join(waiting, "; "));
      engine_log().error("[TradingApp.cleanup] {}", text);
      {
        // Kept as well as sent, so that rows_not_written can still give the text after the
        // notifier has gone.
        std::lock_guard lock(rows_not_written_mutex_);
        rows_not_written_ = text;
      }
      if (auto n = notifier()) n->submit(text);
    });
    step("RiskManager cleanup error: ", [&] {
      if (auto r = risk_manager()) r->cleanup();
    });
    // Must stay after the order rows step, which may submit its message through this notifier.
    step("Notifier cleanup error: ", [&] {
      if (auto n = notifier()) n->cleanup();
    });
    step("MTF filter cleanup error: ", [&] {
      if (auto m = mtf_filter()) m->cleanup();
    });
    step("Executor cleanup error: ", [&] {
      if (auto e = executor()) e->cleanup();
    });
    step("Broker cleanup error: ", [&] {
      if (auto b = broker()) b->cleanup();
    });

    try {
      candle_store_manager().clear();
      engine_log().info("CandleStoreManager cleared");
    } catch (const std::exception& e) {
      engine_log().error("CandleStoreManager cleanup error: {}", redact(e.what()));
    }

    // Only the row this engine opened: the start-up's row is never closed.
    // Its totals are its own trades, one per entry: an earlier run's trades
    // are that run's session's.
    if (const long long id = own_session_id_.load(); id > 0) {
      // Runs after the catch-up above, so rows written there can count in the totals.
      try {
        const auto totals = orders().session_trades(id);
        // No totals means the read failed, not that there were no trades; throwing keeps the
        // session from being closed with made-up zeros.
        if (!totals) throw std::runtime_error("the session's orders could not be read");
        if (!sessions().close(id, totals->total_pnl, totals->trades, totals->winners, totals->losers)) {
          throw std::runtime_error("the trade_sessions row was not updated");
        }
        engine_log().info("[TradingApp.cleanup] Closed session id={} pnl={}", id, fixed(totals->total_pnl, 2));
      } catch (const std::exception& e) {
        engine_log().error("[TradingApp.cleanup] Session close failed: {}", redact(e.what()));
      }
    }
    // An earlier run's session whose position this run took over and closed:
    // the trade is that session's.
    step("Session close error: ", [&] {
      std::shared_ptr<RestartSettlement> restart;
      {
        std::lock_guard lock(restart_mutex_);
        restart = restart_;
      }
      // Earlier sessions are closed only once everything left open has been settled; otherwise
      // they are left as they are.
      if (restart && restart->done()) restart->close_sessions();
    });

    _clear_evaluation_caches();
    // Set last here and again in the handler below, so anything waiting on it is released after a
    // failure too.
    _cleanup_done.store(true);
    engine_log().info("TradingApp cleanup completed");
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp.cleanup] Error: {}", redact(e.what()));
    _cleanup_done.store(true);
  }
}

}  // namespace kestrelvane
