// The indicator kernels as they were first written: plain multi-pass
// computations over whole temporary series. They stay here as the oracle the
// one-pass kernels are checked against, so keep them as they are.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::previous_kernels {
using ind::IndicatorInputs;
using ind::IndicatorParams;
using ind::LibraryResult;
using ind::SeriesTable;
}  // namespace kestrelvane::previous_kernels

// Building blocks shared by the indicator computations: contiguous double
// arrays where NaN marks a missing value. A rolling window that holds a missing
// value gives a missing result; every helper is O(n) in the series length
// (window sums are rebuilt from scratch once per window length, which bounds
// the rounding drift of the running sums).


namespace kestrelvane::previous_kernels {
namespace {

using Series = std::vector<double>;

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline bool missing(double x) { return x != x; }

// A series of n missing values.
inline Series blank(std::size_t n) { return Series(n, NaN); }

// a / b, missing when b is zero or either side is missing.
inline double safe_div(double a, double b) { return (b == 0.0 || missing(a) || missing(b)) ? NaN : a / b; }

// Moves values n bars later (n < 0: earlier); vacated bars are missing.
Series shifted(const Series& x, long long n);

// x[i] - x[i - drift].
Series diff(const Series& x, std::size_t drift);

// Sum of the last `length` values.
Series rolling_sum(const Series& x, std::size_t length);

// Simple moving average.
Series sma(const Series& x, std::size_t length);

// Exponential moving average, alpha = 2 / (length + 1), seeded with the simple
// average of the first `length` values. Leading missing values are skipped; a
// missing value later gives a missing output and leaves the average unchanged.
Series ema(const Series& x, std::size_t length);

// Wilder's smoothing (alpha = 1 / length), seeded like ema.
Series rma(const Series& x, std::size_t length);

// Exponential smoothing with a given alpha, seeded like ema.
Series ewm_seeded(const Series& x, std::size_t length, double alpha);

// Linearly weighted moving average, the newest bar weighing `length`.
Series wma(const Series& x, std::size_t length);

// Highest and lowest value of the last `length` bars (monotonic queue).
Series rolling_max(const Series& x, std::size_t length);
Series rolling_min(const Series& x, std::size_t length);

// Sliding window statistics about the window mean, from running power sums
// taken about a centre that is moved to the window mean once per window length.
struct WindowMoments {
  double n = 0;     // window length
  double mean = 0;
  double m2 = 0;    // sum of (x - mean)^2
  double m3 = 0;    // sum of (x - mean)^3
  double m4 = 0;    // sum of (x - mean)^4
};
// Calls fn(i, moments) for every bar whose full window has no missing value.
template <typename Fn>
void for_each_window(const Series& x, std::size_t length, Fn&& fn);

// Rolling standard deviation and variance with `ddof` delta degrees of freedom.
Series rolling_variance(const Series& x, std::size_t length, long long ddof);
Series rolling_stdev(const Series& x, std::size_t length, long long ddof);

// Mean absolute deviation about the window mean.
Series rolling_mad(const Series& x, std::size_t length);

// Rolling quantile with linear interpolation between the two nearest ranks.
Series rolling_quantile(const Series& x, std::size_t length, double q);

// True range: max(high, previous close) - min(low, previous close); the first
// `drift` bars have no previous close and are missing.
Series true_range(const Series& high, const Series& low, const Series& close, std::size_t drift);

// Wilder's RSI of x: gains and losses over `drift` bars smoothed with rma.
Series wilder_rsi(const Series& x, std::size_t length, std::size_t drift, double scalar);

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Template part of series.h.


namespace kestrelvane::previous_kernels {
namespace {

template <typename Fn>
void for_each_window(const Series& x, std::size_t length, Fn&& fn) {
  const std::size_t n = x.size();
  if (length == 0 || length > n) return;
  const double L = static_cast<double>(length);
  double c = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::size_t since_rebuild = length;  // forces a rebuild at the first full window
  std::size_t clean_run = 0;           // consecutive present values ending at i
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      since_rebuild = length;
      continue;
    }
    ++clean_run;
    if (clean_run < length) continue;
    if (since_rebuild >= length) {
      double mean = 0;
      for (std::size_t k = i + 1 - length; k <= i; ++k) mean += x[k];
      c = mean / L;
      s1 = s2 = s3 = s4 = 0;
      for (std::size_t k = i + 1 - length; k <= i; ++k) {
        double d = x[k] - c, d2 = d * d;
        s1 += d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
      }
      since_rebuild = 1;
    } else {
      double din = x[i] - c, dout = x[i - length] - c;
      double din2 = din * din, dout2 = dout * dout;
      s1 += din - dout;
      s2 += din2 - dout2;
      s3 += din2 * din - dout2 * dout;
      s4 += din2 * din2 - dout2 * dout2;
      ++since_rebuild;
    }
    const double mu = s1 / L;
    WindowMoments w;
    w.n = L;
    w.mean = c + mu;
    w.m2 = s2 - s1 * mu;
    // A flat window must read as exactly flat, not as rounding noise.
    if (w.m2 <= 1e-12 * s2 || w.m2 < 0) w.m2 = 0;
    w.m3 = s3 - 3 * mu * s2 + 2 * L * mu * mu * mu;
    w.m4 = s4 - 4 * mu * s3 + 6 * mu * mu * s2 - 3 * L * mu * mu * mu * mu;
    if (w.m2 == 0) w.m3 = w.m4 = 0;
    fn(i, w);
  }
}

}  // namespace
}  // namespace kestrelvane::previous_kernels

