// Group panels and the rules tab: loading and collecting groups, presets,
// removal, counts, the switches, and presets evaluated through the rows.
#include "strategy/gui/signal_rules_tab.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QPoint>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/gui_logging.h"
#pragma push_macro("emit")
#undef emit
#include "strategy/dynamic_signal_engine.h"
#pragma pop_macro("emit")
#include "strategy/gui/editor_kit.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/indicator_resolver.h"
#include "strategy/presets.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"
#include "editor_store_fixture.h"

namespace kestrelvane {
namespace {

using test::ThemedTest;
using RulesTab = ThemedTest;

// Follows rules through the group panels and the tab: JSON goes in through load(), turns into row
// widgets and comes out through collect(), with counts, signals and log lines checked on the way.
// A panel keeps rules as JSON until their rows are needed, so several tests look at which rules
// have widgets, and widgets that were removed must be flushed before they are counted. The later
// tests open presets in the full editor, save them, and run every preset through the signal
// engine, to show that passing through the rows leaves the outcome alone.
Json rules_json(const char* text) { return Json::parse(text); }

// Has neither operator nor weight. A built row fills them in when it collects, while a rule still
// held as JSON comes back exactly like this, and several tests use the difference to tell whether
// a rule has been through a row.
const char* kCloseAboveOpen = R"J({"lhs": {"type": "column", "column": "close"}, "rhs": {"type": "column", "column": "open"}})J";

// Starts from an explicit empty array, so a group with no rules has "rules": [] and not null.
Json group_of(const char* logic, bool enabled, int rules) {
  Json g = {{"logic", logic}, {"enabled", enabled}, {"rules", Json::array()}};
  for (int i = 0; i < rules; ++i) g["rules"].push_back(rules_json(kCloseAboveOpen));
  return g;
}

// deleteLater() only posts an event, and a test body does not return to the event loop by itself,
// so removed rows would still be found as children. This delivers the pending deletions for all
// objects at once and leaves other events waiting.
void flush_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// One panel serves all cases and is first put into a state with OR, switched off and one row. A
// setting that load() fails to reset then shows up as a leftover from that state.
TEST_F(RulesTab, PanelLoadSetsEveryStateFromTheGroup) {
  struct Case {
    Json group;
    QString logic;
    bool enabled;
    std::size_t rows;
  };
  // The logic is read without regard to case, a missing one is AND, and an unknown word such as
  // "XOR" becomes OR. The switch goes by whether the value is empty or zero, not by its meaning:
  // the text "no" turns the group on, while "" and 0 turn it off.
  const std::vector<Case> cases = {
      {Json(), "AND", true, 0},
      {Json::object(), "AND", true, 0},
      {rules_json(R"J({"logic": "and"})J"), "AND", true, 0},
      {rules_json(R"J({"logic": "XOR"})J"), "OR", true, 0},
      {rules_json(R"J({"logic": "OR", "enabled": "no"})J"), "OR", true, 0},
      {rules_json(R"J({"enabled": ""})J"), "AND", false, 0},
      {rules_json(R"J({"enabled": 0})J"), "AND", false, 0},
      {group_of("OR", false, 2), "OR", false, 2},
  };
  SignalGroupPanel panel("BUY_CALL", "#4f8ef7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group.dump());
    // Whatever the previous group left behind.
    panel.load(group_of("OR", false, 1));
    panel.load(c.group);
    EXPECT_EQ(panel.logic_combo()->currentText(), c.logic);
    EXPECT_EQ(panel.enabled_check()->isChecked(), c.enabled);
    EXPECT_EQ(panel.rows().size(), c.rows);
  }
}

TEST_F(RulesTab, CountsRemovalAndClearAll) {
  SignalGroupPanel panel("BUY_PUT", "#4f8ef7");
  EXPECT_EQ(panel.count_badge()->text(), "0 rules");
  EXPECT_FALSE(panel.empty_label()->isHidden());
  panel.add_rule();
  EXPECT_EQ(panel.count_badge()->text(), "1 rule");
  EXPECT_TRUE(panel.empty_label()->isHidden());
  panel.add_rule();
  panel.add_rule(rules_json(kCloseAboveOpen));
  EXPECT_EQ(panel.count_badge()->text(), "3 rules");

  // Attached after the three additions, so the count of 1 below belongs to the removal alone.
  QSignalSpy changed(&panel, &SignalGroupPanel::rules_changed);
  QTest::mouseClick(panel.rows().front()->delete_button(), Qt::LeftButton);
  flush_deletes();
  ASSERT_EQ(panel.rows().size(), 2u);
  // The rows behind a removed one move up and are numbered again: 02 and 03 become 01 and 02.
  EXPECT_EQ(panel.rows()[0]->index_label()->text(), "01");
  EXPECT_EQ(panel.rows()[1]->index_label()->text(), "02");
  // The rule on close was added last and must still be last, which shows that the clicked row went
  // and not just any one.
  EXPECT_EQ(panel.rows()[1]->collect()["lhs"]["column"], "close");
  EXPECT_EQ(panel.count_badge()->text(), "2 rules");
  EXPECT_EQ(changed.count(), 1);

  QTest::mouseClick(panel.clear_button(), Qt::LeftButton);
  EXPECT_TRUE(panel.rows().empty());
  EXPECT_EQ(panel.count_badge()->text(), "0 rules");
  // Clearing a group that is already empty is no change: neither signal may go out, or the
  // strategy would count as edited by a click that did nothing.
  QSignalSpy again(&panel, &SignalGroupPanel::rules_changed);
  QSignalSpy edited(&panel, &SignalGroupPanel::edited);
  QTest::mouseClick(panel.clear_button(), Qt::LeftButton);
  EXPECT_EQ(again.count(), 0);
  EXPECT_EQ(edited.count(), 0);
}

TEST_F(RulesTab, PresetsAppendAndTheSelectorReturns) {
  test::LogCapture logs;
  SignalGroupPanel panel("BUY_CALL", "#4f8ef7");
  // Entry 0 is the prompt, so a second entry is needed for there to be a preset to choose.
  ASSERT_GT(panel.preset_combo()->count(), 1);
  EXPECT_EQ(panel.preset_combo()->itemText(0), "📋 Load Preset…");
  EXPECT_EQ(panel.preset_combo()->toolTip(), "Select a preset to append its rules");
  const QString name = panel.preset_combo()->itemText(1);
  // Taken from the preset table itself, so the expected counts follow when a preset gains or loses
  // rules.
  const std::size_t n = get_preset_rules("BUY_CALL", name.toStdString()).size();
  panel.add_rule();
  panel.preset_combo()->setCurrentIndex(1);
  // The selector has to go back to the prompt by itself. If it stayed on the preset, choosing the
  // same one again would not change the index, and Qt would emit nothing to insert it a second
  // time.
  EXPECT_EQ(panel.preset_combo()->currentIndex(), 0);
  panel.preset_combo()->setCurrentIndex(1);
  // Presets are added to what is there: one row from add_rule() plus two insertions. With a preset
  // of 4 rules that makes 1 + 2 × 4 = 9.
  EXPECT_EQ(panel.rows().size(), 1 + 2 * n);
  EXPECT_EQ(panel.preset_combo()->currentIndex(), 0);
  EXPECT_TRUE(logs.contains("[SignalGroupPanel] Preset '" + name.toStdString() + "' inserted " + std::to_string(n) +
                            " rule(s) into BUY_CALL"));

  // A name with no rules: a warning and nothing added.
  panel.preset_combo()->addItem("No Such Preset");
  // Selects the entry just added, which is the last one. It has a name but no rules in the preset
  // table.
  panel.preset_combo()->setCurrentIndex(panel.preset_combo()->count() - 1);
  EXPECT_EQ(panel.rows().size(), 1 + 2 * n);
  EXPECT_TRUE(logs.contains("[SignalGroupPanel] Preset 'No Such Preset' for 'BUY_CALL' returned no rules"));
  EXPECT_EQ(panel.preset_combo()->currentIndex(), 0);
}

// Rows are expensive, so a group whose page is not in front keeps its rules as JSON. Counts and
// collect() must be right in both states, and showing the group is what turns one into the other.
TEST_F(RulesTab, OnlyTheGroupOnScreenBuildsItsRowsTheOthersWhenFirstShown) {
  SignalRulesTab tab;
  tab.resize(1200, 700);
  tab.show();
  // The tab must really be on screen, since the panels decide by visibility whether to build their
  // rows.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
  Json engine = Json::object();
  engine["BUY_CALL"] = group_of("AND", true, 3);
  // Without a weight: the row fills in 1.0, so the rows collect differently from the held rules.
  engine["BUY_PUT"] = {{"logic", "OR"}, {"enabled", true}, {"rules", Json::array({rules_json(kCloseAboveOpen), rules_json(kCloseAboveOpen)})}};
  tab.load(Json{{"name", "x"}, {"engine", engine}});
  EXPECT_FALSE(tab.panel("BUY_CALL")->rows_pending());
  EXPECT_TRUE(tab.panel("BUY_PUT")->rows_pending());
  // The total is 3 built rules and 2 held ones, so counting row widgets alone would give 3.
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 5 rules");
  EXPECT_EQ(tab.panel("BUY_PUT")->count_badge()->text(), "2 rules");
  // No row has touched these rules yet, and so they come back without a weight, just as they were
  // loaded.
  EXPECT_EQ(tab.collect()["BUY_PUT"]["rules"], engine["BUY_PUT"]["rules"]);

  QSignalSpy built(&tab, &SignalRulesTab::group_rows_built);
  tab.tabs()->setCurrentIndex(1);
  EXPECT_FALSE(tab.panel("BUY_PUT")->rows_pending());
  ASSERT_EQ(built.count(), 1);
  // The signal names the group whose rows were built, so a listener need not search all five.
  EXPECT_EQ(built[0][0].toString(), "BUY_PUT");
  EXPECT_EQ(tab.panel("BUY_PUT")->rows().size(), 2u);
  // The same rule as before, now collected through its row, which supplies the weight.
  EXPECT_EQ(tab.collect()["BUY_PUT"]["rules"][1]["weight"], 1.0);
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 5 rules");

  // Held rules go with a clear, and a rule added to a hidden group joins the held ones.
  tab.load(Json{{"name", "x"}, {"engine", engine}});
  // Loaded and added to while hidden: 2 held rules and 1 new one. Asking for rows() then builds
  // all three, even though the group was never brought to the front.
  tab.panel("EXIT_CALL")->load(group_of("AND", true, 2));
  tab.panel("EXIT_CALL")->add_rule(rules_json(kCloseAboveOpen));
  EXPECT_EQ(tab.panel("EXIT_CALL")->rows().size(), 3u);
  tab.panel("BUY_PUT")->clear_all();
  EXPECT_FALSE(tab.panel("BUY_PUT")->rows_pending());
  EXPECT_EQ(tab.panel("BUY_PUT")->count_badge()->text(), "0 rules");
  EXPECT_EQ(tab.collect()["BUY_PUT"]["rules"], Json::array());
  // BUY_CALL still has 3, EXIT_CALL has 3 and BUY_PUT has been emptied, which makes 6.
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 6 rules");
}

// Large groups are split twice: into pages, and within a page into steps that are built as the
// list is scrolled. built_rows() tells what exists so far, while rows() finishes the page shown,
// so asking for the wrong one changes what is being measured.
TEST_F(RulesTab, ABigGroupBuildsItsRowsAsTheyScrollIntoViewAPageAtATime) {
  SignalRulesTab tab;
  tab.resize(1200, 700);
  tab.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
  Json engine = Json::object();
  engine["BUY_CALL"] = group_of("AND", true, 300);
  QSignalSpy built(&tab, &SignalRulesTab::group_rows_built);
  tab.load(Json{{"name", "x"}, {"engine", engine}});
  QCoreApplication::processEvents();
  SignalGroupPanel& panel = *tab.panel("BUY_CALL");
  const std::size_t first = panel.built_rows().size();
  // In a window 700 px high the first build makes at least one step, but not a full page.
  EXPECT_GE(first, SignalGroupPanel::ROW_STEP);
  EXPECT_LT(first, SignalGroupPanel::PAGE_SIZE);
  EXPECT_EQ(built.count(), 1);
  EXPECT_EQ(panel.count_badge()->text(), "300 rules");
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 300 rules");
  EXPECT_FALSE(panel.page_label()->isHidden());
  EXPECT_EQ(panel.page_label()->text(), "Rules 1–50 of 300");
  EXPECT_FALSE(panel.previous_page_button()->isEnabled());
  // Built rows collect through the row (which fills in the weight), held ones as loaded.
  Json rules = tab.collect()["BUY_CALL"]["rules"];
  ASSERT_EQ(rules.size(), 300u);
  EXPECT_EQ(rules[0]["weight"], 1.0);
  // The last rule lies far outside the first page and is returned in its held form, without a
  // weight.
  EXPECT_EQ(rules[299], rules_json(kCloseAboveOpen));

  auto* bar = panel.findChild<QScrollArea*>()->verticalScrollBar();
  // The scroll range appears after the layout has run, which can take several turns of the event
  // loop. The limit of 100 lets a list that never becomes scrollable fail at the ASSERT instead of
  // hanging.
  for (int turns = 0; bar->maximum() == 0 && turns < 100; ++turns) QCoreApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);
  // Going to the end of the list is what sets off the next step of rows.
  bar->setValue(bar->maximum());
  QCoreApplication::processEvents();
  EXPECT_GE(panel.built_rows().size(), first + SignalGroupPanel::ROW_STEP);
  EXPECT_GE(built.count(), 2);
  // Asking for the rows builds the page's, in order, and no more.
  ASSERT_EQ(panel.rows().size(), SignalGroupPanel::PAGE_SIZE);
  // Pending refers to the page shown: 250 rules on other pages have no rows at this point, and
  // still nothing counts as pending.
  EXPECT_FALSE(panel.rows_pending());
  EXPECT_EQ(panel.rows()[49]->index_label()->text(), "50");
  // An edit in a row that is about to be thrown away. It is looked for again after the page has
  // changed.
  panel.rows()[0]->weight_spin()->setValue(3.0);

