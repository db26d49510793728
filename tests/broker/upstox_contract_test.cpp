// UpstoxBroker on the broker contract, against the loopback REST, instrument
// and feed fakes: once with a NIFTY option (NSE F&O) and once with a SENSEX
// option (BSE F&O).
#include <gtest/gtest.h>

#include "broker/UpstoxBroker.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_read_contract.h"
#include "support/fakes/upstox/fake_upstox_feed.h"
#include "support/fakes/upstox/fake_upstox_server.h"

namespace kestrelvane::test {

// Plugs the adapter into the shared contract suites by backing it with two fakes held as members.
// The constructor redirects the broker's hosts to the REST fake, gives that fake the feed address,
// and builds the adapter with a session already in place. After that the overrides either name an
// instrument or change what the fakes hold, while the suites work through broker(). The SENSEX
// variant inherits all of this and replaces just the symbols and the order quantity.
class UpstoxContractHarness : public BrokerReadHarness {
 public:
  explicit UpstoxContractHarness(FakeClock& clock) {
    // All three host names lead to one fake server, so reads, orders and instrument requests share
    // its state.
    for (const char* host : {"api", "order", "instruments"}) set_broker_host("upstox", host, rest_.base_url());
    rest_.set_feed_url(feed_.url());
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("upstox-key");
    setting->set_secret_key("upstox-secret");
    setting->set_redirect_uri("https://127.0.0.1:5000/callback");
    // The last time is the moment stored_token_expiry() returns, 03:30 IST on 18 March 2025, so
    // the two must change together.
    broker_ = adapter_with_session<UpstoxBroker>(clock, setting, "upstox-token", "", "2025-03-17T08:00:00+05:30",
                                                 "2025-03-18T03:30:00+05:30");
  }
  ~UpstoxContractHarness() override {
    // Runs while both fakes still exist: members are destroyed after this body, and broker_,
    // declared after the fakes, goes before them.
    broker_->cleanup();
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  std::string option_symbol() const override { return "NSE_FO|43885"; }
  std::string index_symbol() const override { return "NSE_INDEX|Nifty 50"; }
  void set_available_funds(double rupees) override { rest_.set_available_margin(rupees); }
  // Rows are positional: time, open, high, low, close, volume, open interest. The 330 minutes are
  // the IST offset, so 03:45 UTC is written as 09:15+05:30. A bar without open interest sends 0.0,
  // and rows keep the order of bars.
  void set_one_minute_bars(const std::string& symbol, const std::vector<Candle>& bars) override {
    Json rows = Json::array();
    for (const auto& c : bars)
      rows.push_back({DateTime::from_instant(c.time, std::chrono::minutes(330)).isoformat(), c.open, c.high, c.low,
                      c.close, c.volume, c.oi.value_or(0.0)});
    rest_.set_candles(symbol, rows);
  }
  void fill_orders_at(std::optional<double> price) override { rest_.fill_orders_at(price); }
  void lose_order_replies(int n) override { rest_.lose_order_replies(n); }
  // Changes the token on the fake's side; the broker goes on holding "upstox-token", which no
  // longer matches.
  void expire_session() override { rest_.set_token("another"); }
  Instant stored_token_expiry() const override { return ist_instant(2025, 3, 18, 3, 30); }
  bool feed_has_subscription(const std::string& symbol) override { return feed_.subscribed().count(symbol) > 0; }
  void push_tick(const std::string& symbol, double ltp) override { feed_.push_tick(symbol, ltp); }

  BrokenRoutes& rest() override { return rest_; }
  ReadRoutes read_routes() const override {
    return {{"GET", "/v2/order/retrieve-all"}, {"GET", "/v2/portfolio/short-term-positions"},
            {"GET", "/v2/user/get-funds-and-margin"}};
  }
  LoopbackReply refusal() const override {
    return LoopbackReply::json(
        400, FakeUpstoxServer::error_body("UDAPI100072", "The Funds service is accessible from 5:30 AM to 12:00 AM IST."));
  }
  void hold_position() override {
    rest_.set_positions(Json::array({{{"instrument_token", option_symbol()}, {"quantity", order_quantity()},
                                      {"average_price", 101.5}, {"product", "I"}, {"exchange", "NFO"}}}));
  }
  std::string add_filled_order(const std::optional<Json>& average) override {
    // Ids count up from a fixed base, 250317000009001 and then 250317000009002, so repeated calls
    // on one harness give distinct orders.
    const std::string id = std::to_string(250317000009001LL + added_++);
    Json row = {{"order_id", id},       {"status", "complete"},        {"instrument_token", option_symbol()},
                {"transaction_type", "BUY"}, {"quantity", order_quantity()}, {"filled_quantity", order_quantity()},
                {"price", 0.0},          {"order_type", "MARKET"},       {"product", "I"}};
    // Without an average the row has no such field at all, which is a different case from a zero.
    // Taking Json lets a test pass the price as a number or as text.
    if (average) row["average_price"] = *average;
    rest_.add_order(row);
    return id;
  }

 private:
  FakeUpstoxServer rest_;
  FakeUpstoxFeed feed_;
  std::shared_ptr<UpstoxBroker> broker_;
  int added_ = 0;
};

// SENSEX options are BSE F&O contracts, found in the broker's BSE instrument file.
class UpstoxSensexContractHarness : public UpstoxContractHarness {
 public:
  using UpstoxContractHarness::UpstoxContractHarness;
  std::string option_symbol() const override { return "BSE_FO|1140101"; }
  std::string index_symbol() const override { return "BSE_INDEX|SENSEX"; }
  // Reaches the inherited hold_position() and add_filled_order() through the virtual call, as the
  // option symbol does.
  int order_quantity() const override { return 20; }
};

using UpstoxHarnesses = ::testing::Types<UpstoxContractHarness, UpstoxSensexContractHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Upstox, BrokerContract, UpstoxHarnesses);
using UpstoxReadHarnesses = ::testing::Types<UpstoxContractHarness>;
// Reads run with the NIFTY harness alone, while the contract suite above runs with both.
INSTANTIATE_TYPED_TEST_SUITE_P(Upstox, BrokerReads, UpstoxReadHarnesses);

}  // namespace kestrelvane::test
