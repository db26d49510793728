#include "settings/daily_trade_setting.h"

#include <algorithm>
#include <cmath>
#include <cctype>

#include "Utils/guarded.h"
#include "data/state_json.h"
#include "data/trade_state_manager.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& log() {
  static const Logger l = get_logger("settings.daily_trade_setting");
  return l;
}

Json make_defaults() {
  Json d = Json::object();
#define KESTREL_DAILY_DEFAULT(name, Type, kind, def) d[#name] = static_cast<Type>(def);
  KESTREL_DAILY_TRADE_FIELDS(KESTREL_DAILY_DEFAULT)
#undef KESTREL_DAILY_DEFAULT
  return d;
}

Json make_types() {
  Json t = Json::object();
#define KESTREL_DAILY_TYPE(name, Type, kind, def) t[#name] = setting_type_name(SettingType::kind);
  KESTREL_DAILY_TRADE_FIELDS(KESTREL_DAILY_TYPE)
#undef KESTREL_DAILY_TYPE
  return t;
}

SettingType type_of(std::string_view name) {
#define KESTREL_DAILY_KIND(fname, Type, kind, def) \
  if (name == #fname) return SettingType::kind;
  KESTREL_DAILY_TRADE_FIELDS(KESTREL_DAILY_KIND)
#undef KESTREL_DAILY_KIND
  return SettingType::Text;
}

template <typename T>
T json_as(const Json& j, const T& fallback) {
  if constexpr (std::is_same_v<T, bool>) {
    return j.is_boolean() ? j.get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, long long>) {
    if (j.is_number_integer()) return j.get<long long>();
    if (j.is_number_float() && std::isfinite(j.get<double>())) return static_cast<long long>(j.get<double>());
    return fallback;
  } else if constexpr (std::is_same_v<T, double>) {
    return j.is_number() ? j.get<double>() : fallback;
  } else {
    return j.is_string() ? j.get<std::string>() : fallback;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Number setters: null gives the default; unreadable gives the default with
// the "Invalid <name> value" warning; then the bound.
Json number_for_setter(std::string_view name, const Json& value, bool whole) {
  const Json& def = DailyTradeSetting::DEFAULTS[std::string(name)];
  if (value.is_null()) return def;
  std::string why;
  std::optional<double> x = read_number(value, &why);
  if (!x) {
    log().warning("Invalid {} value {}: {}", name, py_str(value), why);
    return def;
  }
  double v = whole ? std::trunc(*x) : *x;
  auto at_least = [&](double lo) { v = std::max(v, lo); };
  auto clamp = [&](double lo, double hi) { v = std::clamp(v, lo, hi); };
  if (name == "lot_size" || name == "max_num_of_option" || name == "cancel_after" || name == "mtf_ema_fast" ||
      name == "mtf_ema_slow" || name == "max_trades_per_day") {
    at_least(1);
  } else if (name == "capital_reserve" || name == "daily_target") {
    at_least(0);
  } else if (name == "lower_percentage") {
    clamp(0, 100);
  } else if (name == "min_confidence") {
    clamp(0, 1);
  } else if (name == "mtf_agreement_required") {
    clamp(1, 3);
  } else if (name == "max_daily_loss") {
    if (v > 0) v = -v;
  }
  if (whole) return static_cast<long long>(v);
  return v;
}

}  // namespace

const Json DailyTradeSetting::DEFAULTS = make_defaults();
const Json DailyTradeSetting::FIELD_TYPES = make_types();

DailyTradeSetting::DailyTradeSetting() : data_(DEFAULTS) {
  try {
    load();
    log().info("DailyTradeSetting (database) initialized");
  } catch (const std::exception& e) {
    log().critical("[DailyTradeSetting.__init__] Failed: {}", e.what());
    std::lock_guard lock(mutex_);
    data_ = DEFAULTS;
  }
}

bool DailyTradeSetting::load() {
  std::lock_guard io(io_mutex_);
  bool ok = guarded(log(), "DailyTradeSetting.load", false, [&] {
    Json stored = daily_trade().get();
    Json fresh = DEFAULTS;
    for (const auto& [key, value] : stored.items()) {
      if (!FIELD_TYPES.contains(key)) {
        log().debug("Ignoring unknown key in database: {}", key);
        continue;
      }
      fresh[key] = convert_setting_value(log(), key, value, type_of(key), DEFAULTS[key]);
    }
    {
      std::lock_guard lock(mutex_);
      data_ = std::move(fresh);
    }
    log().debug("Daily trade settings loaded from database");
    return true;
  });
  if (!ok) {
    std::lock_guard lock(mutex_);
    data_ = DEFAULTS;
  }
  return ok;
}

Json DailyTradeSetting::stored_value(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(name);
  return it != data_.end() ? *it : DEFAULTS[std::string(name)];
}

bool DailyTradeSetting::save() {
  std::lock_guard io(io_mutex_);
  return guarded(log(), "DailyTradeSetting.save", false, [&] {
    Json values = Json::object();
    for (const auto& [key, def] : DEFAULTS.items()) values[key] = stored_value(key);
    Json group = Json::object();
    for (const auto& field : daily_trade().fields()) {
      if (values.contains(field.name)) group[field.name] = values[field.name];
    }
    bool ok = daily_trade().save(group);
    if (ok) {
      log().debug("Daily trade settings saved to database");
      apply_values(values);
    } else {
      log().error("Failed to save daily trade settings to database");
    }
    return ok;
  });
}

void DailyTradeSetting::_apply_to_state() {
  std::lock_guard io(io_mutex_);
  Json values = Json::object();
  for (const auto& [key, def] : DEFAULTS.items()) values[key] = stored_value(key);
  apply_values(values);
}

void DailyTradeSetting::apply_values(const Json& v) const {
  guarded_void(log(), "DailyTradeSetting._apply_to_state", [&] {
    TradeState& state = state_manager().get_state();
    state.set_capital_reserve(json_as<double>(v["capital_reserve"], 0.0));
    state.set_derivative(json_as<std::string>(v["derivative"], "NIFTY50"));
    state.set_expiry(json_as<long long>(v["week"], 0));
    state.set_lot_size(json_as<long long>(v["lot_size"], 65));
    long long call = json_as<long long>(v["call_lookback"], 0);
    long long put = json_as<long long>(v["put_lookback"], 0);
    state.set_call_lookback(call);
    state.set_put_lookback(put);
    state.set_original_call_lookback(call);
    state.set_original_put_lookback(put);
    state.set_max_num_of_option(json_as<long long>(v["max_num_of_option"], 1800));
    state.set_lower_percentage(json_as<double>(v["lower_percentage"], 0.0) / 100.0);
    state.set_cancel_after(json_as<long long>(v["cancel_after"], 5));
    state.set_sideway_zone_trade(json_as<bool>(v["sideway_zone_trade"], false));
    state.set_use_mtf_filter(json_as<bool>(v["use_mtf_filter"], false));
    state.set_max_daily_loss(json_as<double>(v["max_daily_loss"], -5000.0));
    state.set_max_trades_per_day(json_as<long long>(v["max_trades_per_day"], 10));
    state.set_daily_target(json_as<double>(v["daily_target"], 5000.0));
    state.set_min_confidence(json_as<double>(v["min_confidence"], 0.6));
    log().debug("Applied daily trade settings to trading state");
  });
}

Json DailyTradeSetting::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

Json DailyTradeSetting::to_dict() const {
  return guarded(log(), "DailyTradeSetting.to_dict", DEFAULTS, [&] { return data(); });
}

void DailyTradeSetting::from_dict(const Json& values) {
  guarded_void(log(), "DailyTradeSetting.from_dict", [&] {
    if (values.is_null()) {
      log().warning("from_dict called with no data; using defaults");
      std::lock_guard lock(mutex_);
      data_ = DEFAULTS;
      return;
    }
    if (!values.is_object()) {
      log().error("from_dict expected dict, got {}. Using defaults.", py_type_name(values));
      std::lock_guard lock(mutex_);
      data_ = DEFAULTS;
      return;
    }
    Json converted = Json::object();
    for (const auto& [key, def] : DEFAULTS.items()) {
      auto it = values.find(key);
      if (it != values.end()) converted[key] = convert_setting_value(log(), key, *it, type_of(key), def);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : converted.items()) data_[key] = value;
  });
}

Json DailyTradeSetting::get(std::string_view key, const Json& default_value) const {
  return guarded(log(), "DailyTradeSetting.get", default_value, [&] {
    if (!FIELD_TYPES.contains(key)) {
      log().warning("get() called with unknown key: {}", key);
      return default_value;
    }
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    return it != data_.end() ? *it : default_value;
  });
}

void DailyTradeSetting::cleanup() {
  log().info("[DailyTradeSetting] Starting cleanup");
  {
    std::lock_guard lock(mutex_);
    data_ = Json::object();
  }
  log().info("[DailyTradeSetting] Cleanup completed");
}

std::vector<std::string> DailyTradeSetting::get_mtf_timeframes_list() const {
  return guarded(log(), "DailyTradeSetting.get_mtf_timeframes_list", std::vector<std::string>{"1", "5", "15"}, [&] {
    std::string text = mtf_timeframes();
    if (text.empty()) return std::vector<std::string>{"1", "5", "15"};
    std::vector<std::string> out;
    for (std::string_view part : split(text, ',')) {
      std::string_view t = trim(part);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  });
}

std::string DailyTradeSetting::to_string() const { return "<DailyTradeSetting " + py_str(data()) + ">"; }

#define KESTREL_DAILY_GETTER(name, Type, kind, def)                                        \
  Type DailyTradeSetting::name() const {                                                   \
    return guarded(log(), "DailyTradeSetting." #name " getter", static_cast<Type>(def),                 \
                   [&] { return json_as<Type>(stored_value(#name), static_cast<Type>(def)); });         \
  }
KESTREL_DAILY_TRADE_FIELDS(KESTREL_DAILY_GETTER)
#undef KESTREL_DAILY_GETTER

bool DailyTradeSetting::set_field(std::string_view name, const Json& value) {
  if (!FIELD_TYPES.contains(name)) return false;
  std::string where = "DailyTradeSetting." + std::string(name) + " setter";
  guarded_void(log(), where, [&] {
    const std::string key(name);
    const Json& def = DEFAULTS[key];
    SettingType t = type_of(name);
    std::optional<Json> next;
    if (t == SettingType::Whole || t == SettingType::Decimal) {
      next = number_for_setter(name, value, t == SettingType::Whole);
    } else if (t == SettingType::Switch) {
      next = convert_setting_value(log(), name, value, SettingType::Switch, def);
    } else if (name == "mtf_timeframes") {
      std::string text = value.is_null() ? std::string() : py_str(value);
      if (text.empty()) {
        next = def;
      } else {
        next = text;
        for (std::string_view part : split(text, ',')) {
          std::string_view p = trim(part);
          if (!p.empty() && !all_digits(p)) {
            log().warning("Invalid timeframe format: {}", p);
            next.reset();
            break;
          }
        }
      }
    } else if (name == "market_open_time" || name == "market_close_time") {
      std::string text = value.is_null() ? std::string() : py_str(value);
      if (text.empty() || text.find(':') == std::string::npos) {
        next = def;
      } else {
        auto parts = split(text, ':');
        if (parts.size() == 2 && all_digits(parts[0]) && all_digits(parts[1])) {
          next = text;
        } else {
          log().warning("Invalid time format: {}", text);
        }
      }
    } else {
      next = value.is_null() ? def : Json(py_str(value));
    }
    if (!next) return;
    std::lock_guard lock(mutex_);
    data_[key] = std::move(*next);
  });
  return true;
}

bool DailyTradeSetting::has_attribute(std::string_view name) const { return FIELD_TYPES.contains(name); }

std::optional<Json> DailyTradeSetting::get_attribute(std::string_view name) const {
#define KESTREL_DAILY_BY_NAME(fname, Type, kind, def) \
  if (name == #fname) return Json(fname());
  KESTREL_DAILY_TRADE_FIELDS(KESTREL_DAILY_BY_NAME)
#undef KESTREL_DAILY_BY_NAME
  return std::nullopt;
}

bool DailyTradeSetting::set_attribute(std::string_view name, const Json& value) { return set_field(name, value); }

}  // namespace kestrelvane
