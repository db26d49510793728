// Building blocks shared by the indicator computations: contiguous double
// arrays where NaN marks a missing value. A rolling window that holds a missing
// value gives a missing result. Every kernel is one O(n) pass that writes all n
// values of a caller's buffer (resized to the input's length), so a caller that
// keeps its buffers allocates nothing once they have grown to the frame. Window
// sums are re-summed exactly once per window length, which bounds the rounding
// drift of the running sums.
//
// Temporaries come from Scratch, a per-thread pool of buffers that keep their
// capacity from one computation to the next.
#pragma once

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

// The kernels hand their per-bar steps to the window loops as lambdas; a step
// left out of line would push the running sums out of registers on every bar.
#define KESTREL_STEP __attribute__((always_inline))

namespace kestrelvane::ind {

using Series = std::vector<double>;

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline bool missing(double x) { return x != x; }

// A series of n missing values.
inline Series blank(std::size_t n) { return Series(n, NaN); }

// a / b, missing when b is zero or either side is missing.
inline double safe_div(double a, double b) { return (b == 0.0 || missing(a) || missing(b)) ? NaN : a / b; }

// A window whose range (highest minus lowest) is at most this share of its
// price level holds only rounding noise and counts as having no range.
inline constexpr double FLAT_RANGE = 1e-9;

// True when `range` is no range at all for values around `level` (a missing
// range counts as none).
inline bool flat_range(double range, double level) { return !(range > FLAT_RANGE * std::fabs(level)); }

// The bar from which all of `xs` (of one length) hold every value to the end,
// when every bar before it misses a value in at least one of them: a leading
// gap only, as a series derived from another one has. Nothing when a value is
// missing later. Kernels run a tight loop over such data and keep their
// general loop for gaps; both give the same values.
std::optional<std::size_t> complete_from(std::initializer_list<const Series*> xs);

// While one lives, complete_from on the calling thread answers 0 for any
// combination of the `columns` without reading them: their owner found every
// value in them finite and of modest size (`modest`), which complete_from would
// find again, and changes them neither in size nor in value meanwhile.
class KnownComplete {
 public:
  explicit KnownComplete(std::initializer_list<const Series*> columns);
  ~KnownComplete();
  KnownComplete(const KnownComplete&) = delete;
  KnownComplete& operator=(const KnownComplete&) = delete;

  bool covers(std::initializer_list<const Series*> xs) const;
  // Whether the values from `from` on are all finite and far from overflowing
  // when summed.
  static bool modest(const Series& x, std::size_t from);

 private:
  std::array<const Series*, 4> columns_{};
  std::size_t count_ = 0;
  KnownComplete* outer_;
};

// An earlier computation of the same seeded indicator, with the same
// parameters, that a new one may take up where their chains meet: its outputs
// in the kernel's order, the chain states it recorded, and where its bars
// stand in the new frame: the new frame's bar k is its bar k + offset for
// k < common. An even offset keeps the bars the chains pair the same.
struct ChainStart {
  std::array<const Series*, 3> outputs{};
  std::size_t count = 0;
  const Series* states = nullptr;
  std::size_t offset = 0;
  std::size_t common = 0;

  // The last of a frame's first `common` bars where a kernel of `kernel_outputs`
  // outputs and `width` recorded states a bar (0: its values are its states)
  // hands over to this computation, for a chain that goes on in pairs from
  // `first`, first + 2, ... over a frame of n bars; none when this
  // computation does not fit that kernel or no such bar comes after `first`.
  std::optional<std::size_t> hand_over(std::size_t n, std::size_t kernel_outputs, std::size_t width,
                                       std::size_t first) const;
};

// While one lives, the next seeded kernel (ema, rsi, macd) called on the
// calling thread records its chain states into `record` (when not null) and,
// given `from`, takes up that computation where the chains meet, with the
// same values as without it. The kernel takes the scope over: computations it
// makes within see none.
class ChainScope {
 public:
  ChainScope(const ChainStart* from, Series* record);
  ~ChainScope();
  ChainScope(const ChainScope&) = delete;
  ChainScope& operator=(const ChainScope&) = delete;

  // The scope for the kernel now starting, if any; none is left for others.
  static ChainScope* take();
  // Whether a kernel starting now would find a scope.
  static bool pending();

  // Where the kernel records its chain states (null: nowhere); asking counts
  // as recording.
  Series* recording() {
    recorded_ = record_ != nullptr;
    return record_;
  }
  // Whether the kernel recorded its states.
  bool recorded() const { return recorded_; }

