#include "strategy/indicators/series.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

namespace kestrelvane::ind {

namespace {

// The calling thread's buffers. Each lives behind its own pointer so growing
// the list never moves a buffer a caller is holding.
template <typename T>
struct Pool {
  std::vector<std::unique_ptr<std::vector<T>>> buffers;
  std::size_t used = 0;

  std::vector<T>& take(std::size_t n) {
    if (used == buffers.size()) buffers.push_back(std::make_unique<std::vector<T>>());
    std::vector<T>& b = *buffers[used++];
    if (b.capacity() < n) b.reserve(n + n / 4);
    b.resize(n);
    return b;
  }
};

thread_local Pool<double> t_series, t_short_series;
thread_local Pool<std::size_t> t_indices, t_short_indices;
thread_local KnownComplete* t_known_complete = nullptr;
thread_local ChainScope* t_chain = nullptr;

std::optional<std::size_t> compute_complete_from(std::initializer_list<const Series*> xs) {
  const std::size_t n = (*xs.begin())->size();
  std::size_t from = 0;
  for (bool lead = true; lead && from < n; from += lead) {
    lead = false;
    for (const Series* x : xs) lead = lead || missing((*x)[from]);
  }
  // A sum is missing when any term is (or when infinities cancel, which only
  // sends such data down the general path).
  for (const Series* x : xs) {
    const double* v = x->data();
    __m128d a = _mm_setzero_pd(), b = a, c = a, d = a;
    std::size_t i = from;
    for (; i + 8 <= n; i += 8) {
      a = _mm_add_pd(a, _mm_loadu_pd(v + i));
      b = _mm_add_pd(b, _mm_loadu_pd(v + i + 2));
      c = _mm_add_pd(c, _mm_loadu_pd(v + i + 4));
      d = _mm_add_pd(d, _mm_loadu_pd(v + i + 6));
    }
    double tail = 0;
    for (; i < n; ++i) tail += v[i];
    const __m128d total = _mm_add_pd(_mm_add_pd(a, b), _mm_add_pd(c, d));
    if (_mm_movemask_pd(_mm_cmpunord_pd(total, _mm_set1_pd(tail)))) return std::nullopt;
  }
  return from;
}
}  // namespace

std::optional<std::size_t> complete_from(std::initializer_list<const Series*> xs) {
  if (xs.size() == 0) return 0;
  if (t_known_complete && t_known_complete->covers(xs)) return 0;
  return compute_complete_from(xs);
}

KnownComplete::KnownComplete(std::initializer_list<const Series*> columns) : outer_(t_known_complete) {
  for (const Series* x : columns)
    if (x && count_ < columns_.size()) columns_[count_++] = x;
  t_known_complete = this;
}

KnownComplete::~KnownComplete() { t_known_complete = outer_; }

ChainScope::ChainScope(const ChainStart* from, Series* record) : from(from), record_(record), outer_(t_chain) {
  t_chain = this;
}

ChainScope::~ChainScope() { t_chain = outer_; }

ChainScope* ChainScope::take() { return std::exchange(t_chain, nullptr); }

bool ChainScope::pending() { return t_chain != nullptr; }

std::optional<std::size_t> ChainStart::hand_over(std::size_t n, std::size_t kernel_outputs, std::size_t width,
                                                 std::size_t first) const {
  if (count != kernel_outputs || offset % 2 != 0) return std::nullopt;
  const std::size_t shared = std::min(common, n), end = offset + shared;
  for (std::size_t k = 0; k < count; ++k)
    if (outputs[k]->size() < end) return std::nullopt;
  if (width > 0 && (!states || states->size() < width * end)) return std::nullopt;
  if (shared < first + 3) return std::nullopt;
  const std::size_t last = shared - 1;
  return (last - first) % 2 == 0 ? last : last - 1;
}

bool KnownComplete::covers(std::initializer_list<const Series*> xs) const {
  const auto end = columns_.begin() + count_;
  return std::all_of(xs.begin(), xs.end(), [&](const Series* x) { return std::find(columns_.begin(), end, x) != end; });
}

bool KnownComplete::modest(const Series& x, std::size_t from) {
  // Below 1e300 a sum of any frame's values stays finite. "Not below" is true
  // of NaN as well as of infinity.
  constexpr double kLimit = 1e300;
  const double* v = x.data();
  const std::size_t n = x.size();
  std::size_t i = std::min(from, n);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL)), limit = _mm_set1_pd(kLimit);
  __m128d a = _mm_setzero_pd(), b = a;
  for (; i + 4 <= n; i += 4) {
    a = _mm_or_pd(a, _mm_cmpnlt_pd(_mm_and_pd(_mm_loadu_pd(v + i), magnitude), limit));
    b = _mm_or_pd(b, _mm_cmpnlt_pd(_mm_and_pd(_mm_loadu_pd(v + i + 2), magnitude), limit));
  }
  if (_mm_movemask_pd(_mm_or_pd(a, b))) return false;
  for (; i < n; ++i)
    if (!(std::fabs(v[i]) < kLimit)) return false;
  return true;
}

