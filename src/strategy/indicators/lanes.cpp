#include "strategy/indicators/lanes.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace kestrelvane::ind {

// Named rather than anonymous: short helper names of their own, apart from
// those of the other indicator files.
namespace lane_kernels {

// Lanes taken in one pass: two SSE2 registers to a value, so that the
// chains an indicator carries (three for MACD and ADX) stay in registers.
constexpr std::size_t WIDTH = 4;
static_assert(LANES % WIDTH == 0);

// One value per lane of a pass: lanes 2j and 2j + 1 in r[j]. Packed
// arithmetic is the scalar arithmetic of each lane (IEEE, no fused
// multiply-add on SSE2).
struct V {
  __m128d r[2];
};

#define KESTREL_LANE __attribute__((always_inline)) inline

KESTREL_LANE V splat(double x) {
  const __m128d s = _mm_set1_pd(x);
  return V{{s, s}};
}
// Lane k gets p[k]: the value of bar i of lane k's window when p = x + i.
KESTREL_LANE V load(const double* p) { return V{{_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}}; }
template <typename Op>
KESTREL_LANE V each(V a, V b, Op op) {
  return V{{op(a.r[0], b.r[0]), op(a.r[1], b.r[1])}};
}
KESTREL_LANE V operator+(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_add_pd(x, y); });
}
KESTREL_LANE V operator-(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_sub_pd(x, y); });
}
KESTREL_LANE V operator*(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_mul_pd(x, y); });
}
KESTREL_LANE V operator/(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_div_pd(x, y); });
}
// maxpd: a where a > b, else b (signed zeros and all).
KESTREL_LANE V max_of(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_max_pd(x, y); });
}
KESTREL_LANE V flip(V a) {
  return each(a, splat(-0.0), [](__m128d x, __m128d y) { return _mm_xor_pd(x, y); });
}

// One output of every lane: o[k] is lane k's series. The lanes' values at a
// bar go side by side into `buf` (bar i of lane k at buf[i * WIDTH + k]),
// a store per register rather than per lane, and reach the series in one go
// at the end.
struct LaneOut {
  double* o[WIDTH];
  double* buf;
  KESTREL_LANE void put(std::size_t i, V a) const {
    _mm_storeu_pd(buf + i * WIDTH, a.r[0]);
    _mm_storeu_pd(buf + i * WIDTH + 2, a.r[1]);
  }
  // Bars [from, to) of every lane from `buf` to its series.
  void spread(std::size_t from, std::size_t to) const {
    for (std::size_t k = 0; k < WIDTH; ++k) {
      double* out = o[k];
      const double* in = buf + k;
      for (std::size_t i = from; i < to; ++i) out[i] = in[i * WIDTH];
    }
  }
};

KESTREL_LANE double lane(V a, std::size_t k) {
  const __m128d r = a.r[k / 2];
  return k % 2 ? _mm_cvtsd_f64(_mm_unpackhi_pd(r, r)) : _mm_cvtsd_f64(r);
}
KESTREL_LANE void set_lane(V& a, std::size_t k, double x) {
  __m128d& r = a.r[k / 2];
  r = k % 2 ? _mm_move_sd(_mm_set1_pd(x), r) : _mm_move_sd(r, _mm_set1_pd(x));
}

// EwmStep's two steps on every lane.
struct LaneStep {
  V keep, alpha, keep2;
  explicit LaneStep(const EwmStep& s) : keep(splat(s.keep)), alpha(splat(s.alpha)), keep2(splat(s.keep2)) {}
  KESTREL_LANE V once(V value, V x) const { return value * keep + alpha * x; }
  KESTREL_LANE V twice(V value, V x1, V x2) const { return value * keep2 + (alpha * x1 * keep + alpha * x2); }
  // EwmStep::run: x holds bar i of lane k at x[i + k].
  KESTREL_LANE V run(V value, const double* x, std::size_t begin, std::size_t end, const LaneOut& out) const {
    std::size_t i = begin;
    if (i < end && i % 2 == 1) {
      value = once(value, load(x + i));
      out.put(i, value);
      ++i;
    }
    for (; i + 1 < end; i += 2) {
      const V x1 = load(x + i), x2 = load(x + i + 1);
      out.put(i, once(value, x1));
      value = twice(value, x1, x2);
      out.put(i + 1, value);
    }
    if (i < end) {
      value = once(value, load(x + i));
      out.put(i, value);
    }
    return value;
  }
};

