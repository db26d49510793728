// Indicator kernels at 2,000 and 100,000 bars, against plain single-pass loops
// written the way a compact C library writes them (running sums, no missing
// values, no re-summing), and the engine path around them.
//
// The counting operator new (alloc_counter.cpp) reports the allocations per call once the first
// call has grown the buffers (allocs_per_call).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_engine.h"
#include "strategy/standard_indicator_resolver.h"


namespace {

using namespace kestrelvane;
using Series = std::vector<double>;

// One-minute bars of a noisy random walk, 375 to a session.
const CandleFrame& bench_frame(std::size_t bars) {
  // Frames are built once per size and kept for the life of the process. References into a
  // std::map stay valid when other sizes are added, so callers may hold the returned frame.
  static std::map<std::size_t, CandleFrame> frames;
  auto it = frames.find(bars);
  if (it != frames.end()) return it->second;
  CandleFrame f;
  // The fixed seed gives every run the same bars. Shifting right by 11 leaves 53 bits, which the
  // division by 2 to the 53rd turns into a double from 0 up to but not including 1.
  unsigned long long seed = 42;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  double close = 22500;
  Instant t = Instant(std::chrono::seconds(1773027900));  // 2026-03-09 09:15 IST
  for (std::size_t i = 0; i < bars; ++i) {
    if (i > 0 && i % 375 == 0) t += std::chrono::hours(18) + std::chrono::minutes(45);
    // The open lies within 2 points of the previous close and the close within 10 of the open.
    // High and low are pushed outwards from those two, so low <= open, close <= high holds for
    // each bar.
    double open = close + (rnd() - 0.5) * 4;
    close = open + (rnd() - 0.5) * 20;
    double high = std::max(open, close) + rnd() * 8, low = std::min(open, close) - rnd() * 8;
    f.push_back(Candle{t, open, high, low, close, std::floor(1000 + rnd() * 5000), std::nullopt});
    t += std::chrono::minutes(1);
  }
  return frames.emplace(bars, std::move(f)).first->second;
}

// An empty Json as the overrides leaves the indicator's defaults, which then go through the text
// conversion, so kernels and references are compared on the same parameters.
Json default_params(const std::string& name) {
  return _convert_text_params(name, _merge_indicator_params(name, Json()));
}

// The library call a computation makes, with its buffers reused from call to call.
void BM_Kernel(benchmark::State& state, std::string name) {
  const CandleFrame& frame = bench_frame(static_cast<std::size_t>(state.range(0)));
  const ind::IndicatorInputs in = frame_inputs(frame);
  const Json params = default_params(name);
  const ind::IndicatorFn fn = ind::find_indicator(name);
  // The call before the loop sizes these buffers. The allocation count is read after it, so
  // allocs_per_call shows the steady state and not the first growth.
  ind::Outputs out;
  ind::call_indicator(fn, in, params, out);
  if (out.size() == 0) state.SkipWithError("no output");
  const long long before = kestrelvane::bench::allocations();
  for (auto _ : state) {
    ind::call_indicator(fn, in, params, out);
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(kestrelvane::bench::allocations() - before) / static_cast<double>(state.iterations());
}

// ---- Plain single-pass loops -------------------------------------------------

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Needs 1 <= L <= n. The sum holds L - 1 values on entering each step, gains the new one, and
// drops the oldest after the output. With L = 3 and 1, 2, 3, 4 it reaches 6 and writes 2, falls to
// 5, then reaches 9 and writes 3.
void sma_ref(const double* x, std::size_t n, std::size_t L, double* out) {
  double sum = 0;
  for (std::size_t i = 0; i + 1 < L; ++i) {
    sum += x[i];
    out[i] = NaN;
  }
  for (std::size_t i = L - 1; i < n; ++i) {
    sum += x[i];
    out[i] = sum / static_cast<double>(L);
    sum -= x[i + 1 - L];
  }
}

// Needs 1 <= L <= n. The average starts from the plain mean of the first L values, written at
// index L - 1. With L = 3, k is 0.5: 1, 2, 3 give 2, and a following 4 moves it to 2 + 0.5 * 2 =
// 3.
void ema_ref(const double* x, std::size_t n, std::size_t L, double* out) {
  const double k = 2.0 / (static_cast<double>(L) + 1.0);
  double value = 0;
  for (std::size_t i = 0; i < L; ++i) {
    value += x[i];
    out[i] = NaN;
  }
  value /= static_cast<double>(L);
  out[L - 1] = value;
  for (std::size_t i = L; i < n; ++i) {
    value += k * (x[i] - value);
    out[i] = value;
  }
}

// Needs n > L, since L price changes take L + 1 prices; the first value therefore stands at index
// L. 100 * gain / (gain + loss) is the usual 100 - 100 / (1 + gain / loss) without the inner
// division by loss.
void rsi_ref(const double* x, std::size_t n, std::size_t L, double* out) {
  const double a = 1.0 / static_cast<double>(L);
  double gain = 0, loss = 0;
  out[0] = NaN;
  for (std::size_t i = 1; i <= L; ++i) {
    const double d = x[i] - x[i - 1];
    gain += d > 0 ? d : 0;
    loss += d < 0 ? -d : 0;
    out[i] = NaN;
  }
  gain *= a;
  loss *= a;
  out[L] = 100.0 * gain / (gain + loss);
  for (std::size_t i = L + 1; i < n; ++i) {
    const double d = x[i] - x[i - 1];
    // The same as (gain * (L - 1) + rise) / L. With L = 14, an average gain of 2 and a rise of 16
    // give 2 + 14 / 14 = 3. A fall feeds a zero here, so the average still decays.
    gain += a * ((d > 0 ? d : 0) - gain);
    loss += a * ((d < 0 ? -d : 0) - loss);
    out[i] = 100.0 * gain / (gain + loss);
  }
}

// Needs n > L, because bar 0 has no previous close and the first average covers bars 1 to L. Later
// bars are smoothed with weight 1 / L.
void atr_ref(const double* h, const double* l, const double* c, std::size_t n, std::size_t L, double* out) {
  const double a = 1.0 / static_cast<double>(L);
  // Stretching the bar to include the previous close gives the largest of the three usual ranges
  // in one subtraction. High 105, low 102 and previous close 100 give 105 - 100 = 5.
  auto tr = [&](std::size_t i) { return std::max(h[i], c[i - 1]) - std::min(l[i], c[i - 1]); };
  double atr = 0;
  out[0] = NaN;
  for (std::size_t i = 1; i <= L; ++i) {
    atr += tr(i);
    out[i] = NaN;
  }
  atr *= a;
  out[L] = atr;
  for (std::size_t i = L + 1; i < n; ++i) {
    atr += a * (tr(i) - atr);
    out[i] = atr;
  }
}

// Mean and variance come from running sums of x and x squared. For a window of 1 and 3 the sums
// are 4 and 10, so the mean is 2, the variance 5 - 4 = 1, and a width of 2 puts the bands at 4 and
// 0. The last price, 3, then has pct 0.75.
void bbands_ref(const double* x, std::size_t n, std::size_t L, double width, double* mid, double* up, double* lo,
                double* bw, double* pct) {
  double s = 0, s2 = 0;
  const double inv = 1.0 / static_cast<double>(L);
  for (std::size_t i = 0; i + 1 < L; ++i) {
    s += x[i];
    s2 += x[i] * x[i];
    mid[i] = up[i] = lo[i] = bw[i] = pct[i] = NaN;
  }
  for (std::size_t i = L - 1; i < n; ++i) {
    s += x[i];
    s2 += x[i] * x[i];
    const double m = s * inv, var = s2 * inv - m * m;
    // Rounding in the running sums can leave the variance of a nearly flat window slightly below
    // zero, where sqrt would return NaN.
    const double sd = var > 0 ? std::sqrt(var) : 0;
    mid[i] = m;
    up[i] = m + width * sd;
    lo[i] = m - width * sd;
    bw[i] = (up[i] - lo[i]) / m;
    pct[i] = (x[i] - lo[i]) / (up[i] - lo[i]);
    const double old = x[i + 1 - L];
    s -= old;
    s2 -= old * old;
  }
}

// Highest/lowest tracked by index and rescanned only when it leaves the window,
// %K smoothed and %D taken by running sums over small rings.
void stoch_ref(const double* h, const double* l, const double* c, std::size_t n, std::size_t K, std::size_t S,
               std::size_t D, double* k_out, double* d_out) {
  std::size_t hi_idx = 0, lo_idx = 0;
  double hi = -INFINITY, lo = INFINITY;
  // The rings are indexed modulo S and D, so neither may exceed 64 or be zero.
  double fast_ring[64] = {}, slow_ring[64] = {};
  double fast_sum = 0, slow_sum = 0;
  std::size_t fast_count = 0, slow_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    k_out[i] = d_out[i] = NaN;
    // First bar of the window: with K = 14 and i = 20 it is 7. Until K bars exist the window
    // starts at bar 0.
    const std::size_t first = i + 1 >= K ? i + 1 - K : 0;
    // A rescan is needed only when the tracked high has dropped out of the window. Ties go to the
    // newer bar through >=, which keeps the index inside the window longest and makes rescans
    // rarer.
    if (hi_idx < first || i == 0) {
      hi = h[first], hi_idx = first;
      for (std::size_t j = first + 1; j <= i; ++j)
        if (h[j] >= hi) hi = h[j], hi_idx = j;
    } else if (h[i] >= hi) {
      hi = h[i], hi_idx = i;
    }
    if (lo_idx < first || i == 0) {
      lo = l[first], lo_idx = first;
      for (std::size_t j = first + 1; j <= i; ++j)
        if (l[j] <= lo) lo = l[j], lo_idx = j;
    } else if (l[i] <= lo) {
      lo = l[i], lo_idx = i;
    }
    // With K = 14, S = 3 and D = 3 the first raw value comes at index 13, the first %K at 15 and
    // the first %D at 17. Earlier entries keep the NaN written at the top of the loop.
    if (i + 1 < K) continue;
    // A window whose high equals its low has no range to divide by and counts as 0.
    const double fast = hi > lo ? 100.0 * (c[i] - lo) / (hi - lo) : 0.0;
    // The slot about to be overwritten holds the value from S steps ago, so it must be subtracted
    // before the store. Slots start at zero, so the same line also serves while the ring fills.
    fast_sum += fast - fast_ring[fast_count % S];
    fast_ring[fast_count++ % S] = fast;
    if (fast_count < S) continue;
    const double slow = fast_sum / static_cast<double>(S);
    k_out[i] = slow;
    slow_sum += slow - slow_ring[slow_count % D];
    slow_ring[slow_count++ % D] = slow;
    if (slow_count >= D) d_out[i] = slow_sum / static_cast<double>(D);
  }
}

// Needs 1 <= L <= 256, the ring size. Each bar's money flow goes to the positive or the negative
// side by comparing its typical price with the previous one; an unchanged price adds to neither.
void mfi_ref(const double* h, const double* l, const double* c, const double* v, std::size_t n, std::size_t L,
             double* out) {
  double pos_ring[256] = {}, neg_ring[256] = {};
  double pos = 0, neg = 0;
  double prev = (h[0] + l[0] + c[0]) / 3.0;
  out[0] = NaN;
  for (std::size_t i = 1; i < n; ++i) {
    const double tp = (h[i] + l[i] + c[i]) / 3.0, flow = tp * v[i];
    // Bar i reuses the slot of bar i - L, so taking the old contents out of the sums before
    // storing the new flow keeps exactly the last L flows. The first output is at index L.
    const std::size_t slot = i % L;
    pos -= pos_ring[slot];
    neg -= neg_ring[slot];
    pos_ring[slot] = tp > prev ? flow : 0.0;
    neg_ring[slot] = tp < prev ? flow : 0.0;
    pos += pos_ring[slot];
    neg += neg_ring[slot];
    prev = tp;
    out[i] = i < L ? NaN : 100.0 * pos / (pos + neg);
  }
}

// Needs L <= n, as the first loop fills L entries without looking at n.
void mom_ref(const double* x, std::size_t n, std::size_t L, double* out) {
  for (std::size_t i = 0; i < L; ++i) out[i] = NaN;
  for (std::size_t i = L; i < n; ++i) out[i] = x[i] - x[i - L];
}

// Bar 0 has no previous close and stays NaN.
void true_range_ref(const double* h, const double* l, const double* c, std::size_t n, double* out) {
  out[0] = NaN;
  for (std::size_t i = 1; i < n; ++i) out[i] = std::max(h[i], c[i - 1]) - std::min(l[i], c[i - 1]);
}

// The total starts from the first bar's volume and not from zero. Closes 10, 11, 11, 9 with
// volumes 5, 3, 2, 4 give 5, 8, 8, 4: an equal close leaves it unchanged.
void obv_ref(const double* c, const double* v, std::size_t n, double* out) {
  double total = v[0];
  out[0] = total;
  for (std::size_t i = 1; i < n; ++i) {
    if (c[i] > c[i - 1]) total += v[i];
    else if (c[i] < c[i - 1]) total -= v[i];
    out[i] = total;
  }
}

// Efficiency ratio over running sums of the bar-to-bar moves, squared
// smoothing constant between the fast and slow EMA constants.
void kama_ref(const double* x, std::size_t n, std::size_t L, std::size_t fast, std::size_t slow, double* out) {
  // With fast 2 and slow 30 these are 2/3 and 2/31. A ratio of 1 then gives a squared constant of
  // 4/9, and a ratio of 0 about 0.004, so the average nearly stands still in a directionless
  // market.
  const double f = 2.0 / (static_cast<double>(fast) + 1.0), s = 2.0 / (static_cast<double>(slow) + 1.0);
  double noise = 0;
  for (std::size_t i = 0; i + 1 < L; ++i) out[i] = NaN;
  for (std::size_t i = 1; i < L; ++i) noise += std::fabs(x[i] - x[i - 1]);
  double value = x[L - 1];
  out[L - 1] = value;
  for (std::size_t i = L; i < n; ++i) {
    noise += std::fabs(x[i] - x[i - 1]);
    // The seed loop summed L - 1 moves, so at i = L the new move completes the window and nothing
    // leaves. From i = L + 1 on, the oldest move is dropped.
    if (i > L) noise -= std::fabs(x[i - L] - x[i - L - 1]);
    // The net move cannot exceed the sum of the single moves, so apart from rounding the ratio
    // lies between 0 and 1. A window without movement counts as 0.
    const double er = noise > 0 ? std::fabs(x[i] - x[i - L]) / noise : 0.0;
    double sc = er * (f - s) + s;
    sc *= sc;
    value += sc * (x[i] - value);
    out[i] = value;
  }
}

// Buying pressure and true range summed over three windows at once, each
// running sum kept by adding the new bar and dropping the one that left.
void uo_ref(const double* h, const double* l, const double* c, std::size_t n, std::size_t fast, std::size_t medium,
            std::size_t slow, double* out) {
  const double wf = 4, wm = 2, ws = 1;
  auto bp = [&](std::size_t i) { return c[i] - std::min(l[i], c[i - 1]); };
  auto tr = [&](std::size_t i) { return std::max(h[i], c[i - 1]) - std::min(l[i], c[i - 1]); };
  double bf = 0, tf = 0, bm = 0, tm = 0, bs = 0, ts = 0;
  out[0] = NaN;
  // Both helpers read the previous close, so the bars start at 1. Testing i > fast and not i >=
  // fast keeps the dropped bar from being bar 0: with fast = 7 the first to leave is bar 1, at i =
  // 8.
  for (std::size_t i = 1; i < n; ++i) {
    const double b = bp(i), t = tr(i);
    bf += b, tf += t, bm += b, tm += t, bs += b, ts += t;
    if (i > fast) bf -= bp(i - fast), tf -= tr(i - fast);
    if (i > medium) bm -= bp(i - medium), tm -= tr(i - medium);
    if (i > slow) bs -= bp(i - slow), ts -= tr(i - slow);
    // Only the slow length is checked before output, so it must be the longest of the three. With
    // 7, 14 and 28 the first value is at index 28, and the weights 4, 2 and 1 are divided by their
    // sum of 7.
    out[i] = i < slow ? NaN : 100.0 * (wf * bf / tf + wm * bm / tm + ws * bs / ts) / (wf + wm + ws);
  }
}

void BM_Reference(benchmark::State& state, std::string name) {
  const CandleFrame& f = bench_frame(static_cast<std::size_t>(state.range(0)));
  const std::size_t n = f.size();
  const double *h = f.high.data(), *l = f.low.data(), *c = f.close.data(), *v = f.volume.data();
  // Five buffers because the Bollinger loop writes five series; the others use the first one or
  // two.
  std::vector<Series> out(5, Series(n));
  auto run = [&] {
    if (name == "sma") sma_ref(c, n, 20, out[0].data());
    if (name == "ema") ema_ref(c, n, 20, out[0].data());
    if (name == "rsi") rsi_ref(c, n, 14, out[0].data());
    if (name == "atr") atr_ref(h, l, c, n, 14, out[0].data());
    if (name == "bbands")
      bbands_ref(c, n, 20, 2.0, out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data());
    if (name == "stoch") stoch_ref(h, l, c, n, 14, 3, 3, out[0].data(), out[1].data());
    if (name == "mfi") mfi_ref(h, l, c, v, n, 14, out[0].data());
    if (name == "mom") mom_ref(c, n, 10, out[0].data());
    if (name == "true_range") true_range_ref(h, l, c, n, out[0].data());
    if (name == "obv") obv_ref(c, v, n, out[0].data());
    if (name == "kama") kama_ref(c, n, 10, 2, 30, out[0].data());
    if (name == "uo") uo_ref(h, l, c, n, 7, 14, 28, out[0].data());
  };
  // The loop must compute what the kernel computes.
  run();
  ind::Outputs kernel;
  ind::call_indicator(ind::find_indicator(name), frame_inputs(f), default_params(name), kernel);
  // Only the last bar is compared, series by series, so each loop must write its series in the
  // kernel's output order.
  for (std::size_t k = 0; k < kernel.size() && k < 5; ++k) {
    const double a = out[k][n - 1], b = kernel[k][n - 1];
    // The tolerance is relative, with a floor for small values: about 0.0225 at 22500, and 1e-6 at
    // 1 or below. Writing it as a negated <= also rejects NaN on either side.
    if (!(std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)))) state.SkipWithError("reference disagrees");
  }
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
  }
}

