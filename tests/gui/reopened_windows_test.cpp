// A kept window closed while the theme or the density changes comes back
// wholly in the look of the moment: no pixel in a colour of the other theme,
// and every widget with the sheet, palette and font that the same window built
// fresh in that look gives it.
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QTest>

#include "db/db_installer.h"
#include "gui/neighbour_windows.h"
#include "gui/popups/system_monitor.h"
#include "gui/system_metrics.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

struct KeptWindow {
  const char* name;
  std::function<std::unique_ptr<NeighbourWindow>(QWidget* parent)> make;
  // What the window does once shown that a picture should wait for.
  std::function<void(NeighbourWindow*)> settle = nullptr;
};

void PrintTo(const KeptWindow& kept, std::ostream* out) { *out << kept.name; }

// The system monitor colours its bars by the machine's load, which moves
// between the two builds of the window a test holds side by side: it reads
// figures that stay put.
struct SteadyMetrics : SystemMetrics {
  std::optional<double> cpu_percent() override { return 35.0; }
  std::optional<double> memory_percent() override { return 40.0; }
};

class SteadySystemMonitor final : public NeighbourWindow {
 public:
  explicit SteadySystemMonitor(QWidget* parent) {
    SystemMonitorSettings settings;
    settings.metrics = std::make_shared<SteadyMetrics>();
    window_ = new SystemMonitorPopup(nullptr, parent, settings);
  }
  ~SteadySystemMonitor() override { delete window_.data(); }
  QWidget* widget() override { return window_.data(); }

 private:
  QPointer<SystemMonitorPopup> window_;
};

std::vector<KeptWindow> kept_windows() {
  const NeighbourFactories f = real_neighbour_factories();
  return {
      {"backtest window", [f](QWidget* p) { return f.backtest_window({}, nullptr, p); }},
      {"strategy editor", [f](QWidget* p) { return f.strategy_editor(p); }},
      // A theme change shows the group colours until the next reading comes.
      {"strategy picker", [f](QWidget* p) { return f.strategy_picker({}, p); },
       [](NeighbourWindow* w) { static_cast<StrategyPickerApi*>(w)->refresh(); }},
      {"log viewer", [f](QWidget* p) { return f.log_popup(p); }},
      {"trade history", [f](QWidget* p) { return f.trade_history(p); }},
      {"statistics", [f](QWidget* p) { return f.stats_popup(p); }},
      {"connection monitor", [f](QWidget* p) { return f.connection_monitor({}, p); }},
      {"system monitor", [](QWidget* p) { return std::make_unique<SteadySystemMonitor>(p); }},
      {"signal console", [f](QWidget* p) { return f.signal_debug({}, p); }},
  };
}

// The solid colours of the theme not in force that the one in force lacks.
std::set<QRgb> other_theme_colours() {
  const auto in_force = theme_manager().palette();
  std::set<QRgb> ours;
  for (const auto& entry : in_force->table()) ours.insert(QColor(to_qstring(token_text(entry.value))).rgb());
  std::set<QRgb> theirs;
  for (const auto& entry : theme_manager().is_dark() ? LIGHT_TOKENS : DARK_TOKENS) {
    const std::string text = token_text(entry.value);
    if (text.size() != 7 || text[0] != '#') continue;  // see-through colours blend with what is under them
    const QRgb colour = QColor(to_qstring(text)).rgb();
    if (!ours.count(colour)) theirs.insert(colour);
  }
  return theirs;
}

// Pixels of `shown` in a colour of the other theme where `fresh` has another.
long long pixels_of_other_theme(const QImage& shown, const QImage& fresh) {
  const std::set<QRgb> theirs = other_theme_colours();
  const QImage a = shown.convertToFormat(QImage::Format_RGB32);
  const QImage b = fresh.convertToFormat(QImage::Format_RGB32);
  long long count = 0;
  for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
    const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < std::min(a.width(), b.width()); ++x) count += p[x] != q[x] && theirs.count(p[x] | 0xff000000u);
  }
  return count;
}

