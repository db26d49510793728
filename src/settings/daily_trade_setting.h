// DailyTradeSetting: the daily trade settings (exchange and index, expiry week,
// lot size, strike offsets, order size cap, limit-price offset, cancel time,
// capital reserve, sideways-zone switch, daily risk limits) plus eight
// multi-timeframe, confidence and market-time fields kept in memory only.
//
// Storage: the 14 stored fields are the daily_trade group (db/settings_crud.h).
// load() never touches the trade state; save() writes the group in one
// transaction and then applies the values to the trade state.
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

// name, C++ type, SettingType, default, in field order.
#define KESTREL_DAILY_TRADE_FIELDS(X)                 \
  X(exchange, std::string, Text, "NSE")               \
  X(week, long long, Whole, 0)                        \
  X(derivative, std::string, Text, "NIFTY50")         \
  X(lot_size, long long, Whole, 65)                   \
  X(call_lookback, long long, Whole, 0)               \
  X(put_lookback, long long, Whole, 0)                \
  X(max_num_of_option, long long, Whole, 1800)        \
  X(lower_percentage, double, Decimal, 0.0)           \
  X(cancel_after, long long, Whole, 5)                \
  X(capital_reserve, long long, Whole, 0)             \
  X(sideway_zone_trade, bool, Switch, false)          \
  X(use_mtf_filter, bool, Switch, false)              \
  X(mtf_timeframes, std::string, Text, "1,5,15")      \
  X(mtf_ema_fast, long long, Whole, 9)                \
  X(mtf_ema_slow, long long, Whole, 21)               \
  X(mtf_agreement_required, long long, Whole, 2)      \
  X(max_daily_loss, double, Decimal, -5000.0)         \
  X(max_trades_per_day, long long, Whole, 10)         \
  X(daily_target, double, Decimal, 5000.0)            \
  X(min_confidence, double, Decimal, 0.6)             \
  X(market_open_time, std::string, Text, "09:15")     \
  X(market_close_time, std::string, Text, "15:30")

class DailyTradeSetting : public JsonSettingModel<DailyTradeSetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "DailyTradeSetting";
  static constexpr std::string_view CONTEXT_NAME = "DailyTradeSettingContext";

  // Field name -> default, in field order.
  static const Json DEFAULTS;
  // Field name -> "str" | "int" | "float" | "bool".
  static const Json FIELD_TYPES;

  // Defaults, then load(). Never throws.
  DailyTradeSetting();
  DailyTradeSetting(const DailyTradeSetting&) = delete;
  DailyTradeSetting& operator=(const DailyTradeSetting&) = delete;

  // Reads the group; the memory-only fields go back to their defaults. True on
  // success; false (every field at its default) after an error.
  bool load();
  // Writes the 14 stored fields; on success applies to the trade state.
  bool save();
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
  // one, a flag or null (the default) and applies the field's bound.
#define KESTREL_DAILY_ACCESSORS(name, Type, kind, def) \
  Type name() const;                                   \
  void set_##name(const Json& value) { set_field(#name, value); }
  KESTREL_DAILY_TRADE_FIELDS(KESTREL_DAILY_ACCESSORS)
#undef KESTREL_DAILY_ACCESSORS

  // Writes one field through its setter rule; false for an unknown name.
  bool set_field(std::string_view name, const Json& value);

  // AttributeAccess: fields by name, written through the setters.
  std::optional<Json> get_attribute(std::string_view name) const override;

 private:
  void apply_values(const Json& values) const;
};

using DailyTradeSettingContext = SettingsScope<DailyTradeSetting>;

}  // namespace kestrelvane
