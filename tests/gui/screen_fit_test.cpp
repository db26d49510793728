// Windows on a screen smaller than they were made for: the placement rules,
// and the real windows shown on the offscreen platform's 800x600 screen.
#include "gui/screen_fit.h"

#include <functional>
#include <memory>

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "backtest/gui/backtest_window.h"
#include "db/db_installer.h"
#include "gui/popups/log_viewer.h"
#include "gui/popups/signal_console.h"
#include "gui/popups/trade_history.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/strategy_editor_window.h"
#include "support/gui/settings_sandbox.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

TEST(ScreenFit, PlacedWithinMovesTheLeastAndKeepsTheTopLeftOfWhatIsTooBig) {
  const QRect area(0, 30, 1366, 738);  // a screen under a 30 px panel
  const struct {
    const char* name;
    QRect frame;
    QPoint expected;
  } cases[] = {
      {"inside stays", {100, 100, 400, 300}, {100, 100}},
      {"under the panel comes down", {100, 0, 400, 300}, {100, 30}},
      {"past the right edge comes left", {1200, 100, 400, 300}, {966, 100}},
      {"past the bottom comes up", {100, 600, 400, 300}, {100, 468}},
      {"left of the screen comes right", {-50, 100, 400, 300}, {0, 100}},
      {"wider than the screen starts at its left", {300, 100, 1500, 300}, {0, 100}},
      {"taller than the screen starts at its top", {100, 300, 400, 900}, {100, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect placed = placed_within(c.frame, area);
    EXPECT_EQ(placed.topLeft(), c.expected);
    EXPECT_EQ(placed.size(), c.frame.size());
  }
  EXPECT_EQ(room_in(area, QMargins(2, 28, 2, 2)), QSize(1362, 708));
  EXPECT_EQ(room_in(QRect(0, 0, 10, 10), QMargins(8, 8, 8, 8)), QSize(0, 0));
}

class ScreenFitWindows : public test::ThemedTest {
 protected:
  ScreenFitWindows() {
    test::reset_all_singletons();
    EXPECT_TRUE(run_startup_check()->ok);
  }
  ~ScreenFitWindows() override { test::reset_all_singletons(); }

  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  test::TempDataDir data_;
};

// Sizes cut to the screen in the direction that does not fit, kept in the one
// that does; minimums likewise; the window shown within the screen.
// A decorated window not framed yet (the setup wizard before its first show
// under a window manager) keeps room for its title bar; a frameless one, or
// one whose frame is known, takes what it has.
TEST(ScreenFit, AnUnframedDecoratedWindowKeepsRoomForItsTitleBar) {
  EXPECT_EQ(frame_margins({}, true), QMargins(0, 40, 0, 0));
  EXPECT_EQ(frame_margins({}, false), QMargins());
  EXPECT_EQ(frame_margins({2, 30, 2, 2}, true), QMargins(2, 30, 2, 2));
  // On a 1366x768 screen the wizard (900x750) is cut so that frame and all fit.
  const QRect area(0, 0, 1366, 768);
  EXPECT_EQ(room_in(area, frame_margins({}, true)), QSize(1366, 728));
}

TEST_F(ScreenFitWindows, AWindowOpensWithinTheScreenAndKeepsWhatFits) {
  ASSERT_EQ(area().size(), QSize(800, 600)) << "the offscreen platform's screen";
  QWidget wide(nullptr, Qt::FramelessWindowHint);
  wide.resize(1500, 400);
  wide.setMinimumSize(1000, 300);
  wide.move(200, 100);
  keep_on_screen(&wide);
  keep_on_screen(&wide);  // a second call adds nothing
  wide.show();
  EXPECT_EQ(wide.size(), QSize(800, 400));
  EXPECT_EQ(wide.minimumSize(), QSize(800, 300));
  EXPECT_TRUE(area().contains(wide.frameGeometry())) << wide.frameGeometry().x();

  // One that fits is left as it was made, where it was put. (This one has a
  // frame: the window and its frame must lie on the screen.)
  QWidget small;
  small.resize(300, 200);
  small.setMinimumSize(100, 100);
  small.move(50, 60);
  keep_on_screen(&small);
  small.show();
  EXPECT_EQ(small.size(), QSize(300, 200));
  EXPECT_EQ(small.minimumSize(), QSize(100, 100));
  EXPECT_EQ(small.pos(), QPoint(50, 60));

  // Moved off the screen while hidden, it comes back whole when shown again.
  small.hide();
  small.move(700, 550);
  small.show();
  EXPECT_TRUE(area().contains(small.frameGeometry()));

  // A maximised window takes its size from its state; its minimum is cut.
  QWidget big(nullptr, Qt::FramelessWindowHint);
  big.setMinimumSize(1280, 720);
  keep_on_screen(&big);
  big.showMaximized();
  EXPECT_EQ(big.minimumSize(), QSize(800, 600));
}

// The windows that open larger than a small screen, as the program builds
// them: each opens within the screen, at the given size where it fits.
TEST_F(ScreenFitWindows, EveryLargeWindowOpensWithinTheScreen) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    QSize expected;
  } cases[] = {
      {"backtest window (1500x900)", [] { return std::make_unique<BacktestWindow>(); }, {800, 600}},
      {"strategy editor (1560x940)", [] { return std::make_unique<StrategyEditorWindow>(); }, {800, 600}},
      {"log viewer (1200x800)", [] { return std::make_unique<LogPopup>(); }, {800, 600}},
      {"trade history (1300x750)", [] { return std::make_unique<TradeHistoryPopup>(); }, {800, 600}},
      {"signal console (1400x920)", [] { return std::make_unique<DynamicSignalDebugPopup>(nullptr); }, {800, 600}},
      {"import dialog (720x540, fits)", [] { return std::make_unique<ImportExportDialog>("import"); }, {720, 540}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = c.make();
    window->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), c.expected);
    EXPECT_LE(window->minimumWidth(), area().width());
    EXPECT_LE(window->minimumHeight(), area().height());
    EXPECT_TRUE(area().contains(window->frameGeometry()))
        << window->frameGeometry().x() << "," << window->frameGeometry().y();
    window->close();
  }
}

}  // namespace
}  // namespace kestrelvane
