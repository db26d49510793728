// UpstoxBroker against the loopback Upstox fakes (REST hosts, instrument
// files, feed): construction with and without a token record, the instrument
// look-ups, every REST operation, the HTTP-status triage on an injected
// sleeper, the lost-order rule, the session exchange and the feed round trip.
#include "broker/UpstoxBroker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/adapter_test_fixture.h"
#include "support/fake_clock.h"
#include "support/fakes/upstox/fake_upstox_feed.h"
#include "support/fakes/upstox/fake_upstox_server.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::FakeUpstoxServer;

// Only the symbol is set. The other fields keep their defaults, which go out as a buy of 75 with
// product "I", so a refusal in the tests below comes from the symbol or the missing token and not
// from the quantity.
OrderRequest order_for(const std::string& symbol) {
  OrderRequest r;
  r.symbol = symbol;
  return r;
}

// Base of the tests below: a loopback server per test, all three Upstox hosts pointed at it, and a
// stored token that is still valid at the test clock's time.
class UpstoxBrokerTest : public test::AdapterTest<UpstoxBroker> {
 protected:
  // The base SetUp must run first because it provides the setting used here. Hosts and token
  // record are in place before a test calls make(), since the constructor reads the token.
  void SetUp() override {
    AdapterTest::SetUp();
    for (const char* host : {"api", "order", "instruments"}) set_broker_host("upstox", host, fake.base_url());
    setting->set_client_id("upstox-key");
    setting->set_secret_key("upstox-secret");
    setting->set_redirect_uri("https://127.0.0.1:5000/callback");
    ASSERT_TRUE(setting->save());
    // The expiry is the 03:30 that follows the fixture's trading day, 2025-03-17, so the
    // stored-expiry check passes unless a test saves another record.
    save_token("upstox-token", "2025-03-18T03:30:00+05:30");
  }
  // The broker goes first, while the base fixture and the fake server it talks to are still alive.
  void TearDown() override {
    broker.reset();
    AdapterTest::TearDown();
  }
  // Hides the three-argument base version and fixes the issue time at 08:00, the value the
  // construction test expects from token_issued_at().
  void save_token(const std::string& token, const std::string& expires_at) {
    AdapterTest::save_token(token, expires_at, "2025-03-17T08:00:00+05:30");
  }
  // Requests other than instrument file downloads. A test can then claim that no API call was
  // made, whether or not the master was loaded along the way.
  std::vector<FakeUpstoxServer::Request> api_requests() const {
    std::vector<FakeUpstoxServer::Request> out;
    for (const auto& r : fake.requests())
      if (r.path.rfind("/market-quote/instruments/", 0) != 0) out.push_back(r);
    return out;
  }

  FakeUpstoxServer fake;
};

// A 200 reply that does not name the order is no confirmation of a cancel or modify.
TEST_F(UpstoxBrokerTest, CancelAndModifyNeedTheOrderNamedInTheReply) {
  const auto b = make();
  OrderRequest market;
  market.symbol = "NFO:NIFTY2531822500CE";
  const auto id = b->place_order(market);
  ASSERT_TRUE(id);
  ModifyOrderRequest m;
  m.order_id = *id;
  m.limit_price = 100.0;
  // Shapes that must not pass as confirmation: an empty object, null, an empty array, a bare
  // string, success without data, success for another order, and the right id under
  // "partial_success". The last one shows that the id alone is not enough; the status must be
  // "success" too.
  const std::vector<Json> unconfirmed = {Json::object(), Json(), Json::array(), Json("ok"),
                                         Json{{"status", "success"}},
                                         Json{{"status", "success"}, {"data", {{"order_id", "other"}}}},
                                         Json{{"status", "partial_success"}, {"data", {{"order_id", *id}}}}};
  for (const auto& body : unconfirmed) {
    // A queued reply answers one request in place of the fake's own handling, so the order stays
    // open through all the rounds and can still be modified and cancelled at the end.
    fake.enqueue_reply("DELETE", "/v3/order/cancel", 200, body);
    EXPECT_FALSE(b->cancel_order(*id)) << body.dump();
    fake.enqueue_reply("PUT", "/v3/order/modify", 200, body);
    EXPECT_FALSE(b->modify_order(m)) << body.dump();
  }
  // A missing, empty or null status gives no status at all, so the caller never takes an
  // unreadable reply for a real order state.
  for (const auto& data : {Json{{"order_id", *id}}, Json{{"status", ""}}, Json{{"status", nullptr}}}) {
    fake.enqueue_reply("GET", "/v2/order/details", 200, Json{{"status", "success"}, {"data", data}});
    EXPECT_FALSE(b->get_current_order_status(*id)) << data.dump();
  }
  // With no replies queued the fake answers for itself and names the order. Modify comes before
  // cancel because a cancelled order could no longer show a successful change.
  EXPECT_TRUE(b->modify_order(m));
  EXPECT_TRUE(b->cancel_order(*id));
}

