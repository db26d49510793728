// Value conversions and the scope guard shared by the settings models
// (daily trade, profit/stop-loss, re-entry, trading mode).
#pragma once

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "Utils/attribute_access.h"
#include "Utils/logging.h"
#include "Utils/value.h"

namespace kestrelvane {

// The kinds a settings field can have, named as the stored tables name them.
enum class SettingType { Text, Whole, Decimal, Switch };
std::string_view setting_type_name(SettingType t);  // "str", "int", "float", "bool"

// Converts a stored or given value for a field of type `t` (the daily trade
// and re-entry models): null gives `fallback` (DEBUG line); a switch from text
// is true for "true", "1", "yes", "on" (any case), from anything else its truth
// value; a whole number from a number is cut toward zero, from text trimmed and
// read as a decimal; a decimal from a number or trimmed text; text is the text
// form. An unreadable value gives `fallback` after the WARNING
// "Failed to convert <key>=<value> to <type>: <why>". No bound is applied.
Json convert_setting_value(const Logger& log, std::string_view key, const Json& value, SettingType t,
                           const Json& fallback);

// Switch reading of the trading-mode model: null false; a flag as it is; a
// number true unless zero; text true for "true", "1", "yes", "on", "y" (any
// case); anything else its truth value.
bool read_switch_loose(const Json& value);

// Reads a number or the text of one (trimmed); nothing when unreadable or not
// finite. `why` receives the reason.
std::optional<double> read_number(const Json& value, std::string* why = nullptr);

// The text with its first letter upper case and the rest lower case (ASCII).
std::string title_case(std::string_view text);

// A readable name of the exception's dynamic type ("std::runtime_error").
std::string exception_kind(const std::exception& e);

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
