// Several windows of one series computed in one pass, for the indicators that
// carry a value from bar to bar (exponential smoothing seeded at the window's
// start). Such a chain waits on its previous step at every bar; running the
// windows of consecutive bars side by side, one to a lane, keeps the core busy
// while each lane takes exactly the steps, in the same order, that the
// one-window computation takes, so every lane's values are bit for bit that
// computation's.
#pragma once

#include <cstddef>

#include "Utils/value.h"
#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

// Windows computed together.
inline constexpr std::size_t LANES = 8;

// Whether `fn` has a lane computation.
bool offers_lanes(IndicatorFn fn);

// Computes lane k's window, rows [k, k + rows) of the inputs (which hold
// rows + LANES - 1 rows), into outs[k], for k < LANES, as call_indicator
// computes that window alone. False when the lanes cannot be taken for the
// one-window computation: an indicator without a lane computation, a missing
// value in the inputs, too few rows; `outs` are then half made.
bool call_indicator_lanes(IndicatorFn fn, const IndicatorInputs& in, std::size_t rows, const Json& params,
                          Outputs* outs);

}  // namespace kestrelvane::ind
