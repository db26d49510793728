// The Fyers login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// Login address: <rest host>/api/v3/generate-authcode?client_id=..&redirect_uri=..&response_type=code&state=<random>;
// "" without client id or redirect address.
class FyersLoginHelper : public BrokerLoginHelper {
 public:
  FyersLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "");
  std::string class_name() const override { return "FyersLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;
};

}  // namespace kestrelvane
