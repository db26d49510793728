// TradingApp's decisions and exits: the decision table with the stale-result
// guard, the reversal walk through the re-entry guard, the execution gates,
// the multi-timeframe switch, the exit checks of the open position and the
// withdrawal of an unconfirmed entry. Real executor on FakeBroker, real
// SQLite, fake clock.
#include <gtest/gtest.h>

#include "BaseEnums.h"
#include "Utils/time_utils.h"
#include "data/signal_types.h"
#include "db/records_crud.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::OrderOutcome;
using test::PE;
using ::testing::_;

// Checks how the trading engine turns a signal result into a trend, and a trend into entries,
// exits and withdrawals. The fixture puts signals and positions on the shared trade state, and the
// engine reads them there; the monitor calls take a position snapshot instead. Results are read
// back from that state, the order rows, the log and the fake broker's recorded calls. A test that
// needs another price sets it after hold(), because hold() puts the current price back to 100.
struct Rule {
  const char* group;
  const char* text;  // nullptr: the entry has no text
  bool held;
};

// Fixture with an assembled paper engine, a 100.0 price for both option symbols and helpers that
// build the starting situation. The engine pointer does not own what it points to.
class TradingDecisionTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    engine = &assembled_paper_engine();
    // Read after the engine is assembled; the dereference needs a session id to be on the state by
    // then.
    session = *state().session_id();
    state().set_all_symbols({"NIFTY50", CE, PE});
    broker->set_price(CE, 100.0);
    broker->set_price(PE, 100.0);
  }

  static Instant at(int h, int m, int s = 0) { return test::ist_instant(2025, 3, 17, h, m, s); }

  // Places a signal result on the state as the detector would.
  void signal(const std::string& value, std::vector<Rule> rules = {},
              std::optional<std::string> context = std::nullopt, bool available = true) {
    // The context is the position the result was computed for, and an empty one means flat. It has
    // to match the position held now, or the engine treats an entry or reversal signal as stale.
    SignalResult r;
    r.signal = to_option_signal(value);
    r.signal_value = value;
    r.available = available;
    r.position_context = std::move(context);
    for (const auto& rule : rules) {
      Json entry = Json::object();
      // A null text leaves the key out altogether, which is how the "Unknown rule" case is
      // produced.
      if (rule.text) entry["rule"] = rule.text;
      entry["result"] = rule.held;
      // Rules of one group keep the order they were given in, and the "first held rule" case
      // depends on that.
      r.mutable_rule_results()[rule.group].push_back(entry);
    }
    state().set_option_signal_result(std::make_shared<const SignalResult>(r));
  }

  // A position of one record per outcome (LIVE orders go to the fake's book),
  // entered now at 100.
  void hold(const std::string& position, const std::vector<OrderOutcome>& outcomes, bool confirmed,
            const std::string& mode = "PAPER") {
    // Any position other than CALL takes the put symbol.
    const std::string symbol = position == std::string(CALL) ? CE : PE;
    state().set_trading_mode(mode == "LIVE" ? std::string(LIVE) : std::string(PAPER));
    // The outcomes are scripted before the loop, since each place_order below uses them.
    if (mode == "LIVE") broker->script_orders(outcomes);
    std::vector<OrderRecord> records;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      std::optional<std::string> id;
      if (mode == "LIVE") {
        OrderRequest r;
        r.symbol = symbol;
        r.qty = 75;
        id = broker->place_order(r);
      } else {
        // The index keeps paper ids apart within one trade: PAPER_12340_1, then PAPER_12341_1.
        id = "PAPER_1234" + std::to_string(i) + "_1";
      }
      const long long row = orders().create(session, symbol, position, 75, id, 100.0);
      records.push_back(OrderRecord{row, id, 75, symbol, 100.0, mode});
    }
    // The total is 75 for each record, so two outcomes make a trade of 150.
    ASSERT_TRUE(OrderExecutor::record_trade_state(state(), position, symbol, 100.0,
                                                  75 * static_cast<long long>(outcomes.size()), records));
    // Set after the trade is recorded, so the caller's choice is the one that stands.
    state().set_current_trade_confirmed(confirmed);
    state().set_current_price(100.0);
    // Forgets the orders placed during setup, so later call counts cover the engine's own calls
    // alone.
    broker->clear_calls();
  }

  // One Stage 2 decision: the trend stored, then acted on.
  std::optional<std::string_view> decide_and_execute() {
    // The engine returns the trend without acting on it. execute_based_on_trend takes no argument
    // and works from the state, so the trend is stored in between, as null when there is none.
    auto trend = engine->determine_trend_from_signals();
    state().set_trend(trend ? Json(std::string(*trend)) : Json(nullptr));
    engine->execute_based_on_trend();
    return trend;
  }

  std::vector<Json> rows() const { return orders().list_for_session(session); }

  TradingApp* engine = nullptr;
  long long session = 0;
};

