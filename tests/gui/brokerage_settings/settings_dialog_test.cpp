// The brokerage settings dialog: hints per broker, the browser login address
// and its acceptance by the login popup, the token card, the Telegram test
// against a loopback Bot API, and saving (protected at rest, refused by the
// store). Log lines and box texts must hold none of the test's secrets.
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/gui_logging.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <functional>

#include "Utils/notifier.h"
#include "broker/brokerage_setting.h"
#include "broker/noren/shoonya_login.h"
#include "db/config_crud.h"
#include "db/connector.h"
#include "gui/broker_dialogs.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/prompter.h"
#include "gui/thread_keeper.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "support/gui/settings_sandbox.h"
#include "support/gui/wheel.h"
#include "support/login_helper_fixture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

// Runs the Qt event loop until done() holds, so timers and results queued by worker threads can
// arrive while the test waits. done() is asked before the clock is read, so a condition that
// already holds returns true without handling an event. After more than bound_ms it gives false;
// callers wrap it in ASSERT_TRUE, so a stuck dialog fails the test instead of hanging it.
bool dialog_wait_until(const std::function<bool()>& done, int bound_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > bound_ms) return false;
    // The 20 ms is a ceiling, not a sleep: with no events pending the call returns at once, and
    // the loop polls done() again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// While it lives, http and https addresses passed to QDesktopServices land in opened instead of
// starting a browser. The handlers are process-wide, one per scheme, so keep a single catcher
// alive at a time: a second would take over the schemes, and its destructor would unset them for
// the first as well.
class DialogUrlCatcher : public QObject {
  Q_OBJECT

 public:
  DialogUrlCatcher() {
    // Qt finds the slot by this string at run time. Renaming open or changing its QUrl parameter
    // would still compile, but addresses would no longer be caught.
    QDesktopServices::setUrlHandler("https", this, "open");
    QDesktopServices::setUrlHandler("http", this, "open");
  }
  ~DialogUrlCatcher() override {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
  }
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// Gives a test its own settings sandbox and a prompter that records boxes. Members are built
// before the constructor body and destroyed after the destructor body, so both singleton resets
// run while the sandbox exists. Keep that order: state cached by one test must not reach the next.
class SettingsDialogTest : public test::LoginHelperTest {
 protected:
  SettingsDialogTest() { test::reset_all_singletons(); }
  ~SettingsDialogTest() override { test::reset_all_singletons(); }
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_prompter(boxes);
  }
  // The order matters. Workers are given up to 30 seconds to end first, so none is still running
  // during the checks. The recorded boxes are then searched, title and text, for the test's
  // secrets, and only afterwards are the prompter and the base fixture taken down.
  void TearDown() override {
    EXPECT_TRUE(thread_keeper().wait_all(30000));
    for (const auto& box : boxes->shown)
      for (const auto& s : secrets)
        EXPECT_FALSE(box.text.contains(QString::fromStdString(s)) || box.title.contains(QString::fromStdString(s)))
            << "secret in a box: " << s;
    set_prompter(nullptr);
    LoginHelperTest::TearDown();
  }

  // Builds a model and overwrites its four broker fields, with empty strings where an argument is
  // left out. It does not call save(), so a test that needs these values in the store must save
  // them itself, as the refused save test does.
  std::shared_ptr<BrokerageSetting> model(const std::string& key, const std::string& id = "",
                                          const std::string& secret_key = "", const std::string& redirect = "") {
    auto s = std::make_shared<BrokerageSetting>();
    s->set_broker_type(key);
    s->set_client_id(id);
    s->set_secret_key(secret_key);
    s->set_redirect_uri(redirect);
    return s;
  }
  // Goes through the combo box, so the dialog reacts as it does to a user's choice. The key must
  // be one the combo holds: findData gives -1 for an unknown key, and index -1 clears the
  // selection.
  void choose(BrokerageSettingDialog& d, const QString& key) {
    d.broker_combo->setCurrentIndex(d.broker_combo->findData(key));
  }
  // Titles in the order the boxes appeared. Tests compare the whole list, so an unexpected extra
  // box fails them too.
  QStringList titles() const {
    QStringList out;
    for (const auto& b : boxes->shown) out << b.title;
    return out;
  }
  std::string raw(const std::string& key) {
    auto conn = Connection::open(db_path());
    auto row = conn->fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(key)});
    return row ? (*row)["value"].get<std::string>() : std::string("<none>");
  }
  void sql(const std::string& script) { Connection::open(db_path())->executescript(script); }

  test::SettingsSandbox sandbox;
  // Shared, because the installed prompter and the fixture use the same object: dialogs add to
  // shown, and tests read and clear it.
  std::shared_ptr<ScriptedPrompter> boxes = std::make_shared<ScriptedPrompter>();
};

// --- hints --------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, TheComboListsTheEightBrokersAndPreselectsTheModels) {
  // The model holds upstox, the fifth entry, so a dialog that merely left the first row selected
  // would fail the preselection check.
  BrokerageSettingDialog d(model("upstox", "up-key"));
  ASSERT_FALSE(d.failed());
  QStringList keys, texts;
  for (int i = 0; i < d.broker_combo->count(); ++i) {
    keys << d.broker_combo->itemData(i).toString();
    texts << d.broker_combo->itemText(i);
  }
  // The list comparison covers order as well as content. The keys come from the item data, which
  // is also what choose() searches, not from the visible text.
  EXPECT_EQ(keys, (QStringList{"fyers", "zerodha", "dhan", "angelone", "upstox", "shoonya", "aliceblue", "flattrade"}));
  EXPECT_EQ(texts[0], "Fyers  (fyers)");
  EXPECT_EQ(d.broker_combo->currentData().toString(), "upstox");
  EXPECT_EQ(d.size(), QSize(800, 700));
  EXPECT_EQ(d.tabs->tabText(0), "🏦  Broker");
  EXPECT_EQ(d.tabs->tabText(1), "📱  Telegram");
  EXPECT_EQ(d.tabs->tabText(2), "ℹ️  Information");
  EXPECT_TRUE(d.save_button->isDefault());
  EXPECT_EQ(d.client_id_entry->text(), "up-key");
}

// Expected state of the dialog for one broker. The labels are written out here, while placeholders
// and notes are compared with BROKER_HINTS(). The redirect field is masked for angelone and
// aliceblue, where it takes a TOTP secret or a password instead of an address.
struct HintRow {
  QString key;
  QString client_label, redirect_label;
  bool redirect_masked, redirect_enabled, history, login_enabled;
};

// One dialog goes through the whole table, so anything a broker leaves behind shows up in the next
// row. The position of dhan matters: it is third, and the five brokers after it run with the
// redirect field it emptied.
TEST_F(SettingsDialogTest, SwitchingBrokersAppliesEachBrokersHintsAndKeepsTheTypedValues) {
  const std::vector<HintRow> table{
      {"fyers", "Client ID / App ID:", "Redirect URI:", false, true, true, true},
      {"zerodha", "API Key:", "Redirect URL:", false, true, true, true},
      {"dhan", "Client ID:", "Not required:", false, false, true, false},
      {"angelone", "Client Code:", "TOTP Secret:", true, true, true, false},
      {"upstox", "API Key:", "Redirect URI:", false, true, true, true},
      {"shoonya", "User ID | Client ID:", "Redirect URI:", false, true, true, true},
      {"aliceblue", "App ID:", "username|password|YOB:", true, true, false, false},
      {"flattrade", "User ID | API Key:", "Redirect URI:", false, true, true, true},
  };
  BrokerageSettingDialog d(model("fyers", "typed-id", secret("typed-secret"), "https://127.0.0.1/cb"));
  const auto hints = BROKER_HINTS();
  for (const auto& row : table) {
    SCOPED_TRACE(row.key.toStdString());
    // For the first row this changes nothing, since fyers is already selected. That pass therefore
    // checks the hints the constructor applied, and the later ones check the switch.
    choose(d, row.key);
    EXPECT_EQ(d.broker_key(), row.key);
    EXPECT_EQ(d.client_id_label->text(), row.client_label);
    EXPECT_EQ(d.redirect_label->text(), row.redirect_label);
    // The hint holds the label without its colon; the dialog adds it.
    EXPECT_EQ(d.secret_key_label->text(), hints.at(row.key).secret_key.first + ":");
    EXPECT_EQ(d.client_id_entry->placeholderText(), hints.at(row.key).client_id.second);
    EXPECT_EQ(d.auth_note->text(), "ℹ️ " + hints.at(row.key).auth_note);
    EXPECT_EQ(d.redirect_note->text(), "ℹ️ " + hints.at(row.key).redirect_note);
    EXPECT_EQ(d.help_url(), hints.at(row.key).help_url);
    EXPECT_TRUE(d.help_url().startsWith("https://"));
    EXPECT_EQ(d.redirect_entry->echoMode() == QLineEdit::Password, row.redirect_masked);
    EXPECT_EQ(d.redirect_entry->isEnabled(), row.redirect_enabled);
    EXPECT_EQ(d.history_label->text(), row.history ? "✅ Historical OHLC data supported"
                                                   : "⚠️ Historical data NOT available — use external data source");
    EXPECT_EQ(d.login_button->isEnabled(), row.login_enabled);
    EXPECT_EQ(d.client_id_entry->text(), "typed-id");
    EXPECT_EQ(d.secret_key_entry->text(), "typed-secret");
    EXPECT_EQ(d.secret_key_entry->echoMode(), QLineEdit::Password);
  }
  // Dhan emptied the redirect field; later brokers get it back enabled but empty.
  EXPECT_TRUE(d.redirect_entry->text().isEmpty());
  // The loop compares the dialog with the hint table itself, so a wrong text in the table would
  // pass there. These two literal checks pin some of its content.
  EXPECT_EQ(hints.at("fyers").redirect_uri.second, "e.g. https://127.0.0.1/callback");
  EXPECT_TRUE(hints.at("fyers").secret_key.second.startsWith("From myapi.fyers.in"));
}

