// Moving averages and regression lines over the closing prices.
#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

void ema_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  ema(in.need_close(), p.period("length", 20), out.add());
}

void sma_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  sma(in.need_close(), p.period("length", 20), out.add());
}

void wma_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  wma(in.need_close(), p.period("length", 20), out.add());
}

// Hull: WMA over sqrt(length) bars of 2 * WMA(length / 2) - WMA(length).
void hma_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const std::size_t half = std::max<std::size_t>(1, length / 2);
  const std::size_t root = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(length))));
  Scratch scratch;
  Series &a = scratch.series(x.size()), &b = scratch.series(x.size());
  wma(x, half, a);
  wma(x, length, b);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 2 * a[i] - b[i];
  wma(a, root, out.add());
}

// 2 * EMA - EMA(EMA), every EMA seeded with its first simple average.
void dema_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 20);
  Series& e1 = out.add();
  Scratch scratch;
  Series& e2 = scratch.series(e1.size());
  ema(in.need_close(), length, e1);
  ema(e1, length, e2);
  for (std::size_t i = 0; i < e1.size(); ++i) e1[i] = 2 * e1[i] - e2[i];
}

// 3 * EMA - 3 * EMA(EMA) + EMA(EMA(EMA)).
void tema_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 20);
  Series& e1 = out.add();
  Scratch scratch;
  Series &e2 = scratch.series(e1.size()), &e3 = scratch.series(e1.size());
  ema(in.need_close(), length, e1);
  ema(e1, length, e2);
  ema(e2, length, e3);
  for (std::size_t i = 0; i < e1.size(); ++i) e1[i] = 3 * e1[i] - 3 * e2[i] + e3[i];
}

// Zero-lag EMA: the EMA of close + (close - close (length - 1) / 2 bars earlier).
void zlma_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const std::size_t lag = (length - 1) / 2;
  Series& adjusted = out.add();
  for (std::size_t i = 0; i < x.size(); ++i) adjusted[i] = i < lag ? NaN : 2 * x[i] - x[i - lag];
  ema(adjusted, length, adjusted);
}

// Kaufman: efficiency ratio over `length` bars scales the smoothing between the
// fast and slow EMA constants (squared); seeded with the close of bar length - 1.
void kama_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double fast_sc = 2.0 / (static_cast<double>(p.period("fast", 2)) + 1.0);
  const double slow_sc = 2.0 / (static_cast<double>(p.period("slow", 30)) + 1.0);
  const std::size_t drift = p.period("drift", 1);
  const std::size_t n = x.size();
  Series& o = out.add();
  std::fill(o.begin(), o.end(), NaN);
  if (length >= n) return;
  Scratch scratch;
  Series &step = scratch.series(n), &volatility = scratch.series(n);
  diff(x, drift, step);
  for (double& v : step) v = std::fabs(v);
  rolling_sum(step, length, volatility);
  double value = x[length - 1];
  o[length - 1] = value;
  for (std::size_t i = length; i < n; ++i) {
    double change = std::fabs(x[i] - x[i - length]);
    double er = volatility[i] > 0 ? change / volatility[i] : 0.0;
    double sc = er * (fast_sc - slow_sc) + slow_sc;
    sc *= sc;
    value += sc * (x[i] - value);
    o[i] = value;
  }
}

// Least-squares line over the last `length` bars, read at the newest bar, from
// the position-weighted and the plain window sums.
void linreg_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 14);
  Series& o = out.add();
  if (length == 1) {
    std::copy(x.begin(), x.end(), o.begin());
    return;
  }
  const double L = static_cast<double>(length);
  const double sx = L * (L + 1) / 2, sxx = L * (L + 1) * (2 * L + 1) / 6;
  const double divisor = L * sxx - sx * sx;
  double* r = o.data();
  for_each_weighted_window(
      x, length,
      [&](std::size_t i, double weighted, double sum) KESTREL_STEP {
        // The weighted sum goes through the weighted average, as the moving average gives it.
        const double sxy = weighted / sx;
        const double b = (L * sxy * sx - sx * sum) / divisor;
        const double a = (sum - b * sx) / L;
        r[i] = a + b * L;
      },
      [&](std::size_t i) KESTREL_STEP { r[i] = NaN; });
}

// Change per bar over `length` bars.
void slope_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 1);
  Series& o = out.add();
  diff(in.need_close(), length, o);
  for (double& v : o) v /= static_cast<double>(length);
}

}  // namespace kestrelvane::ind
