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

namespace {

// The oscillator from the three windows' sums of buying pressure (b) and true
// range (t): 100 * (wf * bf / tf + wm * bm / tm + ws * bs / ts) / (wf + wm + ws),
// taken over the common denominator tf * tm * ts so that a bar costs one
// division instead of four. Missing when a range sum (or the weights) is zero.
struct UoCombine {
  double cf, cm, cs;  // 100 * weight / all weights

  UoCombine(double wf, double wm, double ws) {
    const double total = wf + wm + ws;
    cf = total == 0 ? NaN : 100.0 * wf / total;
    cm = total == 0 ? NaN : 100.0 * wm / total;
    cs = total == 0 ? NaN : 100.0 * ws / total;
  }
  double operator()(double bf, double tf, double bm, double tm, double bs, double ts) const {
    const double pf = tm * ts, pm = tf * ts, ps = tf * tm, den = tf * pf;
    const double num = ((cf * bf) * pf + (cm * bm) * pm) + (cs * bs) * ps;
    return den == 0 ? NaN : num / den;
  }
  // The same for two bars side by side, lane by lane the same arithmetic.
  __m128d operator()(__m128d bf, __m128d tf, __m128d bm, __m128d tm, __m128d bs, __m128d ts) const {
    const __m128d pf = _mm_mul_pd(tm, ts), pm = _mm_mul_pd(tf, ts), ps = _mm_mul_pd(tf, tm), den = _mm_mul_pd(tf, pf);
    const __m128d num = _mm_add_pd(
        _mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_set1_pd(cf), bf), pf), _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(cm), bm), pm)),
        _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(cs), bs), ps));
    const __m128d none = _mm_cmpeq_pd(den, _mm_setzero_pd());
    return missing_where(none, _mm_div_pd(num, den));
  }
};

// Bar k's true range reaches from range_bottom to range_top: its low and high
// stretched to the close `drift` bars before.
double range_top(const double* h, const double* c, std::size_t k, std::size_t drift) {
  return std::max(h[k], c[k - drift]);
}
double range_bottom(const double* l, const double* c, std::size_t k, std::size_t drift) {
  return std::min(l[k], c[k - drift]);
}

