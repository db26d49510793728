// The stalls of a big strategy and a long backtest, as the GUI thread feels
// them: "+ Add Rule" and Revert in the strategy editor with the Signal Rules
// tab on screen, at 500 and 10,000 rules in one group (the rest of the five
// groups hold a preset's worth each); and a finished run's candle-debug file
// indexed by the backtest window's loader, the GUI thread turning meanwhile.
// "longest_turn_ms" is the longest single turn of the GUI thread; "rows" the
// row widgets alive after the step.
//
// The debug file is made here from a run's record written many times over
// (KESTREL_BENCH_DEBUG_MB sets its size in MiB, 256 by default) in a
// temporary folder, and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTabWidget>

#include "backtest/candle_debug_index.h"
#include "backtest/gui/backtest_candle_debug_tab.h"
#include "db/db_installer.h"
#include "gui/popups/popup_kit.h"
#include "gui/prompter.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/strategy_manager.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"
#include "../preset_engine.h"
#include "gui_turns.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using bench::longest_turn_for;
using bench::longest_turn_until;

// A store whose active strategy holds `big` rules in BUY_CALL.
struct BigStore {
  test::TempDataDir dir;
  std::string slug;
  explicit BigStore(std::size_t big) {
    test::reset_all_singletons();
    run_startup_check();
    auto& store = strategy_manager();
    slug = store.create("Big").second;
    Json record = *store.get(slug);
    record["engine"] = bench::preset_engine(10);
    Json one = bench::preset_engine(big)["BUY_CALL"];
    record["engine"]["BUY_CALL"] = std::move(one);
    store.save(slug, record);
    store.activate(slug);
  }
  ~BigStore() { test::reset_all_singletons(); }
};

std::size_t row_widgets(QWidget* window) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return static_cast<std::size_t>(window->findChildren<RuleRowWidget*>().size());
}

// Puts the editor on screen on its Signal Rules tab; the big group's panel.
SignalGroupPanel* show_big_group(StrategyEditorWindow& window) {
  window.resize(1366, 768);
  window.tabs()->setCurrentIndex(1);
  window.show();
  longest_turn_for(300);
  return window.rules_tab()->panel("BUY_CALL");
}

// The editor on screen on its Signal Rules tab; each step clicks "+ Add Rule"
// on the big group and waits for the new row to be on screen.
void BM_AddRule(benchmark::State& st) {
  BigStore store(static_cast<std::size_t>(st.range(0)));
  StrategyEditorWindow window;
  SignalGroupPanel* panel = show_big_group(window);
  double longest = 0;
  for (auto _ : st) {
    QElapsedTimer step;
    step.start();
    panel->add_button()->click();
    const double click = step.nsecsElapsed() / 1e6;
    longest = std::max({longest, click, longest_turn_for(150)});
  }
  st.counters["longest_turn_ms"] = longest;
  st.counters["rows"] = static_cast<double>(row_widgets(&window));
  st.counters["rules"] = static_cast<double>(panel->rule_total());
}
BENCHMARK(BM_AddRule)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Revert after the last page was shown (its rows built), as a user who
// scrolled to the end of the list and then reverted.
void BM_Revert(benchmark::State& st) {
  BigStore store(static_cast<std::size_t>(st.range(0)));
  // Revert asks nothing; the editor's other questions are answered Yes.
  auto prompter = std::make_shared<ScriptedPrompter>();
  prompter->answers.assign(100, true);
  set_prompter(prompter);
  StrategyEditorWindow window;
  SignalGroupPanel* panel = show_big_group(window);
  double longest = 0;
  for (auto _ : st) {
    st.PauseTiming();
    panel->show_page(panel->page_count() - 1);
    panel->rows();
    panel->add_rule();  // an edit, so that Revert has something to undo
    longest_turn_for(100);
    st.ResumeTiming();
    QElapsedTimer step;
    step.start();
    window.revert_button()->click();
    const double click = step.nsecsElapsed() / 1e6;
    longest = std::max({longest, click, longest_turn_for(150)});
  }
  st.counters["longest_turn_ms"] = longest;
  st.counters["rows"] = static_cast<double>(row_widgets(&window));
  set_prompter(nullptr);
}
BENCHMARK(BM_Revert)->Arg(500)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A candle-debug file of about `mb` MiB: one record with a few hundred rules
// written over and over.
fs::path big_debug_file(const fs::path& folder, std::size_t mb) {
  auto record = std::make_shared<CandleDebugRecord>();
  record->time = "2025-01-06 09:20:00";
  record->spot_close = 22500.0;
  record->resolved_signal = "WAIT";
  record->action = "WAIT";
  for (const char* name : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) {
    DebugGroup group;
    group.name = name;
    group.confidence = 0.4;
    group.threshold = 0.6;
    for (int i = 0; i < 100; ++i) {
      DebugRule rule;
      rule.index = i;
      rule.rule = "rsi(14) < 30";
      rule.weight = 1.0;
      rule.lhs = 41.5;
      rule.rhs = 30.0;
      rule.detail = "41.5000 < 30.0000";
      group.rules.push_back(std::move(rule));
    }
    record->signal_groups.push_back(std::move(group));
  }
  const std::string one = debug_record_json(*record);
  const fs::path path = folder / "backtest_debug_bench.json";
  std::ofstream out(path, std::ios::binary);
  out << "{\n  \"meta\": {\n    \"total_candles\": 0,\n    \"generated_at\": \"2025-01-06T15:30:00+05:30\"\n  },\n"
         "  \"candles\": [\n";
  const std::size_t count = std::max<std::size_t>(1, (mb << 20) / (one.size() + 2));
  for (std::size_t i = 0; i < count; ++i) out << (i ? ",\n" : "") << one;
  out << "\n  ]\n}\n";
  return path;
}

// The backtest window's loader indexes the file while the GUI thread turns:
// the longest turn, the time to the table filled, and the file's size.
void BM_DebugFileIndexedOffTheGuiThread(benchmark::State& st) {
  const char* env = std::getenv("KESTREL_BENCH_DEBUG_MB");
  const std::size_t mb = env ? std::strtoul(env, nullptr, 10) : 256;
  test::TempDataDir dir;
  const fs::path path = big_debug_file(dir.path(), mb);
  CandleDebugTab tab;
  tab.resize(1366, 700);
  tab.show();
  double longest = 0;
  std::size_t records = 0;
  for (auto _ : st) {
    PopupWorker loader;
    std::shared_ptr<const CandleDebugIndex> index;
    bool done = false;
    loader.start_with_answer([&path, &index, &done](const PopupWorker::Post&) -> std::function<void()> {
      auto built = std::make_shared<std::optional<CandleDebugIndex>>(CandleDebugIndex::build(path));
      return [&index, &done, built] {
        if (*built) index = std::make_shared<const CandleDebugIndex>(std::move(**built));
        done = true;
      };
    });
    longest = std::max(longest, longest_turn_until([&] { return done; }));
    if (!index) {
      st.SkipWithError("the file could not be indexed");
      break;
    }
    QElapsedTimer fill;
    fill.start();
    tab.load(std::make_shared<const std::vector<DebugRecordPtr>>(index->summaries()), index);
    longest = std::max(longest, fill.nsecsElapsed() / 1e6);
    records = index->size();
    tab.cleanup();
  }
  st.counters["longest_turn_ms"] = longest;
  st.counters["file_mb"] = static_cast<double>(fs::file_size(path) >> 20);
  st.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_DebugFileIndexedOffTheGuiThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kestrelvane
