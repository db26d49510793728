/*
 * Checks the candle detail popup through its visible results: label texts, style sheets, table
 * cells, widget sizes and the clipboard. Each test builds a debug record, hands it over as a
 * shared const record, then finds widgets by object name or through the popup's accessors.
 * Expected colours are computed from the active palette when they are compared, so the checks hold
 * under either theme. Records must be complete before the popup is built, since tests pass it a
 * copy or a const share. Checks on visibility or drawn width also need the popup shown and the
 * right tab selected.
 */
#include "gui/gui_logging.h"
#include "backtest/gui/candle_detail_popup.h"

#include <cmath>
#include <optional>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QHeaderView>
#include <QImage>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include "backtest/gui/backtest_candle_debug_tab.h"
#include "backtest/gui/candle_debug_records.h"
#include "gui/contrast.h"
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

// The token's colour, or the nearest shade of it that reads on the palette's `ground`.
QColor readable(const char* token, const char* ground) {
  // The raw token colour is not what the popup draws: it may be shifted to stay legible, so
  // expectations go through the same adjustment against the same ground.
  return readable_on(QColor(palette_colour(token)), QColor(palette_colour(ground)));
}

// Whether the label is in the token's colour as it reads on its ground.
bool coloured(const QWidget* w, const char* token, const char* ground) {
  // Matches the literal text of the style sheet, with the colour as QColor::name() gives it,
  // lower-case #rrggbb, and the closing semicolon. Writing the same colour in another form, such
  // as rgb(), would fail here. The widget must not be null, so tests look it up first or expect
  // the text to exist.
  return w->styleSheet().contains("color: " + readable(token, ground).name() + ";");
}

// Reads the top-level rows of one column in model order, so a comparison checks sorting as well as
// content. A cell with no data for the role comes out as an empty string.
QStringList column(const QAbstractItemModel* model, int col, int role = Qt::DisplayRole) {
  QStringList out;
  for (int row = 0; row < model->rowCount(); ++row) out << model->index(row, col).data(role).toString();
  return out;
}

// A cell that gives no colour for the role yields an invalid QColor, which equals none of the
// palette colours it is compared with.
QColor cell_colour(const QAbstractItemModel* model, int row, int col, int role) {
  return model->index(row, col).data(role).value<QColor>();
}

// The search is recursive, so labels in nested boxes are included. Tests that compare the whole
// list rely on labels being found in the order they were added.
QStringList label_texts(const QWidget* page) {
  QStringList out;
  for (const QLabel* label : page->findChildren<QLabel*>()) out << label->text();
  return out;
}

// Takes the first label whose whole text matches, so the text must be unique on the page for a
// colour check to hit the intended label.
const QLabel* label_with_text(const QWidget* page, const QString& text) {
  for (const QLabel* label : page->findChildren<QLabel*>())
    if (label->text() == text) return label;
  // Null here means the text is not shown at all; callers that pass the result straight on to a
  // colour check need the text to be present.
  return nullptr;
}

// Opens popups and reaches their pages by tab index. The base fixture supplies the themed
// environment that the palette lookups depend on.
class CandleDetailPopupTest : public test::ThemedTest {
 protected:
  // Takes the record by value and moves it into the share, so a test may keep and change its own
  // copy without touching what the popup shows. The caller owns the popup, which closes with the
  // unique_ptr. It is shown at once because isVisible() and laid-out widths mean nothing on a
  // hidden window.
  std::unique_ptr<CandleDetailPopup> open(CandleDebugRecord r) {
    auto popup = std::make_unique<CandleDetailPopup>(share(std::move(r)));
    popup->show();
    return popup;
  }
  // Index follows the tab order checked in the first test: 0 overview, 1 signals, 2 indicators, 3
  // position and levels, 4 raw JSON. Reordering the tabs breaks each test that uses a number.
  static QWidget* page(CandleDetailPopup& popup, int index) { return popup.tabs()->widget(index); }
};

