// FyersBroker against the loopback Fyers fake: every REST operation, the
// reply triage (token expiry, retryable codes on an injected sleeper, closed
// market), the lost-order rule and the factory registration.
#include "broker/FyersBroker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/adapter_test_fixture.h"
#include "support/fake_clock.h"
#include "support/fakes/fyers/fake_fyers_feed.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::FakeFyersServer;

// Points the broker's REST host at the loopback fake and stores a valid token before each test. A
// test that needs another token, expiry or socket address sets it before calling make(), since the
// constructor already reads the token record.
class FyersBrokerTest : public test::AdapterTest<FyersBroker> {
 protected:
  // The base SetUp runs first because the settings and token store used below belong to it.
  void SetUp() override {
    AdapterTest::SetUp();
    set_broker_host("fyers", "rest", fake.base_url());
    setting->set_client_id("XC4XXXXM-100");
    setting->set_secret_key("secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    // The expiry lies months after the March 2025 date on the fake clock, so only a test that
    // stores its own expiry meets an expired token.
    save_token("fyers-token", "2025-12-31T15:30:00+05:30");
  }

  // A session whose access token carries the hsm_key "abc123", with the
  // option's fytoken known and the data socket at `feed`.
  void use_data_socket(const test::FakeFyersFeed& feed) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2Nlc3MiLCJoc21fa2V5IjoiYWJjMTIzIn0.sig";
    save_token(jwt, "2025-12-31T15:30:00+05:30");
    // The fake refuses REST calls that carry a different token from its own, so the stored token
    // and this one have to change together.
    fake.set_token(jwt);
    // The feed topic is derived from the fytoken: 101125041735013 ends in 35013, which gives
    // "sf|nse_fo|35013".
    fake.set_fytoken("NSE:NIFTY2541722500CE", "101125041735013");
    set_broker_host("fyers", "data_socket", feed.ws.url("/hsm/v1-5/prod"));
  }

  FakeFyersServer fake;
};

// Covers the expiry forms accepted from the token record: ISO with an offset and microseconds, and
// a plain date and time, which is read as IST.
TEST_F(FyersBrokerTest, ConstructionReadsTheTokenRecordInEveryStoredForm) {
  const auto b = make();
  EXPECT_EQ(TradeState::get_instance().token(), "fyers-token");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 12, 31, 15, 30));
  EXPECT_EQ(b->broker_type(), "fyers");
  EXPECT_EQ(b->stoploss_market_order_type(), 4);
  EXPECT_EQ(b->max_requests_per_second(), 3);

  EXPECT_EQ(FyersBroker::parse_token_time("2025-03-18T15:30:00.123456+05:30", true)->instant(),
            test::ist_instant(2025, 3, 18, 15, 30) + std::chrono::microseconds(123456));
  EXPECT_EQ(FyersBroker::parse_token_time("2025-03-18 15:30:00", true)->instant(),
            test::ist_instant(2025, 3, 18, 15, 30));
  test::LogCapture cap;
  // A day-first date is not guessed at: the result is empty and the text is logged.
  EXPECT_FALSE(FyersBroker::parse_token_time("18/03/2025", true));
  EXPECT_TRUE(cap.contains("Could not parse token expiry: 18/03/2025"));
  EXPECT_THROW(FyersBroker(nullptr, nullptr), std::invalid_argument);
}

