// The daily trade dialog against a real database, the real trade state and
// model and a real engine on the fake broker: field checks, the derivative
// handling and its lookup, what a save stores (the multi-timeframe values
// included), the order after a save, failures, and saves that outlive a
// closed dialog.
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/gui_logging.h"

#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "Utils/OptionUtils.h"
#include "Utils/errors.h"
#include "broker/token_expiry_reporter.h"
#include "config.h"
#include "db/connector.h"
#include "db/kv_crud.h"
#include "gui/engine_call_runner.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "support/gui/settings_sandbox.h"
#include "support/gui/wheel.h"
#include "support/trading_app_test.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

// Drives the dialog through its public widgets and signals and checks the result in three places:
// the key store, the shared trade state and the engine's own settings. The fixture opens a dialog,
// waits until its first derivative handling and lot lookup have landed, and only then lets a test
// type. A save checks the fields at once, writes in the background, then emits save_completed and
// settings_saved, refreshes the engine and accepts. Tests therefore wait on signals in the event
// loop before they read what was stored.
constexpr SettingsSaveTimings kFast{40, 60, 80};

// Keeps each token expiry report as one "source: message" string. The mutex guards the list
// because a report may arrive on a different thread from the one where the test reads it; seen()
// hands out a copy for the same reason.
class RecordingReporter final : public TokenExpiryReporter {
 public:
  void handle_token_expired(const std::string& source, const std::string& error_msg,
                            std::function<void()>) override {
    std::lock_guard lock(mutex);
    reports.push_back(source + ": " + error_msg);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return reports;
  }
  std::mutex mutex;
  std::vector<std::string> reports;
};

// Holds the model and the call runner that the dialogs of one test share. The runner belongs to
// the fixture, so a test can still wait for the engine refresh after its dialog has been closed.
class DailyDialogTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    model = std::make_shared<DailyTradeSetting>();
  }
  void TearDown() override {
    // The reporter is installed globally, so it is removed here even for tests that never set one;
    // otherwise it would carry over into the next test.
    install_token_expiry_reporter(nullptr);
    TradingAppTest::TearDown();
  }
  // Passing a null m means the fixture's model, so a dialog that really has no model needs the
  // separate no_model flag. The dialog comes back shown and settled, which keeps the opening
  // lookup from overwriting what a test types next.
  std::unique_ptr<DailyTradeSettingGUI> dialog(std::shared_ptr<TradingApp> engine = nullptr,
                                               std::shared_ptr<DailyTradeSetting> m = nullptr, bool no_model = false) {
    auto d = std::make_unique<DailyTradeSettingGUI>(nullptr, no_model ? nullptr : (m ? m : model), std::move(engine),
                                                    runner, kFast);
    d->show();
    settle(*d);
    return d;
  }
  // The zero-delay handling and its lookup have run.
  static void settle(DailyTradeSettingGUI& d) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.expiry_badge || !d.expiry_badge->text().isEmpty(); }, 5000));
    d.join_lookups();
    QCoreApplication::processEvents();
  }
  // The engine gets a settings object separate from the dialog's model. If they shared one, the
  // engine would see new values as soon as the model changed, and a test could not tell whether
  // the refresh had run.
  std::shared_ptr<TradingApp> engine_with_own_model() {
    auto engine = make_shared();
    engine->set_trade_config(std::make_shared<DailyTradeSetting>());
    return engine;
  }
  // Selects by the item's data, not by its label, since the two differ: "NIFTY50" is shown as
  // "NIFTY 50". An unknown value fails here instead of quietly clearing the selection with index
  // -1.
  static void choose(QComboBox* combo, const char* value) {
    const int i = combo->findData(QString(value));
    ASSERT_GE(i, 0) << value;
    combo->setCurrentIndex(i);
  }
  // Opens a connection of its own on the test database, so a script can put in place rows and
  // triggers that the settings classes would not write themselves.
  void sql(const std::string& script) { Connection::open(db_path())->executescript(script); }
  static Json stored(const std::string& key) { return kv().get(key); }
  static QString status(const DailyTradeSettingGUI& d) { return d.status_label->text(); }

  test::SettingsSandbox sandbox;
  std::shared_ptr<DailyTradeSetting> model;
  std::shared_ptr<EngineCallRunner> runner = std::make_shared<EngineCallRunner>();
};

