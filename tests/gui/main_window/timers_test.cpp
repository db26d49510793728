// The main window's timers and refresh handlers, called directly on a window
// over the fake broker, a real store in a temporary folder and the fake clock
// (Monday 2025-03-17 10:00 Indian time).
#include "TradingGUI.h"
#include "gui/gui_logging.h"
#include "main_window_fixture.h"

#include <QJsonDocument>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include "Utils/time_utils.h"
#include "data/candle_store_manager.h"
#include "gui/status_bar.h"
#include "gui/status_panel.h"
#include "trading_thread.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "support/candle_frames.h"
#include "support/singletons.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

// Fixture for calling the window's timer handlers by hand. A test opens a window, sets up the
// state, the store or the broker, passes a handler to run() and then reads what the handler left
// in the window's fields, its status records or the database. The real timers stay active unless a
// test stops them, so tests that count dispatches stop the timer concerned first.
class TimersTest : public test::MainWindowTest {
 protected:
  void TearDown() override {
    // Workers must end before the candle store is emptied and the base fixture is torn down, since
    // one still running could use either. The pointer is null if a test dropped its window.
    if (window) window->wait_for_workers(20000);
    // The candle store is reached through a free function and is not part of the window, so bars
    // left here could be seen by the next test.
    candle_store_manager().clear();
    test::MainWindowTest::TearDown();
  }
  // Runs the handler, then lets its workers report back.
  void run(TradingGUI& w, void (TradingGUI::*handler)()) {
    (w.*handler)();
    // A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
    // carries on with its next line.
    ASSERT_TRUE(w.wait_for_workers(20000));
    // Signals sent from a worker thread are queued for the window's thread, so without this pass
    // their slots would not have run when the test looks.
    QCoreApplication::processEvents();
  }
  // Leaves last_seen_at unset, so last_seen() gives "" for the row until a heartbeat writes to it.
  long long session_row() {
    return get_db()->insert("trade_sessions", Json{{"mode", "PAPER"}});
  }
  // The creation time is fixed at 09:30 on the fake clock's day, half an hour before its start, so
  // the row counts as today's only while the clock stays on that date.
  void order_today(long long session) {
    get_db()->execute(
        "INSERT INTO orders (session_id, symbol, position_type, created_at) VALUES (?, 'NIFTY', 'CALL', ?)",
        {Json(session), Json("2025-03-17T09:30:00")});
  }
  // A missing row and a null column both come back as "", so an empty result alone does not prove
  // that the row exists.
  std::string last_seen(long long id) {
    const auto row = get_db()->fetchone("SELECT last_seen_at FROM trade_sessions WHERE id = ?", {Json(id)});
    return row && (*row)["last_seen_at"].is_string() ? (*row)["last_seen_at"].get<std::string>() : "";
  }
};

// A trade history that only counts its loads. Its widget starts hidden, as a QWidget without a
// parent does, until a test calls show().
struct Visible : TradeHistoryApi {
  QWidget w;
  int loads = 0;
  QWidget* widget() override { return &w; }
  void load_trades() override { ++loads; }
};

TEST_F(TimersTest, TimerTableAndWhatActsWithoutAnEngine) {
  TradingGUI& w = open();
  struct Case {
    std::string name;
    int period;
  };
  // Periods are in milliseconds, and the loop compares by index, so the order of the table is
  // checked as well.
  const std::vector<Case> expected = {{"timer_fast", 1000},           {"timer_chart", 5000},
                                      {"timer_app_status", 500},      {"timer_connection_check", 10000},
                                      {"timer_market_status", 2000},  {"_timer_db_flush", 60000},
                                      {"_timer_candle_cleanup", 3600000}};
  // Asserted, not expected: the loop below indexes the table by the length of this list.
  ASSERT_EQ(TradingGUI::timer_table().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = TradingGUI::timer_table()[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, expected[i].name);
    // The table holds pointers to members, so the same static entry gives the timer of whichever
    // window it is applied to.
    QTimer* timer = w.*entry.field;
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), expected[i].period);
    EXPECT_TRUE(timer->isActive());
  }
  // The one-shot market check 100 ms after start-up: the open market of the fake clock.
  ASSERT_TRUE(pump_until([&] { return w._market_status == "OPEN"; }));

  // Without an engine: the status, chart and heartbeat ticks do nothing; market and connection do.
  ASSERT_TRUE(w.wait_for_workers(20000));
  // Done only after the workers have finished, because one of them could still be using the
  // engine.
  w.trading_app.reset();
  const long long id = session_row();
  // With a session set, the empty last_seen below comes from the absent engine and not from a lack
  // of a row to write to.
  state().set_session_id(id);
  const auto records = w.status_records().size();
  run(w, &TradingGUI::_update_app_status);
  run(w, &TradingGUI::_on_db_flush_tick);
  run(w, &TradingGUI::_tick_chart);
  EXPECT_EQ(w.status_records().size(), records);
  EXPECT_EQ(last_seen(id), "");
  EXPECT_EQ(w.chart_dispatches_, 0);
  // Set to the opposite value first, so that "Disconnected" can only be the work of the check.
  w._connection_status = "Connected";
  run(w, &TradingGUI::_check_connection);
  EXPECT_EQ(w._connection_status, "Disconnected");
  // 16:00 on the same Monday: the check has to turn the OPEN seen at 10:00 into CLOSED.
  clock().set(test::ist_instant(2025, 3, 17, 16, 0));
  run(w, &TradingGUI::_update_market_status);
  EXPECT_EQ(w._market_status, "CLOSED");
}

