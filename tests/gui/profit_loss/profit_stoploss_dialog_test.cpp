// The profit and stop-loss dialog against a real database, the real trade
// state and a real engine (no trading): field checks, validation feedback,
// the owned save thread, the order of settings_saved and the engine refresh,
// and saves that outlive a closed dialog.
#include "gui/profit_loss/ProfitStoplossSettingGUI.h"
#include "gui/gui_logging.h"

#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "db/connector.h"
#include "db/kv_crud.h"
#include "gui/engine_call_runner.h"
#include "gui/prompter.h"
#include "new_main.h"
#include "settings/profit_stoploss_setting.h"
#include "support/gui/settings_sandbox.h"
#include "support/gui/wheel.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

constexpr ProfitStoplossTimings kFast{40, 60, 80};

// The runner is shared between the fixture and the dialog, so a test can wait for the engine
// refresh even after the dialog has closed. The scripted prompter stands in for real prompts.
class ProfitDialogTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    set_prompter(prompts);
    // Built here and not in a member initialiser, which would run before the base set-up.
    model = std::make_shared<ProfitStoplossSetting>();
  }
  void TearDown() override {
    // Undone in reverse order: the global prompter is cleared before the base fixture goes, so no
    // later test inherits this one's.
    set_prompter(nullptr);
    TradingAppTest::TearDown();
  }
  // Without an engine the dialog only saves; tests that look at the refresh pass one in.
  std::unique_ptr<ProfitStoplossSettingGUI> dialog(std::shared_ptr<TradingApp> engine = nullptr) {
    auto d = std::make_unique<ProfitStoplossSettingGUI>(nullptr, model, std::move(engine), runner, kFast);
    d->show();
    return d;
  }
  // Opens a connection of its own, apart from the one the dialog saves through. A trigger made
  // here still applies there, because it is part of the database.
  void sql(const std::string& script) { Connection::open(db_path())->executescript(script); }
  static Json stored(const std::string& key) { return kv().get(key); }

  test::SettingsSandbox sandbox;
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<ProfitStoplossSetting> model;
  std::shared_ptr<EngineCallRunner> runner = std::make_shared<EngineCallRunner>();
};