TEST_F(CandleDetailPopupTest, FrameTabsAndSize) {
  auto popup = open(evaluated_record(3, "WAIT", "WAIT"));
  EXPECT_EQ(popup->dialog_title(), "CANDLE DETAIL");
  EXPECT_EQ(popup->dialog_icon(), "CD");
  // Its minimum, cut to the screen where that does not fit (offscreen: 800x600).
  EXPECT_EQ(popup->minimumSize(), QSize(820, 640).boundedTo(QGuiApplication::primaryScreen()->availableSize()));
  const QStringList tabs = {"📋 Overview", "📊 Signals", "📈 Indicators", "💼 Position & TP/SL", "🗂 Raw JSON"};
  ASSERT_EQ(popup->tabs()->count(), tabs.size());
  // Qt reads a single ampersand in a tab text as a shortcut marker, so the stored text doubles it;
  // the replace undoes this to compare with the visible title.
  for (int i = 0; i < tabs.size(); ++i) EXPECT_EQ(popup->tabs()->tabText(i).replace("&&", "&"), tabs[i]);
  EXPECT_EQ(popup->tabs()->tabText(3), "💼 Position && TP/SL");  // shown with its ampersand
  EXPECT_EQ(popup->tabs()->currentIndex(), 0);
  EXPECT_EQ(popup->close_button()->text(), "✕ Close");
  EXPECT_EQ(popup->findChild<QLabel*>("headerBar")->text(), "Bar #3");
  // The helper record derives these from its close of 22000: open is 5 below, high 10 above and
  // low 10 below. Prices carry thousands separators and two decimals.
  EXPECT_EQ(popup->findChild<QLabel*>("headerSpot")->text(),
            "SPOT  O:21,995.00  H:22,010.00  L:21,990.00  C:22,000.00");
  // The skip label is not created for an evaluated bar, rather than created and left empty, so its
  // lookup must give null.
  EXPECT_EQ(popup->findChild<QLabel*>("headerSkip"), nullptr);

  QTest::keyClick(popup.get(), Qt::Key_Escape);
  EXPECT_FALSE(popup->isVisible());
  // The first popup is already closed by Escape, so the button needs a fresh one to prove that it
  // closes the window by itself.
  auto again = open(evaluated_record(4, "WAIT", "WAIT"));
  QTest::mouseClick(again->close_button(), Qt::LeftButton);
  EXPECT_FALSE(again->isVisible());
}

// A skipped record has spot prices and a reason but no groups, indicators, option or explanation.
// Pages with nothing to show say so in a label, while optional overview boxes are left out
// entirely.
TEST_F(CandleDetailPopupTest, SkippedBarShowsItsMissingData) {
  auto popup = open(skipped_record(2, "SIDEWAY"));
  const QLabel* skip = popup->findChild<QLabel*>("headerSkip");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->text(), "⏭ Skipped: SIDEWAY");
  EXPECT_TRUE(coloured(skip, "YELLOW", "BG_PANEL"));
  EXPECT_EQ(popup->findChild<QLabel*>("headerAction")->text(), "Action: SKIP");
  EXPECT_TRUE(coloured(popup->findChild<QLabel*>("headerAction"), "TEXT_DIM", "BG_PANEL"));
  EXPECT_TRUE(label_texts(page(*popup, 1)).contains("No signal group data available for this candle."));
  EXPECT_TRUE(label_texts(page(*popup, 2)).contains("No indicator data for this candle."));
  EXPECT_NE(page(*popup, 0)->findChild<QGroupBox*>("spotGroup"), nullptr);
  EXPECT_EQ(page(*popup, 0)->findChild<QGroupBox*>("optionGroup"), nullptr);
  EXPECT_EQ(page(*popup, 0)->findChild<QGroupBox*>("explanationGroup"), nullptr);
  EXPECT_EQ(page(*popup, 0)->findChild<QGroupBox*>("overrideGroup"), nullptr);
}