  // The next page: the first page's rows hand their rules back, edits and all.
  panel.next_page_button()->click();
  EXPECT_EQ(panel.page_label()->text(), "Rules 51–100 of 300");
  EXPECT_TRUE(panel.previous_page_button()->isEnabled());
  ASSERT_FALSE(panel.rows().empty());
  // Row labels count through the whole group, not from the top of the page: the first row here has
  // index 50 and shows 51.
  EXPECT_EQ(panel.rows()[0]->index_label()->text(), "51");
  flush_deletes();
  // Exactly one page of widgets is left. The first page's rows are gone once flushed, and the call
  // to rows() above has completed the second page.
  EXPECT_EQ(panel.findChildren<RuleRowWidget*>().size(), SignalGroupPanel::PAGE_SIZE);
  rules = tab.collect()["BUY_CALL"]["rules"];
  // Three states side by side: rule 0 kept its edit after its row was given up, rule 50 goes
  // through a row now and has a weight, and rule 299 has never had a row.
  EXPECT_EQ(rules[0]["weight"], 3.0);
  EXPECT_EQ(rules[50]["weight"], 1.0);
  EXPECT_EQ(rules[299], rules_json(kCloseAboveOpen));

  // A rule added shows on the last page; one removed there takes its row only.
  RuleRowWidget* added = panel.add_rule(rules_json(kCloseAboveOpen));
  ASSERT_NE(added, nullptr);
  // 300 rules fill six pages of 50, so the new one opens a seventh and is alone on it.
  EXPECT_EQ(added->index_label()->text(), "301");
  EXPECT_EQ(panel.page_label()->text(), "Rules 301–301 of 301");
  EXPECT_EQ(panel.count_badge()->text(), "301 rules");
  QTest::mouseClick(added->delete_button(), Qt::LeftButton);
  // With its single rule gone the seventh page no longer exists, and the panel falls back to the
  // sixth.
  EXPECT_EQ(panel.page_label()->text(), "Rules 251–300 of 300");
  EXPECT_EQ(tab.collect()["BUY_CALL"]["rules"].size(), 300u);
  // The edit made on the first page must also outlast the addition and the removal on other pages.
  EXPECT_EQ(tab.collect()["BUY_CALL"]["rules"][0]["weight"], 3.0);

