/*
 * Drives a position monitor one price at a time against a scripted broker and a clock moved by
 * hand, then checks the trade state, the order rows and the broker calls that result. A test calls
 * enter() to set up a position at 100, adjusts the state, and calls tick(), which gives the
 * monitor a fresh snapshot. The tests follow two paths: raising the stop and target of a confirmed
 * position, and settling an unconfirmed entry through a fill, cancel or reject. enter() has to run
 * before a test's own settings, because it writes the confirmed flag, the prices and cancel_after
 * itself.
 */
#include "trade/position_monitor.h"

#include <gtest/gtest.h>

#include "Utils/time_utils.h"
#include "db/records_crud.h"
#include "support/engine_test.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::OrderOutcome;
using ::testing::_;

class PositionMonitorTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = open_session();
  }
  // A position of one record per outcome, entered now at 100.
  void enter(const std::vector<OrderOutcome>& outcomes, const std::string& mode = "LIVE") {
    state().set_trading_mode(mode == "LIVE" ? std::string(LIVE) : std::string(PAPER));
    std::vector<OrderRecord> records;
    // The outcomes are scripted first so that the place_order calls below find them. A paper entry
    // never reaches the broker and gets its id here, PAPER_12340_1 for the first record.
    broker->script_orders(outcomes);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      std::optional<std::string> id;
      if (mode == "LIVE") {
        OrderRequest r;
        r.symbol = CE;
        r.qty = 65;
        id = broker->place_order(r);
      } else {
        id = "PAPER_1234" + std::to_string(i) + "_1";
      }
      const long long row = orders().create(session_, CE, "Call", 65, id, 100.0);
      records.push_back(OrderRecord{row, id, 65, CE, 100.0, mode});
    }
    state().set_orders(records);
    state().set_current_position(std::string(CALL));
    state().set_current_buy_price(100.0);
    state().set_current_price(100.0);
    // The confirmation deadline counts from this start time: with cancel_after at 5, a tick 6 s
    // later is past it.
    state().set_current_trade_started_time(ist_now());
    state().set_current_trade_confirmed(false);
    state().set_cancel_after(5);
    // Drops the calls made while placing, so a test's call counts cover only what the monitor
    // does.
    broker->clear_calls();
  }
  // The price is written before the snapshot is taken; the other way round the monitor would judge
  // the previous tick's price.
  void tick(double price) {
    state().set_current_price(price);
    monitor.update_trailing_sl_tp_from_snapshot(broker.get(), state().get_position_snapshot());
  }

  long long session_ = 0;
  PositionMonitor monitor;
};

TEST_F(PositionMonitorTest, TrailingStepsUpToTheCap) {
  enter({OrderOutcome::Fill});
  state().set_current_trade_confirmed(true);
  state().set_take_profit_type(std::string(TRAILING));
  state().set_trailing_activation_pct(10);
  state().set_trailing_sl_at_activation(5);
  state().set_profit_step(2);
  state().set_max_profit(30);
  state().set_tp_percentage(15);
  state().set_original_profit_per(15);
  state().set_stop_loss(93.0);
  state().set_tp_point(115.0);
  struct Step {
    double price, stop, target, last_step;
  };
  // Levels are percentages of the entry at 100. At 117.5 the gain is 17.5, three whole steps of 2
  // past the activation at 10, so the last step is 16, the stop is 5 + 3 * 2 = 11 and the target
  // is 15 + 4 * 2 = 23. At 160 there are 25 steps: the stop would be 55 but is capped at 30, while
  // the target still goes to 15 + 26 * 2 = 67. Once the stop is at the cap, 170 moves nothing.
  const std::vector<Step> steps = {{105.0, 93.0, 115.0, 0.0},   {110.0, 105.0, 117.0, 10.0},
                                   {112.0, 107.0, 119.0, 12.0}, {117.5, 111.0, 123.0, 16.0},
                                   {115.0, 111.0, 123.0, 16.0},  // a lower price moves nothing
                                   {301.0, 111.0, 123.0, 16.0},  // above 3x the entry: skipped
                                   {160.0, 130.0, 167.0, 60.0},  {170.0, 130.0, 167.0, 60.0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.price);
    tick(s.price);
    EXPECT_DOUBLE_EQ(state().stop_loss().value_or(0), s.stop);
    EXPECT_DOUBLE_EQ(state().tp_point().value_or(0), s.target);
    EXPECT_DOUBLE_EQ(state().trailing_last_step_pct(), s.last_step);
  }
  // The high is 170 and not 301, so a skipped tick leaves no mark on it.
  EXPECT_DOUBLE_EQ(state().highest_current_price().value_or(0), 170.0);
  EXPECT_TRUE(logs.contains("[trailing] Skipping tick — current_price 301.00 is >3× buy_price 100.00."));
  EXPECT_DOUBLE_EQ(orders().get(state().orders()[0].id)["stop_loss"].get<double>(), 130.0)
      << "every raise of the stop reaches the rows";
}

