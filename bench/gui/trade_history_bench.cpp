// The trade history window's reads over 200,000 closed orders: the first page
// of "All Time", the period statistics, and the export of every row (time and
// the growth of the process's peak resident memory while it runs, for 50,000
// and 200,000 rows: a page at a time, so the growth does not follow the rows).
#include "gui/gui_logging.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "db/connector.h"
#include "db/records_crud.h"
#include "gui/popups/trade_history.h"
#include "../proc_memory.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

// A database of `rows` closed orders for one benchmark, removed at its end
// (never at the process's exit, after the connections' own clean-up).
struct HistoryDb {
  fs::path dir;
  std::unique_ptr<DatabaseConnector> db;
  explicit HistoryDb(int rows) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kestrel-history-bench-" + std::to_string(rd()));
    db = std::make_unique<DatabaseConnector>((dir / "trading.db").string());
    const long long sid = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m", std::nullopt, db.get());
    db->connection([&](Connection& c) {
      for (int i = 0; i < rows; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:%02d", 1 + i / 20000 % 12, 1 + i / 700 % 28,
                      9 + i / 3600 % 6, i / 60 % 60, i % 60);
        c.execute(
            "INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, status, "
            "reason_to_exit, entered_at, exited_at) VALUES (?, 'NIFTY2612522500CE', 'Call', 65, 100.5, 104.25, ?, "
            "'CLOSED', 'Call exit: Target profit hit.', ?, ?)",
            {Json(sid), Json((i % 3 == 0) ? -120.5 : 243.75), Json(at), Json(at)});
      }
    });
  }
  ~HistoryDb() {
    db->close();
    db.reset();
    fs::remove_all(dir);
  }
};

using bench::status_kb;

void BM_HistoryFirstPageAllTime(benchmark::State& state) {
  HistoryDb h(200000);
  for (auto _ : state) benchmark::DoNotOptimize(orders().get_page_by_period("all", 500, 0, h.db.get()));
}
BENCHMARK(BM_HistoryFirstPageAllTime)->Unit(benchmark::kMillisecond);

void BM_HistoryPeriodStatistics(benchmark::State& state) {
  HistoryDb h(200000);
  for (auto _ : state) benchmark::DoNotOptimize(orders().period_statistics("all", h.db.get()));
}
BENCHMARK(BM_HistoryPeriodStatistics)->Unit(benchmark::kMillisecond);

void BM_HistoryExportAll(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  HistoryDb h(rows);
  const fs::path out = h.dir / "export.csv";
  long long growth = 0;
  for (auto _ : state) {
    bench::reset_peak();  // the peak starts again from here
    const long long before = status_kb("VmHWM:");
    const auto written = write_trade_history_csv(out, "all", 2000, rows, [](int) {}, h.db.get());
    growth = std::max(growth, status_kb("VmHWM:") - before);
    if (written.rows != rows) state.SkipWithError("not every row written");
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_HistoryExportAll)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrelvane
