// The Flattrade login helper (see broker/BrokerLoginHelper.h).
#pragma once

#include <optional>
#include <string>

#include "broker/BrokerLoginHelper.h"

namespace kestrelvane {

// Login address: <auth host>/?app_key=<API key part of client_id>; always formed.
class FlattradeLoginHelper : public BrokerLoginHelper {
 public:
  FlattradeLoginHelper(std::string client_id, std::string secret_key, std::string redirect_uri = "");
  std::string user_id() const { return user_id_; }
  std::string api_key() const { return api_key_; }
  std::string class_name() const override { return "FlattradeLoginHelper"; }
  std::string generate_login_url() override;

 protected:
  std::optional<std::string> _exchange(const std::string& code_or_token,
                                       const std::optional<std::string>& password) override;

 private:
  std::string user_id_;
  std::string api_key_;
};

}  // namespace kestrelvane
