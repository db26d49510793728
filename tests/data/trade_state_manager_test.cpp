/*
 * Tests the manager that saves, restores, clears and reads the one shared TradeState. The path
 * under test is mostly a round trip: fill the state, take a snapshot, change or reset the state,
 * then restore and compare the JSON forms. A snapshot holds orders only as counts and leaves out
 * the option chain and token, so a restore cannot bring those back. Since the state is shared by
 * the whole process, the fixture resets the singletons around each test.
 */
#include "data/trade_state_manager.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Utils/text.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

// Returns the keys in the map's own order, so that a comparison covers order as well as content.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Items are trimmed after the split, since the list below has a blank after each comma that would
// otherwise become part of the name.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::string(trim(item)));
  return out;
}

// Works on the process-wide singletons instead of objects of its own. Resetting before a test
// guards it against what ran earlier, and resetting after it keeps its trade from leaking into
// other tests.
class TradeStateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_all_singletons(); }
  void TearDown() override { test::reset_all_singletons(); }
  TradeState& state() { return state_manager().get_state(); }

  // A state in the middle of a trade.
  void open_position() {
    // Values are chosen to show what later steps do to them. The lookback of 2 differs from its
    // original of 1, so a reset to the original is visible, and two orders against one confirmed
    // order give counts that cannot be mixed up.
    TradeState& s = state();
    s.set_current_position(std::string(CALL));
    s.set_current_trading_symbol(std::string("NIFTY2631025000CE"));
    s.set_current_buy_price(100.0);
    s.set_current_price(110.0);
    s.set_highest_current_price(112.0);
    s.set_current_pnl(750.0);
    s.set_positions_hold(75);
    s.set_current_trade_confirmed(true);
    // This time carries no zone, which is why the audit text prints the start without an offset
    // and the end with +05:30.
    s.set_current_trade_started_time(DateTime::naive(2026, 3, 10, 9, 20).with_time(9, 20, 0));
    s.set_current_order_id(Json::object({{"entry", 42}}));
    s.set_orders({OrderRecord{42, "B42", 75, "NIFTY2631025000CE", 100.0},
                  OrderRecord{43, "B43", 75, "NIFTY2631025000CE", 100.5}});
    s.set_confirmed_orders({OrderRecord{42, "B42", 75, "NIFTY2631025000CE", 100.0}});
    s.set_stoploss_percentage(3.0);
    s.set_tp_percentage(25.0);
    s.set_call_lookback(2);
    s.set_original_call_lookback(1);
    s.set_session_id(7);
    s.set_app_session_id(std::string("20260310_091500_a1b2c3d4_host"));
    s.set_interval(std::string("5m"));
    s.set_derivative_current_price(22500.5);
    s.set_mtf_results(Json::object({{"1", "BULLISH"}}));
    s.set_all_symbols({"NSE:NIFTY50-INDEX", "NIFTY2631025000CE"});
  }
};

TEST_F(TradeStateManagerTest, OneManagerKeepsTheOneState) {
  // Addresses are compared, not values: both ways of reaching the manager, and the state, must
  // lead to the same object.
  EXPECT_EQ(&state_manager(), &TradeStateManager::get_instance());
  EXPECT_EQ(&state_manager().get_state(), &TradeState::get_instance());
}

TEST_F(TradeStateManagerTest, SnapshotKeysInTheirOrder) {
  const std::vector<std::string> position_keys = {
      "current_position", "previous_position", "current_trade_confirmed", "order_pending", "positions_hold",
      "current_buy_price", "current_price", "highest_current_price", "derivative_current_price",
      "call_current_close", "put_current_close", "stop_loss", "tp_point", "index_stop_loss", "tp_percentage",
      "stoploss_percentage", "percentage_change", "current_pnl", "reason_to_exit", "option_signal",
      "signal_conflict", "last_slippage", "session_id", "app_session_id", "session_start_time",
      "last_mtf_summary", "mtf_allowed", "is_paper_mode", "trading_mode"};
  EXPECT_EQ(keys_of(state_manager().get_position_snapshot().to_json()), position_keys);
  const auto state_keys = split_list("trading_mode, is_paper_mode, derivative, call_option, put_option, current_trading_symbol, expiry, interval, all_symbols, derivative_current_price, current_price, highest_current_price, call_current_close, put_current_close, current_position, previous_position, current_buy_price, positions_hold, order_pending, current_trade_confirmed, current_order_id, orders, confirmed_orders, stop_loss, tp_point, index_stop_loss, tp_percentage, stoploss_percentage, original_profit_per, original_stoploss_per, trailing_first_profit, trailing_activation_pct, trailing_sl_at_activation, trailing_activated, trailing_last_step_pct, max_profit, profit_step, loss_step, take_profit_type, max_daily_loss, max_trades_per_day, daily_target, min_confidence, use_mtf_filter, market_open_time, market_close_time, current_pnl, percentage_change, account_balance, lot_size, max_num_of_option, lower_percentage, cancel_after, capital_reserve, sideway_zone_trade, call_lookback, put_lookback, original_call_lookback, original_put_lookback, reason_to_exit, current_trade_started_time, last_status_check, last_index_updated, last_slippage, order_attempts, last_order_attempt_time, last_mtf_summary, mtf_allowed, mtf_results, calculated_pcr, current_pcr, current_pcr_vol, market_trend, option_price_update, trend, option_signal, signal_conflict, dynamic_signals_active, signal_confidence, signal_explanation, session_id, app_session_id, session_start_time, reentry_allow, reentry_min_candles_sl, reentry_min_candles_tp, reentry_min_candles_signal, reentry_min_candles_default, reentry_same_direction_only, reentry_require_new_signal, reentry_price_filter_enabled, reentry_price_filter_pct, reentry_max_per_day");
  // Checks the list itself first. A lost comma would join two names, and the count would show it
  // before the long comparison fails.
  ASSERT_EQ(state_keys.size(), 93u);
  EXPECT_EQ(keys_of(state_manager().get_snapshot().to_json()), state_keys);
}