TEST_F(DailyDialogTest, ValidateFieldTable) {
  // Calls the check directly, without a save. Empty text is valid and gives a default: 0 for most
  // numbers, but 1 for max_num_of_option and cancel_after. Whole numbers are cut toward zero
  // before the range check, so "2.9" gives 2 and "-0.5" passes as 0 although the range starts at
  // 0. Hexadecimal, nan and inf count as unreadable, not as out of range.
  auto d = dialog();
  using K = ValueKind;
  struct Case {
    const char* key;
    const char* text;
    K kind;
    Json value;  // null: fails with the message
    const char* message;
  };
  const Case cases[] = {
      {"week", "", K::Whole, 0, ""},
      {"lower_percentage", "", K::Decimal, 0.0, ""},
      {"capital_reserve", "", K::Whole, 0, ""},
      {"max_num_of_option", "", K::Whole, 1, ""},
      {"cancel_after", "", K::Whole, 1, ""},
      {"week", "2.9", K::Whole, 2, ""},
      {"week", "-0.5", K::Whole, 0, ""},
      {"max_num_of_option", "1e3", K::Whole, 1000, ""},
      {"week", "54", K::Whole, nullptr, "week must be between 0 and 53"},
      {"week", "-1", K::Whole, nullptr, "week must be between 0 and 53"},
      {"capital_reserve", "1000001", K::Whole, nullptr, "capital_reserve must be between 0 and 1000000"},
      {"capital_reserve", "1000000", K::Whole, 1000000, ""},
      {"cancel_after", "abc", K::Whole, nullptr, "Invalid int value for cancel_after"},
      {"cancel_after", "0x10", K::Whole, nullptr, "Invalid int value for cancel_after"},
      {"lower_percentage", "abc", K::Decimal, nullptr, "Invalid float value for lower_percentage"},
      {"lower_percentage", "100.5", K::Decimal, nullptr, "lower_percentage must be between 0 and 100"},
      {"lower_percentage", "nan", K::Decimal, nullptr, "Invalid float value for lower_percentage"},
      {"lower_percentage", "2.5", K::Decimal, 2.5, ""},
      {"week", "inf", K::Whole, nullptr, "Invalid int value for week"},
      {"max_daily_loss", "1", K::Decimal, nullptr, "max_daily_loss must be between -1000000 and 0"},
      {"min_confidence", "1.5", K::Decimal, nullptr, "min_confidence must be between 0.0 and 1.0"},
      {"mtf_timeframes", "1,x,15", K::Text, nullptr, "Invalid timeframe format: x"},
      {"mtf_timeframes", " 1, 5 ,,15", K::Text, " 1, 5 ,,15", ""},
      {"derivative", "anything", K::Text, "anything", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " '" + c.text + "'");
    const DailyFieldCheck r = d->validate_field(c.key, c.text, c.kind);
    EXPECT_EQ(r.ok, !c.value.is_null());
    EXPECT_EQ(r.message.toStdString(), c.message);
    if (r.ok) {
      EXPECT_EQ(r.value, c.value);
      // JSON equality treats 0 and 0.0 as equal, so the number's type is compared separately;
      // without this a whole field could turn into a decimal unnoticed.
      EXPECT_EQ(r.value.is_number_integer(), c.value.is_number_integer());
    }
  }
}

