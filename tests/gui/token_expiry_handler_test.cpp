// The token-expiry handler, real, over a real store in a temporary folder with
// scripted dialogs: one recovery per expiry, reports during a recovery, cancel
// and abandonment, success with callbacks, the periodic check and the main
// window found by its title.
#include "gui/token_expiry_handler.h"
#include "gui/gui_logging.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <QSignalSpy>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

#include "db/settings_crud.h"
#include "gui/prompter.h"
#include "support/fake_sleeper.h"
#include "support/gui/broker_dialog_doubles.h"
#include "support/gui/settings_sandbox.h"
#include "support/login_helper_fixture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

// store() writes the credentials and the token that the handler reads, make() builds the handler
// with its signal spies, and ends() runs the event loop until a recovery has finished. Tests call
// store() first, since the handler already checks the token while it is being created.
class TokenExpiryHandlerTest : public test::LoginHelperTest {
 protected:
  TokenExpiryHandlerTest() { test::reset_all_singletons(); }
  ~TokenExpiryHandlerTest() override { test::reset_all_singletons(); }
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_prompter(boxes);
  }
  void TearDown() override {
    // The handler goes first, and its timer with it, so no late check can reach the prompter or
    // the base fixture while they are taken down.
    handler.reset();
    set_prompter(nullptr);
    LoginHelperTest::TearDown();
  }
  // now: 2025-03-17 10:00 Indian time
  static void store(const std::string& client_id, const std::string& secret_key, const std::string& token = "",
                    const std::string& expires = "2025-03-18T10:00:00+05:30") {
    // A failed ASSERT here returns from this helper only; the test that called it is marked failed
    // but runs on.
    ASSERT_TRUE(brokerage().update(Json("fyers"), Json(client_id), Json(secret_key), Json("https://127.0.0.1/cb")));
    // An empty token is saved without an expiry time. Otherwise the default expiry is one day
    // after the test's present, so a token is valid unless a test passes an earlier time.
    ASSERT_TRUE(tokens().save_token(token, "", std::nullopt, token.empty() ? std::nullopt : std::optional(expires)));
  }
  // The default interval is one hour, far longer than a test runs, so the periodic check stays out
  // of the way unless a test asks for a short one.
  TokenExpiryHandler& make(int refresh_ms = 3600000) {
    TokenExpiryHandlerSettings s;
    s.refresh_interval_ms = refresh_ms;
    // The gap between an accepted report and the start of its recovery. The fixed waits in the
    // tests (200 ms and more) are chosen longer, so that a wrongly started second recovery would
    // show.
    s.recovery_delay_ms = 100;
    s.sleeper = sleeper;
    handler = std::make_unique<TokenExpiryHandler>(s);
    // The spies are attached after construction, so a signal sent by the check at creation is not
    // counted.
    expired = std::make_unique<QSignalSpy>(handler.get(), &TokenExpiryHandler::token_expired);
    refreshed = std::make_unique<QSignalSpy>(handler.get(), &TokenExpiryHandler::token_refreshed);
    completed = std::make_unique<QSignalSpy>(handler.get(), &TokenExpiryHandler::recovery_completed);
    return *handler;
  }
  // True as soon as one recovery has completed since make(). For a second recovery it would return
  // at once, so those tests wait for a count of 2 instead.
  bool ends() { return QTest::qWaitFor([&] { return !completed->isEmpty(); }, 10000); }

  test::SettingsSandbox sandbox;
  std::shared_ptr<ScriptedPrompter> boxes = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<test::FakeSleeper> sleeper = std::make_shared<test::FakeSleeper>();
  test::ScriptedBrokerDialogs dialogs;
  std::unique_ptr<TokenExpiryHandler> handler;
  std::unique_ptr<QSignalSpy> expired, refreshed, completed;
};