TEST_F(TradeStateManagerTest, NoSignalStored) {
  PositionSnapshot p = state_manager().get_position_snapshot();
  EXPECT_EQ(p.option_signal, "WAIT");
  EXPECT_FALSE(p.signal_conflict);
  // With no result stored, the caller still gets a result object and not a null pointer. It reads
  // as WAIT and is marked unavailable, which tells it from a real WAIT.
  SignalResultPtr neutral = state_manager().get_option_signal_snapshot();
  ASSERT_NE(neutral, nullptr);
  EXPECT_EQ(neutral->to_json(), Json::parse(R"({"signal": "WAIT", "signal_value": "WAIT",
      "fired": {"BUY_CALL": false, "BUY_PUT": false, "EXIT_CALL": false, "EXIT_PUT": false, "HOLD": false},
      "raw_fired": {}, "rule_results": {}, "indicator_values": {}, "conflict": false, "available": false,
      "confidence": {}, "threshold": 0.6, "explanation": "", "position_context": null})"));
  StateSnapshot s = state_manager().get_snapshot();
  EXPECT_FALSE(s.dynamic_signals_active);
  EXPECT_EQ(s.signal_confidence, Json::object());
  EXPECT_EQ(s.signal_explanation, "");
}

// Independence is checked in both directions: first the state changes and the snapshot must not,
// then the snapshot changes and the state must not.
TEST_F(TradeStateManagerTest, SnapshotIsAValueOfItsOwn) {
  open_position();
  StateSnapshot snap = state_manager().get_snapshot();
  // Here orders is a number, the length of the list, and not the list itself.
  EXPECT_EQ(snap.orders, 2);
  EXPECT_EQ(snap.confirmed_orders, 1);
  Json before = snap.to_json();
  state().set_orders({});
  state().set_derivative_current_price(1.0);
  state().set_mtf_results(Json::object());
  EXPECT_EQ(snap.to_json(), before);
  snap.all_symbols.push_back("changed");
  snap.mtf_results["5"] = "BEARISH";
  EXPECT_EQ(state().all_symbols().size(), 2u);
  // The state's map was emptied above, so the "5" entry written to the snapshot would show up here
  // if the two shared storage.
  EXPECT_EQ(state().mtf_results(), Json::object());
  EXPECT_EQ(state_manager().get_snapshot().orders, 0);
}

// The 93 fields split into 86 applied and 7 skipped. Both order fields are among the skipped ones:
// the snapshot holds them as counts, and a number cannot be put back as a list. Skipping is the
// normal path here, so no error about setting an attribute may be logged.
TEST_F(TradeStateManagerTest, RestoringAFullSnapshotAppliesEightySixAndSkipsSeven) {
  open_position();
  StateSnapshot saved = state_manager().save_state();
  test::LogCapture cap;
  state_manager().restore_state(saved);
  EXPECT_TRUE(cap.contains("[update_from_dict] orders has wrong type int - skipping"));
  EXPECT_TRUE(cap.contains("[update_from_dict] confirmed_orders has wrong type int - skipping"));
  EXPECT_TRUE(cap.contains("[update_from_dict] Restored 86 fields, skipped 7 fields"));
  EXPECT_TRUE(cap.contains("[TradeStateManager] Restored state with 93 fields"));
  EXPECT_FALSE(cap.contains("Error setting attribute"));
  // The JSON still matches in full because nothing was reset in between: the live order lists were
  // left alone, so their counts are still 2 and 1.
  EXPECT_EQ(state_manager().get_snapshot().to_json(), saved.to_json());
}

