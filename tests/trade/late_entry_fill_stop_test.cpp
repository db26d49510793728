// An entry child whose reply was lost fills into the open position when the
// book at last shows it: the position's stop moves to the new average, and
// every entry row carries it (the loss limit bounds a restart's quoted sell
// by the stop on the row).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "db/records_crud.h"
#include "support/engine_test.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::OrderOutcome;

class LateEntryFillTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = open_session();
    state().set_trading_mode(std::string(LIVE));
    state().set_derivative_current_price(22500.0);
    state().set_call_option(CE);
    state().set_call_current_close(100.0);
    exec_ = std::make_unique<OrderExecutor>(broker, sleeper, std::make_shared<StopEvent>());
    exec_->set_risk_manager(std::make_shared<RiskManager>());
  }
  void TearDown() override {
    exec_.reset();
    EngineTest::TearDown();
  }

  long long session_ = 0;
  std::unique_ptr<OrderExecutor> exec_;
};

TEST_F(LateEntryFillTest, TheStopMovedByALateChildIsOnEveryEntryRow) {
  state().set_account_balance(214500.0);  // 2,145 shares: children of 1,755 and 390
  broker->script_orders({OrderOutcome::Fill, OrderOutcome::TimeoutResting});
  broker->hide_lost_orders_from_book(1000000);
  (void)exec_->buy_option(CALL);
  ASSERT_EQ(state().positions_hold(), 1755) << "the first child is the position";
  ASSERT_FALSE(exec_->unsettled_orders().empty()) << "the second child's outcome is unknown";
  const double first_stop = state().stop_loss().value_or(0.0);

  broker->set_fill_price(110.0);  // the second child fills higher, later
  broker->set_order_status("FAKE-2", ORDER_STATUS_FILLED);
  broker->hide_lost_orders_from_book(0);
  for (int i = 0; i < 10 && !exec_->unsettled_orders().empty(); ++i) {
    clock().advance(1s);
    exec_->settle_unknown_orders();
  }
  ASSERT_TRUE(exec_->unsettled_orders().empty());
  ASSERT_EQ(state().positions_hold(), 2145) << "added to the open position";
  const double stop = state().stop_loss().value_or(0.0);
  ASSERT_GT(stop, first_stop) << "the stop follows the new average";
  const auto entries = orders().list_for_session(session_);
  int with_stop = 0;
  for (const auto& row : entries) {
    if (row["side"] != "BUY" || row["status"] == "CANCELLED") continue;
    ASSERT_TRUE(row["stop_loss"].is_number()) << "row " << row["id"];
    EXPECT_NEAR(row["stop_loss"].get<double>(), stop, 1e-6) << "row " << row["id"];
    ++with_stop;
  }
  EXPECT_EQ(with_stop, 2);
}

}  // namespace
}  // namespace kestrelvane
