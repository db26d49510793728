// The filled buttons of the re-entry, brokerage and broker login dialogs, as
// drawn: in both themes, at rest and under the mouse, the text reads at 4.5:1
// on the button's own fill. The measure is the rendered pixels (the fill most
// of the button shows, and the pixel of its text that stands out most).
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "broker/brokerage_setting.h"
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/contrast.h"
#include "gui/prompter.h"
#include "gui/re_entry/ReEntrySettingGUI.h"
#include "gui/theme_manager.h"
#include "support/gui/drawn_colours.h"
#include "support/gui/settings_sandbox.h"
#include "support/login_helper_fixture.h"

namespace kestrelvane {
namespace {

class ButtonContrastTest : public test::LoginHelperTest {
 protected:
  void SetUp() override {
    LoginHelperTest::SetUp();
    set_prompter(std::make_shared<ScriptedPrompter>());
  }
  void TearDown() override {
    set_prompter(nullptr);
    LoginHelperTest::TearDown();
  }
  test::SettingsSandbox sandbox;
};

// The text's contrast on the fill of `button` inside `window`, as drawn; the
// fill too, so a hover that drew nothing new is seen.
struct Measured {
  double ratio;
  QColor fill;
};
Measured measure(QWidget* window, QPushButton* button, bool hovered) {
  // The pointer moves over the button, or off it to the window's corner.
  if (hovered) {
    QTest::mouseMove(button, button->rect().center());
  } else {
    QTest::mouseMove(window, QPoint(1, 1));
  }
  QTest::qWait(20);
  // Inside the rounded corners and the edge.
  const auto drawn = test::drawn_colours(window, button, 3);
  return {contrast_ratio(drawn.ink, drawn.fill), drawn.fill};
}

TEST_F(ButtonContrastTest, TheNamedButtonsReadAtFourAndAHalfInBothThemesAtRestAndHovered) {
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_broker_type("fyers");
  setting->set_client_id("ABC-100");
  std::string table;
  for (const char* theme : {"dark", "light"}) {
    theme_manager().set_theme(theme);
    ReEntrySettingGUI reentry(nullptr, nullptr);
    BrokerageSettingDialog brokerage(setting);
    BrokerLoginPopup login(nullptr, setting);
    struct Named {
      const char* name;
      QWidget* window;
      QPushButton* button;
    };
    const std::vector<Named> named = {
        {"Re-entry Save", &reentry, reentry.save_btn},
        {"Brokerage Save Settings", &brokerage, brokerage.save_button},
        {"Broker Login Complete Login", &login, login.login_button},
        {"Broker Login Cancel", &login, login.cancel_button},
    };
    for (const Named& n : named) {
      ASSERT_NE(n.button, nullptr) << n.name;
      n.window->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(n.window));
      const Measured rest = measure(n.window, n.button, false);
      const Measured hover = measure(n.window, n.button, true);
      measure(n.window, n.button, false);
      table += fmt::format("{:6} {:30} rest {:5.2f}  hover {:5.2f}\n", theme, n.name, rest.ratio, hover.ratio);
      SCOPED_TRACE(std::string(theme) + " " + n.name);
      EXPECT_GE(rest.ratio, kReadableContrast);
      EXPECT_GE(hover.ratio, kReadableContrast);
      EXPECT_NE(hover.fill, rest.fill) << "the hovered look was not drawn";
      n.window->hide();
    }
  }
  std::cout << table;
}

}  // namespace
}  // namespace kestrelvane