TEST_F(TimersTest, StatusRecordFromOneSnapshot) {
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(20000));
  QCoreApplication::processEvents();
  QSignalSpy pnl(&w, &TradingGUI::unrealized_pnl_updated);
  run(w, &TradingGUI::_update_app_status);
  Json r = w.status_records().back();
  EXPECT_EQ(r["fetching_history"], false);
  EXPECT_EQ(r["processing"], false);
  EXPECT_EQ(r["has_position"], false);
  EXPECT_EQ(r["order_pending"], false);
  EXPECT_FALSE(r.contains("position_type"));
  EXPECT_FALSE(r.contains("current_pnl"));
  // takeLast() reads the newest emission, so earlier ones do not matter. With no position the
  // signal still goes out, carrying 0.
  EXPECT_EQ(pnl.takeLast().at(0).toDouble(), 0.0);

  state().set_current_position(std::string("CALL"));
  state().set_current_trade_confirmed(true);
  state().set_current_pnl(1234.5);
  // The engine's Stage 2 worker would take the token before the record is made.
  w.trading_app->_tick_queue().hold(true, test::reset_key());
  // The held queue keeps this token, and that is what makes the record below report processing as
  // true.
  ASSERT_TRUE(w.trading_app->_tick_queue().try_put());
  run(w, &TradingGUI::_update_app_status);
  w.trading_app->_tick_queue().hold(false, test::reset_key());
  r = w.status_records().back();
  EXPECT_EQ(r["processing"], true);
  EXPECT_EQ(r["has_position"], true);
  EXPECT_EQ(r["trade_confirmed"], true);
  EXPECT_EQ(r["position_type"], "CALL");
  EXPECT_EQ(r["current_pnl"], 1234.5);
  EXPECT_EQ(r["market_status"], w._market_status.toStdString());
  EXPECT_EQ(pnl.takeLast().at(0).toDouble(), 1234.5);

  // The run's thread is gone while the window still thinks it runs.
  w.app_running = true;
  // The handler compares its flag with the real thread, finds none, clears the flag itself and
  // logs the mismatch.
  run(w, &TradingGUI::_update_app_status);
  EXPECT_EQ(last_status(w), "Stopped (unexpected)");
  EXPECT_FALSE(w.app_running);
  EXPECT_TRUE(logs.contains("App state inconsistency: app_running=True but thread not running"));
}

// With an engine, the status panel's Trades card is the risk manager's count
// of the day's trades (the two child orders of one entry count once), not
// whether a position is open.
TEST_F(TimersTest, TheTradesCardShowsTheEnginesCountOfTheDaysTrades) {
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(20000));
  ASSERT_TRUE(w.trading_app && w.trading_app->initialize());
  ASSERT_TRUE(w.trading_app->risk_manager());
  w.show();
  ASSERT_TRUE(w.status_panel && w.status_panel->isVisible());
  const long long session = session_row();
  // Three closed orders with two different entry keys: E-1 appears twice and counts once, E-2
  // counts once, so the card must read 2.
  for (const char* key : {"E-1", "E-1", "E-2"}) {
    get_db()->execute(
        "INSERT INTO orders (session_id, symbol, position_type, quantity, pnl, status, exited_at, entry_key) "
        "VALUES (?, 'NIFTY', 'Call', 65, 10.0, 'CLOSED', ?, ?)",
        {Json(session), Json(ist_now().strftime("%Y-%m-%dT%H:%M:%S")), Json(key)});
  }
  // The rows went straight into the database, past the risk manager, so a count it had already
  // cached would not include them.
  w.trading_app->risk_manager()->invalidate_cache();
  run(w, &TradingGUI::_tick_fast);
  // With no position open, a card that showed whether one is held could not read 2.
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(w.status_panel->card("trades_today")->value_text(), "2");
}

