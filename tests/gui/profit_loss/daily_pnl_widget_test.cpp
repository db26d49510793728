/*
 * Drives the daily profit-and-loss widget against a temporary database and a fake clock, and
 * checks its texts, its bounds, the stored day rows and the change of day. A test usually closes
 * an order row first and then notifies the widget, which answers with new figures and a stored row
 * for that day. The tests call the reset check and the unrealized update themselves after moving
 * the clock, so the order of those calls decides which day the figures belong to.
 */
#include "gui/gui_logging.h"
#include "gui/profit_loss/daily_pnl_widget.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "config.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/kv_crud.h"
#include "db/records_crud.h"
#include "settings/daily_trade_setting.h"
#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

class DailyPnLTest : public test::PopupTest {
 protected:
  DailyPnLTest() { session = sessions().create("PAPER"); }

  std::unique_ptr<DailyPnLWidget> make() {
    DailyPnLSettings s;
    // Ten minutes is longer than a test lasts, so neither timer fires between two checks.
    s.reset_check_ms = 600000;
    s.unrealized_ms = 600000;
    return std::make_unique<DailyPnLWidget>(config, nullptr, nullptr, s);
  }
  // A closed order row at the clock's present moment.
  void close_row(std::optional<double> pnl) {
    const long long id = orders().create(session, "NIFTY24DEC22500CE", "Call", 65);
    orders().close_order(id, 100.0, pnl.value_or(0.0));
    // close_order takes a plain number, so a row without a P&L is closed at 0 first and then
    // emptied in SQL.
    if (!pnl) get_db()->execute("UPDATE orders SET pnl = NULL WHERE id = ?", {Json(id)});
  }
  static QString text(QLabel* l) { return l->text(); }

  test::TempDataDir data;
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
  std::shared_ptr<Config> config = std::make_shared<Config>();
  long long session = -1;
};

TEST_F(DailyPnLTest, BarAndCardTexts) {
  // The percentages fit a scale from minus the loss limit up to the target, held within 0 to 100:
  // -500 lies 4,500 along 10,000, which is 45, and 7,500 would be 125 but stops at 100. The text
  // measures against the limit on the side of the sign and is empty when that limit is 0.
  const std::tuple<double, double, double, int, const char*> bars[] = {
      {0, 5000, 5000, 50, "0% of target"},       {-500, 5000, 5000, 45, "10% of max loss"},
      {7500, 5000, 5000, 100, "150% of target"}, {-9000, 5000, 5000, 0, "180% of max loss"},
      {100, 0, 5000, 100, ""},                   {-100, 5000, 0, 0, ""},
  };
  for (const auto& [current, target, loss, pct, middle] : bars) {
    EXPECT_EQ(_PnLProgressBar::bar_percent(current, target, loss), pct) << current;
    EXPECT_EQ(_PnLProgressBar::middle_text(current, target, loss), middle) << current;
  }
  EXPECT_EQ(DailyPnLWidget::card_text(12450), "₹+12,450.00");
  EXPECT_EQ(DailyPnLWidget::card_text(-320), "₹-320.00");
  EXPECT_EQ(DailyPnLWidget::card_text(0), "₹0.00");
}

TEST_F(DailyPnLTest, FreshDatabaseThenTwoClosesAndARestart) {
  auto w = make();
  EXPECT_EQ(w->total_card()->value_label()->text(), "₹0.00");
  EXPECT_TRUE(w->total_card()->positive());
  EXPECT_EQ(w->progress()->bar()->value(), 50);
  EXPECT_EQ(w->progress()->loss_label()->text(), "−₹5,000");
  EXPECT_EQ(w->progress()->target_label()->text(), "+₹5,000");
  EXPECT_EQ(w->progress()->percent_label()->text(), "0% of target");
  EXPECT_TRUE(kv().get("daily_pnl_last_reset").is_null());

  close_row(1000.0);
  w->on_trade_closed(1000.0, true);
  // The gap gives the two closes a definite order, and the peak depends on it: with the loss first
  // the total would never reach 1,000.
  clock->advance(std::chrono::minutes(5));
  close_row(-1500.0);
  w->on_trade_closed(-1500.0, false);
  auto check = [&](DailyPnLWidget& x) {
    EXPECT_EQ(x.total_card()->value_label()->text(), "₹-500.00");
    EXPECT_FALSE(x.total_card()->positive());
    // The running total goes 1,000, then -500, so the peak is 1,000 and the drop from it 1,500.
    const char* figures[] = {"Trades: 2", "W: 1", "L: 1", "Win%: 50%", "MaxDD: ₹1,500", "Peak: ₹1,000"};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(x.figure(i)->text(), figures[i]);
      EXPECT_EQ(x.figure(i)->toolTip(), figures[i]);
    }
    EXPECT_EQ(x.progress()->bar()->value(), 45);
    EXPECT_EQ(x.progress()->percent_label()->text(), "10% of max loss");
  };
  check(*w);
  auto row = daily_pnl().get("2026-12-15");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["trades_count"], 2);
  w->cleanup();
  // A new widget has had no notices, so the same figures must come from the database.
  auto again = make();
  check(*again);
}

