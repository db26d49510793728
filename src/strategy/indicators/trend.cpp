// Trend indicators: directional movement, Aroon, SuperTrend, Parabolic SAR, Ichimoku.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// +DM and -DM of one bar: the rise of the high when it beats the fall of the
// low (else 0), and the reverse. A missing price moves neither.
inline void movement(const double* h, const double* l, std::size_t i, std::size_t drift, double& plus,
                     double& minus) {
  const double up = h[i] - h[i - drift], down = l[i - drift] - l[i];
  plus = (up > down && up > 0) ? up : 0.0;
  minus = (down > up && down > 0) ? down : 0.0;
}

// The same for both at once, {+DM, -DM}, without a branch: which side wins
// is a coin toss on real prices, so a branch would mispredict half the bars.
inline __m128d movement_pair(const double* h, const double* l, std::size_t i, std::size_t drift) {
  const __m128d moves = _mm_sub_pd(_mm_set_pd(l[i - drift], h[i]), _mm_set_pd(l[i], h[i - drift]));  // {up, down}
  const __m128d other = _mm_shuffle_pd(moves, moves, 1);
  const __m128d wins = _mm_and_pd(_mm_cmpgt_pd(moves, other), _mm_cmpgt_pd(moves, _mm_setzero_pd()));
  return _mm_and_pd(wins, moves);
}

void directional_movement(const Series& h, const Series& l, std::size_t drift, Series& plus, Series& minus) {
  const std::size_t n = h.size();
  fit(plus, n);
  fit(minus, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < drift) {
      plus[i] = minus[i] = NaN;
      continue;
    }
    movement(h.data(), l.data(), i, drift, plus[i], minus[i]);
  }
}

// Wilder's averages of two series side by side, one to each half of an SSE2
// register: the very steps rma takes for each (seeded with the mean of the
// first `length` values, bars paired from an even bar), so the values are
// those of two rma calls while the two chains wait on each other's latency
// only once.
struct TwoWilder {
  __m128d keep, alpha, keep2;
  explicit TwoWilder(std::size_t length) {
    const EwmStep s(1.0 / static_cast<double>(length));
    keep = _mm_set1_pd(s.keep);
    alpha = _mm_set1_pd(s.alpha);
    keep2 = _mm_set1_pd(s.keep2);
  }
  __m128d once(__m128d value, __m128d x) const { return _mm_add_pd(_mm_mul_pd(value, keep), _mm_mul_pd(alpha, x)); }
  __m128d twice(__m128d value, __m128d x1, __m128d x2) const {
    return _mm_add_pd(_mm_mul_pd(value, keep2),
                      _mm_add_pd(_mm_mul_pd(_mm_mul_pd(alpha, x1), keep), _mm_mul_pd(alpha, x2)));
  }
};

inline double low_half(__m128d v) { return _mm_cvtsd_f64(v); }
inline double high_half(__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }

// 100 * a / b for both halves, missing where b is 0 (as safe_div has it;
// missing values carry through the division).
inline __m128d percent_of(__m128d a, __m128d b) {
  return missing_where(_mm_cmpeq_pd(b, _mm_setzero_pd()), _mm_mul_pd(_mm_set1_pd(100.0), _mm_div_pd(a, b)));
}

// +DM and -DM smoothed with Wilder's average, both chains in one register.
// Both are present from bar `drift` on (a missing price moves neither), so
// they seed on the same bars.
void smoothed_movement(const Series& h, const Series& l, std::size_t length, std::size_t drift, Series& plus,
                       Series& minus) {
  const std::size_t n = h.size();
  fit(plus, n);
  fit(minus, n);
  double *po = plus.data(), *mo = minus.data();
  const std::size_t seeded = drift + length - 1;  // the first bar with averages
  if (length == 0 || seeded >= n) {
    directional_movement(h, l, drift, plus, minus);
    rma(plus, length, plus);
    rma(minus, length, minus);
    return;
  }
  const TwoWilder w(length);
  auto moved = [&](std::size_t i) { return movement_pair(h.data(), l.data(), i, drift); };
  for (std::size_t i = 0; i < seeded; ++i) po[i] = mo[i] = NaN;
  __m128d sum = _mm_setzero_pd();
  for (std::size_t i = drift; i <= seeded; ++i) sum = _mm_add_pd(sum, moved(i));
  __m128d value = _mm_div_pd(sum, _mm_set1_pd(static_cast<double>(length)));
  auto put = [&](std::size_t i, __m128d v) {
    po[i] = low_half(v);
    mo[i] = high_half(v);
  };
  put(seeded, value);
  std::size_t i = seeded + 1;
  if (i < n && i % 2 == 1) {
    value = w.once(value, moved(i));
    put(i++, value);
  }
  for (; i + 1 < n; i += 2) {
    const __m128d x1 = moved(i), x2 = moved(i + 1);
    put(i, w.once(value, x1));
    put(i + 1, value = w.twice(value, x1, x2));
  }
  if (i < n) put(i, w.once(value, moved(i)));
}

// The DIs and DX of bars [k, n) one at a time, as the general path has them.
void directional_index_rest(double* po, double* mo, double* ao, std::size_t k, std::size_t n) {
  for (; k < n; ++k) {
    const double p = 100.0 * safe_div(po[k], ao[k]), m = 100.0 * safe_div(mo[k], ao[k]);
    po[k] = p;
    mo[k] = m;
    ao[k] = 100.0 * safe_div(std::fabs(p - m), p + m);
  }
}

void directional_index_sse2(double* po, double* mo, double* ao, std::size_t k, std::size_t n) {
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  for (; k + 1 < n; k += 2) {
    const __m128d tr = _mm_loadu_pd(ao + k);
    const __m128d p = percent_of(_mm_loadu_pd(po + k), tr), m = percent_of(_mm_loadu_pd(mo + k), tr);
    _mm_storeu_pd(po + k, p);
    _mm_storeu_pd(mo + k, m);
    const __m128d spread = _mm_and_pd(_mm_sub_pd(p, m), magnitude);
    const __m128d total = _mm_add_pd(p, m);
    // safe_div: missing where the total is 0 or either side is missing.
    const __m128d none = _mm_or_pd(_mm_cmpeq_pd(total, _mm_setzero_pd()), _mm_cmpunord_pd(spread, total));
    _mm_storeu_pd(ao + k, missing_where(none, _mm_mul_pd(_mm_set1_pd(100.0), _mm_div_pd(spread, total))));
  }
  directional_index_rest(po, mo, ao, k, n);
}

// The same four bars at a time: one 256-bit division costs about what a
// 128-bit one does.
__attribute__((target("avx"))) inline __m256d missing_where4(__m256d none, __m256d v) {
  return _mm256_or_pd(_mm256_andnot_pd(none, v), _mm256_and_pd(none, _mm256_set1_pd(NaN)));
}

__attribute__((target("avx"))) inline __m256d percent_of4(__m256d a, __m256d b) {
  const __m256d none = _mm256_cmp_pd(b, _mm256_setzero_pd(), _CMP_EQ_OQ);
  return missing_where4(none, _mm256_mul_pd(_mm256_set1_pd(100.0), _mm256_div_pd(a, b)));
}

__attribute__((target("avx"))) void directional_index_avx(double* po, double* mo, double* ao, std::size_t k,
                                                          std::size_t n) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  for (; k + 3 < n; k += 4) {
    const __m256d tr = _mm256_loadu_pd(ao + k);
    const __m256d p = percent_of4(_mm256_loadu_pd(po + k), tr), m = percent_of4(_mm256_loadu_pd(mo + k), tr);
    _mm256_storeu_pd(po + k, p);
    _mm256_storeu_pd(mo + k, m);
    const __m256d spread = _mm256_and_pd(_mm256_sub_pd(p, m), magnitude);
    const __m256d total = _mm256_add_pd(p, m);
    const __m256d none =
        _mm256_or_pd(_mm256_cmp_pd(total, _mm256_setzero_pd(), _CMP_EQ_OQ), _mm256_cmp_pd(spread, total, _CMP_UNORD_Q));
    _mm256_storeu_pd(ao + k, missing_where4(none, _mm256_mul_pd(_mm256_set1_pd(100.0), _mm256_div_pd(spread, total))));
  }
  directional_index_rest(po, mo, ao, k, n);
}

