/*
 * Exercises the themed dialog base and the builders for title bars, cards, buttons, section
 * headers, tabs, scroll bars and separators. The tests run on a themed fixture and read results
 * from widget properties, signals and the text of style sheets, where literal hex colours pin the
 * palette. Theme and density are switched through the shared theme_manager(), and a widget has to
 * be on screen before the switch to restyle at once. Dragging is driven by synthetic mouse events
 * sent to the title bar, while their effect is read from the dialog that owns it.
 */
#include "gui/dialog_base.h"

#include "gui/contrast.h"

#include <algorithm>

#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/gui/settings_sandbox.h"

using namespace kestrelvane;
using kestrelvane::test::ThemedTest;

namespace {

// Replaces the restyling hook with a recorder, so a test can tell how often a change arrived and
// with which argument. It inherits the constructors, so the base's default arguments are tested
// too. A call made from the base constructor would not be counted, because virtual dispatch does
// not reach this override until the base is built.
class CountingDialog : public ThemedDialog {
 public:
  using ThemedDialog::ThemedDialog;
  // The argument is stored whatever its name says; after a density change it holds the density,
  // such as "relaxed".
  void apply_theme(const QString& unused) override {
    ++applied;
    last = unused;
  }
  int applied = 0;
  QString last;
};

// Searches the whole subtree and takes push buttons of any look. Tests index the result, so they
// depend on refresh coming before close among the bar's children.
QList<QPushButton*> ghost_buttons(QWidget* bar) { return bar->findChildren<QPushButton*>(); }

// Positions are given in global coordinates because the dialog moves during a drag: the local
// position is worked out at each send from where the target is then. For a move, button is
// NoButton and buttons tells what is held; for a release, buttons no longer includes the released
// one.
void send_mouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
  QMouseEvent event(type, target->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
  // sendEvent delivers before it returns and does not take ownership, so an event on the stack is
  // enough and the caller can check the effect on the next line.
  QCoreApplication::sendEvent(target, &event);
}

}  // namespace

using DialogBaseTest = ThemedTest;

TEST_F(DialogBaseTest, DialogIsFramelessTranslucentWithItsSizeAndNoLayout) {
  CountingDialog dialog(nullptr, "SETTINGS", "RE", QSize(420, 300), false, "GREEN");
  EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(dialog.isModal());
  EXPECT_EQ(dialog.minimumSize(), QSize(420, 300));
  EXPECT_EQ(dialog.size(), QSize(420, 300));
  EXPECT_EQ(dialog.layout(), nullptr);
  // Building a dialog must not count as a theme change.
  EXPECT_EQ(dialog.applied, 0);
  EXPECT_EQ(dialog.dialog_title(), "SETTINGS");
  EXPECT_EQ(dialog.dialog_icon(), "RE");
  EXPECT_EQ(dialog.accent_color(), "GREEN");
  EXPECT_FALSE(dialog.drag_pos().has_value());

  // No arguments at all: this pins the defaults that callers get, modal, 800 by 600 and the bright
  // yellow accent.
  CountingDialog defaults;
  EXPECT_TRUE(defaults.isModal());
  EXPECT_EQ(defaults.minimumSize(), QSize(800, 600));
  EXPECT_EQ(defaults.accent_color(), "YELLOW_BRIGHT");

  // A default QSize is invalid (-1 by -1) and must leave Qt's own sizes alone, hence the
  // comparison with an untouched QDialog rather than with fixed numbers.
  CountingDialog empty(nullptr, {}, {}, QSize());
  QDialog plain;
  EXPECT_EQ(empty.minimumSize(), plain.minimumSize());
  EXPECT_EQ(empty.size(), plain.size());
}

TEST_F(DialogBaseTest, ThemeAndDensitySignalsReachApplyTheme) {
  CountingDialog dialog;
  dialog.show();  // a dialog not on screen restyles when shown
  theme_manager().set_theme("light");
  theme_manager().set_density("relaxed");
  // One call for each of the two changes. A signal connected twice would give more, and a missing
  // density connection would leave "light" as the last argument.
  EXPECT_EQ(dialog.applied, 2);
  EXPECT_EQ(dialog.last, "relaxed");
}

