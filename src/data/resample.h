// N-minute bars from finer bars on the Indian-time bar grid (Utils/bar_grid.h).
// The one resampler of the system: the broker adapters' wider intervals, the
// candle store, the trend filter and the backtester all go through it, each
// with its own anchor and its own trimming of the result. Pure, any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "Utils/bar_grid.h"
#include "data/candle_frame.h"

namespace kestrelvane {

// Bars of `minutes` on the grid `anchor` lays over `frame`:
// - rows are taken in time order (equal times keep their order), so the
//   frame need not be sorted; bins are [start, start + N) labelled by start;
// - open is the first non-empty open, close the last non-empty close, high
//   and low the extremes of the non-empty values, volume the sum of the
//   non-empty volumes, oi (when the frame has the column) the bin's last;
// - a bin without an open or a close (only empty prices) is left out.
// An empty frame gives an empty frame. Throws std::invalid_argument for
// `minutes` below 1 or columns of unequal length.
CandleFrame resample(const CandleFrame& frame, int minutes, BarAnchor anchor);

// Row numbers of `frame` in time order (stable: equal times keep their order).
std::vector<std::size_t> time_order(const CandleFrame& frame);

}  // namespace kestrelvane
