// What a sell the broker refuses costs against a broker that counts every
// request (Fyers): the exit's own requests, counted at the loopback Fyers
// fake, are at most what the retry pace charges a refused sell there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "broker/FyersBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/order_limits.h"
#include "Utils/clock.h"
#include "data/trade_state.h"
#include "db/records_crud.h"
#include "db/settings_crud.h"
#include "support/engine_test.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "trade/order_executor.h"

namespace kestrelvane {
namespace {

using test::CE;
using test::FakeFyersServer;

constexpr const char* RMS = "RMS:Blocked for Sell Order: scrip in ban period";

class RefusedSellCostTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    set_broker_host("fyers", "rest", fake_.base_url());
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("XC4XXXXM-100");
    setting->set_secret_key("secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    ASSERT_TRUE(tokens().save_token("fyers-token", "", "2025-03-17T09:00:00+05:30", "2025-03-17T23:30:00+05:30"));
    fyers_ = std::make_shared<FyersBroker>(&TradeState::get_instance(), setting);
    test::FakeClock* clk = &clock();
    fyers_->set_sleeper([clk](double s) { clk->advance(std::chrono::duration<double>(s)); });
    fyers_->set_jitter([](double lo, double) { return lo; });
    const long long session = open_session();
    exec_ = std::make_unique<OrderExecutor>(fyers_, sleeper, std::make_shared<StopEvent>());
    // One child of 75 held, its stop hit.
    state().set_trading_mode("Live");
    OrderRecord r{0, "B1", 75, "", 100.0, "LIVE"};
    r.symbol = CE;
    r.id = orders().create(session, CE, "Call", r.qty, r.broker_id, r.price);
    state().set_orders({r});
    state().set_current_position(std::string(CALL));
    state().set_current_trading_symbol(CE);
    state().set_current_buy_price(100.0);
    state().set_current_price(92.0);
    state().set_current_trade_started_time(DateTime::naive(2025, 3, 17, 10, 5, 0));
  }
  void TearDown() override {
    exec_.reset();
    fyers_.reset();
    set_broker_host("fyers", "rest", std::nullopt);
    EngineTest::TearDown();
  }
  // The requests an exit that is refused makes, all of them: Fyers counts each.
  std::size_t requests_of_a_refused_exit() {
    const std::size_t before = fake_.requests().size();
    const std::size_t sells_before = fake_.requests_to("POST", "/api/v3/orders/sync").size();
    EXPECT_FALSE(exec_->exit_position("Call exit: Option price below stop loss."));
    EXPECT_TRUE(state().current_position().has_value()) << "still held";
    EXPECT_EQ(fake_.requests_to("POST", "/api/v3/orders/sync").size() - sells_before, 1u) << "one sell";
    // On to the next try.
    if (const auto due = exec_->refused_exit_due()) clock().advance(std::chrono::duration<double>(*due - epoch_seconds_now()));
    return fake_.requests().size() - before;
  }

  FakeFyersServer fake_;
  std::shared_ptr<FyersBroker> fyers_;
  std::unique_ptr<OrderExecutor> exec_;
};

TEST_F(RefusedSellCostTest, ASellFyersRefusesCostsAtMostWhatThePaceCharges) {
  const auto charged = static_cast<std::size_t>(requests_per_refused_sell("fyers"));
  // Refused outright: the adapter keeps Fyers's words, so the exit has
  // nothing to look for in the book.
  fake_.enqueue_error("POST", "/api/v3/orders/sync", -99, RMS);
  const std::size_t outright = requests_of_a_refused_exit();
  EXPECT_LE(outright, charged);

  // Taken, then rejected by the RMS: the exit's status read and book read find it so.
  const std::string id = "25031899999";
  fake_.enqueue_reply("POST", "/api/v3/orders/sync", 200,
                      Json{{"s", "ok"}, {"code", 1101}, {"message", "Order submitted successfully"}, {"id", id}});
  fake_.add_order_row(Json{{"id", id},
                           {"symbol", "NSE:" + CE},
                           {"qty", 75},
                           {"filledQty", 0},
                           {"type", 2},
                           {"side", -1},
                           {"productType", "INTRADAY"},
                           {"limitPrice", 0.0},
                           {"stopPrice", 0.0},
                           {"tradedPrice", 0.0},
                           {"status", 5},
                           {"message", RMS},
                           {"orderTag", ""}});
  const std::size_t rejected = requests_of_a_refused_exit();
  std::cout << "[ MEASURED ] a sell Fyers refuses: " << outright << " request(s) outright, " << rejected
            << " taken and then rejected; the pace charges " << charged << "\n";
  EXPECT_LE(rejected, charged);
  EXPECT_EQ(std::max(outright, rejected), charged) << "charged what is true, no more";
}

}  // namespace
}  // namespace kestrelvane
