// Rolling statistics over the closing prices and the Bollinger Bands.
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

// Bollinger: simple average +/- `std` standard deviations (ddof as given);
// BANDWIDTH = (upper - lower) / middle, PERCENT = (close - lower) / (upper - lower).
void bbands_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double width = p.real("std", 2.0);
  const double ddof = static_cast<double>(p.whole("ddof", 0));
  const double L = static_cast<double>(length), inv_L = 1.0 / L, dof = L - ddof, inv_dof = 1.0 / dof;
  double* middle = out.add("MIDDLE").data();
  double* upper = out.add("UPPER").data();
  double* lower = out.add("LOWER").data();
  double* bandwidth = out.add("BANDWIDTH").data();
  double* percent = out.add("PERCENT").data();
  const double* v = x.data();
  for_each_window<2>(
      x, length,
      [&](std::size_t i, const WindowMoments& w) KESTREL_STEP {
        const double mid = w.sum * inv_L;
        const double sd = dof > 0 ? std::sqrt(w.m2 * inv_dof) : NaN;
        const double up = mid + width * sd, lo = mid - width * sd, span = up - lo;
        middle[i] = mid;
        upper[i] = up;
        lower[i] = lo;
        if (span != 0 && mid != 0 && !missing(span)) {
          // Both ratios from one division: span / mid and (close - lower) / span.
          const double r = 1.0 / (mid * span);
          bandwidth[i] = span * span * r;
          percent[i] = (v[i] - lo) * mid * r;
        } else {
          bandwidth[i] = safe_div(span, mid);
          percent[i] = safe_div(v[i] - lo, span);
        }
      },
      [&](std::size_t i) KESTREL_STEP { middle[i] = upper[i] = lower[i] = bandwidth[i] = percent[i] = NaN; });
}

// Shannon entropy (log base `base`, default 2) of the window's closes taken as
// shares of the window total: ln S - sum(x ln x) / S, in the chosen base. A
// window holding a close at or below zero has none.
void entropy_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double base = p.real("base", 2.0);
  const std::size_t n = x.size();
  Series& o = out.add();
  if (!(base > 0) || base == 1.0) {
    std::fill(o.begin(), o.end(), NaN);
    return;
  }
  Scratch scratch;
  Series &xlogx = scratch.series(n), &positive = scratch.series(n), &s = scratch.series(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool usable = x[i] > 0;
    xlogx[i] = usable ? x[i] * std::log(x[i]) : NaN;
    positive[i] = usable ? x[i] : NaN;
  }
  rolling_sum(positive, length, s);
  rolling_sum(xlogx, length, o);
  const double log_base = std::log(base);
  for (std::size_t i = 0; i < n; ++i) o[i] = (std::log(s[i]) - o[i] / s[i]) / log_base;
}

// Sample excess kurtosis with the usual bias correction (needs length >= 4).
void kurtosis_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  double* o = out.add().data();
  for_each_window<4>(
      x, p.period("length", 30),
      [&](std::size_t i, const WindowMoments& w) KESTREL_STEP {
        const double n = w.n;
        o[i] = (n < 4 || w.m2 == 0) ? NaN
                                    : n * (n + 1) * (n - 1) * w.m4 / ((n - 2) * (n - 3) * w.m2 * w.m2) -
                                          3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
      },
      [&](std::size_t i) KESTREL_STEP { o[i] = NaN; });
}

// Sample skewness with the usual bias correction (needs length >= 3).
void skew_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  double* o = out.add().data();
  for_each_window<4>(
      x, p.period("length", 30),
      [&](std::size_t i, const WindowMoments& w) KESTREL_STEP {
        const double n = w.n;
        if (n < 3 || w.m2 == 0) {
          o[i] = NaN;
          return;
        }
        const double g1 = (w.m3 / n) / std::pow(w.m2 / n, 1.5);
        o[i] = g1 * std::sqrt(n * (n - 1)) / (n - 2);
      },
      [&](std::size_t i) KESTREL_STEP { o[i] = NaN; });
}

void mad_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  rolling_mad(in.need_close(), p.period("length", 30), out.add());
}

void median_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  rolling_quantile(in.need_close(), p.period("length", 30), 0.5, out.add());
}

void quantile_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  rolling_quantile(in.need_close(), p.period("length", 30), p.real("q", 0.5), out.add());
}

void stdev_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  rolling_stdev(in.need_close(), p.period("length", 30), p.whole("ddof", 1), out.add());
}

void variance_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  rolling_variance(in.need_close(), p.period("length", 30), p.whole("ddof", 1), out.add());
}

// (close - window mean) / window standard deviation (ddof as given).
void zscore_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const double ddof = static_cast<double>(p.whole("ddof", 1));
  double* o = out.add().data();
  for_each_window<2>(
      x, p.period("length", 30),
      [&](std::size_t i, const WindowMoments& w) KESTREL_STEP {
        const double dof = w.n - ddof;
        const double sd = dof > 0 ? std::sqrt(w.m2 / dof) : NaN;
        o[i] = safe_div(x[i] - w.sum / w.n, sd);
      },
      [&](std::size_t i) KESTREL_STEP { o[i] = NaN; });
}

}  // namespace kestrelvane::ind
