/*
 * Drives the chart panel with a scripted frame source in place of a candle store. Choosing a
 * symbol or clicking a timeframe button makes the panel call that source, which notes each request
 * as "symbol@minutes" and then returns the fixture's frame or throws. The tests compare these
 * notes with the title, the button states, the signals and the log. The loading overlay is checked
 * apart from any fetch.
 */
#include "gui/gui_logging.h"
#include "gui/chart_panel.h"

#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "Utils/errors.h"
#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"

using namespace kestrelvane;

class ChartPanelTest : public test::ThemedTest {
 protected:
  ChartPanelTest() {
    panel.set_frame_source([this](const std::string& symbol, int minutes) -> std::optional<CandleFrame> {
      reads.push_back(symbol + "@" + std::to_string(minutes));
      // The request is noted before the throw, so a failing read still counts as a read.
      if (fail_with_token) throw TokenExpiredError("Token expired or invalid");
      return frame;
    });
  }
  SimpleChartWidget panel{nullptr, KESTREL_PLOTLY_DIR};
  std::vector<std::string> reads;
  // Left empty, it plays a store that has no bars; the tests here never fill it.
  std::optional<CandleFrame> frame;
  bool fail_with_token = false;
};

TEST_F(ChartPanelTest, ButtonsTitleAndActiveTimeframe) {
  ASSERT_EQ(SimpleChartWidget::TIMEFRAMES.size(), 6u);
  EXPECT_EQ(panel.get_current_timeframe(), 5);
  EXPECT_EQ(panel.title_text(), "Market Chart");
  EXPECT_TRUE(panel.button(5)->property("active").toBool());
  QSignalSpy changed(&panel, &SimpleChartWidget::timeframe_changed);
  panel.button(5)->click();  // the active one: nothing
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(reads.empty());
  panel.button(15)->click();  // no symbol yet: buttons and label only
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(panel.get_current_timeframe(), 15);
  EXPECT_TRUE(panel.button(15)->property("active").toBool());
  EXPECT_FALSE(panel.button(5)->property("active").toBool());
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(SimpleChartWidget::timeframe_label(60), "1h");
  EXPECT_EQ(SimpleChartWidget::timeframe_label(7), "7m");
}

TEST_F(ChartPanelTest, EmptyStoreKeepsThePageAndWarns) {
  test::LogCapture logs;
  // The count is taken before the fetch, so an equal count afterwards shows that no page replaced
  // the current one.
  const int before = panel.view()->pages_shown();
  panel.set_symbol("NIFTY");
  EXPECT_EQ(reads, (std::vector<std::string>{"NIFTY@5"}));
  EXPECT_EQ(panel.title_text(), "NIFTY");
  EXPECT_TRUE(logs.contains("[SimpleChartWidget] Empty data for NIFTY at 5m"));
  EXPECT_EQ(panel.view()->pages_shown(), before);
  panel.button(1)->click();
  // The empty answer did not lose the symbol: the click alone asks for NIFTY again, now at 1
  // minute.
  EXPECT_EQ(reads.back(), "NIFTY@1");
}

TEST_F(ChartPanelTest, TokenExpiryFromTheStoreReachesThePanelOnce) {
  QSignalSpy expired(&panel, &SimpleChartWidget::token_expired);
  fail_with_token = true;
  panel.set_symbol("NIFTY");
  ASSERT_EQ(expired.count(), 1);
  EXPECT_EQ(expired.at(0).at(0).toString(), "Token expired or invalid");
}

TEST_F(ChartPanelTest, LoadingOverlay) {
  panel.resize(800, 500);
  panel.show_loading();
  ASSERT_NE(panel.overlay(), nullptr);
  EXPECT_EQ(panel.overlay()->objectName(), "chartLoadingOverlay");
  // The panel itself is not shown yet, so isVisible would be false in any case; isVisibleTo leaves
  // the panel's own state out.
  EXPECT_TRUE(panel.overlay()->isVisibleTo(&panel));
  EXPECT_EQ(panel.overlay()->findChild<QLabel*>()->text(), QStringLiteral("Fetching historical data…"));
  // Nothing in it moves: a fetch that never ends must not keep the window redrawing.
  EXPECT_TRUE(panel.overlay()->findChildren<QProgressBar*>().isEmpty());
  // Shown before the panel is on screen, it still follows the panel's size.
  panel.resize(1000, 680);
  panel.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(panel.overlay()->geometry(), panel.rect());
  panel.hide_loading();
  EXPECT_FALSE(panel.overlay()->isVisibleTo(&panel));
}
