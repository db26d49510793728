// Orders whose reply is lost while the broker's book shows them late, on a
// broker that echoes tags and on a fixed-remark one: a sell or a buy that may
// stand at the broker is never sent a second time; a sell that never reached
// the broker goes again, for no more than the broker holds, and soon.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Utils/time_utils.h"
#include "db/records_crud.h"
#include "support/engine_test.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::OrderOutcome;

constexpr const char* STOP = "Call exit: Option price below stop loss.";

class LostReplyTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = open_session();
    exec_ = std::make_unique<OrderExecutor>(broker, sleeper, stop_);
    exec_->set_risk_manager(std::make_shared<RiskManager>());
    exec_->set_on_trade_closed_callback([this](const ClosedTrade& t) { closed_.push_back(t); });
    exec_->set_notice_callback([this](const std::string& m) { told_.push_back(m); });
  }
  // The broker holds `qty` of CE bought at `buy`; the program's records say so.
  void hold(long long qty, double buy, double tick) {
    state().set_trading_mode(std::string(LIVE));
    OrderRecord r{0, "B1", qty, CE, buy, "LIVE"};
    r.id = orders().create(session_, CE, "Call", r.qty, r.broker_id, r.price);
    state().set_orders({r});
    state().set_current_position(std::string(CALL));
    state().set_current_trading_symbol(CE);
    state().set_current_buy_price(buy);
    state().set_current_price(tick);
    state().set_current_trade_started_time(DateTime::naive(2025, 3, 17, 10, 0, 0));
    broker->set_held_before(CE, static_cast<int>(qty));
  }
  // What the engine's stage thread asks of the executor on every pass.
  void pass() {
    exec_->settle_unknown_orders();
    exec_->retry_refused_exit();
  }
  // Passes every half second of fake time until `done` or `seconds` are over;
  // the seconds it took.
  double run_until(const std::function<bool()>& done, double seconds) {
    const Instant start = now_utc();
    while (!done()) {
      const double spent = std::chrono::duration<double>(now_utc() - start).count();
      if (spent >= seconds) break;
      clock().advance(500ms);
      pass();
    }
    return std::chrono::duration<double>(now_utc() - start).count();
  }
  bool flat() const { return !state_manager().get_state().current_position().has_value(); }
  // Shares the broker sold, and sell requests that reached it.
  long long sold() const {
    long long n = 0;
    for (const auto& o : broker->placed_orders())
      if (o.request.side.value_or(BaseBroker::SIDE_BUY) == BaseBroker::SIDE_SELL) n += o.filled_qty;
    return n;
  }
  std::size_t sell_requests() const { return broker->call_count("sell_at_current"); }
  // The first notice about the exit (the fence's own on entries may come before).
  std::string first_exit_notice() const {
    for (const auto& m : told_)
      if (m.rfind("Exit", 0) == 0) return m;
    return {};
  }
  bool told(const std::string& part) const {
    for (const auto& m : told_)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  long long session_ = 0;
  std::shared_ptr<StopEvent> stop_ = std::make_shared<StopEvent>();
  std::unique_ptr<OrderExecutor> exec_;
  std::vector<ClosedTrade> closed_;
  std::vector<std::string> told_;
};

// (echoes tags, book reads the lost order is missing from)
class LateBookSellTest : public LostReplyTest, public testing::WithParamInterface<std::tuple<bool, int>> {};

// The stop's sell reaches the broker and fills, its reply is lost and the
// book shows it reads late: sold once, closed once at its fill, and the
// trader hears that it is being checked, never that the broker refused it.
TEST_P(LateBookSellTest, AStopsSellWhoseReplyIsLostIsSoldOnce) {
  const auto [tags, late_reads] = GetParam();
  broker->set_echoes_order_tag(tags);
  hold(130, 100.0, 92.0);
  broker->set_fill_price(91.5);
  broker->script_orders({OrderOutcome::Timeout});
  broker->hide_lost_orders_from_book(late_reads);
  (void)exec_->exit_position(STOP);
  run_until([&] { return flat(); }, 60.0);

  EXPECT_TRUE(flat());
  EXPECT_EQ(sold(), 130) << "never more than was held";
  EXPECT_EQ(sell_requests(), 1u);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].qty, 130);
  EXPECT_DOUBLE_EQ(closed_[0].pnl, (91.5 - 100.0) * 130);
  EXPECT_FALSE(told("refused")) << told_.size();
  EXPECT_FALSE(told(" 0 s"));
  if (late_reads >= 4) {  // past the sell's own reads: the trader hears it is checked
    EXPECT_TRUE(told("Exit being checked: the sell of Call " + CE + " x130 (" + STOP +
                     ") got no clear answer from the broker."));
    EXPECT_TRUE(told("Exit done after the earlier failed tries: Call " + CE + " x130 sold at 91.50"));
  }
}

INSTANTIATE_TEST_SUITE_P(TagAndFixedRemarkBrokers, LateBookSellTest,
                         testing::Combine(testing::Bool(), testing::Values(2, 3, 6, 12)));

struct NeverReached {
  const char* name;
  OrderOutcome outcome;
  double within;        // seconds until the position is flat
  const char* notice;   // what the trader is told first
};

