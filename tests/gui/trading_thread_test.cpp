// TradingThread: a PAPER run and its shutdown sequence, a token expiring
// during assembly, the shutdown exit of an open position, stopping (twice, not
// running, in time, held in a broker call), the risk-breach relay, the shared
// state, cleanup and the scope guard. Real engine on FakeBroker, real SQLite,
// Telegram on 127.0.0.1.
#include "gui/gui_logging.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Utils/errors.h"
#include "broker/BrokerFactory.h"
#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/fakes/zerodha/fake_kite_feed.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "data/trade_state_manager.h"
#include "db/config_crud.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "support/singletons.h"
#include "support/trading_app_test.h"
#include "settings/profit_stoploss_setting.h"
#include "strategy/strategy_manager.h"
#include "Utils/OptionUtils.h"
#include "gui/popups/trade_dialogs.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"
#include "trading_thread.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::FakeBroker;

// Every signal of one thread, in the order it reached the GUI thread.
class Recorder : public QObject {
 public:
  explicit Recorder(TradingThread* t) {
    connect(t, &TradingThread::run_started, this, [this] { events.push_back("run_started"); });
    connect(t, &TradingThread::initialized, this, [this] { events.push_back("initialized"); });
    connect(t, &TradingThread::run_finished, this, [this] { events.push_back("run_finished"); });
    connect(t, &TradingThread::error_occurred, this, [this](const QString& m) {
      events.push_back("error");
      errors.push_back(m.toStdString());
    });
    connect(t, &TradingThread::token_expired, this, [this](const QString& m) {
      events.push_back("token_expired");
      tokens.push_back(m.toStdString());
    });
    connect(t, &TradingThread::position_closed, this, [this](const QString& p, double pnl) {
      events.push_back("position_closed");
      closed.emplace_back(p.toStdString(), pnl);
    });
    connect(t, &TradingThread::risk_breach, this, [this](const QString& r) { breaches.push_back(r.toStdString()); });
    connect(t, &TradingThread::status_update, this, [this](const QString& s) { statuses.push_back(s.toStdString()); });
    connect(t, &TradingThread::stop_progress, this, [this](int p) { progress.push_back(p); });
  }

  int count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  bool has(const std::string& event) const { return count(event) > 0; }
  bool has_status(const std::string& text) const {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
  }
  // Whether `wanted` appear in this order among the statuses.
  bool statuses_in_order(const std::vector<std::string>& wanted) const {
    auto at = statuses.begin();
    for (const auto& w : wanted) {
      at = std::find(at, statuses.end(), w);
      if (at == statuses.end()) return false;
      ++at;
    }
    return true;
  }

  std::vector<std::string> events, errors, tokens, breaches, statuses;
  std::vector<std::pair<std::string, double>> closed;
  std::vector<int> progress;
};

class TradingThreadTest : public test::TradingAppTest {
 protected:
  void TearDown() override {
    if (thread) {
      if (auto engine = thread->trading_app()) engine->stop();
      thread->wait();
      thread.reset();
    }
    engine.reset();
    test::TradingAppTest::TearDown();
  }

  TradingThread& make_thread(std::shared_ptr<TradingApp> app, int stop_timeout_ms = 60000, int force_wait_ms = 2000) {
    engine = std::move(app);
    thread = std::make_unique<TradingThread>(engine, nullptr, stop_timeout_ms, force_wait_ms);
    recorder = std::make_unique<Recorder>(thread.get());
    return *thread;
  }

  // Runs the GUI thread's events until `done` (generous real-time bound).
  template <typename F>
  static bool pump_until(F&& done, std::chrono::milliseconds bound = 20s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > bound.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static void pump_for(std::chrono::milliseconds span) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < span.count()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(2ms);
    }
  }
  bool run_finished() { return pump_until([&] { return recorder->has("run_finished"); }); }

  // The active strategy buys a call while the index closes above 22550; the
  // broker's history closes at 22500.
  void store_column_strategy() {
    StrategyManager strategies;
    ASSERT_TRUE(strategies.save("day", Json::parse(R"({"name": "Day", "timeframe": "1m", "engine": {
      "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
        {"lhs": {"type": "column", "column": "close"}, "op": ">", "rhs": {"type": "scalar", "value": 22550}, "weight": 1}]},
      "EXIT_CALL": {"logic": "AND", "enabled": true, "rules": [
        {"lhs": {"type": "column", "column": "close"}, "op": "<", "rhs": {"type": "scalar", "value": 22000}, "weight": 1}]}
    }})")));
    ASSERT_TRUE(strategies.activate("day"));
    broker->set_history(test::flat_index_bars(45, 22500.0));
  }
  void stop_during_a_live_entry();
  // The run started and set up, and a LIVE call bought at 100: its contract.
  std::string run_holding_a_call(TradingThread& t) {
    t.start();
    EXPECT_TRUE(pump_until([&] { return recorder->has("initialized") && state().call_option().has_value(); }));
    const std::string symbol = state().call_option().value_or("");
    broker->set_price(symbol, 100.0);
    EXPECT_TRUE(engine->executor()->buy_option("Call"));
    return symbol;
  }

  std::shared_ptr<TradingApp> engine;
  std::optional<long long> session_id;  // the trade_sessions row the engine opened
  std::unique_ptr<TradingThread> thread;
  std::unique_ptr<Recorder> recorder;
};

