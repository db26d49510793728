// The broker login popup: its shape per broker, the code extraction, one
// login per method against the brokers' loopback fakes, the input boxes, the
// Telegram notices, and cancelling or destroying it during an exchange. Every
// test runs under a log capture that must hold none of the test's secrets.
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/gui_logging.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextEdit>
#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <functional>

#include "Utils/notifier.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/brokerage_setting.h"
#include "broker/noren/shoonya_login.h"
#include "gui/broker_dialogs.h"
#include "gui/prompter.h"
#include "gui/thread_keeper.h"
#include "support/fakes/aliceblue/fake_aliceblue_server.h"
#include "support/fakes/angelone/fake_angelone_server.h"
#include "support/fakes/dhan/fake_dhan_server.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/gui/settings_sandbox.h"
#include "support/login_helper_fixture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

// Waits by running the event loop, not by sleeping: results from the worker thread arrive as
// queued events, which are delivered only while this thread processes them. Returns false once
// bound_ms has passed, so a hang becomes a failed assertion.
bool wait_until(const std::function<bool()>& done, int bound_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > bound_ms) return false;
    // Handles what is pending, for up to about 20 ms, and returns at once when there is nothing,
    // so the loop polls the condition and the clock.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// QDesktopServices calls a URL handler as a named slot on a QObject, so a plain function will not
// do. Because the class is defined in a source file, its meta-object code comes in through the
// .moc include at the end.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// Notifier settings from a fixed map, so a test can point the notifier at a fake server without
// touching stored settings.
class MapSettings : public NotifierSettings {
 public:
  explicit MapSettings(std::map<std::string, Json> v) : values_(std::move(v)) {}
  Json get(std::string_view key, const Json& default_value) const override {
    auto it = values_.find(std::string(key));
    // A key left out of the map gives the caller's default, so a test lists only the settings it
    // cares about.
    return it == values_.end() ? default_value : it->second;
  }

 private:
  std::map<std::string, Json> values_;
};

class LoginPopupTest : public test::LoginHelperTest {
 protected:
  // Reset on both sides of each test, since hosts, stores and settings held by singletons would
  // otherwise carry over.
  LoginPopupTest() { test::reset_all_singletons(); }
  ~LoginPopupTest() override { test::reset_all_singletons(); }
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_prompter(boxes);
  }
  void TearDown() override {
    // Comes first: a thread still finishing an exchange may need the state that the following
    // lines take down.
    EXPECT_TRUE(thread_keeper().wait_all(30000));
    // Searches the text of the recorded boxes for every registered secret, so an error message
    // that echoed a password or token fails the test. It sees what is in the list at the end;
    // boxes cleared by a test along the way are not searched.
    for (const auto& box : boxes->shown)
      for (const auto& s : secrets)
        EXPECT_FALSE(box.text.contains(QString::fromStdString(s))) << "secret in a box: " << s;
    set_prompter(nullptr);
    LoginHelperTest::TearDown();
  }

  // Builds the setting in memory and does not save it. The redirect argument is a general slot:
  // the login tests pass a TOTP secret in it for Angel One and Shoonya, and a string of three
  // parts joined by pipes for Alice Blue.
  std::shared_ptr<BrokerageSetting> model(const std::string& key, const std::string& id, const std::string& secret_key,
                                          const std::string& redirect) {
    auto s = std::make_shared<BrokerageSetting>();
    s->set_broker_type(key);
    s->set_client_id(id);
    s->set_secret_key(secret_key);
    s->set_redirect_uri(redirect);
    return s;
  }
  // Clicks Complete Login and waits for the exchange to be handled.
  void complete(BrokerLoginPopup& popup) {
    // The click sets the in-progress flag before it returns, which gives the wait below something
    // to wait for. Input refused outright leaves the flag false, and the wait then ends at once.
    popup.login_button->click();
    ASSERT_TRUE(wait_until([&] { return !popup._exchange_in_progress; }));
  }
  // The box titles in the order shown, so one comparison checks both how many boxes came up and
  // their sequence.
  QStringList titles() const {
    QStringList out;
    for (const auto& b : boxes->shown) out << b.title;
    return out;
  }

  test::SettingsSandbox sandbox;
  std::shared_ptr<ScriptedPrompter> boxes = std::make_shared<ScriptedPrompter>();
};

QStringList label_texts(QWidget* root) {
  QStringList out;
  // findChildren searches the whole tree, so labels on tabs that are not in front are found as
  // well.
  for (auto* l : root->findChildren<QLabel*>()) out << l->text();
  return out;
}

// --- shape -----------------------------------------------------------------------

