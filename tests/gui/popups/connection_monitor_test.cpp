/*
 * Runs the connection monitor popup against no engine, a feed rig with a mock broker, and a real
 * Zerodha adapter talking to a loopback server. The popup fills its rows from an engine view on
 * refresh, while the broker check, the connection test and the reconnect run off the GUI thread
 * and report back through the event loop. The tests therefore wait on conditions, and hold the far
 * end to look at the states in between. The popup is given a plain pointer to the view, so the
 * view is declared before the popup and outlives it.
 */
#include "gui/gui_logging.h"
#include "gui/popups/connection_monitor.h"

#include "gui/contrast.h"

#include <QRegularExpression>
#include <QTabWidget>

#include "Utils/errors.h"
#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state_manager.h"
#include "db/db_installer.h"
#include "db/settings_crud.h"
#include "gui/qt_convert.h"
#include "gui/thread_keeper.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/gui/feed_rig.h"
#include "support/gui/popup_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/release_gate.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using ::testing::_;
using ::testing::Return;
using test::PopupTest;

class ConnectionMonitorTest : public PopupTest {
 protected:
  std::unique_ptr<ConnectionMonitorPopup> make(const TradingAppView* engine) {
    ConnectionMonitorSettings s;
    s.refresh_interval_ms = 60000;  // tests refresh by hand
    s.reconnect_hold_ms = 50;
    return std::make_unique<ConnectionMonitorPopup>(engine, nullptr, s);
  }
  // Both signs must agree: the status word and the text colour. The colour is worked out with
  // tinted_look from RED and the card background, because the badge shows the tinted result, which
  // need not be plain RED.
  bool red(StatusBadge* badge) {
    const TintedLook look = tinted_look(QColor(to_qstring(colour("RED"))), 0x20, QColor(to_qstring(colour("BG_CARD"))));
    return badge->status() == "error" && badge->styleSheet().contains("color: " + look.text.name() + ";");
  }
  // Refreshes and waits for the broker row's answer: a check still running
  // when the test ends would hold the broker past it.
  void refresh_and_settle(ConnectionMonitorPopup& popup) {
    popup.refresh();
    ASSERT_TRUE(wait_for([&] { return !popup.broker_check_running(); }));
    // The check has ended, but updates it queued for the GUI thread may still be waiting; this
    // delivers them before the caller reads labels.
    QCoreApplication::processEvents();
  }
};

TEST_F(ConnectionMonitorTest, WithoutAnEngineNothingMoves) {
  auto popup = make(nullptr);
  const std::pair<QLabel*, const char*> initial[] = {
      {popup->ws_connected_since, "-"}, {popup->ws_last_message, "-"},  {popup->ws_msg_count, "0"},
      {popup->ws_reconnects, "0"},      {popup->ws_errors, "0"},        {popup->token_expiry_label, "-"},
      {popup->last_api_call, "-"},      {popup->rate_limit, "-"},       {popup->symbols_subscribed, "0"},
      {popup->active_symbols, "0"},     {popup->option_chain_size, "0"}, {popup->uptime_label, "0s"},
      {popup->msg_rate, "0/s"},         {popup->peak_rate, "0/s"},      {popup->data_received, "0 KB"},
      {popup->conn_events, "0"},        {popup->last_disconnect, "-"},  {popup->ws_status_label, ""},
      {popup->broker_status_label, ""},
  };
  // The shared state has two symbols, yet the symbol rows must stay at 0: without an engine a
  // refresh changes no row, even one that could be filled from the state.
  state_manager().get_state().set_all_symbols({"A", "B"});
  popup->refresh();
  for (const auto& [label, text] : initial) EXPECT_EQ(label->text(), text);
  for (auto* badge : {popup->ws_status_badge, popup->broker_status_badge}) {
    EXPECT_EQ(badge->text(), "Disconnected");
    EXPECT_TRUE(red(badge));
  }
  // 160 px, or what its text needs where that is more.
  EXPECT_GE(popup->reconnect_btn->minimumWidth(), 160);
  EXPECT_GE(popup->reconnect_btn->minimumWidth(), popup->reconnect_btn->sizeHint().width());
  EXPECT_EQ(popup->close_button()->text(), QStringLiteral("✕ Close"));
  // Called directly, not through the button: with nothing to reconnect it must return without
  // disabling the button or changing its text.
  popup->_reconnect();
  EXPECT_TRUE(popup->reconnect_btn->isEnabled());
  EXPECT_EQ(popup->reconnect_btn->text(), QStringLiteral("🔄 Reconnect WebSocket"));
  popup->test_btn->click();
  ASSERT_EQ(prompts->shown.size(), 1u);
  EXPECT_EQ(prompts->shown[0].kind, BoxKind::Warning);
  EXPECT_EQ(prompts->shown[0].title, "Test Failed");
  EXPECT_EQ(prompts->shown[0].text, "Broker not available");
  const auto tabs = popup->tab_widget();
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("🔌 Connection"));
  EXPECT_EQ(tabs->tabText(1), QStringLiteral("📊 Statistics"));
}

