// The main window over a real store in a temporary folder, the fake broker
// registered for "fyers", a fake clock at Monday 2025-03-17 10:00 Indian time
// and scripted boxes: construction and its failures, the button panel and its
// rules, the log buffer, the token check, and the engine-control slots.
#include "TradingGUI.h"
#include "gui/gui_logging.h"
#include "main_window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "gui/broker_dialogs.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/prompter.h"
#include "gui/status_panel.h"
#include "settings/trading_mode_setting.h"
#include "trading_thread.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "Utils/network_probe.h"

namespace kestrelvane {
namespace {

using TradingGuiTest = test::MainWindowTest;

// Checks the window as it stands right after opening, before any handler is called by hand: the
// idle state in algo mode, with Start enabled and with Stop and the three manual order buttons
// disabled. Later tests change this state, so a new default in the window usually has to be
// changed here first.
TEST_F(TradingGuiTest, ConstructionGivesTheTitleThePanelAndTheSize) {
  TradingGUI& w = open();
  EXPECT_FALSE(w.is_error_window());
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - Application initialized successfully");
  EXPECT_EQ(w.size(), QSize(1400, 850));
  EXPECT_EQ(w.minimumSize(), QSize(1100, 700));
  EXPECT_EQ(w.trading_mode, "algo");
  EXPECT_FALSE(w.app_running);
  ASSERT_TRUE(w.trading_app);
  // Opening a window must build exactly one engine. A second would show up in the fixture's
  // counter.
  EXPECT_EQ(engines_built, 1);
  EXPECT_TRUE(w.config && w.brokerage_setting && w.daily_setting && w.profit_loss_setting && w.reentry_setting &&
              w.trading_mode_setting && w.strategy_manager);
  EXPECT_EQ(w.btn_panel->objectName(), "buttonPanel");

  // One row for each button of the panel. The object name is compared along with the text, because
  // code such as the connection button's update changes it with the state.
  struct Control {
    QPushButton* button;
    QString text, name, tip;
    bool enabled;
  };
  const std::vector<Control> controls = {
      {w.btn_strategy, "⚡ Strategy", "strategyBtn", "Select and configure trading strategies", true},
      {w.btn_start, "▶  Start", "startBtn", "Start the trading engine (Ctrl+R)", true},
      {w.btn_stop, "■  Stop", "stopBtn", "Stop the trading engine", false},
      {w.btn_connection, "🔌 Disconnected", "connectionBtnDisconnected",
       "Disconnected from broker Live data fetching - click for details", true},
      {w.btn_call, "📈  Buy Call", "callBtn", "Buy a CALL option (manual mode only)", false},
      {w.btn_put, "📉  Buy Put", "putBtn", "Buy a PUT option (manual mode only)", false},
      {w.btn_exit, "🚪  Exit", "exitBtn", "Exit current position", false},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.text.toStdString());
    ASSERT_NE(c.button, nullptr);
    EXPECT_EQ(c.button->text(), c.text);
    EXPECT_EQ(c.button->objectName(), c.name);
    EXPECT_EQ(c.button->toolTip(), c.tip);
    EXPECT_EQ(c.button->isEnabled(), c.enabled);
  }
  // isHidden() is used because the window has not been shown: isVisible() would be false for each
  // child of it, whether or not the child itself was hidden.
  EXPECT_TRUE(w.manual_buttons_container->isHidden());
  EXPECT_EQ(w.radio_algo->text(), "⚡ Algo");
  EXPECT_TRUE(w.radio_algo->isChecked());
  EXPECT_EQ(w.radio_manual->text(), "🖐 Manual");
  EXPECT_EQ(w.radio_manual->toolTip(), "Switch between automated and manual trading");
  EXPECT_EQ(w.mode_label->text(), "Paper");
  EXPECT_EQ(w.mode_label->toolTip(), "Current trading mode - LIVE, PAPER, or BACKTEST");
  EXPECT_TRUE(logs.contains("[TradingGUI._initialize_infrastructure] Infrastructure managers initialized"));
  EXPECT_TRUE(logs.contains("] Initialized successfully"));
  // The records are kept in order, so the front one is the first status given during construction,
  // whatever was added since.
  EXPECT_EQ(w.status_records().front()["status"], "Connecting to broker…");