void fit(Series& out, std::size_t n) {
  if (out.capacity() < n) out.reserve(n + n / 4);
  out.resize(n);
}

Scratch::Scratch()
    : series_mark_(t_series.used),
      index_mark_(t_indices.used),
      short_series_mark_(t_short_series.used),
      short_index_mark_(t_short_indices.used) {}

Scratch::~Scratch() {
  t_series.used = series_mark_;
  t_indices.used = index_mark_;
  t_short_series.used = short_series_mark_;
  t_short_indices.used = short_index_mark_;
}

Series& Scratch::series(std::size_t n) { return (n <= SHORT_FRAME ? t_short_series : t_series).take(n); }

std::vector<std::size_t>& Scratch::indices(std::size_t n) {
  return (n <= SHORT_FRAME ? t_short_indices : t_indices).take(n);
}

void shift(Series& x, long long n) {
  const std::size_t size = x.size();
  const std::size_t by = static_cast<std::size_t>(n < 0 ? -n : n);
  if (n == 0) return;
  if (by >= size) {
    std::fill(x.begin(), x.end(), NaN);
  } else if (n > 0) {
    std::copy_backward(x.begin(), x.end() - static_cast<std::ptrdiff_t>(by), x.end());
    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(by), NaN);
  } else {
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(by), x.end(), x.begin());
    std::fill(x.end() - static_cast<std::ptrdiff_t>(by), x.end(), NaN);
  }
}

Series shifted(const Series& x, long long n) {
  Series out = x;
  shift(out, n);
  return out;
}

void diff(const Series& x, std::size_t drift, Series& out) {
  const std::size_t n = x.size();
  fit(out, n);
  const std::size_t lead = std::min(drift, n);
  const double* v = x.data();
  double* o = out.data();
  std::fill(o, o + lead, NaN);
  std::size_t i = lead;
  // Eight bars a round, two to a register; written in place the bars must go one by one.
  if (o != v) {
    for (; i + 8 <= n; i += 8) {
      const double *now = v + i, *then = v + i - drift;
      _mm_storeu_pd(o + i, _mm_sub_pd(_mm_loadu_pd(now), _mm_loadu_pd(then)));
      _mm_storeu_pd(o + i + 2, _mm_sub_pd(_mm_loadu_pd(now + 2), _mm_loadu_pd(then + 2)));
      _mm_storeu_pd(o + i + 4, _mm_sub_pd(_mm_loadu_pd(now + 4), _mm_loadu_pd(then + 4)));
      _mm_storeu_pd(o + i + 6, _mm_sub_pd(_mm_loadu_pd(now + 6), _mm_loadu_pd(then + 6)));
    }
  }
  for (; i < n; ++i) o[i] = v[i] - v[i - drift];
}