namespace kestrelvane::previous_kernels {
namespace {

Series shifted(const Series& x, long long n) {
  const long long size = static_cast<long long>(x.size());
  Series out = blank(x.size());
  for (long long i = 0; i < size; ++i) {
    long long from = i - n;
    if (from >= 0 && from < size) out[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(from)];
  }
  return out;
}

Series diff(const Series& x, std::size_t drift) {
  Series out = blank(x.size());
  for (std::size_t i = drift; i < x.size(); ++i) out[i] = x[i] - x[i - drift];
  return out;
}

Series rolling_sum(const Series& x, std::size_t length) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n) return out;
  double sum = 0;
  std::size_t since_rebuild = length;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      since_rebuild = length;
      continue;
    }
    if (++clean_run < length) continue;
    if (since_rebuild >= length) {
      sum = 0;
      for (std::size_t k = i + 1 - length; k <= i; ++k) sum += x[k];
      since_rebuild = 1;
    } else {
      sum += x[i] - x[i - length];
      ++since_rebuild;
    }
    out[i] = sum;
  }
  return out;
}

Series sma(const Series& x, std::size_t length) {
  Series out = rolling_sum(x, length);
  for (double& v : out) v /= static_cast<double>(length);
  return out;
}

Series ewm_seeded(const Series& x, std::size_t length, double alpha) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0) return out;
  bool seeded = false;
  double value = 0, seed_sum = 0;
  std::size_t seed_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      if (!seeded) seed_sum = 0, seed_count = 0;
      continue;
    }
    if (!seeded) {
      seed_sum += x[i];
      if (++seed_count == length) {
        value = seed_sum / static_cast<double>(length);
        seeded = true;
        out[i] = value;
      }
      continue;
    }
    value += alpha * (x[i] - value);
    out[i] = value;
  }
  return out;
}

Series ema(const Series& x, std::size_t length) {
  return ewm_seeded(x, length, 2.0 / (static_cast<double>(length) + 1.0));
}

Series rma(const Series& x, std::size_t length) {
  return ewm_seeded(x, length, 1.0 / static_cast<double>(length));
}

Series wma(const Series& x, std::size_t length) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n) return out;
  const double L = static_cast<double>(length);
  const double weight_total = L * (L + 1) / 2;
  double weighted = 0, sum = 0;
  std::size_t since_rebuild = length;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      since_rebuild = length;
      continue;
    }
    if (++clean_run < length) continue;
    if (since_rebuild >= length) {
      weighted = sum = 0;
      double w = 1;
      for (std::size_t k = i + 1 - length; k <= i; ++k, ++w) {
        weighted += w * x[k];
        sum += x[k];
      }
      since_rebuild = 1;
    } else {
      weighted += L * x[i] - sum;
      sum += x[i] - x[i - length];
      ++since_rebuild;
    }
    out[i] = weighted / weight_total;
  }
  return out;
}

namespace {

template <typename Better>
Series rolling_extreme(const Series& x, std::size_t length, Better better) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n) return out;
  std::deque<std::size_t> q;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      q.clear();
      continue;
    }
    ++clean_run;
    while (!q.empty() && !better(x[q.back()], x[i])) q.pop_back();
    q.push_back(i);
    while (q.front() + length <= i) q.pop_front();
    if (clean_run >= length) out[i] = x[q.front()];
  }
  return out;
}

}  // namespace

