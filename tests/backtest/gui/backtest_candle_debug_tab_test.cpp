/*
 * Drives the candle debug tab through its widgets and checks what a user would read there. A test
 * hands records to load, works the filters, search box, sorting or mouse, and then reads back the
 * table model, the labels and the detail popup. Bar indexes identify records, so an expected list
 * such as {5, 4, 6} states both which rows are shown and in what order. Records come either
 * complete from memory, or as summaries with an index that fetches the full record from a file
 * when a row is opened. Popup deletion and file reading finish later, so checks on them run the
 * event queue first.
 */
#include "gui/gui_logging.h"
#include "backtest/gui/backtest_candle_debug_tab.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "backtest/candle_debug_index.h"
#include "backtest/gui/candle_detail_popup.h"
#include "backtest/gui/candle_debug_records.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "support/gui/settings_sandbox.h"

namespace kestrelvane {
namespace {

using test::evaluated_record;
using test::group;
using test::palette_colour;
using test::share;
using test::skipped_record;


// Lets deleteLater and queued work run.
void settle() {
  // Deferred deletes are sent by hand because processEvents alone does not deliver those posted
  // outside a running event loop. Several rounds are run since handling one event can queue
  // another.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

// Gives each test a visible tab of its own, with helpers that address cells by row and column as
// currently filtered and sorted.
class CandleDebugTabTest : public test::ThemedTest {
 protected:
  CandleDebugTabTest() {
    tab.resize(1100, 600);
    tab.show();
  }
  ~CandleDebugTabTest() override {
    // The popup is closed and its deletion run while the tab still exists; members are destroyed
    // after this body.
    tab.cleanup();
    settle();
  }

  // Bar indexes of the table rows, top to bottom.
  std::vector<long long> shown() const {
    std::vector<long long> out;
    for (int row = 0; row < tab.model()->rowCount(); ++row) out.push_back(tab.model()->record_at(row)->bar_index);
    return out;
  }
  QString cell(int row, int column) const { return tab.model()->index(row, column).data().toString(); }
  QColor foreground(int row, int column) const {
    return tab.model()->index(row, column).data(Qt::ForegroundRole).value<QColor>();
  }
  void click(int row, int column, bool twice = false) {
    const QModelIndex index = tab.model()->index(row, column);
    // visualRect is in viewport coordinates: for a row scrolled out of view it would give a point
    // outside the viewport, and the click would miss.
    tab.table()->scrollTo(index);
    const QPoint at = tab.table()->visualRect(index).center();
    // A double-click arrives as press, release, then the double-click event.
    QTest::mouseClick(tab.table()->viewport(), Qt::LeftButton, {}, at);
    if (twice) QTest::mouseDClick(tab.table()->viewport(), Qt::LeftButton, {}, at);
    settle();
  }
  void reset_filters() {
    // Filters combine, so one left over from an earlier case would hide rows of the next.
    for (QComboBox* combo : {tab.signal_filter(), tab.action_filter(), tab.skip_filter(), tab.position_filter()})
      combo->setCurrentText("ALL");
    tab.search_box()->clear();
  }

  // Warm-up, sideways and closed-market skips, and evaluated bars flat, in a
  // call and in a put.
  static std::vector<DebugRecordPtr> run_records() {
    // The bar index equals the position in the list, and bar n is stamped n minutes after 09:15,
    // so bar 4 is 09:19. Bars 0 to 4 leave the position unset, which the tab treats as flat. The
    // word "sideway" stands in two different fields, the skip reason of bar 2 and the explanation
    // of bar 6, for the search cases to tell apart.
    std::vector<DebugRecordPtr> records;
    records.push_back(share(skipped_record(0, "WARMUP(1/15)")));
    records.push_back(share(skipped_record(1, "WARMUP(14/15)")));
    records.push_back(share(skipped_record(2, "SIDEWAY")));
    records.push_back(share(skipped_record(3, "MARKET_CLOSED")));
    records.push_back(share(evaluated_record(4, "BUY_CALL", "BUY_CALL", 22010, "RSI_14 > 60 ✓ | EMA_9 above EMA_21")));
    auto calling = evaluated_record(5, "WAIT", "WAIT", 22020, "no group fired");
    calling.position.current = "CALL";
    records.push_back(share(calling));
    auto putting = evaluated_record(6, "EXIT_PUT", "EXIT_PUT", 21990, "sideway filter passed");
    putting.position.current = "PUT";
    records.push_back(share(putting));
    return records;
  }

  CandleDebugTab tab;
};

TEST_F(CandleDebugTabTest, EmptyAndUnloadedStates) {
  // Before a load the result label is blank; after loading an empty list it reads "Showing 0 of 0"
  // and the status line names the config switch.
  EXPECT_EQ(tab.status_label()->text(), "No data loaded. Run a backtest to populate.");
  EXPECT_EQ(tab.count_label()->text(), "  0 candles  ");
  EXPECT_EQ(tab.result_label()->text(), "");
  EXPECT_EQ(tab.findChild<QLabel*>("title")->text(), "🔍 Candle Debugger");
  EXPECT_EQ(tab.search_box()->placeholderText(), "time, indicator, signal…");
  EXPECT_EQ(tab.clear_search_button()->toolTip(), "Clear search");
  EXPECT_EQ(tab.skip_filter()->toolTip(), "Filter by Skip");
  EXPECT_EQ(tab.position_filter()->toolTip(), "Filter by Position");

  tab.load(std::vector<DebugRecordPtr>{});
  EXPECT_EQ(tab.count_label()->text(), "  0 candles  ");
  EXPECT_EQ(tab.result_label()->text(), "Showing 0 of 0");
  EXPECT_EQ(tab.status_label()->text(), "No debug data available. Make sure debug_candles=True in config.");
  tab.load(DebugRecordList{});  // nothing counts as empty
  EXPECT_EQ(tab.model()->rowCount(), 0);
}

TEST_F(CandleDebugTabTest, HeadersWidthsAndCells) {
  tab.load(run_records());
  const QStringList headers = {"#", "Time", "Signal", "Conf%", "Action", "Pos", "Spot Close", "Skip", ""};
  const int widths[] = {45, 145, 95, 60, 95, 60, 90, 100, 80};
  for (int col = 0; col < 9; ++col) {
    EXPECT_EQ(tab.model()->headerData(col, Qt::Horizontal).toString(), headers[col]);
    // The designed width, or what the title or a cell needs where that is more.
    EXPECT_GE(tab.table()->columnWidth(col), widths[col]) << col;
    EXPECT_GE(tab.table()->columnWidth(col), tab.table()->horizontalHeader()->sectionSizeHint(col)) << col;
  }
  EXPECT_FALSE(tab.table()->verticalHeader()->isVisible());
  EXPECT_EQ(shown(), (std::vector<long long>{0, 1, 2, 3, 4, 5, 6}));  // record order before any sort
  EXPECT_EQ(cell(4, 6), "22,010.00");
  EXPECT_EQ(cell(4, 8), "🔍 Detail");
  EXPECT_EQ(cell(2, 7), "SIDEWAY");
  EXPECT_EQ(foreground(2, 7), QColor(palette_colour("YELLOW")));
  EXPECT_EQ(cell(4, 7), "");
  // A skipped record shows SKIP as its action, dimmed, while an evaluated one leaves the skip
  // column empty.
  EXPECT_EQ(cell(0, 4), "SKIP");
  EXPECT_EQ(foreground(0, 4), QColor(palette_colour("TEXT_DIM")));
  EXPECT_EQ(foreground(4, 2), QColor(palette_colour("GREEN")));
  EXPECT_EQ(foreground(6, 2), QColor(palette_colour("ORANGE")));
  EXPECT_EQ(cell(4, 5), "FLAT");
  EXPECT_EQ(foreground(4, 5), QColor(palette_colour("TEXT_DIM")));
  EXPECT_EQ(foreground(5, 5), QColor(palette_colour("GREEN")));
  EXPECT_EQ(foreground(6, 5), QColor(palette_colour("BLUE")));
  EXPECT_EQ(tab.model()->index(0, 0).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
  EXPECT_EQ(tab.model()->index(0, 3).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignHCenter | Qt::AlignVCenter));
  EXPECT_FALSE(tab.model()->flags(tab.model()->index(0, 1)) & Qt::ItemIsEditable);
}

TEST_F(CandleDebugTabTest, FiltersAndSearch) {
  tab.load(run_records());
  struct Case {
    const char* what;
    const char* signal;
    const char* action;
    const char* skip;
    const char* pos;
    const char* search;
    std::vector<long long> rows;
  };
  // WARMUP stands for a family and catches both "WARMUP(1/15)" and "WARMUP(14/15)"; NONE keeps
  // records without a skip reason. The action WAIT drops the skipped bars, whose action is SKIP. "
  // SideWay " finds bar 2 by its skip reason and bar 6 by its explanation, and adding the SIDEWAY
  // skip filter leaves bar 2. "wait wait" matches bar 5 because its signal and action stand side
  // by side in the searched text, one blank between them.
  const Case cases[] = {
      {"no reason", "ALL", "ALL", "NONE", "ALL", "", {4, 5, 6}},
      {"every warm-up count", "ALL", "ALL", "WARMUP", "ALL", "", {0, 1}},
      {"sideway only", "ALL", "ALL", "SIDEWAY", "ALL", "", {2}},
      {"closed market", "ALL", "ALL", "MARKET_CLOSED", "ALL", "", {3}},
      {"an action hides skips", "ALL", "WAIT", "ALL", "ALL", "", {5}},
      {"signal", "BUY_CALL", "ALL", "ALL", "ALL", "", {4}},
      {"absent position is flat", "ALL", "ALL", "ALL", "FLAT", "", {0, 1, 2, 3, 4}},
      {"call", "ALL", "ALL", "ALL", "CALL", "", {5}},
      {"put", "ALL", "ALL", "ALL", "PUT", "", {6}},
      {"search any case, blanks around", "ALL", "ALL", "ALL", "ALL", " SideWay ", {2, 6}},
      {"indicator only in explanations", "ALL", "ALL", "ALL", "ALL", "rsi_14", {4}},
      {"search over time", "ALL", "ALL", "ALL", "ALL", "09:16", {1}},
      {"search across fields", "ALL", "ALL", "ALL", "ALL", "wait wait", {5}},
      {"combined", "ALL", "ALL", "SIDEWAY", "ALL", "sideway", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_filters();
    tab.signal_filter()->setCurrentText(c.signal);
    tab.action_filter()->setCurrentText(c.action);
    tab.skip_filter()->setCurrentText(c.skip);
    tab.position_filter()->setCurrentText(c.pos);
    QTest::keyClicks(tab.search_box(), c.search);
    EXPECT_EQ(shown(), c.rows);
    // The total stays 7, since filters hide records without unloading them.
    EXPECT_EQ(tab.result_label()->text(), QString("Showing %1 of 7").arg(c.rows.size()));
    EXPECT_EQ(tab.status_label()->text(), QString("%1 candles shown").arg(c.rows.size()));
  }

  reset_filters();
  tab.action_filter()->setCurrentText("HOLD");
  EXPECT_EQ(tab.model()->rowCount(), 0);
  EXPECT_EQ(tab.result_label()->text(), "Showing 0 of 7");
  EXPECT_EQ(tab.status_label()->text(), "No candles match the current filters.");

  tab.action_filter()->setCurrentText("ALL");
  QTest::keyClicks(tab.search_box(), "sideway");
  QTest::mouseClick(tab.clear_search_button(), Qt::LeftButton);
  EXPECT_EQ(tab.search_box()->text(), "");
  EXPECT_EQ(tab.model()->rowCount(), 7);
}

TEST_F(CandleDebugTabTest, ConfidenceColumn) {
  struct Case {
    std::vector<DebugGroup> groups;
    const char* text;
  };
  // Groups that did not fire are ignored, and the highest of the others is shown: of 61, 99.9 and
  // 70 percent the second did not fire, so 70% appears. The percentage is cut, not rounded: 0.29 *
  // 100 is 28.999... in floating point and gives 28%. No fired group, or a fired one without a
  // confidence, gives a dash, which differs from a real 0%.
  const Case cases[] = {
      {{}, "—"},
      {{group("BUY_CALL", 0.95, false), group("BUY_PUT", 0.9, false)}, "—"},
      {{group("BUY_CALL", 0.004, true)}, "0%"},
      {{group("BUY_CALL", 0.29, true)}, "28%"},
      {{group("BUY_CALL", 0.61, true), group("BUY_PUT", 0.999, false), group("HOLD", 0.7, true)}, "70%"},
      {{group("EXIT_PUT", std::nullopt, true)}, "—"},
  };
  std::vector<DebugRecordPtr> records;
  for (const Case& c : cases) {
    // The case number is the bar index, and the table stays unsorted, so row n shows case n.
    auto r = evaluated_record(static_cast<long long>(records.size()), "WAIT", "WAIT");
    r.signal_groups.assign(c.groups.begin(), c.groups.end());
    records.push_back(share(r));
  }
  tab.load(records);
  for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) EXPECT_EQ(cell(row, 3), cases[row].text) << row;
}

TEST_F(CandleDebugTabTest, ThousandsInCountsButNotInLoadedText) {
  std::vector<DebugRecordPtr> records;
  for (int i = 0; i < 1234; ++i) records.push_back(share(evaluated_record(i, "WAIT", "WAIT")));
  tab.load(records);
  EXPECT_EQ(tab.count_label()->text(), "  1,234 candles  ");
  EXPECT_EQ(tab.result_label()->text(), "Showing 1,234 of 1,234");
  EXPECT_EQ(tab.status_label()->text(), "Loaded 1234 candle records");
  // None of these records sets a position, so FLAT keeps all 1234 rows but replaces the "Loaded"
  // text.
  tab.position_filter()->setCurrentText("FLAT");
  EXPECT_EQ(tab.status_label()->text(), "1,234 candles shown");
  tab.clear();
  EXPECT_EQ(tab.model()->rowCount(), 0);
  EXPECT_EQ(tab.count_label()->text(), "  0 candles  ");
  EXPECT_EQ(tab.status_label()->text(), "1,234 candles shown");  // clear leaves the texts
}

TEST_F(CandleDebugTabTest, NumericColumnsSortAsNumbers) {
  std::vector<DebugRecordPtr> records;
  // The order as text differs from the order as numbers: as text "10" comes before "2", and
  // "1,000.00" before "9.25".
  const std::pair<long long, double> bars[] = {{2, 100.5}, {10, 9.25}, {1, 1000.0}};
  for (const auto& [index, close] : bars) {
    auto r = evaluated_record(index, "WAIT", "WAIT", close);
    r.signal_groups = {group("BUY_CALL", index / 20.0, true)};
    records.push_back(share(r));
  }
  tab.load(records);
  EXPECT_EQ(shown(), (std::vector<long long>{2, 10, 1}));
  tab.table()->sortByColumn(0, Qt::AscendingOrder);
  EXPECT_EQ(shown(), (std::vector<long long>{1, 2, 10}));
  tab.table()->sortByColumn(6, Qt::AscendingOrder);
  EXPECT_EQ(shown(), (std::vector<long long>{10, 2, 1}));
  tab.table()->sortByColumn(3, Qt::DescendingOrder);
  EXPECT_EQ(shown(), (std::vector<long long>{10, 2, 1}));  // 50%, 10%, 5%
  // Times of equal length sort correctly as text: 09:16, 09:17, 09:25.
  tab.table()->sortByColumn(1, Qt::AscendingOrder);  // by text
  EXPECT_EQ(shown(), (std::vector<long long>{1, 2, 10}));
}

TEST_F(CandleDebugTabTest, FiltersSearchAndSortSurviveLoadAndTheme) {
  tab.load(run_records());
  tab.skip_filter()->setCurrentText("NONE");
  // Bars 4 to 6 each hold an "e" somewhere, so the search is active without hiding them; closes of
  // 22020, 22010 and 21990 give the order 5, 4, 6.
  QTest::keyClicks(tab.search_box(), "e");
  tab.table()->sortByColumn(6, Qt::DescendingOrder);
  EXPECT_EQ(shown(), (std::vector<long long>{5, 4, 6}));

  auto next = run_records();
  // The new bar passes the filter and the search and has the highest close, so it must land on top
  // without the sort being chosen again.
  next.push_back(share(evaluated_record(7, "HOLD", "HOLD", 22100, "hold steady")));
  tab.load(next);
  EXPECT_EQ(tab.skip_filter()->currentText(), "NONE");
  EXPECT_EQ(tab.search_box()->text(), "e");
  EXPECT_EQ(shown(), (std::vector<long long>{7, 5, 4, 6}));
  // The status counts the eight records loaded, not the four that the kept filters let through.
  EXPECT_EQ(tab.status_label()->text(), "Loaded 8 candle records");

  const QColor dark_green = foreground(2, 2);
  tab.show();  // a tab not on screen restyles when shown
  theme_manager().set_theme("light");
  EXPECT_EQ(shown(), (std::vector<long long>{7, 5, 4, 6}));
  EXPECT_EQ(foreground(2, 2), QColor(palette_colour("GREEN")));
  // If both themes had the same green, the check above would pass without a restyle.
  EXPECT_NE(foreground(2, 2), dark_green);
  EXPECT_TRUE(tab.count_label()->styleSheet().contains(palette_colour("TEXT_DIM")));
}

TEST_F(CandleDebugTabTest, OpeningRecords) {
  tab.load(run_records());
  // Sorted downwards, row r holds bar 6 - r. A popup that took the row for a record index would
  // show the wrong bar: row 1 must open bar 5.
  tab.table()->sortByColumn(0, Qt::DescendingOrder);
  ASSERT_EQ(shown().front(), 6);

  click(1, 8);  // "🔍 Detail" of the second row after the sort
  ASSERT_NE(tab.popup(), nullptr);
  EXPECT_EQ(tab.popup()->record()->bar_index, 5);
  EXPECT_TRUE(tab.popup()->isVisible());
  EXPECT_FALSE(tab.popup()->isModal());
  // QPointer turns null when the popup is deleted, which tells deletion from mere hiding.
  QPointer<CandleDetailPopup> first = tab.popup();

  click(3, 1);  // another column only selects
  EXPECT_EQ(tab.popup(), first.data());
  EXPECT_EQ(tab.table()->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(tab.table()->selectionModel()->selectedRows().front().row(), 3);

  click(3, 2, true);  // a double-click anywhere opens, closing the first
  ASSERT_NE(tab.popup(), nullptr);
  EXPECT_EQ(tab.popup()->record()->bar_index, 3);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(tab.findChildren<CandleDetailPopup*>().size(), 1);

  // The open popup does not depend on the table's contents: it goes on showing bar 3 after other
  // records have replaced that row.
  tab.load(std::vector<DebugRecordPtr>{share(evaluated_record(40, "WAIT", "WAIT"))});
  ASSERT_NE(tab.popup(), nullptr);
  EXPECT_EQ(tab.popup()->record()->bar_index, 3);

  QPointer<CandleDetailPopup> second = tab.popup();
  tab.cleanup();
  settle();
  EXPECT_TRUE(second.isNull());
  EXPECT_EQ(tab.popup(), nullptr);
  EXPECT_EQ(tab.model()->rowCount(), 0);
  // As built: no count or status of the records it had.
  EXPECT_EQ(tab.count_label()->text().toStdString(), "  0 candles  ");
  EXPECT_EQ(tab.result_label()->text().toStdString(), "");
  EXPECT_EQ(tab.status_label()->text().toStdString(), "No data loaded. Run a backtest to populate.");
}

// A candle whose record is read from the run's file: when the file went, or
// is not the one indexed any more, nothing opens and the status line says
// which candle and why, in the warning colour; the next record that opens
// puts the line back.
TEST_F(CandleDebugTabTest, ARecordThatCannotBeReadIsToldOnTheStatusLine) {
  namespace fs = std::filesystem;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const fs::path path = fs::path(folder.path().toStdString()) / "backtest_debug_20250205_153000.json";
  const std::string text = candle_debug_file_text(run_records(), DateTime::naive(2025, 1, 6, 15, 30));
  const auto write = [&](const std::string& body) { std::ofstream(path, std::ios::binary | std::ios::trunc) << body; };
  // Loads the records of a fresh file through its index.
  const auto load_indexed = [&] {
    // Clears whatever the case before left under this name, including a directory, which could not
    // be opened for writing.
    fs::remove_all(path);
    write(text);
    std::string error;
    // The index is built while the file is whole and the damage comes afterwards, so the rows
    // still show and the failure appears when a record is opened.
    auto index = CandleDebugIndex::build(path, nullptr, &error);
    ASSERT_TRUE(index) << error;
    auto shared = std::make_shared<const CandleDebugIndex>(std::move(*index));
    // The summaries fill the rows; the index is what an opened row's full record is read through.
    tab.load(std::make_shared<const std::vector<DebugRecordPtr>>(shared->summaries()), shared);
  };
  const QString lead = "⚠  The record of the candle at 2025-01-06 09:19:00 cannot be read: its debug file " +
                       QString::fromStdString(path.string());
  const struct {
    const char* what;
    std::function<void()> damage;
    QString told;
  } cases[] = {
      {"pruned", [&] { fs::remove(path); },
       lead + " is gone (only the five newest runs keep theirs). Run the backtest again to see it."},
      {"a folder in its place",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       lead + " cannot be read (Is a directory). Run the backtest again to see it."},
      {"cut short", [&] { write("{}"); },
       lead + QString(" has changed since the run (it holds 2 bytes, not %1). Run the backtest again to see it.")
                  .arg(text.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load_indexed();
    c.damage();
    click(4, 2, true);
    // The read may finish after the click has returned, so its outcome is waited for, up to ten
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tab.status_label()->text().startsWith("⚠"); }, 10000));
    EXPECT_EQ(tab.status_label()->text().toStdString(), c.told.toStdString());
    EXPECT_TRUE(tab.status_label()->styleSheet().contains(palette_colour("YELLOW")));
    // After a failure the tab must be free for another read, with no popup left, visible or
    // hidden.
    settle();
    EXPECT_FALSE(tab.reading());
    EXPECT_EQ(tab.popup(), nullptr);
    EXPECT_TRUE(tab.findChildren<CandleDetailPopup*>().isEmpty());
  }

  // The file back as it was: the next record opens, and the line says what the table shows again.
  load_indexed();
  // Moving the file away and back keeps its content and modification time, so it is still the file
  // that was indexed.
  const fs::path away = path.string() + ".away";
  fs::rename(path, away);
  click(4, 8);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab.status_label()->text().startsWith("⚠"); }, 10000));
  fs::rename(away, path);
  click(3, 8);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab.popup() != nullptr; }, 10000));
  EXPECT_EQ(tab.popup()->record()->bar_index, 3);
  EXPECT_EQ(tab.status_label()->text().toStdString(), "7 candles shown");
  EXPECT_FALSE(tab.status_label()->styleSheet().contains(palette_colour("YELLOW")));
}

