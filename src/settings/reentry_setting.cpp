/*
 * Holds the re-entry rules, loads and saves them as one database group, and copies them onto the
 * trade state. Applying them also starts a new day for the call and put counters kept in the
 * key-value store. The save and _apply_to_state paths both reach apply_values with io_mutex_ held,
 * and the day roll follows only when the copy succeeded. TokenExpiredError is passed on to the
 * caller throughout, while other standard exceptions in these paths are logged.
 */
#include "settings/reentry_setting.h"

#include <cmath>
#include <stdexcept>

#include "Utils/errors.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& reentry_setting_log() {
  static const Logger l = get_logger("settings.reentry_setting");
  return l;
}

// Both callers check that the name is in FIELD_TYPES first, so the Whole fallback is not what
// decides the type of a known field.
SettingType reentry_type_of(std::string_view name) {
  return setting_type_of(ReEntrySetting::FIELD_TYPES, name, SettingType::Whole);
}

}  // namespace

// No field carries a range here; the floor at zero for numbers is applied in set_field.
const SettingFields ReEntrySetting::FIELDS = {
    {"allow_reentry", SettingType::Switch, true},
    {"min_candles_after_sl", SettingType::Whole, 3},
    {"min_candles_after_tp", SettingType::Whole, 1},
    {"min_candles_after_signal", SettingType::Whole, 2},
    {"min_candles_default", SettingType::Whole, 2},
    {"same_direction_only", SettingType::Switch, false},
    {"require_new_signal", SettingType::Switch, true},
    {"price_filter_enabled", SettingType::Switch, true},
    {"price_filter_pct", SettingType::Decimal, 5.0},
    {"max_reentries_per_day", SettingType::Whole, 0},
};
const Json ReEntrySetting::DEFAULTS = setting_defaults(FIELDS);
const Json ReEntrySetting::FIELD_TYPES = setting_types(FIELDS);

ReEntrySetting::ReEntrySetting() : JsonSettingModel(reentry_setting_log()) { start("ReEntrySetting initialized"); }

ReEntrySetting::ReEntrySetting(DefaultsOnly) : JsonSettingModel(reentry_setting_log()) {}

// Overlays the known stored keys on a copy of the defaults, so absent fields keep their default
// and unknown keys are skipped. The finished set replaces the old one in a single step, after
// every conversion is done.
bool ReEntrySetting::load() {
  std::lock_guard io(io_mutex_);
  try {
    Json stored = reentry().get();
    Json fresh = DEFAULTS;
    for (const auto& [key, value] : stored.items()) {
      if (!FIELD_TYPES.contains(key)) continue;
      fresh[key] = convert_setting_value(reentry_setting_log(), key, value, reentry_type_of(key), DEFAULTS[key]);
    }
    replace_values(std::move(fresh));
    reentry_setting_log().debug("Re-entry settings loaded from database");
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    reentry_setting_log().error("[ReEntrySetting.load] {}", e.what());
    // A failed load does not keep the values held before it.
    reset_values();
    return false;
  }
}

