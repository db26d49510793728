// Money and percentages on screen and in exported files when the user's
// locale writes "12.450,50": the modify dialog takes its own pre-filled
// value, the P&L strip and the trade-history CSV write "12450.50".
#include "gui/gui_logging.h"

#include <fstream>
#include <sstream>

#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>

#include "config.h"
#include "data/trade_state_manager.h"
#include "db/db_installer.h"
#include "db/records_crud.h"
#include "gui/popups/trade_dialogs.h"
#include "gui/popups/trade_history.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include "gui/qt_convert.h"
#include "support/comma_locale.h"
#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

class CommaLocaleTest : public test::PopupTest {
 protected:
  CommaLocaleTest() {
    EXPECT_TRUE(run_startup_check()->ok);
    session_ = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m");
    // Changes the default for the whole process, so the destructor has to put the old one back.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  ~CommaLocaleTest() override { QLocale::setDefault(qt_locale_); }

  // A trade bought at 100.00 and closed today with `pnl`.
  void close_trade(double pnl) {
    const long long id = orders().create(session_, "NIFTY2612522500CE", "Call", 65, "B1", 100.0);
    ASSERT_GT(id, 0);
    // The closing price follows from the wanted pnl over 65 units: 12450 / 65 = 191.54, so the
    // trade closes at 291.54.
    ASSERT_TRUE(orders().close_order(id, 100.0 + pnl / 65, pnl, "Call exit: Target profit hit."));
  }

  test::TempDataDir data_dir;
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
  // A default-constructed QLocale takes the current default. As a member it is set before the
  // constructor body switches to German, so it holds the locale to restore.
  const QLocale qt_locale_;
  long long session_ = 0;
};

TEST_F(CommaLocaleTest, ModifyDialogAcceptsItsOwnPrefilledValue) {
  TradeState& s = state_manager().get_state();
  s.set_current_position(std::string("Call"));
  s.set_current_buy_price(100.0);
  s.set_tp_percentage(15.0);
  test::CommaDecimalLocale german;
  ModifyTPDialog tp;
  EXPECT_EQ(tp.input()->text(), "15.0");
  // The text goes back unchanged. Read the German way its point is a thousands separator, so apply
  // must take it as a decimal point whatever the locale; 15 percent over 100.0 then gives 115.0.
  tp._on_apply();
  EXPECT_EQ(tp.result(), QDialog::Accepted);
  EXPECT_DOUBLE_EQ(s.tp_percentage(), 15.0);
  EXPECT_DOUBLE_EQ(s.tp_point().value_or(0), 115.0);
}

TEST_F(CommaLocaleTest, PnlStripAndTradeHistoryExportWritePointDecimals) {
  close_trade(12450.0);
  test::CommaDecimalLocale german;
  DailyPnLSettings settings;
  // Ten minutes each, so neither timer fires during the test.
  settings.reset_check_ms = 600000;
  settings.unrealized_ms = 600000;
  DailyPnLWidget strip(std::make_shared<Config>(), nullptr, nullptr, settings);
  // The strip was built after the trade closed, so the figure comes from the stored trades and not
  // from on_trade_closed.
  EXPECT_EQ(strip.total_card()->value_label()->text(), "₹+12,450.00");

  TradeHistorySettings history;
  history.refresh_interval_ms = 600000;
  TradeHistoryPopup popup(nullptr, history);
  ASSERT_TRUE(wait_for([&] { return !popup.loading(); }));
  const auto path = data_dir.path() / "today.csv";
  prompts->files.push_back(to_qstring(path.string()));
  QSignalSpy done(&popup, &TradeHistoryPopup::export_finished);
  popup._export_csv();
  // wait() looks for a new emission, so the count is read first in case the export has already
  // finished.
  ASSERT_TRUE(done.count() > 0 || done.wait(20000));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string csv = text.str();
  EXPECT_NE(csv.find(",Call,65,100.00,291.54,12450.00,CLOSED,"), std::string::npos) << csv;
}

}  // namespace
}  // namespace kestrelvane