TEST_F(TradingThreadTest, APaperRunReportsEachStepAndEndsWithTheShutdownSequence) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized"); }));
  EXPECT_TRUE(t.isRunning());
  t.request_stop();
  EXPECT_TRUE(t.is_stopping());
  ASSERT_TRUE(run_finished());
  ASSERT_TRUE(t.wait_for_finished(10000));

  EXPECT_EQ(recorder->events.front(), "run_started");
  EXPECT_EQ(recorder->events.back(), "run_finished");
  EXPECT_EQ(recorder->count("run_finished"), 1);
  EXPECT_FALSE(recorder->has("error"));
  EXPECT_FALSE(recorder->has("position_closed"));
  EXPECT_TRUE(recorder->statuses_in_order({"Trading thread started", "Disconnecting from WebSocket...",
                                           "Daily P&L: ₹0.00 | Trades: 0", "Cleaning up resources...",
                                           "Resetting state manager...", "Shutdown complete",
                                           "Trading thread finished"}));
  EXPECT_EQ(recorder->statuses.back(), "Trading thread finished");
  EXPECT_TRUE(recorder->has_status("Stop requested"));
  EXPECT_TRUE(recorder->has_status("Initiating graceful shutdown..."));
  EXPECT_FALSE(recorder->has_status("Multi-Timeframe Filter enabled"));
  EXPECT_EQ(recorder->progress, (std::vector<int>{30, 60, 80, 100}));

  EXPECT_TRUE(engine->cleanup_done());
  EXPECT_TRUE(pump_until([&] { return engine->running_threads() == 0; }));
  ASSERT_TRUE(telegram.wait_for_texts(2));
  const auto texts = telegram.texts();
  EXPECT_NE(texts.front().find("STOP REQUESTED"), std::string::npos) << texts.front();
  EXPECT_NE(texts.back().find("BOT SHUTDOWN"), std::string::npos) << texts.back();
  EXPECT_TRUE(logs.contains("Graceful shutdown completed"));
  EXPECT_TRUE(logs.contains("Risk summary at shutdown: "));
}

// What the running engine reports (here: no index price, so no market data)
// reaches the window as a notice; the run goes on.
TEST_F(TradingThreadTest, TheRunningEnginesReportsReachTheWindowWithoutEndingTheRun) {
  broker->set_price("NIFTY50", std::nullopt);
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  std::vector<std::string> notices;
  QObject::connect(&t, &TradingThread::engine_notice, [&](const QString& m) { notices.push_back(m.toStdString()); });
  t.start();
  ASSERT_TRUE(pump_until([&] { return !notices.empty(); }));
  EXPECT_NE(notices.front().find("Market data not subscribed"), std::string::npos);
  EXPECT_TRUE(t.isRunning());
  EXPECT_FALSE(recorder->has("error"));
  t.stop();
  ASSERT_TRUE(run_finished());
}

TEST_F(TradingThreadTest, TheMultiTimeframeSwitchIsReadFromTheTradeStateAtTheStart) {
  state().set_use_mtf_filter(true);
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized"); }));
  EXPECT_TRUE(t.mtf_enabled());
  t.stop();
  ASSERT_TRUE(run_finished());
  EXPECT_TRUE(recorder->statuses_in_order({"Trading thread started", "Multi-Timeframe Filter enabled"}));
}

TEST_F(TradingThreadTest, ATokenExpiringDuringAssemblyIsReportedAndTheShutdownStillRuns) {
  BrokerFactory::register_broker("fyers", [](TradeState*, std::shared_ptr<BrokerageSetting>) -> std::shared_ptr<BaseBroker> {
    throw TokenExpiredError("Token expired or invalid", 403);
  });
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(run_finished());

  EXPECT_FALSE(recorder->has("initialized"));
  ASSERT_EQ(recorder->tokens.size(), 1u);
  EXPECT_EQ(recorder->tokens[0],
            "Token expired or invalid — re-authentication required. Details: Token expired or invalid (code: 403)");
  EXPECT_FALSE(recorder->has("error"));
  EXPECT_TRUE(recorder->statuses_in_order({"Trading thread started", "Trading stopped: Token expired — please re-login",
                                           "Disconnecting from WebSocket...", "Shutdown complete",
                                           "Trading thread finished"}));
  EXPECT_EQ(recorder->progress, (std::vector<int>{30, 60, 80, 100}));
  EXPECT_EQ(recorder->events.back(), "run_finished");
  EXPECT_EQ(recorder->count("run_finished"), 1);
}

