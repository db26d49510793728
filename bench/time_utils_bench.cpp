#include <benchmark/benchmark.h>

#include "Utils/time_utils.h"

namespace {

// "now" in Indian time sits on the tick path (market checks, stamps).
void BM_IstNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrelvane::ist_now());
}
BENCHMARK(BM_IstNow);

void BM_FmtDisplay(benchmark::State& state) {
  const kestrelvane::DateTime t = kestrelvane::ist_now();
  for (auto _ : state) benchmark::DoNotOptimize(kestrelvane::fmt_display(t));
}
BENCHMARK(BM_FmtDisplay);

}  // namespace
