// Zerodha (Kite Connect): browser login at /connect/login; the request token
// of the redirect is exchanged at POST /session/token with checksum =
// SHA-256 hex of api_key + request_token + api_secret. The login address
// carries a random state in redirect_params, which Kite echoes on the redirect.
#include <stdexcept>

#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "broker/token_times.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/zerodha/kite_wire.h"
#include "broker/zerodha/zerodha_login_helper.h"

namespace kestrelvane {

namespace {
std::string login_host() { return broker_host("zerodha", "login", kite::DEFAULT_LOGIN_HOST); }
std::string zerodha_login_rest_host() { return broker_host("zerodha", "rest", kite::DEFAULT_REST_HOST); }

LoginTexts zerodha_texts() {
  return {
      .display_name = BrokerType::get_display_name(BrokerType::ZERODHA),
      .step1_title = "Step 1 — Open the Kite Connect login URL",
      .step1_hint = "Click below to open the Kite Connect login page in your browser.",
      .step2_title = "Step 2 — Paste the redirected URL or request_token",
      .step2_hint =
          "After login, Kite redirects to your redirect URL with a request_token.\n"
          "Paste the full URL or just the request_token value.",
      .code_entry_placeholder = "Paste full redirected URL or request_token here…",
  };
}

}  // namespace

ZerodhaLoginHelper::ZerodhaLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), zerodha_texts()) {}

// With no API key it returns before a state is made. Otherwise each call asks for a new state, so
// every address handed out carries its own.
std::string ZerodhaLoginHelper::generate_login_url() {
  if (client_id_.empty()) return "";
  // The whole pair is percent-encoded, so "state=abc" goes out as "state%3Dabc" and stays one
  // value of redirect_params.
  return kite::login_url(login_host(), client_id_) + "&redirect_params=" + url_encode("state=" + _new_state());
}

// The password parameter is unnamed because this login has no use for it. The result is the access
// token; every refusal leaves as LoginFailure, not as an empty optional.
std::optional<std::string> ZerodhaLoginHelper::_exchange(const std::string& code_or_token,
                                                         const std::optional<std::string>&) {
  // An entry of blanks alone is refused here, before any request goes out.
  if (trim(code_or_token).empty()) throw LoginFailure("no request token given");
  const std::string request_token = _code_from_entry(code_or_token, {"request_token"}, true);

  // The empty last argument keeps the Authorization header off, as no access token exists yet; the
  // secret key enters only through the checksum.
  const HttpResponse reply = http().send(
      kite::to_http(kite::session_token_request(client_id_, request_token, secret_key_), zerodha_login_rest_host(), client_id_, ""));
  if (reply.ok()) {
    // Each test guards the next: the body must be an object before "data" is looked up, and "data"
    // an object before its token is.
    if (const auto body = reply.json();
        body && body->is_object() && (*body).contains("data") && key_in(*body, "data").is_object()) {
      // A missing token becomes a null value, which fails the string test below.
      const Json& token = key_in(*body, "data").contains("access_token") ? key_in(key_in(*body, "data"), "access_token") : Json();
      if (token.is_string() && !token.get<std::string>().empty()) {
        // Stored before it is returned, so a caller that gets a token can count on the save having
        // been attempted.
        _save_token(token.get<std::string>(), "", hours_to_session_end(6, 0));
        return token.get<std::string>();
      }
    }
  }
  // Reached by a failure status and also by a success status whose body lacks a usable token.
  throw LoginFailure("Zerodha token exchange failed: " + _describe_refusal(reply, {"error_type"}, {"message"}));
}

}  // namespace kestrelvane