  panel.clear_all();
  EXPECT_EQ(panel.count_badge()->text(), "0 rules");
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 0 rules");
  EXPECT_TRUE(panel.page_label()->isHidden());
}

// Adding, removing and reloading rules builds rows for the page shown only:
// as many row widgets exist at ten thousand rules as at one page of them.
TEST_F(RulesTab, AddRemoveAndReloadBuildOnlyThePageShownAtTenThousandRules) {
  SignalRulesTab tab;
  tab.resize(1366, 700);
  tab.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
  Json engine = Json::object();
  engine["BUY_CALL"] = group_of("AND", true, 10000);
  tab.load(Json{{"name", "x"}, {"engine", engine}});
  SignalGroupPanel& panel = *tab.panel("BUY_CALL");
  // Flushes first, because rows that wait for their deletion are still children of the panel and
  // would be counted.
  const auto widgets = [&] {
    flush_deletes();
    return panel.findChildren<RuleRowWidget*>().size();
  };
  EXPECT_LE(widgets(), SignalGroupPanel::PAGE_SIZE);
  // The counts are grouped as the pager groups them.
  EXPECT_EQ(panel.count_badge()->text(), "10,000 rules");
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 10,000 rules");
  EXPECT_EQ(panel.page_label()->text(), "Rules 1–50 of 10,000");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RuleRowWidget* added = panel.add_rule();
    ASSERT_NE(added, nullptr);
    // The row's number is written plainly as 10001, whereas the badge and the pager separate the
    // thousands.
    EXPECT_EQ(added->index_label()->text(), QString::number(10001 + i));
    EXPECT_EQ(panel.rule_total(), 10001u + i);
    // The pattern fits these three additions alone: i = 0, 1, 2 gives 10,001 to 10,003.
    EXPECT_EQ(panel.count_badge()->text(), QString("10,00%1 rules").arg(1 + i));
    EXPECT_LE(widgets(), SignalGroupPanel::PAGE_SIZE);
  }
  // The last page is showing after the additions, so this removes its first row, number 10001, and
  // 10,003 rules become 10,002.
  QTest::mouseClick(panel.rows().front()->delete_button(), Qt::LeftButton);
  EXPECT_EQ(panel.rule_total(), 10002u);
  EXPECT_LE(widgets(), SignalGroupPanel::PAGE_SIZE);
  // A reload (Revert) drops the shown page's rows and builds the first step of the new first page.
  tab.load(Json{{"name", "x"}, {"engine", engine}});
  EXPECT_EQ(panel.rule_total(), 10000u);
  EXPECT_EQ(panel.page_label()->text(), "Rules 1–50 of 10,000");
  // Tighter than the limit of a page used above: a reload starts again with the first step, even
  // if more rows stood there before.
  EXPECT_LE(widgets(), SignalGroupPanel::ROW_STEP);
  EXPECT_EQ(tab.collect()["BUY_CALL"]["rules"].size(), 10000u);
}