namespace {

// The running window sum behind rolling_sum and sma: out[i] = sum * scale,
// or sum / divisor when a divisor is given (the division keeps sma exact).
template <bool Divide>
void window_sum(const Series& x, std::size_t length, double factor, Series& out) {
  fit(out, x.size());
  const double* v = x.data();
  double* o = out.data();
  double sum = 0;
  slide(
      x, length, [&](std::size_t i) KESTREL_STEP { o[i] = NaN; },
      [&](std::size_t i) KESTREL_STEP {
        sum = window_total(v, i + 1 - length, i + 1);
        o[i] = Divide ? sum / factor : sum;
      },
      [&](std::size_t i) KESTREL_STEP {
        sum += v[i] - v[i - length];
        o[i] = Divide ? sum / factor : sum;
      });
}

}  // namespace

void rolling_sum(const Series& x, std::size_t length, Series& out) { window_sum<false>(x, length, 1.0, out); }

namespace {

// sma over data that misses nothing after a leading gap: the same running sum
// with the same exact rebuild every `length` bars as window_sum, so the same
// values; the divisions of two bars go in one instruction.
void sma_complete(const Series& x, std::size_t length, std::size_t first, Series& out) {
  const std::size_t n = x.size();
  fit(out, n);
  const double* v = x.data();
  double* o = out.data();
  const std::size_t i0 = std::min(n, first + length - 1);
  std::fill(o, o + i0, NaN);
  const __m128d divisor = _mm_set1_pd(static_cast<double>(length));
  for (std::size_t i = i0; i < n;) {
    const std::size_t end = std::min(n, i + length);
    double sum = window_total(v, i + 1 - length, i + 1);
    if (i + 1 == end) {
      o[i++] = sum / static_cast<double>(length);
      continue;
    }
    double next = sum + (v[i + 1] - v[i + 1 - length]);
    _mm_storeu_pd(o + i, _mm_div_pd(_mm_set_pd(next, sum), divisor));
    for (i += 2; i + 1 < end; i += 2) {
      sum = next + (v[i] - v[i - length]);
      next = sum + (v[i + 1] - v[i + 1 - length]);
      _mm_storeu_pd(o + i, _mm_div_pd(_mm_set_pd(next, sum), divisor));
    }
    if (i < end) {
      sum = next + (v[i] - v[i - length]);
      o[i++] = sum / static_cast<double>(length);
    }
  }
}

}  // namespace

void sma(const Series& x, std::size_t length, Series& out) {
  if (length > 0) {
    if (const auto first = complete_from({&x})) return sma_complete(x, length, *first, out);
  }
  window_sum<true>(x, length, static_cast<double>(length), out);
}

void ewm_seeded(const Series& x, std::size_t length, double alpha, Series& out) {
  const std::size_t n = x.size();
  fit(out, n);
  if (length == 0) {
    std::fill(out.begin(), out.end(), NaN);
    return;
  }
  const double* v = x.data();
  FedEwm(length, alpha, out.data()).feed(v, 0, n);
}

bool ewm_taken_up(const Series& x, std::size_t length, double alpha, const ChainStart& from, Series& out) {
  const std::size_t n = x.size();
  if (length == 0 || length > n) return false;
  const std::size_t seeded = length - 1;
  // The chain goes on in pairs from every odd bar after the seed.
  const std::optional<std::size_t> hand_over = from.hand_over(n, 1, 0, seeded + (seeded % 2 == 0 ? 1 : 0));
  if (!hand_over) return false;
  const std::optional<std::size_t> complete = complete_from({&x});
  if (!complete || *complete != 0) return false;
  fit(out, n);
  const double* v = x.data();
  const double* earlier = from.outputs[0]->data() + from.offset;  // its value at this frame's bar k
  double* o = out.data();
  const EwmStep step(alpha);
  // Seeded as ewm_seeded seeds.
  double sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += v[i], o[i] = NaN;
  double value = sum / static_cast<double>(length);
  o[seeded] = value;
  const std::size_t h = *hand_over;
  // Met after bar j: the earlier values up to the hand-over bar are this
  // chain's, and it goes on from there.
  auto met = [&](std::size_t j) {
    std::copy(earlier + j + 1, earlier + h + 1, o + j + 1);
    step.run(earlier[h], v, h + 1, n, o);
  };
  std::size_t i = seeded + 1;
  if (i % 2 == 1) {
    o[i] = value = step(value, v[i]);
    if (same_bits(value, earlier[i])) return met(i), true;
    ++i;
  }
  for (; i + 1 <= h; i += 2) {
    o[i] = step(value, v[i]);
    o[i + 1] = value = step.twice(value, v[i], v[i + 1]);
    if (same_bits(value, earlier[i + 1])) return met(i + 1), true;
  }
  step.run(value, v, i, n, o);
  return true;
}