TEST_F(CandleDetailPopupTest, OverviewExplanationOverrideAndOption) {
  // The explanation is split at the bars, each piece is trimmed and blank pieces are dropped. This
  // text gives four pieces, of which the second and fourth are only spaces, so two labels remain.
  auto r = evaluated_record(20, "BUY_PUT", "BUY_PUT", 22000, "RSI_14 < 40 ✓ |  | EMA_9 below EMA_21 | ");
  r.bt_override = "Flat: EXIT_CALL ignored";
  // The four prices differ from one another, so each formatted text belongs to one label and the
  // colour checks below can find high and low by text alone.
  r.option = DebugOptionBlock{"NIFTY22000PE", 101.5, 110.0, 99.25, 105.0, "synthetic"};
  auto popup = open(r);
  QWidget* overview = page(*popup, 0);
  auto* explanation = overview->findChild<QGroupBox*>("explanationGroup");
  ASSERT_NE(explanation, nullptr);
  EXPECT_EQ(explanation->title(), "💬 Explanation");
  EXPECT_EQ(label_texts(explanation), (QStringList{"RSI_14 < 40 ✓", "EMA_9 below EMA_21"}));
  auto* override_box = overview->findChild<QGroupBox*>("overrideGroup");
  ASSERT_NE(override_box, nullptr);
  EXPECT_EQ(override_box->title(), "⚙ Backtest Override");
  EXPECT_TRUE(coloured(label_with_text(override_box, "Flat: EXIT_CALL ignored"), "YELLOW", "BG_PANEL"));
  auto* option = overview->findChild<QGroupBox*>("optionGroup");
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->title(), "📄 Option: NIFTY22000PE");
  const QStringList texts = label_texts(option);
  for (const char* t : {"Open", "101.50", "High", "110.00", "Low", "99.25", "Close", "105.00", "Source: synthetic"})
    EXPECT_TRUE(texts.contains(t)) << t;
  // High and low are coloured against the hover ground, not the panel ground used for the header
  // and the override text; the ground matters because the shade is adjusted to it.
  EXPECT_TRUE(coloured(label_with_text(option, "110.00"), "GREEN", "BG_HOVER"));
  EXPECT_TRUE(coloured(label_with_text(option, "99.25"), "RED", "BG_HOVER"));
  EXPECT_EQ(overview->findChild<QGroupBox*>("spotGroup")->title(), "📍 Spot OHLC");
}

// Covers how a group's status, percent and threshold are worked out and how its rules become table
// rows. The fired flag decides first; without it, a confidence at or above the threshold is
// suppressed and a lower one is a miss.
TEST_F(CandleDetailPopupTest, SignalGroups) {
  auto r = evaluated_record(30, "BUY_CALL", "BUY_CALL");
  // Fired although 0.29 is below its threshold of 0.65, which shows that the popup trusts the
  // record's flag and does not decide again. 0.29 is also chosen for rounding: times 100 it is
  // 28.999… in a double, and the percent is cut, not rounded, so 28% is shown.
  auto fired_low = group("BUY_CALL", 0.29, true, 0.65);
  DebugRule passed;
  passed.rule = "RSI_14 > 60";
  passed.passed = true;
  passed.weight = 2.0;
  passed.detail = "64.2 > 60 ✓";
  // Leaves detail and weight unset to reach the defaults: the table shows a dash for the missing
  // detail and 1.0 for the weight. Its error text lands in the last, unnamed column.
  DebugRule failed;
  failed.index = 1;
  failed.rule = "EMA_9 > EMA_21";
  failed.error = "not enough bars";
  fired_low.rules = {passed, failed};
  r.signal_groups = {group("HOLD", 1.0, false, 0.9),   // listed out of order: shown in group order
                     fired_low,
                     group("BUY_PUT", 0.7, false, 0.7),
                     group("EXIT_CALL", 0.0, false, std::nullopt)};
  auto popup = open(r);
  QWidget* signals_page = page(*popup, 1);
  const auto boxes = signals_page->findChildren<QGroupBox*>();
  QStringList titles;
  for (const QGroupBox* b : boxes) titles << b->title();
  // BUY_PUT sits exactly on its threshold, 0.7 against 0.7, and counts as suppressed, so the
  // comparison includes equality. EXIT_CALL at 0 is below its threshold and is a miss.
  EXPECT_EQ(titles, (QStringList{"BUY_CALL  —  28%  ✅ FIRED", "BUY_PUT  —  70%  ⚠️ SUPPRESSED",
                                 "EXIT_CALL  —  0%  ✗ MISS", "HOLD  —  100%  ⚠️ SUPPRESSED"}));

  struct Expect {
    const char* name;
    const char* line;
    const char* status_colour;
  };
  // EXIT_CALL was given no threshold, yet its line reads 60%: a missing threshold is shown as that
  // default. The status colour follows the status, green for fired, yellow for suppressed and red
  // for a miss.
  const Expect expects[] = {
      {"BUY_CALL", "Confidence: 28%  (threshold 65%)", "GREEN"},
      {"BUY_PUT", "Confidence: 70%  (threshold 70%)", "YELLOW"},
      {"EXIT_CALL", "Confidence: 0%  (threshold 60%)", "RED"},
      {"HOLD", "Confidence: 100%  (threshold 90%)", "YELLOW"},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.name);
    auto* box = signals_page->findChild<QGroupBox*>(QString("group_") + e.name);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->findChild<QLabel*>("confidenceLine")->text(), e.line);
    EXPECT_TRUE(coloured(box->findChild<QLabel*>("statusLabel"), e.status_colour, "BG_HOVER"));
  }

  // The rules are rows of a table, read from the record as drawn.
  QTableView* rules = popup->rules_view("BUY_CALL");
  // A fatal check, because the lines below read the model through this pointer.
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->parentWidget(), signals_page->findChild<QGroupBox*>("group_BUY_CALL"));
  const QAbstractItemModel* model = rules->model();
  QStringList heads;
  for (int c = 0; c < model->columnCount(); ++c) heads << model->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(heads, (QStringList{"✓/✗", "Rule", "Detail", "Wt", ""}));
  EXPECT_EQ(column(model, 0), (QStringList{"✓", "✗"}));
  EXPECT_EQ(column(model, 1), (QStringList{"RSI_14 > 60", "EMA_9 > EMA_21"}));
  EXPECT_EQ(column(model, 2), (QStringList{"64.2 > 60 ✓", "—"}));
  EXPECT_EQ(column(model, 3), (QStringList{"2.0", "1.0"}));
  EXPECT_EQ(column(model, 4), (QStringList{"", "⚠ not enough bars"}));
  EXPECT_EQ(column(model, 1, Qt::ToolTipRole), column(model, 1));  // a rule cut short is whole in its tip
  // A passed row is a green tint over the box, a failed one a red tint; each text reads on its row.
  const QColor box(palette_colour("BG_HOVER"));
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    const char* tint = row == 0 ? "GREEN" : "RED";
    const QColor fill = cell_colour(model, row, 1, Qt::BackgroundRole);
    EXPECT_EQ(fill, tinted_look(QColor(palette_colour(tint)), 0x18, box).fill);
    // The mark takes the row's own tint colour, then is adjusted to the tinted fill rather than to
    // the box behind it, since the fill is what the text stands on.
    EXPECT_EQ(cell_colour(model, row, 0, Qt::ForegroundRole), readable_on(QColor(palette_colour(tint)), fill));
    for (int c = 0; c < DebugRuleModel::COLUMN_COUNT; ++c)
      EXPECT_GE(contrast_ratio(cell_colour(model, row, c, Qt::ForegroundRole), fill), kReadableContrast) << c;
  }
  EXPECT_EQ(cell_colour(model, 0, 2, Qt::ForegroundRole),
            readable_on(QColor(palette_colour("TEAL")), cell_colour(model, 0, 2, Qt::BackgroundRole)));
  // A group without rules has no rule table.
  EXPECT_EQ(popup->rules_view("HOLD"), nullptr);
  // Looks through the box's children as well as the accessor, so a table that was built but not
  // registered would also be caught.
  EXPECT_EQ(signals_page->findChild<QGroupBox*>("group_HOLD")->findChild<QTableView*>(), nullptr);
}

