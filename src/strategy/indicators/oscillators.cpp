// Range-based oscillators over high, low and close.
#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

// -100 * (highest high - close) / (highest high - lowest low).
LibraryResult willr_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 14);
  Series hh = rolling_max(h, length), ll = rolling_min(l, length);
  Series out = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = -100.0 * safe_div(hh[i] - c[i], hh[i] - ll[i]);
  return out;
}

namespace {

// 100 * (x - lowest low) / (highest high - lowest low) over `length` bars.
Series stochastic(const Series& x, const Series& high, const Series& low, std::size_t length) {
  Series hh = rolling_max(high, length), ll = rolling_min(low, length);
  Series out = blank(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = 100.0 * safe_div(x[i] - ll[i], hh[i] - ll[i]);
  return out;
}

}  // namespace

// Full stochastic: raw %K over `k` bars, K its SMA over `smooth_k`, D the SMA of K over `d`.
LibraryResult stoch_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  Series k = sma(stochastic(c, h, l, p.period("k", 14)), p.period("smooth_k", 3));
  Series d = sma(k, p.period("d", 3));
  return SeriesTable{{"K", std::move(k)}, {"D", std::move(d)}};
}

// Stochastic of Wilder's RSI (over `length` bars), K its SMA over `k`, D the SMA of K over `d`.
LibraryResult stochrsi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  Series rsi = wilder_rsi(in.need_close(), p.period("rsi_length", 14), 1, 100.0);
  Series k = sma(stochastic(rsi, rsi, rsi, p.period("length", 14)), p.period("k", 3));
  Series d = sma(k, p.period("d", 3));
  return SeriesTable{{"K", std::move(k)}, {"D", std::move(d)}};
}

// (typical price - its SMA) / (c * mean absolute deviation of the typical price).
LibraryResult cci_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double constant = p.real("c", 0.015);
  Series tp = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) tp[i] = (h[i] + l[i] + c[i]) / 3.0;
  Series mean = sma(tp, length), dev = rolling_mad(tp, length);
  Series out = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = safe_div(tp[i] - mean[i], constant * dev[i]);
  return out;
}

// Williams' Ultimate Oscillator: buying pressure over true range summed over
// three periods, weighted and scaled to 0..100.
LibraryResult uo_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t drift = p.period("drift", 1);
  const std::size_t n = c.size();
  Series bp = blank(n), tr = blank(n);
  for (std::size_t i = drift; i < n; ++i) {
    double pc = c[i - drift];
    bp[i] = c[i] - std::min(l[i], pc);
    tr[i] = std::max(h[i], pc) - std::min(l[i], pc);
  }
  const double wf = p.real("fast_w", 4.0), wm = p.real("medium_w", 2.0), ws = p.real("slow_w", 1.0);
  auto average = [&](std::size_t length) {
    Series b = rolling_sum(bp, length), t = rolling_sum(tr, length);
    for (std::size_t i = 0; i < n; ++i) b[i] = safe_div(b[i], t[i]);
    return b;
  };
  Series af = average(p.period("fast", 7)), am = average(p.period("medium", 14)), as = average(p.period("slow", 28));
  Series out = blank(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 * safe_div(wf * af[i] + wm * am[i] + ws * as[i], wf + wm + ws);
  return out;
}

// SMA(fast) - SMA(slow) of the median price (high + low) / 2.
LibraryResult ao_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low();
  Series mid = blank(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) mid[i] = (h[i] + l[i]) / 2.0;
  Series fast = sma(mid, p.period("fast", 5)), slow = sma(mid, p.period("slow", 34));
  for (std::size_t i = 0; i < fast.size(); ++i) fast[i] -= slow[i];
  return fast;
}

}  // namespace kestrelvane::ind
