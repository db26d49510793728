// The editor window over a real store: loading, the unsaved-changes mark,
// saving, activating, closing and the title bar.
#include "strategy/gui/strategy_editor_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QThread>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "db/connector.h"
#include "db/kv_crud.h"
#include "support/gui/event_wait.h"
#include "support/release_gate.h"
#include "strategy/gui/editor_tabs.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/gui/strategy_list_panel.h"
#include "strategy/gui/theme_manager_panel.h"
#include "editor_store_fixture.h"

namespace kestrelvane {
namespace {

using EditorWindow = test::EditorStoreTest;

// Takes the literal as it stands, so tests can spell out only the engine parts they are about,
// such as a rule without a weight or a group with a misspelt indicator.
Json window_json(const char* text) { return Json::parse(text); }

// Several tests lean on these exact values. The edit table in
// EveryEditMarksTheWindowAndItsReverseClearsTheMark undoes its changes by setting WAIT, 0.6, AND,
// "<" and weight 1.0 again, and expects Revert to bring back weight 2.0. BUY_PUT is disabled and
// empty so that "enable all" and "add rule" are real changes there. A value changed here has to be
// changed in those undo steps too.
const char* kTwoRuleEngine = R"J({
  "conflict_resolution": "WAIT", "min_confidence": 0.6,
  "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
    {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "rhs": {"type": "scalar", "value": 30},
     "op": "<", "weight": 2.0},
    {"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "column", "column": "open"}, "op": ">",
     "weight": 1.0}]},
  "BUY_PUT": {"logic": "OR", "enabled": false, "rules": []}})J";

// Finds a row by the slug kept under Qt::UserRole, not by the text shown, so it still works after
// a rename or when the label is elided. The result is -1 when the strategy has no row, and several
// tests use exactly that as proof that a deleted strategy has left the list.
int row_of(StrategyListPanel* panel, const std::string& slug) {
  for (int i = 0; i < panel->list()->count(); ++i)
    if (panel->list()->item(i)->data(Qt::UserRole).toString().toStdString() == slug) return i;
  return -1;
}

// Reads the list widget's own current item, whereas the panel's current_slug() is what the panel
// reports. Tests check both because the two have to agree after a refused switch. An empty string
// means that no row is current.
std::string list_current(StrategyListPanel* panel) {
  auto* item = panel->list()->currentItem();
  return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

// Each round stores one odd record, activates it and opens a new window, which loads the active
// strategy by itself. The save then runs without any edit, so what lands in the store is purely
// what loading made of the record. For example, a confidence of 0.777 is shown as 0.78 and 0.78 is
// what is written back.
TEST_F(EditorWindow, LoadShowsWhatASaveWritesBack) {
  struct Case {
    const char* timeframe;
    Json confidence;
    QString shown_tf;
    QString shown_conf;
    std::string saved_tf;
    double saved_conf;
  };
  // "2m" and the empty timeframe fall back to "1h", while "1M" and "1m" both survive as
  // themselves, so the lookup must tell upper from lower case. Confidence is held to 0 to 1 with
  // two decimals: 1.5 becomes 1.0 and -0.2 becomes 0.0.
  const std::vector<Case> cases = {
      {"2m", 1.5, "1h", "1.00", "1h", 1.0},
      {"", 0.777, "1h", "0.78", "1h", 0.78},
      {"1M", Json(), "1M", "0.60", "1M", 0.6},
      {"1m", -0.2, "1m", "0.00", "1m", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeframe);
    Json engine = Json::object();
    // A null confidence in the table means that the key is left out of the engine altogether, not
    // stored as null. The window then shows 0.60 and a save writes 0.6.
    if (!c.confidence.is_null()) engine["min_confidence"] = c.confidence;
    const auto slug = add(std::string("Case ") + c.timeframe, engine, Json{{"timeframe", c.timeframe}});
    ASSERT_TRUE(store().activate(slug));
    StrategyEditorWindow window;
    EXPECT_EQ(window.current_slug(), QString::fromStdString(slug));
    EXPECT_EQ(window.timeframe_combo()->currentText(), c.shown_tf);
    EXPECT_EQ(window.confidence_spin()->text(), c.shown_conf);
    EXPECT_EQ(window.info_tab()->confidence_spin()->text(), c.shown_conf);
    // Correcting a value while loading is not an edit. The first case shows 1.00 for a stored 1.5,
    // yet the window must open clean, or merely looking at such a strategy would lead to a
    // question on closing.
    EXPECT_FALSE(window.is_dirty());
    EXPECT_TRUE(window.dirty_label()->isHidden());
    EXPECT_EQ(window.active_badge()->text(), "⚡ ACTIVE");
    EXPECT_FALSE(window.active_badge()->isHidden());
    EXPECT_EQ(window.list_panel()->current_slug(), QString::fromStdString(slug));
    EXPECT_EQ(list_current(window.list_panel()), slug);
    // Saving a clean window still writes. That is how the corrected values checked below reach the
    // store although nothing was edited.
    ASSERT_TRUE(window._do_save());
    const Json saved = stored(slug);
    EXPECT_EQ(saved["timeframe"], c.saved_tf);
    EXPECT_DOUBLE_EQ(saved["engine"]["min_confidence"].get<double>(), c.saved_conf);
  }
}

// The window has to cope with having no strategy at all: the header shows a hint, no row is
// current, and Save, Activate and Revert neither ask, nor show a box, nor emit a signal.
TEST_F(EditorWindow, WithoutAnActiveStrategyItOpensEmptyAndItsButtonsDoNothing) {
  // Only the key naming the active strategy is removed. The strategies themselves stay, so the
  // list still has a row 0 to choose at the end.
  kv().delete_("strategy:active_slug");
  StrategyEditorWindow window;
  QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
  QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
  EXPECT_EQ(window.name_label()->text(), "Select a strategy →");
  EXPECT_TRUE(window.active_badge()->isHidden());
  EXPECT_TRUE(window.dirty_label()->isHidden());
  EXPECT_FALSE(window.current_slug());
  EXPECT_FALSE(window.list_panel()->current_slug());
  EXPECT_EQ(window.list_panel()->list()->currentItem(), nullptr);
  // With no strategy loaded there is nothing the text could differ from, so typing must not set
  // the mark. If it did, the buttons clicked next would have something to ask about, and choosing
  // a row below would count as throwing edits away.
  window.info_tab()->name_edit()->setText("typed before choosing");
  EXPECT_FALSE(window.is_dirty());
  window.save_button()->click();
  window.activate_button()->click();
  window.revert_button()->click();
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_TRUE(prompter->shown.empty());
  // Neither count can be negative, so a sum of 0 means that both signals stayed silent.
  EXPECT_EQ(saved.count() + activated.count(), 0);
  EXPECT_FALSE(store().get_active_slug());

  // Choosing the row loads it.
  window.list_panel()->list()->setCurrentRow(0);
  EXPECT_EQ(window.current_slug(), "default-strategy");
  EXPECT_EQ(window.name_label()->text(), "Default Strategy");
}

// The field holds three spaces: different from the loaded name, hence dirty, but blank for the
// check that runs before a save. After the refusal the mark has to stay, because the edit is still
// only in the window.
TEST_F(EditorWindow, BlankNameIsRefusedAndNothingIsStored) {
  StrategyEditorWindow window;
  // Taken after the window is built and compared as a whole record later, so a write to some other
  // field during the refused save would be noticed as well.
  const Json before = stored("default-strategy");
  QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
  window.info_tab()->name_edit()->setText("   ");
  EXPECT_TRUE(window.is_dirty());
  EXPECT_FALSE(window._do_save());
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].kind, BoxKind::Warning);
  EXPECT_EQ(prompter->shown[0].title, "Validation");
  EXPECT_EQ(prompter->shown[0].text, "Strategy name cannot be empty.");
  EXPECT_EQ(stored("default-strategy"), before);
  EXPECT_EQ(saved.count(), 0);
  EXPECT_TRUE(window.is_dirty());
}

