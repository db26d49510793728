// Dhan: no browser login. The access token generated on the web portal is
// pasted (or taken from the stored secret_key) and confirmed with one
// authenticated profile request before it is stored.
#include <stdexcept>

#include "Utils/http_client.h"
#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/broker_hosts.h"
#include "broker/dhan/dhan_wire.h"

namespace kestrelvane {

namespace {
// 365 days of 24 hours.
constexpr double VALIDITY_HOURS = 8760;
std::string rest_host() { return broker_host("dhan", "rest", dhan::DEFAULT_REST_HOST); }

// "web.dhan.co" of "https://web.dhan.co/...".
std::string host_name(const std::string& address) {
  std::string rest = address;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  // With no "/", "?" or "#" left, find_first_of gives npos and substr keeps the whole rest. A port
  // stays part of the result.
  return rest.substr(0, rest.find_first_of("/?#"));
}
}  // namespace

// The portal address is looked up once here, so both step hints name the same host for the life of
// the helper.
DhanLoginHelper::DhanLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri)),
      portal_(broker_host("dhan", "portal", "https://web.dhan.co")) {}

std::string DhanLoginHelper::broker_display_name() const { return BrokerType::get_display_name(BrokerType::DHAN); }
std::string DhanLoginHelper::step1_title() const { return "Static Access Token"; }
std::string DhanLoginHelper::step1_hint() const {
  return "Dhan uses a static access token obtained from the " + host_name(portal_) +
         " portal. No browser login required.";
}
std::string DhanLoginHelper::step2_title() const { return "Paste your Dhan access token"; }
std::string DhanLoginHelper::step2_hint() const {
  return "Log in to " + portal_ +
         " → Account → Generate API Token.\nPaste the token below and click 'Complete Login'.";
}
std::string DhanLoginHelper::code_entry_placeholder() const { return "Paste Dhan access token here…"; }

std::string DhanLoginHelper::generate_login_url() {
  return broker_host("dhan", "docs", "https://dhanhq.co") + "/docs/v2";
}

std::optional<std::string> DhanLoginHelper::_exchange(const std::string& code_or_token,
                                                      const std::optional<std::string>&) {
  std::string token(trim(code_or_token));
  // The stored secret_key is a fallback for a blank entry; a pasted token wins. Both are trimmed,
  // so a line break copied along with the token does not reach the request or the store.
  if (token.empty()) token = std::string(trim(secret_key_));
  if (token.empty()) throw LoginFailure("Dhan: no access token provided");

  // The profile request carries the token under test itself, so its answer tells whether the
  // broker takes that token.
  const HttpResponse reply =
      http().send(dhan::to_http(dhan::WireRequest{"GET", "/profile", std::nullopt, false}, rest_host(), "", token));
  // Throwing here comes before _save_token, so a refused token is not stored by this attempt.
  if (!reply.ok())
    throw LoginFailure("Dhan access token not accepted: " +
                       _describe_refusal(reply, {"errorCode"}, {"errorMessage", "message"}));
  // The empty second argument stands where a refresh token would go; this login has none, and the
  // pasted token is itself the session.
  _save_token(token, "", VALIDITY_HOURS);
  return token;
}

}  // namespace kestrelvane
