// Big documents on the GUI thread: the Signal Rules tab of a 10,000-rule
// strategy shown, a 1 MiB description loaded and pasted, a 1 MiB strategy
// document loaded into the import dialog, and a 64 MiB configuration backup
// restored. Where the work moved to a worker, "longest_step_ms" is the longest
// single turn of the GUI thread until the outcome is on screen.
#include "gui/gui_logging.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include "TradingGUI.h"
#include "db/db_installer.h"
#include "gui/neighbour_windows.h"
#include "gui/prompter.h"
#include "strategy/gui/editor_tabs.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/strategy_document.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"
#include "../preset_engine.h"
#include "gui_turns.h"

namespace kestrelvane {
namespace {

using bench::longest_turn_until;

// A description of about 1 MiB of words on one line.
QString one_long_line() {
  QString text;
  const char* words[] = {"momentum ", "crossover ", "breakout ", "reversal ", "volume ", "trend "};
  for (int i = 0; text.size() < (1 << 20); ++i) text += QLatin1String(words[i % 6]);
  return text;
}

// 2,000 rules in each of the five groups; the tab put on screen after the load.
void BM_RulesTabShow10000Rules(benchmark::State& st) {
  const Json record{{"name", "Ten Thousand"}, {"engine", bench::preset_engine(2000)}};
  for (auto _ : st) {
    SignalRulesTab tab;
    tab.resize(1400, 800);
    tab.load(record);
    tab.show();
    QCoreApplication::processEvents();
    st.PauseTiming();
    st.counters["rows_built"] = static_cast<double>(tab.panel("BUY_CALL")->findChildren<RuleRowWidget*>().size());
    tab.hide();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_RulesTabShow10000Rules)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same tab on screen, loading the strategy (as the editor does when the
// strategy is picked while the tab shows).
void BM_RulesTabLoad10000RulesShown(benchmark::State& st) {
  const Json record{{"name", "Ten Thousand"}, {"engine", bench::preset_engine(2000)}};
  SignalRulesTab tab;
  tab.resize(1400, 800);
  tab.show();
  QCoreApplication::processEvents();
  for (auto _ : st) {
    tab.load(record);
    QCoreApplication::processEvents();
  }
  tab.load(Json::object());
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_RulesTabLoad10000RulesShown)->Unit(benchmark::kMillisecond)->Iterations(2);

// Arg 0: the strategy loaded into the Info tab; 1: the description pasted;
// 2: the text put in the box whole, uncut (what the box did before).
void BM_InfoTabOneMebibyteDescription(benchmark::State& st) {
  const QString text = one_long_line();
  const Json record{{"name", "Long"}, {"description", text.toStdString()}, {"engine", Json::object()}};
  for (auto _ : st) {
    InfoTab tab;
    tab.resize(900, 700);
    tab.show();
    QCoreApplication::processEvents();
    if (st.range(0) == 0) {
      tab.load(record);
    } else if (st.range(0) == 1) {
      QApplication::clipboard()->setText(text);
      tab.description_edit()->setFocus();
      tab.description_edit()->paste();
    } else {
      tab.description_edit()->setPlainText(text);
    }
    QCoreApplication::processEvents();
    // Painted: the box lays out what it shows.
    benchmark::DoNotOptimize(tab.grab());
    st.PauseTiming();
    if (tab.collect()["description"].get<std::string>().size() + 1 < static_cast<std::size_t>(text.size()))
      st.SkipWithError("text lost");
    st.ResumeTiming();
  }
}
BENCHMARK(BM_InfoTabOneMebibyteDescription)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

// The import dialog's Load of a 1 MiB document whose description is one line.
void BM_ImportDialogLoadOneMebibyte(benchmark::State& st) {
  test::TempDataDir data;
  test::SettingsSandbox settings;
  Json doc{{"name", "Long"}, {"engine", Json::object()}, {"description", ""}};
  const std::size_t room = MAX_DOCUMENT_BYTES - doc.dump().size() - 64;
  doc["description"] = one_long_line().left(static_cast<int>(room)).toStdString();
  const auto path = data.path() / "long.json";
  std::ofstream(path, std::ios::binary) << doc.dump();
  auto prompts = std::make_shared<ScriptedPrompter>();
  set_prompter(prompts);
  for (auto _ : st) {
    prompts->files = {QString::fromStdString(path.string())};
    prompts->shown.clear();
    ImportExportDialog dialog("import");
    dialog.show();
    QCoreApplication::processEvents();
    QElapsedTimer call;
    call.start();
    dialog._on_load();
    const double first = call.nsecsElapsed() / 1e6;
    const double rest = longest_turn_until([&] { return !prompts->shown.empty(); });
    st.counters["longest_step_ms"] = std::max(first, rest);
  }
  set_prompter(nullptr);
}
BENCHMARK(BM_ImportDialogLoadOneMebibyte)->Unit(benchmark::kMillisecond)->Iterations(1);

// Restore of a 64 MiB backup (the current settings, padded with blanks).
void BM_RestoreSixtyFourMebibyteBackup(benchmark::State& st) {
  test::TempDataDir data;
  test::SettingsSandbox settings;
  test::reset_all_singletons();
  (void)run_startup_check();
  auto prompts = std::make_shared<ScriptedPrompter>();
  set_prompter(prompts);
  reset_neighbour_factories();
  {
    TradingGuiOptions o;
    o.log_folder = (data.path() / "logs").string();
    o.backup_folder = (data.path() / "backups").string();
    o.chart_factory = [](QWidget*) { return nullptr; };
    TradingGUI w(o);
    const auto path = data.path() / "big_backup.json";
    {
      std::ofstream out(path, std::ios::binary);
      out << w.backup_document().dump(2);
      const std::string blanks(1 << 20, ' ');
      for (int i = 0; i < 64; ++i) out << blanks;
    }
    for (auto _ : st) {
      prompts->files = {QString::fromStdString(path.string())};
      prompts->shown.clear();
      QElapsedTimer call;
      call.start();
      w._restore_config();
      const double first = call.nsecsElapsed() / 1e6;
      const double rest = longest_turn_until([&] { return !prompts->shown.empty(); });
      st.counters["longest_step_ms"] = std::max(first, rest);
      if (prompts->shown.empty() || prompts->shown.back().title != "Restore Complete")
        st.SkipWithError("the restore did not complete");
    }
  }
  set_prompter(nullptr);
  test::reset_all_singletons();
}
BENCHMARK(BM_RestoreSixtyFourMebibyteBackup)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kestrelvane