// ADX over bars that miss nothing, in three passes with the same arithmetic
// as the separate steps of the general path (which the values must match bit
// for bit): the movements, the true range and their three Wilder averages;
// then each bar's DIs and DX (directional_index); then the DX's own Wilder
// average, the ADX. Each bar's DX waits on two divisions in a row: kept out
// of the chains' pass, the divisions of neighbouring bars go side by side.
void adx_complete(const Series& h, const Series& l, const Series& c, std::size_t length, std::size_t drift,
                  Series& adx, Series& plus, Series& minus) {
  const std::size_t n = c.size();
  const std::size_t seeded = drift + length - 1;  // the first bar with averages; below n
  const double *hp = h.data(), *lp = l.data(), *cp = c.data();
  double *po = plus.data(), *mo = minus.data(), *ao = adx.data();
  const TwoWilder w(length);
  const EwmStep step(1.0 / static_cast<double>(length));
  auto moved = [&](std::size_t i) { return movement_pair(hp, lp, i, drift); };
  auto range = [&](std::size_t i) {
    const double pc = cp[i - drift];
    return std::max(hp[i], pc) - std::min(lp[i], pc);
  };
  // A bar's averages wait in the outputs for the second pass: the movements'
  // in the DIs', the true range's in the ADX's.
  auto put = [&](std::size_t i, __m128d dm, double tr) {
    po[i] = low_half(dm);
    mo[i] = high_half(dm);
    ao[i] = tr;
  };
  for (std::size_t i = 0; i < seeded; ++i) po[i] = mo[i] = ao[i] = NaN;
  __m128d dm_sum = _mm_setzero_pd();
  double tr_sum = 0;
  for (std::size_t i = drift; i <= seeded; ++i) {
    dm_sum = _mm_add_pd(dm_sum, moved(i));
    tr_sum += range(i);
  }
  const double L = static_cast<double>(length);
  __m128d dm = _mm_div_pd(dm_sum, _mm_set1_pd(L));
  double tr = tr_sum / L;
  put(seeded, dm, tr);
  std::size_t i = seeded + 1;
  if (i < n && i % 2 == 1) {
    dm = w.once(dm, moved(i));
    tr = step(tr, range(i));
    put(i++, dm, tr);
  }
  for (; i + 1 < n; i += 2) {
    const __m128d x1 = moved(i), x2 = moved(i + 1);
    const double r1 = range(i), r2 = range(i + 1);
    put(i, w.once(dm, x1), step(tr, r1));
    dm = w.twice(dm, x1, x2);
    tr = step.twice(tr, r1, r2);
    put(i + 1, dm, tr);
  }
  if (i < n) put(i, w.once(dm, moved(i)), step(tr, range(i)));

  static const bool wide = has_avx();
  directional_index(po, mo, ao, seeded, n, wide);

  FedEwm(length, 1.0 / static_cast<double>(length), ao).feed(ao, seeded, n);
}

}  // namespace

bool has_avx() { return __builtin_cpu_supports("avx"); }

void directional_index(double* plus, double* minus, double* adx, std::size_t from, std::size_t n, bool wide) {
  if (wide)
    directional_index_avx(plus, minus, adx, from, n);
  else
    directional_index_sse2(plus, minus, adx, from, n);
}

// Wilder's ADX: DM and true range smoothed with Wilder's average (SMA seed);
// DI = 100 * smoothed DM / smoothed TR; ADX = Wilder's average of
// DX = 100 * |+DI - -DI| / (+DI + -DI).
void adx_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  Series& adx = out.add("ADX");
  Series& plus = out.add("PLUS_DI");
  Series& minus = out.add("MINUS_DI");
  // Bars that miss nothing seed all three averages on the same bars.
  const std::optional<std::size_t> from = complete_from({&h, &l, &c});
  if (from && *from == 0 && drift + length - 1 < c.size()) {
    adx_complete(h, l, c, length, drift, adx, plus, minus);
    return;
  }
  Scratch scratch;
  Series& tr = scratch.series(c.size());
  directional_movement(h, l, drift, plus, minus);
  true_range(h, l, c, drift, tr);
  rma(tr, length, tr);
  rma(plus, length, plus);
  rma(minus, length, minus);
  for (std::size_t i = 0; i < c.size(); ++i) {
    plus[i] = 100.0 * safe_div(plus[i], tr[i]);
    minus[i] = 100.0 * safe_div(minus[i], tr[i]);
    adx[i] = 100.0 * safe_div(std::fabs(plus[i] - minus[i]), plus[i] + minus[i]);
  }
  rma(adx, length, adx);
}

