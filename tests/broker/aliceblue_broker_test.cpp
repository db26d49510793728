// AliceBlueBroker against the loopback Alice Blue fakes (V2 REST, contract
// master, NorenWS feed): session restore, every REST operation, the reply
// triage, orders cancelled by id alone, the lost-order rule, the adapter's own
// login and recovery, and the feed with partial updates and a single close.
#include "broker/AliceBlueBroker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "Utils/digest.h"
#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"
#include "support/adapter_test_fixture.h"
#include "support/fake_clock.h"
#include "support/fakes/aliceblue/fake_aliceblue_feed.h"
#include "support/fakes/aliceblue/fake_aliceblue_server.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

using test::FakeAliceBlueServer;

constexpr const char* NIFTY_CE = "NIFTY2532022500CE";  // token 43214, trading symbol NIFTY20MAR25C22500

// Everything but the symbol stays at its default, which goes out as a market BUY of 75 under MIS.
OrderRequest buy_ce() {
  OrderRequest r;
  r.symbol = NIFTY_CE;
  return r;
}

// Sends the adapter's REST, contract and feed traffic to two loopback fakes and stores a session
// for it to restore. Tests build the adapter with `make()` after `SetUp`, so one that needs
// another session or host sets it before that call.
class AliceBlueBrokerTest : public test::AdapterTest<AliceBlueBroker> {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    fake.add_standard_contracts();
    set_broker_host("aliceblue", "rest", fake.rest_base());
    set_broker_host("aliceblue", "contract_master", fake.contract_master_base());
    set_broker_host("aliceblue", "feed", feed.url());
    setting->set_client_id("APP1");
    setting->set_secret_key("api-key-1");
    setting->set_redirect_uri("ab1234|secret-pw|1990");
    ASSERT_TRUE(setting->save());
    // This is the session the adapter restores. Its expiry is counted as 24 hours from the issue
    // time in the third argument, so 09:00 on 18 March, and not taken from the stored 19:00.
    ASSERT_TRUE(tokens().save_token("S1", "", std::string("2025-03-17T09:00:00+05:30"),
                                    std::string("2025-03-17T19:00:00+05:30")));
  }
  void TearDown() override {
    // The broker goes first, before the base fixture takes down what it was built on.
    broker.reset();
    AdapterTest::TearDown();
  }
  // With no request on the path this gives a null value, so a comparison fails plainly instead of
  // reading the end of an empty list.
  Json last_body(const std::string& path) {
    const auto r = fake.requests_to(path);
    return r.empty() ? Json() : r.back().body;
  }
  std::size_t count(const std::string& path) { return fake.requests_to(path).size(); }

  // The fakes know the user in capitals while the setting holds `ab1234`: the adapter must send
  // the id in upper case, though `username()` returns it as typed.
  FakeAliceBlueServer fake{"AB1234", "api-key-1", "S1"};
  test::FakeAliceBlueFeed feed{"AB1234", "S1"};
};

// The stored expiry of 10:00 on the 18th is set to disagree with the issue time on purpose of the
// check: the result must be 09:00 on the 19th, 24 hours after issue, with the quarter second kept.
TEST_F(AliceBlueBrokerTest, RestoresTheStoredSessionWithExpiryFromItsIssueTime) {
  ASSERT_TRUE(tokens().save_token("S1", "", std::string("2025-03-18T09:00:00.250000+05:30"),
                                  std::string("2025-03-18T10:00:00+05:30")));
  test::LogCapture cap;
  const auto b = make();
  EXPECT_EQ(TradeState::get_instance().token(), "S1");
  EXPECT_EQ(b->token_issued_at(), test::ist_instant(2025, 3, 18, 9, 0) + std::chrono::milliseconds(250));
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 19, 9, 0) + std::chrono::milliseconds(250));
  EXPECT_TRUE(cap.contains("AliceBlueBroker: session restored from DB"));
  EXPECT_EQ(b->broker_type(), "aliceblue");
  EXPECT_EQ(b->max_requests_per_second(), 3);
  EXPECT_EQ(b->username(), "ab1234");

  // Without an offset the issue time is Indian time; unreadable gives no expiry.
  EXPECT_EQ(AliceBlueBroker::parse_issued_at("2025-03-18 09:00:00")->instant(), test::ist_instant(2025, 3, 18, 9, 0));
  EXPECT_EQ(AliceBlueBroker::parse_issued_at("2025-03-18T09:00:00")->instant(), test::ist_instant(2025, 3, 18, 9, 0));
  EXPECT_FALSE(AliceBlueBroker::parse_issued_at("18/03/2025"));
  EXPECT_FALSE(AliceBlueBroker::parse_issued_at(Json()));
}

// A missing setting and an incomplete one give different messages. Password and birth year are not
// demanded at construction, so an adapter can exist with the user id alone.
TEST_F(AliceBlueBrokerTest, ConstructionNeedsTheCredentials) {
  try {
    AliceBlueBroker(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for AliceBlueBroker.");
  }
  setting->set_redirect_uri("");
  try {
    AliceBlueBroker(nullptr, setting);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "AliceBlue requires app_id (client_id), api_secret (secret_key), and username|password|YOB in "
                 "redirect_uri.");
  }
  // The user id alone is enough to build it.
  setting->set_redirect_uri("ab1234");
  EXPECT_NO_THROW(AliceBlueBroker(nullptr, setting));
}

