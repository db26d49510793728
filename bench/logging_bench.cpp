#include <benchmark/benchmark.h>

#include "Utils/logging.h"

namespace {

// A record below the root level must cost next to nothing: it sits on the tick path.
void BM_LogBelowLevel(benchmark::State& state) {
  kestrelvane::set_root_level(kestrelvane::LogLevel::Info);
  auto log = kestrelvane::get_logger("bench.tick");
  double price = 22500.5;
  for (auto _ : state) {
    log.debug("price {} qty {}", price, 75);
    benchmark::DoNotOptimize(price);
  }
}
BENCHMARK(BM_LogBelowLevel);

}  // namespace
