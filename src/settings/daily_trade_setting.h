// DailyTradeSetting: the daily trade settings (exchange and index, expiry week,
// lot size, strike offsets, order size cap, limit-price offset, cancel time,
// capital reserve, sideways-zone switch, daily risk limits) plus eight
// multi-timeframe, confidence and market-time fields kept in memory only.
//
// Storage: the 14 stored fields are the daily_trade group (db/settings_crud.h).
// load() puts only the three risk limits into the trade state, so the risk
// gate enforces what is stored from the first load on; save() writes the group
// in one transaction and then applies all the values to the trade state.
//
// Risk limits fail closed: a stored or given max_daily_loss or
// max_trades_per_day that cannot be read never becomes the default. It loads
// as NaN / 0, which the risk gate refuses to trade on (settings/risk_limits.h),
// and the group cannot be saved with a NaN limit; an unreadable capital
// reserve holds back everything.
//
// Threads: any thread. One mutex guards the values; getters and setters hold
// it only for their read or write. load, save and _apply_to_state are
// serialised with each other by a second mutex and do their database and
// trade-state work without holding the values' mutex, so the engine's reads
// never wait on the database. Failures are logged and give the documented safe
// value: false from load/save, the default from getters, get and to_dict, an
// unchanged field from a failing setter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "settings/json_setting_model.h"
#include "settings/setting_values.h"

namespace kestrelvane {

class DailyTradeSetting : public JsonSettingModel<DailyTradeSetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "DailyTradeSetting";
  static constexpr std::string_view CONTEXT_NAME = "DailyTradeSettingContext";

  // The fields in order; a number with a range is held to it by its setter.
  static const SettingFields FIELDS;
  // Field name -> default, in field order.
  static const Json DEFAULTS;
  // Field name -> "str" | "int" | "float" | "bool".
  static const Json FIELD_TYPES;

  // Defaults, then load(). Never throws.
  DailyTradeSetting();
  DailyTradeSetting(const DailyTradeSetting&) = delete;
  DailyTradeSetting& operator=(const DailyTradeSetting&) = delete;

  // Reads the group; the memory-only fields go back to their defaults. True on
  // success; false (every field at its default) after an error, the table
  // being unreadable included. Then the risk limits go to the trade state:
  // the loaded ones, or after an error NaN and 0 (the gate stays closed).
  bool load();
  // Writes the 14 stored fields; on success applies them to the trade state,
  // or with StateApply::Later leaves that to the caller's _apply_to_state().
  bool save(StateApply apply = StateApply::Now);
  void _apply_to_state();

  // data(): a copy of the values (every field in order; empty after
  // cleanup()); from JsonSettingModel, as are the AttributeAccess members.
  Json to_dict() const;
  // Null: every field back to its default (warning). Not a map: the same
  // (ERROR). A map: each known field it holds, converted, no bounds.
  void from_dict(const Json& values);
  // The value of a field ("default" when missing); any other name: "default"
  // with a warning.
  Json get(std::string_view key, const Json& default_value = nullptr) const;
  // Empties the values; every getter then gives its default.
  void cleanup();

  // The parts of mtf_timeframes split at ",", trimmed, empty parts dropped;
  // "1", "5", "15" when the text is empty.
  std::vector<std::string> get_mtf_timeframes_list() const;

  // "<DailyTradeSetting {'exchange': 'NSE', ...}>"
  std::string to_string() const;

