/*
 * Wraps the get, has and set calls of AttributeAccess so that a null object, a missing field or a
 * std::exception becomes a fallback or false. Failures are reported through one shared logger; a
 * missing field found by safe_getattr is logged at the caller's chosen level, with the place of
 * the call. safe_hasattr stays silent unless the test itself throws.
 */
#include "Utils/safe_getattr.h"

#include <exception>

namespace kestrelvane {

namespace {

Logger& safe_getattr_log() {
  // Made on first use, so it does not depend on the order in which static objects are initialised.
  static Logger l = get_logger("Utils.safe_getattr");
  return l;
}

std::string type_name(const AttributeAccess* obj) { return obj ? obj->attribute_type_name() : "NoneType"; }

}  // namespace

std::string detail::bare_function_name(std::string_view signature) {
  if (signature.empty()) return "unknown";
  std::string_view head = signature.substr(0, signature.find('('));
  // Template arguments of the return type or the class may hold blanks and "::".
  int depth = 0;
  std::size_t start = 0;
  // Scans from the right for the last blank or "::" outside angle brackets: "void
  // ns::get<a::B>(int)" gives "get<a::B>", because the "::" inside the brackets is met at depth 1.
  // With no separator, start stays 0 and the whole head is the name.
  for (std::size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') ++depth;
    else if (c == '<') --depth;
    else if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && head[i - 1] == ':'))) {
      start = i + 1;
      break;
    }
  }
  std::string_view name = head.substr(start);
  return name.empty() ? "unknown" : std::string(name);
}

Json safe_getattr(const AttributeAccess* obj, std::string_view name, const Json& fallback, LogLevel level,
                  SourceLocation caller) {
  try {
    if (obj) {
      // The optional tells a missing field from one holding null: a null value is still returned
      // here, without a log line.
      if (std::optional<Json> value = obj->get_attribute(name)) return *std::move(value);
    }
    // Tested first so that a disabled level does not pay for building the message.
    if (safe_getattr_log().is_enabled_for(level)) {
      const std::string_view file = caller.file_name();
      safe_getattr_log().log(level,
                fmt::format("Attribute '{}' not found in {} (called from {} at {}:{}). Using default: {}", name,
                            type_name(obj), detail::bare_function_name(caller.function_name()),
                            file.empty() ? std::string_view("unknown") : file, caller.line(), py_str(fallback)),
                caller);
    }
    return fallback;
  } catch (const std::exception& e) {
    safe_getattr_log().error("Error accessing attribute '{}': {}", name, e.what());
    return fallback;
  }
}

bool safe_hasattr(const AttributeAccess* obj, std::string_view name) {
  try {
    return obj && obj->has_attribute(name);
  } catch (const std::exception& e) {
    safe_getattr_log().error("Error checking attribute '{}': {}", name, e.what());
    return false;
  }
}

bool safe_setattr(AttributeAccess* obj, std::string_view name, const Json& value) {
  try {
    if (obj && obj->set_attribute(name, value)) return true;
    // Both a null `obj` and a setter that returned false end here; the null one is shown as
    // 'NoneType'.
    safe_getattr_log().error("Error setting attribute '{}': '{}' object has no attribute '{}'", name, type_name(obj), name);
    return false;
  } catch (const std::exception& e) {
    safe_getattr_log().error("Error setting attribute '{}': {}", name, e.what());
    return false;
  }
}

}  // namespace kestrelvane
