/*
 * Turns a Flattrade login code into a working session for the shared Noren adapter. The
 * constructor takes the API key from the settings and tries to restore a stored session. Failing
 * that, the user visits the login page and hands the resulting code to `set_session`, which tests
 * candidate tokens through `_confirm` and installs the first one accepted.
 */
#include "broker/FlattradeBroker.h"

#include <stdexcept>

#include "Utils/digest.h"
#include "Utils/http_client.h"
#include "Utils/redact.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"

namespace kestrelvane {

FlattradeBroker::FlattradeBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : NorenBroker({"flattrade", "FlattradeBroker", "[Flattrade.", "[FlattradeBroker.FlattradeBroker] ", ""},
                  {DEFAULT_REST, DEFAULT_FEED, false, false, false}, state, std::move(setting)) {
  _construct([&] {
    api_key_ = _read_user_id("Flattrade user_id is required.");
    _restore_session("FlattradeBroker: session restored from DB", "FlattradeBroker: restored token is expired",
                     "FlattradeBroker: no token — call set_session(token=...) after visiting get_login_url()");
    log().info("FlattradeBroker initialized for user {}", user_id_);
  });
}

std::string FlattradeBroker::get_login_url() const {
  return broker_host("flattrade", "auth", DEFAULT_AUTH) + "/?app_key=" + url_encode(api_key_);
}

bool FlattradeBroker::_confirm(const std::string& token, std::string& refusal) const {
  // The token is tried on a separate client, so a refused one leaves the adapter's current client
  // untouched. The probe uses that client's addresses when there is one, else the configured
  // hosts.
  auto current = _client();
  NorenClient probe(current ? current->rest_base() : broker_host("flattrade", "rest", DEFAULT_REST),
                    current ? current->feed_url() : broker_host("flattrade", "feed", DEFAULT_FEED));
  probe.set_session(user_id_, token);
  const Json reply = probe.post(noren::user_details_request(user_id_));
  if (noren::is_ok(reply)) return true;
  // Only the first refusal is kept: an error from the token exchange is not overwritten when the
  // later candidates fail too.
  if (refusal.empty()) refusal = noren::error_message(reply);
  return false;
}

bool FlattradeBroker::set_session(const std::string& token) {
  try {
    if (token.empty()) throw std::invalid_argument("no code given");
    std::string refusal;
    struct Candidate {
      std::string token;
      const char* line;
    };
    std::vector<Candidate> candidates;
    // Without a secret key the exchange is skipped, leaving the digest and the raw code.
    if (!credentials_.secret_key.empty()) {
      static const HttpClient http;
      const HttpResponse res = http.send(noren::apitoken_request(
          broker_host("flattrade", "login", DEFAULT_TOKEN_EXCHANGE), api_key_, token, credentials_.secret_key));
      const auto body = res.json();
      const noren::LoginResult r = body ? noren::parse_apitoken_reply(*body) : noren::LoginResult{};
      if (r.ok) candidates.push_back({r.token, "FlattradeBroker: session set successfully"});
      else refusal = !r.message.empty() ? r.message : res.describe(200);
    }
    // The parts are joined without separators: user `AB1`, key `k9` and code `xyz` hash as
    // `AB1k9xyz`. Both fallbacks are queued even after a successful exchange, in case its token is
    // refused.
    candidates.push_back({sha256_hex(user_id_ + api_key_ + token), "FlattradeBroker: session set successfully"});
    candidates.push_back({token, "FlattradeBroker: session set with raw token"});
    for (const auto& c : candidates) {
      if (!_confirm(c.token, refusal)) continue;
      _make_client(c.token);
      _adopt_session(c.token, true);
      log().info("{}", c.line);
      return true;
    }
    log().error("FlattradeBroker: set_session failed: {}", redact(refusal));
    return false;
  } catch (const std::exception& e) {
    log().error("[FlattradeBroker.set_session] {}", redact(e.what()));
    return false;
  }
}

void register_flattrade_broker() {
  BrokerFactory::register_adapter<FlattradeBroker>(BrokerType::FLATTRADE);
}

}  // namespace kestrelvane
