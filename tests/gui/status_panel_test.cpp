/*
 * Checks how trading state becomes card texts, colours and button states on the status panel. The
 * first test exercises the free formatting and colour functions. The others drive a panel through
 * a fixture that writes to the shared trade state, or hands the panel snapshots of its own, then
 * refreshes and reads the cards back. Time comes from a fake clock, since the panel reuses its
 * snapshots for 0.1 s and a refresh shows new state only after that. The singletons are reset
 * around each test because the state is shared by the whole process.
 */
#include "gui/gui_logging.h"
#include "gui/status_panel.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "support/singletons.h"
#include "gui/status_format.h"
#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"

using namespace kestrelvane;
using test::ist_instant;

TEST(StatusFormat, Table) {
  // The magnitude decides the form, not the sign: 123456.78 and -1250 are grouped and lose their
  // decimals, while 999.5 and -12.5 keep two.
  EXPECT_EQ(_fmt_currency(123456.78), QStringLiteral("₹123,457"));
  EXPECT_EQ(_fmt_currency(999.5), QStringLiteral("₹999.50"));
  EXPECT_EQ(_fmt_currency(-1250), QStringLiteral("₹-1,250"));
  EXPECT_EQ(_fmt_currency(0.0), QStringLiteral("₹0.00"));
  EXPECT_EQ(_fmt_currency(-12.5), QStringLiteral("₹-12.50"));
  // Null and empty text both become a dash, but text that is no number passes through unchanged.
  EXPECT_EQ(_fmt_currency(nullptr), QStringLiteral("—"));
  EXPECT_EQ(_fmt_currency(""), QStringLiteral("—"));
  EXPECT_EQ(_fmt_currency("n/a"), "n/a");
  EXPECT_EQ(_fmt(24512.35), "24512.35");
  EXPECT_EQ(_fmt(nullptr), QStringLiteral("—"));
  // One decimal, rounded, and zero carries a plus sign as gains do.
  EXPECT_EQ(_fmt_percent(2.46), "+2.5%");
  EXPECT_EQ(_fmt_percent(0.0), "+0.0%");
  EXPECT_EQ(_fmt_percent(-1.0), "-1.0%");
  EXPECT_EQ(_fmt_percent(nullptr), QStringLiteral("—"));
  // Only the sign counts. Zero, null and text that is no number share the dim token.
  EXPECT_EQ(pnl_color_token(2.46), "GREEN");
  EXPECT_EQ(pnl_color_token(-0.1), "RED");
  EXPECT_EQ(pnl_color_token(0.0), "TEXT_DIM");
  EXPECT_EQ(pnl_color_token(nullptr), "TEXT_DIM");
  EXPECT_EQ(pnl_color_token("x"), "TEXT_DIM");
  EXPECT_EQ(position_color_token("Call"), "GREEN");
  EXPECT_EQ(position_color_token("none"), "TEXT_DIM");
  EXPECT_EQ(position_color_token(nullptr), "TEXT_DIM");
  // The functions return token names, which the panel looks up in the active palette. The colour
  // tests below therefore compare hex values instead.
  const std::pair<const char*, const char*> signals_[] = {{"BUY_CALL", "GREEN"}, {"BUY_PUT", "BLUE"},
                                                          {"EXIT_CALL", "RED"},  {"EXIT_PUT", "ORANGE"},
                                                          {"HOLD", "YELLOW"},    {"WAIT", "TEXT_DISABLED"}};
  for (const auto& [s, token] : signals_) EXPECT_EQ(signal_color_token(s), token) << s;
  EXPECT_EQ(signal_color_token(nullptr), "TEXT_DISABLED");
}

// The clock and the panel are members, so they already exist when the constructor body resets the
// singletons. The destructor body resets them again before those members are destroyed.
class StatusPanelTest : public test::ThemedTest {
 protected:
  StatusPanelTest() { test::reset_all_singletons(); }
  ~StatusPanelTest() override { test::reset_all_singletons(); }