Series rolling_max(const Series& x, std::size_t length) {
  return rolling_extreme(x, length, [](double kept, double incoming) { return kept > incoming; });
}

Series rolling_min(const Series& x, std::size_t length) {
  return rolling_extreme(x, length, [](double kept, double incoming) { return kept < incoming; });
}

Series rolling_variance(const Series& x, std::size_t length, long long ddof) {
  Series out = blank(x.size());
  for_each_window(x, length, [&](std::size_t i, const WindowMoments& w) {
    double dof = w.n - static_cast<double>(ddof);
    out[i] = dof > 0 ? w.m2 / dof : NaN;
  });
  return out;
}

Series rolling_stdev(const Series& x, std::size_t length, long long ddof) {
  Series out = rolling_variance(x, length, ddof);
  for (double& v : out) v = std::sqrt(v);
  return out;
}

Series rolling_mad(const Series& x, std::size_t length) {
  const std::size_t n = x.size();
  Series out = blank(n);
  Series mean = sma(x, length);
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(mean[i])) continue;
    double total = 0;
    for (std::size_t k = i + 1 - length; k <= i; ++k) total += std::fabs(x[k] - mean[i]);
    out[i] = total / static_cast<double>(length);
  }
  return out;
}

Series rolling_quantile(const Series& x, std::size_t length, double q) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n || !(q >= 0.0 && q <= 1.0)) return out;
  // The window kept sorted: one binary-search insert and erase per bar.
  std::vector<double> window;
  window.reserve(length);
  std::size_t clean_run = 0;
  const double pos = q * static_cast<double>(length - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, length - 1);
  const double frac = pos - static_cast<double>(lo);
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      window.clear();
      continue;
    }
    ++clean_run;
    if (window.size() == length) {
      auto old = std::lower_bound(window.begin(), window.end(), x[i - length]);
      window.erase(old);
    }
    window.insert(std::upper_bound(window.begin(), window.end(), x[i]), x[i]);
    if (clean_run >= length) out[i] = window[lo] + (window[hi] - window[lo]) * frac;
  }
  return out;
}

Series true_range(const Series& high, const Series& low, const Series& close, std::size_t drift) {
  const std::size_t n = close.size();
  Series out = blank(n);
  for (std::size_t i = drift; i < n; ++i) {
    double pc = close[i - drift];
    out[i] = std::max(high[i], pc) - std::min(low[i], pc);
    if (missing(high[i]) || missing(low[i]) || missing(pc)) out[i] = NaN;
  }
  return out;
}

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Moving averages and regression lines over the closing prices.


namespace kestrelvane::previous_kernels {
namespace {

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

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Momentum oscillators over the closing prices.


namespace kestrelvane::previous_kernels {
namespace {

namespace {

// scalar * up / (up + down), missing when both are zero.
Series balance(const Series& up, const Series& down, double scalar) {
  Series out = blank(up.size());
  for (std::size_t i = 0; i < up.size(); ++i) out[i] = scalar * safe_div(up[i], up[i] + down[i]);
  return out;
}

}  // namespace

// Wilder's RSI: gains and losses smoothed with Wilder's average, seeded with the
// simple average of the first `length` changes.
Series wilder_rsi(const Series& x, std::size_t length, std::size_t drift, double scalar) {
  Series change = diff(x, drift);
  Series gain = blank(change.size()), loss = blank(change.size());
  for (std::size_t i = 0; i < change.size(); ++i) {
    if (missing(change[i])) continue;
    gain[i] = change[i] > 0 ? change[i] : 0.0;
    loss[i] = change[i] < 0 ? -change[i] : 0.0;
  }
  return balance(rma(gain, length), rma(loss, length), scalar);
}

LibraryResult rsi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return wilder_rsi(in.need_close(), p.period("length", 14), p.period("drift", 1), p.real("scalar", 100.0));
}

LibraryResult roc_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double scalar = p.real("scalar", 100.0);
  Series out = blank(x.size());
  for (std::size_t i = length; i < x.size(); ++i) out[i] = scalar * safe_div(x[i] - x[i - length], x[i - length]);
  return out;
}

LibraryResult mom_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return diff(in.need_close(), p.period("length", 10));
}

// Rate of change (per `drift` bars) of a triple EMA.
LibraryResult trix_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 15);
  const std::size_t drift = p.period("drift", 1);
  const double scalar = p.real("scalar", 100.0);
  Series e3 = ema(ema(ema(in.need_close(), length), length), length);
  Series out = blank(e3.size());
  for (std::size_t i = drift; i < e3.size(); ++i) out[i] = scalar * safe_div(e3[i] - e3[i - drift], e3[i - drift]);
  return out;
}