TEST_F(TradingThreadTest, StopWithAnOpenCallExitsItAndTheShutdownNoticeShowsNoOpenPnl) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && state().call_option().has_value(); }));
  const std::string symbol = *state().call_option();
  broker->set_price(symbol, 100.0);
  session_id = state().session_id();
  ASSERT_TRUE(session_id.has_value());
  ASSERT_TRUE(engine->executor()->buy_option("Call"));
  ASSERT_EQ(state().current_position(), std::optional<std::string>("Call"));
  const double bought = state().current_buy_price().value_or(0.0);
  const long long held = state().positions_hold();
  ASSERT_GT(held, 0);
  state().set_current_price(bought + 4.0);
  state().set_current_pnl(4.0 * static_cast<double>(held));

  t.request_stop();
  ASSERT_TRUE(run_finished());

  ASSERT_EQ(recorder->closed.size(), 1u);
  EXPECT_EQ(recorder->closed[0].first, "Call");
  EXPECT_NEAR(recorder->closed[0].second, 4.0 * static_cast<double>(held), 1e-6);
  EXPECT_TRUE(recorder->statuses_in_order({"Exiting position: Call", "Disconnecting from WebSocket..."}));
  EXPECT_TRUE(logs.contains("Exiting position during shutdown: Call"));
  const auto rows = orders().list_for_session(*session_id);
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    EXPECT_EQ(row["symbol"], symbol);
    EXPECT_EQ(row["status"], "CLOSED");
    EXPECT_EQ(row["reason_to_exit"], "Manual stop - app exit");
  }
  ASSERT_TRUE(telegram.wait_for_texts(4));  // entry, stop, exit, shutdown
  EXPECT_NE(telegram.texts().back().find("Final P&L: ₹0.00"), std::string::npos) << telegram.texts().back();
  EXPECT_FALSE(state().current_position().has_value());
}

// Stop with a LIVE position whose shutdown sell the broker rejects: before the
// run ends the user is told plainly which position is still open at the
// broker (status line, the window's signal, Telegram), and the log says so at
// ERROR.
TEST_F(TradingThreadTest, AFailedShutdownExitTellsWhichPositionIsStillOpenAtTheBroker) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::LIVE)));
  std::vector<std::string> left_open;
  QObject::connect(&t, &TradingThread::position_left_open, recorder.get(),
                   [&](const QString& m) { left_open.push_back(m.toStdString()); });
  const std::string symbol = run_holding_a_call(t);
  const long long held = state().positions_hold();
  ASSERT_GT(held, 0);
  broker->set_default_outcome(test::OrderOutcome::Reject);

  t.request_stop();
  ASSERT_TRUE(run_finished());

  EXPECT_TRUE(recorder->closed.empty());
  const std::string told = "The position was NOT closed at shutdown: Call " + symbol + " x" + std::to_string(held) +
                           " is still open at the broker. Close it there, or start trading again to manage it.";
  ASSERT_EQ(left_open.size(), 1u);
  EXPECT_EQ(left_open[0], told);
  EXPECT_TRUE(recorder->statuses_in_order({"Exiting position: Call", told, "Disconnecting from WebSocket..."}));
  EXPECT_EQ(t.get_shared_state(QStringLiteral("position_left_open")).toString().toStdString(), told);
  const auto errors = logs.messages(LogLevel::Error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), told), errors.end()) << "logged at ERROR";
  ASSERT_TRUE(pump_until([&] {
    const auto texts = telegram.texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& x) { return x.find(told) != x.npos; });
  }));
}

// Stop while the database refuses writes: the shutdown's sell goes out, and
// the rows it could not write are told before the run ends (the window's
// signal and box, the status line, ERROR in the log, Telegram), naming the
// orders, since they leave with the process.
TEST_F(TradingThreadTest, AShutdownTellsWhichOrderRowsTheDatabaseDidNotTake) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::LIVE)));
  std::vector<std::string> not_written;
  QObject::connect(&t, &TradingThread::rows_not_written, recorder.get(),
                   [&](const QString& m) { not_written.push_back(m.toStdString()); });
  const std::string symbol = run_holding_a_call(t);
  const long long held = state().positions_hold();
  ASSERT_GT(held, 0);
  refuse_writes(true, test::reset_key());

  t.request_stop();
  ASSERT_TRUE(run_finished());
  refuse_writes(false, test::reset_key());

  EXPECT_EQ(recorder->closed.size(), 1u) << "the sell went out all the same";
  ASSERT_EQ(not_written.size(), 1u);
  const std::string& told = not_written[0];
  EXPECT_EQ(told.rfind("The order rows of ", 0), 0u) << told;
  EXPECT_NE(told.find("SELL " + symbol + " x" + std::to_string(held) + " (order "), std::string::npos) << told;
  EXPECT_NE(told.find("The next start settles them from the broker's order book."), std::string::npos) << told;
  EXPECT_EQ(t.get_shared_state(QStringLiteral("rows_not_written")).toString().toStdString(), told);
  EXPECT_TRUE(recorder->has_status(told));
  EXPECT_TRUE(logs.contains("[TradingApp.cleanup] " + told));
  ASSERT_TRUE(pump_until([&] {
    const auto texts = telegram.texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& x) { return x.find(told) != x.npos; });
  }));
}

// A LIVE entry held in its first wait for a fill; the order fills meanwhile
// and Stop arrives. The shutdown waits for the entry, which places nothing
// more and records the filled order, then sells it.
void TradingThreadTest::stop_during_a_live_entry() {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::LIVE)));
  broker->script_orders({test::OrderOutcome::Open});
  sleeper->gate("fill");
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && state().call_option().has_value(); }));
  session_id = state().session_id();
  const std::string symbol = *state().call_option();
  broker->set_price(symbol, 100.0);
  std::atomic<bool> entered{false};
  std::thread entry([&, executor = engine->executor()] { entered = executor->buy_option("Call"); });
  ASSERT_TRUE(sleeper->wait_until_held("fill"));
  const auto placed = broker->placed_orders();
  ASSERT_FALSE(placed.empty());
  broker->set_order_status(placed.back().order_id, 2);
  t.request_stop();
  ASSERT_TRUE(run_finished());
  entry.join();
  sleeper->release("fill");

  EXPECT_TRUE(entered.load());
  EXPECT_EQ(broker->call_count("place_order"), 1u) << "no second attempt after the stop";
  EXPECT_EQ(broker->call_count("sell_at_current"), 1u);
  ASSERT_EQ(recorder->closed.size(), 1u);
  EXPECT_EQ(recorder->closed[0].first, "Call");
  // The entry's row, and the journal row of the sell that closed it.
  const auto rows = orders().list_for_session(*session_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "CLOSED");
  EXPECT_EQ(rows[0]["reason_to_exit"], "Manual stop - app exit");
  EXPECT_EQ(rows[1]["side"], "SELL");
  EXPECT_EQ(rows[1]["status"], "CONFIRMED");
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(recorder->events.back(), "run_finished");
}

// The trade as the exit dialog would show it now.
ExpectedPosition shown_trade() {
  return open_position_now();
}

// Sell orders one exit of the open trade sends: one per child of each record.
std::size_t children_of_open_trade() {
  std::size_t n = 0;
  for (const auto& r : state_manager().get_state().orders())
    n += OptionUtils::split_order_quantities(state_manager().get_state().derivative(), r.qty).size();
  return n;
}

TEST_F(TradingThreadTest, AManualExitRunsOnceAtATimeAndOnlyForTheTradeShown) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::LIVE)));
  std::vector<std::pair<bool, std::string>> outcomes;
  QObject::connect(&t, &TradingThread::manual_exit_finished, recorder.get(),
                   [&](bool ok, const QString& text) { outcomes.emplace_back(ok, text.toStdString()); });
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && state().call_option().has_value(); }));
  const std::string symbol = *state().call_option();
  broker->set_price(symbol, 100.0);
  ASSERT_TRUE(engine->executor()->buy_option("Call"));
  const std::size_t children = children_of_open_trade();
  ASSERT_GT(children, 0u);
  const ExpectedPosition first = shown_trade();

  // Two confirmations in a row: the second arrives while the first is selling.
  broker->hold("sell_at_current");
  EXPECT_TRUE(t.request_manual_exit(first));
  ASSERT_TRUE(broker->wait_until_held("sell_at_current"));
  EXPECT_TRUE(t.manual_exit_running());
  EXPECT_FALSE(t.request_manual_exit(first));
  EXPECT_TRUE(logs.contains("[ManualExit] Exit already in progress"));
  broker->release("sell_at_current");
  ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1 && !t.manual_exit_running(); }));
  EXPECT_EQ(outcomes[0], std::make_pair(true, std::string("Position exited")));
  EXPECT_TRUE(recorder->has_status("Exit already in progress"));
  EXPECT_EQ(broker->call_count("sell_at_current"), children);
  EXPECT_FALSE(state().current_position().has_value());
  ASSERT_EQ(recorder->closed.size(), 1u);

  // The same confirmation again, after another trade opened: nothing is sold.
  broker->set_price(symbol, 104.0);
  ASSERT_TRUE(engine->executor()->buy_option("Call"));
  EXPECT_TRUE(t.request_manual_exit(first));
  ASSERT_TRUE(pump_until([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes[1], std::make_pair(false, std::string("Position already closed")));
  EXPECT_TRUE(recorder->has_status("Position already closed"));
  EXPECT_EQ(broker->call_count("sell_at_current"), children);
  EXPECT_EQ(state().current_position(), std::optional<std::string>("Call"));
  t.request_stop();
  ASSERT_TRUE(run_finished());
}

// A stop moved up to the option's price by the dialog: the engine's next check exits.
TEST_F(TradingThreadTest, AStopMovedToThePriceExitsAtTheEnginesNextCheck) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && state().call_option().has_value(); }));
  session_id = state().session_id();
  broker->set_price(*state().call_option(), 100.0);
  ASSERT_TRUE(engine->executor()->buy_option("Call"));
  const double bought = state().current_buy_price().value_or(0.0);
  state().set_current_trade_confirmed(true);
  state().set_current_price(bought * 0.97);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  ASSERT_EQ(state().current_position(), std::optional<std::string>("Call")) << "the old stop is below the price";

  ModifySLDialog dialog;
  dialog.input()->setText("2");
  dialog._on_apply();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_FALSE(state().current_position().has_value());
  for (const auto& row : orders().list_for_session(*session_id)) {
    EXPECT_EQ(row["reason_to_exit"], "Call exit: Option price below stop loss.");
  }
  t.request_stop();
  ASSERT_TRUE(run_finished());
}