TEST_F(DailyDialogTest, BadFieldsReportTheFirstOutlineEachAndWriteNothing) {
  auto d = dialog();
  d->entry("week")->setText("54");
  d->entry("lower_percentage")->setText("abc");
  d->entry("capital_reserve")->setText("1000001");
  // Starts on another tab so that the return to tab 0, where the first bad field sits, can be
  // seen.
  d->tabs->setCurrentIndex(2);
  // A dump of the whole store catches a write to any key, not just to the three fields under test.
  const std::string before = kv().all().dump();
  QSignalSpy saved(d.get(), &DailyTradeSettingGUI::settings_saved);
  QSignalSpy finished(d.get(), &DailyTradeSettingGUI::operation_finished);

  d->save();

  // Three fields are wrong, but the status names only the first one checked, while all three get
  // the outline. The valid cancel_after stays normal.
  EXPECT_EQ(status(*d), "✗ week must be between 0 and 53");
  EXPECT_EQ(d->tabs->currentIndex(), 0);
  for (const char* f : {"week", "lower_percentage", "capital_reserve"})
    EXPECT_EQ(d->entry(f)->property("look").toString(), "invalid") << f;
  EXPECT_EQ(d->entry("cancel_after")->property("look").toString(), "normal");
  EXPECT_EQ(d->save_btn->property("look").toString(), "error");
  EXPECT_TRUE(d->save_btn->isEnabled());
  EXPECT_FALSE(d->save_running());
  // No events have been processed since save(), so the refusal, its signal and the enabled button
  // all come from the call itself and no background save was started.
  EXPECT_EQ(finished.count(), 1);
  // Waiting for the button to recover its text also gives a wrongly started write time to show up
  // before the store is compared.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->save_btn->text() == "💾 Save Settings"; }, 5000));
  EXPECT_EQ(kv().all().dump(), before);
  EXPECT_EQ(saved.count(), 0);
  // The outline stays until the field is edited.
  EXPECT_EQ(d->entry("week")->property("look").toString(), "invalid");
  d->entry("week")->setText("5");
  EXPECT_EQ(d->entry("week")->property("look").toString(), "normal");

  d->entry("lower_percentage")->setText("1");
  d->entry("capital_reserve")->setText("0");
  // With the three numbers mended, the only fault left is the timeframe list, which shows that its
  // message is reached once the earlier checks pass.
  d->control<QLineEdit>("mtf_timeframes")->setText("1,x,15");
  d->save();
  EXPECT_EQ(status(*d), "✗ Invalid timeframe format: x");
  EXPECT_EQ(kv().all().dump(), before);
}

// Runs each index through the exchange and derivative boxes and compares the sizes, the strike
// step and the expiry rules that the dialog fills in. The later parts cover the switch between
// exchanges, the refill of an empty cap and lookups that overtake one another.
TEST_F(DailyDialogTest, DerivativeTable) {
  auto d = dialog();
  struct Case {
    const char* exchange;
    const char* derivative;
    const char* lot;
    const char* freeze;
    const char* multiplier;
    bool weekly;
  };
  const Case cases[] = {
      {"NSE", "BANKNIFTY", "30", "900", "100", false}, {"NSE", "FINNIFTY", "60", "1800", "50", false},
      {"NSE", "MIDCPNIFTY", "120", "2400", "25", false}, {"NSE", "NIFTY50", "65", "1800", "50", true},
      {"BSE", "SENSEX", "20", "400", "100", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.derivative);
    choose(d->exchange_combo, c.exchange);
    // The week is typed before the index is chosen, so a monthly index has a value to reset:
    // BANKNIFTY turns "3" into "0" and disables the field, while NIFTY50 keeps "3".
    d->entry("week")->setText("3");
    choose(d->derivative_combo, c.derivative);
    // Choosing the entry that is already current emits no change signal in Qt. That happens for
    // SENSEX, which becomes current as soon as BSE is chosen, so the handler is called directly to
    // make it run for every row.
    d->_on_derivative_changed();  // the same derivative again, after the week was typed
    // The placeholder is checked before any events run, while the lookup's result cannot have
    // reached the field yet. After the join and the event pass below, the lot size is there and
    // the usual hint is back.
    EXPECT_EQ(d->lot_size_field->placeholderText(), "Fetching...");
    d->join_lookups();
    QCoreApplication::processEvents();
    EXPECT_EQ(d->lot_size_field->text(), c.lot);
    EXPECT_EQ(d->lot_size_field->placeholderText(), "Auto-filled from NSE on derivative change");
    EXPECT_EQ(d->freeze_size_field->text(), c.freeze);
    EXPECT_EQ(d->multiplier_field->text(), c.multiplier);
    EXPECT_EQ(d->expiry_badge->text(), c.weekly ? "Weekly + Monthly" : "Monthly Only");
    QLineEdit* week = d->entry("week");
    EXPECT_EQ(week->isEnabled(), c.weekly);
    EXPECT_EQ(week->text(), c.weekly ? "3" : "0");
    EXPECT_EQ(week->toolTip(), c.weekly ? QString("0 = current/nearest weekly expiry.\n1 = next week's expiry, 2 = "
                                                  "two weeks out, etc.")
                                        : QString(c.derivative) +
                                              " has monthly-only expiry since SEBI circular Nov 20, 2024. Weekly "
                                              "expiry selection is not applicable.");
  }
  // BSE offers SENSEX alone; back on NSE the first entry is chosen.
  EXPECT_EQ(d->derivative_combo->count(), 1);
  EXPECT_EQ(d->derivative_combo->currentText(), "SENSEX");
  choose(d->exchange_combo, "NSE");
  EXPECT_EQ(d->derivative_combo->count(), 4);
  EXPECT_EQ(d->derivative_combo->currentText(), "NIFTY 50");
  EXPECT_TRUE(logs.contains("[_on_exchange_changed] Exchange set to NSE"));

  // An emptied cap is refilled with the index's freeze size; typed text stays.
  d->entry("max_num_of_option")->setText(" ");
  // The single space counts as empty, so MIDCPNIFTY's freeze size of 2400 goes in. The next change
  // to BANKNIFTY, whose freeze size is 900, must leave 2400 alone because the field now holds
  // text.
  choose(d->derivative_combo, "MIDCPNIFTY");
  EXPECT_EQ(d->entry("max_num_of_option")->text(), "2400");
  choose(d->derivative_combo, "BANKNIFTY");
  EXPECT_EQ(d->entry("max_num_of_option")->text(), "2400");
  EXPECT_EQ(d->freeze_size_field->text(), "900");

  // Quick changes: only the last derivative's lookup lands.
  for (const char* v : {"FINNIFTY", "MIDCPNIFTY", "BANKNIFTY", "NIFTY50"}) choose(d->derivative_combo, v);
  // The marker shows whether a result was written at all. The field must end at 65, the lot of
  // NIFTY50, and not at 60, 120 or 30 from the three indices chosen on the way.
  d->lot_size_field->setText("stale");
  d->join_lookups();
  QCoreApplication::processEvents();
  EXPECT_EQ(d->lot_size_field->text(), "65");
}

