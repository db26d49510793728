// Views of the broker set-up flow: the brokerage dialog as the flow titles
// it, the login popup with the expiry banner, and the incomplete-setup box.
#include <QMessageBox>

#include "broker/brokerage_setting.h"
#include "gui/broker_dialogs.h"
#include "gui/broker_setup_flow.h"
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// An empty secret stands for a user who has entered nothing yet, so the redirect address stays
// empty too. The broker type is set in either case.
std::shared_ptr<BrokerageSetting> setting(const std::string& id, const std::string& secret) {
  auto s = std::make_shared<BrokerageSetting>();
  s->set_broker_type("fyers");
  s->set_client_id(id);
  s->set_secret_key(secret);
  s->set_redirect_uri(secret.empty() ? "" : "https://127.0.0.1/callback");
  return s;
}

// The blank setting shows the first step as a new user meets it. The title is set after the dialog
// is made, replacing whatever title it came with.
const ViewRegistration settings_step{{"broker-setup-settings-dialog", [] {
  auto dialog = make_brokerage_setting_dialog(setting("", ""));
  dialog->setWindowTitle(BROKER_SETUP_TITLE);
  return std::unique_ptr<QWidget>(std::move(dialog));
}}};
const ViewRegistration login_step{{"broker-setup-login-expired", [] {
  // With an id and a secret given, setting() fills in the redirect address as well, so the popup
  // gets a complete setting.
  return std::unique_ptr<QWidget>(
      make_broker_login_popup(nullptr, setting("XC4XXXXM-100", "app-secret"), DEFAULT_EXPIRY_REASON));
}}};
const ViewRegistration incomplete{{"broker-setup-not-configured-box", [] {
  auto b = std::make_unique<QMessageBox>(QMessageBox::Warning, "Broker Not Configured",
                                         "Broker configuration is still incomplete.\n\n"
                                         "Please enter your Client ID and Secret Key, then try again.",
                                         QMessageBox::Ok);
  // QMessageBox guesses the format by default and could read a text as rich text; plain text keeps
  // the characters and line breaks as written.
  b->setTextFormat(Qt::PlainText);
  return std::unique_ptr<QWidget>(std::move(b));
}}};

}  // namespace
}  // namespace kestrelvane::shots
