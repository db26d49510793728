// Rule rows follow a theme switch: their cards and fields take the new
// theme's colours, whether the row was on screen at the switch or shown after.
#include <gtest/gtest.h>
#include <QFrame>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "strategy/gui/rule_row_widget.h"
#include "support/gui/drawn_colours.h"
#include "support/gui/settings_sandbox.h"

namespace kestrelvane::rule_row_theme_test {
namespace {

using RuleRowTheme = test::ThemedTest;

// Builds a rule row under one theme, switches to another and samples the colours actually drawn on
// its cards, comparing them with the palette in force. The expected colour is looked up at each
// call, so the same expression means the old theme before the switch and the new one after it.
// Passing it through QColor puts both sides in the same notation.
QString token(const char* name) { return QColor(to_qstring((*theme_manager().palette())[name])).name(); }

TEST_F(RuleRowTheme, ARowTakesTheThemeSwitchedTo) {
  struct Case {
    const char* built_in;
    const char* switched_to;
    bool shown_at_switch;
  };
  // The hidden case covers a row that is not on screen when the switch happens and must have the
  // new colours once shown.
  const Case cases[] = {
      {"dark", "light", true},
      {"light", "dark", true},
      {"light", "dark", false},
  };
  const Json rule = Json::parse(R"({"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}},
                                    "op": "<", "rhs": {"type": "scalar", "value": 30}, "weight": 1.0})");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.built_in) + " -> " + c.switched_to + (c.shown_at_switch ? "" : ", hidden"));
    // Set before the row is built, so that its first colours come from the old theme.
    theme_manager().set_theme(c.built_in);
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* row = new RuleRowWidget(rule, 0, &host);
    layout->addWidget(row);
    host.resize(1100, 140);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    auto* card = row->findChild<QFrame*>("lhsCard");
    ASSERT_NE(card, nullptr);
    // Confirms the starting colour, so the later match shows a change and not a card that had the
    // new colour all along.
    ASSERT_EQ(test::drawn_colours(&host, card, 4).fill.name(), token("BG_INPUT"));

    if (!c.shown_at_switch) host.hide();
    theme_manager().set_theme(c.switched_to);
    // Brings back the hidden host; for one still visible it changes nothing.
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    EXPECT_EQ(test::drawn_colours(&host, card, 4).fill.name(), token("BG_INPUT"));
    for (const char* name : {"rhsCard", "opCard", "weightCard"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(test::drawn_colours(&host, row->findChild<QFrame*>(name), 4).fill.name(), token("BG_INPUT"));
    }
  }
}

}  // namespace
}  // namespace kestrelvane::rule_row_theme_test