// A name is at most 120 characters (not bytes); a longer one is refused with a
// box, and nothing is stored.
TEST_F(EditorWindow, NamesPastTheLengthLimitAreRefusedAndNothingIsStored) {
  // U+20B9 is one QChar but three bytes in UTF-8, so 120 of them make 360 bytes. A limit counted
  // in bytes would refuse this name while passing the 120 plain letters, which is the mix-up the
  // second case would reveal.
  QString rupees;
  for (int i = 0; i < 120; ++i) rupees += QChar(0x20B9);
  const struct {
    const char* what;
    QString name;
    bool saved;
  } cases[] = {
      {"120 characters", QString(120, 'n'), true},
      {"120 rupee signs (360 bytes)", rupees, true},
      {"121 characters", QString(121, 'n'), false},
      {"a million characters", QString(1000000, 'n'), false},
  };
  // One window serves all four cases, so their order matters. The two names that fit are saved
  // first, and the two refused ones are then checked against the rupee name left in the store by
  // the second case.
  StrategyEditorWindow window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The prompter outlives the rounds. Without clearing, the box from the 121-character case
    // would still be there and the count of one box would be wrong for the last case.
    prompter->shown.clear();
    // Read again in each round because a case that saves changes the record. A snapshot from
    // before the loop would no longer match once the first name was stored.
    const Json before = stored("default-strategy");
    window.info_tab()->name_edit()->setText(c.name);
    EXPECT_EQ(window._do_save(), c.saved);
    if (c.saved) {
      EXPECT_EQ(stored("default-strategy")["name"], c.name.toStdString());
      EXPECT_TRUE(prompter->shown.empty());
    } else {
      ASSERT_EQ(prompter->shown.size(), 1u);
      EXPECT_EQ(prompter->shown[0].title, "Validation");
      EXPECT_EQ(prompter->shown[0].text, "Strategy name is too long (at most 120 characters).");
      EXPECT_EQ(stored("default-strategy"), before);
      EXPECT_TRUE(window.is_dirty());
    }
  }
}

// Waits for the Save button's write to be done and shown.
void wait_while_storing(const StrategyEditorWindow& window) {
  // Turns the event loop instead of blocking, so that the window can take in the worker's result
  // and show it on this thread while the test waits.
  test::process_events_while([&] { return window.storing(); });
  // A fatal gtest assertion returns only from the function it stands in. If the save is still
  // running here, the failure is recorded but the calling test carries on with its own checks.
  ASSERT_FALSE(window.storing());
}

// The Save button writes on a worker: the window stays usable, the buttons
// that need the outcome wait for it, and what is edited meanwhile stays unsaved.
TEST_F(EditorWindow, TheSaveButtonWritesOnAWorkerAndKeepsLaterEditsUnsaved) {
  // The record to write is settled when the button is clicked. The name typed before the click
  // reaches the store, while the description typed during the write does not and has to keep the
  // window dirty afterwards.
  const auto slug = add("Trend", window_json(kTwoRuleEngine));
  store().activate(slug);
  StrategyEditorWindow window;
  QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
  window.info_tab()->name_edit()->setText("Trend v2");
  window.save_button()->click();
  // No event loop turn lies between the click and this check, so the window must count as storing
  // as soon as the click returns. Otherwise a second click could slip in before the buttons are
  // disabled.
  ASSERT_TRUE(window.storing());
  EXPECT_EQ(window.status_label()->text(), "⏳ Saving…");
  for (QPushButton* b : {window.save_button(), window.import_button(), window.activate_button(),
                         window.revert_button()}) {
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  }
  window._on_import();  // waits for the write: no dialog
  EXPECT_TRUE(prompter->asked.empty());
  window.info_tab()->description_edit()->setPlainText("typed while it was written");

  wait_while_storing(window);
  EXPECT_EQ(saved.count(), 1);
  EXPECT_EQ(stored(slug)["name"], "Trend v2");
  // The stored description is still empty although the field already holds text: the worker wrote
  // the values from the moment of the click, not those in the widgets when it finished.
  EXPECT_EQ(stored(slug)["description"], "");
  EXPECT_EQ(window.name_label()->text(), "Trend v2");
  EXPECT_EQ(window.status_label()->text(), "✓ Saved");
  // A finished save may not simply clear the mark. It has to go by what was written, and the
  // description differs from that.
  EXPECT_TRUE(window.is_dirty());
  for (QPushButton* b : {window.save_button(), window.import_button(), window.activate_button(),
                         window.revert_button()}) {
    EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
  }
}

// A question box that keeps its text as well.
struct QuestionTexts : ScriptedPrompter {
  std::vector<QString> texts;
  // Keeps the text and then hands over to the base, which records the title in `asked` and takes
  // the next scripted answer. Tests using this prompter can therefore check title, wording and
  // answer together.
  bool question(QWidget* parent, const QString& title, const QString& text) override {
    texts.push_back(text);
    return ScriptedPrompter::question(parent, title, text);
  }
};