// Follows a live trade through a backtest and back. Fields in the snapshot return to their saved
// values, except for the order lists and the signal, while the chain and token stay as the
// backtest left them because the snapshot does not hold them.
TEST_F(TradeStateManagerTest, BacktestRoundTrip) {
  open_position();
  StateSnapshot saved = state_manager().save_state();
  state_manager().reset_for_backtest();
  // Unlike a trade reset, which records the closed side as the previous position, this reset
  // leaves no trace of the open Call.
  EXPECT_FALSE(state().previous_position().has_value());
  // The backtest changes prices, position, chain, token and the signal.
  state().set_derivative_current_price(19000.0);
  state().set_current_position(std::string(PUT));
  state().set_current_buy_price(55.0);
  state().set_tp_percentage(40.0);
  OptionChain chain;
  chain.insert_or_assign("BT", OptionQuote{1.0, 1.0, 1.0});
  state().set_option_chain(chain);
  state().set_token(std::string("tok"));
  SignalResult last;
  last.signal_value = "BUY_PUT";
  last.signal = OptionSignal::BUY_PUT;
  last.available = true;
  state().set_option_signal_result(std::make_shared<const SignalResult>(last));

  state_manager().restore_state(saved);
  Json now = state_manager().get_snapshot().to_json();
  Json expected = saved.to_json();
  // The reset emptied both lists, and the saved counts of 2 and 1 cannot rebuild them, so zero is
  // expected.
  expected["orders"] = 0;
  expected["confirmed_orders"] = 0;
  // The signal values follow the result the backtest left.
  for (const char* k : {"option_signal", "dynamic_signals_active", "signal_confidence", "signal_explanation",
                        "signal_conflict"}) {
    // Copying the present values takes these five keys out of the comparison; the line after it
    // checks option_signal on its own.
    expected[k] = now[k];
  }
  EXPECT_EQ(now, expected);
  EXPECT_EQ(now["option_signal"], "BUY_PUT");
  EXPECT_TRUE(state().orders().empty());
  EXPECT_TRUE(state().confirmed_orders().empty());
  EXPECT_TRUE(state().option_chain().contains("BT"));
  EXPECT_EQ(state().token(), "tok");
}

TEST_F(TradeStateManagerTest, RestoreOfNothingOnlyWarns) {
  test::LogCapture cap;
  // A marker value: if either empty map were applied or caused a reset, 30 would not be there at
  // the end.
  state().set_tp_percentage(30.0);
  state_manager().restore_state(Json::object());
  state_manager().update_from_backtest(Json::object());
  EXPECT_TRUE(cap.contains("[TradeStateManager] No saved state to restore"));
  EXPECT_TRUE(cap.contains("[TradeStateManager] No backtest state to update"));
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 30.0);
}

// One bad entry must not stop the ones after it. Of the seven entries, four are applied: orders,
// trading_mode, is_paper_mode and stop_loss. The unknown name, the text "abc" for a number and
// should_buy_call are skipped, and stop_loss comes last to show that the loop went on.
TEST_F(TradeStateManagerTest, UpdateFromDictGoesOnPastBadEntries) {
  state().set_positions_hold(5);
  test::LogCapture cap;
  Json data = Json::parse(R"({
      "orders": [{"id": 1, "broker_id": "A", "qty": 75, "symbol": "X", "price": 10.0},
                 {"id": 2, "broker_id": "B", "qty": 75, "symbol": "X", "price": 11.0}],
      "no_such_field": 1,
      "positions_hold": "abc",
      "should_buy_call": true,
      "trading_mode": "Backtest",
      "is_paper_mode": true,
      "stop_loss": 95.5})");
  state().update_from_dict(data);
  EXPECT_EQ(state().orders().size(), 2u);
  EXPECT_EQ(state().orders()[1].broker_id, "B");
  // A value that cannot be converted leaves the old one in place instead of setting zero.
  EXPECT_EQ(state().positions_hold(), 5);
  EXPECT_EQ(state().stop_loss(), 95.5);
  // Entries apply in the map's order: the flag after the mode turns Backtest into Paper.
  EXPECT_EQ(state().trading_mode(), PAPER);
  EXPECT_TRUE(cap.contains("Error setting attribute 'positions_hold': invalid literal for int() with base 10: 'abc'"));
  EXPECT_TRUE(cap.contains("[update_from_dict] Restored 4 fields, skipped 3 fields"));
}

