// The editor's theme pop-up follows the theme it changes: choosing Light
// while it is open turns it light at once, every text reading on its ground.
#include "strategy/gui/theme_manager_panel.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/contrast.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "support/gui/drawn_colours.h"
#include "support/gui/settings_sandbox.h"

namespace kestrelvane {
namespace {

using ThemePanel = test::ThemedTest;

QColor token(const char* name) { return QColor(to_qstring((*theme_manager().palette())[name])); }

// Every label and choice of the panel as drawn: its text reads on its ground.
void expect_readable(ThemeManagerPanel& panel, const char* theme) {
  for (QLabel* label : panel.findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    SCOPED_TRACE(fmt::format("{}: {}", theme, label->text().toStdString()));
    const auto [fill, ink] = test::drawn_colours(&panel, label);
    EXPECT_GE(contrast_ratio(ink, fill), kReadableContrast);
  }
  for (QPushButton* button : panel.findChildren<QPushButton*>()) {
    if (!button->isCheckable()) continue;  // the filled Save button has its own looks
    SCOPED_TRACE(fmt::format("{}: {}", theme, button->text().toStdString()));
    const auto [fill, ink] = test::drawn_colours(&panel, button, 3);
    EXPECT_GE(contrast_ratio(ink, fill), kReadableContrast);
  }
}

TEST_F(ThemePanel, ChoosingAThemeTurnsTheOpenPanelIntoItAndEveryTextReads) {
  ThemeManagerPanel panel;
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  const auto ground = [&] { return test::drawn_colours(&panel, &panel, 4).fill.name(); };
  EXPECT_EQ(ground(), token("BG_PANEL").name());
  expect_readable(panel, "dark");

  panel.scheme_button("light")->click();
  ASSERT_EQ(theme_manager().current_theme(), "light");
  EXPECT_EQ(ground(), token("BG_PANEL").name());
  EXPECT_TRUE(panel.scheme_button("light")->isChecked());
  EXPECT_FALSE(panel.scheme_button("dark")->isChecked());
  expect_readable(panel, "light");

  // A change made elsewhere (the main window's menu) reaches it too.
  theme_manager().set_theme("dark");
  EXPECT_EQ(ground(), token("BG_PANEL").name());
  EXPECT_TRUE(panel.scheme_button("dark")->isChecked());
  expect_readable(panel, "dark again");
}

}  // namespace
}  // namespace kestrelvane
