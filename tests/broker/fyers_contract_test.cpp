// FyersBroker on the broker contract, against the loopback REST and feed fakes.
#include <gtest/gtest.h>

#include <atomic>

#include "broker/FyersBroker.h"
#include "broker/brokerage_setting.h"
#include "broker/fyers/fyers_wire.h"
#include "db/settings_crud.h"
#include "support/broker_read_contract.h"
#include "support/fakes/fyers/fake_fyers_feed.h"
#include "support/fakes/fyers/fake_fyers_server.h"

namespace kestrelvane::test {

// Runs the shared broker contract on a real FyersBroker whose REST and feed hosts point at two
// in-process fakes. The overrides change what the fakes hold, and the broker meets the change
// through its ordinary requests. The option symbol, fytoken and feed topic describe one instrument
// and must change together.
class FyersContractHarness : public BrokerReadHarness {
 public:
  // An access token whose payload carries {"hsm_key":"abc123"}: the feed needs it.
  static constexpr const char* kToken =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2Nlc3MiLCJoc21fa2V5IjoiYWJjMTIzIn0.sig";
  // Derived from the fytoken 101125041735013 set in the constructor: 1011 selects nse_fo, the next
  // six digits are skipped and 35013 is the remainder.
  static constexpr const char* kTopic = "sf|nse_fo|35013";

  // The client id and token must agree between the REST fake and the broker, and the feed fake's
  // key must equal the token's hsm_key. The hosts are set before the broker is built.
  explicit FyersContractHarness(FakeClock& clock) : rest_("XC4XXXXM-100", kToken), feed_("abc123") {
    set_broker_host("fyers", "rest", rest_.base_url());
    set_broker_host("fyers", "data_socket", feed_.ws.url("/hsm/v1-5/prod"));
    rest_.set_fytoken("NSE:NIFTY2541722500CE", "101125041735013");
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("XC4XXXXM-100");
    setting->set_secret_key("secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    broker_ = adapter_with_session<FyersBroker>(clock, setting, kToken, "", "2025-03-17T09:00:00+05:30",
                                                "2025-12-31T15:30:00+05:30");
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  std::string option_symbol() const override { return "NIFTY2541722500CE"; }
  std::string index_symbol() const override { return "NSE:NIFTY50-INDEX"; }
  void set_available_funds(double rupees) override { rest_.set_available_balance(rupees); }
  void set_one_minute_bars(const std::string&, const std::vector<Candle>& bars) override {
    Json rows = Json::array();
    for (const auto& c : bars)
      rows.push_back({std::chrono::duration_cast<std::chrono::seconds>(c.time.time_since_epoch()).count(), c.open,
                      c.high, c.low, c.close, c.volume});
    rest_.set_candles(rows);
  }
  void fill_orders_at(std::optional<double> price) override { rest_.fill_orders_at(price); }
  void lose_order_replies(int n) override { rest_.lose_order_replies(n); }
  void expire_session() override { rest_.set_token("another"); }
  // Must stay equal to the expiry passed to adapter_with_session in the constructor.
  Instant stored_token_expiry() const override { return ist_instant(2025, 12, 31, 15, 30); }
  // Compares whole frames, so a subscription that names a second topic beside kTopic does not
  // count. The symbol argument is ignored.
  bool feed_has_subscription(const std::string&) override {
    const std::string want = fyers::hsm_subscribe_message({kTopic});
    for (const auto& f : feed_.ws.received())
      if (f.data == want) return true;
    return false;
  }
  // Prices travel as whole hundredths, and adding 0.5 before the truncating cast rounds a
  // non-negative price: 101.5 becomes 10150.
  void push_tick(const std::string&, double ltp) override {
    std::vector<std::int32_t> values(21, 0);
    values[0] = static_cast<std::int32_t>(ltp * 100 + 0.5);
    values[3] = 1742186400;
    feed_.ws.push_binary(FakeFyersFeed::snapshot(++messages_, 1, kTopic, values));
  }

  BrokenRoutes& rest() override { return rest_; }
  ReadRoutes read_routes() const override {
    return {{"GET", "/api/v3/orders"}, {"GET", "/api/v3/positions"}, {"GET", "/api/v3/funds"}};
  }
  LoopbackReply refusal() const override {
    return LoopbackReply::json(400, FakeFyersServer::error_body(-96, "An unexpected error occurred. Please contact support."));
  }
  void hold_position() override {
    rest_.set_positions(Json::array({{{"symbol", "NSE:NIFTY2541722500CE"}, {"id", "NSE:NIFTY2541722500CE-MARGIN"},
                                      {"netQty", 75}, {"avgPrice", 101.5}, {"side", 1}, {"productType", "MARGIN"}}}));
  }
  // Without an average, tradedPrice is left out of the row, while a Json null is written as null,
  // so callers can test both. Ids count up from 25031809001, so repeated calls add distinct rows.
  std::string add_filled_order(const std::optional<Json>& average) override {
    const std::string id = std::to_string(25031809001LL + added_++);
    Json row = {{"id", id},  {"status", 2},     {"symbol", "NSE:NIFTY2541722500CE"}, {"side", 1},
                {"qty", 75}, {"filledQty", 75}, {"limitPrice", 0},                   {"type", 2}};
    if (average) row["tradedPrice"] = *average;
    rest_.add_order_row(row);
    return id;
  }

 private:
  FakeFyersServer rest_;
  FakeFyersFeed feed_;
  // Declared after the fakes, so the harness drops its reference to the broker before they are
  // destroyed.
  std::shared_ptr<FyersBroker> broker_;
  std::uint32_t messages_ = 0;
  int added_ = 0;
};

using FyersHarnesses = ::testing::Types<FyersContractHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Fyers, BrokerContract, FyersHarnesses);
INSTANTIATE_TYPED_TEST_SUITE_P(Fyers, BrokerReads, FyersHarnesses);

}  // namespace kestrelvane::test