// A switch asked during a save is settled after it, on the strategy the list
// shows: the save writes the strategy it was asked for, the list moves at
// once, and the editor follows when the write is done, asking about unsaved
// changes only if some are left then (edits made while it was written).
TEST_F(EditorWindow, ASwitchAskedDuringASaveIsSettledAfterItOnTheListsStrategy) {
  // One row per outcome. The number of answers doubles as the number of questions expected: none
  // when the save leaves nothing unsaved, one when the description was edited during the write.
  struct Case {
    const char* what;
    bool edit_meanwhile;
    std::deque<bool> answers;  // to "Discard them?", once the save is done
    const char* shown;          // what list, editor and Delete name at the end
  };
  const Case cases[] = {
      {"nothing left unsaved: no question", false, {}, "beta"},
      {"edited meanwhile, discarded", true, {true}, "beta"},
      {"edited meanwhile, kept", true, {false}, "alpha"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rounds share one store, so the counter keeps the names apart: "Alpha 1" and "Beta 1",
    // then "Alpha 2" and "Beta 2". Strategies from earlier rounds stay in the list, which matters
    // for the Delete question at the end of a round.
    const std::string alpha = "Alpha " + std::to_string(++round);
    const std::string beta = "Beta " + std::to_string(round);
    const auto a = add(alpha);
    const auto b = add(beta);
    store().activate(a);
    StrategyEditorWindow window;
    StrategyListPanel* list = window.list_panel();
    QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
    // The gate is shared with the hook, which runs on the worker. Capturing the pointer by value
    // keeps the gate alive for the hook even if an assertion ends the test early, and the limit of
    // 60 seconds keeps a failed test from holding the worker forever.
    auto gate = std::make_shared<test::ReleaseGate>();
    store().set_write_hook([gate](const std::string&) { gate->arrive_and_wait_for(std::chrono::seconds(60)); },
                           test::reset_key());
    window.info_tab()->name_edit()->setText(QString::fromStdString(alpha + " v2"));
    window.save_button()->click();
    // The switch must come while the write is really under way. Without waiting for the worker to
    // reach the gate, the click below could come before the write had begun, and the test would
    // depend on timing.
    ASSERT_TRUE(gate->wait_arrived());

    // The click moves the list at once; nothing is asked while the save is written.
    list->list()->setCurrentRow(row_of(list, b));
    EXPECT_TRUE(prompter->asked.empty());
    EXPECT_EQ(list_current(list), b);
    // For the length of the write the list and the editor name different strategies: the list is
    // already on Beta, the editor still on Alpha, whose save is running.
    EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
    EXPECT_FALSE(list->delete_button()->isEnabled());
    if (c.edit_meanwhile) window.info_tab()->description_edit()->setPlainText("typed while it was written");

    // The answers have to be in place before the gate opens. The question comes up while
    // wait_while_storing turns the event loop, and by then the test has no chance to step in.
    prompter->answers = c.answers;
    gate->open();
    wait_while_storing(window);
    store().set_write_hook(nullptr, test::reset_key());
    ASSERT_EQ(saved.count(), 1);
    // The signal must name the strategy the save was asked for, although the list has been on
    // another one since before the write ended.
    EXPECT_EQ(saved[0][0].toString(), QString::fromStdString(a));
    EXPECT_EQ(stored(a)["name"], alpha + " v2");
    EXPECT_EQ(prompter->asked.size(), c.answers.size());

    const std::string shown = std::string(c.shown) == "beta" ? b : a;
    const QString name = QString::fromStdString(shown == b ? beta : alpha + " v2");
    EXPECT_EQ(window.current_slug(), QString::fromStdString(shown));
    EXPECT_EQ(list_current(list), shown);
    EXPECT_EQ(list->current_slug(), QString::fromStdString(shown));
    EXPECT_EQ(window.name_label()->text(), name);
    // Delete asks about the strategy both show.
    auto questions = std::make_shared<QuestionTexts>();
    questions->answers = {false};
    set_prompter(questions);
    list->delete_button()->click();
    ASSERT_EQ(questions->texts.size(), 1u);
    // Alpha is the active one: the question names who takes over (the first other by name).
    const QString role =
        shown == a ? QString("'%1' is the active strategy.\nDeleting it makes 'Alpha 1 v2' (0 rules) the active "
                             "strategy.\n\n")
                         .arg(name)
                   : QString();
    // Only the third case ends on Alpha, the active strategy, so only there does the text name a
    // successor. By then "Alpha 1" has been renamed by the first round's save, and "Alpha 1 v2"
    // sorts ahead of "Alpha 2 v2" and the Betas. In the other two cases Beta is shown, which is
    // not active, and the text is just the plain question.
    EXPECT_EQ(questions->texts[0], role + QString("Delete '%1'?\nThis cannot be undone.").arg(name));
    set_prompter(prompter);
    // `prompter` is reused by the next round, which expects an empty list of questions while its
    // own save is held.
    prompter->asked.clear();
  }
}

// While a save is written, what would change, copy or export a stored
// strategy waits: a Delete between the worker's read and its write would be
// undone by the write. The window's reads do not wait for the write. The
// save is held just before it writes.
TEST_F(EditorWindow, ADeleteDuringASaveWaitsAndTheWindowsReadsDoNot) {
  const auto a = add("Alpha", window_json(kTwoRuleEngine));
  const auto b = add("Beta");
  store().activate(a);
  StrategyEditorWindow window;
  StrategyListPanel* list = window.list_panel();
  QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
  auto gate = std::make_shared<test::ReleaseGate>();
  // Set by the hook on the worker and read here, hence atomic. It turns true only if the gate was
  // not opened within 60 seconds. Since this thread opens it, that would mean that one of the
  // reads in between was stuck behind the held write.
  auto held_out = std::make_shared<std::atomic<bool>>(false);
  store().set_write_hook(
      [gate, held_out](const std::string&) {
        if (!gate->arrive_and_wait_for(std::chrono::seconds(60))) *held_out = true;
      },
      test::reset_key());
  window.info_tab()->name_edit()->setText("Alpha v2");
  window.save_button()->click();
  ASSERT_TRUE(gate->wait_arrived());

  for (QPushButton* button :
       {list->copy_button(), list->activate_button(), list->delete_button(), window.export_button()})
    EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  EXPECT_TRUE(list->new_button()->isEnabled());
  prompter->answers = {true, true};  // would confirm a Delete
  // The handlers are called directly because click() on a disabled button does nothing in Qt.
  // Disabled buttons alone would not show that the handlers themselves hold back during a save,
  // and the double-click two lines down has no button to disable at all.
  list->_on_delete();
  list->_on_copy();
  list->_on_activate();
  emit list->list()->itemDoubleClicked(list->list()->item(row_of(list, b)));
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_EQ(activated.count(), 0);
  EXPECT_EQ(store().get_active_slug(), a);
  EXPECT_TRUE(store().get(a).has_value());

  // A click on another strategy moves the list, and the picker's reads answer.
  list->list()->setCurrentRow(row_of(list, b));
  EXPECT_EQ(list_current(list), b);
  // Alpha, Beta and the default strategy.
  EXPECT_EQ(store().list_strategies().size(), 3u);
  // The write is still held at the gate, so a read has to return at once and with the old name.
  // "Alpha v2" appears in the store only after the gate opens.
  EXPECT_EQ(store().get_active()->at("name"), "Alpha");

  gate->open();
  wait_while_storing(window);
  // The switch is settled once the save is written: the edits were saved, nothing is asked.
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_EQ(window.current_slug(), QString::fromStdString(b));
  EXPECT_EQ(window.name_label()->text(), "Beta");
  EXPECT_FALSE(held_out->load()) << "a read waited for the held write";
  EXPECT_EQ(stored(a)["name"], "Alpha v2");
  for (QPushButton* button :
       {list->copy_button(), list->activate_button(), list->delete_button(), window.export_button()})
    EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();

  // Deleted once the write is done, it stays deleted.
  list->list()->setCurrentRow(row_of(list, a));
  ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
  // One answer is enough here: the save has left the window clean, so only the Delete itself is
  // asked about and not any unsaved edits.
  prompter->answers = {true};
  list->delete_button()->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(store().get(a).has_value());
  EXPECT_EQ(row_of(list, a), -1);
}


// Saving names every rule indicator the engine does not know; the user may
// keep a name of their own (Yes) or go back and fix it (No: nothing stored).
TEST_F(EditorWindow, SavingNamesUnknownIndicatorsAndTheUserDecides) {
  // The two misspelt names sit on different sides, "emaa" on the left of a BUY_CALL rule and
  // "supertrendd" on the right of a BUY_PUT rule, so both sides of a rule have to be checked.
  // Rules are numbered from 0 in the message: "emaa" is in the second BUY_CALL rule and is
  // reported as rule 1.
  const auto slug = add("Typos", window_json(R"J({
    "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
      {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "rhs": {"type": "scalar", "value": 30},
       "op": "<", "weight": 1.0},
      {"lhs": {"type": "indicator", "indicator": "emaa"}, "rhs": {"type": "column", "column": "close"}, "op": ">",
       "weight": 1.0}]},
    "BUY_PUT": {"logic": "AND", "enabled": true, "rules": [
      {"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "indicator", "indicator": "supertrendd"},
       "op": "<", "weight": 1.0}]}})J"));
  store().activate(slug);
  auto questions = std::make_shared<QuestionTexts>();
  set_prompter(questions);
  StrategyEditorWindow window;
  const Json before = stored(slug);

  questions->answers = {false};
  // No makes the save return false, just as a validation error would, and the record stays as it
  // was. This matters to callers that go on only after a successful save.
  EXPECT_FALSE(window._do_save());
  ASSERT_EQ(questions->asked, std::vector<QString>{"Unknown Indicators"});
  EXPECT_EQ(questions->texts.back(),
            "These rules name an indicator the signal engine does not know:\n\n"
            "• BUY_CALL rule 1: unknown indicator 'emaa'\n"
            "• BUY_PUT rule 0: unknown indicator 'supertrendd'\n"
            "\nSuch a rule cannot be evaluated and never passes. Save anyway?");
  EXPECT_EQ(stored(slug), before);

  questions->answers = {true};
  ASSERT_TRUE(window._do_save());
  EXPECT_EQ(stored(slug)["engine"]["BUY_CALL"]["rules"][1]["lhs"]["indicator"], "emaa");
  EXPECT_EQ(window.status_label()->text(), "✓ Saved");

  // Fixed names save without a question.
  const auto clean = add("Clean", window_json(kTwoRuleEngine));
  window._load_strategy(QString::fromStdString(clean));
  ASSERT_TRUE(window._do_save());
  // Still two, one from each of the saves above. The strategy with known names added none.
  EXPECT_EQ(questions->asked.size(), 2u);
}

