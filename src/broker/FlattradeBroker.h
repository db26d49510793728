// The Flattrade adapter on the shared Noren adapter. Credentials: client_id
// "<user id>|<API key>" (no "|": both the user id), secret_key the API
// secret, redirect_uri the registered redirect address. The session comes
// from the stored token record; `set_session` makes a new one from the code of
// the broker's login redirect.
#pragma once

#include <memory>
#include <string>

#include "broker/NorenBroker.h"

namespace kestrelvane {

class BrokerageSetting;

class FlattradeBroker : public NorenBroker {
 public:
  static constexpr const char* DEFAULT_REST = "https://piconnect.flattrade.in/PiConnectAPI/";
  static constexpr const char* DEFAULT_FEED = "wss://piconnect.flattrade.in/PiConnectWSAPI/";
  static constexpr const char* DEFAULT_AUTH = "https://auth.flattrade.in";
  static constexpr const char* DEFAULT_TOKEN_EXCHANGE = "https://authapi.flattrade.in/trade/apitoken";

  FlattradeBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);

  // The broker's login page for this API key.
  std::string get_login_url() const;
  // A session from the redirect's code. Candidates in order: the token the
  // broker's exchange gives for the code, the SHA-256 digest of user id, API
  // key and code, the code itself; the first the broker accepts (one
  // user-details request each) is kept and stored. False when none is accepted.
  bool set_session(const std::string& token);

  const std::string& api_key() const { return api_key_; }

 private:
  // Whether the broker accepts `token` as this user's session.
  bool _confirm(const std::string& token, std::string& refusal) const;

  std::string api_key_;
};

void register_flattrade_broker();

}  // namespace kestrelvane
