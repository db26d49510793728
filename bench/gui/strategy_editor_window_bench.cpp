// Strategy editor window: opening it over 50 stored strategies with an active
// one of 20 rules, and switching to a strategy of 40 rules.
#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "db/db_installer.h"
#include "strategy/gui/strategy_editor_window.h"
#include "../preset_engine.h"
#include "strategy/strategy_manager.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

using namespace kestrelvane;

namespace {

// `count` rules spread over the five groups, taken from the presets in turn.
Json engine_of(std::size_t count) { return bench::preset_engine(count / 5); }

// The directory is a member, so it exists before the constructor body runs and is removed only
// after the destructor body has reset the singletons.
struct Store {
  test::TempDataDir dir;
  std::string small;
  std::string large;
  Store() {
    test::reset_all_singletons();
    run_startup_check();
    auto& store = strategy_manager();
    // 48 fillers and the two named strategies below make the 50 entries.
    for (int i = 0; i < 48; ++i) store.create("Filler " + std::to_string(i));
    small = store.create("Twenty").second;
    large = store.create("Forty").second;
    // The counts are divided among five groups: 20 asks the presets for 4 per group and 40 for 8.
    // Each record is copied, given its engine and saved back whole, so its other fields survive.
    for (const auto& [slug, n] : {std::pair{small, 20}, std::pair{large, 40}}) {
      Json record = *store.get(slug);
      record["engine"] = engine_of(n);
      store.save(slug, record);
    }
    store.activate(small);
  }
  ~Store() { test::reset_all_singletons(); }
};

}  // namespace

static void BM_EditorWindowOpen(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    StrategyEditorWindow window;
    benchmark::DoNotOptimize(&window);
    // Deferred deletions left by the construction are delivered off the clock. The window itself
    // is destroyed at the end of the iteration, after timing resumes, so its destruction counts.
    state.PauseTiming();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditorWindowOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_EditorWindowSwitchTo40(benchmark::State& state) {
  Store store;
  StrategyEditorWindow window;
  const QString small = QString::fromStdString(store.small);
  const QString large = QString::fromStdString(store.large);
  for (auto _ : state) {
    window._load_strategy(large);
    // Going back to the small strategy off the clock makes every timed load start from 20 rules
    // and keeps old widgets from piling up between iterations.
    state.PauseTiming();
    window._load_strategy(small);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EditorWindowSwitchTo40)->Unit(benchmark::kMillisecond)->Iterations(5);