void ema(const Series& x, std::size_t length, Series& out) {
  ewm_seeded(x, length, 2.0 / (static_cast<double>(length) + 1.0), out);
}

namespace {

// One EMA chain over data that misses nothing from `first` on, as
// ewm_seeded runs it: seeded on the first `length` values, one step to reach
// an even bar, then two bars a step.
struct EmaChain {
  EwmStep step;
  double* out;
  double value = 0;
  std::size_t at;  // the next bar to take; out.size() when nothing is left

  EmaChain(const double* v, std::size_t n, std::size_t first, std::size_t length, double* o)
      : step(2.0 / (static_cast<double>(length) + 1.0)), out(o), at(n) {
    const std::size_t seeded = first + length - 1;
    if (seeded >= n) {
      std::fill(o, o + n, NaN);
      return;
    }
    std::fill(o, o + seeded, NaN);
    double sum = 0;
    for (std::size_t i = first; i <= seeded; ++i) sum += v[i];
    out[seeded] = value = sum / static_cast<double>(length);
    at = seeded + 1;
    if (at < n && at % 2 == 1) {
      out[at] = value = step(value, v[at]);
      ++at;
    }
  }
  void pair(const double* v) {
    const double x1 = v[at], x2 = v[at + 1];
    out[at] = step(value, x1);
    out[at + 1] = value = step.twice(value, x1, x2);
    at += 2;
  }
  void finish(const double* v, std::size_t n) {
    while (at + 1 < n) pair(v);
    if (at < n) out[at] = value = step(value, v[at]);
    at = n;
  }
};

}  // namespace

void ema_two(const Series& x, std::size_t length_a, std::size_t length_b, Series& out_a, Series& out_b) {
  const std::optional<std::size_t> first = complete_from({&x});
  if (!first || length_a == 0 || length_b == 0 || &out_a == &x || &out_b == &x || &out_a == &out_b) {
    ema(x, length_a, out_a);
    ema(x, length_b, out_b);
    return;
  }
  const std::size_t n = x.size();
  fit(out_a, n);
  fit(out_b, n);
  const double* v = x.data();
  EmaChain a(v, n, *first, length_a, out_a.data()), b(v, n, *first, length_b, out_b.data());
  // The chain seeded first goes alone up to where the other starts (both stand on even bars).
  EmaChain& ahead = a.at <= b.at ? a : b;
  const EmaChain& behind = a.at <= b.at ? b : a;
  while (ahead.at < behind.at && ahead.at + 1 < n) ahead.pair(v);
  while (a.at + 1 < n && b.at + 1 < n) {
    a.pair(v);
    b.pair(v);
  }
  a.finish(v, n);
  b.finish(v, n);
}

Series ema(const Series& x, std::size_t length) {
  Series out;
  ema(x, length, out);
  return out;
}

void rma(const Series& x, std::size_t length, Series& out) {
  ewm_seeded(x, length, 1.0 / static_cast<double>(length), out);
}

void wma(const Series& x, std::size_t length, Series& out) {
  fit(out, x.size());
  const double L = static_cast<double>(length);
  const double weight_total = L * (L + 1) / 2;
  double* o = out.data();
  for_each_weighted_window(
      x, length, [&](std::size_t i, double weighted, double) KESTREL_STEP { o[i] = weighted / weight_total; },
      [&](std::size_t i) KESTREL_STEP { o[i] = NaN; });
}