TEST_F(TradingDecisionTest, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> position, previous;
    std::string signal;
    std::vector<Rule> rules;
    std::optional<std::string> context;
    std::optional<std::string_view> trend;
    std::optional<std::string> reason;  // reason_to_exit afterwards (set to "before" first)
  };
  // With a position held, its own exit signal or the opposite buy gives the exit trend. When flat,
  // a buy gives an entry. With a previous trade on the state, a buy in the same direction gives an
  // entry and the other signals listed give a reset. For example, CALL held with BUY_PUT gives
  // EXIT_CALL, while flat after a CALL the same BUY_PUT gives RESET_PREVIOUS_TRADE.
  const std::optional<std::string> call = std::string(CALL), put = std::string(PUT), none;
  const std::vector<Case> cases = {
      {"call exit rule", call, none, "EXIT_CALL", {{"EXIT_CALL", "RSI(14) > 70", true}}, "CALL", EXIT_CALL,
       "EXIT_CALL: RSI(14) > 70"},
      {"call exit first held rule", call, none, "EXIT_CALL",
       {{"EXIT_CALL", "A", false}, {"EXIT_CALL", "B", true}}, "CALL", EXIT_CALL, "EXIT_CALL: B"},
      {"call reversal", call, none, "BUY_PUT", {{"EXIT_CALL", "A", false}, {"BUY_PUT", "EMA cross down", true}},
       "CALL", EXIT_CALL, "Trend reversal - BUY_PUT: EMA cross down"},
      {"call exit without rule text", call, none, "EXIT_CALL", {{"EXIT_CALL", nullptr, true}}, "CALL", EXIT_CALL,
       "EXIT_CALL: Unknown rule"},
      {"call exit without held rule", call, none, "EXIT_CALL", {}, "CALL", EXIT_CALL, "Exit triggered for CALL"},
      {"call hold", call, none, "HOLD", {}, "CALL", std::nullopt, "before"},
      {"call buy call", call, none, "BUY_CALL", {}, "CALL", std::nullopt, "before"},
      {"put reversal", put, none, "BUY_CALL", {{"BUY_CALL", "MACD > 0", true}}, "PUT", EXIT_PUT,
       "Trend reversal - BUY_CALL: MACD > 0"},
      {"put exit", put, none, "EXIT_PUT", {{"EXIT_PUT", "RSI(14) < 30", true}}, "PUT", EXIT_PUT,
       "EXIT_PUT: RSI(14) < 30"},
      {"put wait", put, none, "WAIT", {}, "PUT", std::nullopt, "before"},
      {"flat buy call", none, none, "BUY_CALL", {}, none, ENTER_CALL, "BUY_CALL signal triggered"},
      {"flat buy put", none, none, "BUY_PUT", {}, none, ENTER_PUT, "BUY_PUT signal triggered"},
      {"flat hold", none, none, "HOLD", {}, none, std::nullopt, "before"},
      {"flat exit signal", none, none, "EXIT_CALL", {}, none, std::nullopt, "before"},
      {"after call, buy put", none, call, "BUY_PUT", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after call, exit put", none, call, "EXIT_PUT", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after put, buy call", none, put, "BUY_CALL", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after put, exit call", none, put, "EXIT_CALL", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after call, buy call (no exit on record)", none, call, "BUY_CALL", {}, none, ENTER_CALL, "before"},
      {"after put, buy put (no exit on record)", none, put, "BUY_PUT", {}, none, ENTER_PUT, "before"},
      {"after call, exit call", none, call, "EXIT_CALL", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after put, exit put", none, put, "EXIT_PUT", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after call, hold", none, call, "HOLD", {}, none, RESET_PREVIOUS_TRADE, "before"},
      {"after put, wait", none, put, "WAIT", {}, none, RESET_PREVIOUS_TRADE, "before"},
      // The stale guard: a result computed flat while a CALL is held.
      {"stale buy call", call, none, "BUY_CALL", {}, none, std::nullopt, "before"},
      {"stale buy put", call, none, "BUY_PUT", {{"BUY_PUT", "X", true}}, none, std::nullopt, "before"},
      {"stale exit still exits", call, none, "EXIT_CALL", {{"EXIT_CALL", "Y", true}}, none, EXIT_CALL,
       "EXIT_CALL: Y"},
      {"stale entry computed for a call while flat", none, none, "BUY_CALL", {}, "CALL", std::nullopt, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().set_current_position(c.position);
    state().set_previous_position(c.previous);
    // A marker text shows whether the decision wrote a reason: rows that expect "before" require
    // it to be left alone.
    state().set_reason_to_exit(std::string("before"));
    signal(c.signal, c.rules, c.context);
    EXPECT_EQ(engine->determine_trend_from_signals(), c.trend);
    EXPECT_EQ(state().reason_to_exit(), c.reason);
  }

  // No result yet: no trend.
  state().set_current_position(std::nullopt);
  state().set_previous_position(std::nullopt);
  // The same BUY_CALL while flat gives ENTER_CALL when available, so the flag alone makes the
  // difference here.
  signal("BUY_CALL", {}, std::nullopt, false);
  EXPECT_EQ(engine->determine_trend_from_signals(), std::nullopt);
  state().set_option_signal_result(nullptr);
  EXPECT_EQ(engine->determine_trend_from_signals(), std::nullopt);
  // The state holds no result at this point, so the exit reason falls back to the general text
  // with the position's name.
  EXPECT_EQ(engine->_get_exit_reason("PUT"), "Exit triggered for PUT");

  signal("BUY_CALL");
  engine->determine_trend_from_signals();
  EXPECT_TRUE(logs.contains("📈 Determined trend: Enter Call | Reason: BUY_CALL signal triggered"));
}

