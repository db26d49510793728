// Momentum oscillators over the closing prices.
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

void rsi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  wilder_rsi(in.need_close(), p.period("length", 14), p.period("drift", 1), p.real("scalar", 100.0), out.add());
}

void roc_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 10);
  const double scalar = p.real("scalar", 100.0);
  Series& o = out.add();
  for (std::size_t i = 0; i < x.size(); ++i)
    o[i] = i < length ? NaN : scalar * safe_div(x[i] - x[i - length], x[i - length]);
}

void mom_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  diff(in.need_close(), p.period("length", 10), out.add());
}

// Rate of change (per `drift` bars) of a triple EMA.
void trix_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 15);
  const std::size_t drift = p.period("drift", 1);
  const double scalar = p.real("scalar", 100.0);
  Series& o = out.add();
  Scratch scratch;
  Series& e3 = scratch.series(o.size());
  ema(in.need_close(), length, e3);
  ema(e3, length, e3);
  ema(e3, length, e3);
  for (std::size_t i = 0; i < e3.size(); ++i)
    o[i] = i < drift ? NaN : scalar * safe_div(e3[i] - e3[i - drift], e3[i - drift]);
}

// Blau's TSI: the change double-smoothed (slow, then fast EMA) over the
// absolute change double-smoothed the same way.
void tsi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t fast = p.period("fast", 13);
  const std::size_t slow = p.period("slow", 25);
  const double scalar = p.real("scalar", 100.0);
  const std::size_t drift = p.period("drift", 1);
  Series& o = out.add();
  Scratch scratch;
  Series &num = scratch.series(o.size()), &den = scratch.series(o.size());
  diff(in.need_close(), drift, num);
  for (std::size_t i = 0; i < num.size(); ++i) den[i] = std::fabs(num[i]);
  ema(num, slow, num);
  ema(num, fast, num);
  ema(den, slow, den);
  ema(den, fast, den);
  for (std::size_t i = 0; i < num.size(); ++i) o[i] = scalar * safe_div(num[i], den[i]);
}

// Dorsey's RVI: the sample standard deviation over `length` bars counted as
// "up" on rising and "down" on falling closes, each side smoothed with
// Wilder's average over `length`, then read like an RSI.
void rvi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 14);
  const std::size_t drift = p.period("drift", 1);
  const double scalar = p.real("scalar", 100.0);
  Series& o = out.add();
  Scratch scratch;
  Series& sd = scratch.series(x.size());
  rolling_stdev(x, length, 1, sd);
  const double alpha = 1.0 / static_cast<double>(length);
  SeededEwm up{length, alpha}, down{length, alpha};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double change = i < drift ? NaN : x[i] - x[i - drift];
    double u = NaN, d = NaN;
    if (!missing(change) && !missing(sd[i])) {
      u = change > 0 ? sd[i] : 0.0;
      d = change < 0 ? sd[i] : 0.0;
    }
    u = up.feed(u);
    d = down.feed(d);
    o[i] = scalar * safe_div(u, u + d);
  }
}

// Share of rising closes over the last `length` bars, times scalar.
void psl_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const std::size_t length = p.period("length", 12);
  const double scalar = p.real("scalar", 100.0);
  Series& o = out.add();
  Scratch scratch;
  Series& rising = scratch.series(o.size());
  diff(in.need_close(), p.period("drift", 1), rising);
  for (double& v : rising)
    if (!missing(v)) v = v > 0 ? 1.0 : 0.0;
  rolling_sum(rising, length, o);
  for (double& v : o) v = scalar * v / static_cast<double>(length);
}

// MACD: fast EMA - slow EMA; SIGNAL its EMA; HIST the difference.
void macd_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t fast = p.period("fast", 12), slow = p.period("slow", 26), signal_length = p.period("signal", 9);
  Series& line = out.add("MACD");
  Series& signal = out.add("SIGNAL");
  Series& hist = out.add("HIST");
  ema(x, fast, line);
  ema(x, slow, hist);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] -= hist[i];
  ema(line, signal_length, signal);
  for (std::size_t i = 0; i < line.size(); ++i) hist[i] = line[i] - signal[i];
}

}  // namespace kestrelvane::ind
