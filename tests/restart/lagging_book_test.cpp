// End to end against loopback brokers whose order book shows an order only
// seconds after it was placed: the engine with the real Kite and Shoonya
// adapters, an entry's or a stop's order whose reply is lost (Kite: HTTP 504;
// Shoonya: the connection cut). The broker never buys or sells more than one
// entry; the lost order is found and counted once.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseEnums.h"
#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/ShoonyaBroker.h"
#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/noren/shoonya_login.h"
#include "data/signal_types.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "support/fakes/noren/fake_noren_server.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/singletons.h"
#include "support/loopback_engine_broker.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"
#include "trade/position_monitor.h"

namespace kestrelvane::lagging_book_test {
namespace {

using test::FakeKiteServer;
using test::FakeNorenServer;

using Peer = test::LoopbackPeer;

constexpr long long ENTRY_SHARES = 130;  // 13,000 at 100: two lots of 65
constexpr const char* KITE_CALL = "NFO:NIFTY2532022500CE";
constexpr const char* NOREN_CALL = "NFO|NIFTY18MAR25C22500";

class LaggingBookTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    config->set("telegram_enabled", false);
  }
  void TearDown() override {
    engine_.reset();
    set_broker_host("zerodha", "rest", std::nullopt);
    set_broker_host("shoonya", "rest", std::nullopt);
    set_broker_host("shoonya", "feed", std::nullopt);
    TradingAppTest::TearDown();
  }

  // The loopback broker and the real adapter the engine builds for it, its
  // waits on the fake clock.
  void use(Peer peer) {
    test::use_loopback_broker(peer, clock(), kite_, noren_);
    call_ = peer == Peer::Kite ? KITE_CALL : NOREN_CALL;
  }

  // A fresh LIVE engine on the stored settings, the day's contract on the state.
  void start() {
    engine_ = make_shared(mode_setting(TradingMode::LIVE));
    engine_->set_trade_closed_listener([this](const ClosedTrade& trade) {
      std::lock_guard lock(mutex_);
      closed_.push_back(trade);
    });
    ASSERT_TRUE(engine_->initialize());
    engine_->_hold_stage2(true, test::reset_key());
    auto& st = state();
    st.set_derivative("NIFTY");
    st.set_call_option(call_);
    st.set_call_current_close(100.0);
    st.set_account_balance(13000.0);
    st.set_cancel_after(5);
    OptionChain chain;
    chain.insert_or_assign(call_, OptionQuote{100.0, 100.05, 99.95});
    st.set_option_chain(chain);
    st.set_all_symbols({call_});
  }
  void fill_at(double price) {
    if (kite_) kite_->fill_orders_at(price);
    if (noren_) noren_->fill_orders_at(price);
  }
  // The next order's reply is lost, and the book shows orders `lag` s late.
  void lose_next_reply(double lag) {
    if (kite_) {
      kite_->lag_book(lag);
      kite_->lose_order_replies(1);
    } else {
      noren_->lag_book(lag);
      noren_->lose_order_replies(1, true);
    }
  }
  // A fresh BUY_CALL signal to the engine's decision step.
  void signal_entry() {
    SignalResult r;
    r.signal = to_option_signal("BUY_CALL");
    r.signal_value = "BUY_CALL";
    r.available = true;
    state().set_option_signal_result(std::make_shared<const SignalResult>(r));
    state().set_trend(std::string(ENTER_CALL));
    engine_->_store_market_status(true, epoch_of(now_utc()));
    engine_->execute_based_on_trend();
  }
  // One Stage-2 pass of what looks after orders and the position.
  void pass() {
    engine_->settle_orders();
    engine_->monitor()->update_trailing_sl_tp_from_snapshot(engine_->broker().get(),
                                                            state_manager().get_position_snapshot());
    engine_->executor()->retry_refused_exit();
  }
  struct Money {
    long long bought = 0, sold = 0;
  };
  Money fills() const {
    Money m;
    if (kite_) {
      const auto f = kite_->fills();
      return {f.bought, f.sold};
    }
    const auto f = noren_->fills();
    return {f.bought, f.sold};
  }

  std::string call_;
  std::unique_ptr<FakeKiteServer> kite_;
  std::unique_ptr<FakeNorenServer> noren_;
  std::shared_ptr<TradingApp> engine_;
  std::mutex mutex_;
  std::vector<ClosedTrade> closed_;
};

struct LagRow {
  Peer peer;
  double lag;  // seconds the book shows the lost order late
};

std::vector<LagRow> lag_rows() {
  std::vector<LagRow> rows;
  for (const Peer peer : {Peer::Kite, Peer::Noren})
    for (const double lag : {3.0, 6.0, 12.0, 18.0, 30.0}) rows.push_back({peer, lag});
  return rows;
}

std::string name_of(const LagRow& r) {
  return std::string(r.peer == Peer::Kite ? "Kite" : "Shoonya") + ", book " + std::to_string(r.lag) + " s late";
}

class LaggingBookRows : public LaggingBookTest, public testing::WithParamInterface<LagRow> {};

// The stop's sell reaches the broker and fills; its reply is lost and the book
// shows it late: sold once, the trade closed once.
TEST_P(LaggingBookRows, AStopsSellWhoseReplyIsLostIsSoldOnce) {
  const LagRow row = GetParam();
  SCOPED_TRACE(name_of(row));
  use(row.peer);
  start();
  fill_at(100.0);
  signal_entry();
  ASSERT_EQ(state().current_position(), std::optional<std::string>(std::string(CALL)));
  pass();
  ASSERT_EQ(fills().bought, ENTRY_SHARES);

  const double stop = state().stop_loss().value_or(0.0);
  ASSERT_GT(stop, 0.0);
  fill_at(stop - 1.0);
  lose_next_reply(row.lag);
  state().set_current_price(stop - 1.0);
  engine_->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  for (int i = 0; i < 160 && state().current_position(); ++i) {
    clock().advance(std::chrono::milliseconds(500));
    pass();
    EXPECT_LE(fills().sold, ENTRY_SHARES) << "sold more than was held";
  }
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(fills().sold, ENTRY_SHARES);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].qty, ENTRY_SHARES);
}

// An entry's buy fills at the broker, its reply is lost and the book shows it
// late; the signal keeps coming: one entry's shares, and they are the position.
TEST_P(LaggingBookRows, ALostBuyShownLateNeverMakesASecondBuy) {
  const LagRow row = GetParam();
  SCOPED_TRACE(name_of(row));
  use(row.peer);
  start();
  fill_at(100.0);
  lose_next_reply(row.lag);
  signal_entry();
  for (int i = 0; i < 160; ++i) {
    clock().advance(std::chrono::milliseconds(500));
    pass();
    if (!state().current_position() && i % 10 == 9) {
      state().set_previous_position(std::nullopt);
      signal_entry();
    }
    EXPECT_LE(fills().bought, ENTRY_SHARES) << "one signal bought more than one entry";
  }
  EXPECT_EQ(fills().bought, ENTRY_SHARES);
  EXPECT_EQ(state().current_position(), std::optional<std::string>(std::string(CALL)));
  EXPECT_EQ(state().positions_hold(), ENTRY_SHARES) << "the one buy is the position";
}

INSTANTIATE_TEST_SUITE_P(KiteAndShoonya, LaggingBookRows, testing::ValuesIn(lag_rows()));

}  // namespace
}  // namespace kestrelvane::lagging_book_test