// uo over data that misses nothing after the first `drift` bars: the window
// sums slid as rolling_sum slides them (rebuilt at each window's first full
// bar, then every `length` bars), all three in one pass. Buying pressure and
// true range sit side by side (`bt`, bar k at 2k), so one instruction slides
// both sums of a window. A window's range is looked at only when its newest
// bar's own true range cannot show that the window has one (every bar's true
// range lies within the window's range).
void uo_complete(std::size_t n, std::size_t drift, const std::size_t (&lengths)[3], const UoCombine& combine,
                 const Series& bt, const double* h, const double* l, const double* c, Series& o) {
  const double* x = bt.data();
  // The true range's top and bottom, worked out again where looked at.
  auto top = [&](std::size_t k) { return range_top(h, c, k, drift); };
  auto bottom = [&](std::size_t k) { return range_bottom(l, c, k, drift); };
  double* r = o.data();
  const std::size_t L0 = lengths[0], L1 = lengths[1], L2 = lengths[2];
  const std::size_t f0 = drift + L0 - 1, f1 = drift + L1 - 1, f2 = drift + L2 - 1;
  const std::size_t full = std::min(n, std::max({f0, f1, f2}));
  std::fill(r, r + full, NaN);
  // Each window's two sums from its first full bar on, rebuilt every `length` bars.
  __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0;
  std::size_t n0 = f0, n1 = f1, n2 = f2;  // each window's next rebuild
  auto slide = [&](__m128d sum, std::size_t i, std::size_t length) {
    return _mm_add_pd(sum, _mm_sub_pd(_mm_loadu_pd(x + 2 * i), _mm_loadu_pd(x + 2 * (i - length))));
  };
  auto high = [](__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); };
  // A window without range has no average. A bar whose true range is clearly
  // above the rounding noise of its prices lies in windows with range.
  auto flat_somewhere = [&](std::size_t i) {
    for (std::size_t length : lengths) {
      double highest = top(i), lowest = bottom(i);
      for (std::size_t k = i + 1 - length; k < i; ++k) {
        highest = std::max(highest, top(k));
        lowest = std::min(lowest, bottom(k));
      }
      if (missing(window_range(highest, lowest))) return true;
    }
    return false;
  };
  auto combine_one = [&](std::size_t i) {
    r[i] = combine(_mm_cvtsd_f64(s0), high(s0), _mm_cvtsd_f64(s1), high(s1), _mm_cvtsd_f64(s2), high(s2));
    if (!(x[2 * i + 1] > 2 * FLAT_RANGE * std::max(std::fabs(top(i)), std::fabs(bottom(i)))) && flat_somewhere(i))
      r[i] = NaN;
  };
  // Each window's sum at bar i: rebuilt where due, else slid on.
  auto step = [&](__m128d& sum, std::size_t i, std::size_t length, std::size_t& next) {
    if (i == next) {
      sum = pair_total(x, i + 1 - length, i + 1), next += length;
    } else {
      sum = slide(sum, i, length);
    }
  };
  std::size_t i = std::min({f0, f1, f2, n});
  // Until every window is full, only the started ones move.
  for (; i < full; ++i) {
    if (i >= f0) step(s0, i, L0, n0);
    if (i >= f1) step(s1, i, L1, n1);
    if (i >= f2) step(s2, i, L2, n2);
  }
  // Two bars at a time: the sums move bar after bar, the two bars'
  // combinations and range checks then go side by side.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  for (; i + 2 <= n; i += 2) {
    const std::size_t j = i + 1;
    step(s0, i, L0, n0), step(s1, i, L1, n1), step(s2, i, L2, n2);
    const __m128d a0 = s0, a1 = s1, a2 = s2;
    step(s0, j, L0, n0), step(s1, j, L1, n1), step(s2, j, L2, n2);
    _mm_storeu_pd(r + i, combine(_mm_unpacklo_pd(a0, s0), _mm_unpackhi_pd(a0, s0), _mm_unpacklo_pd(a1, s1),
                                 _mm_unpackhi_pd(a1, s1), _mm_unpacklo_pd(a2, s2), _mm_unpackhi_pd(a2, s2)));
    const __m128d ranges = _mm_unpackhi_pd(_mm_loadu_pd(x + 2 * i), _mm_loadu_pd(x + 2 * j));
    const __m128d pc = _mm_loadu_pd(c + i - drift), hi = _mm_max_pd(pc, _mm_loadu_pd(h + i)),
                  lo = _mm_min_pd(pc, _mm_loadu_pd(l + i));
    const __m128d widest = _mm_max_pd(_mm_and_pd(hi, magnitude), _mm_and_pd(lo, magnitude));
    const int doubtful = _mm_movemask_pd(_mm_cmpngt_pd(ranges, _mm_mul_pd(_mm_set1_pd(2 * FLAT_RANGE), widest)));
    if ((doubtful & 1) && flat_somewhere(i)) r[i] = NaN;
    if ((doubtful & 2) && flat_somewhere(j)) r[j] = NaN;
  }
  if (i < n) {
    step(s0, i, L0, n0), step(s1, i, L1, n1), step(s2, i, L2, n2);
    combine_one(i);
  }
}

}  // namespace

