// TradingApp: settings onto the trade state, live refresh, strategy reload,
// the restart sweep and clean-up.
#include <gtest/gtest.h>

#include <thread>

#include "BaseEnums.h"
#include "data/candle_store_manager.h"
#include "db/records_crud.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "strategy/strategy_manager.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"

namespace kestrelvane {
namespace {

using test::CE;
using test::OrderOutcome;

// These tests check how a TradingApp carries stored settings, the trading mode and the active
// strategy's timeframe into the trade state, and how it closes or takes over session and order
// rows. Tests get their engine from make() and, but for one, call initialize() next, which creates
// the session whose id the state then holds. They change a setting, a row or a state value, call
// an engine entry point, and read back state, rows, logs and broker call counts. hold_live_call()
// sets up a position in both the order table and the state, and closed_row() supplies the rows
// that the day's totals are summed from.
class TradingAppSettingsTest : public test::TradingAppTest {
 protected:
  // A LIVE call position of one child order, with its row.
  void hold_live_call(long long session) {
    // The id 0 is a placeholder: create() returns the row's id, which goes into the record before
    // set_orders(), so the state and the table speak of the same order.
    OrderRecord r{0, "B1", 75, CE, 100.0, "LIVE"};
    r.id = orders().create(session, CE, "Call", 75, r.broker_id, r.price);
    state().set_orders({r});
    state().set_current_position(std::string(CALL));
    state().set_current_trading_symbol(CE);
    state().set_current_buy_price(100.0);
    state().set_current_price(110.0);
    state().set_positions_hold(75);
    state().set_current_trade_confirmed(true);
  }

  // A closed row of today with that P&L.
  void closed_row(long long session, double pnl) {
    const long long id = orders().create(session, CE, "Call", 75, "PAPER_12345_1", 100.0);
    // The exit price is worked back from the P&L over 75 units: 100 gives 101.33, and -50 gives
    // 99.33. A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_TRUE(orders().close_order(id, 100.0 + pnl / 75, pnl, "test"));
  }
};

TEST_F(TradingAppSettingsTest, SettingsRowsReachTheState) {
  {
    // The setting lives in its own scope and is gone before the engine is built, so its values can
    // reach the state only by way of the saved row.
    DailyTradeSetting daily;
    daily.set_lower_percentage(0.5);
    daily.set_cancel_after(7);
    daily.set_call_lookback(2);
    daily.set_week(1);
    ASSERT_TRUE(daily.save());
  }
  auto paper = mode_setting(TradingMode::PAPER);
  paper->set_paper_balance(0.0);
  auto& engine = make(paper);
  ASSERT_TRUE(engine.initialize());
  // Set after initialize() and different from the strategy's timeframe, so that the override has
  // something to replace and the log can show both values.
  state().set_interval("2m");
  engine.apply_settings_to_state();

  // The setting is a percentage and the state holds a fraction: 0.5 / 100 = 0.005.
  EXPECT_DOUBLE_EQ(state().lower_percentage(), 0.005);
  EXPECT_EQ(state().cancel_after(), 7);
  EXPECT_EQ(state().call_lookback(), 2);
  EXPECT_EQ(state().original_call_lookback(), 2);
  EXPECT_EQ(state().expiry(), 1);
  EXPECT_EQ(state().derivative(), "NIFTY50");
  EXPECT_EQ(state().interval(), "1h") << "the active strategy's timeframe";
  EXPECT_TRUE(logs.contains("[apply_settings_to_state] state.interval overridden by active strategy timeframe: 2m → 1h"));
  // The paper balance was set to 0.0 above, so this figure is the fallback and not a stored value.
  EXPECT_DOUBLE_EQ(state().account_balance(), 100000.0);
  EXPECT_TRUE(logs.contains("[apply_settings_to_state] PAPER MODE — using paper balance: ₹100,000.00"));
  EXPECT_TRUE(logs.contains("[Settings] Applied trade and P/L configs - Capital: 100000.0"));
}

TEST_F(TradingAppSettingsTest, ALiveBalanceOfZeroAndAMissingTargetKeepTheStateValues) {
  auto& engine = make(mode_setting(TradingMode::LIVE));
  ASSERT_TRUE(engine.initialize());
  broker->set_balance(0.0);
  state().set_account_balance(5000.0);
  engine.profit_loss_config()->cleanup();  // a model without any value
  // These values go in after the config is emptied and just before the call, so finding 12.0 and
  // 6.0 afterwards means that missing config values did not overwrite them.
  state().set_tp_percentage(12.0);
  state().set_stoploss_percentage(6.0);
  engine.apply_settings_to_state();

  EXPECT_DOUBLE_EQ(state().account_balance(), 5000.0);
  EXPECT_TRUE(logs.contains("Balance returned 0.0. Keeping existing value: 5000.0"));
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 12.0);
  EXPECT_DOUBLE_EQ(state().stoploss_percentage(), 6.0);
  EXPECT_TRUE(logs.contains("[apply_settings_to_state] tp_percentage missing from config — keeping state default 12.0%"));

