// A period or a day that holds a P&L priced from a quote is marked as an
// estimate where its sum is shown: the trade history's statistics and the
// statistics window's P&L of the day, as the history marks the trade.
#include "gui/gui_logging.h"
#include "gui/popups/stats_widget.h"
#include "gui/popups/trade_history.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#ifdef KESTREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif

#include "data/trade_state_manager.h"
#include "db/crud.h"
#include "db/db_installer.h"
#include "db/records_crud.h"
#include "support/gui/popup_fixture.h"
#include "support/sold_rows.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using test::BoughtChild;
using Trade = std::vector<BoughtChild>;

class DayEstimateMarks : public test::PopupTest {
 protected:
  DayEstimateMarks() {
    EXPECT_TRUE(run_startup_check()->ok);
    session_ = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m");
  }
  void write(const std::vector<Trade>& trades) {
    int n = 0;
    for (const auto& t : trades) {
      clock->advance(std::chrono::minutes(1));
      test::write_sold_trade(session_, "E-" + std::to_string(++n), t);
    }
  }

  // A loss of 260 at the broker's price, and fills of -910 priced at a
  // restart from a quote of +2,730.
  const Trade loss{{100.0, 95.0, {{65, 96.0}}}};
  const Trade quoted{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}};

  test::TempDataDir data_dir;
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
  long long session_ = 0;
};

TEST_F(DayEstimateMarks, TheHistorysTotalSaysItHoldsAnEstimate) {
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    const char* total;
    bool tip;
  };
  const Case cases[] = {
      {"broker prices only", {loss}, "₹-260.00", false},
      {"one trade priced from a quote", {loss, quoted}, "₹2470.00 (quote)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get_db()->execute("DELETE FROM orders");
    write(c.trades);
    TradeHistorySettings s;
    s.refresh_interval_ms = 600000;
    TradeHistoryPopup popup(nullptr, s);
    ASSERT_TRUE(wait_for([&] { return !popup.loading(); }));
    QLabel* total = popup._stats_labels.at("total_pnl");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->text().toStdString(), c.total);
    EXPECT_EQ(total->toolTip().contains("contract note"), c.tip);
    EXPECT_EQ(popup._stats_labels.at("losers")->text(), "1");
  }
}

TEST_F(DayEstimateMarks, TheStatisticsWindowsDayReadsItsEstimate) {
  write({loss, quoted});
  const auto exits = read_today_exits();
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_FALSE(exits[0].quoted);
  EXPECT_TRUE(exits[1].quoted);
  EXPECT_EQ(exits[1].pnl, 2730.0);

  StatsSettings s;
  s.first_refresh_ms = 600000;
  s.today_exits = read_today_exits;
  StatsWidget w(nullptr, true, s);
  w.show();
  w.tab_widget()->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.refresh();
  ASSERT_TRUE(wait_for([&] { return w.pnl_today_plot()->estimate(); }));
  EXPECT_EQ(w.pnl_today_plot()->curve().y.back(), 2470.0);
  EXPECT_TRUE(w.pnl_today_plot()->toolTip().contains("contract note"));
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  EXPECT_EQ(w.pnl_today_plot()->plot()->yAxis->label(), "₹ (quote)");
#endif
}

}  // namespace
}  // namespace kestrelvane