TEST_F(CandleDebugTabTest, NumberFormat) {
  using candle_debug::_f;
  EXPECT_EQ(_f(DebugNumber{}), "—");
  EXPECT_EQ(_f(std::optional<std::string>{}), "—");
  // -1234567.125 is exactly representable, so two decimals make a true tie, which goes to the even
  // digit: .12. A NaN prints without its sign.
  const std::tuple<double, int, const char*> numbers[] = {
      {1234.5, 2, "1,234.50"}, {-1234567.125, 2, "-1,234,567.12"}, {0.0, 4, "0.0000"},
      {5.0, 0, "5"},           {std::nan(""), 2, "nan"},         {-std::nan(""), 4, "nan"},
  };
  for (const auto& [value, decimals, text] : numbers) EXPECT_EQ(_f(DebugNumber{value}, decimals), text) << text;
  // Text that parses as a number is formatted as one; "CE" passes through unchanged.
  EXPECT_EQ(_f(std::optional<std::string>{"12345.678"}, 1), "12,345.7");
  EXPECT_EQ(_f(std::optional<std::string>{"CE"}, 2), "CE");
  EXPECT_EQ(candle_debug::get_signal_colors().size(), 6u);
  EXPECT_EQ(candle_debug::signal_color("BUY_PUT"), palette_colour("BLUE"));
  EXPECT_EQ(candle_debug::signal_color("EXIT_CALL"), palette_colour("RED"));
  EXPECT_EQ(candle_debug::signal_color("SKIP"), palette_colour("TEXT_DIM"));
}

}  // namespace
}  // namespace kestrelvane
