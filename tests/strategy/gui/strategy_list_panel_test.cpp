// The strategy list over a real store: rows, refresh, search, New, Copy,
// Activate and Delete with their questions and refusals.
#include "strategy/gui/strategy_list_panel.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "db/connector.h"
#include "editor_store_fixture.h"

namespace kestrelvane {
namespace {

using ListPanel = test::EditorStoreTest;

// Walks the rows in list order and returns the slug each one keeps under Qt::UserRole. Rows hidden
// by the search still count in list()->count(), so a test of the search must pass visible_only to
// leave them out.
std::vector<std::string> slugs(StrategyListPanel& panel, bool visible_only = false) {
  std::vector<std::string> out;
  for (int i = 0; i < panel.list()->count(); ++i) {
    auto* item = panel.list()->item(i);
    if (visible_only && item->isHidden()) continue;
    out.push_back(item->data(Qt::UserRole).toString().toStdString());
  }
  return out;
}

// Finds a row by its slug, so callers do not depend on the sort order. The widget belongs to the
// list. The result is nullptr when no row has the slug, so a caller that is not sure of the row
// has to check before using findChild.
QWidget* row_widget(StrategyListPanel& panel, const std::string& slug) {
  for (int i = 0; i < panel.list()->count(); ++i)
    if (panel.list()->item(i)->data(Qt::UserRole).toString().toStdString() == slug)
      return panel.list()->itemWidget(panel.list()->item(i));
  return nullptr;
}

std::string current(StrategyListPanel& panel) {
  return panel.current_slug() ? panel.current_slug()->toStdString() : std::string("<none>");
}

TEST_F(ListPanel, AnEmptyStoreGivesNoRowAndInertActions) {
  // The fixture's store starts with default-strategy, and the panel refuses to delete the last
  // strategy, so plain SQL empties the table before the panel is built.
  get_db()->execute("DELETE FROM strategies");
  StrategyListPanel panel;
  QSignalSpy selected(&panel, &StrategyListPanel::strategy_selected);
  QSignalSpy activated(&panel, &StrategyListPanel::strategy_activated);
  EXPECT_EQ(panel.list()->count(), 0);
  EXPECT_EQ(panel.list()->currentItem(), nullptr);
  EXPECT_FALSE(panel.current_slug());
  panel.copy_button()->click();
  panel.activate_button()->click();
  panel.delete_button()->click();
  panel.refresh();
  // No answer was scripted for these clicks: with no current strategy each button has to return
  // before it asks or warns.
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_TRUE(prompter->shown.empty());
  // Neither count can be negative, so a sum of 0 means that both signals stayed silent.
  EXPECT_EQ(selected.count() + activated.count(), 0);
}

TEST_F(ListPanel, RowsMarkTheActiveStrategyAndCutLongSlugs) {
  const auto long_slug = add("A strategy with a very long nm");  // 30 characters
  ASSERT_EQ(long_slug.size(), 30u);
  StrategyListPanel panel;
  EXPECT_EQ(panel.width(), 270);
  auto* row = row_widget(panel, long_slug);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->height(), StrategyListPanel::_ROW_H);
  // The label holds exactly the first 22 of the 30 characters, with no ellipsis added. The full
  // name stays readable in the tooltip of the name label.
  EXPECT_EQ(row->findChild<QLabel*>("rowSlug")->text().toStdString(), long_slug.substr(0, 22));
  EXPECT_EQ(row->findChild<QLabel*>("rowName")->toolTip(), "A strategy with a very long nm");
  // An inactive row has no badge or mark at all, not a hidden one, so findChild returns nullptr.
  // Later tests rely on this to tell which row is active.
  EXPECT_EQ(row->findChild<QLabel*>("activeBadge"), nullptr);
  EXPECT_EQ(row->findChild<QLabel*>("activeMark"), nullptr);
  auto* active = row_widget(panel, "default-strategy");
  EXPECT_EQ(active->findChild<QLabel*>("activeBadge")->text(), "ACTIVE");
  EXPECT_EQ(active->findChild<QLabel*>("activeMark")->text(), "⚡");
  EXPECT_EQ(panel.new_button()->toolTip(), "Create a new strategy");
  EXPECT_EQ(panel.copy_button()->toolTip(), "Duplicate selected strategy");
}

TEST_F(ListPanel, RefreshKeepsTheCurrentRowOrAnnouncesTheFirst) {
  const auto b = add("Beta");
  const auto c = add("Gamma");
  StrategyListPanel panel;
  // The spy is attached after construction, so the initial choice of the first row is not in its
  // count and the next selection is number 1.
  QSignalSpy selected(&panel, &StrategyListPanel::strategy_selected);
  EXPECT_EQ(slugs(panel), (std::vector<std::string>{b, "default-strategy", c}));  // by name
  EXPECT_EQ(current(panel), b);  // the first row, before anyone listened
  panel.list()->setCurrentRow(2);
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(current(panel), c);

  panel.refresh();
  // Gamma still exists, so the refresh keeps row 2 and stays quiet; listeners would otherwise
  // reload a strategy they already show.
  EXPECT_EQ(selected.count(), 1);
  EXPECT_EQ(panel.list()->currentRow(), 2);

  // The current strategy is removed through the store and not through the panel's button. The
  // refresh then finds no row for it, falls back to row 0 and announces that once, which takes the
  // count from 1 to 2.
  ASSERT_TRUE(store().delete_(c).first);
  panel.refresh();
  ASSERT_EQ(selected.count(), 2);
  EXPECT_EQ(selected[1][0].toString().toStdString(), b);
  EXPECT_EQ(current(panel), b);
  EXPECT_EQ(panel.list()->currentRow(), 0);
}

TEST_F(ListPanel, SearchMatchesSlugsOnlyAndSurvivesARefresh) {
  const auto fast = add("EMA Fast");
  const auto slow = add("Slow ema");
  const auto trend = add("Trend");
  // Changes the name to "EMA Cross" while the slug stays "trend". A search that also looked at
  // names would show this row for "EMA" and fail the first case.
  ASSERT_TRUE(store().update_meta(trend, std::string("EMA Cross"), std::nullopt));
  StrategyListPanel panel;
  struct Case {
    QString text;
    std::vector<std::string> visible;
  };
  // Case is ignored: "EMA" finds ema-fast and slow-ema. "ema-" finds ema-fast alone, because
  // slow-ema ends right after "ema". The empty text comes after "zzz", which hid everything, and
  // so also checks that hidden rows come back.
  const std::vector<Case> cases = {
      {"EMA", {fast, slow}},
      {"ema-", {fast}},
      {"zzz", {}},
      {"", {"default-strategy", fast, trend, slow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    panel.search_edit()->setText(c.text);
    auto shown = slugs(panel, true);
    // Both sides are sorted because the rows stand in name order, while the cases list slugs in no
    // fixed order; the comparison is about which rows show.
    std::sort(shown.begin(), shown.end());
    auto want = c.visible;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want);
  }
  // The text stays in the search box during the refresh, and the refreshed rows have to be
  // filtered by it again without a new edit.
  panel.search_edit()->setText("ema");
  panel.refresh();
  auto shown = slugs(panel, true);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{fast, slow}));
}

