// The Info, Indicators and Help tabs, and the theme panel.
#include "strategy/gui/editor_tabs.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <gtest/gtest.h>

#include "gui/gui_logging.h"
#include "gui/theme_manager.h"
#include "strategy/gui/theme_manager_panel.h"
#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::ThemedTest;
using EditorTabs = ThemedTest;

// Short form for the raw JSON texts below; malformed text throws and fails the test.
Json J(const char* text) { return Json::parse(text); }

TEST_F(EditorTabs, InfoStatisticsDescribeTheLoadedRecord) {
  struct Case {
    const char* engine;
    QString total, unique, enabled, average;
  };
  // EMA and "ema" count as one indicator and an empty name as none, so the second row has two. In
  // the third, the disabled group's rules still count: 5.5 / 3 shows as 1.8. In the last, 0 and ""
  // both read as disabled, an unreadable weight counts as 1.0 and "3" as 3, so the average is 5 /
  // 3, shown as 1.7. The indicator in the list of bounds is found as well.
  const std::vector<Case> cases = {
      {R"J({})J", "0", "0", "5 / 5", "0.0"},
      {R"J({"BUY_CALL": {"rules": [
          {"lhs": {"type": "indicator", "indicator": "EMA"}, "rhs": {"type": "indicator", "indicator": "ema"}},
          {"lhs": {"type": "indicator", "indicator": "rsi"}, "rhs": {"type": "indicator", "indicator": ""}}]}})J",
       "2", "2", "5 / 5", "1.0"},
      {R"J({"BUY_PUT": {"enabled": false, "rules": [{"weight": 1.0}, {"weight": 2.0}]},
            "HOLD": {"rules": [{"weight": 2.5}]}})J",
       "3", "0", "4 / 5", "1.8"},
      {R"J({"EXIT_CALL": {"enabled": 0, "rules": [{"weight": "x"}, {"weight": "3"}]}, "EXIT_PUT": {"enabled": ""},
            "BUY_CALL": {"rules": [{"lhs": {"type": "indicator", "indicator": "macd"},
                                    "rhs": [{"type": "indicator", "indicator": "bbands"}, {"type": "scalar", "value": 1}],
                                    "op": "between"}]}})J",
       "3", "2", "3 / 5", "1.7"},
  };
  // One tab serves every row, so each load must replace the figures of the row before it.
  InfoTab tab;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    tab.load(Json{{"name", "S"}, {"engine", J(c.engine)}});
    EXPECT_EQ(tab.total_rules_label()->text(), c.total);
    EXPECT_EQ(tab.unique_indicators_label()->text(), c.unique);
    EXPECT_EQ(tab.enabled_groups_label()->text(), c.enabled);
    EXPECT_EQ(tab.avg_weight_label()->text(), c.average);
  }
  // A group that cannot be read keeps the previous figures and says why.
  test::LogCapture cap;
  tab.load(Json{{"name", "S"}, {"engine", {{"HOLD", 3}}}});
  // This 3 is the total left from the last row of the table, not the value given for the group.
  EXPECT_EQ(tab.total_rules_label()->text(), "3");
  EXPECT_TRUE(cap.contains("[InfoTab._recalculate_stats] "));
}