// The next output of every lane of the pass; `slot` picks the side-by-side buffer.
LaneOut outputs_of(Outputs* outs, const char* key, std::size_t slot) {
  thread_local std::array<std::vector<double>, 3> buffers;
  LaneOut lo;
  for (std::size_t k = 0; k < WIDTH; ++k) lo.o[k] = outs[k].add(key).data();
  std::vector<double>& b = buffers[slot];
  b.resize(outs[0].rows() * WIDTH);
  lo.buf = b.data();
  return lo;
}

// ewm_seeded over present values: seeded with the mean of the first `length`.
void ewm_lanes(const double* v, std::size_t n, std::size_t length, double alpha, const LaneOut& o) {
  const EwmStep step(alpha);
  V value = splat(0.0);
  for (std::size_t k = 0; k < WIDTH; ++k) {
    double sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += v[i + k];
    std::fill(o.o[k], o.o[k] + length - 1, NaN);
    o.o[k][length - 1] = sum / static_cast<double>(length);
    set_lane(value, k, o.o[k][length - 1]);
  }
  LaneStep(step).run(value, v, length, n, o);
  o.spread(length, n);
}

bool ema_lanes(const IndicatorInputs& in, std::size_t n, const IndicatorParams& p, Outputs* outs, std::size_t lane0) {
  const std::size_t length = p.period("length", 20);
  if (length > n) return false;
  ewm_lanes(in.need_close().data() + lane0, n, length, 2.0 / (static_cast<double>(length) + 1.0),
            outputs_of(outs, nullptr, 0));
  return true;
}

// macd_ind over present closes (macd_complete from bar 0).
bool macd_lanes(const IndicatorInputs& in, std::size_t n, const IndicatorParams& p, Outputs* outs, std::size_t lane0) {
  const std::size_t fast = p.period("fast", 12), slow = p.period("slow", 26), signal_length = p.period("signal", 9);
  const std::size_t lead = std::max(fast, slow) - 1;
  if (lead + signal_length > n) return false;
  const double* v = in.need_close().data() + lane0;
  const LaneOut lo = outputs_of(outs, "MACD", 0), so = outputs_of(outs, "SIGNAL", 1), ho = outputs_of(outs, "HIST", 2);
  auto alpha = [](std::size_t length) { return 2.0 / (static_cast<double>(length) + 1.0); };
  const EwmStep f(alpha(fast)), s(alpha(slow)), g(alpha(signal_length));
  const std::size_t seeded = lead + signal_length - 1;
  const std::size_t together = std::min(seeded + 1 + (seeded + 1) % 2, n);
  V vf = splat(0.0), vs = vf, vg = vf;
  // Up to `together` each lane goes alone, as the one-window computation does.
  for (std::size_t k = 0; k < WIDTH; ++k) {
    const double* x = v + k;
    double *l = lo.o[k], *sg = so.o[k], *h = ho.o[k];
    auto average = [&](std::size_t length, const EwmStep& step, double* o) {
      double sum = 0;
      for (std::size_t i = 0; i < length; ++i) sum += x[i];
      o[length - 1] = sum / static_cast<double>(length);
      return step.run(o[length - 1], x, length, together, o);
    };
    set_lane(vf, k, average(fast, f, l));
    set_lane(vs, k, average(slow, s, h));
    for (std::size_t i = 0; i < lead; ++i) l[i] = sg[i] = h[i] = NaN;
    double seed = 0;
    for (std::size_t i = lead; i < together; ++i) {
      l[i] -= h[i];
      if (i <= seeded) seed += l[i];
      sg[i] = h[i] = NaN;
    }
    double g_value = seed / static_cast<double>(signal_length);
    sg[seeded] = g_value;
    h[seeded] = l[seeded] - g_value;
    if (seeded + 1 < together) {
      g_value = g(g_value, l[seeded + 1]);
      sg[seeded + 1] = g_value;
      h[seeded + 1] = l[seeded + 1] - g_value;
    }
    set_lane(vg, k, g_value);
  }
  const LaneStep lf(f), ls(s), lg(g);
  std::size_t i = together;
  for (; i + 1 < n; i += 2) {
    const V x1 = load(v + i), x2 = load(v + i + 1);
    const V l1 = lf.once(vf, x1) - ls.once(vs, x1);
    vf = lf.twice(vf, x1, x2);
    vs = ls.twice(vs, x1, x2);
    const V l2 = vf - vs, g1 = lg.once(vg, l1);
    vg = lg.twice(vg, l1, l2);
    lo.put(i, l1), so.put(i, g1), ho.put(i, l1 - g1);
    lo.put(i + 1, l2), so.put(i + 1, vg), ho.put(i + 1, l2 - vg);
  }
  if (i < n) {
    vf = lf.once(vf, load(v + i));
    vs = ls.once(vs, load(v + i));
    const V l = vf - vs;
    vg = lg.once(vg, l);
    lo.put(i, l), so.put(i, vg), ho.put(i, l - vg);
  }
  for (const LaneOut* out : {&lo, &so, &ho}) out->spread(together, n);
  return true;
}

