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

// name, default, in field order (every field but profit_type a decimal).
#define KESTREL_PROFIT_STOPLOSS_DECIMALS(X) \
  X(tp_percentage, 15.0)                    \
  X(stoploss_percentage, 7.0)               \
  X(trailing_activation_pct, 10.0)          \
  X(trailing_sl_at_activation, 5.0)         \
  X(trailing_first_profit, 3.0)             \
  X(max_profit, 30.0)                       \
  X(profit_step, 2.0)                       \
  X(loss_step, 2.0)

class ProfitStoplossSetting : public JsonSettingModel<ProfitStoplossSetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "ProfitStoplossSetting";
  static constexpr std::string_view CONTEXT_NAME = "ProfitStoplossSettingContext";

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
  bool save();
  void _apply_to_state();

  // data() and the AttributeAccess members: from JsonSettingModel.
  Json to_dict() const;
  void from_dict(const Json& values);
  Json get(std::string_view key, const Json& default_value = nullptr) const;
  void cleanup();
  // "<ProfitStoplossSetting {'profit_type': 'STOP', ...}>"
  std::string to_string() const;

  std::string profit_type() const;
  void set_profit_type(const Json& value);
#define KESTREL_PS_ACCESSORS(name, def) \
  double name() const;                  \
  void set_##name(const Json& value) { set_field(#name, value); }
  KESTREL_PROFIT_STOPLOSS_DECIMALS(KESTREL_PS_ACCESSORS)
#undef KESTREL_PS_ACCESSORS

  bool set_field(std::string_view name, const Json& value);

  std::optional<Json> get_attribute(std::string_view name) const override;

 private:
  Json current_values() const;
  void apply_values(const Json& values) const;
};

using ProfitStoplossSettingContext = SettingsScope<ProfitStoplossSetting>;

}  // namespace kestrelvane