TEST_F(UpstoxBrokerTest, ConstructionReadsTheTokenRecord) {
  save_token("upstox-token", "2026-03-11T14:35:07.123456+05:30");
  const auto b = make();
  EXPECT_EQ(TradeState::get_instance().token(), "upstox-token");
  // The fraction of a second survives parsing: .123456 becomes 123456 microseconds on top of
  // 14:35:07 Indian time.
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2026, 3, 11, 14, 35, 7) + std::chrono::microseconds(123456));
  EXPECT_EQ(b->token_issued_at(), test::ist_instant(2025, 3, 17, 8, 0));
  EXPECT_EQ(b->broker_type(), "upstox");
  EXPECT_EQ(b->max_requests_per_second(), 5);

  save_token("upstox-token", "2025-03-18 03:30:00");  // no offset: Indian time
  EXPECT_EQ(make()->token_expiry(), test::ist_instant(2025, 3, 18, 3, 30));
  // The capture has to exist before make(), because the expiry is parsed in the constructor. An
  // unreadable expiry leaves token_expiry() empty and is logged, but the broker is still built.
  test::LogCapture cap;
  save_token("upstox-token", "next tuesday");
  EXPECT_FALSE(make()->token_expiry());
  EXPECT_TRUE(cap.contains("Error parsing token expiry: "));

  try {
    UpstoxBroker(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for UpstoxBroker.");
  }
}

TEST_F(UpstoxBrokerTest, WithoutATokenEveryOperationGivesItsSafeValue) {
  // Removes the record that SetUp stored. This has to happen before make(), which reads it.
  ASSERT_TRUE(tokens().clear());
  test::LogCapture cap;
  const auto b = make();
  EXPECT_TRUE(cap.contains("UpstoxBroker: no token found — call generate_session(code)"));
  EXPECT_FALSE(b->get_profile());
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_FALSE(b->get_history("NSE_INDEX|Nifty 50", "1", 10));
  EXPECT_FALSE(b->get_option_quote("NSE_FO|43885"));
  EXPECT_FALSE(b->place_order(order_for("NSE_FO|43885")));
  EXPECT_FALSE(b->cancel_order("1"));
  EXPECT_TRUE(b->get_orderbook().empty());
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
  // The missing token stops each operation before the network. Even the calls that pass a ready
  // instrument key, and so need no look-up, sent nothing.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(UpstoxBrokerTest, AccountQuotesAndInstrumentLookups) {
  const auto b = make();
  fake.set_available_margin(20000.0);
  // The argument is subtracted from the available margin: 20000 - 5000 = 15000. The result is not
  // held at zero, so 20000 - 25000 gives -5000.
  EXPECT_EQ(b->get_balance(5000.0), 15000.0);
  EXPECT_EQ(b->get_balance(25000.0), -5000.0);
  // With no margin figure in the reply the balance is 0.0 and nothing is thrown.
  fake.set_available_margin(std::nullopt);
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  ASSERT_TRUE(b->get_profile());
  EXPECT_EQ((*b->get_profile())["user_id"], "AB1234");
  EXPECT_TRUE(b->is_connected());
  EXPECT_EQ(fake.requests_to("GET", "/v2/user/profile").back().header("Api-Version"), "2.0");

  // The second buy level is an empty one with price 0, as a thin book has. The bid must come from
  // the first level, 120.0.
  const Json depth = Json::parse(R"({"buy":[{"quantity":75,"price":120.0,"orders":1},{"quantity":0,"price":0,"orders":0}],
                                     "sell":[{"quantity":75,"price":121.0,"orders":1}]})");
  fake.set_quote("NSE_FO|43885", {{"last_price", 120.5}, {"depth", depth}, {"ohlc", {{"open", 110}, {"high", 125},
                                  {"low", 105}, {"close", 118}}}, {"volume", 900}, {"oi", 1500}});
  // This quote has no depth, ohlc or volume, so the chain request below also covers an instrument
  // for which only the last price is known.
  fake.set_quote("BSE_FO|1140101", {{"last_price", 210.0}});
  // A key goes out unchanged; a trading symbol is looked up after its last ":".
  EXPECT_EQ(b->get_option_current_price("NSE_FO|43885"), 120.5);
  EXPECT_EQ(fake.requests_to("GET", "/v2/market-quote/quotes").back().param("instrument_key"), "NSE_FO|43885");
  // The master is loaded on first need. A symbol that is already a key needs no look-up, so the
  // exchange file has not been fetched at this point.
  EXPECT_TRUE(fake.requests_to("GET", "/market-quote/instruments/exchange/NSE.csv.gz").empty());
  const auto q = b->get_option_quote("NFO:NIFTY2531822500CE");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bid, 120.0);
  EXPECT_EQ(q->ask, 121.0);
  EXPECT_EQ(q->open, 110.0);
  EXPECT_EQ(b->_get_instrument_key("NFO:NIFTY2531822600CE"), "NSE_FO|43890");  // by contract parts
  EXPECT_EQ(b->_get_instrument_key("BFO:SENSEX2532074000CE"), "BSE_FO|1140101");
  EXPECT_EQ(b->_get_instrument_key("NIFTY"), "NSE_INDEX|Nifty 50");
  // Well formed, but strike 99900 is not in the file: an unlisted contract gives no key rather
  // than a made-up one.
  EXPECT_FALSE(b->_get_instrument_key("NFO:NIFTY2531899900CE"));
  // Both files are read once for the process.
  EXPECT_EQ(fake.requests_to("GET", "/market-quote/instruments/exchange/NSE.csv.gz").size(), 1u);
  EXPECT_EQ(fake.requests_to("GET", "/market-quote/instruments/exchange/BSE.csv.gz").size(), 1u);
  // A second broker object resolves from the master the first one loaded, so the download count
  // below stays at 1. The symbol also shows that the exchange prefix is optional.
  EXPECT_EQ(std::make_shared<UpstoxBroker>(nullptr, setting)->_get_instrument_key("NIFTY2531822500PE"),
            "NSE_FO|43886");
  EXPECT_EQ(fake.requests_to("GET", "/market-quote/instruments/exchange/NSE.csv.gz").size(), 1u);

  // One request for the whole chain; unresolved symbols skipped; results keyed without the prefix.
  const ChainQuotes chain =
      b->get_option_chain_quotes({"NSE_FO|43885", "", "NFO:NIFTY2531899900CE", "BFO:SENSEX2532074000CE"});
  EXPECT_EQ(fake.requests_to("GET", "/v2/market-quote/quotes").back().param("instrument_key"),
            "NSE_FO|43885,BSE_FO|1140101");
  ASSERT_EQ(chain.size(), 2u);
  // The result key is what follows the prefix of the symbol as the caller gave it: "NSE_FO|43885"
  // becomes "43885", and "BFO:SENSEX2532074000CE" becomes "SENSEX2532074000CE".
  EXPECT_EQ(chain.at("43885").ask, 121.0);
  // Chain entries leave the day's open unset, although the fake's quote carries one and
  // get_option_quote reports it.
  EXPECT_FALSE(chain.at("43885").open);
  EXPECT_EQ(chain.at("SENSEX2532074000CE").ltp, 210.0);
  EXPECT_TRUE(b->get_option_chain_quotes({}).empty());
}

