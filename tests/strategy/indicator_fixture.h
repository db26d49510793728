// The small OHLCV frame of the golden tests: one-minute bars from 09:15 IST,
// bars 0-39 on one day and bars 40-79 on the next.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "data/candle_frame.h"
#include "strategy/indicator_cache.h"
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

// 2000 one-minute bars of a noisy random walk around 22500 over six sessions.
inline CandleFrame long_frame() {
  CandleFrame f;
  unsigned long long seed = 7;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  double close = 22500;
  Instant t = ist_instant(2026, 3, 2, 9, 15);
  for (int i = 0; i < 2000; ++i) {
    if (i > 0 && i % 375 == 0) t += std::chrono::hours(18) + std::chrono::minutes(45);
    const double open = close + (rnd() - 0.5) * 4;
    close = open + (rnd() - 0.5) * 20;
    f.push_back(Candle{t, open, std::max(open, close) + rnd() * 8, std::min(open, close) - rnd() * 8, close,
                       std::floor(1000 + rnd() * 5000), std::nullopt});
    t += std::chrono::minutes(1);
  }
  return f;
}

// The keys an evaluation keeps for one computation of `resolver`'s table.
inline std::shared_ptr<IndicatorSideKeys> keys_for(const IndicatorResolver& resolver, const std::string& name,
                                                   const Json& params) {
  auto keys = std::make_shared<IndicatorSideKeys>();
  keys->resolver_id = resolver.instance_id();
  keys->name = name;
  keys->merged = resolver.merged_parameters(name, params);
  keys->base_key = indicator_base_key(name, keys->merged);
  keys->base_hash = indicator_key_hash(keys->base_key);
  keys->prepared = resolver.prepare(name, keys->merged);
  keys->tail_bars = resolver.tail_bars(name, keys->merged);
  return keys;
}

// Equal to the bit, NaNs of one payload included.
inline bool same_bits(const Series& a, const Series& b) {
  // An empty series may hold no buffer, and memcmp is undefined on a null pointer even for no bytes.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace kestrelvane::test