// Stores combinations the controls cannot show as they are, opens the dialog and saves without
// choosing an index. What is stored afterwards must match what was on screen, apart from the lot
// size, which is worked out from the index.
TEST_F(DailyDialogTest, StoredValuesOutsideTheControlsOpenAndSaveAsShown) {
  struct Case {
    const char* exchange;
    const char* derivative;
    const char* shown_exchange;
    const char* saved_derivative;
  };
  // The index stays; the exchange becomes the one that lists it.
  const Case cases[] = {
      {"NSE", "SENSEX", "BSE", "SENSEX"},
      {"MCX", "BANKNIFTY", "NSE", "BANKNIFTY"},
      {"BSE", "NIFTY50", "NSE", "NIFTY50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + "/" + c.derivative);
    model->set_exchange(c.exchange);
    model->set_derivative(c.derivative);
    // A look-back of 15 is more than the spin box shows: it opens at 10, and the save stores that
    // 10.
    model->set_call_lookback(15);
    model->set_week(2);
    // Neither this 999 nor the 12345 put into the field later may be stored. The save takes the
    // lot size from OptionUtils for the chosen index, in the store and in the trade state alike.
    model->set_lot_size(999);
    ASSERT_TRUE(model->save());
    auto d = dialog();
    EXPECT_EQ(d->exchange_combo->currentData().toString(), c.shown_exchange);
    EXPECT_EQ(d->derivative_combo->currentData().toString(), c.saved_derivative);
    EXPECT_EQ(d->control<QSpinBox>("call_lookback")->value(), 10);
    d->lot_size_field->setText("12345");
    QSignalSpy saved(d.get(), &DailyTradeSettingGUI::settings_saved);
    d->save();
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 10000));
    EXPECT_EQ(stored("daily_trade:derivative"), c.saved_derivative);
    EXPECT_EQ(stored("daily_trade:exchange"), c.shown_exchange);
    EXPECT_EQ(stored("daily_trade:call_lookback"), 10);
    const long long lot = OptionUtils::get_lot_size(c.saved_derivative);
    EXPECT_EQ(stored("daily_trade:lot_size"), lot);
    // Week 2 survives for SENSEX and NIFTY50, which have weekly expiries, and becomes 0 for
    // BANKNIFTY, which has none.
    EXPECT_EQ(stored("daily_trade:week"), OptionUtils::has_weekly_expiry(c.saved_derivative) ? 2 : 0);
    EXPECT_EQ(state().lot_size(), lot);
    d->reject();
  }
}