TEST_F(DialogBaseTest, TitleBarWithBadgeRefreshAndClose) {
  CountingDialog dialog(nullptr, "RE-ENTRY", "RE");
  int refreshed = 0;
  int closed = 0;
  // The empty title, icon and accent make the bar fall back on the dialog's own values, which is
  // why the checks below expect "RE", "RE-ENTRY" and the default yellow. The close callback comes
  // before the refresh callback in the argument list, although the refresh button stands first in
  // the bar.
  QWidget* bar = dialog.build_title_bar({}, {}, [&] { ++closed; }, [&] { ++refreshed; }, "");
  EXPECT_EQ(bar->objectName(), "titleBar");
  EXPECT_EQ(bar->height(), 44);
  auto* badge = bar->findChild<QLabel*>("titleBadge");
  // Stops the test here, since the next lines dereference the badge.
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "RE");
  EXPECT_TRUE(badge->styleSheet().contains("background-color: #fbbf24;"));
  EXPECT_EQ(bar->findChild<QLabel*>("titleLabel")->text(), "RE-ENTRY");

  const auto buttons = ghost_buttons(bar);
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->text(), "↺");
  EXPECT_EQ(buttons[0]->toolTip(), "Refresh");
  EXPECT_EQ(buttons[1]->text(), "✕");
  EXPECT_EQ(buttons[1]->toolTip(), "Close");
  // Close's hover: a red tint laid over the bar (opaque), its red text shaded to read on it.
  const TintedLook hover = tinted_look(QColor("#ef4444"), 0x33, QColor("#111827"), 0x44, QColor("#f87171"));
  // QColor::name() gives six digits without alpha, so the sheet has to hold the colour already
  // blended with the bar.
  EXPECT_TRUE(buttons[1]->styleSheet().contains("background-color: " + hover.fill.name() + ";"));
  EXPECT_TRUE(buttons[1]->styleSheet().contains("color: " + hover.text.name() + ";"));
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  // Exactly one call for each click rules out a callback connected twice.
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(closed, 1);
}

TEST_F(DialogBaseTest, BareTitleBarHasNoBadgeAndCloseRejects) {
  CountingDialog dialog;
  QSignalSpy rejected(&dialog, &QDialog::rejected);
  // The free function takes its title as an argument, and with no close callback the button must
  // fall back on rejecting the dialog. The spy is set up before the click because it records only
  // what is emitted after it exists.
  QWidget* bar = build_title_bar(&dialog, "PLAIN");
  EXPECT_EQ(bar->findChild<QLabel*>("titleBadge"), nullptr);
  const auto buttons = ghost_buttons(bar);
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->toolTip(), "Close");
  dialog.show();
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_EQ(rejected.count(), 1);
}

TEST_F(DialogBaseTest, UnknownAccentGivesYellowBrightBadge) {
  QDialog dialog;
  // A name that is no palette token must still give a visible badge, in the same yellow as
  // YELLOW_BRIGHT.
  QWidget* bar = build_title_bar(&dialog, "X", "XY", {}, {}, "NOT_A_TOKEN");
  EXPECT_TRUE(bar->findChild<QLabel*>("titleBadge")->styleSheet().contains("background-color: #fbbf24;"));
  // Both bars hang on the same dialog, so each badge is looked up from its own bar; a search from
  // the dialog could return the other one.
  QWidget* green = build_title_bar(&dialog, "X", "XY", {}, {}, "GREEN");
  EXPECT_TRUE(green->findChild<QLabel*>("titleBadge")->styleSheet().contains("background-color: #10b981;"));
}

