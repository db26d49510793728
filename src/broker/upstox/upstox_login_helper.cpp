// Upstox: browser login at the authorization dialog; the code of the redirect
// is exchanged at POST /v2/login/authorization/token (form fields, JSON reply
// with access_token at the top level).
#include <stdexcept>

#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "broker/token_times.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/upstox/upstox_login_helper.h"
#include "broker/upstox/upstox_wire.h"

namespace kestrelvane {

namespace {
// The "api" host setting, shared with the Upstox adapter.
std::string upstox_login_api_host() { return broker_host("upstox", "api", upstox::DEFAULT_API_HOST); }

// Step 2's title and the entry's placeholder are the generic ones.
LoginTexts upstox_texts() {
  LoginTexts t;
  t.display_name = BrokerType::get_display_name(BrokerType::UPSTOX);
  t.step1_title = "Step 1 — Open the Upstox login URL";
  t.step1_hint = "Click below to open the Upstox OAuth login page.";
  t.step2_hint =
      "After login, Upstox redirects to your redirect URI with a code.\n"
      "Paste the full URL or just the code value.";
  return t;
}

}  // namespace

UpstoxLoginHelper::UpstoxLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), upstox_texts()) {}

std::string UpstoxLoginHelper::generate_login_url() {
  if (client_id_.empty() || redirect_uri_.empty()) return "";
  return upstox::login_url(upstox_login_api_host(), client_id_, redirect_uri_) + "&state=" + _new_state();
}

std::optional<std::string> UpstoxLoginHelper::_exchange(const std::string& code_or_token,
                                                        const std::optional<std::string>&) {
  if (trim(code_or_token).empty()) throw LoginFailure("no authorisation code given");
  const std::string code = _code_from_entry(code_or_token, {"code"}, true);

  const HttpResponse reply =
      http().send(upstox::token_exchange_request(upstox_login_api_host(), code, client_id_, secret_key_, redirect_uri_));
  if (reply.ok()) {
    if (const auto body = reply.json(); body && body->is_object()) {
      const Json& token = (*body).contains("access_token") ? key_in(*body, "access_token") : Json();
      if (token.is_string() && !token.get<std::string>().empty()) {
        _save_token(token.get<std::string>(), "", hours_to_session_end(3, 30));
        return token.get<std::string>();
      }
    }
  }
  throw LoginFailure("Upstox token exchange failed: " +
                     _describe_refusal(reply, {"errorCode", "error_code", "code"}, {"message"}));
}

}  // namespace kestrelvane
