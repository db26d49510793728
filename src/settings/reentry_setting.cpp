#include "settings/reentry_setting.h"

#include <cmath>
#include <stdexcept>

#include "Utils/errors.h"
#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& log() {
  static const Logger l = get_logger("settings.reentry_setting");
  return l;
}

Json make_defaults() {
  Json d = Json::object();
#define KESTREL_REENTRY_DEFAULT(name, Type, kind, def, sf) d[#name] = static_cast<Type>(def);
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_DEFAULT)
#undef KESTREL_REENTRY_DEFAULT
  return d;
}

Json make_types() {
  Json t = Json::object();
#define KESTREL_REENTRY_TYPE(name, Type, kind, def, sf) t[#name] = setting_type_name(SettingType::kind);
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_TYPE)
#undef KESTREL_REENTRY_TYPE
  return t;
}

SettingType type_of(std::string_view name) {
#define KESTREL_REENTRY_KIND(fname, Type, kind, def, sf) \
  if (name == #fname) return SettingType::kind;
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_KIND)
#undef KESTREL_REENTRY_KIND
  return SettingType::Whole;
}

template <typename T>
T json_as(const Json& j, const T& fallback) {
  if constexpr (std::is_same_v<T, bool>) {
    return j.is_boolean() ? j.get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, long long>) {
    if (j.is_number_integer()) return j.get<long long>();
    if (j.is_number_float() && std::isfinite(j.get<double>())) return static_cast<long long>(j.get<double>());
    return fallback;
  } else {
    return j.is_number() ? j.get<double>() : fallback;
  }
}

}  // namespace

const Json ReEntrySetting::DEFAULTS = make_defaults();
const Json ReEntrySetting::FIELD_TYPES = make_types();

ReEntrySetting::ReEntrySetting() : data_(DEFAULTS) {
  try {
    load();
    log().info("ReEntrySetting initialized");
  } catch (const std::exception& e) {
    log().critical("[ReEntrySetting.__init__] Failed: {}", e.what());
    std::lock_guard lock(mutex_);
    data_ = DEFAULTS;
  }
}

bool ReEntrySetting::load() {
  std::lock_guard io(io_mutex_);
  try {
    Json stored = reentry().get();
    Json fresh = DEFAULTS;
    for (const auto& [key, value] : stored.items()) {
      if (!FIELD_TYPES.contains(key)) continue;
      fresh[key] = convert_setting_value(log(), key, value, type_of(key), DEFAULTS[key]);
    }
    {
      std::lock_guard lock(mutex_);
      data_ = std::move(fresh);
    }
    log().debug("Re-entry settings loaded from database");
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log().error("[ReEntrySetting.load] {}", e.what());
    std::lock_guard lock(mutex_);
    data_ = DEFAULTS;
    return false;
  }
}

Json ReEntrySetting::stored_value(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(name);
  return it != data_.end() ? *it : DEFAULTS[std::string(name)];
}

Json ReEntrySetting::current_values() const {
  Json values = Json::object();
#define KESTREL_REENTRY_VALUE(name, Type, kind, def, sf) values[#name] = name();
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_VALUE)
#undef KESTREL_REENTRY_VALUE
  return values;
}

bool ReEntrySetting::save() {
  std::lock_guard io(io_mutex_);
  try {
    Json values = current_values();
    bool ok = reentry().save(values);
    if (ok) {
      log().debug("Re-entry settings saved to database");
      apply_values(values);
    } else {
      log().error("Failed to save re-entry settings");
    }
    return ok;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log().error("[ReEntrySetting.save] {}", e.what());
    return false;
  }
}

void ReEntrySetting::_apply_to_state() {
  std::lock_guard io(io_mutex_);
  apply_values(current_values());
}

void ReEntrySetting::apply_values(const Json& v) const {
  try {
    TradeState& state = state_manager().get_state();
#define KESTREL_REENTRY_APPLY(name, Type, kind, def, state_field) \
  state.set_##state_field(json_as<Type>(v[#name], static_cast<Type>(def)));
    KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_APPLY)
#undef KESTREL_REENTRY_APPLY
    log().debug("[ReEntrySetting] Applied to trade state");
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log().error("[ReEntrySetting._apply_to_state] {}", e.what());
    return;
  }
  roll_day_counters();
}

void ReEntrySetting::roll_day_counters() const {
  try {
    // The trading day is Indian: a machine in another zone must not reset the
    // counters in the middle of it.
    std::string today = to_date_str(ist_now());
    if (today.empty()) throw std::runtime_error("today's Indian date is unavailable");
    Json last = kv().get(LAST_RESET_KEY);
    std::string last_text = last.is_null() ? std::string() : py_str(last);
    if (last_text == today) return;
    bool ok = kv().set(CALL_COUNT_KEY, "0");
    ok = kv().set(PUT_COUNT_KEY, "0") && ok;
    ok = kv().set(LAST_RESET_KEY, today) && ok;
    if (!ok) log().warning("[ReEntrySetting] Daily re-entry counter reset incomplete: a write failed");
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log().warning("[ReEntrySetting] Daily re-entry counter reset failed: {}", e.what());
  }
}

Json ReEntrySetting::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

#define KESTREL_REENTRY_GETTER(name, Type, kind, def, sf)                                        \
  Type ReEntrySetting::name() const {                                                            \
    Json v = stored_value(#name);                                                                \
    Json c = convert_setting_value(log(), #name, v, SettingType::kind, static_cast<Type>(def));  \
    return json_as<Type>(c, static_cast<Type>(def));                                             \
  }
KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_GETTER)
#undef KESTREL_REENTRY_GETTER

bool ReEntrySetting::set_field(std::string_view name, const Json& value) {
  if (!FIELD_TYPES.contains(name)) return false;
  const std::string key(name);
  SettingType t = type_of(name);
  Json next;
  if (t == SettingType::Switch) {
    next = value.is_string() ? convert_setting_value(log(), name, value, t, DEFAULTS[key]) : Json(truthy(value));
  } else {
    if (!value.is_number() && !value.is_boolean()) {
      throw std::invalid_argument(key + " must be a number, got " + py_repr(value));
    }
    double x = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
    if (!std::isfinite(x)) throw std::invalid_argument(key + " must be a finite number, got " + py_str(value));
    if (t == SettingType::Whole) {
      long long w = value.is_number_integer() ? value.get<long long>() : static_cast<long long>(std::trunc(x));
      next = w < 0 ? 0LL : w;
    } else {
      next = x < 0 ? 0.0 : x;
    }
  }
  std::lock_guard lock(mutex_);
  data_[key] = std::move(next);
  return true;
}

bool ReEntrySetting::has_attribute(std::string_view name) const { return FIELD_TYPES.contains(name); }

std::optional<Json> ReEntrySetting::get_attribute(std::string_view name) const {
#define KESTREL_REENTRY_BY_NAME(fname, Type, kind, def, sf) \
  if (name == #fname) return Json(fname());
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_BY_NAME)
#undef KESTREL_REENTRY_BY_NAME
  return std::nullopt;
}

bool ReEntrySetting::set_attribute(std::string_view name, const Json& value) { return set_field(name, value); }

}  // namespace kestrelvane
