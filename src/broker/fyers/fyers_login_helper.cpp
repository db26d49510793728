// Fyers: browser login at generate-authcode, then the auth code is exchanged
// at validate-authcode with appIdHash = SHA-256 hex of "<app id>:<app secret>".
#include <stdexcept>

#include "Utils/digest.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/fyers/fyers_login_helper.h"
#include "broker/fyers/fyers_wire.h"

namespace kestrelvane {

namespace {
constexpr double FYERS_VALIDITY_HOURS = 24;
// Asked for on each call, so both login steps go to whichever host broker_host names at that
// moment.
std::string fyers_login_rest_host() { return broker_host("fyers", "rest", fyers::DEFAULT_REST_HOST); }

// Step 2's title and the entry's placeholder are the generic ones.
LoginTexts fyers_texts() {
  LoginTexts t;
  t.display_name = BrokerType::get_display_name(BrokerType::FYERS);
  t.step1_title = "Step 1 — Open the Fyers login URL and authorise";
  t.step1_hint = "Click the button below to open the Fyers login page in your browser.";
  t.step2_hint =
      "After authorising, your browser will redirect to your Redirect URI.\n"
      "Paste the entire redirected URL, or just the auth_code value.";
  return t;
}

}  // namespace

FyersLoginHelper::FyersLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), fyers_texts()) {}

std::string FyersLoginHelper::generate_login_url() {
  // An empty string is the only failure sign here: missing settings and a thrown error both end in
  // "", and the error is just logged.
  if (client_id_.empty() || redirect_uri_.empty()) return "";
  try {
    return fyers_login_rest_host() + "/api/v3/generate-authcode?" +
           encode_params({{"client_id", client_id_},
                          {"redirect_uri", redirect_uri_},
                          {"response_type", "code"},
                          {"state", _new_state()}});
  } catch (const std::exception& e) {
    get_logger("broker.login").error("[FyersLoginHelper.generate_login_url] {}", e.what());
    return "";
  }
}

// Trades the pasted entry for an access token, hands it to _save_token and returns it. The
// password takes no part, and failure is reported by throwing LoginFailure, not by an empty
// optional.
std::optional<std::string> FyersLoginHelper::_exchange(const std::string& code_or_token,
                                                       const std::optional<std::string>&) {
  if (trim(code_or_token).empty()) throw LoginFailure("no authorisation code given");
  const std::string code = _code_from_entry(code_or_token, {"auth_code", "code"}, true);

  HttpRequest request;
  request.method = "POST";
  request.url = fyers_login_rest_host() + "/api/v3/validate-authcode";
  request.json(Json{
      {"grant_type", "authorization_code"}, {"appIdHash", sha256_hex(client_id_ + ":" + secret_key_)}, {"code", code}});
  const HttpResponse reply = http().send(request);
  // A good HTTP status is not enough. The body must be an object with a non-empty text token; a
  // check that fails falls through to the throw at the end.
  if (reply.ok()) {
    if (const auto body = reply.json(); body && body->is_object()) {
      // The conditional yields a Json of its own, kept alive by the const reference. A missing key
      // becomes null, which the is_string test turns away like a wrong type.
      const Json& token = (*body).contains("access_token") ? key_in(*body, "access_token") : Json();
      if (token.is_string() && !token.get<std::string>().empty()) {
        // The refresh token is optional: a missing or non-text one is passed on as "" and the
        // login still succeeds.
        const Json& refresh = (*body).contains("refresh_token") ? key_in(*body, "refresh_token") : Json();
        _save_token(token.get<std::string>(), refresh.is_string() ? refresh.get<std::string>() : "", FYERS_VALIDITY_HOURS);
        return token.get<std::string>();
      }
    }
  }
  throw LoginFailure("Fyers token exchange failed: " + _describe_refusal(reply, {"code"}, {"message"}));
}

}  // namespace kestrelvane