// Records the signals as they arrive and checks at each one what has already happened, because
// reading everything at the end could not prove the order. The sequence is store and trade state,
// save_completed, settings_saved, engine refresh, then accept.
TEST_F(DailyDialogTest, ASuccessfulSaveRunsInOrderAndStoresTheTimeframeFilter) {
  auto engine = engine_with_own_model();
  auto d = dialog(engine);
  d->entry("cancel_after")->setText("9");
  d->entry("lower_percentage")->setText("1.5");
  d->control<QDoubleSpinBox>("max_daily_loss")->setValue(-2500);
  d->control<QCheckBox>("use_mtf_filter")->setChecked(true);
  d->control<QLineEdit>("mtf_timeframes")->setText("1, 3");
  d->control<QSpinBox>("mtf_ema_fast")->setValue(7);
  d->control<QSpinBox>("mtf_agreement_required")->setValue(3);
  const long long engine_before = engine->trade_config()->cancel_after();
  // If the engine already held 9, neither the check that it is still unchanged at settings_saved
  // nor the one that it is refreshed at accept would prove anything.
  ASSERT_NE(engine_before, 9);
  std::vector<std::string> order;
  QObject::connect(d.get(), &DailyTradeSettingGUI::save_completed, [&](bool ok, const QString& message) {
    order.push_back("completed " + message.toStdString());
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored("daily_trade:cancel_after"), 9);  // group written
    EXPECT_DOUBLE_EQ(state().max_daily_loss(), -2500.0);  // trade state updated
  });
  QObject::connect(d.get(), &DailyTradeSettingGUI::settings_saved, [&] {
    order.push_back("settings_saved");
    EXPECT_EQ(status(*d), "✓ Settings saved successfully!");
    EXPECT_EQ(d->save_btn->text(), "✓ Saved!");
    EXPECT_EQ(engine->trade_config()->cancel_after(), engine_before);  // the engine is refreshed after
  });
  QSignalSpy accepted(d.get(), &QDialog::accepted);

  d->save();
  // save() returns while the write is still under way; the disabled button keeps a second click
  // from reaching it.
  EXPECT_EQ(d->save_btn->text(), "⏳ Saving...");
  EXPECT_FALSE(d->save_btn->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return accepted.count() == 1; }, 10000));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "completed Settings saved successfully!");
  EXPECT_EQ(order[1], "settings_saved");
  EXPECT_EQ(engine->trade_config()->cancel_after(), 9);
  EXPECT_DOUBLE_EQ(engine->trade_config()->lower_percentage(), 1.5);
  EXPECT_TRUE(logs.contains("Signal engine configuration reloaded"));

  EXPECT_EQ(stored("use_mtf_filter"), true);
  // The typed "1, 3" is split at the comma and trimmed before it is stored. The filter's keys
  // carry no "daily_trade:" prefix, unlike the other settings.
  EXPECT_EQ(stored("mtf_timeframes"), Json::array({"1", "3"}));
  EXPECT_EQ(stored("mtf_ema_fast"), 7);
  EXPECT_EQ(stored("mtf_agreement_required"), 3);
  EXPECT_TRUE(state().use_mtf_filter());
  // The main window reloads its model; the next opening shows the stored filter.
  auto reloaded = std::make_shared<DailyTradeSetting>();
  // The new dialog gets no engine and a freshly built model, so the values it shows come from
  // storage and not from the objects used for the save. The timeframes come back joined as "1,3",
  // without the space that was typed.
  auto again = dialog(nullptr, reloaded);
  EXPECT_TRUE(again->control<QCheckBox>("use_mtf_filter")->isChecked());
  EXPECT_EQ(again->control<QLineEdit>("mtf_timeframes")->text(), "1,3");
  EXPECT_EQ(again->control<QSpinBox>("mtf_ema_fast")->value(), 7);
  EXPECT_EQ(again->entry("cancel_after")->text(), "9");
}

