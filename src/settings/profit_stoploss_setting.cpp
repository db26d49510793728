/*
 * Keeps the take-profit, stop-loss and trailing values within fixed ranges, stores them as one
 * database group and copies them onto the shared trade state. Values from storage or a dict pass
 * through convert, single edits through setter_value; both end in bounded, so the same limits hold
 * whichever way a number arrives. They differ on unreadable input: convert falls back to the
 * default, while an edit of a number is refused. Saving takes one snapshot under io_mutex_, writes
 * it, and applies that same snapshot only if the write succeeded.
 */
#include "settings/profit_stoploss_setting.h"

#include <algorithm>
#include <cmath>

#include "Utils/guarded.h"
#include "Utils/text.h"
#include "data/state_json.h"
#include "data/trade_state_manager.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& profit_stoploss_setting_log() {
  static const Logger l = get_logger("settings.profit_stoploss_setting");
  return l;
}

bool valid_profit_type(std::string_view t) {
  return t == ProfitStoplossSetting::STOP || t == ProfitStoplossSetting::TRAILING ||
         t == ProfitStoplossSetting::FIXED;
}

// Drops the sign of a stop-loss before clamping, so -7 becomes 7 and -80 becomes 80, then 50.
// Clamping first would turn every negative stop-loss into the minimum 0.1.
// trailing_sl_at_activation keeps its sign, since its range starts at -50. Call it for decimal
// fields only: VALIDATION_RANGES has no entry for profit_type.
double bounded(std::string_view name, double x) {
  if (name == "stoploss_percentage") x = std::fabs(x);
  const Json& r = ProfitStoplossSetting::VALIDATION_RANGES[std::string(name)];
  return std::clamp(x, r[0].get<double>(), r[1].get<double>());
}

// Conversion of a stored or given value (load, from_dict).
Json convert(std::string_view name, const Json& value) {
  const Json& def = ProfitStoplossSetting::DEFAULTS[std::string(name)];
  if (value.is_null()) return def;
  if (name == "profit_type") {
    std::string t = py_str(value);
    if (valid_profit_type(t)) return t;
    profit_stoploss_setting_log().warning("Invalid profit_type '{}', using default", t);
    return def;
  }
  Json source = value;
  if (value.is_string()) {
    std::string_view t = trim(value.get_ref<const std::string&>());
    // Blank text counts as a missing value and gives the default without a warning, unlike text
    // that fails to parse.
    if (t.empty()) return def;
    source = std::string(t);
  } else if (!value.is_number()) {
    // A boolean or a container is turned into text first, so read_number parses that text instead
    // of counting a flag as a number.
    source = py_str(value);
  }
  std::string why;
  std::optional<double> x = read_number(source, &why);
  if (!x) {
    profit_stoploss_setting_log().warning("Failed to convert {}={} to float: {}", name, py_str(value), why);
    return def;
  }
  return bounded(name, *x);
}

}  // namespace

const SettingFields ProfitStoplossSetting::FIELDS = {
    {"profit_type", SettingType::Text, "STOP"},
    {"tp_percentage", SettingType::Decimal, 15.0, {{0.1, 100.0}}},
    {"stoploss_percentage", SettingType::Decimal, 7.0, {{0.1, 50.0}}},
    {"trailing_activation_pct", SettingType::Decimal, 10.0, {{0.1, 100.0}}},
    {"trailing_sl_at_activation", SettingType::Decimal, 5.0, {{-50.0, 100.0}}},
    {"trailing_first_profit", SettingType::Decimal, 3.0, {{0.1, 50.0}}},
    {"max_profit", SettingType::Decimal, 30.0, {{0.1, 200.0}}},
    {"profit_step", SettingType::Decimal, 2.0, {{0.1, 20.0}}},
    {"loss_step", SettingType::Decimal, 2.0, {{0.1, 20.0}}},
};
// These three tables are built from FIELDS during static initialisation, which runs in order of
// definition within a source file, so they must stay below it.
const Json ProfitStoplossSetting::DEFAULTS = setting_defaults(FIELDS);
const Json ProfitStoplossSetting::FIELD_TYPES = setting_types(FIELDS);
const Json ProfitStoplossSetting::VALIDATION_RANGES = setting_ranges(FIELDS);

ProfitStoplossSetting::ProfitStoplossSetting() : JsonSettingModel(profit_stoploss_setting_log()) {
  start("ProfitStoplossSetting (database) initialized");
}

// Starts from the defaults and walks their keys, not the stored ones: a missing field gets its
// default and an unknown stored key is dropped. A stored stop-loss of "-80" is loaded as 50.
bool ProfitStoplossSetting::load() {
  return load_values("Profit/stoploss settings loaded from database", [&] {
    Json stored = profit_stoploss().get();
    Json fresh = DEFAULTS;
    if (!stored.empty()) {
      for (const auto& [key, def] : DEFAULTS.items()) {
        auto it = stored.find(key);
        fresh[key] = it != stored.end() ? convert(key, *it) : def;
      }
    }
    return fresh;
  });
}

