// The status panel's "Daily P&L" card is the day's P&L: today's closed trades
// as the history counts them, from the engine's risk summary, plus the open
// position's unrealised P&L; a day holding a quote's estimate is marked, and
// where the loss limit counts the day otherwise its tooltip names that figure.
#include "gui/gui_logging.h"
#include "gui/status_panel.h"

#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/db_installer.h"
#include "db/records_crud.h"
#include "gui/quoted_mark.h"
#include "support/gui/popup_fixture.h"
#include "support/sold_rows.h"
#include "support/temp_data_dir.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using test::BoughtChild;
using Trade = std::vector<BoughtChild>;

// The engine's risk manager read as the main window hands it to the panel.
struct EngineRisk : RiskSummarySource {
  RiskManager risk;
  Json get_risk_summary() override { return risk.get_risk_summary(); }
};

class StatusPanelDayPnl : public test::PopupTest {
 protected:
  StatusPanelDayPnl() {
    EXPECT_TRUE(run_startup_check()->ok);
    session_ = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m");
  }
  TradeState& state() { return state_manager().get_state(); }
  StatusCard* card() { return panel.card("daily_pnl"); }
  // Past the panel's 0.1 s snapshot cache.
  void refresh(RiskSummarySource* source) {
    clock->advance(std::chrono::milliseconds(150));
    panel.refresh(source);
  }

  // A loss of 260 and a gain of 520 at the broker's price; fills of -910
  // priced at a restart from a quote of +2,730 (stop 91: the loss limit
  // counts -1,040).
  const Trade loss{{100.0, 95.0, {{65, 96.0}}}};
  const Trade gain{{100.0, 95.0, {{65, 108.0}}}};
  const Trade quoted{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}};

  test::TempDataDir data_dir;
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
  long long session_ = 0;
  StatusPanel panel;
};

TEST_F(StatusPanelDayPnl, TheCardShowsTheDaysClosedTradesAndTheOpenPosition) {
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    std::optional<double> unrealised;  // an open position's P&L
    const char* shown;
    const char* colour;
    const char* m2m;
    std::string tip;
  };
  const std::string limit_line = "Loss limit's P&L: ₹-1300.00 (quoted gains left out)";
  const Case cases[] = {
      {"an empty day", {}, std::nullopt, "₹0.00", "TEXT_DIM", "₹0.00", ""},
      {"a day holding a quoted trade", {loss, quoted}, std::nullopt, "₹2,470 (quote)", "GREEN", "₹0.00",
       std::string(QUOTED_SUM_TIP) + "\n" + limit_line},
      {"closed trades only", {loss, gain}, std::nullopt, "₹260.00", "GREEN", "₹0.00", ""},
      {"closed trades and an open position", {loss, gain}, -1500.0, "₹-1,240", "RED", "₹-1,500", ""},
  };
  EngineRisk engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get_db()->execute("DELETE FROM orders");
    int n = 0;
    for (const auto& t : c.trades) test::write_sold_trade(session_, "E-" + std::to_string(++n), t);
    if (c.unrealised) {
      state().set_current_position("Call");
      state().set_current_pnl(*c.unrealised);
    } else {
      state().set_current_position(std::nullopt);
    }
    engine.risk.invalidate_cache();
    refresh(&engine);
    EXPECT_EQ(card()->value_text().toStdString(), c.shown);
    EXPECT_EQ(card()->value_color().toStdString(), colour(c.colour));
    EXPECT_EQ(card()->toolTip().toStdString(), c.tip);
    // The account's M2M stays the open position's own P&L.
    EXPECT_EQ(panel.account_value("m2m").toStdString(), c.m2m);
  }
}

// Without the day's closed trades (no engine yet, or rows the risk manager
// cannot read) the card does not pass the open position's P&L off as the day.
TEST_F(StatusPanelDayPnl, ADayNotKnownShowsADash) {
  test::write_sold_trade(session_, "E-1", loss);
  state().set_current_position("Call");
  state().set_current_pnl(300.0);
  refresh(nullptr);
  EXPECT_EQ(card()->value_text().toStdString(), "—");
  EXPECT_EQ(panel.account_value("m2m").toStdString(), "₹300.00");

  EngineRisk engine;
  refresh(&engine);
  EXPECT_EQ(card()->value_text().toStdString(), "₹40.00");

  get_db()->execute("ALTER TABLE orders RENAME TO orders_away");
  engine.risk.invalidate_cache();
  refresh(&engine);
  EXPECT_EQ(card()->value_text().toStdString(), "—");
  EXPECT_EQ(card()->toolTip().toStdString(), "");
  get_db()->execute("ALTER TABLE orders_away RENAME TO orders");
}

}  // namespace
}  // namespace kestrelvane