  // The daily file under the log folder, in the detail format.
  ASSERT_FALSE(w._log_file_path.empty());
  EXPECT_TRUE(std::filesystem::exists(w._log_file_path));
}

// The size is four fifths of the screen, capped at 1400 × 850. 1280 × 720 gives 1024 × 576, while
// 2560 × 1440 would give 2048 × 1152 and is capped on both sides. 1501 × 1001 gives 1200.8 ×
// 800.8, which shows that fractions are cut off and not rounded up. With no screen known, the cap
// itself is used.
TEST_F(TradingGuiTest, SizeRule) {
  EXPECT_EQ(TradingGUI::initial_size(std::nullopt), QSize(1400, 850));
  EXPECT_EQ(TradingGUI::initial_size(QRect(0, 0, 1280, 720)), QSize(1024, 576));
  EXPECT_EQ(TradingGUI::initial_size(QRect(0, 0, 2560, 1440)), QSize(1400, 850));
  EXPECT_EQ(TradingGUI::initial_size(QRect(0, 0, 1501, 1001)), QSize(1200, 800));
  EXPECT_EQ(TradingGUI::error_size(std::nullopt), QSize(800, 600));
  EXPECT_EQ(TradingGUI::error_size(QRect(0, 0, 1000, 1000)), QSize(600, 500));
  // initial_size() knows nothing of the minimum. The window's own minimum size raises the result,
  // so the two rules are checked separately.
  TradingGUI& w = open(options(QRect(0, 0, 1280, 720)));
  EXPECT_EQ(w.size(), QSize(1100, 700));  // 1024 × 576 raised to the minimum
}

// Two kinds of failure are told apart. One in the settings leaves nothing to work with, so the
// window becomes an error page with a close button. One in the layout is logged and passed over:
// menus, timers and engine are still set up, and the widgets the layout would have made stay null.
TEST_F(TradingGuiTest, AFailureBeforeTheModelsGivesTheErrorWindowOneInTheLayoutDoesNot) {
  auto broken = options();
  broken.fail_step = "settings";
  TradingGUI& w = open(broken);
  EXPECT_TRUE(w.is_error_window());
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - ERROR");
  EXPECT_EQ(w.minimumSize(), QSize(600, 400));
  QStringList labels;
  // findChildren() searches the whole tree below the window, so the texts are found however deeply
  // the error page nests them.
  for (auto* l : w.findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains("⚠️ Application failed to initialize properly"));
  EXPECT_TRUE(labels.contains("Check the logs for more information."));
  auto* close = w.findChild<QPushButton*>("dangerBtn");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "Close Application");
  EXPECT_EQ(close->toolTip(), "Exit the application");
  EXPECT_TRUE(logs.contains("] Initialization failed: injected failure in settings"));

  auto layout_fails = options();
  layout_fails.fail_step = "_create_layout";
  TradingGUI& half = open(layout_fails);
  EXPECT_FALSE(half.is_error_window());
  EXPECT_EQ(half.windowTitle(), "Kestrelvane - Application initialized successfully");
  // Code that runs after a failed layout meets null pointers here, which is why the button update
  // at the end of this test has to cope with them.
  EXPECT_EQ(half.btn_start, nullptr);
  EXPECT_EQ(half.status_panel, nullptr);
  EXPECT_EQ(half.menuBar()->actions().size(), 5);  // File, View, Settings, Tools, Help
  // Asserted before its use in the next line. An active timer means the handlers really do tick on
  // a window without widgets.
  ASSERT_NE(half.timer_fast, nullptr);
  EXPECT_TRUE(half.timer_fast->isActive());
  EXPECT_TRUE(half.trading_app != nullptr);
  EXPECT_TRUE(logs.contains("[TradingGUI._create_layout] Failed: injected failure in _create_layout"));
  half._update_button_states();  // nothing to update, nothing fails
  EXPECT_TRUE(logs.contains("Attribute error (normal during init)"));
}

