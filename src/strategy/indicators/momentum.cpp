// Momentum oscillators over the closing prices.
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

namespace {

// scalar * up / (up + down), missing when both are zero.
Series balance(const Series& up, const Series& down, double scalar) {
  Series out = blank(up.size());
  for (std::size_t i = 0; i < up.size(); ++i) out[i] = scalar * safe_div(up[i], up[i] + down[i]);
  return out;
}

}  // namespace

// Wilder's RSI: gains and losses smoothed with Wilder's average, seeded with the
// simple average of the first `length` changes.
Series wilder_rsi(const Series& x, std::size_t length, std::size_t drift, double scalar) {
  Series change = diff(x, drift);
  Series gain = blank(change.size()), loss = blank(change.size());
  for (std::size_t i = 0; i < change.size(); ++i) {
    if (missing(change[i])) continue;
    gain[i] = change[i] > 0 ? change[i] : 0.0;
    loss[i] = change[i] < 0 ? -change[i] : 0.0;
  }
  return balance(rma(gain, length), rma(loss, length), scalar);
}

LibraryResult rsi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return wilder_rsi(in.need_close(), p.period("length", 14), p.period("drift", 1), p.real("scalar", 100.0));
}

LibraryResult roc_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double scalar = p.real("scalar", 100.0);
  Series out = blank(x.size());
  for (std::size_t i = length; i < x.size(); ++i) out[i] = scalar * safe_div(x[i] - x[i - length], x[i - length]);
  return out;
}

LibraryResult mom_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  return diff(in.need_close(), p.period("length", 10));
}

// Rate of change (per `drift` bars) of a triple EMA.
LibraryResult trix_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 15);
  const std::size_t drift = p.period("drift", 1);
  const double scalar = p.real("scalar", 100.0);
  Series e3 = ema(ema(ema(in.need_close(), length), length), length);
  Series out = blank(e3.size());
  for (std::size_t i = drift; i < e3.size(); ++i) out[i] = scalar * safe_div(e3[i] - e3[i - drift], e3[i - drift]);
  return out;
}

// Blau's TSI: the change double-smoothed (slow, then fast EMA) over the
// absolute change double-smoothed the same way.
LibraryResult tsi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t fast = p.period("fast", 13);
  const std::size_t slow = p.period("slow", 25);
  const double scalar = p.real("scalar", 100.0);
  Series change = diff(in.need_close(), p.period("drift", 1));
  Series magnitude = change;
  for (double& v : magnitude) v = std::fabs(v);
  Series num = ema(ema(change, slow), fast);
  Series den = ema(ema(magnitude, slow), fast);
  Series out = blank(num.size());
  for (std::size_t i = 0; i < num.size(); ++i) out[i] = scalar * safe_div(num[i], den[i]);
  return out;
}

// Dorsey's RVI: the sample standard deviation over `length` bars counted as
// "up" on rising and "down" on falling closes, each side smoothed with
// Wilder's average over `length`, then read like an RSI.
LibraryResult rvi_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 14);
  Series change = diff(x, p.period("drift", 1));
  Series sd = rolling_stdev(x, length, 1);
  Series up = blank(x.size()), down = blank(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (missing(change[i]) || missing(sd[i])) continue;
    up[i] = change[i] > 0 ? sd[i] : 0.0;
    down[i] = change[i] < 0 ? sd[i] : 0.0;
  }
  return balance(rma(up, length), rma(down, length), p.real("scalar", 100.0));
}

// Share of rising closes over the last `length` bars, times scalar.
LibraryResult psl_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const std::size_t length = p.period("length", 12);
  const double scalar = p.real("scalar", 100.0);
  Series change = diff(in.need_close(), p.period("drift", 1));
  for (double& v : change)
    if (!missing(v)) v = v > 0 ? 1.0 : 0.0;
  Series out = rolling_sum(change, length);
  for (double& v : out) v = scalar * v / static_cast<double>(length);
  return out;
}

// MACD: fast EMA - slow EMA; SIGNAL its EMA; HIST the difference.
LibraryResult macd_ind(const IndicatorInputs& in, const IndicatorParams& p) {
  const Series& x = in.need_close();
  Series line = ema(x, p.period("fast", 12));
  Series slow = ema(x, p.period("slow", 26));
  for (std::size_t i = 0; i < line.size(); ++i) line[i] -= slow[i];
  Series signal = ema(line, p.period("signal", 9));
  Series hist = blank(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) hist[i] = line[i] - signal[i];
  return SeriesTable{{"MACD", std::move(line)}, {"SIGNAL", std::move(signal)}, {"HIST", std::move(hist)}};
}

}  // namespace kestrelvane::ind