namespace {

// rolling_extreme with or without the ages; each a loop of its own so the
// value-only one stays free of branches on the data.
template <bool Highest, bool WithAge>
void extreme_kernel(const Series& x, std::size_t length, Series& out, Series* age) {
  const std::size_t n = x.size();
  // beats(a, b): a is strictly the better extreme. Written as a > b ? a : b
  // the selections compile to max/min instructions.
  auto beats = [](double a, double b) { return Highest ? a > b : a < b; };
  Scratch scratch;
  double* ahead = scratch.series(n).data();   // extreme from the block start up to i
  double* behind = scratch.series(n).data();  // extreme from i to the block end
  std::size_t* ahead_at = WithAge ? scratch.indices(n).data() : nullptr;
  std::size_t* behind_at = WithAge ? scratch.indices(n).data() : nullptr;
  const double* v = x.data();
  for (std::size_t start = 0; start < n; start += length) {
    const std::size_t end = std::min(start + length, n);
    double best = v[start];
    ahead[start] = best;
    if constexpr (WithAge) ahead_at[start] = start;
    for (std::size_t i = start + 1; i < end; ++i) {
      const double xi = v[i];
      if constexpr (WithAge) ahead_at[i] = beats(best, xi) ? ahead_at[i - 1] : i;
      best = beats(best, xi) ? best : xi;
      ahead[i] = best;
    }
    best = v[end - 1];
    behind[end - 1] = best;
    if constexpr (WithAge) behind_at[end - 1] = end - 1;
    for (std::size_t i = end - 1; i-- > start;) {
      const double xi = v[i];
      if constexpr (WithAge) behind_at[i] = beats(xi, best) ? i : behind_at[i + 1];
      best = beats(xi, best) ? xi : best;
      behind[i] = best;
    }
  }
  double* o = out.data();
  std::size_t run = 0;  // present values ending at i
  for (std::size_t i = 0; i < n; ++i) {
    run = missing(v[i]) ? 0 : run + 1;
    if (run < length) {
      o[i] = NaN;
      if constexpr (WithAge) (*age)[i] = NaN;
      continue;
    }
    // The window is the tail of one block and the head of the next; on a tie
    // the newer head wins.
    const std::size_t first = i + 1 - length;
    const double older = behind[first], newer = ahead[i];
    o[i] = beats(older, newer) ? older : newer;
    if constexpr (WithAge)
      (*age)[i] = static_cast<double>(i - (beats(older, newer) ? behind_at[first] : ahead_at[i]));
  }
}

}  // namespace

template <bool Highest>
void rolling_extreme(const Series& x, std::size_t length, Series& out, Series* age) {
  const std::size_t n = x.size();
  fit(out, n);
  if (age) fit(*age, n);
  if (length == 0 || length > n) {
    std::fill(out.begin(), out.end(), NaN);
    if (age) std::fill(age->begin(), age->end(), NaN);
    return;
  }
  if (age)
    extreme_kernel<Highest, true>(x, length, out, age);
  else
    extreme_kernel<Highest, false>(x, length, out, nullptr);
}

template void rolling_extreme<true>(const Series&, std::size_t, Series&, Series*);
template void rolling_extreme<false>(const Series&, std::size_t, Series&, Series*);

void rolling_max(const Series& x, std::size_t length, Series& out) { rolling_extreme<true>(x, length, out); }

void rolling_min(const Series& x, std::size_t length, Series& out) { rolling_extreme<false>(x, length, out); }

namespace {

// The window variance, or its square root, with `ddof` delta degrees of freedom.
template <bool Root>
void dispersion(const Series& x, std::size_t length, long long ddof, Series& out) {
  fit(out, x.size());
  double* o = out.data();
  for_each_window<2>(
      x, length,
      [&](std::size_t i, const WindowMoments& w) KESTREL_STEP {
        const double dof = w.n - static_cast<double>(ddof);
        const double variance = dof > 0 ? w.m2 / dof : NaN;
        o[i] = Root ? std::sqrt(variance) : variance;
      },
      [&](std::size_t i) KESTREL_STEP { o[i] = NaN; });
}

}  // namespace

void rolling_variance(const Series& x, std::size_t length, long long ddof, Series& out) {
  dispersion<false>(x, length, ddof, out);
}

void rolling_stdev(const Series& x, std::size_t length, long long ddof, Series& out) {
  dispersion<true>(x, length, ddof, out);
}