TEST_F(ConnectionMonitorTest, RowsFollowTheRealManagerOnTheFeed) {
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  auto& state = state_manager().get_state();
  state.set_all_symbols({"NSE:NIFTY50-INDEX", "NSE:NIFTY2531825000CE", "NSE:NIFTY2531825000PE"});
  OptionChain chain;
  // Three symbols, two quotes and one last price, so that the three counts below come out
  // different and cannot be mixed up: 3 subscribed, 2 in the chain, 1 active.
  chain.insert_or_assign("NSE:NIFTY2531825000CE", OptionQuote{101.5, 101.6, 101.4});
  chain.insert_or_assign("NSE:NIFTY2531825000PE", OptionQuote{std::nullopt, 99.0, 98.5});  // no ltp yet
  state.set_option_chain(chain);

  // Before the connection: WebSocket "Disconnected", nothing since.
  refresh_and_settle(*popup);
  EXPECT_EQ(popup->ws_status_label->text(), "Disconnected");
  EXPECT_EQ(popup->ws_connected_since->text(), "-");
  EXPECT_EQ(popup->data_received->text(), "0.0 KB");

  ASSERT_TRUE(rig.connect());
  // The data row works out at 100 bytes a message, so 1536 messages give a round number: 1536 *
  // 100 / 1024 = 150.0 KB.
  rig.feed(1536);
  refresh_and_settle(*popup);
  EXPECT_EQ(popup->ws_status_label->text(), "Connected");
  EXPECT_EQ(popup->ws_status_badge->text(), "Connected");
  EXPECT_EQ(popup->ws_status_badge->status(), "connected");
  EXPECT_EQ(popup->ws_msg_count->text(), "1536");
  EXPECT_EQ(popup->data_received->text(), "150.0 KB");
  const QRegularExpression hms("^\\d\\d:\\d\\d:\\d\\d$");
  EXPECT_TRUE(hms.match(popup->ws_connected_since->text()).hasMatch()) << to_std(popup->ws_connected_since->text());
  EXPECT_TRUE(hms.match(popup->ws_last_message->text()).hasMatch());
  EXPECT_TRUE(popup->msg_rate->text().endsWith("/s"));
  EXPECT_NE(popup->msg_rate->text(), "0/s");
  EXPECT_EQ(popup->peak_rate->text(), popup->msg_rate->text());
  EXPECT_EQ(popup->symbols_subscribed->text(), "3");
  EXPECT_EQ(popup->option_chain_size->text(), "2");
  EXPECT_EQ(popup->active_symbols->text(), "1");
  ASSERT_TRUE(wait_for([&] { return popup->broker_status_label->text() == "Connected"; }));
  EXPECT_EQ(popup->broker_status_badge->text(), "Connected");
  popup->cleanup();
}

