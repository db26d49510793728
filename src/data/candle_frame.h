// The candle frame: one time-ordered OHLCV table, the layout every broker
// adapter returns and the candle store, indicators and backtester consume.
// Columns are contiguous arrays of equal length; times are UTC instants of the
// bar start (shown in Indian time at the edges). "No candles" is an empty
// std::optional<CandleFrame> at the API boundary, never an empty frame.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "Utils/clock.h"

namespace kestrelvane {

struct Candle {
  Instant time;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  std::optional<double> oi;
};

struct CandleFrame {
  std::vector<Instant> time;
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<double> volume;
  // Open interest, present only when the source gives it (then one per bar).
  std::optional<std::vector<double>> oi;

  std::size_t size() const { return time.size(); }
  bool empty() const { return time.empty(); }
  // Every column as long as `time`.
  bool columns_agree() const {
    const std::size_t n = time.size();
    return open.size() == n && high.size() == n && low.size() == n && close.size() == n && volume.size() == n &&
           (!oi || oi->size() == n);
  }

  void reserve(std::size_t n) {
    time.reserve(n);
    open.reserve(n);
    high.reserve(n);
    low.reserve(n);
    close.reserve(n);
    volume.reserve(n);
    if (oi) oi->reserve(n);
  }

  // Appends one bar; an `oi` on the first bar makes the column present.
  void push_back(const Candle& c) {
    if (empty() && c.oi) oi.emplace();
    time.push_back(c.time);
    open.push_back(c.open);
    high.push_back(c.high);
    low.push_back(c.low);
    close.push_back(c.close);
    volume.push_back(c.volume);
    if (oi) oi->push_back(c.oi.value_or(0.0));
  }

  Candle row(std::size_t i) const {
    Candle c{time[i], open[i], high[i], low[i], close[i], volume[i], std::nullopt};
    if (oi) c.oi = (*oi)[i];
    return c;
  }

  // The last `n` bars; the whole frame when it holds no more, or for n < 0.
  CandleFrame tail(long long n) const {
    if (n < 0 || size() <= static_cast<std::size_t>(n)) return *this;
    CandleFrame last;
    last.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = size() - static_cast<std::size_t>(n); i < size(); ++i) last.push_back(row(i));
    return last;
  }
};

}  // namespace kestrelvane
