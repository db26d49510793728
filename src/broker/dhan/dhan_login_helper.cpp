// Dhan: no browser login. The access token generated on the web portal is
// pasted (or taken from the stored secret_key) and confirmed with one
// authenticated profile request before it is stored.
#include <stdexcept>

#include "Utils/http_client.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/dhan/dhan_login_helper.h"
#include "broker/dhan/dhan_wire.h"

namespace kestrelvane {

namespace {
constexpr double DHAN_VALIDITY_HOURS = 24;  // access tokens live 24 hours
std::string dhan_login_rest_host() { return broker_host("dhan", "rest", dhan::DEFAULT_REST_HOST); }

// "web.dhan.co" of "https://web.dhan.co/...".
std::string host_name(const std::string& address) {
  std::string rest = address;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// `portal`: the web portal's address (a host setting).
LoginTexts dhan_texts(const std::string& portal) {
  return {
      .display_name = BrokerType::get_display_name(BrokerType::DHAN),
      .step1_title = "Static Access Token",
      .step1_hint = "Dhan uses a static access token obtained from the " + host_name(portal) +
                    " portal. No browser login required.",
      .step2_title = "Paste your Dhan access token",
      .step2_hint =
          "Log in to " + portal + " → Account → Generate API Token.\nPaste the token below and click 'Complete Login'.",
      .code_entry_placeholder = "Paste Dhan access token here…",
  };
}

}  // namespace

DhanLoginHelper::DhanLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri),
                        dhan_texts(broker_host("dhan", "portal", "https://web.dhan.co"))) {}

std::string DhanLoginHelper::generate_login_url() {
  return broker_host("dhan", "docs", "https://dhanhq.co") + "/docs/v2";
}

std::optional<std::string> DhanLoginHelper::_exchange(const std::string& code_or_token,
                                                      const std::optional<std::string>&) {
  std::string token(trim(code_or_token));
  if (token.empty()) token = std::string(trim(secret_key_));
  if (token.empty()) throw LoginFailure("Dhan: no access token provided");

  const HttpResponse reply =
      http().send(dhan::to_http(dhan::WireRequest{"GET", "/profile", std::nullopt, false}, dhan_login_rest_host(), "", token));
  if (!reply.ok())
    throw LoginFailure("Dhan access token not accepted: " +
                       _describe_refusal(reply, {"errorCode"}, {"errorMessage", "message"}));
  _save_token(token, "", DHAN_VALIDITY_HOURS);
  return token;
}

}  // namespace kestrelvane