TEST_F(UpstoxBrokerTest, InstrumentFilesThatCannotBeReadAreTriedAgainLater) {
  const auto b = make();
  // Only the first download fails. The order is refused because its symbol cannot be resolved, and
  // the failure is not remembered: the next look-up fetches the file again and succeeds.
  fake.enqueue_reply("GET", "/market-quote/instruments/exchange/NSE.csv.gz", 503, Json("down"));
  test::LogCapture cap;
  EXPECT_FALSE(b->place_order(order_for("NIFTY2531822500CE")));
  EXPECT_TRUE(cap.contains("UpstoxBroker: instrument load failed: "));
  EXPECT_EQ(b->_get_instrument_key("NIFTY2531822500CE"), "NSE_FO|43885");
  EXPECT_TRUE(cap.contains("UpstoxBroker: instrument master loaded"));
}

// One candle row as the fake serves it. All four prices equal close, so a test can tell bars apart
// by the close alone.
Json candle(const std::string& time, double close) { return Json::array({time, close, close, close, close, 10, 0}); }

TEST_F(UpstoxBrokerTest, IntradayAndHistoricalCandles) {
  const auto b = make();
  Json rows = Json::array();
  rows.push_back(candle("2025-03-14T15:29:00+05:30", 1.0));  // Friday: not served by the intraday request
  // 45 one-minute bars from 09:15 to 09:59, with closes from 100 to 144.
  for (int m = 0; m < 45; ++m) rows.push_back(candle(fmt::format("2025-03-17T09:{:02d}:00+05:30", 15 + m), 100.0 + m));
  fake.set_candles("NSE_INDEX|Nifty 50", rows);
  const auto h = b->get_history("NSE_INDEX|Nifty 50", "1", 40);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 40u);
  // The last 40 of the 45 bars are kept: bars 5 to 44, so closes 105 to 144, oldest first.
  EXPECT_EQ(h->close.front(), 105.0);
  EXPECT_EQ(h->close.back(), 144.0);
  EXPECT_EQ(fake.requests_to("GET", "/v3/historical-candle/intraday/NSE_INDEX|Nifty 50/minutes/1").size(), 1u);
  // Asking for more bars than exist is no failure; what is there comes back. The trading symbol is
  // resolved to the index key, as the request path below shows.
  EXPECT_TRUE(b->get_history("NIFTY", "5", 400));
  EXPECT_EQ(fake.requests_to("GET", "/v3/historical-candle/intraday/NSE_INDEX|Nifty 50/minutes/5").size(), 1u);
  EXPECT_FALSE(b->get_history("NSE_FO|43885", "1", 400));  // no candles yet today

  // "60" over 10 days asks for 60 days; 5-minute bars over 30 days come in month-sized pieces, newest first.
  const auto tf = b->get_history_for_timeframe("NSE_INDEX|Nifty 50", "60", 10);
  ASSERT_TRUE(tf);
  // The 45 bars of the day plus Friday's single bar, which the historical request does serve.
  EXPECT_EQ(tf->size(), 46u);
  // 60 days back from 2025-03-17 is 2025-01-16. The path carries the end date before the start
  // date.
  EXPECT_EQ(fake.requests_to("GET", "/v3/historical-candle/NSE_INDEX|Nifty 50/minutes/60/2025-03-17/2025-01-16").size(),
            1u);
  ASSERT_TRUE(b->get_history_for_timeframe("NSE_INDEX|Nifty 50", "5", 30));
  EXPECT_EQ(fake.requests_to("GET", "/v3/historical-candle/NSE_INDEX|Nifty 50/minutes/5/2025-03-17/2025-02-18").size(),
            1u);
  // The 30 days reach back to 2025-02-15. The first piece covers 02-18 to 03-17, and this one ends
  // the day before it starts, so no day is asked for twice.
  EXPECT_EQ(fake.requests_to("GET", "/v3/historical-candle/NSE_INDEX|Nifty 50/minutes/5/2025-02-17/2025-02-15").size(),
            1u);
  const auto daily = b->get_history_for_timeframe("NSE_INDEX|Nifty 50", "D", 30);
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->close.front(), 1.0);  // ascending across pieces and days
}

