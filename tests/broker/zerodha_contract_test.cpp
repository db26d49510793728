// ZerodhaBroker on the broker contract, against the loopback Kite REST and ticker fakes.
#include <gtest/gtest.h>

#include <map>

#include "Utils/date_time.h"
#include "broker/ZerodhaBroker.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_contract.h"
#include "support/fakes/zerodha/fake_kite_feed.h"
#include "support/fakes/zerodha/fake_kite_server.h"

namespace kestrelvane::test {

// Runs the shared broker contract by turning each contract step into a call on one of two loopback
// fakes, rest_ for HTTP and feed_ for the ticker socket.
class ZerodhaContractHarness : public BrokerContractHarness {
 public:
  explicit ZerodhaContractHarness(FakeClock& clock) {
    // Members are built before this body runs, so both fakes can already give their addresses
    // here.
    set_broker_host("zerodha", "rest", rest_.base_url());
    set_broker_host("zerodha", "feed", feed_.ws.url("/"));
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id(FakeKiteServer::DEFAULT_API_KEY);
    setting->set_secret_key("kite-secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    // The last timestamp is the instant stored_token_expiry() returns, so change the two together.
    broker_ = adapter_with_session<ZerodhaBroker>(clock, setting, FakeKiteServer::DEFAULT_TOKEN, "",
                                                  "2025-03-17T09:00:00+05:30", "2025-03-18T06:00:00+05:30");
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  std::string option_symbol() const override { return "NFO:NIFTY2532022500CE"; }
  std::string index_symbol() const override { return "NSE:NIFTY 50"; }
  void set_available_funds(double rupees) override { rest_.set_live_balance(rupees); }
  // Each row is time, open, high, low, close, volume, with no open interest. The 19800 seconds are
  // 5 h 30 min, so times carry the +0530 offset.
  void set_one_minute_bars(const std::string& symbol, const std::vector<Candle>& bars) override {
    Json rows = Json::array();
    for (const auto& c : bars)
      rows.push_back({DateTime::from_instant(c.time, std::chrono::seconds(19800)).strftime("%Y-%m-%dT%H:%M:%S%z"),
                      c.open, c.high, c.low, c.close, c.volume});
    rest_.set_candles(token_of(symbol), rows);
  }
  void fill_orders_at(std::optional<double> price) override { rest_.fill_orders_at(price); }
  void lose_order_replies(int n) override { rest_.lose_order_replies(n); }
  // Expiry has to hit both channels: REST calls fail, and new socket upgrades are answered with
  // 403.
  void expire_session() override {
    rest_.expire_session();
    feed_.ws.reject_upgrades(403);
  }
  Instant stored_token_expiry() const override { return ist_instant(2025, 3, 18, 6, 0); }
  bool feed_has_subscription(const std::string& symbol) override {
    return feed_.subscribed().count(token_of(symbol)) > 0;
  }
  void push_tick(const std::string& symbol, double ltp) override {
    feed_.push_tick(static_cast<std::uint32_t>(token_of(symbol)), ltp);
  }

 private:
  // Knows just the two symbols returned by option_symbol() and index_symbol(); at() throws
  // std::out_of_range for another one, so a new contract symbol needs a row here.
  static long long token_of(const std::string& symbol) {
    static const std::map<std::string, long long> tokens{{"NFO:NIFTY2532022500CE", FakeKiteServer::NIFTY_22500_CE},
                                                         {"NSE:NIFTY 50", FakeKiteServer::NIFTY_50}};
    return tokens.at(symbol);
  }

  FakeKiteServer rest_;
  FakeKiteFeed feed_;
  // Declared last so that the harness drops its broker reference before the fakes are destroyed.
  std::shared_ptr<ZerodhaBroker> broker_;
};

using ZerodhaHarnesses = ::testing::Types<ZerodhaContractHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Zerodha, BrokerContract, ZerodhaHarnesses);

}  // namespace kestrelvane::test
