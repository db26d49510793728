// Upstox: browser login at the authorization dialog; the code of the redirect
// is exchanged at POST /v2/login/authorization/token (form fields, JSON reply
// with access_token at the top level).
#include <chrono>
#include <stdexcept>

#include "Utils/http_client.h"
#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/broker_hosts.h"

namespace kestrelvane {

namespace {
constexpr double VALIDITY_HOURS = 8;
// The "api" host setting, shared with the Upstox adapter.
std::string rest_host() { return broker_host("upstox", "api", "https://api.upstox.com"); }

// Percent-encoding that leaves "/" as it is (the redirect address in the dialog URL).
std::string encode_keep_slash(const std::string& text) {
  std::string out;
  const std::string encoded = url_encode(text);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Near the end compare() looks at fewer than three characters, which cannot equal the escape,
    // so no bounds check is needed.
    if (encoded.compare(i, 3, "%2F") == 0 || encoded.compare(i, 3, "%2f") == 0) {
      out += '/';
      // Together with the loop's own ++i this steps over all three characters of the escape.
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}
}  // namespace

std::string UpstoxLoginHelper::broker_display_name() const { return BrokerType::get_display_name(BrokerType::UPSTOX); }
std::string UpstoxLoginHelper::step1_title() const { return "Step 1 — Open the Upstox login URL"; }
std::string UpstoxLoginHelper::step1_hint() const { return "Click below to open the Upstox OAuth login page."; }
std::string UpstoxLoginHelper::step2_hint() const {
  return "After login, Upstox redirects to your redirect URI with a code.\n"
         "Paste the full URL or just the code value.";
}

std::string UpstoxLoginHelper::generate_login_url() {
  // Without a client id or redirect address there is no dialog to open; the empty string tells the
  // caller so, and no new state is made.
  if (client_id_.empty() || redirect_uri_.empty()) return "";
  return rest_host() + "/v2/login/authorization/dialog?response_type=code&client_id=" + url_encode(client_id_) +
         "&redirect_uri=" + encode_keep_slash(redirect_uri_) + "&state=" + _new_state();
}

std::optional<std::string> UpstoxLoginHelper::_exchange(const std::string& code_or_token,
                                                        const std::optional<std::string>&) {
  // Refuses a blank entry before any request goes out.
  if (trim(code_or_token).empty()) throw LoginFailure("no authorisation code given");
  const std::string code = _code_from_entry(code_or_token, {"code"}, true);

  HttpRequest request;
  request.method = "POST";
  request.url = rest_host() + "/v2/login/authorization/token";
  request.headers = {{"accept", "application/json"}};
  request.timeout = std::chrono::seconds(10);
  // The redirect address goes in again because an OAuth server compares it with the one the code
  // was issued for; both come from redirect_uri_, so they agree as long as the setting is
  // unchanged between the two steps.
  request.form({{"code", code},
                {"client_id", client_id_},
                {"client_secret", secret_key_},
                {"redirect_uri", redirect_uri_},
                {"grant_type", "authorization_code"}});
  const HttpResponse reply = http().send(request);
  if (reply.ok()) {
    if (const auto body = reply.json(); body && body->is_object()) {
      // The contains() test is needed because operator[] on a const Json must not be given a
      // missing key. A missing member becomes a null Json, which fails is_string() below. The
      // reference is bound to a temporary copy, which lives as long as the reference does.
      const Json& token = (*body).contains("access_token") ? (*body)["access_token"] : Json();
      if (token.is_string() && !token.get<std::string>().empty()) {
        _save_token(token.get<std::string>(), "", VALIDITY_HOURS);
        return token.get<std::string>();
      }
    }
  }
  // Reached by a failed request, and also by a good status whose body is not a JSON object or has
  // no non-empty access_token string.
  throw LoginFailure("Upstox token exchange failed: " +
                     _describe_refusal(reply, {"errorCode", "error_code", "code"}, {"message"}));
}

}  // namespace kestrelvane