TEST_F(TradingDecisionTest, AReversalExitsThenResetsThenEntersWhenTheGuardAllows) {
  // The fresh-signal rule looks for a signal in the exited direction: off here.
  state().set_reentry_require_new_signal(false);
  hold(std::string(CALL), {OrderOutcome::Fill}, true);
  signal("BUY_PUT", {{"BUY_PUT", "EMA cross down", true}}, "CALL");
  // At 104 against an entry of 100 no stop or target is involved; the exit comes from the opposite
  // signal.
  state().set_current_price(104.0);
  EXPECT_EQ(decide_and_execute(), EXIT_CALL);
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(state().previous_position(), std::optional<std::string>(CALL));
  EXPECT_EQ(rows().front()["reason_to_exit"], "Trend reversal - BUY_PUT: EMA cross down");
  EXPECT_TRUE(logs.contains("🚪 EXIT_CALL confirmed — exiting CALL position"));

  // The signal is placed again without a context because the trade is now flat; one computed for a
  // CALL would count as stale.
  signal("BUY_PUT", {{"BUY_PUT", "EMA cross down", true}});
  // The reset uses up a whole decision. The PUT can be entered on a later pass at the earliest,
  // once the previous position is cleared.
  EXPECT_EQ(decide_and_execute(), RESET_PREVIOUS_TRADE);
  EXPECT_FALSE(state().previous_position().has_value());
  EXPECT_TRUE(logs.contains("Reset previous CALL trade flag - opposite/reversal signal detected"));

  // The exit is on record ("signal" class: two bars): the guard rules on the PUT.
  EXPECT_EQ(decide_and_execute(), ENTER_PUT);
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_TRUE(logs.contains("🎯 ENTER_PUT confirmed by BUY_PUT"));
  EXPECT_TRUE(logs.contains("[ReEntry] Waiting for candles — bars elapsed: -1, required: 2 (reason: signal)"));
  // Counting up from -1, three closed bars bring the elapsed count to 2, which meets the required
  // wait.
  for (int i = 0; i < 3; ++i) engine->_on_bar_closed_reentry_tick();
  EXPECT_EQ(decide_and_execute(), ENTER_PUT);
  EXPECT_EQ(state().current_position(), std::optional<std::string>(PUT));
  // The entry that went through is counted and the exit record is used up with it.
  EXPECT_EQ(engine->reentry_guard().reentry_count_today(), 1);
  EXPECT_FALSE(engine->reentry_guard().record().exit_time.has_value());
}

