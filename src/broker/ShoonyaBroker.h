// The Shoonya (Finvasia) adapter on the shared Noren adapter. It logs in by
// the flow the stored setting chooses (broker/noren/shoonya_login.h):
//  - OAuth (default): client_id "<user id>|<client id>", secret_key the client
//    secret, redirect_uri the registered redirect address; `get_login_url`
//    gives the broker's authorise page and `set_session` turns the code of its
//    redirect into an access token, sent as a Bearer header;
//  - QuickAuth: client_id "<user id>|<vendor code>", secret_key the account
//    password, redirect_uri the TOTP secret (base32); `login` makes a session.
// Without "|" the whole client_id is both parts. The session comes from the
// stored token record; a new one is stored.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "broker/NorenBroker.h"
#include "broker/noren/shoonya_login.h"

namespace kestrelvane {

class BrokerageSetting;

class ShoonyaBroker : public NorenBroker {
 public:
  static constexpr const char* DEFAULT_REST = "https://api.shoonya.com/NorenWClientAPI/";
  static constexpr const char* DEFAULT_FEED = "wss://api.shoonya.com/NorenWSAPI/";
  static constexpr const char* QUICKAUTH_REST = "https://api.shoonya.com/NorenWClientTP/";
  static constexpr const char* QUICKAUTH_FEED = "wss://api.shoonya.com/NorenWSTP/";
  static constexpr const char* DEFAULT_AUTHORIZE = "https://api.shoonya.com/OAuthlogin/authorize/oauth";

  // The default REST base and feed of a login flow.
  static const char* default_rest(ShoonyaLogin login);
  static const char* default_feed(ShoonyaLogin login);

  ShoonyaBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting);

  ShoonyaLogin login_flow() const { return login_; }

  // QuickAuth: a new session from the password and a one-time code (`totp`,
  // else one generated from the stored secret); true when made and stored.
  // Under OAuth it makes nothing and answers false (the login is in the browser).
  bool login(std::optional<std::string> totp = std::nullopt);

  // OAuth: the broker's authorise page for the client id ("" under QuickAuth).
  std::string get_login_url() const;
  // OAuth: the access token for the code of the authorise redirect, kept and
  // stored; false on any failure.
  bool set_session(const std::string& code);

  // The part after "|" of client_id: the vendor code (QuickAuth) or client id (OAuth).
  const std::string& vendor_code() const { return vendor_code_; }

 private:
  ShoonyaLogin login_;
  std::string vendor_code_;
};

void register_shoonya_broker();

}  // namespace kestrelvane
