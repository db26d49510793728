// A run killed with an entry in the book (its own executable: the process
// forks, so no other test shares it): a child process runs a PAPER engine
// until its entry's row is PENDING (or OPEN) and ends itself with SIGKILL; a
// fresh engine on the same database resolves what it left, and live rows
// beside them by the broker's status.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "BaseEnums.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "support/singletons.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using test::CE;
using test::OrderOutcome;

class RestartAfterKillDeathTest : public test::TradingAppTest {
 protected:
  // In a forked child: an engine enters a paper CALL (row PENDING), confirms
  // it when `confirm` (row OPEN), and the process is killed. Everything runs on
  // a thread of the child's own, with its own database connection.
  void enter_and_die(bool confirm) {
    std::thread([&] {
      auto engine = make_shared(mode_setting(TradingMode::PAPER));
      if (!engine->initialize()) std::_Exit(2);
      state().set_derivative("NIFTY50");
      state().set_call_option(CE);
      broker->set_price(CE, 100.0);
      if (!engine->executor()->buy_option("Call")) std::_Exit(3);
      const auto rows = orders().list_for_session(*state().session_id());
      if (rows.size() != 1 || rows[0]["status"] != "PENDING") std::_Exit(4);
      if (confirm && !orders().confirm(rows[0]["id"].get<long long>())) std::_Exit(5);
      std::raise(SIGKILL);
    }).join();
    std::_Exit(6);
  }

  static std::vector<Json> unresolved() {
    return get_db()->execute("SELECT * FROM orders WHERE status IN ('PENDING', 'OPEN') ORDER BY id").rows;
  }
  // The rows the killed runs left, by status.
  std::vector<Json> rows_with_status(const std::string& status) {
    std::vector<Json> found;
    for (const auto& row : unresolved()) {
      if (row["status"] == status) found.push_back(row);
    }
    return found;
  }
};

TEST_F(RestartAfterKillDeathTest, AFreshEngineResolvesWhatAKilledRunLeft) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(enter_and_die(false), ::testing::KilledBySignal(SIGKILL), "");
  ASSERT_EQ(rows_with_status("PENDING").size(), 1u);
  // The second run's start resolves the first run's row before its own entry.
  EXPECT_EXIT(enter_and_die(true), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_TRUE(rows_with_status("PENDING").empty());
  ASSERT_EQ(rows_with_status("OPEN").size(), 1u);

  // Live rows of an earlier session beside them: one still open at the
  // broker, one the broker filled.
  const long long earlier = open_session("LIVE");
  broker->script_orders({OrderOutcome::Open, OrderOutcome::Fill});
  std::vector<long long> live;
  for (int i = 0; i < 2; ++i) {
    OrderRequest r;
    r.symbol = CE;
    r.qty = 75;
    live.push_back(orders().create(earlier, CE, "Call", 75, broker->place_order(r), 100.0));
  }

  auto& engine = make(mode_setting(TradingMode::PAPER));
  ASSERT_TRUE(engine.initialize());
  const auto left = unresolved();
  ASSERT_EQ(left.size(), 1u) << "only the live order the broker filled stays open";
  EXPECT_EQ(left[0]["id"], live[1]);
  EXPECT_EQ(left[0]["status"], "OPEN");
  EXPECT_EQ(orders().get(live[0])["reason_to_exit"], "Unfilled at restart - cancelled");
  std::size_t abandoned = 0;
  for (const auto& session : sessions().list_recent(10)) {
    for (const auto& row : orders().list_for_session(session["id"].get<long long>())) {
      if (row["reason_to_exit"] == "Abandoned at restart (paper)") {
        EXPECT_EQ(row["status"], "CANCELLED");
        ++abandoned;
      }
    }
  }
  EXPECT_EQ(abandoned, 2u);
}

