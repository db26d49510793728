// The small OHLCV frame of the golden tests: one-minute bars from 09:15 IST,
// bars 0-39 on one day and bars 40-79 on the next.
#pragma once

#include <chrono>
#include <cstddef>

#include "data/candle_frame.h"
#include "strategy/indicator_golden.h"
#include "support/fake_clock.h"

namespace kestrelvane::test {

inline CandleFrame golden_frame(std::size_t rows = golden::CLOSE.size()) {
  CandleFrame f;
  for (std::size_t i = 0; i < rows; ++i) {
    const Instant t = i < 40 ? ist_instant(2026, 3, 9, 9, 15) + std::chrono::minutes(i)
                             : ist_instant(2026, 3, 10, 9, 15) + std::chrono::minutes(i - 40);
    f.push_back(Candle{t, golden::OPEN[i], golden::HIGH[i], golden::LOW[i], golden::CLOSE[i], golden::VOLUME[i],
                       std::nullopt});
  }
  return f;
}

}  // namespace kestrelvane::test
