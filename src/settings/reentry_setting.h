// ReEntrySetting: the rules of the re-entry guard (how long the engine waits
// after an exit, and under which conditions it may enter again). All ten
// fields are the reentry group (db/settings_crud.h); _apply_to_state copies
// them onto the trade state's reentry_* fields and then rolls the day
// counters: when reentry:last_reset (app_kv) is not today's Indian date,
// reentry:call_count and reentry:put_count are written "0" and last_reset today.
//
// load() never touches the trade state; save() writes the group in one
// transaction and then runs _apply_to_state. The engine and the main window
// also call _apply_to_state directly.
//
// Threads: any thread; the values have their own mutex, and load, save and
// _apply_to_state are serialised by a second one (no database or trade-state
// work under the values' mutex). The number setters throw
// std::invalid_argument for a value that is not a number (the field keeps its
// value); every other operation logs its failure and returns a safe value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"
#include "settings/json_setting_model.h"
#include "settings/setting_values.h"

namespace kestrelvane {

// name, C++ type, SettingType, default, trade-state field, in field order.
#define KESTREL_REENTRY_FIELDS(X)                                                 \
  X(allow_reentry, bool, Switch, true, reentry_allow)                             \
  X(min_candles_after_sl, long long, Whole, 3, reentry_min_candles_sl)            \
  X(min_candles_after_tp, long long, Whole, 1, reentry_min_candles_tp)            \
  X(min_candles_after_signal, long long, Whole, 2, reentry_min_candles_signal)    \
  X(min_candles_default, long long, Whole, 2, reentry_min_candles_default)        \
  X(same_direction_only, bool, Switch, false, reentry_same_direction_only)        \
  X(require_new_signal, bool, Switch, true, reentry_require_new_signal)           \
  X(price_filter_enabled, bool, Switch, true, reentry_price_filter_enabled)       \
  X(price_filter_pct, double, Decimal, 5.0, reentry_price_filter_pct)             \
  X(max_reentries_per_day, long long, Whole, 0, reentry_max_per_day)

class ReEntrySetting : public JsonSettingModel<ReEntrySetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "ReEntrySetting";

  static const Json DEFAULTS;     // field -> default, in field order
  static const Json FIELD_TYPES;  // field -> "int" | "float" | "bool"

  // The day counters in app_kv.
  static constexpr std::string_view CALL_COUNT_KEY = "reentry:call_count";
  static constexpr std::string_view PUT_COUNT_KEY = "reentry:put_count";
  static constexpr std::string_view LAST_RESET_KEY = "reentry:last_reset";

  ReEntrySetting();
  ReEntrySetting(const ReEntrySetting&) = delete;
  ReEntrySetting& operator=(const ReEntrySetting&) = delete;

  bool load();
  bool save();
  void _apply_to_state();

  // data(), a copy of the values (every field in order), and the
  // AttributeAccess members: from JsonSettingModel.

  // Getters convert the stored value (the default when missing). Switch
  // setters store the flag given; number setters take a number (a flag counts
  // as 0/1), cut whole numbers toward zero and store a negative as 0; anything
  // else throws std::invalid_argument.
#define KESTREL_REENTRY_ACCESSORS(name, Type, kind, def, state_field) \
  Type name() const;                                                   \
  void set_##name(const Json& value) { set_field(#name, value); }
  KESTREL_REENTRY_FIELDS(KESTREL_REENTRY_ACCESSORS)
#undef KESTREL_REENTRY_ACCESSORS

  // false for an unknown name; throws as the setters do. By name, a switch
  // given as text reads "true", "1", "yes", "on" as true.
  bool set_field(std::string_view name, const Json& value);

  std::optional<Json> get_attribute(std::string_view name) const override;

 private:
  Json current_values() const;
  void apply_values(const Json& values) const;
  void roll_day_counters() const;
};

}  // namespace kestrelvane
