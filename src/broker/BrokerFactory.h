// The table of supported brokers (BrokerType) and the factory that turns the
// stored brokerage settings into an adapter (BrokerFactory). Both are
// stateless apart from the registration table.
//
// Registration: each adapter registers a constructor for its key (see
// broker/broker_registry.cpp); a key of BrokerType::ALL whose adapter is not
// built in cannot be created yet. Tests may register their own constructors.
//
// Threads: every operation may be called from any thread; the registration
// table has its own lock, never held while an adapter is constructed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/BaseBroker.h"

namespace kestrelvane {

class TradeState;
class BrokerageSetting;

class BrokerType {
 public:
  BrokerType() = delete;

  static constexpr std::string_view FYERS = "fyers";
  static constexpr std::string_view ZERODHA = "zerodha";
  static constexpr std::string_view DHAN = "dhan";
  static constexpr std::string_view ANGELONE = "angelone";
  static constexpr std::string_view UPSTOX = "upstox";
  static constexpr std::string_view SHOONYA = "shoonya";
  static constexpr std::string_view ALICEBLUE = "aliceblue";
  static constexpr std::string_view FLATTRADE = "flattrade";

  // The eight keys in table order: fyers, zerodha, dhan, angelone, upstox,
  // shoonya, aliceblue, flattrade.
  static const std::vector<std::string>& ALL();
  // Key -> "Fyers", "Zerodha (Kite)", ...; key -> "oauth"/"static"/"totp"/
  // "password"; key -> history support (false only for aliceblue).
  static const std::map<std::string, std::string>& DISPLAY_NAMES();
  static const std::map<std::string, std::string>& AUTH_METHOD();
  static const std::map<std::string, bool>& SUPPORTS_HISTORY();

  // Keys are compared in lower case.
  // The display name; an unknown key unchanged; an empty key "".
  static std::string get_display_name(std::string_view broker_type);
  // False for an empty or unknown key.
  static bool supports_history(std::string_view broker_type);
  // "oauth" for an empty or unknown key. Shoonya's is its default login
  // (OAuth); the stored choice (broker/noren/shoonya_login.h) may make it "totp",
  // which its login helper's auth_method() reports.
  static std::string get_auth_method(std::string_view broker_type);
  // Login method (unknown: "oauth") is "oauth", "session" or "totp"; false for
  // an empty key.
  static bool get_token_expiry_support(std::string_view broker_type);
};

// Builds one adapter from the trade state and the brokerage settings (either
// may be null); may throw (a missing setting, a client failure).
using BrokerConstructor =
    std::function<std::shared_ptr<BaseBroker>(TradeState* state, std::shared_ptr<BrokerageSetting> broker_setting)>;

class BrokerFactory {
 public:
  BrokerFactory() = delete;

  // The key is the setting's broker_type ("fyers" without a setting or for an
  // empty value), trimmed and lower-cased; INFO "BrokerFactory: creating broker
  // '<key>'". Whatever the adapter's constructor throws reaches the caller. An
  // unknown key: CRITICAL and std::invalid_argument "BrokerFactory: unknown
  // broker_type '<key>'. Supported types: ['fyers', 'zerodha', ...]". A
  // supported key whose adapter is not built in: std::runtime_error
  // "BrokerFactory: broker '<key>' is not available in this build".
  static std::shared_ptr<BaseBroker> create(TradeState* state,
                                            std::shared_ptr<BrokerageSetting> broker_setting = nullptr);

  // Registers (or replaces) the constructor of a key of BrokerType::ALL;
  // false for any other key. Returns true so that it can initialise a static.
  static bool register_broker(std::string_view key, BrokerConstructor constructor);
  // register_broker with Adapter's (TradeState*, shared_ptr<BrokerageSetting>) constructor.
  template <typename Adapter>
  static bool register_adapter(std::string_view key) {
    return register_broker(key, [](TradeState* state, std::shared_ptr<BrokerageSetting> setting) {
      return std::make_shared<Adapter>(state, std::move(setting));
    });
  }
  // Forgets the constructor of `key` (tests).
  static void unregister_broker(std::string_view key);
  static bool is_registered(std::string_view key);
  // The constructor registered for `key`, empty when none (tests save and
  // restore it around their own).
  static BrokerConstructor registered(std::string_view key);
};

}  // namespace kestrelvane
