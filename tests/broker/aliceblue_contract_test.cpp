// AliceBlueBroker on the broker contract, against the loopback V2 REST,
// contract-master and NorenWS fakes.
#include <gtest/gtest.h>

#include "broker/AliceBlueBroker.h"
#include "broker/BrokerFactory.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_read_contract.h"
#include "support/fakes/aliceblue/fake_aliceblue_feed.h"
#include "support/fakes/aliceblue/fake_aliceblue_server.h"

namespace kestrelvane::test {

// Puts the REST and feed fakes behind the interface that the shared typed suites drive. The
// setters change what the fakes will answer, and a test sees the effect through the adapter that
// broker() returns. Both fakes must outlive the adapter, which holds their loopback addresses.
class AliceBlueContractHarness : public BrokerReadHarness {
 public:
  // The user id, API key and session given to the fakes have to agree with the setting and the
  // stored session below. The user id comes from the part of redirect_uri before the first bar,
  // "AB1234", and not from client_id. The host overrides come before the adapter is built, so it
  // finds the loopback addresses whenever it looks them up.
  explicit AliceBlueContractHarness(FakeClock& clock) : rest_("AB1234", "api-key-1", "S1"), feed_("AB1234", "S1") {
    rest_.add_standard_contracts();
    set_broker_host("aliceblue", "rest", rest_.rest_base());
    set_broker_host("aliceblue", "contract_master", rest_.contract_master_base());
    set_broker_host("aliceblue", "feed", feed_.url());
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("APP1");
    setting->set_secret_key("api-key-1");
    setting->set_redirect_uri("AB1234|pw|1990");
    // The record's expiry, 19:00 on the 17th, differs on purpose from stored_token_expiry(), 09:00
    // on the 18th, so an adapter that trusted the record would give the wrong instant.
    broker_ = adapter_with_session<AliceBlueBroker>(clock, setting, "S1", "", "2025-03-17T09:00:00+05:30",
                                                    "2025-03-17T19:00:00+05:30");
  }
  ~AliceBlueContractHarness() override {
    // Drops the harness's reference while both fakes still run. A test that kept its own copy of
    // the pointer still keeps the adapter alive past this point.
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

  BrokenRoutes& rest() override { return rest_; }
  ReadRoutes read_routes() const override {
    const std::string base = "/rest/AliceBlueAPIService/api/";
    return {{"GET", base + "placeOrder/fetchOrderBook"}, {"POST", base + "positionAndHoldings/positionBook"},
            {"GET", base + "limits/getRmsLimits"}};
  }
  // A refusal arrives with HTTP 200, so only "stat" in the body tells it from a good reply. The
  // text names no session problem.
  LoopbackReply refusal() const override {
    return LoopbackReply::json(200, {{"stat", "Not_Ok"}, {"emsg", "Internal Server Error"}});
  }
  // Tsym and the token name one contract in two spellings: NIFTY20MAR25C22500 and
  // NIFTY2532022500CE are both the 22500 call of 20 March 2025.
  void hold_position() override {
    rest_.set_positions(Json::array({{{"Tsym", "NIFTY20MAR25C22500"}, {"Exchange", "NFO"},
                                      {"Token", rest_.token_of(option_symbol())}, {"Netqty", "75"},
                                      {"Buyavgprc", "101.50"}, {"Pcode", "MIS"}}}));
  }
  // Ids count up from 25031700009001, so repeated calls never collide. Without an average the row
  // has no Avgprc key at all, which differs from passing a JSON null.
  std::string add_filled_order(const std::optional<Json>& average) override {
    const std::string id = std::to_string(25031700009001LL + added_++);
    Json row = {{"Nstordno", id}, {"Status", "complete"}, {"Trsym", "NIFTY20MAR25C22500"}, {"Trantype", "B"},
                {"Qty", 75}, {"Prc", "0.00"}, {"Filledshares", 75}, {"Exchange", "NFO"},
                {"token", rest_.token_of(option_symbol())}, {"remarks", ""}};
    if (average) row["Avgprc"] = *average;
    rest_.add_order_row(row);
    return id;
  }

 private:
  // The feed fake knows instruments by "exchange|token", so a symbol must be translated before it
  // is looked up or pushed.
  std::string key(const std::string& symbol) const {
    return AliceBlueBroker::_exchange_from_symbol(symbol) + "|" + rest_.token_of(symbol);
  }

  FakeAliceBlueServer rest_;
  FakeAliceBlueFeed feed_;
  std::shared_ptr<AliceBlueBroker> broker_;
  int added_ = 0;
};

using AliceBlueHarnesses = ::testing::Types<AliceBlueContractHarness>;
// The bodies are type-parameterized: a second harness added to the type list would run both suites
// again.
INSTANTIATE_TYPED_TEST_SUITE_P(AliceBlue, BrokerContract, AliceBlueHarnesses);
INSTANTIATE_TYPED_TEST_SUITE_P(AliceBlue, BrokerReads, AliceBlueHarnesses);

}  // namespace kestrelvane::test
