/*
 * Serves the flat settings on top of the key-value table, filling in defaults when a database is
 * first used. Reads and writes share one path: obtain a connector, run ensure_defaults, hand the
 * work to kv(), and turn an exception into a logged fallback; clear() leaves out the defaults
 * step. The connector is obtained outside the try blocks, so its failure passes through, except
 * where pick() and is_market_open() catch it. Which databases are filled is remembered
 * process-wide, behind one mutex.
 */
#include "db/config_crud.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "db/kv_crud.h"

namespace kestrelvane {

namespace {

const Logger& config_crud_log() {
  static const Logger l = get_logger("db.config_crud");
  return l;
}

// Guards defaults_written(). It is not recursive and ensure_defaults holds it during its database
// work, so code run there must not call back into get() or set().
std::mutex& defaults_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& defaults_written() {
  static std::set<std::string> s;
  return s;
}

// `keys` must be names from DEFAULTS(), since indexing a const Json with an absent key is
// undefined. get() absorbs read errors key by key; the catch is for what it lets through, such as
// a failure to obtain the connector, and resets the whole group to defaults.
Json pick(const ConfigCRUD& crud, std::initializer_list<const char*> keys, DatabaseConnector* db) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = ConfigCRUD::DEFAULTS()[k];
  try {
    for (const char* k : keys) out[k] = crud.get(k, ConfigCRUD::DEFAULTS()[k], db);
  } catch (const std::exception&) {
    for (const char* k : keys) out[k] = ConfigCRUD::DEFAULTS()[k];
  }
  return out;
}

// "HH:MM" as minutes since midnight; exactly two whole numbers.
int minutes_of(const Json& text) {
  if (!text.is_string()) throw std::invalid_argument("market time must be text, got " + py_str(text));
  const std::string& s = text.get_ref<const std::string&>();
  auto colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) {
    throw std::invalid_argument("market time must be HH:MM, got " + py_repr(text));
  }
  auto h = parse_whole(std::string_view(s).substr(0, colon));
  auto m = parse_whole(std::string_view(s).substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) {
    throw std::invalid_argument("market time must be HH:MM, got " + py_repr(text));
  }
  // "09:15" gives 9 * 60 + 15 = 555; the largest result is 23 * 60 + 59 = 1439.
  return static_cast<int>(*h * 60 + *m);
}

}  // namespace

const Json& ConfigCRUD::DEFAULTS() {
  static const Json d = [] {
    Json j = Json::object();
    j["max_daily_loss"] = -5000;
    j["max_trades_per_day"] = 10;
    j["min_confidence"] = 0.6;
    j["telegram_bot_token"] = "";
    j["telegram_chat_id"] = "";
    j["daily_target"] = 5000;
    j["use_mtf_filter"] = false;
    j["history_retention_days"] = 30;
    j["market_open_time"] = "09:15";
    j["market_close_time"] = "15:30";
    j["broker_api_key"] = "";
    j["broker_secret"] = "";
    j["broker_redirect_uri"] = "";
    j["bot_type"] = "PAPER";
    j["log_level"] = "INFO";
    j["log_retention_days"] = 7;
    return j;
  }();
  return d;
}

ConfigCRUD& config_crud() {
  static ConfigCRUD instance;
  return instance;
}

// Stored values stay: the next ensure_defaults looks at the table again and writes only absent
// keys.
void ConfigCRUD::forget_defaults_written(ResetKey) {
  std::lock_guard lk(defaults_mutex());
  defaults_written().clear();
}

// The lock is held through the writes, so a second thread's first operation waits for the defaults
// instead of reading a half-filled table.
void ConfigCRUD::ensure_defaults(DatabaseConnector& db) const {
  std::lock_guard lk(defaults_mutex());
  if (defaults_written().contains(db.path())) return;
  try {
    Json stored = kv().all(&db);
    for (const auto& [key, value] : DEFAULTS().items()) {
      if (stored.contains(key)) continue;
      if (kv().set(key, value, &db)) config_crud_log().debug("[ConfigCRUD] Wrote default for {}", key);
    }
    // Not reached when an exception is thrown, so the next operation tries again; the error is
    // only logged and the caller's operation goes on.
    defaults_written().insert(db.path());
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD._ensure_defaults] Failed: {}", e.what());
  }
}

Json ConfigCRUD::get(std::string_view key, const Json& default_value, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // Once the defaults are written, `default_value` no longer decides for an absent flat key: on
    // a fresh database get("daily_target", 0) gives 5000, not 0.
    ensure_defaults(*ref);
    return kv().get(key, default_value, &*ref);
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD.get] Failed for key '{}': {}", key, e.what());
    return default_value;
  }
}

