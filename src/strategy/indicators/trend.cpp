// Trend indicators: directional movement, Aroon, SuperTrend, Parabolic SAR, Ichimoku.
#include <algorithm>
#include <cmath>
#include <deque>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

struct Movement {
  Series plus, minus;
};

// +DM: the rise of the high when it beats the fall of the low (else 0); -DM the reverse.
Movement directional_movement(const Series& h, const Series& l, std::size_t drift) {
  const std::size_t n = h.size();
  Movement m{blank(n), blank(n)};
  for (std::size_t i = drift; i < n; ++i) {
    double up = h[i] - h[i - drift], down = l[i - drift] - l[i];
    m.plus[i] = (up > down && up > 0) ? up : 0.0;
    m.minus[i] = (down > up && down > 0) ? down : 0.0;
  }
  return m;
}

}  // namespace

// Wilder's ADX: DM and true range smoothed with Wilder's average (SMA seed);
// DI = 100 * smoothed DM / smoothed TR; ADX = Wilder's average of
// DX = 100 * |+DI - -DI| / (+DI + -DI).
LibraryResult adx_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  Movement m = directional_movement(h, l, drift);
  Series tr = rma(true_range(h, l, c, drift), length);
  Series plus = rma(m.plus, length), minus = rma(m.minus, length);
  const std::size_t n = c.size();
  Series dx = blank(n);
  for (std::size_t i = 0; i < n; ++i) {
    plus[i] = 100.0 * safe_div(plus[i], tr[i]);
    minus[i] = 100.0 * safe_div(minus[i], tr[i]);
    dx[i] = 100.0 * safe_div(std::fabs(plus[i] - minus[i]), plus[i] + minus[i]);
  }
  return SeriesTable{{"ADX", rma(dx, length)}, {"PLUS_DI", std::move(plus)}, {"MINUS_DI", std::move(minus)}};
}

// +DM and -DM, each smoothed with Wilder's average.
LibraryResult dm_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 14);
  Movement m = directional_movement(in.need_high(), in.need_low(), p.period("drift", 1));
  return SeriesTable{{"PLUS_DM", rma(m.plus, length)}, {"MINUS_DM", rma(m.minus, length)}};
}

namespace {

// Bars since the extreme of the last length + 1 bars (the newest extreme on ties).
template <typename Better>
Series bars_since_extreme(const Series& x, std::size_t length, Better better) {
  const std::size_t n = x.size();
  Series out = blank(n);
  std::deque<std::size_t> q;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      q.clear();
      continue;
    }
    ++clean_run;
    while (!q.empty() && !better(x[q.back()], x[i])) q.pop_back();
    q.push_back(i);
    while (q.front() + length + 1 <= i) q.pop_front();
    if (clean_run >= length + 1) out[i] = static_cast<double>(i - q.front());
  }
  return out;
}

}  // namespace

// Aroon over length + 1 bars: 100 * (length - bars since the highest high / lowest low) / length.
LibraryResult aroon_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 14);
  const double L = static_cast<double>(length);
  Series up = bars_since_extreme(in.need_high(), length, [](double kept, double x) { return kept > x; });
  Series down = bars_since_extreme(in.need_low(), length, [](double kept, double x) { return kept < x; });
  for (double& v : up) v = 100.0 * (L - v) / L;
  for (double& v : down) v = 100.0 * (L - v) / L;
  return SeriesTable{{"AROON_UP", std::move(up)}, {"AROON_DOWN", std::move(down)}};
}

// SuperTrend on Wilder's ATR: bands hl2 +/- multiplier * ATR that only tighten
// while price stays inside; the trend turns down when the close falls below the
// lower band and up when it rises above the upper band. Starts in an uptrend
// at the first ATR bar. LONG/SHORT hold the line only while that side is active.
LibraryResult supertrend_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t length = p.period("length", 7);
  const double mult = p.real("multiplier", 3.0);
  Series atr = rma(true_range(h, l, c, p.period("drift", 1)), length);
  const std::size_t n = c.size();
  Series trend = blank(n), direction = blank(n), lng = blank(n), shrt = blank(n);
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
  return SeriesTable{{"TREND", std::move(trend)},
                     {"DIRECTION", std::move(direction)},
                     {"LONG", std::move(lng)},
                     {"SHORT", std::move(shrt)}};
}

// Wilder's Parabolic SAR. The first trend is down when the low's fall between
// the first two bars beats the high's rise, else up. A bar that touches the
// SAR reverses the trend: the SAR jumps to the extreme point (kept beyond the
// last two bars' range) and the acceleration restarts at af0. A new extreme
// adds `af` to the acceleration, up to max_af. The next SAR never enters the
// last two bars' range.
LibraryResult psar_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low();
  const double af0 = p.real("af0", 0.02), step = p.real("af", 0.02), max_af = p.real("max_af", 0.2);
  const std::size_t n = h.size();
  Series out = blank(n);
  if (n < 2) return out;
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
  return out;
}

// Ichimoku: ITS/IKS the mid-range of the last tenkan/kijun bars; ISA their
// mean and ISB the mid-range of the last senkou bars, both drawn kijun bars
// ahead (the part beyond the last bar is dropped); ICS the close drawn kijun
// bars back (its last kijun bars are missing).
LibraryResult ichimoku_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series &h = in.need_high(), &l = in.need_low(), &c = in.need_close();
  const std::size_t tenkan = p.period("tenkan", 9), kijun = p.period("kijun", 26), senkou = p.period("senkou", 52);
  auto mid_range = [&](std::size_t length) {
    Series hi = rolling_max(h, length), lo = rolling_min(l, length);
    for (std::size_t i = 0; i < hi.size(); ++i) hi[i] = (hi[i] + lo[i]) / 2.0;
    return hi;
  };
  Series its = mid_range(tenkan), iks = mid_range(kijun), span_b = mid_range(senkou);
  Series span_a = blank(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) span_a[i] = (its[i] + iks[i]) / 2.0;
  const long long ahead = static_cast<long long>(kijun);
  return SeriesTable{{"ISA", shifted(span_a, ahead)},
                     {"ISB", shifted(span_b, ahead)},
                     {"ITS", std::move(its)},
                     {"IKS", std::move(iks)},
                     {"ICS", shifted(c, -ahead)}};
}

}  // namespace kestrelvane::ind