TEST_F(TradingGuiTest, EnablingRules) {
  TradingGUI& w = open();
  // The upper fields are inputs written straight into the window and the shared state, the lower
  // ones are what a single _update_button_states() must produce. No engine is started: "running"
  // is only the flag.
  struct Case {
    const char* name;
    bool running;
    bool manual;
    TradingMode mode;
    QString market;
    bool position;
    // expectations
    bool start_enabled;
    QString start_text;
    bool manual_visible;
    bool call, put, exit;
    bool closed_tip;
  };
  const QString start = "▶  Start";
  const QString closed = "▶  Start (Market Closed)";
  const QString backtest = "▶  Start Backtest";
  // The order of the rows matters. While running, Start's text is not refreshed, so the three
  // "running manual" rows expect the closed text left by the "unknown market" row before them,
  // even where the market is OPEN. An UNKNOWN market is treated as closed for the text. Buying
  // needs a running engine, manual mode, an open market and no position; exiting needs a position
  // instead.
  const std::vector<Case> cases = {
      {"idle, algo, open", false, false, TradingMode::PAPER, "OPEN", false, true, start, false, false, false, false,
       false},
      {"idle, algo, closed", false, false, TradingMode::PAPER, "CLOSED", false, true, closed, false, false, false,
       false, false},
      {"idle, unknown market", false, true, TradingMode::PAPER, "UNKNOWN", false, true, closed, true, false, false,
       false, false},
      {"running manual, open, flat", true, true, TradingMode::PAPER, "OPEN", false, false, closed, true, true, true,
       false, false},
      {"running manual, open, holding", true, true, TradingMode::PAPER, "OPEN", true, false, closed, true, false,
       false, true, false},
      {"running manual, closed", true, true, TradingMode::PAPER, "CLOSED", true, false, closed, true, false, false,
       false, true},
      {"backtest, manual, idle", false, true, TradingMode::BACKTEST, "OPEN", false, true, backtest, false, false,
       false, false, false},
      {"backtest, running", true, true, TradingMode::BACKTEST, "OPEN", false, false, backtest, false, false, false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.app_running = c.running;
    w.trading_mode = c.manual ? "manual" : "algo";
    w.trading_mode_setting->set_mode(c.mode);
    w._market_status = c.market;
    state().set_current_position(c.position ? std::optional<std::string>("Call") : std::nullopt);
    // The tips are overwritten before each run, so a closed-market tip left by an earlier row
    // cannot pass for one set by this row.
    for (QPushButton* b : {w.btn_call, w.btn_put, w.btn_exit}) b->setToolTip("before");
    w._update_button_states();
    EXPECT_EQ(w.btn_start->isEnabled(), c.start_enabled);
    // Stop depends on the running flag alone, whatever the mode or the market.
    EXPECT_EQ(w.btn_stop->isEnabled(), c.running);
    EXPECT_EQ(w.btn_start->text(), c.start_text);
    EXPECT_EQ(!w.manual_buttons_container->isHidden(), c.manual_visible);
    // In a backtest the container of the three buttons is hidden, so their own enabled state is
    // not checked.
    if (c.mode != TradingMode::BACKTEST) {
      EXPECT_EQ(w.btn_call->isEnabled(), c.call);
      EXPECT_EQ(w.btn_put->isEnabled(), c.put);
      EXPECT_EQ(w.btn_exit->isEnabled(), c.exit);
      EXPECT_EQ(w.btn_call->toolTip() == "Market is closed - manual trading unavailable", c.closed_tip);
    }
  }
  // Back to an idle paper window, since the last row left it running a backtest, and Start's
  // tooltip is refreshed only for what is set now.
  w.trading_mode_setting->set_mode(TradingMode::PAPER);
  w.app_running = false;
  w._market_status = "CLOSED";
  w._update_button_states();
  EXPECT_EQ(w.btn_start->toolTip(), "Market is closed - trading will start when market opens");
  w._market_status = "OPEN";
  w._update_button_states();
  EXPECT_EQ(w.btn_start->toolTip(), "Start trading engine (Ctrl+R)");

  // Ten requests within 100 ms run the rules once, 200 ms after the last (the timers quiet).
  for (const auto& entry : TradingGUI::timer_table()) (w.*entry.field)->stop();
  // The window's timers can ask for button updates too, and a worker still under way could add
  // another when it reports back, so both are quiet before counting begins.
  ASSERT_TRUE(w.wait_for_workers(20000));
  // Longer than the 200 ms delay, so an update that was already scheduled runs now and is part of
  // the count taken next.
  QTest::qWait(300);
  const int before = w.button_update_runs();
  for (int i = 0; i < 10; ++i) w._schedule_button_update();
  // No run may happen inside the loop itself: each request only postpones the update.
  EXPECT_EQ(w.button_update_runs(), before);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.button_update_runs() > before; }, 5000));
  // A second pause longer than the delay gives a surplus run the time to show itself before the
  // count is compared.
  QTest::qWait(300);
  EXPECT_EQ(w.button_update_runs(), before + 1);
}

