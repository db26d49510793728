// The broker set-up flow over a real store in a temporary folder: scripted
// dialogs for its branches, then the real brokerage dialog and login popup
// against the Fyers loopback fake.
#include "gui/broker_setup_flow.h"
#include "gui/gui_logging.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "broker/broker_hosts.h"
#include "db/connector.h"
#include "db/settings_crud.h"
#include "gui/prompter.h"
#include "gui/thread_keeper.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "support/gui/broker_dialog_doubles.h"
#include "support/gui/settings_sandbox.h"
#include "support/login_helper_fixture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

class BrokerSetupFlowTest : public test::LoginHelperTest {
 protected:
  // The singletons are process-wide, so they are reset before SetUp and again after TearDown;
  // otherwise one test's store or settings would leak into the next.
  BrokerSetupFlowTest() { test::reset_all_singletons(); }
  ~BrokerSetupFlowTest() override { test::reset_all_singletons(); }
  void SetUp() override {
    LoginHelperTest::SetUp();
    // Message boxes go to the scripted prompter, which records them; a real modal box would wait
    // for a click that never comes.
    set_prompter(boxes);
  }
  void TearDown() override {
    // Login threads can outlive the popup that started them, so they are waited for before the
    // prompter and the base fixture are taken down.
    EXPECT_TRUE(thread_keeper().wait_all(30000));
    set_prompter(nullptr);
    LoginHelperTest::TearDown();
  }
  // now: 2025-03-17 10:00 Indian time
  static void store(const std::string& client_id, const std::string& secret_key, const std::string& token = "",
                    const std::string& expires = "2025-03-18T10:00:00+05:30") {
    // A failing ASSERT leaves only this helper, not the test that called it, which then runs on
    // with whatever was stored.
    ASSERT_TRUE(brokerage().update(Json("fyers"), Json(client_id), Json(secret_key), Json("https://127.0.0.1/cb")));
    // An empty token is saved without an expiry. A real one gets the default, a day after the
    // fixture's clock, unless the caller passes another.
    ASSERT_TRUE(tokens().save_token(token, "", std::nullopt, token.empty() ? std::nullopt : std::optional(expires)));
  }
  // A settings script that saves what the user typed.
  static std::function<int(BrokerageSetting&)> saves(std::string client_id, std::string secret_key) {
    // The strings are captured by value because the returned function sits in the case table and
    // runs long after the arguments are gone.
    return [=](BrokerageSetting& model) {
      model.set_client_id(client_id);
      model.set_secret_key(secret_key);
      model.set_redirect_uri("https://127.0.0.1/cb");
      EXPECT_TRUE(model.save());
      return static_cast<int>(QDialog::Accepted);
    };
  }

  test::SettingsSandbox sandbox;
  std::shared_ptr<ScriptedPrompter> boxes = std::make_shared<ScriptedPrompter>();
};