// A group's bar is filled for its percent's share of the track the popup
// gives it, at any width: 99 % is nearly all of it, 100 % all, 0 % and a
// missing confidence none; what lies beyond 0 to 100 is clamped.
TEST_F(CandleDetailPopupTest, TheConfidenceBarIsFilledToScaleAtAnyWidth) {
  // One group's input confidence and the whole percent its bar must show. The percent is cut down
  // as in the title, so 0.999 gives 99 and does not look full.
  struct Bar {
    const char* group;
    std::optional<double> confidence;
    int filled_percent;
  };
  // The second record holds the out-of-range inputs: 1.5 is clamped to 100, -0.2 to 0, and NaN
  // counts as 0 like a missing confidence. 0.01 proves that a single percent still draws
  // something.
  const std::vector<std::vector<Bar>> records = {
      {{"BUY_CALL", 0.0, 0}, {"BUY_PUT", 0.5, 50}, {"EXIT_CALL", 0.999, 99}, {"EXIT_PUT", 1.0, 100},
       {"HOLD", std::nullopt, 0}},
      {{"BUY_CALL", 1.5, 100}, {"BUY_PUT", -0.2, 0}, {"EXIT_CALL", std::nan(""), 0}, {"HOLD", 0.01, 1}},
  };
  for (const auto& bars : records) {
    auto r = evaluated_record(40, "WAIT", "WAIT");
    for (const Bar& b : bars) r.signal_groups.push_back(group(b.group, b.confidence, false));
    auto popup = open(r);
    // A widget on a tab that is not current reports isVisible() as false, so without this each
    // fill would be measured as zero.
    popup->tabs()->setCurrentIndex(1);
    QWidget* signals_page = page(*popup, 1);
    // Starts again at 0 for each popup, so the first wait asks for a track wider than 300 pixels.
    // The second asks for 300 more than the first, which the window's growth of 500 leaves room
    // for.
    int narrow_track = 0;
    for (const int width : {900, 1400}) {
      SCOPED_TRACE(width);
      popup->resize(width, 700);
      auto* first = signals_page->findChild<QFrame*>("confidenceTrack");
      ASSERT_NE(first, nullptr);
      // The track follows the popup's width once the layout has run.
      ASSERT_TRUE(QTest::qWaitFor([&] { return first->width() > narrow_track + 300; }, 5000)) << first->width();
      // Remembered so that the next width cannot be measured on the old layout: resizing the
      // window does not guarantee that the children are laid out at once.
      narrow_track = first->width();
      for (const Bar& b : bars) {
        SCOPED_TRACE(b.group);
        auto* box = signals_page->findChild<QGroupBox*>(QString("group_") + b.group);
        ASSERT_NE(box, nullptr);
        auto* track = box->findChild<QFrame*>("confidenceTrack");
        auto* fill = box->findChild<QFrame*>("confidenceFill");
        ASSERT_NE(track, nullptr);
        ASSERT_NE(fill, nullptr);
        const double expected = track->width() * b.filled_percent / 100.0;
        // An empty bar may be hidden instead of zero wide, and a hidden widget can keep an old
        // width, so hidden counts as nothing drawn.
        const int shown = fill->isVisible() ? fill->width() : 0;
        // Half a pixel allows for rounding to whole pixels. On a track of 401 pixels, 50% is
        // 200.5, and both 200 and 201 pass.
        EXPECT_LE(std::abs(shown - expected), 0.5) << shown << " of " << track->width();
        EXPECT_EQ(fill->x(), 0);
        // As drawn: the track's middle line, pixels in the group's colour.
        const QImage drawn = track->grab().toImage();
        // Compared exactly, so the fill must be painted in the group's plain signal colour along
        // the middle line, where rounded corners have least effect.
        const QColor colour = candle_debug::signal_color(b.group);
        int coloured_pixels = 0;
        for (int x = 0; x < drawn.width(); ++x)
          if (QColor(drawn.pixel(x, drawn.height() / 2)) == colour) ++coloured_pixels;
        EXPECT_LE(std::abs(coloured_pixels - expected), 1.0) << coloured_pixels << " of " << drawn.width();
      }
    }
  }
}

