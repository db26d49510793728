/*
 * Times three calculations: the share count for a balance, the splitting of a large quantity, and
 * a mid price looked up through the shared trade state.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "data/trade_state_manager.h"
#include "trade/order_executor.h"

namespace {

using kestrelvane::OptionUtils;
using kestrelvane::Utils;

void BM_CalculateSharesToBuy(benchmark::State& state) {
  double balance = 50000.0;
  for (auto _ : state) {
    // Makes the compiler assume balance may have changed, so the call below can't be computed once
    // and reused across iterations.
    benchmark::DoNotOptimize(balance);
    benchmark::DoNotOptimize(Utils::calculate_shares_to_buy(balance, 100.0, 75));
  }
}
BENCHMARK(BM_CalculateSharesToBuy);

void BM_SplitOrderQuantities(benchmark::State& state) {
  const std::string index = "NIFTY";
  for (auto _ : state) benchmark::DoNotOptimize(OptionUtils::split_order_quantities(index, 3900));
}
BENCHMARK(BM_SplitOrderQuantities);

// The mid price with the quote in the state's option chain, as an entry computes it.
void BM_CalculateMidPrice(benchmark::State& state) {
  const std::string symbol = "NIFTY2532022500CE";
  kestrelvane::OptionChain chain;
  chain.insert_or_assign(symbol, kestrelvane::OptionQuote{100.0, 100.15, 99.95});
  // The chain goes in once, before the loop, under the same symbol the loop asks for; the executor
  // itself is never handed the quote.
  kestrelvane::state_manager().get_state().set_option_chain(chain);
  kestrelvane::OrderExecutor executor(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(executor._calculate_mid_price(symbol, 100.0));
}
BENCHMARK(BM_CalculateMidPrice);

}  // namespace
