// Views of the brokerage settings dialog and the boxes of its Telegram test and save.
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/gui_logging.h"

#include <QComboBox>
#include <QMessageBox>
#include <QTabWidget>

#include "broker/brokerage_setting.h"
#include "gui/theme_manager.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Fills a setting and opens the dialog on it at the given tab. It returns the dialog's own type,
// not QWidget, so that views can go on to change its fields and buttons.
std::unique_ptr<BrokerageSettingDialog> dialog(const std::string& key, const std::string& id,
                                               const std::string& secret, const std::string& redirect,
                                               int tab = 0) {
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_broker_type(key);
  setting->set_client_id(id);
  setting->set_secret_key(secret);
  setting->set_redirect_uri(redirect);
  // The Telegram values are the same for each broker, so the views differ by their broker fields
  // and the chosen tab.
  setting->set_telegram_bot_token("123456:AAH-sample_bot-token");
  setting->set_telegram_chat_id("-1001234567");
  // The setting is complete before the dialog is built on it; values set on it later might not
  // reach the fields.
  auto d = std::make_unique<BrokerageSettingDialog>(setting);
  if (d->tabs) d->tabs->setCurrentIndex(tab);
  return d;
}

// A box as the real prompter shows it.
std::unique_ptr<QWidget> box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  // The box has no parent and is returned unshown, so building it does not block as exec() would.
  auto b = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok);
  b->setTextFormat(Qt::PlainText);
  return b;
}

// The three fyers views share one setting and differ by the tab index: 0, 1 and 2.
const ViewRegistration fyers_broker{{"brokerage-settings-fyers-broker", [] {
  return dialog("fyers", "XC4XXXXM-100", "app-secret", "https://127.0.0.1/callback", 0);
}}};
const ViewRegistration fyers_telegram{{"brokerage-settings-fyers-telegram", [] {
  return dialog("fyers", "XC4XXXXM-100", "app-secret", "https://127.0.0.1/callback", 1);
}}};
const ViewRegistration fyers_info{{"brokerage-settings-fyers-information", [] {
  return dialog("fyers", "XC4XXXXM-100", "app-secret", "https://127.0.0.1/callback", 2);
}}};
// An empty redirect address covers a broker set up with an id and a token alone. The tab is left
// at its default, 0.
const ViewRegistration dhan{{"brokerage-settings-dhan-broker", [] {
  return dialog("dhan", "1000000001", "static-access-token", "");
}}};
// The last argument is not an address here: the redirect field carries three parts joined by "|".
const ViewRegistration alice{{"brokerage-settings-aliceblue-broker", [] {
  return dialog("aliceblue", "app-id", "api-secret", "AB12345|secret|1990");
}}};
// The client id carries two parts joined by "|", while the redirect field holds a plain address.
const ViewRegistration shoonya{{"brokerage-settings-shoonya-broker", [] {
  return dialog("shoonya", "FA12345|FA12345_U", "client-secret", "https://127.0.0.1/callback");
}}};
const ViewRegistration shoonya_quickauth{{"brokerage-settings-shoonya-quickauth", [] {
  auto d = dialog("shoonya", "FA12345|FA12345_U", "password", "JBFHX9CSUMMI2IFV");
  // The flow is chosen by its stored data, not its label, so a reworded label does not matter. If
  // "quickauth" were gone, findData would give -1 and the combo would show no choice.
  d->login_flow_combo->setCurrentIndex(d->login_flow_combo->findData("quickauth"));
  return d;
}}};
const ViewRegistration failed_save{{"brokerage-settings-save-failed", [] {
  // The setting has no client id; the id is typed into the field afterwards. The dialog thus shows
  // an entry that its setting does not hold.
  auto d = dialog("upstox", "", "upstox-secret", "https://127.0.0.1/callback");
  // As a refused save leaves it.
  d->client_id_entry->setText("upstox-key");
  // No save is attempted: the message and its colour are put on the label by hand.
  d->status_label->setText("✗ Save failed: Failed to save to database");
  // The red is read from the palette at this moment and fixed in the style sheet, so the label
  // takes the theme in force when the view is built.
  d->status_label->setStyleSheet(
      QString("color: %1; font-weight: bold;").arg(QString::fromStdString(theme_manager().palette()->get("RED"))));
  return d;
}}};
// Gives the same reason as the status label in the view above, here as the box that reports it.
const ViewRegistration save_error_box{{"brokerage-settings-save-error-box", [] {
  return box(QMessageBox::Critical, "Save Error", "Could not save settings:\nFailed to save to database");
}}};
// No message is sent for this or the other Telegram boxes; their texts are fixed, so the pictures
// need no network.
const ViewRegistration telegram_passed{{"brokerage-settings-telegram-passed", [] {
  return box(QMessageBox::Information, "Telegram Test Passed ✅",
             "A test message was sent successfully to your Telegram chat.\nCheck your Telegram app to confirm.");
}}};
// The longest of the box texts, with blank lines and bullets that rely on the plain text format
// set in box().
const ViewRegistration telegram_failed{{"brokerage-settings-telegram-failed", [] {
  return box(QMessageBox::Critical, "Telegram Test Failed ❌",
             "Telegram returned an error:\n\nBad Request: chat not found\n\nCommon causes:\n• Bot Token is wrong or "
             "revoked\n• Chat ID is incorrect (use a negative number for groups)\n• Bot was never started — send "
             "/start to your bot first");
}}};
// The test at work: as the button reads while Telegram has not answered.
const ViewRegistration telegram_testing{{"brokerage-settings-telegram-testing", [] {
  // Tab 1 brings the Telegram button into view. It is relabelled and disabled without a click, so
  // no answer can arrive and change it before the picture is taken.
  auto d = dialog("fyers", "XC4XXXXM-100", "app-secret", "https://127.0.0.1/callback", 1);
  d->telegram_button->setText("📱 Testing...");
  d->telegram_button->setEnabled(false);
  return d;
}}};
// A long last line without breaks of its own shows how the box wraps a connection error.
const ViewRegistration telegram_refused{{"brokerage-settings-telegram-refused", [] {
  return box(QMessageBox::Critical, "Telegram Test Failed ❌",
             "Connection error:\nconnection refused or unreachable\n\nFailed to connect to api.telegram.org port "
             "443 after 3 ms: Couldn't connect to server");
}}};

}  // namespace
}  // namespace kestrelvane::shots