// A candle of a strategy with thousands of rules and indicators opens with a
// table per group and one for the indicators, their rows never widgets: the
// popup holds as many widgets as a candle of a few rules.
TEST_F(CandleDetailPopupTest, ThousandsOfRulesAreRowsNotWidgets) {
  // Builds a candle with the given number of rules and as many indicators, checks the row counts
  // and returns the number of widgets in the popup. Its checks are EXPECT, not ASSERT, because a
  // fatal check returns without a value and this lambda must return one.
  const auto widgets_for = [&](int rules) {
    auto r = evaluated_record(60, "WAIT", "WAIT");
    auto big = group("BUY_CALL", 0.4, false);
    for (int i = 0; i < rules; ++i) {
      DebugRule rule;
      rule.index = i;
      rule.rule = "rsi(" + std::to_string(2 + i) + ") < 30";
      // Every third rule passes, so both passed and failed rows are present at either size.
      rule.passed = i % 3 == 0;
      big.rules.push_back(rule);
      r.indicators.push_back({DebugText("rsi_" + std::to_string(2 + i)), true, 41.5, 40.0});
    }
    r.signal_groups = {big};
    auto popup = open(r);
    EXPECT_EQ(popup->rules_view("BUY_CALL")->model()->rowCount(), rules);
    EXPECT_EQ(popup->indicators_view()->model()->rowCount(), rules);
    // The group's table shows a screenful of rows and scrolls for the rest.
    QTableView* view = popup->rules_view("BUY_CALL");
    // The height limit is the header plus the set number of rows, with one more row of slack. With
    // 10 rules or 10000 the table must stay within it.
    EXPECT_LE(view->height(), view->horizontalHeader()->height() +
                                  (CandleDetailPopup::RULE_ROWS_SHOWN + 1) * view->verticalHeader()->defaultSectionSize());
    return popup->findChildren<QWidget*>().size();
  };
  // Equality is the point: one widget per rule, or even per block of rules, would make the larger
  // candle's count higher.
  EXPECT_EQ(widgets_for(10000), widgets_for(10));
}