void rolling_mad(const Series& x, std::size_t length, Series& out, Series* means) {
  const std::size_t n = x.size();
  fit(out, n);
  const double* v = x.data();
  double* o = out.data();
  const double L = static_cast<double>(length);
  // Every window is read whole, so its mean comes from the running sum.
  Scratch scratch;
  Series& mean = means ? *means : scratch.series(n);
  sma(x, length, mean);
  // Each window is summed in its own order; eight neighbouring windows go side
  // by side, two to an SSE2 register, so their additions overlap instead of
  // waiting on one another.
  constexpr std::size_t kLanes = 8;
  // |d| as d & magnitude: andpd works in place, where andnpd with the sign
  // bit would need a copy of the mask every time.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d divisor = _mm_set1_pd(L);
  std::size_t i = 0;
  while (i < n) {
    bool all_present = i + kLanes <= n;
    for (std::size_t j = 0; all_present && j < kLanes; ++j) all_present = !missing(mean[i + j]);
    if (all_present) {
      // Named registers: as arrays GCC keeps the sums in memory.
      const __m128d m0 = _mm_loadu_pd(&mean[i]), m1 = _mm_loadu_pd(&mean[i + 2]), m2 = _mm_loadu_pd(&mean[i + 4]),
                    m3 = _mm_loadu_pd(&mean[i + 6]);
      __m128d t0 = _mm_setzero_pd(), t1 = t0, t2 = t0, t3 = t0;
      auto deviation = [&](const double* at, __m128d m) KESTREL_STEP {
        return _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(at), m), magnitude);  // |x - mean|
      };
      for (const double *w = v + (i + 1 - length), *end = w + length; w < end; ++w) {
        t0 = _mm_add_pd(t0, deviation(w, m0));
        t1 = _mm_add_pd(t1, deviation(w + 2, m1));
        t2 = _mm_add_pd(t2, deviation(w + 4, m2));
        t3 = _mm_add_pd(t3, deviation(w + 6, m3));
      }
      _mm_storeu_pd(o + i, _mm_div_pd(t0, divisor));
      _mm_storeu_pd(o + i + 2, _mm_div_pd(t1, divisor));
      _mm_storeu_pd(o + i + 4, _mm_div_pd(t2, divisor));
      _mm_storeu_pd(o + i + 6, _mm_div_pd(t3, divisor));
      i += kLanes;
      continue;
    }
    const double mi = mean[i];
    double total = 0;
    if (!missing(mi))
      for (std::size_t k = i + 1 - length; k <= i; ++k) total += std::fabs(v[k] - mi);
    o[i] = missing(mi) ? NaN : total / L;
    ++i;
  }
}

void rolling_quantile(const Series& x, std::size_t length, double q, Series& out) {
  const std::size_t n = x.size();
  fit(out, n);
  std::fill(out.begin(), out.end(), NaN);
  if (length == 0 || length > n || !(q >= 0.0 && q <= 1.0)) return;
  // The window kept sorted: one binary-search insert and erase per bar.
  Scratch scratch;
  Series& window = scratch.series(length);
  window.clear();
  std::size_t clean_run = 0;
  const double pos = q * static_cast<double>(length - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, length - 1);
  const double frac = pos - static_cast<double>(lo);
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      window.clear();
      continue;
    }
    ++clean_run;
    if (window.size() == length) {
      auto old = std::lower_bound(window.begin(), window.end(), x[i - length]);
      window.erase(old);
    }
    window.insert(std::upper_bound(window.begin(), window.end(), x[i]), x[i]);
    if (clean_run >= length) out[i] = window[lo] + (window[hi] - window[lo]) * frac;
  }
}

