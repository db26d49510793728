// Building blocks shared by the indicator computations: contiguous double
// arrays where NaN marks a missing value. A rolling window that holds a missing
// value gives a missing result; every helper is O(n) in the series length
// (window sums are rebuilt from scratch once per window length, which bounds
// the rounding drift of the running sums).
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace kestrelvane::ind {

using Series = std::vector<double>;

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline bool missing(double x) { return x != x; }

// A series of n missing values.
inline Series blank(std::size_t n) { return Series(n, NaN); }

// a / b, missing when b is zero or either side is missing.
inline double safe_div(double a, double b) { return (b == 0.0 || missing(a) || missing(b)) ? NaN : a / b; }

// Moves values n bars later (n < 0: earlier); vacated bars are missing.
Series shifted(const Series& x, long long n);

// x[i] - x[i - drift].
Series diff(const Series& x, std::size_t drift);

// Sum of the last `length` values.
Series rolling_sum(const Series& x, std::size_t length);

// Simple moving average.
Series sma(const Series& x, std::size_t length);

// Exponential moving average, alpha = 2 / (length + 1), seeded with the simple
// average of the first `length` values. Leading missing values are skipped; a
// missing value later gives a missing output and leaves the average unchanged.
Series ema(const Series& x, std::size_t length);

// Wilder's smoothing (alpha = 1 / length), seeded like ema.
Series rma(const Series& x, std::size_t length);

// Exponential smoothing with a given alpha, seeded like ema.
Series ewm_seeded(const Series& x, std::size_t length, double alpha);

// Linearly weighted moving average, the newest bar weighing `length`.
Series wma(const Series& x, std::size_t length);

// Highest and lowest value of the last `length` bars (monotonic queue).
Series rolling_max(const Series& x, std::size_t length);
Series rolling_min(const Series& x, std::size_t length);

// Sliding window statistics about the window mean, from running power sums
// taken about a centre that is moved to the window mean once per window length.
struct WindowMoments {
  double n = 0;     // window length
  double mean = 0;
  double m2 = 0;    // sum of (x - mean)^2
  double m3 = 0;    // sum of (x - mean)^3
  double m4 = 0;    // sum of (x - mean)^4
};
// Calls fn(i, moments) for every bar whose full window has no missing value.
template <typename Fn>
void for_each_window(const Series& x, std::size_t length, Fn&& fn);

// Rolling standard deviation and variance with `ddof` delta degrees of freedom.
Series rolling_variance(const Series& x, std::size_t length, long long ddof);
Series rolling_stdev(const Series& x, std::size_t length, long long ddof);

// Mean absolute deviation about the window mean.
Series rolling_mad(const Series& x, std::size_t length);

// Rolling quantile with linear interpolation between the two nearest ranks.
Series rolling_quantile(const Series& x, std::size_t length, double q);

// True range: max(high, previous close) - min(low, previous close); the first
// `drift` bars have no previous close and are missing.
Series true_range(const Series& high, const Series& low, const Series& close, std::size_t drift);

// Wilder's RSI of x: gains and losses over `drift` bars smoothed with rma.
Series wilder_rsi(const Series& x, std::size_t length, std::size_t drift, double scalar);

}  // namespace kestrelvane::ind

#include "strategy/indicators/series_impl.h"
