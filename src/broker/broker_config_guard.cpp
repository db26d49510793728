/*
 * Sorts the stored brokerage settings and session token into one of four states and hands back the
 * setting it judged. The credentials are tested first, then the presence of a token, then its
 * validity, and the first test that fails decides the state. A read that reports false is turned
 * into an exception, so it ends in the same handler as a thrown storage error.
 */
#include "broker/broker_config_guard.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "Utils/logging.h"
#include "Utils/text.h"
#include "broker/brokerage_setting.h"

namespace kestrelvane {
namespace {

const Logger& broker_config_guard_log() {
  static const Logger log = get_logger("broker.config_guard");
  return log;
}

}  // namespace

std::string_view to_string(BrokerConfigState state) {
  switch (state) {
    case BrokerConfigState::NOT_CONFIGURED:
      return "NOT_CONFIGURED";
    case BrokerConfigState::CONFIGURED_NO_TOKEN:
      return "CONFIGURED_NO_TOKEN";
    case BrokerConfigState::TOKEN_EXPIRED:
      return "TOKEN_EXPIRED";
    case BrokerConfigState::TOKEN_VALID:
      return "TOKEN_VALID";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "NOT_CONFIGURED";
}

BrokerConfig detect_broker_config_state() {
  try {
    auto setting = std::make_shared<BrokerageSetting>();
    // The constructor read storage already; reading again makes the answer what is stored now.
    if (!setting->load()) throw std::runtime_error("the brokerage settings could not be read");
    if (!setting->reload_token()) throw std::runtime_error("the token record could not be read");

    const std::string broker_type(trim(setting->broker_type()));
    const std::string client_id(trim(setting->client_id()));
    const std::string secret_key(trim(setting->secret_key()));
    // Comes before the token test, so a stored token beside a blank client id still gives
    // NOT_CONFIGURED. The values are trimmed, so spaces alone count as blank.
    if (broker_type.empty() || client_id.empty() || secret_key.empty()) {
      broker_config_guard_log().info("[broker_config_guard] Broker NOT configured (broker_type='{}', client_id={})", broker_type,
                    client_id.empty() ? "<empty>" : "<set>");
      return {BrokerConfigState::NOT_CONFIGURED, std::move(setting)};
    }
    const Json info = setting->get_token_info();
    const auto token = info.find("access_token");
    // A missing, non-string or whitespace-only access_token becomes an empty string here, and all
    // three then count as no token.
    const std::string access_token = token != info.end() && token->is_string() ? std::string(trim(token->get<std::string>())) : std::string();
    if (access_token.empty()) {
      broker_config_guard_log().info("[broker_config_guard] Broker configured but NO access token present");
      return {BrokerConfigState::CONFIGURED_NO_TOKEN, std::move(setting)};
    }
    if (setting->has_valid_token()) {
      broker_config_guard_log().info("[broker_config_guard] Token is valid — no popup required");
      return {BrokerConfigState::TOKEN_VALID, std::move(setting)};
    }
    broker_config_guard_log().info("[broker_config_guard] Token exists but is EXPIRED");
    return {BrokerConfigState::TOKEN_EXPIRED, std::move(setting)};
  } catch (const std::exception& e) {
    broker_config_guard_log().error("[broker_config_guard.detect_broker_config_state] {}", e.what());
  }
  // Building the replacement setting can throw too, so it has its own handler; callers must be
  // ready for a null setting.
  try {
    return {BrokerConfigState::NOT_CONFIGURED, std::make_shared<BrokerageSetting>()};
  } catch (const std::exception& e) {
    broker_config_guard_log().error("[broker_config_guard.detect_broker_config_state] {}", e.what());
    return {BrokerConfigState::NOT_CONFIGURED, nullptr};
  }
}

}  // namespace kestrelvane
