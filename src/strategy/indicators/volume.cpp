// Volume indicators. Divisions by a zero volume or a zero range give missing
// values, never an infinity.
#include <chrono>
#include <cmath>
#include <stdexcept>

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
  Series& o = out.add();
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == 0)
      total = v[0];
    else if (c[i] > c[i - 1])
      total += v[i];
    else if (c[i] < c[i - 1])
      total -= v[i];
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
// bars, in one pass (money flow = typical price * volume). A bar whose typical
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
  double* level = scratch.series(n).data();
  Series &rising = scratch.series(n), &falling = scratch.series(n);
  double *pos = rising.data(), *neg = falling.data();
  const double *hp = h.data(), *lp = l.data(), *cp = c.data(), *vp = v.data();
  // The flows of each bar; a missing price or volume leaves both sides missing.
  for (std::size_t i = 0; i < n; ++i) {
    level[i] = hp[i] + lp[i] + cp[i];
    if (i < drift) {
      pos[i] = neg[i] = NaN;
      continue;
    }
    const double move = level[i] - level[i - drift];
    const double tolerance = FLAT_RANGE * std::fabs(level[i]), flow = level[i] * vp[i];
    // Picked by index so that no branch depends on the data.
    const double choice[2] = {missing(flow) || missing(move) ? NaN : 0.0, flow};
    pos[i] = choice[move > tolerance];
    neg[i] = choice[move < -tolerance];
  }
  // The window sums, and where each side's last non-zero flow is: a side
  // without any in the window is exactly zero, not what rounding leaves of a
  // running sum. (Indexes are kept one up, so 0 means "none yet".)
  double up = 0, down = 0;
  std::size_t last_up = 0, last_down = 0;
  auto note = [&](std::size_t i) KESTREL_STEP {
    last_up = pos[i] != 0 ? i + 1 : last_up;
    last_down = neg[i] != 0 ? i + 1 : last_down;
  };
  auto emit = [&](std::size_t i) KESTREL_STEP {
    const double u = last_up + length > i + 1 ? up : 0.0, d = last_down + length > i + 1 ? down : 0.0;
    o[i] = 100.0 * safe_div(u, u + d);
  };
  slide(
      rising, length,
      [&](std::size_t i) KESTREL_STEP {
        note(i);
        o[i] = NaN;
      },
      [&](std::size_t i) KESTREL_STEP {
        note(i);
        const std::size_t first = i + 1 - length;
        up = window_total(pos, first, i + 1);
        down = window_total(neg, first, i + 1);
        emit(i);
      },
      [&](std::size_t i) KESTREL_STEP {
        note(i);
        up += pos[i] - pos[i - length];
        down += neg[i] - neg[i - length];
        emit(i);
      });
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