struct Shape {
  // The broker key given to the model; the remaining fields are what the popup must show for it.
  std::string key;
  QString step1, step2, entry_label;  // entry_label "" = no code entry
  // Compared only when the broker has a code entry.
  bool masked;
  QString pin_label;  // "" = no MPIN entry
  // Stands for the URL box and the open button together: both exist or neither does.
  bool url_row;
  QString issue;  // a line of the method's common issues ("" = none beyond the two general ones)
};

TEST_F(LoginPopupTest, EachBrokerShowsItsStepsEntriesAndIssues) {
  const std::vector<Shape> table{
      {"fyers", "Step 1 — Open the Fyers login URL and authorise", "Step 2 — Paste the redirected URL or auth code",
       "Paste full redirected URL or auth code here…", false, "", true, "about 60 seconds"},
      {"zerodha", "Step 1 — Open the Kite Connect login URL", "Step 2 — Paste the redirected URL or request_token",
       "Paste full redirected URL or request_token here…", false, "", true, "about 60 seconds"},
      {"dhan", "Static Access Token", "Paste your Dhan access token", "Paste Dhan access token here…", true, "", false,
       ""},
      {"angelone", "TOTP-based login — no browser required", "Enter your MPIN to complete login",
       "TOTP code (leave blank to auto-generate)", false, "MPIN (4-digit)", false, "TOTP secret (base32)"},
      {"upstox", "Step 1 — Open the Upstox login URL", "Step 2 — Paste the redirected URL or auth code",
       "Paste full redirected URL or auth code here…", false, "", true, "about 60 seconds"},
      {"shoonya", "Step 1 — Open the Shoonya login page and authorise", "Step 2 — Paste the redirected URL or the code",
       "Paste full redirected URL or code here…", false, "", true, "about 60 seconds"},
      {"aliceblue", "Automated login — no browser required", "Click 'Complete Login' to authenticate", "", false, "",
       false, "year of birth"},
      {"flattrade", "Step 1 — Open the FlatTrade login URL", "Step 2 — Paste the token from the redirect URL",
       "Paste full redirected URL or token code here…", false, "", true, "about 60 seconds"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.key);
    // Each broker is built twice, since a reason adds the banner and changes the minimum size but
    // must leave the steps and entries alone.
    for (const QString& reason : {QString(), QString("Token expired at 15:30")}) {
      BrokerLoginPopup popup(nullptr, model(row.key, "ID123|KEY9", "sec-key", "https://127.0.0.1/cb"), reason);
      ASSERT_FALSE(popup.failed_to_build());
      const QStringList labels = label_texts(&popup);
      EXPECT_TRUE(labels.contains("Step 1: Generate Login URL"));
      EXPECT_TRUE(labels.contains("Step 2: Complete Authentication"));
      EXPECT_TRUE(labels.contains(row.step1));
      EXPECT_TRUE(labels.contains(row.step2));
      // Entries a broker does not use are left null, not hidden, so code that reads them has to
      // check the pointer first.
      EXPECT_EQ(popup.code_entry != nullptr, !row.entry_label.isEmpty());
      if (popup.code_entry) {
        EXPECT_TRUE(labels.contains(row.entry_label));
        EXPECT_EQ(popup.code_entry->placeholderText(), "Paste code or redirect URL here");
        EXPECT_EQ(popup.code_entry->echoMode() == QLineEdit::Password, row.masked);
      }
      EXPECT_EQ(popup.password_entry != nullptr, !row.pin_label.isEmpty());
      if (popup.password_entry) {
        EXPECT_TRUE(labels.contains(row.pin_label));
        EXPECT_EQ(popup.password_entry->echoMode(), QLineEdit::Password);
      }
      EXPECT_EQ(popup.url_box != nullptr, row.url_row);
      EXPECT_EQ(popup.open_button != nullptr, row.url_row);
      if (row.url_row) {
        // The login URL is made while the popup is being built, so the box and the status line are
        // filled in before the user does anything.
        ASSERT_TRUE(popup.login_url.has_value());
        EXPECT_EQ(popup.url_box->toPlainText(), *popup.login_url);
        EXPECT_EQ(popup.status_label->text(), "✅ Login URL generated");
      }
      QString issues;
      // The common issues share one label; it is found by a line that appears for every broker.
      for (const QString& l : labels)
        if (l.contains("Most tokens expire at midnight")) issues = l;
      ASSERT_FALSE(issues.isEmpty());
      // Lines are newlines plus one. Dhan has just the two general lines, Alice Blue adds one for
      // 3, and the others add two for 4, that is, three newlines.
      EXPECT_EQ(issues.count('\n') + 1, row.issue.isEmpty() ? 2 : (row.issue == "year of birth" ? 3 : 4));
      if (!row.issue.isEmpty()) {
        EXPECT_TRUE(issues.contains(row.issue));
      }
      EXPECT_EQ(popup.tabs->count(), 3);
      EXPECT_EQ(popup.tabs->tabText(0), "🔑 Login");
      EXPECT_EQ(popup.tabs->tabText(1), "📱 Notifications");
      EXPECT_EQ(popup.tabs->tabText(2), "ℹ️ Information");
      EXPECT_EQ(popup.banner != nullptr, !reason.isEmpty());
      // The banner raises the minimum height by 50, from 700 to 750; the width stays at 800.
      EXPECT_EQ(popup.minimumSize(), QSize(800, reason.isEmpty() ? 700 : 750));
      if (!reason.isEmpty()) {
        EXPECT_TRUE(labels.contains("Session expired — re-login required"));
        EXPECT_TRUE(labels.contains(reason));
      }
      EXPECT_TRUE(popup.isModal());
    }
  }
  EXPECT_TRUE(capture.contains("BrokerLoginPopup initialized for Angel One (SmartAPI) (auth: totp)"));
}