using RulesInTheEditor = test::EditorStoreTest;

// On a laptop's 1366x768 screen the editor's rule list holds every row of a
// page whole, a preset's locked rule (its stored form spelled out) included:
// no row is wider than the list, and each row's weight and ✕ are in sight.
TEST_F(RulesInTheEditor, EveryRowOfAPageWithALockedPresetRuleFitsTheList) {
  StrategyEditorWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Sized once shown: it fits itself to the screen (offscreen: 800x600) as it opens.
  window.resize(1366, 768);
  // A window may take on a new size later than the call, and the widths measured below depend on
  // it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == 1366; }, 2000)) << window.width();
  window.tabs()->setCurrentWidget(window.rules_tab());
  SignalRulesTab& tab = *window.rules_tab();
  int locked_presets = 0;
  for (std::size_t g = 0; g < strategy_editor::SIGNAL_GROUPS.size(); ++g) {
    const std::string key(strategy_editor::SIGNAL_GROUPS[g].key);
    // Relies on the tabs being in the order of SIGNAL_GROUPS, so that position g shows the panel
    // for key.
    tab.tabs()->setCurrentIndex(static_cast<int>(g));
    SignalGroupPanel& panel = *tab.panel(key);
    auto* scroll = panel.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // The viewport is the part of the list that can be seen, without the scroll bar, so widths are
    // measured against it and not against the scroll area.
    const QWidget* list = scroll->viewport();
    const std::vector<std::string> names = get_preset_names(key);
    for (std::size_t n = 0; n < names.size(); ++n) {
      const Json& rules = get_preset_rules(key, names[n]);
      // Presets that the rows can edit completely are passed over; what matters here are the long
      // stored forms that locked rows spell out.
      if (std::all_of(rules.begin(), rules.end(), [](const Json& r) { return rule_is_editable(r); })) continue;
      SCOPED_TRACE(key + " " + names[n]);
      ++locked_presets;
      panel.clear_all();
      // One further than the name's position, because entry 0 of the selector is the prompt.
      panel.preset_combo()->setCurrentIndex(static_cast<int>(n) + 1);
      ASSERT_EQ(panel.rows().size(), rules.size());
      // Whether a part of a row lies across the list, left edge to right.
      const auto across = [&](const QWidget* part) {
        // Maps the part's left edge into the viewport's coordinates, since a button's own x is
        // relative to its parent and says nothing about the list.
        const int left = part->mapTo(list, QPoint()).x();
        return part->isVisible() && part->width() > 0 && left >= 0 && left + part->width() <= list->width();
      };
      // ... and the row is as wide as its parts need (squeezed, it would cut
      // them) and as high as its description's lines.
      const auto fits = [&] {
        for (const RuleRowWidget* row : panel.rows()) {
          const QLabel* text = row->description_label();
          // Three ways to fail: a part reaches past the list, the row is squeezed below what its
          // layout needs, or the wrapped description has less height than its lines take at the
          // present width.
          if (!across(row) || row->width() < row->minimumSizeHint().width() || !across(row->weight_spin()) ||
              !across(row->delete_button()) || text->height() < text->heightForWidth(text->width()))
            return false;
        }
        return true;
      };
      // The layout may need a few turns to settle, so the check is repeated for up to two seconds.
      // The text after it is put together only on failure, and gives the width and position of
      // each row.
      EXPECT_TRUE(QTest::qWaitFor(fits, 2000)) << [&] {
        std::string out = "list " + std::to_string(list->width()) + " px;";
        for (const RuleRowWidget* row : panel.rows())
          out += (row->locked() ? " locked " : " row ") + std::to_string(row->mapTo(list, QPoint()).x()) + "+" +
                 std::to_string(row->width()) + " (needs " + std::to_string(row->minimumSizeHint().width()) +
                 ") ✕ at " +
                 std::to_string(row->delete_button()->mapTo(list, QPoint()).x());
        return out;
      }();
    }
    panel.clear_all();
  }
  // Keeps the test from passing without having looked at a single row, should no preset have a
  // locked rule any more.
  EXPECT_GT(locked_presets, 0);  // the presets do hold rules the row cannot edit
}

