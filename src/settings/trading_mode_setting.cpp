/*
 * Keeps the trading mode and its companion settings as one JSON map and moves it between the
 * database group, callers' maps and the trade state. Whole maps, from load or from_dict, go
 * through values_from, which starts from the defaults and holds numbers to their ranges; single
 * writes through set_field are converted but not bounded. load and save work on a local copy of
 * the map under io_mutex_ and hand that same copy to apply_values, which sets the account balance
 * unless trading counts as live. A mode that cannot be recognised becomes PAPER on each of these
 * paths.
 */
#include "settings/trading_mode_setting.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Utils/guarded.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "data/state_json.h"
#include "data/trade_state_manager.h"
#include "db/settings_crud.h"
#include "settings/risk_limits.h"

namespace kestrelvane {

namespace {

const Logger& trading_mode_setting_log() {
  static const Logger l = get_logger("settings.trading_mode_setting");
  return l;
}

// Matching is exact and case-sensitive. set_mode(const Json&) trims and title-cases first, so it
// takes " LIVE ", while a stored or given map holding "LIVE" ends up as PAPER.
std::optional<TradingMode> match_mode(std::string_view text) {
  if (text == "Live") return TradingMode::LIVE;
  if (text == "Paper") return TradingMode::PAPER;
  if (text == "Backtest") return TradingMode::BACKTEST;
  return std::nullopt;
}

// The mode a stored text names, PAPER for any other value.
TradingMode mode_of(const Json& text) {
  // Falls back without a log line, unlike to_trading_mode, because the mode getter comes through
  // here on each read.
  if (text.is_string()) {
    if (auto m = match_mode(text.get_ref<const std::string&>())) return *m;
  }
  return TradingMode::PAPER;
}

// A member's value from a stored or given value; `bound` applies the range
// and turns an unreadable number into the default (with a warning) instead of
// an exception.
Json read_member(const SettingField& f, const Json& value, bool bound) {
  switch (f.type) {
    case SettingType::Switch: {
      if (value.is_null()) return f.default_value;
      // The test is on the optional, not on the flag inside it, so a readable false is kept
      // instead of being replaced by the default.
      if (const auto flag = read_flag(value)) return *flag;
      const std::string why = "Invalid value for " + f.name + ": " + py_str(value);
      if (!bound) throw std::invalid_argument(why);
      trading_mode_setting_log().warning("{}", why);
      return f.default_value;
    }
    // Text is not refused whatever its kind: a number given for mtf_timeframes is kept as its text
    // form.
    case SettingType::Text:
      return value.is_null() ? f.default_value : Json(py_str(value));
    case SettingType::Whole:
    case SettingType::Decimal:
      break;
  }
  std::string why;
  std::optional<double> x = read_number(value, &why);
  if (!x) {
    if (!bound) throw std::invalid_argument("Invalid " + f.name + " value: " + why);
    trading_mode_setting_log().warning("Invalid {} value: {}", f.name, why);
    return f.default_value;
  }
  // The fraction is cut before the range is applied. For delay_ms, "750.9" gives 750; 75000 gives
  // 60000 when bounded and stays 75000 when it comes from set_field.
  double v = f.type == SettingType::Whole ? std::trunc(*x) : *x;
  if (f.range && bound) v = std::clamp(v, f.range->first, f.range->second);
  if (f.type != SettingType::Whole) return v;
  // A double outside the range of long long must not be cast directly, since that is undefined
  // behaviour. An unbounded 1e30 therefore gets no whole number here and reaches the exception
  // below.
  if (const auto w = checked_whole(v)) return *w;
  if (!bound) throw std::invalid_argument("Invalid " + f.name + " value: too large for a whole number");
  trading_mode_setting_log().warning("Invalid {} value: too large for a whole number", f.name);
  return f.default_value;
}

// The value under `key`, null when the map lacks it.
Json value_at(const Json& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? Json() : *it;
}

// Both conditions must hold, and the switch must be a real JSON boolean: mode "Live" with
// allow_live_trading missing, or given as the text "true", is not live.
bool live_in(const Json& values) {
  return mode_of(value_at(values, "mode")) == TradingMode::LIVE &&
         setting_as<bool>(value_at(values, "allow_live_trading"), false);
}

}  // namespace

std::string_view trading_mode_text(TradingMode mode) {
  switch (mode) {
    case TradingMode::LIVE: return "Live";
    case TradingMode::PAPER: return "Paper";
    case TradingMode::BACKTEST: return "Backtest";
  }
  // Reached only by an enum value outside the three named ones, such as one made by a cast.
  return "Paper";
}

TradingMode to_trading_mode(const Json& value) {
  if (value.is_string()) {
    if (auto m = match_mode(value.get_ref<const std::string&>())) return *m;
  }
  trading_mode_setting_log().warning("Unknown trading mode value: {}, defaulting to Paper", py_str(value));
  return TradingMode::PAPER;
}

// The maps below and the loop in values_from are driven by these rows, so a new member starts
// here. The names are also looked up as literals elsewhere: get_risk_summary dereferences its
// lookups unchecked, so renaming a row means changing those uses too.
const SettingFields TradingModeSetting::FIELDS = {
    {"mode", SettingType::Text, "Paper"},
    {"paper_balance", SettingType::Decimal, 100000.0, {{0, 10000000}}},
    {"allow_live_trading", SettingType::Switch, false},
    {"confirm_live_trades", SettingType::Switch, true},
    {"simulate_slippage", SettingType::Switch, true},
    {"slippage_percent", SettingType::Decimal, 0.05, {{0, 100}}},
    {"simulate_delay", SettingType::Switch, true},
    {"delay_ms", SettingType::Whole, 500, {{0, 60000}}},
    // Kept in memory only: the daily trade settings own what is stored.
    {"use_mtf_filter", SettingType::Switch, false},
    {"mtf_timeframes", SettingType::Text, "1,5,15"},
    {"mtf_ema_fast", SettingType::Whole, 9, {{1, 50}}},
    {"mtf_ema_slow", SettingType::Whole, 21, {{5, 200}}},
    {"mtf_agreement_required", SettingType::Whole, 2, {{1, 3}}},
    {"max_daily_loss", SettingType::Decimal, -5000.0, {{LOSS_LIMIT_FLOOR, LOSS_LIMIT_CEILING}}},
    {"max_trades_per_day", SettingType::Whole, 10,
     {{static_cast<double>(TRADE_LIMIT_FLOOR), static_cast<double>(TRADE_LIMIT_CEILING)}}},
    {"daily_target", SettingType::Decimal, 5000.0, {{0, 10000000}}},
    {"min_confidence", SettingType::Decimal, 0.6, {{0, 1}}},
};
// These three must stay below FIELDS: initialisation within one source file runs in order of
// definition, and each of them reads the finished table.
const Json TradingModeSetting::DEFAULTS = setting_defaults(FIELDS);
const Json TradingModeSetting::FIELD_TYPES = setting_types(FIELDS);
const Json TradingModeSetting::VALIDATION_RANGES = setting_ranges(FIELDS);

TradingModeSetting::TradingModeSetting() : JsonSettingModel(trading_mode_setting_log()) {
  start("TradingModeSetting (database) initialized");
}

// The mode is a separate argument because callers treat a missing one differently. Keys in the map
// that have no row are ignored, and rows the map lacks keep their defaults: {"delay_ms": 90000}
// gives delay_ms 60000 and defaults for the rest.
Json TradingModeSetting::values_from(const Json& given, TradingMode mode) {
  Json values = DEFAULTS;
  values["mode"] = std::string(trading_mode_text(mode));
  for (const SettingField& f : FIELDS) {
    // Without this skip the Text branch of read_member would overwrite the checked mode with the
    // raw text from the map.
    if (f.name == "mode") continue;
    if (auto it = given.find(f.name); it != given.end()) values[f.name] = read_member(f, *it, true);
  }
  return values;
}

bool TradingModeSetting::load() {
  std::lock_guard io(io_mutex_);
  bool ok = guarded(trading_mode_setting_log(), "TradingModeSetting.load", false, [&] {
    Json stored = trading_mode().get();
    // An empty group counts as a failed load: the members go to their defaults, the trade state is
    // left untouched and the caller sees false.
    if (stored.empty()) {
      _set_defaults();
      return false;
    }
    auto it = stored.find("mode");
    Json values = values_from(stored, to_trading_mode(it != stored.end() ? *it : Json()));
    replace_values(values);
    trading_mode_setting_log().debug("Trading mode settings loaded from database");
    // io_mutex_ is already held, so apply_values is called directly; _apply_to_state would lock it
    // a second time. Passing the local map means a setter running meanwhile cannot change what is
    // applied.
    apply_values(values);
    return true;
  });
  // Also covers an exception inside the guarded block, which comes back as false before any
  // defaults were set.
  if (!ok) _set_defaults();
  return ok;
}

bool TradingModeSetting::save(StateApply apply) {
  std::lock_guard io(io_mutex_);
  return guarded(trading_mode_setting_log(), "TradingModeSetting.save", false, [&] {
    Json values = to_dict();
    return finish_save(trading_mode_setting_log(), trading_mode().save(values), "Trading mode settings saved to database",
                       "Failed to save trading mode settings to database", [&] {
                         // With StateApply::Later nothing reaches the trade state here. The later
                         // _apply_to_state() reads the members afresh, so it also carries setter
                         // calls made since the save.
                         if (apply == StateApply::Now) apply_values(values);
                       });
  });
}

void TradingModeSetting::_apply_to_state() {
  std::lock_guard io(io_mutex_);
  apply_values(data());
}

void TradingModeSetting::apply_values(const Json& values) const {
  guarded_void(trading_mode_setting_log(), "TradingModeSetting._apply_to_state", [&] {
    TradeState& state = state_manager().get_state();
    // Backtest, and Live with its switch off, count as not live and get the paper balance too.
    // When live, the account balance on the state is left as it is.
    if (!live_in(values)) {
      const double paper = setting_as<double>(value_at(values, "paper_balance"), 100000.0);
      // Zero is inside the allowed range but is read as "not set": 250000 is applied as 250000, 0
      // as 100000.
      double balance = paper == 0.0 ? 100000.0 : paper;
      state.set_account_balance(balance);
      trading_mode_setting_log().info("[TradingModeSetting._apply_to_state] Paper balance applied to state: {}", format_inr(balance));
    }
    // The filter switch and the daily risk limits are left to the daily trade
    // settings: this model's copies are never stored, so pushing them would
    // put the defaults back over the limits the user set.
    trading_mode_setting_log().debug("Applied trading mode settings to state");
  });
}

Json TradingModeSetting::to_dict() const {
  return guarded(trading_mode_setting_log(), "TradingModeSetting.to_dict", DEFAULTS, [&] {
    Json d = data();
    // Only the returned copy is filled in; the member stays empty, and get_mtf_timeframes_list
    // makes the same substitution for itself.
    if (setting_as<std::string>(d["mtf_timeframes"], "").empty()) d["mtf_timeframes"] = "1,5,15";
    return d;
  });
}

void TradingModeSetting::from_dict(const Json& values) {
  guarded_void(trading_mode_setting_log(), "TradingModeSetting.from_dict", [&] {
    if (!dict_given(trading_mode_setting_log(), values)) {
      _set_defaults();
      return;
    }
    auto it = values.find("mode");
    // The whole map is replaced, so members missing from the input return to their defaults
    // instead of keeping their current values. "Simulation" matches no mode, so an absent mode
    // gives PAPER together with the warning.
    replace_values(values_from(values, to_trading_mode(it != values.end() ? *it : Json("Simulation"))));
    trading_mode_setting_log().debug("Trading mode settings loaded from dict");
  });
}

bool TradingModeSetting::is_live() const {
  return live_in(data());
}
// Not the opposite of is_live: with mode LIVE and allow_live_trading off, is_live, is_sim and
// is_backtest are all false.
bool TradingModeSetting::is_sim() const { return mode() == TradingMode::PAPER; }
bool TradingModeSetting::is_backtest() const { return mode() == TradingMode::BACKTEST; }
std::string TradingModeSetting::get_mode_name() const { return std::string(trading_mode_text(mode())); }

std::vector<std::string> TradingModeSetting::get_mtf_timeframes_list() const {
  std::string text = mtf_timeframes();
  if (text.empty()) return {"1", "5", "15"};
  std::vector<std::string> out;
  std::size_t start = 0;
  // Setting start to pos + 1 after the last part moves it past size() and ends the loop. Blank
  // parts are dropped: "1, 5,,15" gives "1", "5", "15", and a text of commas alone gives an empty
  // list.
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
  const Json d = data();
  Json summary = Json::object();
  for (const char* key : {"max_daily_loss", "max_trades_per_day", "daily_target", "min_confidence"}) {
    summary[key] = setting_typed(*find_setting_field(FIELDS, key), value_at(d, key));
  }
  return summary;
}

void TradingModeSetting::_set_defaults() { reset_values(); }

void TradingModeSetting::cleanup() {
  run_cleanup(trading_mode_setting_log(), CLASS_NAME, [] {});
}

std::string TradingModeSetting::to_string() const {
  return "<TradingModeSetting mode=" + std::string(trading_mode_text(mode())) + ">";
}

TradingMode TradingModeSetting::mode() const { return mode_of(stored_value("mode")); }

void TradingModeSetting::set_mode(TradingMode mode) { store_value("mode", std::string(trading_mode_text(mode))); }

void TradingModeSetting::set_mode(const Json& text) {
  std::string given = text.is_string() ? text.get<std::string>() : py_str(text);
  // " LIVE " is trimmed and title-cased to "Live" and matches; "Live trading" does not and gives
  // PAPER. The warning shows the text as it was given.
  std::optional<TradingMode> m = match_mode(title_case(trim(given)));
  if (!m) {
    trading_mode_setting_log().warning("[TradingModeSetting.mode.setter] Unknown value {}; defaulting to PAPER", given);
    m = TradingMode::PAPER;
  }
  set_mode(*m);
}

Json TradingModeSetting::read_field(const SettingField& f) const {
  if (f.name == "mode") return get_mode_name();
  return setting_typed(f, stored_value(f.name));
}

bool TradingModeSetting::set_field(std::string_view name, const Json& value) {
  if (name == "mode") {
    set_mode(value);
    return true;
  }
  const SettingField* f = find_setting_field(FIELDS, name);
  if (f == nullptr) return false;
  // read_member runs first, so when it throws for an unreadable value the member keeps what it
  // had. An unknown mode, in contrast, does not throw but switches to PAPER.
  store_value(f->name, read_member(*f, value, false));
  return true;
}

}  // namespace kestrelvane
