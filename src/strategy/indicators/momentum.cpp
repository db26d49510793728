// Momentum oscillators over the closing prices.
#include <algorithm>
#include <cmath>

#include "strategy/indicators/indicator_library.h"

namespace kestrelvane::ind {

void rsi_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t length = p.period("length", 14), drift = p.period("drift", 1);
  const double scalar = p.real("scalar", 100.0);
  Series& o = out.add();
  ChainScope* chain = ChainScope::take();
  if (chain) {
    const std::optional<std::size_t> complete = complete_from({&x});
    if (complete && *complete == 0)
      return wilder_rsi_chained(x, length, drift, scalar, chain->from, chain->recording(), o);
  }
  wilder_rsi(x, length, drift, scalar, o);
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

namespace {

// MACD of a close that holds every value from bar `from` on: the same
// averages as three ema calls, but the fast, slow and signal chains advance
// in one loop so their bar-to-bar waits overlap. `lead` is the line's first bar.
template <bool Chained>
void macd_complete(const Series& x, std::size_t from, std::size_t lead, std::size_t fast, std::size_t slow,
                   std::size_t signal_length, const ChainStart* earlier, Series* record, Series& line, Series& signal,
                   Series& hist) {
  const std::size_t n = x.size();
  const double* v = x.data();
  auto alpha = [](std::size_t length) { return 2.0 / (static_cast<double>(length) + 1.0); };
  const EwmStep f(alpha(fast)), s(alpha(slow)), g(alpha(signal_length));
  const std::size_t seeded = lead + signal_length - 1;  // the signal's first bar
  // The three advance together from the first even bar after that (where ema
  // starts a pair); up to there each goes alone, the fast and slow averages
  // through `line` and `hist`.
  const std::size_t together = std::min(seeded + 1 + (seeded + 1) % 2, n);
  double *lo = line.data(), *so = signal.data(), *ho = hist.data();
  auto average = [&](std::size_t length, const EwmStep& step, double* o) {
    double sum = 0;
    for (std::size_t i = from; i < from + length; ++i) sum += v[i];
    o[from + length - 1] = sum / static_cast<double>(length);
    return step.run(o[from + length - 1], v, from + length, together, o);
  };
  double vf = average(fast, f, lo), vs = average(slow, s, ho);
  for (std::size_t i = 0; i < lead; ++i) lo[i] = so[i] = ho[i] = NaN;
  // The signal seeds on the line's first `signal_length` values.
  double seed = 0;
  for (std::size_t i = lead; i < together; ++i) {
    lo[i] -= ho[i];
    if (i <= seeded) seed += lo[i];
    so[i] = ho[i] = NaN;
  }
  double vg = seed / static_cast<double>(signal_length);
  so[seeded] = vg;
  ho[seeded] = lo[seeded] - vg;
  if (seeded + 1 < together) {
    vg = g(vg, lo[seeded + 1]);
    so[seeded + 1] = vg;
    ho[seeded + 1] = lo[seeded + 1] - vg;
  }
  // Chained: the fast and slow averages after each bar the three go on from
  // in pairs (missing after the others), and the earlier computation's line,
  // signal, hist and states at this frame's bars, up to where it hands over
  // (none: 0). The signal's own states are its values.
  double* states = nullptr;
  const double *el = nullptr, *eg = nullptr, *eh = nullptr, *es = nullptr;
  std::size_t hand_over = 0;
  if constexpr (Chained) {
    if (record) {
      fit(*record, 2 * n);
      states = record->data();
      std::fill(states, states + 2 * (together - 1), NaN);
      _mm_storeu_pd(states + 2 * (together - 1), _mm_set_pd(vs, vf));
    }
    if (const auto bar = earlier ? earlier->hand_over(n, 3, 2, together - 1) : std::nullopt) {
      el = earlier->outputs[0]->data() + earlier->offset;
      eg = earlier->outputs[1]->data() + earlier->offset;
      eh = earlier->outputs[2]->data() + earlier->offset;
      es = earlier->states->data() + 2 * earlier->offset;
      hand_over = *bar;
    }
  }
  std::size_t i = together;
  for (; i + 1 < n; i += 2) {
    const double x1 = v[i], x2 = v[i + 1];
    const double l1 = f(vf, x1) - s(vs, x1);
    vf = f.twice(vf, x1, x2);
    vs = s.twice(vs, x1, x2);
    const double l2 = vf - vs, g1 = g(vg, l1);
    vg = g.twice(vg, l1, l2);
    lo[i] = l1, so[i] = g1, ho[i] = l1 - g1;
    lo[i + 1] = l2, so[i + 1] = vg, ho[i + 1] = l2 - vg;
    if constexpr (Chained) {
      const std::size_t j = i + 1;
      if (states) {
        _mm_storeu_pd(states + 2 * i, _mm_set1_pd(NaN));
        _mm_storeu_pd(states + 2 * j, _mm_set_pd(vs, vf));
      }
      // Met: the earlier values up to the hand-over bar are this
      // computation's, and the three go on from its states there.
      if (j <= hand_over && same_bits(vg, eg[j]) && same_bits(_mm_set_pd(vs, vf), es + 2 * j)) {
        const std::size_t h = hand_over;
        std::copy(el + j + 1, el + h + 1, lo + j + 1);
        std::copy(eg + j + 1, eg + h + 1, so + j + 1);
        std::copy(eh + j + 1, eh + h + 1, ho + j + 1);
        if (states) std::copy(es + 2 * (j + 1), es + 2 * (h + 1), states + 2 * (j + 1));
        vf = es[2 * h], vs = es[2 * h + 1], vg = eg[h];
        i = h - 1;
        hand_over = 0;
      }
    }
  }
  if (i < n) {
    vf = f(vf, v[i]);
    vs = s(vs, v[i]);
    lo[i] = vf - vs;
    vg = g(vg, lo[i]);
    so[i] = vg;
    ho[i] = lo[i] - vg;
    if constexpr (Chained)
      if (states) _mm_storeu_pd(states + 2 * i, _mm_set1_pd(NaN));
  }
}

}  // namespace

// MACD: fast EMA - slow EMA; SIGNAL its EMA; HIST the difference.
void macd_ind(const IndicatorInputs& in, const IndicatorParams& p, Outputs& out) {
  const Series& x = in.need_close();
  const std::size_t fast = p.period("fast", 12), slow = p.period("slow", 26), signal_length = p.period("signal", 9);
  Series& line = out.add("MACD");
  Series& signal = out.add("SIGNAL");
  Series& hist = out.add("HIST");
  ChainScope* chain = ChainScope::take();
  if (fast > 0 && slow > 0 && signal_length > 0) {
    const std::optional<std::size_t> from = complete_from({&x});
    const std::size_t lead = from ? *from + std::max(fast, slow) - 1 : 0;
    if (from && lead + signal_length <= x.size()) {
      if (chain && *from == 0)
        macd_complete<true>(x, 0, lead, fast, slow, signal_length, chain->from, chain->recording(), line, signal, hist);
      else
        macd_complete<false>(x, *from, lead, fast, slow, signal_length, nullptr, nullptr, line, signal, hist);
      return;
    }
  }
  ema(x, fast, line);
  ema(x, slow, hist);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] -= hist[i];
  ema(line, signal_length, signal);
  for (std::size_t i = 0; i < line.size(); ++i) hist[i] = line[i] - signal[i];
}

}  // namespace kestrelvane::ind