TEST_F(ConnectionMonitorTest, UptimeCountsWholeHoursAndLastMessageIsIndianTime) {
  // The clock is faked before the rig exists, so the connection, the messages and the stamped
  // request all carry 09:15:00 and must still show it after the jump.
  test::ScopedFakeClock clock(test::ist_instant(2026, 12, 15, 9, 15, 0));
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  ASSERT_TRUE(rig.connect());
  rig.feed(10);
  rig.broker->stamp_request();
  (*clock).advance(std::chrono::hours(25) + std::chrono::minutes(3) + std::chrono::seconds(4));
  refresh_and_settle(*popup);
  EXPECT_EQ(popup->last_api_call->text(), "09:15:00");
  EXPECT_EQ(popup->ws_connected_since->text(), "09:15:00");
  EXPECT_EQ(popup->ws_last_message->text(), "09:15:00");  // Indian time on any machine
  // Hours run on past 24 instead of rolling into days. For the rate, 10 messages over 90184
  // seconds is far below 0.05 and prints as 0.0.
  EXPECT_EQ(popup->uptime_label->text(), "25h 3m 4s");
  EXPECT_EQ(popup->msg_rate->text(), "0.0/s");
  EXPECT_EQ(format_hms(0), "0h 0m 0s");
  popup->cleanup();
}

TEST_F(ConnectionMonitorTest, BrokerIsAskedAtMostOncePerInterval) {
  test::ScopedFakeClock clock(test::ist_instant(2026, 12, 15, 10, 0, 0));
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  // The fake clock stands still, so all five refreshes fall in one interval and just the first
  // asks the broker.
  for (int i = 0; i < 5; ++i) refresh_and_settle(*popup);
  EXPECT_EQ(rig.broker->call_count("is_connected"), 1u);
  EXPECT_EQ(popup->broker_status_label->text(), "Connected");
  (*clock).advance(std::chrono::seconds(9));
  refresh_and_settle(*popup);
  EXPECT_EQ(rig.broker->call_count("is_connected"), 1u);
  (*clock).advance(std::chrono::seconds(1));
  // 9 + 1 = 10 seconds since the first question, which is enough. The refresh at 9 seconds did not
  // restart the count, or this one would still be too early.
  refresh_and_settle(*popup);
  EXPECT_EQ(rig.broker->call_count("is_connected"), 2u);

  // An expired token: "Disconnected" without a profile request.
  rig.broker->set_token_expired(true);
  rig.broker->clear_calls();
  (*clock).advance(std::chrono::seconds(10));
  refresh_and_settle(*popup);
  EXPECT_EQ(popup->broker_status_label->text(), "Disconnected");
  EXPECT_EQ(popup->broker_status_badge->text(), "Disconnected");
  EXPECT_TRUE(red(popup->broker_status_badge));
  EXPECT_EQ(rig.broker->call_count("get_profile"), 0u);
  popup->cleanup();
}

TEST_F(ConnectionMonitorTest, TokenExpiryAndLastApiCall) {
  test::FeedRig rig;
  rig.broker->set_token_expiry(test::ist_instant(2026, 12, 16, 6, 0, 0));
  auto popup = make(&rig.engine);
  refresh_and_settle(*popup);
  EXPECT_EQ(popup->token_expiry_label->text(), "06:00:00 16/12/26");
  EXPECT_EQ(popup->last_api_call->text(), "-");
  popup->cleanup();
}

TEST_F(ConnectionMonitorTest, TestConnectionGivesEachOfItsBoxes) {
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  // One press and its answer. The button is off as soon as click() returns, the box arrives later
  // from the event loop, and by then the button must be on again.
  const auto run = [&] {
    const auto before = prompts->shown.size();
    popup->test_btn->click();
    EXPECT_FALSE(popup->test_btn->isEnabled());
    EXPECT_TRUE(wait_for([&] { return prompts->shown.size() == before + 1; }));
    EXPECT_TRUE(popup->test_btn->isEnabled());
    return prompts->shown.back();
  };
  auto shown = run();
  EXPECT_EQ(shown.kind, BoxKind::Information);
  EXPECT_EQ(shown.title, "Connection Test");
  EXPECT_EQ(shown.text, QStringLiteral("✅ Connection successful!"));

  // An empty object is an answer without a profile, so it counts as a failed test and not as an
  // error: a warning box rather than a critical one.
  ON_CALL(*rig.broker, get_profile()).WillByDefault(Return(std::optional<Json>(Json::object())));
  shown = run();
  EXPECT_EQ(shown.kind, BoxKind::Warning);
  EXPECT_EQ(shown.text, QStringLiteral("❌ Connection failed - check token"));

  test::LogCapture cap;
  // An exception takes the other route: its message goes into a critical box and into the log, so
  // the capture has to exist before the press.
  ON_CALL(*rig.broker, get_profile()).WillByDefault([]() -> std::optional<Json> {
    throw TokenExpiredError("Token expired at 2026-12-15 06:00:00");
  });
  shown = run();
  EXPECT_EQ(shown.kind, BoxKind::Critical);
  EXPECT_EQ(shown.title, "Test Error");
  EXPECT_EQ(shown.text, "Error testing connection: Token expired at 2026-12-15 06:00:00");
  EXPECT_TRUE(cap.contains("[ConnectionMonitorPopup._test_connection] Failed: Token expired"));
  popup->cleanup();
}