TEST_F(EditorWindow, SaveWritesTheFieldsOverTheStoredRecordOnce) {
  // The "indicators" block is not among the fields edited below. It is stored so that the test can
  // tell a save that updates the existing record from one that builds a new record out of the
  // widgets and drops the rest.
  const auto slug = add("Trend", window_json(kTwoRuleEngine), Json{{"indicators", {{"rsi", {{"length", 14}}}}}});
  const Json before = stored(slug);
  store().activate(slug);
  StrategyEditorWindow window;
  QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
  // The blanks around the name and the description are trimmed on saving, so "  Trend v2 " is
  // stored as "Trend v2".
  window.info_tab()->name_edit()->setText("  Trend v2 ");
  window.info_tab()->description_edit()->setPlainText(" fires on dips ");
  // The conflict setting and the confidence each have two widgets, and a change in one must show
  // in the other. If they drifted apart, the saved value would depend on which of the two is read.
  window.rules_tab()->conflict_combo()->setCurrentText("PRIORITY");
  EXPECT_EQ(window.info_tab()->conflict_combo()->currentText(), "PRIORITY");
  window.confidence_spin()->setValue(0.75);
  EXPECT_DOUBLE_EQ(window.info_tab()->confidence_spin()->value(), 0.75);
  window.timeframe_combo()->setCurrentText("15m");
  ASSERT_TRUE(window._do_save());

  const Json after = stored(slug);
  EXPECT_EQ(after["name"], "Trend v2");
  EXPECT_EQ(after["description"], "fires on dips");
  EXPECT_EQ(after["timeframe"], "15m");
  EXPECT_EQ(after["engine"]["conflict_resolution"], "PRIORITY");
  EXPECT_DOUBLE_EQ(after["engine"]["min_confidence"].get<double>(), 0.75);
  // The rules went from the record into the row widgets and back. Comparing the whole array shows
  // that the trip loses or alters no operand, parameter, operator or weight.
  EXPECT_EQ(after["engine"]["BUY_CALL"]["rules"], before["engine"]["BUY_CALL"]["rules"]);
  EXPECT_EQ(after["engine"]["BUY_PUT"]["enabled"], false);
  EXPECT_EQ(after["indicators"], before["indicators"]);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  ASSERT_EQ(saved.count(), 1);
  EXPECT_EQ(saved[0][0].toString().toStdString(), slug);
  EXPECT_EQ(window.status_label()->text(), "✓ Saved");
  EXPECT_EQ(window.name_label()->text(), "Trend v2");
  EXPECT_FALSE(window.is_dirty());
  EXPECT_TRUE(window.dirty_label()->isHidden());
  // The list shows the new name at once.
  auto* row = window.list_panel()->list()->itemWidget(window.list_panel()->list()->item(row_of(window.list_panel(), slug)));
  EXPECT_EQ(row->findChild<QLabel*>("rowName")->toolTip(), "Trend v2");
  // The status clears itself.
  window._flash_status("short", 20);
  QTRY_COMPARE_WITH_TIMEOUT(window.status_label()->text(), QString(), 5000);
}

// What a label or a tooltip puts on the screen: Qt reads a text that looks
// like markup as markup unless told it is plain.
QString shown(const QString& text, Qt::TextFormat format = Qt::AutoText) {
  // Label text left on AutoText is shown as markup only if Qt::mightBeRichText says so, and the
  // same test is used here. Plain text comes back unchanged.
  if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text))) return text;
  // Rendering and then reading back the plain text drops the tags: "<b>Bold</b>" would come out as
  // "Bold". A name that Qt would render therefore no longer equals the name as typed, and the
  // comparison fails.
  QTextDocument doc;
  doc.setHtml(text);
  return doc.toPlainText();
}

// A strategy's name is the user's (or an imported file's): markup in it is
// shown as typed, never rendered, in the header, the list and its tooltip.
TEST_F(EditorWindow, ANameWithMarkupIsShownAsTyped) {
  const QString name = "<b>Bold</b><img src=\"x.png\"> & <i>co</i>";
  const auto slug = add(name.toStdString());
  ASSERT_TRUE(store().activate(slug));
  StrategyEditorWindow window;
  ASSERT_EQ(window.current_slug(), QString::fromStdString(slug));

  EXPECT_EQ(shown(window.name_label()->text(), window.name_label()->textFormat()), name);
  auto* row = window.list_panel()->list()->itemWidget(window.list_panel()->list()->item(row_of(window.list_panel(), slug)));
  auto* row_name = row->findChild<QLabel*>("rowName");
  EXPECT_EQ(shown(row_name->text(), row_name->textFormat()), row_name->text());  // elided, never rendered
  // A tooltip has no text format to set, so Qt guesses from the text. The raw name would be taken
  // for markup and lose its tags. The check passes only if what the tooltip holds turns back into
  // the typed name once it is displayed.
  EXPECT_EQ(shown(row_name->toolTip()), name);
}