TEST_F(FyersBrokerTest, AccountAndMarketDataOperations) {
  const auto b = make();
  fake.set_available_balance(750000.0);
  // The argument is taken off the available balance: 750000 - 500000 = 250000.
  EXPECT_EQ(b->get_balance(500000.0), 250000.0);
  fake.drop_available_balance_row();
  // A funds reply without the balance row gives 0.0 rather than an exception.
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_TRUE(b->get_profile());
  EXPECT_TRUE(b->is_connected());

  fake.set_quote("NSE:NIFTY50-INDEX", {{"lp", 22450.5}});
  EXPECT_EQ(b->get_option_current_price("NIFTY50"), 22450.5);
  fake.set_quote("BSE:SENSEX2531875000CE", {{"lp", 210.5}, {"bid", 210.0}, {"ask", 211.0}, {"open_price", 200}});
  const auto q = b->get_option_quote("BSE:SENSEX2531875000CE");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ask, 211.0);
  EXPECT_EQ(q->open, 200.0);
  // The empty symbol is dropped and the bare one gets the NSE prefix for the request. Only the
  // SENSEX option has a quote, so the result has one entry, keyed without its exchange prefix.
  const ChainQuotes chain = b->get_option_chain_quotes({"BSE:SENSEX2531875000CE", "", "NIFTY2531825000CE"});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain.count("SENSEX2531875000CE"));
  EXPECT_EQ(fake.requests_to("GET", "/data/quotes").back().param("symbols"),
            "BSE:SENSEX2531875000CE,NSE:NIFTY2531825000CE");
  EXPECT_TRUE(b->get_option_chain_quotes({}).empty());

  Json rows = Json::array();
  for (int i = 0; i < 500; ++i) rows.push_back({1741923900 + 120 * i, 1, 2, 0.5, 1.5, 10});
  fake.set_candles(rows);
  const auto h = b->get_history("NIFTY", "2", 400);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 400u);
  // The fake returns 500 bars and 400 are asked for. The oldest 100 are cut, so the first bar kept
  // is row 100, and the newest bars survive.
  EXPECT_EQ(h->time.front(), Instant{std::chrono::seconds(1741923900 + 120 * 100)});
  const auto req = fake.requests_to("GET", "/data/history").back();
  EXPECT_EQ(req.param("symbol"), "NSE:NIFTY50-INDEX");
  // The fake clock stands at Monday 2025-03-17, so 400 two-minute bars ask for a range that starts
  // four days earlier.
  EXPECT_EQ(req.param("range_from"), "2025-03-13");
  EXPECT_EQ(req.param("range_to"), "2025-03-17");

  // The look-back depends on the timeframe as well as on the last argument: with 30 in both calls,
  // 15-minute bars reach 60 days back and 5-minute bars 30 days.
  EXPECT_TRUE(b->get_history_for_timeframe("NIFTY50", "15", 30));
  EXPECT_EQ(fake.requests_to("GET", "/data/history").back().param("range_from"), "2025-01-16");
  EXPECT_TRUE(b->get_history_for_timeframe("NIFTY50", "5", 30));
  EXPECT_EQ(fake.requests_to("GET", "/data/history").back().param("range_from"), "2025-02-15");

  // Across a Sunday: six days back.
  clk->advance(std::chrono::hours(24 * 6));  // Sunday 2025-03-23
  EXPECT_TRUE(b->get_history("NIFTY", "2", 400));
  EXPECT_EQ(fake.requests_to("GET", "/data/history").back().param("range_from"), "2025-03-17");
  fake.set_candles(Json::array());
  // No candles means no frame at all, so callers need not handle an empty one.
  EXPECT_FALSE(b->get_history("NIFTY", "2", 400));
}

