// The wizard's index decides its exchange, and Max Options is counted in
// option units on the page as in the database, with its lots shown beside it.
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "db/kv_crud.h"
#include "gui/prompter.h"
#include "gui/wizard/OnboardingWizard.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// Walks the onboarding wizard page by page to the risk settings, picking an index on the way, and
// compares what the pages show with what reaches the key-value store. The base fixture supplies
// the storage; SetUp adds a scripted prompter, and the clock is fixed at a morning instant. Both
// tests fill in the disclaimer and broker pages before the first next(), then assert the current
// page before they read its widgets.
class WizardIndexTest : public test::InstalledStorageTest {
 protected:
  void SetUp() override {
    InstalledStorageTest::SetUp();
    set_prompter(prompts);
  }
  void TearDown() override {
    // The prompter is uninstalled while the fixture still owns it and before the base fixture
    // takes its storage down.
    set_prompter(nullptr);
    InstalledStorageTest::TearDown();
  }
  static Json stored(const std::string& key) { return kv().get(key); }

  test::SettingsSandbox sandbox;
  test::ScopedFakeClock clock{test::ist_instant(2025, 3, 17, 10, 0, 0)};
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
};

TEST_F(WizardIndexTest, TheExchangeFollowsTheIndexAndMaxOptionsIsStoredInTheUnitsShown) {
  struct Case {
    const char* index;
    int typed;  // 0: left as the page set it
    const char* exchange;
    long long stored_units;
    const char* note;
  };
  // Untouched caps are ten lots: 10 x 20 = 200 and 10 x 65 = 650. A typed 50 at 20 a lot shows 2
  // lots, the odd 10 units dropped; 29 is under one lot of 30 but is still stored as typed.
  const Case cases[] = {
      {"SENSEX", 0, "BSE", 200, "= 10 lots of SENSEX (20 units a lot)"},
      {"SENSEX", 50, "BSE", 50, "= 2 lots of SENSEX (20 units a lot)"},
      {"NIFTY", 0, "NSE", 650, "= 10 lots of NIFTY (65 units a lot)"},
      {"BANKNIFTY", 29, "NSE", 29, "< 1 lot of BANKNIFTY (30 units): no entry will be bought"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto w = make_onboarding_wizard({0, ""});
    w->show();
    QTest::qWait(1);
    w->disclaimer_page->acknowledge_check->setChecked(true);
    w->broker_page->client_id->setText("XY12345-100");
    w->broker_page->secret_key->setText("app-secret-value");
    for (int i = 0; i < 3; ++i) w->next();
    ASSERT_EQ(w->currentPage(), w->preferences_page.data());
    w->preferences_page->derivative_combo->setCurrentText(c.index);
    EXPECT_EQ(w->preferences_page->exchange->text(), c.exchange);
    EXPECT_TRUE(w->preferences_page->exchange->isReadOnly());
    w->next();
    ASSERT_EQ(w->currentPage(), w->risk_page.data());
    RiskManagementPage& r = *w->risk_page;
    EXPECT_EQ(r.max_options->suffix(), " units");
    // A zero skips setValue, so the note and the stored number are checked against the page's own
    // default.
    if (c.typed > 0) r.max_options->setValue(c.typed);
    EXPECT_EQ(r.max_options_note->text(), c.note);
    w->accept();
    EXPECT_EQ(stored("daily_trade:derivative"), c.index);
    EXPECT_EQ(stored("daily_trade:exchange"), c.exchange);
    EXPECT_EQ(stored("daily_trade:max_num_of_option"), c.stored_units);
  }
}

TEST_F(WizardIndexTest, BackToAnotherIndexGivesAnUntouchedCapItsTenLots) {
  auto w = make_onboarding_wizard({0, ""});
  w->show();
  QTest::qWait(1);
  w->disclaimer_page->acknowledge_check->setChecked(true);
  w->broker_page->client_id->setText("XY12345-100");
  w->broker_page->secret_key->setText("app-secret-value");
  for (int i = 0; i < 4; ++i) w->next();
  ASSERT_EQ(w->currentPage(), w->risk_page.data());
  // Four steps pass the preferences page with its index unchanged; 650 equals ten lots of 65.
  EXPECT_EQ(w->risk_page->max_options->value(), 650);
  w->back();
  w->preferences_page->derivative_combo->setCurrentText("SENSEX");
  // Entering the risk page again works the cap out afresh, 10 x 20 = 200, because nobody edited
  // the 650.
  w->next();
  EXPECT_EQ(w->risk_page->max_options->value(), 200);
  EXPECT_EQ(w->risk_page->max_options->singleStep(), 20) << "the arrows step by whole lots";
}

}  // namespace
}  // namespace kestrelvane