TEST_F(AliceBlueBrokerTest, WithoutASessionEveryOperationGivesItsSafeValue) {
  // Overwrites the fixture's session with an empty one before the adapter is built.
  ASSERT_TRUE(tokens().save_token("", "", std::nullopt, std::nullopt));
  test::LogCapture cap;
  const auto b = make();
  EXPECT_TRUE(cap.contains("login is needed"));
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_FALSE(b->get_profile());
  EXPECT_FALSE(b->place_order(buy_ce()));
  EXPECT_FALSE(b->cancel_order("1"));
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
  EXPECT_TRUE(cap.contains("AliceBlueBroker.create_websocket: alice not initialized — login first"));
  // The missing session is noticed before anything is sent, so not even a refused request reaches
  // the server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AliceBlueBrokerTest, AccountAndQuotes) {
  const auto b = make();
  fake.set_net_funds(60000.0);
  // The argument is held back from the net funds: 60000 less 10000 leaves 50000.
  EXPECT_EQ(b->get_balance(10000.0), 50000.0);
  const auto req = fake.requests_to("limits/getRmsLimits").back();
  EXPECT_EQ(req.authorization, "Bearer AB1234 S1");
  EXPECT_EQ(req.version, "2.0");
  // The same figure is also read from a list and from text.
  fake.set_funds_reply(Json::parse(R"([{"Net":"70000"}])"));
  EXPECT_EQ(b->get_balance(0.0), 70000.0);
  fake.set_funds_reply(Json("unexpected"));
  // An unreadable or empty reply gives 0.0, and not the -10000 that plain subtraction from nothing
  // would give.
  EXPECT_EQ(b->get_balance(10000.0), 0.0);
  fake.set_funds_reply(Json::array());
  EXPECT_EQ(b->get_balance(10000.0), 0.0);

  ASSERT_TRUE(b->get_profile());
  EXPECT_EQ((*b->get_profile())["accountId"], "AB1234");
  EXPECT_TRUE(b->is_connected());
  EXPECT_TRUE(b->get_positions().empty());
  EXPECT_EQ(last_body("positionAndHoldings/positionBook"), Json({{"ret", "DAY"}}));

  // Both history calls give nothing without sending a request, so callers have to take their bars
  // from elsewhere.
  const std::size_t before = fake.requests().size();
  EXPECT_FALSE(b->get_history("NIFTY", "1", 400));
  EXPECT_FALSE(b->get_history_for_timeframe("NIFTY", "5", 30));
  EXPECT_EQ(fake.requests().size(), before);

  // Prices arrive as text under the broker's own field names. The reply has no open interest,
  // which is expected as 0.0 further down.
  fake.set_quote("43214", Json::parse(R"({"LTP":"101.50","BRate":"101.45","SRate":"101.55","High":"110.00",
      "Low":"90.00","openPrice":"95.00","PrvClose":"99.00","TradeVolume":"123400","stat":"Ok"})"));
  const auto q = b->get_option_quote(NIFTY_CE);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ltp, 101.5);
  EXPECT_EQ(q->bid, 101.45);
  EXPECT_EQ(q->ask, 101.55);
  EXPECT_EQ(q->close, 99.0);
  EXPECT_EQ(q->volume, 123400.0);
  EXPECT_EQ(q->oi, 0.0);
  EXPECT_EQ(last_body("ScripDetails/getScripQuoteDetails"), Json({{"exch", "NFO"}, {"symbol", "43214"}}));
  EXPECT_EQ(b->get_option_current_price("NFO:" + std::string(NIFTY_CE)), 101.5);

  // The index is quoted under its own token on NSE, while the option above went to NFO.
  fake.set_quote("26000", Json::parse(R"({"LTP":"22510.35","stat":"Ok"})"));
  EXPECT_EQ(b->get_option_current_price("NIFTY"), 22510.35);
  EXPECT_EQ(last_body("ScripDetails/getScripQuoteDetails"), Json({{"exch", "NSE"}, {"symbol", "26000"}}));

  // Results are keyed by the symbol without its exchange prefix. The empty and the unknown symbol
  // are left out and do not fail the whole chain.
  const ChainQuotes chain = b->get_option_chain_quotes({"NFO:" + std::string(NIFTY_CE), "", "NIFTY2532099900CE"});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.at(NIFTY_CE).ltp, 101.5);
}

