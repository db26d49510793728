// DhanBroker against the loopback Dhan fakes: construction rules, account and
// market data, symbol forms, the retry triage on an injected sleeper, orders
// with the lost-reply rule, and the feed (one socket per handle, ticks under
// the subscribed symbol, a single close).
#include "broker/DhanBroker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/adapter_test_fixture.h"
#include "support/fake_clock.h"
#include "support/fixture_dir.h"
#include "support/fakes/dhan/fake_dhan_feed.h"
#include "support/fakes/dhan/fake_dhan_server.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

using test::FakeDhanServer;

// The adapter talks to a loopback server through host overrides, which win over stored settings
// and defaults. The tests build it with make() after the credentials are saved, and changes to the
// fake's replies steer what it sees.
class DhanBrokerTest : public test::AdapterTest<DhanBroker> {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    set_broker_host("dhan", "rest", fake.base_url());
    // The instrument list is a separate host kind. Left alone, symbol look-ups would go to the
    // default address instead of the fake.
    set_broker_host("dhan", "instruments", fake.base_url());
    setting->set_client_id("1000000001");
    setting->set_secret_key("dhan-token");
    ASSERT_TRUE(setting->save());
  }
  // The server is a member of this class and is destroyed before the base class members, so the
  // broker is released here while the server still exists.
  void TearDown() override {
    broker.reset();
    AdapterTest::TearDown();
  }

  FakeDhanServer fake;
};

TEST_F(DhanBrokerTest, ConstructionRules) {
  // No record: the secret key is the token, and the expiry is a day on (tokens live 24 hours).
  auto b = make();
  // Construction also publishes the token in use to the shared TradeState, which is why the tests
  // can read it there.
  EXPECT_EQ(TradeState::get_instance().token(), "dhan-token");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 18, 10, 0));
  EXPECT_EQ(b->broker_type(), "dhan");
  EXPECT_EQ(b->max_requests_per_second(), 5);
  EXPECT_TRUE(b->subscribe_starts_feed());

  // The record's token wins over the secret key; its expiry is read exactly.
  save_token("record-token", "2026-03-11T14:35:07.123456+05:30");
  b = make();
  EXPECT_EQ(TradeState::get_instance().token(), "record-token");
  // The fraction of a second must survive the parsing: .123456 is 123456 microseconds.
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2026, 3, 11, 14, 35, 7) + std::chrono::microseconds(123456));
  EXPECT_EQ(b->token_issued_at(), test::ist_instant(2025, 3, 17, 9, 0));

  // Either source is enough to build the adapter, so both the record and the secret key are
  // emptied to reach the error.
  ASSERT_TRUE(tokens().clear());
  setting->set_secret_key("");
  try {
    DhanBroker(nullptr, setting);
    FAIL() << "built without a token";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Dhan client_id and access_token (secret_key) are required.");
  }
  // A missing setting is reported with its own message, before any credential is looked at.
  try {
    DhanBroker(nullptr, nullptr);
    FAIL() << "built without settings";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for DhanBroker.");
  }

  setting->set_secret_key("dhan-token");
  setting->set("broker_type", "dhan");
  // No fakes are registered in this test, so create has to find the real Dhan constructor.
  const auto built = BrokerFactory::create(nullptr, setting);
  EXPECT_TRUE(std::dynamic_pointer_cast<DhanBroker>(built));
}