TEST_F(ProfitDialogTest, ValidateFieldTable) {
  auto d = dialog();
  struct Case {
    const char* field;
    const char* text;
    const char* activation;  // the activation input's text, for max profit
    bool valid;
    double value;
    const char* message;
  };
  // Both ends of a range are allowed, as 100 and -50 show. Stoploss drops its sign, so -7 gives 7,
  // while SL at Activation keeps it. Max profit must be strictly above the activation: 10 against
  // 10 fails and 10.1 passes. Exponent notation is read, but hexadecimal, a decimal comma, inf and
  // nan are refused.
  const Case cases[] = {
      {"tp_percentage", "", "10", false, 0, "Take Profit is required"},
      {"tp_percentage", "   ", "10", false, 0, "Take Profit is required"},
      {"tp_percentage", "abc", "10", false, 0, "Take Profit must be a valid number"},
      {"tp_percentage", "inf", "10", false, 0, "Take Profit must be a valid number"},
      {"tp_percentage", "nan", "10", false, 0, "Take Profit must be a valid number"},
      {"tp_percentage", "1,5", "10", false, 0, "Take Profit must be a valid number"},
      {"tp_percentage", "0x10", "10", false, 0, "Take Profit must be a valid number"},
      {"tp_percentage", "-5", "10", false, 0, "Take Profit must be between 0.1 and 100.0"},
      {"tp_percentage", "100", "10", true, 100.0, ""},
      {"tp_percentage", "100.5", "10", false, 0, "Take Profit must be between 0.1 and 100.0"},
      {"tp_percentage", "1e1", "10", true, 10.0, ""},
      {"stoploss_percentage", "-7", "10", true, 7.0, ""},
      {"stoploss_percentage", "0.05", "10", false, 0, "Stoploss must be between 0.1 and 50.0"},
      {"trailing_sl_at_activation", "-50", "10", true, -50.0, ""},
      {"trailing_sl_at_activation", "-50.1", "10", false, 0, "SL at Activation must be between -50.0 and 100.0"},
      {"max_profit", "10", "10", false, 0, "Max Profit must be greater than Activation Threshold"},
      {"max_profit", "10.1", "10", true, 10.1, ""},
      {"max_profit", "5", "", true, 5.0, ""},
      {"max_profit", "5", "x", false, 0, "Max Profit must be a valid number"},
      {"max_profit", "250", "10", false, 0, "Max Profit must be between 0.1 and 200.0"},
      {"profit_step", "20.5", "10", false, 0, "Step Size must be between 0.1 and 20.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.text + "'");
    // The activation is read from its input and not passed in, so it has to be set before max
    // profit is checked.
    d->entries["trailing_activation_pct"]->setText(c.activation);
    const FieldCheck r = d->validate_field(c.field, c.text);
    EXPECT_EQ(r.valid, c.valid);
    // The value means something only for accepted text; refused rows carry a 0 that is not
    // compared.
    if (c.valid) EXPECT_DOUBLE_EQ(r.value, c.value);
    EXPECT_EQ(r.message.toStdString(), c.message);
  }
}

TEST_F(ProfitDialogTest, InvalidInputsAreAllMarkedTheFirstShownAndNothingStored) {
  auto d = dialog();
  d->profit_type_combo->setCurrentIndex(1);  // TRAILING
  d->entries["tp_percentage"]->setText("");
  d->entries["trailing_activation_pct"]->setText("");
  d->entries["max_profit"]->setText("5");
  d->entries["profit_step"]->setText("99");
  // Leaves the second tab open, so that the jump back to the first invalid input on tab 0 can be
  // seen.
  d->tabs->setCurrentIndex(1);
  // The whole key-value store is compared, so a partial write of the valid fields would show as
  // well.
  const std::string before = kv().all().dump();
  QSignalSpy saved(d.get(), &ProfitStoplossSettingGUI::settings_saved);

  d->save();

  EXPECT_EQ(d->status_label->text(), "✗ Take Profit is required");
  EXPECT_EQ(d->tabs->currentIndex(), 0);
  for (const char* f : {"tp_percentage", "trailing_activation_pct", "profit_step"})
    EXPECT_EQ(d->entries[f]->property("look").toString(), "invalid") << f;
  EXPECT_NE(d->entries["max_profit"]->property("look").toString(), "invalid");  // empty activation counts as 0
  // The button can be clicked again at once, while its text and the status line are put back only
  // after a delay, hence the wait below.
  EXPECT_TRUE(d->save_btn->isEnabled());
  EXPECT_EQ(d->save_btn->text(), "⏳ Validating...");
  EXPECT_FALSE(d->save_running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->save_btn->text() == "💾 Save Settings"; }, 5000));
  EXPECT_TRUE(d->status_label->text().isEmpty());
  EXPECT_EQ(kv().all().dump(), before);
  EXPECT_EQ(saved.count(), 0);
}

TEST_F(ProfitDialogTest, ASuccessfulSaveEmitsThenRefreshesTheEngineThenAccepts) {
  auto engine = std::make_shared<TradingApp>(config, nullptr, nullptr, sleeper);
  auto d = dialog(engine);
  d->entries["tp_percentage"]->setText("18.5");
  d->entries["stoploss_percentage"]->setText("-6");
  // Starts as true, so only the handler can clear it, by finding the reload line not yet logged
  // when the signal arrives.
  bool refreshed_before_signal = true;
  int emitted = 0;
  QObject::connect(d.get(), &ProfitStoplossSettingGUI::settings_saved, [&] {
    ++emitted;
    refreshed_before_signal = logs.contains("Signal engine configuration reloaded");
  });
  QSignalSpy accepted(d.get(), &QDialog::accepted);

  d->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return emitted == 1; }, 10000));
  EXPECT_FALSE(refreshed_before_signal);
  EXPECT_EQ(d->status_label->text(), "✓ Settings saved successfully!");
  EXPECT_EQ(d->save_btn->text(), "✓ Saved!");
  // The dialog stays open for a moment to show the success text, so acceptance must not have come
  // yet.
  EXPECT_EQ(accepted.count(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return accepted.count() == 1; }, 10000));
  EXPECT_EQ(emitted, 1);
  // The refresh goes through the runner, and acceptance does not prove that it has ended; the log
  // is read only once the runner is idle.
  ASSERT_TRUE(runner->wait_idle(10000));
  EXPECT_TRUE(logs.contains("Signal engine configuration reloaded"));
  EXPECT_EQ(stored("profit_stoploss:tp_percentage"), 18.5);
  EXPECT_EQ(stored("profit_stoploss:stoploss_percentage"), 6.0);
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 18.5);
  EXPECT_DOUBLE_EQ(state().stoploss_percentage(), 6.0);
}