// The engine's path for one computation: merge, convert, check, compute, normalise.
void BM_Engine(benchmark::State& state, std::string name) {
  const CandleFrame& frame = bench_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    IndicatorOutputs out = _compute_indicator_normalised(frame, name, Json::object());
    if (out.empty()) state.SkipWithError("no output");
    benchmark::DoNotOptimize(out);
  }
}

// The initialiser exists for its side effect: it registers the benchmarks before main runs. The
// value true only gives the constant something to hold.
const bool registered = [] {
  for (const auto& name : ind::offered_indicators()) {
    benchmark::RegisterBenchmark(("BM_Kernel/" + name).c_str(), BM_Kernel, name)
        ->Arg(2000)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond);
  }
  // Each name must match a branch in BM_Reference as well as a kernel, because the check there
  // looks the kernel up by the same name.
  for (const char* name : {"sma", "ema", "rsi", "atr", "bbands", "stoch", "mfi", "mom", "true_range", "obv", "kama", "uo"}) {
    benchmark::RegisterBenchmark((std::string("BM_Reference/") + name).c_str(), BM_Reference, std::string(name))
        ->Arg(2000)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const auto& [name, library] : INDICATOR_MAP) {
    benchmark::RegisterBenchmark(("BM_Engine/" + std::string(name)).c_str(), BM_Engine, std::string(name))
        ->Arg(2000)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// What one evaluation does for every offered indicator: merge, key, compute,
// pick the default output and store both cache entries.
void BM_AllIndicatorsOneEvaluation(benchmark::State& state) {
  const CandleFrame& frame = bench_frame(2000);
  auto resolver = standard_indicator_resolver();
  for (auto _ : state) {
    // A new cache in each iteration makes every store a first insertion, while the resolver is
    // built once outside the timing.
    IndicatorCache cache;
    for (const auto& [name, library] : INDICATOR_MAP) {
      // Entries whose library name has no kernel are passed over, so they neither count nor end
      // the run with an error.
      if (!ind::find_indicator(library)) continue;
      const Json merged = resolver->merged_parameters(name, Json());
      const IndicatorOutputs& out =
          cache.put_base(indicator_base_key(name, merged), resolver->compute(frame, name, merged));
      const Series* s = resolver->pick_default(out, name);
      if (!s) state.SkipWithError("no output");
      cache.put_side(indicator_side_key(name, merged, Json(0), Json()), *s);
    }
  }
}
BENCHMARK(BM_AllIndicatorsOneEvaluation)->Unit(benchmark::kMicrosecond);

// Two EMAs of the close over a replay's window: one after the other, and in
// one pass (the same values).
void BM_TwoEmas(benchmark::State& state, bool together) {
  const Series& close = bench_frame(static_cast<std::size_t>(state.range(0))).close;
  // Both buffers outlive the iterations, so after the first pass the two variants are compared on
  // their computation and not on growing their outputs.
  Series a, b;
  for (auto _ : state) {
    if (together) {
      ind::ema_two(close, 9, 21, a, b);
    } else {
      ind::ema(close, 9, a);
      ind::ema(close, 21, b);
    }
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK_CAPTURE(BM_TwoEmas, apart, false)->Arg(500)->Arg(2000);
BENCHMARK_CAPTURE(BM_TwoEmas, together, true)->Arg(500)->Arg(2000);

}  // namespace
