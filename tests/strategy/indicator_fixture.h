// The small OHLCV frame of the golden tests (one-minute bars from 09:15 IST).
#pragma once

#include <chrono>
#include <cstddef>

#include "data/candle_frame.h"
#include "support/fake_clock.h"
#include "strategy/indicator_golden.h"

namespace kestrelvane::test {

inline CandleFrame golden_frame(std::size_t rows = golden::CLOSE.size()) {
  CandleFrame f;
  const Instant start = ist_instant(2026, 3, 9, 9, 15);
  for (std::size_t i = 0; i < rows; ++i) {
    f.push_back(Candle{start + std::chrono::minutes(i), golden::OPEN[i], golden::HIGH[i], golden::LOW[i],
                       golden::CLOSE[i], golden::VOLUME[i], std::nullopt});
  }
  return f;
}

}  // namespace kestrelvane::test