// Covers sorting, number formats and the change column, including values that are missing or NaN,
// then checks that the name font follows a density change on the same model.
TEST_F(CandleDetailPopupTest, IndicatorRows) {
  auto r = evaluated_record(31, "WAIT", "WAIT");
  const double nan = std::nan("");
  // Between them these cover a rise, a fall, no change, NaN and two ways to lack a previous value:
  // atr has its flag false and adx has it true with an empty optional. Both end in dashes.
  r.indicators = {
      {"rsi_14", true, 1.5, 2.0},      {"ema_9", true, 22010.123456, 22010.123456},
      {"atr", false, 12.3456789, {}},  {"vwap", true, nan, 3.0},
      {"adx", true, 25.0, std::nullopt}, {"Zeta", true, 2.0, 1.0},
  };
  auto popup = open(r);
  QTableView* view = popup->indicators_view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->parentWidget(), page(*popup, 2));
  const QAbstractItemModel* model = view->model();
  QStringList heads;
  for (int c = 0; c < model->columnCount(); ++c) heads << model->headerData(c, Qt::Horizontal).toString();
  EXPECT_EQ(heads, (QStringList{"Indicator", "Last", "Prev", "Δ"}));
  const QStringList names = column(model, 0);
  // Upper-case letters come before lower-case ones in character order, so Zeta leads; a sort that
  // ignores case would put it last.
  EXPECT_EQ(names, (QStringList{"Zeta", "adx", "atr", "ema_9", "rsi_14", "vwap"}));  // character order

  struct Row {
    const char* last;
    const char* prev;
    const char* delta;
    const char* delta_colour;
  };
  // The arrow carries the sign and the number is the size of the change: 1.5 after 2.0 gives ↓
  // 0.5000. NaN is neither above nor below, so it takes the level arrow and the dim colour, while
  // a missing previous value gives a dash with no arrow.
  const Row rows[] = {
      {"2.0000", "1.0000", "↑ 1.0000", "GREEN"},       {"25.0000", "—", "—", "TEXT_DIM"},
      {"12.3457", "—", "—", "TEXT_DIM"},                {"22,010.1235", "22,010.1235", "→ 0.0000", "TEXT_DIM"},
      {"1.5000", "2.0000", "↓ 0.5000", "RED"},          {"nan", "3.0000", "→ nan", "TEXT_DIM"},
  };
  ASSERT_EQ(model->rowCount(), 6);
  // The rows alternate between the panel and the hover colour: each text reads on both.
  const QColor panel(palette_colour("BG_PANEL")), hover(palette_colour("BG_HOVER"));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i].toStdString());
    EXPECT_EQ(model->index(i, 1).data().toString(), rows[i].last);
    EXPECT_EQ(model->index(i, 2).data().toString(), rows[i].prev);
    EXPECT_EQ(model->index(i, 3).data().toString(), rows[i].delta);
    const QColor delta = cell_colour(model, i, 3, Qt::ForegroundRole);
    EXPECT_EQ(delta, readable_on_all(QColor(palette_colour(rows[i].delta_colour)), {panel, hover}));
    for (int c = 0; c < 4; ++c) {
      EXPECT_GE(contrast_ratio(cell_colour(model, i, c, Qt::ForegroundRole), panel), kReadableContrast) << c;
      EXPECT_GE(contrast_ratio(cell_colour(model, i, c, Qt::ForegroundRole), hover), kReadableContrast) << c;
    }
  }
  // The names are in the theme's fixed-width family list, sized as the density says.
  const auto name_font = [&] { return model->index(0, 0).data(Qt::FontRole).value<QFont>(); };
  EXPECT_EQ(name_font().families(), (QStringList{"Consolas", "Cascadia Code", "Monaco", "Courier New", "monospace"}));
  EXPECT_EQ(name_font().pointSize(), theme_manager().typography()->size("SIZE_XS"));
  // Value columns give no font of their own, which leaves them to the view's font.
  EXPECT_FALSE(model->index(0, 1).data(Qt::FontRole).isValid());
  const int before = name_font().pointSize();
  // Switches to whichever density is not current, so the size is sure to be asked to change
  // whatever the starting setting.
  theme_manager().set_density(theme_manager().current_density() == "relaxed" ? "compact" : "relaxed");
  EXPECT_EQ(name_font().pointSize(), theme_manager().typography()->size("SIZE_XS"));
  EXPECT_NE(name_font().pointSize(), before);
}