TEST_F(DailyPnLTest, EmptyPnlRowsBoundsAndLimits) {
  close_row(std::nullopt);
  auto w = make();
  EXPECT_EQ(w->trades(), 1);
  EXPECT_EQ(w->winners(), 0);

  // Notified trades without a row of their own: the bound counts.
  get_db()->execute("DELETE FROM orders", {});
  w->on_trade_closed(2000000.0, true);
  EXPECT_EQ(w->realized(), 1000000.0);
  w->on_unrealized_update(-3000000.0);
  EXPECT_EQ(w->unrealized(), -1000000.0);
  state_manager().get_state().set_current_pnl(2500000.0);
  w->_update_unrealized();
  EXPECT_EQ(w->unrealized(), 1000000.0);

  // Limits: the setting, the state, the configuration, 5,000; sizes only.
  config->set("max_daily_loss", 0.0);
  // A limit of 0 is passed over in both the configuration and the state, which leaves 5,000.
  state_manager().get_state().set_max_daily_loss(0.0);
  EXPECT_EQ(w->_get_max_loss(), 5000.0);
  state_manager().get_state().set_max_daily_loss(-7500.0);
  EXPECT_EQ(w->_get_max_loss(), 7500.0);
  auto setting = std::make_shared<DailyTradeSetting>();
  setting->set_max_daily_loss(-2000.0);
  w->refresh_settings(setting);
  EXPECT_EQ(w->_get_max_loss(), 2000.0);
  // A total above the target fills the bar and reads above 100.
  state_manager().get_state().set_current_pnl(0.0);
  // The realized 1,000,000 is still held, so even with nothing unrealized the total is far above
  // the target.
  w->on_unrealized_update(0.0);
  EXPECT_EQ(w->progress()->bar()->value(), 100);
  EXPECT_TRUE(w->progress()->percent_label()->text().endsWith("% of target"));
}

TEST_F(DailyPnLTest, DayResetTable) {
  clock->set(test::ist_instant(2026, 12, 14, 15, 0, 0));
  auto w = make();
  close_row(700.0);
  w->on_trade_closed(700.0, true);
  EXPECT_EQ(w->figures_date(), "2026-12-14");
  // Evening close; the machine runs past midnight.
  clock->set(test::ist_instant(2026, 12, 15, 1, 0, 0));
  // An update after midnight must not move the figures to the new day; the trade still counts at
  // 09:14 and goes at 09:15.
  w->on_unrealized_update(10.0);
  clock->set(test::ist_instant(2026, 12, 15, 9, 14, 0));
  w->_check_daily_reset();
  EXPECT_EQ(w->trades(), 1);
  EXPECT_TRUE(kv().get("daily_pnl_last_reset").is_null());
  clock->set(test::ist_instant(2026, 12, 15, 9, 15, 0));
  w->_check_daily_reset();
  EXPECT_EQ(w->trades(), 0);
  EXPECT_EQ(kv().get("daily_pnl_last_reset"), "2026-12-15");
  EXPECT_EQ((*daily_pnl().get("2026-12-14"))["trades_count"], 1);
  EXPECT_EQ((*daily_pnl().get("2026-12-15"))["trades_count"], 0);
  close_row(50.0);
  w->on_trade_closed(50.0, true);
  clock->set(test::ist_instant(2026, 12, 15, 9, 16, 0));
  w->_check_daily_reset();
  EXPECT_EQ(w->trades(), 1);  // once only

  // 10:00 on a new day: figures of the day before reset, today's are kept.
  clock->set(test::ist_instant(2026, 12, 16, 10, 0, 0));
  w->_check_daily_reset();
  EXPECT_EQ(w->trades(), 0);
  EXPECT_EQ((*daily_pnl().get("2026-12-15"))["trades_count"], 1);
  auto fresh = make();
  clock->set(test::ist_instant(2026, 12, 16, 10, 1, 0));
  close_row(20.0);
  fresh->on_trade_closed(20.0, true);
  // The reset for the 16th is already recorded, so this check must keep the trade just counted.
  fresh->_check_daily_reset();
  EXPECT_EQ(fresh->trades(), 1);

  // A close on a later date starts that day first.
  clock->set(test::ist_instant(2026, 12, 17, 8, 0, 0));
  // This is before 09:15 and no order row exists, so the close alone has to start the 17th, with
  // itself as the first trade.
  fresh->on_trade_closed(-5.0, false);
  EXPECT_EQ(fresh->trades(), 1);
  EXPECT_EQ(fresh->figures_date(), "2026-12-17");
  EXPECT_EQ((*daily_pnl().get("2026-12-16"))["trades_count"], 1);

  fresh->cleanup();
  EXPECT_EQ(fresh->reset_timer(), nullptr);
  EXPECT_EQ(fresh->update_timer(), nullptr);
  clock->set(test::ist_instant(2026, 12, 18, 9, 30, 0));
  // After cleanup neither the check nor a direct reset may act: the trade count stays 1 and the
  // recorded reset stays on the 16th.
  fresh->_check_daily_reset();
  fresh->reset();
  EXPECT_EQ(fresh->trades(), 1);
  EXPECT_EQ(kv().get("daily_pnl_last_reset"), "2026-12-16");
}

}  // namespace
}  // namespace kestrelvane