// Each control of a locked row against the stored side it shows.
void expect_side_shows(RuleRowWidget::Side& s, const Json& side) {
  // A side that names no type is read as an indicator, the same default that the editable rows
  // use.
  const std::string type = side.value("type", std::string("indicator"));
  EXPECT_EQ(s.type->currentText().toStdString(), type);
  const QWidget* page = s.stack->currentWidget();
  // Compared only where it is stored, since a number has no look-back to show. Columns and
  // indicators are checked again below with 0 for a missing shift.
  if (side.contains("shift")) {
    EXPECT_EQ(s.shift->value(), side["shift"].get<int>());
  }
  if (type == "derived") {
    ASSERT_EQ(page, s.other_page);
    EXPECT_EQ(s.other->text().toStdString(), side["expression"].get<std::string>());
  } else if (type == "scalar") {
    ASSERT_EQ(page, s.pages[1]);
    EXPECT_DOUBLE_EQ(s.value->text().toDouble(), side["value"].get<double>());
  } else if (type == "column") {
    ASSERT_EQ(page, s.pages[2]);
    EXPECT_EQ(s.column->currentText().toStdString(), side["column"].get<std::string>());
    EXPECT_EQ(s.shift->value(), side.value("shift", 0));
  } else {
    ASSERT_EQ(page, s.pages[0]);
    // The registry's names are stored in small letters and shown in capitals.
    EXPECT_EQ(s.indicator->currentText(), QString::fromStdString(side["indicator"].get<std::string>()).toUpper());
    if (side.contains("sub_col")) {
      // Compares the entry's data, not its text: the text is a label such as "↳ Signal Line", and
      // the stored name is kept behind it.
      EXPECT_EQ(s.output->currentData().toString().toStdString(), side["sub_col"]);
    }
    EXPECT_EQ(s.shift->value(), side.value("shift", 0));
    for (const auto& f : s.params) {
      // Parameters that the rule does not store show their defaults, so there is nothing in the
      // rule to compare them with.
      if (!side["params"].contains(f.name)) continue;
      SCOPED_TRACE(f.name);
      if (auto* spin = qobject_cast<QSpinBox*>(f.widget)) {
        EXPECT_EQ(spin->value(), side["params"][f.name].get<int>());
      } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(f.widget)) {
        EXPECT_DOUBLE_EQ(dspin->value(), side["params"][f.name].get<double>());
      }
    }
  }
}

