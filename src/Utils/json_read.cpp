/*
 * Turns loosely typed JSON into a yes, a no or no answer, and looks up members so that a missing
 * key reads as null.
 */
#include "Utils/json_read.h"

#include <string>

#include "Utils/text.h"

namespace kestrelvane {

std::optional<bool> read_flag(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double x = v.get<double>();
    if (x == 1.0) return true;
    if (x == 0.0) return false;
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string word = lower_text(trim(v.get_ref<const std::string&>()));
  if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
  if (word == "false" || word == "no" || word == "off" || word == "0") return false;
  return std::nullopt;
}

const Json& key_in(const Json& obj, std::string_view key) {
  // The result refers to this shared null or into obj, so obj must outlive it.
  static const Json none;
  if (!obj.is_object()) return none;
  const auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

}  // namespace kestrelvane