// A stored loss limit the model cannot read closes the risk gate: the dialog
// opens with the field marked invalid and the risk manager's reason, and will
// not save the 0.00 it shows until a limit is entered.
TEST_F(DailyDialogTest, AnUnreadableLossLimitOpensMarkedWithTheGatesReason) {
  // Writes a JSON string where a number belongs, going round the model's setter. The trade state
  // then reads the limit as NaN.
  sql("UPDATE app_kv SET value = '\"abc\"' WHERE key = 'daily_trade:max_daily_loss'");
  ASSERT_TRUE(model->load());
  ASSERT_TRUE(std::isnan(state().max_daily_loss()));
  // The expected text is taken from the risk manager itself, so the dialog's tooltip and status
  // must give the same reason that blocks trading.
  RiskManager risk;
  const std::string reason = risk.get_risk_summary()["block_reason"].get<std::string>();
  ASSERT_EQ(reason, "Risk check error: max_daily_loss nan is not a usable limit (-1000000 to 0)");

  auto d = dialog();
  auto* loss = d->control<QDoubleSpinBox>("max_daily_loss");
  EXPECT_EQ(loss->property("look").toString(), "invalid");
  EXPECT_EQ(loss->toolTip().toStdString(), reason);
  EXPECT_EQ(status(*d).toStdString(), "✗ " + reason);
  EXPECT_EQ(d->control<QSpinBox>("max_trades_per_day")->property("look").toString(), "") << "the usable one is not marked";

  QSignalSpy saved(d.get(), &DailyTradeSettingGUI::settings_saved);
  d->save();
  EXPECT_EQ(status(*d).toStdString(), "✗ Enter a usable max_daily_loss before saving: " + reason);
  // Leaves time for a save that should not have started, so that the zero count and the untouched
  // "abc" mean something.
  QTest::qWait(100);
  EXPECT_EQ(saved.count(), 0);
  EXPECT_EQ(stored("daily_trade:max_daily_loss"), "abc") << "nothing stored";

  // Entering a value clears the mark, and only then does a save go through. A real limit of -3000
  // replaces the unreadable one in the store and in the trade state.
  loss->setValue(-3000.0);
  EXPECT_EQ(loss->property("look").toString(), "normal");
  d->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 10000));
  EXPECT_EQ(stored("daily_trade:max_daily_loss"), -3000.0);
  EXPECT_DOUBLE_EQ(state().max_daily_loss(), -3000.0);
}

// Covers the gap between settings_saved and the delayed accept. A close in that gap must win over
// the accept, yet the store and the engine still receive the new reserve.
TEST_F(DailyDialogTest, ClosingWhileTheAcceptWaitsRejectsWithEverythingStored) {
  auto engine = engine_with_own_model();
  auto d = dialog(engine);
  d->entry("capital_reserve")->setText("25000");
  QSignalSpy saved(d.get(), &DailyTradeSettingGUI::settings_saved);
  d->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 10000));
  d->reject();
  ASSERT_TRUE(runner->wait_idle(10000));
  // Waits past the delay of the accept, so that a late one would have changed the result before it
  // is read.
  QTest::qWait(200);
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(stored("daily_trade:capital_reserve"), 25000);
  EXPECT_EQ(engine->trade_config()->capital_reserve(), 25000);
}

