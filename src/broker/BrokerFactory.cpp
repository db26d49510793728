/*
 * Builds broker adapters from a key, using fixed per-broker tables and a process-wide map from key
 * to constructor. create() takes the key from the settings, checks it against BrokerType::ALL(),
 * makes sure the built-in adapters are registered, and then calls the constructor it finds. A key
 * can therefore be supported but have no constructor, and the two cases throw different
 * exceptions. The map is read and written under its own mutex, and lookups run the built-in
 * registration before taking it.
 */
#include "broker/BrokerFactory.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "Utils/logging.h"
#include "Utils/text.h"
#include "Utils/value.h"
#include "broker/brokerage_setting.h"

namespace kestrelvane {

// Defined in broker_registry.cpp: registers every adapter built in.
void register_builtin_brokers();

namespace {

const Logger& broker_factory_log() {
  static const Logger logger = get_logger("broker.factory");
  return logger;
}

// Constructors by lower-case key; mu guards each access to the map. An empty constructor is
// refused on registration, so an empty result from a lookup means that the key is absent.
struct Registry {
  std::mutex mu;
  std::map<std::string, BrokerConstructor> constructors;
};

// A function-local static exists from its first use, so register_broker can run from a static
// initialiser in another source file, whatever the initialisation order.
Registry& registry() {
  static Registry r;
  return r;
}

// Call this before locking Registry::mu: a registration made through register_broker takes that
// same non-recursive mutex and would deadlock.
void ensure_builtin() {
  static std::once_flag once;
  std::call_once(once, [] { register_builtin_brokers(); });
}

bool is_supported(const std::string& key) {
  const auto& all = BrokerType::ALL();
  return std::find(all.begin(), all.end(), key) != all.end();
}

std::string supported_list() {
  std::string out = "[";
  for (const auto& key : BrokerType::ALL()) {
    // The opening bracket already gives a length of 1, so a greater length means an entry was
    // written and a comma is due.
    if (out.size() > 1) out += ", ";
    out += "'" + key + "'";
  }
  return out + "]";
}

}  // namespace

// --- BrokerType ----------------------------------------------------------------------

const std::vector<std::string>& BrokerType::ALL() {
  static const std::vector<std::string> all{"fyers", "zerodha", "dhan", "angelone",
                                            "upstox", "shoonya", "aliceblue", "flattrade"};
  return all;
}

const std::map<std::string, std::string>& BrokerType::DISPLAY_NAMES() {
  static const std::map<std::string, std::string> names{
      {"fyers", "Fyers"},   {"zerodha", "Zerodha (Kite)"}, {"dhan", "Dhan"},
      {"angelone", "Angel One (SmartAPI)"}, {"upstox", "Upstox"}, {"shoonya", "Shoonya / Finvasia"},
      {"aliceblue", "Alice Blue"}, {"flattrade", "FlatTrade (Pi)"}};
  return names;
}

const std::map<std::string, std::string>& BrokerType::AUTH_METHOD() {
  static const std::map<std::string, std::string> methods{
      {"fyers", "oauth"},  {"zerodha", "oauth"}, {"dhan", "static"},        {"angelone", "totp"},
      {"upstox", "oauth"}, {"shoonya", "oauth"},  {"aliceblue", "password"}, {"flattrade", "oauth"}};
  return methods;
}

const std::map<std::string, bool>& BrokerType::SUPPORTS_HISTORY() {
  static const std::map<std::string, bool> history{
      {"fyers", true},  {"zerodha", true}, {"dhan", true},       {"angelone", true},
      {"upstox", true}, {"shoonya", true}, {"aliceblue", false}, {"flattrade", true}};
  return history;
}

std::string BrokerType::get_display_name(std::string_view broker_type) {
  if (broker_type.empty()) return "";
  auto it = DISPLAY_NAMES().find(lower_text(broker_type));
  return it == DISPLAY_NAMES().end() ? std::string(broker_type) : it->second;
}

bool BrokerType::supports_history(std::string_view broker_type) {
  if (broker_type.empty()) return false;
  auto it = SUPPORTS_HISTORY().find(lower_text(broker_type));
  return it != SUPPORTS_HISTORY().end() && it->second;
}

std::string BrokerType::get_auth_method(std::string_view broker_type) {
  if (broker_type.empty()) return "oauth";
  auto it = AUTH_METHOD().find(lower_text(broker_type));
  return it == AUTH_METHOD().end() ? "oauth" : it->second;
}

bool BrokerType::get_token_expiry_support(std::string_view broker_type) {
  if (broker_type.empty()) return false;
  // An unknown key comes back as "oauth" and so gives true, while dhan ("static") and aliceblue
  // ("password") give false.
  const std::string method = get_auth_method(broker_type);
  return method == "oauth" || method == "session" || method == "totp";
}

// --- BrokerFactory -----------------------------------------------------------------------

std::shared_ptr<BaseBroker> BrokerFactory::create(TradeState* state,
                                                  std::shared_ptr<BrokerageSetting> broker_setting) {
  std::string key = "fyers";
  if (broker_setting) {
    try {
      // A setting whose type cannot be read falls back to the default broker; a readable but
      // unsupported type is refused below instead.
      key = broker_setting->broker_type();
    } catch (const std::exception& e) {
      broker_factory_log().warning("BrokerFactory: cannot read broker_type ({}); using 'fyers'", e.what());
      key = "fyers";
    }
    if (key.empty()) key = "fyers";
  }
  key = lower_text(trim(key));
  broker_factory_log().info("BrokerFactory: creating broker '{}'", key);

  if (!is_supported(key)) {
    const std::string message =
        "BrokerFactory: unknown broker_type '" + key + "'. Supported types: " + supported_list();
    broker_factory_log().critical("{}", message);
    throw std::invalid_argument(message);
  }

  ensure_builtin();
  // The constructor is copied out under the lock and run after it is released, so an adapter may
  // use the registry while it is built, and a concurrent unregister cannot destroy the function
  // being run.
  BrokerConstructor constructor;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().constructors.find(key);
    if (it != registry().constructors.end()) constructor = it->second;
  }
  if (!constructor) throw std::runtime_error("BrokerFactory: broker '" + key + "' is not available in this build");
  return constructor(state, std::move(broker_setting));
}

bool BrokerFactory::register_broker(std::string_view key, BrokerConstructor constructor) {
  const std::string k = lower_text(key);
  if (!is_supported(k) || !constructor) {
    broker_factory_log().error("BrokerFactory: cannot register broker '{}'", k);
    return false;
  }
  // Assignment through the index replaces an earlier constructor for the same key, so the last
  // registration wins.
  std::lock_guard lock(registry().mu);
  registry().constructors[k] = std::move(constructor);
  return true;
}

void BrokerFactory::unregister_broker(std::string_view key) {
  std::lock_guard lock(registry().mu);
  // Erasing an absent key does nothing.
  registry().constructors.erase(lower_text(key));
}

bool BrokerFactory::is_registered(std::string_view key) {
  ensure_builtin();
  std::lock_guard lock(registry().mu);
  return registry().constructors.count(lower_text(key)) > 0;
}

BrokerConstructor BrokerFactory::registered(std::string_view key) {
  ensure_builtin();
  std::lock_guard lock(registry().mu);
  auto it = registry().constructors.find(lower_text(key));
  return it == registry().constructors.end() ? BrokerConstructor() : it->second;
}

}  // namespace kestrelvane
