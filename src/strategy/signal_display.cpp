#include "strategy/signal_display.h"

#include <exception>
#include <mutex>

#include "Utils/logging.h"

namespace kestrelvane {

namespace {

// The dark theme's values: the theme the application starts in.
constexpr std::array<std::string_view, 6> BUILT_IN{"#10b981", "#4f8ef7", "#ef4444", "#f97316", "#f59e0b", "#7b8db0"};

struct Colors {
  std::mutex mutex;
  std::array<std::string, 6> values;
  Colors() { reset(); }
  void reset() {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::string(BUILT_IN[i]);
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

void set_signal_palette_provider(const PaletteProvider& provider) {
  std::array<std::string, 6> read;
  for (std::size_t i = 0; i < read.size(); ++i) {
    read[i] = std::string(BUILT_IN[i]);
    if (!provider) continue;
    try {
      if (auto v = provider(SIGNAL_COLOR_TOKENS[i].second); v && !v->empty()) read[i] = *v;
    } catch (const std::exception& e) {
      get_logger("strategy.dynamic_signal_engine")
          .warning("[set_signal_palette_provider] Failed for {}: {}", SIGNAL_COLOR_TOKENS[i].second, e.what());
    }
  }
  auto& c = colors();
  std::lock_guard lock(c.mutex);
  c.values = std::move(read);
}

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
  return c.values[static_cast<std::size_t>(signal)];
}

}  // namespace kestrelvane