TEST_F(UpstoxBrokerTest, OrderBodiesStatusesAndBookRows) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NSE_FO|43885";
  r.order_type = 1;
  r.limitPrice = 101.5;
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  // The body the fake received last, so the checks are on what went over the wire and not on the
  // broker's own view.
  Json sent = fake.requests_to("POST", "/v3/order/place").back().json;
  EXPECT_EQ(sent["order_type"], "LIMIT");
  EXPECT_EQ(sent["price"], 101.5);
  EXPECT_EQ(sent["trigger_price"], 0.0);
  EXPECT_EQ(sent["quantity"], 75);
  EXPECT_EQ(sent["transaction_type"], "BUY");
  EXPECT_EQ(sent["product"], "I");
  // Only the start of the tag is fixed. The tag is what later finds an order whose reply was lost
  // or came without an id.
  EXPECT_EQ(sent["tag"].get<std::string>().rfind("brontivex-", 0), 0u);
  // Status codes as this test meets them: 1 for an order still open, -1 once cancelled, 2 once
  // filled.
  EXPECT_EQ(b->get_current_order_status(*id), 1);

  OrderRequest market;
  market.symbol = "NFO:NIFTY2531822500CE";
  // The default order type is a market order, and a limitPrice set on it still goes out as the
  // price.
  market.limitPrice = 99.0;
  ASSERT_TRUE(b->place_order(market));
  sent = fake.requests_to("POST", "/v3/order/place").back().json;
  EXPECT_EQ(sent["order_type"], "MARKET");
  EXPECT_EQ(sent["price"], 99.0);
  EXPECT_EQ(sent["instrument_token"], "NSE_FO|43885");

  ModifyOrderRequest m;
  m.order_id = *id;
  m.limit_price = 100.0;
  EXPECT_TRUE(b->modify_order(m));
  // A field the caller left unset is kept out of the body altogether instead of being sent as zero
  // or null.
  EXPECT_FALSE(fake.requests_to("PUT", "/v3/order/modify").back().json.contains("disclosed_quantity"));
  EXPECT_TRUE(b->cancel_order(*id));
  EXPECT_EQ(b->get_current_order_status(*id), -1);
  EXPECT_FALSE(b->cancel_order(*id));  // refused: already cancelled
  EXPECT_FALSE(b->get_current_order_status("nope"));

  // A stop-loss goes out as a SELL of type SL-M, with stopPrice as its trigger, although the
  // request names neither side nor type.
  OrderRequest sl;
  sl.symbol = "BSE_FO|1140101";
  sl.stopPrice = 90.0;
  sl.qty = 20;
  EXPECT_TRUE(b->add_stoploss(sl));
  sent = fake.requests_to("POST", "/v3/order/place").back().json;
  EXPECT_EQ(sent["order_type"], "SL-M");
  EXPECT_EQ(sent["transaction_type"], "SELL");
  EXPECT_EQ(sent["trigger_price"], 90.0);

  // From here on the fake fills orders at 102, so status 2 and a fill price can be seen on the
  // next one.
  fake.fill_orders_at(102.0);
  OrderRequest buy;
  buy.symbol = "BFO:SENSEX2532074000CE";
  buy.qty = 20;
  const auto filled = b->place_order(buy);
  ASSERT_TRUE(filled);
  EXPECT_EQ(b->get_current_order_status(*filled), 2);
  EXPECT_EQ(b->get_fill_price(*filled), 102.0);
  // The cancelled order was never filled, so it has no fill price.
  EXPECT_FALSE(b->get_fill_price(*id));
  const auto book = b->get_orderbook();
  // Four orders so far: the cancelled limit order, the market order, the stop-loss and the filled
  // buy. Rows keep the order of placing, so index 0 is the first and 3 the latest.
  ASSERT_EQ(book.size(), 4u);
  EXPECT_EQ(book[3]["order_id"], *filled);
  // For this broker the row's tradingsymbol holds the instrument key, even though the order was
  // placed with a trading symbol.
  EXPECT_EQ(book[3]["tradingsymbol"], "BSE_FO|1140101");
  EXPECT_EQ(book[3]["status"], "COMPLETE");
  EXPECT_EQ(book[3]["average_price"], 102.0);
  EXPECT_EQ(book[0]["status"], "CANCELLED");

  EXPECT_TRUE(b->sell_at_current("NSE_FO|43885", 75));
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").back().json["transaction_type"], "SELL");
  EXPECT_TRUE(b->exit_position("NSE_FO|43885", 75, -1));  // a short position is bought back
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").back().json["transaction_type"], "BUY");
  // Quantity 0 gives nothing to exit, so the call reports failure. The same holds for a new order
  // with zero quantity, an empty symbol or an unlisted contract.
  EXPECT_FALSE(b->exit_position("NSE_FO|43885", 0, std::nullopt));
  r.qty = 0;
  EXPECT_FALSE(b->place_order(r));
  EXPECT_FALSE(b->place_order(order_for("")));
  EXPECT_FALSE(b->place_order(order_for("NFO:NIFTY2531899900CE")));

  fake.set_positions(Json::parse(R"([{"instrument_token":"NSE_FO|43885","quantity":75,"average_price":101.0,
                                      "last_price":103.0,"pnl":150.0,"product":"I","exchange":"NFO"}])"));
  const auto positions = b->get_positions();
  ASSERT_EQ(positions.size(), 1u);
  // The broker's "instrument_token" is handed on under the name "instrument_key".
  EXPECT_EQ(positions[0]["instrument_key"], "NSE_FO|43885");
  EXPECT_EQ(positions[0]["pnl"], 150.0);
}