// Each row pairs a request with the fields it must produce at the broker. The trigger is a JSON
// value because an order without one must send null, which is different from 0.0.
TEST_F(AliceBlueBrokerTest, OrderRequestFields) {
  const auto b = make();
  struct Case {
    OrderRequest request;
    const char* exch;
    const char* transtype;
    const char* prctyp;
    const char* product;
    int qty;
    double price;
    Json trigger;
  };
  auto req = [](std::string symbol) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({req(NIFTY_CE), "NFO", "BUY", "MKT", "MIS", 75, 0.0, nullptr});
  {
    OrderRequest r = req(NIFTY_CE);
    // Type 1 is a limit order, and side -1 turns it into a SELL.
    r.order_type = 1, r.limitPrice = 101.5, r.qty = 150, r.side = -1;
    cases.push_back({r, "NFO", "SELL", "L", "MIS", 150, 101.5, nullptr});
  }
  {
    OrderRequest r = req(NIFTY_CE);
    // Type 3 becomes SL-M: the stop price travels as the trigger, and the price stays 0. Product
    // names are accepted in lower case.
    r.order_type = 3, r.stopPrice = 95.0, r.product_type = "nrml";
    cases.push_back({r, "NFO", "BUY", "SL-M", "NRML", 75, 0.0, 95.0});
  }
  {
    OrderRequest r = req(NIFTY_CE);  // a limit price without an order type: a market order carrying it
    // A stop price of 0.0 counts as none and is sent as null. `cnc` goes out as NRML for this
    // option.
    r.limitPrice = 99.0, r.stopPrice = 0.0, r.product_type = "cnc";
    cases.push_back({r, "NFO", "BUY", "MKT", "NRML", 75, 99.0, nullptr});
  }
  {
    OrderRequest r = req("BSE:SENSEX2531874000CE");
    // Type 7 is not a known one and falls back to a market order. The BSE prefix on an option
    // symbol leads to BFO, the derivatives segment.
    r.order_type = 7, r.product_type = "intraday", r.qty = 20;
    cases.push_back({r, "BFO", "BUY", "MKT", "MIS", 20, 0.0, nullptr});
  }
  for (const auto& c : cases) {
    const auto id = b->place_order(c.request);
    ASSERT_TRUE(id) << c.request.symbol;
    const Json body = last_body("placeOrder/executePlaceOrder");
    // The broker takes a list of orders, even for a single one.
    ASSERT_TRUE(body.is_array());
    const Json& o = body[0];
    EXPECT_EQ(o["exch"], c.exch);
    EXPECT_EQ(o["transtype"], c.transtype);
    EXPECT_EQ(o["prctyp"], c.prctyp);
    EXPECT_EQ(o["pCode"], c.product);
    EXPECT_EQ(o["qty"], c.qty);
    EXPECT_EQ(o["price"], c.price);
    EXPECT_EQ(o["trigPrice"], c.trigger);
    EXPECT_EQ(o["complexty"], "regular");
    // The tag matters beyond this test: it is what an order is found by when its reply is lost or
    // names no id.
    EXPECT_TRUE(o["orderTag"].is_string());
  }

  const std::size_t sent = count("placeOrder/executePlaceOrder");
  test::LogCapture cap;
  EXPECT_FALSE(b->place_order(req("NIFTY2532099900CE")));
  EXPECT_TRUE(cap.contains("AliceBlue: instrument not found for NIFTY2532099900CE"));
  // An unknown instrument, a zero quantity and an empty symbol are all turned down locally, which
  // the unchanged request count proves.
  OrderRequest zero = req(NIFTY_CE);
  zero.qty = 0;
  EXPECT_FALSE(b->place_order(zero));
  EXPECT_FALSE(b->place_order(req("")));
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), sent);

  // The three order shortcuts.
  EXPECT_TRUE(b->exit_position(NIFTY_CE, 75, 1));
  // Closing a position held on side 1 means the opposite order, so it sells.
  EXPECT_EQ(last_body("placeOrder/executePlaceOrder")[0]["transtype"], "SELL");
  EXPECT_EQ(last_body("placeOrder/executePlaceOrder")[0]["prctyp"], "MKT");
  EXPECT_FALSE(b->exit_position(NIFTY_CE, 0, 1));
  EXPECT_TRUE(b->sell_at_current(NIFTY_CE, 75));
  EXPECT_EQ(last_body("placeOrder/executePlaceOrder")[0]["transtype"], "SELL");
  // No side is set on the request, yet a SELL with the stop price as trigger goes out: a stop-loss
  // here protects a bought option.
  OrderRequest sl = req(NIFTY_CE);
  sl.stopPrice = 80.0;
  EXPECT_TRUE(b->add_stoploss(sl));
  EXPECT_EQ(last_body("placeOrder/executePlaceOrder")[0]["prctyp"], "SL-M");
  EXPECT_EQ(last_body("placeOrder/executePlaceOrder")[0]["transtype"], "SELL");
  EXPECT_EQ(last_body("placeOrder/executePlaceOrder")[0]["trigPrice"], 80.0);
}

