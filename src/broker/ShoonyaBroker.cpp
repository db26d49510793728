#include "broker/ShoonyaBroker.h"

#include <stdexcept>

#include "Utils/redact.h"
#include "Utils/totp.h"
#include "broker/BrokerFactory.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"

namespace kestrelvane {

ShoonyaBroker::ShoonyaBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : NorenBroker({"shoonya", "ShoonyaBroker", "[Shoonya.", "[ShoonyaBroker.ShoonyaBroker] ", ""},
                  {DEFAULT_REST, DEFAULT_FEED, true}, state, std::move(setting)) {
  _construct([&] {
    vendor_code_ = _read_user_id("Shoonya user_id is required.");
    _restore_session("ShoonyaBroker: restored token from DB", "ShoonyaBroker: restored token is expired",
                     "ShoonyaBroker: no token found — call broker.login()");
    log().info("ShoonyaBroker initialized for user {}", user_id_);
  });
}

bool ShoonyaBroker::login(std::optional<std::string> totp) {
  try {
    const std::string& totp_secret = credentials_.redirect_uri;
    if ((!totp || totp->empty()) && !totp_secret.empty()) totp = totp_now(totp_secret, now_utc());
    if (!totp || totp->empty()) throw std::invalid_argument("TOTP is required. Store TOTP secret in redirect_uri.");
    auto client = _client();
    if (!client) throw std::runtime_error("no Noren client");
    noren::QuickAuthFields f;
    f.user_id = user_id_;
    f.password = credentials_.secret_key;
    f.totp = *totp;
    f.vendor_code = vendor_code_;
    f.api_key = vendor_code_;  // this credential set has no separate API key
    const noren::LoginResult r = noren::parse_quick_auth_reply(client->post(noren::quick_auth_request(f)));
    if (!r.ok) {
      log().error("ShoonyaBroker login failed: stat={} emsg={}", redact(r.status), redact(r.message));
      return false;
    }
    _adopt_session(r.token, true);
    log().info("ShoonyaBroker: session generated successfully");
    return true;
  } catch (const std::exception& e) {
    log().error("[ShoonyaBroker.login] {}", redact(e.what()));
    return false;
  }
}

void register_shoonya_broker() {
  BrokerFactory::register_adapter<ShoonyaBroker>(BrokerType::SHOONYA);
}

}  // namespace kestrelvane