TEST_F(UpstoxBrokerTest, StatusTriage) {
  const auto b = make();
  // Session refused: thrown at once, one request, nobody told.
  fake.enqueue_error("GET", "/v2/user/get-funds-and-margin", 401, "UDAPI100050", "Invalid token used to access API");
  try {
    b->get_balance(0.0);
    FAIL();
  } catch (const TokenExpiredError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Upstox auth error: ", 0), 0u);
  }
  // 403 is treated like 401 even when reading the order book, whose safe value would otherwise be
  // an empty list.
  fake.enqueue_error("GET", "/v2/order/retrieve-all", 403, "UDAPI100049", "Access restricted");
  EXPECT_THROW(b->get_orderbook(), TokenExpiredError);
  EXPECT_EQ(fake.requests_to("GET", "/v2/user/get-funds-and-margin").size(), 1u);
  EXPECT_TRUE(reporter->messages.empty());

  // 429 then success: one retry after 1.5 s.
  fake.enqueue_error("GET", "/v2/user/get-funds-and-margin", 429, "UDAPI10005", "Too many requests");
  test::LogCapture cap;
  EXPECT_EQ(b->get_balance(0.0), 100000.0);
  // The waits go to the injected sleeper, which only records them, so the test does not really
  // pause. The retry then gets the fake's default margin of 100000.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5}));
  EXPECT_TRUE(cap.contains("[Upstox.get_balance] Rate limit, retry 1"));

  // Server errors three times: 1.5, 2.5, 4.5 s, then the safe value.
  sleeps.clear();
  for (int i = 0; i < 3; ++i) fake.enqueue_error("GET", "/v2/user/get-funds-and-margin", 503, "UDAPI100500", "down");
  // Three errors use up all attempts. A fourth request would have met the fake's normal answer and
  // returned 100000, so 0.0 proves that none was made.
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap.contains("[Upstox.get_balance] Server error 503, retry 3"));
  EXPECT_TRUE(cap.contains("[Upstox.get_balance] Max retries reached."));

  // Any other status: nothing at once (the funds window at night, a bad request).
  sleeps.clear();
  // Earlier steps already called this endpoint, so the check compares with the count taken here:
  // exactly one more request means no retry.
  const auto before = fake.requests_to("GET", "/v2/user/get-funds-and-margin").size();
  fake.enqueue_error("GET", "/v2/user/get-funds-and-margin", 423, "UDAPI100072", "Funds service is not available");
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_EQ(fake.requests_to("GET", "/v2/user/get-funds-and-margin").size(), before + 1);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(cap.contains("UDAPI100072"));

  // No server at all: network errors are retried, then nothing.
  set_broker_host("upstox", "api", "http://127.0.0.1:1");
  EXPECT_FALSE(b->get_profile());
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_TRUE(cap.contains("[Upstox.get_profile] Network error, retry 1: "));
  EXPECT_FALSE(b->is_connected());
  set_broker_host("upstox", "api", fake.base_url());

  // A token the broker no longer takes: is_connected says false without throwing.
  fake.set_token("another");
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->get_fill_price("1"));
}

TEST_F(UpstoxBrokerTest, StoredExpiryIsCheckedAndReported) {
  // Already past on the test clock, though on the same day.
  save_token("upstox-token", "2025-03-17T09:00:00+05:30");
  const auto b = make();
  EXPECT_FALSE(b->is_connected());
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  // is_connected() only answers false; one message in total has gone out after both calls. Unlike
  // a refusal by the server, an expiry known from the record is reported.
  EXPECT_EQ(reporter->messages.size(), 1u);
  // The stored expiry is checked before sending, so the broker is never asked with a token known
  // to be dead.
  EXPECT_TRUE(api_requests().empty());
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(UpstoxBrokerTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NSE_FO|43885";
  // The fake books the next order but leaves its id out of the reply.
  fake.name_no_order_ids(1);
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  // A single POST shows that the id came from a look-up and not from placing a second order, which
  // would have doubled the position.
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["order_id"], *id);
}

TEST_F(UpstoxBrokerTest, GatewayErrorAfterTheOrderWasTakenIsLookedUp) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NSE_FO|43885";
  // The gateway timed out although Upstox took the order: the book answers, not "not placed".
  fake.fail_order_replies(1, 504);
  const auto found = b->place_order(r);
  ASSERT_TRUE(found);
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(*found, fake.order_book()[0]["order_id"]);
}