  // The same engine now gets a non-zero balance and takes it over, which shows that the zero alone
  // held the earlier update back.
  broker->set_balance(75000.0);
  engine.apply_settings_to_state();
  EXPECT_DOUBLE_EQ(state().account_balance(), 75000.0);
}

TEST_F(TradingAppSettingsTest, ARefreshFromLiveToPaperStillSellsTheLivePositionAtTheBroker) {
  auto mode = mode_setting(TradingMode::LIVE);
  auto& engine = make(mode);
  ASSERT_TRUE(engine.initialize());
  EXPECT_EQ(state().trading_mode(), LIVE);
  hold_live_call(*state().session_id());

  // The mode changes on the very object given to make(). The refresh then has to carry it to two
  // places, the state's trading mode and the broker's paper flag.
  mode->set_mode(TradingMode::PAPER);
  engine.refresh_settings_live();
  EXPECT_EQ(state().trading_mode(), PAPER);
  EXPECT_TRUE(broker->paper_mode.load());

  ASSERT_TRUE(engine.executor()->exit_position("Call exit: Target profit hit."));
  EXPECT_EQ(broker->call_count("sell_at_current"), 1u) << "the record keeps the mode it was opened in";
}

TEST_F(TradingAppSettingsTest, ARefreshEmptiesStoresAndCachesEvenForAnUnchangedStrategy) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  // Called for its side effect: it creates the store, so the refresh has one to remove.
  candle_store_manager().get_store("NIFTY50");
  engine._store_evaluation("NIFTY50_1h", TrendRecord(Json{{"name", "NIFTY50"}}), std::nullopt);
  ASSERT_EQ(engine._evaluation_cache_size(), 1u);
  engine.refresh_settings_live();
  EXPECT_FALSE(candle_store_manager().has_store("NIFTY50"));
  EXPECT_EQ(engine._evaluation_cache_size(), 0u);
  EXPECT_TRUE(logs.contains("Signal engine configuration reloaded"));
}

TEST_F(TradingAppSettingsTest, AStrategyReloadEmptiesTheStoresOnlyWhenTheTimeframeChanges) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  auto& manager = *engine.strategy_manager();
  const std::string slug = *manager.get_active_slug();
  // Copies the whole record and replaces just the timeframe, saving under the same slug, so the
  // strategy stays the active one and its other values survive.
  auto set_timeframe = [&](const char* tf) {
    Json record = *manager.get(slug);
    record["timeframe"] = tf;
    ASSERT_TRUE(manager.save(slug, record));
  };

  set_timeframe("15m");
  // The state must differ from the saved 15m, because the reload compares the two to decide
  // whether the candle stores are out of date.
  state().set_interval("5m");
  candle_store_manager().get_store("NIFTY50");
  engine.reload_signal_engine();
  EXPECT_EQ(state().interval(), "15m");
  EXPECT_FALSE(candle_store_manager().has_store("NIFTY50"));
  EXPECT_TRUE(logs.contains("[TradingApp.reload_signal_engine] state.interval updated: 5m → 15m; candle stores cleared"));
  EXPECT_TRUE(logs.contains("[TradingApp.reload_signal_engine] Engine reloaded from strategy '" + slug + "'"));

  // The state already says 15m by now, so this reload finds no change and the new store survives.
  // refresh_settings_live() differs: it empties the stores even then.
  candle_store_manager().get_store("NIFTY50");
  engine.reload_signal_engine();
  EXPECT_TRUE(candle_store_manager().has_store("NIFTY50"));
}

