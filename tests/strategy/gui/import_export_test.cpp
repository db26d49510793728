// Export and import through the editor window over a real store: the dialog's
// buttons, its refusals (nothing stored), the file round trip and an import
// whose save fails.
#include "strategy/gui/import_export_dialog.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "db/connector.h"
#include "gui/thread_keeper.h"
#include "db/kv_crud.h"
#include "strategy/gui/strategy_editor_window.h"
#include "support/gui/event_wait.h"
#include "strategy/strategy_document.h"
#include "editor_store_fixture.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

// Takes strategies out of and into a real store by pressing the dialog's buttons, and judges each
// step by the boxes shown and the records kept. The prompter holds the scripted answers for file
// and name boxes and records what was shown, so a test fills it before the click that will ask. A
// window test also installs a runner, which acts on the dialog the window opens and hands back its
// result; later tests build the dialog directly. Loading and storing end on workers, so the
// helpers turn the event loop before anything is compared.
class ImportExport : public test::EditorStoreTest {
 protected:
  void TearDown() override {
    // The runner outlives the test that set it and often captures that test's locals by reference.
    // It comes off before the base class tears down, so no later dialog can call into a stack
    // frame that is gone.
    set_import_export_runner(nullptr);
    test::EditorStoreTest::TearDown();
  }

  // Every stored record, in the store's order.
  Json everything() {
    // The listing supplies only the slugs; each full record is fetched by its slug. Two snapshots
    // are therefore equal only if the same strategies stand in the same order with the same
    // contents.
    Json all = Json::array();
    for (const Json& listed : store().list_strategies()) all.push_back(stored(listed["slug"].get<std::string>()));
    return all;
  }

  // The window's import, the dialog driven by `drive`, until the strategy is
  // written (on a worker) and shown.
  void import_with(StrategyEditorWindow& window, std::function<void(ImportExportDialog&)> drive) {
    // The runner keeps its own copy of `drive`, since it stays installed after this call returns.
    // What it returns is the dialog's result, so the window sees an accepted or rejected dialog
    // just as the driven buttons left it.
    set_import_export_runner([drive = std::move(drive)](ImportExportDialog& dialog) {
      drive(dialog);
      return dialog.result();
    });
    window._on_import();
    test::process_events_while([&] { return window.storing(); });
    // A wait that ended with the store still busy fails here instead of letting the caller compare
    // half-written records. The assertion leaves only this helper; the test itself goes on.
    ASSERT_FALSE(window.storing());
  }

  // Load reads and checks the file on a worker; its outcome comes on a later turn.
  static void load(ImportExportDialog& dialog) {
    // The click only starts the read. Without the turns of the event loop that follow, the text
    // and the boxes would still be those from before the load.
    dialog.load_button()->click();
    test::process_events_while([&] { return dialog.loading(); });
    ASSERT_FALSE(dialog.loading());
  }

  // Writes the bytes exactly as given, invalid UTF-8 included, and replaces any earlier file of
  // that name. The temporary stream closes at the end of its statement, so the file is complete
  // before its path is returned.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = data_dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Joins title and text as "Valid | JSON is valid…", so that one comparison checks the wording,
  // number and order of all boxes since `shown` was last cleared.
  std::vector<std::string> box_texts() const {
    std::vector<std::string> out;
    for (const auto& b : prompter->shown) out.push_back(b.title.toStdString() + " | " + b.text.toStdString());
    return out;
  }
};

// The spacing in this text matters: the refusal test cuts and replaces pieces of it by exact
// match, and a piece not found would make `replace` throw.
const char* kRule = R"({"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}},
                        "rhs": {"type": "scalar", "value": 30}, "op": "<", "weight": 1.5})";

// Splices the rule in as plain text, so the caller's rule reaches the dialog unparsed, whatever is
// wrong with it. It becomes rule 0 of BUY_CALL, the position the refusal messages name.
std::string document_with_rule(const std::string& rule) {
  return R"({"name": "Doc", "engine": {"BUY_CALL": {"logic": "AND", "enabled": true, "rules": [)" + rule + "]}}}";
}

