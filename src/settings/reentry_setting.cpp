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

SettingFields fields() {
#define KESTREL_REENTRY_FIELD(name, Type, kind, def, sf) {#name, SettingType::kind, static_cast<Type>(def)},
  return {KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_FIELD)};
#undef KESTREL_REENTRY_FIELD
}

SettingType type_of(std::string_view name) {
  return setting_type_of(ReEntrySetting::FIELD_TYPES, name, SettingType::Whole);
}

}  // namespace

const Json ReEntrySetting::DEFAULTS = setting_defaults(fields());
const Json ReEntrySetting::FIELD_TYPES = setting_types(fields());

ReEntrySetting::ReEntrySetting() : JsonSettingModel(log()) { start("ReEntrySetting initialized"); }

bool ReEntrySetting::load() {
  std::lock_guard io(io_mutex_);
  try {
    Json stored = reentry().get();
    Json fresh = DEFAULTS;
    for (const auto& [key, value] : stored.items()) {
      if (!FIELD_TYPES.contains(key)) continue;
      fresh[key] = convert_setting_value(log(), key, value, type_of(key), DEFAULTS[key]);
    }
    replace_values(std::move(fresh));
    log().debug("Re-entry settings loaded from database");
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log().error("[ReEntrySetting.load] {}", e.what());
    reset_values();
    return false;
  }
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
    return finish_save(log(), reentry().save(values), "Re-entry settings saved to database",
                       "Failed to save re-entry settings", [&] { apply_values(values); });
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
  state.set_##state_field(setting_as<Type>(v[#name], static_cast<Type>(def)));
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

#define KESTREL_REENTRY_GETTER(name, Type, kind, def, sf)                                        \
  Type ReEntrySetting::name() const {                                                            \
    Json v = stored_value(#name);                                                                \
    Json c = convert_setting_value(log(), #name, v, SettingType::kind, static_cast<Type>(def));  \
    return setting_as<Type>(c, static_cast<Type>(def));                                          \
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
  store_value(key, std::move(next));
  return true;
}

std::optional<Json> ReEntrySetting::get_attribute(std::string_view name) const {
#define KESTREL_REENTRY_BY_NAME(fname, Type, kind, def, sf) \
  if (name == #fname) return Json(fname());
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_BY_NAME)
#undef KESTREL_REENTRY_BY_NAME
  return std::nullopt;
}

}  // namespace kestrelvane