// The mark has to come from comparing the current values with the loaded ones and not from a flag
// that the first edit sets for good: after each change the reverse edit alone, without a save,
// must make the window clean again.
TEST_F(EditorWindow, EveryEditMarksTheWindowAndItsReverseClearsTheMark) {
  const auto slug = add("Trend", window_json(kTwoRuleEngine));
  store().activate(slug);
  StrategyEditorWindow window;
  auto* rules = window.rules_tab();
  auto* call = rules->panel("BUY_CALL");
  auto* put = rules->panel("BUY_PUT");
  // `change` must leave the window dirty and `undo` must restore exactly the loaded state, because
  // the next entry starts from there.
  struct Edit {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
  };
  // Some undo steps work only because of the starting record. "enable all" is undone by unticking
  // BUY_PUT alone, as BUY_CALL was enabled already, and "add rule" is undone by clearing the whole
  // group, as BUY_PUT began empty.
  const std::vector<Edit> edits = {
      {"operator", [&] { call->rows()[0]->op_combo()->setCurrentText(">="); },
       [&] { call->rows()[0]->op_combo()->setCurrentText("<"); }},
      {"weight", [&] { call->rows()[1]->weight_spin()->setValue(3.0); },
       [&] { call->rows()[1]->weight_spin()->setValue(1.0); }},
      {"logic", [&] { call->logic_combo()->setCurrentText("OR"); }, [&] { call->logic_combo()->setCurrentText("AND"); }},
      {"enable all", [&] { rules->enable_all_button()->click(); }, [&] { put->enabled_check()->setChecked(false); }},
      {"rules conflict", [&] { rules->conflict_combo()->setCurrentText("PRIORITY"); },
       [&] { rules->conflict_combo()->setCurrentText("WAIT"); }},
      {"info conflict", [&] { window.info_tab()->conflict_combo()->setCurrentText("PRIORITY"); },
       [&] { window.info_tab()->conflict_combo()->setCurrentText("WAIT"); }},
      {"info confidence", [&] { window.info_tab()->confidence_spin()->setValue(0.8); },
       [&] { window.info_tab()->confidence_spin()->setValue(0.6); }},
      {"header confidence", [&] { window.confidence_spin()->setValue(0.35); },
       [&] { window.confidence_spin()->setValue(0.6); }},
      {"timeframe", [&] { window.timeframe_combo()->setCurrentText("1d"); },
       [&] { window.timeframe_combo()->setCurrentText("1h"); }},
      {"description", [&] { window.info_tab()->description_edit()->setPlainText("new"); },
       [&] { window.info_tab()->description_edit()->setPlainText(""); }},
      {"add rule", [&] { put->add_rule(); }, [&] { put->clear_all(); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    // Stops the test if the previous undo left a trace. Otherwise every later entry would start
    // dirty and the failure would be put down to the wrong edit.
    ASSERT_FALSE(window.is_dirty());
    e.change();
    EXPECT_TRUE(window.is_dirty());
    EXPECT_FALSE(window.dirty_label()->isHidden());
    e.undo();
    EXPECT_FALSE(window.is_dirty());
    EXPECT_TRUE(window.dirty_label()->isHidden());
  }
  // A rule edit is asked about before Revert throws it away.
  call->rows()[0]->weight_spin()->setValue(4.0);
  prompter->answers = {false};
  window.revert_button()->click();
  ASSERT_EQ(prompter->asked, std::vector<QString>{"Unsaved Changes"});
  // After No the edited 4.0 is still in the row. After Yes, further down, it is back at the 2.0 of
  // the stored rule.
  EXPECT_DOUBLE_EQ(call->rows()[0]->weight_spin()->value(), 4.0);
  prompter->answers = {true};
  window.revert_button()->click();
  EXPECT_DOUBLE_EQ(call->rows()[0]->weight_spin()->value(), 2.0);
  EXPECT_FALSE(window.is_dirty());
}

// A group first shown reads its rules through rows that fill in defaults:
// that is no edit.
TEST_F(EditorWindow, AGroupShownLaterIsNotAnEdit) {
  Json engine = window_json(kTwoRuleEngine);
  // The rule carries no weight. Its row fills in 1.0 once it is built, so the rules read from the
  // rows differ from the stored JSON although nobody touched them.
  engine["BUY_PUT"]["rules"] = Json::array({window_json(R"J({"lhs": {"type": "column", "column": "close"},
                                                   "rhs": {"type": "column", "column": "open"}, "op": ">"})J")});
  const auto slug = add("Trend", engine);
  store().activate(slug);
  StrategyEditorWindow window;
  // Rows are built only when their group comes on screen, so the window has to be really shown and
  // the rules tab current. BUY_PUT then still has its rows pending, which is the state this test
  // needs.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* rules = window.rules_tab();
  window.tabs()->setCurrentWidget(rules);
  ASSERT_TRUE(rules->panel("BUY_PUT")->rows_pending());
  EXPECT_FALSE(window.is_dirty());
  // Tab 1 is the BUY_PUT group. Switching to it builds the rows, and this is the moment the window
  // could mistake the filled-in defaults for an edit.
  rules->tabs()->setCurrentIndex(1);
  ASSERT_FALSE(rules->panel("BUY_PUT")->rows_pending());
  EXPECT_FALSE(window.is_dirty());
  rules->panel("BUY_PUT")->rows()[0]->weight_spin()->setValue(2.0);
  EXPECT_TRUE(window.is_dirty());
  // 1.0 counts as unchanged although the stored rule names no weight: the state compared with must
  // include the default that the row filled in. The save that follows writes this weight out.
  rules->panel("BUY_PUT")->rows()[0]->weight_spin()->setValue(1.0);
  EXPECT_FALSE(window.is_dirty());
  ASSERT_TRUE(window._do_save());
  EXPECT_EQ(stored(slug)["engine"]["BUY_PUT"]["rules"][0]["weight"], 1.0);
}

// A refused switch has more to restore than the editor. The list has already moved to Beta when
// the question comes up, so it must go back to Alpha, both in the widget and in what the panel
// reports. After Yes the edits are gone and the store still has the old name.
TEST_F(EditorWindow, SwitchingWhileDirtyAsksAndNoKeepsEverything) {
  const auto a = add("Alpha");
  const auto b = add("Beta");
  store().activate(a);
  StrategyEditorWindow window;
  window.info_tab()->name_edit()->setText("Alpha edited");
  prompter->answers = {false};
  window.list_panel()->list()->setCurrentRow(row_of(window.list_panel(), b));
  ASSERT_EQ(prompter->asked, std::vector<QString>{"Unsaved Changes"});
  EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
  EXPECT_EQ(window.info_tab()->name_edit()->text(), "Alpha edited");
  EXPECT_TRUE(window.is_dirty());
  EXPECT_FALSE(window.dirty_label()->isHidden());
  EXPECT_EQ(list_current(window.list_panel()), a);
  EXPECT_EQ(window.list_panel()->current_slug(), QString::fromStdString(a));

  prompter->answers = {true};
  window.list_panel()->list()->setCurrentRow(row_of(window.list_panel(), b));
  EXPECT_EQ(window.current_slug(), QString::fromStdString(b));
  EXPECT_EQ(window.info_tab()->name_edit()->text(), "Beta");
  EXPECT_FALSE(window.is_dirty());
  EXPECT_TRUE(window.active_badge()->isHidden());
  EXPECT_EQ(stored(a)["name"], "Alpha");
}

// Closing hides the window but does not destroy it. Yes therefore does not reload anything either:
// when the window is shown again, the edited text and its mark are both still there.
TEST_F(EditorWindow, ClosingWhileDirtyAsksAndYesOnlyHides) {
  StrategyEditorWindow window;
  window.show();
  window.info_tab()->name_edit()->setText("Edited");
  prompter->answers = {false};
  window.close_button()->click();
  EXPECT_TRUE(window.isVisible());
  QTest::keyClick(&window, Qt::Key_Escape);  // the same question
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(prompter->asked, (std::vector<QString>{"Unsaved Changes", "Unsaved Changes"}));

  prompter->answers = {true};
  window.close();
  EXPECT_FALSE(window.isVisible());
  window.show();
  EXPECT_EQ(window.info_tab()->name_edit()->text(), "Edited");
  EXPECT_TRUE(window.is_dirty());
  EXPECT_FALSE(window.dirty_label()->isHidden());

  // Clean: no question.
  prompter->asked.clear();
  // An answer is ready although none should be needed, so a question that did come up would show
  // in `asked` below and not keep the window open.
  prompter->answers = {true};
  ASSERT_TRUE(window._do_save());
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(prompter->asked.empty());
}

// The question before activating has three answers. Cancel changes nothing, No activates the
// stored version and leaves the edits unsaved in the window, and Yes saves first and then
// activates.
TEST_F(EditorWindow, ActivatingAsksToSaveFirstWhenDirty) {
  const auto a = add("Alpha");
  store().activate("default-strategy");
  StrategyEditorWindow window;
  window.list_panel()->list()->setCurrentRow(row_of(window.list_panel(), a));
  ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
  QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
  QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);

  window.info_tab()->name_edit()->setText("Alpha edited");
  prompter->choices = {Answer::Cancel};
  window.activate_button()->click();
  EXPECT_EQ(store().get_active_slug(), "default-strategy");
  EXPECT_EQ(activated.count(), 0);

  prompter->choices = {Answer::No};
  window.activate_button()->click();
  EXPECT_EQ(store().get_active_slug(), a);
  // With No the store keeps the name "Alpha" while the field still says "Alpha edited", so the
  // strategy now active is the one without the edits.
  EXPECT_EQ(stored(a)["name"], "Alpha");
  EXPECT_EQ(window.info_tab()->name_edit()->text(), "Alpha edited");
  EXPECT_TRUE(window.is_dirty());
  EXPECT_FALSE(window.active_badge()->isHidden());
  EXPECT_EQ(window.status_label()->text(), "⚡ Strategy activated!");
  ASSERT_EQ(activated.count(), 1);
  EXPECT_EQ(activated[0][0].toString().toStdString(), a);
  EXPECT_EQ(prompter->asked, (std::vector<QString>{"Save First?", "Save First?"}));

  // Yes saves, then activates; the active one activated again emits again.
  prompter->choices = {Answer::Yes};
  window.activate_button()->click();
  EXPECT_EQ(stored(a)["name"], "Alpha edited");
  EXPECT_EQ(saved.count(), 1);
  EXPECT_EQ(activated.count(), 2);
  window.activate_button()->click();
  EXPECT_EQ(activated.count(), 3);
  // Three questions for four clicks. The last click found a clean window, so it activated at once,
  // which also accounts for the third signal.
  EXPECT_EQ(prompter->asked.size(), 3u);
  // The list's badge moved with it.
  auto* row = window.list_panel()->list()->itemWidget(window.list_panel()->list()->item(row_of(window.list_panel(), a)));
  EXPECT_NE(row->findChild<QLabel*>("activeBadge"), nullptr);
}

// The strategy is removed straight from the store, so the window learns of it only when an action
// fails. Activating must then not count as done, and saving must not create the record anew from
// the fields.
TEST_F(EditorWindow, AStrategyDeletedBehindTheWindowIsNeitherSavedAgainNorActivated) {
  const auto a = add("Alpha", window_json(kTwoRuleEngine));
  store().activate(a);
  StrategyEditorWindow window;
  QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
  QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
  ASSERT_TRUE(store().delete_(a).first);

  // The window is clean at this point, so Activate goes ahead without the "Save First?" question
  // and the refusal comes from the missing record.
  window.activate_button()->click();
  EXPECT_EQ(window.status_label()->text().toStdString(), "✗ Activation failed: Strategy '" + a + "' no longer exists");
  EXPECT_EQ(activated.count(), 0);
  EXPECT_FALSE(window.active_badge()->isHidden());  // unchanged

  window.info_tab()->description_edit()->setPlainText("kept");
  EXPECT_FALSE(window._do_save());
  EXPECT_FALSE(store().get(a).has_value());
  EXPECT_EQ(saved.count(), 0);
  EXPECT_EQ(window.status_label()->text(), "✗ Save failed");
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Save Failed");
  EXPECT_EQ(prompter->shown[0].text, "'Alpha' no longer exists: it was deleted. Nothing was saved.");
  // The list has caught up with the store by now and has no row for the strategy, while the editor
  // still holds the text typed above.
  EXPECT_EQ(row_of(window.list_panel(), a), -1);
  EXPECT_TRUE(window.is_dirty());
  EXPECT_EQ(window.info_tab()->description_edit()->toPlainText(), "kept");
}

// The rows of the list that are selected (highlighted), by slug.
std::vector<std::string> list_selected(StrategyListPanel* panel) {
  // Qt keeps the current item and the selection apart, so a row can be current without being
  // highlighted. list_current reads the former and this function the latter.
  std::vector<std::string> out;
  for (auto* item : panel->list()->selectedItems()) out.push_back(item->data(Qt::UserRole).toString().toStdString());
  return out;
}

// Turns the event loop until the list has settled on `slug` (none: ""), as
// the rest of an input event and its follow-ups are handled on later turns.
void wait_for_list_on(StrategyListPanel* panel, const std::string& slug) {
  const std::vector<std::string> want = slug.empty() ? std::vector<std::string>{} : std::vector<std::string>{slug};
  // Waits for both the current row and the selection to match. The wait is bounded and reports
  // nothing when it runs out, so callers check the list themselves afterwards.
  test::process_events_while([&] { return list_current(panel) != slug || list_selected(panel) != want; }, 2000);
}

// Boxes and questions in the order they came.
struct PromptLog : ScriptedPrompter {
  // Boxes and questions share one list here. The base keeps them apart in `shown` and `asked`,
  // where it can no longer be seen whether a box came before a question.
  std::vector<QString> events;
  void box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) override {
    events.push_back("box: " + title);
    ScriptedPrompter::box(parent, kind, title, text);
  }
  bool question(QWidget* parent, const QString& title, const QString& text) override {
    events.push_back("question: " + title + " | " + text);
    return ScriptedPrompter::question(parent, title, text);
  }
};

// Lets the long expected texts be written and compared as std::string, which gtest prints readably
// when a comparison fails.
std::vector<std::string> texts(const std::vector<QString>& events) {
  std::vector<std::string> out;
  for (const QString& event : events) out.push_back(event.toStdString());
  return out;
}

// Whatever asked to show another strategy, a No to "Discard them?" leaves the
// list on the strategy the editor holds, selected and current, and the
// list's Delete and Activate act on it.
TEST_F(EditorWindow, ANoToDiscardingLeavesTheListOnTheEditorsStrategy) {
  // `ask` performs one way of moving to another strategy. It receives the slug of the other row,
  // and the prompt log so that New, Copy and Import can queue the name they will be asked for.
  struct Case {
    const char* what;
    std::function<void(StrategyEditorWindow&, const std::string& other, PromptLog&)> ask;
  };
  const Case cases[] = {
      {"a mouse click on another row",
       [](StrategyEditorWindow& w, const std::string& other, PromptLog&) {
         // The click goes to the viewport, which is where an item view takes its mouse input, at
         // the centre of the row's rectangle. That rectangle means something only once the window
         // has been shown, as the loop below does before calling `ask`.
         QListWidget* list = w.list_panel()->list();
         const QRect rect = list->visualItemRect(list->item(row_of(w.list_panel(), other)));
         QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
       }},
      {"the keyboard",
       [](StrategyEditorWindow& w, const std::string&, PromptLog&) {
         w.list_panel()->list()->setFocus();
         QTest::keyClick(w.list_panel()->list(), Qt::Key_Down);
       }},
      {"a double-click activating another row",
       [](StrategyEditorWindow& w, const std::string& other, PromptLog&) {
         QListWidget* list = w.list_panel()->list();
         emit list->itemDoubleClicked(list->item(row_of(w.list_panel(), other)));
       }},
      {"New",
       [](StrategyEditorWindow& w, const std::string&, PromptLog& prompts) {
         prompts.inputs = {QString("Made New")};
         w.list_panel()->new_button()->click();
       }},
      {"Copy",
       [](StrategyEditorWindow& w, const std::string&, PromptLog& prompts) {
         prompts.inputs = {QString("Made Copy")};
         w.list_panel()->copy_button()->click();
       }},
      {"Revert", [](StrategyEditorWindow& w, const std::string&, PromptLog&) { w.revert_button()->click(); }},
      {"Import",
       [](StrategyEditorWindow& w, const std::string&, PromptLog& prompts) {
         // Replaces the running of the dialog: it fills in the text and presses Validate and
         // Import itself, then hands back the dialog's result. The runner is set for the whole
         // program and not for this window, so it has to be reset before the next case.
         set_import_export_runner([](ImportExportDialog& dialog) {
           dialog.text_edit()->setPlainText(R"({"name": "Made Import", "engine": {}})");
           dialog.validate_button()->click();
           dialog.import_button()->click();
           return dialog.result();
         });
         prompts.inputs = {QString("Made Import")};
         w._on_import();
         // The import is stored on a worker like a save, so its follow-up, including the question,
         // comes only while the event loop turns.
         test::process_events_while([&] { return w.storing(); });
         set_import_export_runner(nullptr);
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [alpha, a, b] = add_alpha_beta(++round);
    // Neither Alpha nor Beta is active at the start. The Delete question further down is therefore
    // the plain one, without the part about which strategy takes over.
    store().activate("default-strategy");
    StrategyEditorWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    StrategyListPanel* list = window.list_panel();
    list->list()->setCurrentRow(row_of(list, a));
    ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
    window.info_tab()->name_edit()->setText("edited");
    auto prompts = std::make_shared<PromptLog>();
    set_prompter(prompts);

    prompts->answers = {false};
    c.ask(window, b, *prompts);
    wait_for_list_on(list, a);
    // Exactly one: moving the list back to the editor's strategy after the No must not itself
    // count as another switch and ask again. The question is counted because the log may also hold
    // other prompts.
    EXPECT_EQ(std::count(prompts->events.begin(), prompts->events.end(),
                         "question: Unsaved Changes | You have unsaved changes. Discard them?"),
              1);
    EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
    EXPECT_TRUE(window.is_dirty());
    EXPECT_EQ(list_current(list), a);
    EXPECT_EQ(list_selected(list), std::vector<std::string>{a});
    EXPECT_EQ(list->current_slug(), QString::fromStdString(a));

    // Delete names it; Activate makes it the active one (and asks again, kept).
    prompts->events.clear();
    // The first No keeps the strategy from being deleted. The second answers the question that
    // Activate leads to, since the window still holds the edits.
    prompts->answers = {false, false};
    QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
    list->delete_button()->click();
    list->activate_button()->click();
    EXPECT_EQ(prompts->events,
              (std::vector<QString>{"question: Delete Strategy | Delete '" + QString::fromStdString(alpha) +
                                        "'?\nThis cannot be undone.",
                                    "question: Unsaved Changes | You have unsaved changes. Discard them?"}));
    EXPECT_TRUE(store().get(a).has_value());
    // Activating takes effect in the store even though the user refuses to give up the edits. The
    // No only keeps the editor from loading the strategy afresh.
    EXPECT_EQ(store().get_active_slug(), a);
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated[0][0].toString().toStdString(), a);
    wait_for_list_on(list, a);
    EXPECT_EQ(list_selected(list), std::vector<std::string>{a});
    set_prompter(prompter);
  }
}

// A strategy deleted while the editor still shows it (its edits kept by a No
// to "Discard them?", or deleted elsewhere) stays deleted: a Save writes
// nothing and says why, and nothing brings it back after a reopen. The list
// has no row for it, so its Delete and Activate have nothing to act on.
TEST_F(EditorWindow, ADeletedStrategyStaysDeletedWhenTheEditorSavesIt) {
  // The deletion comes either from the list, which asks about the edits, or straight from the
  // store, of which the window hears nothing. The save then runs either directly or through the
  // button and its worker, and both ways must refuse.
  struct Case {
    const char* what;
    bool from_the_list;
    bool save_button;
  };
  const Case cases[] = {
      {"deleted from the list, saved at once", true, false},
      {"deleted from the list, saved by the Save button", true, true},
      {"deleted elsewhere, saved by the Save button", false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [alpha, a, b] = add_alpha_beta(++round, window_json(kTwoRuleEngine));
    // Beta is the active one, so deleting Alpha changes nothing about activation, and the check
    // that Activate has nothing to act on can simply look for Beta.
    store().activate(b);
    // Counted before the deletion. The later check for one less shows that the refused save did
    // not store the strategy under another slug either.
    const long long count = store().count();
    {
      // The window lives in a block of its own so that it is gone before the store is reset below.
      StrategyEditorWindow window;
      StrategyListPanel* list = window.list_panel();
      QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
      list->list()->setCurrentRow(row_of(list, a));
      ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
      window.info_tab()->description_edit()->setPlainText("edited");
      prompter->asked.clear();
      prompter->shown.clear();
      if (c.from_the_list) {
        prompter->answers = {true, false};  // delete it, keep its edits
        list->delete_button()->click();
        EXPECT_EQ(prompter->asked, (std::vector<QString>{"Delete Strategy", "Unsaved Changes"}));
        EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
        EXPECT_TRUE(window.is_dirty());
        wait_for_list_on(list, "");
        EXPECT_EQ(row_of(list, a), -1);
        EXPECT_FALSE(list->current_slug().has_value());
        // Nothing in the list to delete or activate.
        list->delete_button()->click();
        list->activate_button()->click();
        EXPECT_EQ(prompter->asked.size(), 2u);
        EXPECT_EQ(store().get_active_slug(), b);
      } else {
        ASSERT_TRUE(store().delete_(a).first);
      }
      EXPECT_FALSE(store().get(a).has_value());

      if (c.save_button) {
        window.save_button()->click();
        wait_while_storing(window);
      } else {
        EXPECT_FALSE(window._do_save());
      }
      EXPECT_FALSE(store().get(a).has_value());
      EXPECT_EQ(store().count(), count - 1);
      EXPECT_EQ(saved.count(), 0);
      ASSERT_EQ(prompter->shown.size(), 1u);
      EXPECT_EQ(prompter->shown[0].kind, BoxKind::Warning);
      EXPECT_EQ(prompter->shown[0].title, "Save Failed");
      // The box uses the stored name. Only the description was edited here, so the name field
      // would say the same.
      EXPECT_EQ(prompter->shown[0].text,
                QString("'%1' no longer exists: it was deleted. Nothing was saved.").arg(QString::fromStdString(alpha)));
      EXPECT_EQ(window.status_label()->text(), "✗ Save failed");
      EXPECT_EQ(row_of(list, a), -1);
      wait_for_list_on(list, "");
      EXPECT_TRUE(window.is_dirty());
    }
    // Nor is it back for a store opened afresh.
    reset_strategy_manager(test::reset_key());
    StrategyEditorWindow reopened;
    EXPECT_EQ(row_of(reopened.list_panel(), a), -1);
    EXPECT_FALSE(store().get(a).has_value());
  }
}

// A save that fails while it holds a switch (a click on another strategy
// during the write) says so before anything is asked, and the switch waits:
// the editor and the list stay on the strategy whose edits were not saved.
TEST_F(EditorWindow, AFailedSaveIsToldFirstAndTheSwitchItHeldWaits) {
  // `text` has a place for the strategy's name. The two failures differ in what remains: after a
  // refused write the record and its row are still there, after a deletion neither is.
  struct Case {
    const char* what;
    bool deleted;  // else the disk refuses the write
    const char* text;
  };
  const Case cases[] = {
      {"the disk refuses the write", false, "The changes to '%1' could not be saved. They are still here, unsaved."},
      {"the strategy was deleted meanwhile", true, "'%1' no longer exists: it was deleted. Nothing was saved."},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [alpha, a, b] = add_alpha_beta(++round);
    store().activate(b);
    StrategyEditorWindow window;
    StrategyListPanel* list = window.list_panel();
    QSignalSpy saved(&window, &StrategyEditorWindow::strategy_saved);
    list->list()->setCurrentRow(row_of(list, a));
    ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
    auto prompts = std::make_shared<PromptLog>();
    set_prompter(prompts);
    auto gate = std::make_shared<test::ReleaseGate>();
    store().set_write_hook([gate](const std::string&) { gate->arrive_and_wait_for(std::chrono::seconds(60)); },
                           test::reset_key());
    window.info_tab()->name_edit()->setText("edited");
    window.save_button()->click();
    ASSERT_TRUE(gate->wait_arrived());
    list->list()->setCurrentRow(row_of(list, b));  // held until the write is done
    ASSERT_EQ(list_current(list), b);
    if (c.deleted) {
      // Goes to the store directly because the list's own Delete is held back during a save. The
      // worker is waiting at the gate, so the record vanishes after the save has started and
      // before it writes.
      ASSERT_TRUE(store().delete_(a).first);
    } else {
      refuse_writes(true, test::reset_key());
    }
    prompts->answers = {true};  // would discard the edits, were it asked
    gate->open();
    wait_while_storing(window);
    // Writes must work again before the next round, which adds and activates strategies of its
    // own.
    refuse_writes(false, test::reset_key());
    store().set_write_hook(nullptr, test::reset_key());

    // The whole log is compared: one box and nothing else. The queued Yes would have thrown away
    // the very edits that failed to save, so no question may come up here.
    EXPECT_EQ(prompts->events, std::vector<QString>{"box: Save Failed"});
    ASSERT_EQ(prompts->shown.size(), 1u);
    // The message names the strategy as it is stored, not as "edited", because the new name never
    // reached the store.
    EXPECT_EQ(prompts->shown[0].text, QString(c.text).arg(QString::fromStdString(alpha)));
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
    EXPECT_TRUE(window.is_dirty());
    EXPECT_EQ(window.info_tab()->name_edit()->text(), "edited");
    EXPECT_EQ(window.status_label()->text(), "✗ Save failed");
    // The list returns to the editor's strategy if that still has a row. After a deletion there is
    // none, so no row may be current or selected.
    const std::string shown = c.deleted ? std::string() : a;
    wait_for_list_on(list, shown);
    EXPECT_EQ(list_current(list), shown);
    if (!c.deleted) {
      EXPECT_EQ(stored(a)["name"], alpha);
      EXPECT_EQ(list->current_slug(), QString::fromStdString(a));
    } else {
      EXPECT_FALSE(store().get(a).has_value());
    }
    // Asked again, the switch asks about the edits first.
    prompts->events.clear();
    prompts->answers = {true};
    // A new click is a new request and works even while no row is current. The Yes queued above
    // now counts: the edits are dropped and Beta is loaded.
    list->list()->setCurrentRow(row_of(list, b));
    EXPECT_EQ(prompts->events,
              std::vector<QString>{"question: Unsaved Changes | You have unsaved changes. Discard them?"});
    EXPECT_EQ(window.current_slug(), QString::fromStdString(b));
    set_prompter(prompter);
  }
}

// A double-click activates first and loads second. The signal is passed on by the window in either
// case, so a listener hears of the new active strategy even if the user then refuses to leave the
// edits.
TEST_F(EditorWindow, ListActivationIsPassedOnAndLoadsTheStrategy) {
  const auto a = add("Alpha");
  StrategyEditorWindow window;
  QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
  const int row = row_of(window.list_panel(), a);
  emit window.list_panel()->list()->itemDoubleClicked(window.list_panel()->list()->item(row));
  ASSERT_EQ(activated.count(), 1);
  EXPECT_EQ(activated[0][0].toString().toStdString(), a);
  EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
  EXPECT_FALSE(window.active_badge()->isHidden());

  // Refused by a dirty window: the store's active one changed, the badge says so.
  window.info_tab()->name_edit()->setText("edited");
  prompter->answers = {false};
  const int other = row_of(window.list_panel(), "default-strategy");
  emit window.list_panel()->list()->itemDoubleClicked(window.list_panel()->list()->item(other));
  EXPECT_EQ(activated.count(), 2);
  EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
  EXPECT_TRUE(window.active_badge()->isHidden());
  EXPECT_EQ(list_current(window.list_panel()), a);
}

// Deleting the active strategy while the editor holds unsaved edits to it is
// one action: the list announces the strategy it left selected and active,
// the window asks about the edits once, and the running engine is told of the
// new active strategy either way.
TEST_F(EditorWindow, DeletingTheActiveStrategyAsksAboutTheEditsOnce) {
  // `discard` is the answer to the second question. The first, about the deletion itself, is
  // answered Yes in both rounds.
  struct Case {
    const char* what;
    bool discard;
  };
  const Case cases[] = {
      {"No keeps the edits to the deleted strategy", false},
      {"Yes shows the strategy left active", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [alpha, a, b] = add_alpha_beta(++round);
    store().activate(a);
    StrategyEditorWindow window;
    StrategyListPanel* list = window.list_panel();
    list->list()->setCurrentRow(row_of(list, a));
    ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
    window.info_tab()->name_edit()->setText("edited");
    auto prompts = std::make_shared<PromptLog>();
    set_prompter(prompts);
    QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);

    prompts->answers = {true, c.discard};
    list->delete_button()->click();
    // "Beta 1" takes over in both rounds. In the first it comes before the default strategy by
    // name, and in the second it still comes before "Beta 2", as "Alpha 1" was deleted in the
    // round before.
    EXPECT_EQ(texts(prompts->events),
              (std::vector<std::string>{"question: Delete Strategy | '" + alpha +
                                            "' is the active strategy.\nDeleting it makes 'Beta 1' (0 rules) the "
                                            "active strategy.\n\nDelete '" +
                                            alpha + "'?\nThis cannot be undone.",
                                        "question: Unsaved Changes | You have unsaved changes. Discard them?"}));
    EXPECT_FALSE(store().get(a).has_value());
    const std::string next = store().get_active_slug().value_or("");
    ASSERT_FALSE(next.empty());
    // One signal for the whole action, naming the strategy the store now has as active, whichever
    // way the question about the edits was answered.
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated[0][0].toString().toStdString(), next);

    if (c.discard) {
      EXPECT_EQ(window.current_slug(), QString::fromStdString(next));
      EXPECT_FALSE(window.is_dirty());
      EXPECT_FALSE(window.active_badge()->isHidden());
      wait_for_list_on(list, next);
      EXPECT_EQ(list->current_slug(), QString::fromStdString(next));
    } else {
      EXPECT_EQ(window.current_slug(), QString::fromStdString(a));
      EXPECT_TRUE(window.is_dirty());
      EXPECT_EQ(window.info_tab()->name_edit()->text(), "edited");
      EXPECT_TRUE(window.active_badge()->isHidden());
      // No row stands for the deleted strategy: Delete and Activate have nothing to act on.
      wait_for_list_on(list, "");
      EXPECT_FALSE(list->current_slug().has_value());
      prompts->events.clear();
      list->delete_button()->click();
      list->activate_button()->click();
      EXPECT_TRUE(prompts->events.empty());
      EXPECT_EQ(store().get_active_slug(), next);
      EXPECT_EQ(activated.count(), 1);

      // Activating that strategy from the list later is an action of its own,
      // asking once, also while no row is current.
      for (const bool discard : {false, true}) {
        // No comes first because it leaves the window as it was, still holding the deleted
        // strategy's edits, so the Yes round starts from the same state. Both double-clicks
        // activate, which with the signal from the deletion makes three.
        prompts->events.clear();
        prompts->answers = {discard};
        emit list->list()->itemDoubleClicked(list->list()->item(row_of(list, next)));
        EXPECT_EQ(texts(prompts->events),
                  std::vector<std::string>{"question: Unsaved Changes | You have unsaved changes. Discard them?"});
        EXPECT_EQ(window.current_slug(), QString::fromStdString(discard ? next : a));
        EXPECT_EQ(window.is_dirty(), !discard);
        wait_for_list_on(list, discard ? next : "");
      }
      EXPECT_EQ(activated.count(), 3);
    }
    set_prompter(prompter);
  }
}

TEST_F(EditorWindow, TitleBarDragAndThemePanelPlacement) {
  StrategyEditorWindow window;
  window.show();
  window.move(100, 80);
  QCoreApplication::processEvents();
  // The position is read back and not taken to be 100, 80, since the platform may place the window
  // slightly differently. The drag is then measured from where the window really is.
  const QPoint start = window.pos();
  auto* bar = window.title_bar();
  const QPoint grip(400, 20);
  QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, grip);
  // Built by hand because QTest::mouseMove takes no pressed button. In a move event the held
  // button is found in the button state while the event's own button is none. The global position
  // is worked out before the window moves, so it lies 30 right of and 25 below the grip.
  QMouseEvent move(QEvent::MouseMove, grip + QPoint(30, 25), bar->mapToGlobal(grip + QPoint(30, 25)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(bar, &move);
  QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, grip + QPoint(30, 25));
  EXPECT_EQ(window.pos(), start + QPoint(30, 25));
  // Releasing the button must end the drag, or later mouse moves over the bar would still pull the
  // window along.
  EXPECT_FALSE(window.drag_pos());

  EXPECT_EQ(window.theme_panel(), nullptr);
  window.theme_button()->click();
  auto* panel = window.theme_panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  // The panel's right edge belongs 30 px inside the window's and its top 70 px below the window's
  // top. With a window at x 100, 1200 wide, and a panel 300 wide, that gives x = 100 + 1200 - 300
  // - 30 = 970.
  const QRect g = window.geometry();
  // The offscreen platform adds its 2 px frame margin to a pop-up's place.
  const QPoint want(g.x() + g.width() - panel->width() - 30, g.y() + 70);
  // The tolerance of 4 is the sum over both axes: 2 px of margin across plus 2 px down.
  EXPECT_LE((panel->pos() - want).manhattanLength(), 4) << panel->pos().x() << "," << panel->pos().y();
  window.theme_button()->click();
  EXPECT_FALSE(panel->isVisible());
  window.theme_button()->click();
  EXPECT_EQ(window.theme_panel(), panel);  // built once
}

}  // namespace
}  // namespace kestrelvane