// The caller gives only an order id, while the broker's modify also wants symbol, side and
// quantity. The adapter fills these in from what it knows of its own orders, or from the order
// book for others.
TEST_F(AliceBlueBrokerTest, OrdersAreCancelledAndModifiedByIdAlone) {
  const auto b = make();
  OrderRequest r;
  r.symbol = NIFTY_CE;
  r.order_type = 1;
  r.limitPrice = 100.0;
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(b->get_current_order_status(*id), 1);

  ModifyOrderRequest m;
  m.order_id = *id;
  m.limit_price = 101.0;
  m.qty = 75;
  EXPECT_TRUE(b->modify_order(m));
  EXPECT_EQ(last_body("placeOrder/modifyOrder")["trading_symbol"], "NIFTY20MAR25C22500");
  EXPECT_EQ(last_body("placeOrder/modifyOrder")["prctyp"], "L");
  m.qty.reset();  // the order's own quantity and side
  m.limit_price = 102.0;
  EXPECT_TRUE(b->modify_order(m));
  EXPECT_EQ(last_body("placeOrder/modifyOrder")["qty"], 75);
  EXPECT_EQ(last_body("placeOrder/modifyOrder")["transtype"], "BUY");
  // A limit price of zero is refused, so the order keeps its 102.0.
  m.limit_price = 0.0;
  EXPECT_FALSE(b->modify_order(m));

  EXPECT_TRUE(b->cancel_order(*id));
  EXPECT_EQ(last_body("placeOrder/cancelOrder"), Json({{"nestOrderNumber", *id}}));
  // A cancelled order reads as -1, the same code a rejected one gets.
  EXPECT_EQ(b->get_current_order_status(*id), -1);
  EXPECT_FALSE(b->cancel_order(*id));  // the broker refuses a second cancel

  // An order this adapter did not place is found in the book.
  fake.add_order_row(Json{{"Nstordno", "777"}, {"Status", "trigger pending"}, {"Trsym", "NIFTY20MAR25C22500"},
                          {"Exchange", "NFO"}, {"token", "43214"}, {"Trantype", "S"}, {"Qty", 75}});
  // A second adapter has no memory of placing anything, so it can learn about order 777 only from
  // the book.
  const auto fresh = std::make_shared<AliceBlueBroker>(&TradeState::get_instance(), setting);
  EXPECT_TRUE(fresh->remove_stoploss("777"));
  EXPECT_EQ(fresh->get_current_order_status("777"), -1);

  // An id that is in no book is not sent.
  const std::size_t cancels = count("placeOrder/cancelOrder");
  test::LogCapture cap;
  EXPECT_FALSE(fresh->cancel_order("424242"));
  EXPECT_TRUE(cap.contains("[AliceBlueBroker.cancel_order] Cannot resolve instrument for order '424242'"));
  EXPECT_EQ(count("placeOrder/cancelOrder"), cancels);
}

// Only the broker's "Ok" for this order is a success: a reply naming another
// order, a list or a bare acceptance of a modify is none.
TEST_F(AliceBlueBrokerTest, CancelAndModifySucceedOnlyForTheOrderAsked) {
  const auto b = make();
  fake.fill_orders_at(std::nullopt);
  const auto id = b->place_order(buy_ce());
  ASSERT_TRUE(id);
  ModifyOrderRequest m;
  m.order_id = *id;
  m.limit_price = 101.0;
  m.qty = 75;
  // `rest_base()` begins with `base_url()`, so cutting that many characters leaves the bare route
  // path that `break_route` takes.
  const std::string cancel = fake.rest_base().substr(fake.base_url().size()) + "placeOrder/cancelOrder";
  const std::string modify = fake.rest_base().substr(fake.base_url().size()) + "placeOrder/modifyOrder";
  // The two operations differ in one row: a plain "Ok" without an order number is enough for a
  // cancel but not for a modify, which must see its own order named. A wrong number fails both.
  const struct {
    Json reply;
    bool cancelled, modified;
  } cases[] = {
      {Json{{"stat", "Ok"}, {"Result", " Nest Order Number : 999"}}, false, false},
      {Json{{"stat", "Ok"}, {"nestOrderNumber", "999"}}, false, false},
      {Json::array({Json{{"stat", "Ok"}}}), false, false},
      {Json{{"status", "success"}}, false, false},
      {Json{{"stat", "Not_Ok"}, {"emsg", "Order is not open"}}, false, false},
      {Json{{"stat", "Ok"}}, true, false},
      {Json{{"stat", "Ok"}, {"Result", " Nest Order Number : " + *id}}, true, true},
  };
  // Both routes give the same canned reply, so one row checks both operations.
  for (const auto& c : cases) {
    fake.break_route("POST", cancel, test::LoopbackReply::json(200, c.reply));
    fake.break_route("POST", modify, test::LoopbackReply::json(200, c.reply));
    EXPECT_EQ(b->cancel_order(*id), c.cancelled) << c.reply.dump();
    EXPECT_EQ(b->modify_order(m), c.modified) << c.reply.dump();
  }
}

TEST_F(AliceBlueBrokerTest, StatusAndFillPriceFromTheOrderBook) {
  const auto b = make();
  // An empty book is reported by the broker as an error text; it has to read as no status and not
  // as a failure.
  EXPECT_FALSE(b->get_current_order_status("1"));  // the broker's "No Data" for an empty book
  EXPECT_TRUE(b->get_orderbook().empty());
  fake.add_order_row(Json{{"Nstordno", "1"}, {"Status", "COMPLETE"}, {"Avgprc", "101.25"}});
  // The id is a number in this row and text in the others, and both must match the text asked for.
  // An average of 0.00 means nothing was filled, so no fill price is given.
  fake.add_order_row(Json{{"Nstordno", 2}, {"Status", "rejected"}, {"Avgprc", "0.00"}});
  fake.add_order_row(Json{{"Nstordno", "3"}, {"Status", "open pending"}});
  EXPECT_EQ(b->get_current_order_status("1"), 2);
  EXPECT_EQ(b->get_current_order_status("2"), -1);
  EXPECT_EQ(b->get_current_order_status("3"), 1);
  EXPECT_FALSE(b->get_current_order_status("4"));
  EXPECT_EQ(b->get_fill_price("1"), 101.25);
  EXPECT_FALSE(b->get_fill_price("2"));
  EXPECT_FALSE(b->get_fill_price("4"));
}