  // Asks the manager on each call, so no test holds a state reference across a reset.
  TradeState& state() { return state_manager().get_state(); }
  QString value(const char* key) { return panel.card(key)->value_text(); }
  QString colour_of(const char* key) { return panel.card(key)->value_color(); }
  // Past the 0.1 s snapshot cache.
  void refresh() {
    (*clock)->advance(std::chrono::milliseconds(150));
    // Without the advance above, a refresh at the instant of the last one would reuse the cached
    // snapshots and miss what the test has just written.
    panel.refresh();
  }
  // The figures agree with each other: bought at 100 and now at 110 is +10 %, between a stop at 90
  // and a target at 130. The percentage is set by hand, so a test that changes the price sets it
  // as well.
  void open_position() {
    state().set_current_position("Call");
    state().set_current_trading_symbol("NIFTY24DEC22000CE");
    state().set_current_buy_price(100.0);
    state().set_current_price(110.0);
    state().set_tp_point(130.0);
    state().set_stop_loss(90.0);
    state().set_percentage_change(10.0);
  }

  // A Tuesday at 11:00. Declared before the panel so that the fake time is in force while the
  // panel is built and until it is destroyed.
  std::unique_ptr<test::ScopedFakeClock> clock =
      std::make_unique<test::ScopedFakeClock>(ist_instant(2026, 12, 15, 11, 0, 0));
  StatusPanel panel;
};

TEST_F(StatusPanelTest, CardsInOrderAndNoPosition) {
  ASSERT_EQ(StatusPanel::FIELDS.size(), 12u);
  EXPECT_STREQ(StatusPanel::FIELDS[3].label, "Index");
  EXPECT_EQ(panel.card("derivative")->title_text(), QStringLiteral("📈  Index"));
  refresh();
  // Without a position these cards must show a dash and be dimmed, so that an empty field isn't
  // taken for a live figure.
  for (const char* key : StatusPanel::_TRADE_ONLY) {
    EXPECT_EQ(value(key), QStringLiteral("—")) << key;
    EXPECT_TRUE(panel.card(key)->is_dimmed()) << key;
  }
  EXPECT_FALSE(panel.exit_button()->isEnabled());
  EXPECT_FALSE(panel.sl_button()->isEnabled());
  EXPECT_FALSE(panel.tp_button()->isEnabled());
  EXPECT_EQ(value("position"), "None");
  EXPECT_EQ(value("trades_today"), "0");
  EXPECT_EQ(panel.account_value("day_trades"), "0");
  EXPECT_EQ(value("signal"), "WAIT");
  EXPECT_EQ(colour_of("signal"), "#374260");  // TEXT_DISABLED
  EXPECT_EQ(value("balance"), QStringLiteral("₹0.00"));
  EXPECT_EQ(value("derivative"), QStringLiteral("—"));
  // No risk summary: the day's closed trades are not known.
  EXPECT_EQ(value("daily_pnl"), QStringLiteral("—"));
  // The two account figures differ in form even at zero: two decimals here, none for the margin.
  EXPECT_EQ(panel.account_value("m2m"), QStringLiteral("₹0.00"));
  EXPECT_EQ(panel.account_value("margin"), QStringLiteral("₹0"));
  EXPECT_EQ(panel.tabs()->tabText(0), QStringLiteral("📊 Trade"));
  EXPECT_EQ(panel.tabs()->tabText(1), QStringLiteral("🏦 Account"));
}

TEST_F(StatusPanelTest, PositionOpensClosesAndOpensAgain) {
  state().set_account_balance(123456.78);
  state().set_derivative_current_price(22512.35);
  open_position();
  refresh();
  EXPECT_EQ(value("position"), "Call");
  EXPECT_EQ(colour_of("position"), "#10b981");
  EXPECT_EQ(value("symbol"), "NIFTY24DEC22000CE");
  EXPECT_EQ(value("buy_price"), "100.00");
  EXPECT_EQ(value("current_price"), "110.00");
  EXPECT_EQ(value("target_price"), "130.00");
  EXPECT_EQ(value("stoploss_price"), "90.00");
  EXPECT_EQ(value("pnl"), "+10.0%");
  EXPECT_EQ(value("balance"), QStringLiteral("₹123,457"));
  EXPECT_EQ(value("derivative"), "22512.35");
  // With no risk summary passed, the open position itself counts as one trade. The count was 0
  // without a position.
  EXPECT_EQ(value("trades_today"), "1");
  EXPECT_EQ(panel.account_value("open_positions"), "1");
  EXPECT_TRUE(panel.exit_button()->isEnabled());

  // The test clears only the position. The cards must go blank on that alone, whatever the other
  // fields hold.
  state().set_current_position(std::nullopt);
  refresh();
  EXPECT_EQ(value("symbol"), QStringLiteral("—"));
  EXPECT_TRUE(panel.card("symbol")->is_dimmed());
  EXPECT_FALSE(panel.exit_button()->isEnabled());

  // Opens with the same values as before, so a card that compared them only with its last live
  // text would wrongly stay blank.
  open_position();
  refresh();
  EXPECT_EQ(value("symbol"), "NIFTY24DEC22000CE");
  EXPECT_EQ(value("target_price"), "130.00");
}