TEST_F(UpstoxBrokerTest, LostOrderReplyIsLookedUpNeverResent) {
  const auto b = make();
  OrderRequest r;
  r.symbol = "NSE_FO|43885";
  // The broker took the order but the reply was a server error: found by its tag, not sent again.
  fake.lose_order_replies(1);
  const auto found = b->place_order(r);
  ASSERT_TRUE(found);
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").size(), 1u);
  EXPECT_EQ(*found, fake.order_book()[0]["order_id"]);

  // Absent from the book: it may show there late, so its outcome is unknown
  // and it is not sent again (no refusal noted: the executor settles it).
  fake.enqueue_error("POST", "/v3/order/place", 500, "UDAPI100500", "Something went wrong");
  EXPECT_FALSE(b->place_order(r));
  // An empty refusal text keeps "unknown outcome" apart from "refused". Noting a refusal here
  // could lead the caller to treat an order that may still appear as not placed.
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  // Counts run through the whole test: one POST for the order found above and one for this
  // failure. The book still holds one order because a queued error never reaches the fake's
  // booking.
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").size(), 2u);
  EXPECT_EQ(fake.order_book().size(), 1u);

  // The book cannot be read: not sent again, nothing.
  fake.enqueue_error("POST", "/v3/order/place", 502, "UDAPI100500", "Bad gateway");
  // Two failures are queued for one call: the POST gets a 502, and the look-up that follows meets
  // a body that is not JSON.
  fake.enqueue_reply("GET", "/v2/order/retrieve-all", 502, Json("not json"));
  EXPECT_FALSE(b->place_order(r));
  EXPECT_EQ(fake.requests_to("POST", "/v3/order/place").size(), 3u);

  // Throttled: refused before placing, so sent again without a look-up.
  fake.enqueue_error("POST", "/v3/order/place", 429, "UDAPI10005", "Too many requests");
  // Taken before the throttled order, so that an equal count afterwards proves the book was not
  // read.
  const auto book_reads = fake.requests_to("GET", "/v2/order/retrieve-all").size();
  ASSERT_TRUE(b->place_order(r));
  EXPECT_EQ(fake.requests_to("GET", "/v2/order/retrieve-all").size(), book_reads);
}

TEST_F(UpstoxBrokerTest, SessionExchangeAndLoginAddress) {
  const auto b = make();
  EXPECT_EQ(b->get_login_url(), fake.base_url() +
                                    "/v2/login/authorization/dialog?response_type=code&client_id=upstox-key"
                                    "&redirect_uri=https%3A%2F%2F127.0.0.1%3A5000%2Fcallback");
  fake.set_login_code("code-1", "fresh-token");
  // 21:00 is after the trading day, and the next 03:30 falls on the following date, which is what
  // the stored expires_at below must show.
  clk->set(test::ist_instant(2025, 3, 17, 21, 0));
  EXPECT_EQ(b->generate_session("code-1"), "fresh-token");
  const auto form = fake.requests_to("POST", "/v2/login/authorization/token").back();
  EXPECT_EQ(form.param("client_secret"), "upstox-secret");
  EXPECT_EQ(form.param("redirect_uri"), "https://127.0.0.1:5000/callback");
  EXPECT_EQ(form.header("accept"), "application/json");
  const Json record = tokens().get();
  EXPECT_EQ(record["access_token"], "fresh-token");
  EXPECT_EQ(record["issued_at"], "2025-03-17T21:00:00+05:30");
  EXPECT_EQ(record["expires_at"], "2025-03-18T03:30:00+05:30");  // the broker's nightly end
  EXPECT_EQ(TradeState::get_instance().token(), "fresh-token");
  // The fake now demands the new token. The same broker object gets through, so the exchange
  // replaced the token it sends without being rebuilt.
  fake.set_token("fresh-token");
  EXPECT_TRUE(b->get_profile());
  EXPECT_FALSE(b->generate_session("code-1"));  // single use
  // The failed second exchange leaves the stored record as it was.
  EXPECT_EQ(tokens().get()["access_token"], "fresh-token");

  // At 09:00 on the 18th that day's 03:30 has passed, so the end moves to the 19th. Together with
  // the 21:00 case this covers both sides of midnight.
  clk->set(test::ist_instant(2025, 3, 18, 9, 0));
  ASSERT_TRUE(tokens().clear());
  // Built without any token record, since the first login has to work from exactly that state.
  const auto fresh = make();
  fake.set_login_code("code-2", "day-token");
  EXPECT_EQ(fresh->generate_session("code-2"), "day-token");
  EXPECT_EQ(tokens().get()["expires_at"], "2025-03-19T03:30:00+05:30");  // whenever the token was made
}

TEST_F(UpstoxBrokerTest, OptionSymbolsAreInstrumentKeys) {
  const auto b = make();
  // The spot price is rounded to the nearest strike: 22510 to 22500 in steps of 50, and for SENSEX
  // 74020 to 74000 and 74120 to 74100 in steps of 100. The result is the instrument key, not the
  // trading symbol.
  EXPECT_EQ(b->build_option_symbol("NIFTY", 22510.0, "CE", 0, 0), "NSE_FO|43885");
  EXPECT_EQ(b->build_option_symbol("SENSEX", 74020.0, "CE", 0, 0), "BSE_FO|1140101");
  EXPECT_EQ(b->build_option_symbol("SENSEX", 74120.0, "CE", 0, 0), "BSE_FO|1140103");
  test::LogCapture cap;
  EXPECT_FALSE(b->build_option_symbol("NIFTY", 24000.0, "CE", 0, 0));
  EXPECT_TRUE(cap.contains("[UpstoxBroker._params_to_symbol] instrument_key not found for NIFTY2531824000CE"));
  // Strikes 22500, 22550 (not listed: dropped), 22600.
  const auto chain = b->build_option_chain("NIFTY", 22560.0, "CE", 0, 1, 1);
  EXPECT_EQ(chain, (std::vector<std::string>{"NSE_FO|43885", "NSE_FO|43890"}));
}