// Ends a trade without ending the session: trade fields are cleared, limits go back to their
// originals, and settings, ids and symbols remain.
TEST_F(TradeStateManagerTest, TradeResetKeepsSettingsAndWritesTheAudit) {
  open_position();
  // The clock is fixed because the end time in the audit line is read from it.
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 14, 30, 5));
  std::vector<std::string> lines;
  // The audit text is handed to a callback, which here collects the lines so that their number can
  // be checked too.
  state().reset_trade_attributes(std::string(CALL), [&](const std::string& t) { lines.push_back(t); });
  TradeState& s = state();
  EXPECT_EQ(s.previous_position(), CALL);
  EXPECT_FALSE(s.current_position().has_value());
  EXPECT_TRUE(s.orders().empty());
  EXPECT_TRUE(s.confirmed_orders().empty());
  EXPECT_EQ(s.positions_hold(), 0);
  EXPECT_FALSE(s.current_trade_confirmed());
  // The expected value is read from the state rather than written out, so the test holds for any
  // default. The trade had set 25 and 3 here.
  EXPECT_DOUBLE_EQ(s.tp_percentage(), s.original_profit_per());
  EXPECT_DOUBLE_EQ(s.stoploss_percentage(), s.original_stoploss_per());
  EXPECT_EQ(s.call_lookback(), 1);
  EXPECT_EQ(s.mtf_results(), Json::object());
  EXPECT_EQ(s.trading_mode(), PAPER);
  EXPECT_EQ(s.interval(), "5m");
  EXPECT_EQ(s.session_id(), 7);
  EXPECT_EQ(s.app_session_id(), "20260310_091500_a1b2c3d4_host");
  // Kept: instruments, symbols, the index price, the order-id map.
  EXPECT_EQ(s.all_symbols().size(), 2u);
  EXPECT_DOUBLE_EQ(s.derivative_current_price(), 22500.5);
  EXPECT_EQ(s.current_order_id(), Json::object({{"entry", 42}}));
  ASSERT_EQ(lines.size(), 1u);
  // The text must be made from the values before they are cleared. Position Call, buy price 100
  // and pnl 750 would all be gone if the reset came first.
  EXPECT_EQ(lines[0],
            "Trade reset complete. Audit record: order_id={'entry': 42}, position=Call, "
            "symbol=NIFTY2631025000CE, start_time=2026-03-10T09:20:00, end_time=2026-03-10T14:30:05+05:30, "
            "buy_price=100.0, sell_price=110.0, highest_price=112.0, pnl=750.0, confirmed=True, order_attempts=0");
}

TEST_F(TradeStateManagerTest, ValuesByName) {
  open_position();
  state().set_token(std::string("tok"));
  // The token was set just above, yet the caller gets the default back: it cannot be read by name.
  EXPECT_EQ(state_manager().get_value("token", "none"), "none");
  // Reading orders by name gives the count, as in the snapshot, so what is read here cannot be
  // written back; setting orders to 5 is refused below.
  EXPECT_EQ(state_manager().get_value("orders"), 2);
  EXPECT_EQ(state_manager().get_value("interval"), "5m");

  test::LogCapture cap;
  EXPECT_FALSE(state_manager().set_value("no_such_field", 1));
  // The signal is derived from the stored result, so it can be read by name but not set.
  EXPECT_FALSE(state_manager().set_value("option_signal", "BUY_CALL"));
  EXPECT_FALSE(state_manager().set_value("orders", 5));
  EXPECT_EQ(state().orders().size(), 2u);
  // True does not mean that the value was taken as given: after a lot size of 0 the state still
  // reads 75.
  EXPECT_TRUE(state_manager().set_value("lot_size", 0));
  EXPECT_EQ(state().lot_size(), 75);
  EXPECT_TRUE(state_manager().set_value("stop_loss", 92.0));
  EXPECT_EQ(state().stop_loss(), 92.0);
  EXPECT_TRUE(cap.contains("Error setting attribute 'option_signal': can't set attribute"));
}

TEST_F(TradeStateManagerTest, TextFormAndCleanup) {
  // An unset position prints as None without quotes, and a set one is quoted, so the two cannot be
  // confused.
  EXPECT_EQ(state().to_string(), "TradeState(position=None, derivative_price=0.0, signal='WAIT', mode='Paper')");
  open_position();
  EXPECT_EQ(state().to_string(), "TradeState(position='Call', derivative_price=22500.5, signal='WAIT', mode='Paper')");
  // Live is set first because the state starts in Paper; if clearing put the mode back to its
  // default, the check below would catch it.
  state().set_trading_mode(std::string(LIVE));
  state_manager().clear_state();
  TradeState& s = state();
  // Clearing goes further than a trade reset, which keeps the symbols and the order-id map. Mode
  // and interval survive both.
  EXPECT_TRUE(s.orders().empty());
  EXPECT_TRUE(s.all_symbols().empty());
  EXPECT_EQ(s.current_order_id(), Json::object());
  EXPECT_FALSE(s.current_position().has_value());
  EXPECT_EQ(s.trading_mode(), LIVE);
  EXPECT_EQ(s.interval(), "5m");
}

}  // namespace
}  // namespace kestrelvane