// Without a record the tables are empty, under their heads.
TEST_F(CandleDetailPopupTest, TablesWithoutARecordHaveHeadsOnly) {
  const DebugRuleModel rules(nullptr, 0);
  const DebugIndicatorModel indicators(nullptr);
  struct Case {
    const QAbstractItemModel* model;
    QStringList heads;
  };
  for (const Case& c : {Case{&rules, {"✓/✗", "Rule", "Detail", "Wt", ""}},
                        Case{&indicators, {"Indicator", "Last", "Prev", "Δ"}}}) {
    SCOPED_TRACE(c.heads.join(' ').toStdString());
    EXPECT_EQ(c.model->rowCount(), 0);
    QStringList heads;
    for (int i = 0; i < c.model->columnCount(); ++i) heads << c.model->headerData(i, Qt::Horizontal).toString();
    EXPECT_EQ(heads, c.heads);
    // Column numbers start at 0, so the count itself is the first one past the end and must have
    // no heading.
    EXPECT_FALSE(c.model->headerData(c.heads.size(), Qt::Horizontal).isValid());
    EXPECT_FALSE(c.model->headerData(0, Qt::Vertical).isValid());
  }
}

// A change of theme gives every table's rows the new colours, and the views are
// told to draw all of them again.
TEST_F(CandleDetailPopupTest, ThemeChangeRecoloursEveryTable) {
  auto r = evaluated_record(32, "WAIT", "WAIT");
  auto fired = group("BUY_CALL", 0.4, false);
  DebugRule rule;
  rule.rule = "CLOSE > 1";
  rule.passed = true;
  // The same rule twice gives a second row, so the checks can show that the change reaches beyond
  // row 0.
  fired.rules = {rule, rule};
  r.signal_groups = {fired};
  r.indicators = {{"rsi_14", true, 1.5, 2.0}, {"atr", false, 12.5, {}}};
  auto popup = open(r);
  const QAbstractItemModel* rules = popup->rules_view("BUY_CALL")->model();
  const QAbstractItemModel* indicators = popup->indicators_view()->model();
  // The spies must be attached before the theme is switched, or the signals they are meant to
  // record would already have gone.
  QSignalSpy rules_redrawn(rules, &QAbstractItemModel::dataChanged);
  QSignalSpy indicators_redrawn(indicators, &QAbstractItemModel::dataChanged);
  // Taken by value from the old theme. Row 0 can stand for row 1 below because both rules passed
  // and all names share one colour.
  const QColor green_row = cell_colour(rules, 0, 1, Qt::BackgroundRole);
  const QColor blue_name = cell_colour(indicators, 0, 0, Qt::ForegroundRole);
  theme_manager().set_theme(theme_manager().is_dark() ? "light" : "dark");

  const QColor box(palette_colour("BG_HOVER"));
  const QColor panel(palette_colour("BG_PANEL"));
  EXPECT_EQ(cell_colour(rules, 1, 1, Qt::BackgroundRole), tinted_look(QColor(palette_colour("GREEN")), 0x18, box).fill);
  EXPECT_NE(cell_colour(rules, 1, 1, Qt::BackgroundRole), green_row);
  EXPECT_EQ(cell_colour(indicators, 1, 0, Qt::ForegroundRole),
            readable_on_all(QColor(palette_colour("BLUE")), {panel, box}));
  EXPECT_NE(cell_colour(indicators, 1, 0, Qt::ForegroundRole), blue_name);
  struct Redrawn {
    const char* table;
    const QSignalSpy* spy;
    const QAbstractItemModel* model;
  };
  for (const Redrawn& t : {Redrawn{"rules", &rules_redrawn, rules}, Redrawn{"indicators", &indicators_redrawn, indicators}}) {
    SCOPED_TRACE(t.table);
    ASSERT_FALSE(t.spy->isEmpty());
    // Only the last signal is judged, so earlier or repeated ones do no harm, but it must span
    // from the first cell to the last column of row 1 in one range; a narrower range would leave
    // cells in old colours.
    const QList<QVariant>& span = t.spy->last();
    EXPECT_EQ(span[0].value<QModelIndex>(), t.model->index(0, 0));
    EXPECT_EQ(span[1].value<QModelIndex>(), t.model->index(1, t.model->columnCount() - 1));
  }
}