// Runs every bad document through one window. Each case must show its own message first, leave
// Import off and leave the store as it was, even when the import is forced past the button.
TEST_F(ImportExport, RefusalsSayWhyAndStoreNothing) {
  struct Case {
    std::string label;
    std::string text;      // pasted, unless `file` is set
    std::string file;      // bytes of a file to load
    std::string title;
    std::string message;
  };
  std::string rule_without_op = kRule;
  // The piece removed is 11 characters long, the comma and space after it included, so what
  // remains is still well-formed JSON and the refusal concerns the missing operator, not the
  // syntax.
  rule_without_op.replace(rule_without_op.find(R"("op": "<", )"), 11, "");
  std::string foo = kRule;
  foo.replace(foo.find("\"rsi\""), 5, "\"foo\"");
  // Ten megabytes in lines of 64, as a pasted document would come.
  std::string big(10 * 1024 * 1024, ' ');
  // Newlines overwrite spaces at 63, 127, 191 and so on, so the size stays 10 * 1024 * 1024 =
  // 10485760, the number the expected message quotes.
  for (std::size_t i = 63; i < big.size(); i += 64) big[i] = '\n';
  const std::vector<Case> cases = {
      {"list", R"([{"name": "a", "engine": {}}])", "", "Invalid", "JSON must contain 'name' and 'engine' fields."},
      {"string", R"("name and engine")", "", "Invalid", "JSON must contain 'name' and 'engine' fields."},
      {"number", "42", "", "Invalid", "JSON must contain 'name' and 'engine' fields."},
      {"empty object", "{}", "", "Invalid", "JSON must contain 'name' and 'engine' fields."},
      {"values not examined", R"({"name": 1, "engine": 2})", "", "Invalid",
       "The strategy's 'name' must be non-blank text."},
      {"blank name", R"({"name": "  ", "engine": {}})", "", "Invalid", "The strategy's 'name' must be non-blank text."},
      {"engine not a map", R"({"name": "a", "engine": 2})", "", "Invalid", "The strategy's 'engine' must be an object."},
      {"trailing comma", "{\"name\": \"a\",\n \"engine\": {},\n}", "", "Invalid JSON",
       "Expecting property name enclosed in double quotes: line 3 column 1 (char 29)"},
      {"single quote", "{'name': 'a'}", "", "Invalid JSON",
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"10 MB text", big, "", "Invalid", "The strategy document is too large (10485760 bytes; at most 1048576)."},
      {"10 MB file", "", big, "Invalid", "The strategy document is too large (10485760 bytes; at most 1048576)."},
      {"10,000 brackets", std::string(10000, '[') + std::string(10000, ']'), "", "Invalid",
       "The strategy document is nested too deeply."},
      {"group is a list", R"({"name": "a", "engine": {"BUY_PUT": []}})", "", "Invalid",
       "BUY_PUT must be an object with 'logic', 'enabled' and 'rules'."},
      {"rule without op", document_with_rule(rule_without_op), "", "Invalid", "BUY_CALL rule 0: Missing operator"},
      {"unknown indicator", document_with_rule(foo), "", "Invalid", "BUY_CALL rule 0: unknown indicator 'foo'"},
      {"description not text", R"({"name": "a", "engine": {}, "description": 5})", "", "Invalid",
       "The strategy's 'description' must be text."},
      {"not UTF-8", "", std::string("{\"name\": \"\xff\xfe\", \"engine\": {}}"), "Error", "The file is not UTF-8 text: "},
      // These two ended the program, or imported less than the text held.
      {"number beyond a double", R"({"name": "a", "engine": {"w": 1e400}})", "", "Invalid JSON",
       "Number out of range: line 1 column 31 (char 30)"},
      {"NUL after the document", std::string(R"({"name": "a", "engine": {}})") + '\0' + "garbage", "", "Invalid JSON",
       "Unexpected NUL character: line 1 column 28 (char 27)"},
  };
  StrategyEditorWindow window;
  const Json before = everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The checks below look at the first box, so boxes left from the previous case must go.
    prompter->shown.clear();
    QString shown_text;
    // Starts as true, so a driver that never ran would fail the check for a disabled button.
    bool import_enabled = true;
    std::string path;
    if (!c.file.empty()) {
      path = file("case.json", c.file).string();
      prompter->files.push_back(QString::fromStdString(path));
    }
    import_with(window, [&](ImportExportDialog& dialog) {
      if (c.file.empty()) {
        dialog.text_edit()->setPlainText(QString::fromStdString(c.text));
        dialog.validate_button()->click();
      } else {
        load(dialog);
      }
      // Both values are taken before the forced import, which checks the text again, and are kept
      // outside because the dialog belongs to the window's call.
      import_enabled = dialog.import_button()->isEnabled();
      shown_text = dialog.text_edit()->toPlainText();
      dialog._on_import();  // checked again even when the button is off
    });
    // The forced import may add a box of its own, so at least one is required and only the first
    // is compared.
    ASSERT_GE(prompter->shown.size(), 1u);
    EXPECT_EQ(prompter->shown.front().title.toStdString(), c.title);
    // A file error ends with the path that was read, which is known only at run time and so is
    // appended here.
    EXPECT_EQ(prompter->shown.front().text.toStdString(), c.message + (c.title == "Error" ? path : ""));
    EXPECT_FALSE(import_enabled);
    if (!c.file.empty()) {
      EXPECT_TRUE(shown_text.isEmpty());  // refused before it was read into the dialog
    }
    // The name box must not be the last thing asked. `asked` is not cleared between cases and may
    // be empty, hence the test before `back()`.
    EXPECT_TRUE(prompter->asked.empty() || prompter->asked.back() != "Import Strategy");
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(ImportExport, ANameAlreadyStoredIsAskedAgain) {
  StrategyEditorWindow window;
  const Json before = everything();
  // The first answer matches the stored "Default Strategy" once outer blanks and case are ignored;
  // the second, an empty optional, cancels the name box and so ends the import.
  prompter->inputs = {QString("  default STRATEGY "), std::nullopt};
  import_with(window, [](ImportExportDialog& dialog) {
    dialog.text_edit()->setPlainText(R"({"name": "Default Strategy", "engine": {}})");
    dialog.import_button()->click();  // off until a Validate passes
    EXPECT_FALSE(dialog.result());
    dialog.validate_button()->click();
    dialog.import_button()->click();
  });
  EXPECT_EQ(box_texts(), (std::vector<std::string>{
                             "Valid | JSON is valid and ready to import!",
                             "Import Strategy | A strategy named 'default STRATEGY' already exists. Choose another name.",
                         }));
  // The second proposal is the refused answer as typed, blanks included, although the message
  // quotes it trimmed.
  EXPECT_EQ(prompter->proposed, (std::vector<QString>{"Default Strategy", "  default STRATEGY "}));
  EXPECT_EQ(everything(), before);
}

TEST_F(ImportExport, ExportedFileImportsAsANewStrategyWithTheSameMeaning) {
  // The engine mixes shapes that could be lost on the way: a two-value right side, a derived
  // expression, a disabled group without rules and a fraction.
  const Json engine = Json::parse(R"({
    "conflict_resolution": "PRIORITY",
    "BUY_CALL": {"logic": "OR", "enabled": true, "rules": [
      {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}},
       "rhs": [{"type": "scalar", "value": 40}, {"type": "scalar", "value": 60}], "op": "between", "weight": 1.5},
      {"lhs": {"type": "derived", "expression": "(close - low) > (high - low) * 0.5"}, "rhs": {"type": "scalar", "value": 1},
       "op": "==", "weight": 1.0}]},
    "EXIT_CALL": {"logic": "AND", "enabled": false, "rules": []},
    "min_confidence": 0.72})");
  const Json indicators = Json::parse(R"({"rsi": {"length": 9}})");
  const auto slug =
      add("Five ₹ Minute", engine, Json{{"timeframe", "5m"}, {"indicators", indicators}, {"description", "desc"}});
  ASSERT_TRUE(store().activate(slug));
  StrategyEditorWindow window;
  // Export works on the window's current strategy, so the activated one must be selected before
  // anything is exported.
  ASSERT_EQ(window.current_slug(), QString::fromStdString(slug));

  // Save to File replaces what is there with exactly the text shown.
  const fs::path target = file("out.json", "old contents that are longer than nothing");
  prompter->files = {QString::fromStdString(target.string())};
  QString exported;
  // Copy and Save each show a box and leave the dialog open, so OK comes last; the box order
  // expected below follows these clicks.
  set_import_export_runner([&](ImportExportDialog& dialog) {
    EXPECT_EQ(dialog.mode(), "export");
    EXPECT_TRUE(dialog.text_edit()->isReadOnly());
    exported = dialog.text_edit()->toPlainText();
    dialog.copy_button()->click();
    dialog.save_button()->click();
    dialog.ok_button()->click();
    return dialog.result();
  });
  window._on_export();
  // The text shown is the reference: it must equal the formatted stored record, and then the file
  // and the clipboard must equal the text.
  EXPECT_EQ(exported.toStdString(), format_strategy_document(stored(slug)));
  EXPECT_EQ(read(target), exported.toStdString());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), exported);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Copied | JSON copied to clipboard!",
                                                   "Saved | Strategy saved to " + target.string()}));

  prompter->shown.clear();
  prompter->files = {QString::fromStdString(target.string())};
  prompter->inputs = {QString(" Round Trip ")};
  import_with(window, [](ImportExportDialog& dialog) {
    EXPECT_EQ(dialog.mode(), "import");
    EXPECT_EQ(dialog.text_edit()->placeholderText(), "Paste strategy JSON here…");
    load(dialog);  // validates at once
    EXPECT_EQ(dialog.import_button()->text(), "✓ Valid — Import");
    dialog.import_button()->click();
  });
  // The name offered is the one in the document. The answer " Round Trip " is quoted with its
  // blanks in the success box but stored as "Round Trip".
  EXPECT_EQ(prompter->proposed.back(), "Five ₹ Minute");
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"Valid | JSON is valid and ready to import!",
                                                   "Success | ' Round Trip ' imported successfully!"}));
  const auto copy = window.current_slug();
  ASSERT_TRUE(copy);
  // The import must create a second record; had it written over the original, the comparisons
  // below would compare a record with itself.
  ASSERT_NE(copy->toStdString(), slug);
  const Json original = stored(slug);
  const Json imported = stored(copy->toStdString());
  EXPECT_EQ(imported["name"], "Round Trip");
  EXPECT_EQ(imported["description"], "desc");
  EXPECT_EQ(imported["timeframe"], "5m");
  EXPECT_EQ(imported["indicators"], indicators);
  EXPECT_EQ(imported["engine"], original["engine"]);
  EXPECT_EQ(imported["engine"]["conflict_resolution"], "PRIORITY");
  EXPECT_EQ(imported["engine"]["min_confidence"], 0.72);
}