// wilder_rsi over present closes.
bool rsi_lanes(const IndicatorInputs& in, std::size_t n, const IndicatorParams& p, Outputs* outs, std::size_t lane0) {
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  const double scalar = p.real("scalar", 100.0);
  if (drift + length >= n) return false;
  const double L = static_cast<double>(length), alpha = 1.0 / L;
  const double* v = in.need_close().data() + lane0;
  const LaneOut o = outputs_of(outs, nullptr, 0);
  const std::size_t first = drift + length;  // the first bar past the seed
  V up = splat(0.0), down = up;
  for (std::size_t k = 0; k < WIDTH; ++k) {
    const double* x = v + k;
    double* r = o.o[k];
    double u = 0, d = 0;
    for (std::size_t i = 0; i < first; ++i) {
      r[i] = NaN;
      if (i < drift) continue;
      const double change = x[i] - x[i - drift];
      const double gain = change > 0 ? change : 0.0, loss = gain - change;
      u += gain;
      d += loss;
    }
    u /= L;
    d /= L;
    r[first - 1] = scalar * safe_div(u, u + d);
    set_lane(up, k, u);
    set_lane(down, k, d);
  }
  const double keep = 1.0 - alpha;
  const V zero = splat(0.0), scale = splat(scalar), once = splat(keep), twice = splat(keep * keep),
          weight = splat(alpha), later = splat(alpha * keep);
  const __m128d none = _mm_set1_pd(NaN);
  // scale * rising / total, or-ed with a missing value where the total is 0.
  auto rsi_of = [&](V rising, V total) KESTREL_STEP {
    V value = scale * (rising / total);
    for (std::size_t j = 0; j < 2; ++j)
      value.r[j] = _mm_or_pd(value.r[j], _mm_and_pd(_mm_cmpeq_pd(total.r[j], zero.r[j]), none));
    return value;
  };
  std::size_t i = first;
  for (; i + 1 < n; i += 2) {
    const V c1 = load(v + i) - load(v + i - drift), c2 = load(v + i + 1) - load(v + i + 1 - drift);
    const V g1 = max_of(c1, zero), l1 = max_of(flip(c1), zero), g2 = max_of(c2, zero), l2 = max_of(flip(c2), zero);
    const V up1 = up * once + weight * g1, down1 = down * once + weight * l1;
    up = up * twice + (later * g1 + weight * g2);
    down = down * twice + (later * l1 + weight * l2);
    o.put(i, rsi_of(up1, up1 + down1));
    o.put(i + 1, rsi_of(up, up + down));
  }
  if (i < n) {
    const V c = load(v + i) - load(v + i - drift);
    up = up * once + weight * max_of(c, zero);
    down = down * once + weight * max_of(flip(c), zero);
    V value = zero;
    for (std::size_t k = 0; k < WIDTH; ++k) {
      const double a = lane(up, k), total = a + lane(down, k);
      set_lane(value, k, scalar * safe_div(a, total));
    }
    o.put(i, value);
  }
  o.spread(first, n);
  return true;
}