TEST_F(UpstoxBrokerTest, FactoryBuildsTheAdapter) {
  setting->set_broker_type("upstox");
  const auto b = BrokerFactory::create(nullptr, setting);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->broker_type(), "upstox");
  // The cast checks the concrete class, which a matching broker_type() string would not prove.
  EXPECT_TRUE(std::dynamic_pointer_cast<UpstoxBroker>(b));
}

// Adds a loopback feed socket to the REST fake. The broker is not told the feed address directly;
// it gets it from the REST side.
class UpstoxFeedTest : public UpstoxBrokerTest {
 protected:
  void SetUp() override {
    UpstoxBrokerTest::SetUp();
    fake.set_feed_url(feed.url());
  }

  using Events = test::FeedRecorder;
  WsHandle open(UpstoxBroker& b, Events& ev) { return ev.open(b); }

  test::FakeUpstoxFeed feed;
};

TEST_F(UpstoxFeedTest, SubscribeTickAndDisconnect) {
  const auto b = make();
  Events ev;
  const WsHandle h = open(*b, ev);
  ASSERT_TRUE(h);
  // ws_connect() is called from a thread of its own, and the join shows that it returns by itself
  // while the session stays open.
  std::thread connect([&] { b->ws_connect(h); });
  connect.join();
  ASSERT_TRUE(ev.wait([&] { return ev.connects == 1; }));
  ASSERT_EQ(fake.feed_codes().size(), 1u);
  ASSERT_EQ(feed.ws.handshakes().size(), 1u);
  // The one-time code handed out by the REST fake has to turn up in the address the socket is
  // opened with.
  EXPECT_NE(feed.ws.handshakes()[0].target.find("code=fc1"), std::string::npos);

  test::LogCapture cap;
  // Five symbols give four keys: the unlisted option is dropped, while an unknown share still goes
  // out under a key built from its name, "NSE_EQ|NOSUCH".
  b->ws_subscribe(h, {"BANKNIFTY", "NSE_FO|43885", "NSE:RELIANCE", "NFO:NIFTY2531899900CE", "NSE:NOSUCH"});
  EXPECT_TRUE(cap.contains("UpstoxBroker: subscribed 4 instrument keys"));
  ASSERT_TRUE(feed.wait_for_subscription("NSE_EQ|NOSUCH"));
  EXPECT_EQ(feed.subscribed(), (std::set<std::string>{"NSE_INDEX|Nifty Bank", "NSE_FO|43885", "NSE_EQ|INE002A01018",
                                                      "NSE_EQ|NOSUCH"}));
  EXPECT_EQ(feed.requests().back()["data"]["mode"], "full");

  // One frame, two instruments: two messages, in the frame's order; the market-status frame gave none.
  test::FakeUpstoxFeed::Tick opt;
  opt.key = "NSE_FO|43885";
  opt.ltp = 101.5;
  // Each pair is a bid and an ask. The first bid is 0, so the normalised bid has to be the next
  // one that is set, 101.0.
  opt.depth = {{0.0, 102.0}, {101.0, 102.5}};
  test::FakeUpstoxFeed::Tick idx;
  idx.key = "NSE_INDEX|Nifty Bank";
  idx.index = true;
  idx.ltp = 48000.5;
  feed.push({opt, idx});
  ASSERT_TRUE(ev.wait([&] { return ev.ticks.size() == 2; }));
  {
    // The feed thread fills the recorder, so its lists are read under its mutex.
    std::lock_guard lock(ev.mutex);
    EXPECT_TRUE(ev.ticks[0]["feeds"].contains("NSE_FO|43885"));
    EXPECT_TRUE(ev.ticks[1]["feeds"].contains("NSE_INDEX|Nifty Bank"));
    const auto t = b->normalize_tick(ev.ticks[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bid, 101.0);
    EXPECT_EQ(b->normalize_tick(ev.ticks[1])->symbol, "NSE:Nifty Bank");
  }

  b->ws_unsubscribe(h, {"BANKNIFTY"});
  // The subscription was the first message and this is the second. Waiting for it keeps the next
  // line from reading the older request.
  ASSERT_TRUE(feed.ws.wait_for_received(2));
  EXPECT_EQ(feed.requests().back()["method"], "unsub");

  b->ws_disconnect(h);
  {
    std::lock_guard lock(ev.mutex);
    EXPECT_EQ(ev.closes, (std::vector<std::string>{"disconnected by user"}));
    // After the disconnect the same message that was normalised above gives nothing.
    EXPECT_FALSE(b->normalize_tick(ev.ticks[0]));  // closed
  }
  feed.push({opt});
  // Leaves time for a tick to arrive wrongly. The unchanged counts below then mean that nothing
  // was delivered after the close and that the close was told once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(ev.mutex);
  EXPECT_EQ(ev.ticks.size(), 2u);
  EXPECT_EQ(ev.closes.size(), 1u);
}

// Sends the same frames through a raw session and a typed one. Any field that the two paths read
// differently breaks the comparison at the end.
TEST_F(UpstoxFeedTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  const auto b = make();
  test::FakeUpstoxFeed::Tick opt;
  opt.key = "NSE_FO|43885";
  opt.ltp = 101.5;
  // Milliseconds since the epoch: 10:00:00.123 Indian time on 2025-03-17. The odd 123 shows that
  // the milliseconds are kept.
  opt.ltt = 1742185800123LL;
  opt.depth = {{0.0, 102.0}, {101.0, 102.5}};
  opt.vtt = 5000;
  opt.oi = 6000;
  opt.day_ohlc = std::vector<double>{99.0, 103.25, 98.5, 101.5};
  test::FakeUpstoxFeed::Tick idx;
  idx.key = "NSE_INDEX|Nifty Bank";
  idx.index = true;
  idx.ltp = 48000.5;
  std::vector<NormalizedTick> by_map, typed;
  for (const bool typed_session : {false, true}) {
    Events ev;
    const WsHandle h = typed_session ? ev.open_typed(*b) : ev.open(*b);
    ASSERT_TRUE(h);
    std::thread connect([&] { b->ws_connect(h); });
    connect.join();
    ASSERT_TRUE(ev.wait([&] { return ev.connects == 1; }));
    b->ws_subscribe(h, {"BANKNIFTY", "NSE_FO|43885"});
    // The fake counts messages over both sessions, so the second pass waits for 2. Pushing before
    // the subscription has arrived could lose ticks.
    ASSERT_TRUE(feed.ws.wait_for_received(typed_session ? 2 : 1));
    feed.push({opt, idx});
    feed.push({idx});
    // Two frames hold 2 + 1 = 3 ticks. Only one of the lists fills in a session, so the sum works
    // for both kinds.
    ASSERT_TRUE(ev.wait([&] { return ev.ticks.size() + ev.typed.size() == 3; }));
    if (typed_session) {
      std::lock_guard lock(ev.mutex);
      EXPECT_TRUE(ev.ticks.empty());
      typed = ev.typed;
    } else {
      // Must run before the disconnect below, because normalize_tick gives nothing once the
      // session is closed.
      by_map = ev.normalised(*b);
    }
    b->ws_disconnect(h);
  }
  ASSERT_EQ(by_map.size(), 3u);
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[0].bid, 101.0);
  EXPECT_EQ(typed[0].time, Instant(std::chrono::milliseconds(1742185800123LL)));
  EXPECT_EQ(typed[1].symbol, "NSE:Nifty Bank");
}

