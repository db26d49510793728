#include "settings/trading_mode_setting.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "data/state_json.h"
#include "data/trade_state_manager.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& log() {
  static const Logger l = get_logger("settings.trading_mode_setting");
  return l;
}

std::optional<TradingMode> match_mode(std::string_view text) {
  if (text == "Live") return TradingMode::LIVE;
  if (text == "Paper") return TradingMode::PAPER;
  if (text == "Backtest") return TradingMode::BACKTEST;
  return std::nullopt;
}

SettingFields fields() {
#define KESTREL_TM_FIELD(name, Type, kind, def, lo, hi, ranged, stored) \
  {#name, SettingType::kind, static_cast<Type>(def)},
  return {{"mode", SettingType::Text, "Paper"}, KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_FIELD)};
#undef KESTREL_TM_FIELD
}

template <typename Type>
Json range_json(double lo, double hi) {
  if constexpr (std::is_same_v<Type, long long>) {
    return Json::array({static_cast<long long>(lo), static_cast<long long>(hi)});
  } else {
    return Json::array({lo, hi});
  }
}

Json make_ranges() {
  Json r = Json::object();
#define KESTREL_TM_RANGE(name, Type, kind, def, lo, hi, ranged, stored) \
  if (ranged) r[#name] = range_json<Type>(lo, hi);
  KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_RANGE)
#undef KESTREL_TM_RANGE
  return r;
}

// A member's value from a stored or given value; `bound` applies the range.
template <typename Type>
Type read_member(std::string_view name, SettingType kind, const Json& value, Type def, double lo, double hi,
                 bool ranged, bool bound) {
  if constexpr (std::is_same_v<Type, bool>) {
    return read_switch_loose(value);
  } else if constexpr (std::is_same_v<Type, std::string>) {
    return value.is_null() ? def : py_str(value);
  } else {
    std::string why;
    std::optional<double> x = read_number(value, &why);
    if (!x) {
      if (!bound) throw std::invalid_argument("Invalid " + std::string(name) + " value: " + why);
      log().warning("Invalid {} value: {}", name, why);
      return def;
    }
    double v = kind == SettingType::Whole ? std::trunc(*x) : *x;
    if (ranged && bound) v = std::clamp(v, lo, hi);
    return static_cast<Type>(v);
  }
}

}  // namespace

std::string_view trading_mode_text(TradingMode mode) {
  switch (mode) {
    case TradingMode::LIVE: return "Live";
    case TradingMode::PAPER: return "Paper";
    case TradingMode::BACKTEST: return "Backtest";
  }
  return "Paper";
}

TradingMode to_trading_mode(const Json& value) {
  if (value.is_string()) {
    if (auto m = match_mode(value.get_ref<const std::string&>())) return *m;
  }
  log().warning("Unknown trading mode value: {}, defaulting to Paper", py_str(value));
  return TradingMode::PAPER;
}

const Json TradingModeSetting::DEFAULTS = setting_defaults(fields());
const Json TradingModeSetting::FIELD_TYPES = setting_types(fields());
const Json TradingModeSetting::VALIDATION_RANGES = make_ranges();

TradingModeSetting::TradingModeSetting() {
  load_at_start(
      log(), CLASS_NAME, "TradingModeSetting (database) initialized", [this] { load(); },
      [this] { _set_defaults(); });
}

TradingModeSetting::Members TradingModeSetting::members_from(const Json& values, TradingMode mode) {
  Members m;
  m.mode = mode;
#define KESTREL_TM_READ(name, Type, kind, def, lo, hi, ranged, stored)                                \
  if (auto it = values.find(#name); it != values.end()) {                                             \
    m.name = read_member<Type>(#name, SettingType::kind, *it, static_cast<Type>(def), lo, hi, ranged, \
                               true);                                                                 \
  }
  KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_READ)
#undef KESTREL_TM_READ
  return m;
}

Json TradingModeSetting::to_json(const Members& m) {
  Json d = Json::object();
  d["mode"] = std::string(trading_mode_text(m.mode));
#define KESTREL_TM_JSON(name, Type, kind, def, lo, hi, ranged, stored) d[#name] = m.name;
  KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_JSON)
#undef KESTREL_TM_JSON
  if (m.mtf_timeframes.empty()) d["mtf_timeframes"] = "1,5,15";
  return d;
}

TradingModeSetting::Members TradingModeSetting::members() const {
  std::lock_guard lock(mutex_);
  return m_;
}

bool TradingModeSetting::load() {
  std::lock_guard io(io_mutex_);
  bool ok = guarded(log(), "TradingModeSetting.load", false, [&] {
    Json stored = trading_mode().get();
    if (stored.empty()) {
      _set_defaults();
      return false;
    }
    auto it = stored.find("mode");
    Members m = members_from(stored, to_trading_mode(it != stored.end() ? *it : Json()));
    {
      std::lock_guard lock(mutex_);
      m_ = m;
    }
    log().debug("Trading mode settings loaded from database");
    apply_values(m);
    return true;
  });
  if (!ok) _set_defaults();
  return ok;
}

bool TradingModeSetting::save() {
  std::lock_guard io(io_mutex_);
  return guarded(log(), "TradingModeSetting.save", false, [&] {
    Members m = members();
    return finish_save(log(), trading_mode().save(to_json(m)), "Trading mode settings saved to database",
                       "Failed to save trading mode settings to database", [&] { apply_values(m); });
  });
}