TEST_F(TimersTest, MarketStatusFromTheEngineAndOnFailure) {
  // Set before the window opens, so its own start-up check also finds the market closed.
  clock().set(test::ist_instant(2025, 3, 17, 16, 0));
  TradingGUI& w = open();
  run(w, &TradingGUI::_update_market_status);
  EXPECT_EQ(w._market_status, "CLOSED");
  EXPECT_EQ(w.btn_start->text(), "▶  Start (Market Closed)");
  EXPECT_EQ(w.app_status_bar->market_badge()->text(), "MKT CLOSED");
  window.reset();

  auto o = options();
  // The injected fault makes the market check fail. The handler must log it and fall back to
  // UNKNOWN, not keep an older status.
  o.fault_at = "market";
  TradingGUI& failing = open(o);
  run(failing, &TradingGUI::_update_market_status);
  EXPECT_EQ(failing._market_status, "UNKNOWN");
  EXPECT_TRUE(logs.contains("[TradingGUI._update_market_status] Failed: injected market check failure"));
}

TEST_F(TimersTest, HeartbeatAndTodaysOrderCount) {
  TradingGUI& w = open();
  const long long start_up = session_row();
  state().set_session_id(start_up);
  run(w, &TradingGUI::_on_db_flush_tick);
  // The heartbeat stores the fake clock's time as hours, minutes and seconds, then day, month and
  // two-digit year.
  EXPECT_EQ(last_seen(start_up), "10:00:00 17/03/25");
  const long long run_row = session_row();  // the row a run opens takes over
  // The heartbeat follows the session id in the shared state: after this only the new row moves to
  // 10:01:00, and the first keeps 10:00:00.
  state().set_session_id(run_row);
  clock().advance(std::chrono::seconds(60));
  run(w, &TradingGUI::_on_db_flush_tick);
  EXPECT_EQ(last_seen(run_row), "10:01:00 17/03/25");
  EXPECT_EQ(last_seen(start_up), "10:00:00 17/03/25");

  auto popup = std::make_unique<Visible>();
  Visible* history = popup.get();
  w.history_popup = std::move(popup);
  // These orders belong to the earlier session although run_row is now current. They still count,
  // because the total is taken by day: 2 here, then 3 with one order from the other session.
  order_today(start_up);
  order_today(start_up);
  run(w, &TradingGUI::_update_trade_history);
  EXPECT_EQ(w._last_trade_count, 2);
  order_today(run_row);
  run(w, &TradingGUI::_update_trade_history);
  EXPECT_EQ(w._last_trade_count, 3);
  EXPECT_EQ(history->loads, 0);  // hidden: it loads itself when shown
  history->w.show();
  // A further order makes the count change while the popup is visible, and that leads to exactly
  // one load.
  order_today(run_row);
  run(w, &TradingGUI::_update_trade_history);
  EXPECT_EQ(history->loads, 1);
}

TEST_F(TimersTest, ChartCheckFingerprint) {
  TradingGUI& w = open();
  w.timer_chart->stop();  // the test is the only tick: a slow machine would let the 5 s timer add one
  // With no derivative chosen there is nothing to fetch, so the tick dispatches nothing.
  w.daily_setting->set_derivative("");
  run(w, &TradingGUI::_update_chart_if_needed);
  EXPECT_EQ(w.chart_dispatches_, 0);

  w.daily_setting->set_derivative("NIFTY50");
  candle_store_manager().clear();
  run(w, &TradingGUI::_update_chart_if_needed);  // no data yet: a fetch each tick
  run(w, &TradingGUI::_update_chart_if_needed);
  EXPECT_EQ(w.chart_dispatches_, 2);
  EXPECT_EQ(w._last_chart_fp, "");

  // Thirty one-minute bars from 09:15 end with the bar of 09:44, which is the time the fingerprint
  // below is built from.
  candle_store_manager().create_from_dataframe("NIFTY50", test::minute_bars(test::ist_instant(2025, 3, 17, 9, 15), 30));
  run(w, &TradingGUI::_update_chart_if_needed);
  run(w, &TradingGUI::_update_chart_if_needed);  // no new bar: no second fetch
  // Two fetches without data plus one for the new bars make 3. The second tick finds the same
  // fingerprint and adds none.
  EXPECT_EQ(w.chart_dispatches_, 3);
  const long long last = std::chrono::duration_cast<std::chrono::seconds>(
                             test::ist_instant(2025, 3, 17, 9, 44).time_since_epoch())
                             .count();
  // The fingerprint starts with the last bar's time in epoch seconds, followed by the number of
  // bars, 30.
  EXPECT_EQ(w._last_chart_fp.toStdString(), std::to_string(last) + ":30:1");
  w._chart_fetch_blocked = true;
  // An empty fingerprint would normally bring a new fetch, so only the block can keep the count at
  // 3.
  w._last_chart_fp.clear();
  run(w, &TradingGUI::_update_chart_if_needed);
  EXPECT_EQ(w.chart_dispatches_, 3);
}