bool ConfigCRUD::set(std::string_view key, const Json& value, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    ensure_defaults(*ref);
    return kv().set(key, value, &*ref);
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD.set] Failed for key '{}': {}", key, e.what());
    return false;
  }
}

bool ConfigCRUD::update(const Json& values, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    ensure_defaults(*ref);
    return kv().update_many(values, &*ref);
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD.update] Failed: {}", e.what());
    return false;
  }
}

bool ConfigCRUD::from_dict(const Json& data, DatabaseConnector* db) const {
  if (data.is_null()) {
    config_crud_log().warning("from_dict called with None, using defaults");
    // Unlike ensure_defaults, this overwrites values already stored under the default keys.
    return update(DEFAULTS(), db);
  }
  if (!data.is_object()) {
    config_crud_log().error("from_dict expected dict, got {}", py_type_name(data));
    return false;
  }
  return update(data, db);
}

Json ConfigCRUD::to_dict(DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    ensure_defaults(*ref);
    return kv().all(&*ref);
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD.to_dict] Failed: {}", e.what());
    return Json::object();
  }
}

std::vector<std::string> ConfigCRUD::keys(DatabaseConnector* db) const {
  std::vector<std::string> out;
  // The map needs a name because items() only refers to it, and a temporary could be gone before
  // the loop body runs. An empty list may mean an empty table or a failed read.
  const Json all = to_dict(db);
  for (const auto& [k, v] : all.items()) out.push_back(k);
  return out;
}

std::vector<Json> ConfigCRUD::values(DatabaseConnector* db) const {
  std::vector<Json> out;
  const Json all = to_dict(db);
  for (const auto& [k, v] : all.items()) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, Json>> ConfigCRUD::items(DatabaseConnector* db) const {
  std::vector<std::pair<std::string, Json>> out;
  const Json all = to_dict(db);
  for (const auto& [k, v] : all.items()) out.emplace_back(k, v);
  return out;
}

bool ConfigCRUD::clear(DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // Works from a copy of the table, so deleting does not disturb the loop. The first key that
    // cannot be deleted ends it with false, and later keys are not tried.
    const Json all = kv().all(&*ref);
    for (const auto& [key, value] : all.items()) {
      if (DEFAULTS().contains(key)) continue;
      if (!kv().delete_(key, &*ref)) throw std::runtime_error("could not delete " + key);
    }
    return true;
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD.clear] Failed: {}", e.what());
    return false;
  }
}

Json ConfigCRUD::get_risk_config(DatabaseConnector* db) const {
  return pick(*this, {"max_daily_loss", "max_trades_per_day", "daily_target"}, db);
}
Json ConfigCRUD::get_telegram_config(DatabaseConnector* db) const {
  return pick(*this, {"telegram_bot_token", "telegram_chat_id"}, db);
}
Json ConfigCRUD::get_mtf_config(DatabaseConnector* db) const { return pick(*this, {"use_mtf_filter"}, db); }
Json ConfigCRUD::get_signal_config(DatabaseConnector* db) const { return pick(*this, {"min_confidence"}, db); }

bool config_detail::time_within(const DateTime& t, const Json& open_text, const Json& close_text) {
  using namespace std::chrono;
  // Microseconds make the closing end exact: "15:30" is 930 * 60,000,000 = 55,800,000,000, so
  // 15:30:00 is inside and one microsecond later is outside. Such values exceed 32 bits, hence the
  // casts before multiplying.
  const long long open_us = static_cast<long long>(minutes_of(open_text)) * 60'000'000;
  const long long close_us = static_cast<long long>(minutes_of(close_text)) * 60'000'000;
  const long long now_us = ((static_cast<long long>(t.hour()) * 60 + t.minute()) * 60 + t.second()) * 1'000'000LL +
                           t.microsecond();
  return open_us <= now_us && now_us <= close_us;
}

// The catch also takes in a connector failure, which get() lets through, so the market then counts
// as closed.
bool ConfigCRUD::is_market_open(const std::optional<DateTime>& t, DatabaseConnector* db) const {
  try {
    DateTime when = t ? *t : ist_now();
    return config_detail::time_within(when, get("market_open_time", "09:15", db),
                                      get("market_close_time", "15:30", db));
  } catch (const std::exception& e) {
    config_crud_log().error("[ConfigCRUD.is_market_open] Failed: {}", e.what());
    return false;
  }
}

}  // namespace kestrelvane