// Williams' Ultimate Oscillator: buying pressure over true range summed over
// three periods, weighted and scaled to 0..100.
void uo_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t drift = p.period("drift", 1);
  const std::size_t n = c.size();
  const double wf = p.real("fast_w", 4.0), wm = p.real("medium_w", 2.0), ws = p.real("slow_w", 1.0);
  const std::size_t fast = p.period("fast", 7), medium = p.period("medium", 14), slow = p.period("slow", 28);
  const UoCombine combine(wf, wm, ws);
  Series& o = out.add();
  Scratch scratch;
  // Per bar: buying pressure and true range side by side (bar k at 2k).
  Series& bt = scratch.series(2 * n);
  const std::size_t lead = std::min(drift, n);
  for (std::size_t i = 0; i < lead; ++i) bt[2 * i] = bt[2 * i + 1] = NaN;
  // Two bars to a register: maxpd(pc, h) is std::max(h, pc) and minpd(pc, l)
  // std::min(l, pc), missing values included. Any missing value after the
  // lead sends the bars down the general path.
  __m128d gaps = _mm_setzero_pd();
  std::size_t i = lead;
  for (; i + 2 <= n; i += 2) {
    const __m128d pc = _mm_loadu_pd(&c[i - drift]), hi = _mm_max_pd(pc, _mm_loadu_pd(&h[i])),
                  lo = _mm_min_pd(pc, _mm_loadu_pd(&l[i]));
    const __m128d b = _mm_sub_pd(_mm_loadu_pd(&c[i]), lo), t = _mm_sub_pd(hi, lo);
    _mm_storeu_pd(&bt[2 * i], _mm_unpacklo_pd(b, t));
    _mm_storeu_pd(&bt[2 * i + 2], _mm_unpackhi_pd(b, t));
    gaps = _mm_or_pd(gaps, _mm_or_pd(_mm_cmpunord_pd(b, t), _mm_cmpunord_pd(hi, lo)));
  }
  bool gap = _mm_movemask_pd(gaps) != 0;
  for (; i < n; ++i) {
    const double top = range_top(h.data(), c.data(), i, drift), bottom = range_bottom(l.data(), c.data(), i, drift);
    bt[2 * i] = c[i] - bottom;
    bt[2 * i + 1] = top - bottom;
    gap = gap || missing(bt[2 * i]) || missing(bt[2 * i + 1]) || missing(top) || missing(bottom);
  }
  if (!gap) {
    uo_complete(n, drift, {fast, medium, slow}, combine, bt, h.data(), l.data(), c.data(), o);
    return;
  }
  // The true range's top and bottom.
  Series &top = scratch.series(n), &bottom = scratch.series(n);
  for (std::size_t k = 0; k < n; ++k) {
    top[k] = k < lead ? NaN : range_top(h.data(), c.data(), k, drift);
    bottom[k] = k < lead ? NaN : range_bottom(l.data(), c.data(), k, drift);
  }
  Series &bp = scratch.series(n), &tr = scratch.series(n);
  for (std::size_t k = 0; k < n; ++k) bp[k] = bt[2 * k], tr[k] = bt[2 * k + 1];
  // Otherwise each window's sums, with a flat or incomplete window's range
  // sum marked missing, and the same combination.
  Series* sums[3][2];
  for (auto& pair : sums)
    for (auto*& s : pair) s = &scratch.series(n);
  Series &hi = scratch.series(n), &lo = scratch.series(n);
  const std::size_t lengths[3] = {fast, medium, slow};
  for (std::size_t w = 0; w < 3; ++w) {
    rolling_sum(bp, lengths[w], *sums[w][0]);
    rolling_sum(tr, lengths[w], *sums[w][1]);
    rolling_max(top, lengths[w], hi);
    rolling_min(bottom, lengths[w], lo);
    Series& range = *sums[w][1];
    for (std::size_t k = 0; k < n; ++k)
      if (missing(window_range(hi[k], lo[k]))) range[k] = NaN;
  }
  for (std::size_t k = 0; k < n; ++k)
    o[k] = combine((*sums[0][0])[k], (*sums[0][1])[k], (*sums[1][0])[k], (*sums[1][1])[k], (*sums[2][0])[k],
                   (*sums[2][1])[k]);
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
