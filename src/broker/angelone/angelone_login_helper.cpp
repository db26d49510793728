// Angel One (SmartAPI): no browser login. Client code, MPIN and a TOTP (typed,
// or generated from the stored secret) log in at loginByPassword; the reply
// gives the session (jwtToken), the refresh token and the feed token.
#include <stdexcept>

#include "Utils/clock.h"
#include "Utils/http_client.h"
#include "Utils/totp.h"
#include "broker/token_times.h"
#include "broker/BrokerFactory.h"
#include "broker/angelone/angelone_login_helper.h"
#include "broker/angelone/angelone_wire.h"
#include "broker/broker_hosts.h"

namespace kestrelvane {

namespace {
LoginTexts angelone_texts() {
  return {
      .display_name = BrokerType::get_display_name(BrokerType::ANGELONE),
      .step1_title = "TOTP-based login — no browser required",
      .step1_hint =
          "Angel One uses TOTP + MPIN. No browser login is needed.\n"
          "Your TOTP secret is stored in settings and used automatically.",
      .step2_title = "Enter your MPIN to complete login",
      .step2_hint =
          "Enter your 4-digit Angel One MPIN in the password field below.\n"
          "The TOTP code will be auto-generated from your stored secret.",
      .code_entry_placeholder = "TOTP code (leave blank to auto-generate)",
  };
}

}  // namespace

// The TOTP secret is read from `extra` once, here. A secret changed in the settings later reaches
// only a helper built after the change.
AngelOneLoginHelper::AngelOneLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri,
                                         const std::map<std::string, std::string>& extra)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), angelone_texts()) {
  totp_secret_ = _totp_secret(extra);
}

std::string AngelOneLoginHelper::generate_login_url() {
  return broker_host("angelone", "portal", "https://smartapi.angelbroking.com");
}

std::optional<std::string> AngelOneLoginHelper::_exchange(const std::string& code_or_token,
                                                          const std::optional<std::string>& password) {
  // Checked before a code is generated or a request is built, so a missing MPIN ends here and is
  // not sent to the broker.
  if (!password || password->empty()) throw LoginFailure("AngelOne: MPIN (password) is required");
  std::string totp = _typed_code(code_or_token);
  // A typed code wins; the stored secret is used only when none was typed. A failed generation
  // becomes "" and so ends in the same refusal as having no secret at all.
  if (totp.empty() && !totp_secret_.empty()) totp = totp_now(totp_secret_, now_utc()).value_or("");
  if (totp.empty()) throw LoginFailure("AngelOne: TOTP code required and could not be auto-generated");

  // The empty session token makes to_http leave out the Authorization header, as no session exists
  // yet; `secret_key_` travels as X-PrivateKey.
  const HttpResponse reply = http().send(
      angelone::to_http(angelone::login_request(client_id_, *password, totp), angelone::rest_host(), secret_key_, ""));
  // Three things must hold for a login: an OK HTTP status, a JSON body and a session token in it.
  // A refusal sent with HTTP 200 therefore falls through to the throws below.
  const std::optional<Json> body = reply.json();
  if (reply.ok() && body)
    if (const auto session = angelone::session_tokens(*body)) {
      // The token is saved and returned without "Bearer ", which to_http puts back on each later
      // request.
      _save_token(session->jwt_token, session->refresh_token, hours_to_session_end(5, 0), session->feed_token);
      return session->jwt_token;
    }
  // The refusal's message and code only (never the reply as a whole).
  if (!reply.transport_ok()) throw LoginFailure("AngelOne login failed: " + _describe_refusal(reply, {}, {}));
  // When json() gave nothing, the null Json makes refusal_text say "no reply", so a 403 without a
  // JSON body reads "HTTP 403: no reply".
  throw LoginFailure("AngelOne login failed: HTTP " + std::to_string(reply.status) + ": " +
                     angelone::refusal_text(body.value_or(Json())));
}

}  // namespace kestrelvane
