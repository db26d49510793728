// A finished debug backtest as the backtest window takes it: a real replay of
// a preset strategy over weekday 1-minute bars at a 5-minute execution
// interval writes its candle-debug file and hands its result, records and all,
// to the window, which loads it while the GUI thread turns; then the first
// evaluated candle's detail is opened (read in full from the file) and the
// window is closed.
//
// Counters: "longest_turn_ms", the GUI thread's longest single turn while the
// run loads, the finished signal's own turn ("finished_signal_ms") included;
// "open_candle_ms", opening the detail (the file read, the popup built and
// shown) and "candle_rules", its rules; the program's resident memory in MiB
// ("rss_*") at the start, with the window open, when the run has finished
// (its records in memory), at its highest while loading, once loaded (the
// run's records let go), with the candle open and after the window closed;
// the debug file's size and its records.
//
// Arguments: rules per group (five groups), months of weekdays. The debug file
// is written to a temporary folder and removed after.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include "backtest/backtest_engine.h"
#include "backtest/backtest_option_pricer.h"
#include "backtest/gui/backtest_window.h"
#include "backtest/gui/candle_detail_popup.h"
#include "backtest/replay_strategies.h"
#include "data/candle_store.h"
#include "db/db_installer.h"
#include "strategy/dynamic_signal_engine.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"
#include "../preset_engine.h"
#include "gui_turns.h"
#include "../proc_memory.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

using bench::rss_mb;

void BM_BacktestWindowLoadsADebugRun(benchmark::State& st) {
  const auto per_group = static_cast<std::size_t>(st.range(0));
  const int days = static_cast<int>(st.range(1)) * 21;
  for (auto _ : st) {
    test::reset_all_singletons();
    test::TempDataDir dir;
    run_startup_check();
    const double rss_start = rss_mb();
    BacktestConfig cfg = test::minute_replay_config(bench::preset_engine(per_group), true);
    cfg.end_date = DateTime::naive(2026, 12, 31, 23, 59, 59);
    cfg.execution_interval_minutes = 5;
    cfg.debug_output_path = (dir.path() / "backtest_debug_bench.json").string();
    auto window = std::make_unique<BacktestWindow>();
    window->resize(1366, 768);
    window->show();
    bench::longest_turn_for(300);
    const double rss_window = rss_mb();

    // The run, as its thread would make it (not timed: the GUI thread is free meanwhile).
    BacktestResultPtr result;
    {
      const CandleFrame minutes = test::weekday_minutes(days);
      BacktestEngine engine(nullptr, cfg);
      auto signal_engine = engine._load_signal_engine();
      OptionPricer pricer(cfg.derivative, cfg.expiry_type, RISK_FREE_RATE, nullptr, false);
      const SpotBars spot = engine._filter_spot_df(*resample_df(minutes, 5));
      result = std::make_shared<BacktestResult>(engine._replay(spot, signal_engine.get(), pricer));
    }
    if (!result->debug_log_path) {
      st.SkipWithError("the run wrote no debug file");
      break;
    }
    const double file_mb = static_cast<double>(fs::file_size(*result->debug_log_path)) / (1024.0 * 1024.0);
    const double rss_run = rss_mb();

    // The window takes the result; nothing else holds it from here.
    bench::reset_peak();
    QElapsedTimer finished;
    finished.start();
    window->_on_finished(std::move(result));  // the run's finished signal, a turn of its own
    const double finishing = finished.nsecsElapsed() / 1e6;
    st.counters["finished_signal_ms"] = finishing;
    const double longest =
        std::max(finishing, bench::longest_turn_until([&] { return !window->loading(); }, 1800000));
    const double peak = static_cast<double>(bench::status_kb("VmHWM:")) / 1024.0;
    bench::longest_turn_for(300);
    QThreadPool::globalInstance()->waitForDone();  // the run's records, let go aside
    const double rss_loaded = rss_mb();
    const std::size_t records = window->_debug_records.size();

    // The first evaluated candle (no skip reason).
    int row = 0;
    const auto* model = window->_debug_tab->table()->model();
    for (; row < model->rowCount(); ++row)
      if (model->index(row, 7).data().toString().isEmpty()) break;
    QElapsedTimer open;
    open.start();
    window->_debug_tab->_open_detail_for_row(row);
    const double opened = open.nsecsElapsed() / 1e6;
    const double settle = bench::longest_turn_for(500);
    double shown_rules = 0;
    if (auto* popup = window->_debug_tab->popup())
      for (const DebugGroup& g : popup->record()->signal_groups) shown_rules += static_cast<double>(g.rules.size());
    const double rss_open = rss_mb();

    window->close();
    bench::longest_turn_for(300);
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    bench::longest_turn_for(300);
    QThreadPool::globalInstance()->waitForDone();
    const double rss_closed = rss_mb();

    st.counters["longest_turn_ms"] = longest;
    st.counters["open_candle_ms"] = std::max(opened, settle);
    st.counters["candle_rules"] = shown_rules;
    st.counters["file_mb"] = file_mb;
    st.counters["records"] = static_cast<double>(records);
    st.counters["rss_start_mb"] = rss_start;
    st.counters["rss_window_mb"] = rss_window;
    st.counters["rss_run_done_mb"] = rss_run;
    st.counters["rss_peak_loading_mb"] = peak;
    st.counters["rss_loaded_mb"] = rss_loaded;
    st.counters["rss_candle_open_mb"] = rss_open;
    st.counters["rss_closed_mb"] = rss_closed;
    test::reset_all_singletons();
  }
}
// 40 rules over 13 months; 10,000 rules over a month.
BENCHMARK(BM_BacktestWindowLoadsADebugRun)
    ->Args({8, 13})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace kestrelvane