TEST_F(LoginPopupTest, WithoutAModelTheFyersHelperHasNoAddressAndTelegramIsUnavailable) {
  // Both the parent and the model are null. The popup must still build, falling back to the Fyers
  // helper with nothing to make a URL from.
  BrokerLoginPopup popup(nullptr, nullptr);
  EXPECT_EQ(popup.helper()->class_name(), "FyersLoginHelper");
  EXPECT_FALSE(popup.login_url.has_value());
  EXPECT_EQ(popup.status_label->text(), "⚠️ Could not generate login URL — check credentials in Settings");
  EXPECT_EQ(popup.telegram_status->text(), "⚠️ Telegram settings not available");
  EXPECT_FALSE(popup.notify_check->isChecked());

  // The buttons stay usable without a URL and each answers with its own box: a warning for
  // copying, an error for opening.
  popup.copy_button->click();
  popup.open_button->click();
  ASSERT_EQ(titles(), (QStringList{"Warning", "Error"}));
  EXPECT_EQ(boxes->shown[0].text, "No URL to copy");
  EXPECT_EQ(boxes->shown[1].text, "Login URL is unavailable.");
}

TEST_F(LoginPopupTest, TheFailureCardOnlyCloses) {
  BrokerLoginPopup popup(nullptr, model("fyers", "", "", ""));
  // Called directly on a popup that was built normally, so the failure card has to replace an
  // existing layout, not fill an empty one.
  popup._build_error_ui();
  EXPECT_TRUE(popup.failed_to_build());
  EXPECT_TRUE(label_texts(&popup).contains("❌ Failed to initialize login dialog.\nPlease check the logs."));
  EXPECT_EQ(popup.minimumSize(), QSize(400, 200));
  // Must return without doing anything, since the entries an exchange reads from are no longer
  // part of the dialog.
  popup._start_exchange();
  auto buttons = popup.findChildren<QPushButton*>();
  // One button in the whole tree shows that the login, cancel and clear buttons of the first build
  // are gone.
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "Close");
  buttons[0]->click();
  EXPECT_EQ(popup.result(), QDialog::Rejected);
}

// --- code extraction ---------------------------------------------------------------

TEST_F(LoginPopupTest, ExtractCodeTable) {
  // Rows that settle precedence: auth_code beats an earlier code, the query beats the fragment,
  // and an empty auth_code is passed over for the next key. Decoding turns "a+b%2Fc%3D" into "a
  // b/c=". Text that is not a URL is trimmed and returned whole, as the dotted token shows, but
  // bare pairs give nothing unless a question mark leads them. An access_token yields nothing even
  // when a code stands beside it.
  const std::vector<std::pair<QString, QString>> table{
      {"", ""},
      {"   ", ""},
      {"https://h/cb?code=first&auth_code=wanted-code&state=x", "wanted-code"},
      {"https://h/cb#auth_code=frag-code-123", "frag-code-123"},
      {"https://h/cb?request_token=query-tok#code=frag-tok", "query-tok"},
      {"  eyJhbGciOi.eyJzdWIiOi.sig-_x  ", "eyJhbGciOi.eyJzdWIiOi.sig-_x"},
      {"123456789", "123456789"},
      {"https://h/cb?access_token=abc&code=zzz", ""},
      {"https://h/cb?foo=bar", ""},
      {"a=1&code=pairs-code-1", ""},
      {"?a=1&code=pairs-code-1", "pairs-code-1"},
      {"two words here", "two words here"},
      {"https://h/cb?code=a+b%2Fc%3D", "a b/c="},
      {"https://h/cb?auth_code=&code=second-one", "second-one"},
  };
  for (const auto& [input, want] : table) EXPECT_EQ(BrokerLoginPopup::_extract_code(input), want) << input.toStdString();
  // The access_token row returns the same empty string as a URL without a code, so the log line is
  // what tells the two apart.
  EXPECT_TRUE(capture.contains("Input contains access_token — user should paste the auth code / redirect URL"));
}

