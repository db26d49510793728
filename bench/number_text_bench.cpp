#include <benchmark/benchmark.h>

#include <string>

#include "Utils/number_format.h"
#include "Utils/value.h"

namespace {

// Feed prices arrive as text on the tick path: one reading each.
void BM_ParseDecimalPrices(benchmark::State& state) {
  const char* texts[] = {"22512.35", "104.5", "0.05", "-1234.5678", "1e3", "98765.4321"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrelvane::parse_decimal(texts[i]));
    i = (i + 1) % std::size(texts);
  }
}
BENCHMARK(BM_ParseDecimalPrices);

// Money cells of the trade-history export and the P&L strip.
void BM_FixedMoney(benchmark::State& state) {
  const double amounts[] = {12450.5, -320.0, 2.675, 104.55, 99999999.995, 0.125};
  std::size_t i = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    kestrelvane::append_fixed(out, amounts[i], 2);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % std::size(amounts);
  }
}
BENCHMARK(BM_FixedMoney);

}  // namespace