TEST_F(DailyDialogTest, FailedWritesShowTheFailureAndKeepTheDialogOpen) {
  struct Case {
    const char* refused;  // keys the database refuses
  };
  // The first round refuses the settings group, the second the timeframe filter's keys. Either
  // refusal alone must make the whole save report failure with the same message.
  for (const Case c : {Case{"daily_trade:%"}, Case{"mtf_%"}}) {
    SCOPED_TRACE(c.refused);
    const std::string when = std::string(" ON app_kv WHEN NEW.key LIKE '") + c.refused +
                             "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
    // Both triggers are needed because a key may be inserted or updated, depending on whether it
    // exists already. Dropping them first lets the second round replace the pattern of the first.
    sql("DROP TRIGGER IF EXISTS refuse_insert; DROP TRIGGER IF EXISTS refuse_update; "
        "CREATE TRIGGER refuse_insert BEFORE INSERT" + when + " CREATE TRIGGER refuse_update BEFORE UPDATE" + when);
    auto d = dialog();
    d->entry("cancel_after")->setText("7");
    d->control<QSpinBox>("mtf_ema_fast")->setValue(4);
    QSignalSpy saved(d.get(), &DailyTradeSettingGUI::settings_saved);
    d->save();
    // The status alone is not enough, since the button can be used again only when the save is no
    // longer running; both are waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->save_running() && status(*d).startsWith("✗"); }, 10000));
    EXPECT_EQ(status(*d), "✗ Failed to save: Failed to save settings to database");
    EXPECT_EQ(d->save_btn->property("look").toString(), "error");
    EXPECT_TRUE(d->save_btn->isEnabled());
    // The error look is temporary. The button returns to normal by itself while the dialog stays
    // open with the typed values for another try.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->save_btn->property("look").toString() == "normal"; }, 5000));
    EXPECT_EQ(d->save_btn->text(), "💾 Save Settings");
    EXPECT_EQ(saved.count(), 0);
    EXPECT_TRUE(d->isVisible());
  }
}

// By the time the refresh runs, the settings are already stored, so its failure must not hold the
// dialog open. Both kinds of error are logged, but only an expired token also goes to the
// reporter.
TEST_F(DailyDialogTest, AFailingRefreshIsLoggedAndTheDialogStillCloses) {
  auto reporter = std::make_shared<RecordingReporter>();
  install_token_expiry_reporter(reporter);
  struct Case {
    bool token;
    std::size_t reports;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.token);
    auto d = dialog(engine_with_own_model());
    // Replaces the step that updates the engine with one that throws, so the failure comes after a
    // save that has succeeded.
    d->set_engine_refresh([token = c.token](TradingApp&) {
      if (token) throw TokenExpiredError("session expired at the broker");
      throw std::runtime_error("refresh refused");
    });
    QSignalSpy accepted(d.get(), &QDialog::accepted);
    d->save();
    ASSERT_TRUE(QTest::qWaitFor([&] { return accepted.count() == 1; }, 10000));
    EXPECT_TRUE(logs.contains(c.token ? "Failed to refresh app: session expired" : "Failed to refresh app: refresh refused"));
    EXPECT_EQ(reporter->seen().size(), c.reports);
  }
  // The one report comes from the token round and carries the dialog's source name in front of the
  // broker's message.
  EXPECT_EQ(reporter->seen().front(), "daily_trade_settings: session expired at the broker");
}

TEST_F(DailyDialogTest, WithoutAModelTheFieldsStartEmptyAndSaveFails) {
  auto d = dialog(nullptr, nullptr, true);
  EXPECT_TRUE(logs.contains("No daily trade setting object"));
  EXPECT_EQ(d->entry("cancel_after")->text(), "");
  EXPECT_EQ(d->entry("week")->text(), "");
  // With no stored cap the field is empty when the first handling runs, so it takes the freeze
  // size of the default index NIFTY50, which is 1800.
  EXPECT_EQ(d->entry("max_num_of_option")->text(), "1800");  // filled by the first handling
  EXPECT_EQ(d->derivative_combo->currentData().toString(), "NIFTY50");
  EXPECT_DOUBLE_EQ(d->control<QDoubleSpinBox>("max_daily_loss")->value(), -5000.0);
  EXPECT_EQ(d->control<QSpinBox>("mtf_ema_slow")->value(), 21);
  EXPECT_EQ(d->control<QLineEdit>("mtf_timeframes")->text(), "1,5,15");
  // The empty fields pass the checks as 0 or 1, so the save gets as far as the write step and
  // fails there for want of a model. That is why the message starts with "Failed to save".
  d->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d->save_running() && status(*d).startsWith("✗"); }, 10000));
  EXPECT_EQ(status(*d), "✗ Failed to save: Daily trade setting object is missing");
  EXPECT_TRUE(d->isVisible());
}

