// The Daily Trade dialog opens on the stored index, whatever exchange it was
// stored under, and a Save the trader made without touching the index stores
// the index as it was. Max Options is shown in units with the lots they make,
// and a cap below one lot is saved only after a question that says so.
#include "gui/daily_trade/DailyTradeSettingGUI.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "db/kv_crud.h"
#include "gui/engine_call_runner.h"
#include "gui/prompter.h"
#include "settings/daily_trade_setting.h"
#include "support/gui/settings_sandbox.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

// Each test stores an exchange, an index and a cap, opens the dialog on a model loaded back from
// storage, and compares what is shown with what a save writes. A scripted prompter stands in for
// the question box: it gives the answers a test has set and records the titles it was asked. The
// dialog must be settled before it is read, because its index handling runs only after it has been
// shown.
class DailyIndexTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    set_prompter(prompts);
  }
  void TearDown() override {
    set_prompter(nullptr);
    TradingAppTest::TearDown();
  }
  // The stored pair, then the dialog opened on a model loaded from storage.
  std::unique_ptr<DailyTradeSettingGUI> open_on(const char* exchange, const char* derivative, long long cap = 1800) {
    // A separate object writes the values, so the dialog's model can know them only by loading
    // them. EXPECT is used because GoogleTest's ASSERT cannot be used in a function that returns a
    // value.
    DailyTradeSetting writer;
    writer.set_exchange(exchange);
    writer.set_derivative(derivative);
    writer.set_max_num_of_option(cap);
    EXPECT_TRUE(writer.save());
    model = std::make_shared<DailyTradeSetting>();
    model->load();
    auto d = std::make_unique<DailyTradeSettingGUI>(nullptr, model, nullptr, runner, SettingsSaveTimings{40, 60, 80});
    d->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d->expiry_badge->text().isEmpty(); }, 5000));
    d->join_lookups();
    QCoreApplication::processEvents();
    return d;
  }
  static bool saved(DailyTradeSettingGUI& d) {
    // The spy is attached before save(), so a signal emitted during the call is counted too;
    // wait() alone would miss it and run into its time limit.
    QSignalSpy spy(&d, &DailyTradeSettingGUI::settings_saved);
    d.save();
    return spy.count() == 1 || spy.wait(10000);
  }
  static Json stored(const std::string& key) { return kv().get(key); }

  test::SettingsSandbox sandbox;
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<DailyTradeSetting> model;
  std::shared_ptr<EngineCallRunner> runner = std::make_shared<EngineCallRunner>();
};

TEST_F(DailyIndexTest, AnUntouchedSaveKeepsTheStoredIndexAndMendsOnlyItsExchange) {
  struct Case {
    const char* exchange;
    const char* derivative;
    const char* shown_exchange;
    const char* shown;      // the index drop-down's text
    const char* saved_exchange;
    const char* note;       // the status line on opening ("" none)
  };
  // The rows cover a matching pair, an index stored under the wrong exchange in both directions,
  // another name for a listed index, and an index that no exchange here lists. The last gets an
  // entry of its own marked "(stored)", so that opening the dialog does not replace it.
  const Case cases[] = {
      {"BSE", "SENSEX", "BSE", "SENSEX", "BSE", ""},  // as the wizard stores it
      {"NSE", "SENSEX", "BSE", "SENSEX", "BSE", "⚠ SENSEX trades on BSE, not NSE: Save stores BSE."},
      {"NSE", "NIFTY", "NSE", "NIFTY 50", "NSE", ""},  // the wizard's name for NIFTY 50
      {"BSE", "NIFTY50", "NSE", "NIFTY 50", "NSE", "⚠ NIFTY50 trades on NSE, not BSE: Save stores NSE."},
      {"NSE", "CRUDEOIL", "NSE", "CRUDEOIL (stored)", "NSE",
       "⚠ CRUDEOIL is not among the listed indices: it is kept unless you choose another."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + "/" + c.derivative);
    auto d = open_on(c.exchange, c.derivative);
    EXPECT_EQ(d->exchange_combo->currentData().toString(), c.shown_exchange);
    EXPECT_EQ(d->derivative_combo->currentText(), c.shown);
    EXPECT_EQ(d->status_label->text(), c.note);
    ASSERT_TRUE(saved(*d));
    // Compared with the stored name, not the shown one: "NIFTY" must stay "NIFTY" and not become
    // "NIFTY50", although both appear as "NIFTY 50".
    EXPECT_EQ(stored("daily_trade:derivative"), c.derivative);
    EXPECT_EQ(stored("daily_trade:exchange"), c.saved_exchange);
    EXPECT_EQ(state().derivative(), c.derivative);
    // The cap is open_on's default of 1800 units, well above a lot of 20 or 65, so the save has
    // nothing to ask.
    EXPECT_TRUE(prompts->asked.empty());
    d->reject();
  }
}