TEST_F(LoginPopupTest, OauthInputBoxes) {
  BrokerLoginPopup popup(nullptr, model("zerodha", "kite-key", "kite-secret", "https://127.0.0.1/cb"));
  // The code in the access_token row is twelve characters long, so its refusal cannot be put down
  // to length. "123456789" does come through _extract_code(), as the table above shows; the length
  // check is made afterwards by the popup.
  const std::vector<std::tuple<QString, QString, QString>> table{
      {"", "Input Needed", "Please paste the auth code or full redirected URL."},
      {"https://h/cb?access_token=abc&code=zzzzzzzzzzzz", "Invalid Input",
       "Could not extract auth code from your input.\nPaste the full redirected URL, or just the code value."},
      {"https://h/cb?x=1", "Invalid Input",
       "Could not extract auth code from your input.\nPaste the full redirected URL, or just the code value."},
      {"123456789", "Invalid Input", "Auth code seems too short — please check and try again."},
  };
  for (const auto& [entry, title, text] : table) {
    // Each row must produce exactly one box, which can be counted only from an empty list.
    boxes->shown.clear();
    popup.code_entry->setText(entry);
    popup.login_button->click();
    ASSERT_EQ(boxes->shown.size(), 1u) << entry.toStdString();
    EXPECT_EQ(boxes->shown[0].title, title);
    EXPECT_EQ(boxes->shown[0].text, text);
    // The input is refused before a worker is made, so the popup is at once ready for another try.
    EXPECT_FALSE(popup._exchange_in_progress);
    EXPECT_EQ(popup.token_worker, nullptr);
  }
}

TEST_F(LoginPopupTest, DhanAndAngelOneInputBoxes) {
  // With neither an entry nor a stored secret key there is no token at all to use; a stored key
  // would have been taken instead.
  BrokerLoginPopup dhan(nullptr, model("dhan", "", "", ""));
  dhan.login_button->click();
  BrokerLoginPopup angel(nullptr, model("angelone", "A1", "k", "JBFHX9CSUMMI2IFV"));
  // The TOTP code is filled in so that the MPIN is the one thing missing, and the box must name
  // it.
  angel.code_entry->setText("123456");
  angel.login_button->click();
  ASSERT_EQ(titles(), (QStringList{"Input Needed", "Input Needed"}));
  EXPECT_EQ(boxes->shown[0].text, "Please paste the access token.");
  EXPECT_EQ(boxes->shown[1].text, "Please enter your MPIN (4-digit).");
  EXPECT_EQ(dhan.token_worker, nullptr);
  EXPECT_EQ(angel.token_worker, nullptr);
}

// --- logins ---------------------------------------------------------------------------

class FyersPopupTest : public LoginPopupTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the host override and the registered secrets land in a fixture
    // that is already prepared.
    LoginPopupTest::SetUp();
    set_broker_host("fyers", "rest", fake.base_url());
    fake.set_login(secret("fyers-app-secret"), secret("fyers-auth-code-1"));
    fake.set_token(secret("eyJ.fyers-access.token"));
    secret("fyers-refresh");
  }
  std::shared_ptr<BrokerageSetting> fyers() {
    // The same secret that the fake was told to accept; changing one without the other makes every
    // login here fail.
    return model("fyers", "XC4XXXXM-100", "fyers-app-secret", "https://127.0.0.1/cb");
  }
  test::FakeFyersServer fake;
};