// Blau's TSI: the change double-smoothed (slow, then fast EMA) over the
// absolute change double-smoothed the same way.
LibraryResult tsi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t fast = p.period("fast", 13);
  const std::size_t slow = p.period("slow", 25);
  const double scalar = p.real("scalar", 100.0);
  Series change = diff(in.need_close(), p.period("drift", 1));
  Series magnitude = change;
  for (double& v : magnitude) v = std::fabs(v);
  Series num = ema(ema(change, slow), fast);
  Series den = ema(ema(magnitude, slow), fast);
  Series out = blank(num.size());
  for (std::size_t i = 0; i < num.size(); ++i) out[i] = scalar * safe_div(num[i], den[i]);
  return out;
}

// Dorsey's RVI: the sample standard deviation over `length` bars counted as
// "up" on rising and "down" on falling closes, each side smoothed with
// Wilder's average over `length`, then read like an RSI.
LibraryResult rvi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 14);
  Series change = diff(x, p.period("drift", 1));
  Series sd = rolling_stdev(x, length, 1);
  Series up = blank(x.size()), down = blank(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (missing(change[i]) || missing(sd[i])) continue;
    up[i] = change[i] > 0 ? sd[i] : 0.0;
    down[i] = change[i] < 0 ? sd[i] : 0.0;
  }
  return balance(rma(up, length), rma(down, length), p.real("scalar", 100.0));
}

// Share of rising closes over the last `length` bars, times scalar.
LibraryResult psl_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 12);
  const double scalar = p.real("scalar", 100.0);
  Series change = diff(in.need_close(), p.period("drift", 1));
  for (double& v : change)
    if (!missing(v)) v = v > 0 ? 1.0 : 0.0;
  Series out = rolling_sum(change, length);
  for (double& v : out) v = scalar * v / static_cast<double>(length);
  return out;
}

// MACD: fast EMA - slow EMA; SIGNAL its EMA; HIST the difference.
LibraryResult macd_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  Series line = ema(x, p.period("fast", 12));
  Series slow = ema(x, p.period("slow", 26));
  for (std::size_t i = 0; i < line.size(); ++i) line[i] -= slow[i];
  Series signal = ema(line, p.period("signal", 9));
  Series hist = blank(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) hist[i] = line[i] - signal[i];
  return SeriesTable{{"MACD", std::move(line)}, {"SIGNAL", std::move(signal)}, {"HIST", std::move(hist)}};
}

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Rolling statistics over the closing prices and the Bollinger Bands.


namespace kestrelvane::previous_kernels {
namespace {

// Bollinger: simple average +/- `std` standard deviations (ddof as given);
// BANDWIDTH = (upper - lower) / middle, PERCENT = (close - lower) / (upper - lower).
LibraryResult bbands_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double width = p.real("std", 2.0);
  Series middle = sma(x, length);
  Series sd = rolling_stdev(x, length, p.whole("ddof", 0));
  const std::size_t n = x.size();
  Series upper = blank(n), lower = blank(n), bandwidth = blank(n), percent = blank(n);
  for (std::size_t i = 0; i < n; ++i) {
    upper[i] = middle[i] + width * sd[i];
    lower[i] = middle[i] - width * sd[i];
    bandwidth[i] = safe_div(upper[i] - lower[i], middle[i]);
    percent[i] = safe_div(x[i] - lower[i], upper[i] - lower[i]);
  }
  return SeriesTable{{"MIDDLE", std::move(middle)},
                     {"UPPER", std::move(upper)},
                     {"LOWER", std::move(lower)},
                     {"BANDWIDTH", std::move(bandwidth)},
                     {"PERCENT", std::move(percent)}};
}

// Shannon entropy (log base `base`, default 2) of the window's closes taken as
// shares of the window total: ln S - sum(x ln x) / S, in the chosen base. A
// window holding a close at or below zero has none.
LibraryResult entropy_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double base = p.real("base", 2.0);
  Series xlogx = blank(x.size()), positive = blank(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] > 0) {
      xlogx[i] = x[i] * std::log(x[i]);
      positive[i] = x[i];
    }
  }
  Series s = rolling_sum(positive, length), sxlogx = rolling_sum(xlogx, length);
  const double log_base = std::log(base);
  Series out = blank(x.size());
  if (!(base > 0) || base == 1.0) return out;
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (std::log(s[i]) - sxlogx[i] / s[i]) / log_base;
  return out;
}

