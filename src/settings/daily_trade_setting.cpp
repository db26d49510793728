/*
 * Holds the day's trade settings as one JSON group, described by a single field table, and moves
 * them between the database, memory and the shared trade state. Loading converts the stored rows
 * over the defaults, swaps the result in whole and puts the risk limits on the state at once; the
 * remaining fields reach the state through a save that asks for it or an explicit apply. A limit
 * that cannot be used closes trading instead of turning into a default. Setters are stricter: they
 * refuse a bad value and keep the old one. Load, save and apply share one I/O mutex, so they do
 * not interleave.
 */
#include "settings/daily_trade_setting.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <limits>

#include "Utils/OptionUtils.h"
#include "Utils/guarded.h"
#include "Utils/json_read.h"
#include "Utils/text.h"
#include "data/state_json.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/settings_crud.h"
#include "settings/risk_limits.h"

namespace kestrelvane {

namespace {

// Created on the first call, so it is ready even for code that runs during static initialization.
const Logger& daily_trade_setting_log() {
  static const Logger l = get_logger("settings.daily_trade_setting");
  return l;
}

// An open upper end for a range: clamping against it leaves large values alone.
constexpr double NO_MAX = std::numeric_limits<double>::infinity();
// The flat setting of the same name refuses a larger target too.
constexpr double DAILY_TARGET_CEILING = 10000000.0;

SettingType type_of(std::string_view name) {
  return setting_type_of(DailyTradeSetting::FIELD_TYPES, name, SettingType::Text);
}

// A stored or given limit that cannot be read (null, text, a list, NaN, ±inf)
// or held never becomes the looser default: the loss limit becomes NaN and the
// trade limit 0, which the risk gate refuses to trade on; the capital reserve
// holds back everything. Nothing for the other fields, and for a usable value.
std::optional<Json> closed_limit(const std::string& name, const Json& value) {
  const bool loss = name == "max_daily_loss", trades = name == "max_trades_per_day";
  if (!loss && !trades && name != "capital_reserve") return std::nullopt;
  const std::optional<double> x = read_number(value);
  // A readable loss limit is usable at any size, but the other two must also fit a whole number. A
  // trade limit of 1e30 reads as a number yet fails here and is closed to 0.
  if (x && (loss || checked_whole(*x))) return std::nullopt;
  // A negative reserve that fits a whole number, such as -200, has already left above as usable;
  // one like -1e30 gets here and becomes 0.
  if (x && !trades && *x < 0) return 0LL;  // any negative reserve is no reserve
  Json closed;
  if (loss) {
    closed = std::numeric_limits<double>::quiet_NaN();
    daily_trade_setting_log().error("Unusable max_daily_loss value {}: trading stays blocked until a usable limit is saved", py_repr(value));
  } else if (trades) {
    closed = 0LL;
    daily_trade_setting_log().error("Unusable max_trades_per_day value {}: trading stays blocked until a usable limit is saved",
                py_repr(value));
  } else {
    // The largest whole number exceeds any real balance, so nothing is left to trade with.
    closed = std::numeric_limits<long long>::max();
    daily_trade_setting_log().error("Unusable capital_reserve value {}: the whole balance is held back until a usable reserve is saved",
                py_repr(value));
  }
  return closed;
}

// The value stored under `name`, converted as load and from_dict convert.
Json convert(const std::string& name, const Json& value, const Json& def) {
  // The limits are checked first because the general conversion is handed the default, and for a
  // limit that default would be looser than a block.
  if (auto closed = closed_limit(name, value)) return *closed;
  return convert_setting_value(daily_trade_setting_log(), name, value, type_of(name), def);
}

// Keeps empty parts: "1,,5" gives "1", "" and "5", and an empty text gives one empty part. The
// views point into the text passed in, which must outlive them.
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

// Number setters: a number or the text of one, finite; a whole number cut
// toward zero; then the field's bound. Anything else (null, "", a list, NaN,
// ±inf, a value outside what the field accepts or a long long holds) is
// refused with the "Invalid <name> value" warning: nothing.
std::optional<Json> number_for_setter(const SettingField& f, const Json& value) {
  // Stays as the reason when the value is null, since read_number is not called then; otherwise
  // read_number can replace it.
  std::string why = "no value";
  const std::optional<double> x = value.is_null() ? std::nullopt : read_number(value, &why);
  const auto refuse = [&](const std::string& reason) {
    daily_trade_setting_log().warning("Invalid {} value {}: {}", f.name, py_str(value), reason);
    return std::nullopt;
  };
  if (!x) return refuse(why);
  const bool whole = f.type == SettingType::Whole;
  // Cut, not rounded: 5.9 becomes 5 and -5.9 becomes -5.
  double v = whole ? std::trunc(*x) : *x;
  // A loss limit is a loss whichever sign it was given with.
  if (f.name == "max_daily_loss" && v > 0) v = -v;
  // A range corrects quietly while the accepted span refuses, and the range goes first. A
  // daily_target of -50 is raised to 0 and accepted; 20000000 passes the open-ended range and is
  // then refused. An mtf_agreement_required of 7 becomes 3.
  if (f.range) v = std::clamp(v, f.range->first, f.range->second);
  if (f.accepted && !(v >= f.accepted->first && v <= f.accepted->second))
    return refuse(fmt::format("outside {} to {}", py_str(Json(f.accepted->first)), py_str(Json(f.accepted->second))));
  if (!whole) return Json(v);
  // An open-ended range lets 1e30 through, so the fit into a long long is checked last.
  if (const auto w = checked_whole(v)) return Json(*w);
  return refuse("too large for a whole number");
}

// The three limits the risk manager reads from the trade state. A failed
// load leaves every field at its default, which must not reach the gate.
void apply_limits(const Json& values, bool loaded) {
  TradeState& state = state_manager().get_state();
  // After a failed load the values are plain defaults that nobody saved, so NaN and 0 go to the
  // gate in their place and block trading. The daily target below is set from the values either
  // way.
  state.set_max_daily_loss(loaded ? setting_as<double>(values["max_daily_loss"], -5000.0)
                                  : std::numeric_limits<double>::quiet_NaN());
  state.set_max_trades_per_day(loaded ? setting_as<long long>(values["max_trades_per_day"], 10) : 0);
  state.set_daily_target(setting_as<double>(values["daily_target"], 5000.0));
}

}  // namespace

// Each row gives name, type and default, then optionally the range a setter clamps to and the span
// outside which it refuses. The loss limit has no range, so a value outside its span is refused
// and not moved to the nearest bound.
const SettingFields DailyTradeSetting::FIELDS = {
    {"exchange", SettingType::Text, "NSE"},
    {"week", SettingType::Whole, 0},
    {"derivative", SettingType::Text, "NIFTY50"},
    {"lot_size", SettingType::Whole, default_lot_size(), {{1, NO_MAX}}},
    {"call_lookback", SettingType::Whole, 0},
    {"put_lookback", SettingType::Whole, 0},
    {"max_num_of_option", SettingType::Whole, 1800, {{1, NO_MAX}}},
    {"lower_percentage", SettingType::Decimal, 0.0, {{0, 100}}},
    {"cancel_after", SettingType::Whole, 5, {{1, NO_MAX}}},
    {"capital_reserve", SettingType::Whole, 0, {{0, NO_MAX}}},
    {"sideway_zone_trade", SettingType::Switch, false},
    {"use_mtf_filter", SettingType::Switch, false},
    {"mtf_timeframes", SettingType::Text, "1,5,15"},
    {"mtf_ema_fast", SettingType::Whole, 9, {{1, NO_MAX}}},
    {"mtf_ema_slow", SettingType::Whole, 21, {{1, NO_MAX}}},
    {"mtf_agreement_required", SettingType::Whole, 2, {{1, 3}}},
    {"max_daily_loss", SettingType::Decimal, -5000.0, std::nullopt, {{LOSS_LIMIT_FLOOR, LOSS_LIMIT_CEILING}}},
    {"max_trades_per_day", SettingType::Whole, 10, {{1, NO_MAX}},
     {{static_cast<double>(TRADE_LIMIT_FLOOR), static_cast<double>(TRADE_LIMIT_CEILING)}}},
    {"daily_target", SettingType::Decimal, 5000.0, {{0, NO_MAX}}, {{0, DAILY_TARGET_CEILING}}},
    {"min_confidence", SettingType::Decimal, 0.6, {{0, 1}}},
    {"market_open_time", SettingType::Text, "09:15"},
    {"market_close_time", SettingType::Text, "15:30"},
};
// Both tables are derived from FIELDS during static initialization, which runs in order of
// definition within a source file, so they must stay below it.
const Json DailyTradeSetting::DEFAULTS = setting_defaults(FIELDS);
const Json DailyTradeSetting::FIELD_TYPES = setting_types(FIELDS);

DailyTradeSetting::DailyTradeSetting() : JsonSettingModel(daily_trade_setting_log()) {
  start("DailyTradeSetting (database) initialized");
}

bool DailyTradeSetting::load() {
  // Held through the read, the swap and the limits, so a save cannot slip in between and leave the
  // state with older limits than the stored ones.
  std::lock_guard io(io_mutex_);
  bool ok = guarded(daily_trade_setting_log(), "DailyTradeSetting.load", false, [&] {
    // The group's reader gives defaults for rows it cannot read; the limits
    // must come from rows that were read, so an unreadable table is a failure.
    get_db()->execute("SELECT key FROM app_kv WHERE key IN (?, ?)",
                      {Json("daily_trade:max_daily_loss"), Json("daily_trade:max_trades_per_day")});
    Json stored = daily_trade().get();
    // Starting from the defaults means a key with no stored value keeps its default, and a key
    // unknown to the table is dropped.
    Json fresh = DEFAULTS;
    for (const auto& [key, value] : stored.items()) {
      if (!FIELD_TYPES.contains(key)) {
        daily_trade_setting_log().debug("Ignoring unknown key in database: {}", key);
        continue;
      }
      fresh[key] = convert(key, value, DEFAULTS[key]);
    }
    // The swap comes after the last conversion, so an error halfway does not leave a mix of old
    // and new values.
    replace_values(std::move(fresh));
    daily_trade_setting_log().debug("Daily trade settings loaded from database");
    return true;
  });
  // A failed load does not keep the earlier values: the fields return to their defaults, and the
  // limits call below is told of the failure so that it blocks trading.
  if (!ok) reset_values();
  // The gate enforces what is stored from the first load on, not the trade
  // state's defaults; an unreadable group closes it.
  guarded_void(daily_trade_setting_log(), "DailyTradeSetting._apply_limits", [&] { apply_limits(filled_values(), ok); });
  return ok;
}

bool DailyTradeSetting::save(StateApply apply) {
  std::lock_guard io(io_mutex_);
  return guarded(daily_trade_setting_log(), "DailyTradeSetting.save", false, [&] {
    // The same copy is written and applied, so the state gets the values that were saved even if a
    // setter runs meanwhile.
    Json values = filled_values();
    Json group = Json::object();
    // Only the fields the database group knows are sent; other values stay out of the write.
    for (const auto& field : daily_trade().fields()) {
      if (values.contains(field.name)) group[field.name] = values[field.name];
    }
    return finish_save(daily_trade_setting_log(), daily_trade().save(group), "Daily trade settings saved to database",
                       "Failed to save daily trade settings to database", [&] {
                         // Any choice other than Now leaves the trade state for the caller to
                         // update.
                         if (apply == StateApply::Now) apply_values(values);
                       });
  });
}

void DailyTradeSetting::_apply_to_state() {
  // The lock is taken here and not in apply_values, because save calls apply_values while already
  // holding it.
  std::lock_guard io(io_mutex_);
  apply_values(filled_values());
}

// Puts the whole group on the trade state. It takes no lock itself; both callers here hold the I/O
// mutex.
void DailyTradeSetting::apply_values(const Json& v) const {
  guarded_void(daily_trade_setting_log(), "DailyTradeSetting._apply_to_state", [&] {
    TradeState& state = state_manager().get_state();
    state.set_capital_reserve(setting_as<double>(v["capital_reserve"], 0.0));
    // An open trade keeps its own index (its price, exits and size) until it
    // closes; the engine takes the new one on then.
    const std::string derivative = setting_as<std::string>(v["derivative"], "NIFTY50");
    // A pending entry counts as an open trade, since its order was already made for the current
    // index.
    const bool holding = state.current_position().has_value() || state.order_pending();
    // Saving the same index again during a trade still updates expiry and lot size; for a
    // different index all three stay together as they were.
    if (!holding || OptionUtils::symbols_match(state.derivative(), derivative)) {
      state.set_derivative(derivative);
      state.set_expiry(setting_as<long long>(v["week"], 0));
      state.set_lot_size(setting_as<long long>(v["lot_size"], 65));
    } else {
      daily_trade_setting_log().info("Index {} kept off the trade state while the trade in {} is open", derivative,
                                     state.derivative());
    }
    long long call = setting_as<long long>(v["call_lookback"], 0);
    long long put = setting_as<long long>(v["put_lookback"], 0);
    state.set_call_lookback(call);
    state.set_put_lookback(put);
    state.set_original_call_lookback(call);
    state.set_original_put_lookback(put);
    state.set_max_num_of_option(setting_as<long long>(v["max_num_of_option"], 1800));
    // A percentage becomes a fraction: 2.5 is stored as 0.025.
    state.set_lower_percentage(setting_as<double>(v["lower_percentage"], 0.0) / 100.0);
    state.set_cancel_after(setting_as<long long>(v["cancel_after"], 5));
    state.set_sideway_zone_trade(setting_as<bool>(v["sideway_zone_trade"], false));
    state.set_use_mtf_filter(setting_as<bool>(v["use_mtf_filter"], false));
    state.set_max_daily_loss(setting_as<double>(v["max_daily_loss"], -5000.0));
    state.set_max_trades_per_day(setting_as<long long>(v["max_trades_per_day"], 10));
    state.set_daily_target(setting_as<double>(v["daily_target"], 5000.0));
    state.set_min_confidence(setting_as<double>(v["min_confidence"], 0.6));
    daily_trade_setting_log().debug("Applied daily trade settings to trading state");
  });
}

Json DailyTradeSetting::to_dict() const { return values_or_defaults(); }

// Converts as load does, without the setters' bounds. A max_trades_per_day of "abc" becomes 0 and
// blocks trading here, while set_field refuses it and keeps the old number.
void DailyTradeSetting::from_dict(const Json& values) { merge_dict(values, convert); }

Json DailyTradeSetting::get(std::string_view key, const Json& default_value) const {
  return known_value(key, default_value);
}

void DailyTradeSetting::cleanup() { clear_values(); }

std::vector<std::string> DailyTradeSetting::get_mtf_timeframes_list() const {
  return guarded(daily_trade_setting_log(), "DailyTradeSetting.get_mtf_timeframes_list", std::vector<std::string>{"1", "5", "15"}, [&] {
    std::string text = mtf_timeframes();
    // An empty text means the standard three, as does an error while reading. A text of commas and
    // blanks alone is different and gives an empty list.
    if (text.empty()) return std::vector<std::string>{"1", "5", "15"};
    std::vector<std::string> out;
    // Blanks around a part are trimmed and empty parts skipped: "1, 5,,15" gives 1, 5 and 15. The
    // parts are copied into strings, as the views end with the local text.
    for (std::string_view part : split(text, ',')) {
      std::string_view t = trim(part);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  });
}

std::string DailyTradeSetting::to_string() const { return "<DailyTradeSetting " + py_str(data()) + ">"; }

Json DailyTradeSetting::read_field(const SettingField& f) const {
  // A value that cannot be read as the field's type and throws gives the field's default, so a
  // getter still has an answer.
  return guarded(daily_trade_setting_log(), "DailyTradeSetting." + f.name + " getter", f.default_value,
                 [&] { return setting_typed(f, stored_value(f.name)); });
}

bool DailyTradeSetting::set_field(std::string_view name, const Json& value) {
  std::string where = "DailyTradeSetting." + std::string(name) + " setter";
  return guarded(daily_trade_setting_log(), where, false, [&] {
    // All checks happen before anything is stored, so a refused value returns false and the old
    // one stays.
    std::optional<Json> next = setter_value(name, value);
    if (!next) return false;
    store_value(std::string(name), std::move(*next));
    return true;
  });
}

// Checks and converts one value without storing it; nothing comes back for an unknown name or a
// refused value.
std::optional<Json> DailyTradeSetting::setter_value(std::string_view name, const Json& value) {
  const SettingField* f = find_setting_field(FIELDS, name);
  if (f == nullptr) return std::nullopt;
  // Null, lists and objects are refused for every type, and a switch must be readable as a flag,
  // which is why the switch branch below can use the flag without testing it again.
  if (value.is_null() || value.is_array() || value.is_object() ||
      (f->type == SettingType::Switch && !read_flag(value))) {
    daily_trade_setting_log().warning("Invalid value for {}: {}", name, py_str(value));
    return std::nullopt;
  }
  const std::string key(name);
  const Json& def = DEFAULTS[key];
  std::optional<Json> next;
  if (f->type == SettingType::Whole || f->type == SettingType::Decimal) {
    next = number_for_setter(*f, value);
  } else if (f->type == SettingType::Switch) {
    next = *read_flag(value);
  } else if (name == "mtf_timeframes") {
    std::string text = py_str(value);
    // An empty text resets the list to its default and is not an error.
    if (text.empty()) {
      next = def;
    } else {
      next = text;
      for (std::string_view part : split(text, ',')) {
        std::string_view p = trim(part);
        // One bad part refuses the whole text: "1,5m,15" fails on "5m". Empty parts are let
        // through, because get_mtf_timeframes_list skips them.
        if (!p.empty() && !all_digits(p)) {
          daily_trade_setting_log().warning("Invalid timeframe format: {}", p);
          next.reset();
          break;
        }
      }
    }
  } else if (name == "market_open_time" || name == "market_close_time") {
    std::string text = py_str(value);
    // A text that is empty or has no colon falls back to the default time and is not refused.
    if (text.empty() || text.find(':') == std::string::npos) {
      next = def;
    } else {
      auto parts = split(text, ':');
      // Exactly two parts made of digits are needed: "09:15" is kept as typed, while "09:15:00"
      // has three parts and is refused with the warning.
      if (parts.size() == 2 && all_digits(parts[0]) && all_digits(parts[1])) {
        next = text;
      } else {
        daily_trade_setting_log().warning("Invalid time format: {}", text);
      }
    }
  } else {
    // The remaining text fields take any plain value in its text form, so the number 50 is stored
    // as "50".
    next = Json(py_str(value));
  }
  return next;
}

}  // namespace kestrelvane
