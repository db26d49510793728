// The splash as a picture: the clamped progress and its bar, the logo, the
// dot animation, status from another thread, and the finish against a window.
#include "gui/splash_screen.h"

#include <thread>

#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "gui/theme_manager.h"

namespace kestrelvane {
namespace {

// Tests the splash mostly by rendering it to an image and sampling pixels, with colours looked up
// in the current theme instead of written into the tests. Small helpers compare colours and
// measure how far the bar is filled. The later tests cover what a picture cannot show: the dot
// timer, values sent from another thread, and the handover to the main window, each waited for
// while events are processed.
QColor token(const char* name) { return QColor(QString::fromStdString(theme_manager().palette()->get(name))); }

// The tolerance holds for each channel separately, not for their sum.
bool near(const QColor& a, const QColor& b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Columns of the bar's middle row whose colour is not the track's.
int filled_columns(const QImage& image) {
  const QColor track = token("BG_HOVER");
  int filled = 0;
  // The bar covers x from 150 to 569, which is 420 columns, so a full bar counts 420.
  for (int x = 150; x < 570; ++x) {
    if (!near(image.pixelColor(x, 374), track, 8)) ++filled;
  }
  return filled;
}

TEST(AnimatedSplashScreen, ProgressIsClampedAndTheBarFillsItsShare) {
  AnimatedSplashScreen splash;
  EXPECT_EQ(splash.size(), QSize(720, 460));
  EXPECT_EQ(splash.current_status(), "Initializing engine");
  EXPECT_EQ(splash.percent_text(), "0%");
  EXPECT_EQ(filled_columns(splash.picture().toImage()), 0);

  splash.set_progress(150);
  EXPECT_EQ(splash.current_progress(), 100);
  EXPECT_EQ(splash.percent_text(), "100%");
  EXPECT_EQ(filled_columns(splash.picture().toImage()), 420);

  splash.set_progress(-5);
  EXPECT_EQ(splash.current_progress(), 0);
  EXPECT_EQ(splash.percent_text(), "0%");

  splash.set_progress(50);
  const QImage image = splash.picture().toImage();
  // Half of 420 columns; one either way is allowed for the edge of the fill.
  EXPECT_NEAR(filled_columns(image), 210, 1);
  // The fill runs from GREEN at its left end towards GREEN_BRIGHT.
  EXPECT_TRUE(near(image.pixelColor(152, 374), token("GREEN"))) << image.pixelColor(152, 374).name().toStdString();
  // At 50% the fill ends near x = 150 + 210 = 360, so 400 still shows the track.
  EXPECT_TRUE(near(image.pixelColor(400, 374), token("BG_HOVER"), 8));
}

TEST(AnimatedSplashScreen, LogoIsDrawnOnlyWhenItsFileExists) {
  AnimatedSplashScreen without("/nonexistent/assets/logo.png");
  EXPECT_TRUE(without.logo_path().isEmpty());
  const QImage plain = without.picture().toImage();

  QTemporaryDir dir;
  const QString path = dir.filePath("logo.png");
  QImage logo(40, 20, QImage::Format_RGB32);  // wide: scaled to 100 by 50
  logo.fill(QColor("#ff0000"));
  ASSERT_TRUE(logo.save(path));
  AnimatedSplashScreen with(path);
  EXPECT_EQ(with.logo_path(), path);
  const QImage drawn = with.picture().toImage();
  EXPECT_TRUE(near(drawn.pixelColor(360, 110), QColor("#ff0000"), 4));
  // Scaled to 100 wide and centred on x = 360, the logo starts at 310. Unscaled, at 40 wide, it
  // would start at 340 and leave this point bare.
  EXPECT_TRUE(near(drawn.pixelColor(312, 110), QColor("#ff0000"), 4));
  EXPECT_FALSE(near(drawn.pixelColor(360, 80), QColor("#ff0000"), 40));  // above the scaled logo
  EXPECT_EQ(drawn.pixelColor(360, 80), plain.pixelColor(360, 80));
}

TEST(AnimatedSplashScreen, DotsCycleThroughFourStatesAndRedraw) {
  AnimatedSplashScreen splash;
  EXPECT_TRUE(splash.animating());
  splash.set_status("Loading");
  QList<int> seen;
  QImage previous = splash.picture().toImage();
  int changed = 0;
  // Five steps take the count past its wrap from 3 to 0 and one beyond.
  for (int i = 0; i < 5; ++i) {
    splash.advance_dots();
    seen << splash.dot_count();
    const QImage now = splash.picture().toImage();
    if (now != previous) ++changed;
    previous = now;
  }
  EXPECT_EQ(seen, (QList<int>{1, 2, 3, 0, 1}));
  EXPECT_EQ(changed, 5);
  // The timer drives it as well.
  const int before = splash.dot_count();
  EXPECT_TRUE(QTest::qWaitFor([&] { return splash.dot_count() != before; }, 10000));
}

TEST(AnimatedSplashScreen, StatusFromAnotherThreadArrivesOnTheGuiThread) {
  AnimatedSplashScreen splash;
  std::thread worker([&] {
    splash.set_status("Loading candles");
    splash.set_progress(42);
  });
  worker.join();
  // No events have been processed since the worker's calls, so both values are still waiting in
  // this thread's queue.
  EXPECT_EQ(splash.current_status(), "Initializing engine");  // not yet applied
  // Progress was sent second, so once 42 has arrived the status before it has been applied too.
  EXPECT_TRUE(QTest::qWaitFor([&] { return splash.current_progress() == 42; }, 10000));
  EXPECT_EQ(splash.current_status(), "Loading candles");
}

TEST(AnimatedSplashScreen, FinishShowsTheWindowAndClosesLater) {
  AnimatedSplashScreen splash;
  splash.show();
  QWidget window;
  splash.finish_with_main_window(&window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(splash.animating());
  EXPECT_TRUE(splash.isVisible());  // closes 200 ms later
  EXPECT_TRUE(QTest::qWaitFor([&] { return !splash.isVisible(); }, 10000));
  // A closed splash still takes values.
  splash.set_status("late");
  // Called on the GUI thread, so the value is there at once, without waiting for events.
  EXPECT_EQ(splash.current_status(), "late");
}

}  // namespace
}  // namespace kestrelvane