TEST_F(SettingsDialogTest, ShoonyasLoginChoiceChangesItsFieldsAndIsSaved) {
  DialogUrlCatcher urls;
  // Sets a fixed login host, so the whole opened address can be compared below.
  set_broker_host("shoonya", "login", "https://shoonya.login.test/authorize");
  // The client field holds two parts split by a bar. The browser login sends the second:
  // "FA12345|FA12345_U" becomes client_id=FA12345_U.
  auto setting = model("fyers", "FA12345|FA12345_U", secret("shoonya-client-secret"), "https://127.0.0.1/cb");
  BrokerageSettingDialog d(setting);
  // The dialog is not shown in this test, so isVisible() would be false whatever the state.
  // isHidden() tells whether the widget itself was hidden.
  EXPECT_TRUE(d.login_flow_combo->isHidden());
  choose(d, "shoonya");
  EXPECT_FALSE(d.login_flow_combo->isHidden());
  EXPECT_EQ(d.login_flow_combo->currentData().toString(), "oauth");  // nothing stored: OAuth
  EXPECT_EQ(d.hint_key(), "shoonya");
  d._open_login_url();
  ASSERT_EQ(urls.opened.size(), 1);
  EXPECT_EQ(urls.opened[0].toString(), "https://shoonya.login.test/authorize?client_id=FA12345_U");

  // The login choice changes the hint key but not the broker. The fields now ask for a password
  // and a TOTP secret, hence the masked redirect field and the disabled browser login, while the
  // broker is still saved as "shoonya".
  d.login_flow_combo->setCurrentIndex(d.login_flow_combo->findData("quickauth"));
  EXPECT_EQ(d.hint_key(), SHOONYA_QUICKAUTH_HINT);
  EXPECT_EQ(d.client_id_label->text(), "User ID | Vendor Code:");
  EXPECT_EQ(d.secret_key_label->text(), "Password:");
  EXPECT_EQ(d.redirect_label->text(), "TOTP Secret:");
  EXPECT_EQ(d.redirect_entry->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(d.login_button->isEnabled());
  EXPECT_EQ(d.history_label->text(), "✅ Historical OHLC data supported");
  d._save();
  EXPECT_EQ(shoonya_login(), ShoonyaLogin::QuickAuth);
  EXPECT_EQ(BrokerageSetting().broker_type(), "shoonya");
  EXPECT_EQ(BrokerageSettingDialog(setting).login_flow_combo->currentData().toString(), "quickauth");

  // Another broker hides the choice and leaves the stored one alone.
  BrokerageSettingDialog other(setting);
  choose(other, "zerodha");
  EXPECT_TRUE(other.login_flow_combo->isHidden());
  EXPECT_EQ(other.hint_key(), "zerodha");
  // Saving under zerodha must not write the login choice, or a return to shoonya would come back
  // with a different login than the one stored.
  other._save();
  EXPECT_EQ(shoonya_login(), ShoonyaLogin::QuickAuth);
}

TEST_F(SettingsDialogTest, DhanSavesAnEmptyRedirectField) {
  // The model starts with a redirect address, so the empty value checked below must come from
  // choosing dhan and saving, not from a field that was blank all along.
  auto setting = model("fyers", "1000000001", secret("dhan-access-token"), "https://127.0.0.1/cb");
  BrokerageSettingDialog d(setting);
  choose(d, "dhan");
  d._save();
  EXPECT_EQ(setting->broker_type(), "dhan");
  EXPECT_EQ(setting->redirect_uri(), "");
  // A fresh model loads its values from the store, so these checks cover what was written and not
  // just what the first model holds in memory.
  BrokerageSetting reread;
  EXPECT_EQ(reread.broker_type(), "dhan");
  EXPECT_EQ(reread.redirect_uri(), "");
  EXPECT_EQ(reread.secret_key(), "dhan-access-token");
}

TEST_F(SettingsDialogTest, AnUnknownStoredKeyShowsFyersHintsGivesInfoAndIsSavedBackLowerCased) {
  DialogUrlCatcher urls;
  auto setting = std::make_shared<BrokerageSetting>();
  // Written through the generic set(), which leaves the capitals in place, as the broker_key()
  // check shows. The combo has no such entry and falls back to fyers, yet the dialog keeps the
  // model's own key: login opens no address, and saving writes "examplebroker" rather than
  // "fyers".
  ASSERT_TRUE(setting->set("broker_type", Json("ExampleBroker")));
  setting->set_client_id("some-id");
  BrokerageSettingDialog d(setting);
  EXPECT_EQ(d.broker_key(), "ExampleBroker");
  EXPECT_EQ(d.broker_combo->currentData().toString(), "fyers");
  EXPECT_EQ(d.client_id_label->text(), "Client ID / App ID:");
  EXPECT_TRUE(d.login_button->isEnabled());
  d._open_login_url();
  ASSERT_EQ(titles(), QStringList{"Info"});
  EXPECT_EQ(boxes->shown[0].text,
            "No browser login URL for ExampleBroker.\nUse the broker's native authentication method.");
  EXPECT_TRUE(urls.opened.isEmpty());
  d._save();
  EXPECT_EQ(BrokerageSetting().broker_type(), "examplebroker");
}

// --- login address ------------------------------------------------------------------------

TEST_F(SettingsDialogTest, OpenLoginUrlOpensTheHelpersAddressWithEncodedValues) {
  set_broker_host("fyers", "rest", "https://fyers.login.test");
  set_broker_host("zerodha", "login", "https://kite.login.test");
  set_broker_host("upstox", "api", "https://upstox.login.test");
  set_broker_host("flattrade", "auth", "https://flattrade.login.test");
  struct Row {
    QString key, client_id, host, key_param, key_value;
  };
  // Each row names the query parameter that carries the client value. Outer spaces are trimmed, as
  // in the fyers row, while the inner space of "up key" must survive. For flattrade the split is
  // at the first bar only: "FL1|KEY2|X" gives the user "FL1" and the key "KEY2|X".
  const std::vector<Row> table{
      {"fyers", "  XC4-100  ", "fyers.login.test", "client_id", "XC4-100"},
      {"zerodha", "kite-key", "kite.login.test", "api_key", "kite-key"},
      {"upstox", "up key", "upstox.login.test", "client_id", "up key"},
      {"flattrade", "FL1|KEY2|X", "flattrade.login.test", "app_key", "KEY2|X"},
  };
  // Chosen to break careless joining. If the "&" went out unencoded, the redirect value would end
  // before it and the rest would be read as another parameter.
  const QString redirect = "  https://127.0.0.1/cb?a=1 & b=2  ";
  for (const auto& row : table) {
    SCOPED_TRACE(row.key.toStdString());
    // A new catcher per row starts with an empty list. The boxes belong to the fixture and outlive
    // the row, so they are cleared by hand.
    DialogUrlCatcher urls;
    boxes->shown.clear();
    BrokerageSettingDialog d(model(row.key.toStdString()));
    d.client_id_entry->setText(row.client_id);
    d.redirect_entry->setText(redirect);
    d._open_login_url();
    ASSERT_EQ(urls.opened.size(), 1);
    const QUrl url = urls.opened[0];
    EXPECT_EQ(url.host(), row.host);
    // The values are compared fully decoded, to match what was typed, while the space check uses
    // the fully encoded form, where a space must appear as an escape.
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue(row.key_param, QUrl::FullyDecoded), row.key_value);
    EXPECT_FALSE(url.toString(QUrl::FullyEncoded).contains(' '));
    if (row.key == "fyers" || row.key == "upstox")
      EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), redirect.trimmed());
    ASSERT_EQ(titles(), QStringList{"Login URL Opened"});
    EXPECT_TRUE(boxes->shown[0].text.startsWith("Please complete the login in your browser.\n\n"));
  }
  boxes->shown.clear();
  // With no client value, both the login address and the connection test stop at a "Missing" box.
  BrokerageSettingDialog empty(model("fyers"));
  empty._open_login_url();
  empty._test_connection();
  ASSERT_EQ(titles(), (QStringList{"Missing", "Missing"}));
  EXPECT_EQ(boxes->shown[0].text, "Please enter Client ID / API Key first.");
}

// The opened address carries a state value that the popup has to recognise later. The dialog is
// destroyed before the popup is built, so the state must be kept somewhere that outlives the
// dialog.
TEST_F(SettingsDialogTest, APopupBuiltAfterwardsAcceptsTheRedirectOfTheOpenedAddress) {
  test::FakeFyersServer fake;
  set_broker_host("fyers", "rest", fake.base_url());
  fake.set_login(secret("fyers-app-secret"), secret("fyers-auth-code-1"));
  fake.set_token(secret("eyJ.fyers-access.token"));
  secret("fyers-refresh");
  auto setting = model("fyers", "XC4XXXXM-100", "fyers-app-secret", "https://127.0.0.1/cb");
  DialogUrlCatcher urls;
  {
    BrokerageSettingDialog d(setting);
    d._open_login_url();
  }
  ASSERT_EQ(urls.opened.size(), 1);
  // The state is taken from the address that was opened and put into the pasted redirect below, as
  // a real login would return it.
  const QString state = QUrlQuery(urls.opened[0]).queryItemValue("state");
  ASSERT_FALSE(state.isEmpty());

  BrokerLoginPopup popup(nullptr, setting);
  QSignalSpy completed(&popup, &BrokerLoginPopup::login_completed);
  // The whole redirect address is pasted, not the bare code, so the popup has to pick out
  // auth_code and state itself.
  popup.code_entry->setText(
      QString::fromStdString(secret("https://127.0.0.1/cb?s=ok&auth_code=fyers-auth-code-1&state=" + state.toStdString())));
  popup.login_button->click();
  // The exchange goes on after click() returns. The signal count and the stored token mean
  // something only once the flag has dropped.
  ASSERT_TRUE(dialog_wait_until([&] { return !popup._exchange_in_progress; }));
  EXPECT_EQ(completed.count(), 1);
  EXPECT_EQ(stored()["access_token"], "eyJ.fyers-access.token");
}

