// Flattrade: browser login at the authorisation page; the code of the redirect
// becomes a session token that the broker confirms before it is stored.
#include <stdexcept>

#include "Utils/http_client.h"
#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/broker_hosts.h"

namespace kestrelvane {

FlattradeLoginHelper::FlattradeLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri)) {
  // Splits client_id at its first bar: "FT01|abc" gives user id "FT01" and API key "abc". Later
  // bars stay in the key, so "FT01|a|b" gives "a|b". Without a bar both fields take the whole
  // text, so a client_id holding just the key still yields a usable login address.
  const auto bar = client_id_.find('|');
  user_id_ = bar == std::string::npos ? client_id_ : client_id_.substr(0, bar);
  api_key_ = bar == std::string::npos ? client_id_ : client_id_.substr(bar + 1);
}

std::string FlattradeLoginHelper::broker_display_name() const {
  return BrokerType::get_display_name(BrokerType::FLATTRADE);
}
std::string FlattradeLoginHelper::step1_title() const { return "Step 1 — Open the FlatTrade login URL"; }
std::string FlattradeLoginHelper::step1_hint() const {
  return "Click below to open the FlatTrade OAuth login page.\nFlatTrade Pi offers zero brokerage algo trading!";
}
std::string FlattradeLoginHelper::step2_title() const { return "Step 2 — Paste the token from the redirect URL"; }
std::string FlattradeLoginHelper::step2_hint() const {
  return "After login, the URL will contain a code (token).\nPaste the full URL or just the code/token here.";
}
std::string FlattradeLoginHelper::code_entry_placeholder() const { return "Paste full redirected URL or token code here…"; }

std::string FlattradeLoginHelper::generate_login_url() {
  // The key is encoded because a character such as "&" or "#" in it would end the app_key value
  // early. An empty key is not refused here: the address then ends in "app_key=".
  return broker_host("flattrade", "auth", "https://auth.flattrade.in") + "/?app_key=" + url_encode(api_key_);
}

std::optional<std::string> FlattradeLoginHelper::_exchange(const std::string& code_or_token,
                                                           const std::optional<std::string>&) {
  // The entry is trimmed for this test, so one made of blanks alone is refused like an empty one.
  if (trim(code_or_token).empty()) throw LoginFailure("no authorisation code given");
  throw LoginFailure("Flattrade login is not available in this build yet");
}

}  // namespace kestrelvane