TEST_F(TradingDecisionTest, ASameDirectionEntryAfterAnExitWaitsForTheGuard) {
  hold(std::string(CALL), {OrderOutcome::Fill}, true);
  // 90 is under the 93 stop set next, so the monitor pass makes a real exit and leaves a record
  // for the guard.
  state().set_current_price(90.0);
  state().set_stop_loss(93.0);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  ASSERT_EQ(state().previous_position(), std::optional<std::string>(CALL));

  signal("BUY_CALL");
  // Here the block comes while the trend is determined, so there is no trend at all. The decision
  // table expects ENTER_CALL for the same signal because no exit is on record there.
  EXPECT_EQ(decide_and_execute(), std::nullopt);
  EXPECT_TRUE(logs.contains("Re-entry CALL blocked - candle wait not yet elapsed"));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(broker->call_count("place_order"), 0u);
}

TEST_F(TradingDecisionTest, GatesOfTheExecution) {
  struct Case {
    const char* name;
    Instant now;
    bool sideways_switch;
    bool entered;
    const char* line;
  };
  // Both ends of the sideways window belong to it: 12:00:00 and 14:00:00 are blocked, and 14:00:01
  // trades again. The switch lifts the block inside the window, as at 12:30.
  const std::vector<Case> cases = {
      {"morning", at(10, 0), false, true, "🎯 ENTER_CALL confirmed by BUY_CALL"},
      {"noon", at(12, 0, 0), false, false, "Sideways period (12:00–14:00 IST): auto entry blocked."},
      {"14:00:00 still closed", at(14, 0, 0), false, false, "Sideways period (12:00–14:00 IST)"},
      {"14:00:01 open", at(14, 0, 1), false, true, "🎯 ENTER_CALL confirmed by BUY_CALL"},
      {"sideways switch on", at(12, 30), true, true, "🎯 ENTER_CALL confirmed by BUY_CALL"},
      {"15:25", at(15, 25), false, false, "Too close to market close (≤5 min). Skipping trading decision."},
      {"after close", at(16, 0), false, false, "Market closed - skipping trading decision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row flat, so a position found afterwards was entered by that row.
    state().reset_trade_attributes(std::nullopt);
    clock().set(c.now);
    engine->_store_market_status(true, 0.0);  // stale: asked again
    state().set_sideway_zone_trade(c.sideways_switch);
    logs.clear();
    signal("BUY_CALL");
    // The trend is written directly, which leaves the execution gates as the thing under test.
    state().set_trend(std::string(ENTER_CALL));
    engine->execute_based_on_trend();
    EXPECT_EQ(state().current_position().has_value(), c.entered);
    EXPECT_TRUE(logs.contains(c.line)) << logs.all_text();
  }

  // A raised stop ends the call first.
  state().reset_trade_attributes(std::nullopt);
  // 10:30 is clear of the sideways window and of the closing cut-off.
  clock().set(at(10, 30));
  engine->stop();
  engine->execute_based_on_trend();
  EXPECT_FALSE(state().current_position().has_value());
}

TEST_F(TradingDecisionTest, InTheSidewaysWindowASignalExitWaitsButAStopLossExits) {
  clock().set(at(12, 30));
  hold(std::string(CALL), {OrderOutcome::Fill}, true);
  signal("EXIT_CALL", {{"EXIT_CALL", "RSI(14) > 70", true}}, "CALL");
  // The exit trend is still determined at 12:30; it is the execution that leaves the position
  // open.
  EXPECT_EQ(decide_and_execute(), EXIT_CALL);
  EXPECT_EQ(state().current_position(), std::optional<std::string>(CALL));

  state().set_stop_loss(93.0);
  // 92 is under the 93 stop. The monitor pass does not go through the sideways block, so the
  // position is closed at the same clock time.
  state().set_current_price(92.0);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(rows().front()["reason_to_exit"], "Call exit: Option price below stop loss.");
}

TEST_F(TradingDecisionTest, FromTheCutOffAConfirmedPositionExitsAndAnUnconfirmedOneIsWithdrawn) {
  // 15:25 is the first minute of the cut-off, the same time at which the gates test refuses an
  // entry.
  clock().set(at(15, 25));
  hold(std::string(CALL), {OrderOutcome::Fill}, true);
  // HOLD asks for no exit, so the clock is what closes the position.
  signal("HOLD", {}, "CALL");
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(rows().front()["reason_to_exit"], "Auto-exit before market close.");
  EXPECT_TRUE(logs.contains("Market close approaching. Exiting active position."));

  // Same time but not confirmed: the pass cancels the order rather than selling, and its row ends
  // as CANCELLED.
  hold(std::string(PUT), {OrderOutcome::Fill}, false);
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_TRUE(logs.contains("Market close approaching. Canceling pending position."));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_TRUE(state().orders().empty());
  EXPECT_EQ(rows().back()["status"], "CANCELLED");
  EXPECT_EQ(rows().back()["reason_to_exit"], "Trade not confirmed - cancelled");
}

TEST_F(TradingDecisionTest, StopLossAndTargetAtTheirLevelsWithTheStopLossFirst) {
  struct Case {
    const char* name;
    double price, stop, target;
    const char* reason;  // nullptr: no exit
  };
  // Both levels are inclusive, so a price equal to the stop or the target exits. With price, stop
  // and target all at 100 both conditions are true, and the expected reason shows that the stop is
  // tested first.
  const std::vector<Case> cases = {
      {"at the stop", 93.0, 93.0, 115.0, "Call exit: Option price below stop loss."},
      {"at the target", 115.0, 93.0, 115.0, "Call exit: Target profit hit."},
      {"both hold", 100.0, 100.0, 100.0, "Call exit: Option price below stop loss."},
      {"between", 100.0, 93.0, 115.0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold(std::string(CALL), {OrderOutcome::Fill}, true);
    state().set_stop_loss(c.stop);
    state().set_tp_point(c.target);
    state().set_current_price(c.price);
    engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
    EXPECT_EQ(state().current_position().has_value(), c.reason == nullptr);
    if (c.reason) {
      EXPECT_EQ(rows().back()["reason_to_exit"], c.reason);
    }
    // The "between" row leaves its position open, so the state is cleared before the next hold().
    state().reset_trade_attributes(std::nullopt);
  }

  // Unconfirmed: not checked.
  hold(std::string(CALL), {OrderOutcome::Fill}, false);
  state().set_stop_loss(93.0);
  // 90 against a stop of 93 would exit a confirmed trade, as the step after this one relies on.
  state().set_current_price(90.0);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_TRUE(state().current_position().has_value());

  // A refused exit logs its line and the next pass tries again.
  state().set_current_trade_confirmed(true);
  // A pending order makes the executor refuse the exit. The position has to survive that, or the
  // later pass would have nothing to close.
  state().set_order_pending(true);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_TRUE(logs.contains("Exit failed for stop loss at 93.0"));
  EXPECT_TRUE(state().current_position().has_value());
  state().set_order_pending(false);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_FALSE(state().current_position().has_value());
}

TEST_F(TradingDecisionTest, TheMultiTimeframeSwitchOfTheTradeStateGatesTheEntry) {
  // The fake has no history: every timeframe is neutral, the filter refuses.
  state().set_use_mtf_filter(true);
  signal("BUY_CALL");
  state().set_trend(std::string(ENTER_CALL));
  engine->execute_based_on_trend();
  const auto summary = state().last_mtf_summary();
  // Stops the test here if the filter left no summary, since the next line dereferences it.
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(logs.contains("[MTF] Entry blocked: " + *summary));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(broker->call_count("place_order"), 0u);

  state().set_use_mtf_filter(false);
  // The old summary and the recorded calls are cleared so that their absence afterwards shows the
  // filter was not run at all.
  state().set_last_mtf_summary(std::nullopt);
  broker->clear_calls();
  // The signal and trend from the first half are still in place; the switch is the one setting
  // that differs.
  engine->execute_based_on_trend();
  EXPECT_EQ(state().current_position(), std::optional<std::string>(CALL));
  EXPECT_FALSE(state().last_mtf_summary().has_value());
  EXPECT_EQ(broker->call_count("get_history"), 0u);
  EXPECT_EQ(broker->call_count("get_history_for_timeframe"), 0u);
}

TEST_F(TradingDecisionTest, APendingPutIsWithdrawnOnABuyCallSignal) {
  hold(std::string(PUT), {OrderOutcome::Fill}, false);
  signal("BUY_CALL", {}, "PUT");
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_TRUE(logs.contains("Cancel pending PUT - BUY_CALL"));
  EXPECT_FALSE(state().current_position().has_value());
  // A withdrawn entry is not a finished trade, so it leaves no previous position that would need a
  // reset.
  EXPECT_FALSE(state().previous_position().has_value());
}

TEST_F(TradingDecisionTest, CancelPendingTradeKeepsWhatFilledAndWithdrawsTheRest) {
  // One filled and one open live order.
  hold(std::string(CALL), {OrderOutcome::Fill, OrderOutcome::Open}, false, "LIVE");
  engine->cancel_pending_trade();
  // One cancel for two orders: the filled one is never sent for cancelling. It stays as the sole
  // order, and the trade becomes confirmed on its strength.
  EXPECT_EQ(broker->call_count("cancel_order"), 1u);
  ASSERT_EQ(state().orders().size(), 1u);
  EXPECT_EQ(state().orders()[0].broker_id, std::optional<std::string>("FAKE-1"));
  ASSERT_EQ(state().confirmed_orders().size(), 1u);
  EXPECT_EQ(state().confirmed_orders()[0].broker_id, std::optional<std::string>("FAKE-1"));
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(state().current_position(), std::optional<std::string>(CALL));
  EXPECT_TRUE(logs.contains("✅ Order"));
  EXPECT_TRUE(logs.contains("Cancelled broker order FAKE-2"));
  auto all = rows();
  EXPECT_EQ(all[0]["status"], "OPEN");
  EXPECT_EQ(all[1]["status"], "CANCELLED");
  EXPECT_EQ(all[1]["reason_to_exit"], "Trade not confirmed - cancelled");
  state().reset_trade_attributes(std::nullopt);

  // Paper orders only: no broker call, the trade goes flat.
  hold(std::string(CALL), {OrderOutcome::Fill, OrderOutcome::Fill}, false, "PAPER");
  engine->cancel_pending_trade();
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_TRUE(state().orders().empty());
  EXPECT_EQ(rows().back()["status"], "CANCELLED");

  // A cancel refused because the order has just filled: kept and confirmed.
  hold(std::string(PUT), {OrderOutcome::Open}, false, "LIVE");
  // Copied out before the engine changes the order list, and captured by reference below, so it
  // must outlive the cancel call.
  const std::string id = *state().orders()[0].broker_id;
  EXPECT_CALL(*broker, cancel_order(id)).WillOnce([&](const std::string&) {
    // The status changes inside the cancel call, before the refusal is returned. The engine can
    // learn of the fill only by asking for the status again afterwards.
    broker->set_order_status(id, 2);
    return false;
  });
  engine->cancel_pending_trade();
  EXPECT_EQ(state().current_position(), std::optional<std::string>(PUT));
  EXPECT_TRUE(state().current_trade_confirmed());
  ASSERT_EQ(state().orders().size(), 1u);
  EXPECT_NE(rows().back()["status"], "CANCELLED");

  // Nothing pending.
  state().reset_trade_attributes(std::nullopt);
  engine->cancel_pending_trade();
  EXPECT_TRUE(logs.contains("No pending orders to cancel."));
}

TEST_F(TradingDecisionTest, ARefusedCancelOfAnOpenOrderKeepsTheTradeOpen) {
  hold(std::string(CALL), {OrderOutcome::Open}, false, "LIVE");
  // Unlike the previous refusal, the order's status does not change here, so it is still open at
  // the broker. The order, its PENDING row and the unconfirmed position are all kept, because
  // dropping them would lose track of a live order.
  EXPECT_CALL(*broker, cancel_order(_)).WillOnce(::testing::Return(false));
  engine->cancel_pending_trade();
  EXPECT_EQ(state().current_position(), std::optional<std::string>(CALL));
  EXPECT_FALSE(state().current_trade_confirmed());
  EXPECT_EQ(state().orders().size(), 1u);
  EXPECT_EQ(rows().back()["status"], "PENDING");
  EXPECT_TRUE(logs.contains("1 pending order(s) could not be cancelled. Manual intervention may be required."));
}

TEST_F(TradingDecisionTest, TheIndexSafetyExitActsOnlyOnALevelSomeoneSet) {
  hold(std::string(PUT), {OrderOutcome::Fill}, true);
  state().set_derivative_current_price(22600.0);
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_EQ(state().current_position(), std::optional<std::string>(PUT)) << "no level: never acts";

  // The price equals the level and the PUT exits, so for a PUT the level itself counts as crossed.
  state().set_index_stop_loss(22600.0);
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(rows().back()["reason_to_exit"], "PUT exit: Derivative crossed above ST (safety)");

  hold(std::string(CALL), {OrderOutcome::Fill}, true);
  state().set_index_stop_loss(22500.0);
  // One point above the level keeps the CALL; at exactly 22500 it exits, so this side is inclusive
  // as well.
  state().set_derivative_current_price(22501.0);
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_TRUE(state().current_position().has_value());
  state().set_derivative_current_price(22500.0);
  engine->monitor_active_trade_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_EQ(rows().back()["reason_to_exit"], "CALL exit: Derivative dropped below ST (safety)");
}

TEST_F(TradingDecisionTest, AReEntryCountsOnceWhenPlacedAndARefusedOneKeepsTheRecord) {
  // No bars of waiting after a target exit, so the single tick below is enough: from -1 it brings
  // the count to 0.
  state().set_reentry_min_candles_tp(0);
  hold(std::string(CALL), {OrderOutcome::Fill}, true);
  state().set_tp_point(110.0);
  // 111 is past the 110 target, which makes this a target exit and puts it on the guard's record.
  state().set_current_price(111.0);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  ASSERT_TRUE(engine->reentry_guard().record().exit_time.has_value());
  engine->_on_bar_closed_reentry_tick();

  // Refused after the guard allowed it: the balance is too low.
  state().set_account_balance(10.0);
  signal("BUY_CALL");
  // The trend is ENTER_CALL, so the guard let it pass; the refusal comes later, when the order is
  // sized. A failed attempt must not use up a re-entry or erase the exit record.
  EXPECT_EQ(decide_and_execute(), ENTER_CALL);
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(engine->reentry_guard().reentry_count_today(), 0);
  EXPECT_TRUE(engine->reentry_guard().record().exit_time.has_value());

  // The refused entry stepped to cheaper strikes and started the cooldown.
  state().set_account_balance(100000.0);
  state().set_call_option(CE);
  state().set_call_lookback(0);
  // Moves the fake clock past the cooldown without a real wait.
  clock().advance(31s);
  EXPECT_EQ(decide_and_execute(), ENTER_CALL);
  EXPECT_EQ(state().current_position(), std::optional<std::string>(CALL));
  // The count is 1 and not 2: the refused attempt was left out, and the record is cleared now that
  // an entry was placed.
  EXPECT_EQ(engine->reentry_guard().reentry_count_today(), 1);
  EXPECT_FALSE(engine->reentry_guard().record().exit_time.has_value());
}

}  // namespace
}  // namespace kestrelvane