TEST_F(TradingGuiTest, ConnectionButtonModeLabelAndControlMode) {
  TradingGUI& w = open();
  // "Disconnected" comes last on purpose of the check after the loop, which reads the tooltip of
  // that state. Any status other than "Connected", here "Unknown", is shown as disconnected.
  for (const auto& [status, text, name] : std::vector<std::tuple<QString, QString, QString>>{
           {"Connected", "🔗 WebSocket Connected", "connectionBtnConnected"},
           {"Unknown", "🔌 Disconnected", "connectionBtnDisconnected"},
           {"Disconnected", "🔌 Disconnected", "connectionBtnDisconnected"}}) {
    w._connection_status = status;
    w._update_connection_button();
    EXPECT_EQ(w.btn_connection->text(), text);
    EXPECT_EQ(w.btn_connection->objectName(), name);
  }
  EXPECT_EQ(w.btn_connection->toolTip(), "Disconnected from broker Live data fetching - click for details");

  // Live trading takes two settings, the mode and the separate permission. With the permission
  // withdrawn below, _is_live_mode() is false although the mode is still LIVE.
  w.trading_mode_setting->set_mode(TradingMode::LIVE);
  w.trading_mode_setting->set_allow_live_trading(true);
  w._update_mode_display();
  EXPECT_EQ(w.mode_label->text(), "Live");
  EXPECT_TRUE(w._is_live_mode());
  w.trading_mode_setting->set_allow_live_trading(false);
  EXPECT_FALSE(w._is_live_mode());

  QSignalSpy state_spy(&w, &TradingGUI::app_state_changed);
  // Checking the radio button fires its signal, so the change takes the same path as a click,
  // without a call to the slot.
  w.radio_manual->setChecked(true);
  EXPECT_EQ(w.trading_mode, "manual");
  EXPECT_TRUE(w.status_records().back().empty());  // the control-mode change gives an empty record
  ASSERT_GE(state_spy.count(), 1);
  // The signal's second argument is the control mode. The last emission is read because more than
  // one is allowed.
  EXPECT_EQ(state_spy.back().at(1).toString(), "manual");
  EXPECT_TRUE(logs.contains("[TradingGUI._on_mode_change] Trading mode changed to: manual"));
}

TEST_F(TradingGuiTest, LogBufferKeepsTheLatest5000Lines) {
  TradingGUI& w = open();
  // Start-up has already logged into the buffer, and those lines would shift the count.
  w._log_buffer.clear();
  for (int i = 1; i <= 5001; ++i) w._on_log_message(QString("line %1").arg(i));
  ASSERT_EQ(w._log_buffer.size(), 5000u);
  EXPECT_EQ(w._log_buffer.front(), "line 2");
  EXPECT_EQ(w._log_buffer.back(), "line 5001");

  // Records of any logger reach the buffer in the detail format, with the level name first.
  w._log_buffer.clear();
  // This goes through the logging system, not through the slot, so it tests the whole way from a
  // logger to the window's buffer. The line may arrive only once the event loop turns, hence the
  // wait.
  get_logger("strategy.test").warning("buffer check {}", 42);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w._log_buffer.empty(); }, 5000));
  const QString line = w._log_buffer.back();
  EXPECT_TRUE(line.startsWith("WARNING: ")) << line.toStdString();
  // The level appears twice in a line: once as the prefix, and once in the detail format, where it
  // is padded to eight characters.
  EXPECT_TRUE(line.contains(" | WARNING  | strategy.test:")) << line.toStdString();
  EXPECT_TRUE(line.endsWith(" | buffer check 42")) << line.toStdString();
}