void true_range(const Series& high, const Series& low, const Series& close, std::size_t drift, Series& out) {
  const std::size_t n = close.size();
  fit(out, n);
  const std::size_t lead = std::min(drift, n);
  const double *h = high.data(), *l = low.data(), *c = close.data();
  double* o = out.data();
  std::fill(o, o + lead, NaN);
  std::size_t i = lead;
  // Two bars to a register. maxpd(pc, h) is std::max(h, pc) and minpd(pc, l)
  // std::min(l, pc), ties and signed zeros included; a bar missing any of the
  // three is missing.
  const __m128d none = _mm_set1_pd(NaN);
  auto pair = [&](std::size_t k) KESTREL_STEP {
    const __m128d hk = _mm_loadu_pd(h + k), lk = _mm_loadu_pd(l + k), pc = _mm_loadu_pd(c + k - drift);
    const __m128d range = _mm_sub_pd(_mm_max_pd(pc, hk), _mm_min_pd(pc, lk));
    const __m128d gone = _mm_or_pd(_mm_cmpunord_pd(hk, lk), _mm_cmpunord_pd(pc, pc));
    _mm_storeu_pd(o + k, _mm_or_pd(_mm_andnot_pd(gone, range), _mm_and_pd(gone, none)));
  };
  if (o != h && o != l && o != c) {
    // A frame seldom misses a value: its bars go over without the blend while
    // a register notes whether any was missing, and only then again with it.
    const std::size_t start = i;
    __m128d any_gone = _mm_setzero_pd();
    auto unchecked_pair = [&](std::size_t k) KESTREL_STEP {
      const __m128d hk = _mm_loadu_pd(h + k), lk = _mm_loadu_pd(l + k), pc = _mm_loadu_pd(c + k - drift);
      _mm_storeu_pd(o + k, _mm_sub_pd(_mm_max_pd(pc, hk), _mm_min_pd(pc, lk)));
      any_gone = _mm_or_pd(any_gone, _mm_or_pd(_mm_cmpunord_pd(hk, lk), _mm_cmpunord_pd(pc, pc)));
    };
    for (; i + 4 <= n; i += 4) {
      unchecked_pair(i);
      unchecked_pair(i + 2);
    }
    if (_mm_movemask_pd(any_gone))
      for (i = start; i + 4 <= n; i += 4) {
        pair(i);
        pair(i + 2);
      }
  }
  for (; i < n; ++i) {
    const double pc = c[i - drift];
    o[i] = std::max(h[i], pc) - std::min(l[i], pc);
    if (missing(h[i]) || missing(l[i]) || missing(pc)) o[i] = NaN;
  }
}