// Three kinds of failure need three reactions: a refused order ends quietly, a refused session
// throws at once, and a network error is tried again.
TEST_F(AliceBlueBrokerTest, ReplyTriage) {
  const auto b = make();
  // An ordinary refusal is not an expired login.
  fake.reject_orders("RMS:Margin Exceeds, Required:1500.00, Available:0.00");
  test::LogCapture cap;
  EXPECT_NO_THROW(EXPECT_FALSE(b->place_order(buy_ce())));
  EXPECT_TRUE(cap.contains("AliceBlue: order refused for " + std::string(NIFTY_CE)));
  // One request only: a refusal by the broker is final and is not sent again.
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), 1u);
  fake.reject_orders(std::nullopt);

  // The broker's session refusal, in a reply or as HTTP 401: TokenExpiredError, not reported.
  fake.expire_session();
  const std::size_t funds_requests = count("limits/getRmsLimits");
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_EQ(count("limits/getRmsLimits"), funds_requests + 1);  // not retried
  EXPECT_THROW(b->place_order(buy_ce()), TokenExpiredError);
  fake.expire_session(FakeAliceBlueServer::Refusal::Http401);
  EXPECT_THROW(b->get_orderbook(), TokenExpiredError);
  // The connection check answers false where other calls throw, so it can be asked at any time.
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->get_fill_price("1"));  // best effort: no throw
  // A session the broker turns down is thrown to the caller but not reported here. The reporter
  // hears of it when the adapter's own expiry time has passed, as the next test shows.
  EXPECT_TRUE(reporter->messages.empty());

  // A network failure is retried with back-off, then gives nothing.
  set_broker_host("aliceblue", "rest", "http://127.0.0.1:1/rest/AliceBlueAPIService/api/");
  // Built after the host change, so that the new adapter uses the dead address.
  const auto offline = make();
  // Earlier calls may have left waits in the list; clearing it leaves only the retries.
  sleeps.clear();
  test::LogCapture cap2;
  EXPECT_EQ(offline->get_balance(0.0), 0.0);
  // Each wait is a power of two plus half a second: 1 + 0.5, 2 + 0.5 and 4 + 0.5. After the third
  // the call gives its safe value.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap2.contains("[AliceBlue.get_balance] Network error, retry 1: "));
  EXPECT_TRUE(cap2.contains("[AliceBlue.get_balance] Max retries reached."));
}

TEST_F(AliceBlueBrokerTest, StoredExpiryIsReportedWithTheRecovery) {
  const auto b = make();
  clk->advance(std::chrono::hours(22));  // 08:00 next day; issued 09:00, so it expires at 09:00
  EXPECT_NO_THROW(b->get_balance(0.0));
  // It is now 09:02, two minutes past the expiry, and the next call must throw without the broker
  // having refused anything.
  clk->advance(std::chrono::hours(1) + std::chrono::minutes(2));
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  ASSERT_EQ(reporter->messages.size(), 1u);
  // `rfind` with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(reporter->messages[0].rfind("Token expired at 2025-03-18 09:00:00", 0), 0u) << reporter->messages[0];
  EXPECT_FALSE(b->is_connected());

  // The recovery logs in again (V2: user id and API key) and saves the new session.
  fake.set_session("S2");
  test::LogCapture cap;
  ASSERT_TRUE(reporter->recoveries[0]);
  // The test runs the recovery that was handed to the reporter. The same adapter must then work
  // with the new session, without being rebuilt.
  reporter->recoveries[0]();
  EXPECT_TRUE(cap.contains("[AliceBlueBroker] Token recovered, re-login required"));
  EXPECT_TRUE(cap.contains("AliceBlueBroker: login successful"));
  EXPECT_EQ(TradeState::get_instance().token(), "S2");
  const Json record = tokens().get();
  EXPECT_EQ(record["access_token"], "S2");
  // The new issue time is the moment of the login, 09:02, and the expiry follows 24 hours later.
  EXPECT_EQ(record["issued_at"], "2025-03-18T09:02:00+05:30");
  EXPECT_EQ(record["expires_at"], "2025-03-19T09:02:00+05:30");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 19, 9, 2));
  clk->advance(std::chrono::minutes(2));
  EXPECT_EQ(b->get_balance(0.0), 100000.0);
  EXPECT_EQ(fake.requests_to("limits/getRmsLimits").back().authorization, "Bearer AB1234 S2");
  const Json sid = last_body("customer/getUserSID");
  // The login proves the key without sending it: the field is the SHA-256 of the upper-case user
  // id, the API key and `K1` joined together.
  EXPECT_EQ(sid["userData"], sha256_hex("AB1234api-key-1K1"));
}