// An engine view whose broker is a real adapter.
struct AdapterView final : TradingAppView {
  std::shared_ptr<BaseBroker> adapter;
  std::optional<long long> tick_queue_size() const override { return std::nullopt; }
  std::optional<Json> websocket_statistics() const override { return std::nullopt; }
  std::shared_ptr<BaseBroker> broker() const override { return adapter; }
};

// Test Connection through the Zerodha adapter against its loopback fake: the
// button reads "Testing..." while the request is out, and a failed test says
// what failed instead of always blaming the token.
TEST_F(ConnectionMonitorTest, TestConnectionShowsItWorksAndNamesWhatFailed) {
  test::TempDataDir data;
  // Singletons left over from before are dropped, then the startup check prepares the new
  // directory; the setting and the token are saved after that.
  test::reset_all_singletons();
  ASSERT_TRUE(run_startup_check()->ok);
  test::FakeKiteServer fake;
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_client_id(test::FakeKiteServer::DEFAULT_API_KEY);
  setting->set_secret_key("kite-secret");
  setting->set_redirect_uri("https://127.0.0.1/cb");
  ASSERT_TRUE(setting->save());
  // Key and token are the fake server's own defaults, and the 2099 expiry keeps the adapter from
  // treating the token as expired.
  ASSERT_TRUE(tokens().save_token(test::FakeKiteServer::DEFAULT_TOKEN, "", std::nullopt,
                                  std::string("2099-01-01T06:00:00+05:30")));
  // Points the adapter at the loopback server. The override is not tied to this test's objects, so
  // the last line clears it again.
  set_broker_host("zerodha", "rest", fake.base_url());
  AdapterView view;
  auto adapter = std::make_shared<ZerodhaBroker>(&TradeState::get_instance(), setting);
  adapter->set_sleeper([](double) {});
  view.adapter = adapter;
  auto popup = make(&view);
  const auto run = [&] {
    const auto before = prompts->shown.size();
    popup->test_btn->click();
    EXPECT_TRUE(wait_for([&] { return prompts->shown.size() == before + 1; }));
    EXPECT_TRUE(popup->test_btn->isEnabled());
    EXPECT_EQ(popup->test_btn->text(), QStringLiteral("🧪 Test Connection"));
    return prompts->shown.back();
  };

  // While the broker has not answered: a busy button.
  auto gate = std::make_shared<test::ReleaseGate>();
  fake.add_route("GET", "/user/profile", [gate](const test::KiteRequest&) {
    gate->arrive_and_wait();
    return test::LoopbackReply::json(503, Json{{"status", "error"}, {"message", "busy"}});
  });
  popup->test_btn->click();
  // Kept in a variable and asserted after the gate opens: an ASSERT here would leave the test with
  // the handler still blocked at the gate.
  const bool arrived = gate->wait_arrived();
  EXPECT_FALSE(popup->test_btn->isEnabled());
  EXPECT_EQ(popup->test_btn->text(), QStringLiteral("🧪 Testing..."));
  gate->open();
  ASSERT_TRUE(arrived);
  // Both conditions are needed: the box must be recorded and the worker finished before the host
  // is changed for the next run.
  ASSERT_TRUE(wait_for([&] { return !popup->test_running() && !prompts->shown.empty(); }, 30000));
  EXPECT_EQ(prompts->shown.back().title, "Connection Test");
  EXPECT_EQ(prompts->shown.back().text, QStringLiteral("❌ Connection failed - the broker answered HTTP 503"));

  // Nothing listens on this port, so the connection is refused instead of answered. The check
  // covers the message up to its blank line and leaves open what follows.
  set_broker_host("zerodha", "rest", "http://127.0.0.1:" + std::to_string(test::LoopbackListener::closed_port()));
  auto shown = run();
  EXPECT_EQ(shown.kind, BoxKind::Warning);
  EXPECT_TRUE(shown.text.startsWith(QStringLiteral("❌ Connection failed - connection refused or unreachable\n\n")))
      << shown.text.toStdString();
  popup->cleanup();
  set_broker_host("zerodha", "rest", std::nullopt);
}