TEST_F(TokenExpiryHandlerTest, TwoReportsFromTwoThreadsStartOneRecovery) {
  store("CID", "SK");
  auto& h = make();
  // Joined before the second thread starts, so it is certain which report is accepted and which is
  // the duplicate.
  std::thread first([&] { h.handle_token_expired("zerodha", "TokenException: token expired", [] {}); });
  first.join();
  // Well below the 100 ms recovery delay: the second report arrives while the recovery is still
  // waiting to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread second([&] { h.handle_token_expired("fyers", "401", [] {}); });
  second.join();
  EXPECT_TRUE(capture.contains("Token already expired, ignoring duplicate from fyers"));
  EXPECT_TRUE(capture.contains("Token expired detected by zerodha: TokenException: token expired"));
  EXPECT_EQ(expired->count(), 1);
  // The duplicate's callback is dropped together with its report.
  EXPECT_EQ(h.callback_count(), 1u);
  EXPECT_FALSE(h.is_token_valid());
  EXPECT_TRUE(h.expiry_time().has_value());

  ASSERT_TRUE(ends());
  EXPECT_EQ(dialogs.kinds(), QStringList{"login"});
  EXPECT_EQ(dialogs.opened[0].text, "");  // no token stored: no banner
  EXPECT_TRUE(capture.contains("Starting token recovery process"));
}

TEST_F(TokenExpiryHandlerTest, AReportDuringTheRecoveryJoinsItWithoutASecondDialog) {
  // Expired at 09:00, an hour before the fixture's 10:00.
  store("CID", "SK", "tok-old", "2025-03-17T09:00:00+05:30");
  auto& h = make();  // the check at creation finds the expired token
  EXPECT_TRUE(capture.contains("Token expired detected by periodic_check: Broker access token has expired."));
  EXPECT_FALSE(h.is_token_valid());
  std::vector<int> ran;
  // Runs in place of the open login dialog, so everything in it happens in the middle of a
  // recovery.
  dialogs.login = [&](test::ScriptedLoginPopup& popup) {
    EXPECT_TRUE(h.is_recovery_in_progress());
    h.handle_token_expired("dhan", "DH-901", [&] { ran.push_back(2); });
    // The expiry found at creation was signalled before the spy existed, so the one entry is the
    // report made just above.
    EXPECT_EQ(expired->count(), 1);  // emitted again for the report during the recovery
    // EXPECT does not stop the test, and back() on an empty list would crash it.
    if (!expired->isEmpty()) {
      EXPECT_EQ(expired->back().at(0).toString(), "DH-901");
    }
    // Only this report brought a callback; the periodic check has none.
    EXPECT_EQ(h.callback_count(), 1u);
    EXPECT_FALSE(h.wait_for_recovery(0.1));  // one wait, then the timeout has passed
    EXPECT_EQ(sleeper->count("token_recovery"), 1u);
    QTest::qWait(300);  // the report's own start comes and finds this recovery
    return popup.complete("tok-new");
  };
  ASSERT_TRUE(ends());
  // Twice the recovery delay, so a leftover start would have opened its dialog before the dialogs
  // are counted.
  QTest::qWait(200);
  EXPECT_EQ(dialogs.kinds(), QStringList{"login"});
  EXPECT_EQ(dialogs.opened[0].text, "Your broker session has expired. Please re-authenticate to resume trading.");
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_EQ(refreshed->count(), 1);
  ASSERT_EQ(completed->count(), 1);
  EXPECT_TRUE(completed->at(0).at(0).toBool());
  EXPECT_TRUE(h.is_token_valid());
  EXPECT_FALSE(h.expiry_time().has_value());
  EXPECT_TRUE(h.wait_for_recovery(0.1));
}

TEST_F(TokenExpiryHandlerTest, ACancelAbandonsUntilReset) {
  store("CID", "SK");
  auto& h = make(50);  // the periodic check runs often: it must stay ignored too
  h.register_operation("order-1", Json{{"symbol", "NIFTY"}});
  h.handle_token_expired("fyers", "expired", [] { FAIL() << "a cancelled recovery runs no callback"; });
  // No login script is set in this part, and the dialog double then ends as a cancel.
  ASSERT_TRUE(ends());
  EXPECT_FALSE(completed->at(0).at(0).toBool());
  EXPECT_EQ(refreshed->count(), 0);
  EXPECT_TRUE(capture.contains("Re-authentication cancelled by user"));
  EXPECT_TRUE(capture.contains("Recovery completed: failed"));
  // The operation registered above is dropped with the failed recovery and not kept for a later
  // one.
  EXPECT_EQ(h.pending_operation_count(), 0u);

  store("CID", "SK", "tok-old", "2025-03-17T09:00:00+05:30");  // the periodic check now finds an expiry
  // Emptied so that the duplicate messages checked below can only come from reports made after the
  // cancel.
  capture.clear();
  h.handle_token_expired("zerodha", "again");
  // Long enough for several ticks of the 50 ms timer and for a recovery delay of 100 ms to run
  // out.
  QTest::qWait(400);
  EXPECT_EQ(completed->count(), 1);  // once, and nothing new started
  EXPECT_EQ(dialogs.kinds(), QStringList{"login"});
  EXPECT_TRUE(capture.contains("Token already expired, ignoring duplicate from zerodha"));
  EXPECT_TRUE(capture.contains("Token already expired, ignoring duplicate from periodic_check"));

  // The store still holds the expired token. A tick after the reset would be accepted as a new
  // expiry and start a recovery ahead of the one this test reports.
  h.refresh_timer()->stop();
  h.reset();
  EXPECT_TRUE(h.is_token_valid());
  EXPECT_EQ(h.callback_count(), 0u);
  dialogs.login = [](test::ScriptedLoginPopup& popup) { return popup.complete("tok-new"); };
  h.handle_token_expired("zerodha", "after reset");
  ASSERT_TRUE(QTest::qWaitFor([&] { return completed->count() == 2; }, 10000));
  EXPECT_TRUE(completed->at(1).at(0).toBool());
}

