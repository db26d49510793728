// Volume indicators. Divisions by a zero volume or a zero range give missing
// values, never an infinity.
#include <chrono>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// Close location value ((c - l) - (h - c)) / (h - l); a bar without range adds nothing.
double money_flow_multiplier(double h, double l, double c) {
  return h == l ? 0.0 : ((c - l) - (h - c)) / (h - l);
}

// The accumulation/distribution line: running sum of multiplier * volume.
Series ad_line(const IndicatorInputs& in) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  Series out = blank(c.size());
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    total += money_flow_multiplier(h[i], l[i], c[i]) * v[i];
    out[i] = total;
  }
  return out;
}

// Volume index: starts at `initial`; on bars whose volume passes `moves`
// against the bar before, it grows with the close's change over `length` bars.
template <typename Moves>
Series volume_index(const IndicatorInputs& in, const IndicatorParams& p, Moves moves) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 1);
  const double initial = p.real("initial", 1000.0);
  const std::size_t n = c.size();
  Series out = blank(n);
  double value = initial;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= length && i >= 1 && moves(v[i], v[i - 1])) value *= 1.0 + safe_div(c[i] - c[i - length], c[i - length]);
    out[i] = value;
  }
  return out;
}

}  // namespace

// On-balance volume, starting with the first bar's volume.
LibraryResult obv_ind(const IndicatorInputs& in, const IndicatorParams&) {
  const Series &c = in.need_close(), &v = in.need_volume();
  Series out = blank(c.size());
  double total = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == 0)
      total = v[0];
    else if (c[i] > c[i - 1])
      total += v[i];
    else if (c[i] < c[i - 1])
      total -= v[i];
    out[i] = total;
  }
  return out;
}

LibraryResult nvi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return volume_index(in, p, [](double now, double before) { return now < before; });
}

LibraryResult pvi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return volume_index(in, p, [](double now, double before) { return now > before; });
}

// Running sum of volume * (close change over `drift` bars / earlier close).
LibraryResult pvt_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &c = in.need_close(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1);
  Series out = blank(c.size());
  double total = 0;
  for (std::size_t i = drift; i < c.size(); ++i) {
    total += v[i] * safe_div(c[i] - c[i - drift], c[i - drift]);
    out[i] = total;
  }
  return out;
}

// Elder's force index: EMA over `length` of close change * volume.
LibraryResult efi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &c = in.need_close(), &v = in.need_volume();
  Series force = diff(c, p.period("drift", 1));
  for (std::size_t i = 0; i < c.size(); ++i) force[i] *= v[i];
  return ema(force, p.period("length", 13));
}

// Money flow index: 100 * rising money flow / all money flow over `length` bars
// (money flow = typical price * volume; a bar whose typical price does not move counts neither way).
LibraryResult mfi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  const std::size_t n = c.size();
  Series tp = blank(n), pos = blank(n), neg = blank(n);
  for (std::size_t i = 0; i < n; ++i) tp[i] = (h[i] + l[i] + c[i]) / 3.0;
  for (std::size_t i = drift; i < n; ++i) {
    double flow = tp[i] * v[i];
    pos[i] = tp[i] > tp[i - drift] ? flow : 0.0;
    neg[i] = tp[i] < tp[i - drift] ? flow : 0.0;
  }
  Series up = rolling_sum(pos, length), down = rolling_sum(neg, length);
  Series out = blank(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 100.0 * safe_div(up[i], up[i] + down[i]);
  return out;
}

// Chaikin money flow: sum of multiplier * volume over the sum of volume, `length` bars.
LibraryResult cmf_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t length = p.period("length", 20);
  Series flow = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) flow[i] = money_flow_multiplier(h[i], l[i], c[i]) * v[i];
  Series num = rolling_sum(flow, length), den = rolling_sum(v, length);
  for (std::size_t i = 0; i < c.size(); ++i) num[i] = safe_div(num[i], den[i]);
  return num;
}

// Arms' ease of movement: midpoint move / ((volume / divisor) / range), its SMA over `length`.
LibraryResult eom_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &v = in.need_volume();
  const std::size_t drift = p.period("drift", 1);
  const double divisor = p.real("divisor", 100000000.0);
  Series emv = blank(h.size());
  for (std::size_t i = drift; i < h.size(); ++i) {
    double move = (h[i] + l[i]) / 2.0 - (h[i - drift] + l[i - drift]) / 2.0;
    double box = safe_div(v[i] / divisor, h[i] - l[i]);
    emv[i] = safe_div(move, box);
  }
  return sma(emv, p.period("length", 14));
}

// Klinger volume oscillator: volume force = volume * |2 * (dm / cm - 1)| * trend * 100
// (dm = high - low; cm accumulates dm while the trend of high + low + close
// holds, restarting from the previous dm when it turns); KVO = EMA(fast) -
// EMA(slow) of the force, SIGNAL = EMA of KVO.
LibraryResult kvo_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  const std::size_t n = c.size();
  Series force = blank(n);
  double cm = 0, prev_trend = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double trend = (h[i] + l[i] + c[i]) > (h[i - 1] + l[i - 1] + c[i - 1]) ? 1.0 : -1.0;
    const double dm = h[i] - l[i];
    cm = (i > 1 && trend == prev_trend) ? cm + dm : (h[i - 1] - l[i - 1]) + dm;
    prev_trend = trend;
    force[i] = v[i] * std::fabs(2.0 * (safe_div(dm, cm) - 1.0)) * trend * 100.0;
  }
  Series kvo = ema(force, p.period("fast", 34)), slow = ema(force, p.period("slow", 55));
  for (std::size_t i = 0; i < n; ++i) kvo[i] -= slow[i];
  Series signal = ema(kvo, p.period("signal", 13));
  return SeriesTable{{"KVO", std::move(kvo)}, {"SIGNAL", std::move(signal)}};
}

// Chaikin oscillator: EMA(fast) - EMA(slow) of the accumulation/distribution line.
LibraryResult adosc_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  Series ad = ad_line(in);
  Series osc = ema(ad, p.period("fast", 3)), slow = ema(ad, p.period("slow", 10));
  for (std::size_t i = 0; i < osc.size(); ++i) osc[i] -= slow[i];
  return SeriesTable{{"ADOSC", std::move(osc)}, {"AD", std::move(ad)}};
}

LibraryResult ad_ind(const IndicatorInputs& in, const IndicatorParams&) { return ad_line(in); }

// Volume-weighted typical price, accumulated from the first bar of each Indian
// calendar day; missing while the day has had no volume.
LibraryResult vwap_ind(const IndicatorInputs& in, const IndicatorParams&) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close(), &v = in.need_volume();
  if (!in.time) throw std::invalid_argument("vwap needs the bar times");
  const auto& t = *in.time;
  constexpr long long IST_OFFSET_US = (5LL * 3600 + 30 * 60) * 1000000LL;
  constexpr long long DAY_US = 86400LL * 1000000LL;
  Series out = blank(c.size());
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
    out[i] = safe_div(pv, vol);
  }
  return out;
}

}  // namespace kestrelvane::ind
