// The Dhan login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// Login address: the API documentation page (not shown).
class DhanLoginHelper : public BrokerLoginHelper {
 public:
  DhanLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "");
  std::string auth_method() const override { return "static"; }
  bool has_login_url() const override { return false; }
  std::string class_name() const override { return "DhanLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;
};

}  // namespace kestrelvane