TEST_F(DhanBrokerTest, AccountQuotesAndHistory) {
  const auto b = make();
  fake.set_available_balance(20000.0);
  // The argument is taken off the available balance: 20000 - 5000 = 15000. The result is not held
  // at zero, so 25000 gives -5000.
  EXPECT_EQ(b->get_balance(5000.0), 15000.0);
  EXPECT_EQ(b->get_balance(25000.0), -5000.0);
  fake.set_available_balance(std::nullopt);
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_TRUE(b->get_profile());
  EXPECT_TRUE(b->is_connected());

  // Moves past the calls just made, so that the sleeps recorded below come from the quote calls
  // alone.
  clk->advance(std::chrono::seconds(5));  // a fresh rate window
  sleeps.clear();
  fake.set_quote("NSE_FNO", "43885",
                 {{"last_price", 101.5},
                  {"depth", {{"buy", {{{"price", 101.45}, {"quantity", 75}}}}, {"sell", {{{"price", 101.55}}}}}},
                  {"ohlc", {{"open", 99.0}, {"high", 103.0}, {"low", 98.5}, {"close", 100.0}}},
                  {"volume", 5000},
                  {"oi", 420000}});
  fake.set_quote("BSE_FNO", "873412", {{"last_price", 210.5}});
  // Bid and ask are the first buy and sell levels of the depth. The sell level has no quantity
  // here, which must not lose the quote.
  const auto q = b->get_option_quote("43885");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bid, 101.45);
  EXPECT_EQ(q->ask, 101.55);
  EXPECT_EQ(q->oi, 420000.0);
  // A second quote call within the second waits for it (the fake refuses faster calls).
  EXPECT_EQ(b->get_option_current_price("NFO:NIFTY2531822500CE"), 101.5);
  // The wait goes through the injected sleeper, which records it as 1.0 second.
  EXPECT_EQ(sleeps, (std::vector<double>{1.0}));

  // Results are keyed by the bare symbol, without the exchange prefix. The empty and the unknown
  // symbol are dropped without failing the rest.
  const ChainQuotes chain = b->get_option_chain_quotes({"NFO:43885", "873412", "", "NOPE"});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.at("43885").ltp, 101.5);
  EXPECT_EQ(chain.at("873412").ltp, 210.5);
  const auto quote_calls = fake.requests_to("POST", "/v2/marketfeed/quote");
  // Both exchanges travel in one request, grouped by segment, with the ids sent as numbers and not
  // as text.
  EXPECT_EQ(quote_calls.back().body.dump(), R"({"NSE_FNO":[43885],"BSE_FNO":[873412]})");
  EXPECT_EQ(quote_calls.back().header("client-id"), "1000000001");

  Json bars = Json::array();
  const long long start = 1742185800 - 540;  // 09:51 IST
  // Ten one-minute bars in the order time, open, high, low, close, volume, running from 09:51 to
  // 10:00, with closes from 100.5 to 109.5.
  for (int i = 0; i < 10; ++i) bars.push_back({start + 60 * i, 100 + i, 101 + i, 99 + i, 100.5 + i, 10});
  fake.set_candles("13", bars);
  const auto one = b->get_history("NIFTY", "1", 400);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 10u);
  EXPECT_EQ(one->time[0], test::ist_instant(2025, 3, 17, 9, 51));
  const auto last = fake.requests_to("POST", "/v2/charts/intraday").back().body;
  EXPECT_EQ(last["securityId"], "13");
  EXPECT_EQ(last["exchangeSegment"], "IDX_I");
  EXPECT_EQ(last["instrument"], "INDEX");
  EXPECT_EQ(last["interval"], "1");
  // The window opens at midnight four calendar days before the 17th, which carries it across the
  // weekend.
  EXPECT_EQ(last["fromDate"], "2025-03-13 00:00:00");
  // The clock was advanced above, so just the date and the hour are compared.
  EXPECT_EQ(last["toDate"].get<std::string>().substr(0, 13), "2025-03-17 10");
  // The count limits the result: ten bars are served and three come back.
  EXPECT_EQ(b->get_history("NIFTY", "1", 3)->size(), 3u);
  const auto twos = b->get_history("NIFTY", "2", 400);  // built from one-minute bars
  ASSERT_TRUE(twos);
  EXPECT_EQ(twos->size(), 5u);
  // The first pair is 09:51 and 09:52, and its close is that of the second bar, 101.5. Pairs
  // starting on even minutes would give six bars instead of five.
  EXPECT_EQ(twos->close[0], 101.5);
  EXPECT_EQ(fake.requests_to("POST", "/v2/charts/intraday").back().body["interval"], "1");

  fake.set_candles("43885", bars);
  ASSERT_TRUE(b->get_history_for_timeframe("43885", "5", 30));
  const auto tf = fake.requests_to("POST", "/v2/charts/intraday").back().body;
  EXPECT_EQ(tf["interval"], "5");
  EXPECT_EQ(tf["instrument"], "OPTIDX");
  EXPECT_EQ(tf["exchangeSegment"], "NSE_FNO");
  // Thirty days before 17 March is 15 February.
  EXPECT_EQ(tf["fromDate"], "2025-02-15 00:00:00");
  b->get_history_for_timeframe("43885", "60", 30);
  // For hourly bars the same request for 30 days goes back 60, to 16 January.
  EXPECT_EQ(fake.requests_to("POST", "/v2/charts/intraday").back().body["fromDate"], "2025-01-16 00:00:00");
  // The timestamp is midnight of 17 March in Indian time. Daily bars use another route than the
  // intraday ones.
  fake.set_daily_candles("13", Json::array({{1742149800, 1, 2, 0.5, 1.5, 100}}));
  const auto daily = b->get_history_for_timeframe("NIFTY", "D", 30);
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->size(), 1u);
  const auto d = fake.requests_to("POST", "/v2/charts/historical").back().body;
  EXPECT_EQ(d["expiryCode"], 0);
  // The end date sent is the day after the clock's date.
  EXPECT_EQ(d["toDate"], "2025-03-18");
  EXPECT_FALSE(b->get_history("UNKNOWNSYMBOL", "1", 400));
}