  const ChainStart* const from;

 private:
  Series* const record_;
  bool recorded_ = false;
  ChainScope* outer_;
};

// Whether two chain states are the same, bit for bit (one value; two).
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
inline bool same_bits(__m128d a, const double* b) {
  return _mm_movemask_epi8(
             _mm_cmpeq_epi32(_mm_castpd_si128(a), _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)))) == 0xFFFF;
}

// v, missing in the halves where the mask `none` is set.
inline __m128d missing_where(__m128d none, __m128d v) {
  return _mm_or_pd(_mm_andnot_pd(none, v), _mm_and_pd(none, _mm_set1_pd(NaN)));
}

// Whether this processor runs AVX instructions (and the system keeps their registers).
bool has_avx();
// ADX's step between its averages, over bars [from, n): each bar's DIs from
// the smoothed movements in `plus` and `minus` and the smoothed true range in
// `adx`, then its DX in place of the true range. `wide` (only where has_avx()):
// four bars to an instruction, else two; the values are the same.
void directional_index(double* plus, double* minus, double* adx, std::size_t from, std::size_t n, bool wide);

// Sizes `out` to n values without giving up its capacity; grows it with some
// head-room so a frame that gains a bar per call does not reallocate every time.
void fit(Series& out, std::size_t n);

// Frames of at most this many bars (the last bars of a window moved on by a
// bar) take their buffers from pools of their own, so that buffers sized for
// whole windows are not cut down for them and then grown back, which would
// write zeros over every value they regain.
inline constexpr std::size_t SHORT_FRAME = 128;

// Buffers lent by the calling thread's pool for the lifetime of this object.
// Leases nest: an inner Scratch returns its buffers before the outer one does.
// The contents of a lent buffer are unspecified.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // A buffer of n values.
  Series& series(std::size_t n);
  // An index buffer of n entries.
  std::vector<std::size_t>& indices(std::size_t n);

 private:
  std::size_t series_mark_, index_mark_, short_series_mark_, short_index_mark_;
};

// Moves values n bars later (n < 0: earlier) inside x; vacated bars are missing.
void shift(Series& x, long long n);
Series shifted(const Series& x, long long n);

// x[i] - x[i - drift].
void diff(const Series& x, std::size_t drift, Series& out);

// Sum of the last `length` values.
void rolling_sum(const Series& x, std::size_t length, Series& out);

// Simple moving average.
void sma(const Series& x, std::size_t length, Series& out);

// One exponential smoothing step written as value·(1 − alpha) + alpha·x: the
// product with x is off the chain from bar to bar, so a bar waits on one
// multiply and one add instead of a subtract, a multiply and an add.
//
// Bars go in pairs from an even bar: over two present bars the value moves by
// `twice`, straight from the value before the pair, which halves that chain
// again. Every kernel pairs the same bars, so they all give the same values.
struct EwmStep {
  double keep, alpha, keep2;
  explicit EwmStep(double a) : keep(1.0 - a), alpha(a), keep2(keep * keep) {}
  double operator()(double value, double x) const { return value * keep + alpha * x; }
  double twice(double value, double x1, double x2) const { return value * keep2 + (alpha * x1 * keep + alpha * x2); }

  // Steps over x[begin..end), all present, writing each bar's value to out[i];
  // gives the value after the last bar.
  double run(double value, const double* x, std::size_t begin, std::size_t end, double* out) const {
    std::size_t i = begin;
    if (i < end && i % 2 == 1) {
      out[i] = value = (*this)(value, x[i]);
      ++i;
    }
    for (; i + 1 < end; i += 2) {
      out[i] = (*this)(value, x[i]);
      out[i + 1] = value = twice(value, x[i], x[i + 1]);
    }
    if (i < end) out[i] = value = (*this)(value, x[i]);
    return value;
  }
};

// ewm_seeded fed its input a bar, or an even bar and the next, at a time, in
// order, writing each bar's value to out[i]: the very steps it takes over the
// whole series, so a kernel can smooth values as it makes them.
struct FedEwm {
  EwmStep step;
  std::size_t length;
  double* out;
  double sum = 0, value = 0;
  std::size_t count = 0;
  bool seeded = false;