TEST_F(ConnectionMonitorTest, ReconnectRunsOnItsWorkerAndSubscribesAgain) {
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  ASSERT_TRUE(rig.connect());
  // The subscriptions are made on another thread, so the test waits for both before clearing the
  // call list; otherwise they could land among the reconnect's calls.
  ASSERT_TRUE(test::eventually([&] { return rig.broker->subscribed().size() == 2; }));
  rig.broker->clear_calls();
  rig.broker->hold("ws_disconnect");
  popup->reconnect_btn->click();
  ASSERT_TRUE(rig.broker->wait_until_held("ws_disconnect"));
  // The close is held at the broker, and the GUI thread goes on handling events.
  EXPECT_FALSE(popup->reconnect_btn->isEnabled());
  EXPECT_EQ(popup->reconnect_btn->text(), QStringLiteral("🔄 Reconnecting..."));
  QTest::qWait(100);  // past the hold time: still disabled while the work runs
  // A refresh during the reconnect must not switch the button back on.
  refresh_and_settle(*popup);
  EXPECT_FALSE(popup->reconnect_btn->isEnabled());
  popup->reconnect_btn->click();  // a second press is not possible
  rig.broker->release("ws_disconnect");
  ASSERT_TRUE(wait_for([&] { return popup->reconnect_btn->isEnabled(); }));
  EXPECT_EQ(popup->reconnect_btn->text(), QStringLiteral("🔄 Reconnect WebSocket"));
  ASSERT_TRUE(test::eventually([&] { return rig.ws->is_connected() && rig.broker->subscribed().size() == 2; }));
  const auto calls = rig.broker->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ws_disconnect"), 1);
  // The search for ws_connect starts at the disconnect, which proves the order; with no disconnect
  // at all it would start at the end and fail.
  const auto disconnect_at = std::find(calls.begin(), calls.end(), "ws_disconnect");
  EXPECT_NE(std::find(disconnect_at, calls.end(), "ws_connect"), calls.end());
  popup->cleanup();
}

TEST_F(ConnectionMonitorTest, ClosingDuringAReconnectDoesNotWaitForIt) {
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  ASSERT_TRUE(rig.connect());
  rig.broker->hold("ws_disconnect");
  popup->reconnect_btn->click();
  ASSERT_TRUE(rig.broker->wait_until_held("ws_disconnect"));
  // Other threads may already be kept, so the test compares with the count before closing: the
  // running worker is handed to the keeper, which adds one.
  const int kept_before = thread_keeper().count();
  popup->cleanup();
  popup.reset();  // returns at once although the disconnect is still held at the broker
  EXPECT_EQ(thread_keeper().count(), kept_before + 1);
  rig.broker->release("ws_disconnect");
  // The wait comes before the rig is destroyed, because the job still uses the rig's broker and
  // manager.
  EXPECT_TRUE(thread_keeper().wait_all(30000));  // the job ends on its own; its answer is dropped
  QCoreApplication::processEvents();
  EXPECT_TRUE(test::eventually([&] { return rig.ws->is_connected(); }));
}

TEST_F(ConnectionMonitorTest, ShownItRefreshesOnItsTimer) {
  test::FeedRig rig;
  ConnectionMonitorSettings s;
  // The test never calls refresh(), so the count of 3 has to arrive through showing the popup and
  // its 20 ms timer.
  s.refresh_interval_ms = 20;
  ConnectionMonitorPopup popup(&rig.engine, nullptr, s);
  ASSERT_TRUE(rig.connect());
  rig.feed(3);
  popup.show();
  EXPECT_TRUE(wait_for([&] { return popup.ws_msg_count->text() == "3"; }));
  popup.close();
  popup.cleanup();
}

}  // namespace
}  // namespace kestrelvane