void TradingModeSetting::_apply_to_state() {
  std::lock_guard io(io_mutex_);
  apply_values(members());
}

void TradingModeSetting::apply_values(const Members& m) const {
  guarded_void(log(), "TradingModeSetting._apply_to_state", [&] {
    TradeState& state = state_manager().get_state();
    if (!(m.mode == TradingMode::LIVE && m.allow_live_trading)) {
      double balance = m.paper_balance == 0.0 ? 100000.0 : m.paper_balance;
      state.set_account_balance(balance);
      log().info("[TradingModeSetting._apply_to_state] Paper balance applied to state: {}", format_inr(balance));
    }
    // The filter switch and the daily risk limits are left to the daily trade
    // settings: this model's copies are never stored, so pushing them would
    // put the defaults back over the limits the user set.
    log().debug("Applied trading mode settings to state");
  });
}

Json TradingModeSetting::to_dict() const {
  return guarded(log(), "TradingModeSetting.to_dict", DEFAULTS, [&] { return to_json(members()); });
}

void TradingModeSetting::from_dict(const Json& values) {
  guarded_void(log(), "TradingModeSetting.from_dict", [&] {
    if (!dict_given(log(), values)) {
      _set_defaults();
      return;
    }
    auto it = values.find("mode");
    Members m = members_from(values, to_trading_mode(it != values.end() ? *it : Json("Simulation")));
    {
      std::lock_guard lock(mutex_);
      m_ = m;
    }
    log().debug("Trading mode settings loaded from dict");
  });
}

bool TradingModeSetting::is_live() const {
  Members m = members();
  return m.mode == TradingMode::LIVE && m.allow_live_trading;
}
bool TradingModeSetting::is_sim() const { return mode() == TradingMode::PAPER; }
bool TradingModeSetting::is_backtest() const { return mode() == TradingMode::BACKTEST; }
std::string TradingModeSetting::get_mode_name() const { return std::string(trading_mode_text(mode())); }

std::vector<std::string> TradingModeSetting::get_mtf_timeframes_list() const {
  std::string text = mtf_timeframes();
  if (text.empty()) return {"1", "5", "15"};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t pos = text.find(',', start);
    if (pos == std::string::npos) pos = text.size();
    std::string_view part = trim(std::string_view(text).substr(start, pos - start));
    if (!part.empty()) out.emplace_back(part);
    start = pos + 1;
  }
  return out;
}

Json TradingModeSetting::get_risk_summary() const {
  Members m = members();
  return Json{{"max_daily_loss", m.max_daily_loss},
              {"max_trades_per_day", m.max_trades_per_day},
              {"daily_target", m.daily_target},
              {"min_confidence", m.min_confidence}};
}

void TradingModeSetting::_set_defaults() {
  std::lock_guard lock(mutex_);
  m_ = Members{};
}

void TradingModeSetting::cleanup() {
  run_cleanup(log(), CLASS_NAME, [] {});
}

std::string TradingModeSetting::to_string() const {
  return "<TradingModeSetting mode=" + std::string(trading_mode_text(mode())) + ">";
}

TradingMode TradingModeSetting::mode() const {
  std::lock_guard lock(mutex_);
  return m_.mode;
}

void TradingModeSetting::set_mode(TradingMode mode) {
  std::lock_guard lock(mutex_);
  m_.mode = mode;
}

void TradingModeSetting::set_mode(const Json& text) {
  std::string given = text.is_string() ? text.get<std::string>() : py_str(text);
  std::optional<TradingMode> m = match_mode(title_case(trim(given)));
  if (!m) {
    log().warning("[TradingModeSetting.mode.setter] Unknown value {}; defaulting to PAPER", given);
    m = TradingMode::PAPER;
  }
  set_mode(*m);
}

#define KESTREL_TM_GETSET(name, Type, kind, def, lo, hi, ranged, stored) \
  Type TradingModeSetting::name() const {                               \
    std::lock_guard lock(mutex_);                                       \
    return m_.name;                                                     \
  }                                                                     \
  void TradingModeSetting::set_##name(Type value) {                     \
    std::lock_guard lock(mutex_);                                       \
    m_.name = std::move(value);                                         \
  }
KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_GETSET)
#undef KESTREL_TM_GETSET

bool TradingModeSetting::has_attribute(std::string_view name) const { return FIELD_TYPES.contains(name); }

std::optional<Json> TradingModeSetting::get_attribute(std::string_view name) const {
  if (name == "mode") return Json(get_mode_name());
#define KESTREL_TM_BY_NAME(fname, Type, kind, def, lo, hi, ranged, stored) \
  if (name == #fname) return Json(fname());
  KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_BY_NAME)
#undef KESTREL_TM_BY_NAME
  return std::nullopt;
}

bool TradingModeSetting::set_attribute(std::string_view name, const Json& value) {
  if (name == "mode") {
    set_mode(value);
    return true;
  }
#define KESTREL_TM_SET_BY_NAME(fname, Type, kind, def, lo, hi, ranged, stored)                               \
  if (name == #fname) {                                                                                       \
    set_##fname(read_member<Type>(#fname, SettingType::kind, value, static_cast<Type>(def), lo, hi, ranged, \
                                  false));                                                                    \
    return true;                                                                                              \
  }
  KESTREL_TRADING_MODE_MEMBERS(KESTREL_TM_SET_BY_NAME)
#undef KESTREL_TM_SET_BY_NAME
  return false;
}

}  // namespace kestrelvane