TEST_F(PositionMonitorTest, StopModeLevelsOnlyRise) {
  enter({OrderOutcome::Fill});
  state().set_current_trade_confirmed(true);
  state().set_take_profit_type(std::string(STOP));
  state().set_stoploss_percentage(7);
  state().set_tp_percentage(15);
  // The first tick sets both levels from the entry, not from the price of 101: 100 less 7 percent
  // is 93, and 100 plus 15 percent is 115.
  tick(101.0);
  EXPECT_DOUBLE_EQ(state().stop_loss().value_or(0), 93.0);
  EXPECT_DOUBLE_EQ(state().tp_point().value_or(0), 115.0);
  state().set_stop_loss(95.0);
  // The percentage still gives 93 here, which is under the 95 now in place, so the stop must stay.
  tick(102.0);
  EXPECT_DOUBLE_EQ(state().stop_loss().value_or(0), 95.0) << "a lower stop is not written";
}

TEST_F(PositionMonitorTest, APaperEntryIsConfirmedAtTheFirstCheck) {
  enter({OrderOutcome::Fill}, "PAPER");
  tick(100.0);
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(orders().get(state().orders()[0].id)["status"], "OPEN");
  // A paper id means nothing to the broker, so confirmation has to happen without a status
  // request.
  EXPECT_EQ(broker->call_count("get_current_order_status"), 0u);
}

TEST_F(PositionMonitorTest, ALiveEntryStillOpenPastTheDeadlineIsCancelledAndReset) {
  enter({OrderOutcome::Open});
  const long long row = state().orders()[0].id;
  tick(100.0);
  EXPECT_FALSE(state().current_trade_confirmed());
  clock().advance(1s);
  // Only 1 s has passed since the last status request, so this tick must not send another.
  tick(100.0);
  EXPECT_EQ(broker->call_count("get_current_order_status"), 1u) << "two checks within 3 s ask once";

  // The clock is now 6 s past the entry, beyond both the 3 s between status requests and the 5 s
  // deadline.
  clock().advance(5s);
  tick(100.0);
  EXPECT_EQ(broker->call_count("cancel_order"), 1u);
  EXPECT_EQ(orders().get(row)["status"], "CANCELLED");
  EXPECT_EQ(orders().get(row)["reason_to_exit"], "Trade not confirmed - cancelled");
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_FALSE(state().previous_position().has_value());
}

TEST_F(PositionMonitorTest, APriceDriftCancelsBeforeTheDeadline) {
  enter({OrderOutcome::Open});
  state().set_lower_percentage(0.01);
  // The clock has not moved, so only the price can cause the cancel: 104.5 is 4.5 percent above
  // the entry.
  tick(104.5);
  EXPECT_EQ(broker->call_count("cancel_order"), 1u);
  EXPECT_FALSE(state().current_position().has_value());
}

