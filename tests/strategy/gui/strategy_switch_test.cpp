// What the strategy lists switch, and what they say first: the list's buttons
// under a search that hides the editor's strategy, deleting the active
// strategy (who takes over, the running engine, every open list following)
// and an activation that fails, with its reason in the error colour.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "db/connector.h"
#include "db/strategy_crud.h"
#include "editor_store_fixture.h"
#include "gui/contrast.h"
#include "gui/theme_manager.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/gui/strategy_list_panel.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "support/gui/drawn_colours.h"
#include "support/gui/event_wait.h"

namespace kestrelvane::strategy_switch_test {
namespace {

using StrategySwitch = test::EditorStoreTest;

const char* kTwoRules = R"J({
  "conflict_resolution": "WAIT", "min_confidence": 0.6,
  "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
    {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "rhs": {"type": "scalar", "value": 30},
     "op": "<", "weight": 2.0},
    {"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "column", "column": "open"}, "op": ">",
     "weight": 1.0}]}})J";

int row_of(QListWidget* list, const std::string& slug) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole).toString().toStdString() == slug) return i;
  return -1;
}

std::vector<std::string> questions(const ScriptedPrompter& prompts) {
  std::vector<std::string> out;
  for (const QString& q : prompts.questions) out.push_back(q.toStdString());
  return out;
}

// Only the default strategy left, and active: each round starts from the same store.
void only_default_left() {
  get_db()->execute("DELETE FROM strategies WHERE slug <> 'default-strategy'");
  ASSERT_TRUE(strategy_manager().activate("default-strategy"));
}

StrategyPickerSettings quick_picker() {
  StrategyPickerSettings s;
  s.signal_delay_ms = 10;
  s.success_clear_ms = 60000;
  s.failure_clear_ms = 60000;
  s.error_clear_ms = 60000;
  s.outcome_poll_ms = 2;
  return s;
}

// The editor on Alpha (not active), Gamma listed too; a search is typed and
// a button of the list pressed. A hidden strategy is acted on only after a
// question that names it; one the list shows is acted on as before.
TEST_F(StrategySwitch, UnderASearchTheListsButtonsActOnAHiddenStrategyOnlyAfterNamingIt) {
  enum Button { Activate, Delete };
  struct Case {
    const char* what;
    Button button;
    const char* search;
    bool answer;
    std::vector<std::string> asked;  // with "%" for the strategy's name
    bool acted;
  };
  const std::string hidden = "The search hides '%', the strategy open in the editor.\n";
  const Case cases[] = {
      {"Activate, hidden, No", Activate, "gamma", false, {hidden + "Activate '%'?"}, false},
      {"Activate, hidden, Yes", Activate, "gamma", true, {hidden + "Activate '%'?"}, true},
      {"Activate, shown", Activate, "alpha", true, {}, true},
      {"Activate, no search", Activate, "", true, {}, true},
      {"Delete, hidden, No", Delete, "gamma", false, {hidden + "Delete '%'?\nThis cannot be undone."}, false},
      {"Delete, hidden, Yes", Delete, "gamma", true, {hidden + "Delete '%'?\nThis cannot be undone."}, true},
      {"Delete, shown", Delete, "alpha", true, {"Delete '%'?\nThis cannot be undone."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    only_default_left();
    const std::string a = add("Alpha");
    add("Gamma");
    StrategyEditorWindow window;
    StrategyListPanel* list = window.list_panel();
    list->list()->setCurrentRow(row_of(list->list(), a));
    ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
    list->search_edit()->setText(c.search);
    ASSERT_EQ(list->list()->item(row_of(list->list(), a))->isHidden(), std::string(c.search) == "gamma");
    QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
    prompter->questions.clear();
    prompter->answers = {c.answer};

    (c.button == Activate ? list->activate_button() : list->delete_button())->click();

    std::vector<std::string> asked;
    for (std::string q : c.asked) {
      for (auto at = q.find('%'); at != std::string::npos; at = q.find('%')) q.replace(at, 1, "Alpha");
      asked.push_back(q);
    }
    EXPECT_EQ(questions(*prompter), asked);
    if (c.button == Activate) {
      EXPECT_EQ(store().get_active_slug(), c.acted ? a : "default-strategy");
      EXPECT_EQ(activated.count(), c.acted ? 1 : 0);
    } else {
      EXPECT_EQ(store().get(a).has_value(), !c.acted);
      EXPECT_EQ(store().get_active_slug(), "default-strategy");
    }
  }
}

// The engine runs on Alpha (or does not); the editor and the picker are open.
// Delete names Alpha's role, the engine and the strategy that takes over; Yes
// makes that one active, tells the engine and both lists show it at once.
TEST_F(StrategySwitch, DeletingTheActiveStrategyNamesWhoTakesOverAndEveryOpenListFollows) {
  struct Case {
    const char* what;
    bool running;
    bool answer;
    std::string asked;
  };
  const Case cases[] = {
      {"engine running, Yes", true, true,
       "'Alpha' is the active strategy and the engine is running on it.\n"
       "Deleting it makes 'Beta' (2 rules) the active strategy; the running engine switches to it at once.\n\n"
       "Delete 'Alpha'?\nThis cannot be undone."},
      {"engine stopped, Yes", false, true,
       "'Alpha' is the active strategy.\nDeleting it makes 'Beta' (2 rules) the active strategy.\n\n"
       "Delete 'Alpha'?\nThis cannot be undone."},
      {"engine running, No", true, false,
       "'Alpha' is the active strategy and the engine is running on it.\n"
       "Deleting it makes 'Beta' (2 rules) the active strategy; the running engine switches to it at once.\n\n"
       "Delete 'Alpha'?\nThis cannot be undone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    only_default_left();
    const std::string a = add("Alpha", Json::parse(kTwoRules));
    const std::string b = add("Beta", Json::parse(kTwoRules));
    ASSERT_TRUE(store().activate(a));
    StrategyPickerSidebar picker(nullptr, nullptr, quick_picker());
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    ASSERT_EQ(picker.hero()->name_label()->text(), "Alpha");
    StrategyEditorWindow window;
    window.set_trading_active_probe([running = c.running] { return running; });
    ASSERT_EQ(window.current_slug(), QString::fromStdString(a));
    QSignalSpy activated(&window, &StrategyEditorWindow::strategy_activated);
    prompter->questions.clear();
    prompter->answers = {c.answer};

    window.list_panel()->delete_button()->click();

    EXPECT_EQ(questions(*prompter), std::vector<std::string>{c.asked});
    const std::string now_active = c.answer ? b : a;
    EXPECT_EQ(store().get_active_slug(), now_active);
    EXPECT_EQ(store().get(a).has_value(), !c.answer);
    ASSERT_EQ(activated.count(), c.answer ? 1 : 0);
    if (c.answer) EXPECT_EQ(activated[0][0].toString().toStdString(), b);
    const QString shown_name = c.answer ? "Beta" : "Alpha";
    test::process_events_while(
        [&] {
          return picker.hero()->name_label()->text() != shown_name || (row_of(picker.list(), a) >= 0) == c.answer;
        },
        3000);
    EXPECT_EQ(picker.hero()->name_label()->text(), shown_name);
    EXPECT_EQ(row_of(picker.list(), a) >= 0, !c.answer);
    auto* bolt = picker.list()
                     ->itemWidget(picker.list()->item(row_of(picker.list(), now_active)))
                     ->findChild<QLabel*>("rowBolt");
    EXPECT_TRUE(bolt && !bolt->isHidden());
    EXPECT_EQ(window.current_slug(), QString::fromStdString(now_active));
    EXPECT_FALSE(window.active_badge()->isHidden());
  }
}

// The store changes while the question is open (another window works on).
// The delete keeps to what the question named, or deletes nothing.
TEST_F(StrategySwitch, TheStrategyTheQuestionNamedIsTheOneThatTakesOver) {
  struct Case {
    const char* what;
    std::function<void(const std::string& b)> meanwhile;
    bool deleted;
    std::string warned;  // the "Cannot Delete" text; empty: none
  };
  const Case cases[] = {
      {"a strategy sorting before Beta is added", [](const std::string&) { strategy_manager().create("Aaron"); }, true,
       ""},
      {"Beta is deleted", [](const std::string& b) { strategy_crud().delete_(b); }, false,
       "Strategy 'beta' no longer exists; nothing was deleted."},
  };
  struct Meanwhile : ScriptedPrompter {
    std::function<void()> act;
    bool question(QWidget* parent, const QString& title, const QString& text) override {
      if (act) act();
      return ScriptedPrompter::question(parent, title, text);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    only_default_left();
    const std::string a = add("Alpha");
    const std::string b = add("Beta");
    ASSERT_EQ(b, "beta");
    ASSERT_TRUE(store().activate(a));
    StrategyEditorWindow window;
    auto prompts = std::make_shared<Meanwhile>();
    prompts->act = [&] { c.meanwhile(b); };
    prompts->answers = {true};
    set_prompter(prompts);

    window.list_panel()->delete_button()->click();

    ASSERT_EQ(prompts->questions.size(), 1u);
    EXPECT_TRUE(prompts->questions[0].contains("Deleting it makes 'Beta' (0 rules) the active strategy"));
    EXPECT_EQ(store().get(a).has_value(), !c.deleted);
    EXPECT_EQ(store().get_active_slug(), c.deleted ? b : a);
    if (c.warned.empty()) {
      EXPECT_TRUE(prompts->shown.empty());
    } else {
      ASSERT_EQ(prompts->shown.size(), 1u);
      EXPECT_EQ(prompts->shown[0].title, "Cannot Delete");
      EXPECT_EQ(prompts->shown[0].text.toStdString(), c.warned);
    }
    set_prompter(prompter);
  }
}

// A strategy deleted behind the open picker (by another copy of the program):
// its Activate says why it failed, and the list drops the row.
TEST_F(StrategySwitch, ThePickersFailedActivationSaysWhyAndTheListShowsTheStore) {
  const std::string b = add("Beta");
  StrategyPickerSidebar picker(nullptr, nullptr, quick_picker());
  picker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
  picker.list()->setCurrentRow(row_of(picker.list(), b));
  ASSERT_TRUE(strategy_crud().delete_(b).first);  // past this program's store: no notice

  picker.activate_button()->click();

  test::process_events_while([&] { return !picker.status_label()->text().startsWith("✗"); }, 3000);
  EXPECT_EQ(picker.status_label()->text(), "✗ Failed: Strategy 'beta' no longer exists");
  EXPECT_EQ(picker.status_label()->property("tone").toString(), "red");
  EXPECT_EQ(row_of(picker.list(), b), -1);
  EXPECT_EQ(store().get_active_slug(), "default-strategy");
}

// The editor's own Activate on a strategy deleted behind it, in either theme:
// the failure and its reason read in the error colour, a success after it in
// the success colour.
TEST_F(StrategySwitch, AFailedActivationInTheEditorIsDrawnInTheErrorColour) {
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    theme_manager().set_theme(theme);
    only_default_left();
    const std::string a = add(std::string("Alpha ") + theme);
    ASSERT_TRUE(store().activate(a));
    StrategyEditorWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(strategy_crud().delete_(a).first);  // past this program's store: no notice

    window.activate_button()->click();
    EXPECT_EQ(window.status_label()->text().toStdString(),
              "✗ Activation failed: Strategy '" + a + "' no longer exists");
    // The text's colour as its sheet gives it, on the footer's ground as drawn
    // (the test screen is too small to draw the text whole).
    const auto ink = [&] { return window.status_label()->palette().color(QPalette::WindowText); };
    const QColor ground = test::drawn_colours(&window, window.status_label()->parentWidget(), 2).fill;
    const int hue = ink().hslHue();
    EXPECT_TRUE(hue >= 0 && (hue < 20 || hue > 340)) << ink().name().toStdString();
    EXPECT_GE(contrast_ratio(ink(), ground), kReadableContrast) << ink().name().toStdString();

    window._load_strategy("default-strategy");
    window.activate_button()->click();
    ASSERT_EQ(window.status_label()->text(), "⚡ Strategy activated!");
    const int ok_hue = ink().hslHue();
    EXPECT_TRUE(ok_hue > 80 && ok_hue < 180) << ok_hue;
  }
}

}  // namespace
}  // namespace kestrelvane::strategy_switch_test