TEST_F(FyersBrokerTest, OrderOperations) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NIFTY2531825000CE";
  r.qty = 65;
  r.side = 1;
  r.limitPrice = 101.5;
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  const Json sent = fake.requests_to("POST", "/api/v3/orders/sync").back().body;
  EXPECT_EQ(sent["symbol"], "NSE:NIFTY2531825000CE");
  // The request sets no order type, so this shows that an order with only a limit price goes out
  // as type 1.
  EXPECT_EQ(sent["type"], 1);
  EXPECT_EQ(sent["validity"], "DAY");
  EXPECT_EQ(sent["offlineOrder"], false);
  // Status values in this test: 1 while the order rests, -1 once cancelled, 2 when filled. An
  // unknown order id gives an empty result, not a status.
  EXPECT_EQ(b->get_current_order_status(*id), 1);
  EXPECT_FALSE(b->get_current_order_status("nope"));

  ModifyOrderRequest m;
  m.order_id = *id;
  // A modify request that names an order but changes nothing is refused; it needs a new value such
  // as the limit price set next.
  EXPECT_FALSE(b->modify_order(m));
  m.limit_price = 100.0;
  EXPECT_TRUE(b->modify_order(m));
  EXPECT_TRUE(b->cancel_order(*id));
  EXPECT_EQ(b->get_current_order_status(*id), -1);
  // A second cancel of the same order reports failure, because there is no longer an open order to
  // cancel.
  EXPECT_FALSE(b->cancel_order(*id));

  OrderRequest sl;
  sl.symbol = "SENSEX2531875000CE";
  sl.stopPrice = 90.0;
  sl.symbol = "BSE:SENSEX2531875000CE";
  EXPECT_TRUE(b->add_stoploss(sl));
  const Json sl_sent = fake.requests_to("POST", "/api/v3/orders/sync").back().body;
  EXPECT_EQ(sl_sent["symbol"], "BSE:SENSEX2531875000CE");
  // The request sets neither side nor quantity, so the sell side and the 75 below come from
  // defaults.
  EXPECT_EQ(sl_sent["side"], -1);
  EXPECT_EQ(sl_sent["qty"], 75);

  // From here on new orders fill at 102.0 instead of resting, which the fill price check below
  // depends on.
  fake.fill_orders_at(102.0);
  EXPECT_TRUE(b->sell_at_current("NIFTY2531825000CE", 75));
  const Json sell = fake.requests_to("POST", "/api/v3/orders/sync").back().body;
  EXPECT_EQ(sell["type"], 2);
  EXPECT_EQ(sell["side"], -1);
  const auto filled = b->place_order(r);
  EXPECT_EQ(b->get_current_order_status(*filled), 2);
  // The fill price is the broker's 102.0, not the order's own limit of 101.5.
  EXPECT_EQ(b->get_fill_price(*filled), 102.0);
  // Four orders have been accepted by now: the cancelled one, the stop-loss, the market sell and
  // the filled one. The cancelled order stays in the book.
  EXPECT_GE(b->get_orderbook().size(), 4u);

  fake.set_positions(Json::parse(R"([{"id":"NSE:NIFTY2531825000CE-MARGIN","netQty":75}])"));
  EXPECT_EQ(b->get_positions().size(), 1u);
  // The bare symbol has to find the position although its id carries an exchange prefix and a
  // "-MARGIN" suffix. The first exit uses the position up, so the repeat has nothing to close and
  // returns false.
  EXPECT_TRUE(b->exit_position("NIFTY2531825000CE", 75, std::nullopt));
  EXPECT_FALSE(b->exit_position("NIFTY2531825000CE", 75, std::nullopt));
}

// A successful reply is a cancel or modify of this order only when its `id` names it.
TEST_F(FyersBrokerTest, CancelAndModifySucceedOnlyForTheOrderAsked) {
  const auto b = make();
  const auto id = b->place_order({"NIFTY2531825000CE", 65, std::nullopt, std::nullopt, std::nullopt, 101.5});  // rests
  ASSERT_TRUE(id);
  const ModifyOrderRequest m{*id, 100.0};
  // Four replies with HTTP status 200 that do not confirm this order: another order's id, no id, a
  // null id and an empty object. The success code and message in the first two must not be enough.
  const std::vector<Json> unconfirmed = {
      Json{{"s", "ok"}, {"code", 1103}, {"message", "Successfully cancelled order"}, {"id", "25031899999"}},
      Json{{"s", "ok"}, {"code", 1103}, {"message", "Successfully cancelled order"}},
      Json{{"s", "ok"}, {"id", nullptr}}, Json::object()};
  for (const auto& body : unconfirmed) {
    fake.enqueue_reply("DELETE", "/api/v3/orders/sync", 200, body);
    EXPECT_FALSE(b->cancel_order(*id)) << body.dump();
    fake.enqueue_reply("PATCH", "/api/v3/orders/sync", 200, body);
    EXPECT_FALSE(b->modify_order(m)) << body.dump();
  }
  // The queued replies did not touch the order in the fake, so it still rests and can be changed.
  // The modify comes before the cancel because the cancel ends the order.
  EXPECT_TRUE(b->modify_order(m));
  EXPECT_TRUE(b->cancel_order(*id));
}