// A security id, an exchange-prefixed option name, a compact monthly name, index aliases and a
// share name all have to end in the same pair of security id and segment.
TEST_F(DhanBrokerTest, SymbolFormsAndTheScripMaster) {
  const auto b = make();
  struct Case {
    const char* symbol;
    const char* id;
    const char* segment;
  };
  // The two bare numbers look alike but belong to different exchanges, so the segment has to come
  // from the scrip master and not from the form of the symbol.
  for (const auto& c : std::initializer_list<Case>{{"43885", "43885", "NSE_FNO"},
                                                   {"873412", "873412", "BSE_FNO"},
                                                   {"NFO:NIFTY2531822500CE", "43885", "NSE_FNO"},
                                                   {"NIFTY25MAR22500CE", "43890", "NSE_FNO"},
                                                   {"NIFTY", "13", "IDX_I"},
                                                   {"NSE:NIFTY50-INDEX", "13", "IDX_I"},
                                                   {"MIDCPNIFTY", "442", "IDX_I"},
                                                   {"NSE:HDFCBANK", "1333", "NSE_EQ"}}) {
    const auto inst = b->resolve_instrument(c.symbol);
    ASSERT_TRUE(inst) << c.symbol;
    EXPECT_EQ(inst->security_id, c.id) << c.symbol;
    EXPECT_EQ(inst->segment, c.segment) << c.symbol;
  }
  EXPECT_EQ(fake.requests_to("GET", "/api-data/api-scrip-master.csv").size(), 1u);  // once per process

  // A price of 22490 rounds to the 22500 strike, whose id 43885 is also the one the table gives
  // for NFO:NIFTY2531822500CE.
  EXPECT_EQ(b->build_option_symbol("NIFTY", 22490.0, "CE", 0, 0), "43885");
  // 22520 rounds to 22500 too. A last argument of 1 gives two contracts, the starting strike and
  // one beyond it.
  EXPECT_EQ(b->build_option_chain("NIFTY", 22520.0, "CE", 0, 0, 1),
            (std::vector<std::string>{"43885", "43887"}));
  test::LogCapture cap;
  // The list has no 24000 strike, so the caller gets a readable name instead of an id; the log
  // line is the sign that it did not resolve.
  EXPECT_EQ(b->build_option_symbol("NIFTY", 24000.0, "CE", 0, 0), "NIFTY2531824000CE");
  EXPECT_TRUE(cap.contains("[DhanBroker._params_to_symbol] security_id not found for NIFTY2531824000CE — returning "
                           "compact core as fallback"));
}

TEST_F(DhanBrokerTest, WithoutAScripMasterOnlySecurityIdsResolve) {
  // Set before the first look-up, because that is when the list is fetched.
  fake.set_scrip_master_status(500);
  const auto b = make();
  test::LogCapture cap;
  EXPECT_FALSE(b->resolve_instrument("NFO:NIFTY2531822500CE"));
  EXPECT_TRUE(cap.contains("DhanBroker: failed to load instruments"));
  // A bare number is taken as the security id itself, so it resolves without the list.
  EXPECT_EQ(b->resolve_instrument("43885")->segment, "NSE_FNO");
  EXPECT_EQ(b->resolve_instrument("NIFTY")->security_id, "13");  // published index id
  EXPECT_EQ(b->resolve_instrument("873412")->segment, "NSE_FNO");  // a guess while the master is missing
  EXPECT_EQ(fake.requests_to("GET", "/api-data/api-scrip-master.csv").size(), 1u);  // not fetched per look-up
  fake.set_scrip_master_status(200);
  // The server would answer now, but the failed load is remembered for a minute, so the look-up
  // still finds nothing.
  EXPECT_FALSE(b->resolve_instrument("NFO:NIFTY2531822500CE"));
  clk->advance(std::chrono::seconds(61));
  EXPECT_TRUE(b->resolve_instrument("NFO:NIFTY2531822500CE"));  // tried again a minute later
  EXPECT_EQ(b->resolve_instrument("873412")->segment, "BSE_FNO");  // the guess was not kept
}

// Failures are sorted by kind: a rejected session throws, a rate limit or a network fault is
// retried after a wait, and a data error returns the fallback value after one request.
TEST_F(DhanBrokerTest, ReplyTriage) {
  const auto b = make();
  // A rejected session throws at once, without a handler report.
  fake.set_token("another-token");
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_TRUE(reporter->messages.empty());
  EXPECT_FALSE(b->is_connected());
  // get_balance and is_connected sent one request each, so neither of them retried with the
  // rejected token.
  EXPECT_EQ(fake.requests_to("GET", "/v2/fundlimit").size(), 2u);
  fake.set_token("dhan-token");

  // Rate limited once: retried after base_delay + 0.5.
  fake.enqueue_error("GET", "/v2/fundlimit", 429, "DH-904", "Too many requests", "Rate_Limit");
  EXPECT_EQ(b->get_balance(0.0), 100000.0);
  // One wait of 1.0 + 0.5 seconds, after which the second request succeeds.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5}));

  // A data error: one request, the safe value, no retry.
  sleeps.clear();
  const auto before = fake.requests_to("GET", "/v2/positions").size();
  fake.enqueue_error("GET", "/v2/positions", 400, "DH-905", "Invalid request");
  // A caller cannot tell this empty list from an account without positions; read_positions keeps
  // the two apart.
  EXPECT_TRUE(b->get_positions().empty());
  EXPECT_EQ(fake.requests_to("GET", "/v2/positions").size(), before + 1);
  EXPECT_TRUE(sleeps.empty());
  // An order refusal that says "invalid" is not a session expiry.
  fake.enqueue_error("POST", "/v2/orders", 400, "DH-905", "Invalid Price");
  // Must return nothing and not throw TokenExpiredError, although the refusal text holds the word
  // "Invalid".
  EXPECT_FALSE(b->place_order({"43885", 75, 1, 1, std::nullopt, -1.0, std::nullopt}));

  // Network failure: three attempts with the back-off, then nothing.
  set_broker_host("dhan", "rest", "http://127.0.0.1:1");
  test::LogCapture cap;
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  // The delay doubles and half a second is added: 1 + 0.5, 2 + 0.5, 4 + 0.5. The list was cleared
  // before the data error, so the order refusal added no wait either.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap.contains("[DhanBroker.get_balance] Network error, retry 1: "));
  EXPECT_TRUE(cap.contains("[DhanBroker.get_balance] Max retries reached."));
}