TEST_F(AliceBlueBrokerTest, LoginFailuresKeepTheSession) {
  const auto b = make();
  // The login is refused at the broker, and the stored session must survive the failed attempt.
  fake.require_web_login(true);
  test::LogCapture cap;
  EXPECT_FALSE(b->login());
  EXPECT_TRUE(cap.contains("AliceBlueBroker: login failed — no session_id returned"));
  EXPECT_TRUE(cap.contains("User does not login"));
  EXPECT_EQ(tokens().get()["access_token"], "S1");

  setting->set_secret_key("wrong-key");
  // A new adapter is built so that the changed key is the one used.
  const auto wrong = std::make_shared<AliceBlueBroker>(&TradeState::get_instance(), setting);
  fake.require_web_login(false);
  test::LogCapture cap2;
  EXPECT_FALSE(wrong->login());
  EXPECT_TRUE(cap2.contains("Invalid Input"));
  // The failure is logged with the broker's text, but the key must not appear in it.
  EXPECT_FALSE(cap2.contains("wrong-key"));
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(AliceBlueBrokerTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  // Applies to the next reply only. The returned id must be the one in the book, and a single
  // request shows that the order was not placed twice.
  fake.name_no_order_ids(1);
  const auto id = b->place_order(buy_ce());
  ASSERT_TRUE(id);
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["Nstordno"], *id);
}

// Sending again after a lost reply could buy twice. The adapter therefore looks for its own tag in
// the book, and if the tag is not there it gives nothing and still does not resend.
TEST_F(AliceBlueBrokerTest, LostOrderReplyIsLookedUpNeverResent) {
  const auto b = make();
  // The broker took the order: found by its tag, not sent again.
  fake.lose_order_replies(1);
  const auto id = b->place_order(buy_ce());
  ASSERT_TRUE(id);
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["Nstordno"], *id);
  EXPECT_EQ(sleeps.size(), 1u);

  // It did not (or the book does not show it yet): its outcome is unknown,
  // not sent again.
  fake.lose_order_replies(1, false);
  EXPECT_FALSE(b->place_order(buy_ce()));
  // No refusal text is left behind, because the broker did not refuse: the outcome is open, and a
  // caller must be able to tell the two apart.
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), 2u);
  // The book still holds only the first order, since the second never reached it.
  EXPECT_EQ(fake.order_book().size(), 1u);

  // A like order without our tag leaves it unknown: not resent, nothing.
  fake.add_order_row(Json{{"Nstordno", "9"}, {"Status", "open"}, {"Trsym", "NIFTY20MAR25C22500"}, {"Trantype", "B"}});
  fake.lose_order_replies(1, false);
  EXPECT_FALSE(b->place_order(buy_ce()));
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), 3u);
}

TEST_F(AliceBlueBrokerTest, ServerErrorAfterTheOrderWasTakenIsLookedUp) {
  const auto b = make();
  // A 502 says nothing about whether the order was taken, so it is handled like a lost reply:
  // looked up by tag and not sent again.
  fake.fail_order_replies(1, 502);
  const auto id = b->place_order(buy_ce());
  ASSERT_TRUE(id);
  EXPECT_EQ(count("placeOrder/executePlaceOrder"), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["Nstordno"], *id);
}

// At three requests a second, 1800 take about 600 seconds. The next one must then wait some 300
// more, until the first request is 900 seconds old.
TEST_F(AliceBlueBrokerTest, RequestsOutsideOrdersKeepThePublishedBudgetOf1800In15Minutes) {
  const auto b = make();
  const Instant start = now_utc();
  auto seconds_since_start = [&] { return std::chrono::duration<double>(now_utc() - start).count(); };
  for (int i = 0; i < 1800; ++i) ASSERT_TRUE(b->get_profile()) << i;
  // Only the per-second pace so far, well inside the 15 minutes.
  EXPECT_LT(*std::max_element(sleeps.begin(), sleeps.end()), 2.0);
  const double paced = seconds_since_start();
  // Makes sure the window is still full, as otherwise the wait checked below would prove nothing.
  ASSERT_LT(paced, 890.0);

  // Orders are outside the budget: the full budget does not hold one back.
  sleeps.clear();
  ASSERT_TRUE(b->place_order(buy_ce()));
  EXPECT_LT(seconds_since_start() - paced, 2.0);

  // The next other request waits until the first has left the window.
  ASSERT_TRUE(b->get_profile());
  EXPECT_EQ(count("customer/accountDetails"), 1801u);
  EXPECT_GE(seconds_since_start(), 900.0 - 1e-3);
  // The upper bound shows a sliding window: the wait ends when the oldest request drops out, and
  // not a further 15 minutes after the last one.
  EXPECT_LT(seconds_since_start(), 903.0);
}

TEST_F(AliceBlueBrokerTest, FactoryBuildsTheAdapter) {
  setting->set_broker_type("aliceblue");
  const auto b = BrokerFactory::create(&TradeState::get_instance(), setting);
  // The factory returns the general broker type, so the cast checks which adapter was really
  // built.
  ASSERT_TRUE(std::dynamic_pointer_cast<AliceBlueBroker>(b));
  EXPECT_EQ(b->broker_type(), "aliceblue");
}

