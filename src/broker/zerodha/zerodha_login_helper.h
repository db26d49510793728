// The Zerodha login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// Login address: <login host>/connect/login?v=3&api_key=<key>&redirect_params=state%3D<random>; "" without key.
class ZerodhaLoginHelper : public BrokerLoginHelper {
 public:
  ZerodhaLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "");
  std::string class_name() const override { return "ZerodhaLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;
};

}  // namespace kestrelvane
