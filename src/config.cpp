/*
 * Reads and writes the flat settings through the database on each call, keeping no copy between
 * calls. A write through set() checks the risk and filter keys first, then stores the value, then
 * copies it onto the trade state, so the state does not receive a value whose write failed.
 * update() sends its entries through set() one by one, while from_dict() and clear() hand the
 * whole job to the storage layer. Most failures end here as a log line and a fallback value.
 * ConfigContext builds on clear() and from_dict() to put the settings back when a block ends.
 */
#include "config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <stdexcept>

#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/safe_getattr.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "db/config_crud.h"
#include "db/kv_crud.h"
#include "db/secret_box.h"
#include "settings/setting_values.h"
#include "settings/trading_mode_setting.h"

namespace kestrelvane {

namespace {

const Logger& config_log() {
  static const Logger l = get_logger("config");
  return l;
}

// Serves two purposes: set() validates these keys, and sync_to_state() copies them. Each name is
// also passed to the trade state as the field name, so the spelling must match there.
constexpr std::array<std::string_view, 7> kStateKeys{"max_daily_loss", "max_trades_per_day", "daily_target",
                                                      "min_confidence", "use_mtf_filter", "market_open_time",
                                                      "market_close_time"};

// Runs `work` against get_db(); any failure (the database unreachable
// included) is logged as "[Config.<where>] Failed: ..." and gives `fallback`.
template <typename T, typename F>
T with_db(std::string_view where, T fallback, F&& work) {
  try {
    // Connecting happens inside the try, so an unreachable database also ends in the fallback. The
    // temporary returned by get_db() lives until this statement ends, which keeps the connection
    // held while `work` runs.
    return work(get_db().get());
  } catch (const std::exception& e) {
    config_log().error("[Config.{}] Failed: {}", where, e.what());
    return fallback;
  }
}

// Why a value for one of the risk and filter keys cannot be stored, or
// nothing. A NaN limit would make every comparison false and switch the stop
// off, so numbers must be finite and inside their field's range.
std::optional<std::string> refusal(std::string_view key, const Json& value) {
  const SettingField* f = find_setting_field(TradingModeSetting::FIELDS, key);
  // A key without a field in the table has no rule here and is accepted as it is.
  if (f == nullptr) return std::nullopt;
  const std::string shown = "Invalid value for " + std::string(key) + ": " + py_str(value);
  switch (f->type) {
    case SettingType::Switch:
      if (!read_flag(value)) return shown;
      return std::nullopt;
    case SettingType::Whole:
    case SettingType::Decimal: {
      std::string why;
      // Booleans are turned away before number reading, so true cannot pass as a number in a
      // limit.
      const auto x = value.is_boolean() ? std::nullopt : read_number(value, &why);
      if (!x) return shown + (why.empty() ? "" : " (" + why + ")");
      // 10.0 equals its truncated value and passes; 10.5 truncates to 10 and is refused.
      if (f->type == SettingType::Whole && *x != std::trunc(*x)) return shown + " (not a whole number)";
      // Both ends of the range are allowed values.
      if (f->range && (*x < f->range->first || *x > f->range->second))
        return fmt::format("{} (outside {} to {})", shown, py_str(Json(f->range->first)), py_str(Json(f->range->second)));
      return std::nullopt;
    }
    case SettingType::Text:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A default is written only where the key reads as null, so settings already chosen survive a
// restart. The first exception ends the loop, but the object is still built and usable.
Config::Config() {
  try {
    auto db = get_db();
    for (const auto& [key, value] : ConfigCRUD::DEFAULTS().items()) {
      if (config_crud().get(key, nullptr, db.get()).is_null()) config_crud().set(key, value, db.get());
    }
    config_log().info("Config (database) initialized");
  } catch (const std::exception& e) {
    config_log().error("[Config.__init__] Failed: {}", e.what());
  }
}

// Keys outside the list return at once. Exceptions stop here because the database write has
// already succeeded, and a failed copy must not turn its result into a failure.
void Config::sync_to_state(std::string_view key, const Json& value) const {
  if (std::find(kStateKeys.begin(), kStateKeys.end(), key) == kStateKeys.end()) return;
  try {
    TradeState& state = state_manager().get_state();
    if (safe_setattr(state, key, value)) {
      config_log().debug("[Config._sync_to_state] {}={} -> TradeState.{}", key, py_str(value), key);
    }
  } catch (const std::exception& e) {
    config_log().error("[Config._sync_to_state] Failed for {}: {}", key, e.what());
  }
}

Json Config::get(std::string_view key, const Json& default_value) const {
  try {
    return config_crud().get(key, default_value, get_db().get());
  } catch (const std::exception& e) {
    config_log().error("[Config.get] Failed for key '{}': {}", key, e.what());
    return default_value;
  }
}

bool Config::set(std::string_view key, const Json& value) {
  if (std::find(kStateKeys.begin(), kStateKeys.end(), key) != kStateKeys.end()) {
    // Checked before the database is touched, so a refused value leaves both the stored setting
    // and the trade state as they were.
    if (const auto why = refusal(key, value)) {
      config_log().error("[Config.set] {}", *why);
      return false;
    }
  }
  try {
    bool ok = config_crud().set(key, value, get_db().get());
    // The copy comes after a successful write only; the other order could leave the engine using a
    // limit that was not stored.
    if (ok) sync_to_state(key, value);
    return ok;
  } catch (const std::exception& e) {
    config_log().error("[Config.set] Failed for key '{}': {}", key, e.what());
    return false;
  }
}

bool Config::update(const Json& values) {
  if (!values.is_object()) {
    config_log().error("[Config.update] Failed: expected a map, got {}", values.type_name());
    return false;
  }
  bool all_written = true;
  for (const auto& [key, value] : values.items()) {
    // A failed entry does not stop the loop: if the second of three is refused, the first and
    // third are still tried and the result is false. A false result therefore does not mean that
    // nothing changed.
    if (!set(key, value)) all_written = false;
  }
  return all_written;
}

Json Config::to_dict() const {
  return with_db("to_dict", Json::object(), [](DatabaseConnector* db) { return config_crud().to_dict(db); });
}

std::vector<std::string> Config::keys() const {
  std::vector<std::string> out;
  // The named copy must outlive the loop, because items() refers into it; before C++23, looping
  // over to_dict().items() directly would read a destroyed temporary. A failed read gives an empty
  // list.
  const Json all = to_dict();
  for (const auto& [k, v] : all.items()) out.push_back(k);
  return out;
}

std::vector<Json> Config::values() const {
  std::vector<Json> out;
  const Json all = to_dict();
  for (const auto& [k, v] : all.items()) out.push_back(v);
  return out;
}

// Takes keys and values from one read, so they belong together; separate calls of keys() and
// values() read twice and may see different contents.
std::vector<std::pair<std::string, Json>> Config::items() const {
  std::vector<std::pair<std::string, Json>> out;
  const Json all = to_dict();
  for (const auto& [k, v] : all.items()) out.emplace_back(k, v);
  return out;
}

void Config::clear() {
  // The result is dropped, so a failure shows only in the log.
  with_db("clear", false, [](DatabaseConnector* db) { return config_crud().clear(db); });
}

bool Config::from_dict(const Json& data) {
  if (data.is_null()) return false;
  return with_db("from_dict", false, [&](DatabaseConnector* db) { return config_crud().from_dict(data, db); });
}

Json Config::get_risk_config() const {
  // The fallback has the loss limit as a negative amount and the target as a positive one.
  return with_db("get_risk_config", Json::object({{"max_daily_loss", -5000}, {"max_trades_per_day", 10},
                                                  {"daily_target", 5000}}),
                 [](DatabaseConnector* db) { return config_crud().get_risk_config(db); });
}

Json Config::get_telegram_config() const {
  return with_db("get_telegram_config", Json::object({{"telegram_bot_token", ""}, {"telegram_chat_id", ""}}),
                 [](DatabaseConnector* db) { return config_crud().get_telegram_config(db); });
}

Json Config::get_mtf_config() const {
  return with_db("get_mtf_config", Json::object({{"use_mtf_filter", false}}),
                 [](DatabaseConnector* db) { return config_crud().get_mtf_config(db); });
}

Json Config::get_signal_config() const {
  return with_db("get_signal_config", Json::object({{"min_confidence", 0.6}}),
                 [](DatabaseConnector* db) { return config_crud().get_signal_config(db); });
}

bool Config::is_market_open(const std::optional<DateTime>& t) const {
  try {
    DateTime when = t ? *t : ist_now();
    // get() handles its own failures, so an unreachable database means the hours 09:15 to 15:30
    // are used. The catch below covers the rest, such as a failing time comparison, and answers
    // closed.
    return config_detail::time_within(when, get("market_open_time", "09:15"), get("market_close_time", "15:30"));
  } catch (const std::exception& e) {
    config_log().error("[Config.is_market_open] Failed: {}", e.what());
    return false;
  }
}

// A failed read looks the same as an absent key: both give false.
bool Config::contains(std::string_view key) const { return to_dict().contains(key); }

Json Config::get_item(std::string_view key) const {
  std::shared_ptr<DatabaseConnector> db;
  try {
    // Connecting has its own try so that only this step becomes out_of_range; an exception from
    // the read below passes through unchanged.
    db = get_db();
  } catch (const std::exception& e) {
    config_log().error("[Config.__getitem__] Failed for key '{}': {}", key, e.what());
    throw std::out_of_range(std::string(key));
  }
  return config_crud().get(key, nullptr, db.get());
}

void Config::set_item(std::string_view key, const Json& value) {
  try {
    if (!config_crud().set(key, value, get_db().get())) {
      // Thrown inside the try on purpose: a write that reports false takes the same path as one
      // that throws, logged once and then raised to the caller.
      throw std::runtime_error("could not store '" + std::string(key) + "'");
    }
  } catch (const std::exception& e) {
    config_log().error("[Config.__setitem__] Failed for key '{}': {}", key, e.what());
    throw;
  }
  // Reached only after a successful write, since both kinds of failure leave above.
  sync_to_state(key, value);
}

std::string Config::to_string() const {
  try {
    Json all = kv().all(get_db().get());
    for (auto& [key, value] : all.items()) {
      // Masks the local copy only, not the stored entries. An empty secret stays visible as empty,
      // which shows that it has not been set.
      if (secret_box::is_secret_key(key) && truthy(value)) value = "***";
    }
    return "Config(" + py_str(all) + ")";
  } catch (const std::exception&) {
    return "Config(Error)";
  }
}

ConfigContext::ConfigContext(Config& config) : config_(config) {
  try {
    // If this read fails, backup_ stays empty and the destructor leaves the settings alone, rather
    // than clearing them with nothing to put back.
    backup_ = kv().all(get_db().get());
  } catch (const std::exception& e) {
    config_log().error("[ConfigContext] Failed to back up the settings: {}", e.what());
  }
}

ConfigContext::~ConfigContext() {
  if (!backup_) return;
  try {
    // Clearing comes first to drop entries added during the block; writing the copy back alone
    // would leave them. The keys that clear() keeps get their old values from the copy. Nothing
    // may escape this destructor, as it can run while another exception is unwinding.
    config_.clear();
    config_.from_dict(*backup_);
  } catch (const std::exception& e) {
    config_log().error("[ConfigContext] Failed to restore the settings: {}", e.what());
  }
}

Config& get_config() {
  // Built on the first call, which also writes missing defaults; the language makes this
  // initialisation safe when several threads arrive together.
  static Config instance;
  return instance;
}

bool update_config_from_dict(const Json& values) {
  try {
    return get_config().update(values);
  } catch (const std::exception& e) {
    config_log().error("[update_config_from_dict] Failed: {}", e.what());
    return false;
  }
}

}  // namespace kestrelvane
