// A run killed with an entry in the book (its own executable: the process
// forks, so no other test shares it): a child process runs a PAPER engine
// until its entry's row is PENDING (or OPEN) and ends itself with SIGKILL; a
// fresh engine on the same database resolves what it left, and live rows
// beside them by the broker's status.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "BaseEnums.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"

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

}  // namespace
}  // namespace kestrelvane