TEST_F(TimersTest, ChartFetchBuildsTheMapSeedsThePriceAndClearsThePendingFlag) {
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(20000));
  QSignalSpy ready(&w, &TradingGUI::_chart_data_ready);

  // No broker and no data: ends at once, the next tick tries again.
  candle_store_manager().initialize(nullptr);
  candle_store_manager().clear();
  // Set by hand because chart_fetch() is called directly here. A flag left set would show that the
  // early return skipped the clean-up.
  w._chart_update_pending = true;
  w.chart_fetch("NIFTY50", 1, std::string("fyers"));
  EXPECT_FALSE(w._chart_update_pending);
  EXPECT_EQ(ready.count(), 0);

  candle_store_manager().initialize(broker);
  // The Friday before the fake clock's Monday, so the labels below carry 14/03/25.
  broker->set_history(test::session_day(2025, 3, 14));
  // Zero stands for no price yet, the case in which the fetch fills one in from the bars.
  state().set_derivative_current_price(0.0);
  w.chart_fetch("NIFTY50", 60, std::string("fyers"));
  ASSERT_TRUE(pump_until([&] { return ready.count() == 1; }));
  Json map = Json::parse(QJsonDocument::fromVariant(ready.takeFirst().at(0)).toJson().toStdString());
  const auto bars = map["close"].size();
  // Without this check, empty columns would all have equal sizes and the loop below would pass on
  // nothing.
  ASSERT_GT(bars, 0u);
  for (const char* key : {"open", "high", "low", "volume", "timestamps", "time_labels", "datetime"})
    EXPECT_EQ(map[key].size(), bars) << key;
  EXPECT_EQ(map["time_labels"][0], "09:15:00 14/03/25");
  EXPECT_GT(state().get_position_snapshot().derivative_current_price, 0.0);
  EXPECT_TRUE(logs.contains("[ChartFetch] Seeded derivative_current_price "));

  state().set_derivative_current_price(22222.0);  // a set price is kept
  w.chart_fetch("NIFTY50", 15, std::string("fyers"));
  ASSERT_TRUE(pump_until([&] { return ready.count() == 1; }));
  map = Json::parse(QJsonDocument::fromVariant(ready.takeFirst().at(0)).toJson().toStdString());
  // At 15 minutes the label holds the time alone, while the 60-minute one above also carried the
  // date.
  EXPECT_EQ(map["time_labels"][0], "09:15:00");
  EXPECT_EQ(state().get_position_snapshot().derivative_current_price, 22222.0);

  // A fault at each step still clears the pending flag.
  for (const char* step : {"start", "fetch", "resample", "seed"}) {
    SCOPED_TRACE(step);
    // The fault is part of the options a window is opened with, so each step needs a window of its
    // own.
    window.reset();
    auto o = options();
    o.fault_at = step;
    TradingGUI& f = open(o);
    ASSERT_TRUE(f.wait_for_workers(20000));
    candle_store_manager().clear();
    f._chart_update_pending = true;
    f.chart_fetch("NIFTY50", 5, std::string("fyers"));
    EXPECT_FALSE(f._chart_update_pending);
  }
}

TEST_F(TimersTest, AnExpiredTokenBlocksChartFetchesUntilAReload) {
  cancel_logins();
  TradingGUI& w = open();
  w.timer_chart->stop();  // the test is the only tick: a slow machine would let the 5 s timer add one
  ASSERT_TRUE(w.wait_for_workers(20000));
  QSignalSpy failed(&w, &TradingGUI::_broker_failed);
  candle_store_manager().initialize(broker);
  candle_store_manager().clear();
  // The window opened with a working token. It expires only now, so the fetch itself is what
  // discovers it.
  broker->set_token_expired(true);
  w._chart_update_pending = true;
  w.chart_fetch("NIFTY50", 1, std::string("fyers"));
  EXPECT_TRUE(w._chart_fetch_blocked);
  EXPECT_FALSE(w._chart_update_pending);
  ASSERT_TRUE(pump_until([&] { return failed.count() >= 1; }));
  // The signal's second argument tells an expired token from other broker errors.
  EXPECT_EQ(failed.at(0).at(1).toBool(), true);
  EXPECT_TRUE(logs.contains("[ChartFetch] Token expired during chart fetch: "));
  const int before = w.chart_dispatches_;
  // The store is empty, which otherwise means a fetch on every tick, so an unchanged count shows
  // the block at work.
  run(w, &TradingGUI::_update_chart_if_needed);
  EXPECT_EQ(w.chart_dispatches_, before);

  broker->set_token_expired(false);
  // Reloading lifts the block before the call returns, and the next tick dispatches again: before
  // + 1.
  w._reload_broker();
  EXPECT_FALSE(w._chart_fetch_blocked);
  run(w, &TradingGUI::_update_chart_if_needed);
  EXPECT_EQ(w.chart_dispatches_, before + 1);
}

}  // namespace
}  // namespace kestrelvane