TEST_F(DialogBaseTest, DragMovesOnlyWithTheLeftButton) {
  CountingDialog dialog(nullptr, "DRAG", {}, QSize(300, 200), false);
  // The dialog brings no layout of its own, so the test supplies the one that places the bar.
  auto* layout = new QVBoxLayout(&dialog);
  QWidget* bar = dialog.build_title_bar();
  layout->addWidget(bar);
  dialog.move(100, 100);
  dialog.show();
  // Read back after show() instead of assuming (100, 100), because the window system may place the
  // window elsewhere.
  const QPoint start = dialog.frameGeometry().topLeft();
  const QPoint grab = start + QPoint(20, 10);

  // A move without a press, and a right-button drag, move nothing.
  send_mouse(bar, QEvent::MouseMove, grab + QPoint(50, 50), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(dialog.frameGeometry().topLeft(), start);
  send_mouse(bar, QEvent::MouseButtonPress, grab, Qt::RightButton, Qt::RightButton);
  EXPECT_FALSE(dialog.drag_pos().has_value());
  send_mouse(bar, QEvent::MouseMove, grab + QPoint(50, 50), Qt::NoButton, Qt::RightButton);
  EXPECT_EQ(dialog.frameGeometry().topLeft(), start);
  // Ends the right-button gesture, so that the left drag below starts with no button held.
  send_mouse(bar, QEvent::MouseButtonRelease, grab, Qt::RightButton, Qt::NoButton);

  // A left drag moves by the offset and the release ends it.
  send_mouse(bar, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
  ASSERT_TRUE(dialog.drag_pos().has_value());
  // The stored value is the distance from the frame's corner to the grab point: start + (20, 10)
  // less start is (20, 10).
  EXPECT_EQ(*dialog.drag_pos(), QPoint(20, 10));
  send_mouse(bar, QEvent::MouseMove, grab + QPoint(40, 30), Qt::NoButton, Qt::LeftButton);
  // The new corner is the pointer less the stored offset: start + (20, 10) + (40, 30) - (20, 10) =
  // start + (40, 30).
  EXPECT_EQ(dialog.pos(), start + QPoint(40, 30));
  send_mouse(bar, QEvent::MouseButtonRelease, grab + QPoint(40, 30), Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(dialog.drag_pos().has_value());
  // The event still claims that the left button is held, so only the cleared drag position can
  // stop the dialog from following.
  send_mouse(bar, QEvent::MouseMove, grab + QPoint(90, 90), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(dialog.pos(), start + QPoint(40, 30));
}

TEST_F(DialogBaseTest, OpenCardsTurnLightWithoutRebuilding) {
  ModernCard flat;
  ModernCard elevated(nullptr, true);
  flat.show();  // open: cards not on screen restyle when shown
  elevated.show();
  EXPECT_EQ(flat.objectName(), "modernCard");
  EXPECT_TRUE(flat.styleSheet().contains("background-color: #111827;"));
  EXPECT_TRUE(elevated.styleSheet().contains("background-color: #0a0e1a;"));
  EXPECT_TRUE(elevated.styleSheet().contains("border-top: 2px solid #fbbf24;"));
  EXPECT_TRUE(elevated.styleSheet().contains("border-radius: 8px;"));
  // The same card objects are checked before and after, so the new colours must come from
  // restyling in place.
  theme_manager().set_theme("light");
  EXPECT_TRUE(flat.styleSheet().contains("background-color: #ffffff;"));
  EXPECT_TRUE(elevated.styleSheet().contains("background-color: #f8fafc;"));
  theme_manager().set_density("compact");
  // Density reaches the two kinds differently: in compact the flat card has a radius of 6 px while
  // the elevated one keeps its 8.
  EXPECT_TRUE(flat.styleSheet().contains("border-radius: 6px;"));
  EXPECT_TRUE(elevated.styleSheet().contains("border-radius: 8px;"));
}

TEST_F(DialogBaseTest, ButtonLooksFollowTheirPriority) {
  struct Case {
    bool primary, danger, accent;
    const char* look;
  };
  // The rows fix the order in which flags win: accent beats primary (first row) and danger (last
  // row), danger beats primary (second row), and no flag at all gives ghost.
  const Case cases[] = {
      {true, false, true, "accent"},  {true, true, false, "danger"}, {true, false, false, "primary"},
      {false, false, false, "ghost"}, {false, true, true, "accent"},
  };
  for (const auto& c : cases) {
    // Created without a parent, the button belongs to the caller, so a unique_ptr deletes it.
    std::unique_ptr<QPushButton> button(create_modern_button("Go", c.primary, {}, nullptr, c.danger, c.accent));
    EXPECT_EQ(button->property("look").toString(), c.look);
    EXPECT_EQ(button->height(), 34);
  }
  std::unique_ptr<QPushButton> accent(create_modern_button("Activate", true, "⚡", nullptr, false, true));
  // The icon is put before the text with two spaces between them.
  EXPECT_EQ(accent->text(), "⚡  Activate");
  EXPECT_TRUE(accent->styleSheet().contains("background-color: #fbbf24;"));
  std::unique_ptr<QPushButton> danger(create_modern_button("Delete", false, {}, nullptr, true));
  // A tint of the bright red over the dialog, its text reading on it (no eight-digit colour Qt misreads).
  const TintedLook red = tinted_look(QColor("#f87171"), 0x22, QColor("#0a0e1a"), 0x66);
  EXPECT_TRUE(danger->styleSheet().contains("background-color: " + red.fill.name() + ";"));
  EXPECT_TRUE(danger->styleSheet().contains("border: 1px solid " + red.edge.name() + ";"));
  EXPECT_GE(contrast_ratio(red.text, red.fill), kReadableContrast);
}

// The primary button's text crosses every shade of its gradient: it reads on
// both ends, at rest and on hover, in both themes. Where no colour reads on
// both (a light blue fading to a dark one), it is the one that reads best on
// the worse of them, black or white.
TEST_F(DialogBaseTest, PrimaryTextReadsOnBothEndsOfItsGradient) {
  // Captures the gradient's two end colours and the text colour declared right after it. A sheet
  // that wrote these in another order or form would not match.
  static const QRegularExpression gradient(
      R"(stop:0 (#[0-9a-f]{6}), stop:1 (#[0-9a-f]{6})\);\s*color: (#[0-9a-f]{6});)");
  for (const char* theme : {"dark", "light"}) {
    theme_manager().set_theme(theme);
    std::unique_ptr<QPushButton> button(create_modern_button("Go", true));
    int looks = 0;
    for (auto it = gradient.globalMatch(button->styleSheet()); it.hasNext(); ++looks) {
      const auto m = it.next();
      const QColor top(m.captured(1)), bottom(m.captured(2));
      // A text colour is only as good as its contrast on the less favourable end, so the smaller
      // of the two ratios counts.
      const auto worse = [&](const QColor& text) { return std::min(contrast_ratio(text, top), contrast_ratio(text, bottom)); };
      const double best_plain = std::max(worse(Qt::black), worse(Qt::white));
      // The bar is kReadableContrast where black or white can reach it on both ends; otherwise it
      // drops to the better of those two, so the test never asks for more than plain text could
      // give.
      EXPECT_GE(worse(QColor(m.captured(3))), std::min(kReadableContrast, best_plain))
          << theme << " " << m.captured(0).toStdString();
    }
    // Without this count, a pattern that matched nothing would skip the loop and let the test
    // pass.
    EXPECT_EQ(looks, 2) << theme;  // at rest and on hover
  }
}

TEST_F(DialogBaseTest, HeaderTabsScrollbarsAndSeparators) {
  std::unique_ptr<QWidget> header(create_section_header("RISK LIMITS"));
  EXPECT_EQ(header->objectName(), "sectionHdr");
  EXPECT_EQ(header->height(), 30);
  bool found = false;
  // The header may hold other labels as well, so the title is looked for by its text.
  for (auto* label : header->findChildren<QLabel*>()) found |= label->text() == "RISK LIMITS";
  EXPECT_TRUE(found);

  QTabWidget tabs;
  apply_tab_style(&tabs, "CYAN");
  EXPECT_TRUE(tabs.styleSheet().contains("border-bottom: 2px solid #22d3ee;"));
  // Styling the same widget again must replace the old accent, and an unknown name falls back to
  // yellow.
  apply_tab_style(&tabs, "NOPE");
  EXPECT_TRUE(tabs.styleSheet().contains("border-bottom: 2px solid #fbbf24;"));

  EXPECT_TRUE(make_scrollbar_ss().contains("background: #3d5080;"));
  std::unique_ptr<QFrame> line(make_separator());
  EXPECT_EQ(line->frameShape(), QFrame::HLine);
  EXPECT_EQ(line->height(), 1);
  // A vertical line is fixed in width where the horizontal one is fixed in height.
  std::unique_ptr<QFrame> vline(make_separator(nullptr, true));
  EXPECT_EQ(vline->frameShape(), QFrame::VLine);
  EXPECT_EQ(vline->width(), 1);
}

// A text set after the dialog opened (figures loaded later) grows the
// dialog's minimum to its layout's, so that no size the dialog allows cuts it.
TEST_F(DialogBaseTest, AShownDialogGrowsItsMinimumForTextsSetLater) {
  CountingDialog dialog(nullptr, {}, {}, QSize(120, 60), false);
  auto* column = new QVBoxLayout(&dialog);
  auto* figure = new QLabel(QStringLiteral("–"), &dialog);
  column->addWidget(figure);
  dialog.show();
  // Lets the first layout pass finish, so that the minimum checked next is settled and not one
  // about to change.
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.minimumSize(), QSize(120, 60));

  figure->setText(QStringLiteral("Largest Loss: ₹-1,23,456.78 over the last thirty sessions"));
  // The layout reacts to the new text through posted events, so the minimum grows only once the
  // event loop runs. The layout's own minimum is read afresh on each try.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.minimumWidth() >= column->totalMinimumSize().width(); }));
  // Shows that the text really needed more than the 120 px asked for; otherwise the wait could
  // succeed with nothing having grown.
  EXPECT_GT(dialog.minimumWidth(), 120);
  // Shrinks to the smallest size allowed, the worst case for the label.
  dialog.resize(dialog.minimumSize());
  QCoreApplication::processEvents();
  EXPECT_GE(figure->width(), figure->minimumSizeHint().width());
}