// Sample excess kurtosis with the usual bias correction (needs length >= 4).
LibraryResult kurtosis_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  Series out = blank(x.size());
  for_each_window(x, p.period("length", 30), [&](std::size_t i, const WindowMoments& w) {
    const double n = w.n;
    if (n < 4 || w.m2 == 0) return;
    out[i] = n * (n + 1) * (n - 1) * w.m4 / ((n - 2) * (n - 3) * w.m2 * w.m2) -
             3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
  });
  return out;
}

// Sample skewness with the usual bias correction (needs length >= 3).
LibraryResult skew_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  Series out = blank(x.size());
  for_each_window(x, p.period("length", 30), [&](std::size_t i, const WindowMoments& w) {
    const double n = w.n;
    if (n < 3 || w.m2 == 0) return;
    double g1 = (w.m3 / n) / std::pow(w.m2 / n, 1.5);
    out[i] = g1 * std::sqrt(n * (n - 1)) / (n - 2);
  });
  return out;
}

LibraryResult mad_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return rolling_mad(in.need_close(), p.period("length", 30));
}

LibraryResult median_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return rolling_quantile(in.need_close(), p.period("length", 30), 0.5);
}

LibraryResult quantile_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return rolling_quantile(in.need_close(), p.period("length", 30), p.real("q", 0.5));
}

LibraryResult stdev_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return rolling_stdev(in.need_close(), p.period("length", 30), p.whole("ddof", 1));
}

LibraryResult variance_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return rolling_variance(in.need_close(), p.period("length", 30), p.whole("ddof", 1));
}

// (close - window mean) / window standard deviation (ddof as given).
LibraryResult zscore_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 30);
  Series mean = sma(x, length), sd = rolling_stdev(x, length, p.whole("ddof", 1));
  Series out = blank(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = safe_div(x[i] - mean[i], sd[i]);
  return out;
}

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Range-based oscillators over high, low and close.


namespace kestrelvane::previous_kernels {
namespace {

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

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Trend indicators: directional movement, Aroon, SuperTrend, Parabolic SAR, Ichimoku.


namespace kestrelvane::previous_kernels {
namespace {

namespace {

struct Movement {
  Series plus, minus;
};

// +DM: the rise of the high when it beats the fall of the low (else 0); -DM the reverse.
Movement directional_movement(const Series& h, const Series& l, std::size_t drift) {
  const std::size_t n = h.size();
  Movement m{blank(n), blank(n)};
  for (std::size_t i = drift; i < n; ++i) {
    double up = h[i] - h[i - drift], down = l[i - drift] - l[i];
    m.plus[i] = (up > down && up > 0) ? up : 0.0;
    m.minus[i] = (down > up && down > 0) ? down : 0.0;
  }
  return m;
}

}  // namespace

// Wilder's ADX: DM and true range smoothed with Wilder's average (SMA seed);
// DI = 100 * smoothed DM / smoothed TR; ADX = Wilder's average of
// DX = 100 * |+DI - -DI| / (+DI + -DI).
LibraryResult adx_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  Movement m = directional_movement(h, l, drift);
  Series tr = rma(true_range(h, l, c, drift), length);
  Series plus = rma(m.plus, length), minus = rma(m.minus, length);
  const std::size_t n = c.size();
  Series dx = blank(n);
  for (std::size_t i = 0; i < n; ++i) {
    plus[i] = 100.0 * safe_div(plus[i], tr[i]);
    minus[i] = 100.0 * safe_div(minus[i], tr[i]);
    dx[i] = 100.0 * safe_div(std::fabs(plus[i] - minus[i]), plus[i] + minus[i]);
  }
  return SeriesTable{{"ADX", rma(dx, length)}, {"PLUS_DI", std::move(plus)}, {"MINUS_DI", std::move(minus)}};
}

// +DM and -DM, each smoothed with Wilder's average.
LibraryResult dm_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 14);
  Movement m = directional_movement(in.need_high(), in.need_low(), p.period("drift", 1));
  return SeriesTable{{"PLUS_DM", rma(m.plus, length)}, {"MINUS_DM", rma(m.minus, length)}};
}

namespace {

// Bars since the extreme of the last length + 1 bars (the newest extreme on ties).
template <typename Better>
Series bars_since_extreme(const Series& x, std::size_t length, Better better) {
  const std::size_t n = x.size();
  Series out = blank(n);
  std::deque<std::size_t> q;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      q.clear();
      continue;
    }
    ++clean_run;
    while (!q.empty() && !better(x[q.back()], x[i])) q.pop_back();
    q.push_back(i);
    while (q.front() + length + 1 <= i) q.pop_front();
    if (clean_run >= length + 1) out[i] = static_cast<double>(i - q.front());
  }
  return out;
}

}  // namespace