TEST_F(BrokerSetupFlowTest, BranchesFromEachStartingPoint) {
  const QString expired_banner =
      "Your broker access token has expired or is no longer valid. Please re-authenticate to continue.";
  // One row of the table: what is stored beforehand, how the user answers each dialog, what the
  // caller passes in, and what must come of it.
  struct Case {
    const char* name;
    // A function rather than data, so that it runs when its row is reached and overwrites what the
    // row before it left.
    std::function<void()> stored;
    std::function<int(BrokerageSetting&)> settings;  // null: cancelled
    // Has no effect in rows where no login popup opens.
    bool login_accepts;
    QString reason;  // given to the flow
    // A value here replaces the detected state, which is how a valid stored token can still lead
    // to the login popup.
    std::optional<BrokerConfigState> force;
    bool result;
    // The kinds of dialog in the order they open; an empty list means that the user sees none.
    QStringList dialogs;
    QString banner;  // of the login popup, when one opens
    bool incomplete_box;
  };
  // The clock stands at 10:00, so the token that ended at 09:00 is expired by an hour without any
  // waiting. In the rows that start unconfigured, the state is looked at again after the save: a
  // stored valid token ends the flow there, a missing token opens the login popup next, and a
  // missing secret key ends in the warning box.
  const std::vector<Case> cases = {
      {"valid token: nothing shown", [] { store("CID", "SK", "tok-1"); }, nullptr, true, {}, std::nullopt, true, {}, {},
       false},
      {"forced expiry over a valid token", [] { store("CID", "SK", "tok-1"); }, nullptr, true, {},
       BrokerConfigState::TOKEN_EXPIRED, true, {"login"}, expired_banner, false},
      {"forced expiry with the caller's reason", [] { store("CID", "SK", "tok-1"); }, nullptr, false, "Session gone",
       BrokerConfigState::TOKEN_EXPIRED, false, {"login"}, "Session gone", false},
      {"expired token", [] { store("CID", "SK", "tok-1", "2025-03-17T09:00:00+05:30"); }, nullptr, true, {},
       std::nullopt, true, {"login"}, expired_banner, false},
      {"no token: popup without a banner", [] { store("CID", "SK"); }, nullptr, true, {}, std::nullopt, true,
       {"login"}, {}, false},
      {"login cancelled", [] { store("CID", "SK"); }, nullptr, false, {}, std::nullopt, false, {"login"}, {}, false},
      {"not configured, dialog cancelled", [] { store("", ""); }, nullptr, true, {}, std::nullopt, false,
       {"settings"}, {}, false},
      {"not configured, saved with a valid token stored", [] { store("", "", "tok-1"); }, saves("CID", "SK"), true,
       {}, std::nullopt, true, {"settings"}, {}, false},
      {"not configured, saved without a secret key", [] { store("", ""); }, saves("CID", ""), true, {}, std::nullopt,
       false, {"settings"}, {}, true},
      {"not configured, saved complete without a token", [] { store("", ""); }, saves("CID", "SK"), true, {},
       std::nullopt, true, {"settings", "login"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the broker settings and the token afresh, so rows sharing the one store do not
    // inherit each other's state.
    c.stored();
    // The prompter belongs to the fixture and keeps its record across rows, so it is emptied
    // before each.
    boxes->shown.clear();
    test::ScriptedBrokerDialogs dialogs;
    dialogs.settings = c.settings;
    dialogs.login = [&](test::ScriptedLoginPopup& popup) {
      return c.login_accepts ? popup.complete("tok-new") : popup.cancel();
    };
    QWidget parent;
    EXPECT_EQ(show_broker_setup_flow(&parent, c.reason, nullptr, c.force), c.result);
    EXPECT_EQ(dialogs.kinds(), c.dialogs);
    for (const auto& opened : dialogs.opened) {
      // Every dialog must be opened on the caller's window, or it could appear detached from it.
      EXPECT_EQ(opened.parent, &parent);
      if (opened.kind == "settings") {
        // The recorded text is the heading for the settings dialog but the banner for the login
        // popup, so the two kinds are compared with different values.
        EXPECT_EQ(opened.text, "⚙️ Broker Setup Required");
      } else {
        EXPECT_EQ(opened.text, c.banner);
      }
    }
    if (c.incomplete_box) {
      ASSERT_EQ(boxes->shown.size(), 1u);
      EXPECT_EQ(boxes->shown[0].kind, BoxKind::Warning);
      EXPECT_EQ(boxes->shown[0].title, "Broker Not Configured");
      EXPECT_EQ(boxes->shown[0].text,
                "Broker configuration is still incomplete.\n\nPlease enter your Client ID and Secret Key, then try "
                "again.");
    } else {
      EXPECT_TRUE(boxes->shown.empty());
    }
  }
}

TEST_F(BrokerSetupFlowTest, AnUnreadableStoreLeadsToTheBrokerageDialogOnAFreshSetting) {
  // Without this table the stored settings cannot be read. The flow must treat that as not
  // configured instead of letting the error out.
  get_db()->execute("DROP TABLE app_kv");
  test::ScriptedBrokerDialogs dialogs;
  bool had_setting = false;
  dialogs.settings = [&](BrokerageSetting& model) {
    // True when the dialog was handed a model with an empty client id, that is, a blank setting
    // and not leftovers of a failed read.
    had_setting = model.client_id().empty();
    return static_cast<int>(QDialog::Rejected);
  };
  EXPECT_FALSE(show_broker_setup_flow());
  EXPECT_EQ(dialogs.kinds(), QStringList{"settings"});
  EXPECT_TRUE(had_setting);
}

// The real dialogs, driven as a user would: from nothing stored, through the
// brokerage dialog and the login popup, to a token in the store.
TEST_F(BrokerSetupFlowTest, RealDialogsLeadFromNothingToAStoredToken) {
  test::FakeFyersServer fake;
  set_broker_host("fyers", "rest", fake.base_url());
  fake.set_login(secret("fyers-app-secret"), secret("fyers-auth-code-1"));
  fake.set_token(secret("eyJ.fyers-access.token"));
  // Called for its effect alone: the fake's reply carries this refresh token, and registering it
  // puts it among the strings that must not reach the log.
  secret("fyers-refresh");
  secret("XC4XXXXM-100");

  QStringList seen;
  QTimer user;
  // The flow blocks inside each modal dialog's own event loop, so the user's actions have to come
  // from a timer that fires within that loop.
  QObject::connect(&user, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* settings = qobject_cast<BrokerageSettingDialog*>(modal); settings && !seen.contains("settings")) {
      // Noted before the click, because the timer keeps firing while the dialog handles it; a
      // later tick must not fill in the same dialog twice.
      seen << "settings";
      // The broker is found by its key, not its visible label or position, so reordering the list
      // does not matter.
      settings->broker_combo->setCurrentIndex(settings->broker_combo->findData("fyers"));
      settings->client_id_entry->setText("XC4XXXXM-100");
      settings->secret_key_entry->setText("fyers-app-secret");
      settings->redirect_entry->setText("https://127.0.0.1/cb");
      settings->save_button->click();
    } else if (auto* login = qobject_cast<BrokerLoginPopup*>(modal); login && !seen.contains("login")) {
      seen << "login";
      EXPECT_TRUE(login->banner == nullptr || !login->banner->isVisible());  // no token yet: no banner
      login->code_entry->setText("fyers-auth-code-1");
      login->login_button->click();
    }
  });
  user.start(50);
  // Returns only when both dialogs have closed, so the checks below see the finished state.
  EXPECT_TRUE(show_broker_setup_flow());
  user.stop();
  EXPECT_EQ(seen, (QStringList{"settings", "login"}));
  EXPECT_EQ(stored()["access_token"], "eyJ.fyers-access.token");
  // Detection is run once more to show that the saved settings and token together count as
  // configured, not just that a token was written.
  EXPECT_EQ(detect_broker_config_state().state, BrokerConfigState::TOKEN_VALID);
  EXPECT_TRUE(capture.contains("[broker_config_guard] Showing BrokerageSettingDialog (no broker configured)"));
  EXPECT_TRUE(capture.contains("[broker_config_guard] Showing BrokerLoginPopup (state=CONFIGURED_NO_TOKEN)"));
}

}  // namespace
}  // namespace kestrelvane
