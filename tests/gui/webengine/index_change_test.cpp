// An index saved in the Daily Trade dialog reaches the main window at once: its
// chart is titled with the new index and its candles are fetched for it.
#include "TradingGUI.h"
#include "../main_window/main_window_fixture.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "data/candle_store_manager.h"
#include "gui/chart_panel.h"
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/main_window/settings_dialogs.h"
#include "settings/daily_trade_setting.h"

namespace kestrelvane {
namespace {

// Puts a real chart panel into the main window and replaces its Daily Trade entry with a scripted
// run of the real dialog.
class IndexChangeTest : public test::MainWindowTest {
 protected:
  void TearDown() override {
    // Workers end first, so that none is still running when the store is cleared.
    if (window) window->wait_for_workers(20000);
    reset_settings_dialogs();
    candle_store_manager().clear();
    test::MainWindowTest::TearDown();
  }
  TradingGUI& open_with_chart() {
    auto o = options();
    o.chart_factory = [](QWidget* parent) { return new SimpleChartWidget(parent, KESTREL_PLOTLY_DIR); };
    TradingGUI& w = open(o);
    // The start-up work is finished and its reports delivered before a test begins to count
    // fetches.
    EXPECT_TRUE(w.wait_for_workers(20000));
    QCoreApplication::processEvents();
    return w;
  }
  // The window's Daily Trade entry opens the real dialog, lets `act` work on
  // it and saves.
  static void install_daily(std::function<void(DailyTradeSettingGUI&)> act) {
    SettingsDialogs dialogs;
    // The hook keeps its own copy of act, since it outlives this call. Whatever act captures by
    // reference must live until the dialog has run.
    dialogs.daily = [act](QWidget* parent, std::shared_ptr<DailyTradeSetting> model, std::shared_ptr<TradingApp>,
                          SettingsDialogs::Saved on_saved) {
      DailyTradeSettingGUI d(parent, std::move(model), nullptr, nullptr, SettingsSaveTimings{40, 60, 80});
      QObject::connect(&d, &DailyTradeSettingGUI::settings_saved, &d, [on_saved] { on_saved(); });
      d.show();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !d.expiry_badge->text().isEmpty(); }, 5000));
      d.join_lookups();
      act(d);
      // The spy is attached before the save, so an early signal is not missed.
      QSignalSpy saved(&d, &DailyTradeSettingGUI::settings_saved);
      d.save();
      // The signal may come inside save() or later from the event loop; waiting alone would miss
      // the first case.
      EXPECT_TRUE(saved.count() == 1 || saved.wait(10000));
      // The dialog is a local object, so its save has to end before it goes out of scope.
      d.join_save();
      return true;
    };
    set_settings_dialogs(dialogs);
  }
};

TEST_F(IndexChangeTest, ASavedIndexRetitlesTheChartAndAnUntouchedSaveLeavesIt) {
  TradingGUI& w = open_with_chart();
  w.timer_chart->stop();  // the test is the only tick
  ASSERT_TRUE(w.daily_setting->save());
  w.chart_widget->set_symbol(QString::fromStdString(w.daily_setting->derivative()));
  const QString first = w.chart_widget->title_text();
  ASSERT_EQ(first, "NIFTY50");

  struct Case {
    const char* name;
    const char* exchange;  // nullptr: untouched
    QString title;
    int fetches;
  };
  // The order matters: the untouched save leaves NIFTY50 in place, from which the second row
  // changes to SENSEX, as the log line at the end expects.
  const Case cases[] = {
      {"untouched", nullptr, "NIFTY50", 0},
      {"SENSEX picked", "BSE", "SENSEX", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_daily([&](DailyTradeSettingGUI& d) {
      if (c.exchange) d.exchange_combo->setCurrentIndex(d.exchange_combo->findData(c.exchange));
    });
    // The counter runs on through both rows, so each row is judged by its difference.
    const int before = w.chart_dispatches_;
    w._open_daily();
    EXPECT_EQ(w.chart_widget->title_text(), c.title);
    EXPECT_EQ(w.chart_dispatches_ - before, c.fetches);
    ASSERT_TRUE(w.wait_for_workers(20000));
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(w.daily_setting->derivative(), "SENSEX");
  EXPECT_TRUE(logs.contains("[TradingGUI._on_settings_saved] Index NIFTY50 → SENSEX: the chart follows"));
}

}  // namespace
}  // namespace kestrelvane
