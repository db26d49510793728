// The main window driving real runs: the engine on the trading thread over the
// fake broker, PAPER and LIVE, Start/Stop/Start, the thread's error, breach
// and token-expiry signals, the broker's failures at start-up, the live
// balance, a login during a run, exits held past a reload and a close, and a
// stress loop for ThreadSanitizer.
#include "TradingGUI.h"
#include "gui/gui_logging.h"
#include "main_window_fixture.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Utils/errors.h"
#include "backtest/gui/backtest_window.h"
#include "broker/BrokerFactory.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "db/storage_time.h"
#include "data/trade_state_manager.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include "gui/status_format.h"
#include "gui/startup_sequence.h"
#include "gui/status_panel.h"
#include "gui/thread_keeper.h"
#include "new_main.h"
#include "settings/trading_mode_setting.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/strategy_manager.h"
#include "support/backtest_run_fixture.h"
#include "trade/expected_position.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"
#include "trade/risk_manager.h"
#include "trading_thread.h"

namespace kestrelvane {
namespace {

using test::FakeBroker;

// A kept window that follows the engine: records each one it was handed.
struct Follower final : ConnectionMonitorApi {
  QWidget* widget() override { return &window; }
  void refresh() override {}
  void set_trading_app(const EngineHandle& engine) override { engines.push_back(engine.app); }
  QWidget window;
  std::vector<std::shared_ptr<TradingApp>> engines;
};

class RunControlTest : public test::MainWindowTest {
 protected:
  DailyPnLWidget* strip(TradingGUI& w) {
    return w.daily_pnl_widget ? qobject_cast<DailyPnLWidget*>(w.daily_pnl_widget->widget()) : nullptr;
  }
  // Starts a run (market open, a valid token) and waits until it trades.
  ::testing::AssertionResult start_run(TradingGUI& w) {
    w._market_status = "OPEN";
    logs.clear();
    w._start_app();
    if (!w.trading_thread) return ::testing::AssertionFailure() << "no thread";
    if (!run_ready(w)) return ::testing::AssertionFailure() << "the run never became ready";
    return ::testing::AssertionSuccess();
  }
  // Live mode stored and allowed, as the trader would set it.
  static bool store_live_mode() {
    TradingModeSetting live;
    live.load();
    live.set_mode(TradingMode::LIVE);
    live.set_allow_live_trading(true);
    return live.save();
  }
  void register_broker_failure(std::function<void()> fail) {
    BrokerFactory::register_broker(
        "fyers", [fail](TradeState*, std::shared_ptr<BrokerageSetting>) -> std::shared_ptr<BaseBroker> {
          fail();
          return nullptr;
        });
  }
};

TEST_F(RunControlTest, APaperRunShowsTicksAndEachClosedTradeOnce) {
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(10000));
  DailyPnLWidget* pnl = strip(w);
  ASSERT_NE(pnl, nullptr);
  ASSERT_TRUE(start_run(w));
  EXPECT_FALSE(w.btn_start->isEnabled());
  EXPECT_TRUE(w.btn_stop->isEnabled());
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - Trading engine running");

  // A tick of the index reaches the "Index" card through the price callback.
  const std::string index = state().derivative();
  broker->emit_tick(FakeBroker::tick_message(index, 22512.5));
  ASSERT_TRUE(pump_until([&] { return w.status_panel->card("derivative")->value_text() == _fmt(Json(22512.5)); }));

  // A manual buy and exit: one closed trade on the strip.
  const std::string ce = *state().call_option();
  broker->set_price(ce, 100.0);
  broker->set_price(*state().put_option(), 90.0);
  w.radio_manual->setChecked(true);
  w._manual_buy("Call");
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Call order placed"; }));
  ASSERT_EQ(state().current_position(), std::optional<std::string>("Call"));
  broker->set_price(ce, 104.0);
  w._manual_exit();
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Position exited"; }));
  ASSERT_TRUE(pump_until([&] { return pnl->trades() == 1; }));