// Two positions an earlier run left: only one can be managed, so entries
// stay fenced (and the user is told why) until the user closes one at the
// broker; then that one's rows close and the other is taken over.
class RestartSettlementTest : public test::TradingAppTest {};

TEST_F(RestartSettlementTest, TwoPositionsLeftKeepEntriesFencedUntilTheUserClosesOne) {
  const long long earlier = open_session("LIVE");
  state().set_session_id(std::nullopt);
  OrderRequest r;
  r.qty = 65;
  r.symbol = CE;
  const auto ce = broker->place_order(r);
  r.symbol = test::PE;
  const auto pe = broker->place_order(r);
  const long long ce_row = orders().create(earlier, CE, "Call", 65, ce, 100.0);
  const long long pe_row = orders().create(earlier, test::PE, "Put", 65, pe, 90.0);

  auto& engine = make(mode_setting(TradingMode::LIVE));
  std::vector<std::string> told;
  engine.set_error_callback([&](const std::string& m) { told.push_back(m); });
  ASSERT_TRUE(engine.initialize());
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_NE(engine.executor()->fence_reason().find("only one can be managed"), std::string::npos);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().rfind("Entries paused: ", 0), 0u);
  state().set_call_option(CE);
  state().set_call_current_close(100.0);
  state().set_account_balance(13000.0);
  EXPECT_FALSE(engine.executor()->buy_option(CALL));
  EXPECT_EQ(broker->placed_orders().size(), 2u) << "nothing bought while fenced";

  // The user sells the put at the broker; the next look settles the rest.
  broker->set_price(test::PE, 95.0);
  ASSERT_TRUE(broker->sell_at_current(test::PE, 65));
  clock().advance(std::chrono::seconds(31));
  engine.settle_orders();
  const Json put = orders().get(pe_row);
  EXPECT_EQ(put["status"], "CLOSED");
  EXPECT_EQ(put["reason_to_exit"], "Closed at the broker outside this program (found at restart)");
  EXPECT_DOUBLE_EQ(put["pnl"].get<double>(), 5.0 * 65);
  EXPECT_EQ(state().current_position(), std::string(CALL));
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(state().positions_hold(), 65);
  EXPECT_EQ(orders().get(ce_row)["status"], "OPEN");
  EXPECT_TRUE(engine.executor()->fence_reason().empty());
  EXPECT_EQ(told.back(), "Entries resumed.");

  // Taken over: its stop, target and trailing wait for a tick of its own
  // contract, which the feed is given for its next connection.
  EXPECT_TRUE(engine._held_price_awaited());
  const auto listed = engine.ws()->symbols();
  EXPECT_NE(std::find(listed.begin(), listed.end(), CE), listed.end());
  engine._hold_stage2(true, test::reset_key());
  NormalizedTick t;
  t.symbol = CE;
  t.ltp = 104.0;
  t.bid = 103.95;
  engine.on_message(t);
  EXPECT_FALSE(engine._held_price_awaited());
  EXPECT_EQ(state().current_price(), std::optional<double>(103.95));
}