TEST_F(FyersPopupTest, APastedRedirectLogsInAndTheDialogIsAcceptedAfterTheSuccessBox) {
  auto setting = fyers();
  BrokerLoginPopup popup(nullptr, setting);
  ASSERT_TRUE(popup.login_url.has_value());
  // The state is made anew for the login URL, and the popup compares it with the one in the pasted
  // redirect, so the test has to read it from the URL to imitate the broker.
  const QString state = QUrlQuery(QUrl(*popup.login_url)).queryItemValue("state");
  ASSERT_FALSE(state.isEmpty());

  QSignalSpy accepted(&popup, &QDialog::accepted);
  QSignalSpy finished(&popup, &BrokerLoginPopup::operation_finished);
  int completions = 0;
  bool before_box = false;
  // Pins the order of a successful login: the token is stored in the model, login_completed is
  // emitted, the success box is shown, and the dialog is accepted last. A listener can therefore
  // rely on a valid token while the popup is still open.
  QObject::connect(&popup, &BrokerLoginPopup::login_completed, [&](const QString& token) {
    ++completions;
    EXPECT_EQ(token, "eyJ.fyers-access.token");
    before_box = boxes->shown.empty() && accepted.isEmpty();
    EXPECT_TRUE(setting->has_valid_token());
  });
  // Runs while the box is being shown, which catches an accept that came before the user had read
  // it.
  boxes->on_box = [&](const ScriptedPrompter::Shown&) { EXPECT_TRUE(accepted.isEmpty()); };
  // The redirect carries code=200 as well as auth_code, so this login also depends on auth_code
  // being preferred. The whole URL is registered as a secret, since it contains the code.
  popup.code_entry->setText(QString::fromStdString(secret(
      "https://127.0.0.1/cb?s=ok&code=200&auth_code=fyers-auth-code-1&state=" + state.toStdString())));
  complete(popup);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(before_box);
  ASSERT_EQ(titles(), QStringList{"Success"});
  EXPECT_EQ(boxes->shown[0].text, "Login successful! Token has been stored.");
  EXPECT_EQ(popup.status_label->text(), "✅ Login successful!");
  EXPECT_EQ(popup.result_token, "eyJ.fyers-access.token");
  // The button stays disabled after a success, so no second login can start in the short time
  // before the dialog closes.
  EXPECT_FALSE(popup.login_button->isEnabled());
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(accepted.isEmpty());  // 500 ms after the box, not at once
  ASSERT_TRUE(wait_until([&] { return !accepted.isEmpty(); }));
  EXPECT_EQ(popup.result(), QDialog::Accepted);

  EXPECT_EQ(stored()["access_token"], "eyJ.fyers-access.token");
  EXPECT_EQ(stored()["refresh_token"], "fyers-refresh");
  // A day after the fixture's clock, which stands at 10:00 on 17 March.
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T10:00:00+05:30");
  EXPECT_TRUE(capture.contains("Token exchange started"));
}

TEST_F(FyersPopupTest, AnotherStateOrARefusalFailsWithTheReasonAndReenablesTheControls) {
  BrokerLoginPopup popup(nullptr, fyers());
  QSignalSpy completed(&popup, &BrokerLoginPopup::login_completed);
  // The code is the right one; only the state differs, so the failure comes from the state check
  // alone.
  popup.code_entry->setText("https://127.0.0.1/cb?s=ok&auth_code=fyers-auth-code-1&state=other-state");
  complete(popup);
  // A bare code has no state to compare, so this attempt goes through to the fake, whose refusal
  // gives the HTTP error expected below.
  popup.code_entry->setText("fyers-auth-code-wrong");
  complete(popup);
  ASSERT_EQ(titles(), (QStringList{"Login Failed", "Login Failed"}));
  EXPECT_TRUE(boxes->shown[0].text.startsWith("Authentication failed.\n\nError: "));
  EXPECT_TRUE(boxes->shown[0].text.contains("state mismatch"));
  EXPECT_TRUE(boxes->shown[0].text.endsWith("\n\nPlease check your credentials and try again."));
  EXPECT_TRUE(boxes->shown[1].text.contains("HTTP"));
  EXPECT_TRUE(popup.status_label->text().startsWith("❌ "));
  // After a failure the controls come back, unlike after a success, so the user can correct the
  // entry in the same popup.
  EXPECT_TRUE(popup.login_button->isEnabled());
  EXPECT_TRUE(popup.clear_button->isEnabled());
  EXPECT_FALSE(popup.progress_bar->isVisible());
  EXPECT_EQ(completed.count(), 0);
  EXPECT_FALSE(popup.result_token.has_value());
  // Neither failed attempt may leave anything in the store.
  EXPECT_EQ(stored()["access_token"], "");
}

