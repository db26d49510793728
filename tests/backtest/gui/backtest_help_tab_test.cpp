/*
 * Checks the help tab as a reader uses it: through its navigation tree, search box, buttons and
 * page texts. The expected tree stands once in kTree, and tests take from it both the titles shown
 * and the names of the pages, because a page is looked up by its full title, emoji included. Tests
 * move with click or show_page and then ask which page is current. Message boxes go to a scripted
 * prompter and web addresses to a recording opener, so no test needs a person or a browser. The
 * fixture's key-value store holds the support address.
 */
#include "gui/gui_logging.h"
#include "backtest/gui/backtest_help_tab.h"

#include <algorithm>

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "db/kv_crud.h"
#include "gui/main_window/about_info.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// A top-level item of the navigation tree. A section without entries is itself a topic and has a
// page under its own title.
struct Section {
  const char* title;
  std::vector<const char*> entries;
};

// The topic tree, code point by code point.
const std::vector<Section> kTree = {
      {"\U0001F3E0 Welcome & Overview", {"\U0001F4CB What is Backtesting?", "\U0001F680 Quick Start Guide", "\u2699\uFE0F First-Time Setup", "\U0001F4CA Understanding the Interface"}},
      {"\u2699\uFE0F Configuration Guide", {"\U0001F4CB Strategy Tab", "\u23F1 Timeframes Tab", "\U0001F4CA Instrument Tab", "\U0001F6E1 Risk Tab", "\U0001F4B0 Costs Tab", "\u2699 Execution Tab", "\U0001F3AF Complete Walkthrough"}},
      {"\U0001F9E0 Backtest Concepts", {"\U0001F4C8 Spot Data & Resampling", "\U0001F4CA Option Pricing", "\u2697\uFE0F Synthetic vs Real Data", "\U0001F3AF Entry & Exit Logic", "\u2696\uFE0F Position Management", "\u23F1\uFE0F Multi-Timeframe Analysis", "\U0001F4C9 Equity Curves"}},
      {"\U0001F4CA Results Interpretation", {"\U0001F4C8 Overview Tab", "\U0001F4CB Trade Log Tab", "\U0001F52C Strategy Analysis Tab", "\U0001F4C9 Equity Curve Tab", "\U0001F50D Candle Debug Tab", "\U0001F4CA Understanding Metrics", "\U0001F4C8 Reading Equity Curves"}},
      {"\U0001F4B0 Option Pricing", {"\U0001F4C8 Black-Scholes Model", "\U0001F32A\uFE0F Volatility Sources", "\U0001F4CA VIX vs Historical Volatility", "\U0001F4C5 Expiry Calculation", "\u2697\uFE0F Synthetic Price Generation", "\u2705 Real Data Priority"}},
      {"\U0001F6E1\uFE0F Risk Management", {"\U0001F3AF Take Profit (TP)", "\U0001F6D1 Stop Loss (SL)", "\U0001F3C3 Trailing Stop Loss", "\U0001F4C9 Index-Based Stop Loss", "\u23F1\uFE0F Max Hold Bars", "\U0001F4CA Risk-Reward Ratios", "\u23F8\uFE0F Sideway Zone Skip"}},
      {"\U0001F4B0 Costs & Execution", {"\U0001F4C9 Slippage", "\U0001F4B8 Brokerage", "\U0001F4CA Position Sizing", "\U0001F4B5 Capital Management", "\u26A1 Execution Intervals"}},
      {"\U0001F52C Advanced Features", {"\U0001F4CA Multi-Timeframe Analysis", "\U0001F50D Candle Debugger", "\U0001F4E4 Export Results", "\U0001F4E5 Import Configurations", "\U0001F504 Batch Testing"}},
      {"\U0001F527 Troubleshooting", {"\u274C Common Errors", "\U0001F50D Debugging Tips", "\U0001F4CA Log Analysis", "\u26A0\uFE0F Performance Issues", "\u2753 FAQ"}},
      {"\u2728 Best Practices", {"\U0001F3AF Setting Up Backtests", "\U0001F4CA Avoiding Overfitting", "\U0001F4C8 Interpreting Results", "\u2696\uFE0F Risk Management", "\U0001F504 Iterative Improvement", "\u26A0\uFE0F Common Mistakes"}},
      {"\u2328\uFE0F Keyboard Shortcuts", {}},
      {"\U0001F4DA Glossary", {}},
};