TEST_F(ListPanel, NewAndCopyProposeNamesAndIgnoreBlanks) {
  const auto alpha = add("Alpha");
  StrategyListPanel panel;
  panel.list()->setCurrentRow(0);
  ASSERT_EQ(current(panel), alpha);
  QSignalSpy selected(&panel, &StrategyListPanel::strategy_selected);
  const auto count = store().count();

  // Cancel and blank names change nothing.
  prompter->inputs = {std::nullopt, QString("   "), std::nullopt, QString("  ")};
  // The four scripted inputs are used up in order: New gets a cancel and then blanks, and Copy
  // gets the same.
  panel.new_button()->click();
  panel.new_button()->click();
  panel.copy_button()->click();
  panel.copy_button()->click();
  EXPECT_EQ(store().count(), count);
  EXPECT_EQ(selected.count(), 0);
  // Each click did reach its prompt, so the unchanged count comes from the rejected input and not
  // from buttons that did nothing.
  EXPECT_EQ(prompter->asked, (std::vector<QString>{"New Strategy", "New Strategy", "Duplicate Strategy",
                                                   "Duplicate Strategy"}));
  EXPECT_EQ(prompter->proposed, (std::vector<QString>{"My Strategy", "My Strategy", "Alpha (copy)", "Alpha (copy)"}));

  // The blanks around the name are trimmed before it is stored: " Beta " gives the name "Beta" and
  // the slug "beta".
  prompter->inputs = {QString(" Beta ")};
  panel.new_button()->click();
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected[0][0].toString(), "beta");
  EXPECT_EQ(stored("beta")["name"], "Beta");
  EXPECT_EQ(panel.list()->currentItem()->data(Qt::UserRole).toString(), "beta");

  prompter->inputs = {QString("Beta twin")};
  // Copy works on the current row, which is now the Beta just created, so the proposal is "Beta
  // (copy)" and no longer "Alpha (copy)".
  panel.copy_button()->click();
  ASSERT_EQ(selected.count(), 2);
  EXPECT_EQ(current(panel), "beta-twin");
  EXPECT_EQ(prompter->proposed.back(), "Beta (copy)");

  // A source gone from the store: its slug stands for the name, and the
  // store's refusal is shown.
  ASSERT_TRUE(store().delete_("beta-twin").first);
  prompter->inputs = {QString("Orphan")};
  // The name is asked for before the store looks for the source, so the prompt still appears and
  // the refusal follows it.
  panel.copy_button()->click();
  EXPECT_EQ(prompter->proposed.back(), "beta-twin (copy)");
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Duplicate Strategy");
  EXPECT_EQ(prompter->shown[0].text, "Source strategy 'beta-twin' not found");
  EXPECT_EQ(selected.count(), 2);
}