TEST_F(PositionMonitorTest, OneOfTwoFilledAtTheDeadlineIsConfirmedAndTheOpenChildKept) {
  enter({OrderOutcome::Fill, OrderOutcome::Open});
  // Past the deadline, one filled child is enough to confirm the position. The open one stays in
  // the state and is not cancelled.
  clock().advance(6s);
  tick(100.0);
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(state().orders().size(), 2u);
  EXPECT_EQ(orders().get(state().orders()[0].id)["status"], "OPEN");
  EXPECT_EQ(broker->call_count("cancel_order"), 0u);
}

// A market remainder the exchange cancelled, a rejected child: both ended at
// the broker. Neither is ever cancelled; the filled part is the confirmed
// position, the rejected child is gone with its reason.
TEST_F(PositionMonitorTest, AnOrderEndedAtTheBrokerIsNeverCancelledAndWhatItFilledIsKept) {
  enter({OrderOutcome::PartialCancel, OrderOutcome::Reject});
  // This copy is taken before the first tick because the rejected record leaves the state, and its
  // row id is still needed below.
  const auto records = state().orders();
  clock().advance(6s);
  // Steps of 3 s let each tick ask the broker again, so a late cancel on a repeated check would
  // show up.
  for (int i = 0; i < 3; ++i) {
    tick(100.0);
    clock().advance(3s);
  }
  EXPECT_EQ(broker->call_count("cancel_order"), 0u);
  ASSERT_EQ(state().orders().size(), 1u);
  // The partial outcome fills 32 of the 65, and the record, the holding and the row must all
  // shrink to that.
  EXPECT_EQ(state().orders()[0].qty, 32);
  EXPECT_EQ(state().positions_hold(), 32);
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(orders().get(records[0].id)["status"], "OPEN");
  EXPECT_EQ(orders().get(records[0].id)["quantity"], 32);
  EXPECT_EQ(orders().get(records[1].id)["status"], "REJECTED");
  EXPECT_EQ(orders().get(records[1].id)["reason_to_exit"], "RMS:Margin Exceeds");
}

TEST_F(PositionMonitorTest, NoResetWhileACancelFailedAndALaterFillConfirms) {
  enter({OrderOutcome::Open});
  bool broken = true;
  // Installed after enter(), so the entry itself was placed normally. The lambda holds broken by
  // reference, which lets the test repair the endpoint later by changing the variable.
  ON_CALL(*broker, get_current_order_status(_)).WillByDefault([&](const std::string&) -> OrderStatus {
    if (broken) throw std::runtime_error("status endpoint down");
    return ORDER_STATUS_FILLED;
  });
  ON_CALL(*broker, cancel_order(_)).WillByDefault([](const std::string&) { return false; });
  clock().advance(6s);
  tick(100.0);
  // With the status unknown and the cancel refused, the order may still fill, so the position and
  // its record must be kept.
  EXPECT_EQ(state().current_position(), std::string(CALL));
  EXPECT_EQ(state().orders().size(), 1u);
  EXPECT_TRUE(logs.contains("1 pending order(s) could not be cancelled. Manual intervention may be required."));
  EXPECT_EQ(orders().get(state().orders()[0].id)["status"], "PENDING");

  broken = false;
  // Moves past the 3 s between status requests; without it the monitor would not ask again and
  // would miss the fill.
  clock().advance(3s);
  tick(100.0);
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(orders().get(state().orders()[0].id)["status"], "OPEN");
}

TEST_F(PositionMonitorTest, Counters) {
  EXPECT_EQ(monitor.get_open_orders_count(), 0);
  EXPECT_FALSE(monitor.has_confirmed_orders());
  enter({OrderOutcome::Fill, OrderOutcome::Fill}, "PAPER");
  // The entries count as open only after this tick confirms them.
  tick(100.0);
  EXPECT_EQ(monitor.get_open_orders_count(), 2);
  EXPECT_TRUE(monitor.has_confirmed_orders());
}

}  // namespace
}  // namespace kestrelvane
