// One reading of every figure the system monitor shows from the kernel's
// files, and one refresh of each monitor over the real WebSocket manager on
// the fake feed and the real trade state (GUI-thread time).
#include "gui/gui_logging.h"

#include <benchmark/benchmark.h>

#include <filesystem>

#include "data/trade_state_manager.h"
#include "gui/popups/connection_monitor.h"
#include "gui/popups/system_monitor.h"
#include "support/gui/feed_rig.h"

namespace kestrelvane {
namespace {

// One ProcSystemMetrics serves all iterations, so whatever it keeps between readings carries over
// from one pass to the next. DoNotOptimize stops the compiler from dropping the unused results.
void BM_ProcReadingOfAllFigures(benchmark::State& st) {
  ProcSystemMetrics m;
  // Resolved once, outside the timing, so the disk figure does not include looking up the working
  // folder.
  const auto here = std::filesystem::current_path();
  for (auto _ : st) {
    benchmark::DoNotOptimize(m.cpu_percent());
    benchmark::DoNotOptimize(m.logical_cpus());
    benchmark::DoNotOptimize(m.cpu_frequency_mhz());
    benchmark::DoNotOptimize(m.load_average());
    benchmark::DoNotOptimize(m.memory());
    benchmark::DoNotOptimize(m.disk(here));
    benchmark::DoNotOptimize(m.process());
    benchmark::DoNotOptimize(m.process_cpu_percent());
    benchmark::DoNotOptimize(m.open_files());
    benchmark::DoNotOptimize(m.network_io());
    benchmark::DoNotOptimize(m.external_connections());
  }
}
BENCHMARK(BM_ProcReadingOfAllFigures)->Unit(benchmark::kMicrosecond);

// Puts 40 quoted options and an open position into the shared trade state. Strikes go from 22000
// to 23950 in steps of 50, and each symbol is both in the list and a key of the chain. Running it
// again writes the same values.
void fill_state() {
  auto& s = state_manager().get_state();
  std::vector<std::string> symbols;
  OptionChain chain;
  for (int i = 0; i < 40; ++i) {
    const std::string sym = "NSE:NIFTY24DEC" + std::to_string(22000 + 50 * i) + "CE";
    symbols.push_back(sym);
    chain.insert_or_assign(sym, OptionQuote{100.0 + i, 100.1 + i, 99.9 + i});
  }
  s.set_all_symbols(symbols);
  s.set_option_chain(chain);
  s.set_current_position("Call");
  s.set_current_pnl(512.25);
}

// Popup needs a constructor taking the rig's engine, plus refresh() and cleanup(). State and feed
// are filled before it is built, and being declared after the rig it is destroyed first, while the
// engine it was given still exists.
template <typename Popup>
void BM_MonitorRefresh(benchmark::State& st) {
  fill_state();
  test::FeedRig rig;
  rig.connect();
  rig.feed(1000);
  Popup popup(&rig.engine);
  for (auto _ : st) popup.refresh();
  popup.cleanup();
}
BENCHMARK(BM_MonitorRefresh<ConnectionMonitorPopup>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorRefresh<SystemMonitorPopup>)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

// Each figure alone, to see where a reading's time goes.
template <typename Read>
void figure(benchmark::State& st, Read read) {
  // Each case starts with its own reader, so nothing is carried over from another figure's case.
  ProcSystemMetrics m;
  for (auto _ : st) benchmark::DoNotOptimize(read(m));
}
// The second argument names the case, here figure/cpu. Eight of the eleven readings have one;
// logical_cpus, load_average and disk do not, so the cases do not add up to the full reading.
BENCHMARK_CAPTURE(figure, cpu, [](ProcSystemMetrics& m) { return m.cpu_percent(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, frequency, [](ProcSystemMetrics& m) { return m.cpu_frequency_mhz(); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, memory, [](ProcSystemMetrics& m) { return m.memory(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, process, [](ProcSystemMetrics& m) { return m.process(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, process_cpu, [](ProcSystemMetrics& m) { return m.process_cpu_percent(); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, open_files, [](ProcSystemMetrics& m) { return m.open_files(); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, network, [](ProcSystemMetrics& m) { return m.network_io(); })->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(figure, connections, [](ProcSystemMetrics& m) { return m.external_connections(); })
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrelvane
