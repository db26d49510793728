// Moving averages and regression lines over the closing prices.
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

LibraryResult ema_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return ema(in.need_close(), p.period("length", 20));
}

LibraryResult sma_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return sma(in.need_close(), p.period("length", 20));
}

LibraryResult wma_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return wma(in.need_close(), p.period("length", 20));
}

// Hull: WMA over sqrt(length) bars of 2 * WMA(length / 2) - WMA(length).
LibraryResult hma_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const std::size_t half = std::max<std::size_t>(1, length / 2);
  const std::size_t root = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(length))));
  Series a = wma(x, half), b = wma(x, length);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 2 * a[i] - b[i];
  return wma(a, root);
}

// 2 * EMA - EMA(EMA), every EMA seeded with its first simple average.
LibraryResult dema_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 20);
  Series e1 = ema(in.need_close(), length);
  Series e2 = ema(e1, length);
  for (std::size_t i = 0; i < e1.size(); ++i) e1[i] = 2 * e1[i] - e2[i];
  return e1;
}

// 3 * EMA - 3 * EMA(EMA) + EMA(EMA(EMA)).
LibraryResult tema_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 20);
  Series e1 = ema(in.need_close(), length);
  Series e2 = ema(e1, length);
  Series e3 = ema(e2, length);
  for (std::size_t i = 0; i < e1.size(); ++i) e1[i] = 3 * e1[i] - 3 * e2[i] + e3[i];
  return e1;
}

// Zero-lag EMA: the EMA of close + (close - close (length - 1) / 2 bars earlier).
LibraryResult zlma_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const std::size_t lag = (length - 1) / 2;
  Series adjusted = blank(x.size());
  for (std::size_t i = lag; i < x.size(); ++i) adjusted[i] = 2 * x[i] - x[i - lag];
  return ema(adjusted, length);
}

// Kaufman: efficiency ratio over `length` bars scales the smoothing between the
// fast and slow EMA constants (squared); seeded with the close of bar length - 1.
LibraryResult kama_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double fast_sc = 2.0 / (static_cast<double>(p.period("fast", 2)) + 1.0);
  const double slow_sc = 2.0 / (static_cast<double>(p.period("slow", 30)) + 1.0);
  const std::size_t drift = p.period("drift", 1);
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length >= n) return out;
  Series step = diff(x, drift);
  for (double& v : step) v = std::fabs(v);
  Series volatility = rolling_sum(step, length);
  double value = x[length - 1];
  out[length - 1] = value;
  for (std::size_t i = length; i < n; ++i) {
    double change = std::fabs(x[i] - x[i - length]);
    double er = volatility[i] > 0 ? change / volatility[i] : 0.0;
    double sc = er * (fast_sc - slow_sc) + slow_sc;
    sc *= sc;
    value += sc * (x[i] - value);
    out[i] = value;
  }
  return out;
}

// Least-squares line over the last `length` bars, read at the newest bar.
LibraryResult linreg_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 14);
  if (length == 1) return x;
  const double L = static_cast<double>(length);
  const double sx = L * (L + 1) / 2, sxx = L * (L + 1) * (2 * L + 1) / 6;
  const double divisor = L * sxx - sx * sx;
  // wma(x) * sx is the sum of x weighted by position 1..length.
  Series sxy = wma(x, length), sy = rolling_sum(x, length);
  Series out = blank(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (missing(sxy[i]) || missing(sy[i])) continue;
    double b = (L * sxy[i] * sx - sx * sy[i]) / divisor;
    double a = (sy[i] - b * sx) / L;
    out[i] = a + b * L;
  }
  return out;
}

// Change per bar over `length` bars.
LibraryResult slope_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 1);
  Series out = diff(in.need_close(), length);
  for (double& v : out) v /= static_cast<double>(length);
  return out;
}

}  // namespace kestrelvane::ind
