// Shoonya (Noren). OAuth: the browser authorise page, then the redirect's code
// exchanged at /GenAcsTok for an access token. QuickAuth: no browser; user id,
// password, a TOTP (typed, or generated from the stored secret) and the vendor
// code log in at /QuickAuth. Both through the shared Noren client.
#include <chrono>
#include <functional>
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
// Hours a saved token counts as valid when the reply gives no expiry: every QuickAuth login, and
// an OAuth reply without a readable one.
constexpr double SHOONYA_VALIDITY_HOURS = 8;

LoginTexts shoonya_texts(ShoonyaLogin login) {
  if (login == ShoonyaLogin::OAuth)
    return {
        .display_name = BrokerType::get_display_name(BrokerType::SHOONYA),
        .step1_title = "Step 1 — Open the Shoonya login page and authorise",
        .step1_hint = "Click the button below to log in to Shoonya in your browser and allow this app.",
        .step2_title = "Step 2 — Paste the redirected URL or the code",
        .step2_hint = "After you allow the app, Shoonya redirects to your redirect URL with a code.\n"
                      "Paste that whole address, or just the code.",
        .code_entry_placeholder = "Paste full redirected URL or code here…",
    };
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

// Both addresses and the session style are derived from the same flow, because they only work
// together: an OAuth access token travels as a Bearer header, a QuickAuth token as jKey in the
// form. Choosing one of them separately would send the session in a form the other paths do not
// take.
NorenClient client_for(ShoonyaLogin login) {
  return NorenClient(broker_host("shoonya", "rest", ShoonyaBroker::default_rest(login)),
                     broker_host("shoonya", "feed", ShoonyaBroker::default_feed(login)),
                     login == ShoonyaLogin::OAuth ? noren::SessionStyle::Bearer : noren::SessionStyle::FormKey);
}

}  // namespace

ShoonyaLoginHelper::ShoonyaLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri,
                                       const std::map<std::string, std::string>& extra,
                                       std::optional<ShoonyaLogin> login)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri),
                        shoonya_texts(login.value_or(shoonya_login()))),
      login_(login.value_or(shoonya_login())) {
  // Under OAuth the secret is not read, so totp_secret() stays empty there.
  if (login_ == ShoonyaLogin::QuickAuth) totp_secret_ = _totp_secret(extra);
  // Only the first bar splits: "U12|AB" gives user "U12" and code "AB", while "U12|AB|C" gives the
  // code "AB|C". Without a bar the whole text serves as both, and "U12|" leaves the code empty.
  const auto bar = client_id_.find('|');
  user_id_ = bar == std::string::npos ? client_id_ : client_id_.substr(0, bar);
  vendor_code_ = bar == std::string::npos ? client_id_ : client_id_.substr(bar + 1);
}

std::string ShoonyaLoginHelper::generate_login_url() {
  if (login_ == ShoonyaLogin::OAuth) {
    // The authorise page identifies the app by this id alone, so without one an empty address is
    // returned instead of an unusable link.
    if (vendor_code_.empty()) return "";
    return noren::oauth_login_url(broker_host("shoonya", "login", ShoonyaBroker::DEFAULT_AUTHORIZE), vendor_code_);
  }
  return broker_host("shoonya", "portal", "https://shoonya.com") + "/api-documentation";
}

// The separate password argument is ignored: QuickAuth takes its password from secret_key_, and
// OAuth needs none.
std::optional<std::string> ShoonyaLoginHelper::_exchange(const std::string& code_or_token,
                                                         const std::optional<std::string>&) {
  return login_ == ShoonyaLogin::OAuth ? _access_token(code_or_token) : _quick_auth(code_or_token);
}

// Shared last step of both flows; they differ only in the request and in the reader passed as
// `read`. Sending and reading sit in one try, so a transport error and an unreadable reply reach
// the caller alike as LoginFailure. A result that is returned has ok set.
noren::LoginResult ShoonyaLoginHelper::_logged_in(const noren::Request& request,
                                                  const std::function<noren::LoginResult(const Json&)>& read) {
  noren::LoginResult result;
  try {
    result = read(client_for(login_).post(request));
  } catch (const std::exception& e) {
    throw LoginFailure(std::string("Shoonya login failed: ") + e.what());
  }
  // Only the status and message fields go into the text, since the rest of a login reply may hold
  // tokens.
  if (!result.ok) throw LoginFailure("Shoonya login failed: stat=" + result.status + " emsg=" + result.message);
  return result;
}

std::optional<std::string> ShoonyaLoginHelper::_access_token(const std::string& entry) {
  const std::string code = _code_from_entry(entry, {"code"}, false);
  // Both checks come before the request, so a missing code or secret fails with its own message
  // and no call to the broker.
  if (code.empty()) throw LoginFailure("Shoonya: paste the redirected URL or the code");
  if (secret_key_.empty()) throw LoginFailure("Shoonya: the client secret is not stored");
  noren::AccessTokenFields fields;
  fields.user_id = user_id_;
  fields.client_id = vendor_code_;
  fields.client_secret = secret_key_;
  fields.code = code;
  // One instant serves both the reader and the subtraction below. A relative expiry of 3600 is
  // read as now plus 3600 seconds and so comes out as exactly 1.0 hour; a second clock reading
  // would skew it.
  const Instant now = now_utc();
  const noren::LoginResult result = _logged_in(noren::access_token_request(fields), [now](const Json& reply) {
    return noren::parse_access_token_reply(reply, now);
  });
  double hours = SHOONYA_VALIDITY_HOURS;
  // An expiry already past gives a negative number of hours, which the next check refuses before
  // anything is saved.
  if (result.expires_at) hours = std::chrono::duration<double, std::ratio<3600>>(*result.expires_at - now).count();
  if (hours <= 0) throw LoginFailure("Shoonya login failed: the access token has already expired");
  _save_token(result.token, result.refresh_token, hours);
  return result.token;
}

// A typed code wins over a generated one. With the field blank the code comes from the stored
// secret, and if neither yields one the login stops before any request.
std::optional<std::string> ShoonyaLoginHelper::_quick_auth(const std::string& typed) {
  std::string totp = _typed_code(typed);
  // The code depends on this machine's clock, so a clock that is well off produces codes the
  // broker refuses. A secret that gives no code becomes empty text and ends in the same "TOTP
  // required" failure.
  if (totp.empty() && !totp_secret_.empty()) totp = totp_now(totp_secret_, now_utc()).value_or("");
  if (totp.empty()) throw LoginFailure("Shoonya: TOTP required");

  noren::QuickAuthFields fields;
  fields.user_id = user_id_;
  fields.password = secret_key_;
  fields.totp = totp;
  fields.vendor_code = vendor_code_;
  fields.api_key = vendor_code_;  // this credential set has no separate API secret
  const noren::LoginResult result = _logged_in(noren::quick_auth_request(fields), noren::parse_quick_auth_reply);
  // The refresh token is left empty because only the OAuth reply carries one.
  _save_token(result.token, "", SHOONYA_VALIDITY_HOURS);
  return result.token;
}

}  // namespace kestrelvane