// The shape of the symbol decides before its prefix does: a SENSEX option goes to BFO even when
// written with BSE, while the bare index stays on BSE. Lower case is accepted, and plain names
// without a prefix go to NSE.
TEST_F(AliceBlueBrokerTest, ExchangeOfASymbol) {
  for (const auto& [symbol, exchange] : std::vector<std::pair<std::string, std::string>>{
           {"NIFTY2532022500CE", "NFO"},
           {"nifty2532022500pe", "NFO"},
           {"NIFTY25MARFUT", "NFO"},
           {"NFO:NIFTY", "NFO"},
           {"SENSEX2531874000CE", "BFO"},
           {"BSE:SENSEX2531874000CE", "BFO"},
           {"BSE:SENSEX", "BSE"},
           {"NIFTY", "NSE"},
           {"NSE:NIFTY50-INDEX", "NSE"},
           {"SBIN", "NSE"},
       })
    EXPECT_EQ(AliceBlueBroker::_exchange_from_symbol(symbol), exchange) << symbol;
}

TEST_F(AliceBlueBrokerTest, CleanupDropsTheClient) {
  const auto b = make();
  // After this the adapter behaves as if it had no session: calls give their safe values and send
  // nothing.
  b->cleanup();
  const std::size_t before = fake.requests().size();
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(AliceBlueBrokerTest, FeedSubscribesMergesUpdatesAndClosesOnce) {
  const auto b = make();
  // Set before the subscription, since it is the full first message that later partial updates
  // build on.
  feed.set_snapshot("NFO|43214", Json{{"lp", 101.5}, {"bp1", 101.45}, {"sp1", 101.55}, {"v", "1000"}, {"oi", "5000"}});
  test::FeedRecorder rec;
  auto handle = rec.open(*b);
  ASSERT_TRUE(handle);
  b->ws_connect(handle);  // returns at once
  // The connect callback comes from another thread, so the test has to wait for it.
  ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; })) << rec.errors.size();
  EXPECT_EQ(last_body("ws/createSocketSess"), Json({{"loginType", "API"}}));
  // Old socket sessions are cancelled once as part of opening a new one.
  EXPECT_EQ(count("ws/invalidateSocketSess"), 1u);

  test::LogCapture cap;
  b->ws_subscribe(handle, {NIFTY_CE, "NIFTY", "NIFTY2532099900CE"});
  // The unknown symbol is dropped and the other two still go through, in one frame with their keys
  // joined by `#`.
  EXPECT_TRUE(cap.contains("AliceBlueBroker: subscribed 2 instruments"));
  ASSERT_TRUE(rec.wait([&] { return rec.ticks.size() >= 1; }));
  EXPECT_TRUE(feed.subscribed("NFO|43214"));
  EXPECT_TRUE(feed.subscribed("NSE|26000"));
  EXPECT_EQ(Json::parse(feed.frames_of_type("t").back())["k"], "NFO|43214#NSE|26000");
  {
    // Feed callbacks write to the recorder from their own thread, so its lists are read and
    // cleared under its lock.
    std::lock_guard lock(rec.mutex);
    const auto t = b->normalize_tick(rec.ticks[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->symbol, "NFO:" + std::string(NIFTY_CE));
    EXPECT_EQ(t->ltp, 101.5);
    rec.ticks.clear();
  }
  feed.push_update("NFO|43214", Json{{"lp", 102.0}});
  {
    std::unique_lock lock(rec.mutex);
    ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(rec.ticks.begin(), rec.ticks.end(),
                         [](const Json& t) { return t.value("ltp", 0.0) == 102.0; });
    }));
    for (const auto& t : rec.ticks)
      if (t.value("ltp", 0.0) == 102.0) {
        // The update carried only a price. The bid of 101.45 and the volume of 1000 come from the
        // snapshot, so the adapter has to merge each update into the last known state.
        const auto n = b->normalize_tick(t);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->bid, 101.45);
        EXPECT_EQ(n->volume, 1000.0);
      }
  }

  // A symbol whose lookup found nothing is not looked up again by this adapter.
  fake.add_contract("NFO", Json{{"Exch", "NFO"}, {"Symbol", "NIFTY"}, {"Token", "43299"}, {"Option Type", "CE"},
                                {"Strike Price", "99900"}, {"Trading Symbol", "NIFTY20MAR25C99900"},
                                {"Expiry Date", "2025-03-20"}, {"Lot Size", "75"}});
  // The contract now exists and the masters will be loaded afresh, so an old master cannot explain
  // the miss that follows: it comes from what the adapter itself remembers.
  AliceBlueBroker::forget_contract_masters(test::reset_key());
  test::LogCapture cap2;
  b->ws_subscribe(handle, {"NIFTY2532099900CE"});
  EXPECT_TRUE(cap2.contains("AliceBlueBroker.ws_subscribe: no valid instruments"));

  b->ws_unsubscribe(handle, {"NIFTY"});
  ASSERT_TRUE(feed.ws.wait_for_received(3));  // connect, subscribe, unsubscribe
  EXPECT_EQ(Json::parse(feed.frames_of_type("u").back())["k"], "NSE|26000");

  b->ws_disconnect(handle);
  // The second call must do nothing, so that the close callback runs just once.
  b->ws_disconnect(handle);
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.closes, (std::vector<std::string>{"disconnected by user"}));
    rec.ticks.clear();
  }
  feed.push_update("NFO|43214", Json{{"lp", 103.0}});
  // With its feed closed the adapter also stops normalising, so a late message cannot pass as a
  // live price.
  EXPECT_FALSE(b->normalize_tick(Json{{"ltp", 103.0}, {"symbol", NIFTY_CE}}));
  std::lock_guard lock(rec.mutex);
  EXPECT_TRUE(rec.ticks.empty());
}

