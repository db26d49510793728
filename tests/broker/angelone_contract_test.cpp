// AngelOneBroker on the broker contract, against the loopback REST and feed fakes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "Utils/time_utils.h"
#include "broker/AngelOneBroker.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_read_contract.h"
#include "support/fakes/angelone/fake_angelone_feed.h"
#include "support/fakes/angelone/fake_angelone_server.h"

namespace kestrelvane::test {

// Gives the shared typed suites an AngelOneBroker wired to a REST fake and a feed fake that it
// owns. Its overrides either set up state on a fake or state what this broker should answer, which
// keeps wire details such as tokens and paise out of the suites.
class AngelOneContractHarness : public BrokerReadHarness {
 public:
  static constexpr const char* kOptionToken = "46569";

  // The hosts and the scrip master are set before the broker is built, so that nothing it looks up
  // from then on can miss the fakes.
  explicit AngelOneContractHarness(FakeClock& clock) {
    set_broker_host("angelone", "rest", rest_.base_url());
    set_broker_host("angelone", "instruments", rest_.base_url());
    set_broker_host("angelone", "feed", feed_.url());
    // Strikes are in hundredths: 2250000 is 22500, which is how the NFO row matches
    // option_symbol().
    rest_.set_scrip_master(R"([
      {"token":"99926000","symbol":"Nifty 50","name":"NIFTY","expiry":"","strike":"0.000000","instrumenttype":"AMXIDX","exch_seg":"NSE"},
      {"token":"46569","symbol":"NIFTY20MAR2522500CE","name":"NIFTY","expiry":"20MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO"}])");
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id("A123456");
    setting->set_secret_key("angel-api-key");
    setting->set_redirect_uri("JBSWY3DPEHPK3PXP");
    const auto s = rest_.session();
    // The closing time, 17:00 IST, must stay equal to stored_token_expiry().
    broker_ = adapter_with_session<AngelOneBroker>(clock, setting, s.jwt_token, s.refresh_token,
                                                   "2025-03-17T09:00:00+05:30", "2025-03-17T17:00:00+05:30");
  }
  // Lets go of the broker while both fakes are still alive. A copy handed out by broker() would
  // keep it running longer.
  ~AngelOneContractHarness() override {
    broker_.reset();
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  // Year 25, month 3, day 20, strike 22500: the application's spelling of NIFTY20MAR2522500CE.
  std::string option_symbol() const override { return "NIFTY2532022500CE"; }
  std::string index_symbol() const override { return "NIFTY"; }
  void set_available_funds(double rupees) override { rest_.set_available_cash(fmt::format("{:.2f}", rupees)); }
  // The symbol is ignored. Rows are positional, with the time as IST text.
  void set_one_minute_bars(const std::string&, const std::vector<Candle>& bars) override {
    Json rows = Json::array();
    for (const auto& c : bars)
      rows.push_back({ist_from_instant(c.time).isoformat(), c.open, c.high, c.low, c.close, c.volume});
    rest_.set_candles(rows);
  }
  void fill_orders_at(std::optional<double> price) override { rest_.fill_orders_at(price); }
  void lose_order_replies(int n) override { rest_.lose_order_replies(n); }
  bool book_gives_entry_time() const override { return false; }
  void expire_session() override { rest_.expire_session(401); }
  Instant stored_token_expiry() const override { return ist_instant(2025, 3, 17, 17, 0); }
  // Ignores the symbol and looks for the one option token under exchange type 2, which is NFO.
  bool feed_has_subscription(const std::string&) override {
    return feed_.subscribed().count({2, kOptionToken}) > 0;
  }
  void push_tick(const std::string&, double ltp) override {
    AngelPacket p;
    p.mode = 3;
    p.exchange_type = 2;
    p.token = kOptionToken;
    // The feed carries paise, so 101.5 goes out as 10150. Rounding keeps a binary fraction just
    // below the paisa from losing one.
    p.ltp = std::llround(ltp * 100);
    feed_.push(p);
  }

  BrokenRoutes& rest() override { return rest_; }
  ReadRoutes read_routes() const override {
    return {{"GET", std::string(angelone::ORDER_BOOK_PATH)}, {"GET", std::string(angelone::POSITIONS_PATH)},
            {"GET", std::string(angelone::RMS_PATH)}};
  }
  // The HTTP status is 200, so only the body tells the broker that it was refused.
  LoopbackReply refusal() const override {
    return LoopbackReply::json(200, FakeAngelOneServer::refusal("AB1004", "Something Went Wrong, Please Try After Sometime"));
  }
  void hold_position() override {
    rest_.set_positions(Json::array({{{"tradingsymbol", "NIFTY20MAR2522500CE"}, {"symboltoken", kOptionToken},
                                      {"exchange", "NFO"}, {"producttype", "INTRADAY"}, {"netqty", "75"},
                                      {"avgnetprice", "101.50"}}}));
  }
  // Without an average the key is left out altogether, so a suite can tell a missing price from an
  // empty or zero one. Ids count up from 250317000009001 and stay distinct within a harness.
  std::string add_filled_order(const std::optional<Json>& average) override {
    const std::string id = std::to_string(250317000009001LL + added_++);
    Json row = {{"orderid", id},         {"orderstatus", "complete"}, {"status", "complete"},
                {"tradingsymbol", "NIFTY20MAR2522500CE"}, {"symboltoken", kOptionToken},
                {"transactiontype", "BUY"}, {"quantity", "75"},   {"filledshares", "75"},
                {"ordertag", ""}};
    if (average) row["averageprice"] = *average;
    rest_.add_order_row(row);
    return id;
  }

 private:
  // Both fakes are declared before the broker so that they are destroyed after it.
  FakeAngelOneServer rest_;
  FakeAngelOneFeed feed_;
  std::shared_ptr<AngelOneBroker> broker_;
  int added_ = 0;
};

using AngelOneHarnesses = ::testing::Types<AngelOneContractHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(AngelOne, BrokerContract, AngelOneHarnesses);
INSTANTIATE_TYPED_TEST_SUITE_P(AngelOne, BrokerReads, AngelOneHarnesses);

}  // namespace kestrelvane::test
