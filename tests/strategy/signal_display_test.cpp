/*
 * Checks the label and colour looked up for a signal; the colours are taken from the palette
 * provider when reload_signal_colors() runs, so the test sets a provider, reloads, and only then
 * reads.
 */
#include "strategy/signal_display.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Utils/palette.h"

namespace kestrelvane {
namespace {

TEST(SignalDisplayTest, LabelsAreExactAndWaitHasNone) {
  EXPECT_EQ(signal_label(OptionSignal::BUY_CALL), "📈  Buy Call");
  EXPECT_EQ(signal_label(OptionSignal::HOLD), "⏸   Hold");
  EXPECT_EQ(signal_label(OptionSignal::EXIT_PUT), "🔵  Exit Put");
  EXPECT_FALSE(signal_label(OptionSignal::WAIT));
}

TEST(SignalDisplayTest, ColoursAreReadFromThePaletteOnce) {
  set_palette_provider(nullptr);
  reload_signal_colors();
  EXPECT_EQ(signal_color(OptionSignal::BUY_CALL), "#10b981");
  EXPECT_EQ(signal_color(OptionSignal::WAIT), "#7b8db0");

  std::string theme = "light";
  // GREEN is answered, ORANGE throws and other tokens give nullopt; the colours expected below
  // must survive both kinds of failure.
  set_palette_provider([&](std::string_view token) -> std::optional<std::string> {
    if (token == "GREEN") return theme == "light" ? "#059669" : "#10b981";
    if (token == "ORANGE") throw std::runtime_error("boom");
    return std::nullopt;
  });
  reload_signal_colors();
  theme = "dark";  // a later theme change is not seen
  EXPECT_EQ(signal_color(OptionSignal::BUY_CALL), "#059669");
  EXPECT_EQ(signal_color(OptionSignal::EXIT_PUT), "#f97316");
  EXPECT_EQ(SIGNAL_COLORS()[5].second, "#7b8db0");

  // The provider holds a reference to the local theme, so it is removed before the test returns.
  set_palette_provider(nullptr);
  reload_signal_colors();
  EXPECT_EQ(signal_color(OptionSignal::BUY_CALL), "#10b981");
}

}  // namespace
}  // namespace kestrelvane