// A feed can deliver raw messages to be normalised later, or typed ticks directly. Both sessions
// get the same snapshot and updates, and the results must be equal.
TEST_F(AliceBlueBrokerTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  const auto b = make();
  feed.set_snapshot("NFO|43214", Json{{"lp", 101.5}, {"bp1", 101.45}, {"sp1", 101.55}, {"v", "1000"}, {"oi", "5000"}});
  const std::vector<Json> updates = {
      Json{{"lp", 102.0}, {"ft", "1742185800"}},
      Json{{"bp1", 101.9}},  // the price carried over
      Json{{"lp", 0.0}},     // normalises to nothing
      Json{{"lp", 102.5}, {"v", "1300"}, {"ft", "1742185801"}},
  };
  std::vector<NormalizedTick> by_map, typed;
  for (const bool typed_session : {false, true}) {
    test::FeedRecorder r;
    const WsHandle h = typed_session ? r.open_typed(*b) : r.open(*b);
    ASSERT_TRUE(h);
    b->ws_connect(h);
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
    b->ws_subscribe(h, {NIFTY_CE});
    ASSERT_TRUE(r.wait([&] { return r.ticks.size() + r.typed.size() == 1; }));  // the snapshot
    for (const auto& u : updates) feed.push_update("NFO|43214", u);
    // The snapshot and four updates make five messages. In the typed session the zero price still
    // counts, as an empty raw message, so neither session loses one.
    ASSERT_TRUE(r.wait([&] { return r.ticks.size() + r.typed.size() == 1 + updates.size(); }));
    if (typed_session) {
      std::lock_guard lock(r.mutex);
      ASSERT_EQ(r.ticks.size(), 1u);  // the zero price, as an empty message
      EXPECT_TRUE(r.ticks[0].is_null());
      typed = r.typed;
    } else {
      by_map = r.normalised(*b);
    }
    b->ws_disconnect(h);
  }
  // Five messages less the zero price leave four ticks: the snapshot, 102.0, the bid change with
  // its carried price, and 102.5.
  ASSERT_EQ(by_map.size(), 4u);
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[0].symbol, "NFO:" + std::string(NIFTY_CE));
  EXPECT_EQ(typed[2].ltp, 102.0);
  EXPECT_EQ(typed[2].bid, 101.9);
  EXPECT_EQ(typed[3].time, Instant(std::chrono::seconds(1742185801)));
}

TEST_F(AliceBlueBrokerTest, FeedRefusedAtConnectReportsAnError) {
  ASSERT_TRUE(tokens().save_token("S-OLD", "", std::string("2025-03-17T09:00:00+05:30"), std::nullopt));
  // The REST side must accept the session so that the refusal comes from the feed and not from an
  // earlier step.
  fake.set_session("S-OLD");  // REST accepts it, the feed expects S1
  const auto b = make();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> errors;
  int connects = 0;
  auto handle = b->create_websocket(
      {}, [&] { ++connects; }, {},
      [&](const std::string& e) {
        std::lock_guard lock(m);
        errors.push_back(e);
        cv.notify_all();
      });
  b->ws_connect(handle);
  {
    std::unique_lock lock(m);
    // The error arrives on a feed thread; the wait is limited so that a missing callback fails the
    // test and does not hang it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !errors.empty(); }));
    EXPECT_NE(errors[0].find("refused"), std::string::npos);
  }
  EXPECT_EQ(connects, 0);
  b->ws_disconnect(handle);
}

// Opening a second feed does not close the first, so a late disconnect of the old handle must
// close only that one. Ticks stay valid until the newer feed is closed too, and each close
// callback runs for its own feed.
TEST_F(AliceBlueBrokerTest, DisconnectOfAnOlderFeedLeavesTheNewOneOpen) {
  const auto b = make();
  int old_closes = 0;
  const auto old_feed = b->create_websocket({}, {}, [&](const std::string&) { ++old_closes; }, {});
  const auto new_feed = b->create_websocket({}, {}, {}, {});
  ASSERT_TRUE(old_feed && new_feed);
  b->ws_disconnect(old_feed);
  EXPECT_EQ(old_closes, 1);
  const Json tick{{"ltp", 101.5}, {"symbol", NIFTY_CE}};
  EXPECT_TRUE(b->normalize_tick(tick));
  b->ws_disconnect(new_feed);
  EXPECT_FALSE(b->normalize_tick(tick));
  EXPECT_EQ(old_closes, 1);
}

TEST_F(AliceBlueBrokerTest, ExpiredTokenGivesNoFeed) {
  const auto b = make();
  // 30 hours is past the session's 24-hour life. Opening a feed then gives no handle and reports
  // the expiry, but unlike the balance call it does not throw.
  clk->advance(std::chrono::hours(30));
  test::LogCapture cap;
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
  EXPECT_TRUE(cap.contains("[AliceBlueBroker.create_websocket] Cannot create websocket with expired token"));
  ASSERT_EQ(reporter->messages.size(), 1u);
  EXPECT_EQ(reporter->messages[0], "Cannot create websocket with expired token");
}

}  // namespace
}  // namespace kestrelvane
