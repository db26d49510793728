// The Upstox login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// Login address: <api host>/v2/login/authorization/dialog?response_type=code&client_id=..&redirect_uri=..
// &state=<random>, every value percent-encoded; "" without client id or redirect address.
class UpstoxLoginHelper : public BrokerLoginHelper {
 public:
  UpstoxLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "");
  std::string class_name() const override { return "UpstoxLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;
};

}  // namespace kestrelvane