// A sell lost on its way (nothing at the broker) goes again once the book and
// the positions show it never got there; one the broker refused with its
// words goes again on the refusal's pace. Either way once, for what is held.
TEST_F(LostReplyTest, ASellThatNeverReachedTheBrokerGoesAgainSoon) {
  const std::vector<NeverReached> cases = {
      {"lost on its way", OrderOutcome::Lost, 30.0, "Exit being checked: "},
      {"refused with the broker's words", OrderOutcome::Refuse, 5.0, "Exit refused by the broker: "},
  };
  for (const bool tags : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tags ? ", tag broker" : ", fixed-remark broker"));
      // Each case on a fresh broker and executor, the same database.
      broker = std::make_shared<test::NiceFakeBroker>();
      exec_ = std::make_unique<OrderExecutor>(broker, sleeper, stop_);
      exec_->set_on_trade_closed_callback([this](const ClosedTrade& t) { closed_.push_back(t); });
      exec_->set_notice_callback([this](const std::string& m) { told_.push_back(m); });
      closed_.clear();
      told_.clear();
      broker->set_echoes_order_tag(tags);
      hold(130, 100.0, 92.0);
      broker->set_fill_price(92.0);
      broker->script_orders({c.outcome});
      const Instant start = now_utc();
      (void)exec_->exit_position(STOP);
      run_until([&] { return flat(); }, 60.0);
      const double took = std::chrono::duration<double>(now_utc() - start).count();

      EXPECT_TRUE(flat());
      EXPECT_LE(took, c.within);
      EXPECT_EQ(sold(), 130);
      EXPECT_EQ(sell_requests(), 2u);
      ASSERT_EQ(closed_.size(), 1u);
      EXPECT_EQ(closed_[0].qty, 130);
      EXPECT_EQ(first_exit_notice().rfind(c.notice, 0), 0u) << first_exit_notice();
      EXPECT_FALSE(told(" 0 s"));
    }
  }
}

// A stop's sell that outlasts its pause (a sibling's reply lost, the book
// late) and is refused: the notice gives the real wait, never "0 s".
TEST_F(LostReplyTest, TheRefusalNoticeGivesTheRealWait) {
  constexpr const char* RMS = "RMS:Rule: Check circuit limit including square off order exceeds";
  state().set_trading_mode(std::string(LIVE));
  std::vector<OrderRecord> records;
  for (const char* id : {"B1", "B2"}) {
    OrderRecord r{0, id, 65, CE, 100.0, "LIVE"};
    r.id = orders().create(session_, CE, "Call", r.qty, r.broker_id, r.price);
    records.push_back(r);
  }
  state().set_orders(records);
  state().set_current_position(std::string(CALL));
  state().set_current_trading_symbol(CE);
  state().set_current_buy_price(100.0);
  state().set_current_price(92.0);
  state().set_current_trade_started_time(DateTime::naive(2025, 3, 17, 10, 0, 0));
  broker->set_held_before(CE, 130);
  broker->set_reject_reason(RMS);
  broker->set_fill_price(92.0);
  broker->script_orders({OrderOutcome::Timeout, OrderOutcome::Refuse});
  broker->hide_lost_orders_from_book(6);
  (void)exec_->exit_position(STOP);
  const std::string notice = first_exit_notice();
  EXPECT_EQ(notice.rfind("Exit refused by the broker: ", 0), 0u) << notice;
  EXPECT_EQ(notice.find(" 0 s"), std::string::npos) << notice;
  EXPECT_NE(notice.find("The sell is tried again right away, then at pauses that grow to 60 s at most"),
            std::string::npos)
      << notice;

  run_until([&] { return flat(); }, 30.0);
  EXPECT_TRUE(flat());
  EXPECT_EQ(sold(), 130);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].qty, 130);
}

// (echoes tags, book reads the lost buy is missing from)
class LateBookBuyTest : public LostReplyTest, public testing::WithParamInterface<std::tuple<bool, int>> {};

// An entry's buy fills at the broker, its reply is lost and the book shows it
// late; signals keep coming: the buy becomes the position, never a second one.
TEST_P(LateBookBuyTest, ALostBuyShownLateNeverMakesASecondBuy) {
  const auto [tags, late_reads] = GetParam();
  broker->set_echoes_order_tag(tags);
  state().set_trading_mode(std::string(LIVE));
  state().set_derivative_current_price(22500.0);
  state().set_call_option(CE);
  state().set_call_current_close(100.0);
  state().set_account_balance(13000.0);  // 2 lots of 65 at 100
  broker->script_orders({OrderOutcome::Timeout});
  broker->hide_lost_orders_from_book(late_reads);
  (void)exec_->buy_option(CALL);
  for (int second = 0; second < 90; ++second) {
    clock().advance(1s);
    pass();
    if (!state().current_position()) {
      state().set_previous_position(std::nullopt);
      (void)exec_->buy_option(CALL);  // the next signal
    }
  }
  long long bought = 0;
  std::size_t buys = 0;
  for (const auto& o : broker->placed_orders()) {
    if (o.request.side.value_or(BaseBroker::SIDE_BUY) != BaseBroker::SIDE_BUY) continue;
    ++buys;
    bought += o.filled_qty;
  }
  EXPECT_EQ(buys, 1u);
  EXPECT_EQ(bought, 130);
  EXPECT_EQ(state().current_position(), std::string(CALL));
  EXPECT_EQ(state().positions_hold(), 130) << "the one buy is the position";
}

INSTANTIATE_TEST_SUITE_P(TagAndFixedRemarkBrokers, LateBookBuyTest,
                         testing::Combine(testing::Bool(), testing::Values(2, 3, 6, 12)));

}  // namespace
}  // namespace kestrelvane