TEST_F(ListPanel, DeleteAsksRefusesTheLastAndFollowsTheActiveStrategy) {
  StrategyListPanel panel;
  // A yes is ready, so if the row survives it is the refusal that kept it, not a declined
  // question.
  prompter->answers = {true};
  panel.delete_button()->click();
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Cannot Delete");
  EXPECT_EQ(prompter->shown[0].text, "Cannot delete the last strategy");
  EXPECT_EQ(slugs(panel), std::vector<std::string>{"default-strategy"});

  const auto b = add("Beta");
  const auto c = add("Gamma");
  panel.refresh();
  // In name order the rows are Beta, Default Strategy and Gamma, so row 1 is the active strategy.
  panel.list()->setCurrentRow(1);
  ASSERT_EQ(current(panel), "default-strategy");
  QSignalSpy selected(&panel, &StrategyListPanel::strategy_selected);
  QSignalSpy activated(&panel, &StrategyListPanel::strategy_activated);
  prompter->answers = {false};
  panel.delete_button()->click();
  EXPECT_EQ(store().count(), 3);
  EXPECT_EQ(prompter->asked.back(), "Delete Strategy");

  prompter->answers = {true};
  panel.delete_button()->click();
  EXPECT_EQ(store().count(), 2);
  EXPECT_EQ(store().get_active_slug(), b);  // the first other by name
  EXPECT_EQ(current(panel), b);
  EXPECT_EQ(panel.list()->currentItem()->data(Qt::UserRole).toString().toStdString(), b);
  // One delete removes a row, moves the selection and activates a successor, yet listeners hear
  // each signal exactly once.
  ASSERT_EQ(selected.count(), 1);
  ASSERT_EQ(activated.count(), 1);
  EXPECT_EQ(activated[0][0].toString().toStdString(), b);
  EXPECT_NE(row_widget(panel, b)->findChild<QLabel*>("activeBadge"), nullptr);

  // Deleting one that is not active announces no activation.
  panel.list()->setCurrentRow(1);
  // Beta and Gamma are left, so row 1 is Gamma. Selecting it adds to the selected spy, which is
  // why only the activated count is compared from here on.
  ASSERT_EQ(current(panel), c);
  prompter->answers = {true};
  panel.delete_button()->click();
  EXPECT_EQ(activated.count(), 1);
  EXPECT_EQ(current(panel), b);
}

TEST_F(ListPanel, ActivationByButtonOrDoubleClickAlsoForTheActiveRow) {
  const auto b = add("Beta");
  StrategyListPanel panel;
  QSignalSpy activated(&panel, &StrategyListPanel::strategy_activated);
  // Beta is current because it sorts first, while default-strategy is still the active one: the
  // selected and the active strategy are separate things.
  ASSERT_EQ(current(panel), b);
  panel.activate_button()->click();
  EXPECT_EQ(store().get_active_slug(), b);
  EXPECT_NE(row_widget(panel, b)->findChild<QLabel*>("activeMark"), nullptr);
  EXPECT_EQ(row_widget(panel, "default-strategy")->findChild<QLabel*>("activeMark"), nullptr);
  // Emits the list's own signal in place of mouse events. Item 0 is Beta, which is already active,
  // so the count of 2 shows that activating the active row is announced again.
  emit panel.list()->itemDoubleClicked(panel.list()->item(0));
  ASSERT_EQ(activated.count(), 2);
  EXPECT_EQ(activated[1][0].toString().toStdString(), b);
  EXPECT_TRUE(prompter->asked.empty());

  // A refused activation warns and announces nothing.
  ASSERT_TRUE(store().delete_(b).first);
  // Beta is gone from the store but still the panel's current slug, so the click reaches the store
  // and gets its refusal.
  panel.activate_button()->click();
  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Cannot Activate");
  EXPECT_EQ(prompter->shown[0].text, "The strategy could not be activated.\nStrategy 'beta' no longer exists.");
  EXPECT_EQ(activated.count(), 2);
}

}  // namespace
}  // namespace kestrelvane