// Page names are compared code point by code point, so the UTF-8 literals must not pass through a
// local encoding.
QString u(const char* text) { return QString::fromUtf8(text); }

class BacktestHelpTabTest : public test::InstalledStorageTest {
 protected:
  void SetUp() override {
    // Storage and prompter are in place before the tab is built, so whatever it asks of them meets
    // the test's own.
    InstalledStorageTest::SetUp();
    set_prompter(prompts);
    tab = std::make_unique<BacktestHelpTab>();
    tab->set_url_opener([this](const QUrl& url) {
      opened.push_back(url);
      return true;
    });
    tab->resize(1000, 700);
    tab->show();
  }
  void TearDown() override {
    // The reverse of SetUp: the tab goes first, while the prompter and the storage it may use
    // still exist.
    tab.reset();
    set_prompter(nullptr);
    InstalledStorageTest::TearDown();
  }

  QTreeWidgetItem* item(const QString& text) const {
    // MatchRecursive reaches the entries below the sections. The exact match includes the emoji,
    // which tells the Risk Management entry from the section with the same words.
    const auto found = tab->nav_tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }
  void click(const QString& text) {
    QTreeWidgetItem* target = item(text);
    ASSERT_NE(target, nullptr) << text.toStdString();
    // The rectangle below is in viewport coordinates, so the item is scrolled into view before its
    // centre is taken.
    tab->nav_tree->scrollToItem(target);
    QTest::mouseClick(tab->nav_tree->viewport(), Qt::LeftButton, {},
                      tab->nav_tree->visualItemRect(target).center());
  }
  // The visible tree: section → visible entries.
  std::vector<std::pair<QString, QStringList>> visible() const {
    // A section whose entries are all hidden stays in the result with an empty list, which is how
    // a match on the section title alone shows.
    std::vector<std::pair<QString, QStringList>> out;
    for (int s = 0; s < tab->nav_tree->topLevelItemCount(); ++s) {
      const QTreeWidgetItem* section = tab->nav_tree->topLevelItem(s);
      if (section->isHidden()) continue;
      QStringList entries;
      for (int e = 0; e < section->childCount(); ++e)
        if (!section->child(e)->isHidden()) entries << section->child(e)->text(0);
      out.emplace_back(section->text(0), entries);
    }
    return out;
  }
  QTextEdit* text_of(const QString& page) const {
    // Null both for a name without a page and for a page without a "page_text" editor, such as one
    // built of cards.
    QWidget* widget = tab->page(page);
    return widget ? widget->findChild<QTextEdit*>("page_text") : nullptr;
  }
  // The first line of a page: its heading.
  QString heading_of(const QString& page) const {
    // A text page carries its heading as the first block of the document, a card page in a label;
    // an unknown page gives an empty string.
    if (QTextEdit* text = text_of(page)) return text->document()->firstBlock().text();
    if (QWidget* widget = tab->page(page)) return widget->findChild<QLabel*>("card_page_title")->text();
    return {};
  }

  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  // Declared before the tab and so destroyed after it, since the opener held by the tab writes
  // here.
  std::vector<QUrl> opened;
  std::unique_ptr<BacktestHelpTab> tab;
};

