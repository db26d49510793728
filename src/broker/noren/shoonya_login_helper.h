// The Shoonya login helper (see broker/BrokerLoginHelper.h), for the login
// flow the stored setting chooses (broker/noren/shoonya_login.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"
#include "broker/noren/noren_wire.h"
#include "broker/noren/shoonya_login.h"

namespace kestrelvane {

class ShoonyaLoginHelper : public BrokerLoginHelper {
 public:
  // `login`: the flow; the stored choice when not given.
  ShoonyaLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "",
                     const std::map<std::string, std::string>& extra = {},
                     std::optional<ShoonyaLogin> login = std::nullopt);
  // "oauth" (browser login) or "totp" (QuickAuth).
  std::string auth_method() const override { return login_ == ShoonyaLogin::OAuth ? "oauth" : "totp"; }
  bool needs_password_field() const override { return false; }
  ShoonyaLogin login_flow() const { return login_; }
  std::string totp_secret() const { return totp_secret_; }
  std::string user_id() const { return user_id_; }
  // The part after "|" of client_id: vendor code (QuickAuth) or client id (OAuth).
  std::string vendor_code() const { return vendor_code_; }
  std::string class_name() const override { return "ShoonyaLoginHelper"; }
  // OAuth: the broker's authorise page for the client id; QuickAuth: the API documentation.
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;

 private:
  std::optional<std::string> _quick_auth(const std::string& typed);
  // The login request's reply as `read` gives it; a failed request or a refusal throws LoginFailure.
  noren::LoginResult _logged_in(const noren::Request& request,
                                const std::function<noren::LoginResult(const Json&)>& read);
  std::optional<std::string> _access_token(const std::string& entry);

  ShoonyaLogin login_;
  std::string totp_secret_;
  std::string user_id_;
  std::string vendor_code_;
};

}  // namespace kestrelvane
