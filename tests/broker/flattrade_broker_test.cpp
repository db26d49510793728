// FlattradeBroker against the Noren fake on the Flattrade endpoints: the
// credential split, the login address, session restore, set_session's
// confirmed candidates, its wrapper's prefix and the first-value feed key.
#include <gtest/gtest.h>

#include <condition_variable>

#include "Utils/digest.h"
#include "broker/BrokerFactory.h"
#include "support/fakes/noren/noren_test_fixture.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::FakeNorenServer;

using FlattradeTest = test::NorenTest<FakeNorenServer::Flavour::Flattrade>;

// The log capture has to exist before make(), because the session is restored, and both lines are
// logged, inside the constructor.
TEST_F(FlattradeTest, CredentialsLoginAddressAndRestoredSession) {
  test::LogCapture cap;
  const auto b = make();
  EXPECT_EQ(b->broker_type(), "flattrade");
  EXPECT_EQ(b->user_id(), "FA12345");
  EXPECT_EQ(b->api_key(), "ftkey");
  EXPECT_EQ(b->get_login_url(), "https://auth.flattrade.in/?app_key=ftkey");
  EXPECT_EQ(TradeState::get_instance().token(), "noren-session-token");
  // A restored session ends at 17:00 here, while one set anew in the next test ends at 18:00, so
  // the two ways of getting an expiry can be told apart.
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 17, 17, 0));
  EXPECT_TRUE(cap.contains("FlattradeBroker: session restored from DB"));
  EXPECT_TRUE(cap.contains("FlattradeBroker initialized for user FA12345"));
  EXPECT_TRUE(b->is_connected());

  // A client id that is a single plain value serves as both the user id and the API key.
  setting->set_client_id("FT99");
  const FlattradeBroker solo(nullptr, setting);
  EXPECT_EQ(solo.user_id(), "FT99");
  EXPECT_EQ(solo.api_key(), "FT99");

  // The stored token must be gone before the next broker is built, or its constructor would
  // restore the session instead of logging the request for a token.
  ASSERT_TRUE(tokens().clear());
  test::LogCapture none;
  FlattradeBroker fresh(nullptr, setting);
  EXPECT_TRUE(none.contains("FlattradeBroker: no token — call set_session(token=...) after visiting get_login_url()"));
  try {
    // A try block is used so that the message can be compared as well as the type; FAIL() is
    // reached only if the constructor does not throw.
    FlattradeBroker(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for FlattradeBroker.");
  }
  setting->set_client_id("");
  try {
    FlattradeBroker(nullptr, setting);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Flattrade user_id is required.");
  }
}

// set_session turns one code into up to three candidate tokens and tries them in order: the token
// from the exchange, a digest, then the code itself. Each step below lets the fake accept a later
// candidate, and the last step relies on the session stored by the one before.
TEST_F(FlattradeTest, SetSessionKeepsTheFirstCandidateTheBrokerConfirms) {
  ASSERT_TRUE(tokens().clear());
  const auto b = make();
  fake.set_token("");

  // the broker's token exchange
  fake.set_apitoken("ftkey", "ftsecret", "CODE1", "issued-token");
  test::LogCapture cap;
  ASSERT_TRUE(b->set_session("CODE1"));
  const auto exchange = fake.requests_to("/trade/apitoken").back().jdata;
  // The exchange sends a digest of API key, code and secret joined in that order, so the secret
  // itself does not travel in this field.
  EXPECT_EQ(exchange["api_secret"], sha256_hex("ftkeyCODE1ftsecret"));
  EXPECT_EQ(tokens().get()["access_token"], "issued-token");
  EXPECT_EQ(TradeState::get_instance().token(), "issued-token");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 17, 18, 0));
  // The candidate is confirmed by a user details request that carries it as the key. This is read
  // before get_profile() is called, so the request can only come from set_session.
  EXPECT_EQ(fake.requests_to("/UserDetails").back().jkey, "issued-token");
  EXPECT_TRUE(cap.contains("FlattradeBroker: session set successfully"));
  EXPECT_TRUE(b->get_profile());

  // exchange refused; the digest of user id, API key and code is accepted
  const std::string digest = sha256_hex("FA12345ftkeyCODE2");
  // This digest covers different parts from the exchange's one: it starts with the user id and
  // leaves the secret out.
  fake.set_token(digest);
  ASSERT_TRUE(b->set_session("CODE2"));
  EXPECT_EQ(tokens().get()["access_token"], digest);

  // only the code itself is accepted
  fake.set_token("CODE3");
  test::LogCapture raw;
  ASSERT_TRUE(b->set_session("CODE3"));
  EXPECT_TRUE(raw.contains("FlattradeBroker: session set with raw token"));
  EXPECT_EQ(tokens().get()["access_token"], "CODE3");

  // nothing accepted: false, the broker's message, the stored session untouched
  fake.set_token("something-else");
  test::LogCapture refused;
  // All three candidates fail, and the message logged is the one from the refused exchange. CODE3
  // must still be stored, because a candidate is saved only once it is confirmed.
  EXPECT_FALSE(b->set_session("CODE4"));
  EXPECT_TRUE(refused.contains("FlattradeBroker: set_session failed: Invalid request code"));
  EXPECT_EQ(tokens().get()["access_token"], "CODE3");
  EXPECT_FALSE(b->set_session(""));
}

