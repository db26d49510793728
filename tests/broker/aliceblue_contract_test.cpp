// AliceBlueBroker on the broker contract, against the loopback V2 REST,
// contract-master and NorenWS fakes.
#include <gtest/gtest.h>

#include "broker/AliceBlueBroker.h"
#include "broker/BrokerFactory.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_contract.h"
#include "support/fakes/aliceblue/fake_aliceblue_feed.h"
#include "support/fakes/aliceblue/fake_aliceblue_server.h"

namespace kestrelvane::test {


class AliceBlueContractHarness : public BrokerContractHarness {
 public:
  explicit AliceBlueContractHarness(FakeClock& clock) : rest_("AB1234", "api-key-1", "S1"), feed_("AB1234", "S1") {
    rest_.add_standard_contracts();
    set_broker_host("aliceblue", "rest", rest_.rest_base());
    set_broker_host("aliceblue", "contract_master", rest_.contract_master_base());
    set_broker_host("aliceblue", "feed", feed_.url());
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("APP1");
    setting->set_secret_key("api-key-1");
    setting->set_redirect_uri("AB1234|pw|1990");
    broker_ = adapter_with_session<AliceBlueBroker>(clock, setting, "S1", "", "2025-03-17T09:00:00+05:30",
                                                    "2025-03-17T19:00:00+05:30");
  }
  ~AliceBlueContractHarness() override {
    broker_.reset();
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  std::string option_symbol() const override { return "NIFTY2532022500CE"; }
  std::string index_symbol() const override { return "NIFTY"; }
  void set_available_funds(double rupees) override { rest_.set_net_funds(rupees); }
  // Alice Blue publishes no candle history: both history operations give nothing.
  bool offers_history() const override { return BrokerType::supports_history(BrokerType::ALICEBLUE); }
  void set_one_minute_bars(const std::string&, const std::vector<Candle>&) override {}
  void fill_orders_at(std::optional<double> price) override { rest_.fill_orders_at(price); }
  void lose_order_replies(int n) override { rest_.lose_order_replies(n); }
  void expire_session() override { rest_.expire_session(); }
  // Issued 09:00 on the 17th; a session lasts 24 hours (the record's expires_at is not read).
  Instant stored_token_expiry() const override { return ist_instant(2025, 3, 18, 9, 0); }
  bool feed_has_subscription(const std::string& symbol) override { return feed_.subscribed(key(symbol)); }
  void push_tick(const std::string& symbol, double ltp) override { feed_.push_update(key(symbol), {{"lp", ltp}}); }

 private:
  std::string key(const std::string& symbol) const {
    return AliceBlueBroker::_exchange_from_symbol(symbol) + "|" + rest_.token_of(symbol);
  }

  FakeAliceBlueServer rest_;
  FakeAliceBlueFeed feed_;
  std::shared_ptr<AliceBlueBroker> broker_;
};

using AliceBlueHarnesses = ::testing::Types<AliceBlueContractHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(AliceBlue, BrokerContract, AliceBlueHarnesses);

}  // namespace kestrelvane::test