// The hook names the build step that is to throw. A failing tab is replaced by a label in its own
// place, a failing index box by a disabled one, and a failure of the whole setup by an error card.
TEST_F(DailyDialogTest, FailingPartsGiveTheirStandIns) {
  struct Case {
    const char* step;
    int tab;
    const char* text;
  };
  const Case cases[] = {{"core_tab", 0, "❌ Error building settings tab: injected failure in core_tab"},
                        {"risk_tab", 1, "❌ Error building risk tab: injected failure in risk_tab"},
                        {"mtf_tab", 2, "❌ Error building MTF tab: injected failure in mtf_tab"},
                        {"info_tab", 3, "❌ Error building information tab: injected failure in info_tab"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Built directly because the fixture's helper takes no hooks; the labels exist once the
    // constructor returns, so nothing has to be shown or waited for.
    auto d = std::make_unique<DailyTradeSettingGUI>(nullptr, model, nullptr, runner, kFast, PopupTestHooks{c.step});
    auto* label = d->tabs->widget(c.tab)->findChild<QLabel*>("tabError");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), c.text);
  }
  auto combo = std::make_unique<DailyTradeSettingGUI>(nullptr, model, nullptr, runner, kFast,
                                                      PopupTestHooks{"derivative_combo"});
  EXPECT_FALSE(combo->derivative_combo->isEnabled());
  EXPECT_EQ(combo->derivative_combo->currentText(), "Error");
  // The box reads "Error" but still carries NIFTY50 as its data, so code that asks for the chosen
  // index gets a usable one.
  EXPECT_EQ(combo->derivative_combo->currentData().toString(), "NIFTY50");

  auto card = std::make_unique<DailyTradeSettingGUI>(nullptr, model, nullptr, runner, kFast, PopupTestHooks{"_init_ui"});
  EXPECT_TRUE(card->is_error_card());
  EXPECT_EQ(card->error_label()->text(), "❌ Failed to initialize settings dialog.\nPlease check the logs.");
}

// A save held by the database: a second click starts nothing; closing the
// dialog meanwhile still stores, announces and refreshes, and every thread ends.
TEST_F(DailyDialogTest, HeldSaveOutlivesCloseStress) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto engine = engine_with_own_model();
    auto d = dialog(engine);
    // Each round stores a different reserve, 1000, 1001 and 1002, so a value left by the previous
    // round cannot pass for this one.
    d->entry("capital_reserve")->setText(QString::number(1000 + round));
    QSignalSpy saved(d.get(), &DailyTradeSettingGUI::settings_saved);
    QSignalSpy started(d.get(), &DailyTradeSettingGUI::operation_started);

    auto holder = Connection::open(db_path());
    // BEGIN IMMEDIATE takes SQLite's write lock at once. The save's own write has to wait until
    // the COMMIT below, which keeps it running for as long as the test needs.
    holder->executescript("BEGIN IMMEDIATE;");
    d->save();
    ASSERT_TRUE(d->save_running());
    d->save();
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(logs.contains("Save already in progress"));
    d->close();
    EXPECT_TRUE(logs.contains("Closing while save in progress"));
    // Closing clears the widget pointers while the save is still held, so whatever finishes the
    // save afterwards cannot rely on the controls.
    EXPECT_EQ(d->exchange_combo, nullptr);
    holder->executescript("COMMIT;");

    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 15000));
    ASSERT_TRUE(runner->wait_idle(10000));
    EXPECT_EQ(stored("daily_trade:capital_reserve"), 1000 + round);
    EXPECT_EQ(engine->trade_config()->capital_reserve(), 1000 + round);
    EXPECT_NE(d->result(), QDialog::Accepted);
    // settings_saved can arrive before the save is marked as ended, so this is waited for before
    // the dialog is destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->save_running(); }, 5000));
    d.reset();  // joins the ended save and lookup threads
  }
}

TEST_F(DailyDialogTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  auto d = dialog();
  // Makes sure there are boxes to try; with none found, the empty list expected below would prove
  // nothing.
  EXPECT_GE(test::value_boxes(d.get()).size(), 4);
  EXPECT_EQ(test::boxes_the_wheel_changes(d.get()), QStringList());
}

}  // namespace
}  // namespace kestrelvane