TEST_F(DailyIndexTest, AnIndexTheTraderPicksIsSavedAsPicked) {
  auto d = open_on("BSE", "SENSEX");
  // The exchange goes first, because BANKNIFTY is not in the index box while BSE is chosen. The
  // stored lot size of 30 shows that it follows the picked index.
  d->exchange_combo->setCurrentIndex(d->exchange_combo->findData("NSE"));
  d->derivative_combo->setCurrentIndex(d->derivative_combo->findData("BANKNIFTY"));
  ASSERT_TRUE(saved(*d));
  EXPECT_EQ(stored("daily_trade:derivative"), "BANKNIFTY");
  EXPECT_EQ(stored("daily_trade:exchange"), "NSE");
  EXPECT_EQ(stored("daily_trade:lot_size"), 30);
}

TEST_F(DailyIndexTest, MaxOptionsIsShownInUnitsWithItsLots) {
  // The note divides the cap by the lot and drops the rest: 200 / 20 gives 10 lots, and 50 / 20
  // gives 2 with 10 units left over. At 19 not even one lot fits, so the text changes to a
  // warning.
  auto d = open_on("BSE", "SENSEX", 200);
  QLineEdit* cap = d->entry("max_num_of_option");
  EXPECT_TRUE(cap->toolTip().contains("units"));
  EXPECT_EQ(d->max_options_note_->text(), "units = 10 lots of SENSEX (20 units a lot)");
  cap->setText("50");
  EXPECT_EQ(d->max_options_note_->text(), "units = 2 lots of SENSEX (20 units a lot)");
  cap->setText("19");
  EXPECT_EQ(d->max_options_note_->text(), "units < 1 lot of SENSEX (20 units): no entry will be bought");
  d->exchange_combo->setCurrentIndex(d->exchange_combo->findData("NSE"));  // NIFTY 50, lot 65
  cap->setText("130");
  EXPECT_EQ(d->max_options_note_->text(), "units = 2 lots of NIFTY (65 units a lot)");
}

TEST_F(DailyIndexTest, ACapBelowOneLotIsSavedOnlyAfterAQuestionThatSaysSo) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    // The prompter is shared by both rounds, so the title recorded in the first must go before the
    // second is compared.
    prompts->asked.clear();
    auto d = open_on("BSE", "SENSEX", 200);
    d->entry("max_num_of_option")->setText("19");
    prompts->answers = {yes};
    QSignalSpy spy(d.get(), &DailyTradeSettingGUI::settings_saved);
    d->save();
    // Read straight after save() with no events processed, so the question was put during the
    // call, before any writing.
    ASSERT_EQ(prompts->asked, std::vector<QString>{"Max Options below one lot"});
    if (yes) {
      ASSERT_TRUE(spy.count() == 1 || spy.wait(10000));
      EXPECT_EQ(stored("daily_trade:max_num_of_option"), 19);
    } else {
      EXPECT_EQ(d->status_label->text(),
                "✗ Not saved: Max Options is 19 units, less than one lot of SENSEX (20 units)");
      EXPECT_FALSE(d->save_running());
      // Gives a save started in spite of the "No" time to show itself; the store must still hold
      // the 200 that open_on wrote.
      QTest::qWait(50);
      EXPECT_EQ(spy.count(), 0);
      EXPECT_EQ(stored("daily_trade:max_num_of_option"), 200);
    }
    d->reject();
  }
}

}  // namespace
}  // namespace kestrelvane
