// JsonSettingModel: what the settings models have in common. Each keeps its
// values as one map and describes its fields once, in a table of SettingField
// rows (Model::FIELDS: name, kind, default, range); its getters read a row
// through field<T>(name). `Model` supplies CLASS_NAME, FIELDS, DEFAULTS,
// FIELD_TYPES, read_field() (how its getters read one field) and set_field()
// (how its setters write one); the texts of its messages stay its own.
//
// Threads: one mutex guards the values; every helper holds it only for its
// read or write. io_mutex_ serialises the model's load, save and
// _apply_to_state, which do their database and trade-state work outside the
// values' mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "Utils/attribute_access.h"
#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/value.h"
#include "settings/setting_values.h"

namespace kestrelvane {

template <class Model>
class JsonSettingModel : public AttributeAccess {
 public:
  // A copy of the values (every field in order; empty after a cleanup).
  Json data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }

  // AttributeAccess: fields by name, written through the model's set_field.
  std::string attribute_type_name() const override { return std::string(Model::CLASS_NAME); }
  bool has_attribute(std::string_view name) const override { return Model::FIELD_TYPES.contains(name); }
  bool set_attribute(std::string_view name, const Json& value) override {
    return static_cast<Model*>(this)->set_field(name, value);
  }
  std::optional<Json> get_attribute(std::string_view name) const override {
    const SettingField* f = find_setting_field(Model::FIELDS, name);
    if (f == nullptr) return std::nullopt;
    return model().read_field(*f);
  }

 protected:
  explicit JsonSettingModel(Logger log) : log_(std::move(log)), data_(Model::DEFAULTS) {}
  JsonSettingModel(const JsonSettingModel&) = delete;
  JsonSettingModel& operator=(const JsonSettingModel&) = delete;

  // The constructor's body: load(), then `ready_text`; defaults on a failure.
  void start(std::string_view ready_text) {
    load_at_start(
        log_, Model::CLASS_NAME, ready_text, [this] { static_cast<Model*>(this)->load(); },
        [this] { reset_values(); });
  }

  // load() of a model that reports failures as guarded does: read() gives
  // the new values, which replace the old in one step; then `loaded_text`
  // (DEBUG) and true. After a failure the values are the defaults: false.
  template <class Read>
  bool load_values(std::string_view loaded_text, Read&& read) {
    std::lock_guard io(io_mutex_);
    bool ok = guarded(log_, where("load"), false, [&] {
      replace_values(std::forward<Read>(read)());
      log_.debug("{}", loaded_text);
      return true;
    });
    if (!ok) reset_values();
    return ok;
  }

  // The getter of the row `name` of Model::FIELDS, as its C++ type.
  template <class T>
  T field(std::string_view name) const {
    const SettingField* f = find_setting_field(Model::FIELDS, name);
    if (f == nullptr) return T{};  // a getter that names no row: a typo the tests catch
    return setting_as<T>(model().read_field(*f), setting_as<T>(f->default_value, T{}));
  }
  // Every field in order, each as its getter reads it.
  Json current_values() const {
    Json values = Json::object();
    for (const SettingField& f : Model::FIELDS) values[f.name] = model().read_field(f);
    return values;
  }

  // The stored value of a field; its default when the values lack it.
  Json stored_value(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(name);
    return it != data_.end() ? *it : Model::DEFAULTS[std::string(name)];
  }
  // Every field in order, each as stored_value gives it.
  Json filled_values() const {
    Json values = Json::object();
    for (const auto& [key, def] : Model::DEFAULTS.items()) values[key] = stored_value(key);
    return values;
  }
  void store_value(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
  }
  void replace_values(Json values) {
    std::lock_guard lock(mutex_);
    data_ = std::move(values);
  }
  void reset_values() { replace_values(Model::DEFAULTS); }

  // to_dict(): a copy of the values; the defaults after a failure.
  Json values_or_defaults() const {
    return guarded(log_, where("to_dict"), Model::DEFAULTS, [&] { return data(); });
  }

  // from_dict(): null or not a map gives the defaults (dict_given says why);
  // of a map, each field it holds goes through convert(key, value, default)
  // and all of them are stored in one step.
  template <class Convert>
  void merge_dict(const Json& values, Convert&& convert) {
    guarded_void(log_, where("from_dict"), [&] {
      if (!dict_given(log_, values)) {
        reset_values();
        return;
      }
      Json converted = Json::object();
      for (const auto& [key, def] : Model::DEFAULTS.items()) {
        auto it = values.find(key);
        if (it != values.end()) converted[key] = convert(key, *it, def);
      }
      std::lock_guard lock(mutex_);
      for (const auto& [key, value] : converted.items()) data_[key] = value;
    });
  }

  // get(): the stored value of a known field, `default_value` when the values
  // lack it; an unknown name gives `default_value` with a warning.
  Json known_value(std::string_view key, const Json& default_value) const {
    return guarded(log_, where("get"), default_value, [&] {
      if (!Model::FIELD_TYPES.contains(key)) {
        log_.warning("get() called with unknown key: {}", key);
        return default_value;
      }
      std::lock_guard lock(mutex_);
      auto it = data_.find(key);
      return it != data_.end() ? *it : default_value;
    });
  }

  // cleanup(): empties the values; every getter then gives its default.
  void clear_values() {
    run_cleanup(log_, Model::CLASS_NAME, [this] { replace_values(Json::object()); });
  }

  // "<CLASS_NAME>.<method>", as failures name the place.
  static std::string where(std::string_view method) {
    return fmt::format("{}.{}", Model::CLASS_NAME, method);
  }

  Logger log_;
  std::mutex io_mutex_;  // serialises load, save and _apply_to_state

 private:
  const Model& model() const { return static_cast<const Model&>(*this); }

  mutable std::mutex mutex_;  // guards data_
  Json data_;
};

}  // namespace kestrelvane
