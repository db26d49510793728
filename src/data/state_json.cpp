/*
 * Gives each kind of Json value the name Python has for its type, with signed and unsigned whole
 * numbers both as "int", for messages about wrong types.
 */
#include "data/state_json.h"

namespace kestrelvane {

std::string_view py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

}  // namespace kestrelvane
