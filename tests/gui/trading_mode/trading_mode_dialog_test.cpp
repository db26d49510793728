// The trading-mode dialog against a real database, the real trade state and a
// real engine (no trading): the LIVE gate and its questions, Apply and Save,
// clamped values, the daily risk limits left alone, and an open position.
#include "gui/trading_mode/TradingModeSettingGUI.h"
#include "gui/gui_logging.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "db/kv_crud.h"
#include "gui/engine_call_runner.h"
#include "gui/prompter.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/trading_mode_setting.h"
#include "support/gui/settings_sandbox.h"
#include "support/gui/wheel.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

// Drives the real dialog through its widgets, then checks the widget states, the questions the
// scripted prompter recorded and the stored key-value data. SetUp builds one settings model and
// one engine on it, and dialog() hands both to each new dialog together with a shared runner.
// Applying or saving also refreshes the engine through that runner, so tests wait for it to go
// idle before they check the refresh. The prompter must be installed before a dialog asks
// anything, and TearDown removes it again.
class TradingModeDialogTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    set_prompter(prompts);
    model = std::make_shared<TradingModeSetting>();
    engine = std::make_shared<TradingApp>(config, model, nullptr, sleeper);
  }
  void TearDown() override {
    // Queued work may still use the engine, so the runner is drained before the test drops its
    // reference.
    runner->wait_idle(10000);
    engine.reset();
    set_prompter(nullptr);
    TradingAppTest::TearDown();
  }
  std::unique_ptr<TradingModeSettingGUI> dialog() {
    auto d = std::make_unique<TradingModeSettingGUI>(nullptr, model, engine, runner, TradingModeTimings{60});
    d->show();
    return d;
  }
  static void choose(TradingModeSettingGUI& d, TradingMode mode) {
    // Looks the entry up by its stored enum value, so neither the label nor the order of entries
    // matters. findData gives -1 for an absent mode, which would clear the selection.
    d.mode_combo->setCurrentIndex(d.mode_combo->findData(static_cast<int>(mode)));
  }
  // Reads the store rather than the model, so a value changed only in memory does not count as
  // saved.
  static Json stored(const std::string& key) { return kv().get(key); }

  test::SettingsSandbox sandbox;
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<TradingModeSetting> model;
  std::shared_ptr<TradingApp> engine;
  std::shared_ptr<EngineCallRunner> runner = std::make_shared<EngineCallRunner>();
};

TEST_F(TradingModeDialogTest, LiveIsGatedByTheSwitchAndAYesEveryTime) {
  auto d = dialog();
  EXPECT_TRUE(d->warning_card->isHidden());
  choose(*d, TradingMode::LIVE);
  EXPECT_FALSE(d->warning_card->isHidden());
  EXPECT_EQ(d->warning_text->text(), "⚠️ Check 'Enable live trading' to save LIVE mode");
  EXPECT_FALSE(d->apply_btn->isEnabled());
  EXPECT_FALSE(d->save_btn->isEnabled());
  EXPECT_FALSE(d->simulation_card->isEnabled());
  d->live_switch->setChecked(true);
  EXPECT_EQ(d->warning_text->text(), "⚠️ LIVE MODE - Real money will be used!");
  EXPECT_TRUE(d->apply_btn->isEnabled());
  EXPECT_TRUE(d->save_btn->isEnabled());
  // Turning the live switch on does not unlock this box.
  EXPECT_FALSE(d->confirm_check->isEnabled());
  EXPECT_EQ(d->confirm_check->toolTip(), "Not enforced yet: live orders are placed without a per-trade question.");

  // Comparing a dump of the whole store shows that a refused apply wrote no key, not just that the
  // mode stayed.
  const std::string before = kv().all().dump();
  prompts->answers = {false};
  d->_apply_settings();
  EXPECT_EQ(d->status_label->text(), "✗ Failed to apply settings");
  EXPECT_EQ(kv().all().dump(), before);

  QSignalSpy saved(d.get(), &TradingModeSettingGUI::mode_saved);
  // One yes for each of the two applies: an earlier yes is not remembered. With the refusal above,
  // that makes three identical questions.
  prompts->answers = {true, true};
  d->_apply_settings();
  d->_apply_settings();
  EXPECT_EQ(prompts->asked,
            (std::vector<QString>{"Confirm Live Trading", "Confirm Live Trading", "Confirm Live Trading"}));
  // The spy was created after the refused apply, so it counts just the two that went through.
  EXPECT_EQ(saved.count(), 2);
  EXPECT_EQ(stored("trading_mode:mode"), "Live");
  EXPECT_EQ(stored("trading_mode:allow_live_trading"), true);
  EXPECT_EQ(d->status_label->text(), "✓ Settings applied successfully!");
}