TEST_F(TradingGuiTest, TokenCheck) {
  TradingGUI& w = open();
  // A token must be renewed when it has less than a minute left. 04:32:00Z is 10:02 in India, two
  // minutes ahead, and is kept; 04:30:30Z is 30 seconds ahead and is not. A time without an offset
  // is read as Indian time. With no expiry stored, only an empty token calls for renewal.
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> expires;
    bool renew;
  };
  // now: 2025-03-17 10:00:00 Indian time = 04:30:00 UTC
  const std::vector<Case> cases = {
      {"no expiry, a token", "tok", std::nullopt, false},
      {"no expiry, no token", "", std::nullopt, true},
      {"T form, tomorrow", "tok", "2025-03-18T10:00:00", false},
      {"blank form, tomorrow", "tok", "2025-03-18 10:00:00", false},
      {"T form with fraction", "tok", "2025-03-17T10:05:00.250000", false},
      {"blank form with fraction", "tok", "2025-03-17 09:59:00.5", true},
      {"Z", "tok", "2025-03-17T04:32:00Z", false},
      {"Z inside the minute", "tok", "2025-03-17T04:30:30Z", true},
      {"offset", "tok", "2025-03-17T10:02:00+05:30", false},
      {"no offset is Indian time: 30 s left", "tok", "2025-03-17T10:00:30", true},
      {"yesterday", "tok", "2025-03-16T10:00:00+05:30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each save replaces the stored token, so the check reads the row of this case and nothing
    // from the one before.
    ASSERT_TRUE(tokens().save_token(c.token, "", std::nullopt, c.expires));
    EXPECT_EQ(w._check_token_expired(), c.renew);
  }
  // An expiry that cannot be read counts as expired, so the user is asked to log in again and the
  // token is not used on a guess.
  ASSERT_TRUE(tokens().save_token("tok", "", std::nullopt, std::string("next tuesday")));
  logs.clear();
  EXPECT_TRUE(w._check_token_expired());
  EXPECT_TRUE(logs.contains("[TradingGUI._check_token_expired] Could not parse expiry: next tuesday"));
  // Four minutes are left. That is enough for the default margin, but not when the caller asks for
  // five, as the last line does.
  ASSERT_TRUE(tokens().save_token("tok", "", std::nullopt, std::string("2025-03-17T10:04:00")));
  EXPECT_FALSE(w._check_token_expired());
  EXPECT_TRUE(w._check_token_expired(5.0));
}

TEST_F(TradingGuiTest, StatusAndErrorSlots) {
  TradingGUI& w = open();
  w._on_error_signal("broker refused the order");
  EXPECT_TRUE(boxes->shown.empty());
  // The dots are added even though this message is shorter than the limit of 50 characters, so
  // they do not prove that text was cut.
  EXPECT_EQ(last_status(w), "Error: broker refused the order...");
  EXPECT_TRUE(w.status_records().back()["error"].get<bool>());
  const QString fatal = "FATAL: <b>database</b> locked " + QString(60, 'x');
  // The FATAL prefix is what brings up a box. The markup and the length are there to show that the
  // box gets the text unchanged, while the status line keeps its first 50 characters.
  w._on_error_signal(fatal);
  ASSERT_EQ(box_titles(), QStringList{"Critical Error"});
  EXPECT_EQ(boxes->shown[0].text, fatal);  // whole, as plain text
  EXPECT_EQ(last_status(w), "Error: " + fatal.left(50).toStdString() + "...");

  emit w.status_updated("Trading engine running");
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - Trading engine running");

  w._on_broker_failed("TokenExpiredError: token expired", true);
  EXPECT_EQ(last_status(w), "⚠️ Token expired — please login");
  const QString long_error = "Connection refused by api.broker.example after three attempts, giving up now";
  w._on_broker_failed(long_error, false);
  // Broker errors have a limit of their own, 60 characters, and get no dots after the cut.
  EXPECT_EQ(last_status(w), "⚠️ Broker error: " + long_error.left(60).toStdString());

  const double before = state().account_balance();
  emit w._balance_fetched(250000.5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.windowTitle().contains("Account balance"); }, 5000));
  // The amount is grouped in thousands with two decimals, not in the Indian manner, which would
  // give 2,50,000.50.
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - Account balance: ₹250,000.50");
  EXPECT_DOUBLE_EQ(state().account_balance(), 250000.5);
  (void)before;

  w._on_risk_breach("Daily loss limit reached");
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - ⚠️ Risk limit breached: Daily loss limit reached");
  EXPECT_EQ(last_status(w), "⚠️ Risk breach: Daily loss limit reached");

  // An engine error opens two boxes, "Engine Error" and then "Critical Error". The first "Critical
  // Error" in the list is the FATAL one from above, and the risk breach added none.
  w._on_engine_error("TradingThread crashed: boom");
  EXPECT_EQ(box_titles(), (QStringList{"Critical Error", "Engine Error", "Critical Error"}));
  EXPECT_EQ(boxes->shown[1].text, "Trading engine crashed:\nTradingThread crashed: boom");
  EXPECT_FALSE(w.app_running);
}

