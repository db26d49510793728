// Views of the broker login popup.
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/gui_logging.h"

#include <QProgressBar>

#include "broker/brokerage_setting.h"
#include "broker/broker_hosts.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Fills a new setting on each call, so what one view changes in it cannot reach another view. The
// four credentials are all plain strings: swapping two still compiles and only shows in the
// rendered popup. The popup has no parent, so the returned pointer is its sole owner.
std::unique_ptr<BrokerLoginPopup> popup(const std::string& key, const std::string& id, const std::string& secret,
                                        const std::string& redirect, const QString& reason = {}) {
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_broker_type(key);
  setting->set_client_id(id);
  setting->set_secret_key(secret);
  setting->set_redirect_uri(redirect);
  return std::make_unique<BrokerLoginPopup>(nullptr, setting, reason);
}

const ViewRegistration fyers{{"login-popup-fyers", [] {
  return popup("fyers", "XC4XXXXM-100", "app-secret", "https://127.0.0.1/callback");
}}};
const ViewRegistration dhan_popup_view{{"login-popup-dhan", [] { return popup("dhan", "1000000001", "", ""); }}};
const ViewRegistration angel{{"login-popup-angelone-expired", [] {
  // The fourth argument is no URL here, yet it goes through set_redirect_uri like the others; the
  // fifth replaces the empty default reason.
  return popup("angelone", "A123456", "api-key", "JBFHX9CSUMMI2IFV",
               "Your Angel One session token expired at 05:00 IST.");
}}};
const ViewRegistration alice_popup_view{
    {"login-popup-aliceblue", [] { return popup("aliceblue", "app-id", "api-key", ""); }}};
// Sets the mid-login state by hand on the widgets; the lambda itself starts no token exchange.
const ViewRegistration running{{"login-popup-exchanging", [] {
  auto p = popup("zerodha", "kite-api-key", "kite-secret", "https://127.0.0.1/callback");
  p->code_entry->setText("request-token-value");
  p->login_button->setEnabled(false);
  p->clear_button->setEnabled(false);
  p->progress_bar->setVisible(true);
  p->progress_bar->setValue(30);
  p->status_label->setText("⏳ Authenticating…");
  return p;
}}};
// Only the status text changes; buttons and progress bar stay as the constructor left them.
const ViewRegistration failed{{"login-popup-failed", [] {
  auto p = popup("upstox", "upstox-key", "upstox-secret", "https://127.0.0.1/callback");
  p->status_label->setText("❌ Upstox token exchange failed: HTTP 401, code UDAPI100016: Invalid Credentials");
  return p;
}}};
const ViewRegistration card{{"login-popup-failure-card", [] {
  auto p = popup("fyers", "", "", "");
  // Called directly, so the card appears without construction having to fail.
  p->_build_error_ui();
  return p;
}, QSize(400, 200)}};

}  // namespace
}  // namespace kestrelvane::shots