// Aroon over length + 1 bars: 100 * (length - bars since the highest high / lowest low) / length.
LibraryResult aroon_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 14);
  const double L = static_cast<double>(length);
  Series up = bars_since_extreme(in.need_high(), length, [](double kept, double x) { return kept > x; });
  Series down = bars_since_extreme(in.need_low(), length, [](double kept, double x) { return kept < x; });
  for (double& v : up) v = 100.0 * (L - v) / L;
  for (double& v : down) v = 100.0 * (L - v) / L;
  return SeriesTable{{"AROON_UP", std::move(up)}, {"AROON_DOWN", std::move(down)}};
}

// SuperTrend on Wilder's ATR: bands hl2 +/- multiplier * ATR that only tighten
// while price stays inside; the trend turns down when the close falls below the
// lower band and up when it rises above the upper band. Starts in an uptrend
// at the first ATR bar. LONG/SHORT hold the line only while that side is active.
LibraryResult supertrend_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 7);
  const double mult = p.real("multiplier", 3.0);
  Series atr = rma(true_range(h, l, c, p.period("drift", 1)), length);
  const std::size_t n = c.size();
  Series trend = blank(n), direction = blank(n), lng = blank(n), shrt = blank(n);
  bool started = false;
  double upper = 0, lower = 0, dir = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(atr[i])) continue;
    const double mid = (h[i] + l[i]) / 2.0;
    const double basic_upper = mid + mult * atr[i], basic_lower = mid - mult * atr[i];
    if (!started) {
      upper = basic_upper;
      lower = basic_lower;
      dir = 1;
      started = true;
    } else {
      const double prev_close = c[i - 1];
      lower = (basic_lower > lower || prev_close < lower) ? basic_lower : lower;
      upper = (basic_upper < upper || prev_close > upper) ? basic_upper : upper;
      if (dir > 0)
        dir = c[i] < lower ? -1 : 1;
      else
        dir = c[i] > upper ? 1 : -1;
    }
    trend[i] = dir > 0 ? lower : upper;
    direction[i] = dir;
    (dir > 0 ? lng : shrt)[i] = trend[i];
  }
  return SeriesTable{{"TREND", std::move(trend)},
                     {"DIRECTION", std::move(direction)},
                     {"LONG", std::move(lng)},
                     {"SHORT", std::move(shrt)}};
}

// Wilder's Parabolic SAR. The first trend is down when the low's fall between
// the first two bars beats the high's rise, else up. A bar that touches the
// SAR reverses the trend: the SAR jumps to the extreme point (kept beyond the
// last two bars' range) and the acceleration restarts at af0. A new extreme
// adds `af` to the acceleration, up to max_af. The next SAR never enters the
// last two bars' range.
LibraryResult psar_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low();
  const double af0 = p.real("af0", 0.02), step = p.real("af", 0.02), max_af = p.real("max_af", 0.2);
  const std::size_t n = h.size();
  Series out = blank(n);
  if (n < 2) return out;
  const double first_fall = l[0] - l[1], first_rise = h[1] - h[0];
  bool up = !(first_fall > first_rise && first_fall > 0);
  double sar = up ? l[0] : h[0];
  double ep = up ? h[1] : l[1];
  double acc = af0;
  for (std::size_t i = 1; i < n; ++i) {
    if (up) {
      if (l[i] <= sar) {
        up = false;
        sar = std::max({ep, h[i], h[i - 1]});
        ep = l[i];
        acc = af0;
      } else if (h[i] > ep) {
        ep = h[i];
        acc = std::min(acc + step, max_af);
      }
    } else {
      if (h[i] >= sar) {
        up = true;
        sar = std::min({ep, l[i], l[i - 1]});
        ep = h[i];
        acc = af0;
      } else if (l[i] < ep) {
        ep = l[i];
        acc = std::min(acc + step, max_af);
      }
    }
    out[i] = sar;
    sar += acc * (ep - sar);
    sar = up ? std::min({sar, l[i], l[i - 1]}) : std::max({sar, h[i], h[i - 1]});
  }
  return out;
}