TEST_F(UpstoxFeedTest, SubscriptionBeforeTheSocketGoesOutOnConnect) {
  const auto b = make();
  Events ev;
  const WsHandle h = open(*b, ev);
  // No socket exists yet. The request is kept and sent when the connection opens.
  b->ws_subscribe(h, {"SENSEX"});
  b->ws_connect(h);
  ASSERT_TRUE(feed.wait_for_subscription("BSE_INDEX|SENSEX"));
  feed.push_tick("BSE_INDEX|SENSEX", 74010.0);
  ASSERT_TRUE(ev.wait([&] { return ev.ticks.size() == 1; }));
  // Cleanup may run twice, and unlike ws_disconnect it does not call the close handler.
  b->cleanup();
  b->cleanup();
  EXPECT_TRUE(ev.closes.empty());
  b->ws_connect(h);  // closed: nothing
  // Still one feed code: the late ws_connect did not even ask the REST side for a new address.
  EXPECT_EQ(fake.feed_codes().size(), 1u);
}

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

// Look-ups from several threads while the process-wide master is loaded once,
// and ticks flowing into normalize_tick on the feed thread meanwhile.
TEST_F(UpstoxFeedTest, StressLookupsWhileTheMasterLoadsAndTicksFlow) {
  const auto b = make();
  // Counted on the feed thread and read on the test thread, hence atomic.
  std::atomic<int> normalised{0};
  Events ev;
  const WsHandle h = b->create_websocket(
      [&](const RawFeedMessage& m) {
        if (b->normalize_tick(m)) ++normalised;
      },
      ev.on_connect(), {}, {});
  b->ws_connect(h);
  ASSERT_TRUE(ev.wait([&] { return ev.connects == 1; }));
  // All six can be resolved, so a look-up that fails under load shows up as a count below 400.
  const std::vector<std::string> symbols = {"NFO:NIFTY2531822500CE", "NIFTY2531822500PE", "BFO:SENSEX2532074000CE",
                                            "NFO:NIFTY2531822600CE", "BANKNIFTY", "NSE:RELIANCE"};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The offset by thread number makes the four threads ask for different symbols at the same
        // moment, the very first round included, when the master is not loaded yet.
        const std::string& s = symbols[(t + i) % symbols.size()];
        if (b->_get_instrument_key(s)) ++found;
        if (b->_resolve_upstox_key(s)) ++found;
        // Each thread also subscribes five times, at i = 0, 10, 20, 30 and 40, so that subscribing
        // runs alongside the look-ups and the ticks.
        if (i % 10 == 0) b->ws_subscribe(h, {s});
      }
    });
  for (int i = 0; i < 50; ++i) feed.push_tick("NSE_FO|43885", 100.0 + i);
  for (auto& t : threads) t.join();
  // 4 threads x 50 rounds x 2 look-ups = 400. Together with the single download below, this shows
  // that threads arriving during the load wait for it instead of failing or fetching again.
  EXPECT_EQ(found.load(), 400);
  EXPECT_EQ(fake.requests_to("GET", "/market-quote/instruments/exchange/NSE.csv.gz").size(), 1u);
  // Gives the feed thread up to 500 x 10 ms = 5 s to work through the ticks, and stops as soon as
  // all 50 are in.
  for (int i = 0; i < 500 && normalised.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  b->ws_disconnect(h);
  // Read after the disconnect. Exactly 50 means that no tick was lost, repeated or left without a
  // normalised form.
  EXPECT_EQ(normalised.load(), 50);
}

}  // namespace
}  // namespace kestrelvane
