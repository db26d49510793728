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

class ReEntrySetting : public JsonSettingModel<ReEntrySetting> {
 public:
  static constexpr std::string_view CLASS_NAME = "ReEntrySetting";

  static const SettingFields FIELDS;  // the fields in order
  static const Json DEFAULTS;     // field -> default, in field order
  static const Json FIELD_TYPES;  // field -> "int" | "float" | "bool"

  // The day counters in app_kv.
  static constexpr std::string_view CALL_COUNT_KEY = "reentry:call_count";
  static constexpr std::string_view PUT_COUNT_KEY = "reentry:put_count";
  static constexpr std::string_view LAST_RESET_KEY = "reentry:last_reset";

  ReEntrySetting();
  // Holds a copy of DEFAULTS without reading storage ("reset to defaults"
  // forms that must not touch the stored group until saved).
  struct DefaultsOnly {};
  explicit ReEntrySetting(DefaultsOnly);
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
  bool allow_reentry() const { return field<bool>("allow_reentry"); }
  void set_allow_reentry(const Json& value) { set_field("allow_reentry", value); }
  long long min_candles_after_sl() const { return field<long long>("min_candles_after_sl"); }
  void set_min_candles_after_sl(const Json& value) { set_field("min_candles_after_sl", value); }
  long long min_candles_after_tp() const { return field<long long>("min_candles_after_tp"); }
  void set_min_candles_after_tp(const Json& value) { set_field("min_candles_after_tp", value); }
  long long min_candles_after_signal() const { return field<long long>("min_candles_after_signal"); }
  void set_min_candles_after_signal(const Json& value) { set_field("min_candles_after_signal", value); }
  long long min_candles_default() const { return field<long long>("min_candles_default"); }
  void set_min_candles_default(const Json& value) { set_field("min_candles_default", value); }
  bool same_direction_only() const { return field<bool>("same_direction_only"); }
  void set_same_direction_only(const Json& value) { set_field("same_direction_only", value); }
  bool require_new_signal() const { return field<bool>("require_new_signal"); }
  void set_require_new_signal(const Json& value) { set_field("require_new_signal", value); }
  bool price_filter_enabled() const { return field<bool>("price_filter_enabled"); }
  void set_price_filter_enabled(const Json& value) { set_field("price_filter_enabled", value); }
  double price_filter_pct() const { return field<double>("price_filter_pct"); }
  void set_price_filter_pct(const Json& value) { set_field("price_filter_pct", value); }
  long long max_reentries_per_day() const { return field<long long>("max_reentries_per_day"); }
  void set_max_reentries_per_day(const Json& value) { set_field("max_reentries_per_day", value); }

  // false for an unknown name; throws as the setters do. By name, a switch
  // given as text reads "true", "1", "yes", "on" as true.
  bool set_field(std::string_view name, const Json& value);

  // One field as its getter reads it: the stored value converted to the
  // field's kind (the default when missing or unreadable).
  Json read_field(const SettingField& f) const;

 private:
  void apply_values(const Json& values) const;
  void roll_day_counters() const;
};

}  // namespace kestrelvane
