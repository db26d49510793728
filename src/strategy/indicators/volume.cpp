// Volume indicators. Divisions by a zero volume or a zero range give missing
// values, never an infinity.
#include <emmintrin.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// Close location value ((c - l) - (h - c)) / (h - l); a bar without range adds nothing.
double money_flow_multiplier(double h, double l, double c) {
  return h == l ? 0.0 : ((c - l) - (h - c)) / (h - l);
}

// The accumulation/distribution line: running sum of multiplier * volume.
void ad_line(const IndicatorInputs& in, Series& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  fit(out, c.size());
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    total += money_flow_multiplier(h[i], l[i], c[i]) * v[i];
    out[i] = total;
  }
}

// Volume index: starts at `initial`; on bars whose volume passes `moves`
// against the bar before, it grows with the close's change over `length` bars.
template <typename Moves>
void volume_index(const IndicatorInputs& in, const IndicatorParams& p, Moves moves, Series& out) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 1);
  const double initial = p.real("initial", 1000.0);
  const std::size_t n = c.size();
  double value = initial;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= length && i >= 1 && moves(v[i], v[i - 1])) value *= 1.0 + safe_div(c[i] - c[i - length], c[i - length]);
    out[i] = value;
  }
}

}  // namespace

// On-balance volume, starting with the first bar's volume.
void obv_ind(const IndicatorInputs& in, const IndicatorParams&, Outputs& out) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t n = c.size();
  double* o = out.add().data();
  if (n == 0) return;
  const double *cp = c.data(), *vp = v.data();
  double total = vp[0];
  o[0] = total;
  // Each bar's signed volume (+v on a rise, -v on a fall, nothing otherwise,
  // also when a close is missing) is picked two bars at a time without a
  // branch on the data; the running total then adds them in bar order.
  const __m128d sign = _mm_set1_pd(-0.0);
  std::size_t i = 1;
  for (; i + 2 <= n; i += 2) {
    const __m128d now = _mm_loadu_pd(cp + i), before = _mm_loadu_pd(cp + i - 1), volume = _mm_loadu_pd(vp + i);
    const __m128d moved = _mm_or_pd(_mm_and_pd(_mm_cmpgt_pd(now, before), volume),
                                    _mm_and_pd(_mm_cmplt_pd(now, before), _mm_xor_pd(volume, sign)));
    double m[2];
    _mm_storeu_pd(m, moved);
    o[i] = total += m[0];
    o[i + 1] = total += m[1];
  }
  for (; i < n; ++i) {
    if (cp[i] > cp[i - 1])
      total += vp[i];
    else if (cp[i] < cp[i - 1])
      total -= vp[i];
    o[i] = total;
  }
}

void nvi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  volume_index(in, p, [](double now, double before) { return now < before; }, out.add());
}

void pvi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  volume_index(in, p, [](double now, double before) { return now > before; }, out.add());
}

// Running sum of volume * (close change over `drift` bars / earlier close).
void pvt_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1);
  Series& o = out.add();
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i < drift) {
      o[i] = NaN;
      continue;
    }
    total += v[i] * safe_div(c[i] - c[i - drift], c[i - drift]);
    o[i] = total;
  }
}

// Elder's force index: EMA over `length` of close change * volume.
void efi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1), length = p.period("length", 13);
  Series& force = out.add();
  diff(c, drift, force);
  for (std::size_t i = 0; i < c.size(); ++i) force[i] *= v[i];
  ema(force, length, force);
}