KESTREL_LANE V greater(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_cmpgt_pd(x, y); });
}
KESTREL_LANE V both(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_and_pd(x, y); });
}
KESTREL_LANE V min_of(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_min_pd(x, y); });
}
// NaN where `none` is set, else a.
KESTREL_LANE V missing_where(V none, V a) {
  return each(none, a,
              [](__m128d m, __m128d x) { return _mm_or_pd(_mm_andnot_pd(m, x), _mm_and_pd(m, _mm_set1_pd(NaN))); });
}
KESTREL_LANE V equal(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_cmpeq_pd(x, y); });
}
KESTREL_LANE V unordered(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_cmpunord_pd(x, y); });
}
KESTREL_LANE V either(V a, V b) {
  return each(a, b, [](__m128d x, __m128d y) { return _mm_or_pd(x, y); });
}
KESTREL_LANE V magnitude(V a) {
  return each(
      a, a, [](__m128d x, __m128d) { return _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL))); });
}

// adx_ind over bars that miss nothing (adx_complete, then Wilder's average of DX).
bool adx_lanes(const IndicatorInputs& in, std::size_t n, const IndicatorParams& p, Outputs* outs, std::size_t lane0) {
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  const std::size_t seeded = drift + length - 1;  // the first bar with averages
  // The ADX's own seed ends at seeded + length - 1.
  if (seeded + length > n) return false;
  const double *h = in.need_high().data() + lane0, *l = in.need_low().data() + lane0,
               *c = in.need_close().data() + lane0;
  const LaneOut ao = outputs_of(outs, "ADX", 0), po = outputs_of(outs, "PLUS_DI", 1),
                mo = outputs_of(outs, "MINUS_DI", 2);
  const V zero = splat(0.0), hundred = splat(100.0);
  // +DM and -DM of bar i of every lane: the rise of the high when it beats
  // the fall of the low (else 0), and the reverse.
  auto moved = [&](std::size_t i, V& plus, V& minus) KESTREL_STEP {
    const V up = load(h + i) - load(h + i - drift), down = load(l + i - drift) - load(l + i);
    plus = both(both(greater(up, down), greater(up, zero)), up);
    minus = both(both(greater(down, up), greater(down, zero)), down);
  };
  // max(h, pc) - min(l, pc) as maxpd(pc, h) - minpd(pc, l).
  auto range = [&](std::size_t i) KESTREL_STEP {
    const V pc = load(c + i - drift);
    return max_of(pc, load(h + i)) - min_of(pc, load(l + i));
  };
  thread_local std::vector<double> dx;  // bar i of lane k at dx[i * WIDTH + k]
  dx.resize(n * WIDTH);
  auto put = [&](std::size_t i, V plus, V minus, V tr) KESTREL_STEP {
    const V none = equal(tr, zero);
    const V pd = missing_where(none, hundred * (plus / tr)), md = missing_where(none, hundred * (minus / tr));
    po.put(i, pd);
    mo.put(i, md);
    const V spread = magnitude(pd - md), total = pd + md;
    const V value = missing_where(either(equal(total, zero), unordered(spread, total)), hundred * (spread / total));
    for (std::size_t j = 0; j < 2; ++j) _mm_storeu_pd(dx.data() + i * WIDTH + 2 * j, value.r[j]);
  };
  for (std::size_t k = 0; k < WIDTH; ++k)
    for (std::size_t i = 0; i < seeded; ++i) po.o[k][i] = mo.o[k][i] = ao.o[k][i] = NaN;
  V plus_sum = zero, minus_sum = zero, tr_sum = zero;
  for (std::size_t i = drift; i <= seeded; ++i) {
    V plus, minus;
    moved(i, plus, minus);
    plus_sum = plus_sum + plus;
    minus_sum = minus_sum + minus;
    tr_sum = tr_sum + range(i);
  }
  const V L = splat(static_cast<double>(length));
  V plus = plus_sum / L, minus = minus_sum / L, tr = tr_sum / L;
  put(seeded, plus, minus, tr);
  const LaneStep w(EwmStep(1.0 / static_cast<double>(length)));
  std::size_t i = seeded + 1;
  if (i < n && i % 2 == 1) {
    V x_plus, x_minus;
    moved(i, x_plus, x_minus);
    plus = w.once(plus, x_plus), minus = w.once(minus, x_minus), tr = w.once(tr, range(i));
    put(i++, plus, minus, tr);
  }
  for (; i + 1 < n; i += 2) {
    V p1, m1, p2, m2;
    moved(i, p1, m1);
    moved(i + 1, p2, m2);
    const V r1 = range(i), r2 = range(i + 1);
    put(i, w.once(plus, p1), w.once(minus, m1), w.once(tr, r1));
    plus = w.twice(plus, p1, p2), minus = w.twice(minus, m1, m2), tr = w.twice(tr, r1, r2);
    put(i + 1, plus, minus, tr);
  }
  if (i < n) {
    V x_plus, x_minus;
    moved(i, x_plus, x_minus);
    put(i, w.once(plus, x_plus), w.once(minus, x_minus), w.once(tr, range(i)));
  }
  // The ADX: Wilder's average of DX, which holds a value from `seeded` on
  // unless the movements or the range come to nothing; such a lane takes
  // the one-window average (which restarts its seed at a missing DX).
  po.spread(seeded, n);
  mo.spread(seeded, n);
  bool present = true;
  for (std::size_t at = seeded * WIDTH; at < n * WIDTH && present; ++at) present = !missing(dx[at]);
  if (!present) {
    for (std::size_t k = 0; k < WIDTH; ++k) {
      for (std::size_t at = seeded; at < n; ++at) ao.o[k][at] = dx[at * WIDTH + k];
      rma(outs[k][0], length, outs[k][0]);
    }
    return true;
  }
  const std::size_t first = seeded + length - 1;  // the ADX's first bar
  V sum = zero;
  for (std::size_t at = seeded; at <= first; ++at) sum = sum + load(dx.data() + at * WIDTH);
  V value = sum / L;
  for (std::size_t k = 0; k < WIDTH; ++k) std::fill(ao.o[k] + seeded, ao.o[k] + first, NaN);
  ao.put(first, value);
  i = first + 1;
  auto at = [&](std::size_t bar) KESTREL_STEP { return load(dx.data() + bar * WIDTH); };
  if (i < n && i % 2 == 1) {
    value = w.once(value, at(i));
    ao.put(i++, value);
  }
  for (; i + 1 < n; i += 2) {
    const V x1 = at(i), x2 = at(i + 1);
    ao.put(i, w.once(value, x1));
    value = w.twice(value, x1, x2);
    ao.put(i + 1, value);
  }
  if (i < n) ao.put(i, w.once(value, at(i)));
  ao.spread(first, n);
  return true;
}

