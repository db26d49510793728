// Range and volatility measures over high, low and close.
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

// Wilder's ATR: the true range smoothed with Wilder's average (SMA seed).
LibraryResult atr_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return rma(true_range(in.need_high(), in.need_low(), in.need_close(), p.period("drift", 1)),
             p.period("length", 14));
}

// 100 * ATR / close.
LibraryResult natr_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& c = in.need_close();
  Series atr = std::get<Series>(atr_ind(in, p));
  for (std::size_t i = 0; i < c.size(); ++i) atr[i] = 100.0 * safe_div(atr[i], c[i]);
  return atr;
}

LibraryResult true_range_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return true_range(in.need_high(), in.need_low(), in.need_close(), p.period("drift", 1));
}

// Keltner: EMA of the close +/- scalar * EMA of the range (true range, or
// high - low with `tr` false), both over `length`.
LibraryResult kc_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double scalar = p.real("scalar", 1.5);
  Series range;
  if (p.flag("tr", true)) {
    range = true_range(h, l, c, 1);
  } else {
    range = blank(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) range[i] = h[i] - l[i];
  }
  Series middle = ema(c, length), band = ema(range, length);
  Series upper = blank(c.size()), lower = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    upper[i] = middle[i] + scalar * band[i];
    lower[i] = middle[i] - scalar * band[i];
  }
  return SeriesTable{{"MIDDLE", std::move(middle)}, {"UPPER", std::move(upper)}, {"LOWER", std::move(lower)}};
}

// Donchian: highest high over upper_length, lowest low over lower_length, and their mid-point.
LibraryResult donchian_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  Series upper = rolling_max(in.need_high(), p.period("upper_length", 20));
  Series lower = rolling_min(in.need_low(), p.period("lower_length", 20));
  Series middle = blank(upper.size());
  for (std::size_t i = 0; i < upper.size(); ++i) middle[i] = (upper[i] + lower[i]) / 2.0;
  return SeriesTable{{"MIDDLE", std::move(middle)}, {"UPPER", std::move(upper)}, {"LOWER", std::move(lower)}};
}

// Dorsey's Mass Index: the sum over `slow` bars of EMA(range) / EMA(EMA(range)), EMAs over `fast`.
LibraryResult massi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low();
  const std::size_t fast = p.period("fast", 9);
  Series range = blank(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) range[i] = h[i] - l[i];
  Series e1 = ema(range, fast), e2 = ema(e1, fast);
  for (std::size_t i = 0; i < e1.size(); ++i) e1[i] = safe_div(e1[i], e2[i]);
  return rolling_sum(e1, p.period("slow", 25));
}

}  // namespace kestrelvane::ind