TEST_F(DhanBrokerTest, StoredExpiryIsReportedAndARenewedTokenIsTakenUp) {
  save_token("dhan-token", "2025-03-17T10:30:00+05:30");
  const auto b = make();
  // From 10:00 to 10:31, one minute past the stored expiry.
  clk->advance(std::chrono::minutes(31));
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  // Unlike a session the server rejects, an expiry known from the record is reported to the
  // handler, and once only.
  ASSERT_EQ(reporter->messages.size(), 1u);
  EXPECT_EQ(reporter->messages[0], "Token expired at 2025-03-17 10:30:00+05:30");
  EXPECT_FALSE(b->is_connected());
  // An expired token yields no feed handle, so callers have to check for null.
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));

  // The login popup stores a new token; the recovery call hands it to the client.
  save_token("renewed-token", "2025-03-18T10:30:00+05:30");
  fake.set_token("renewed-token");
  ASSERT_TRUE(reporter->recovery);
  // The recovery call reads the record again, so the new token must be stored before it runs. The
  // same broker object then goes on with it.
  reporter->recovery();
  EXPECT_EQ(TradeState::get_instance().token(), "renewed-token");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 18, 10, 30));
  EXPECT_EQ(b->get_balance(0.0), 100000.0);
}

// The published reply shapes (the SDK's files, whose `data` is the HTTP body)
// are answers, placeholder values and all; an order that filled nothing keeps 0.0.
TEST_F(DhanBrokerTest, PublishedBookPositionAndFundRepliesAreAnswers) {
  // The fixture files wrap the HTTP body in a data field, so that part alone is served.
  const auto body = [](const char* name) {
    std::ifstream f(std::string(test::fixtures_dir()) + "/brokers/dhan/" + name);
    std::stringstream text;
    text << f.rdbuf();
    return Json::parse(text.str())["data"];
  };
  fake.break_route("GET", "/v2/orders", test::LoopbackReply::json(200, body("get-current-orders-list.json")));
  fake.break_route("GET", "/v2/positions", test::LoopbackReply::json(200, body("get_positions.json")));
  fake.break_route("GET", "/v2/fundlimit", test::LoopbackReply::json(200, body("get_fund_limits.json")));
  const auto b = make();
  // The read_ calls report whether the broker answered, where the get_ calls return a fallback
  // value that could pass for real data.
  const auto book = b->read_orderbook();
  ASSERT_TRUE(book.answered()) << book.error;
  ASSERT_EQ(book.answer->size(), 1u);
  EXPECT_EQ(book.answer->front()["status"], "OPEN");
  // An order without fills has an average price of 0.0, which must not make the row count as
  // unreadable.
  EXPECT_EQ(book.answer->front()["average_price"], 0.0);
  const auto positions = b->read_positions();
  ASSERT_TRUE(positions.answered()) << positions.error;
  EXPECT_EQ(positions.answer->size(), 1u);
  const auto balance = b->read_balance(0.0);
  ASSERT_TRUE(balance.answered()) << balance.error;
  // A negative balance is an answer too. Code that treats values below zero as a failure would
  // lose it.
  EXPECT_LT(*balance.answer, 0.0);
}