TEST_F(TokenExpiryHandlerTest, AValidTokenAtTheDialogStepSucceedsAndCallbacksRunInOrderPastAFailure) {
  // The token is valid until the next day, so the recovery here comes from the report alone. At
  // the dialog step the stored token is found good, and the recovery succeeds without asking the
  // user.
  store("CID", "SK", "tok-valid");
  auto& h = make();
  std::vector<int> ran;
  h.handle_token_expired("fyers", "one", [&] { ran.push_back(1); });
  ASSERT_TRUE(ends());
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_TRUE(dialogs.opened.empty());
  EXPECT_EQ(refreshed->count(), 1);
  EXPECT_TRUE(completed->at(0).at(0).toBool());

  // Three callbacks gathered during one recovery, the second failing.
  store("CID", "SK");
  ran.clear();
  // The store no longer holds a token, so this time the dialog opens. Its script adds the second
  // and third callbacks to the one that started the recovery.
  dialogs.login = [&](test::ScriptedLoginPopup& popup) {
    h.handle_token_expired("b", "two", [&] {
      ran.push_back(2);
      throw std::runtime_error("adapter gone");
    });
    h.handle_token_expired("c", "three", [&] { ran.push_back(3); });
    return popup.complete("tok-new");
  };
  h.handle_token_expired("a", "one", [&] { ran.push_back(1); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return completed->count() == 2; }, 10000));
  // The second callback notes its number before it throws, so all three appear. The 3 shows that
  // the failure did not stop the rest.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(completed->at(1).at(0).toBool());
  EXPECT_TRUE(capture.contains("Recovery callback failed: adapter gone"));
}

TEST_F(TokenExpiryHandlerTest, NotConfiguredWaitsForAVisibleMainWindow) {
  for (const auto& [title, main] : std::vector<std::pair<QString, bool>>{{"Kestrelvane", true},
                                                                         {"Kestrelvane - Running", true},
                                                                         {"Kestrelvane - ERROR", true},
                                                                         {"Kestrel", false},
                                                                         {"Kestrelvane-Running", false},
                                                                         {"My Kestrelvane", false}}) {
    // Accepted are the bare name and the name followed by a spaced dash and a status.
    // "Kestrelvane-Running" fails for want of the spaces, and "My Kestrelvane" because the title
    // has to begin with the name.
    EXPECT_EQ(TokenExpiryHandler::is_main_window_title(title), main) << title.toStdString();
  }

  // Empty credentials are what counts as not configured here.
  store("", "");
  QWidget other;
  other.setWindowTitle("Kestrel");
  // A visible window alone is not enough; its title has to be that of the main window.
  other.show();
  auto& h = make();
  h._check_token_expiry();
  // Longer than the recovery delay, so a recovery started by mistake would have opened its dialog
  // by now.
  QTest::qWait(250);
  EXPECT_EQ(expired->count(), 0);
  EXPECT_TRUE(dialogs.opened.empty());
  EXPECT_TRUE(capture.contains("Broker not configured but main window not yet open"));

  QWidget window;
  window.setWindowTitle("Kestrelvane - Running");
  EXPECT_EQ(TokenExpiryHandler::find_main_window(), &window);  // found even hidden, as a parent
  // The search by title also finds a hidden window, but the check holds back until it is visible.
  window.show();
  dialogs.settings = [](BrokerageSetting& model) {  // saved, but the secret key still empty
    model.set_client_id("CID");
    EXPECT_TRUE(model.save());
    return static_cast<int>(QDialog::Accepted);
  };
  h._check_token_expiry();
  ASSERT_TRUE(ends());
  EXPECT_EQ(expired->at(0).at(0).toString(), "Broker is not configured. Please set up your broker credentials.");
  ASSERT_EQ(dialogs.kinds(), QStringList{"settings"});  // cancelled without a login popup
  EXPECT_EQ(dialogs.opened[0].parent, &window);
  EXPECT_EQ(dialogs.opened[0].text, "⚙️ Broker Setup Required");
  EXPECT_FALSE(completed->at(0).at(0).toBool());
  EXPECT_TRUE(capture.contains("[TokenExpiryHandler] Broker not configured — showing settings dialog"));
}

