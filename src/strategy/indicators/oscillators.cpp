// Range-based oscillators over high, low and close. A window whose range is
// only rounding noise (flat_range) gives a missing value, as a window without
// any range does: otherwise the noise would swing the oscillator from end to end.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// The range of the window that ends at a bar, or nothing when it is flat.
double window_range(double highest, double lowest) {
  const double range = highest - lowest;
  return flat_range(range, std::max(std::fabs(highest), std::fabs(lowest))) ? NaN : range;
}

// Highest minus lowest of the `length` values ending at x[i].
double range_ending_at(const Series& x, std::size_t i, std::size_t length) {
  double hi = x[i], lo = x[i];
  for (std::size_t k = i + 1 - length; k <= i; ++k) {
    hi = std::max(hi, x[k]);
    lo = std::min(lo, x[k]);
  }
  return hi - lo;
}

// The sum of the last `length` values times 1 / length. A short window (the
// usual 3 bars) is added up directly: a missing value carries through as the
// window rule wants, and a running sum re-summed every `length` bars would
// spend more on its bookkeeping than on the additions.
void window_mean(const Series& x, std::size_t length, Series& out) {
  const double scale = 1.0 / static_cast<double>(length);
  if (length == 0 || length > 8) {
    rolling_sum(x, length, out);
    for (double& v : out) v *= scale;
    return;
  }
  const std::size_t n = x.size();
  const double* v = x.data();
  double* o = out.data();
  std::size_t i = 0;
  for (; i < n && i + 1 < length; ++i) o[i] = NaN;
  // Two windows to an SSE2 register, four at a time, each added in its own order.
  const __m128d factor = _mm_set1_pd(scale);
  for (; i + 4 <= n; i += 4) {
    const double* w = v + (i + 1 - length);
    __m128d a = _mm_loadu_pd(w), b = _mm_loadu_pd(w + 2);
    for (std::size_t k = 1; k < length; ++k) {
      a = _mm_add_pd(a, _mm_loadu_pd(w + k));
      b = _mm_add_pd(b, _mm_loadu_pd(w + k + 2));
    }
    _mm_storeu_pd(o + i, _mm_mul_pd(a, factor));
    _mm_storeu_pd(o + i + 2, _mm_mul_pd(b, factor));
  }
  for (; i < n; ++i) {
    double sum = v[i + 1 - length];
    for (std::size_t k = i + 2 - length; k <= i; ++k) sum += v[k];
    o[i] = sum * scale;
  }
}

// Full stochastic of x against the window of high and low:
// raw %K = 100 * (x - lowest low) / (highest high - lowest low) over `length`
// bars, K its SMA over `smooth`, D the SMA of K over `d_length`. The averages
// are taken after the raw pass, which keeps that pass free of their bookkeeping.
void stochastic(const Series& x, const Series& high, const Series& low, std::size_t length, std::size_t smooth,
                std::size_t d_length, Series& k, Series& d) {
  Scratch scratch;
  Series& raw = scratch.series(x.size());
  double* r = raw.data();
  rolling_range(
      high, low, length,
      [&](std::size_t i, double highest, double lowest) KESTREL_STEP {
        // window_range is missing for a flat window, so no zero divides here.
        r[i] = 100.0 * ((x[i] - lowest) / window_range(highest, lowest));
      },
      [&](std::size_t i) KESTREL_STEP { r[i] = NaN; });
  window_mean(raw, smooth, k);
  window_mean(k, d_length, d);
}

}  // namespace

// -100 * (highest high - close) / (highest high - lowest low).
void willr_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 14);
  double* o = out.add().data();
  rolling_range(
      h, l, length,
      [&](std::size_t i, double highest, double lowest) KESTREL_STEP {
        o[i] = -100.0 * ((highest - c[i]) / window_range(highest, lowest));
      },
      [&](std::size_t i) KESTREL_STEP { o[i] = NaN; });
}

// Full stochastic: raw %K over `k` bars, K its SMA over `smooth_k`, D the SMA of K over `d`.
void stoch_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t k_length = p.period("k", 14), smooth = p.period("smooth_k", 3), d_length = p.period("d", 3);
  Series& k = out.add("K");
  Series& d = out.add("D");
  stochastic(c, h, l, k_length, smooth, d_length, k, d);
}

// Stochastic of Wilder's RSI (over `length` bars), K its SMA over `k`, D the SMA of K over `d`.
void stochrsi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t rsi_length = p.period("rsi_length", 14), length = p.period("length", 14);
  const std::size_t k_length = p.period("k", 3), d_length = p.period("d", 3);
  Series& k = out.add("K");
  Series& d = out.add("D");
  Scratch scratch;
  Series& rsi = scratch.series(k.size());
  wilder_rsi(in.need_close(), rsi_length, 1, 100.0, rsi);
  stochastic(rsi, rsi, rsi, length, k_length, d_length, k, d);
}

