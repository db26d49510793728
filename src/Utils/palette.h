// Colour tokens of the active theme, as the core reads them. The GUI registers
// the theme manager's lookup once it exists; until then, and for tokens the
// lookup does not know, the dark theme's values answer. Any thread may read;
// registering is meant for start-up and tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelvane {

// Gives the colour ("#rrggbb" or "#rrggbbaa") of a token, or nothing when the
// active palette lacks it.
using PaletteLookup = std::function<std::optional<std::string>(std::string_view token)>;

// Installs the lookup; an empty function goes back to the built-in values.
void set_palette_provider(PaletteLookup lookup);

// The token's colour in the active palette (a lookup that fails or answers
// nothing falls back to the built-in value); "#000000" for a token nobody knows.
std::string palette_color(std::string_view token);

}  // namespace kestrelvane
