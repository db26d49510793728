// Rolling statistics over the closing prices and the Bollinger Bands.
#include <emmintrin.h>

#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// The running window sums behind the bands, bar by bar: the plain sum, and the
// sums of (x - c) and (x - c)^2 about a centre c that moves to the window mean
// whenever the sums are rebuilt (every `length` bars); missing (NaN) where the
// window is. What follows from them is left to the caller, which can take it
// two bars at a time.
void window_sums(const Series& x, std::size_t length, double* sum, double* s1, double* s2) {
  const double* v = x.data();
  const double inv_L = 1.0 / static_cast<double>(length);
  double c = 0, total = 0, d1 = 0, d2 = 0;
  auto keep = [&](std::size_t i) KESTREL_STEP {
    sum[i] = total;
    s1[i] = d1;
    s2[i] = d2;
  };
  slide(
      x, length, [&](std::size_t i) KESTREL_STEP { sum[i] = s1[i] = s2[i] = NaN; },
      [&](std::size_t i) KESTREL_STEP {
        const std::size_t first = i + 1 - length;
        total = window_total(v, first, i + 1);
        c = total * inv_L;
        // Two bars per step: the adds do not wait on one another bar by bar.
        const __m128d centre = _mm_set1_pd(c);
        __m128d a1 = _mm_setzero_pd(), a2 = a1;
        std::size_t k = first;
        for (; k + 2 <= i + 1; k += 2) {
          const __m128d d = _mm_sub_pd(_mm_loadu_pd(v + k), centre);
          a1 = _mm_add_pd(a1, d);
          a2 = _mm_add_pd(a2, _mm_mul_pd(d, d));
        }
        if (k <= i) {
          const __m128d d = _mm_sub_sd(_mm_load_sd(v + k), centre);
          a1 = _mm_add_sd(a1, d);
          a2 = _mm_add_sd(a2, _mm_mul_sd(d, d));
        }
        d1 = _mm_cvtsd_f64(_mm_add_sd(a1, _mm_unpackhi_pd(a1, a1)));
        d2 = _mm_cvtsd_f64(_mm_add_sd(a2, _mm_unpackhi_pd(a2, a2)));
        keep(i);
      },
      [&](std::size_t i) KESTREL_STEP {
        const double in = v[i], out = v[i - length];
        const double din = in - c, dout = out - c;
        total += in - out;
        d1 += din - dout;
        d2 += din * din - dout * dout;
        keep(i);
      });
}

}  // namespace

// Bollinger: simple average +/- `std` standard deviations (ddof as given);
// BANDWIDTH = (upper - lower) / middle, PERCENT = (close - lower) / (upper - lower).
void bbands_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double width = p.real("std", 2.0);
  const double ddof = static_cast<double>(p.whole("ddof", 0));
  const double L = static_cast<double>(length), inv_L = 1.0 / L, dof = L - ddof, inv_dof = 1.0 / dof;
  const std::size_t n = x.size();
  double* middle = out.add("MIDDLE").data();
  double* upper = out.add("UPPER").data();
  double* lower = out.add("LOWER").data();
  double* bandwidth = out.add("BANDWIDTH").data();
  double* percent = out.add("PERCENT").data();
  const double* v = x.data();
  // The window sums go into the band buffers first (sum, sum about the
  // centre, sum of squares about it), each bar's then read back there.
  window_sums(x, length, middle, lower, upper);
  auto band = [&](std::size_t i) {
    const double mu = lower[i] * inv_L, s2 = upper[i];
    double m2 = s2 - lower[i] * mu;
    // A flat window must read as exactly flat, not as rounding noise.
    if (m2 <= 1e-12 * s2 || m2 < 0) m2 = 0;
    const double mid = middle[i] * inv_L;
    const double sd = dof > 0 ? std::sqrt(m2 * inv_dof) : NaN;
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
  };
  // The same two bars at a time: the square roots and divisions, the costly
  // part, go two to an instruction. Bars off the usual case (a missing or
  // flat window, a zero middle) take the one-bar path.
  std::size_t i = 0;
  if (dof > 0) {
    const __m128d spread = _mm_set1_pd(width), scale = _mm_set1_pd(inv_dof), mean = _mm_set1_pd(inv_L),
                  noise = _mm_set1_pd(1e-12), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
      const __m128d s1 = _mm_loadu_pd(lower + i), s2 = _mm_loadu_pd(upper + i);
      const __m128d m2 = _mm_sub_pd(s2, _mm_mul_pd(s1, _mm_mul_pd(s1, mean)));
      const __m128d mid = _mm_mul_pd(_mm_loadu_pd(middle + i), mean);
      const __m128d usual = _mm_and_pd(_mm_cmpgt_pd(m2, _mm_mul_pd(noise, s2)), _mm_cmpneq_pd(mid, zero));
      if (_mm_movemask_pd(_mm_and_pd(usual, _mm_cmpgt_pd(m2, zero))) != 3) {
        band(i);
        band(i + 1);
        continue;
      }
      const __m128d sd = _mm_sqrt_pd(_mm_mul_pd(m2, scale));
      const __m128d up = _mm_add_pd(mid, _mm_mul_pd(spread, sd)), lo = _mm_sub_pd(mid, _mm_mul_pd(spread, sd));
      const __m128d span = _mm_sub_pd(up, lo);
      if (_mm_movemask_pd(_mm_cmpneq_pd(span, zero)) != 3) {
        band(i);
        band(i + 1);
        continue;
      }
      const __m128d r = _mm_div_pd(one, _mm_mul_pd(mid, span));
      _mm_storeu_pd(middle + i, mid);
      _mm_storeu_pd(upper + i, up);
      _mm_storeu_pd(lower + i, lo);
      _mm_storeu_pd(bandwidth + i, _mm_mul_pd(_mm_mul_pd(span, span), r));
      _mm_storeu_pd(percent + i, _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(v + i), lo), mid), r));
    }
  }
  for (; i < n; ++i) band(i);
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