TEST_F(StatusPanelTest, ZeroPricesOfThePositionSnapshotTakeTheFullOnes) {
  StateSnapshot full;
  full.current_position = "Put";
  full.current_price = 101.5;
  full.tp_point = 120.0;
  PositionSnapshot position;
  // A zero price gives way to the full snapshot (0.0 becomes 101.50), as does the target left
  // unset here (120.00). The stop of 95 is not zero and stands.
  position.current_price = 0.0;
  position.current_buy_price = 99.0;
  position.stop_loss = 95.0;
  panel.set_snapshot_source([&] { return std::make_pair(full, position); });
  refresh();
  EXPECT_EQ(value("current_price"), "101.50");
  EXPECT_EQ(value("target_price"), "120.00");
  EXPECT_EQ(value("stoploss_price"), "95.00");
  // The position is open, so an unset percentage reads as zero and not as a dash.
  EXPECT_EQ(value("pnl"), "+0.0%");
  EXPECT_EQ(colour_of("pnl"), "#7b8db0");  // TEXT_DIM
}

// A position taken over at a restart shows that it waits for its first
// price, not its fill price as the price and 0 % as its P&L.
TEST_F(StatusPanelTest, ATakenOverPositionWaitsForItsFirstPrice) {
  open_position();
  // Price equal to the fill and a change of 0 % would normally show as "100.00" and "+0.0%". The
  // awaited flag has to override both.
  state().set_current_price(100.0);
  state().set_percentage_change(0.0);
  panel.set_price_awaited(true);
  refresh();
  EXPECT_EQ(value("current_price"), "Waiting");
  EXPECT_EQ(value("pnl"), QStringLiteral("—"));
  // The fill price and the stop don't depend on a market price, so they stay visible during the
  // wait.
  EXPECT_EQ(value("buy_price"), "100.00");
  EXPECT_EQ(value("stoploss_price"), "90.00");

  panel.set_price_awaited(false);
  state().set_current_price(104.0);
  state().set_percentage_change(4.0);
  refresh();
  EXPECT_EQ(value("current_price"), "104.00");
  EXPECT_EQ(value("pnl"), "+4.0%");
}

TEST_F(StatusPanelTest, EmptySnapshotsShowTheDefaults) {
  // Default-built snapshots must give the same defaults as a freshly reset state.
  panel.set_snapshot_source([] { return std::make_pair(StateSnapshot{}, PositionSnapshot{}); });
  refresh();
  EXPECT_EQ(value("position"), "None");
  EXPECT_EQ(value("signal"), "WAIT");
  EXPECT_EQ(value("balance"), QStringLiteral("₹0.00"));
  EXPECT_EQ(panel.account_value("m2m"), QStringLiteral("₹0.00"));
  EXPECT_EQ(value("derivative"), QStringLiteral("—"));
  EXPECT_EQ(value("trades_today"), "0");
}

TEST_F(StatusPanelTest, SignalColoursAndConflictLine) {
  PositionSnapshot position;
  position.option_signal = "EXIT_PUT";
  position.signal_conflict = true;
  // The source captures the position by reference, so the edits further down reach the panel at
  // its next refresh.
  panel.set_snapshot_source([&] { return std::make_pair(StateSnapshot{}, position); });
  refresh();
  EXPECT_EQ(value("signal"), "EXIT_PUT");
  EXPECT_EQ(colour_of("signal"), "#f97316");
  // Asks isHidden() because the panel itself is never shown here, and isVisible() would be false
  // either way.
  EXPECT_FALSE(panel.conflict_label()->isHidden());
  EXPECT_EQ(panel.conflict_label()->text(), QStringLiteral("⚠ Signal Conflict"));
  position.option_signal = "WAIT";
  position.signal_conflict = false;
  refresh();
  EXPECT_EQ(colour_of("signal"), "#374260");
  EXPECT_TRUE(panel.conflict_label()->isHidden());
}