// Rows an earlier day left open that the broker no longer holds close as of
// that day -- priced from the sale today's book shows, else unpriced -- and
// nothing of them reaches today's count, figures or gate. The user is told
// once what was found.
TEST_F(RestartSettlementTest, AnEarlierDaysLeftoversCloseAsOfThatDayOutsideToday) {
  // Yesterday a run bought a call and a put and was killed with both open.
  clock().set(test::ist_instant(2025, 3, 16, 10, 0, 0));
  const long long yesterday = open_session("LIVE");
  const long long call_row = orders().create(yesterday, CE, "Call", 65, std::string("B-OLD-1"), 100.0);
  const long long put_row = orders().create(yesterday, test::PE, "Put", 65, std::string("B-OLD-2"), 90.0);
  ASSERT_TRUE(orders().confirm(call_row));
  ASSERT_TRUE(orders().confirm(put_row));
  // Today: one trade of its own, and the put sold at the broker by hand at 95.
  clock().set(test::ist_instant(2025, 3, 17, 10, 0, 0));
  const long long today_session = open_session("LIVE");
  const long long today_row = orders().create(today_session, CE, "Call", 65, std::string("B-TODAY"), 100.0);
  ASSERT_TRUE(orders().close_order(today_row, 99.0, -65.0));
  ASSERT_TRUE(sessions().close(today_session, -65.0, 1, 0, 1));
  state().set_session_id(std::nullopt);
  broker->set_price(test::PE, 95.0);
  ASSERT_TRUE(broker->sell_at_current(test::PE, 65));

  auto& engine = make(mode_setting(TradingMode::LIVE));
  std::vector<std::string> told;
  engine.set_error_callback([&](const std::string& m) { told.push_back(m); });
  ASSERT_TRUE(engine.initialize());

  const Json call = orders().get(call_row);
  EXPECT_EQ(call["status"], "CLOSED");
  EXPECT_EQ(call["exited_at"], "2025-03-16T23:59:59");
  EXPECT_TRUE(call["pnl"].is_null());
  EXPECT_TRUE(call["exit_price"].is_null());
  EXPECT_EQ(call["reason_to_exit"], "Closed at the broker outside this program (found at restart)");
  const Json put = orders().get(put_row);
  EXPECT_EQ(put["status"], "CLOSED");
  EXPECT_EQ(put["exited_at"], "2025-03-16T23:59:59");
  EXPECT_DOUBLE_EQ(put["exit_price"].get<double>(), 95.0);
  EXPECT_DOUBLE_EQ(put["pnl"].get<double>(), 5.0 * 65);

  // Today holds its own trade only, in every reader.
  EXPECT_EQ(orders().count_by_period("today"), 1);
  EXPECT_EQ(orders().period_statistics("today").total_pnl, -65.0);
  EXPECT_EQ(orders().pnl_by_exit("today").size(), 1u);
  EXPECT_EQ(orders().count_by_period("all"), 3);
  const Json risk = engine.risk_manager()->get_risk_summary();
  EXPECT_EQ(risk["trades_today"], 1);
  EXPECT_EQ(risk["pnl_today"], -65.0);
  // Yesterday's session closed with yesterday's trades; today's kept its own.
  const Json closed = sessions().get(yesterday);
  EXPECT_EQ(closed["total_trades"], 2);
  EXPECT_EQ(closed["winning_trades"], 1);
  EXPECT_EQ(closed["losing_trades"], 0) << "an unpriced trade is no loser";
  EXPECT_EQ(sessions().get(today_session)["total_trades"], 1);

  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("2 order row(s) an earlier day left open"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(std::string(CE) + " x65 of 2025-03-16, no price known"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(std::string(test::PE) + " x65 of 2025-03-16, exit 95.00, P&L 325.00"), std::string::npos)
      << told[0];
  clock().advance(std::chrono::seconds(31));
  engine.settle_orders();
  EXPECT_EQ(told.size(), 1u) << "told once";
  EXPECT_TRUE(engine.executor()->fence_reason().empty());
}

// A trade the restart closes is told with the reason its row closed with,
// not the row as it stood before.
TEST_F(RestartSettlementTest, ATradeTheRestartClosesIsToldWithItsReason) {
  const long long earlier = open_session("LIVE");
  state().set_session_id(std::nullopt);
  OrderRequest r;
  r.qty = 65;
  r.symbol = CE;
  const long long row = orders().create(earlier, CE, "Call", 65, broker->place_order(r), 100.0);
  broker->set_price(CE, 95.0);
  ASSERT_TRUE(broker->sell_at_current(CE, 65));

  auto& engine = make(mode_setting(TradingMode::LIVE));
  ASSERT_TRUE(engine.initialize());
  ASSERT_EQ(orders().get(row)["status"], "CLOSED");
  ASSERT_TRUE(telegram.wait_for_texts(1));
  const auto texts = telegram.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("Closed at the broker outside this program (found at restart)") != std::string::npos;
  })) << ::testing::PrintToString(texts);
}