TEST_F(BacktestHelpTabTest, TreeAndPagesInOrder) {
  ASSERT_EQ(tab->nav_tree->topLevelItemCount(), static_cast<int>(kTree.size()));
  // The page list is rebuilt from the tree: welcome first, then the entries in tree order, and a
  // section's own title where it has no entries.
  QStringList expected_pages{"welcome"};
  for (int s = 0; s < static_cast<int>(kTree.size()); ++s) {
    const QTreeWidgetItem* section = tab->nav_tree->topLevelItem(s);
    EXPECT_EQ(section->text(0), u(kTree[s].title));
    EXPECT_TRUE(section->isExpanded()) << kTree[s].title;
    ASSERT_EQ(section->childCount(), static_cast<int>(kTree[s].entries.size())) << kTree[s].title;
    for (int e = 0; e < section->childCount(); ++e) {
      EXPECT_EQ(section->child(e)->text(0), u(kTree[s].entries[e]));
      // Section 7 is Advanced Features; its first two entries lead to pages of other sections.
      if (s != 7 || e > 1) expected_pages << u(kTree[s].entries[e]);  // the two cross-references have none
    }
    if (kTree[s].entries.empty()) expected_pages << u(kTree[s].title);
  }
  QStringList names;
  for (const auto& [name, page] : tab->pages) names << name;
  EXPECT_EQ(names, expected_pages);
  // The tree has 59 entries; less the 2 cross-references, plus welcome and the 2 sections that are
  // pages themselves, that makes 60.
  EXPECT_EQ(names.size(), 60);
  EXPECT_EQ(tab->content_stack->count(), 60);
  EXPECT_EQ(tab->current_page_name(), "welcome");
  // With and without the variation selector are different names.
  EXPECT_NE(tab->page(u("\u23F1\uFE0F Max Hold Bars")), nullptr);
  EXPECT_EQ(tab->page(u("\u23F1 Max Hold Bars")), nullptr);
}

TEST_F(BacktestHelpTabTest, HeadingsCardsAndStyling) {
  // A page's heading may differ from its name in the tree: "FAQ" is headed "Frequently Asked
  // Questions", and "Equity Curves" has the heading of the Equity Curve Tab page.
  const std::pair<const char*, const char*> headings[] = {
      {"\U0001F3AF Complete Walkthrough", "\U0001F3AF Complete Walkthrough: Testing a Strategy"},
      {"\U0001F4C9 Equity Curves", "\U0001F4C9 Equity Curve Tab"},
      {"\u2753 FAQ", "\u2753 Frequently Asked Questions"},
      {"\U0001F3AF Setting Up Backtests", "\U0001F3AF Setting Up Backtests - Best Practices"},
      {"\U0001F4C8 Interpreting Results", "\U0001F4C8 Interpreting Results - Best Practices"},
      {"\u2696\uFE0F Risk Management", "\u2696\uFE0F Risk Management - Best Practices"},
      {"\u26A0\uFE0F Common Mistakes", "\u26A0\uFE0F Common Mistakes to Avoid"},
      {"\U0001F4C8 Spot Data & Resampling", "\U0001F4C8 Spot Data & Resampling"},
      {"\U0001F680 Quick Start Guide", "\U0001F680 Quick Start Guide"},
  };
  for (const auto& [page, heading] : headings) EXPECT_EQ(heading_of(u(page)), u(heading)) << page;
  EXPECT_EQ(text_of(u("\U0001F4C9 Equity Curves"))->toPlainText(),
            text_of(u("\U0001F4C9 Equity Curve Tab"))->toPlainText());

  // Card titles in reading order. findChildren follows the order in which children were added, so
  // cards built in another order fail too.
  const std::pair<const char*, QStringList> cards[] = {
      {"\U0001F680 Quick Start Guide",
       {u("1\uFE0F\u20E3 Select Your Strategy"), u("2\uFE0F\u20E3 Set Date Range"),
        u("3\uFE0F\u20E3 Configure Risk Parameters"), u("4\uFE0F\u20E3 Set Costs"),
        u("5\uFE0F\u20E3 Choose Timeframes"), u("6\uFE0F\u20E3 Configure Execution"),
        u("7\uFE0F\u20E3 Run Backtest"), u("8\uFE0F\u20E3 Analyze Results")}},
      {"\U0001F4CA Understanding the Interface",
       {u("\U0001F4C8 Results Panel (Left/Center)"), u("\u2699\uFE0F Settings Sidebar (Right)"),
        u("\U0001F3AE Bottom Bar")}},
      {"\U0001F3AF Complete Walkthrough",
       {"Step 1: Strategy Selection", "Step 2: Backtest Configuration", "Step 3: Risk Setup", "Step 4: Costs",
        "Step 5: Execution", "Step 6: Run and Analyze", "Step 7: Iterate"}},
  };
  for (const auto& [page, titles] : cards) {
    QStringList shown;
    for (const QLabel* l : tab->page(u(page))->findChildren<QLabel*>("help_card_title")) shown << l->text();
    EXPECT_EQ(shown, titles) << page;
  }

  // The sideway page's first second-level heading is yellow, the others green.
  const QString yellow = to_qstring((*theme_manager().palette())["YELLOW"]);
  const QString green = to_qstring((*theme_manager().palette())["GREEN"]);
  // Walks the document block by block and collects the text colour of its second-level headings as
  // #rrggbb, the form the palette colours are brought to below.
  auto level2_colours = [&](const char* page) {
    QStringList colours;
    for (QTextBlock b = text_of(u(page))->document()->begin(); b.isValid(); b = b.next())
      if (b.blockFormat().headingLevel() == 2) colours << b.charFormat().foreground().color().name();
    return colours;
  };
  const QStringList sideway = level2_colours("\u23F8\uFE0F Sideway Zone Skip");
  // With a single heading, front and back would be the same one and could not have both colours.
  ASSERT_GE(sideway.size(), 2);
  EXPECT_EQ(sideway.front(), QColor(yellow).name());
  EXPECT_EQ(sideway.back(), QColor(green).name());
  const QString curves = text_of(u("\U0001F4C8 Reading Equity Curves"))->toPlainText();
  EXPECT_TRUE(curves.contains(u("\u2705 Good Curve")));
  EXPECT_TRUE(curves.contains(u("\u26A0\uFE0F Warning Signs")));
  for (const char* page : {"\U0001F4CB What is Backtesting?", "\u2699\uFE0F First-Time Setup"})
    EXPECT_EQ(text_of(u(page))->document()->firstBlock().next().text(),
              QString(page).contains("Setup") ? "First-Time Setup Guide" : "What is Backtesting?");
  EXPECT_TRUE(text_of(u("\u2699\uFE0F First-Time Setup"))->toPlainText().contains("Kestrelvane window"));
  EXPECT_TRUE(text_of(u("\u2699\uFE0F First-Time Setup"))->isReadOnly());
}

