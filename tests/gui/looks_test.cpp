// What a window shows must not say more or less than is true: a hint that
// reads as a filled value, a tab no arrow reaches, a title cut short.
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "gui/qt_convert.h"
#include "gui/text_fit.h"
#include "gui/theme_manager.h"
#include "support/gui/settings_sandbox.h"

using namespace kestrelvane;

namespace {

using LooksTest = test::ThemedTest;

QColor token(const char* name) { return QColor(to_qstring((*theme_manager().palette())[name])); }

TEST_F(LooksTest, PlaceholderIsDimmerThanTypedTextInBothThemes) {
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    theme_manager().set_theme(theme);
    theme_manager().apply_startup_theme();
    // A sheet of its own with a `color`, as the settings dialogs give their fields.
    QLineEdit field;
    field.setStyleSheet(QString("QLineEdit { color: %1; }").arg(token("TEXT_MAIN").name()));
    field.setPlaceholderText("e.g. XY12345-100");
    field.show();
    QApplication::processEvents();
    const QColor hint = field.palette().color(QPalette::Active, QPalette::PlaceholderText);
    EXPECT_EQ(hint, token("TEXT_DIM"));
    EXPECT_NE(hint, field.palette().color(QPalette::Active, QPalette::Text));
  }
  // A theme change repaints the hint in the new theme's colour.
  theme_manager().set_theme("dark");
  theme_manager().apply_startup_theme();
  QLineEdit field;
  field.setPlaceholderText("hint");
  field.show();
  QApplication::processEvents();
  theme_manager().set_theme("light");
  theme_manager().apply_startup_theme();
  QApplication::processEvents();
  EXPECT_EQ(field.palette().color(QPalette::Active, QPalette::PlaceholderText), token("TEXT_DIM"));
}

// A bar too narrow for its tabs shows two scroll buttons that draw arrows.
TEST_F(LooksTest, CrowdedTabBarDrawsItsScrollArrows) {
  for (const char* name : {":/theme/arrow-left-on.png", ":/theme/arrow-left-off.png", ":/theme/arrow-right-on.png",
                           ":/theme/arrow-right-off.png"}) {
    EXPECT_FALSE(QPixmap(name).isNull()) << name;
  }
  theme_manager().apply_startup_theme();
  QTabBar bar;
  for (const char* text : {"POSITION", "MARKET", "MTF", "PERFORMANCE", "ADVANCED", "DEBUG"}) bar.addTab(text);
  bar.setUsesScrollButtons(true);
  bar.resize(260, bar.sizeHint().height());
  bar.show();
  QApplication::processEvents();
  int shown = 0;
  for (QToolButton* b : bar.findChildren<QToolButton*>()) {
    if (!b->isVisible()) continue;
    ++shown;
    // The middle of an empty button is all fill; an arrow covers part of it.
    const QImage image = b->grab().toImage();
    const QRgb fill = image.pixel(3, image.height() / 2);
    int ink = 0;
    for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) {
      for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x) ink += image.pixel(x, y) != fill;
    }
    EXPECT_GE(ink, 6) << int(b->arrowType());
  }
  EXPECT_EQ(shown, 2);
}

TEST_F(LooksTest, ColumnsAndButtonsGrowToTheirTexts) {
  theme_manager().apply_startup_theme();
  QTableWidget table(1, 3);
  table.setHorizontalHeaderLabels({"ORDER ID", "DIRECTION", "Reason"});
  table.setItem(0, 0, new QTableWidgetItem("123456789012"));
  table.setItem(0, 1, new QTableWidgetItem("Put"));
  table.setItem(0, 2, new QTableWidgetItem("Call exit: Target profit hit."));
  table.setColumnWidth(0, 20);
  table.setColumnWidth(1, 300);
  table.horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  table.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  widen_columns_to_text(&table);
  const QFontMetrics cell(table.font());
  EXPECT_GE(table.columnWidth(0), cell.horizontalAdvance("123456789012"));
  EXPECT_GE(table.columnWidth(0), table.horizontalHeader()->sectionSizeHint(0));
  EXPECT_EQ(table.columnWidth(1), 300);  // never narrowed
  // The stretching column is never squeezed below its title, and a table that
  // cannot scroll across is as wide as its columns.
  EXPECT_GE(table.horizontalHeader()->minimumSectionSize(), table.horizontalHeader()->sectionSizeHint(2));
  EXPECT_GE(table.minimumWidth(), table.columnWidth(0) + 300 + cell.horizontalAdvance("Call exit: Target profit hit."));

  QPushButton button("🔓 Complete Login With A Long Text");
  EXPECT_EQ(width_for_text(&button, 4000), 4000);
  EXPECT_GE(width_for_text(&button, 10), button.sizeHint().width());
  EXPECT_EQ(width_for_text(nullptr, 10), 10);
}

}  // namespace
