// Synthetic 1-minute bars for candle, indicator and backtest tests.
#pragma once

#include <chrono>

#include "data/candle_frame.h"
#include "support/fake_clock.h"

namespace kestrelvane::test {

// `count` consecutive 1-minute bars from `start`; bar i has open 100+i,
// high open+2, low open-1, close open+1 and volume 10.
inline CandleFrame minute_bars(Instant start, int count) {
  CandleFrame f;
  f.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double o = 100.0 + i;
    f.push_back(Candle{start + std::chrono::minutes(i), o, o + 2.0, o - 1.0, o + 1.0, 10.0, std::nullopt});
  }
  return f;
}

// One full session, 09:15 to 15:30 IST inclusive (376 bars).
inline CandleFrame session_day(int y, unsigned m, unsigned d) { return minute_bars(ist_instant(y, m, d, 9, 15), 376); }

// Appends `more` after `base` (both in time order).
inline CandleFrame concat(CandleFrame base, const CandleFrame& more) {
  for (std::size_t i = 0; i < more.size(); ++i) base.push_back(more.row(i));
  return base;
}

}  // namespace kestrelvane::test