TEST_F(BacktestHelpTabTest, SearchFiltersTitlesOnly) {
  using Tree = std::vector<std::pair<QString, QStringList>>;
  // Expected trees are written as indexes into kTree: [1].entries[3] is the Risk Tab,
  // [5].entries[5] Risk-Reward Ratios and [9].entries[3] the Risk Management entry of Best
  // Practices.
  const QString config = u(kTree[1].title), risk = u(kTree[5].title), best = u(kTree[9].title),
                pricing = u(kTree[4].title), trouble = u(kTree[8].title);
  // A section appears when its title or one of its entries matches, but a matching title does not
  // bring its entries along: "risk" matches the section Risk Management, which still shows one
  // entry of seven, and "troubleshooting" leaves a section with none. Configuration Guide has no
  // match in its own title and is kept for its Risk Tab. Case does not matter. No title contains
  // "kelly", so the tree is empty.
  const std::pair<const char*, Tree> cases[] = {
      {"risk", {{config, {u(kTree[1].entries[3])}}, {risk, {u(kTree[5].entries[5])}}, {best, {u(kTree[9].entries[3])}}}},
      {"RISK", {{config, {u(kTree[1].entries[3])}}, {risk, {u(kTree[5].entries[5])}}, {best, {u(kTree[9].entries[3])}}}},
      {"vix", {{pricing, {u(kTree[4].entries[2])}}}},
      {"stop loss", {{risk, {u(kTree[5].entries[1]), u(kTree[5].entries[2]), u(kTree[5].entries[3])}}}},
      {"troubleshooting", {{trouble, {}}}},
      {"kelly", {}},
  };
  for (const auto& [typed, tree] : cases) {
    // The text replaces the one before, so entries hidden by the last search must come back where
    // they match now.
    tab->search_box->setText(typed);
    EXPECT_EQ(visible(), tree) << typed;
    EXPECT_EQ(tab->current_page_name(), "welcome");
  }
  tab->search_box->clear();
  const auto all = visible();
  // Clearing the box restores the whole tree, still expanded. The size is asserted first because
  // all is indexed below.
  ASSERT_EQ(all.size(), kTree.size());
  for (std::size_t s = 0; s < kTree.size(); ++s) {
    EXPECT_EQ(all[s].second.size(), kTree[s].entries.size());
    EXPECT_TRUE(tab->nav_tree->topLevelItem(static_cast<int>(s))->isExpanded());
  }
}