bool ReEntrySetting::save() {
  std::lock_guard io(io_mutex_);
  try {
    Json values = current_values();
    // Applies the snapshot that was written, not a fresh read, so stored and applied values agree
    // even if a setter runs meanwhile. If the write reports failure, the trade state and counters
    // stay untouched.
    return finish_save(reentry_setting_log(), reentry().save(values), "Re-entry settings saved to database",
                       "Failed to save re-entry settings", [&] { apply_values(values); });
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    reentry_setting_log().error("[ReEntrySetting.save] {}", e.what());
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
    auto whole = [&](const char* name) { return setting_as<long long>(v[name], DEFAULTS[name].get<long long>()); };
    auto flag = [&](const char* name) { return setting_as<bool>(v[name], DEFAULTS[name].get<bool>()); };
    state.set_reentry_allow(flag("allow_reentry"));
    state.set_reentry_min_candles_sl(whole("min_candles_after_sl"));
    state.set_reentry_min_candles_tp(whole("min_candles_after_tp"));
    state.set_reentry_min_candles_signal(whole("min_candles_after_signal"));
    state.set_reentry_min_candles_default(whole("min_candles_default"));
    state.set_reentry_same_direction_only(flag("same_direction_only"));
    state.set_reentry_require_new_signal(flag("require_new_signal"));
    state.set_reentry_price_filter_enabled(flag("price_filter_enabled"));
    // The 5.0 repeats the default in FIELDS; change both together.
    state.set_reentry_price_filter_pct(setting_as<double>(v["price_filter_pct"], 5.0));
    state.set_reentry_max_per_day(whole("max_reentries_per_day"));
    reentry_setting_log().debug("[ReEntrySetting] Applied to trade state");
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    reentry_setting_log().error("[ReEntrySetting._apply_to_state] {}", e.what());
    // Leaves before the day roll, so counters are not reset when the rules did not reach the trade
    // state.
    return;
  }
  roll_day_counters();
}

// Can run many times a day: once the stored date equals today's, it returns without touching the
// counters.
void ReEntrySetting::roll_day_counters() const {
  try {
    // The trading day is Indian: a machine in another zone must not reset the
    // counters in the middle of it.
    std::string today = to_date_str(ist_now());
    // Without this check an empty date would match the empty text of a missing key and pass for a
    // day already reset.
    if (today.empty()) throw std::runtime_error("today's Indian date is unavailable");
    Json last = kv().get(LAST_RESET_KEY);
    std::string last_text = last.is_null() ? std::string() : py_str(last);
    if (last_text == today) return;
    bool ok = kv().set(CALL_COUNT_KEY, "0");
    // The write stands left of && so that it runs even when the previous one failed; the other way
    // round, one failure would skip the rest.
    ok = kv().set(PUT_COUNT_KEY, "0") && ok;
    // The date goes last: if an exception or a stop interrupts the counter writes, the old date
    // remains and the next call resets again.
    ok = kv().set(LAST_RESET_KEY, today) && ok;
    if (!ok) reentry_setting_log().warning("[ReEntrySetting] Daily re-entry counter reset incomplete: a write failed");
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    reentry_setting_log().warning("[ReEntrySetting] Daily re-entry counter reset failed: {}", e.what());
  }
}

Json ReEntrySetting::read_field(const SettingField& f) const {
  return setting_typed(f, convert_setting_value(reentry_setting_log(), f.name, stored_value(f.name), f.type, f.default_value));
}

// Checks everything before store_value, so a throw leaves the field as it was. Numbers given as
// text are refused here, although load accepts them.
bool ReEntrySetting::set_field(std::string_view name, const Json& value) {
  if (!FIELD_TYPES.contains(name)) return false;
  const std::string key(name);
  SettingType t = reentry_type_of(name);
  Json next;
  if (t == SettingType::Switch) {
    const auto flag = read_flag(value);
    if (!flag) throw std::invalid_argument("Invalid value for " + key + ": " + py_str(value));
    next = *flag;
  } else {
    if (!value.is_number() && !value.is_boolean()) {
      throw std::invalid_argument(key + " must be a number, got " + py_repr(value));
    }
    double x = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
    if (!std::isfinite(x)) throw std::invalid_argument(key + " must be a finite number, got " + py_str(value));
    if (t == SettingType::Whole) {
      // Converts the original JSON number rather than x, because a double cannot hold every
      // integer above 2^53. A flag has no such problem and goes through x.
      const auto w = value.is_number() ? to_whole(value) : checked_whole(x);
      if (!w) throw std::invalid_argument(key + " is too large for a whole number: " + py_str(value));
      // Negatives become 0, so -4 is stored as 0; the 0LL keeps the value an integer.
      next = *w < 0 ? 0LL : *w;
    } else {
      next = x < 0 ? 0.0 : x;
    }
  }
  store_value(key, std::move(next));
  return true;
}

}  // namespace kestrelvane
