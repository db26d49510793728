/*
 * Supplies the common machinery of the settings models: lookup tables derived from a field list,
 * tolerant conversion of JSON values, and the start, save and cleanup sequences with their
 * logging. Conversions report a failure through an empty result or a fallback, so one bad stored
 * entry need not spoil the whole group. The sequences take callbacks, which leaves locking and
 * storage to the model that calls them.
 */
#include "settings/setting_values.h"

#include <cctype>
#include <cmath>
#include <cxxabi.h>

#include "Utils/json_read.h"
#include "Utils/text.h"
#include "data/state_json.h"

namespace kestrelvane {

std::string_view setting_type_name(SettingType t) {
  switch (t) {
    case SettingType::Text: return "str";
    case SettingType::Whole: return "int";
    case SettingType::Decimal: return "float";
    case SettingType::Switch: return "bool";
  }
  return "str";
}

Json setting_defaults(const SettingFields& fields) {
  Json d = Json::object();
  for (const SettingField& f : fields) d[f.name] = f.default_value;
  return d;
}

Json setting_types(const SettingFields& fields) {
  Json t = Json::object();
  for (const SettingField& f : fields) t[f.name] = setting_type_name(f.type);
  return t;
}

// Fields without a range are left out, so a caller must know that an entry exists before indexing.
// Bounds of whole fields are stored as integers, giving 1 rather than 1.0.
Json setting_ranges(const SettingFields& fields) {
  Json r = Json::object();
  for (const SettingField& f : fields) {
    if (!f.range) continue;
    if (f.type == SettingType::Whole) {
      r[f.name] = Json::array({static_cast<long long>(f.range->first), static_cast<long long>(f.range->second)});
    } else {
      r[f.name] = Json::array({f.range->first, f.range->second});
    }
  }
  return r;
}

// The pointer refers into the given list and is valid only as long as that list is.
const SettingField* find_setting_field(const SettingFields& fields, std::string_view name) {
  for (const SettingField& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The inner setting_as covers a default of the wrong kind, the outer one a value of the wrong
// kind, so the result has the field's type either way.
Json setting_typed(const SettingField& field, const Json& value) {
  const Json& def = field.default_value;
  switch (field.type) {
    case SettingType::Whole: return setting_as<long long>(value, setting_as<long long>(def, 0));
    case SettingType::Decimal: return setting_as<double>(value, setting_as<double>(def, 0.0));
    case SettingType::Switch: return setting_as<bool>(value, setting_as<bool>(def, false));
    case SettingType::Text: break;
  }
  return setting_as<std::string>(value, setting_as<std::string>(def, std::string()));
}

// Reverses setting_type_name by trying each type, so "int" gives Whole. A new type must be added
// to this list as well, or it will read as the fallback.
SettingType setting_type_of(const Json& types, std::string_view name, SettingType fallback) {
  auto it = types.find(name);
  if (it == types.end() || !it->is_string()) return fallback;
  for (SettingType t : {SettingType::Text, SettingType::Whole, SettingType::Decimal, SettingType::Switch}) {
    if (it->get_ref<const std::string&>() == setting_type_name(t)) return t;
  }
  return fallback;
}

// Returns a finite number or nothing. `why` may be null and is written only on failure, so callers
// should read it only when the result is empty.
std::optional<double> read_number(const Json& value, std::string* why) {
  std::optional<double> x;
  if (value.is_number() || value.is_boolean()) {
    x = to_decimal(value);
  } else if (value.is_string()) {
    x = parse_decimal(trim(value.get_ref<const std::string&>()));
    if (!x && why) *why = "could not convert string to float: " + py_repr(value);
  } else if (why) {
    *why = std::string("unsupported value ") + py_repr(value);
  }
  // Text such as "nan" or "inf" can parse as a number; it is stopped here because a NaN would slip
  // through a later clamp.
  if (x && !std::isfinite(*x)) {
    if (why) *why = "not a finite number: " + py_str(value);
    return std::nullopt;
  }
  return x;
}

Json convert_setting_value(const Logger& log, std::string_view key, const Json& value, SettingType t,
                           const Json& fallback) {
  if (value.is_null()) {
    log.debug("No value for {}; using default {}", key, py_str(fallback));
    return fallback;
  }
  std::string why;
  switch (t) {
    case SettingType::Switch:
      if (const auto flag = read_flag(value)) return *flag;
      why = "not a switch value";
      break;
    case SettingType::Text:
      return py_str(value);
    case SettingType::Whole:
    case SettingType::Decimal: {
      // Lists and objects take the fallback here without the warning below.
      if (!value.is_number() && !value.is_boolean() && !value.is_string()) return fallback;
      std::optional<double> x = read_number(value, &why);
      if (!x) break;
      if (t == SettingType::Decimal) return *x;
      // A JSON number is converted directly, so large integers do not lose digits by passing
      // through a double.
      if (const auto whole = value.is_number() ? to_whole(value) : checked_whole(*x)) return *whole;
      why = "too large for a whole number";
      break;
    }
  }
  log.warning("Failed to convert {}={} to {}: {}", key, py_str(value), setting_type_name(t), why);
  return fallback;
}

// Anything that cannot be read as a switch counts as false.
bool read_switch_loose(const Json& value) { return read_flag(value).value_or(false); }

std::string title_case(std::string_view text) {
  std::string out = lower_text(text);
  // Only the first character is raised, so "PAPER MODE" gives "Paper mode". The cast matters
  // because toupper is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string exception_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the raw type name is returned.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// Only an exception leads to set_defaults. The callback returns nothing, so a load that reports
// failure by its result must have put usable values in place itself.
void load_at_start(const Logger& log, std::string_view class_name, std::string_view ready_text,
                   const std::function<void()>& load, const std::function<void()>& set_defaults) {
  try {
    load();
    log.info("{}", ready_text);
  } catch (const std::exception& e) {
    log.critical("[{}.__init__] Failed: {}", class_name, e.what());
    set_defaults();
  }
}

// Runs `apply` only after a successful write, so the trade state does not get ahead of the
// database. The result is that of the write alone.
bool finish_save(const Logger& log, bool stored, std::string_view saved_text, std::string_view failed_text,
                 const std::function<void()>& apply) {
  if (stored) {
    log.debug("{}", saved_text);
    apply();
  } else {
    log.error("{}", failed_text);
  }
  return stored;
}

// False tells the caller to use defaults. An empty object still counts as given.
bool dict_given(const Logger& log, const Json& values) {
  if (values.is_null()) {
    log.warning("from_dict called with no data; using defaults");
    return false;
  }
  if (!values.is_object()) {
    log.error("from_dict expected dict, got {}. Using defaults.", py_type_name(values));
    return false;
  }
  return true;
}

void run_cleanup(const Logger& log, std::string_view class_name, const std::function<void()>& clear) {
  log.info("[{}] Starting cleanup", class_name);
  // If `clear` throws, the exception goes to the caller and the completion line is not logged.
  clear();
  log.info("[{}] Cleanup completed", class_name);
}

}  // namespace kestrelvane