TEST_F(BacktestHelpTabTest, ChoosingPages) {
  for (const Section& section : kTree) {
    if (section.entries.empty()) continue;
    // Starts elsewhere, so that reaching welcome is a real change of page.
    tab->show_page(u("\U0001F4DA Glossary"));
    click(u(section.title));
    EXPECT_EQ(tab->current_page_name(), "welcome") << section.title;
  }
  click(u("\u2328\uFE0F Keyboard Shortcuts"));
  EXPECT_EQ(tab->current_page_name(), u("\u2328\uFE0F Keyboard Shortcuts"));
  click(u("\U0001F4C9 Equity Curves"));
  EXPECT_EQ(heading_of(tab->current_page_name()), u("\U0001F4C9 Equity Curve Tab"));
  // This title is no page name: clicking it leads to the page on the same topic in another
  // section, whose name has a different emoji.
  click(u("\U0001F4CA Multi-Timeframe Analysis"));
  EXPECT_EQ(tab->current_page_name(), u("\u23F1\uFE0F Multi-Timeframe Analysis"));
  click(u("\U0001F50D Candle Debugger"));
  EXPECT_EQ(tab->current_page_name(), u("\U0001F50D Candle Debug Tab"));

  // A name that matches no page exactly falls back to the first page containing it: "Tab" first
  // occurs in "Strategy Tab", after welcome and the four entries of the first section. Text found
  // nowhere gives welcome.
  tab->show_page("Tab");
  EXPECT_EQ(tab->current_page_name(), u("\U0001F4CB Strategy Tab"));
  tab->show_page(u("\U0001F4CA Multi-Timeframe Analysis"));  // the lookup alone has no such page
  EXPECT_EQ(tab->current_page_name(), "welcome");
  tab->show_page("no such topic");
  EXPECT_EQ(tab->current_page_name(), "welcome");

  // The labels are not page names. The Configuration button is expected on the Execution Tab page,
  // although its word begins a section title.
  const std::pair<const char*, const char*> quick[] = {
      {"\U0001F680 Quick Start", "\U0001F680 Quick Start Guide"},
      {"\u2699\uFE0F Configuration", "\u2699 Execution Tab"},
      {"\U0001F4CA Understanding Results", "\U0001F4CA Understanding Metrics"},
  };
  for (const auto& [label, target] : quick) {
    // The buttons sit on the welcome page, which must be on screen to take a click, and the click
    // leaves it.
    tab->show_page("welcome");
    QPushButton* button = nullptr;
    for (QPushButton* b : tab->page("welcome")->findChildren<QPushButton*>())
      if (b->text() == u(label)) button = b;
    ASSERT_NE(button, nullptr) << label;
    // 200 x 60, wider where the label needs it ("Understanding Results").
    EXPECT_EQ(button->height(), 60);
    EXPECT_EQ(button->width(), std::max(200, button->sizeHint().width()));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(tab->current_page_name(), u(target));
  }

  // The keyboard moves the current item, never the page.
  tab->show_page(u("\U0001F4DA Glossary"));
  tab->nav_tree->setFocus();
  tab->nav_tree->setCurrentItem(item(u(kTree[0].entries[0])));
  // Four steps down pass the other three entries and reach the next section's title, so both kinds
  // of item are visited.
  for (int i = 0; i < 4; ++i) QTest::keyClick(tab->nav_tree, Qt::Key_Down);
  EXPECT_EQ(tab->current_page_name(), u("\U0001F4DA Glossary"));

  // The tab has no settings of its own: collect gives nothing, and load leaves the page as it is.
  EXPECT_TRUE(tab->collect().empty());
  tab->load(Json{{"name", "x"}});
  EXPECT_EQ(tab->current_page_name(), u("\U0001F4DA Glossary"));
}