// Ichimoku: ITS/IKS the mid-range of the last tenkan/kijun bars; ISA their
// mean and ISB the mid-range of the last senkou bars, both drawn kijun bars
// ahead (the part beyond the last bar is dropped); ICS the close drawn kijun
// bars back (its last kijun bars are missing).
LibraryResult ichimoku_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t tenkan = p.period("tenkan", 9), kijun = p.period("kijun", 26), senkou = p.period("senkou", 52);
  auto mid_range = [&](std::size_t length) {
    Series hi = rolling_max(h, length), lo = rolling_min(l, length);
    for (std::size_t i = 0; i < hi.size(); ++i) hi[i] = (hi[i] + lo[i]) / 2.0;
    return hi;
  };
  Series its = mid_range(tenkan), iks = mid_range(kijun), span_b = mid_range(senkou);
  Series span_a = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) span_a[i] = (its[i] + iks[i]) / 2.0;
  const long long ahead = static_cast<long long>(kijun);
  return SeriesTable{{"ISA", shifted(span_a, ahead)},
                     {"ISB", shifted(span_b, ahead)},
                     {"ITS", std::move(its)},
                     {"IKS", std::move(iks)},
                     {"ICS", shifted(c, -ahead)}};
}

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Range and volatility measures over high, low and close.


namespace kestrelvane::previous_kernels {
namespace {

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

}  // namespace
}  // namespace kestrelvane::previous_kernels

// Volume indicators. Divisions by a zero volume or a zero range give missing
// values, never an infinity.


namespace kestrelvane::previous_kernels {
namespace {

namespace {

// Close location value ((c - l) - (h - c)) / (h - l); a bar without range adds nothing.
double money_flow_multiplier(double h, double l, double c) {
  return h == l ? 0.0 : ((c - l) - (h - c)) / (h - l);
}

// The accumulation/distribution line: running sum of multiplier * volume.
Series ad_line(const IndicatorInputs& in) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  Series out = blank(c.size());
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    total += money_flow_multiplier(h[i], l[i], c[i]) * v[i];
    out[i] = total;
  }
  return out;
}

// Volume index: starts at `initial`; on bars whose volume passes `moves`
// against the bar before, it grows with the close's change over `length` bars.
template <typename Moves>
Series volume_index(const IndicatorInputs& in, const IndicatorParams& p, Moves moves) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 1);
  const double initial = p.real("initial", 1000.0);
  const std::size_t n = c.size();
  Series out = blank(n);
  double value = initial;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= length && i >= 1 && moves(v[i], v[i - 1])) value *= 1.0 + safe_div(c[i] - c[i - length], c[i - length]);
    out[i] = value;
  }
  return out;
}

}  // namespace

// On-balance volume, starting with the first bar's volume.
LibraryResult obv_ind(const IndicatorInputs& in, const IndicatorParams&) {
  const Series &c = in.need_close(), &v = in.need_volume();
  Series out = blank(c.size());
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == 0)
      total = v[0];
    else if (c[i] > c[i - 1])
      total += v[i];
    else if (c[i] < c[i - 1])
      total -= v[i];
    out[i] = total;
  }
  return out;
}

LibraryResult nvi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return volume_index(in, p, [](double now, double before) { return now < before; });
}

LibraryResult pvi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return volume_index(in, p, [](double now, double before) { return now > before; });
}

// Running sum of volume * (close change over `drift` bars / earlier close).
LibraryResult pvt_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1);
  Series out = blank(c.size());
  double total = 0;
  for (std::size_t i = drift; i < c.size(); ++i) {
    total += v[i] * safe_div(c[i] - c[i - drift], c[i - drift]);
    out[i] = total;
  }
  return out;
}

// Elder's force index: EMA over `length` of close change * volume.
LibraryResult efi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &c = in.need_close(), &v = in.need_volume();
  Series force = diff(c, p.period("drift", 1));
  for (std::size_t i = 0; i < c.size(); ++i) force[i] *= v[i];
  return ema(force, p.period("length", 13));
}