TEST_F(SettingsDialogTest, TestConnectionOnlyShowsItsBox) {
  BrokerageSettingDialog d(model("zerodha", "kite-key"));
  d._test_connection();
  ASSERT_EQ(titles(), QStringList{"Test Connection"});
  EXPECT_TRUE(boxes->shown[0].text.startsWith("Connection test initiated.\n\nThis would verify:\n"));
}

// --- token card ---------------------------------------------------------------------------

TEST_F(SettingsDialogTest, TheTokenCardShowsTheStoredRecord) {
  {
    // A new dialog is built for each stored state, so the card's text comes from what its
    // constructor read.
    BrokerageSettingDialog d(model("fyers", "id"));
    EXPECT_EQ(d.token_status->text(), "❌ No Valid Token\nPlease complete login to start trading");
  }
  ASSERT_TRUE(tokens().save_token(secret("access-token-with-expiry"), "", std::nullopt,
                                  std::string("2025-03-17T23:59:00+05:30")));
  {
    BrokerageSettingDialog d(model("fyers", "id"));
    EXPECT_EQ(d.token_status->text(), "✅ Valid Token\nExpires: 2025-03-17T23:59:00+05:30");
  }
  ASSERT_TRUE(tokens().save_token(secret("access-token-no-expiry"), "", std::nullopt, std::nullopt));
  {
    BrokerageSettingDialog d(model("fyers", "id"));
    EXPECT_EQ(d.token_status->text(), "✅ Valid Token\nNo expiry information");
  }
  // The model reports a failed read of the record.
  BrokerageSettingDialog d(model("fyers", "id"));
  // The argument stands for a failed read. A token is still stored from the step above, so the
  // flag must win over the record.
  d._update_token_status(true);
  EXPECT_EQ(d.token_status->text(), "⚠️ Unknown Token Status");
}

// --- Telegram -----------------------------------------------------------------------------

struct TelegramRow {
  std::string name;
  test::ScriptedReply reply;
  QString title;
  QString text_start;  // the box text begins so
  // An empty string is contained in any text, so rows with nothing more to check leave this blank.
  QString text_part;   // and holds this
  std::string log_part;
};

TEST_F(SettingsDialogTest, TelegramTestAgainstTheBotApi) {
  const std::string token = secret("123456:AAH-fake_bot-token");
  // Joined directly to the error text in the rows below, so the prefix check also proves that
  // nothing stands between Telegram's description and the list of causes.
  const QString causes = "\n\nCommon causes:\n• Bot Token is wrong or revoked";
  test::ScriptedReply html;
  html.status = 502;
  html.body = "<html>bad gateway</html>";
  html.content_type = "text/html";
  // The rows cover the ways a reply is read. With a description, the box shows it; without one, it
  // shows the raw body; and a body that is not JSON is reported with its HTTP status.
  const std::vector<TelegramRow> table{
      {"ok", test::ScriptedReply::json(R"({"ok":true,"result":{"message_id":7}})"), "Telegram Test Passed ✅",
       "A test message was sent successfully", "", "[_test_telegram] Test message sent OK"},
      {"described", test::ScriptedReply::json(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", 400),
       "Telegram Test Failed ❌", "Telegram returned an error:\n\nBad Request: chat not found" + causes, "",
       "[_test_telegram] HTTP 400: Bad Request: chat not found"},
      {"undescribed", test::ScriptedReply::json(R"({"ok":false,"error_code":401})", 401), "Telegram Test Failed ❌",
       "Telegram returned an error:\n\n{\"ok\":false,\"error_code\":401}" + causes, "", "[_test_telegram] HTTP 401: "},
      {"unauthorized",
       test::ScriptedReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401),
       "Telegram Test Failed ❌", "Telegram returned an error:\n\nUnauthorized" + causes, "",
       "[_test_telegram] HTTP 401: Unauthorized"},
      {"not json", html, "Telegram Test Failed ❌", "HTTP 502", "not JSON", "[_test_telegram] Unexpected error: "},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A server per row keeps the request count at one. The token is part of the scripted path, so
    // the reply matches only if the dialog trims the spaces typed around the token.
    test::FakeHttpServer server;
    server.on("POST", "/bot" + token + "/sendMessage", row.reply);
    ASSERT_TRUE(config_crud().set(TELEGRAM_API_BASE_KEY, Json(server.base_url())));
    boxes->shown.clear();
    BrokerageSettingDialog d(model("fyers", "id"));
    d.bot_token_entry->setText(" " + QString::fromStdString(token) + " ");
    d.chat_id_entry->setText("-100123");
    d.telegram_button->click();
    // The answer arrives through the event loop, so the boxes, log and recorded request are read
    // only after the test has ended.
    ASSERT_TRUE(dialog_wait_until([&] { return !d.telegram_testing(); }));
    ASSERT_EQ(titles(), QStringList{row.title});
    EXPECT_TRUE(boxes->shown[0].text.startsWith(row.text_start)) << boxes->shown[0].text.toStdString();
    EXPECT_TRUE(boxes->shown[0].text.contains(row.text_part));
    EXPECT_TRUE(capture.contains(row.log_part));
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["chat_id"], "-100123");
    EXPECT_TRUE(body["text"].get<std::string>().starts_with("✅ *Kestrelvane Test Message*\n"));
    EXPECT_EQ(body["parse_mode"], "Markdown");
    EXPECT_EQ(body["disable_web_page_preview"], true);
    EXPECT_EQ(BrokerageSetting().telegram_bot_token(), "");  // the test saves nothing
  }
}

