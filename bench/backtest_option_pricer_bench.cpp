/*
 * Times the option pricing formula, two ways of rounding to two decimals, and the making of whole
 * synthetic option bars. The inputs move at each pass, so no loop prices or rounds one constant
 * value.
 */
#include <benchmark/benchmark.h>

#include <chrono>

#include "Utils/number_format.h"
#include "backtest/backtest_option_pricer.h"

namespace {

using namespace kestrelvane;

void BM_BlackScholesPrice(benchmark::State& state) {
  double spot = 22480.0;
  for (auto _ : state) {
    spot += 0.05;
    // Keeps the spot near the 22500 strike however many passes are run.
    if (spot > 22540.0) spot = 22480.0;
    benchmark::DoNotOptimize(black_scholes_price(spot, 22500.0, 0.0071, RISK_FREE_RATE, 0.142, "CE"));
  }
}
BENCHMARK(BM_BlackScholesPrice);

void BM_RoundHalfEven(benchmark::State& state) {
  double x = 123.456789;
  for (auto _ : state) {
    x += 0.0137;
    benchmark::DoNotOptimize(round_half_even(x, 2));
  }
}
BENCHMARK(BM_RoundHalfEven);

void BM_RoundHalfEvenViaText(benchmark::State& state) {
  double x = 123.456789;
  for (auto _ : state) {
    x += 0.0137;
    benchmark::DoNotOptimize(detail::round_half_even_via_text(x, 2));
  }
}
BENCHMARK(BM_RoundHalfEvenViaText);

// One synthetic option bar per 5-minute spot bar across a trading week
// (the expiry and the sessions after each date are worked out once per date).
void BM_ResolveBarSynthetic(benchmark::State& state) {
  OptionPricer pricer("NIFTY", "weekly", RISK_FREE_RATE, nullptr, false);
  const DateTime monday = DateTime::naive(2025, 1, 6, 9, 15);
  int bar = 0;
  for (auto _ : state) {
    // 75 five-minute bars make a day, 09:15 to 15:25, and five days make the cycle. Bar 80 is
    // Tuesday 09:40; bar 375 is Monday 09:15 again.
    const DateTime t = monday + std::chrono::minutes(5 * (bar % 75)) + std::chrono::hours(24 * ((bar / 75) % 5));
    const double s = 22500.0 + (bar % 40) - 20;
    benchmark::DoNotOptimize(pricer.resolve_bar(t, s, s + 12, s - 9, s + 3, bar % 2 ? "CE" : "PE", std::nullopt, 5,
                                                22500));
    ++bar;
  }
}
BENCHMARK(BM_ResolveBarSynthetic);

}  // namespace
