/*
 * Keeps the six signal colours in one mutex-guarded table, filled from the palette on first use
 * and refilled only by a reload. Colour readers get copies made under the lock.
 */
#include "strategy/signal_display.h"

#include <mutex>

#include "Utils/palette.h"

namespace kestrelvane {

namespace {

struct Colors {
  std::mutex mutex;
  std::array<std::string, 6> values;
  Colors() { load(); }
  // Reads the palette before locking, so readers wait only for the move and never see a mix of old
  // and new colours.
  void load() {
    std::array<std::string, 6> read;
    for (std::size_t i = 0; i < read.size(); ++i) read[i] = palette_color(SIGNAL_COLOR_TOKENS[i].second);
    std::lock_guard lock(mutex);
    values = std::move(read);
  }
};

Colors& colors() {
  static Colors c;
  return c;
}

}  // namespace

std::optional<std::string_view> signal_label(OptionSignal signal) {
  for (const auto& [s, label] : SIGNAL_LABELS)
    if (s == signal) return label;
  return std::nullopt;
}

void reload_signal_colors() { colors().load(); }

std::array<std::pair<OptionSignal, std::string>, 6> SIGNAL_COLORS() {
  auto& c = colors();
  std::lock_guard lock(c.mutex);
  std::array<std::pair<OptionSignal, std::string>, 6> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {SIGNAL_COLOR_TOKENS[i].first, c.values[i]};
  return out;
}

std::string signal_color(OptionSignal signal) {
  auto& c = colors();
  std::lock_guard lock(c.mutex);
  // The enum value is the index, so the enumerators must follow SIGNAL_COLOR_TOKENS order.
  return c.values[static_cast<std::size_t>(signal)];
}

}  // namespace kestrelvane
