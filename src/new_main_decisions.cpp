// TradingApp: the decision table, the execution gates, the exit checks of the
// open position and the withdrawal of an unconfirmed entry. Stage2Worker runs
// all of it; TokenExpiredError goes on to it, every other failure is logged.
#include "new_main.h"
#include "new_main_detail.h"

#include <set>

#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/Utils.h"
#include "Utils/errors.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/value.h"
#include "Utils/time_utils.h"
#include "data/candle_store_manager.h"
#include "db/records_crud.h"
#include "strategy/multi_tf_filter.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"

namespace kestrelvane {

namespace {

using engine_detail::engine_log;
using engine_detail::state;

// A position as the signal result names it: the last dotted part in capitals
// ("Call" -> "CALL"); none when flat.
std::optional<std::string> live_form(const std::optional<std::string>& position) {
  // Empty text counts as flat just like a missing position, so callers have a single flat form to
  // compare against and `live == "CALL"` never has to deal with an empty name.
  if (!position || position->empty()) return std::nullopt;
  const auto dot = position->rfind('.');
  return upper_text(dot == std::string::npos ? *position : position->substr(dot + 1));
}

// The minute counts only within the cutoff hour: 15:24 is before the cutoff, 15:25 and 16:00 are
// past it, and 09:30 is before it although 30 exceeds 25. There is no upper end, so the answer
// stays true until midnight Indian time.
bool at_or_after_cutoff() {
  const DateTime now = ist_now();
  return now.hour() > TradingApp::CUTOFF_HOUR ||
         (now.hour() == TradingApp::CUTOFF_HOUR && now.minute() >= TradingApp::CUTOFF_MINUTE);
}

}  // namespace

// ---------------------------------------------------------------------------
// Decision

std::optional<std::string_view> TradingApp::determine_trend_from_signals() {
  // Reads the stored signal, the live position and the previous position, then picks at most one
  // trend from the table below. The trend is only returned: execute_based_on_trend reads it from
  // the state, so it has no effect until it is stored there. The exit or entry reason, by
  // contrast, is written to the state here.
  try {
    auto& st = state();
    if (!st.dynamic_signals_active()) {
      engine_log().debug("No trend computed until the first history and indicator evaluation has completed");
      return std::nullopt;
    }
    const std::string signal = st.option_signal();
    const auto position = st.current_position();
    const auto live = live_form(position);
    const auto result = st.get_option_signal_snapshot();
    const std::optional<std::string> context = result ? result->position_context : std::nullopt;
    // A result is valid only for the position it was computed in. If BUY_CALL was worked out while
    // flat and a CALL has been opened since, the context is none and the live form "CALL", so the
    // signal is dropped. Exit signals pass despite a mismatch, so an exit never waits for another
    // evaluation. Without a result the context is none, which matches only a flat engine.
    if (context != live && signal != "EXIT_CALL" && signal != "EXIT_PUT") {
      engine_log().debug(
          "[SignalGuard] Skipping stale entry signal '{}' — computed for pos={}, live pos={}. Waiting for next "
          "evaluate() cycle.",
          signal, context.value_or("None"), live.value_or("None"));
      return std::nullopt;
    }

    std::optional<std::string_view> trend;
    const auto previous_text = st.previous_position();
    const auto previous = live_form(previous_text);
    // While a position is held the only possible trend is its exit. An opposite buy signal closes
    // the CALL but does not open the PUT in the same step; that entry has to come from a later
    // decision, once flat. HOLD, WAIT or a repeated BUY_CALL leave the trend empty and the
    // position alone.
    if (live == "CALL") {
      if (signal == "EXIT_CALL" || signal == "BUY_PUT") {
        trend = EXIT_CALL;
        // The reason travels through the state because exit_position is called without one, so it
        // has to be set before the trend is acted on.
        st.set_reason_to_exit(_get_exit_reason("CALL"));
      }
    } else if (live == "PUT") {
      if (signal == "EXIT_PUT" || signal == "BUY_CALL") {
        trend = EXIT_PUT;
        st.set_reason_to_exit(_get_exit_reason("PUT"));
      }
    } else if (!previous) {
      // With no previous trade on record nothing blocks an entry, and the buy flags alone decide.
      // CALL is tested first, so it wins should both flags be set.
      if (st.should_buy_call()) {
        trend = ENTER_CALL;
        st.set_reason_to_exit(std::string("BUY_CALL signal triggered"));
      } else if (st.should_buy_put()) {
        trend = ENTER_PUT;
        st.set_reason_to_exit(std::string("BUY_PUT signal triggered"));
      }
    } else if (*previous == "CALL" && (signal == "BUY_PUT" || signal == "EXIT_PUT")) {
      // After a closed CALL an opposite signal does not enter at once. With previous "CALL" and
      // signal BUY_PUT this pass yields RESET_PREVIOUS_TRADE, execute_based_on_trend then clears
      // the previous position, and a later pass that still sees the buy flag takes the branch
      // above and returns ENTER_PUT.
      trend = RESET_PREVIOUS_TRADE;
      engine_log().info("Reset previous CALL trade flag - opposite/reversal signal detected");
    } else if (*previous == "PUT" && (signal == "BUY_CALL" || signal == "EXIT_CALL")) {
      trend = RESET_PREVIOUS_TRADE;
      engine_log().info("Reset previous PUT trade flag - opposite/reversal signal detected");
    } else if ((*previous == "CALL" && signal == "BUY_CALL") || (*previous == "PUT" && signal == "BUY_PUT")) {
      const std::string side = *previous;
      // This is the one path that enters while the previous position is still set: the same
      // direction again, subject to the re-entry guard. When the guard refuses, the trend stays
      // empty and the previous position is kept, so the next pass asks again.
      if (_check_reentry_allowed(side)) {
        trend = side == "CALL" ? ENTER_CALL : ENTER_PUT;
        engine_log().info("Re-entry {} allowed - same-direction {} after wait", side, signal);
      } else {
        engine_log().info("Re-entry {} blocked - candle wait not yet elapsed", side);
      }
    } else if ((*previous == "CALL" && signal == "EXIT_CALL") || (*previous == "PUT" && signal == "EXIT_PUT")) {
      trend = RESET_PREVIOUS_TRADE;
      engine_log().info("Reset previous {} trade flag - {} signal (unblocking entry)", *previous, signal);
    } else if (signal == "HOLD" || signal == "WAIT") {
      // A neutral signal ends the block as well, so a later buy in either direction is treated as
      // a fresh entry by this table. enter_on_trend still consults the guard while an exit is on
      // record.
      trend = RESET_PREVIOUS_TRADE;
      engine_log().info("Reset previous {} trade flag - neutral {} signal (unblocking entry)", previous_text.value_or(""),
                 signal);
    } else {
      engine_log().debug("Entry blocked after {} trade until an opposite, reversal or neutral signal (signal={})",
                  previous_text.value_or(""), signal);
    }
    if (trend) {
      engine_log().info("📈 Determined trend: {} | Reason: {}", *trend, st.reason_to_exit().value_or("None"));
    }
    return trend;
  } catch (const std::exception& e) {
    engine_log().error("Error determining trend from signals: {}", redact(e.what()));
    // A failure here means no trend for this pass, so nothing is entered or exited on a half-read
    // state.
    return std::nullopt;
  }
}

// Looks for the first rule that held in the position's own exit group, then in the opposite entry
// group, since either signal closes the position. When neither yields one, or the result is
// missing or malformed, the generic text is returned, so the caller has a reason in every case.
std::string TradingApp::_get_exit_reason(std::string_view position_type) {
  const std::string type(position_type);
  const std::string fallback = "Exit triggered for " + type;
  try {
    const auto result = state().get_option_signal_snapshot();
    if (!result) return fallback;
    const Json& rules = result->rule_results();
    // The first rule of `group` that held, as "{prefix}{group}: {rule}".
    auto first_true = [&](const std::string& group, const std::string& prefix) -> std::optional<std::string> {
      // The rule results are loose JSON, so each level is checked for its type before it is read;
      // an unexpected shape counts as no rule found rather than throwing.
      if (!rules.is_object()) return std::nullopt;
      auto it = rules.find(group);
      if (it == rules.end() || !it->is_array()) return std::nullopt;
      for (const auto& rule : *it) {
        if (!rule.is_object()) continue;
        auto held = rule.find("result");
        // Only a real boolean true counts. A missing, null or numeric result is passed over and
        // the search goes on in the stored order.
        if (held == rule.end() || !held->is_boolean() || !held->get<bool>()) continue;
        auto text = rule.find("rule");
        const std::string rule_text =
            text != rule.end() && text->is_string() && !text->get<std::string>().empty() ? text->get<std::string>()
                                                                                          : "Unknown rule";
        // For a CALL closed by a BUY_PUT rule "RSI < 40" this gives "Trend reversal - BUY_PUT: RSI
        // < 40"; for its own exit group the prefix is empty and the text starts with "EXIT_CALL:
        // ".
        return prefix + group + ": " + rule_text;
      }
      return std::nullopt;
    };
    const bool call = type == "CALL";
    if (auto reason = first_true(call ? "EXIT_CALL" : "EXIT_PUT", "")) return *reason;
    if (auto reason = first_true(call ? "BUY_PUT" : "BUY_CALL", "Trend reversal - ")) return *reason;
    return fallback;
  } catch (const std::exception& e) {
    engine_log().error("Error getting exit reason: {}", redact(e.what()));
    return fallback;
  }
}

// ---------------------------------------------------------------------------
// Execution

void TradingApp::execute_based_on_trend() {
  try {
    // The gates run before the trend is read, and a closed gate leaves the state's trend and
    // previous position untouched. A backtest skips the market, sideways and cutoff gates, which
    // depend on the real clock, but still obeys the stop flag.
    if (should_stop.load()) return;
    const bool backtest = backtest_mode_.load();
    if (!backtest && !_check_market_status()) {
      engine_log().info("Market closed - skipping trading decision");
      return;
    }
    auto& st = state();
    if (!backtest && Utils::check_sideway_time() && !st.sideway_zone_trade()) {
      engine_log().info(
          "Sideways period (12:00–14:00 IST): auto entry blocked. Enable 'Sideways Zone Trade' in Daily settings to "
          "trade this window.");
      return;
    }
    if (!backtest && at_or_after_cutoff()) {
      engine_log().info("Too close to market close (≤5 min). Skipping trading decision.");
      return;
    }
    const Json trend_value = st.trend();
    const auto position = st.current_position();
    // The trend is held as JSON, and anything but a string means there is none. It must be checked
    // before the typed read below, which would throw on a null.
    if (!trend_value.is_string()) {
      engine_log().debug("No trend to act on (signal={}, available={}, position={}, previous={})", st.option_signal(),
                  st.dynamic_signals_active() ? "True" : "False", position.value_or("None"),
                  st.previous_position().value_or("None"));
      return;
    }
    const std::string trend = trend_value.get<std::string>();
    const auto live = live_form(position);
    if (!live) {
      // An entry needs both the stored trend and a buy flag that is still set now. A trend left
      // from an earlier evaluation therefore cannot open a position after its signal has gone.
      if (trend == ENTER_CALL && st.should_buy_call()) {
        engine_log().info("🎯 ENTER_CALL confirmed by BUY_CALL");
        enter_on_trend("CALL");
      } else if (trend == ENTER_PUT && st.should_buy_put()) {
        engine_log().info("🎯 ENTER_PUT confirmed by BUY_PUT");
        enter_on_trend("PUT");
      } else if (trend == RESET_PREVIOUS_TRADE) {
        engine_log().info(
            "🔄 RESET_PREVIOUS_TRADE: cleared previous_position={}. Re-entry will be evaluated on the next signal "
            "tick.",
            st.previous_position().value_or("None"));
        // Clearing this is the whole effect of the reset: no order is placed in this call, and
        // determine_trend_from_signals reaches its unblocked entry branch the next time it runs.
        st.set_previous_position(std::nullopt);
      }
      return;
    }
    const bool call = *live == "CALL";
    if (*live != "CALL" && *live != "PUT") return;
    if (trend == (call ? EXIT_CALL : EXIT_PUT)) {
      engine_log().info("🚪 EXIT_{} confirmed — exiting {} position", *live, *live);
      try {
        auto ex = executor();
        ExitResult result;
        if (ex) result = ex->exit_position();
        if (!result) {
          engine_log().log(result.told ? LogLevel::Debug : LogLevel::Error,
                           fmt::format("EXIT_{} exit failed - position still open", *live));
        }
      } catch (const TokenExpiredError&) {
        // The expired token must be rethrown ahead of the general handler, which would otherwise
        // log it as an ordinary exit failure and keep it from the worker.
        throw;
      } catch (const std::exception& e) {
        engine_log().error("Exit {} failed: {}", *live, redact(e.what()));
      }
    } else if (call ? (st.should_buy_put() || st.should_sell_call()) : (st.should_buy_call() || st.should_sell_put())) {
      // The signal flags have turned against the position but the stored trend is not its exit, so
      // this only logs; the exit itself waits for the trend.
      engine_log().warning("Position {} but signal is {} - will exit soon", *live, st.option_signal());
    }
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Order execution failed: {}", redact(e.what()));
  }
}

void TradingApp::enter_on_trend(std::string_view side) {
  try {
    auto& st = state();
    const bool call = side == "CALL";
    // An entry while an exit is on record is a re-entry: the guard rules on it
    // and a placed one is counted.
    const bool reentry = reentry_guard_.record().exit_time.has_value();
    // The decision table asks the guard only for a same-direction entry. An entry in the other
    // direction arrives after a reset without having been checked, so the question is put here for
    // both.
    if (reentry && !_check_reentry_allowed(side)) return;
    // With the setting on but no filter built, the entry goes ahead unfiltered.
    if (st.use_mtf_filter()) {
      if (auto mtf = mtf_filter()) {
        const auto [allowed, summary] = mtf->should_allow_entry(st.derivative(), side);
        // Stored before the verdict is looked at, so the state shows the summary of a blocked
        // entry as well as of an allowed one.
        st.set_last_mtf_summary(summary);
        if (!allowed) {
          engine_log().info("[MTF] Entry blocked: {}", summary);
          return;
        }
        engine_log().info("[MTF] Entry allowed: {}", summary);
      }
    }
    if (auto symbol = call ? st.call_option() : st.put_option(); symbol && !symbol->empty()) {
      ensure_symbol_subscribed(*symbol);
    }
    auto ex = executor();
    // A missing executor or a refused order ends here, before the re-entry is counted, so a failed
    // attempt does not use up a re-entry.
    if (!ex || !ex->buy_option(call ? CALL : PUT)) return;
    // The executor may have stepped to another strike.
    if (auto symbol = call ? st.call_option() : st.put_option(); symbol && !symbol->empty()) {
      ensure_symbol_subscribed(*symbol);
    }
    if (reentry) _on_reentry_placed(side);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Failed to execute {}: {}", side, redact(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Exit checks

void TradingApp::exit_for(const std::string& reason, const char* refused_line, std::string_view refused_arg) {
  // Set before the executor is called, as exit_position takes no reason. It stays on the state
  // after a refusal, and a retry through this method overwrites it.
  state().set_reason_to_exit(reason);
  auto ex = executor();
  ExitResult result;
  if (ex) result = ex->exit_position();
  if (result) return;
  // A refusal the executor told the user of is not logged again on every retry.
  const LogLevel level = result.told ? LogLevel::Debug : LogLevel::Error;
  // The argument is appended after a space, so a refused stop at 95.5 reads "Exit failed for stop
  // loss at 95.5"; an empty one leaves the line as it is.
  engine_log().log(level, refused_arg.empty() ? std::string(refused_line)
                                              : fmt::format("{} {}", refused_line, refused_arg));
}

void TradingApp::monitor_active_trade_status_from_snapshot(const PositionSnapshot& snapshot) {
  try {
    if (should_stop.load()) return;
    const auto live = live_form(snapshot.current_position);
    if (!live) return;
    const std::string derivative = state().derivative();
    // The candle store's price is preferred because the snapshot was taken earlier; the snapshot's
    // index price serves only when the store has none.
    const double index_price =
        candle_store_manager().get_current_price(derivative).value_or(snapshot.derivative_current_price);
    const bool near_close = at_or_after_cutoff();

    // A confirmed trade is exited by selling what it holds, while an unconfirmed one has its entry
    // orders withdrawn. This branch returns in every case, so a confirmed trade never reaches the
    // cancelling code below.
    if (snapshot.current_trade_confirmed) {
      if (near_close) {
        engine_log().info("Market close approaching. Exiting active position.");
        engine_detail::isolated("Exit error near market close: ",
                                [&] { exit_for("Auto-exit before market close.", "Exit failed near market close"); });
        return;
      }
      // The safety level acts only when something has set it.
      if (snapshot.index_stop_loss) {
        // The level is compared with the index, not the option. With a level of 22000 a PUT exits
        // at 22000 or above, since a rising index hurts it, and a CALL exits at 22000 or below.
        const double level = *snapshot.index_stop_loss;
        if (*live == "PUT" && index_price >= level) {
          engine_detail::isolated("PUT safety exit error: ", [&] {
            exit_for("PUT exit: Derivative crossed above ST (safety)", "Exit failed for PUT (safety)");
          });
        } else if (*live == "CALL" && index_price <= level) {
          engine_detail::isolated("CALL safety exit error: ", [&] {
            exit_for("CALL exit: Derivative dropped below ST (safety)", "Exit failed for CALL (safety)");
          });
        }
      }
      return;
    }

    if (near_close) {
      engine_log().info("Market close approaching. Canceling pending position.");
      cancel_pending_trade();
      return;
    }
    auto& st = state();
    if (*live == "PUT" && (st.should_buy_call() || st.should_sell_call())) {
      engine_log().info("Cancel pending PUT - {}", st.option_signal());
      cancel_pending_trade();
    } else if (*live == "CALL" && (st.should_buy_put() || st.should_sell_put())) {
      engine_log().info("Cancel pending CALL - {}", st.option_signal());
      cancel_pending_trade();
    }
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Error monitoring active trade status: {}", redact(e.what()));
  }
}

void TradingApp::monitor_profit_loss_status_from_snapshot(const PositionSnapshot& snapshot) {
  try {
    // Stop and target apply only to a confirmed trade; a pending entry is handled by
    // monitor_active_trade_status_from_snapshot.
    if (!snapshot.current_trade_confirmed || !snapshot.current_position) return;
    // A taken-over position is judged on a price of its own contract only.
    if (held_price_awaited_.load()) return;
    const std::string& position = *snapshot.current_position;
    const auto& price = snapshot.current_price;
    if (!price) return;
    // Both levels are compared with the option's own price, so the test is the same for CALL and
    // PUT. With a stop of 95 and a target of 130, a price of 95 or less exits on the stop and 130
    // or more on the target. The stop is tested first, so its reason is the one recorded if both
    // hold. An unset level is skipped.
    if (snapshot.stop_loss && *price <= *snapshot.stop_loss) {
      engine_detail::isolated("Stop loss exit error: ", [&] {
        exit_for(position + " exit: Option price below stop loss.", "Exit failed for stop loss at",
                 py_str(*snapshot.stop_loss));
      });
    } else if (snapshot.tp_point && *price >= *snapshot.tp_point) {
      engine_detail::isolated("Take profit exit error: ", [&] {
        exit_for(position + " exit: Target profit hit.", "Exit failed for take profit at", py_str(*snapshot.tp_point));
      });
    }
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Error monitoring profit/loss status: {}", redact(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Withdrawal

void TradingApp::cancel_pending_trade() {
  try {
    auto& st = state();
    // This is a working copy: the loop changes it and notes positions to drop, and the state gets
    // the outcome in one step through set_orders at the end.
    auto records = st.orders();
    if (records.empty()) {
      engine_log().info("No pending orders to cancel.");
      return;
    }
    engine_log().info("Cancelling {} pending order(s).", records.size());
    auto b = broker();
    // Holds indexes instead of erasing at once, so that positions in `records` stay valid while
    // the loop runs.
    std::set<long long> gone;        // record positions withdrawn
    std::vector<OrderRecord> confirmed;
    std::set<std::size_t> confirmed_at;
    // A filled order is kept: it is what the trade holds.
    auto confirm = [&](std::size_t i, const OrderRecord& r) {
      engine_log().info("✅ Order {} (broker={}) confirmed. Will not cancel.", r.id, r.broker_id.value_or("None"));
      confirmed.push_back(r);
      confirmed_at.insert(i);
      // Only an id above zero is written to the journal; a record without one is still kept and
      // confirmed in memory.
      if (r.id > 0) journal::confirmed(r.id, r.broker_id);
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
      const OrderRecord& r = records[i];
      try {
        const bool live = r.mode != "PAPER";
        if (!live) {
          // Paper: nothing at the broker to withdraw.
          if (r.id > 0) journal::cancelled(r.id, "Trade not confirmed - cancelled");
          gone.insert(static_cast<long long>(i));
          continue;
        }
        // Without a broker or a broker id there is no way to withdraw the order or learn its fate,
        // so it stays on the state rather than being taken for gone.
        if (!b || !r.broker_id || r.broker_id->empty()) {
          engine_log().warning("❌ Failed to cancel order ID {}: no broker order to cancel - kept", r.id);
          continue;
        }
        // An order the broker reports ended gets no cancel: what it filled
        // first is kept, an unfilled one is gone.
        auto ended = [&](std::size_t at) {
          const EndedOrder e = settle_ended_order(*b, r);
          if (!e.known) {
            // Ended with an unreadable fill is not the same as unfilled. The record stays, because
            // dropping it could lose a quantity that is really held; a later call can ask again.
            engine_log().warning("❌ Order ID {} ended at the broker but its fill cannot be read yet - kept", r.id);
          } else if (e.filled) {
            records[at] = *e.filled;
            confirm(at, *e.filled);
          } else {
            gone.insert(static_cast<long long>(at));
          }
        };
        // The status is asked before any cancel, so an order already filled is confirmed and gets
        // no cancel request.
        const OrderStatus status = b->get_current_order_status(*r.broker_id);
        if (status == OrderStatus(ORDER_STATUS_CONFIRMED)) {
          confirm(i, r);
          continue;
        }
        if (status == OrderStatus(ORDER_STATUS_REJECTED)) {
          ended(i);
          continue;
        }
        if (b->cancel_order(*r.broker_id)) {
          engine_log().info("Cancelled broker order {} (db_id={})", *r.broker_id, r.id);
          // What filled before the cancel stays the position's.
          const EndedOrder e = settle_ended_order(*b, r);
          if (e.filled) {
            // `r` refers to this same element, so from here it reads as the filled record; the
            // confirmation is given the settled record, not the order as first placed.
            records[i] = *e.filled;
            confirm(i, *e.filled);
          } else {
            if (r.id > 0) journal::cancelled(r.id, "Trade not confirmed - cancelled");
            gone.insert(static_cast<long long>(i));
          }
          continue;
        }
        // A refused cancel usually means the order has just filled.
        const OrderStatus again = b->get_current_order_status(*r.broker_id);
        if (again == OrderStatus(ORDER_STATUS_CONFIRMED)) {
          confirm(i, r);
        } else if (again == OrderStatus(ORDER_STATUS_REJECTED)) {
          ended(i);
        } else {
          engine_log().warning("❌ Failed to cancel order ID {}: the broker refused the cancel - kept", r.id);
        }
      } catch (const TokenExpiredError&) {
        throw;
      } catch (const std::exception& e) {
        // One order's failure does not stop the others. Its index is not in `gone`, so the record
        // is kept. An expired token instead leaves the whole method before set_orders, and the
        // state's order list stays as it was.
        engine_log().error("❌ Failed to cancel order ID {}: {}", r.id, redact(e.what()));
      }
    }
    std::vector<OrderRecord> left;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // What remains is both the filled orders and those whose withdrawal could not be
      // established.
      if (!gone.count(static_cast<long long>(i))) left.push_back(records[i]);
    }
    st.set_orders(left);
    // One filled order is enough to confirm the trade. Of three orders, one filled, one withdrawn
    // and one refused, two stay on the state and the trade counts as confirmed.
    if (!confirmed.empty()) {
      st.extend_confirmed_orders(confirmed);
      st.set_current_trade_confirmed(true);
      engine_log().info("✔️ Trade marked as confirmed due to confirmed orders.");
    } else if (left.empty()) {
      // The reset to flat happens only when every record was withdrawn. If even one is left
      // unresolved the position stays pending, so its order is not forgotten.
      st.reset_trade_attributes(std::nullopt);
    } else {
      engine_log().warning("{} pending order(s) could not be cancelled. Manual intervention may be required.", left.size());
    }
    engine_log().info("🧹 Pending order cancellation process complete.");
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("🔥 Error in cancel_pending_trade: {}", redact(e.what()));
  }
}

}  // namespace kestrelvane