  // Getters x() and setters set_x(value); a setter takes a number, the text of
  // one or a flag and applies the field's bound (set_field says whether it
  // stored the value).
  std::string exchange() const { return field<std::string>("exchange"); }
  void set_exchange(const Json& value) { set_field("exchange", value); }
  long long week() const { return field<long long>("week"); }
  void set_week(const Json& value) { set_field("week", value); }
  std::string derivative() const { return field<std::string>("derivative"); }
  void set_derivative(const Json& value) { set_field("derivative", value); }
  long long lot_size() const { return field<long long>("lot_size"); }
  void set_lot_size(const Json& value) { set_field("lot_size", value); }
  long long call_lookback() const { return field<long long>("call_lookback"); }
  void set_call_lookback(const Json& value) { set_field("call_lookback", value); }
  long long put_lookback() const { return field<long long>("put_lookback"); }
  void set_put_lookback(const Json& value) { set_field("put_lookback", value); }
  long long max_num_of_option() const { return field<long long>("max_num_of_option"); }
  void set_max_num_of_option(const Json& value) { set_field("max_num_of_option", value); }
  double lower_percentage() const { return field<double>("lower_percentage"); }
  void set_lower_percentage(const Json& value) { set_field("lower_percentage", value); }
  long long cancel_after() const { return field<long long>("cancel_after"); }
  void set_cancel_after(const Json& value) { set_field("cancel_after", value); }
  long long capital_reserve() const { return field<long long>("capital_reserve"); }
  void set_capital_reserve(const Json& value) { set_field("capital_reserve", value); }
  bool sideway_zone_trade() const { return field<bool>("sideway_zone_trade"); }
  void set_sideway_zone_trade(const Json& value) { set_field("sideway_zone_trade", value); }
  bool use_mtf_filter() const { return field<bool>("use_mtf_filter"); }
  void set_use_mtf_filter(const Json& value) { set_field("use_mtf_filter", value); }
  std::string mtf_timeframes() const { return field<std::string>("mtf_timeframes"); }
  void set_mtf_timeframes(const Json& value) { set_field("mtf_timeframes", value); }
  long long mtf_ema_fast() const { return field<long long>("mtf_ema_fast"); }
  void set_mtf_ema_fast(const Json& value) { set_field("mtf_ema_fast", value); }
  long long mtf_ema_slow() const { return field<long long>("mtf_ema_slow"); }
  void set_mtf_ema_slow(const Json& value) { set_field("mtf_ema_slow", value); }
  long long mtf_agreement_required() const { return field<long long>("mtf_agreement_required"); }
  void set_mtf_agreement_required(const Json& value) { set_field("mtf_agreement_required", value); }
  double max_daily_loss() const { return field<double>("max_daily_loss"); }
  void set_max_daily_loss(const Json& value) { set_field("max_daily_loss", value); }
  long long max_trades_per_day() const { return field<long long>("max_trades_per_day"); }
  void set_max_trades_per_day(const Json& value) { set_field("max_trades_per_day", value); }
  double daily_target() const { return field<double>("daily_target"); }
  void set_daily_target(const Json& value) { set_field("daily_target", value); }
  double min_confidence() const { return field<double>("min_confidence"); }
  void set_min_confidence(const Json& value) { set_field("min_confidence", value); }
  std::string market_open_time() const { return field<std::string>("market_open_time"); }
  void set_market_open_time(const Json& value) { set_field("market_open_time", value); }
  std::string market_close_time() const { return field<std::string>("market_close_time"); }
  void set_market_close_time(const Json& value) { set_field("market_close_time", value); }

  // Writes one field through its setter rule. False, the field unchanged, for
  // an unknown name and for a value the field cannot take: null, a list or a
  // map; a number that is unreadable ("", "abc"), not finite ("nan", inf) or
  // outside what the field accepts (a loss limit beyond -1,000,000, more than
  // 100 trades a day, a whole number a long long cannot hold); a text the
  // field's format refuses.
  bool set_field(std::string_view name, const Json& value);
  // What set_field would store for `value` (the field's bound and sign rule
  // applied), or nothing when it would refuse it. Stores nothing.
  static std::optional<Json> setter_value(std::string_view name, const Json& value);

  // One field as its getter reads it: the stored value as the field's type,
  // the default when it is missing or of another type.
  Json read_field(const SettingField& f) const;

 private:
  void apply_values(const Json& values) const;
};

using DailyTradeSettingContext = SettingsScope<DailyTradeSetting>;

}  // namespace kestrelvane
