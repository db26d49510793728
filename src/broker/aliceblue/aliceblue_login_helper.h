// The AliceBlue login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// The constructor splits redirect_uri once; later calls use only the stored parts. _exchange
// ignores both arguments, throws LoginFailure if a part is empty or no session id comes back, and
// otherwise saves the session id as the token and returns it.
class AliceBlueLoginHelper : public BrokerLoginHelper {
 public:
  AliceBlueLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "");
  std::string auth_method() const override { return "password"; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string yob() const { return yob_; }
  std::string class_name() const override { return "AliceBlueLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;

 private:
  std::string username_;
  std::string password_;
  std::string yob_;
};

}  // namespace kestrelvane