TEST_F(StatusPanelTest, SnapshotsAreKeptForATenthOfASecond) {
  refresh();
  state().set_account_balance(500.0);
  panel.refresh();  // same instant: the cached pair
  EXPECT_EQ(value("balance"), QStringLiteral("₹0.00"));
  (*clock)->advance(std::chrono::milliseconds(100));
  // An age of exactly 100 ms already counts as expired, so the new balance appears.
  panel.refresh();
  EXPECT_EQ(value("balance"), QStringLiteral("₹500.00"));
}

TEST_F(StatusPanelTest, SaturdayIsAHoliday) {
  (*clock)->set(ist_instant(2026, 12, 19, 11, 0, 0));
  // 19 December 2026 is a Saturday. At 11:00, an hour when the market could be open, only the day
  // can give "Holiday".
  panel.update_market_status();
  EXPECT_EQ(panel.market_label()->text(), "Holiday");
  (*clock)->set(ist_instant(2026, 12, 15, 20, 0, 0));
  // A Tuesday evening: a trading day but past trading hours, which reads "Closed" and not
  // "Holiday".
  panel.update_market_status();
  EXPECT_EQ(panel.market_label()->text(), QStringLiteral("● Closed"));
}

TEST_F(StatusPanelTest, PausedPanelChangesNothing) {
  refresh();
  panel.pause_refresh();
  state().set_account_balance(777.0);
  state().set_derivative("NIFTY50-INDEX");
  // The helper moves the clock past the cache, so it is the pause that keeps the old balance on
  // the card.
  refresh();
  panel.update_live_price("NIFTY50-INDEX", 22000.0);
  EXPECT_EQ(value("balance"), QStringLiteral("₹0.00"));
  EXPECT_EQ(value("derivative"), QStringLiteral("—"));
  panel.resume_refresh();
  refresh();
  EXPECT_EQ(value("balance"), QStringLiteral("₹777.00"));
}

TEST_F(StatusPanelTest, OnlyTheIndexTickSetsTheIndexCard) {
  state().set_derivative("NIFTY50-INDEX");
  // The tick of an option must not land on the index card.
  panel.update_live_price("NSE:NIFTY24DEC22000CE", 145.5);
  EXPECT_EQ(value("derivative"), QStringLiteral("—"));
  // The tick's symbol carries an exchange prefix that the stored one lacks, and the two must still
  // match. The card changes at once, without a refresh.
  panel.update_live_price("NSE:NIFTY50-INDEX", 22450.25);
  EXPECT_EQ(value("derivative"), "22450.25");
  EXPECT_EQ(colour_of("derivative"), "#4f8ef7");
}

TEST_F(StatusPanelTest, SteadyStateRepaintsNothing) {
  refresh();
  // Taken after a first refresh has filled the card. Later refreshes with equal values must not
  // set it again.
  const int before = panel.card("balance")->update_count();
  refresh();
  refresh();
  EXPECT_EQ(panel.card("balance")->update_count(), before);
}

TEST_F(StatusPanelTest, RiskSummaryGivesTheTradeCount) {
  struct Risk : RiskSummarySource {
    Json get_risk_summary() override { return {{"trades_today", 3}}; }
  } risk;
  (*clock)->advance(std::chrono::milliseconds(150));
  // Called directly because the fixture's helper passes no risk source. The summary's 3 takes
  // precedence over the count from the state, which would be 0.
  panel.refresh(&risk);
  EXPECT_EQ(value("trades_today"), "3");
  EXPECT_EQ(panel.account_value("day_trades"), "3");
}

TEST_F(StatusPanelTest, ButtonsOnlyEmit) {
  // Qt ignores click() on a disabled button, so a position must be open and refreshed before the
  // buttons can emit.
  open_position();
  refresh();
  QSignalSpy exits(&panel, &StatusPanel::exit_position_clicked);
  QSignalSpy sls(&panel, &StatusPanel::modify_sl_clicked);
  panel.exit_button()->click();
  panel.sl_button()->click();
  EXPECT_EQ(exits.count(), 1);
  EXPECT_EQ(sls.count(), 1);
}
