// Trend indicators: directional movement, Aroon, SuperTrend, Parabolic SAR, Ichimoku.
#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// +DM: the rise of the high when it beats the fall of the low (else 0); -DM the reverse.
void directional_movement(const Series& h, const Series& l, std::size_t drift, Series& plus, Series& minus) {
  const std::size_t n = h.size();
  fit(plus, n);
  fit(minus, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < drift) {
      plus[i] = minus[i] = NaN;
      continue;
    }
    const double up = h[i] - h[i - drift], down = l[i - drift] - l[i];
    plus[i] = (up > down && up > 0) ? up : 0.0;
    minus[i] = (down > up && down > 0) ? down : 0.0;
  }
}

}  // namespace

// Wilder's ADX: DM and true range smoothed with Wilder's average (SMA seed);
// DI = 100 * smoothed DM / smoothed TR; ADX = Wilder's average of
// DX = 100 * |+DI - -DI| / (+DI + -DI).
void adx_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  Series& adx = out.add("ADX");
  Series& plus = out.add("PLUS_DI");
  Series& minus = out.add("MINUS_DI");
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
  directional_movement(in.need_high(), in.need_low(), p.period("drift", 1), plus, minus);
  rma(plus, length, plus);
  rma(minus, length, minus);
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
