// The daily trade dialog when the user's locale writes "2,5": the numbers it
// shows, checks and stores are the program's own, whatever LC_NUMERIC and
// Qt's default locale say.
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/gui_logging.h"

#include <QDoubleSpinBox>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "db/kv_crud.h"
#include "gui/engine_call_runner.h"
#include "settings/daily_trade_setting.h"
#include "support/comma_locale.h"
#include "support/gui/settings_sandbox.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

// Saves a decimal setting, switches both the C library and Qt to a comma locale, then opens the
// dialog and saves again. Text, checks and stored numbers must keep the decimal point throughout.
// The locale is global to the process, so the fixture keeps Qt's default from before the test and
// puts it back afterwards.
class DailyDialogLocaleTest : public test::TradingAppTest {
 protected:
  void TearDown() override {
    QLocale::setDefault(qt_locale_);
    TradingAppTest::TearDown();
  }
  test::SettingsSandbox sandbox;
  // A default-constructed QLocale takes on the current default, so this must be built before the
  // test body changes it.
  const QLocale qt_locale_;
};

TEST_F(DailyDialogLocaleTest, AcceptsAndStoresPointDecimalsUnderACommaLocale) {
  auto model = std::make_shared<DailyTradeSetting>();
  model->set_lower_percentage(1.25);
  // Stored before the switch, so the 1.25 shown later tests the dialog's formatting alone.
  ASSERT_TRUE(model->save());
  test::CommaDecimalLocale german;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

  DailyTradeSettingGUI d(nullptr, model, nullptr, std::make_shared<EngineCallRunner>(), SettingsSaveTimings{40, 60, 80});
  d.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d.expiry_badge || !d.expiry_badge->text().isEmpty(); }, 5000));
  d.join_lookups();
  EXPECT_EQ(d.entry("lower_percentage")->text(), "1.25");
  EXPECT_TRUE(d.validate_field("lower_percentage", "2.5", ValueKind::Decimal).ok);
  EXPECT_EQ(d.validate_field("lower_percentage", "2.5", ValueKind::Decimal).value, 2.5);

  d.entry("lower_percentage")->setText("2.5");
  d.control<QDoubleSpinBox>("max_daily_loss")->setValue(-2500.5);
  QSignalSpy saved(&d, &DailyTradeSettingGUI::settings_saved);
  d.save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 10000)) << d.status_label->text().toStdString();
  EXPECT_EQ(kv().get("daily_trade:lower_percentage"), 2.5);
  EXPECT_EQ(kv().get("daily_trade:max_daily_loss"), -2500.5);
  // The trade state holds the percentage as a fraction: 2.5 / 100 = 0.025.
  EXPECT_DOUBLE_EQ(state().lower_percentage(), 0.025);
  d.reject();
}

}  // namespace
}  // namespace kestrelvane
