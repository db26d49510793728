// Scrolling the editor with the wheel: the rule rows' boxes that pass under
// the pointer keep their values while the list scrolls on and builds its
// rows as they come into view; the strategy stays unedited.
#include "strategy/gui/strategy_editor_window.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "editor_store_fixture.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/gui/signal_rules_tab.h"
#include "support/gui/wheel.h"

namespace kestrelvane {
namespace {

using EditorWheel = test::EditorStoreTest;

TEST_F(EditorWheel, ScrollingTheRulesOverTheirBoxesChangesNothing) {
  Json rules = Json::array();
  for (int i = 0; i < 25; ++i) {
    rules.push_back(Json{{"lhs", {{"type", "indicator"}, {"indicator", "rsi"}, {"params", {{"length", 14}}}}},
                         {"rhs", {{"type", "scalar"}, {"value", 40}}},
                         {"op", "<"},
                         {"weight", 1.0}});
  }
  Json engine = Json{{"conflict_resolution", "WAIT"},
                     {"min_confidence", 0.6},
                     {"BUY_CALL", {{"logic", "AND"}, {"enabled", true}, {"rules", rules}}}};
  const auto slug = add("Long List", engine);
  ASSERT_TRUE(store().activate(slug));
  const Json before = stored(slug)["engine"]["BUY_CALL"]["rules"];

  StrategyEditorWindow window;
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.tabs()->setCurrentIndex(1);
  QApplication::processEvents();
  SignalGroupPanel* panel = window.rules_tab()->panel("BUY_CALL");
  QScrollBar* bar = panel->findChild<QScrollArea*>()->verticalScrollBar();
  ASSERT_LT(panel->built_rows().size(), 25u);

  // Down the list, the pointer coming to rest on each row's boxes in turn.
  for (std::size_t i = 0; i < panel->built_rows().size(); ++i) {
    for (QWidget* box : test::value_boxes(panel->built_rows()[i])) {
      const QString value = test::box_value(box);
      test::turn_wheel(box, -1);
      QApplication::processEvents();
      EXPECT_EQ(test::box_value(box), value) << "row " << i + 1;
    }
  }
  EXPECT_EQ(panel->built_rows().size(), 25u);  // the page scrolled to its end
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_FALSE(window.is_dirty());
  EXPECT_EQ(window.rules_tab()->collect()["BUY_CALL"]["rules"], before);

  // Nor does any other box of the window move under the wheel.
  EXPECT_EQ(test::boxes_the_wheel_changes(&window), QStringList());
  EXPECT_FALSE(window.is_dirty());
}

}  // namespace
}  // namespace kestrelvane
