// The wheel over a page of value boxes: the page scrolls and no value moves
// until the user gives a box the focus.
#include "gui/wheel_guard.h"

#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/gui/wheel.h"

namespace kestrelvane {
namespace {

// A scroll area taller inside than its view, one of each kind of box per row,
// as the rule list and the settings pages hold them.
struct Page {
  Page() {
    area = std::make_unique<QScrollArea>();
    auto* content = new QWidget();
    column = new QVBoxLayout(content);
    for (int i = 0; i < 6; ++i) add_row();
    area->setWidget(content);
    area->setWidgetResizable(true);
    area->resize(320, 240);
  }
  // One row: a drop-down, a whole and a decimal number box and a slider.
  QWidget* add_row() {
    auto* row = new QWidget();
    auto* line = new QVBoxLayout(row);
    auto* combo = new QComboBox(row);
    combo->addItems({"RSI", "RVI", "ZSCORE", "EMA"});
    combo->setCurrentIndex(1);
    auto* spin = new QSpinBox(row);
    spin->setRange(0, 100);
    spin->setValue(40);
    auto* decimal = new QDoubleSpinBox(row);
    decimal->setRange(0.0, 10.0);
    decimal->setValue(2.0);
    auto* slider = new QSlider(Qt::Horizontal, row);
    slider->setRange(0, 100);
    slider->setValue(60);
    for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, decimal, slider}) line->addWidget(w);
    column->addWidget(row);
    return row;
  }
  void show() {
    area->show();
    QApplication::setActiveWindow(area.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(area.get()));
  }
  QScrollBar* bar() const { return area->verticalScrollBar(); }

  std::unique_ptr<QScrollArea> area;
  QVBoxLayout* column = nullptr;
};

TEST(WheelGuard, UnfocusedBoxesKeepTheirValuesAndThePageScrolls) {
  Page page;
  guard_wheel(page.area.get());
  page.show();
  // A row added to the shown page is guarded as well.
  page.add_row();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QApplication::processEvents();

  const QList<QWidget*> boxes = test::value_boxes(page.area.get());
  ASSERT_EQ(boxes.size(), 7 * 4);
  // The window gave its first box the focus as it opened; the user chose none.
  ASSERT_TRUE(boxes.front()->hasFocus());
  for (QWidget* box : boxes) {
    SCOPED_TRACE(box->metaObject()->className());
    const bool had_focus = box->hasFocus();
    const QString before = test::box_value(box);
    page.bar()->setValue(0);
    test::turn_wheel(box, -2);
    EXPECT_EQ(test::box_value(box), before);
    EXPECT_EQ(box->hasFocus(), had_focus);
    EXPECT_GT(page.bar()->value(), 0);  // the notches scrolled the page
    page.bar()->setValue(page.bar()->maximum());
    test::turn_wheel(box, 2);
    EXPECT_EQ(test::box_value(box), before);
    EXPECT_LT(page.bar()->value(), page.bar()->maximum());
  }
  EXPECT_TRUE(test::boxes_the_wheel_changes(page.area.get()).isEmpty());
}

TEST(WheelGuard, ABoxTheUserChoseTakesTheWheel) {
  Page page;
  guard_wheel(page.area.get());
  page.show();
  auto* spin = page.area->widget()->findChild<QSpinBox*>();
  auto* decimal = page.area->widget()->findChild<QDoubleSpinBox*>();

  // Chosen by a click.
  QTest::mouseClick(spin->findChild<QLineEdit*>(), Qt::LeftButton);
  ASSERT_TRUE(spin->hasFocus());
  test::turn_wheel(spin, -2);
  EXPECT_EQ(spin->value(), 38);
  EXPECT_EQ(page.bar()->value(), 0);

  // Chosen from the keyboard; the box left behind is guarded again.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(decimal->hasFocus());
  test::turn_wheel(decimal, 1);
  EXPECT_DOUBLE_EQ(decimal->value(), 3.0);
  test::turn_wheel(spin, -1);
  EXPECT_EQ(spin->value(), 38);

  // The box a window focused as it opened, once the user works it.
  auto* first = page.area->widget()->findChild<QComboBox*>();
  first->setFocus(Qt::ActiveWindowFocusReason);
  ASSERT_TRUE(first->hasFocus());
  test::turn_wheel(first, -1);
  EXPECT_EQ(first->currentText(), "RVI");
  QTest::keyClick(first, Qt::Key_Down);
  test::turn_wheel(first, -1);
  EXPECT_EQ(first->currentText(), "EMA");
}

// Without the guard Qt lets the wheel focus and change any box: the same
// events that the guarded page passes on do reach the boxes.
TEST(WheelGuard, AnUnguardedPageLeavesQtsBehaviour) {
  Page page;
  page.show();
  auto* combo = page.area->widget()->findChildren<QComboBox*>().at(2);
  test::turn_wheel(combo, -1);
  EXPECT_TRUE(combo->hasFocus());  // the wheel gave it the focus
  EXPECT_EQ(test::boxes_the_wheel_changes(page.area.get()).size(), 6 * 4);
}

}  // namespace
}  // namespace kestrelvane