TEST_F(FyersPopupTest, ASecondClickDuringAnExchangeStartsNothing) {
  BrokerLoginPopup popup(nullptr, fyers());
  popup.code_entry->setText("fyers-auth-code-1");
  // Called directly instead of through the button, so it is the guard inside the method that is
  // tested and not a disabled button.
  popup._start_exchange();
  TokenExchangeWorker* first = popup.token_worker;
  ASSERT_NE(first, nullptr);
  popup._start_exchange();
  // The same pointer shows that the running worker was not replaced; losing it would leave its
  // result with nobody to handle it.
  EXPECT_EQ(popup.token_worker, first);
  ASSERT_TRUE(wait_until([&] { return !popup._exchange_in_progress; }));
  // One request at the fake confirms it from the other end. Auth codes are used up by a login, so
  // a second exchange would fail.
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/validate-authcode").size(), 1u);
}

TEST_F(FyersPopupTest, TelegramNoticesReachTheBotApiOnlyWithANotifierAndTheBoxTicked) {
  test::FakeHttpServer telegram;
  telegram.on("POST", "/bot123456:AAbot-token/sendMessage", test::ScriptedReply::json(R"({"ok":true})"));
  // The base address comes from the settings too, which is what sends the messages to the loopback
  // server.
  auto notifier = std::make_shared<Notifier>(std::make_shared<MapSettings>(std::map<std::string, Json>{
      {"telegram_bot_token", secret("123456:AAbot-token")},
      {"telegram_chat_id", "42"},
      {"telegram_enabled", true},
      {std::string(TELEGRAM_API_BASE_KEY), telegram.base_url()}}));
  {
    BrokerLoginPopup popup(nullptr, fyers(), {}, notifier);
    QSignalSpy refreshed(&popup, &BrokerLoginPopup::token_refreshed);
    popup.notify_check->setChecked(true);
    // A failure and then a success on one popup gives one notice of each kind, and shows that a
    // retry works after a refusal.
    popup.code_entry->setText("fyers-auth-code-wrong");
    complete(popup);
    popup.code_entry->setText("fyers-auth-code-1");
    complete(popup);
    ASSERT_EQ(refreshed.count(), 2);
    EXPECT_EQ(refreshed[0][0].toString(), "❌ *TOKEN REFRESH FAILED*\nFailed to refresh Fyers token.");
    EXPECT_EQ(refreshed[0][1].toString(), "error");
    EXPECT_EQ(refreshed[1][0].toString(), "✅ *TOKEN REFRESHED*\nFyers access token has been successfully renewed.");
    EXPECT_EQ(refreshed[1][1].toString(), "success");
    // The messages may arrive after the popup has finished with the login, so the server is waited
    // on before its record is read.
    ASSERT_TRUE(telegram.wait_for_requests(2));
    const auto sent = telegram.requests();
    EXPECT_NE(sent[0].body.find("TOKEN REFRESH FAILED"), std::string::npos);
    EXPECT_NE(sent[1].body.find("TOKEN REFRESHED"), std::string::npos);
    EXPECT_TRUE(capture.contains("Token refresh notification: success"));
  }
  {
    fake.set_login("fyers-app-secret", "fyers-auth-code-1");  // a fresh code for the second login
    BrokerLoginPopup popup(nullptr, fyers());
    QSignalSpy refreshed(&popup, &BrokerLoginPopup::token_refreshed);
    // The box is ticked but no notifier was passed, so the login succeeds silently: no signal is
    // emitted and the server's count stays at the earlier 2.
    popup.notify_check->setChecked(true);
    popup.code_entry->setText("fyers-auth-code-1");
    complete(popup);
    EXPECT_EQ(popup.result_token, "eyJ.fyers-access.token");
    EXPECT_EQ(refreshed.count(), 0);
    EXPECT_EQ(telegram.request_count(), 2u);
  }
}

TEST_F(LoginPopupTest, DhanWithAnEmptyEntryUsesTheStoredSecretKeyForADay) {
  test::FakeDhanServer fake{"1000000001", secret("dhan-stored-token")};
  set_broker_host("dhan", "rest", fake.base_url());
  // The token sits in the secret key field and the entry is left empty, so the popup falls back to
  // the stored key. The same empty entry is refused when that field is blank too.
  BrokerLoginPopup popup(nullptr, model("dhan", "1000000001", "dhan-stored-token", ""));
  complete(popup);
  EXPECT_EQ(popup.result_token, "dhan-stored-token");
  // The login is good for one day: 10:00 on the 17th becomes 10:00 on the 18th.
  EXPECT_EQ(stored()["expires_at"], "2025-03-18T10:00:00+05:30");
}