TEST_F(ProfitDialogTest, StopSavesWithoutTheTrailingInputsAndKeepsFixedAndStoredDecimals) {
  model->set_profit_type("FIXED");
  model->set_tp_percentage(7.25);
  model->set_max_profit(44.0);
  ASSERT_TRUE(model->save());
  auto d = dialog();
  // The selector has no entry of its own for FIXED and shows it as STOP, yet saving untouched must
  // write FIXED back.
  EXPECT_EQ(d->profit_type_combo->currentData().toString(), "STOP");
  EXPECT_EQ(d->entries["tp_percentage"]->text(), "7.25");
  EXPECT_FALSE(d->entries["max_profit"]->isEnabled());
  // 500 is above the limit of 200, but the input is disabled under STOP: it must neither block the
  // save nor replace the stored 44.
  d->entries["max_profit"]->setText("500");
  QSignalSpy saved(d.get(), &ProfitStoplossSettingGUI::settings_saved);
  d->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 10000));
  EXPECT_EQ(stored("profit_stoploss:profit_type"), "FIXED");
  EXPECT_EQ(stored("profit_stoploss:tp_percentage"), 7.25);
  EXPECT_EQ(stored("profit_stoploss:max_profit"), 44.0);

  // Changing the selector drops the stored FIXED.
  d->profit_type_combo->setCurrentIndex(1);
  d->profit_type_combo->setCurrentIndex(0);
  d->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 2; }, 10000));
  EXPECT_EQ(stored("profit_stoploss:profit_type"), "STOP");
}

TEST_F(ProfitDialogTest, ARefusedWriteShowsTheFailureAndLeavesTheStateAlone) {
  // A known value other than the 33 typed below, so a state updated despite the failed write would
  // show.
  state().set_tp_percentage(15.0);
  // The trigger aborts inserts of this dialog's keys only; the rest of the store stays writable.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON app_kv WHEN NEW.key LIKE 'profit_stoploss:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  auto engine = std::make_shared<TradingApp>(config, nullptr, nullptr, sleeper);
  auto d = dialog(engine);
  d->entries["tp_percentage"]->setText("33");
  QSignalSpy saved(d.get(), &ProfitStoplossSettingGUI::settings_saved);
  d->save();
  // Waits for the thread to end as well as for the text, so the checks below cannot run ahead of a
  // late signal or refresh.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d->save_running() && d->status_label->text().startsWith("✗"); }, 10000));
  EXPECT_EQ(d->status_label->text(), "✗ Failed to save settings to file");
  EXPECT_EQ(saved.count(), 0);
  EXPECT_FALSE(runner->busy());
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 15.0);
  EXPECT_TRUE(d->isVisible());
}

TEST_F(ProfitDialogTest, ASaveHeldByTheDatabaseIgnoresSecondClicksAndOutlivesCancel) {
  auto engine = std::make_shared<TradingApp>(config, nullptr, nullptr, sleeper);
  auto d = dialog(engine);
  d->entries["tp_percentage"]->setText("21");
  QSignalSpy saved(d.get(), &ProfitStoplossSettingGUI::settings_saved);

  // Another connection holds the write lock; the save thread waits on it.
  auto holder = Connection::open(db_path());
  // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take it only at the first
  // write and the save could slip through.
  holder->executescript("BEGIN IMMEDIATE;");
  d->save();
  ASSERT_TRUE(d->save_running());
  d->save();
  EXPECT_TRUE(logs.contains("Save already in progress"));
  // Cancelling only hides the dialog. The save already under way goes on, and after the commit it
  // must still store 21, emit once and refresh the engine, without turning the result into
  // Accepted.
  d->reject();
  EXPECT_FALSE(d->isVisible());
  QTest::qWait(100);
  holder->executescript("COMMIT;");

  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 15000));
  ASSERT_TRUE(runner->wait_idle(10000));
  EXPECT_TRUE(logs.contains("Signal engine configuration reloaded"));
  EXPECT_EQ(stored("profit_stoploss:tp_percentage"), 21.0);
  EXPECT_EQ(d->result(), QDialog::Rejected);
  d.reset();  // joins the ended save thread
}

TEST_F(ProfitDialogTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  auto d = dialog();
  // At least one box must be found, or the empty list expected below would prove nothing.
  EXPECT_GE(test::value_boxes(d.get()).size(), 1);
  EXPECT_EQ(test::boxes_the_wheel_changes(d.get()), QStringList());
}

}  // namespace
}  // namespace kestrelvane