  // A position left open is exited by Stop: the strip gets that one too, once.
  w._manual_buy("Put");
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Put order placed"; })) << last_status(w) << logs.all_text();
  w._stop_app();
  EXPECT_FALSE(w.btn_stop->isEnabled());
  ASSERT_TRUE(run_ended(w));
  ASSERT_TRUE(pump_until([&] { return pnl->trades() == 2; }));
  pump_until([] { return false; }, std::chrono::milliseconds(300));  // nothing more arrives
  EXPECT_EQ(pnl->trades(), 2);
  EXPECT_TRUE(w.btn_start->isEnabled());
  EXPECT_FALSE(w.btn_stop->isEnabled());
  EXPECT_EQ(last_status(w), "Stopped");
}

// An earlier run's exit filled at the broker, but the process ended before
// its rows said so: the run that starts next closes the trade, and the P&L
// strip, the status panel's count and the history agree on it at once.
TEST_F(RunControlTest, ATradeTheRestartClosesReachesTheStripAtOnce) {
  valid_token();
  const std::string symbol = "NFO:NIFTY2532022500CE";
  const long long earlier = sessions().create("LIVE");
  ASSERT_GT(earlier, 0);
  SentOrder buy;
  buy.tag = "kv000000000000000001";
  buy.symbol = symbol;
  buy.position_type = "Call";
  buy.qty = 130;
  buy.price = 99.0;
  buy.attempt = ATTEMPT_MARKET;
  buy.entry_key = "E0000000000000001";
  buy.broker_id = "E1";
  buy.sent_at = now_utc();
  buy.row = journal::open(buy, earlier, "LIVE");
  ASSERT_GT(buy.row, 0);
  SentOrder sell = buy;
  sell.tag = "kv000000000000000002";
  sell.side = "SELL";
  sell.price = 0.0;
  sell.attempt = ATTEMPT_EXIT;
  sell.parent_row = buy.row;
  sell.broker_id = "S1";
  ASSERT_GT(journal::open(sell, earlier, "LIVE"), 0);
  for (const auto& [id, side, price] : {std::tuple{"E1", "BUY", 99.0}, std::tuple{"S1", "SELL", 92.0}}) {
    broker->add_book_row(Json{{"order_id", id},        {"tradingsymbol", symbol}, {"transaction_type", side},
                              {"status", "COMPLETE"},  {"quantity", 130},         {"filled_quantity", 130},
                              {"average_price", price}});
  }

  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(10000));
  DailyPnLWidget* pnl = strip(w);
  ASSERT_NE(pnl, nullptr);
  EXPECT_EQ(pnl->trades(), 0);
  ASSERT_TRUE(start_run(w));
  ASSERT_TRUE(pump_until([&] { return pnl->trades() == 1; })) << "the strip hears the trade the restart closed";
  EXPECT_NEAR(pnl->realized(), -910.0, 1e-6);
  const auto day = orders().period_statistics("today");
  EXPECT_EQ(day.total_trades, 1);
  EXPECT_NEAR(day.total_pnl, -910.0, 1e-6);
  // The status panel's count is the risk manager's.
  const auto risk = w.trading_app->risk_manager();
  ASSERT_NE(risk, nullptr);
  EXPECT_EQ(risk->get_risk_summary()["trades_today"], 1);
  const auto stored = daily_pnl().get(storage_time::date(0));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["trades_count"], 1);
  EXPECT_NEAR((*stored)["realized_pnl"].get<double>(), -910.0, 1e-6);
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// A report of the running engine (no index price, so no market data) is
// shown in the status; the run goes on and no crash box opens.
TEST_F(RunControlTest, AReportOfTheRunningEngineIsShownAndTheRunGoesOn) {
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(10000));
  broker->set_price("NIFTY50", std::nullopt);
  w._market_status = "OPEN";
  w._start_app();
  ASSERT_TRUE(pump_until([&] { return last_status(w).find("Market data not subscribed") != std::string::npos; }))
      << last_status(w);
  EXPECT_EQ(last_status(w).rfind("⚠️ ", 0), 0u);
  EXPECT_TRUE(w.btn_stop->isEnabled());
  EXPECT_TRUE(box_titles().isEmpty());
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// "Exit Position" hands the trade the dialog showed to the trading thread: a
// dialog left open while that trade closed and another opened exits nothing,
// and the button stays disabled until the thread reports the exit's end.
TEST_F(RunControlTest, TheSidebarExitSellsOnlyTheTradeTheDialogShowed) {
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(start_run(w));
  std::optional<ExpectedPosition> shown;
  int asked = 0;
  auto f = neighbour_factories();
  f.exit_confirm = [&](QWidget*) {
    ++asked;
    return shown ? ExitConfirmation(true, *shown) : ExitConfirmation(false);
  };
  set_neighbour_factories(f);

  broker->set_price(*state().call_option(), 100.0);
  broker->set_price(*state().put_option(), 90.0);
  w.radio_manual->setChecked(true);
  w._manual_buy("Call");
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Call order placed"; }));
  const ExpectedPosition first = open_position_now();
  ASSERT_EQ(first.position, std::optional<std::string>("Call"));

  // Cancelled: nothing happens.
  w._on_sidebar_exit();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(state().current_position(), std::optional<std::string>("Call"));

  // A stale dialog: the first trade was exited and another one opened meanwhile.
  w._manual_exit();
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Position exited"; }));
  w._manual_buy("Put");
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Put order placed"; })) << last_status(w);
  shown = first;
  w._on_sidebar_exit();
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Position already closed"; })) << last_status(w);
  EXPECT_EQ(state().current_position(), std::optional<std::string>("Put"));

  // The trade on screen: exited, the button disabled until the thread says so.
  shown = open_position_now();
  w.status_panel->refresh(nullptr);
  w._on_sidebar_exit();
  EXPECT_TRUE(w.status_panel->exit_busy());
  EXPECT_FALSE(w.status_panel->exit_button()->isEnabled());
  EXPECT_FALSE(w.btn_exit->isEnabled());
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Position exited"; })) << last_status(w);
  EXPECT_FALSE(w.status_panel->exit_busy());
  EXPECT_FALSE(state().current_position().has_value());
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

TEST_F(RunControlTest, StartStopStartRunsAFreshEngineHandedToTheKeptWindows) {
  valid_token();
  TradingGUI& w = open();
  auto follower = std::make_unique<Follower>();
  Follower* kept = follower.get();
  w.connection_monitor_popup = std::move(follower);
  ASSERT_TRUE(start_run(w));
  const auto first = w.trading_app;
  TradingThread* first_thread = w.trading_thread.data();

  // Start again while running (the tray's entry): nothing happens.
  w._start_app();
  EXPECT_EQ(w.trading_thread.data(), first_thread);
  EXPECT_EQ(engines_built, 1);

  w._stop_app();
  ASSERT_TRUE(run_ended(w));
  EXPECT_TRUE(kept->engines.empty());

  ASSERT_TRUE(start_run(w));
  EXPECT_EQ(engines_built, 2);
  EXPECT_NE(w.trading_app, first);
  ASSERT_EQ(kept->engines.size(), 1u);
  EXPECT_EQ(kept->engines[0], w.trading_app);
  EXPECT_NE(w.trading_thread.data(), first_thread);
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// The backtester opened from the Tools menu, as the trader opens it: it refuses
// to run while the engine trades, the engine refuses to start while a run is
// on, and the run leaves the live trade state as the trader left it.
TEST_F(RunControlTest, ABacktestAndTheTradingEngineNeverRunAtOnce) {
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(10000));
  const auto [created, slug] = w.strategy_manager->create("Rising");
  ASSERT_TRUE(created);
  Json record = *w.strategy_manager->get(slug);
  record["engine"] = test::rising_close_strategy();
  ASSERT_TRUE(w.strategy_manager->save(slug, record));
  QAction* entry = nullptr;
  for (QAction* a : w.menuBar()->findChildren<QAction*>())
    if (a->text() == "📊 Strategy Backtester") entry = a;
  ASSERT_NE(entry, nullptr);
  entry->trigger();
  ASSERT_TRUE(w._backtest_window);
  auto* bt = qobject_cast<BacktestWindow*>(w._backtest_window->widget());
  ASSERT_NE(bt, nullptr);
  auto* s = bt->settings_sidebar;
  s->strategy_combo->setCurrentIndex(s->strategy_combo->findData(QString::fromStdString(slug)));
  s->date_from->setDate(QDate(2025, 2, 5));
  s->date_to->setDate(QDate(2025, 2, 5));
  s->execution_interval->setCurrentText("1");
  s->use_vix->setChecked(false);
  broker->set_history(test::trend_day());

  ASSERT_TRUE(start_run(w));
  bt->run_btn->click();
  ASSERT_FALSE(boxes->shown.empty());
  EXPECT_EQ(boxes->shown.back().title, "Trading Active");
  EXPECT_FALSE(bt->is_running());
  w._stop_app();
  ASSERT_TRUE(run_ended(w));

  state().set_current_position(std::string("Call"));
  state().set_current_buy_price(101.5);
  broker->hold("get_history_for_timeframe");
  bt->run_btn->click();
  ASSERT_TRUE(bt->is_running());
  ASSERT_TRUE(broker->wait_until_held("get_history_for_timeframe"));
  TradingThread* before = w.trading_thread.data();
  w._start_app();
  EXPECT_EQ(boxes->shown.back().title, "Backtest Running");
  EXPECT_EQ(boxes->shown.back().text,
            "A backtest is running in the Strategy Backtester.\n\nStop it or let it finish, then start the trading "
            "engine.");
  EXPECT_FALSE(w.app_running);
  EXPECT_EQ(w.trading_thread.data(), before);
  // Meanwhile the live position changes (an exit settled at the broker): the run must not put the old one back.
  state().set_current_position(std::string("Put"));
  broker->release("get_history_for_timeframe");
  ASSERT_TRUE(pump_until([&] { return !bt->is_running() && bt->run_btn->isEnabled(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(bt->_status_lbl->text().startsWith("✓  Done — ")) << bt->_status_lbl->text().toStdString();
  ASSERT_TRUE(bt->_result && bt->_result->total_trades > 0);
  EXPECT_EQ(state().current_position(), std::optional<std::string>("Put"));
  EXPECT_EQ(state().current_buy_price(), std::optional<double>(101.5));

  // Idle again: the engine starts.
  ASSERT_TRUE(start_run(w));
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

TEST_F(RunControlTest, ALiveRunLeavesPaperStoredWhenItEnds) {
  valid_token();
  ASSERT_TRUE(store_live_mode());
  TradingGUI& w = open();
  ASSERT_TRUE(w._is_live_mode());
  ASSERT_TRUE(start_run(w));
  w._stop_app();
  ASSERT_TRUE(pump_until([&] { return !w.app_running; }));
  TradingModeSetting stored;
  stored.load();
  EXPECT_EQ(stored.mode(), TradingMode::PAPER);
  EXPECT_FALSE(stored.allow_live_trading());
  EXPECT_FALSE(w._is_live_mode());
  EXPECT_EQ(w.mode_label->text(), "Paper");
}

// A reload while the old run's shutdown exit is held in the broker for 4 s:
// the window waits its 3 s, leaves that run to the keeper and goes on with a
// new engine; when the exit ends it has sold once and changed nothing of the
// window's new state.
TEST_F(RunControlTest, AnExitHeldPastAReloadLeavesTheWindowUsable) {
  valid_token();
  ASSERT_TRUE(store_live_mode());
  TradingGUI& w = open();
  ASSERT_TRUE(start_run(w));
  broker->set_price(*state().call_option(), 100.0);
  w.radio_manual->setChecked(true);
  w._manual_buy("Call");
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Call order placed"; })) << last_status(w);
  ASSERT_EQ(state().current_position(), std::optional<std::string>("Call"));
  const auto old_app = w.trading_app;
  QPointer<TradingThread> old_thread = w.trading_thread.data();

  broker->hold("sell_at_current");
  std::thread releaser([&] {
    if (broker->wait_until_held("sell_at_current")) std::this_thread::sleep_for(std::chrono::seconds(4));
    broker->release("sell_at_current");
  });
  w._reload_broker();
  EXPECT_TRUE(logs.contains("[_reload_broker] Trading thread did not stop in 3s — leaving it to finish its exit"));
  EXPECT_EQ(thread_keeper().count(), 1);
  EXPECT_NE(w.trading_app, old_app);
  EXPECT_EQ(w.trading_thread.data(), nullptr);
  EXPECT_FALSE(w.app_running);
  EXPECT_EQ(last_status(w), "Connecting to broker…");
  EXPECT_EQ(w.mode_label->text(), "Paper");
  const auto new_app = w.trading_app;
  const QString title = w.windowTitle();

  // The window keeps working while the old exit is held.
  EXPECT_TRUE(old_thread && old_thread->isRunning());
  ASSERT_TRUE(w.wait_for_workers(20000));
  w._update_button_states();
  EXPECT_TRUE(w.btn_start->isEnabled());

  releaser.join();
  ASSERT_TRUE(pump_until([&] { return thread_keeper().count() == 0; }));
  EXPECT_TRUE(old_thread.isNull());
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(broker->call_count("sell_at_current"), 1u);
  EXPECT_EQ(w.trading_app, new_app);
  EXPECT_EQ(w.trading_thread.data(), nullptr);
  EXPECT_FALSE(w.app_running);
  EXPECT_EQ(w.windowTitle(), title);

  // And a new run starts on the new engine.
  ASSERT_TRUE(start_run(w));
  EXPECT_EQ(w.trading_app, new_app);
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// The heartbeat follows the session row the engine opens at initialize; the
// start-up row keeps its last mark.
TEST_F(RunControlTest, TheHeartbeatMarksTheRunsSessionRowOnceTheEngineOpensIt) {
  valid_token();
  const auto last_seen = [](long long id) {
    const auto row = get_db()->fetchone("SELECT last_seen_at FROM trade_sessions WHERE id = ?", {Json(id)});
    return row && (*row)["last_seen_at"].is_string() ? (*row)["last_seen_at"].get<std::string>() : std::string();
  };
  const long long start_up = get_db()->insert("trade_sessions", Json{{"mode", "PAPER"}});
  state().set_session_id(start_up);
  TradingGUI& w = open();
  ASSERT_TRUE(start_run(w));
  const auto run_row = state_manager().get_position_snapshot().session_id;
  ASSERT_TRUE(run_row.has_value());
  ASSERT_NE(*run_row, start_up);
  const std::string before = last_seen(start_up);
  clock().advance(std::chrono::seconds(60));
  w._on_db_flush_tick();
  ASSERT_TRUE(w.wait_for_workers(20000));
  EXPECT_EQ(last_seen(*run_row), "10:01:00 17/03/25");
  EXPECT_EQ(last_seen(start_up), before);
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// Saving the active strategy reaches the running engine's rules at once;
// saving another strategy leaves them.
TEST_F(RunControlTest, SavingTheActiveStrategyDuringARunReloadsTheRunningEngine) {
  valid_token();
  TradingGUI& w = open();
  std::string alpha, beta;
  ASSERT_TRUE(alpha_active_beta_not(w, alpha, beta));
  ASSERT_TRUE(start_run(w));
  const auto engine = w.trading_app->signal_engine();
  ASSERT_TRUE(engine);
  const auto save_confidence = [&](const std::string& slug, double value) {
    auto record = w.strategy_manager->get(slug);
    ASSERT_TRUE(record.has_value());
    (*record)["engine"]["min_confidence"] = value;
    ASSERT_TRUE(w.strategy_manager->save(slug, *record));
    w._on_strategy_saved(QString::fromStdString(slug));
  };
  save_confidence(alpha, 0.85);
  EXPECT_DOUBLE_EQ(engine->min_confidence(), 0.85);
  EXPECT_TRUE(logs.contains("[TradingApp.reload_signal_engine] Engine reloaded from strategy '" + alpha + "'"));
  save_confidence(beta, 0.3);
  EXPECT_DOUBLE_EQ(engine->min_confidence(), 0.85);
  EXPECT_EQ(w.trading_app->signal_engine(), engine);
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// Closing the window while the run's exit is held 6 s in the broker: the window
// closes after its 5 s wait and the process, as the program ends it, waits for
// that exit. Run in a child process, which reports by its exit code.
TEST_F(RunControlTest, ClosingDuringASlowExitEndsTheProcessOnlyAfterTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [this]() -> int {
    valid_token();
    if (!store_live_mode()) return 9;
    TradingGUI& w = open();
    if (!start_run(w)) return 10;
    broker->set_price(*state().call_option(), 100.0);
    w.radio_manual->setChecked(true);
    w._manual_buy("Call");
    if (!pump_until([&] { return last_status(w) == "Call order placed"; })) return 11;
    broker->hold("sell_at_current");
    std::atomic<bool> released{false};
    std::thread releaser([&] {
      if (broker->wait_until_held("sell_at_current")) std::this_thread::sleep_for(std::chrono::seconds(6));
      released.store(true);
      broker->release("sell_at_current");
    });
    w.close();
    const bool closed_while_held = !released.load() && thread_keeper().count() == 1 &&
                                   logs.contains("[TradingGUI.closeEvent] Trading thread did not stop gracefully");
    default_startup_services().after_event_loop();  // what the program does once its event loop has ended
    const bool sold_before_the_end = released.load() && thread_keeper().count() == 0 &&
                                     !state().current_position().has_value() &&
                                     broker->call_count("sell_at_current") == 1;
    releaser.join();
    if (!closed_while_held) return 12;
    return sold_before_the_end ? 0 : 13;
  };
  EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}

// The window is closed with a LIVE position whose shutdown sell the broker
// rejects: before the program ends a box says which position is still open
// at the broker, though the window no longer hears the run.
TEST_F(RunControlTest, ClosingWithAnExitTheBrokerRefusesShowsWhichPositionStaysOpen) {
  valid_token();
  ASSERT_TRUE(store_live_mode());
  TradingGUI& w = open();
  ASSERT_TRUE(start_run(w));
  const std::string symbol = *state().call_option();
  broker->set_price(symbol, 100.0);
  w.radio_manual->setChecked(true);
  w._manual_buy("Call");
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "Call order placed"; })) << last_status(w);
  const long long held = state().positions_hold();
  broker->set_default_outcome(test::OrderOutcome::Reject);
  w.close();
  ASSERT_EQ(box_titles().count("Position still open"), 1) << box_titles().join(", ").toStdString();
  EXPECT_EQ(boxes->shown.back().text.toStdString(),
            "The position was NOT closed at shutdown: Call " + symbol + " x" + std::to_string(held) +
                " is still open at the broker. Close it there, or start trading again to manage it.");
}

TEST_F(RunControlTest, TheThreadsErrorAndBreachReachTheWindow) {
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(start_run(w));
  emit w.trading_thread->risk_breach("Daily loss limit reached");
  ASSERT_TRUE(pump_until([&] { return w.windowTitle().endsWith("Daily loss limit reached"); }));
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - ⚠️ Risk limit breached: Daily loss limit reached");
  w._stop_app();
  ASSERT_TRUE(run_ended(w));

  // A run whose engine fails while it is assembled: "Engine Error", then "Critical Error".
  register_broker_failure([] { throw std::runtime_error("boom"); });
  w._market_status = "OPEN";
  w._start_app();
  ASSERT_TRUE(pump_until([&] { return box_titles().contains("Engine Error"); }));
  ASSERT_TRUE(pump_until([&] { return !w.app_running; }));
  EXPECT_EQ(box_titles(), (QStringList{"Engine Error", "Critical Error"}));
  EXPECT_TRUE(boxes->shown[0].text.startsWith("Trading engine crashed:\nTradingThread crashed: ")) <<
      boxes->shown[0].text.toStdString();
  EXPECT_TRUE(boxes->shown[0].text.contains("boom"));
  EXPECT_TRUE(w.btn_start->isEnabled());
}

TEST_F(RunControlTest, ATokenExpiredAtStartUpAndInTheRunOpensOneLoginEach) {
  cancel_logins();
  register_broker_failure([] { throw TokenExpiredError("Token expired or invalid", 403); });
  TradingGUI& w = open();
  ASSERT_TRUE(pump_until([&] { return login_reasons.size() == 1; }));
  EXPECT_EQ(login_reasons[0], "Your broker token has expired. Please login to continue.");
  bool asked_to_login = false;
  for (const auto& r : w.status_records()) asked_to_login |= r.value("status", "") == "⚠️ Token expired — please login";
  EXPECT_TRUE(asked_to_login);
  EXPECT_EQ(last_status(w), "⚠️ Token expired — login required to resume");

  // The run meets an expiry once assembled: the notice goes out and the popup shows the thread's message.
  BrokerFactory::register_broker("fyers", [b = broker](TradeState*, std::shared_ptr<BrokerageSetting>)
                                              -> std::shared_ptr<BaseBroker> { return b; });
  valid_token();
  ASSERT_TRUE(start_run(w));
  broker->set_token_expired(true);
  const std::string index = state().derivative();
  double price = 22500.0;
  ASSERT_TRUE(pump_until([&] {
    broker->emit_tick(FakeBroker::tick_message(index, price += 1.0));
    return login_reasons.size() == 2;
  })) << logs.all_text();
  EXPECT_TRUE(login_reasons[1].startsWith("Token expired or invalid — re-authentication required."))
      << login_reasons[1].toStdString();
  // The cancelled login says so again; the run's own end ("Stopped") may come before or after it.
  int login_needed = 0;
  for (const auto& r : w.status_records())
    login_needed += r.value("status", "") == "⚠️ Token expired — login required to resume";
  EXPECT_EQ(login_needed, 2);
  ASSERT_TRUE(pump_until([&] { return !w.app_running; }));
  ASSERT_TRUE(pump_until([&] {
    for (const auto& text : telegram.texts())
      if (text.find("TOKEN EXPIRED") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(pump_until([&] { return w.trading_thread && !w.trading_thread->isRunning(); }));
}

TEST_F(RunControlTest, TheLiveBalanceIsShownOnlyWhenItIsPositive) {
  ASSERT_TRUE(store_live_mode());
  broker->set_balance(0.0);
  TradingGUI& w = open();
  const double before = state().account_balance();
  ASSERT_TRUE(pump_until([&] { return logs.contains("Broker returned invalid balance"); }));
  ASSERT_TRUE(w.wait_for_workers(10000));
  EXPECT_DOUBLE_EQ(state().account_balance(), before);

  window.reset();
  broker->set_balance(250000.5);
  TradingGUI& again = open();
  ASSERT_TRUE(pump_until([&] { return again.windowTitle() == "Kestrelvane - Account balance: ₹250,000.50"; }));
  EXPECT_DOUBLE_EQ(state().account_balance(), 250000.5);
}

TEST_F(RunControlTest, CancellingTheLoginDuringARunStopsItAndBuildsAFreshEngine) {
  valid_token();
  cancel_logins();
  TradingGUI& w = open();
  ASSERT_TRUE(start_run(w));
  const auto first = w.trading_app;
  w._open_login();
  EXPECT_EQ(login_reasons.size(), 1);
  EXPECT_FALSE(w.app_running);
  EXPECT_EQ(w.trading_thread, nullptr);
  EXPECT_EQ(engines_built, 2);
  EXPECT_NE(w.trading_app, first);
  EXPECT_TRUE(first->cleanup_done());
  EXPECT_EQ(last_status(w), "Connecting to broker…");
  EXPECT_TRUE(w.btn_start->isEnabled());
  ASSERT_TRUE(pump_until([&] { return last_status(w) == "App initialized"; }));
  ASSERT_TRUE(start_run(w));  // the fresh engine runs
  w._stop_app();
  ASSERT_TRUE(run_ended(w));
}

// Start/Stop rounds with index ticks flowing from another thread and a manual
// exit racing the engine's own exit at Stop.
TEST_F(RunControlTest, StartStopWithTicksAndARacingExitStress) {
  valid_token();
  TradingGUI& w = open();
  w.radio_manual->setChecked(true);
  std::atomic<bool> ticking{true};
  std::atomic<double> price{22500.0};
  std::thread ticks([&] {
    while (ticking.load()) {
      const std::string index = "NIFTY50";
      price.store(price.load() + 0.05);
      broker->emit_tick(FakeBroker::tick_message(index, price.load()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 4 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(start_run(w));
    broker->set_price(*state().call_option(), 100.0);
    w._manual_buy("Call");
    ASSERT_TRUE(pump_until([&] { return last_status(w) == "Call order placed"; }));
    w._manual_exit();  // on its worker, while Stop sends the thread into its own exit
    w._stop_app();
    ASSERT_TRUE(run_ended(w));
    ASSERT_TRUE(w.wait_for_workers(20000));
    EXPECT_FALSE(state().current_position().has_value());
  }
  ticking.store(false);
  ticks.join();
}

}  // namespace
}  // namespace kestrelvane
