#include "Utils/palette.h"

#include <array>
#include <exception>
#include <mutex>
#include <utility>

namespace kestrelvane {
namespace {

struct Token {
  std::string_view name;
  std::string_view colour;
};

// The dark theme's colour tokens that code outside the GUI asks for.
constexpr std::array<Token, 12> BUILT_IN = {{
    {"TEXT_MAIN", "#e8edf5"},
    {"TEXT_DIM", "#7b8db0"},
    {"TEXT_MUTED", "#4a5878"},
    {"GREEN", "#10b981"},
    {"RED", "#ef4444"},
    {"YELLOW", "#f59e0b"},
    {"BLUE", "#4f8ef7"},
    {"ORANGE", "#f97316"},
    {"PURPLE", "#a78bfa"},
    {"CYAN", "#22d3ee"},
    {"TEAL", "#14b8a6"},
    {"BORDER", "#2a3550"},
}};

std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}

PaletteLookup& provider() {
  static PaletteLookup p;
  return p;
}

}  // namespace

void set_palette_provider(PaletteLookup lookup) {
  std::lock_guard lock(provider_mutex());
  provider() = std::move(lookup);
}

std::string palette_color(std::string_view token) {
  PaletteLookup lookup;
  {
    std::lock_guard lock(provider_mutex());
    lookup = provider();
  }
  if (lookup) {
    try {
      if (auto colour = lookup(token); colour && !colour->empty()) return *colour;
    } catch (const std::exception&) {
      // A failing theme lookup must not take a window's colours with it.
    }
  }
  for (const auto& t : BUILT_IN) {
    if (t.name == token) return std::string(t.colour);
  }
  return "#000000";
}

}  // namespace kestrelvane
