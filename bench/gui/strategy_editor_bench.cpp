// Strategy editor: loading a 100-rule engine into the rules tab and
// collecting it back.
#include <QApplication>
#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "gui/theme_manager.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "../preset_engine.h"

using namespace kestrelvane;

namespace {

// 100 rules spread over the five groups, taken round-robin from the presets.
Json hundred_rule_record() { return Json{{"name", "Hundred"}, {"engine", bench::preset_engine(20)}}; }

}  // namespace

// Every group's rows built: what a load cost before groups off screen waited
// to be shown, and what visiting all five groups costs now.
static void BM_RulesTabLoad100AllRows(benchmark::State& state) {
  SignalRulesTab tab;
  const Json record = hundred_rule_record();
  for (auto _ : state) {
    tab.load(record);
    for (const char* key : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) tab.panel(key)->rows();
    // The event loop's turn, as in the program: without it the rows' posted
    // events pile up and every deletion searches the whole queue.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}
BENCHMARK(BM_RulesTabLoad100AllRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the user waits for: the tab on screen, the load (the group on screen
// builds its rows, the others wait to be shown), then the event loop's turn
// (the new rows polished and laid out, the old ones deleted).
static void load_shown_tab(benchmark::State& state) {
  SignalRulesTab tab;
  tab.resize(1400, 800);
  tab.show();
  QCoreApplication::processEvents();
  const Json record = hundred_rule_record();
  for (auto _ : state) {
    tab.load(record);
    QCoreApplication::processEvents();
  }
}

static void BM_RulesTabLoad100Shown(benchmark::State& state) { load_shown_tab(state); }
BENCHMARK(BM_RulesTabLoad100Shown)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same under the application's style sheet, as the program shows it.
static void BM_RulesTabLoad100ShownThemed(benchmark::State& state) {
  theme_manager().apply_startup_theme();
  load_shown_tab(state);
  qApp->setStyleSheet(QString());
}
BENCHMARK(BM_RulesTabLoad100ShownThemed)->Unit(benchmark::kMillisecond)->Iterations(5);

// Collecting through the rows (a held group collects its rules as loaded).
static void BM_RulesTabCollect100(benchmark::State& state) {
  SignalRulesTab tab;
  tab.load(hundred_rule_record());
  for (const char* key : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) tab.panel(key)->rows();
  for (auto _ : state) benchmark::DoNotOptimize(tab.collect());
}
BENCHMARK(BM_RulesTabCollect100)->Unit(benchmark::kMillisecond);

static void BM_NewRuleRow(benchmark::State& state) {
  for (auto _ : state) {
    RuleRowWidget row;
    benchmark::DoNotOptimize(&row);
  }
}
BENCHMARK(BM_NewRuleRow)->Unit(benchmark::kMillisecond);