TEST_F(ImportExport, ADocumentWithoutDescriptionGivesAnEmptyOne) {
  StrategyEditorWindow window;
  // The document is named "N", but the strategy takes the name typed here.
  prompter->inputs = {QString("Bare")};
  import_with(window, [](ImportExportDialog& dialog) {
    dialog.text_edit()->setPlainText(R"({"engine": {"min_confidence": 0.5}, "name": null, "x": 1})");
    dialog.validate_button()->click();  // a null name is refused
    dialog.text_edit()->setPlainText(R"({"engine": {"min_confidence": 0.5}, "name": "N"})");
    dialog.validate_button()->click();
    dialog.import_button()->click();
  });
  const auto slug = window.current_slug();
  ASSERT_TRUE(slug);
  EXPECT_EQ(stored(slug->toStdString())["description"], "");
  // The document gives no timeframe either, and the stored record then has "1h".
  EXPECT_EQ(stored(slug->toStdString())["timeframe"], "1h");
  EXPECT_EQ(stored(slug->toStdString())["engine"]["min_confidence"], 0.5);
}

// A document's name past the limit is refused before the name box offers its
// start; a typed one past it is refused and asked again; nothing is stored
// under a name too long.
TEST_F(ImportExport, NamesPastTheLengthLimitAreRefusedAndAskedAgain) {
  StrategyEditorWindow window;
  // With its few other characters the document stays just under the limit of 1048576 bytes, so it
  // passes the check and only the length of the name is refused.
  const std::string huge(1000000, 'N');
  const auto path = file("named.json", Json{{"name", huge}, {"engine", Json::object()}}.dump());
  prompter->files = {QString::fromStdString(path.string())};
  prompter->inputs = {QString(130, 'x'), QString("Short")};
  import_with(window, [](ImportExportDialog& dialog) {
    load(dialog);
    dialog.import_button()->click();
  });
  EXPECT_EQ(box_texts(),
            (std::vector<std::string>{
                "Valid | JSON is valid and ready to import!",
                "Import Strategy | A strategy name may have at most 120 characters; this one has 1000000. "
                "Choose a shorter name.",
                "Import Strategy | A strategy name may have at most 120 characters; this one has 130. "
                "Choose a shorter name.",
                "Success | 'Short' imported successfully!"}));
  // The box opens first with 120 of the million N's. The 130 x's typed there are refused and come
  // back cut to 120, and then "Short" is accepted.
  EXPECT_EQ(prompter->proposed, (std::vector<QString>{QString(120, 'N'), QString(120, 'x')}));
  ASSERT_TRUE(window.current_slug());
  EXPECT_EQ(stored(window.current_slug()->toStdString())["name"], "Short");
  for (const Json& listed : store().list_strategies()) EXPECT_LE(listed["name"].get<std::string>().size(), 120u);
}