TEST_F(FyersBrokerTest, ReplyTriage) {
  const auto b = make();
  // Token refusal: raised at once, not retried, not reported to the handler.
  fake.enqueue_error("GET", "/api/v3/funds", -16, "Could not authenticate the user", 401);
  // The exception reaches the caller instead of the safe value 0.0, so an invalid token cannot be
  // mistaken for an empty account.
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_EQ(fake.requests_to("GET", "/api/v3/funds").size(), 1u);
  EXPECT_TRUE(reporter->messages.empty());

  // 503 three times: three attempts, the back-off 1.5, 2.5, 4.5 s, then the safe value.
  for (int i = 0; i < 3; ++i) fake.enqueue_error("GET", "/api/v3/funds", 503, "Service unavailable", 503);
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  // The waits are 1, 2 and 4 s plus 0.5 s each, and one follows the last attempt too. They are
  // recorded by the injected sleeper, so the test itself does not wait.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  // One request from the refusal above plus three attempts. A fourth attempt would have been
  // answered by the fake, so the 0.0 shows that the broker gave up.
  EXPECT_EQ(fake.requests_to("GET", "/api/v3/funds").size(), 4u);

  // 429 (positive) is not retried; the closed market gives nothing at once.
  sleeps.clear();
  fake.enqueue_error("GET", "/api/v3/funds", 429, "Too many", 429);
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  fake.enqueue_error("GET", "/data/quotes", -99, "Market is in closed state");
  EXPECT_FALSE(b->get_option_current_price("NIFTY"));
  // Covers both replies above: neither the 429 nor the closed market led to a wait.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(fake.requests_to("GET", "/data/quotes").size(), 1u);

  // A wrong token on the wire (HTTP 401, code -8).
  fake.set_token("another");
  EXPECT_THROW(b->get_profile(), TokenExpiredError);
  // Unlike get_profile(), is_connected() turns the refused token into false, and get_fill_price()
  // below gives an empty result, so neither throws here.
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->get_fill_price("1"));
}

// The stored expiry is checked before sending, and that check is skipped for a minute after it has
// run. An expiry found this way is reported to the handler, whereas a refusal in a broker reply is
// only thrown.
TEST_F(FyersBrokerTest, StoredExpiryIsCheckedOnceAMinuteAndReported) {
  save_token("fyers-token", "2025-03-17T09:00:00");
  const auto b = make();
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  ASSERT_EQ(reporter->messages.size(), 1u);
  // The expired token was noticed locally: nothing went out to the broker.
  EXPECT_TRUE(fake.requests().empty());
  // Within the minute the request goes out unchecked.
  EXPECT_EQ(b->get_balance(0.0), 100000.0);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(FyersBrokerTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NIFTY2531825000CE";
  r.limitPrice = 100.0;
  fake.name_no_order_ids(1);
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  // A single POST shows that the id came from reading the order book, not from placing the order
  // again.
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["id"], *id);
}

TEST_F(FyersBrokerTest, LostOrderReplyIsLookedUpNeverResent) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NIFTY2531825000CE";
  r.limitPrice = 100.0;
  // Fyers took the order but the reply was a server error: found by its tag, not sent again.
  fake.lose_order_replies(1);
  // The order did reach the book, so a resend would have doubled the position. The POST counts in
  // this test are running totals: each of the four orders may add exactly one.
  const auto found = b->place_order(r);
  ASSERT_TRUE(found);
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").size(), 1u);
  EXPECT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(*found, fake.order_book()[0]["id"]);

  // A server error and the book does not show it (yet): a book may show an
  // order late, so its outcome is unknown; not sent again, no refusal noted.
  fake.enqueue_error("POST", "/api/v3/orders/sync", 500, "Internal error", 500);
  // Nothing is returned here, yet the order may exist, so callers must not take an empty result as
  // proof that none was placed. The refusal text is what separates the two cases.
  EXPECT_FALSE(b->place_order(r));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").size(), 2u);
  EXPECT_EQ(fake.order_book().size(), 1u);

  // The book cannot be read: not sent again, nothing.
  fake.enqueue_error("POST", "/api/v3/orders/sync", 502, "Bad gateway", 502);
  fake.enqueue_reply("GET", "/api/v3/orders", 502, Json("not json"));
  // The unreadable book leaves the outcome as open as a missing entry does, so it must not lead to
  // a resend either.
  EXPECT_FALSE(b->place_order(r));
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").size(), 3u);

  // Refused in Fyers's words: nothing placed, the words kept for the trader.
  fake.enqueue_error("POST", "/api/v3/orders/sync", -99, "RMS:Blocked for Sell Order: scrip in ban period");
  // The error code is the same -99 that reports a closed market on a quote request, so the reason
  // has to be taken from the message.
  EXPECT_FALSE(b->place_order(r));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "RMS:Blocked for Sell Order: scrip in ban period");
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").size(), 4u);
}

TEST_F(FyersBrokerTest, PublishedTransientCodesAreRetried) {
  const auto b = make();
  // "Connection error. Please try again": a read is asked again; an order,
  // which may have reached Fyers, is looked for once and never sent again.
  fake.enqueue_error("GET", "/api/v3/profile", -202, "Connection error. Please try again");
  EXPECT_TRUE(b->get_profile());
  // One request met the connection error and the second was answered.
  EXPECT_EQ(fake.requests_to("GET", "/api/v3/profile").size(), 2u);

  OrderRequest r;
  r.symbol = "NIFTY2531825000CE";
  r.limitPrice = 100.0;
  fake.enqueue_error("POST", "/api/v3/orders/sync", -201, "Connection error. Please try again");
  EXPECT_FALSE(b->place_order(r));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "") << "an outcome unknown, not a refusal";
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").size(), 1u);
  // The one read of the order book is the search for the tag; it finds nothing and is not
  // repeated.
  EXPECT_EQ(fake.requests_to("GET", "/api/v3/orders").size(), 1u);
  EXPECT_TRUE(fake.order_book().empty());
}

TEST_F(FyersBrokerTest, ChainQuotesGoOutAtMostFiftySymbolsPerCall) {
  const auto b = make();
  std::vector<std::string> symbols;
  // Strikes run from 20000 to 25950 in steps of 50, which makes 120 symbols, each with a quote so
  // that none drops out of the result.
  for (int strike = 20000; strike < 20000 + 120 * 50; strike += 50) {
    symbols.push_back(fmt::format("NIFTY25318{}CE", strike));
    fake.set_quote("NSE:" + symbols.back(), {{"lp", 10.0}});
  }
  const ChainQuotes chain = b->get_option_chain_quotes(symbols);
  EXPECT_EQ(chain.size(), 120u);
  const auto calls = fake.requests_to("GET", "/data/quotes");
  // 120 symbols at no more than 50 a call need three calls.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    const std::string list = c.param("symbols");
    // The list is separated by commas, so fewer than 50 commas means at most 50 symbols.
    EXPECT_LT(std::count(list.begin(), list.end(), ','), 50);
  }
}

TEST_F(FyersBrokerTest, FactoryBuildsTheDefaultBroker) {
  setting->set("broker_type", "");
  const auto b = BrokerFactory::create(&TradeState::get_instance(), setting);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->class_name(), "FyersBroker");
}