TEST_F(EditorTabs, InfoLoadAndCollect) {
  InfoTab tab;
  // Attached before the first load, so the count covers everything the tab emits from here on.
  QSignalSpy changed(&tab, &InfoTab::changed);
  EXPECT_EQ(tab.created_label()->text(), "—");
  tab.load(Json::object());  // changes nothing
  EXPECT_EQ(changed.count(), 0);

  tab.load(J(R"J({"name": "  Trend ", "description": " dips \n", "slug": "trend", "created_at": "2026-03-11 09:15:00",
               "updated_at": "14:35:07 11/03/26",
               "engine": {"conflict_resolution": "PRIORITY", "min_confidence": 0.777}})J"));
  EXPECT_GE(changed.count(), 2);
  // The field shows the name as stored; spaces are trimmed only when the values are collected.
  EXPECT_EQ(tab.name_edit()->text(), "  Trend ");
  EXPECT_EQ(tab.conflict_combo()->currentText(), "PRIORITY");
  // The box holds two decimals, so 0.777 becomes 0.78. Collecting reads the box, which means the
  // rounded value is what would be saved.
  EXPECT_EQ(tab.confidence_spin()->text(), "0.78");
  EXPECT_EQ(tab.created_label()->text(), "2026-03-11 09:15:00");
  EXPECT_EQ(tab.updated_label()->text(), "14:35:07 11/03/26");
  EXPECT_EQ(tab.slug_label()->text(), "trend");
  const Json out = tab.collect();
  EXPECT_EQ(out["name"], "Trend");
  EXPECT_EQ(out["description"], "dips");
  EXPECT_EQ(out["conflict_resolution"], "PRIORITY");
  EXPECT_DOUBLE_EQ(out["min_confidence"].get<double>(), 0.78);

  // The next strategy never keeps the previous one's settings or metadata.
  tab.load(J(R"J({"name": "Other", "engine": {"conflict_resolution": "priority", "min_confidence": 7}})J"));
  // The mode is matched by exact case here, so lower-case "priority" gives WAIT rather than
  // leaving the previous strategy's PRIORITY. The confidence of 7 is held to the upper limit of 1.
  EXPECT_EQ(tab.conflict_combo()->currentText(), "WAIT");
  EXPECT_EQ(tab.confidence_spin()->text(), "1.00");
  EXPECT_EQ(tab.description_edit()->toPlainText(), "");
  EXPECT_EQ(tab.created_label()->text(), "—");
  EXPECT_EQ(tab.slug_label()->text(), "—");
}

// Joins the text of every label in a card, so a check need not know which label carries the
// category or the weight.
QString card_text(QWidget* card) {
  QStringList parts;
  for (auto* label : card->findChildren<QLabel*>()) parts << label->text();
  return parts.join("\n");
}

TEST_F(EditorTabs, IndicatorCatalogueAndFilter) {
  IndicatorsTab tab;
  ASSERT_EQ(tab.cards().size(), 94u);
  QStringList headers;
  // The list is compared whole, so a section that is missing, added or moved fails the test.
  for (auto* h : tab.section_headers()) headers << h->text();
  EXPECT_EQ(headers, (QStringList{"📁  MOMENTUM", "📁  TREND", "📁  VOLATILITY", "📁  VOLUME", "📁  STATISTIC",
                                  "📁  OTHERS"}));
  // Gives null for a name without a card. The names used below must therefore exist in the
  // catalogue, or the calls on the result would crash.
  auto card = [&](const QString& name) -> QWidget* {
    for (auto& [n, w] : tab.cards())
      if (n == name) return w;
    return nullptr;
  };
  ASSERT_NE(card("STOCH"), nullptr);
  EXPECT_EQ(card("STOCH")->size(), QSize(220, 190));
  // Four parameters are listed and the remaining ones only counted, which keeps every card at the
  // same fixed size.
  EXPECT_EQ(card("STOCH")->findChild<QLabel*>("cardParams")->text(),
            "• k: 14\n• d: 3\n• smooth_k: 3\n• ma_method: sma\n• … (+1 more)");
  EXPECT_EQ(card("MACD")->findChild<QLabel*>("cardOutputs")->text(), "↳ [MACD]  [SIGNAL]  [HIST]");
  EXPECT_EQ(card("OBV")->findChild<QLabel*>("cardParams")->text(), "• No parameters");
  // A single-output indicator has no outputs label at all, rather than an empty one.
  EXPECT_EQ(card("OBV")->findChild<QLabel*>("cardOutputs"), nullptr);
  EXPECT_TRUE(card_text(card("RSI")).contains("📌 Momentum"));
  EXPECT_TRUE(card_text(card("RSI")).contains("⚖ suggested weight: 1.5"));
  // Within a category, by name.
  QStringList momentum;
  // Collects the names in the order the tab holds the cards; comparing with a sorted copy checks
  // the order without listing the names.
  for (auto& [n, w] : tab.cards())
    if (card_text(w).contains("📌 Momentum")) momentum << n;
  QStringList sorted = momentum;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(momentum, sorted);

  tab.filter_edit()->setText("ma");
  QStringList shown;
  // Asks isHidden because the tab is never shown in this test: isVisible would be false for every
  // card, filtered or not.
  for (auto& [n, w] : tab.cards())
    if (!w->isHidden()) shown << n;
  for (const char* n : {"EMA", "SMA", "KAMA"}) EXPECT_TRUE(shown.contains(n)) << n;
  // The lower-case filter matches upper-case names anywhere in the name. Checking every card shown
  // catches one that wrongly stays, which the three names above would not.
  for (const auto& n : shown) EXPECT_TRUE(n.contains("MA")) << n.toStdString();
  EXPECT_FALSE(shown.contains("RSI"));
  // The section headers stay in place while a filter is set.
  for (auto* h : tab.section_headers()) EXPECT_FALSE(h->isHidden());
  // Clearing the text must bring every card back, not just those of the last match.
  tab.filter_edit()->setText("");
  for (auto& [n, w] : tab.cards()) EXPECT_FALSE(w->isHidden());
}