// A row the broker no longer holds is priced only by what the broker says its
// other sells of the contract filled at: a sell it gives no price for leaves
// the row unpriced, and the contract's quote is not asked (it would not count).
TEST_F(RestartSettlementTest, AFlatRowSoldWithoutABrokerPriceClosesUnpricedWithoutAQuote) {
  clock().set(test::ist_instant(2025, 3, 16, 10, 0, 0));
  const long long yesterday = open_session("LIVE");
  const long long call_row = orders().create(yesterday, CE, "Call", 65, std::string("B-OLD-1"), 100.0);
  ASSERT_TRUE(orders().confirm(call_row));
  state().set_session_id(std::nullopt);
  // Today the call was sold by hand; the book gives no average price for it.
  clock().set(test::ist_instant(2025, 3, 17, 10, 0, 0));
  broker->set_price(CE, 97.0);
  broker->add_book_row(Json{{"order_id", "HAND-1"},
                            {"tradingsymbol", CE},
                            {"transaction_type", "SELL"},
                            {"status", "COMPLETE"},
                            {"quantity", 65},
                            {"filled_quantity", 65}});
  broker->clear_calls();

  auto& engine = make(mode_setting(TradingMode::LIVE));
  ASSERT_TRUE(engine.initialize());
  const Json call = orders().get(call_row);
  EXPECT_EQ(call["status"], "CLOSED");
  EXPECT_EQ(call["reason_to_exit"], "Closed at the broker outside this program (found at restart)");
  EXPECT_TRUE(call["exit_price"].is_null()) << "never the quote's price";
  EXPECT_TRUE(call["pnl"].is_null());
  EXPECT_GE(broker->call_count("get_fill_price"), 1u) << "the broker is asked for the sell's price";
  EXPECT_EQ(broker->call_count("get_option_current_price"), 0u);
}

// A session whose run ended with its position still held counted no trade
// then; the restart that closes the row it left, as of that row's own day,
// makes the session's totals again. Its end stays its own.
TEST_F(RestartSettlementTest, AnEndedSessionCountsItsLeftoverClosedAsOfItsDay) {
  clock().set(test::ist_instant(2025, 3, 16, 10, 0, 0));
  const long long yesterday = open_session("LIVE");
  const long long put_row = orders().create(yesterday, test::PE, "Put", 65, std::string("B-OLD-2"), 90.0);
  ASSERT_TRUE(orders().confirm(put_row));
  clock().set(test::ist_instant(2025, 3, 16, 15, 30, 0));
  ASSERT_TRUE(sessions().close(yesterday, 0.0, 0, 0, 0));
  state().set_session_id(std::nullopt);
  // Today the put is sold at the broker by hand at 95.
  clock().set(test::ist_instant(2025, 3, 17, 10, 0, 0));
  broker->set_price(test::PE, 95.0);
  ASSERT_TRUE(broker->sell_at_current(test::PE, 65));

  auto& engine = make(mode_setting(TradingMode::LIVE));
  ASSERT_TRUE(engine.initialize());
  ASSERT_EQ(orders().get(put_row)["exited_at"], "2025-03-16T23:59:59");
  const Json closed = sessions().get(yesterday);
  EXPECT_EQ(closed["total_trades"], 1);
  EXPECT_EQ(closed["winning_trades"], 1);
  EXPECT_EQ(closed["losing_trades"], 0);
  EXPECT_DOUBLE_EQ(closed["total_pnl"].get<double>(), 5.0 * 65);
  EXPECT_EQ(closed["ended_at"], "2025-03-16T15:30:00");
  EXPECT_EQ(orders().count_by_period("today"), 0);
}

}  // namespace
}  // namespace kestrelvane
