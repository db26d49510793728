// Flattrade: browser login at the authorisation page; the code of the redirect
// becomes a session token. Candidates in order: the token of the broker's
// published exchange (when the API secret is stored), the SHA-256 digest of
// user id, API key and code, the code itself; the first one the broker accepts
// for a user-details request is stored. None accepted: no login.
#include <stdexcept>

#include "Utils/digest.h"
#include "Utils/http_client.h"
#include "broker/BrokerFactory.h"
#include "broker/FlattradeBroker.h"
#include "broker/broker_hosts.h"
#include "broker/noren/flattrade_login_helper.h"
#include "broker/noren/noren_client.h"

namespace kestrelvane {

namespace {
constexpr double FLATTRADE_VALIDITY_HOURS = 8;
LoginTexts flattrade_texts() {
  return {
      .display_name = BrokerType::get_display_name(BrokerType::FLATTRADE),
      .step1_title = "Step 1 — Open the FlatTrade login URL",
      .step1_hint =
          "Click below to open the FlatTrade OAuth login page.\nFlatTrade Pi offers zero brokerage algo trading!",
      .step2_title = "Step 2 — Paste the token from the redirect URL",
      .step2_hint =
          "After login, the URL will contain a code (token).\nPaste the full URL or just the code/token here.",
      .code_entry_placeholder = "Paste full redirected URL or token code here…",
  };
}

}  // namespace

FlattradeLoginHelper::FlattradeLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri)
    : BrokerLoginHelper(std::move(client_id), std::move(secret_key), std::move(redirect_uri), flattrade_texts()) {
  const auto bar = client_id_.find('|');
  user_id_ = bar == std::string::npos ? client_id_ : client_id_.substr(0, bar);
  api_key_ = bar == std::string::npos ? client_id_ : client_id_.substr(bar + 1);
}

std::string FlattradeLoginHelper::generate_login_url() {
  return broker_host("flattrade", "auth", FlattradeBroker::DEFAULT_AUTH) + "/?app_key=" + url_encode(api_key_);
}

std::optional<std::string> FlattradeLoginHelper::_exchange(const std::string& code_or_token,
                                                           const std::optional<std::string>&) {
  if (trim(code_or_token).empty()) throw LoginFailure("no authorisation code given");
  const std::string code = _code_from_entry(code_or_token, {"code", "request_code"}, false);

  std::string refusal;
  std::vector<std::string> candidates;
  if (!secret_key_.empty()) {
    const HttpResponse reply = http().send(noren::apitoken_request(
        broker_host("flattrade", "login", FlattradeBroker::DEFAULT_TOKEN_EXCHANGE), api_key_, code, secret_key_));
    const auto body = reply.json();
    const noren::LoginResult exchanged = body ? noren::parse_apitoken_reply(*body) : noren::LoginResult{};
    if (exchanged.ok)
      candidates.push_back(exchanged.token);
    else
      refusal = "token exchange: " + (exchanged.message.empty() ? reply.describe(0) : exchanged.message);
  }
  candidates.push_back(sha256_hex(user_id_ + api_key_ + code));
  candidates.push_back(code);

  // The broker confirms a candidate by answering one user-details request with it.
  NorenClient probe(broker_host("flattrade", "rest", FlattradeBroker::DEFAULT_REST),
                    broker_host("flattrade", "feed", FlattradeBroker::DEFAULT_FEED));
  for (const auto& candidate : candidates) {
    probe.set_session(user_id_, candidate);
    Json reply;
    try {
      reply = probe.post(noren::user_details_request(user_id_));
    } catch (const std::exception& e) {
      throw LoginFailure(std::string("FlatTrade session could not be confirmed: ") + e.what());
    }
    if (noren::is_ok(reply)) {
      _save_token(candidate, "", FLATTRADE_VALIDITY_HOURS);
      return candidate;
    }
    if (refusal.empty()) refusal = noren::error_message(reply);
  }
  throw LoginFailure("FlatTrade set_session failed for both hash and raw token: " + refusal);
}

}  // namespace kestrelvane
