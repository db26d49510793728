// The main window's status panel shows the day's P&L from the engine's risk
// summary, read on a worker: the fast tick itself never waits on the read.
#include "TradingGUI.h"
#include "gui/gui_logging.h"
#include "main_window_fixture.h"

#include <QTimer>
#include <gtest/gtest.h>

#include "db/records_crud.h"
#include "gui/status_panel.h"
#include "new_main.h"
#include "support/sold_rows.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

class DayPnlCard : public test::MainWindowTest {
 protected:
  void TearDown() override {
    if (window) window->wait_for_workers(20000);
    test::MainWindowTest::TearDown();
  }
};

TEST_F(DayPnlCard, TheFastTickHandsTheDayToTheCardFromAWorker) {
  TradingGUI& w = open();
  ASSERT_TRUE(w.wait_for_workers(20000));
  ASSERT_TRUE(w.trading_app && w.trading_app->initialize());
  ASSERT_TRUE(w.trading_app->risk_manager());
  w.show();
  ASSERT_TRUE(w.status_panel && w.status_panel->isVisible());
  // Ticks only as the test calls them.
  w.timer_fast->stop();
  ASSERT_TRUE(w.wait_for_workers(20000));
  QCoreApplication::processEvents();

  // -260 at the broker's price; fills of -910 priced at a restart from a
  // quote of +2,730 (the loss limit counts them at the stop, -1,040).
  const long long session = sessions().create("PAPER");
  test::write_sold_trade(session, "E-1", {{100.0, 95.0, {{65, 96.0}}}});
  test::write_sold_trade(session, "E-2", {{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}});
  w.trading_app->risk_manager()->invalidate_cache();

  StatusCard* card = w.status_panel->card("daily_pnl");
  ASSERT_TRUE(card);
  w._tick_fast();
  EXPECT_NE(card->value_text(), QStringLiteral("₹2,470 (quote)")) << "read on the GUI thread";
  ASSERT_TRUE(pump_until([&] { return card->value_text() == QStringLiteral("₹2,470 (quote)"); }))
      << card->value_text().toStdString();
  EXPECT_TRUE(card->toolTip().contains(QStringLiteral("Loss limit's P&L: ₹-1300.00 (quoted gains left out)")))
      << card->toolTip().toStdString();
  EXPECT_EQ(w.status_panel->card("trades_today")->value_text(), "2");
}

}  // namespace
}  // namespace kestrelvane