// A 200 reply that does not name the order is no confirmation of a cancel or modify.
TEST_F(DhanBrokerTest, CancelAndModifyNeedTheOrderNamedInTheReply) {
  const auto b = make();
  const auto id = b->place_order({"43885", 75, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(id);
  // The last two carry a success status but no matching id: one names just the order status, the
  // other a different order.
  const std::vector<FakeDhanServer::Reply> unconfirmed = {
      {200, "{}"}, {200, "null"}, {200, "[]"}, {200, "\"ok\""}, {200, "<html>ok</html>", "text/html"},
      {202, R"({"orderStatus":"CANCELLED"})"}, {202, R"({"orderId":"someone-else"})"}};
  for (const auto& reply : unconfirmed) {
    // The queued reply is used up by the next call to that route, so each one is set just before
    // the call it is meant for.
    fake.enqueue_reply("DELETE", "/v2/orders/" + *id, reply);
    EXPECT_FALSE(b->cancel_order(*id)) << reply.body;
    fake.enqueue_reply("PUT", "/v2/orders/" + *id, reply);
    EXPECT_FALSE(b->modify_order({*id, 101.0, 75, std::nullopt, std::nullopt})) << reply.body;
  }
  // A status read from an order without one is unknown, never open.
  for (const char* body : {R"({"orderId":"1"})", R"({"orderStatus":""})", "{}", "[]"}) {
    fake.enqueue_reply("GET", "/v2/orders/" + *id, {200, body});
    EXPECT_FALSE(b->get_current_order_status(*id)) << body;
  }
  // With the queue empty the fake gives its ordinary reply, which names the order, so the same
  // calls now succeed.
  EXPECT_TRUE(b->modify_order({*id, 101.0, 75, std::nullopt, std::nullopt}));
  EXPECT_TRUE(b->cancel_order(*id));
}

TEST_F(DhanBrokerTest, OrderOperations) {
  const auto b = make();
  // Everything but symbol and quantity is left out, so the fields below show the defaults: an
  // intraday market buy with price 0.
  const auto id = b->place_order({"43885", 75, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(id);
  const auto sent = fake.requests_to("POST", "/v2/orders").back().body;
  EXPECT_EQ(sent["securityId"], "43885");
  EXPECT_EQ(sent["exchangeSegment"], "NSE_FNO");
  EXPECT_EQ(sent["transactionType"], "BUY");
  EXPECT_EQ(sent["orderType"], "MARKET");
  EXPECT_EQ(sent["productType"], "INTRADAY");
  EXPECT_EQ(sent["quantity"], 75);
  EXPECT_EQ(sent["price"], 0.0);
  // The order needs a tag of its own, or it could not be found in the book when the reply is lost
  // or has no id.
  EXPECT_FALSE(sent["correlationId"].get<std::string>().empty());
  EXPECT_EQ(b->get_current_order_status(*id), ORDER_STATUS_OPEN);

  // Modify without a quantity sends the placed one.
  EXPECT_TRUE(b->modify_order({*id, 101.0, std::nullopt, std::nullopt, std::nullopt}));
  // The quantity comes from what the broker object remembers of the placed order, 75.
  EXPECT_EQ(fake.requests_to("PUT", "/v2/orders/" + *id).back().body["quantity"], 75);
  EXPECT_FALSE(b->modify_order({*id, 101.0, 50, std::nullopt, std::nullopt}));  // Dhan refuses another quantity

  EXPECT_TRUE(b->cancel_order(*id));
  // A cancelled order is reported as rejected; there is no separate check for cancelled here.
  EXPECT_EQ(b->get_current_order_status(*id), ORDER_STATUS_REJECTED);
  // A second cancel is not confirmed by the server, so it reports failure although the order is
  // already gone.
  EXPECT_FALSE(b->cancel_order(*id));
  EXPECT_FALSE(b->get_current_order_status("999"));

  // From here on the fake fills new orders at 101.5; the earlier one is already cancelled.
  fake.fill_orders_at(101.5);
  EXPECT_TRUE(b->add_stoploss({"873412", 20, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 95.0}));
  const auto sl = fake.requests_to("POST", "/v2/orders").back().body;
  EXPECT_EQ(sl["orderType"], "STOP_LOSS_MARKET");
  // Without a side the stop order sells, as it protects a bought position.
  EXPECT_EQ(sl["transactionType"], "SELL");
  EXPECT_EQ(sl["triggerPrice"], 95.0);
  EXPECT_EQ(sl["exchangeSegment"], "BSE_FNO");
  EXPECT_TRUE(b->exit_position("43885", 75, std::nullopt));
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").back().body["transactionType"], "SELL");
  // The last argument is the side held: -1 is a short position and is bought back, while leaving
  // it out means a long position that is sold.
  EXPECT_TRUE(b->exit_position("43885", 75, -1));
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").back().body["transactionType"], "BUY");
  EXPECT_FALSE(b->exit_position("43885", 0, std::nullopt));
  EXPECT_TRUE(b->sell_at_current("43885", 75));

  const auto filled = b->place_order({"43885", 75, 1, 1, std::string("MARGIN"), 101.5, std::nullopt});
  ASSERT_TRUE(filled);
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").back().body["orderType"], "LIMIT");
  EXPECT_EQ(b->get_current_order_status(*filled), ORDER_STATUS_FILLED);
  EXPECT_EQ(b->get_fill_price(*filled), 101.5);
  const auto book = b->get_orderbook();
  // By now the book holds several orders, so the row is searched by id instead of by position.
  const auto row = std::find_if(book.begin(), book.end(), [&](const Json& r) { return r["orderId"] == *filled; });
  ASSERT_NE(row, book.end());
  // The common field names are added beside Dhan's own, so TRADED appears as COMPLETE under status
  // and stays unchanged under orderStatus.
  EXPECT_EQ((*row)["order_id"], *filled);
  EXPECT_EQ((*row)["tradingsymbol"], "43885");
  EXPECT_EQ((*row)["transaction_type"], "BUY");
  EXPECT_EQ((*row)["status"], "COMPLETE");
  EXPECT_EQ((*row)["quantity"], 75.0);
  EXPECT_EQ((*row)["average_price"], 101.5);
  EXPECT_EQ((*row)["orderStatus"], "TRADED");  // Dhan's own fields stay

  // An empty symbol, a zero quantity and a symbol that does not resolve are refused with an empty
  // result, not an exception.
  EXPECT_FALSE(b->place_order({"", 75, 1, 2, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(b->place_order({"43885", 0, 1, 2, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(b->place_order({"NOPE", 75, 1, 2, std::nullopt, std::nullopt, std::nullopt}));
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(DhanBrokerTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  const OrderRequest order{"43885", 75, 1, 2, std::nullopt, std::nullopt, std::nullopt};
  // The next order is accepted and booked, but its reply leaves out the id.
  fake.name_no_order_ids(1);
  const auto id = b->place_order(order);
  ASSERT_TRUE(id);
  // One POST shows that the id came from reading the book and not from sending the order again.
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["orderId"], *id);
}

// After a lost reply the order may be live, and a second send could double the position. The
// request counts therefore grow by exactly one for each place_order call.
TEST_F(DhanBrokerTest, LostOrderReplyIsLookedUpNeverResent) {
  const auto b = make();
  const OrderRequest order{"43885", 75, 1, 2, std::nullopt, std::nullopt, std::nullopt};
  const FakeDhanServer::Reply gateway{502, "<html>502 Bad Gateway</html>", "text/html"};

  // Found: the order reached Dhan; its id comes from the book, nothing is resent.
  fake.lose_order_replies(1);
  const auto found = b->place_order(order);
  ASSERT_TRUE(found);
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").size(), 1u);
  EXPECT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["orderId"], *found);

  // Absent: the book does not show it (yet); it may show late, so its
  // outcome is unknown and it is not sent again.
  fake.enqueue_reply("POST", "/v2/orders", gateway);
  EXPECT_FALSE(b->place_order(order));
  // No refusal text is left behind, because a caller must not read an unknown outcome as a
  // rejection by the broker.
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").size(), 2u);
  EXPECT_EQ(fake.order_book().size(), 1u);

  // Unknown: the book cannot be read, so nothing is resent.
  fake.enqueue_reply("POST", "/v2/orders", gateway);
  // Both the order and the look-up after it get the gateway error, so there is no evidence either
  // way.
  fake.enqueue_reply("GET", "/v2/orders", gateway);
  test::LogCapture cap;
  EXPECT_FALSE(b->place_order(order));
  EXPECT_EQ(fake.requests_to("POST", "/v2/orders").size(), 3u);
  EXPECT_TRUE(cap.contains("[DhanBroker.place_order] Order state unknown after: "));
}

using test::eventually;  // the feed fake records a subscription just after the frame arrives
using test::FeedRecorder;

TEST_F(DhanBrokerTest, FeedOneSocketPerHandleTicksUnderTheSubscribedSymbol) {
  test::FakeDhanFeed feed;
  set_broker_host("dhan", "feed", feed.ws.url(""));
  const auto b = make();
  FeedRecorder rec;
  const auto h = b->create_websocket(rec.on_tick(), rec.on_connect(), rec.on_close(), rec.on_error());
  ASSERT_TRUE(h);
  b->ws_connect(h);
  EXPECT_EQ(feed.ws.connection_count(), 0u);  // the socket opens at the first subscription

  // An index and an option need different feed modes, so this one call sends two request frames.
  b->ws_subscribe(h, {"43885", "NIFTY"});
  ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
  ASSERT_TRUE(feed.ws.wait_for_received(2));
  const std::string target = feed.ws.handshakes().at(0).target;
  for (const char* part : {"version=2", "token=dhan-token", "clientId=1000000001", "authType=2"})
    EXPECT_NE(target.find(part), std::string::npos) << part;
  EXPECT_TRUE(eventually([&] { return feed.has_subscription("NSE_FNO", "43885"); }));
  EXPECT_TRUE(eventually([&] { return feed.has_subscription("IDX_I", "13"); }));

  // The feed user re-subscribes from its connect handler: same socket, only new instruments.
  b->ws_subscribe(h, {"43885", "NIFTY", "NFO:NIFTY2531822500PE"});
  ASSERT_TRUE(feed.ws.wait_for_received(3));
  EXPECT_EQ(feed.ws.connection_count(), 1u);
  EXPECT_TRUE(eventually([&] { return feed.has_subscription("NSE_FNO", "43886"); }));
  const auto requests = feed.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["RequestCode"], 15);  // index: ticker
  EXPECT_EQ(requests[1]["RequestCode"], 21);  // option: full
  EXPECT_EQ(requests[2]["InstrumentCount"], 1);

  test::FakeDhanFeed::Market m;
  m.ltp = 101.5f;
  m.bid = 101.45f;
  m.ask = 101.55f;
  // One binary frame carries two packets. The leading 2 and 0 are the segment codes of the option
  // and the index, and each packet must become its own tick.
  feed.ws.push_binary(test::FakeDhanFeed::full(2, 43886, m) + test::FakeDhanFeed::ticker(0, 13, 22450.5f, 1742185800));
  ASSERT_TRUE(rec.wait([&] { return rec.ticks.size() == 2; }));
  const auto option = b->normalize_tick(rec.ticks[0]);
  ASSERT_TRUE(option);
  // Ticks carry the name used when subscribing, not the security id 43886 that the packet holds.
  EXPECT_EQ(option->symbol, "NFO:NIFTY2531822500PE");
  // The packet holds a 32-bit float, and 101.55f widened to double is not 101.55. The equality
  // holds only if the price is rounded on the way.
  EXPECT_EQ(option->ask, 101.55);
  EXPECT_EQ(option->close, 100.0);  // the subscription's previous-close packet, not the session's 0
  EXPECT_EQ(b->normalize_tick(rec.ticks[1])->symbol, "NIFTY");
  EXPECT_EQ(b->normalize_tick(rec.ticks[1])->ltp, 22450.5);
  EXPECT_EQ(b->normalize_tick(rec.ticks[1])->close, 100.0);
  // After the close the full packet carries the day's close.
  m.close = 104.25f;
  feed.ws.push_binary(test::FakeDhanFeed::full(2, 43886, m));
  ASSERT_TRUE(rec.wait([&] { return rec.ticks.size() == 3; }));
  // A non-zero close in the full packet takes the place of the remembered 100.0.
  EXPECT_EQ(b->normalize_tick(rec.ticks[2])->close, 104.25);

  b->ws_disconnect(h);
  EXPECT_TRUE(feed.ws.wait_for_client_close());
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(feed.ws.client_close_code(), 1000);
  // The same message gave a tick before. Once its handle is disconnected it no longer does, so
  // late messages are dropped.
  EXPECT_FALSE(b->normalize_tick(rec.ticks[0]));
  // The second disconnect and the cleanup must not report another close; the list below holds a
  // single entry.
  b->ws_disconnect(h);
  b->cleanup();
  // The recorder is filled from the feed's callbacks, so its lists are read under its mutex.
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.closes, (std::vector<std::string>{"disconnected by user"}));
  EXPECT_EQ(rec.ticks.size(), 3u);
  EXPECT_EQ(rec.connects, 1);
}

TEST_F(DhanBrokerTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  test::FakeDhanFeed feed;
  set_broker_host("dhan", "feed", feed.ws.url(""));
  const auto b = make();
  test::FakeDhanFeed::Market m;
  m.ltp = 101.5f;
  m.ltt = 1742185800;
  m.volume = 5000;
  m.open = 99.0f;
  m.high = 103.25f;
  m.low = 98.5f;
  m.bid = 101.45f;
  m.ask = 101.55f;
  // The previous closes and OI come first (the fake answers only the first
  // subscription of an instrument with its previous close); the quote takes both.
  const std::string frame = test::FakeDhanFeed::prev_close(2, 43886, 100.0f, 0) +
                            test::FakeDhanFeed::prev_close(0, 13, 22400.0f, 0) +
                            test::FakeDhanFeed::oi(2, 43886, 6100) + test::FakeDhanFeed::quote(2, 43886, m) +
                            test::FakeDhanFeed::full(2, 43886, m) +
                            test::FakeDhanFeed::ticker(0, 13, 22450.5f, 1742185800);
  std::vector<NormalizedTick> by_map, typed;
  // Both sessions use the same broker and the same frame, one after the other, so a difference can
  // come only from the delivery path.
  for (const bool typed_session : {false, true}) {
    FeedRecorder rec;
    const auto h = typed_session ? rec.open_typed(*b) : rec.open(*b);
    ASSERT_TRUE(h);
    b->ws_subscribe(h, {"NFO:NIFTY2531822500PE", "NIFTY"});
    ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
    // The count runs across both connections: two request frames in the first session and two more
    // in the second make 4.
    ASSERT_TRUE(feed.ws.wait_for_received(typed_session ? 4 : 2));
    feed.ws.push_binary(frame);
    // Six packets give three ticks, from the quote, the full packet and the index ticker. The two
    // previous closes and the open interest only update remembered values.
    ASSERT_TRUE(rec.wait([&] { return rec.ticks.size() + rec.typed.size() == 3; }));
    if (typed_session) {
      std::lock_guard lock(rec.mutex);
      // A typed session must not deliver the raw message as well, or each price would be handled
      // twice.
      EXPECT_TRUE(rec.ticks.empty());
      typed = rec.typed;
    } else {
      // Has to happen before the disconnect below, after which the raw messages no longer
      // normalise.
      by_map = rec.normalised(*b);
    }
    b->ws_disconnect(h);
  }
  ASSERT_EQ(by_map.size(), 3u);
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[0].symbol, "NFO:NIFTY2531822500PE");
  // The open interest of 6100 arrived in its own packet; the quote tick picks it up from the
  // remembered value.
  EXPECT_EQ(typed[0].oi, 6100.0);
  EXPECT_EQ(typed[0].close, 100.0);
  EXPECT_EQ(typed[2].symbol, "NIFTY");
  EXPECT_EQ(typed[2].close, 22400.0);
}

TEST_F(DhanBrokerTest, ServerDisconnectPacketClosesTheFeedOnce) {
  test::FakeDhanFeed feed;
  set_broker_host("dhan", "feed", feed.ws.url(""));
  const auto b = make();
  FeedRecorder rec;
  const auto h = b->create_websocket(rec.on_tick(), rec.on_connect(), rec.on_close(), rec.on_error());
  b->ws_subscribe(h, {"43885"});
  ASSERT_TRUE(feed.ws.wait_for_received(1));
  // The packet's code 807 is turned into the text that the close callback receives.
  feed.ws.push_binary(test::FakeDhanFeed::disconnect(807));
  ASSERT_TRUE(rec.wait([&] { return !rec.closes.empty(); }));
  // The socket now drops as well and the user disconnects after that, but the first reason is the
  // one that stays.
  feed.ws.close_client();
  b->ws_disconnect(h);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.closes, (std::vector<std::string>{"Access token is expired"}));
  EXPECT_TRUE(rec.ticks.empty());
  // The server's disconnect is reported as an error in addition to the close.
  ASSERT_FALSE(rec.errors.empty());
}

TEST_F(DhanBrokerTest, SubscribeWithoutInstrumentsOpensNothing) {
  test::FakeDhanFeed feed;
  set_broker_host("dhan", "feed", feed.ws.url(""));
  const auto b = make();
  FeedRecorder rec;
  const auto h = b->create_websocket(rec.on_tick(), rec.on_connect(), rec.on_close(), rec.on_error());
  test::LogCapture cap;
  // The symbol does not resolve, so the list of instruments is empty and no socket is opened for
  // it.
  b->ws_subscribe(h, {"NOPE"});
  EXPECT_TRUE(cap.contains("DhanBroker.ws_subscribe: no valid instruments"));
  EXPECT_EQ(feed.ws.connection_count(), 0u);
  // A null handle is ignored.
  b->ws_subscribe(nullptr, {"43885"});
  b->ws_disconnect(h);
  // The close callback still runs once for a handle that never opened a socket, so users can rely
  // on it for their own clean-up.
  EXPECT_EQ(rec.closes.size(), 1u);
}

// Look-ups, repeated subscriptions and ticks run at once. No tick may be lost, no instrument
// subscribed twice, and nothing delivered after the disconnect.
TEST_F(DhanBrokerTest, StressLookupsAndSubscribesWhileTicksFlow) {
  test::FakeDhanFeed feed;
  set_broker_host("dhan", "feed", feed.ws.url(""));
  const auto b = make();
  // Atomic because the callback counts on the feed's side while the test thread reads the value.
  std::atomic<int> ticks{0};
  const auto h = b->create_websocket(
      [&](const RawFeedMessage& m) {
        if (b->normalize_tick(m)) ++ticks;
      },
      {}, {}, {});
  b->ws_subscribe(h, {"43885"});
  ASSERT_TRUE(feed.ws.wait_for_received(1));
  DhanBroker::reset_scrip_master(test::reset_key());  // the threads race the next load
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads start on different symbols, and either one may trigger the load of
        // the list. Each look-up has to wait for a complete list and not see a partial one.
        EXPECT_TRUE(b->resolve_instrument((i + t) % 2 ? "NSE:HDFCBANK" : "873412"));
        // All four threads ask for the same instruments 40 times, but only the first request may
        // send them.
        b->ws_subscribe(h, {"43886", "NIFTY", "43887"});
      }
    });
  for (int i = 0; i < 200; ++i) feed.ws.push_binary(test::FakeDhanFeed::ticker(2, 43885, 100.0f + i, 0));
  // Joined before the disconnect, because the threads still use the handle.
  for (auto& th : threads) th.join();
  eventually([&] { return ticks.load() >= 200 && feed.requests().size() >= 3; });
  b->ws_disconnect(h);
  const int delivered = ticks.load();
  EXPECT_EQ(delivered, 200);
  // One frame for the first option, then one for the index and one for the two new options
  // together.
  EXPECT_EQ(feed.requests().size(), 3u);  // one per mode and batch, never repeated
  feed.ws.push_binary(test::FakeDhanFeed::ticker(2, 43885, 99.0f, 0));
  // A tick that should not arrive gives nothing to wait for, so a wrong delivery gets 50
  // milliseconds to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks.load(), delivered);
}

}  // namespace
}  // namespace kestrelvane