namespace {

// Wilder's RSI. `Chained`: over x missing nothing, its states (both averages
// after each bar it goes on from in pairs, missing after the others) go to
// `record` when given, and `from`'s chain is taken up where the two meet.
template <bool Chained>
void wilder_rsi_run(const Series& x, std::size_t length, std::size_t drift, double scalar, const ChainStart* from,
                    Series* record, Series& out) {
  const std::size_t n = x.size();
  fit(out, n);
  const double L = static_cast<double>(length), alpha = 1.0 / L;
  const double* v = x.data();
  double* o = out.data();
  double* states = nullptr;
  if constexpr (Chained) {
    if (record) {
      fit(*record, 2 * n);
      states = record->data();
    }
  }
  auto keep_none = [&](std::size_t at) {
    if constexpr (Chained)
      if (states) _mm_storeu_pd(states + 2 * at, _mm_set1_pd(NaN));
  };
  std::size_t i = 0;
  for (; i < std::min(drift, n); ++i) o[i] = NaN, keep_none(i);
  // Gains and losses go missing together, so both averages seed on the same
  // `length` changes in a row.
  double up = 0, down = 0;
  std::size_t count = 0;
  for (; i < n && count < length; ++i) {
    o[i] = NaN;
    keep_none(i);
    const double change = v[i] - v[i - drift];
    if (missing(change)) {
      up = down = 0, count = 0;
      continue;
    }
    // max(change, 0) and its mirror, without a branch on the data.
    const double gain = change > 0 ? change : 0.0, loss = gain - change;
    up += gain;
    down += loss;
    if (++count == length) {
      up /= L;
      down /= L;
      o[i] = scalar * safe_div(up, up + down);
      if constexpr (Chained)
        if (states) _mm_storeu_pd(states + 2 * i, _mm_set_pd(down, up));
    }
  }
  // Both averages in one register, each carried as avg * (1 - alpha) +
  // alpha * x; two bars in a row are taken at once, the second from the
  // averages before the first (avg * (1 - alpha)^2 + ...), so that the averages
  // wait on one multiply and one add per two bars, and the two RSI values
  // share a division.
  const double keep = 1.0 - alpha;
  const __m128d zero = _mm_setzero_pd(), sign = _mm_set_pd(-0.0, 0.0), scale = _mm_set1_pd(scalar);
  const __m128d once = _mm_set1_pd(keep), twice = _mm_set1_pd(keep * keep), weight = _mm_set1_pd(alpha),
                later = _mm_set1_pd(alpha * keep);
  __m128d average = _mm_set_pd(down, up);
  // The earlier chain's values and states at this frame's bars, and the last
  // bar it can take over from (none: 0).
  const double *earlier = nullptr, *earlier_states = nullptr;
  std::size_t hand_over = 0;
  if constexpr (Chained) {
    if (from && count == length && i == drift + length) {
      if (const auto bar = from->hand_over(n, 1, 2, i - 1)) {
        earlier = from->outputs[0]->data() + from->offset;
        earlier_states = from->states->data() + 2 * from->offset;
        hand_over = *bar;
      }
    }
  }
  // (gain, loss) of a change: max(change, 0) and max(-change, 0).
  auto moves = [&](double change) { return _mm_max_pd(_mm_xor_pd(_mm_set1_pd(change), sign), zero); };
  for (; i < n; ++i) {
    const double change = v[i] - v[i - drift];
    if (missing(change)) {
      o[i] = NaN;
      keep_none(i);
      continue;
    }
    const double next = i + 1 < n ? v[i + 1] - v[i + 1 - drift] : NaN;
    if (missing(next)) {
      average = _mm_add_pd(_mm_mul_pd(average, once), _mm_mul_pd(weight, moves(change)));
      const double a = _mm_cvtsd_f64(average), total = a + _mm_cvtsd_f64(_mm_unpackhi_pd(average, average));
      o[i] = scalar * safe_div(a, total);
      keep_none(i);
      continue;
    }
    const __m128d first = moves(change), second = moves(next);
    const __m128d between = _mm_add_pd(_mm_mul_pd(average, once), _mm_mul_pd(weight, first));
    average = _mm_add_pd(_mm_mul_pd(average, twice),
                         _mm_add_pd(_mm_mul_pd(later, first), _mm_mul_pd(weight, second)));
    // Rising averages of the two bars over their totals; none at all is missing.
    const __m128d rising = _mm_unpacklo_pd(between, average);
    const __m128d total = _mm_add_pd(rising, _mm_unpackhi_pd(between, average));
    const __m128d value = _mm_mul_pd(scale, _mm_div_pd(rising, total));
    _mm_storeu_pd(o + i, _mm_or_pd(value, _mm_and_pd(_mm_cmpeq_pd(total, zero), _mm_set1_pd(NaN))));
    ++i;
    if constexpr (Chained) {
      keep_none(i - 1);
      if (states) _mm_storeu_pd(states + 2 * i, average);
      // Met: the earlier chain's values and states up to where it hands over
      // are this one's, and the averages go on from its states there.
      if (i <= hand_over && same_bits(average, earlier_states + 2 * i)) {
        std::copy(earlier + i + 1, earlier + hand_over + 1, o + i + 1);
        if (states) std::copy(earlier_states + 2 * (i + 1), earlier_states + 2 * (hand_over + 1), states + 2 * (i + 1));
        average = _mm_loadu_pd(earlier_states + 2 * hand_over);
        i = hand_over;
        hand_over = 0;
      }
    }
  }
}

}  // namespace

void wilder_rsi(const Series& x, std::size_t length, std::size_t drift, double scalar, Series& out) {
  wilder_rsi_run<false>(x, length, drift, scalar, nullptr, nullptr, out);
}

void wilder_rsi_chained(const Series& x, std::size_t length, std::size_t drift, double scalar, const ChainStart* from,
                        Series* record, Series& out) {
  wilder_rsi_run<true>(x, length, drift, scalar, from, record, out);
}

}  // namespace kestrelvane::ind