// What the widgets on screen of two windows built alike show differently:
// their sheet, the palette colours they paint with and their font. (A widget
// off screen, on a page behind another tab, takes its looks when shown.)
std::vector<std::string> looks_apart(QWidget* shown, QWidget* fresh) {
  const QList<QWidget*> ours = shown->findChildren<QWidget*>();
  const QList<QWidget*> theirs = fresh->findChildren<QWidget*>();
  if (ours.size() != theirs.size()) return {"the windows hold different widgets"};
  std::vector<std::string> apart;
  const auto name = [](QWidget* w) {
    return std::string(w->metaObject()->className()) + " '" + to_std(w->objectName()) + "'";
  };
  for (int i = 0; i < ours.size(); ++i) {
    QWidget* a = ours[i];
    QWidget* b = theirs[i];
    if (std::string(a->metaObject()->className()) != b->metaObject()->className()) {
      apart.push_back("different widgets at " + name(a));
      continue;
    }
    if (!a->isVisible()) continue;
    if (a->styleSheet() != b->styleSheet()) apart.push_back(name(a) + " sheet: " + to_std(a->styleSheet()));
    for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text, QPalette::Button,
                            QPalette::ButtonText}) {
      if (a->palette().color(role) != b->palette().color(role)) {
        apart.push_back(name(a) + " palette: " + to_std(a->palette().color(role).name()));
        break;
      }
    }
    if (a->font() != b->font()) apart.push_back(name(a) + " font: " + to_std(a->font().toString()));
  }
  return apart;
}

class ReopenedWindowTest : public test::PopupTest, public ::testing::WithParamInterface<KeptWindow> {
 protected:
  ReopenedWindowTest() {
    EXPECT_TRUE(run_startup_check()->ok);  // the editor and the picker read the strategy store
    theme_manager().apply_startup_theme();
    host.setCentralWidget(new QWidget(&host));
    host.resize(400, 300);
    host.show();  // a change now restyles the shown windows and leaves the rest for later
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
  }

  // Shown and settled: its layouts, polish and zero-time timers have run.
  static QImage shown(QWidget* w) {
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    QTest::qWait(60);
    return w->grab().toImage();
  }

  // Opens the window, closes it, makes the change and opens it again; then
  // holds it against one of the same window built after the change.
  void expect_reopened_in_current_look(const std::function<void()>& change, bool by_pixels = true) {
    auto window = GetParam().make(&host);
    ASSERT_TRUE(window && window->widget());
    shown(window->widget());
    window->widget()->close();
    change();
    const auto settled = [&](NeighbourWindow* w) {
      shown(w->widget());
      if (GetParam().settle) GetParam().settle(w);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // rows it replaced
      QTest::qWait(60);
      return w->widget()->grab().toImage();
    };
    const QImage reopened = settled(window.get());
    auto fresh = GetParam().make(&host);
    fresh->widget()->resize(window->widget()->size());
    const QImage expected = settled(fresh.get());
    const std::string look =
        to_std(theme_manager().current_theme()) + " theme, " + to_std(theme_manager().current_density()) + " density";
    if (by_pixels) {
      EXPECT_EQ(reopened.size(), expected.size());
      EXPECT_EQ(pixels_of_other_theme(reopened, expected), 0) << "in the " << look;
    }
    const auto apart = looks_apart(window->widget(), fresh->widget());
    EXPECT_TRUE(apart.empty()) << apart.size() << " widgets apart in the " << look << ", first: " << apart.front();
    fresh->widget()->close();
    window->widget()->close();
  }

  test::TempDataDir data_dir;
  QMainWindow host;
};

TEST_P(ReopenedWindowTest, ThemeToggledOnceWhileClosed) {
  expect_reopened_in_current_look([] { theme_manager().toggle(); });
}

TEST_P(ReopenedWindowTest, ThemeToggledTwiceWhileClosed) {
  expect_reopened_in_current_look([] {
    theme_manager().toggle();
    theme_manager().toggle();
  });
}

// Sizes follow the density, so a window's picture may differ from a fresh
// one's in its layout: its widgets' looks may not.
TEST_P(ReopenedWindowTest, DensityChangedWhileClosed) {
  expect_reopened_in_current_look([] { theme_manager().set_density("relaxed"); }, false);
}

INSTANTIATE_TEST_SUITE_P(KeptWindows, ReopenedWindowTest, ::testing::ValuesIn(kept_windows()),
                         [](const ::testing::TestParamInfo<KeptWindow>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace kestrelvane
