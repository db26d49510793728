// Small text helpers shared by every layer: case, digits, blanks and the text
// of a JSON field. Case changes touch ASCII letters only and never consult the
// C locale (the GUI process sets one), so a wire, stored or user text reads the
// same in every process; other bytes, UTF-8 included, pass through unchanged.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

std::string lower_text(std::string_view text);
std::string upper_text(std::string_view text);

// Non-empty and only '0' to '9' (no sign, no blanks).
bool all_digits(std::string_view text);

// Space, tab, CR, LF, FF or VT.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Blanks removed from both ends (a view into `text`).
std::string_view trim(std::string_view text);

// A field as text: a string as it is, null as "", anything else as its JSON
// text (numbers as the broker sent them: 7, 7.5, true).
std::string text_of(const Json& value);

}  // namespace kestrelvane
