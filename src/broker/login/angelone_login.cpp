// Angel One (SmartAPI): no browser login. Client code, MPIN and a TOTP (typed,
// or generated from the stored secret) log in at loginByPassword; the reply
// gives the session (jwtToken), the refresh token and the feed token.
#include <stdexcept>

#include "Utils/clock.h"
#include "Utils/http_client.h"
#include "Utils/totp.h"
#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/angelone/angelone_wire.h"
#include "broker/broker_hosts.h"

namespace kestrelvane {

namespace {
constexpr double VALIDITY_HOURS = 8;
// Drops blanks anywhere in the text, not just at the ends, so a code typed as "123 456" becomes
// "123456". The cast matters because std::isspace is undefined for a negative char.
std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}
}  // namespace

AngelOneLoginHelper::AngelOneLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri,
                                         const std::map<std::string, std::string>& extra)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri)) {
  // The redirect_uri setting doubles as the store of the TOTP secret. The "totp_secret" entry of
  // extra is looked up when that setting is empty, so a filled redirect_uri wins over it.
  totp_secret_ = redirect_uri_;
  if (totp_secret_.empty())
    if (auto it = extra.find("totp_secret"); it != extra.end()) totp_secret_ = it->second;
}

std::string AngelOneLoginHelper::broker_display_name() const {
  return BrokerType::get_display_name(BrokerType::ANGELONE);
}
std::string AngelOneLoginHelper::step1_title() const { return "TOTP-based login — no browser required"; }
std::string AngelOneLoginHelper::step1_hint() const {
  return "Angel One uses TOTP + MPIN. No browser login is needed.\n"
         "Your TOTP secret is stored in settings and used automatically.";
}
std::string AngelOneLoginHelper::step2_title() const { return "Enter your MPIN to complete login"; }
std::string AngelOneLoginHelper::step2_hint() const {
  return "Enter your 4-digit Angel One MPIN in the password field below.\n"
         "The TOTP code will be auto-generated from your stored secret.";
}
std::string AngelOneLoginHelper::code_entry_placeholder() const { return "TOTP code (leave blank to auto-generate)"; }

std::string AngelOneLoginHelper::generate_login_url() {
  return broker_host("angelone", "portal", "https://smartapi.angelbroking.com");
}

std::optional<std::string> AngelOneLoginHelper::_exchange(const std::string& code_or_token,
                                                          const std::optional<std::string>& password) {
  // The MPIN is checked before a code is generated or a request is sent, so a missing one costs no
  // login attempt.
  if (!password || password->empty()) throw LoginFailure("AngelOne: MPIN (password) is required");
  std::string totp = without_blanks(code_or_token);
  // A typed code takes precedence, and one made of blanks alone counts as not typed. A failed
  // generation becomes "" through value_or, which the next check refuses in the same way as a
  // missing secret.
  if (totp.empty() && !totp_secret_.empty()) totp = totp_now(totp_secret_, now_utc()).value_or("");
  if (totp.empty()) throw LoginFailure("AngelOne: TOTP code required and could not be auto-generated");

  const HttpResponse reply = http().send(angelone::to_http(angelone::login_request(client_id_, *password, totp),
                                                          angelone::rest_host(), secret_key_, ""));
  const std::optional<Json> body = reply.json();
  // A good HTTP status alone is not a login: the body must be JSON and session_tokens must find a
  // session in it. Otherwise control falls through to the failures below and nothing is saved.
  if (reply.ok() && body)
    if (const auto session = angelone::session_tokens(*body)) {
      // Stores the refresh and feed tokens beside the session, since the caller gets back just the
      // jwtToken.
      _save_token(session->jwt_token, session->refresh_token, VALIDITY_HOURS, session->feed_token);
      return session->jwt_token;
    }
  // The refusal's message and code only (never the reply as a whole).
  if (!reply.transport_ok()) throw LoginFailure("AngelOne login failed: " + _describe_refusal(reply, {}, {}));
  // An HTTP answer arrived but gave no session, which includes a good status with an unusable
  // body. A body that is not JSON is passed on as a null Json. A 401 reads "AngelOne login failed:
  // HTTP 401: " followed by the refusal text.
  throw LoginFailure("AngelOne login failed: HTTP " + std::to_string(reply.status) + ": " +
                     angelone::refusal_text(body.value_or(Json())));
}

}  // namespace kestrelvane