TEST_F(TradingGuiTest, ResetToPaperSavesTheModeOnlyFromLive) {
  TradingGUI& w = open();
  w.trading_mode_setting->set_mode(TradingMode::LIVE);
  w.trading_mode_setting->set_allow_live_trading(true);
  ASSERT_TRUE(w.trading_mode_setting->save());
  w._reset_mode_to_paper();
  // A second settings object reads the store again, so the expectations concern what was saved and
  // not what the window holds in memory.
  TradingModeSetting stored;
  stored.load();
  EXPECT_EQ(stored.mode(), TradingMode::PAPER);
  // The permission is withdrawn along with the mode, so choosing LIVE again is not enough by
  // itself to trade live.
  EXPECT_FALSE(stored.allow_live_trading());
  EXPECT_EQ(w.windowTitle(), "Kestrelvane - Trading mode reset to PAPER for safety.");

  w.trading_mode_setting->set_mode(TradingMode::BACKTEST);
  ASSERT_TRUE(w.trading_mode_setting->save());
  // The reset acts on LIVE alone: a stored BACKTEST must come through unchanged.
  w._reset_mode_to_paper();
  stored.load();
  EXPECT_EQ(stored.mode(), TradingMode::BACKTEST);
}

TEST_F(TradingGuiTest, ManualOrdersAskForManualModeAndAnOpenMarket) {
  TradingGUI& w = open();
  // The window starts in algo mode, so the order is refused before the market matters.
  w._manual_buy("Call");
  ASSERT_EQ(box_titles(), QStringList{"Mode"});
  EXPECT_EQ(boxes->shown[0].text, "Switch to Manual mode first.");
  w.radio_manual->setChecked(true);
  w._market_status = "CLOSED";
  w._manual_buy("Put");
  // Exiting has its own refusal text, which is why both boxes are compared by content below.
  w._manual_exit();
  ASSERT_EQ(box_titles(), (QStringList{"Mode", "Market Closed", "Market Closed"}));
  EXPECT_EQ(boxes->shown[1].text, "Cannot place manual orders when market is closed.");
  EXPECT_EQ(boxes->shown[2].text, "Cannot exit positions when market is closed.");

  // The engine has no executor before its run: the refusal reaches the window as an error, never as placed.
  w._market_status = "OPEN";
  // The spy must exist before the order is placed, because the refusal arrives later as a signal.
  QSignalSpy errors(&w, &TradingGUI::error_occurred);
  w._manual_buy("Call");
  // This status is set before the call returns. The outcome follows from the event loop, which the
  // wait below keeps turning.
  EXPECT_EQ(last_status(w), "Placing Call order...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return errors.count() > 0; }, 10000));
  EXPECT_TRUE(errors[0][0].toString().startsWith("Order failed: "));
  EXPECT_EQ(last_status(w).find("order placed"), std::string::npos);
}

TEST_F(TradingGuiTest, StartAsksAboutAClosedMarketAndAnExpiringToken) {
  TradingGUI& w = open();
  w._market_status = "CLOSED";
  // The scripted answer is No, so Start must give up after the first question: no running flag and
  // no thread.
  boxes->answers = {false};
  w._start_app();
  EXPECT_EQ(boxes->asked, std::vector<QString>{"Market Closed"});
  EXPECT_FALSE(w.app_running);
  EXPECT_EQ(w.trading_thread, nullptr);

  w._market_status = "OPEN";
  // 30 seconds left on the fake clock, less than the one-minute margin, so Start has to ask before
  // it goes on.
  ASSERT_TRUE(tokens().save_token("tok", "", std::nullopt, std::string("2025-03-17T10:00:30+05:30")));
  bool popup_opened = false;
  set_login_popup_factory([&](QWidget* parent, std::shared_ptr<BrokerageSetting> s, const QString& reason,
                              std::shared_ptr<Notifier> n) -> std::unique_ptr<BrokerLoginPopup> {
    popup_opened = true;
    EXPECT_EQ(reason, "Token expired");
    struct Cancelled : BrokerLoginPopup {
      using BrokerLoginPopup::BrokerLoginPopup;
      // Returns at once as a cancelled login would. The real exec() would open a modal loop and
      // wait for a user.
      int exec() override { return QDialog::Rejected; }
    };
    return std::make_unique<Cancelled>(parent, std::move(s), reason, std::move(n));
  });
  // Yes to the question opens the login. Cancelling that login must still end the start, so
  // agreeing alone does not start a run.
  boxes->answers = {true};
  w._start_app();
  // The factory captures popup_opened by reference, so it must be removed before this test's
  // locals go out of scope.
  set_login_popup_factory({});
  EXPECT_EQ(boxes->asked.back(), "Token Expired");
  EXPECT_TRUE(popup_opened);
  EXPECT_FALSE(w.app_running);
  EXPECT_EQ(w.trading_thread, nullptr);
  EXPECT_EQ(last_status(w), "⚠️ Token expired — login required to resume");
}

// The keys the window's own texts promise: Ctrl+R (Start's tooltip), Ctrl+L and
// F5 (the set-up wizard's tips: the log viewer, fresh market data).
TEST_F(TradingGuiTest, TheAdvertisedKeysWork) {
  // Start checks the token, so a valid one keeps the expiry question and the login out of this
  // test.
  valid_token();
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(10000));
  w.show();
  QApplication::setActiveWindow(&w);
  // Qt delivers window shortcuts only to the active window, so the keys would be lost without this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));

  QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
  ASSERT_TRUE(w.log_popup);
  EXPECT_TRUE(w.log_popup->widget()->isVisible());
  w.log_popup->widget()->hide();
  // The log viewer may have taken the activation, so the main window has to be made active again
  // before the next key.
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));

  // Cleared so that the message checked next can only come from the F5 key.
  logs.clear();
  QTest::keyClick(&w, Qt::Key_F5);
  EXPECT_TRUE(logs.contains("[TradingGUI._force_chart_refresh] Forcing chart refresh"));

  // Start by its key, after Start's text has followed the market both ways (a
  // Yes to a closed-market question, should the clock say so).
  for (const char* status : {"CLOSED", "OPEN"}) {
    w._market_status = QString::fromLatin1(status);
    // QAbstractButton::setText() drops a shortcut set on the button, so a key bound to Start has
    // to survive both changes of its text.
    w._update_button_states();
  }
  ASSERT_EQ(w.btn_start->text(), "▶  Start");
  boxes->answers = {true};
  QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
  // The start may go through later steps of the event loop, so the test pumps events until the
  // flag is set and does not check it right after the key.
  ASSERT_TRUE(pump_until([&] { return w.app_running; }));
  EXPECT_FALSE(w.btn_start->isEnabled());
  w._stop_app();
  // The run's thread must be finished before the fixture takes the window down.
  ASSERT_TRUE(run_ended(w));
}

}  // namespace
}  // namespace kestrelvane