TEST_F(TradingModeDialogTest, SaveAcceptsLaterAndApplyThenCloseIsRejectedButStored) {
  {
    auto d = dialog();
    choose(*d, TradingMode::BACKTEST);
    EXPECT_TRUE(d->simulation_card->isEnabled());
    QSignalSpy accepted(d.get(), &QDialog::accepted);
    d->_save_settings();
    EXPECT_EQ(d->status_label->text(), "✓ Settings saved successfully!");
    d->_save_settings();  // ignored until the dialog closes
    EXPECT_TRUE(logs.contains("Save already in progress"));
    // Saving does not accept the dialog at once; the signal comes only while the wait below runs
    // the event loop.
    EXPECT_EQ(accepted.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return accepted.count() == 1; }, 10000));
    EXPECT_EQ(stored("trading_mode:mode"), "Backtest");
  }
  auto d = dialog();
  choose(*d, TradingMode::PAPER);
  QSignalSpy saved(d.get(), &TradingModeSettingGUI::mode_saved);
  QSignalSpy rejected(d.get(), &QDialog::rejected);
  d->_apply_settings();
  d->close();
  // Closing after an apply still ends as a rejection, yet it does not undo what was stored.
  EXPECT_EQ(rejected.count(), 1);
  EXPECT_EQ(saved.count(), 1);
  EXPECT_EQ(stored("trading_mode:mode"), "Paper");
  ASSERT_TRUE(runner->wait_idle(10000));
  EXPECT_TRUE(logs.contains("[TradingModeSettingGUI] Trading app refreshed after mode change (mode=Paper)"));
}

TEST_F(TradingModeDialogTest, StoredValuesOutsideTheInputsOpenClampedAndRiskLimitsStay) {
  // The model accepts these values although the inputs cannot show them: 2.5 opens as 1.00 %,
  // 10000 as 5000 and a balance of 0.0 as 100000.
  model->set_slippage_percent(2.5);
  model->set_delay_ms(10000);
  model->set_paper_balance(0.0);
  ASSERT_TRUE(model->save());
  DailyTradeSetting daily;  // the user's stored limit, which the gate enforces
  ASSERT_TRUE(daily.set_field("max_daily_loss", -2000.0));
  ASSERT_TRUE(daily.save());
  auto d = dialog();
  EXPECT_EQ(d->slippage_spin->text(), "1.00 %");
  EXPECT_EQ(d->delay_spin->value(), 5000);
  EXPECT_DOUBLE_EQ(d->balance_spin->value(), 100000.0);
  // Saving writes back what the inputs show, so the stored 2.5 becomes 1.0 without any edit.
  d->_save_settings();
  EXPECT_EQ(stored("trading_mode:slippage_percent"), 1.0);
  EXPECT_EQ(stored("trading_mode:delay_ms"), 5000);
  ASSERT_TRUE(runner->wait_idle(10000));
  // Checked only after the refresh has finished; an earlier read could not show that the refresh
  // keeps the limit.
  EXPECT_DOUBLE_EQ(state().max_daily_loss(), -2000.0);
}

TEST_F(TradingModeDialogTest, AnOpenPositionIsAskedAboutBeforeTheModeChanges) {
  OrderRecord record{0, "PAPER_1", 75, test::CE, 100.0, "PAPER"};
  state().set_orders({record});
  state().set_current_position(std::string("Call"));
  auto d = dialog();
  choose(*d, TradingMode::LIVE);
  d->live_switch->setChecked(true);
  const std::string before = kv().all().dump();
  // Yes to going live, no to the open position: the second answer alone must stop the change.
  prompts->answers = {true, false};
  d->_apply_settings();
  ASSERT_EQ(prompts->asked, (std::vector<QString>{"Confirm Live Trading", "Open Position"}));
  EXPECT_EQ(d->status_label->text(), "✗ Failed to apply settings");
  EXPECT_EQ(kv().all().dump(), before);

  // Paper to paper asks nothing more.
  choose(*d, TradingMode::PAPER);
  d->_apply_settings();
  EXPECT_EQ(prompts->asked.size(), 2u);
  EXPECT_EQ(stored("trading_mode:mode"), "Paper");
}

TEST_F(TradingModeDialogTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  auto d = dialog();
  QApplication::setActiveWindow(d.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
  const QVariant mode = d->mode_combo->currentData();
  test::turn_wheel(d->mode_combo, -1);
  EXPECT_EQ(d->mode_combo->currentData(), mode);
  EXPECT_TRUE(d->warning_card->isHidden());
  // Guards the next check, which would pass trivially if no boxes were found.
  EXPECT_GE(test::value_boxes(d.get()).size(), 3);
  EXPECT_EQ(test::boxes_the_wheel_changes(d.get()), QStringList());
  EXPECT_EQ(d->mode_combo->currentData(), mode);
}

}  // namespace
}  // namespace kestrelvane
