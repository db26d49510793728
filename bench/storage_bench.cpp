// Order rows on a real database file (WAL, one transaction per write, as the
// order executor writes them): 10,000 orders created and closed.
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "db/connector.h"
#include "db/records_crud.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrelvane;

void BM_OrderInsertAndClose10k(benchmark::State& state) {
  std::random_device rd;
  // The random suffix keeps two runs at the same time from working in one directory.
  const fs::path dir = fs::temp_directory_path() / ("kestrel-bench-" + std::to_string(rd()));
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from an empty directory, outside the timed part. On the first pass
    // there is nothing to delete, which remove_all accepts.
    fs::remove_all(dir);
    auto db = std::make_unique<DatabaseConnector>((dir / "trading.db").string());
    long long sid = sessions().create("PAPER", "NSE", "NIFTY", 75, "1m", std::nullopt, db.get());
    state.ResumeTiming();
    for (int i = 0; i < 10000; ++i) {
      long long id = orders().create(sid, "NIFTY2631022000CE", "CALL", 75, "B-1", 120.5, 110.0, 140.0, db.get());
      // Closes by the id the insert just returned, so one item is a pair of writes. The result
      // agrees with the prices: (125.0 - 120.5) * 75 = 337.5.
      orders().close_order(id, 125.0, 337.5, "Take profit", db.get());
    }
    state.PauseTiming();
    // The database is closed before the directory is removed, here or at the top of the next pass.
    db->close();
    db.reset();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_OrderInsertAndClose10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// Today's closed orders among 10,000 (the risk manager's read).
void BM_ClosedOrdersToday(benchmark::State& state) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kestrel-bench-" + std::to_string(rd()));
  auto db = std::make_unique<DatabaseConnector>((dir / "trading.db").string());
  long long sid = sessions().create("PAPER", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    db.get());
  // Rows 0 to 9,979 exit in 2020 and the last 20 in 2999, so neither date depends on the day the
  // benchmark runs.
  db->connection([&](Connection& c) {
    for (int i = 0; i < 10000; ++i)
      c.execute("INSERT INTO orders (session_id, symbol, position_type, status, exited_at) VALUES (?, 'X', 'CALL', "
                "'CLOSED', ?)",
                {Json(sid), Json(i < 9980 ? "2020-01-01T10:00:00" : "2999-01-01T10:00:00")});
  });
  for (auto _ : state) benchmark::DoNotOptimize(orders().get_by_period("today", db.get()));
  db->close();
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ClosedOrdersToday)->Unit(benchmark::kMicrosecond);

}  // namespace
