// TradingThread: a PAPER run and its shutdown sequence, a token expiring
// during assembly, the shutdown exit of an open position, stopping (twice, not
// running, in time, held in a broker call), the risk-breach relay, the shared
// state, cleanup and the scope guard. Real engine on FakeBroker, real SQLite,
// Telegram on 127.0.0.1.
#include "gui/gui_logging.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Utils/errors.h"
#include "broker/BrokerFactory.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"
#include "trading_thread.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_NE(texts.front().find("STOP REQUESTED"), std::string::npos);
  EXPECT_NE(texts.back().find("BOT SHUTDOWN"), std::string::npos);
  EXPECT_TRUE(logs.contains("Graceful shutdown completed"));
  EXPECT_TRUE(logs.contains("Risk summary at shutdown: "));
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

TEST_F(TradingThreadTest, ARiskBreachOfTheEngineReachesTheThreadAndEndsTheRun) {
  auto& t = make_thread(make_shared(mode_setting(TradingMode::PAPER)));
  t.start();
  ASSERT_TRUE(pump_until([&] { return recorder->has("initialized"); }));
  clock().set(test::ist_instant(2025, 3, 17, 16, 0, 0));
  std::thread entry([e = engine] { e->risk_manager()->should_allow_trade(); });
  entry.join();
  ASSERT_TRUE(run_finished());
  EXPECT_EQ(recorder->breaches, std::vector<std::string>{"Market is closed"});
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