// Follows one feed session from the login to the close: authentication, subscription, a snapshot,
// an update, the acknowledgement and a repeated disconnect.
TEST_F(FyersBrokerTest, FeedSubscribesReceivesTicksAndClosesOnce) {
  // An access token whose payload carries {"hsm_key":"abc123"}.
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2Nlc3MiLCJoc21fa2V5IjoiYWJjMTIzIn0.sig";
  save_token(jwt, "2025-12-31T15:30:00+05:30");
  fake.set_token(jwt);
  fake.set_fytoken("NSE:NIFTY2541722500CE", "101125041735013");
  test::FakeFyersFeed feed("abc123");
  // The socket address is set before the broker is built and connected, so that the session opens
  // on the loopback feed.
  set_broker_host("fyers", "data_socket", feed.ws.url("/hsm/v1-5/prod"));
  const auto b = make();

  test::FeedRecorder rec;
  const auto h = rec.connect(*b);
  ASSERT_TRUE(h);
  b->ws_subscribe(h, {"NIFTY2541722500CE"});
  // Waiting for three frames before pushing data makes sure that the subscription, the third
  // frame, has arrived.
  ASSERT_TRUE(feed.ws.wait_for_received(3));
  const auto frames = feed.ws.received();
  EXPECT_EQ(frames[0].data[2], 1);  // auth first
  EXPECT_NE(frames[0].data.find("abc123"), std::string::npos);
  EXPECT_EQ(frames[2].data, fyers::hsm_subscribe_message({"sf|nse_fo|35013"}));

  // Prices travel as whole hundredths: 12345 in slot 0 is a last price of 123.45, and 12340 in
  // slot 6 is a bid of 123.40. Slot 3 holds the time in epoch seconds, 1744867201, which is
  // 10:50:01 in IST.
  std::vector<std::int32_t> values(21, 0);
  values[0] = 12345;
  values[3] = 1744867201;
  values[6] = 12340;
  values[7] = 12350;
  // The snapshot must come first: it ties topic number 1 to its name, and the update that follows
  // refers to the topic by number alone and carries just the new price.
  feed.ws.push_binary(test::FakeFyersFeed::snapshot(1, 1, "sf|nse_fo|35013", values));
  feed.ws.push_binary(test::FakeFyersFeed::update(2, 1, {12400}));
  ASSERT_TRUE(rec.wait([&] { return rec.ticks.size() == 2; }));
  const auto t = b->normalize_tick(rec.ticks[0]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->symbol, "NSE:NIFTY2541722500CE");
  EXPECT_DOUBLE_EQ(t->ltp, 123.45);
  EXPECT_EQ(t->timestamp, "2025-04-17 10:50:01");
  EXPECT_DOUBLE_EQ(*t->bid, 123.40);
  EXPECT_DOUBLE_EQ(b->normalize_tick(rec.ticks[1])->ltp, 124.0);
  ASSERT_TRUE(feed.ws.wait_for_received(4));  // the acknowledgement after two data messages
  EXPECT_EQ(feed.ws.received()[3].data, fyers::hsm_ack_message(2));

  b->ws_disconnect(h);
  EXPECT_TRUE(feed.ws.wait_for_client_close());
  // A raw tick can be normalised only while its session is open, so a consumer has to do it before
  // disconnecting.
  EXPECT_FALSE(b->normalize_tick(rec.ticks[0]));
  // Disconnecting again and then cleaning up must do no harm, since shutdown code may reach a feed
  // that is already closed.
  b->ws_disconnect(h);
  b->cleanup();
  // The recorder is filled from the feed's callbacks, so its lists are read under its mutex.
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.ticks.size(), 2u);
  // A close that the caller asked for is not passed on as a lost connection.
  EXPECT_TRUE(rec.closes.empty());
}

