// Big strategies in the strategy editor window, as the trader meets them: a
// 10,000-rule strategy imported from a file, saved and selected again; a
// document whose 1 MiB one-line description holds U+FDEF (or not); one whose
// name is 1,000,000 characters long. The window is on screen with its Signal
// Rules tab (for rules) or its Info tab showing, under the program's style
// sheet; the file is loaded through the import dialog's worker and the name box
// is a real input dialog holding the proposed name.
//
// "longest_step_ms" is the longest the window's thread was held in one piece
// (what the trader sees as a frozen window), until the outcome is on screen
// and the rows that show are built.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>

#include "db/db_installer.h"
#include "gui/gui_logging.h"
#include "gui/prompter.h"
#include "gui/theme_manager.h"
#include "strategy/gui/editor_tabs.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/strategy_manager.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"
#include "../preset_engine.h"
#include "gui_turns.h"

namespace kestrelvane {
namespace {

using bench::longest_turn_for;
using bench::longest_turn_until;

// The real name box: a line edit that holds the proposed text and is shown,
// then accepted as the script says (the proposal itself when nothing is
// scripted).
class InputDialogPrompter : public ScriptedPrompter {
 public:
  std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                    const QString& initial) override {
    const auto scripted = ScriptedPrompter::text_input(parent, title, label, initial);
    QInputDialog box(parent);
    box.setWindowTitle(title);
    box.setLabelText(label);
    box.setTextValue(initial);
    box.show();
    QCoreApplication::processEvents();
    box.accept();
    return scripted ? scripted : std::optional<QString>(box.textValue());
  }
};

struct Editor {
  test::TempDataDir data;
  test::SettingsSandbox settings;
  std::shared_ptr<InputDialogPrompter> prompts = std::make_shared<InputDialogPrompter>();
  std::unique_ptr<StrategyEditorWindow> window;

  // The window opens on its Info tab (the description box in sight); a big
  // strategy's rules are seen on the Signal Rules tab.
  explicit Editor(bool rules_tab = false) {
    test::reset_all_singletons();
    (void)run_startup_check();
    set_prompter(prompts);
    theme_manager().apply_startup_theme();  // the program's style sheet, as the trader sees the window
    window = std::make_unique<StrategyEditorWindow>();
    window->show();
    if (rules_tab) window->findChild<QTabWidget*>()->setCurrentWidget(window->findChild<SignalRulesTab*>());
    QCoreApplication::processEvents();
  }
  ~Editor() {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    set_import_export_runner(nullptr);
    set_prompter(nullptr);
    qApp->setStyleSheet(QString());
    test::reset_all_singletons();
  }

  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto path = data.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The window's import of `file`; the longest step until the imported
  // strategy is shown and settled.
  double import(const std::filesystem::path& file) {
    double in_dialog = 0;
    double dialog_longest = 0;
    set_import_export_runner([&](ImportExportDialog& dialog) {
      QElapsedTimer spent;
      spent.start();
      dialog.show();
      prompts->files = {QString::fromStdString(file.string())};
      dialog._on_load();
      while (dialog.loading()) {
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        dialog_longest = std::max(dialog_longest, turn.nsecsElapsed() / 1e6);
      }
      if (!dialog.import_button()->isEnabled()) return static_cast<int>(QDialog::Rejected);  // refused
      QElapsedTimer step;
      step.start();
      dialog._on_import();
      dialog_longest = std::max(dialog_longest, step.nsecsElapsed() / 1e6);
      while (dialog.result() != QDialog::Accepted && spent.elapsed() < 600000) {
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        dialog_longest = std::max(dialog_longest, turn.nsecsElapsed() / 1e6);
      }
      in_dialog = spent.nsecsElapsed() / 1e6;
      return dialog.result();
    });
    QElapsedTimer call;
    call.start();
    window->_on_import();
    const double outside = call.nsecsElapsed() / 1e6 - in_dialog;
    return std::max({dialog_longest, outside, settle()});
  }

  // A call on the window; the longest step until it settles.
  template <typename F>
  double step(F&& f) {
    QElapsedTimer call;
    call.start();
    f();
    const double called = call.nsecsElapsed() / 1e6;
    return std::max(called, settle());
  }