// Money flow index: 100 * rising money flow / all money flow over `length`
// bars (money flow = typical price * volume). A bar whose typical
// price does not move, or moves by no more than rounding noise (flat_range),
// counts neither way, so a flat window has no value; a bar whose price or
// volume is missing has no flow either way. The flows are taken on
// high + low + close, three times the typical price: the ratio is the same.
void mfi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  const std::size_t n = c.size();
  double* o = out.add().data();
  Scratch scratch;
  // Each bar's rising and falling flow side by side: both window sums slide
  // in one vector register. (A bar whose price or volume is missing has no
  // flows here; `gone` tells it.)
  double* flows = scratch.series(2 * n + 2).data();
  const double *hp = h.data(), *lp = l.data(), *cp = c.data(), *vp = v.data();
  const __m128d zero = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0), flat = _mm_set1_pd(FLAT_RANGE);

  // The flows, two bars at a time, with no branch on the data: `level` and
  // `before` are the summed prices of two bars and of the bars `drift` earlier
  // (or of one bar, the other lane then unused). Gives all ones in a lane
  // whose flow is missing.
  auto flows_at = [&](std::size_t k, __m128d level, __m128d before, __m128d volume) KESTREL_STEP {
    const __m128d move = _mm_sub_pd(level, before), flow = _mm_mul_pd(level, volume);
    const __m128d tolerance = _mm_mul_pd(flat, _mm_andnot_pd(sign, level));
    const __m128d up = _mm_and_pd(_mm_cmpgt_pd(move, tolerance), flow);
    const __m128d down = _mm_and_pd(_mm_cmplt_pd(move, _mm_xor_pd(tolerance, sign)), flow);
    _mm_storeu_pd(flows + 2 * k, _mm_unpacklo_pd(up, down));
    _mm_storeu_pd(flows + 2 * k + 2, _mm_unpackhi_pd(up, down));
    return _mm_cmpunord_pd(move, flow);
  };
  // The same test for one bar, for frames that have a missing flow.
  auto gone_at = [&](std::size_t i) {
    const double level = hp[i] + lp[i] + cp[i], before = hp[i - drift] + lp[i - drift] + cp[i - drift];
    return missing(level - before) || missing(level * vp[i]);
  };
  auto pair = [](const double* x) { return _mm_loadu_pd(x); };
  auto single = [](const double* x) { return _mm_load_sd(x); };
  auto level_at = [&](std::size_t k, auto load) KESTREL_STEP {
    return _mm_add_pd(_mm_add_pd(load(hp + k), load(lp + k)), load(cp + k));
  };
  // The last bar of an odd count is done alone; the unused lane's flows go to
  // the spare pair at the end of the buffer.
  int gaps = 0;  // a lane's bit set once a flow was missing
  std::size_t k = drift;
  if (drift == 1 && n > 1) {
    // A bar earlier is the neighbouring lane: no second look-up.
    __m128d last = _mm_unpacklo_pd(zero, level_at(0, single));
#pragma GCC unroll 2
    for (; k + 2 <= n; k += 2) {
      const __m128d level = level_at(k, pair);
      gaps |= _mm_movemask_pd(flows_at(k, level, _mm_shuffle_pd(last, level, 1), pair(vp + k)));
      last = level;
    }
    if (k < n) {
      const __m128d level = level_at(k, single);
      gaps |= _mm_movemask_pd(flows_at(k, level, _mm_shuffle_pd(last, level, 1), single(vp + k)));
    }
  } else {
    for (; k + 2 <= n; k += 2)
      gaps |= _mm_movemask_pd(flows_at(k, level_at(k, pair), level_at(k - drift, pair), pair(vp + k)));
    if (k < n) gaps |= _mm_movemask_pd(flows_at(k, level_at(k, single), level_at(k - drift, single), single(vp + k)));
  }

  // Bars since each side's last non-zero flow: a side without any in the
  // window is exactly zero, not what rounding leaves of a running sum.
  // Counted in both 32-bit halves of each lane, so that a 32-bit compare
  // gives a whole lane's mask (integer adds are quicker than floating ones; a
  // frame never comes near 2^31 bars).
  const __m128i one = _mm_set1_epi32(1), window = _mm_set1_epi32(static_cast<int>(length));
  __m128i quiet = _mm_setzero_si128();
  __m128d sums = zero;  // rising, falling
  auto note = [&](__m128d side) KESTREL_STEP {
    quiet = _mm_andnot_si128(_mm_castpd_si128(_mm_cmpneq_pd(side, zero)), _mm_add_epi32(quiet, one));
  };
  // All ones in a lane whose side had a non-zero flow within the window.
  auto live = [&]() KESTREL_STEP {
    return _mm_castsi128_pd(_mm_cmpgt_epi32(window, quiet));
  };
  // 100 * rising / all from a bar's window sums; no flow at all gives a
  // missing value, not a division by zero. Two bars share a division.
  const __m128d hundred = _mm_set1_pd(100.0), none = _mm_set1_pd(NaN);
  auto ratio = [&](std::size_t k, __m128d a) KESTREL_STEP {
    const double up = _mm_cvtsd_f64(a), total = up + _mm_cvtsd_f64(_mm_unpackhi_pd(a, a));
    o[k] = total != 0 ? 100.0 * (up / total) : NaN;
  };
  auto ratios = [&](std::size_t k, __m128d a, __m128d b) KESTREL_STEP {
    const __m128d up = _mm_unpacklo_pd(a, b), total = _mm_add_pd(up, _mm_unpackhi_pd(a, b));
    const __m128d value = _mm_mul_pd(hundred, _mm_div_pd(up, total));
    _mm_storeu_pd(o + k, _mm_or_pd(value, _mm_and_pd(_mm_cmpeq_pd(total, zero), none)));
  };
  // The window sums after bar i slid in, a side without a non-zero flow zeroed.
  auto step = [&](std::size_t i, __m128d side) KESTREL_STEP {
    note(side);
    sums = _mm_add_pd(sums, _mm_sub_pd(side, _mm_loadu_pd(flows + 2 * (i - length))));
    return _mm_and_pd(sums, live());
  };
  auto at = [&](std::size_t i) KESTREL_STEP { return _mm_loadu_pd(flows + 2 * i); };
  // The pattern of `slide` over the flows: the sums are rebuilt exactly at the
  // first full window and then once every `length` bars. Bars after a missing
  // flow are checked one by one only when there is one.
  auto sweep = [&](auto checked) KESTREL_STEP {
    auto gone = [&](std::size_t i) KESTREL_STEP { return decltype(checked)::value && gone_at(i); };
    std::size_t run = 0, i = 0;  // run: bars with flows ending at i
    for (; i < drift && i < n; ++i) o[i] = NaN;
    while (i < n) {
      if (gone(i)) {
        run = 0;
        o[i++] = NaN;
        continue;
      }
      note(at(i));
      if (++run < length) {
        o[i++] = NaN;
        continue;
      }
      sums = pair_total(flows, i + 1 - length, i + 1);
      const __m128d rebuilt = _mm_and_pd(sums, live());
      const std::size_t end = i + length < n ? i + length : n;
      if (++i < end && !gone(i)) {
        ratios(i - 1, rebuilt, step(i, at(i)));
        ++i;
      } else {
        ratio(i - 1, rebuilt);
      }
#pragma GCC unroll 2
      for (; i + 2 <= end; i += 2) {
        if (gone(i) || gone(i + 1)) break;
        const __m128d a = step(i, at(i));
        ratios(i, a, step(i + 1, at(i + 1)));
      }
      for (; i < end && !gone(i); ++i) ratio(i, step(i, at(i)));
    }
  };
  if (gaps)
    sweep(std::true_type{});
  else
    sweep(std::false_type{});
}