// Money flow index: 100 * rising money flow / all money flow over `length` bars
// (money flow = typical price * volume; a bar whose typical price does not move counts neither way).
LibraryResult mfi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  const std::size_t n = c.size();
  Series tp = blank(n), pos = blank(n), neg = blank(n);
  for (std::size_t i = 0; i < n; ++i) tp[i] = (h[i] + l[i] + c[i]) / 3.0;
  for (std::size_t i = drift; i < n; ++i) {
    double flow = tp[i] * v[i];
    pos[i] = tp[i] > tp[i - drift] ? flow : 0.0;
    neg[i] = tp[i] < tp[i - drift] ? flow : 0.0;
  }
  Series up = rolling_sum(pos, length), down = rolling_sum(neg, length);
  Series out = blank(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 * safe_div(up[i], up[i] + down[i]);
  return out;
}

// Chaikin money flow: sum of multiplier * volume over the sum of volume, `length` bars.
LibraryResult cmf_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 20);
  Series flow = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) flow[i] = money_flow_multiplier(h[i], l[i], c[i]) * v[i];
  Series num = rolling_sum(flow, length), den = rolling_sum(v, length);
  for (std::size_t i = 0; i < c.size(); ++i) num[i] = safe_div(num[i], den[i]);
  return num;
}

// Arms' ease of movement: midpoint move / ((volume / divisor) / range), its SMA over `length`.
LibraryResult eom_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1);
  const double divisor = p.real("divisor", 100000000.0);
  Series emv = blank(h.size());
  for (std::size_t i = drift; i < h.size(); ++i) {
    double move = (h[i] + l[i]) / 2.0 - (h[i - drift] + l[i - drift]) / 2.0;
    double box = safe_div(v[i] / divisor, h[i] - l[i]);
    emv[i] = safe_div(move, box);
  }
  return sma(emv, p.period("length", 14));
}

// Klinger volume oscillator: volume force = volume * |2 * (dm / cm - 1)| * trend * 100
// (dm = high - low; cm accumulates dm while the trend of high + low + close
// holds, restarting from the previous dm when it turns); KVO = EMA(fast) -
// EMA(slow) of the force, SIGNAL = EMA of KVO.
LibraryResult kvo_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t n = c.size();
  Series force = blank(n);
  double cm = 0, prev_trend = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double trend = (h[i] + l[i] + c[i]) > (h[i - 1] + l[i - 1] + c[i - 1]) ? 1.0 : -1.0;
    const double dm = h[i] - l[i];
    cm = (i > 1 && trend == prev_trend) ? cm + dm : (h[i - 1] - l[i - 1]) + dm;
    prev_trend = trend;
    force[i] = v[i] * std::fabs(2.0 * (safe_div(dm, cm) - 1.0)) * trend * 100.0;
  }
  Series kvo = ema(force, p.period("fast", 34)), slow = ema(force, p.period("slow", 55));
  for (std::size_t i = 0; i < n; ++i) kvo[i] -= slow[i];
  Series signal = ema(kvo, p.period("signal", 13));
  return SeriesTable{{"KVO", std::move(kvo)}, {"SIGNAL", std::move(signal)}};
}

// Chaikin oscillator: EMA(fast) - EMA(slow) of the accumulation/distribution line.
LibraryResult adosc_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  Series ad = ad_line(in);
  Series osc = ema(ad, p.period("fast", 3)), slow = ema(ad, p.period("slow", 10));
  for (std::size_t i = 0; i < osc.size(); ++i) osc[i] -= slow[i];
  return SeriesTable{{"ADOSC", std::move(osc)}, {"AD", std::move(ad)}};
}

LibraryResult ad_ind(const IndicatorInputs& in, const IndicatorParams&) { return ad_line(in); }

// Volume-weighted typical price, accumulated from the first bar of each Indian
// calendar day; missing while the day has had no volume.
LibraryResult vwap_ind(const IndicatorInputs& in, const IndicatorParams&) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  if (!in.time) throw std::invalid_argument("vwap needs the bar times");
  const auto& t = *in.time;
  constexpr long long IST_OFFSET_US = (5LL * 3600 + 30 * 60) * 1000000LL;
  constexpr long long DAY_US = 86400LL * 1000000LL;
  Series out = blank(c.size());
  double pv = 0, vol = 0;
  long long day = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const long long local = t[i].time_since_epoch().count() + IST_OFFSET_US;
    const long long d = local >= 0 ? local / DAY_US : (local - DAY_US + 1) / DAY_US;
    if (i == 0 || d != day) {
      day = d;
      pv = vol = 0;
    }
    pv += (h[i] + l[i] + c[i]) / 3.0 * v[i];
    vol += v[i];
    out[i] = safe_div(pv, vol);
  }
  return out;
}

}  // namespace
}  // namespace kestrelvane::previous_kernels
