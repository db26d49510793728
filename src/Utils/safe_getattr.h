// Field access by name that never throws, over AttributeAccess. Any thread;
// the object's own locking applies.
#pragma once

#include "Utils/source_location.h"
#include <string_view>

#include "Utils/attribute_access.h"
#include "Utils/logging.h"
#include "Utils/value.h"

namespace kestrelvane {

// The field's value when `obj` has it (also when the value is null). Otherwise
// `fallback`, after one line at `level`:
//   Attribute '<name>' not found in <Type> (called from <function> at <file>:<line>). Using default: <fallback>
// naming the caller. A failing lookup gives `fallback` and an ERROR line.
// A null `obj` has no fields.
Json safe_getattr(const AttributeAccess* obj, std::string_view name, const Json& fallback = Json(),
                  LogLevel level = LogLevel::Warning,
                  SourceLocation caller = SourceLocation::current());
inline Json safe_getattr(const AttributeAccess& obj, std::string_view name, const Json& fallback = Json(),
                         LogLevel level = LogLevel::Warning,
                         SourceLocation caller = SourceLocation::current()) {
  return safe_getattr(&obj, name, fallback, level, caller);
}

// Whether `obj` has the field; false for a null `obj` or a failing test.
bool safe_hasattr(const AttributeAccess* obj, std::string_view name);
inline bool safe_hasattr(const AttributeAccess& obj, std::string_view name) { return safe_hasattr(&obj, name); }

// Writes the field through the object's own setter. True when written; false
// (with an ERROR line) when the object has no such field, the setter refuses
// the value or `obj` is null.
bool safe_setattr(AttributeAccess* obj, std::string_view name, const Json& value);
inline bool safe_setattr(AttributeAccess& obj, std::string_view name, const Json& value) {
  return safe_setattr(&obj, name, value);
}

namespace detail {
// "set" of "bool kestrelvane::Config::set(std::string_view)"; "unknown" when empty.
std::string bare_function_name(std::string_view signature);
}  // namespace detail

}  // namespace kestrelvane