// Covers the position box for flat and open trades, then the levels box with one of its hit flags
// set.
TEST_F(CandleDetailPopupTest, PositionAndLevels) {
  struct Case {
    const char* what;
    std::optional<std::string> current;
    std::optional<long long> strike;
    const char* current_text;
    const char* current_colour;
    const char* strike_text;
  };
  // A strike of 0 is shown as a dash, just like a missing one, and a real strike is printed
  // without separators or decimals. PUT and CALL are both green; only a flat position is dim.
  const Case cases[] = {
      {"flat", std::nullopt, std::nullopt, "FLAT", "TEXT_DIM", "—"},
      {"put", "PUT", 22000, "PUT", "GREEN", "22000"},
      {"strike zero", "CALL", 0, "CALL", "GREEN", "—"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = evaluated_record(40, "WAIT", "WAIT");
    r.position.current = c.current;
    r.position.strike = c.strike;
    // NaN is a value that is present, so it prints as nan, unlike the unset fields, which print a
    // dash.
    r.position.buy_price = std::nan("");
    auto popup = open(r);
    QWidget* position = page(*popup, 3)->findChild<QGroupBox*>("positionGroup");
    ASSERT_NE(position, nullptr);
    const auto texts = label_texts(position);
    // Compares the full list, captions and values in turn, so adding or moving a field in the box
    // means changing this list too.
    EXPECT_EQ(texts, (QStringList{"Current", c.current_text, "Entry Time", "—", "Entry Spot", "—", "Entry Option", "—",
                                  "Strike", c.strike_text, "Bars In Trade", "0", "Buy Price", "nan", "Trailing High",
                                  "—"}));
    EXPECT_TRUE(coloured(label_with_text(position, c.current_text), c.current_colour, "BG_HOVER"));
  }

  auto r = evaluated_record(41, "WAIT", "WAIT");
  r.tp_sl.tp_price = 130.0;
  r.tp_sl.sl_price = 80.0;
  r.tp_sl.current_option_price = 1234.5;
  // Only the stop is hit, so the red HIT label and the dim dash of the target show that each state
  // label reads its own flag.
  r.tp_sl.sl_hit = true;
  auto popup = open(r);
  QGroupBox* levels = page(*popup, 3)->findChild<QGroupBox*>("tpSlGroup");
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(levels->title(), "🎯 TP / SL");
  const auto texts = label_texts(levels);
  for (const char* t : {"TP Price", "130.00", "SL Price", "80.00", "Trailing SL Price", "Index SL Level",
                        "Current Option Px", "1,234.50", "TP Hit", "SL Hit", "Trailing SL Hit", "Index SL Hit"})
    EXPECT_TRUE(texts.contains(t)) << t;
  EXPECT_EQ(levels->findChild<QLabel*>("SLHitState")->text(), "✅ HIT");
  EXPECT_TRUE(coloured(levels->findChild<QLabel*>("SLHitState"), "RED", "BG_PANEL"));
  EXPECT_EQ(levels->findChild<QLabel*>("TPHitState")->text(), "—");
  EXPECT_TRUE(coloured(levels->findChild<QLabel*>("TPHitState"), "TEXT_DIM", "BG_PANEL"));
}

// Checks that the JSON view and the clipboard both hold exactly what the record writer produces,
// with NaN as a bare word and characters outside ASCII as escapes.
TEST_F(CandleDetailPopupTest, RawJsonIsTheFileTextAndCopiesExactly) {
  auto r = evaluated_record(50, "WAIT", "WAIT", 22000, "RSI ✓");
  r.spot_close = std::nan("");
  const auto record = share(r);
  CandleDetailPopup popup(record);
  // Written out when its tab is first shown, not when the candle opens.
  EXPECT_TRUE(popup.raw_json_view()->toPlainText().isEmpty());
  // Selecting the tab is what fills the view; reading the text before this gives an empty string.
  popup.tabs()->setCurrentIndex(4);
  const QString text = popup.raw_json_view()->toPlainText();
  EXPECT_EQ(text, to_qstring(debug_record_json(*record)));
  EXPECT_TRUE(text.contains("\"close\": NaN"));
  EXPECT_TRUE(text.contains("RSI \\u2713"));
  EXPECT_TRUE(popup.raw_json_view()->isReadOnly());
  EXPECT_TRUE(popup.findChild<QLabel*>("headerSpot")->text().endsWith("  C:nan"));
  // A known text goes in first, so the comparison cannot pass on something left in the clipboard
  // earlier.
  QApplication::clipboard()->setText("before");
  QTest::mouseClick(popup.copy_button(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), text);
  // Copy JSON gives the whole text even before the tab was shown.
  CandleDetailPopup unseen(record);
  // Reset again, since the clipboard already holds the expected text from the first popup and
  // would hide a button that copies nothing.
  QApplication::clipboard()->setText("before");
  unseen.copy_button()->click();
  EXPECT_EQ(QApplication::clipboard()->text(), text);
}

}  // namespace
}  // namespace kestrelvane