  // The longest turn until what the window writes is written and shown, and
  // half a second more (rows laid out, old ones deleted).
  double settle() {
    const double longest = longest_turn_until([&] { return !window->storing(); });
    return std::max(longest, longest_turn_for(500));
  }
};

// 2,000 short rules in each group, written compactly: the whole document stays
// within the import's 1 MiB.
std::string ten_thousand_rule_document() {
  const Json rsi{{"lhs", {{"type", "indicator"}, {"indicator", "rsi"}, {"params", {{"length", 14}}}}},
                 {"op", ">"},
                 {"rhs", {{"type", "scalar"}, {"value", 50}}}};
  const Json close{{"lhs", {{"type", "column"}, {"column", "close"}}},
                   {"op", ">"},
                   {"rhs", {{"type", "scalar"}, {"value", 22500}}}};
  Json engine{{"conflict_resolution", "WAIT"}};
  for (const char* group : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) {
    Json rules = Json::array();
    for (int i = 0; i < 2000; ++i) rules.push_back(i % 4 == 0 ? rsi : close);
    engine[group] = Json{{"logic", "AND"}, {"enabled", true}, {"rules", std::move(rules)}};
  }
  const Json doc{{"name", "Ten Thousand"}, {"description", "2,000 rules in each group"}, {"engine", engine},
                 {"timeframe", "5m"}};
  return doc.dump();
}

// Arg 0: the import; 1: Save (the button) after an edit; 2: selected again
// after another strategy.
void BM_EditorTenThousandRules(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Editor editor(true);
    const auto file = editor.write("ten_thousand.json", ten_thousand_rule_document());
    editor.prompts->inputs = {QString("Ten Thousand")};
    st.ResumeTiming();
    double longest = editor.import(file);
    if (!editor.window->current_slug() || editor.window->current_slug()->isEmpty()) st.SkipWithError("not imported");
    if (st.range(0) > 0) {
      const QString slug = *editor.window->current_slug();
      if (st.range(0) == 1) {
        editor.window->findChild<InfoTab*>()->description_edit()->set_text("edited");
        QSignalSpy saved(editor.window.get(), &StrategyEditorWindow::strategy_saved);
        longest = editor.step([&] { editor.window->save_button()->click(); });
        if (saved.count() != 1) st.SkipWithError("not saved");
      } else {
        editor.window->_load_strategy("default-strategy");
        (void)longest_turn_for(200);
        longest = editor.step([&] { editor.window->_load_strategy(slug); });
      }
    }
    st.counters["longest_step_ms"] = longest;
  }
}
BENCHMARK(BM_EditorTenThousandRules)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arg 0: a 1 MiB one-line description; 1: the same holding U+FDEF.
void BM_EditorImportMebibyteDescription(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Editor editor;
    Json doc{{"name", "Long"}, {"description", ""}, {"engine", Json::object()}};
    // Words without a blank between them: nowhere for Qt to wrap the line.
    std::string description;
    const char* words[] = {"momentum", "crossover", "breakout", "reversal", "volume", "trend"};
    const std::size_t room = MAX_DOCUMENT_BYTES - doc.dump().size() - 64;
    for (int i = 0; description.size() < room - 16; ++i) description += words[i % 6];
    if (st.range(0) == 1) description.insert(description.size() / 2, "\xEF\xB7\xAF");  // U+FDEF
    doc["description"] = description;
    // Written as it came, not escaped: the text boxes get the character itself.
    const auto file = editor.write("long.json", doc.dump());
    editor.prompts->inputs = {QString("Long")};
    st.ResumeTiming();
    st.counters["longest_step_ms"] = editor.import(file);
    if (editor.window->current_slug().value_or("default-strategy") == "default-strategy") st.SkipWithError("not imported");
  }
}
BENCHMARK(BM_EditorImportMebibyteDescription)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

// A document named with 1,000,000 characters: the window asks for a name (the
// box proposes what the document gives) and imports under the one accepted.
void BM_EditorImportMillionCharacterName(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Editor editor;
    const Json doc{{"name", std::string(1000000, 'N')}, {"engine", Json::object()}};
    const auto file = editor.write("named.json", doc.dump());
    st.ResumeTiming();
    st.counters["longest_step_ms"] = editor.import(file);
    if (editor.window->current_slug().value_or("default-strategy") == "default-strategy") st.SkipWithError("not imported");
  }
}
BENCHMARK(BM_EditorImportMillionCharacterName)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrelvane
