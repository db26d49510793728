// How the windows show a signal: its label and its colour.
//
// Colours come from the theme palette (Utils/palette.h) and are read once, on
// first use; they are not refreshed when the theme changes later. Any thread
// may read.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/signal_types.h"

namespace kestrelvane {

// Labels of the five groups; WAIT has none. An emoji, two blanks (three for
// Hold) and the words.
inline constexpr std::array<std::pair<OptionSignal, std::string_view>, 5> SIGNAL_LABELS{{
    {OptionSignal::BUY_CALL, "📈  Buy Call"},
    {OptionSignal::BUY_PUT, "📉  Buy Put"},
    {OptionSignal::EXIT_CALL, "🔴  Exit Call"},
    {OptionSignal::EXIT_PUT, "🔵  Exit Put"},
    {OptionSignal::HOLD, "⏸   Hold"},
}};

// The palette token of each signal's colour.
inline constexpr std::array<std::pair<OptionSignal, std::string_view>, 6> SIGNAL_COLOR_TOKENS{{
    {OptionSignal::BUY_CALL, "GREEN"},
    {OptionSignal::BUY_PUT, "BLUE"},
    {OptionSignal::EXIT_CALL, "RED"},
    {OptionSignal::EXIT_PUT, "ORANGE"},
    {OptionSignal::HOLD, "YELLOW"},
    {OptionSignal::WAIT, "TEXT_DIM"},
}};

// The label, or nothing for WAIT.
std::optional<std::string_view> signal_label(OptionSignal signal);

// Reads the six colours from the palette again (start-up after the theme's
// palette is registered, tests).
void reload_signal_colors();

// SIGNAL_COLORS: the colour of every signal, in SIGNAL_COLOR_TOKENS order.
std::array<std::pair<OptionSignal, std::string>, 6> SIGNAL_COLORS();
std::string signal_color(OptionSignal signal);

}  // namespace kestrelvane
