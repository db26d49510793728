/*
 * Times the symbol comparison and the canonical form of OptionUtils on fixed broker spellings,
 * with the strings built before each loop so that only the calls are measured.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Utils/OptionUtils.h"

namespace {

using kestrelvane::OptionUtils;

// The feed's tick symbol against each subscribed spelling, as the WebSocket
// manager does on every tick.
void BM_SymbolsMatchTickAgainstSubscriptions(benchmark::State& state) {
  const std::vector<std::string> subscribed = {"NSE:NIFTY50-INDEX",     "NSE:NIFTY2631725000CE", "NSE:NIFTY2631725000PE",
                                               "NSE:NIFTY2631725050CE", "NSE:NIFTY2631724950PE"};
  const std::string tick = "NFO|NIFTY2631724950PE";
  for (auto _ : state) {
    int hits = 0;
    // Each bool counts as 0 or 1 and there is no early exit, so one iteration compares all five
    // spellings wherever a match falls.
    for (const auto& s : subscribed) hits += OptionUtils::symbols_match(tick, s);
    benchmark::DoNotOptimize(hits);
  }
  // An item is one comparison, not one tick: five are counted per iteration.
  state.SetItemsProcessed(state.iterations() * int64_t(subscribed.size()));
}
BENCHMARK(BM_SymbolsMatchTickAgainstSubscriptions);

void BM_SymbolsMatchIndexSpellings(benchmark::State& state) {
  const std::string a = "NSE_INDEX|Nifty 50";
  const std::string b = "NSE|NIFTY-INDEX";
  for (auto _ : state) benchmark::DoNotOptimize(OptionUtils::symbols_match(a, b));
}
BENCHMARK(BM_SymbolsMatchIndexSpellings);

void BM_CanonicalSymbol(benchmark::State& state) {
  const std::string s = "NSE_FO|BANKNIFTY26MAR52000PE";
  for (auto _ : state) benchmark::DoNotOptimize(OptionUtils::canonical_symbol(s));
}
BENCHMARK(BM_CanonicalSymbol);

}  // namespace