TEST_F(BacktestHelpTabTest, QuickLinks) {
  auto button = [&](const char* text) {
    for (QPushButton* b : tab->findChild<QFrame*>("quick_links")->findChildren<QPushButton*>())
      if (b->text() == u(text)) return b;
    // The cast gives both returns of the lambda the same type; a plain nullptr would deduce
    // another one.
    return static_cast<QPushButton*>(nullptr);
  };
  QTest::mouseClick(button("\U0001F310 Online Documentation"), Qt::LeftButton);
  QTest::mouseClick(button("\U0001F4E5 Export Guide as PDF"), Qt::LeftButton);
  ASSERT_EQ(prompts->shown.size(), 2u);
  EXPECT_EQ(prompts->shown[0].title, "Coming Soon");
  EXPECT_EQ(prompts->shown[0].text, "Online documentation will be available in a future update.");
  EXPECT_EQ(prompts->shown[1].text, "PDF export will be available in a future update.");
  EXPECT_TRUE(opened.empty());

  QTest::mouseClick(button("\U0001F41B Report Issue"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(QString::fromUtf8(about::WEB_ADDRESS)));  // the About box's address

  const std::pair<const char*, bool> addresses[] = {
      {"https://support.example.org/kestrelvane", true}, {"file:///etc/passwd", false},
      {"kestrel-help://open", false},                   {"http://support.example.org", false},
      {"", false},                                     {"https://", false},
  };
  for (const auto& [address, accepted] : addresses) {
    opened.clear();
    prompts->shown.clear();
    // The address is stored while the tab is open, so the click must pick up the current value.
    ASSERT_TRUE(kv().set(BacktestHelpTab::SUPPORT_URL_KEY, address));
    QTest::mouseClick(button("\U0001F41B Report Issue"), Qt::LeftButton);
    EXPECT_EQ(opened.size(), accepted ? 1u : 0u) << address;
    // A refused address opens nothing and says so in one message; it does not fall back to the
    // About address.
    if (!accepted) {
      ASSERT_EQ(prompts->shown.size(), 1u) << address;
      EXPECT_EQ(prompts->shown[0].title, "Report Issue");
      EXPECT_EQ(prompts->shown[0].text, "No valid support page address is set.");
    }
  }
}

TEST_F(BacktestHelpTabTest, PagesStateTheSystemsFacts) {
  // Pairs of page and phrase, so a page with several facts appears several times. The phrases are
  // figures and names a reader relies on, such as a lot of 65 or the first 14 bars: when one of
  // them changes, the page text and this table have to change together.
  const std::pair<const char*, const char*> facts[] = {
      {"\u23F1\uFE0F Max Hold Bars", "10:45"},
      {"\u23F1\uFE0F Max Hold Bars", "entry bar counts as the first"},
      {"\U0001F4C5 Expiry Calculation", "Tuesday"},
      {"\U0001F4C5 Expiry Calculation", "Thursday for SENSEX"},
      {"\U0001F4C5 Expiry Calculation", "5,670,000"},
      {"\U0001F4C5 Expiry Calculation", "15 minutes of a year"},
      {"\U0001F4B0 Costs Tab", "0.25 %"},
      {"\U0001F4B0 Costs Tab", "\u20B940"},
      {"\U0001F4B0 Costs Tab", "no compounding"},
      {"\U0001F4CA Instrument Tab", "A NIFTY lot is 65"},
      {"\U0001F4CA Position Sizing", "1 lot of 65"},
      {"\u26A0\uFE0F Performance Issues", "every 100 bars"},
      {"\u2753 FAQ", "15:25"},
      {"\u2753 FAQ", "first 14 bars"},
      {"\U0001F3AF Entry & Exit Logic", "tested before every other exit"},
      {"\u23F8\uFE0F Sideway Zone Skip", "keeps its price exits"},
      {"\U0001F6E1 Risk Tab", "only the signal exit waits"},
      {"\U0001F4CA Log Analysis", "thresh="},
      {"\U0001F4CA Log Analysis", "[Backtest] DONE \u2014 "},
      {"\U0001F4CA Log Analysis", "no_signal="},
      {"\U0001F4C9 Equity Curve Tab", "green when the last equity is at least the first"},
      {"\U0001F4C8 Overview Tab", "Avg Net P&L/Trade"},
      {"\U0001F4C8 Overview Tab", "Data Source"},
      {"\U0001F4E5 Import Configurations", "\u2191 Export"},
      {"\U0001F4E4 Export Results", "\U0001F4E5 Export All"},
      {"\u23F1 Timeframes Tab", "shorter than the execution interval"},
      {"\u2328\uFE0F Keyboard Shortcuts", "Ctrl+B"},
  };
  for (const auto& [page, fact] : facts) {
    QTextEdit* text = text_of(u(page));
    // A card page would give null here, so facts can be listed this way for text pages alone.
    ASSERT_NE(text, nullptr) << page;
    EXPECT_TRUE(text->toPlainText().contains(u(fact))) << page << " lacks " << fact;
  }
  const QString shortcuts = text_of(u("\u2328\uFE0F Keyboard Shortcuts"))->toPlainText();
  // The search is for substrings, so "F1" would also be found in "F10".
  for (const char* absent : {"Ctrl+R", "Ctrl+E", "F1", "Alt+1", "Ctrl+F"})
    EXPECT_FALSE(shortcuts.contains(absent)) << absent;
  EXPECT_FALSE(text_of(u("\u2699\uFE0F First-Time Setup"))->toPlainText().contains("Ctrl+E"));
  // The guide on the welcome page has an object name of its own, so it is fetched directly and not
  // through text_of.
  const QString guide = tab->page("welcome")->findChild<QTextEdit*>("welcome_guide")->toPlainText();
  for (const char* part : {"\U0001F4CB Getting Started in 3 Steps", "1\uFE0F\u20E3 Configure", "2\uFE0F\u20E3 Run",
                           "3\uFE0F\u20E3 Analyze", "\U0001F4A1 Pro Tip", "\U0001F50D Quick Links",
                           "\U0001F4CA Sample Backtest Workflow", "\u26A0\uFE0F Important Notes", "first 14 bars"})
    EXPECT_TRUE(guide.contains(u(part))) << part;
}

// A theme change restyles the tab and the page on screen at once, and every
// other page, cards and texts alike, as it comes on screen.
TEST_F(BacktestHelpTabTest, ThemeRestylesTheNavigationSideAndEveryPage) {
  const QString quick = u("\U0001F680 Quick Start Guide");
  const QString glossary = u("\U0001F4DA Glossary");
  // Puts a card page on screen and leaves a text page off it, to see both moments of restyling.
  tab->show_page(quick);
  const QString dark_tree = tab->nav_tree->styleSheet();
  const QString dark_text = text_of(glossary)->styleSheet();
  const QString glossary_text = text_of(glossary)->toPlainText();
  theme_manager().set_theme("light");
  // Reads the palette at the time of the call, so it gives light colours only once set_theme has
  // run.
  const auto light = [](const char* token) { return to_qstring((*theme_manager().palette())[token]); };
  EXPECT_NE(tab->nav_tree->styleSheet(), dark_tree);
  EXPECT_TRUE(tab->nav_tree->styleSheet().contains(light("BG_HOVER")));

  const auto cards = tab->page(quick)->findChildren<QFrame*>("help_card");
  // Without this the loop would pass on a page that has no cards.
  ASSERT_FALSE(cards.isEmpty());
  for (const QFrame* card : cards) EXPECT_TRUE(card->styleSheet().contains(light("BG_HOVER")));
  for (const QLabel* title : tab->page(quick)->findChildren<QLabel*>("help_card_title"))
    EXPECT_TRUE(title->styleSheet().contains(light("GREEN")));
  EXPECT_TRUE(tab->page(quick)->findChild<QLabel*>("card_page_title")->styleSheet().contains(light("BLUE")));

  // Off screen, the glossary waits; shown, it takes the theme, its text too.
  EXPECT_EQ(text_of(glossary)->styleSheet(), dark_text);
  tab->show_page(glossary);
  QTextEdit* text = text_of(glossary);
  EXPECT_TRUE(text->styleSheet().contains(light("BG_HOVER")));
  // Colours inside the document come from its character formats, not from the style sheet, so the
  // heading is checked separately.
  EXPECT_EQ(text->document()->firstBlock().charFormat().foreground().color().name(), QColor(light("BLUE")).name());
  EXPECT_EQ(text->toPlainText(), glossary_text);

  // The welcome page was off screen at the switch as well and takes the theme on being shown.
  tab->show_page("welcome");
  for (const QGroupBox* card : tab->page("welcome")->findChildren<QGroupBox*>())
    EXPECT_TRUE(card->styleSheet().contains(light("BG_HOVER")));
  EXPECT_TRUE(tab->page("welcome")->findChild<QTextEdit*>("welcome_guide")->styleSheet().contains(light("BG_HOVER")));
}

}  // namespace
}  // namespace kestrelvane
