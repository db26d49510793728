// Moving averages and regression lines over the closing prices.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

void ema_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 20);
  Series& o = out.add();
  const ChainScope* chain = ChainScope::take();
  if (chain && chain->from && ewm_taken_up(x, length, 2.0 / (static_cast<double>(length) + 1.0), *chain->from, o))
    return;
  ema(x, length, o);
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
  double* r = o.data();
  if (length >= n) {
    std::fill(o.begin(), o.end(), NaN);
    return;
  }
  Scratch scratch;
  Series& step = scratch.series(n);
  const double* v = x.data();
  // Each bar's move |close - close `drift` bars before| (missing for the
  // first `drift` bars), and whether any close is missing, in one pass.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const std::size_t lead = std::min(drift, n);
  double* moved = step.data();
  bool gap = false;
  for (std::size_t k = 0; k < lead; ++k) moved[k] = NaN, gap = gap || missing(v[k]);
  __m128d gaps = _mm_setzero_pd();
  std::size_t i = lead;
  for (; i + 2 <= n; i += 2) {
    const __m128d now = _mm_loadu_pd(v + i);
    _mm_storeu_pd(moved + i, _mm_and_pd(_mm_sub_pd(now, _mm_loadu_pd(v + i - drift)), magnitude));
    gaps = _mm_or_pd(gaps, _mm_cmpunord_pd(now, now));
  }
  gap = gap || _mm_movemask_pd(gaps) != 0;
  for (; i < n; ++i) moved[i] = std::fabs(v[i] - v[i - drift]), gap = gap || missing(v[i]);
  // The window sums of the moves (the volatility).
  auto smoothing = [&](double change, double volatility) KESTREL_STEP {
    const double er = volatility > 0 ? change / volatility : 0.0;
    const double sc = er * (fast_sc - slow_sc) + slow_sc;
    return sc * sc;
  };
  if (!gap) {
    // No missing close: one pass. The sums slide as rolling_sum slides them
    // (rebuilt at the first full window, then every `length` bars); each bar's
    // smoothing and the average's pairs are as below.
    const double* moves = step.data();
    const std::size_t first = drift + length - 1;
    std::fill(r, r + length - 1, NaN);
    double value = v[length - 1];
    r[length - 1] = value;
    double sum = NaN;
    std::size_t rebuild = first;
    auto slide = [&](std::size_t at) KESTREL_STEP {
      if (at == rebuild) {
        sum = window_total(moves, at + 1 - length, at + 1);
        rebuild += length;
      } else if (at > first) {
        sum += moves[at] - moves[at - length];
      }
      return sum;
    };
    // Two bars at a time: their ratios share a division, and the average
    // moves over the pair from the value before it. A pair's factors are
    // worked out while the pair before it moves the average, so the
    // division's wait overlaps the average's.
    const __m128d magnitude2 = magnitude, zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0),
                  span = _mm_set1_pd(fast_sc - slow_sc), slow = _mm_set1_pd(slow_sc);
    auto factors = [&](std::size_t at, __m128d& keep, __m128d& gain) KESTREL_STEP {
      const double s1 = slide(at), s2 = slide(at + 1);
      const __m128d price = _mm_loadu_pd(v + at), vl = _mm_set_pd(s2, s1);
      const __m128d change = _mm_and_pd(_mm_sub_pd(price, _mm_loadu_pd(v + at - length)), magnitude2);
      const __m128d er = _mm_and_pd(_mm_cmpgt_pd(vl, zero), _mm_div_pd(change, vl));
      __m128d sc = _mm_add_pd(_mm_mul_pd(er, span), slow);
      sc = _mm_mul_pd(sc, sc);
      keep = _mm_sub_pd(one, sc), gain = _mm_mul_pd(sc, price);
    };
    auto move = [&](std::size_t at, __m128d keep, __m128d gain) KESTREL_STEP {
      const double k1 = _mm_cvtsd_f64(keep), k2 = _mm_cvtsd_f64(_mm_unpackhi_pd(keep, keep));
      const double g1 = _mm_cvtsd_f64(gain), g2 = _mm_cvtsd_f64(_mm_unpackhi_pd(gain, gain));
      r[at] = value * k1 + g1;
      value = value * (k1 * k2) + (g1 * k2 + g2);
      r[at + 1] = value;
    };
    i = length;
    if (i + 3 < n) {
      __m128d k0, g0, k1, g1;
      factors(i, k0, g0);
      factors(i + 2, k1, g1);
      for (; i + 5 < n; i += 2) {
        __m128d k2, g2;
        factors(i + 4, k2, g2);
        move(i, k0, g0);
        k0 = k1, g0 = g1, k1 = k2, g1 = g2;
      }
      move(i, k0, g0);
      move(i + 2, k1, g1);
      i += 4;
    }
    if (i + 1 < n) {
      __m128d keep, gain;
      factors(i, keep, gain);
      move(i, keep, gain);
      i += 2;
    }
    if (i < n) {
      const double sc = smoothing(std::fabs(v[i] - v[i - length]), slide(i));
      r[i] = value * (1.0 - sc) + sc * v[i];
    }
    return;
  }
  Series& volatility = scratch.series(n);
  rolling_sum(step, length, volatility);
  // Each bar's smoothing sc and the average's step value * (1 - sc) + sc *
  // close, taken apart as the factor 1 - sc and the term sc * close; the
  // ratios' divisions go two bars to an instruction.
  const double* vol = volatility.data();
  double* keep = step.data();  // the moves are no longer needed
  double* gain = scratch.series(n).data();
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), span = _mm_set1_pd(fast_sc - slow_sc),
                slow = _mm_set1_pd(slow_sc);
  for (i = length; i + 2 <= n; i += 2) {
    const __m128d price = _mm_loadu_pd(v + i), vl = _mm_loadu_pd(vol + i);
    const __m128d change = _mm_and_pd(_mm_sub_pd(price, _mm_loadu_pd(v + i - length)), magnitude);
    const __m128d er = _mm_and_pd(_mm_cmpgt_pd(vl, zero), _mm_div_pd(change, vl));
    __m128d sc = _mm_add_pd(_mm_mul_pd(er, span), slow);
    sc = _mm_mul_pd(sc, sc);
    _mm_storeu_pd(keep + i, _mm_sub_pd(one, sc));
    _mm_storeu_pd(gain + i, _mm_mul_pd(sc, price));
  }
  for (; i < n; ++i) {
    const double sc = smoothing(std::fabs(v[i] - v[i - length]), vol[i]);
    keep[i] = 1.0 - sc;
    gain[i] = sc * v[i];
  }
  // The average: value * keep + gain, two bars at a time from the value
  // before the pair (value * keep1 * keep2 + ...), so a pair waits on one
  // multiply and one add.
  std::fill(r, r + length - 1, NaN);
  double value = v[length - 1];
  r[length - 1] = value;
  for (i = length; i + 1 < n; i += 2) {
    const double k1 = keep[i], k2 = keep[i + 1], g1 = gain[i], g2 = gain[i + 1];
    r[i] = value * k1 + g1;
    value = value * (k1 * k2) + (g1 * k2 + g2);
    r[i + 1] = value;
  }
  if (i < n) r[i] = value * keep[i] + gain[i];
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
