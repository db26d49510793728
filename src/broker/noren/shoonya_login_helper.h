// The Shoonya login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

class ShoonyaLoginHelper : public BrokerLoginHelper {
 public:
  ShoonyaLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "",
                     const std::map<std::string, std::string>& extra = {});
  std::string auth_method() const override { return "totp"; }
  bool needs_password_field() const override { return false; }
  std::string totp_secret() const { return totp_secret_; }
  std::string user_id() const { return user_id_; }
  std::string vendor_code() const { return vendor_code_; }
  std::string class_name() const override { return "ShoonyaLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;

 private:
  std::string totp_secret_;
  std::string user_id_;
  std::string vendor_code_;
};

}  // namespace kestrelvane