TEST_F(SettingsDialogTest, TelegramFailuresBeforeOrWithoutAReply) {
  const std::string token = secret("123456:AAH-other_bot-token");
  // A failed ASSERT inside this lambda leaves the lambda, not the test. When the dialog refuses
  // the input before sending, telegram_testing() is already false and the wait ends at once.
  auto run = [&](BrokerageSettingDialog& d, const QString& bot, const QString& chat) {
    boxes->shown.clear();
    d.bot_token_entry->setText(bot);
    d.chat_id_entry->setText(chat);
    d._test_telegram();
    ASSERT_TRUE(dialog_wait_until([&] { return !d.telegram_testing(); }));
  };
  // Refused port.
  ASSERT_TRUE(config_crud().set(TELEGRAM_API_BASE_KEY, Json(test::closed_address())));
  {
    BrokerageSettingDialog d(model("fyers", "id"));
    run(d, QString::fromStdString(token), "42");
    ASSERT_EQ(titles(), QStringList{"Telegram Test Failed ❌"});
    // The link failed: the box says so and blames no token.
    EXPECT_TRUE(boxes->shown[0].text.startsWith("Connection error:\nconnection refused or unreachable\n\n"))
        << boxes->shown[0].text.toStdString();
    EXPECT_FALSE(boxes->shown[0].text.contains("Token"));
  }
  // Held past a shortened limit.
  test::FakeHttpServer server;
  server.on("POST", "/bot" + token + "/sendMessage", test::ScriptedReply::hang());
  // The base address ends in a slash here, unlike in the other tests. It must still join to
  // "/bot..." with a single slash to reach the scripted path.
  ASSERT_TRUE(config_crud().set(TELEGRAM_API_BASE_KEY, Json(server.base_url() + "/")));
  {
    // The third argument shortens the request limit to 300 ms, so the timeout can be tested
    // without a long wait.
    BrokerageSettingDialog d(model("fyers", "id"), nullptr, std::chrono::milliseconds(300));
    run(d, QString::fromStdString(token), "42");
    ASSERT_EQ(titles(), QStringList{"Telegram Test Failed ❌"});
    EXPECT_EQ(boxes->shown[0].text, "Request timed out. Check your internet connection.");
    server.release_slow();
    // Remembered so the final check can show that neither the refused token nor the blank fields
    // caused another request.
    const std::size_t sent = server.request_count();
    EXPECT_EQ(sent, 1u);
    // A token that would change the request path is refused; blanks are missing values.
    run(d, "12:AB/../x", "42");
    ASSERT_EQ(titles(), QStringList{"Telegram Test Failed ❌"});
    EXPECT_EQ(boxes->shown[0].text, "The bot token is not a valid Telegram bot token.");
    for (const auto& [bot, chat] : std::vector<std::pair<QString, QString>>{{"  ", "42"}, {QString::fromStdString(token), " "}}) {
      run(d, bot, chat);
      ASSERT_EQ(titles(), QStringList{"Missing Credentials"});
      EXPECT_EQ(boxes->shown[0].text, "Please enter both Bot Token and Chat ID before testing.");
    }
    EXPECT_EQ(server.request_count(), sent);
  }
}