TEST_F(TradingAppSettingsTest, ARefreshWhileHoldingATrailingPositionLeavesItsLevelsAlone) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  {
    // Saved after initialize(), so the running engine does not pick these values up until the
    // refresh below.
    ProfitStoplossSetting pnl;
    pnl.set_profit_type(std::string(ProfitStoplossSetting::TRAILING));
    pnl.set_tp_percentage(20.0);
    pnl.set_stoploss_percentage(9.0);
    pnl.set_max_profit(40.0);
    ASSERT_TRUE(pnl.save());
  }
  hold_live_call(*state().session_id());
  state().set_take_profit_type(std::string(ProfitStoplossSetting::TRAILING));
  state().set_stoploss_percentage(-4.0);  // trailing: the stop already sits above the entry
  state().set_tp_percentage(18.0);
  // Matches the entry of 100.0 and the percentage of -4.0: 100 * (1 + 4 / 100) = 104.
  state().set_stop_loss(104.0);
  state().set_max_profit(30.0);

  engine.refresh_settings_live();
  EXPECT_DOUBLE_EQ(state().stoploss_percentage(), -4.0);
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 18.0);
  EXPECT_EQ(state().stop_loss(), 104.0);
  EXPECT_DOUBLE_EQ(state().max_profit(), 30.0);
  // While the position is open, the new 9.0 and 20.0 are kept in the original_* fields. The exit
  // below then puts them in force.
  EXPECT_DOUBLE_EQ(state().original_stoploss_per(), 9.0);
  EXPECT_DOUBLE_EQ(state().original_profit_per(), 20.0);

  // Once the trade closes the new settings are the ones in force.
  ASSERT_TRUE(engine.executor()->exit_position());
  EXPECT_DOUBLE_EQ(state().stoploss_percentage(), 9.0);
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 20.0);
  EXPECT_DOUBLE_EQ(state().max_profit(), 40.0);
}

TEST_F(TradingAppSettingsTest, CleanupClosesTheSessionWithTheDaysTotalsOnceAndEndsEveryThread) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  const long long id = *state().session_id();
  // The three rows add up to 100 + 0 - 50 = 50. The zero row counts as a trade, so wins plus
  // losses make 2 while the total is 3.
  closed_row(id, 100.0);
  closed_row(id, 0.0);
  closed_row(id, -50.0);

  engine.cleanup();
  const Json row = sessions().get(id);
  EXPECT_DOUBLE_EQ(row["total_pnl"].get<double>(), 50.0);
  EXPECT_EQ(row["total_trades"], 3);
  EXPECT_EQ(row["winning_trades"], 1);
  EXPECT_EQ(row["losing_trades"], 1) << "a zero P&L neither wins nor loses";
  EXPECT_FALSE(row["ended_at"].is_null());
  EXPECT_TRUE(logs.contains("[TradingApp.cleanup] Closed session id=" + std::to_string(id) + " pnl=50.00"));
  EXPECT_TRUE(engine.cleanup_done());
  // Polled, so that a thread still winding down as cleanup() returns does not fail the test.
  EXPECT_TRUE(eventually([&] { return engine.running_threads() == 0; }));

  // A second call must return before any work: the opening log line is still counted once.
  engine.cleanup();
  EXPECT_EQ(logs.count("Cleaning up TradingApp resources..."), 1u);
}

TEST_F(TradingAppSettingsTest, TwoThreadsCleaningUpReleaseOnce) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  std::thread a([&] { engine.cleanup(); });
  std::thread b([&] { engine.cleanup(); });
  // Both joins come before the counts are read. Either thread may win the race, so the checks look
  // at totals and not at which one did the work.
  a.join();
  b.join();
  EXPECT_EQ(logs.count("Cleaning up TradingApp resources..."), 1u);
  EXPECT_EQ(logs.count("TradingApp cleanup completed"), 1u);
  EXPECT_EQ(broker->call_count("cleanup"), 1u);
}