// Import takes the document a passing check read, unless the text changed
// since: then it is checked again, and a broken edit is refused.
TEST_F(ImportExport, AnEditAfterTheCheckIsCheckedAgain) {
  StrategyEditorWindow window;
  const auto path = file("good.json", R"({"name": "Good", "engine": {}})");
  prompter->files = {QString::fromStdString(path.string())};
  // Starts as true, so the test cannot pass if the driver stops before the second click.
  bool accepted = true;
  import_with(window, [&](ImportExportDialog& dialog) {
    load(dialog);
    ASSERT_TRUE(dialog.import_button()->isEnabled());
    // The edit leaves the button on, so the click gets through and it is the import itself that
    // has to notice the changed text.
    dialog.text_edit()->setPlainText(R"({"name": "Good", "engine": )");
    dialog.import_button()->click();
    accepted = dialog.result() == QDialog::Accepted;
    dialog.reject();
  });
  EXPECT_FALSE(accepted);
  // The first box is the "Valid" from the load, the second the refusal of the edit.
  ASSERT_EQ(prompter->shown.size(), 2u);
  EXPECT_EQ(prompter->shown[1].title, "Invalid JSON");
  EXPECT_EQ(store().list_strategies().size(), 1u);
}

TEST_F(ImportExport, AnImportWhoseSaveFailsLeavesNothingBehind) {
  StrategyEditorWindow window;
  const Json before = everything();
  // The store refuses exactly the write that would give the new strategy its document.
  get_db()->execute(
      "CREATE TRIGGER refuse_import BEFORE UPDATE ON strategies WHEN NEW.description = 'refuse me' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  prompter->inputs = {QString("Doomed")};
  import_with(window, [](ImportExportDialog& dialog) {
    dialog.text_edit()->setPlainText(R"({"name": "Doomed", "description": "refuse me", "engine": {}})");
    dialog.validate_button()->click();
    dialog.import_button()->click();
  });
  EXPECT_EQ(box_texts(), (std::vector<std::string>{
                             "Valid | JSON is valid and ready to import!",
                             "Import Failed | The strategy could not be stored; nothing was imported."}));
  // The trigger stops an update, not the insert before it, so the new strategy's row can already
  // exist when the save fails; an equal snapshot shows that it was removed again.
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(window.current_slug(), QString("default-strategy"));
}

TEST_F(ImportExport, ValidLabelStaysAfterAFailedValidateButImportIsOff) {
  // Built without a window or runner, so its state can be examined after each step.
  ImportExportDialog dialog("import");
  EXPECT_EQ(dialog.size(), QSize(720, 540));
  EXPECT_FALSE(dialog.import_button()->isEnabled());
  EXPECT_EQ(dialog.import_button()->text(), "↓ Import");
  dialog.text_edit()->setPlainText(R"({"name": "a", "engine": {}})");
  EXPECT_TRUE(dialog._on_validate());
  EXPECT_TRUE(dialog.import_button()->isEnabled());
  dialog.text_edit()->setPlainText("{");
  EXPECT_TRUE(dialog.import_button()->isEnabled());  // editing alone changes nothing
  // A failed check turns the button off but leaves the label of the earlier success, and the
  // imported data is an empty object.
  EXPECT_FALSE(dialog._on_validate());
  EXPECT_FALSE(dialog.import_button()->isEnabled());
  EXPECT_EQ(dialog.import_button()->text(), "✓ Valid — Import");
  EXPECT_EQ(dialog.get_imported_data(), Json::object());
  dialog.cancel_button()->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(ImportExport, ExportWithoutAStrategyWarnsAndOpensNothing) {
  // Removed before the window is built, so that it opens with no strategy selected.
  kv().delete_("strategy:active_slug");
  StrategyEditorWindow window;
  bool opened = false;
  set_import_export_runner([&](ImportExportDialog&) {
    opened = true;
    return 0;
  });
  window.export_button()->click();
  EXPECT_FALSE(opened);
  EXPECT_EQ(box_texts(), (std::vector<std::string>{"No Strategy | Please select a strategy to export."}));
}

TEST_F(ImportExport, LoadReadsTheFileWithoutHoldingTheWindow) {
  // A pipe gives its content only when written: a read on the GUI thread would never return.
  const fs::path pipe = data_dir_.path() / "slow.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  prompter->files = {QString::fromStdString(pipe.string())};
  ImportExportDialog dialog("import");
  dialog.load_button()->click();
  // Nothing has been written to the pipe, so the read cannot have ended: the click returned with
  // the load still under way.
  EXPECT_TRUE(dialog.loading());
  EXPECT_TRUE(prompter->shown.empty());
  // The 300000 characters are more than a pipe usually holds, so the write below has to wait for
  // the worker to drain it while this thread turns no events.
  const std::string document =
      Json{{"name", "Slow"}, {"engine", Json::object()}, {"description", std::string(300000, 'd')}}.dump();
  std::ofstream(pipe) << document;
  // Bounds the wait at 20 seconds, so a load that never ends fails the checks below instead of
  // hanging the run.
  QElapsedTimer waited;
  waited.start();
  while (dialog.loading() && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Valid");
  EXPECT_EQ(dialog.text_edit()->text().toStdString(), document);
}

TEST_F(ImportExport, ALoadThatOutlivesItsDialogThenANewLoadStress) {
  const fs::path first = data_dir_.path() / "first.json", second = data_dir_.path() / "second.json";
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
  const auto document = [](const char* name) { return Json{{"name", name}, {"engine", Json::object()}}.dump(); };
  // A baseline, so that threads already kept for other reasons do not count as this test's.
  const int kept_before = thread_keeper().count();
  prompter->files = {QString::fromStdString(first.string()), QString::fromStdString(second.string())};
  {
    // Leaves its scope while its read still waits on the empty pipe, so the thread outlives the
    // dialog.
    ImportExportDialog gone("import");
    gone.load_button()->click();
    ASSERT_TRUE(gone.loading());
  }
  // The closed dialog's read ends while a new dialog reads: only the new one answers.
  ImportExportDialog dialog("import");
  dialog.load_button()->click();
  ASSERT_TRUE(dialog.loading());
  // The abandoned read gets its content first, while the second dialog is still loading; a result
  // sent to the wrong dialog would show up as a second box or the wrong text.
  std::ofstream(first) << document("Gone");
  std::ofstream(second) << document("Kept");
  QElapsedTimer waited;
  waited.start();
  // Waits for both the new load and the kept thread, since the old read may finish after the new
  // dialog has answered.
  while ((dialog.loading() || thread_keeper().count() > kept_before) && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ASSERT_FALSE(dialog.loading());
  EXPECT_EQ(thread_keeper().count(), kept_before);
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Valid");
  EXPECT_EQ(dialog.text_edit()->text().toStdString(), document("Kept"));
}

TEST_F(ImportExport, FileErrorsAreShownAndKeepWhatWasThere) {
  const Json record = Json::parse(R"({"name": "x", "engine": {}})");
  ImportExportDialog dialog("export", record);
  const std::string missing = (data_dir_.path() / "no such folder" / "out.json").string();
  // One answer for each Save click: a path in a folder that does not exist, then an empty string,
  // which stands for a cancelled file box.
  prompter->files = {QString::fromStdString(missing), QString()};
  dialog.save_button()->click();
  dialog.save_button()->click();  // cancelled: nothing happens
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Error");
  EXPECT_FALSE(prompter->shown[0].text.isEmpty());
  EXPECT_FALSE(fs::exists(missing));

  // A record that cannot be written as JSON.
  ImportExportDialog broken("export", Json{{"name", std::string("\xff")}});
  // The byte ff is not valid UTF-8, so the record has no JSON text; the dialog still opens and
  // shows this line in its place.
  EXPECT_EQ(broken.text_edit()->toPlainText(), "Error formatting JSON");

  ImportExportDialog importer("import");
  prompter->shown.clear();
  prompter->files = {QString::fromStdString((data_dir_.path() / "absent.json").string())};
  // The failure to open the file also arrives through the worker, so the box is there only after
  // the wait in `load`.
  load(importer);
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Error");
}

}  // namespace
}  // namespace kestrelvane