// Every preset rule the rows cannot edit, opened in the editor: each locked
// row's controls read back the stored rule, and a Save keeps it as stored.
TEST_F(RulesInTheEditor, EveryLockedPresetRuleShowsAndSavesAsStored) {
  Json engine = Json::object();
  // Runs in step with the rules in the order they are added, group after group, so that a single
  // running number finds the name for each.
  std::vector<std::string> presets;  // the group and preset of each rule, for the trace
  for (const auto& g : strategy_editor::SIGNAL_GROUPS) {
    const std::string key(g.key);
    Json rules = Json::array();
    for (const std::string& name : get_preset_names(key)) {
      const Json& preset = get_preset_rules(key, name);
      if (std::all_of(preset.begin(), preset.end(), [](const Json& r) { return rule_is_editable(r); })) continue;
      for (const Json& r : preset) {
        rules.push_back(r);
        presets.push_back(key + " / " + name);
      }
    }
    engine[key] = {{"logic", "AND"}, {"enabled", true}, {"rules", rules}};
  }
  const std::string slug = add("Locked presets", engine);
  // The editor window created below is expected to come up with this strategy, so it must be the
  // active one beforehand.
  ASSERT_TRUE(store().activate(slug));
  // Read back from the store instead of using engine, so the comparison after the save is between
  // two stored forms.
  const Json before = stored(slug)["engine"];

  StrategyEditorWindow window;
  window.tabs()->setCurrentWidget(window.rules_tab());
  std::size_t n = 0;
  int locked = 0;
  for (const auto& g : strategy_editor::SIGNAL_GROUPS) {
    const std::string key(g.key);
    const Json& rules = before[key]["rules"];
    // rows() builds the rows of the page shown even though the group may be hidden. It returns one
    // page at most, so the size check that follows holds as long as a group's collected presets
    // fit on a page.
    const auto& rows = window.rules_tab()->panel(key)->rows();
    ASSERT_EQ(rows.size(), rules.size());
    // n advances in the loop header, so it keeps in step with presets even when an editable rule
    // is skipped by continue.
    for (std::size_t i = 0; i < rules.size(); ++i, ++n) {
      const Json& rule = rules[i];
      if (rule_is_editable(rule)) continue;
      SCOPED_TRACE(presets[n] + " rule " + std::to_string(i) + ": " + rule.dump());
      ++locked;
      RuleRowWidget& row = *rows[i];
      ASSERT_TRUE(row.locked());
      EXPECT_EQ(row.op_combo()->currentText().toStdString(), rule["op"].get<std::string>());
      EXPECT_DOUBLE_EQ(row.weight_spin()->value(), rule["weight"].get<double>());
      EXPECT_FALSE(row.weight_spin()->isEnabled());
      {
        SCOPED_TRACE("lhs");
        expect_side_shows(row.side(0), rule["lhs"]);
      }
      const bool between = rule["op"] == "between";
      // Side 1 is the right side or the lower bound, side 2 the upper bound. For "between" the
      // stored right side is an array and side 1 matches element 0; otherwise it is the side
      // itself.
      for (int side = 1; side <= (between ? 2 : 1); ++side) {
        SCOPED_TRACE("rhs " + std::to_string(side));
        ASSERT_NE(row.side(side).card, nullptr);
        EXPECT_FALSE(row.side(side).card->isHidden());
        EXPECT_FALSE(row.side(side).card->isEnabled());
        expect_side_shows(row.side(side), between ? rule["rhs"][side - 1] : rule["rhs"]);
      }
    }
  }
  EXPECT_GT(locked, 0);
  // Opening and showing locked rules must not count as an edit, or the user would be asked to save
  // a strategy that nobody changed.
  EXPECT_FALSE(window.is_dirty());

  ASSERT_TRUE(window._do_save());
  const Json after = stored(slug)["engine"];
  for (const auto& g : strategy_editor::SIGNAL_GROUPS) {
    const std::string key(g.key);
    const Json& rules = before[key]["rules"];
    ASSERT_EQ(after[key]["rules"].size(), rules.size()) << key;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // The presets also contain editable rules, which the row may write in its normalised form.
      // The promise of identical text is for the locked ones.
      if (!rule_is_editable(rules[i])) {
        EXPECT_EQ(after[key]["rules"][i].dump(), rules[i].dump()) << key << " " << i;
      }
    }
  }
}

