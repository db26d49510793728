// Rolling statistics over the closing prices and the Bollinger Bands.
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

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

}  // namespace kestrelvane::ind
