// The real Kite and Noren adapters over HTTP against their loopback brokers
// when an order's reply is lost (a 504, a cut connection) and the broker's
// book shows the order only seconds later: the adapter never sends the order
// a second time; it hands back an outcome unknown (no id, no refusal), which
// the executor settles from the book and the positions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "support/adapter_test_fixture.h"
#include "support/fakes/noren/noren_test_fixture.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::FakeKiteServer;
using test::FakeNorenServer;

enum class Loss { GatewayTimeout, Cut };

struct LagCase {
  Loss loss;
  double lag_seconds;  // how late the book shows the order
};

std::string name_of(const LagCase& c) {
  return std::string(c.loss == Loss::Cut ? "cut reply" : "504") + ", book " + std::to_string(c.lag_seconds) +
         " s late";
}

// From the edge (about one back-off) to far past any retry the adapter makes.
std::vector<LagCase> lag_cases() {
  std::vector<LagCase> out;
  for (const Loss loss : {Loss::GatewayTimeout, Loss::Cut})
    for (const double lag : {2.0, 4.0, 12.0, 30.0}) out.push_back({loss, lag});
  return out;
}

class KiteLaggingBookTest : public test::AdapterTest<ZerodhaBroker> {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    reporter->expected_source = "zerodha";
    set_broker_host("zerodha", "rest", fake.base_url());
    setting->set_client_id(FakeKiteServer::DEFAULT_API_KEY);
    setting->set_secret_key("kite-secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    save_token(FakeKiteServer::DEFAULT_TOKEN, "2025-03-18T06:00:00+05:30");
  }
  void TearDown() override {
    if (broker) broker->cleanup();
    AdapterTest::TearDown();
  }
  FakeKiteServer fake;
};

TEST_F(KiteLaggingBookTest, ALostOrderReplyIsNeverSentAgainWhileTheBookLags) {
  const auto b = make();
  fake.fill_orders_at(101.5);
  for (const auto& c : lag_cases()) {
    SCOPED_TRACE(name_of(c));
    const auto posts_before = fake.requests_to("POST", "/orders/regular").size();
    fake.lag_book(c.lag_seconds);
    fake.cut_lost_replies(c.loss == Loss::Cut);
    fake.lose_order_replies(1);
    OrderRequest r;
    r.symbol = "NFO:NIFTY2532022500CE";
    r.qty = 75;
    (void)BaseBroker::take_order_refusal();
    const auto id = b->place_order(r);
    EXPECT_EQ(fake.requests_to("POST", "/orders/regular").size(), posts_before + 1) << "sent once";
    EXPECT_FALSE(id.has_value()) << "the book does not show it yet: no id to give";
    EXPECT_EQ(BaseBroker::take_order_refusal(), "") << "an unknown outcome, not a refusal";
    clk->advance(std::chrono::seconds(31));
  }
  EXPECT_EQ(fake.fills().bought, 75 * static_cast<long long>(lag_cases().size())) << "one order per request";
}

class NorenLaggingBookTest : public test::NorenTest<FakeNorenServer::Flavour::Shoonya> {};

TEST_F(NorenLaggingBookTest, ALostOrderReplyIsNeverSentAgainWhileTheBookLags) {
  const auto b = make();
  fake.fill_orders_at(101.5);
  for (const auto& c : lag_cases()) {
    SCOPED_TRACE(name_of(c));
    const auto places_before = fake.requests_to("/PlaceOrder").size();
    fake.lag_book(c.lag_seconds);
    if (c.loss == Loss::Cut) {
      fake.lose_order_replies(1, true);
    } else {
      fake.fail_order_replies(1, 504);
    }
    OrderRequest r;
    r.symbol = test::NOREN_OPTION;
    r.qty = 65;
    (void)BaseBroker::take_order_refusal();
    const auto id = b->place_order(r);
    EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), places_before + 1) << "sent once";
    EXPECT_FALSE(id.has_value()) << "the book does not show it yet: no id to give";
    EXPECT_EQ(BaseBroker::take_order_refusal(), "") << "an unknown outcome, not a refusal";
    clk->advance(std::chrono::seconds(31));
  }
  EXPECT_EQ(fake.fills().bought, 65 * static_cast<long long>(lag_cases().size())) << "one order per request";
}

}  // namespace
}  // namespace kestrelvane
