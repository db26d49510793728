// The re-entry dialog against a real database: the master switch, the candle
// timelines, the daily cap, Defaults without storage, save outcomes and the
// modal run's result.
#include "gui/re_entry/ReEntrySettingGUI.h"
#include "gui/gui_logging.h"

#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "db/connector.h"
#include "db/kv_crud.h"
#include "settings/reentry_setting.h"
#include "support/gui/settings_sandbox.h"
#include "support/gui/wheel.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

constexpr ReEntryTimings kFast{30, 80};

class ReEntryDialogTest : public test::InstalledStorageTest {
 protected:
  void sql(const std::string& script) { Connection::open(db_path())->executescript(script); }
  static Json stored(const std::string& key) { return kv().get(key); }
  test::SettingsSandbox sandbox;
};

TEST_F(ReEntryDialogTest, TheMasterSwitchGatesTheOtherTabs) {
  auto model = std::make_shared<ReEntrySetting>();
  model->set_allow_reentry(false);
  ASSERT_TRUE(model->save());
  // The dialog opens with re-entry off; ticking the box below must open the tabs at once, without
  // a save.
  ReEntrySettingGUI d(model, nullptr, kFast);
  EXPECT_TRUE(d.tabs->isTabEnabled(0));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(d.tabs->isTabEnabled(i)) << i;
  d.allow_check->setChecked(true);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(d.tabs->isTabEnabled(i)) << i;
  EXPECT_EQ(d.tabs->tabText(1), "⏱️  Candles");
}

TEST_F(ReEntryDialogTest, TimelinesFollowTheirSpinBoxes) {
  ReEntrySettingGUI d(nullptr, nullptr, kFast);
  // A wait of n candles gives n + 2 boxes, EXIT and ENTRY around W1 to Wn: 1 gives three, 0 gives
  // two and 30 gives 32, with W30 at index 30.
  EXPECT_EQ(d.tp_timeline->box_texts(), (QStringList{"EXIT", "W1", "ENTRY"}));
  EXPECT_EQ(d.tp_timeline->legend()->text(), "  Take-Profit Exit: Re-entry allowed after 1 candle after exit");
  d.sl_spin->setValue(0);
  EXPECT_EQ(d.sl_timeline->box_texts(), (QStringList{"EXIT", "ENTRY"}));
  EXPECT_EQ(d.sl_timeline->legend()->text(), "  Stop-Loss Exit: Re-entry allowed immediately after exit");
  d.signal_spin->setValue(30);
  EXPECT_EQ(d.signal_timeline->box_texts().size(), 32);
  EXPECT_EQ(d.signal_timeline->box_texts().at(30), "W30");
  EXPECT_EQ(d.signal_timeline->legend()->text(), "  Signal-Based Exit: Re-entry allowed after 30 candles after exit");
  // Values out of range are pulled to the nearest bound: 99 becomes 30 here, and 0.1 becomes 0.5
  // below.
  d.signal_spin->setValue(99);
  EXPECT_EQ(d.signal_spin->value(), 30);
  EXPECT_EQ(d.max_per_day_spin->text(), "Unlimited");
  d.price_pct_spin->setValue(0.1);
  EXPECT_DOUBLE_EQ(d.price_pct_spin->value(), 0.5);
  EXPECT_DOUBLE_EQ(d.price_pct_spin->singleStep(), 0.5);
}

TEST_F(ReEntryDialogTest, DefaultsStoreNothingUntilSaved) {
  auto model = std::make_shared<ReEntrySetting>();
  // Both values differ from the defaults of 3 and 5, so loading the defaults is visible and an
  // unwanted write would change the store.
  model->set_min_candles_after_sl(9);
  model->set_price_filter_pct(12.5);
  ASSERT_TRUE(model->save());
  const std::string before = kv().all().dump();
  {
    ReEntrySettingGUI d(model, nullptr, kFast);
    d.show();
    d._on_reset();
    EXPECT_EQ(d.status_label->text(), "⚠️ Defaults loaded — click Save to apply");
    EXPECT_EQ(d.sl_spin->value(), 3);
    d.reject();
  }
  EXPECT_EQ(kv().all().dump(), before);
  EXPECT_EQ(model->min_candles_after_sl(), 9);

  ReEntrySettingGUI d(model, nullptr, kFast);
  d.show();
  d._on_reset();
  // Saving writes the defaults to the database but not to the model passed in, which keeps its 9.
  d._on_save();
  EXPECT_EQ(stored("reentry:min_candles_after_sl"), 3);
  EXPECT_EQ(stored("reentry:price_filter_pct"), 5.0);
  EXPECT_EQ(stored("reentry:max_reentries_per_day"), 0);
  EXPECT_EQ(model->min_candles_after_sl(), 9);  // the caller reloads after Accepted
}

TEST_F(ReEntryDialogTest, TheModalRunReturnsAcceptedOnlyAfterASuccessfulSave) {
  sql("CREATE TRIGGER refuse BEFORE INSERT ON app_kv WHEN NEW.key LIKE 'reentry:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  ReEntrySettingGUI d(nullptr, nullptr, kFast);
  int result = -1;
  bool failed_shown = false;
  // exec() blocks until the dialog ends, so the steps are queued beforehand and run inside its
  // event loop.
  QTimer::singleShot(0, &d, [&] {
    d.sl_spin->setValue(5);
    d._on_save();
    failed_shown = d.status_label->text() == "❌ Save failed — check logs";
    EXPECT_FALSE(d.save_btn->isEnabled());
    // 150 ms is longer than both values in kFast, so the button has been enabled again by then.
    QTimer::singleShot(150, &d, [&] {
      EXPECT_TRUE(d.save_btn->isEnabled());
      EXPECT_TRUE(d.isVisible());  // the failed save left the run going
      // With the trigger gone the second save succeeds, and that is what ends exec() with
      // Accepted.
      sql("DROP TRIGGER refuse;");
      d._on_save();
    });
  });
  result = d.exec();
  EXPECT_TRUE(failed_shown);
  EXPECT_EQ(result, QDialog::Accepted);
  EXPECT_EQ(d.status_label->text(), "✅ Settings saved successfully");
  EXPECT_EQ(stored("reentry:min_candles_after_sl"), 5);
}

TEST_F(ReEntryDialogTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  auto model = std::make_shared<ReEntrySetting>();
  // Re-entry is switched on so that the other tabs, which hold spin boxes, are enabled while the
  // wheel is tried.
  model->set_allow_reentry(true);
  ReEntrySettingGUI d(model, nullptr, kFast);
  d.show();
  // The minimum count keeps the next check from passing merely because no boxes were found.
  EXPECT_GE(test::value_boxes(&d).size(), 4);
  EXPECT_EQ(test::boxes_the_wheel_changes(&d), QStringList());
}

}  // namespace
}  // namespace kestrelvane