TEST_F(FlattradeTest, WrapperLinesAndTriage) {
  const auto b = make();
  // The word "token" in a refusal is not enough to count as an expired session: this reply gives
  // the fallback 0.0, and only the session-expired text in the next one raises TokenExpiredError.
  fake.enqueue_reply("/Limits", FakeNorenServer::not_ok("Invalid Input : token field"));
  test::LogCapture cap;
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  fake.enqueue_reply("/Limits", FakeNorenServer::not_ok(FakeNorenServer::SESSION_EXPIRED));
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  // With the server stopped the request gets no reply at all, so the wrapper uses up its retries
  // and returns the safe value. Its log prefix is "Flattrade", not the class name.
  fake.stop();
  EXPECT_FALSE(b->get_profile());
  EXPECT_TRUE(cap.contains("[Flattrade.get_profile] Max retries reached."));
}

// On NFO with two search values the feed key is the first value's token here,
// the value matching the trading symbol for Shoonya.
TEST_F(FlattradeTest, FeedKeyTakesTheFirstSearchValueAndTheFeedLogsInWithTheAccessToken) {
  // This scrip matches the trading symbol exactly, so a search that preferred the matching value
  // would subscribe to 777.
  fake.add_scrip("NFO", "NIFTY18MAR25C2250", "777");
  const auto b = make();
  test::FeedRecorder rec;
  const auto h = rec.connect(*b);
  ASSERT_TRUE(h);
  b->ws_subscribe(h, {"NFO|NIFTY18MAR25C2250"});
  EXPECT_TRUE(test::eventually([&] { return fake.has_subscription("NFO|43210"); }));
  // This means something only after the wait above has seen the subscription arrive; checked
  // earlier, it would pass because nothing had been sent yet.
  EXPECT_FALSE(fake.has_subscription("NFO|777"));
  // The login must be the first frame on the socket, ahead of any subscription.
  const Json login = Json::parse(fake.feed_frames().front());
  EXPECT_EQ(login["t"], "a");
  EXPECT_EQ(login["accesstoken"], "noren-session-token");
  b->ws_disconnect(h);
}

