// Template part of series.h.
#pragma once

#include <cmath>

namespace kestrelvane::ind {

// Walks rolling windows bar by bar in ascending order, passing each bar either to a result
// callback or, where its window is not full of present values, to gap. The weighted sums and
// moments both run on slide, which calls start to build the sums afresh and step to update them by
// one bar. A rebuild every `length` bars keeps rounding error from piling up beyond one block.
// Highs and lows cannot be updated by subtraction, so rolling_range joins extremes precomputed per
// block instead.
template <typename Gap, typename Start, typename Step>
void slide(const Series& x, std::size_t length, Gap&& gap, Start&& start, Step&& step) {
  const std::size_t n = x.size();
  const double* v = x.data();
  if (length == 0) {
    for (std::size_t i = 0; i < n; ++i) gap(i);
    return;
  }
  std::size_t run = 0;  // present values ending at i
  std::size_t i = 0;
  while (i < n) {
    // A missing value short-circuits the count, so run grows on present values only. After a full
    // block run is still at least `length`, so the next present bar goes straight to start.
    if (missing(v[i]) || ++run < length) {
      if (missing(v[i])) run = 0;
      gap(i++);
      continue;
    }
    // With length 3 and eight present values, bars 0 and 1 are gaps, 2 and 5 rebuild, and 3, 4, 6
    // and 7 step.
    start(i++);
    // The block between two rebuilds: no counters, only the missing test.
    const std::size_t end = i + length - 1 < n ? i + length - 1 : n;
    // Stopping at a missing value leaves it to the outer loop, which resets run. Every step
    // therefore follows a full window ending at i - 1, so v[i - length] is present.
    for (; i < end && !missing(v[i]); ++i) step(i);
  }
}

template <typename Fn, typename Gap>
void for_each_weighted_window(const Series& x, std::size_t length, Fn&& fn, Gap&& gap) {
  const double L = static_cast<double>(length);
  const double* v = x.data();
  double weighted = 0, sum = 0;
  slide(
      x, length, gap,
      [&](std::size_t i) KESTREL_STEP {
        weighted = sum = 0;
        double w = 1;
        // Weights run from 1 on the oldest bar to `length` on the newest.
        for (std::size_t k = i + 1 - length; k <= i; ++k, ++w) {
          weighted += w * v[k];
          sum += v[k];
        }
        fn(i, weighted, sum);
      },
      [&](std::size_t i) KESTREL_STEP {
        // Subtracting the old sum lowers every weight by one and drops the oldest value, so this
        // must precede the update of sum. For 1, 2, 3 then 4 at length 3: 14 + 12 - 6 = 20, which
        // is 2 + 2 * 3 + 3 * 4.
        weighted += L * v[i] - sum;
        sum += v[i] - v[i - length];
        fn(i, weighted, sum);
      });
}

template <int Order, typename Fn, typename Gap>
void for_each_window(const Series& x, std::size_t length, Fn&& fn, Gap&& gap) {
  static_assert(Order == 2 || Order == 4);
  if (length == 0 || length > x.size()) {
    for (std::size_t i = 0; i < x.size(); ++i) gap(i);
    return;
  }
  const double* v = x.data();
  const double L = static_cast<double>(length), inv_L = 1.0 / L;
  // s1 to s4 are sums of powers of (x - c); c stays fixed between rebuilds, and working near it
  // limits cancellation when values are large against their spread.
  double c = 0, sum = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  auto emit = [&](std::size_t i) KESTREL_STEP {
    // The mean's drift from c since the rebuild. For 1, 3 then 5 at length 2, c = 2, s1 = 4 and s2
    // = 10, giving mu = 2, mean 4 and m2 = 10 - 8 = 2.
    const double mu = s1 * inv_L;
    WindowMoments w;
    w.n = L;
    w.sum = sum;
    w.mean = c + mu;
    w.m2 = s2 - s1 * mu;
    // A flat window must read as exactly flat, not as rounding noise.
    if (w.m2 <= 1e-12 * s2 || w.m2 < 0) w.m2 = 0;
    if constexpr (Order == 4) {
      // Binomial expansion about the true mean, with s1 replaced by L * mu. These are sums, not
      // yet divided by the count.
      w.m3 = s3 - 3 * mu * s2 + 2 * L * mu * mu * mu;
      w.m4 = s4 - 4 * mu * s3 + 6 * mu * mu * s2 - 3 * L * mu * mu * mu * mu;
      if (w.m2 == 0) w.m3 = w.m4 = 0;
    }
    fn(i, w);
  };
  slide(
      x, length, gap,
      [&](std::size_t i) KESTREL_STEP {
        sum = window_total(v, i + 1 - length, i + 1);
        c = sum * inv_L;
        s1 = s2 = s3 = s4 = 0;
        for (std::size_t k = i + 1 - length; k <= i; ++k) {
          const double d = v[k] - c, d2 = d * d;
          // Near zero here, but kept so that emit corrects for the rounding in c.
          s1 += d;
          s2 += d2;
          if constexpr (Order == 4) {
            s3 += d2 * d;
            s4 += d2 * d2;
          }
        }
        emit(i);
      },
      [&](std::size_t i) KESTREL_STEP {
        const double in = v[i], out = v[i - length];
        const double din = in - c, dout = out - c;
        const double din2 = din * din, dout2 = dout * dout;
        sum += in - out;
        s1 += din - dout;
        s2 += din2 - dout2;
        if constexpr (Order == 4) {
          s3 += din2 * din - dout2 * dout;
          s4 += din2 * din2 - dout2 * dout2;
        }
        emit(i);
      });
}

template <typename Emit, typename Gap>
void rolling_range(const Series& high, const Series& low, std::size_t length, Emit&& emit, Gap&& gap) {
  const std::size_t n = high.size();
  // A zero length would also keep the block loops below from ever advancing.
  if (length == 0 || length > n) {
    for (std::size_t i = 0; i < n; ++i) gap(i);
    return;
  }
  // Data missing only a leading run (as a series derived from another one is)
  // needs no count of present values: its blocks start after that run.
  const std::optional<std::size_t> complete = complete_from({&high, &low});
  const std::size_t first = complete ? *complete : 0;
  Scratch scratch;
  // From each bar to the end of its block of `length` bars.
  double* top = scratch.series(n).data();
  double* bottom = scratch.series(n).data();
  const double *h = high.data(), *l = low.data();
  for (std::size_t start = first; start < n; start += length) {
    const std::size_t end = start + length < n ? start + length : n;
    double hi = h[end - 1], lo = l[end - 1];
    top[end - 1] = hi;
    bottom[end - 1] = lo;
    // Testing before the decrement visits end - 2 down to start without wrapping below zero.
    for (std::size_t i = end - 1; i-- > start;) {
      hi = h[i] > hi ? h[i] : hi;
      lo = l[i] < lo ? l[i] : lo;
      top[i] = hi;
      bottom[i] = lo;
    }
  }
  // Forward through each block, from its start up to the bar, joined with the
  // tail of the window that lies in the block before.
  if (complete) {
    for (std::size_t i = 0; i < first; ++i) gap(i);
    for (std::size_t start = first; start < n; start += length) {
      const std::size_t end = start + length < n ? start + length : n;
      double hi = h[start], lo = l[start];
      for (std::size_t i = start; i < end; ++i) {
        hi = hi > h[i] ? hi : h[i];
        lo = lo < l[i] ? lo : l[i];
        if (i + 1 < first + length) {  // only in the first block
          gap(i);
          continue;
        }
        // At length 3 with blocks from bar 0, bar 4 has from = 2: top[2] covers bar 2 and hi
        // covers bars 3 and 4.
        const std::size_t from = i + 1 - length;
        emit(i, top[from] > hi ? top[from] : hi, bottom[from] < lo ? bottom[from] : lo);
      }
    }
    return;
  }
  std::size_t run = 0;
  // Blocks must start where the backward pass put them, here at bar 0. Missing values can distort
  // the extremes, but run turns every window that holds one into a gap.
  for (std::size_t start = 0; start < n; start += length) {
    const std::size_t end = start + length < n ? start + length : n;
    double hi = h[start], lo = l[start];
    for (std::size_t i = start; i < end; ++i) {
      hi = hi > h[i] ? hi : h[i];
      lo = lo < l[i] ? lo : l[i];
      run = (missing(h[i]) || missing(l[i])) ? 0 : run + 1;
      if (run < length) {
        gap(i);
        continue;
      }
      const std::size_t from = i + 1 - length;
      emit(i, top[from] > hi ? top[from] : hi, bottom[from] < lo ? bottom[from] : lo);
    }
  }
}

}  // namespace kestrelvane::ind