// +DM and -DM, each smoothed with Wilder's average.
void dm_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 14);
  Series& plus = out.add("PLUS_DM");
  Series& minus = out.add("MINUS_DM");
  smoothed_movement(in.need_high(), in.need_low(), length, p.period("drift", 1), plus, minus);
}

// Aroon over length + 1 bars: 100 * (length - bars since the highest high /
// lowest low) / length, the newest extreme counting on ties.
void aroon_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 14);
  const double L = static_cast<double>(length);
  Series& up = out.add("AROON_UP");
  Series& down = out.add("AROON_DOWN");
  Scratch scratch;
  Series& extreme = scratch.series(up.size());
  rolling_extreme<true>(in.need_high(), length + 1, extreme, &up);
  rolling_extreme<false>(in.need_low(), length + 1, extreme, &down);
  for (double& v : up) v = 100.0 * (L - v) / L;
  for (double& v : down) v = 100.0 * (L - v) / L;
}

// SuperTrend on Wilder's ATR: bands hl2 +/- multiplier * ATR that only tighten
// while price stays inside; the trend turns down when the close falls below the
// lower band and up when it rises above the upper band. Starts in an uptrend
// at the first ATR bar. LONG/SHORT hold the line only while that side is active.
void supertrend_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 7);
  const double mult = p.real("multiplier", 3.0);
  const std::size_t drift = p.period("drift", 1);
  const std::size_t n = c.size();
  Series& trend = out.add("TREND");
  Series& direction = out.add("DIRECTION");
  Series& lng = out.add("LONG");
  Series& shrt = out.add("SHORT");
  for (Series* s : {&trend, &direction, &lng, &shrt}) std::fill(s->begin(), s->end(), NaN);
  Scratch scratch;
  Series& atr = scratch.series(n);
  true_range(h, l, c, drift, atr);
  rma(atr, length, atr);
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
}

// Wilder's Parabolic SAR. The first trend is down when the low's fall between
// the first two bars beats the high's rise, else up. A bar that touches the
// SAR reverses the trend: the SAR jumps to the extreme point (kept beyond the
// last two bars' range) and the acceleration restarts at af0. A new extreme
// adds `af` to the acceleration, up to max_af. The next SAR never enters the
// last two bars' range.
void psar_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& outputs) {
  const Series &h = in.need_high(), &l = in.need_low();
  const double af0 = p.real("af0", 0.02), step = p.real("af", 0.02), max_af = p.real("max_af", 0.2);
  const std::size_t n = h.size();
  Series& out = outputs.add();
  std::fill(out.begin(), out.end(), NaN);
  if (n < 2) return;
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
}

// Ichimoku: ITS/IKS the mid-range of the last tenkan/kijun bars; ISA their
// mean and ISB the mid-range of the last senkou bars, both drawn kijun bars
// ahead (the part beyond the last bar is dropped); ICS the close drawn kijun
// bars back (its last kijun bars are missing).
void ichimoku_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t tenkan = p.period("tenkan", 9), kijun = p.period("kijun", 26), senkou = p.period("senkou", 52);
  const std::size_t n = c.size();
  Series& span_a = out.add("ISA");
  Series& span_b = out.add("ISB");
  Series& its = out.add("ITS");
  Series& iks = out.add("IKS");
  Series& ics = out.add("ICS");
  Scratch scratch;
  Series& lowest = scratch.series(n);
  auto mid_range = [&](std::size_t length, Series& o) {
    rolling_max(h, length, o);
    rolling_min(l, length, lowest);
    for (std::size_t i = 0; i < n; ++i) o[i] = (o[i] + lowest[i]) / 2.0;
  };
  mid_range(tenkan, its);
  mid_range(kijun, iks);
  mid_range(senkou, span_b);
  for (std::size_t i = 0; i < n; ++i) span_a[i] = (its[i] + iks[i]) / 2.0;
  const long long ahead = static_cast<long long>(kijun);
  shift(span_a, ahead);
  shift(span_b, ahead);
  std::copy(c.begin(), c.end(), ics.begin());
  shift(ics, -ahead);
}

}  // namespace kestrelvane::ind
