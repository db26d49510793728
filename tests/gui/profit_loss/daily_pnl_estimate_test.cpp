// The strip counts the day's trades as the trade history does (a trade closed
// at ₹0.00 neither wins nor loses) and marks a day that holds a P&L priced
// from a quote, as the history marks the trade.
#include "gui/gui_logging.h"
#include "gui/profit_loss/daily_pnl_widget.h"

#include <QLabel>

#include "config.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "support/gui/popup_fixture.h"
#include "support/sold_rows.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using test::BoughtChild;

class DailyPnLEstimateTest : public test::PopupTest {
 protected:
  std::unique_ptr<DailyPnLWidget> make() {
    DailyPnLSettings s;
    s.reset_check_ms = 600000;
    s.unrealized_ms = 600000;
    return std::make_unique<DailyPnLWidget>(config, nullptr, nullptr, s);
  }

  test::TempDataDir data;
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
  std::shared_ptr<Config> config = std::make_shared<Config>();
};

TEST_F(DailyPnLEstimateTest, FiguresAgreeWithTheHistoryAndAnEstimateIsMarked) {
  using Trade = std::vector<BoughtChild>;
  const Trade zero{{100.0, 95.0, {{65, 100.0}}}};
  const Trade win{{100.0, 95.0, {{65, 110.0}}}};
  const Trade loss{{100.0, 95.0, {{65, 96.0}}}};
  // Fills of -910, priced at a restart from a quote of +2,730.
  const Trade quoted{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}};
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    std::vector<const char*> figures;  // trades, W, L, Win%
    const char* realized;
    const char* total;
  };
  const Case cases[] = {
      {"three trades closed at ₹0.00", {zero, zero, zero}, {"Trades: 3", "W: 0", "L: 0", "Win%: 0%"}, "₹0.00", "₹0.00"},
      {"a win, a loss and a trade at ₹0.00",
       {win, loss, zero},
       {"Trades: 3", "W: 1", "L: 1", "Win%: 33%"},
       "₹+390.00",
       "₹+390.00"},
      {"a trade priced from a quote",
       {loss, quoted},
       {"Trades: 2", "W: 1", "L: 1", "Win%: 50%"},
       "₹+2,470.00 (quote)",
       "₹+2,470.00 (quote)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get_db()->execute("DELETE FROM orders");
    const long long session = sessions().create("PAPER");
    int n = 0;
    for (const auto& t : c.trades) {
      clock->advance(std::chrono::minutes(1));
      test::write_sold_trade(session, "E-" + std::to_string(++n), t);
    }
    auto w = make();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w->figure(i)->text().toStdString(), c.figures[i]);
    const auto history = orders().period_statistics("today");
    EXPECT_EQ(w->losers(), history.losers) << "the history's count";
    EXPECT_EQ(w->winners(), history.winners);
    EXPECT_EQ(w->realized_card()->value_label()->text().toStdString(), c.realized);
    EXPECT_EQ(w->total_card()->value_label()->text().toStdString(), c.total);
    const bool estimate = history.quoted > 0;
    EXPECT_EQ(w->realized_card()->toolTip().contains("contract note"), estimate);
    EXPECT_EQ(w->total_card()->toolTip().contains("contract note"), estimate);
    EXPECT_EQ(w->unrealized_card()->value_label()->text(), "₹0.00") << "the open position is no estimate";

    // A close told by the main window reads the day again: the mark stays.
    w->on_trade_closed(0.0, false);
    EXPECT_EQ(w->realized_card()->value_label()->text().toStdString(), c.realized);
    EXPECT_EQ(w->figure(2)->text().toStdString(), c.figures[2]);
    w->cleanup();
  }
}

}  // namespace
}  // namespace kestrelvane
