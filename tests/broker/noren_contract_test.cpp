// The broker contract for the two Noren adapters: Shoonya against the Noren
// fake on the Shoonya endpoints of each login (QuickAuth: jKey, feed login
// "c"; OAuth: Bearer, feed login "a"), Flattrade against the same fake on the
// Flattrade endpoints (feed login "a").
#include "broker/FlattradeBroker.h"
#include "broker/ShoonyaBroker.h"
#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "support/broker_contract.h"
#include "support/fakes/noren/fake_noren_server.h"

namespace kestrelvane::test {

// Adapts the Noren fake to the broker contract suite, so that one set of tests runs against each
// adapter and login style. The constructor prepares the fake, stores the hosts and, for Shoonya,
// the login choice, and then builds the adapter with a session already in place. The overrides
// turn contract actions such as setting funds, filling orders or pushing a tick into calls on the
// fake, and the tests see the outcome through the broker. One option and one index are known, and
// key_of ties their symbols to the fake's exchange and token keys.
template <class Adapter, FakeNorenServer::Flavour F>
class NorenContractHarness : public BrokerContractHarness {
 public:
  // Both Shoonya flavours share one key, since they differ in the stored login choice and not in
  // the broker. Flattrade has its own.
  static constexpr const char* KEY = F == FakeNorenServer::Flavour::Flattrade ? "flattrade" : "shoonya";

  explicit NorenContractHarness(FakeClock& clock) : fake_(F) {
    // Flattrade has no such choice to store. For Shoonya it is stored before the adapter is built,
    // as are the hosts, so the adapter meets finished settings.
    if (F != FakeNorenServer::Flavour::Flattrade)
      EXPECT_TRUE(set_shoonya_login(F == FakeNorenServer::Flavour::Shoonya ? ShoonyaLogin::QuickAuth : ShoonyaLogin::OAuth));
    // Token 43210 links three places that must change together: this scrip, the quote below and
    // the key returned by key_of.
    fake_.add_scrip("NFO", "NIFTY18MAR25C22500", "43210");
    fake_.set_quote("43210", {{"lp", "101.00"}, {"ti", "0.05"}});
    set_broker_host(KEY, "rest", fake_.rest_base());
    set_broker_host(KEY, "feed", fake_.feed_url());
    auto setting = std::make_shared<BrokerageSetting>();
    setting->set_client_id(F == FakeNorenServer::Flavour::Flattrade ? "FA12345|ftkey" : "FA12345|FA12345_U");
    setting->set_secret_key("secret");
    // The redirect field holds a TOTP seed here, the same use of the field as in a QuickAuth
    // login.
    setting->set_redirect_uri("JBSWY3DPEHPK3PXP");
    // The adapter starts with a session running from 09:00 to 17:00 IST, so no login is needed.
    // The end time must agree with stored_token_expiry.
    broker_ = adapter_with_session<Adapter>(clock, setting, "noren-session-token", "", "2025-03-17T09:00:00+05:30",
                                            "2025-03-17T17:00:00+05:30");
  }

  std::shared_ptr<BaseBroker> broker() override { return broker_; }
  std::string option_symbol() const override { return "NFO|NIFTY18MAR25C22500"; }
  std::string index_symbol() const override { return "NSE|NIFTY-INDEX"; }
  void set_available_funds(double rupees) override { fake_.set_cash(rupees); }
  // Turns bars into the rows the fake takes: start time in epoch seconds, then open, high, low,
  // close and volume. The bars keep the order in which they were given.
  void set_one_minute_bars(const std::string& symbol, const std::vector<Candle>& bars) override {
    std::vector<std::vector<double>> rows;
    for (const auto& b : bars)
      rows.push_back({double(std::chrono::duration_cast<std::chrono::seconds>(b.time.time_since_epoch()).count()),
                      b.open, b.high, b.low, b.close, b.volume});
    // The fake files candles under the token alone, so the four characters of "NFO|" or "NSE|" are
    // cut off: "NFO|43210" becomes "43210".
    fake_.set_candles(key_of(symbol).substr(4), rows);
  }
  void fill_orders_at(std::optional<double> price) override { fake_.fill_orders_at(price); }
  void lose_order_replies(int n) override { fake_.lose_order_replies(n); }
  bool book_echoes_tag() const override { return false; }  // one fixed remark on every order
  // Changes the token on the broker's side while the adapter keeps "noren-session-token", so the
  // two stop matching without the adapter being told.
  void expire_session() override { fake_.set_token("a-newer-session"); }
  Instant stored_token_expiry() const override { return ist_instant(2025, 3, 17, 17, 0); }
  bool feed_has_subscription(const std::string& symbol) override { return fake_.has_subscription(key_of(symbol)); }
  void push_tick(const std::string& symbol, double ltp) override { fake_.push_tick(key_of(symbol), ltp); }

 private:
  // Anything other than the index symbol maps to the option's key. A further contract symbol would
  // need its own case here, or it would silently share the option's data.
  static std::string key_of(const std::string& symbol) {
    return symbol == "NSE|NIFTY-INDEX" ? "NSE|26000" : "NFO|43210";
  }
  // Declared before broker_ because members are destroyed in reverse order: the harness lets go of
  // the adapter while the server it talks to still exists.
  FakeNorenServer fake_;
  std::shared_ptr<Adapter> broker_;
};

using ShoonyaContractHarness = NorenContractHarness<ShoonyaBroker, FakeNorenServer::Flavour::Shoonya>;
using ShoonyaOAuthContractHarness = NorenContractHarness<ShoonyaBroker, FakeNorenServer::Flavour::ShoonyaOAuth>;
using FlattradeContractHarness = NorenContractHarness<FlattradeBroker, FakeNorenServer::Flavour::Flattrade>;

using ShoonyaHarnesses = ::testing::Types<ShoonyaContractHarness, ShoonyaOAuthContractHarness>;
// The whole contract runs once for QuickAuth and once for OAuth, with the same adapter class in
// both.
INSTANTIATE_TYPED_TEST_SUITE_P(Shoonya, BrokerContract, ShoonyaHarnesses);
using FlattradeHarnesses = ::testing::Types<FlattradeContractHarness>;
// Flattrade is a separate instantiation so that its tests carry their own prefix and can be
// filtered by it.
INSTANTIATE_TYPED_TEST_SUITE_P(Flattrade, BrokerContract, FlattradeHarnesses);

}  // namespace kestrelvane::test