// Sends the same frames through a raw session and a typed one and requires equal ticks, so the two
// decoding paths cannot drift apart unnoticed.
TEST_F(FyersBrokerTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  test::FakeFyersFeed feed("abc123");
  use_data_socket(feed);
  const auto b = make();
  std::vector<std::int32_t> values(21, 0);
  values[0] = 12345;
  values[1] = 1500;
  values[3] = 1744867201;
  values[6] = 12340;
  values[12] = 2500;
  std::vector<std::int32_t> unpriced = values;
  // INT32_MIN marks a value that is not there. In a snapshot it leaves the record without a price;
  // in the update below it keeps slots 1 and 2 as they were while the price and time change.
  unpriced[0] = INT32_MIN;
  const std::vector<std::string> frames = {
      test::FakeFyersFeed::snapshot(1, 1, "sf|nse_fo|35013", values),
      test::FakeFyersFeed::update(2, 1, {12400, INT32_MIN, INT32_MIN, 1744867202}),
      test::FakeFyersFeed::snapshot(3, 2, "sf|nse_fo|35014", unpriced),  // no price: no tick
      test::FakeFyersFeed::snapshot(4, 3, "sf|nse_fo|35015", values),    // a topic nobody named
  };
  std::vector<NormalizedTick> by_map, typed;
  for (const bool typed_session : {false, true}) {
    test::FeedRecorder r;
    const WsHandle h = typed_session ? r.open_typed(*b) : r.open(*b);
    ASSERT_TRUE(h);
    int before = 0;
    {
      std::lock_guard lock(r.mutex);
      // The count is taken before ws_connect() so that the wait ends on this connection and not on
      // an earlier one.
      before = r.connects;
    }
    b->ws_connect(h);
    ASSERT_TRUE(r.wait([&] { return r.connects > before; }));
    // Both sessions use the same fake feed, whose list of received frames keeps growing, so the
    // subscription is awaited relative to the present count.
    const std::size_t received = feed.ws.received().size();
    b->ws_subscribe(h, {"NIFTY2541722500CE"});
    ASSERT_TRUE(feed.ws.wait_for_received(received + 1));
    for (const auto& f : frames) feed.ws.push_binary(f);
    // Both passes must account for all four frames: the raw session as four messages, the typed
    // one as three ticks and one empty message.
    ASSERT_TRUE(r.wait([&] { return r.ticks.size() + r.typed.size() == frames.size(); }));
    if (typed_session) {
      std::lock_guard lock(r.mutex);
      ASSERT_EQ(r.ticks.size(), 1u);  // the record without a price, as an empty message
      EXPECT_TRUE(r.ticks[0].is_null());
      typed = r.typed;
    } else {
      // Normalising happens before the disconnect below, because afterwards the session's ticks no
      // longer resolve. The record without a price is dropped here, which leaves three.
      by_map = r.normalised(*b);
    }
    b->ws_disconnect(h);
  }
  ASSERT_EQ(by_map.size(), 3u);
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[0].symbol, "NSE:NIFTY2541722500CE");
  // The update's fourth value replaced the snapshot's time, one second later than before.
  EXPECT_EQ(typed[1].time, Instant(std::chrono::seconds(1744867202)));
  // A topic that was not subscribed has no known symbol, so its tick carries the topic name
  // instead.
  EXPECT_EQ(typed[2].symbol, "sf|nse_fo|35015");
}

TEST_F(FyersBrokerTest, OpenDataSocketIsPingedOnTheFeedsOwnTimer) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2Nlc3MiLCJoc21fa2V5IjoiYWJjMTIzIn0.sig";
  save_token(jwt, "2025-12-31T15:30:00+05:30");
  fake.set_token(jwt);
  test::FakeFyersFeed feed("abc123");
  set_broker_host("fyers", "data_socket", feed.ws.url("/hsm/v1-5/prod"));
  const auto b = make();
  // The interval is shortened to 20 ms before connecting, so that several pings fit into a short
  // test.
  b->set_feed_ping_interval(std::chrono::milliseconds(20));

  test::FeedRecorder rec;
  const auto h = rec.connect(*b);
  ASSERT_TRUE(h);
  auto pings = [&] {
    std::size_t n = 0;
    // The condition adds 1 for each binary frame that equals the ping message, so login frames are
    // not counted.
    for (const auto& f : feed.ws.received()) n += f.binary && f.data == fyers::hsm_ping_message();
    return n;
  };
  // Two pings are needed to show that the timer repeats; a single one could be sent on opening.
  // Nothing is subscribed or pushed, so the pings do not depend on feed traffic.
  EXPECT_TRUE(test::eventually([&] { return pings() >= 2; }));
  b->ws_disconnect(h);
  EXPECT_TRUE(feed.ws.wait_for_client_close());
  b->cleanup();
}
}  // namespace
}  // namespace kestrelvane