TEST_F(EditorTabs, HelpTitles) {
  HelpTab tab;
  // Compares the complete list, so both the wording of the titles and their order are fixed here.
  EXPECT_EQ(tab.titles(), (QStringList{"📘 How Rules Work", "⚖  Rule Weights & Confidence", "⏱  Bar Shifts",
                                       "⚡  Conflict Resolution", "📋  Multi-Output Indicators", "🔗 Example Rule"}));
}

TEST_F(EditorTabs, ThemePanelAsksTheThemeManagerAndStoresTheChoice) {
  ThemeManagerPanel panel;
  EXPECT_EQ(panel.objectName(), "themePanel");
  EXPECT_EQ(panel.width(), 300);
  EXPECT_TRUE(panel.windowFlags() & Qt::Popup);
  // The clicks below rely on this starting state: dark and normal are already chosen.
  EXPECT_TRUE(panel.scheme_button("dark")->isChecked());
  EXPECT_TRUE(panel.density_button("normal")->isChecked());
  EXPECT_EQ(panel.confidence_label()->text(), "0.60");

  // One spy on the panel and one on the application's theme manager, to tell a click reported by
  // the panel from a change that really took place.
  QSignalSpy panel_theme(&panel, &ThemeManagerPanel::theme_changed);
  QSignalSpy manager_theme(&theme_manager(), &ThemeManager::theme_changed);
  panel.scheme_button("dark")->click();
  EXPECT_EQ(manager_theme.count(), 0);  // nothing changed in the application
  ASSERT_EQ(panel_theme.count(), 1);
  EXPECT_EQ(panel_theme[0][0].toString(), "dark");
  // Clicking the chosen scheme again must not switch its button off, or no scheme would appear
  // selected.
  EXPECT_TRUE(panel.scheme_button("dark")->isChecked());

  QSignalSpy panel_density(&panel, &ThemeManagerPanel::density_changed);
  panel.scheme_button("light")->click();
  panel.density_button("compact")->click();
  // The click takes effect in the application at once, before anything is saved. The button checks
  // after it make sure that only one scheme and one density are marked.
  EXPECT_EQ(theme_manager().current_theme(), "light");
  EXPECT_EQ(theme_manager().current_density(), "compact");
  EXPECT_TRUE(panel.scheme_button("light")->isChecked());
  EXPECT_FALSE(panel.scheme_button("dark")->isChecked());
  EXPECT_TRUE(panel.density_button("compact")->isChecked());
  EXPECT_FALSE(panel.density_button("normal")->isChecked());
  ASSERT_EQ(panel_density.count(), 1);
  EXPECT_EQ(panel_density[0][0].toString(), "compact");
  EXPECT_FALSE(QSettings("Marrowfield", "Kestrelvane").contains("theme"));  // only for this run so far

  // Only this button makes the choice lasting. Scheme and density are written together and read
  // back through a separate settings object, not from the panel.
  panel.save_button()->click();
  QSettings stored("Marrowfield", "Kestrelvane");
  EXPECT_EQ(stored.value("theme").toString(), "light");
  EXPECT_EQ(stored.value("density").toString(), "compact");

  // The slider counts in whole hundredths, so 75 stands for 0.75 both in the label and in the
  // value handed out.
  panel.confidence_slider()->setValue(75);
  EXPECT_EQ(panel.confidence_label()->text(), "0.75");
  EXPECT_DOUBLE_EQ(panel.get_confidence(), 0.75);
}

}  // namespace
}  // namespace kestrelvane