TEST_F(TradingThreadTest, AStopDuringALiveEntryWaitsForItAndSellsWhatItBought) { stop_during_a_live_entry(); }

TEST_F(TradingThreadTest, StopDuringALiveEntryStress) {
  for (int round = 0; round < 4 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    stop_during_a_live_entry();
    thread.reset();
    engine.reset();
    broker->clear_calls();
  }
}

// A whole PAPER day through the feed: entry on a column rule, confirmation,
// trailing, the target, a re-entry that waits for its bar, and Stop.
TEST_F(TradingThreadTest, APaperDayEntersTrailsTakesTheTargetWaitsToReEnterAndStops) {
  ProfitStoplossSetting pnl;
  pnl.load();
  pnl.set_profit_type("TRAILING");
  pnl.set_tp_percentage(15);
  pnl.set_stoploss_percentage(7);
  pnl.set_trailing_activation_pct(10);
  pnl.set_trailing_sl_at_activation(5);
  pnl.set_profit_step(2);
  pnl.set_max_profit(30);
  ASSERT_TRUE(pnl.save());
  store_column_strategy();

  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && broker->feed_ready() && state().call_option(); }));
  session_id = state().session_id();
  const std::string index = state().derivative();
  const std::string ce = *state().call_option();
  auto index_tick = [&](double price) { broker->emit_tick(FakeBroker::tick_message(index, price)); };
  auto ce_tick = [&](double bid, double ask) {
    broker->emit_tick(Json{{"symbol", ce}, {"ltp", (bid + ask) / 2}, {"bid", bid}, {"ask", ask}});
  };
  auto rows = [&] { return orders().list_for_session(*session_id); };

  // Sends `tick` until `done` holds (a heavy evaluation finishing in between
  // may store its own result before the next pass's gate runs again).
  auto drive = [&](auto&& tick, auto&& done) {
    return pump_until([&] {
      if (done()) return true;
      tick();
      pump_for(30ms);
      return done();
    });
  };

  // The first pass fetches the history and evaluates: no signal yet.
  ASSERT_TRUE(drive([&] { index_tick(22500.0); }, [&] { return logs.contains("📊 Dynamic signal: "); }));
  broker->set_price(ce, 100.0);
  ce_tick(99.9, 100.0);
  EXPECT_FALSE(state().current_position().has_value());

  auto holding_call = [&] { return state().current_position() == std::optional<std::string>("Call"); };

  // The close crosses the rule between bar closes: the per-tick gate enters.
  ASSERT_TRUE(drive([&] { index_tick(22600.0); }, holding_call));
  ASSERT_EQ(rows().size(), 1u);
  // A paper order is confirmed by the next pass of the position check, which
  // may already have run.
  EXPECT_TRUE(rows()[0]["status"] == "PENDING" || rows()[0]["status"] == "OPEN") << rows()[0]["status"];
  ASSERT_TRUE(drive(
      [&] {
        clock().advance(1s);
        ce_tick(100.0, 100.1);
      },
      [&] { return rows()[0]["status"] == "OPEN"; }));
  const double bought = *state().current_buy_price();

  // Trailing: activation raises the stop, and the row follows.
  ce_tick(bought * 1.11, bought * 1.11 + 0.1);
  ASSERT_TRUE(pump_until([&] { return state().trailing_activated(); }));
  const double stop = *state().stop_loss();
  EXPECT_GT(stop, bought);
  ASSERT_TRUE(pump_until([&] { return rows()[0]["stop_loss"] == stop; }));

  // The target of the pass's snapshot is hit. The price stays there, as a
  // live feed goes on sending it.
  const double target = *state().tp_point();
  ASSERT_TRUE(drive([&] { ce_tick(target + 0.5, target + 0.6); }, [&] { return rows()[0]["status"] == "CLOSED"; }));
  EXPECT_EQ(rows()[0]["reason_to_exit"], "Call exit: Target profit hit.");
  EXPECT_GT(rows()[0]["pnl"].get<double>(), 0.0);

  // The same direction again: blocked until a bar has closed since the exit.
  // The price comes back first, so the guard's price filter lets it by.
  ce_tick(101.9, 102.0);
  ASSERT_TRUE(drive([&] { ce_tick(101.9, 102.0); },
                    [&] { return logs.contains("[ReEntry] Waiting for candles — bars elapsed: -1, required: 1"); }));
  EXPECT_FALSE(state().current_position().has_value());
  for (int minute = 1; minute <= 2; ++minute) {
    clock().set(test::ist_instant(2025, 3, 17, 10, minute, 1));
    index_tick(22600.0 + minute);
    ASSERT_TRUE(pump_until([&] { return engine->reentry_guard().record().exit_bars >= minute - 1 || holding_call(); }));
  }
  ASSERT_TRUE(drive([&] { index_tick(22603.0); }, holding_call));
  ASSERT_EQ(rows().size(), 2u);
  // Counted by the trading thread just after the position shows.
  EXPECT_TRUE(pump_until([&] { return engine->reentry_guard().reentry_count_today() >= 1; }));
  EXPECT_EQ(engine->reentry_guard().reentry_count_today(), 1);

  // Stop exits the second position.
  t.request_stop();
  ASSERT_TRUE(run_finished());
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1]["status"], "CLOSED");
  EXPECT_EQ(rows()[1]["reason_to_exit"], "Manual stop - app exit");
  EXPECT_EQ(recorder->closed.size(), 1u);

  ASSERT_TRUE(telegram.wait_for_texts(6));
  std::vector<std::string> kinds;
  for (const auto& text : telegram.texts()) {
    for (const char* kind : {"*ENTRY*", "*EXIT*", "*STOP REQUESTED*", "*BOT SHUTDOWN*"}) {
      if (text.find(kind) != std::string::npos) kinds.push_back(kind);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"*ENTRY*", "*EXIT*", "*ENTRY*", "*STOP REQUESTED*", "*EXIT*",
                                             "*BOT SHUTDOWN*"}));
  const Json session = sessions().get(*session_id);
  EXPECT_FALSE(session["ended_at"].is_null());
  EXPECT_EQ(session["total_trades"], 2);
  EXPECT_TRUE(pump_until([&] { return engine->running_threads() == 0; }));
}