  FedEwm(std::size_t length, double alpha, double* out) : step(alpha), length(length), out(out) {}
  void one(std::size_t i, double x) {
    if (missing(x)) {
      if (!seeded) sum = 0, count = 0;
      out[i] = NaN;
      return;
    }
    if (seeded) {
      out[i] = value = step(value, x);
    } else if (sum += x; ++count == length) {
      out[i] = value = sum / static_cast<double>(length);
      seeded = true;
    } else {
      out[i] = NaN;
    }
  }
  void two(std::size_t i, double x1, double x2) {
    if (!seeded || missing(x1) || missing(x2)) {
      one(i, x1);
      one(i + 1, x2);
      return;
    }
    out[i] = step(value, x1);
    out[i + 1] = value = step.twice(value, x1, x2);
  }
  // Bars [i, n) of `x`, paired from even bars on as ewm_seeded pairs them.
  void feed(const double* x, std::size_t i, std::size_t n) {
    if (i < n && i % 2 == 1) one(i, x[i]), ++i;
    for (; i + 1 < n; i += 2) two(i, x[i], x[i + 1]);
    if (i < n) one(i, x[i]);
  }
};

// Exponential smoothing with a given alpha, seeded with the simple average of
// the first `length` values. Leading missing values are skipped; a missing
// value later gives a missing output and leaves the average unchanged. `out`
// may be `x` itself.
void ewm_seeded(const Series& x, std::size_t length, double alpha, Series& out);

// Exponential moving average, alpha = 2 / (length + 1).
void ema(const Series& x, std::size_t length, Series& out);
// ewm_seeded over x missing nothing, taking up `from` (whose outputs are its
// chain's states) where the two chains meet; false when x misses a value or
// `from` cannot be taken up.
bool ewm_taken_up(const Series& x, std::size_t length, double alpha, const ChainStart& from, Series& out);
Series ema(const Series& x, std::size_t length);
// Two EMAs of one series in one pass, each with ema's arithmetic, so `out_a`
// and `out_b` hold what ema gives: each chain waits on its own multiplies,
// and two chains side by side wait half as long as one after the other.
void ema_two(const Series& x, std::size_t length_a, std::size_t length_b, Series& out_a, Series& out_b);

// Wilder's smoothing, alpha = 1 / length.
void rma(const Series& x, std::size_t length, Series& out);

// Linearly weighted moving average, the newest bar weighing `length`.
void wma(const Series& x, std::size_t length, Series& out);

// Highest and lowest value of the last `length` bars.
void rolling_max(const Series& x, std::size_t length, Series& out);
void rolling_min(const Series& x, std::size_t length, Series& out);

// Rolling standard deviation and variance with `ddof` delta degrees of freedom.
void rolling_variance(const Series& x, std::size_t length, long long ddof, Series& out);
void rolling_stdev(const Series& x, std::size_t length, long long ddof, Series& out);

// Mean absolute deviation about the window mean; `mean`, when given, gets the
// window's mean.
void rolling_mad(const Series& x, std::size_t length, Series& out, Series* mean = nullptr);

// Rolling quantile with linear interpolation between the two nearest ranks.
void rolling_quantile(const Series& x, std::size_t length, double q, Series& out);

// True range: max(high, previous close) - min(low, previous close); the first
// `drift` bars have no previous close and are missing.
void true_range(const Series& high, const Series& low, const Series& close, std::size_t drift, Series& out);

// Wilder's RSI of x: gains and losses over `drift` bars smoothed with rma.
void wilder_rsi(const Series& x, std::size_t length, std::size_t drift, double scalar, Series& out);
// The same over x that misses nothing, recording its chain states into
// `record` and taking up `from` (see ChainScope), either of them null.
void wilder_rsi_chained(const Series& x, std::size_t length, std::size_t drift, double scalar, const ChainStart* from,
                        Series* record, Series& out);

// Sliding window statistics about the window mean, from running power sums
// taken about a centre that is moved to the window mean once per window length.
struct WindowMoments {
  double n = 0;     // window length
  double mean = 0;
  double m2 = 0;    // sum of (x - mean)^2
  double m3 = 0;    // sum of (x - mean)^3 (Order 4 only)
  double m4 = 0;    // sum of (x - mean)^4 (Order 4 only)
  double sum = 0;   // plain window sum, re-summed with the centre
};
// Calls fn(i, moments) for every bar whose full window has no missing value
// and gap(i) for every other bar. Order is 2 (mean and m2) or 4.
template <int Order, typename Fn, typename Gap>
void for_each_window(const Series& x, std::size_t length, Fn&& fn, Gap&& gap);