TEST_F(TokenExpiryHandlerTest, TheProcessHandlerIsInstalledAsTheReporter) {
  store("CID", "SK", "tok-valid");
  // Has to come before the next call, which creates the handler on first use.
  EXPECT_FALSE(token_expiry_handler_exists());
  TokenExpiryHandler& h = token_expiry_handler();
  EXPECT_EQ(&token_expiry_handler(), &h);
  // Compared as the reporter base, since the base part of an object may lie at another address
  // than the object.
  EXPECT_EQ(token_expiry_reporter().get(), static_cast<TokenExpiryReporter*>(&h));
  // Five minutes, the interval of the process-wide handler, which is not built through make() and
  // its test settings.
  EXPECT_EQ(h.refresh_interval(), 300000);
  EXPECT_TRUE(h.refresh_timer()->isActive());
  EXPECT_EQ(h.refresh_timer()->interval(), 300000);
  EXPECT_TRUE(capture.contains("TokenExpiryHandler initialized"));
  _reset_token_expiry_handler(test::reset_key());
  EXPECT_FALSE(token_expiry_handler_exists());
  EXPECT_NE(token_expiry_reporter().get(), static_cast<TokenExpiryReporter*>(&h));
}

// Many adapter threads report at once, first while the recovery waits to
// start (one accepted), then while its dialog is open (all join it): one
// dialog, and each accepted report's callback runs once.
TEST_F(TokenExpiryHandlerTest, StressManyThreadsReportingStartOneRecovery) {
  store("CID", "SK");
  auto& h = make();
  expired.reset();  // a spy records on the emitting thread: counted atomically below instead
  std::atomic<int> emitted{0};
  std::atomic<int> ran{0};
  // A direct connection counts on the reporting thread before the emit returns. A queued one would
  // wait for the event loop, and the check straight after the first burst would still read 0.
  QObject::connect(
      &h, &TokenExpiryHandler::token_expired, &h, [&](const QString&) { ++emitted; }, Qt::DirectConnection);
  // Eight threads with 50 reports each, 400 in all. They spin on `go` until the last one exists,
  // so that they really report at the same time.
  const auto burst = [&] {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is copied because the loop changes it while the threads run; `go` can be shared, as
      // the burst joins all its threads before it ends.
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i)
          h.handle_token_expired("adapter-" + std::to_string(t), "expired", [&] { ++ran; });
      });
    }
    go = true;
    for (auto& t : threads) t.join();
  };
  dialogs.login = [&](test::ScriptedLoginPopup& popup) {
    // The burst gets a thread of its own because it blocks until its reporters are done, and the
    // GUI thread has to stay free meanwhile.
    std::thread reporters(burst);
    QTest::qWait(50);  // the GUI thread keeps running while they report
    // Joined before the login completes, so all 400 reports fall inside this recovery.
    reporters.join();
    return popup.complete("tok-new");
  };
  // Runs on the test's own thread and keeps its event loop from turning, so the delayed recovery
  // cannot start in between. One of the 400 reports is accepted and the other 399 are duplicates.
  burst();
  EXPECT_EQ(emitted.load(), 1);
  ASSERT_TRUE(ends());
  QTest::qWait(300);
  EXPECT_EQ(dialogs.kinds(), QStringList{"login"});
  // One from the first burst and 8 * 50 from the second make 401, for the signals and for the
  // callbacks alike.
  EXPECT_EQ(emitted.load(), 1 + 8 * 50);
  EXPECT_EQ(ran.load(), 1 + 8 * 50);
  EXPECT_EQ(h.callback_count(), 0u);
  EXPECT_TRUE(completed->at(0).at(0).toBool());
}

}  // namespace
}  // namespace kestrelvane
