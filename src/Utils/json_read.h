// Reading values that came from outside (broker replies, stored settings)
// without trusting their shape.
#pragma once

#include <optional>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

// A switch read strictly: flags as they are; the numbers 1 and 0; the texts
// true/false, yes/no, on/off, 1/0 in any case with surrounding blanks. Anything
// else is nothing: a switch never turns on from text it does not understand.
std::optional<bool> read_flag(const Json& v);

// The member `key` of an object; null when the value is not an object or has
// no such member. Reads of outside replies go through this: a const subscript
// on a missing key is undefined behaviour.
const Json& key_in(const Json& obj, std::string_view key);

}  // namespace kestrelvane