// Chaikin money flow: sum of multiplier * volume over the sum of volume, `length` bars.
void cmf_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 20);
  Series& o = out.add();
  Scratch scratch;
  Series &flow = scratch.series(c.size()), &den = scratch.series(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) flow[i] = money_flow_multiplier(h[i], l[i], c[i]) * v[i];
  rolling_sum(flow, length, o);
  rolling_sum(v, length, den);
  for (std::size_t i = 0; i < c.size(); ++i) o[i] = safe_div(o[i], den[i]);
}

// Arms' ease of movement: midpoint move / ((volume / divisor) / range), its SMA over `length`.
void eom_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1);
  const double divisor = p.real("divisor", 100000000.0);
  const std::size_t length = p.period("length", 14);
  Series& o = out.add();
  Scratch scratch;
  Series& emv = scratch.series(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i < drift) {
      emv[i] = NaN;
      continue;
    }
    double move = (h[i] + l[i]) / 2.0 - (h[i - drift] + l[i - drift]) / 2.0;
    double box = safe_div(v[i] / divisor, h[i] - l[i]);
    emv[i] = safe_div(move, box);
  }
  sma(emv, length, o);
}

// Klinger volume oscillator: volume force = volume * |2 * (dm / cm - 1)| * trend * 100
// (dm = high - low; cm accumulates dm while the trend of high + low + close
// holds, restarting from the previous dm when it turns); KVO = EMA(fast) -
// EMA(slow) of the force, SIGNAL = EMA of KVO.
void kvo_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t fast = p.period("fast", 34), slow = p.period("slow", 55), signal_length = p.period("signal", 13);
  const std::size_t n = c.size();
  Series& kvo = out.add("KVO");
  Series& signal = out.add("SIGNAL");
  Scratch scratch;
  Series& force = scratch.series(n);
  double cm = 0, prev_trend = 0;
  if (n > 0) force[0] = NaN;
  for (std::size_t i = 1; i < n; ++i) {
    const double trend = (h[i] + l[i] + c[i]) > (h[i - 1] + l[i - 1] + c[i - 1]) ? 1.0 : -1.0;
    const double dm = h[i] - l[i];
    cm = (i > 1 && trend == prev_trend) ? cm + dm : (h[i - 1] - l[i - 1]) + dm;
    prev_trend = trend;
    force[i] = v[i] * std::fabs(2.0 * (safe_div(dm, cm) - 1.0)) * trend * 100.0;
  }
  ema(force, fast, kvo);
  ema(force, slow, signal);
  for (std::size_t i = 0; i < n; ++i) kvo[i] -= signal[i];
  ema(kvo, signal_length, signal);
}

// Chaikin oscillator: EMA(fast) - EMA(slow) of the accumulation/distribution line.
void adosc_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t fast = p.period("fast", 3), slow = p.period("slow", 10);
  Series& osc = out.add("ADOSC");
  Series& ad = out.add("AD");
  ad_line(in, ad);
  Scratch scratch;
  Series& slow_average = scratch.series(ad.size());
  ema(ad, fast, osc);
  ema(ad, slow, slow_average);
  for (std::size_t i = 0; i < osc.size(); ++i) osc[i] -= slow_average[i];
}

void ad_ind(const IndicatorInputs& in, const IndicatorParams&, Outputs& out) { ad_line(in, out.add()); }

// Volume-weighted typical price, accumulated from the first bar of each Indian
// calendar day; missing while the day has had no volume.
void vwap_ind(const IndicatorInputs& in, const IndicatorParams&, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  if (!in.time) throw std::invalid_argument("vwap needs the bar times");
  const auto& t = *in.time;
  constexpr long long IST_OFFSET_US = (5LL * 3600 + 30 * 60) * 1000000LL;
  constexpr long long DAY_US = 86400LL * 1000000LL;
  Series& o = out.add();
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
    o[i] = safe_div(pv, vol);
  }
}

}  // namespace kestrelvane::ind
