#include <benchmark/benchmark.h>

#include <string>

#include "Utils/logging.h"
#include "data/trade_state.h"
#include "support/singletons.h"

namespace {

using kestrelvane::OptionQuote;
using kestrelvane::TradeState;

// A chain like the engine's: 21 strikes around the money, call and put each.
std::vector<std::string> fill_chain(TradeState& s) {
  kestrelvane::OptionChain chain;
  std::vector<std::string> symbols;
  for (int k = 0; k < 21; ++k) {
    for (const char* side : {"CE", "PE"}) {
      symbols.push_back("NIFTY26310" + std::to_string(24500 + 50 * k) + side);
      chain.insert_or_assign(symbols.back(), OptionQuote{100.0, 100.5, 99.5});
    }
  }
  s.set_option_chain(chain);
  return symbols;
}

// One tick on the market-data thread: the batch price write plus one quote.
void BM_TickPriceUpdate(benchmark::State& st) {
  kestrelvane::set_root_level(kestrelvane::LogLevel::Info);
  kestrelvane::test::reset_all_singletons();
  TradeState& s = TradeState::get_instance();
  auto symbols = fill_chain(s);
  double p = 22500.0;
  std::size_t i = 0;
  for (auto _ : st) {
    p += 0.05;
    s.update_prices(p, p / 200, p / 220, p / 221, p / 230, p / 231, true);
    s.update_option_chain_symbol(symbols[i++ % symbols.size()], OptionQuote{p / 200, p / 199, p / 201});
  }
  benchmark::DoNotOptimize(s.derivative_current_price());
}
BENCHMARK(BM_TickPriceUpdate);

// The engine's per-batch view of the position.
void BM_PositionSnapshot(benchmark::State& st) {
  kestrelvane::set_root_level(kestrelvane::LogLevel::Info);
  kestrelvane::test::reset_all_singletons();
  TradeState& s = TradeState::get_instance();
  s.set_current_position(std::string(kestrelvane::CALL));
  s.set_current_trading_symbol(std::string("NIFTY2631025000CE"));
  s.set_app_session_id(std::string("20260310_091500_a1b2c3d4_tradinghost"));
  s.set_current_buy_price(101.5);
  for (auto _ : st) {
    auto snap = s.get_position_snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_PositionSnapshot);

// The window's timer view (93 values, order lists as counts).
void BM_StateSnapshot(benchmark::State& st) {
  kestrelvane::set_root_level(kestrelvane::LogLevel::Info);
  kestrelvane::test::reset_all_singletons();
  TradeState& s = TradeState::get_instance();
  fill_chain(s);
  for (auto _ : st) {
    auto snap = s.get_snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_StateSnapshot);

}  // namespace