// A LIVE run on the Zerodha adapter, its orders and ticks on the Kite fakes'
// wire: the entry's reply is lost and the adapter cannot read the book to find
// it, so the order is unknown to it; the engine's reconciliation finds it by
// its tag, not the manual order of the same contract. The target exit sells
// through the wire and the balance is read back.
TEST_F(TradingThreadTest, ALiveZerodhaEntryWhoseReplyIsLostIsFoundByItsTagAndItsTargetSellsOnTheWire) {
  using test::FakeKiteFeed;
  using test::FakeKiteServer;
  FakeKiteServer kite;
  FakeKiteFeed feed;
  set_broker_host("zerodha", "rest", kite.base_url());
  set_broker_host("zerodha", "feed", feed.ws.url("/"));
  const auto saved = BrokerFactory::registered("zerodha");
  struct Restore {
    BrokerConstructor saved;
    ~Restore() {
      if (saved) BrokerFactory::register_broker("zerodha", saved);
    }
  } restore{saved};
  // Its own retry waits move the fake clock instead of sleeping.
  BrokerFactory::register_broker("zerodha", [this](TradeState* st, std::shared_ptr<BrokerageSetting> s) {
    auto b = std::make_shared<ZerodhaBroker>(st, std::move(s));
    b->set_sleeper([this](double seconds) { clock().advance(std::chrono::duration<double>(seconds)); });
    b->set_jitter([](double lo, double) { return lo; });
    return std::static_pointer_cast<BaseBroker>(b);
  });
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_broker_type("zerodha");
  setting->set_client_id(FakeKiteServer::DEFAULT_API_KEY);
  setting->set_secret_key("kite-secret");
  setting->set_redirect_uri("https://127.0.0.1/cb");
  ASSERT_TRUE(setting->save());
  ASSERT_TRUE(tokens().save_token(FakeKiteServer::DEFAULT_TOKEN, "", "2025-03-17T09:00:00+05:30",
                                  "2025-03-18T06:00:00+05:30"));
  // The ATM call of the fixture's day: weekly expiry Tuesday 18 March.
  const std::string contract = "NFO:NIFTY2531822500CE";
  constexpr long long CONTRACT_TOKEN = 2561538;
  kite.add_instrument(CONTRACT_TOKEN, "NIFTY2531822500CE", "NFO", "NFO-OPT", "NIFTY");
  kite.set_quote("NSE:NIFTY 50", FakeKiteServer::quote_row(22500.0, 22499.0, 22501.0));
  kite.set_quote(contract, FakeKiteServer::quote_row(100.0, 99.95, 100.05));
  kite.set_live_balance(100000.0);  // room for one order below the freeze quantity

  const auto problems = [&] {
    std::string out;
    for (const auto& m : logs.messages(LogLevel::Warning)) out += m + "\n";
    return out;
  };
  auto live = std::make_shared<TradingApp>(config, mode_setting(TradingMode::LIVE), setting, sleeper);
  live->set_websocket_settings(websocket_settings());
  auto& t = make_thread(live);
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && state().call_option().has_value(); }))
      << problems();
  ASSERT_EQ(*state().call_option(), contract);
  session_id = state().session_id();
  ASSERT_TRUE(pump_until([&] { return feed.subscribed().count(CONTRACT_TOKEN) > 0; }));

  // Someone bought the same contract by hand a moment ago: complete, untagged.
  kite.add_order("250317000000900", {"COMPLETE"},
                 {{"tradingsymbol", "NIFTY2531822500CE"}, {"average_price", 99.5}, {"filled_quantity", 75}});
  // The entry's order fills at once, but its reply is lost (HTTP 504) and the
  // adapter's look-up of its tag cannot read the book once.
  kite.fill_orders_at(100.0);
  kite.lose_order_replies(1);
  kite.enqueue_reply("GET", "/orders", 502, "<html>bad gateway</html>", "text/html");
  ASSERT_TRUE(engine->executor()->buy_option("Call")) << problems();

  EXPECT_TRUE(logs.contains("[ZerodhaBroker.place_order] Order state unknown after: "));
  EXPECT_TRUE(logs.contains("[reconcile] ⚠️  Recovered position from broker orderbook: ")) << problems();
  const auto posts = kite.requests_to("POST", "/orders/regular");
  ASSERT_EQ(posts.size(), 1u) << "the lost order is never sent again";
  EXPECT_EQ(posts[0].param("transaction_type"), "BUY");
  const std::string tag = posts[0].param("tag");
  std::string bought_id;
  int buys = 0;
  for (const auto& row : kite.order_book()) {
    if (row["transaction_type"] == "BUY") ++buys;
    if (row["tag"] == tag) bought_id = row["order_id"].get<std::string>();
  }
  ASSERT_FALSE(bought_id.empty());
  EXPECT_EQ(buys, 2) << "the manual order and ours";
  ASSERT_EQ(state().current_position(), std::optional<std::string>("Call"));
  const auto records = state().orders();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].broker_id, std::optional<std::string>(bought_id));
  EXPECT_EQ(records[0].qty, state().positions_hold());
  EXPECT_EQ(records[0].mode, "LIVE");
  const auto rows = [&] { return orders().list_for_session(*session_id); };
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["broker_order_id"], bought_id);

  // The option's price reaches the target on the feed: the exit sells on the wire.
  kite.set_live_balance(512345.0);
  const std::size_t balance_reads = kite.requests_to("GET", "/user/margins/equity").size();
  ASSERT_TRUE(pump_until([&] { return state().tp_point().has_value(); }));
  const double target = *state().tp_point();
  kite.fill_orders_at(target + 1.0);
  ASSERT_TRUE(pump_until(
      [&] {
        feed.push_tick(CONTRACT_TOKEN, target + 1.0);
        pump_for(20ms);
        return rows()[0]["status"] == "CLOSED";
      },
      30s))
      << problems();
  EXPECT_EQ(rows()[0]["reason_to_exit"], "Call exit: Target profit hit.");
  const auto all_posts = kite.requests_to("POST", "/orders/regular");
  ASSERT_EQ(all_posts.size(), 2u);
  EXPECT_EQ(all_posts[1].param("transaction_type"), "SELL");
  EXPECT_EQ(all_posts[1].param("quantity"), std::to_string(records[0].qty));
  // The balance is read again after the exit, off the trading thread's path.
  EXPECT_TRUE(pump_until([&] { return kite.requests_to("GET", "/user/margins/equity").size() > balance_reads; }));
  EXPECT_TRUE(pump_until([&] { return state().account_balance() == 512345.0 - state().capital_reserve(); }));
  // The row is closed before the trade state is cleared, on the trading thread.
  EXPECT_TRUE(pump_until([&] { return !state().current_position().has_value(); }));

  t.request_stop();
  ASSERT_TRUE(run_finished());
  // The manual order was never taken for ours.
  for (const auto& row : rows()) EXPECT_NE(row["broker_order_id"], "250317000000900");
}

