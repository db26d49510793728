// The view's timeframe and its picture export, under xvfb-run.
#include "gui/gui_logging.h"
#include "gui/chart_widget.h"

#include <filesystem>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/prompter.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"

using namespace kestrelvane;

namespace {

// Each test runs inside its own temporary folder made the process's working directory, because the
// export writes there. The members are built before the constructor body, so the prompter and the
// fixed clock already exist when the view is shown.
class ChartExportTest : public test::ThemedTest {
 protected:
  ChartExportTest() {
    original_ = QDir::currentPath();
    // The running test's name is part of the path, so the tests here do not share a folder and one
    // test's picture cannot satisfy another.
    folder_ = std::filesystem::temp_directory_path() /
              ("kv_export_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    QDir::setCurrent(QString::fromStdString(folder_.string()));
    set_prompter(boxes);
    view.resize(640, 420);
    view.show();
  }
  ~ChartExportTest() override {
    set_prompter(nullptr);
    // The working directory goes back before the folder is removed; otherwise the process would be
    // left standing in a deleted directory.
    QDir::setCurrent(original_);
    std::filesystem::remove_all(folder_);
  }

  // The export reports later, from the event loop, which qWait keeps running. The wait ends at the
  // first box, or after 30 seconds with false.
  bool wait_for_box() {
    QElapsedTimer waited;
    waited.start();
    while (boxes->shown.empty() && waited.elapsed() < 30000) QTest::qWait(20);
    return !boxes->shown.empty();
  }

  // 2025-03-17 10:00:05 in India.
  test::ScopedFakeClock clock{test::ist_instant(2025, 3, 17, 10, 0, 5)};
  std::shared_ptr<ScriptedPrompter> boxes = std::make_shared<ScriptedPrompter>();
  SpotChartWidget view{nullptr, KESTREL_PLOTLY_DIR};
  std::filesystem::path folder_;
  QString original_;
  // The name carries the fixed clock's time: 10:00:05 on 17 March 2025 becomes 20250317_100005.
  const std::filesystem::path expected_ = "chart_export_20250317_100005.png";
};

TEST_F(ChartExportTest, PngIsWrittenInTheWorkingFolderThenReported) {
  view.export_chart();
  ASSERT_TRUE(wait_for_box());
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].kind, BoxKind::Information);
  EXPECT_EQ(boxes->shown[0].title, "Export");
  EXPECT_EQ(boxes->shown[0].text, "Chart exported as PNG");
  const QImage saved(QString::fromStdString((folder_ / expected_).string()));
  // A QImage is null both when the file is missing and when it cannot be decoded, so this covers
  // both.
  EXPECT_FALSE(saved.isNull());
  EXPECT_GT(saved.width(), 0);
}

TEST_F(ChartExportTest, AFailedWriteIsReportedNotClaimed) {
  // A folder where the file should go makes the write fail.
  std::filesystem::create_directories(folder_ / expected_);
  test::LogCapture logs;
  view.export_chart();
  ASSERT_TRUE(wait_for_box());
  EXPECT_EQ(boxes->shown[0].kind, BoxKind::Critical);
  EXPECT_EQ(boxes->shown[0].title, "Export Failed");
  EXPECT_TRUE(boxes->shown[0].text.contains("chart_export_20250317_100005.png"));
  EXPECT_TRUE(logs.contains("[SpotChartWidget.export_chart] Failed: "));
}

TEST_F(ChartExportTest, OtherFormatsDoNothing) {
  view.export_chart("svg");
  // There is no event to wait for, so a fixed pause gives a late box or file time to appear.
  QTest::qWait(200);
  EXPECT_TRUE(boxes->shown.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(ChartExportTest, SetTimeframeSignalsItsValue) {
  QSignalSpy changed(&view, &SpotChartWidget::timeframe_changed);
  const std::pair<TimeFrame, const char*> table[] = {{TimeFrame::M1, "1m"}, {TimeFrame::M15, "15m"},
                                                     {TimeFrame::H4, "4h"}, {TimeFrame::W1, "1w"}};
  for (const auto& [frame, value] : table) {
    view.set_timeframe(frame);
    EXPECT_EQ(view.core().timeframe(), frame);
    // takeFirst empties the spy again, so each row reads the signal of its own change.
    EXPECT_EQ(changed.takeFirst().at(0).toString(), value);
  }
}

}  // namespace
