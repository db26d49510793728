// How far back an indicator's value at a bar reaches, for the indicators whose
// value depends on a fixed number of bars ending at it (rolling sums, extremes,
// counts), so that a window moved on by a bar can keep its earlier values and
// compute only the new one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

// The fewest trailing bars of a frame whose computation gives the same values
// at its last bar as the whole frame (and enough bars for the indicator to give
// anything at all); nothing for an indicator that carries earlier bars along
// (exponential smoothing, cumulative sums) or parameters it cannot read.
// `merged` are the merged parameters of the engine's table.
std::optional<std::size_t> indicator_tail_bars(std::string_view name, const Json& merged);

}  // namespace kestrelvane