TEST_F(TradingThreadTest, StopIsADebugLineOnlyWhenNotRunningOrAlreadyStopping) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)), 2000);
  t.stop();  // not started
  EXPECT_FALSE(t.is_stopping());
  EXPECT_TRUE(logs.contains("Stop called but not applicable. is_stopping=False, isRunning=False"));
  EXPECT_FALSE(engine->should_stop.load());

  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized"); }));
  t.stop();
  t.stop();
  EXPECT_TRUE(logs.contains("Stop called but not applicable. is_stopping=True, isRunning=True") ||
              logs.contains("Stop called but not applicable. is_stopping=True, isRunning=False"));
  ASSERT_TRUE(run_finished());
  // The watchdog (2 s) fires after the run has ended and does nothing.
  pump_for(2500ms);
  EXPECT_FALSE(recorder->has("error"));
  EXPECT_EQ(t.stop_attempts(), 0);
  EXPECT_EQ(recorder->count("run_finished"), 1);
  EXPECT_EQ(std::count(recorder->statuses.begin(), recorder->statuses.end(), "Initiating graceful shutdown..."), 1);
}

TEST_F(TradingThreadTest, AnEngineHeldInABrokerCallGetsThreeForceStopsThenFinishesOnceReleased) {
  broker->hold("get_option_current_price");
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)), 100, 50);
  t.start();
  ASSERT_TRUE(broker->wait_until_held("get_option_current_price", 20s));
  t.stop();
  ASSERT_TRUE(pump_until([&] { return t.stop_attempts() == TradingThread::MAX_STOP_ATTEMPTS && !t.is_stopping(); }));
  pump_for(400ms);
  EXPECT_EQ(t.stop_attempts(), 3);
  ASSERT_EQ(recorder->errors.size(), 3u);
  for (const auto& e : recorder->errors) {
    EXPECT_EQ(e,
              "Thread did not stop gracefully within timeout. Force terminating. Some resources may not be cleaned "
              "up properly.");
  }
  EXPECT_TRUE(recorder->has_status("Force stopping thread (timeout)"));
  EXPECT_TRUE(logs.contains("Force-stopping thread (attempt 3): did not finish within 100ms"));
  EXPECT_TRUE(logs.contains("Thread refused to terminate after force stop"));
  EXPECT_TRUE(t.isRunning());
  EXPECT_FALSE(recorder->has("run_finished"));

  broker->release("get_option_current_price");
  ASSERT_TRUE(run_finished());
  ASSERT_TRUE(t.wait_for_finished(10000));
  pump_for(300ms);
  EXPECT_EQ(recorder->count("run_finished"), 1);
  EXPECT_EQ(recorder->events.back(), "run_finished");
}

