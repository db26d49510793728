// Value conversions and the scope guard shared by the settings models
// (daily trade, profit/stop-loss, re-entry, trading mode).
#pragma once

#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Utils/attribute_access.h"
#include "Utils/logging.h"
#include "Utils/value.h"

namespace kestrelvane {

// The kinds a settings field can have, named as the stored tables name them.
enum class SettingType { Text, Whole, Decimal, Switch };
std::string_view setting_type_name(SettingType t);  // "str", "int", "float", "bool"

// One row of a model's field table: the one place that names a field, its
// kind, its default, the inclusive range a number is held to (where the
// model bounds it) and the inclusive range outside which a setter refuses a
// number instead of bounding it (the risk limits). The tables below keep the
// rows' order.
struct SettingField {
  std::string name;
  SettingType type;
  Json default_value;
  std::optional<std::pair<double, double>> range = std::nullopt;
  std::optional<std::pair<double, double>> accepted = std::nullopt;
};
using SettingFields = std::vector<SettingField>;
Json setting_defaults(const SettingFields& fields);  // name -> default
Json setting_types(const SettingFields& fields);     // name -> setting_type_name
// name -> [min, max] of the rows with a range (whole numbers' as integers).
Json setting_ranges(const SettingFields& fields);
// The row named `name`; null when the table has none.
const SettingField* find_setting_field(const SettingFields& fields, std::string_view name);
// The type of `name` in a setting_types table; `fallback` for a name it lacks.
SettingType setting_type_of(const Json& types, std::string_view name, SettingType fallback);

// A value of a model's map as the field's C++ type: a flag only from a flag;
// a whole number from an integer, or a real cut toward zero that a long long
// holds (checked_whole); a decimal from any number; text only from text.
// Anything else: `fallback`.
template <typename T>
T setting_as(const Json& j, const T& fallback) {
  if constexpr (std::is_same_v<T, bool>) {
    return j.is_boolean() ? j.get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, long long>) {
    return j.is_number() ? to_whole(j).value_or(fallback) : fallback;
  } else if constexpr (std::is_same_v<T, double>) {
    return j.is_number() ? j.get<double>() : fallback;
  } else {
    return j.is_string() ? j.get<std::string>() : fallback;
  }
}

// setting_as for the row's kind (text, whole, decimal, switch), as JSON; the
// row's default when the value is not of that kind.
Json setting_typed(const SettingField& field, const Json& value);

// Converts a stored or given value for a field of type `t` (the daily trade
// and re-entry models): null gives `fallback` (DEBUG line); a switch is read
// strictly (read_flag); a whole number from a number is cut toward zero, from
// text trimmed and read as a decimal; a decimal from a number or trimmed text;
// text is the text form. An unreadable value, a non-finite one and a whole
// number a long long cannot hold give `fallback` after the WARNING
// "Failed to convert <key>=<value> to <type>: <why>". No bound is applied.
Json convert_setting_value(const Logger& log, std::string_view key, const Json& value, SettingType t,
                           const Json& fallback);

// A switch read strictly (read_flag); false for anything unreadable.
bool read_switch_loose(const Json& value);

// Reads a number or the text of one (trimmed); nothing when unreadable or not
// finite. `why` receives the reason.
std::optional<double> read_number(const Json& value, std::string* why = nullptr);

// The text with its first letter upper case and the rest lower case (ASCII).
std::string title_case(std::string_view text);

// A readable name of the exception's dynamic type ("std::runtime_error").
std::string exception_kind(const std::exception& e);

// The steps every settings model words alike; `class_name` is the model's
// CLASS_NAME and the texts are its own.
//
// A constructor's first load: load(), then `ready_text` (INFO). A failure that
// escapes it logs "[<class_name>.__init__] Failed: <what>" (CRITICAL) and runs
// `set_defaults`. Never throws.
void load_at_start(const Logger& log, std::string_view class_name, std::string_view ready_text,
                   const std::function<void()>& load, const std::function<void()>& set_defaults);
// When a model's save() puts what it stored into the trade state: at once, or
// later, through the caller's _apply_to_state() once the wider transaction the
// save ran in has committed (a restore refused at its last group must leave
// the trade state as it was).
enum class StateApply { Now, Later };

// The end of save(): when `stored`, `saved_text` (DEBUG) and apply(); else
// `failed_text` (ERROR). Gives `stored`.
bool finish_save(const Logger& log, bool stored, std::string_view saved_text, std::string_view failed_text,
                 const std::function<void()>& apply);
// from_dict's input check: true for a map. Null logs the warning "from_dict
// called with no data; using defaults", anything else the error "from_dict
// expected dict, got <type>. Using defaults."; the caller then takes the
// defaults.
bool dict_given(const Logger& log, const Json& values);
// cleanup(): clear() between "[<class_name>] Starting cleanup" and
// "[<class_name>] Cleanup completed" (INFO).
void run_cleanup(const Logger& log, std::string_view class_name, const std::function<void()>& clear);

// Restores a settings model when a scope ends: on construction keeps a
// to_dict() snapshot of the model; on destruction (normal end or an exception)
// calls from_dict(snapshot) and save(), so the snapshot is stored and applied
// again. Construction with an object of another kind (or none) logs
// "[<Context>.__init__] Failed: Expected <Model> instance, got <kind>" and
// throws std::invalid_argument with that text. Use run() to have the kind and
// text of an exception that ends the scope written when the restore fails;
// the exception always goes on to the caller.
template <class Model>
class SettingsScope {
 public:
  explicit SettingsScope(AttributeAccess* model) : model_(dynamic_cast<Model*>(model)) {
    if (model_ == nullptr) {
      std::string kind = model == nullptr ? std::string("NoneType") : model->attribute_type_name();
      std::string text = std::string("Expected ") + std::string(Model::CLASS_NAME) + " instance, got " + kind;
      log().error("[{}.__init__] Failed: {}", Model::CONTEXT_NAME, text);
      throw std::invalid_argument(text);
    }
    snapshot_ = model_->to_dict();
    exceptions_at_entry_ = std::uncaught_exceptions();
  }
  explicit SettingsScope(AttributeAccess& model) : SettingsScope(&model) {}
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

  ~SettingsScope() {
    bool by_error = std::uncaught_exceptions() > exceptions_at_entry_ || original_.has_value();
    std::string failure;
    try {
      model_->from_dict(snapshot_);
      if (!model_->save()) failure = "the snapshot could not be saved";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) return;
    log().error("[{}.__exit__] Failed: {}", Model::CONTEXT_NAME, failure);
    if (by_error) log().error("Original exception: {}", original_.value_or("unknown: not recorded"));
  }

  Model& model() { return *model_; }
  Model* operator->() { return model_; }

  // Runs fn(model) inside a scope of its own.
  template <class F>
  static decltype(auto) run(AttributeAccess* model, F&& fn) {
    SettingsScope scope(model);
    try {
      return std::forward<F>(fn)(scope.model());
    } catch (const std::exception& e) {
      scope.original_ = exception_kind(e) + ": " + e.what();
      throw;
    }
  }

 private:
  static const Logger& log() {
    static const Logger l = get_logger("settings.context");
    return l;
  }
  Model* model_;
  Json snapshot_;
  int exceptions_at_entry_ = 0;
  std::optional<std::string> original_;
};

}  // namespace kestrelvane