TEST_F(LoginPopupTest, AngelOneWithABlankTotpAndAnMpinKeepsTheRefreshToken) {
  test::FakeAngelOneServer fake{"A123456", secret("angel-api-key")};
  set_broker_host("angelone", "rest", fake.base_url());
  fake.set_credentials(secret("7392"), secret("JBFHX9CSUMMI2IFV"));
  // The session tokens are the fake's own, so they are registered by hand to be covered by the
  // search for secrets.
  for (const char* t : {"jwt-2", "refresh-2", "feed-2"}) secret(t);
  BrokerLoginPopup popup(nullptr, model("angelone", "A123456", "angel-api-key", "JBFHX9CSUMMI2IFV"));
  // The spaces must be trimmed, because the fake accepts just "7392". The TOTP entry stays blank,
  // so the code has to be worked out from the base32 secret in the model.
  popup.password_entry->setText(" 7392 ");
  complete(popup);
  EXPECT_EQ(popup.result_token, "jwt-2");
  EXPECT_EQ(stored()["refresh_token"], "refresh-2");
}

TEST_F(LoginPopupTest, ShoonyaBlankAndAliceBlueAtOnce) {
  test::FakeNorenServer noren{test::FakeNorenServer::Flavour::Shoonya, "FA12345", secret("shoonya-session")};
  set_broker_host("shoonya", "rest", noren.rest_base());
  // Shoonya has separate addresses for requests and for the feed, and both are pointed at the
  // fake.
  set_broker_host("shoonya", "feed", noren.feed_url());
  noren.set_login(secret("shoonya-password"), "FA12345_U", secret("JBFHX9CSUMMI2IFV"));
  // Chooses the login with password and TOTP, so a blank entry is enough; the shape table shows
  // the other way, with a URL and a pasted code. It is set before the popup is built.
  ASSERT_TRUE(set_shoonya_login(ShoonyaLogin::QuickAuth));
  BrokerLoginPopup shoonya(nullptr, model("shoonya", "FA12345|FA12345_U", "shoonya-password", "JBFHX9CSUMMI2IFV"));
  complete(shoonya);
  EXPECT_EQ(shoonya.result_token, "shoonya-session");

  test::FakeAliceBlueServer alice{"AB1234", secret("alice-api-key"), secret("alice-session")};
  set_broker_host("aliceblue", "rest", alice.rest_base());
  // Three values travel in the redirect field, split at the pipes: the user id, the password and
  // the year of birth. There is no entry to fill in, so the click alone completes the login.
  BrokerLoginPopup popup(nullptr, model("aliceblue", "app-id", "alice-api-key", "AB1234|" + secret("alice-pw") + "|1990"));
  complete(popup);
  EXPECT_EQ(popup.result_token, "alice-session");
  // Both popups report to the one prompter, so each contributes one success.
  EXPECT_EQ(titles(), (QStringList{"Success", "Success"}));
}

// --- letting an exchange go -----------------------------------------------------------

class SlowDhanTest : public LoginPopupTest {
 protected:
  void SetUp() override {
    LoginPopupTest::SetUp();
    auto reply = test::ScriptedReply::json(R"({"dhanClientId":"1000000001"})");
    // Longer than any wait in these tests, so the reply comes when release_slow() is called and
    // not by chance before it.
    reply.delay = std::chrono::minutes(5);
    server.on("GET", "/v2/profile", reply);
    set_broker_host("dhan", "rest", server.base_url());
  }
  test::FakeHttpServer server;
};

TEST_F(SlowDhanTest, CancelDuringAnExchangeLeavesOnlyTheHelpersRecord) {
  auto setting = model("dhan", "1000000001", "", "");
  BrokerLoginPopup popup(nullptr, setting);
  QSignalSpy completed(&popup, &BrokerLoginPopup::login_completed);
  QSignalSpy finished(&popup, &BrokerLoginPopup::operation_finished);
  popup.code_entry->setText(QString::fromStdString(secret("dhan-slow-token")));
  popup.login_button->click();
  // Makes sure that the request has reached the server, so the cancel falls in the middle of an
  // exchange and not ahead of it.
  ASSERT_TRUE(server.wait_for_requests(1));
  popup.cancel_button->click();
  EXPECT_EQ(popup.result(), QDialog::Rejected);
  // The popup lets go of the worker at once instead of waiting for it, and the thread keeper owns
  // the running thread from here on, hence its count of 1.
  EXPECT_EQ(popup.token_worker, nullptr);
  EXPECT_EQ(thread_keeper().count(), 1);
  server.release_slow();
  ASSERT_TRUE(thread_keeper().wait_all(20000));
  // Delivers anything the finished thread may have queued, so a late signal or box would show up
  // in the checks below.
  QCoreApplication::processEvents();
  EXPECT_TRUE(boxes->shown.empty());
  EXPECT_EQ(completed.count(), 0);
  EXPECT_EQ(finished.count(), 0);
  EXPECT_FALSE(popup.result_token.has_value());
  EXPECT_FALSE(setting->has_valid_token());
  // The helper saves the token from the worker thread, whether or not the popup is still
  // interested. The store therefore holds it, while the popup and its setting object were not
  // updated.
  EXPECT_EQ(stored()["access_token"], "dhan-slow-token");
  EXPECT_TRUE(capture.contains("Login finished after the popup was closed"));
}