// Calls fn(i, weighted, sum) with the window's sum weighted by position
// (1 for the oldest bar up to `length` for the newest) and its plain sum, for
// every bar whose full window has no missing value, and gap(i) for the others.
template <typename Fn, typename Gap>
void for_each_weighted_window(const Series& x, std::size_t length, Fn&& fn, Gap&& gap);

// The sliding pattern of every running window sum: gap(i) for a bar without
// `length` present values ending at it; start(i) where the window sums are
// rebuilt from the window itself (the first full window, then once every
// `length` bars); step(i) where they slide by one bar.
template <typename Gap, typename Start, typename Step>
void slide(const Series& x, std::size_t length, Gap&& gap, Start&& start, Step&& step);

// The kernel behind every rolling extreme: the highest (Highest true) or
// lowest of the last `length` values, missing where the window holds a missing
// value; `age`, when given, gets the bars since that extreme (the newest one on
// ties). Running extremes forward and backward within blocks of `length` bars
// give every window from two look-ups, in O(n) without data-dependent branches.
template <bool Highest>
void rolling_extreme(const Series& x, std::size_t length, Series& out, Series* age = nullptr);

// The highest of `high` and the lowest of `low` over the last `length` bars,
// the same kernel as rolling_extreme run on both at once: emit(i, highest,
// lowest) for each bar whose window holds both in full, gap(i) for the others.
template <typename Emit, typename Gap>
void rolling_range(const Series& high, const Series& low, std::size_t length, Emit&& emit, Gap&& gap);

// x[from] + ... + x[to - 1], summed four ways at once: sums a, b, c and d
// take every fourth value, a the ones left over, and the total is
// (a + b) + (c + d). a and b share a register, as do c and d.
inline double window_total(const double* x, std::size_t from, std::size_t to) {
  __m128d ab = _mm_setzero_pd(), cd = ab;
  std::size_t k = from;
  for (; k + 4 <= to; k += 4) {
    ab = _mm_add_pd(ab, _mm_loadu_pd(x + k));
    cd = _mm_add_pd(cd, _mm_loadu_pd(x + k + 2));
  }
  double a = _mm_cvtsd_f64(ab);
  for (; k < to; ++k) a += x[k];
  const double b = _mm_cvtsd_f64(_mm_unpackhi_pd(ab, ab)), c = _mm_cvtsd_f64(cd),
               d = _mm_cvtsd_f64(_mm_unpackhi_pd(cd, cd));
  return (a + b) + (c + d);
}

// The pairs x[2 * from] ... x[2 * to - 1] (two series side by side) summed
// pair by pair, four ways at once: each side gets exactly what window_total
// gives it.
inline __m128d pair_total(const double* x, std::size_t from, std::size_t to) {
  __m128d a = _mm_setzero_pd(), b = a, c = a, d = a;
  std::size_t k = from;
  for (; k + 4 <= to; k += 4) {
    a = _mm_add_pd(a, _mm_loadu_pd(x + 2 * k));
    b = _mm_add_pd(b, _mm_loadu_pd(x + 2 * k + 2));
    c = _mm_add_pd(c, _mm_loadu_pd(x + 2 * k + 4));
    d = _mm_add_pd(d, _mm_loadu_pd(x + 2 * k + 6));
  }
  for (; k < to; ++k) a = _mm_add_pd(a, _mm_loadu_pd(x + 2 * k));
  return _mm_add_pd(_mm_add_pd(a, b), _mm_add_pd(c, d));
}

// One Wilder/EMA state as ewm_seeded keeps it, for kernels that smooth a value
// they work out on the fly.
struct SeededEwm {
  std::size_t length;
  double alpha;
  bool seeded = false;
  double value = 0, seed_sum = 0;
  std::size_t seed_count = 0;

  // The smoothed value after x, missing while seeding or when x is missing.
  double feed(double x) {
    if (missing(x)) {
      if (!seeded) seed_sum = 0, seed_count = 0;
      return NaN;
    }
    if (!seeded) {
      seed_sum += x;
      if (++seed_count < length) return NaN;
      value = seed_sum / static_cast<double>(length);
      seeded = true;
      return value;
    }
    value += alpha * (x - value);
    return value;
  }
};

}  // namespace kestrelvane::ind

#include "strategy/indicators/series_impl.h"