// Flattrade takes only limit price types: market orders go as limits 5 % past
// the last price (the trigger for a stop), on the tick, inside the circuit limits.
TEST_F(FlattradeTest, MarketOrdersGoAsProtectedLimits) {
  const auto b = make();
  struct Case {
    const char* name;
    int side;
    int type;
    double stop;
    Json quote;
    const char* prctyp;
    const char* prc;
  };
  // Rounding to the tick goes away from the last price. Buy: 101.30 * 1.05 = 106.365, up to
  // 106.40. Sell: 101.30 * 0.95 = 96.235, down to 96.20, although 96.25 is nearer. The capped buy
  // would also be 106.40 but stops at the circuit limit of 104.00. The stop order starts from its
  // trigger, 90.0 * 0.95 = 85.5, not from the last price of 95.00.
  const std::vector<Case> cases{
      {"market buy", b->side_buy(), b->market_order_type(), 0.0, {{"lp", "101.30"}, {"ti", "0.05"}}, "LMT", "106.4"},
      {"market sell", b->side_sell(), b->market_order_type(), 0.0, {{"lp", "101.30"}, {"ti", "0.05"}}, "LMT", "96.2"},
      {"buy capped at the upper circuit", b->side_buy(), b->market_order_type(), 0.0,
       {{"lp", "101.30"}, {"ti", "0.05"}, {"uc", "104.00"}}, "LMT", "104.0"},
      {"stop-market sell", b->side_sell(), b->stoploss_market_order_type(), 90.0, {{"lp", "95.00"}, {"ti", "0.10"}},
       "SL-LMT", "85.5"},
  };
  for (const auto& c : cases) {
    // The quote has to be in place before the order, as the limit price is worked out from it.
    fake.set_quote(test::NOREN_OPTION_TOKEN, c.quote);
    OrderRequest r;
    r.symbol = test::NOREN_OPTION;
    r.side = c.side;
    r.order_type = c.type;
    // A stop of 0.0 in the table means none, so stopPrice stays unset for the plain market orders.
    if (c.stop > 0.0) r.stopPrice = c.stop;
    EXPECT_TRUE(b->place_order(r)) << c.name;
    const Json sent = fake.requests_to("/PlaceOrder").back().jdata;
    EXPECT_EQ(sent["prctyp"], c.prctyp) << c.name;
    EXPECT_EQ(sent["prc"], c.prc) << c.name;
    // Only the limit moves by 5 %; the trigger goes out as the caller gave it.
    if (c.stop > 0.0) EXPECT_EQ(sent["trgprc"], "90.0") << c.name;
  }

  // Without a last price a market order is not sent.
  const auto sent_before = fake.requests_to("/PlaceOrder").size();
  fake.set_quote(test::NOREN_OPTION_TOKEN, {{"ti", "0.05"}});
  OrderRequest r;
  r.symbol = test::NOREN_OPTION;
  r.order_type = b->market_order_type();
  EXPECT_FALSE(b->place_order(r));
  // An unchanged count shows that the order was held back before sending, which the empty result
  // alone would not tell from a refusal by the broker.
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), sent_before);
}

// Flattrade publishes no 240-minute bars: they are merged from 120-minute ones.
TEST_F(FlattradeTest, FourHourBarsAreMergedFromTwoHourOnes) {
  const auto b = make();
  // Turns a clock time in IST on 14 March 2025 into epoch seconds, the form in which the candle
  // rows carry their time.
  auto at = [](int h, int m) {
    return double(std::chrono::duration_cast<std::chrono::seconds>(
                      test::ist_instant(2025, 3, 14, h, m).time_since_epoch())
                      .count());
  };
  fake.set_candles(test::NOREN_OPTION_TOKEN, {{at(9, 15), 100, 110, 95, 105, 10},
                                              {at(11, 15), 105, 120, 100, 115, 20},
                                              {at(13, 15), 115, 118, 90, 92, 30}});
  const auto frame = b->get_history_for_timeframe(test::NOREN_OPTION, "240", 10);
  ASSERT_TRUE(frame);
  // The 9:15 and 11:15 bars form one: high max(110, 120) = 120, close 115 from the later bar,
  // volume 10 + 20 = 30. The 13:15 bar has no partner and stays as a shorter bar of its own.
  ASSERT_EQ(frame->size(), 2u);
  // Four-hour bars are counted from the 9:15 bar, not from whole multiples of four hours after
  // midnight.
  EXPECT_EQ(frame->time[0], test::ist_instant(2025, 3, 14, 9, 15));
  EXPECT_EQ(frame->high[0], 120.0);
  EXPECT_EQ(frame->close[0], 115.0);
  EXPECT_EQ(frame->volume[0], 30.0);
  EXPECT_EQ(frame->time[1], test::ist_instant(2025, 3, 14, 13, 15));
  EXPECT_EQ(fake.requests_to("/TPSeries").back().jdata["intrv"], "120");
}

TEST_F(FlattradeTest, TheFactoryBuildsIt) {
  // The type is given in capitals, while broker_type() reports it in lower case, so the factory
  // must accept this spelling too.
  setting->set("broker_type", "FLATTRADE");
  const auto b = BrokerFactory::create(&TradeState::get_instance(), setting);
  ASSERT_TRUE(std::dynamic_pointer_cast<FlattradeBroker>(b));
}

}  // namespace
}  // namespace kestrelvane