// The send waits on a worker: the window stays live with the button disabled
// and reading "Testing..." until Telegram answers; a window closed meanwhile
// shows no answer.
TEST_F(SettingsDialogTest, TelegramTestWaitsOnAWorkerAndShowsItIsWorking) {
  const std::string token = secret("123456:AAH-slow_bot-token");
  test::FakeHttpServer server;
  test::ScriptedReply slow = test::ScriptedReply::json(R"({"ok":true,"result":{"message_id":8}})");
  // Far longer than the 20 second waits below, so the answer stays out until release_slow() lets
  // it go and the waiting state can be examined without a race.
  slow.delay = std::chrono::minutes(5);
  server.on("POST", "/bot" + token + "/sendMessage", slow);
  ASSERT_TRUE(config_crud().set(TELEGRAM_API_BASE_KEY, Json(server.base_url())));
  {
    BrokerageSettingDialog d(model("fyers", "id"));
    QSignalSpy finished(&d, &BrokerageSettingDialog::telegram_test_finished);
    d.bot_token_entry->setText(QString::fromStdString(token));
    d.chat_id_entry->setText("42");
    d.telegram_button->click();
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
    // Gives queued events a chance to run, so a result delivered too early would show in the
    // checks that follow.
    QCoreApplication::processEvents();
    EXPECT_TRUE(d.telegram_testing());
    EXPECT_FALSE(d.telegram_button->isEnabled());
    EXPECT_EQ(d.telegram_button->text(), "📱 Testing...");
    EXPECT_TRUE(boxes->shown.empty());
    d._test_telegram();  // a second test while one is out sends nothing
    EXPECT_EQ(server.request_count(), 1u);
    server.release_slow();
    // wait() runs the event loop, which the result needs to get from the worker to the dialog.
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_EQ(finished.at(0).at(0).toBool(), true);
    EXPECT_EQ(titles(), QStringList{"Telegram Test Passed ✅"});
    EXPECT_TRUE(d.telegram_button->isEnabled());
    EXPECT_EQ(d.telegram_button->text(), "📱 Test Telegram");
  }
  boxes->shown.clear();
  {
    // Held by pointer so that the dialog can be destroyed while its request is still open.
    auto d = std::make_unique<BrokerageSettingDialog>(model("fyers", "id"));
    d->bot_token_entry->setText(QString::fromStdString(token));
    d->chat_id_entry->setText("42");
    d->telegram_button->click();
    // The count is two because the same server already took the first dialog's request.
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(20)));
    d.reset();
  }
  server.release_slow();
  // The order gives the last check its weight: the answer is released, the worker ends, and queued
  // events are delivered. Only then does an empty box list prove that the late answer was dropped.
  EXPECT_TRUE(thread_keeper().wait_all(30000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(boxes->shown.empty());
}

// --- save ---------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, AnEmptyClientIdIsMarkedUntilTyped) {
  BrokerageSettingDialog d(model("fyers"));
  QSignalSpy started(&d, &BrokerageSettingDialog::operation_started);
  // Spaces alone count as empty, because the value is trimmed before the check.
  d.client_id_entry->setText("   ");
  d._save();
  ASSERT_EQ(titles(), QStringList{"Error"});
  EXPECT_EQ(boxes->shown[0].text, "Client ID / API Key cannot be empty.");
  EXPECT_TRUE(d.client_id_entry->styleSheet().contains("border"));
  // Refused input ends before the operation begins, so listeners see no start signal that would
  // need a matching finish.
  EXPECT_EQ(started.count(), 0);
  // Sends real key events, as typing does. Input must remove the red mark without another save.
  QTest::keyClicks(d.client_id_entry, "x");
  EXPECT_TRUE(d.client_id_entry->styleSheet().isEmpty());
}

TEST_F(SettingsDialogTest, ASaveStoresProtectedValuesAndAcceptsLater) {
  auto setting = model("fyers", "old-id");
  BrokerageSettingDialog d(setting);
  QSignalSpy saved(&d, &BrokerageSettingDialog::settings_saved);
  QSignalSpy started(&d, &BrokerageSettingDialog::operation_started);
  QSignalSpy finished(&d, &BrokerageSettingDialog::operation_finished);
  QSignalSpy accepted(&d, &QDialog::accepted);
  choose(d, "zerodha");
  // Several values are typed with outer spaces; the model and the store must end up with the
  // trimmed ones, here "kite-key".
  d.client_id_entry->setText(" kite-key ");
  d.secret_key_entry->setText(QString::fromStdString(secret("kite-api-secret")));
  d.redirect_entry->setText("  https://127.0.0.1/kite  ");
  d.bot_token_entry->setText(QString::fromStdString(secret("123456:AAH-saved_bot-token")));
  d.chat_id_entry->setText(" 42 ");
  d._save();
  EXPECT_TRUE(boxes->shown.empty());
  EXPECT_EQ(d.save_button->text(), "✓ Saved!");
  EXPECT_FALSE(d.save_button->isEnabled());
  EXPECT_EQ(d.status_label->text(), "✓ Settings saved successfully!");
  ASSERT_EQ(saved.count(), 1);
  // The signal hands over the very model the dialog was given, not a copy, so its receiver shares
  // later changes.
  EXPECT_EQ(saved[0][0].value<std::shared_ptr<BrokerageSetting>>(), setting);
  EXPECT_EQ(started.count(), 1);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(capture.contains("Brokerage settings saved for zerodha"));
  EXPECT_EQ(setting->client_id(), "kite-key");
  EXPECT_EQ(setting->redirect_uri(), "https://127.0.0.1/kite");
  for (const char* key : {"brokerage:secret_key", "brokerage:redirect_uri", "telegram_bot_token"}) {
    SCOPED_TRACE(key);
    // On failure only the first seven characters are printed, the length of "enc:v1:", so a value
    // stored unprotected would not be written out in full.
    EXPECT_TRUE(raw(key).starts_with("enc:v1:")) << raw(key).substr(0, 7);
  }
  BrokerageSetting reread;
  EXPECT_EQ(reread.secret_key(), "kite-api-secret");
  EXPECT_EQ(reread.telegram_chat_id(), "42");
  // The dialog must still be open when _save() returns, so the user can see "✓ Saved!". Acceptance
  // comes later through the event loop and must not emit settings_saved again.
  EXPECT_TRUE(accepted.isEmpty());
  ASSERT_TRUE(dialog_wait_until([&] { return !accepted.isEmpty(); }));
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(saved.count(), 1);
}

