// DhanBroker on the broker contract, against the loopback REST and feed fakes.
#include <gtest/gtest.h>

#include "broker/DhanBroker.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_read_contract.h"
#include "support/fakes/dhan/fake_dhan_feed.h"
#include "support/fakes/dhan/fake_dhan_server.h"

namespace kestrelvane::test {

// Runs the shared broker contract and read suites against a DhanBroker that talks to an in-process
// REST fake and feed fake. The constructor points the adapter's hosts at the fakes, then builds it
// with a stored session. From there the suites change state on the fakes through the overrides and
// watch the result through the broker. Symbols are resolved by the adapter itself, so the fakes
// are keyed by the same segment and security id that it uses.
class DhanContractHarness : public BrokerReadHarness {
 public:
  // The fakes are members, so they are already constructed and can give their URLs when this body
  // runs. The hosts are set before the adapter is built.
  explicit DhanContractHarness(FakeClock& clock) {
    set_broker_host("dhan", "rest", rest_.base_url());
    set_broker_host("dhan", "instruments", rest_.base_url());
    set_broker_host("dhan", "feed", feed_.ws.url(""));
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("1000000001");
    setting->set_secret_key("unused-secret");
    broker_ = adapter_with_session<DhanBroker>(clock, setting, "dhan-token", "", "2025-03-17T09:00:00+05:30",
                                               "2025-03-18T09:00:00+05:30");
  }
  ~DhanContractHarness() override {
    // Drops the harness's reference while both fakes still exist. A copy handed out by broker()
    // would keep the adapter alive beyond this.
    broker_.reset();
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  // build_option_symbol gives Dhan contracts as their security id.
  std::string option_symbol() const override { return "43885"; }
  std::string index_symbol() const override { return "NIFTY"; }
  void set_available_funds(double rupees) override { rest_.set_available_balance(rupees); }
  void set_one_minute_bars(const std::string& symbol, const std::vector<Candle>& bars) override {
    Json rows = Json::array();
    for (const auto& c : bars)
      rows.push_back({std::chrono::duration_cast<std::chrono::seconds>(c.time.time_since_epoch()).count(), c.open,
                      c.high, c.low, c.close, c.volume});
    // Bars are stored under the security id, not the caller's symbol. An unresolved symbol falls
    // back to a default Instrument instead of throwing.
    rest_.set_candles(broker_->resolve_instrument(symbol).value_or(dhan::Instrument{}).security_id, rows);
  }
  void fill_orders_at(std::optional<double> price) override { rest_.fill_orders_at(price); }
  void lose_order_replies(int n) override { rest_.lose_order_replies(n); }
  // Changes the token the server expects, leaving the adapter holding the old one and its stored
  // expiry untouched.
  void expire_session() override { rest_.set_token("another"); }
  // Must match the end time given to adapter_with_session in the constructor.
  Instant stored_token_expiry() const override { return ist_instant(2025, 3, 18, 9, 0); }
  bool feed_has_subscription(const std::string& symbol) override {
    const auto inst = broker_->resolve_instrument(symbol);
    return inst && feed_.has_subscription(inst->segment, inst->security_id);
  }
  void push_tick(const std::string& symbol, double ltp) override {
    const auto inst = broker_->resolve_instrument(symbol);
    if (!inst) return;
    // The packet carries a 32-bit id and a float32 price, hence the casts. The fixed trade time is
    // 10:10 IST on 17 March 2025, inside the session's validity.
    feed_.ws.push_binary(FakeDhanFeed::ticker(FakeDhanFeed::segment_code(inst->segment),
                                              static_cast<std::uint32_t>(std::stoul(inst->security_id)),
                                              static_cast<float>(ltp), 1742186400));
  }

  BrokenRoutes& rest() override { return rest_; }
  ReadRoutes read_routes() const override {
    return {{"GET", "/v2/orders"}, {"GET", "/v2/positions"}, {"GET", "/v2/fundlimit"}};
  }
  LoopbackReply refusal() const override {
    return LoopbackReply::json(400, FakeDhanServer::error_body("DH-905", "Missing required fields, bad values for parameters etc."));
  }
  void hold_position() override {
    // Uses the same security id as option_symbol().
    rest_.set_positions(Json::array({{{"securityId", "43885"}, {"exchangeSegment", "NSE_FNO"},
                                      {"positionType", "LONG"}, {"productType", "INTRADAY"}, {"netQty", 75},
                                      {"buyAvg", 101.5}}}));
  }
  std::string add_filled_order(const std::optional<Json>& average) override {
    // Ids count up from 112111189001, so a second order gets 112111189002. The LL suffix keeps the
    // sum in 64 bits.
    const std::string id = std::to_string(112111189001LL + added_++);
    Json row = {{"orderId", id},        {"orderStatus", "TRADED"}, {"securityId", "43885"},
                {"exchangeSegment", "NSE_FNO"}, {"transactionType", "BUY"}, {"quantity", 75},
                {"filledQty", 75},      {"price", 0.0},            {"correlationId", ""}};
    // With no average the key is left out altogether, which differs from sending a zero or null.
    if (average) row["averageTradedPrice"] = *average;
    rest_.add_order_row(row);
    return id;
  }

 private:
  FakeDhanServer rest_;
  FakeDhanFeed feed_;
  std::shared_ptr<DhanBroker> broker_;
  int added_ = 0;
};

using DhanHarnesses = ::testing::Types<DhanContractHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Dhan, BrokerContract, DhanHarnesses);
INSTANTIATE_TYPED_TEST_SUITE_P(Dhan, BrokerReads, DhanHarnesses);

}  // namespace kestrelvane::test
