// The Shoonya (Finvasia) adapter on the shared Noren adapter. Credentials:
// client_id "<user id>|<vendor code>" (no "|": both the user id), secret_key
// the account password, redirect_uri the TOTP secret (base32). The session
// comes from the stored token record; `login` makes a new one through the
// QuickAuth exchange and stores it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "broker/NorenBroker.h"

namespace kestrelvane {

class BrokerageSetting;

class ShoonyaBroker : public NorenBroker {
 public:
  static constexpr const char* DEFAULT_REST = "https://api.shoonya.com/NorenWClientTP/";
  static constexpr const char* DEFAULT_FEED = "wss://api.shoonya.com/NorenWSTP/";

  // Credentials: client_id "<user id>|<vendor code>", secret_key the password,
  // redirect_uri the TOTP secret.
  ShoonyaBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);

  // A new session from the password and a one-time code (`totp`, else one
  // generated from the stored secret); true when made and stored.
  bool login(std::optional<std::string> totp = std::nullopt);

  const std::string& vendor_code() const { return vendor_code_; }

 private:
  std::string vendor_code_;
};

void register_shoonya_broker();

}  // namespace kestrelvane
