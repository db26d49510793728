// ProfitStoplossSetting: the exit rules of an open option position (take-profit
// and stop-loss percentages, exit style, trailing-stop parameters). All nine
// fields are the profit_stoploss group (db/settings_crud.h); ranges apply
// alike to the setters, load and from_dict; the stop-loss is kept positive.
//
// load() never touches the trade state; save() writes the group in one
// transaction and then applies the values to the trade state.
//
// Threads and failures: as DailyTradeSetting (one mutex for the values, a
// second one serialising load, save and _apply_to_state; no database or trade
// state work while the values' mutex is held; safe values on failure).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"
#include "settings/json_setting_model.h"
#include "settings/setting_values.h"

namespace kestrelvane {

class ProfitStoplossSetting : public JsonSettingModel<ProfitStoplossSetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "ProfitStoplossSetting";
  static constexpr std::string_view CONTEXT_NAME = "ProfitStoplossSettingContext";

  // The fields in order, profit_type first, then the decimals with their ranges.
  static const SettingFields FIELDS;
  static const Json DEFAULTS;           // field -> default, in field order
  static const Json FIELD_TYPES;        // field -> "str" | "float"
  static const Json VALIDATION_RANGES;  // field -> [min, max], inclusive

  // The three exit styles; anything else reads as "STOP".
  static constexpr std::string_view STOP = "STOP";
  static constexpr std::string_view TRAILING = "TRAILING";
  static constexpr std::string_view FIXED = "FIXED";

  ProfitStoplossSetting();
  ProfitStoplossSetting(const ProfitStoplossSetting&) = delete;
  ProfitStoplossSetting& operator=(const ProfitStoplossSetting&) = delete;

  bool load();
  // Writes the group; on success applies it to the trade state (with
  // StateApply::Later the caller does, through _apply_to_state()).
  bool save(StateApply apply = StateApply::Now);
  void _apply_to_state();

  // data() and the AttributeAccess members: from JsonSettingModel.
  Json to_dict() const;
  void from_dict(const Json& values);
  Json get(std::string_view key, const Json& default_value = nullptr) const;
  void cleanup();
  // "<ProfitStoplossSetting {'profit_type': 'STOP', ...}>"
  std::string to_string() const;

  std::string profit_type() const { return field<std::string>("profit_type"); }
  void set_profit_type(const Json& value) { set_field("profit_type", value); }
  double tp_percentage() const { return field<double>("tp_percentage"); }
  void set_tp_percentage(const Json& value) { set_field("tp_percentage", value); }
  double stoploss_percentage() const { return field<double>("stoploss_percentage"); }
  void set_stoploss_percentage(const Json& value) { set_field("stoploss_percentage", value); }
  double trailing_activation_pct() const { return field<double>("trailing_activation_pct"); }
  void set_trailing_activation_pct(const Json& value) { set_field("trailing_activation_pct", value); }
  double trailing_sl_at_activation() const { return field<double>("trailing_sl_at_activation"); }
  void set_trailing_sl_at_activation(const Json& value) { set_field("trailing_sl_at_activation", value); }
  double trailing_first_profit() const { return field<double>("trailing_first_profit"); }
  void set_trailing_first_profit(const Json& value) { set_field("trailing_first_profit", value); }
  double max_profit() const { return field<double>("max_profit"); }
  void set_max_profit(const Json& value) { set_field("max_profit", value); }
  double profit_step() const { return field<double>("profit_step"); }
  void set_profit_step(const Json& value) { set_field("profit_step", value); }
  double loss_step() const { return field<double>("loss_step"); }
  void set_loss_step(const Json& value) { set_field("loss_step", value); }

  // Writes one field through its setter rule (numbers clamped to the range).
  // False, the field unchanged, for an unknown name and for a value that is
  // not a number or the text of a finite one (null, "", "nan", a list).
  bool set_field(std::string_view name, const Json& value);
  // What set_field would store for `value` (clamped, the stop-loss made
  // positive, an unknown style as "STOP"), or nothing when it would refuse
  // it. Stores nothing.
  static std::optional<Json> setter_value(std::string_view name, const Json& value);

  // One field as its getter reads it: profit_type one of the three styles
  // (else "STOP"); a decimal from a number or the text of one (else its
  // default), the stop-loss positive.
  Json read_field(const SettingField& f) const;

 private:
  void apply_values(const Json& values) const;
};

using ProfitStoplossSettingContext = SettingsScope<ProfitStoplossSetting>;

}  // namespace kestrelvane
