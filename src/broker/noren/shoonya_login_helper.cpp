// Shoonya (Noren): no browser login. User id, password, a TOTP (typed, or
// generated from the stored secret) and the vendor code log in at QuickAuth
// through the shared Noren client.
#include <stdexcept>

#include "Utils/clock.h"
#include "Utils/totp.h"
#include "broker/BrokerFactory.h"
#include "broker/ShoonyaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/noren/noren_client.h"
#include "broker/noren/shoonya_login_helper.h"

namespace kestrelvane {

namespace {
constexpr double VALIDITY_HOURS = 8;
LoginTexts shoonya_texts() {
  return {
      .display_name = BrokerType::get_display_name(BrokerType::SHOONYA),
      .step1_title = "TOTP-based login — no browser required",
      .step1_hint =
          "Shoonya uses TOTP. No browser login is needed.\n"
          "Your credentials and TOTP secret are stored in settings.",
      .step2_title = "Enter TOTP code (or leave blank to auto-generate)",
      .step2_hint =
          "If you stored your TOTP secret in settings, leave the field blank.\n"
          "Otherwise, enter the 6-digit code from your authenticator app.",
      .code_entry_placeholder = "6-digit TOTP code (blank = auto-generate)",
  };
}

}  // namespace

ShoonyaLoginHelper::ShoonyaLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri,
                                       const std::map<std::string, std::string>& extra)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), shoonya_texts()) {
  totp_secret_ = _totp_secret(extra);
  const auto bar = client_id_.find('|');
  user_id_ = bar == std::string::npos ? client_id_ : client_id_.substr(0, bar);
  vendor_code_ = bar == std::string::npos ? client_id_ : client_id_.substr(bar + 1);
}

std::string ShoonyaLoginHelper::generate_login_url() {
  return broker_host("shoonya", "portal", "https://shoonya.com") + "/api-documentation";
}

std::optional<std::string> ShoonyaLoginHelper::_exchange(const std::string& code_or_token,
                                                         const std::optional<std::string>&) {
  std::string totp = _typed_code(code_or_token);
  if (totp.empty() && !totp_secret_.empty()) totp = totp_now(totp_secret_, now_utc()).value_or("");
  if (totp.empty()) throw LoginFailure("Shoonya: TOTP required");

  NorenClient client(broker_host("shoonya", "rest", ShoonyaBroker::DEFAULT_REST),
                     broker_host("shoonya", "feed", ShoonyaBroker::DEFAULT_FEED));
  noren::QuickAuthFields fields;
  fields.user_id = user_id_;
  fields.password = secret_key_;
  fields.totp = totp;
  fields.vendor_code = vendor_code_;
  fields.api_key = vendor_code_;  // this credential set has no separate API secret
  noren::LoginResult result;
  try {
    result = noren::parse_quick_auth_reply(client.post(noren::quick_auth_request(fields)));
  } catch (const std::exception& e) {
    throw LoginFailure(std::string("Shoonya login failed: ") + e.what());
  }
  if (!result.ok) throw LoginFailure("Shoonya login failed: stat=" + result.status + " emsg=" + result.message);
  _save_token(result.token, "", VALIDITY_HOURS);
  return result.token;
}

}  // namespace kestrelvane