// (typical price - its SMA) / (c * mean absolute deviation of the typical price).
void cci_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 20);
  const double constant = p.real("c", 0.015);
  const std::size_t n = c.size();
  Series& o = out.add();
  Scratch scratch;
  Series &tp = scratch.series(n), &mean = scratch.series(n);
  const double *hp = h.data(), *lp = l.data(), *cp = c.data();
  // Two bars to an SSE2 register: the divisions are most of these loops' cost.
  const __m128d three = _mm_set1_pd(3.0);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128d sum = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(hp + i), _mm_loadu_pd(lp + i)), _mm_loadu_pd(cp + i));
    _mm_storeu_pd(&tp[i], _mm_div_pd(sum, three));
  }
  for (; i < n; ++i) tp[i] = (h[i] + l[i] + c[i]) / 3.0;
  rolling_mad(tp, length, o, &mean);
  // Every rule applied, for a bar the quick test below leaves open.
  auto cci_at = [&](std::size_t at, double mad) {
    const double m = mean[at];
    const bool flat = missing(m) || flat_range(range_ending_at(tp, at, length), m);
    return flat ? NaN : safe_div(tp[at] - m, constant * mad);
  };
  // A window's MAD is at most half its range, so a MAD above the flat bound
  // means a window with range; with a usable divisor the plain quotient stands.
  const __m128d scale = _mm_set1_pd(constant), bound = _mm_set1_pd(FLAT_RANGE), zero = _mm_setzero_pd();
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  for (i = 0; i + 2 <= n; i += 2) {
    const __m128d m = _mm_loadu_pd(&mean[i]), mad = _mm_loadu_pd(&o[i]), divisor = _mm_mul_pd(scale, mad);
    const __m128d moves = _mm_cmpgt_pd(mad, _mm_mul_pd(bound, _mm_and_pd(m, magnitude)));
    const __m128d usable = _mm_and_pd(_mm_cmpneq_pd(divisor, zero), _mm_cmpord_pd(divisor, divisor));
    const int plain = _mm_movemask_pd(_mm_and_pd(moves, usable));
    double mads[2];
    _mm_storeu_pd(mads, mad);
    _mm_storeu_pd(&o[i], _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(&tp[i]), m), divisor));
    if (!(plain & 1)) o[i] = cci_at(i, mads[0]);
    if (!(plain & 2)) o[i + 1] = cci_at(i + 1, mads[1]);
  }
  if (i < n) o[i] = cci_at(i, o[i]);
}

// Williams' Ultimate Oscillator: buying pressure over true range summed over
// three periods, weighted and scaled to 0..100.
void uo_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t drift = p.period("drift", 1);
  const std::size_t n = c.size();
  const double wf = p.real("fast_w", 4.0), wm = p.real("medium_w", 2.0), ws = p.real("slow_w", 1.0);
  const std::size_t fast = p.period("fast", 7), medium = p.period("medium", 14), slow = p.period("slow", 28);
  Series& o = out.add();
  Scratch scratch;
  // Per bar: buying pressure, true range, and the true range's top and bottom.
  Series &bp = scratch.series(n), &tr = scratch.series(n), &top = scratch.series(n), &bottom = scratch.series(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < drift) {
      bp[i] = tr[i] = top[i] = bottom[i] = NaN;
      continue;
    }
    const double pc = c[i - drift];
    bp[i] = c[i] - std::min(l[i], pc);
    top[i] = std::max(h[i], pc);
    bottom[i] = std::min(l[i], pc);
    tr[i] = top[i] - bottom[i];
  }
  Series &sum_bp = scratch.series(n), &sum_tr = scratch.series(n), &hi = scratch.series(n),
         &lo = scratch.series(n);
  std::fill(o.begin(), o.end(), 0.0);
  auto add_average = [&](std::size_t length, double weight) {
    rolling_sum(bp, length, sum_bp);
    rolling_sum(tr, length, sum_tr);
    rolling_max(top, length, hi);
    rolling_min(bottom, length, lo);
    for (std::size_t i = 0; i < n; ++i) {
      const double average = missing(window_range(hi[i], lo[i])) ? NaN : safe_div(sum_bp[i], sum_tr[i]);
      o[i] += weight * average;
    }
  };
  add_average(fast, wf);
  add_average(medium, wm);
  add_average(slow, ws);
  for (std::size_t i = 0; i < n; ++i) o[i] = 100.0 * safe_div(o[i], wf + wm + ws);
}

// SMA(fast) - SMA(slow) of the median price (high + low) / 2.
void ao_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low();
  Series& o = out.add();
  Scratch scratch;
  Series &mid = scratch.series(h.size()), &slow = scratch.series(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) mid[i] = (h[i] + l[i]) / 2.0;
  sma(mid, p.period("fast", 5), o);
  sma(mid, p.period("slow", 34), slow);
  for (std::size_t i = 0; i < o.size(); ++i) o[i] -= slow[i];
}

}  // namespace kestrelvane::ind