TEST_F(TradingThreadTest, ARiskBreachDuringAnAutomaticEntryReachesTheThreadAndEndsTheRun) {
  // The risk manager's own trading hours end before the exchange's.
  config_crud().set("market_close_time", "09:30");
  store_column_strategy();
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized") && broker->feed_open(); }));
  const std::string index = state().derivative();
  ASSERT_TRUE(pump_until([&] {
    if (recorder->has("run_finished")) return true;
    broker->emit_tick(FakeBroker::tick_message(index, 22600.0));
    pump_for(30ms);
    return recorder->has("run_finished");
  }));
  EXPECT_EQ(recorder->breaches, std::vector<std::string>{"Market is closed"});
  EXPECT_TRUE(logs.contains("🎯 ENTER_CALL confirmed by BUY_CALL"));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(recorder->events.back(), "run_finished");
}

TEST_F(TradingThreadTest, WithoutAnEngineTheRunReportsItAndStillFinishes) {
  auto& t = make_thread(nullptr);
  t.start();
  ASSERT_TRUE(run_finished());
  EXPECT_EQ(recorder->errors, std::vector<std::string>{"No trading app to run"});
  EXPECT_FALSE(recorder->has("run_started"));
  EXPECT_EQ(recorder->progress, (std::vector<int>{30, 100}));
  EXPECT_EQ(recorder->statuses.back(), "Trading thread finished");
}

TEST_F(TradingThreadTest, SharedStateAnswersTheDefaultForAMissingKey) {
  auto& t = make_thread(nullptr);
  t.set_shared_state("symbol", QString("NIFTY"));
  t.set_shared_state("lots", 3);
  t.set_shared_state("lots", 4);
  EXPECT_EQ(t.get_shared_state("symbol").toString(), "NIFTY");
  EXPECT_EQ(t.get_shared_state("lots").toInt(), 4);
  EXPECT_FALSE(t.get_shared_state("missing").isValid());
  EXPECT_EQ(t.get_shared_state("missing", 7).toInt(), 7);
  std::thread writer([&t] {
    for (int i = 0; i < 200; ++i) t.set_shared_state("n", i);
  });
  for (int i = 0; i < 200; ++i) t.get_shared_state("n", -1);
  writer.join();
  EXPECT_EQ(t.get_shared_state("n").toInt(), 199);
  EXPECT_TRUE(t.wait_for_finished(0)) << "a thread never started counts as ended";
}

TEST_F(TradingThreadTest, CleanupAndTheScopeGuardStopARunningThread) {
  {
    auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
    t.start();
    ASSERT_TRUE(pump_until([&] { return recorder->has("initialized"); }));
    t.cleanup();
    EXPECT_TRUE(t.isFinished());
    EXPECT_FALSE(t.self_deleting());
    EXPECT_TRUE(logs.contains("[TradingThread] Starting GUI-thread cleanup"));
    EXPECT_TRUE(logs.contains("[TradingThread] Cleanup completed"));
    ASSERT_TRUE(run_finished());
    EXPECT_TRUE(recorder->has_status("Stop requested"));
  }
  thread.reset();
  engine.reset();
  state_manager().reset_for_backtest();
  logs.clear();
  {
    auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
    t.start();
    ASSERT_TRUE(pump_until([&] { return recorder->has("initialized"); }));
    { TradingThreadManager guard(&t); EXPECT_EQ(guard.get(), &t); }
    EXPECT_TRUE(t.isFinished());
    EXPECT_TRUE(logs.contains("TradingThreadManager cleaning up thread"));
    ASSERT_TRUE(run_finished());
  }
  TradingThreadManager none(nullptr);
  EXPECT_TRUE(logs.contains("TradingThreadManager given no thread"));
}

}  // namespace
}  // namespace kestrelvane