TEST_F(SettingsDialogTest, ARefusedSaveKeepsTheModelsOldValues) {
  auto setting = model("fyers", "old-id", secret("old-secret"), "https://127.0.0.1/old");
  // Saved before the triggers exist, so the store already holds the old values when the next save
  // is refused.
  ASSERT_TRUE(setting->save());
  // Two triggers, because a write may arrive as an insert or as an update. The key pattern limits
  // the refusal to the "brokerage:" rows; "telegram_bot_token", for example, does not match it.
  sql("CREATE TRIGGER refuse_brokerage BEFORE INSERT ON app_kv WHEN NEW.key LIKE 'brokerage:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_brokerage_update BEFORE UPDATE ON app_kv WHEN NEW.key LIKE 'brokerage:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  BrokerageSettingDialog d(setting);
  QSignalSpy saved(&d, &BrokerageSettingDialog::settings_saved);
  QSignalSpy finished(&d, &BrokerageSettingDialog::operation_finished);
  choose(d, "upstox");
  d.client_id_entry->setText("new-id");
  d.secret_key_entry->setText(QString::fromStdString(secret("new-secret")));
  d._save();
  ASSERT_EQ(titles(), QStringList{"Save Error"});
  EXPECT_EQ(boxes->shown[0].text, "Could not save settings:\nFailed to save to database");
  EXPECT_EQ(d.status_label->text(), "✗ Save failed: Failed to save to database");
  EXPECT_TRUE(d.save_button->isEnabled());
  EXPECT_EQ(d.save_button->text(), "💾 Save Settings");
  EXPECT_FALSE(d.save_in_progress());
  EXPECT_EQ(saved.count(), 0);
  // The finish signal comes after a failure too, so whoever reacted to the start can end its busy
  // state.
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(capture.contains("Failed to save settings: Failed to save to database"));
  // The typed values must not stay in the model after the refusal, or the running program would
  // use settings that were never stored.
  EXPECT_EQ(setting->broker_type(), "fyers");
  EXPECT_EQ(setting->client_id(), "old-id");
  EXPECT_EQ(setting->secret_key(), "old-secret");
  EXPECT_EQ(setting->redirect_uri(), "https://127.0.0.1/old");
}

// --- lifecycle ----------------------------------------------------------------------------

TEST_F(SettingsDialogTest, CloseCleansUpAndAMissingModelGivesTheFailureCard) {
  {
    BrokerageSettingDialog d(model("fyers", "id"));
    d.show();
    d.close();
    EXPECT_TRUE(capture.contains("[BrokerageSettingGUI] Starting cleanup"));
    EXPECT_TRUE(capture.contains("[BrokerageSettingGUI] Cleanup completed"));
  }
  // A null model must not throw out of the constructor. The dialog builds a card with a message
  // and a Close button instead, and failed() reports it.
  BrokerageSettingDialog broken(nullptr);
  EXPECT_TRUE(broken.failed());
  QStringList texts;
  for (auto* l : broken.findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("❌ Failed to initialize settings dialog.\nPlease check the logs."));
  QSignalSpy rejected(&broken, &QDialog::rejected);
  // The button is found by its text; clicking it must reject the dialog exactly once.
  for (auto* b : broken.findChildren<QPushButton*>())
    if (b->text() == "Close") b->click();
  EXPECT_EQ(rejected.count(), 1);
}

TEST_F(SettingsDialogTest, TheFactoryIsReplaceableAndRestored) {
  auto setting = model("dhan", "1000000001");
  auto real = make_brokerage_setting_dialog(setting);
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->isVisible());
  EXPECT_EQ(real->broker_key(), "dhan");
  int made = 0;
  // The replacement holds for the whole process and captures a local by reference, so it must be
  // removed before this test returns.
  set_brokerage_dialog_factory([&](std::shared_ptr<BrokerageSetting> s, QWidget* parent) {
    ++made;
    return std::make_unique<BrokerageSettingDialog>(std::move(s), parent);
  });
  make_brokerage_setting_dialog(setting);
  set_brokerage_dialog_factory({});
  make_brokerage_setting_dialog(setting);
  // Three dialogs were requested, but only the middle call went through the replacement. A count
  // of two would mean that the empty factory had not restored the default.
  EXPECT_EQ(made, 1);
}

TEST_F(SettingsDialogTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  BrokerageSettingDialog d(model("fyers"));
  d.show();
  // Guards the next check: if no value boxes were found, the list of changed ones would be empty
  // for the wrong reason.
  EXPECT_GE(test::value_boxes(&d).size(), 1);
  EXPECT_EQ(test::boxes_the_wheel_changes(&d), QStringList());
}

}  // namespace
}  // namespace kestrelvane

#include "settings_dialog_test.moc"
