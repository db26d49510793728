// The AngelOne login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// The login form's password field carries the MPIN and its code field the TOTP, which may stay
// blank when a secret is stored.
class AngelOneLoginHelper : public BrokerLoginHelper {
 public:
  AngelOneLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "",
                      const std::map<std::string, std::string>& extra = {});
  std::string auth_method() const override { return "totp"; }
  std::string password_field_label() const override { return "MPIN (4-digit)"; }
  std::string password_field_placeholder() const override { return "Enter your Angel One MPIN"; }
  std::string totp_secret() const { return totp_secret_; }
  std::string class_name() const override { return "AngelOneLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  // Gives the session token or throws LoginFailure; no path returns nothing, so a caller learns of
  // a refusal from the exception.
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;

 private:
  // Set in the constructor; while it is empty, _exchange needs a typed code.
  std::string totp_secret_;
};

}  // namespace kestrelvane
