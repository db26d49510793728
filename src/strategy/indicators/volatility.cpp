// Range and volatility measures over high, low and close.
#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

// Wilder's ATR: the true range smoothed with Wilder's average (SMA seed), in
// one pass.
void atr_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t drift = p.period("drift", 1), length = p.period("length", 14);
  Series& o = out.add();
  const std::size_t n = c.size();
  const double alpha = 1.0 / static_cast<double>(length);
  SeededEwm atr{length, alpha};
  const std::size_t lead = std::min(drift, n);
  for (std::size_t i = 0; i < lead; ++i) o[i] = NaN;
  auto range = [&](std::size_t i) {
    const double pc = c[i - drift];
    return (missing(h[i]) || missing(l[i]) || missing(pc)) ? NaN : std::max(h[i], pc) - std::min(l[i], pc);
  };
  std::size_t i = lead;
  for (; i < n && !atr.seeded; ++i) o[i] = atr.feed(range(i));
  // Seeded: carried as atr * (1 - alpha) + alpha * tr, so that the average
  // waits on one multiply and one add per bar rather than on three steps.
  const EwmStep step(alpha);
  double value = atr.value;
  for (; i < n; ++i) {
    const double tr = range(i);
    if (missing(tr)) {
      o[i] = NaN;
      continue;
    }
    value = step(value, tr);
    o[i] = value;
  }
}

// 100 * ATR / close.
void natr_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& c = in.need_close();
  atr_ind(in, p, out);
  Series& atr = out[out.size() - 1];
  for (std::size_t i = 0; i < c.size(); ++i) atr[i] = 100.0 * safe_div(atr[i], c[i]);
}

void true_range_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  true_range(in.need_high(), in.need_low(), in.need_close(), p.period("drift", 1), out.add());
}

// Keltner: EMA of the close +/- scalar * EMA of the range (true range, or
// high - low with `tr` false), both over `length`.
void kc_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double scalar = p.real("scalar", 1.5);
  const bool use_tr = p.flag("tr", true);
  Series& middle = out.add("MIDDLE");
  Series& upper = out.add("UPPER");
  Series& lower = out.add("LOWER");
  Series& band = lower;  // the range's average, before the lower band takes its place
  if (use_tr) {
    true_range(h, l, c, 1, band);
  } else {
    for (std::size_t i = 0; i < c.size(); ++i) band[i] = h[i] - l[i];
  }
  ema(band, length, band);
  ema(c, length, middle);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double width = scalar * band[i];
    upper[i] = middle[i] + width;
    lower[i] = middle[i] - width;
  }
}

// Donchian: highest high over upper_length, lowest low over lower_length, and their mid-point.
void donchian_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t upper_length = p.period("upper_length", 20), lower_length = p.period("lower_length", 20);
  Series& middle = out.add("MIDDLE");
  Series& upper = out.add("UPPER");
  Series& lower = out.add("LOWER");
  rolling_max(in.need_high(), upper_length, upper);
  rolling_min(in.need_low(), lower_length, lower);
  for (std::size_t i = 0; i < upper.size(); ++i) middle[i] = (upper[i] + lower[i]) / 2.0;
}

// Dorsey's Mass Index: the sum over `slow` bars of EMA(range) / EMA(EMA(range)), EMAs over `fast`.
void massi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low();
  const std::size_t fast = p.period("fast", 9), slow = p.period("slow", 25);
  Series& o = out.add();
  Scratch scratch;
  Series &e1 = scratch.series(h.size()), &e2 = scratch.series(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) e1[i] = h[i] - l[i];
  ema(e1, fast, e1);
  ema(e1, fast, e2);
  for (std::size_t i = 0; i < e1.size(); ++i) e1[i] = safe_div(e1[i], e2[i]);
  rolling_sum(e1, slow, o);
}

}  // namespace kestrelvane::ind