TEST_F(TradingAppSettingsTest, CleanupWithoutItsOwnSessionClosesNoRow) {
  const long long startup_row = open_session("PAPER");
  auto& engine = make();
  // initialize() was not called, so this engine has no session of its own, and a row opened
  // elsewhere must keep its empty ended_at.
  engine.cleanup();
  EXPECT_TRUE(sessions().get(startup_row)["ended_at"].is_null());
  EXPECT_FALSE(logs.contains("[TradingApp.cleanup] Closed session"));
}

TEST_F(TradingAppSettingsTest, TheRestartSweepResolvesEveryRowLeftOpen) {
  const long long earlier = open_session("LIVE");
  // The outcomes are used up in order by the three orders placed next, so FAKE-1 is rejected,
  // FAKE-2 stays open and FAKE-3 is filled.
  broker->script_orders({OrderOutcome::Reject, OrderOutcome::Open, OrderOutcome::Fill});
  for (int i = 0; i < 3; ++i) {
    OrderRequest r;
    r.symbol = CE;
    r.qty = 75;
    broker->place_order(r);
  }
  struct Row {
    const char* broker_id;
    const char* status;
    const char* expected_status;
    const char* expected_reason;  // null: none written
  };
  // Paper rows are abandoned whether PENDING or OPEN. FAKE-1 to FAKE-3 follow the outcomes
  // scripted above, and FAKE-9 was not placed, so the order book has no entry for it.
  const Row rows[] = {
      {"PAPER_12345_1742185800", "PENDING", "CANCELLED", "Abandoned at restart (paper)"},
      {"PAPER_54321_1742185800", "OPEN", "CANCELLED", "Abandoned at restart (paper)"},
      {"FAKE-1", "PENDING", "REJECTED", "RMS:Margin Exceeds"},
      {"FAKE-2", "PENDING", "CANCELLED", "Unfilled at restart - cancelled"},
      {"FAKE-3", "PENDING", "OPEN", nullptr},
      {"FAKE-9", "PENDING", "CANCELLED", "Not in the broker's order book today (found at restart)"},
  };
  std::vector<long long> ids;
  for (const auto& r : rows) {
    const long long id = orders().create(earlier, CE, "Call", 75, std::string(r.broker_id), 100.0);
    // Rows start out as PENDING, and confirm() moves this one to OPEN. The ids are pushed in table
    // order, so ids[i] belongs to rows[i] in the checks below.
    if (std::string(r.status) == "OPEN") orders().confirm(id);
    ids.push_back(id);
  }

  auto& engine = make(mode_setting(TradingMode::LIVE));
  // The sweep runs inside initialize(), so the rows and the broker's orders have to exist before
  // this call.
  ASSERT_TRUE(engine.initialize());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(rows[i].broker_id);
    const Json row = orders().get(ids[i]);
    EXPECT_EQ(row["status"], rows[i].expected_status);
    if (rows[i].expected_reason) {
      EXPECT_EQ(row["reason_to_exit"], rows[i].expected_reason);
    }
  }
  EXPECT_EQ(broker->call_count("cancel_order"), 1u) << "only the open order is cancelled at the broker";
  // The filled one the broker holds is the managed position now, not a second one beside it.
  EXPECT_EQ(state().current_position(), std::string(CALL));
  // The 75 units are those of FAKE-3 alone; the other five rows add nothing to the position.
  EXPECT_EQ(state().positions_hold(), 75);
  EXPECT_TRUE(state().current_trade_confirmed());
  // Wait for the message before reading it: back() on an empty list is undefined behaviour.
  ASSERT_TRUE(telegram.wait_for_texts(1));
  EXPECT_NE(telegram.texts().back().find("A position left by an earlier run (Call " + CE + " x75)"), std::string::npos);
}

}  // namespace
}  // namespace kestrelvane