// Holds io_mutex_ from the snapshot to the apply, so a concurrent save or _apply_to_state cannot
// put older values on the trade state in between. An edit made after the snapshot is neither
// written nor applied by this call.
bool ProfitStoplossSetting::save(StateApply apply) {
  std::lock_guard io(io_mutex_);
  return guarded(profit_stoploss_setting_log(), "ProfitStoplossSetting.save", false, [&] {
    Json values = current_values();
    return finish_save(profit_stoploss_setting_log(), profit_stoploss().save(values), "Profit/stoploss settings saved to database",
                       "Failed to save profit/stoploss settings to database", [&] {
                         // Calls apply_values rather than _apply_to_state, because that one takes
                         // io_mutex_, which is already held here.
                         if (apply == StateApply::Now) apply_values(values);
                       });
  });
}

void ProfitStoplossSetting::_apply_to_state() {
  std::lock_guard io(io_mutex_);
  apply_values(current_values());
}

// Takes no lock itself; both callers hold io_mutex_. The values must contain all nine fields, as
// each is read by name with no fallback.
void ProfitStoplossSetting::apply_values(const Json& v) const {
  guarded_void(profit_stoploss_setting_log(), "ProfitStoplossSetting._apply_to_state", [&] {
    TradeState& state = state_manager().get_state();
    state.set_tp_percentage(v["tp_percentage"].get<double>());
    state.set_stoploss_percentage(v["stoploss_percentage"].get<double>());
    state.set_trailing_activation_pct(v["trailing_activation_pct"].get<double>());
    state.set_trailing_sl_at_activation(v["trailing_sl_at_activation"].get<double>());
    state.set_trailing_first_profit(v["trailing_first_profit"].get<double>());
    state.set_max_profit(v["max_profit"].get<double>());
    state.set_profit_step(v["profit_step"].get<double>());
    state.set_loss_step(v["loss_step"].get<double>());
    state.set_take_profit_type(v["profit_type"].get<std::string>());
    // The original_* pair receives the same two percentages, so each apply resets it together with
    // the current ones.
    state.set_original_profit_per(v["tp_percentage"].get<double>());
    state.set_original_stoploss_per(v["stoploss_percentage"].get<double>());
    profit_stoploss_setting_log().debug("Applied profit/stoploss settings to trading state");
  });
}

Json ProfitStoplossSetting::to_dict() const { return values_or_defaults(); }

void ProfitStoplossSetting::from_dict(const Json& values) {
  // The third argument is ignored on purpose of the rule in convert: an unreadable entry becomes
  // the default and does not keep the current value, as it would through set_field.
  merge_dict(values, [](const std::string& key, const Json& value, const Json&) { return convert(key, value); });
}

Json ProfitStoplossSetting::get(std::string_view key, const Json& default_value) const {
  return known_value(key, default_value);
}

void ProfitStoplossSetting::cleanup() { clear_values(); }

std::string ProfitStoplossSetting::to_string() const { return "<ProfitStoplossSetting " + py_str(data()) + ">"; }

// Reads leniently and never changes what is stored. Decimals are not clamped again here, since
// load, from_dict and the setters bound them before storing; only the sign of the stop-loss is
// removed once more.
Json ProfitStoplossSetting::read_field(const SettingField& f) const {
  const std::string where = "ProfitStoplossSetting." + f.name + " getter";
  if (f.name == "profit_type") {
    return guarded(profit_stoploss_setting_log(), where, Json(STOP), [&] {
      Json v = stored_value("profit_type");
      return v.is_string() && valid_profit_type(v.get_ref<const std::string&>()) ? v : Json(STOP);
    });
  }
  return guarded(profit_stoploss_setting_log(), where, f.default_value, [&] {
    Json v = stored_value(f.name);
    std::optional<double> x = v.is_number() ? std::optional<double>(v.get<double>()) : read_number(v);
    if (!x) return f.default_value;
    return Json(f.name == "stoploss_percentage" ? std::fabs(*x) : *x);
  });
}

bool ProfitStoplossSetting::set_field(std::string_view name, const Json& value) {
  if (!FIELD_TYPES.contains(name)) return false;
  const std::string key(name);
  // An exit level that cannot be read keeps the one in force: falling back
  // to the default could widen the stop.
  if (value.is_null() || value.is_array() || value.is_object()) {
    profit_stoploss_setting_log().warning("Invalid {} value {}: no usable value", name, py_str(value));
    return false;
  }
  return guarded(profit_stoploss_setting_log(), "ProfitStoplossSetting." + key + " setter", false, [&] {
    // Nothing is stored until setter_value has produced a result. A tp_percentage of 250 is stored
    // as 100 and returns true, while "abc" returns false and leaves the field alone.
    std::optional<Json> next = setter_value(name, value);
    if (!next) return false;
    store_value(key, std::move(*next));
    return true;
  });
}

// Repeats set_field's checks because restore_refusal calls it directly and compares the result
// with the input. An unknown style yields the default, but an unreadable number yields nothing.
std::optional<Json> ProfitStoplossSetting::setter_value(std::string_view name, const Json& value) {
  if (!FIELD_TYPES.contains(name) || value.is_null() || value.is_array() || value.is_object()) return std::nullopt;
  if (name == "profit_type") {
    std::string t = py_str(value);
    if (valid_profit_type(t)) return Json(t);
    profit_stoploss_setting_log().warning("Invalid profit_type value {}, using default", t);
    return DEFAULTS[std::string(name)];
  }
  std::string why;
  std::optional<double> x = read_number(value, &why);
  if (!x) {
    profit_stoploss_setting_log().warning("Invalid {} value {}: {}", name, py_str(value), why);
    return std::nullopt;
  }
  return Json(bounded(name, *x));
}

}  // namespace kestrelvane