// Lanes lane0 to lane0 + WIDTH - 1 into outs[0 .. WIDTH).
using LaneFn = bool (*)(const IndicatorInputs&, std::size_t, const IndicatorParams&, Outputs*, std::size_t);

LaneFn lanes_of(IndicatorFn fn) {
  if (fn == ema_ind) return ema_lanes;
  if (fn == macd_ind) return macd_lanes;
  if (fn == rsi_ind) return rsi_lanes;
  if (fn == adx_ind) return adx_lanes;
  return nullptr;
}

#undef KESTREL_LANE

}  // namespace lane_kernels

using lane_kernels::LaneFn;
using lane_kernels::lanes_of;
using lane_kernels::WIDTH;

bool offers_lanes(IndicatorFn fn) { return lanes_of(fn) != nullptr; }

bool call_indicator_lanes(IndicatorFn fn, const IndicatorInputs& in, std::size_t rows, const Json& params,
                          Outputs* outs) {
  const LaneFn lanes = lanes_of(fn);
  if (!lanes || rows == 0 || in.rows != rows + LANES - 1) return false;
  // Every lane must take the one-window computation's path for complete bars.
  for (const Series* column : {in.high, in.low, in.close, in.volume}) {
    if (!column) continue;
    const std::optional<std::size_t> from = complete_from({column});
    if (!from || *from != 0) return false;
  }
  const IndicatorParams p(params);
  if (p.whole("offset", 0) != 0) return false;
  for (std::size_t k = 0; k < LANES; ++k) outs[k].start(rows);
  for (std::size_t g = 0; g < LANES; g += WIDTH)
    if (!lanes(in, rows, p, outs + g, g)) return false;
  return true;
}

}  // namespace kestrelvane::ind