TEST_F(SlowDhanTest, StressDeletingThePopupMidExchangeEndsCleanly) {
  for (int round = 0; round < 5; ++round) {
    auto popup = std::make_unique<BrokerLoginPopup>(nullptr, model("dhan", "1000000001", "", ""));
    popup->code_entry->setText("dhan-token-" + QString::number(round));
    popup->login_button->click();
    // Rounds 0, 2 and 4 wait for a request, so the popup goes while a reply is pending; rounds 1
    // and 3 delete it straight away, perhaps before anything was sent. The counts asked for, 1, 2
    // and 3, are lower bounds, since the odd rounds may have added requests of their own.
    if (round % 2 == 0) {
      ASSERT_TRUE(server.wait_for_requests(static_cast<std::size_t>(round / 2 + 1)));
    }
    // Destroys the popup without a cancel, so the destructor itself has to hand the running thread
    // over.
    popup.reset();
  }
  server.release_slow();
  ASSERT_TRUE(thread_keeper().wait_all(30000));
  // The keeper must drop each finished thread, not merely wait for it.
  EXPECT_EQ(thread_keeper().count(), 0);
  EXPECT_TRUE(boxes->shown.empty());
}

// --- seam ---------------------------------------------------------------------------------

class ScriptedPopup : public BrokerLoginPopup {
 public:
  using BrokerLoginPopup::BrokerLoginPopup;
  // Returns at once instead of entering a modal loop, so code that opens the popup can run without
  // a user.
  int exec() override { return QDialog::Accepted; }
};

TEST_F(LoginPopupTest, TheFactoryIsReplaceableAndRestored) {
  QString seen_reason;
  // The factory is global and this one refers to a local variable, so it must be taken out again
  // before the test returns.
  set_login_popup_factory([&](QWidget* parent, std::shared_ptr<BrokerageSetting> s, const QString& reason,
                              std::shared_ptr<Notifier> n) -> std::unique_ptr<BrokerLoginPopup> {
    seen_reason = reason;
    return std::make_unique<ScriptedPopup>(parent, s, reason, n);
  });
  auto scripted = make_broker_login_popup(nullptr, nullptr, "expired");
  EXPECT_EQ(scripted->exec(), QDialog::Accepted);
  EXPECT_EQ(seen_reason, "expired");
  // An empty function brings back the built-in factory; the failed cast below shows that a plain
  // popup is made again.
  set_login_popup_factory({});
  auto real = make_broker_login_popup(nullptr, nullptr);
  EXPECT_EQ(dynamic_cast<ScriptedPopup*>(real.get()), nullptr);
  EXPECT_EQ(real->minimumSize(), QSize(800, 700));
}

TEST_F(LoginPopupTest, CopyOpenAndClear) {
  BrokerLoginPopup popup(nullptr, model("zerodha", "kite-key", "s", ""));
  ASSERT_TRUE(popup.login_url.has_value());
  UrlCatcher catcher;
  // Both schemes are caught, so no real browser opens whichever one the login URL uses.
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  popup.open_button->click();
  // The handlers point at a local object and are removed as soon as the click is done, since a
  // later URL would otherwise be sent to it.
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("http");
  ASSERT_EQ(catcher.opened.size(), 1);
  EXPECT_EQ(catcher.opened[0], QUrl(*popup.login_url));
  // The client id of the model travels in the URL as the api_key.
  EXPECT_TRUE(catcher.opened[0].query().contains("api_key=kite-key"));
  EXPECT_EQ(popup.status_label->text(), "🌐 Browser opened");
  popup.copy_button->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), *popup.login_url);
  EXPECT_EQ(popup.status_label->text(), "📋 URL copied to clipboard");
  // The message clears itself after a while, on a timer that needs the event loop, so the test
  // polls for up to 10 seconds.
  ASSERT_TRUE(wait_until([&] { return popup.status_label->text().isEmpty(); }, 10000));
  popup.code_entry->setText("abc");
  popup.clear_button->click();
  EXPECT_TRUE(popup.code_entry->text().isEmpty());
}

}  // namespace
}  // namespace kestrelvane

#include "login_popup_test.moc"
