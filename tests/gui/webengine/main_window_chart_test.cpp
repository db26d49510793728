// The main window's chart fetch over the real chart panel (a web view, hence
// here under xvfb-run rather than with the other main window tests).
#include "TradingGUI.h"
#include "gui/gui_logging.h"
#include "../main_window/main_window_fixture.h"

#include <QCoreApplication>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "data/candle_store_manager.h"
#include "gui/chart_panel.h"
#include "gui/chart_widget.h"
#include "gui/status_bar.h"
#include "gui/theme_manager.h"
#include "settings/daily_trade_setting.h"
#include "support/candle_frames.h"

namespace kestrelvane {
namespace {

class MainWindowChartTest : public test::MainWindowTest {
 protected:
  void TearDown() override {
    if (window) window->wait_for_workers(20000);
    candle_store_manager().clear();
    test::MainWindowTest::TearDown();
  }
  TradingGUI& open_with_chart(const std::string& fault) {
    auto o = options();
    o.chart_factory = [](QWidget* parent) { return new SimpleChartWidget(parent, KESTREL_PLOTLY_DIR); };
    o.fault_at = fault;
    TradingGUI& w = open(o);
    settle(w);
    w.daily_setting->set_derivative("NIFTY50");
    return w;
  }
  // Lets the window's workers end and their reports arrive.
  static void settle(TradingGUI& w) {
    ASSERT_TRUE(w.wait_for_workers(20000));
    QCoreApplication::processEvents();
  }
  static bool loading(TradingGUI& w) {
    const QWidget* overlay = w.chart_widget->overlay();
    return overlay && !overlay->isHidden();
  }
  static int pages(TradingGUI& w) { return w.chart_widget->view()->pages_shown(); }
};

TEST_F(MainWindowChartTest, AFetchThatEndsWithoutDataTakesTheLoadingDownAndShowsAFailure) {
  struct Case {
    const char* name;
    const char* fault;
    bool broker;
    bool failure_page;
  };
  const Case cases[] = {
      {"the broker gives no history", "", true, true},
      {"the fetch throws", "fetch", true, true},
      {"no broker yet", "", false, false},  // last: the broker comes below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    candle_store_manager().clear();
    TradingGUI& w = open_with_chart(c.fault);
    candle_store_manager().initialize(c.broker ? broker : nullptr);
    const int before = pages(w);
    w._force_chart_refresh();
    EXPECT_TRUE(loading(w));
    settle(w);
    ASSERT_TRUE(pump_until([&] { return !loading(w); }));
    EXPECT_EQ(pages(w), before + (c.failure_page ? 1 : 0));

    // The chart tick keeps trying, quietly: no overlay, the page not reloaded.
    w._chart_update_pending = true;
    w._do_chart_update();
    EXPECT_FALSE(loading(w));
    settle(w);
    EXPECT_FALSE(loading(w));
    EXPECT_EQ(pages(w), before + (c.failure_page ? 1 : 0));
  }

  // A broker that comes makes the next try a real fetch again, shown as loading until its data.
  TradingGUI& w = *window;
  candle_store_manager().initialize(broker);
  broker->set_history(test::session_day(2025, 3, 14));
  w._chart_update_pending = true;
  w._do_chart_update();
  EXPECT_TRUE(loading(w));
  settle(w);
  ASSERT_TRUE(pump_until([&] { return !loading(w); }));
  EXPECT_FALSE(w.chart_widget->view()->core().series().empty());
}

// Bars the store already holds are redrawn over the chart in sight: neither a
// refresh (F5) nor a new bar puts "Fetching historical data…" over a chart
// that has its data.
TEST_F(MainWindowChartTest, BarsTheStoreHoldsAreRedrawnWithoutTheLoadingOverlay) {
  TradingGUI& w = open_with_chart("");
  w.timer_chart->stop();  // the test is the only tick
  candle_store_manager().initialize(broker);
  const Instant open = test::ist_instant(2025, 3, 17, 9, 15);
  candle_store_manager().create_from_dataframe("NIFTY50", test::minute_bars(open, 30));
  w._force_chart_refresh();
  EXPECT_FALSE(loading(w));
  settle(w);
  ASSERT_TRUE(pump_until([&] { return !w.chart_widget->view()->core().series().empty(); }));

  candle_store_manager().create_from_dataframe("NIFTY50", test::minute_bars(open, 31));
  const int before = w.chart_dispatches_;
  w._update_chart_if_needed();
  EXPECT_EQ(w.chart_dispatches_, before + 1);
  EXPECT_FALSE(loading(w));
  settle(w);
  EXPECT_FALSE(loading(w));
}

// At its least size, in manual mode (the buttons take a second row), the
// window still shows the chart whole above its button panel, and the panel,
// the day's strip and the status bar one under the other, in every density.
TEST_F(MainWindowChartTest, AtItsLeastSizeTheChartStaysWholeAboveTheButtons) {
  TradingGUI& w = open_with_chart("");
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.radio_manual->setChecked(true);
  const auto on_window = [&](QWidget* part) { return QRect(part->mapTo(&w, QPoint()), part->size()); };
  for (const char* density : {"compact", "normal", "relaxed"}) {
    SCOPED_TRACE(density);
    theme_manager().set_density(density);
    w.resize(w.minimumSize());
    QTest::qWait(50);
    ASSERT_EQ(w.size(), QSize(1100, 700));
    ASSERT_FALSE(w.manual_buttons_container->isHidden());
    const QRect chart = on_window(w.chart_widget);
    const QRect view = on_window(w.chart_widget->view());
    const QRect buttons = on_window(w.btn_panel);
    const QRect strip = on_window(w.daily_pnl_widget->widget());
    const QRect bar = on_window(w.app_status_bar);
    EXPECT_TRUE(chart.contains(view)) << "the chart's page reaches below its panel";
    EXPECT_LE(chart.bottom(), buttons.top());
    EXPECT_LE(buttons.bottom(), strip.top());
    EXPECT_LE(strip.bottom(), bar.top());
    EXPECT_LE(bar.bottom(), w.height());
    EXPECT_GE(view.height(), w.chart_widget->view()->minimumHeight());
  }
}

}  // namespace
}  // namespace kestrelvane