TEST_F(RulesTab, TabLoadsAndCollectsInGroupOrder) {
  SignalRulesTab tab;
  ASSERT_EQ(tab.tabs()->count(), 5);
  EXPECT_EQ(tab.tabs()->tabText(4), "⏸  HOLD");
  EXPECT_TRUE(tab.tabs()->documentMode());

  // The groups are put in out of order and with BUY_PUT and EXIT_CALL missing, to show that
  // collect() neither follows the order of the input nor leaves a group out.
  Json engine = Json::object();
  engine["HOLD"] = group_of("OR", true, 1);
  engine["conflict_resolution"] = "PRIORITY";
  engine["EXIT_PUT"] = group_of("AND", false, 2);
  engine["BUY_CALL"] = group_of("AND", true, 3);
  tab.load(Json{{"name", "x"}, {"engine", engine}});
  EXPECT_EQ(tab.conflict_combo()->currentText(), "PRIORITY");
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 6 rules");

  const Json out = tab.collect();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // The order is visible in the saved strategy because Json keeps keys as they are inserted: the
  // conflict setting first, then the groups as the tabs show them.
  EXPECT_EQ(keys, (std::vector<std::string>{"conflict_resolution", "BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}));
  // A group missing from the input comes out complete, with the defaults AND, switched on and no
  // rules.
  EXPECT_EQ(out["BUY_PUT"].dump(), R"({"logic":"AND","enabled":true,"rules":[]})");
  EXPECT_EQ(out["EXIT_PUT"]["enabled"], false);
  EXPECT_EQ(out["HOLD"]["logic"], "OR");

  // Removing one row lowers the total.
  QTest::mouseClick(tab.panel("BUY_CALL")->rows().front()->delete_button(), Qt::LeftButton);
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 5 rules");

  // Enable All / Disable All touch only the switches.
  QSignalSpy changed(tab.panel("HOLD"), &SignalGroupPanel::rules_changed);
  QSignalSpy edited(&tab, &SignalRulesTab::edited);
  QTest::mouseClick(tab.disable_all_button(), Qt::LeftButton);
  for (const char* k : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"})
    EXPECT_FALSE(tab.panel(k)->enabled_check()->isChecked()) << k;
  QTest::mouseClick(tab.enable_all_button(), Qt::LeftButton);
  EXPECT_TRUE(tab.panel("EXIT_PUT")->enabled_check()->isChecked());
  // Switching a group on or off is an edit of the strategy but not a change of its rules, so
  // listeners that count rules are left alone.
  EXPECT_EQ(changed.count(), 0);
  EXPECT_GT(edited.count(), 0);
  // Counted while EXIT_PUT and the others have been off and on again; the total goes by the rules,
  // not by the switches.
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 5 rules");

  // The next strategy inherits nothing.
  for (const auto& [text, shown] : std::vector<std::pair<Json, QString>>{
           {"priority", "WAIT"}, {"PRIORITY", "PRIORITY"}, {Json(), "WAIT"}, {"WAIT", "WAIT"}}) {
    // Moves the box to its second entry before every load, so a setting that load() leaves alone
    // would show up. The comparison is exact: "priority" in small letters is not accepted and
    // gives WAIT, as does a missing key.
    tab.conflict_combo()->setCurrentIndex(1);
    Json e = Json::object();
    if (!text.is_null()) e["conflict_resolution"] = text;
    tab.load(Json{{"engine", e}});
    EXPECT_EQ(tab.conflict_combo()->currentText(), shown) << text.dump();
  }
  tab.load(Json::object());
  EXPECT_EQ(tab.total_label()->text(), "📊 Total: 0 rules");
  EXPECT_EQ(tab.panel("HOLD")->logic_combo()->currentText(), "AND");
  // A missing engine counts as empty, but one of the wrong type is refused with an exception
  // instead of being loaded as no rules.
  EXPECT_THROW(tab.load(Json{{"engine", "nope"}}), std::invalid_argument);
}

// A drifting wave with real ranges and volume.
CandleFrame wave(int n) {
  // Built from formulas alone, with no random numbers, so each run sees the same candles and a
  // failure can be repeated.
  CandleFrame f;
  const Instant start = test::ist_instant(2026, 3, 2, 9, 15);
  for (int i = 0; i < n; ++i) {
    // A slow rise of 0.8 per candle with a long and a short wave on top, so that prices move both
    // ways and rules have a chance to come out true as well as false.
    const double mid = 22000.0 + 0.8 * i + 60.0 * std::sin(i / 17.0) + 25.0 * std::sin(i / 5.0);
    const double open = mid - 4.0 * std::cos(i / 3.0);
    const double close = mid + 4.0 * std::cos(i / 3.0);
    // High lies at least 6 above and low at least 5 below both open and close, so every candle is
    // well formed. The remainders by 7 and 5 vary the ranges, which keeps them from being
    // constant.
    Candle c{{}, open, std::max(open, close) + 6.0 + (i % 7), std::min(open, close) - 5.0 - (i % 5), close,
             1000.0 + 300.0 * std::fabs(std::sin(i / 11.0)), std::nullopt};
    // Every 375 candles the time jumps to the next day's start. Candle 400 falls on the second
    // day, 25 minutes after 09:15, that is at 09:40; a frame of 500 candles therefore covers one
    // full day and 125 minutes of the next.
    c.time = start + std::chrono::hours(24) * (i / 375) + std::chrono::minutes(i % 375);
    f.push_back(c);
  }
  return f;
}

// Reduces an evaluation to what can be compared: for each rule its result, both values and the
// detail text. The weight is not among them, so a weight filled in by a row makes no difference by
// itself.
Json outcomes(DynamicSignalEngine& engine, const std::string& group, const Json& rules, const CandleFrame& frame) {
  engine.from_dict(Json{{group, {{"logic", "AND"}, {"enabled", true}, {"rules", rules}}}});
  // The exit groups are evaluated with the matching position open, the others with none.
  const std::string position = group == "EXIT_CALL" ? "CALL" : group == "EXIT_PUT" ? "PUT" : "";
  const SignalResult result = engine.evaluate(frame, position);
  Json out = Json::array();
  for (const auto& e : result.rule_results()[group])
    out.push_back({e["result"], e["lhs_value"], e["rhs_value"], e["detail"]});
  return out;
}

// Compares meaning, not text: a collected preset may be written differently from the stored one,
// with defaults filled in, but on the same candles each rule has to give the same result, values
// and detail.
TEST_F(RulesTab, EveryPresetThroughThePanelEvaluatesLikeThePreset) {
  DynamicSignalEngine engine(std::nullopt, "WAIT", nullptr, engine_indicator_resolver());
  // One frame and one engine for all presets, so a difference between the two evaluations comes
  // from the rules.
  const CandleFrame frame = wave(500);
  for (const auto& [group, presets] : PRESETS().items()) {
    SignalGroupPanel panel(QString::fromStdString(group), "#4f8ef7");
    // Starts at 1 to pass over the prompt.
    for (int i = 1; i < panel.preset_combo()->count(); ++i) {
      const std::string name = panel.preset_combo()->itemText(i).toStdString();
      SCOPED_TRACE(group + " / " + name);
      panel.clear_all();
      panel.preset_combo()->setCurrentIndex(i);
      const Json collected = panel.collect()["rules"];
      const Json& original = get_preset_rules(group, name);
      ASSERT_EQ(collected.size(), original.size());
      const Json expected = outcomes(engine, group, original, frame);
      // Makes sure that every rule was evaluated; otherwise two empty lists would compare equal
      // and prove nothing.
      ASSERT_EQ(expected.size(), original.size());
      EXPECT_EQ(outcomes(engine, group, collected, frame).dump(), expected.dump());
    }
    // Delivers the deletions that clearing the panel for each preset has left waiting, so that
    // removed rows do not pile up over all groups.
    flush_deletes();
  }
}

}  // namespace
}  // namespace kestrelvane
