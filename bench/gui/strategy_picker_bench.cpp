// Strategy picker: rebuilding its list over 50 stored strategies, and one
// two-second update of the active strip and the confidence cells.
#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "data/trade_state_manager.h"
#include "db/db_installer.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "strategy/presets.h"
#include "strategy/strategy_manager.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

using namespace kestrelvane;

namespace {

// Benchmarks declare this before their picker, so the picker is destroyed first, then the
// singletons are reset, and the directory goes last.
struct PickerWorld {
  test::TempDataDir dir;
  PickerWorld() {
    test::reset_all_singletons();
    run_startup_check();
    auto& store = strategy_manager();
    Json engine = Json::object();
    // One engine is built once and shared by all the strategies: each preset group contributes the
    // rules of its first preset, joined with AND.
    for (const auto& [group, presets] : PRESETS().items())
      engine[group] = Json{{"logic", "AND"}, {"enabled", true}, {"rules", presets[0]["rules"]}};
    engine["min_confidence"] = 0.65;
    std::string first;
    for (int i = 0; i < 49; ++i) {
      const auto [ok, slug] = store.create("Strategy " + std::to_string(i));
      // A copy of the stored record is changed and saved, so the fields that create() filled in
      // are kept.
      Json record = *store.get(slug);
      record["engine"] = engine;
      record["timeframe"] = "15m";
      store.save(slug, record);
      if (first.empty()) first = slug;
    }
    // Activation waits until the loop has saved every record, so the first strategy already has
    // its engine when it becomes active.
    store.activate(first);
    auto result = std::make_shared<SignalResult>();
    result->signal_value = "BUY_CALL";
    result->available = true;
    // Of these confidences only BUY_CALL, at 0.7, lies above the engine's min_confidence of 0.65.
    result->set_confidence(Json{{"BUY_CALL", 0.7}, {"BUY_PUT", 0.3}, {"EXIT_CALL", 0.5}, {"EXIT_PUT", 0.1},
                              {"HOLD", 0.45}});
    state_manager().get_state().set_option_signal_result(result);
  }
  ~PickerWorld() { test::reset_all_singletons(); }
};

}  // namespace

// The picker is shown and its first events are handled before the loop, so the timing covers
// rebuilding a visible list and not its first appearance.
static void BM_PickerRefresh50(benchmark::State& state) {
  PickerWorld world;
  StrategyPickerSidebar picker;
  picker.show();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    picker.refresh();
    // What the event loop does next: the new rows polished, the old ones deleted.
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_PickerRefresh50)->Unit(benchmark::kMillisecond);

// The picker is never shown and no events are processed here, so only the direct work of the
// update call is timed.
static void BM_PickerTwoSecondUpdate(benchmark::State& state) {
  PickerWorld world;
  StrategyPickerSidebar picker;
  for (auto _ : state) picker._update_active_display();
}
BENCHMARK(BM_PickerTwoSecondUpdate)->Unit(benchmark::kMillisecond);
