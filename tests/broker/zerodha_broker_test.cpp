// ZerodhaBroker against the loopback Kite fakes: token record, account,
// quotes, history through the instrument list, the order field rules, the
// triage (refused session reported and thrown, retries on an injected
// sleeper), the lost-order rule, the ticker feed and the session operations.
#include "broker/ZerodhaBroker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <thread>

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
#include "support/fakes/zerodha/fake_kite_feed.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::FakeKiteFeed;
using test::FakeKiteServer;

// Arguments left out stay unset in the request, so a test can see what the broker fills in by
// itself. The type codes are the ones tabled in OrderFieldRules, where 1 is a limit order and no
// type means market.
OrderRequest order(std::string symbol, std::optional<int> qty = std::nullopt, std::optional<int> type = std::nullopt,
                   std::optional<double> limit = std::nullopt, std::optional<double> stop = std::nullopt) {
  OrderRequest r;
  r.symbol = std::move(symbol);
  r.qty = qty;
  r.order_type = type;
  r.limitPrice = limit;
  r.stopPrice = stop;
  return r;
}

// Sets the limit price and nothing else, so a modification made here asks for a new price only.
ModifyOrderRequest modify(std::string id, double price) {
  ModifyOrderRequest r;
  r.order_id = std::move(id);
  r.limit_price = price;
  return r;
}

// Days between the `from` and `to` of a candle request.
long long days_asked(const FakeKiteServer::Request& r) {
  // A missing or malformed time gives -1, which matches no expected span and so fails the caller's
  // comparison. Otherwise the difference is cut to whole hours and then to whole days, so 60 days
  // and 5 hours still count as 60.
  const auto from = DateTime::strptime(r.param("from"), "%Y-%m-%d %H:%M:%S");
  const auto to = DateTime::strptime(r.param("to"), "%Y-%m-%d %H:%M:%S");
  if (!from || !to) return -1;
  return std::chrono::duration_cast<std::chrono::hours>(*to - *from).count() / 24;
}

// The broker under test talks to the fake server over its REST host setting. The fake is a member,
// so it outlives TearDown, and the broker can still reach it during cleanup.
class ZerodhaBrokerTest : public test::AdapterTest<ZerodhaBroker> {
 protected:
  // The base set-up goes first because the reporter and the setting used below come from it. The
  // host, credentials and token record must all be in place before a test calls make(), since the
  // broker reads its token when it is built. The token runs out at 06:00 on 18 March, 20 hours
  // after the 10:00 on 17 March at which the tests' clock starts.
  void SetUp() override {
    AdapterTest::SetUp();
    reporter->expected_source = "zerodha";
    set_broker_host("zerodha", "rest", fake.base_url());
    setting->set_client_id(FakeKiteServer::DEFAULT_API_KEY);
    setting->set_secret_key("kite-secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    save_token(FakeKiteServer::DEFAULT_TOKEN, "2025-03-18T06:00:00+05:30");
  }
  // A test may end without a broker, hence the null check. Cleanup comes before the base tear-down
  // so that the broker stops while the things it was built on still exist.
  void TearDown() override {
    if (broker) broker->cleanup();
    AdapterTest::TearDown();
  }
  // The order placements the fake has received so far, in order of arrival. Tests count them to
  // tell a resent order from one sent once, and read back() for the fields of the latest.
  std::vector<FakeKiteServer::Request> posts() const { return fake.requests_to("POST", "/orders/regular"); }

  FakeKiteServer fake;
};

// Four stored forms are covered: ISO time with microseconds and offset, plain date and time,
// empty, and unreadable text. The last two both leave the broker without an expiry, but only the
// unreadable one is checked for a log line.
TEST_F(ZerodhaBrokerTest, TokenRecordTimesInEveryStoredForm) {
  save_token(FakeKiteServer::DEFAULT_TOKEN, "2026-03-11T14:35:07.123456+05:30");
  auto b = make();
  EXPECT_EQ(TradeState::get_instance().token(), FakeKiteServer::DEFAULT_TOKEN);
  // The fraction of a second must survive parsing, so the expected instant adds 123456
  // microseconds to the whole second.
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2026, 3, 11, 14, 35, 7) + std::chrono::microseconds(123456));
  EXPECT_EQ(b->token_issued_at(), test::ist_instant(2025, 3, 17, 9, 0));
  EXPECT_EQ(b->broker_type(), "zerodha");
  EXPECT_EQ(b->max_requests_per_second(), 3);

  // With no offset in the text the time is taken as Indian time, so this is the same instant as
  // 06:00+05:30.
  save_token(FakeKiteServer::DEFAULT_TOKEN, "2025-03-18 06:00:00");
  EXPECT_EQ(make()->token_expiry(), test::ist_instant(2025, 3, 18, 6, 0));

  // An empty expiry means that none is known, not that the token has run out. Even 400 days later
  // the broker counts the token as valid and still sends the request, leaving it to Kite to
  // refuse.
  save_token(FakeKiteServer::DEFAULT_TOKEN, "");
  b = make();
  EXPECT_FALSE(b->token_expiry());
  clk->advance(std::chrono::hours(24 * 400));
  EXPECT_FALSE(b->is_token_expired());
  EXPECT_TRUE(b->get_profile());

  test::LogCapture cap;
  save_token(FakeKiteServer::DEFAULT_TOKEN, "next tuesday");
  EXPECT_FALSE(make()->token_expiry());
  EXPECT_TRUE(cap.contains("Error parsing token expiry: "));

  // The missing setting must be caught in the constructor itself. FAIL() is reached only if
  // nothing was thrown, and an exception of another type is not caught here, so it fails the test
  // as well.
  try {
    ZerodhaBroker(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for ZerodhaBroker.");
  }
  // An empty token does not stop construction, it is only logged. A broker has to exist before
  // login, because the login address and the session exchange are its own methods.
  ASSERT_TRUE(tokens().save_token(""));
  test::LogCapture cap2;
  make();
  EXPECT_TRUE(cap2.contains("ZerodhaBroker: no access token found — please authenticate"));
}

TEST_F(ZerodhaBrokerTest, AccountOperationsAndHeaders) {
  const auto b = make();
  // The argument is an amount to hold back from the live balance: 50000 less 10000 gives 40000,
  // and 0 gives the whole 50000.
  fake.set_live_balance(50000.0);
  EXPECT_EQ(b->get_balance(10000.0), 40000.0);
  EXPECT_EQ(b->get_balance(0.0), 50000.0);
  // When the reply carries no balance this form answers 0.0, which a caller cannot tell from an
  // empty account. read_balance is the form that keeps the two apart.
  fake.set_live_balance(std::nullopt);
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  const auto profile = b->get_profile();
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["user_id"], "AB1234");
  EXPECT_TRUE(b->is_connected());
  // The first request the fake saw is the balance call, so building the broker sent nothing of its
  // own.
  const auto r = fake.requests().front();
  EXPECT_EQ(r.path, "/user/margins/equity");
  EXPECT_EQ(r.header("X-Kite-Version"), "3");
  EXPECT_EQ(r.header("Authorization"), "token kite-api-key:kite-access-token");

  fake.set_positions(Json::array({{{"tradingsymbol", "NIFTY2532022500CE"}, {"quantity", 75}}}));
  ASSERT_EQ(b->get_positions().size(), 1u);
  // The factory chooses the class from the broker type stored in the setting. The cast gives null
  // for any other class, which fails the check.
  setting->set_broker_type("zerodha");
  EXPECT_TRUE(std::dynamic_pointer_cast<ZerodhaBroker>(BrokerFactory::create(nullptr, setting)));
}

TEST_F(ZerodhaBrokerTest, QuotesAreOneRequestAndKeepKitesQuoteRate) {
  const auto b = make();
  // The first quote comes late in a rate window: the next window must not bring a second quote within the second.
  ASSERT_TRUE(b->get_profile());
  // The broker allows 3 requests a second in general but only 1 quote a second, so the quotes need
  // a limit of their own beside the general one.
  clk->advance(std::chrono::milliseconds(900));
  fake.set_quote("NFO:NIFTY2532022500CE", FakeKiteServer::quote_row(120.5, 120.0, 121.0, 5000, 900));
  fake.set_quote("BFO:SENSEX2531875000CE", FakeKiteServer::quote_row(210.5, 210.0, 211.0));
  const auto q = b->get_option_quote("NFO:NIFTY2532022500CE");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ltp, 120.5);
  EXPECT_EQ(q->bid, 120.0);
  EXPECT_EQ(q->ask, 121.0);
  EXPECT_EQ(q->oi, 900.0);
  EXPECT_EQ(q->open, 120.5);
  EXPECT_EQ(b->get_option_current_price("NFO:NIFTY2532022500CE"), 120.5);
  // Kite leaves an instrument it does not know out of its answer, and the broker turns that into
  // no quote, not into a quote of zeros.
  EXPECT_FALSE(b->get_option_quote("NFO:NIFTY2532022500PE"));

  // Four entries go in and two quotes come out. The empty name is dropped before the request is
  // built, while the unknown PE is asked for but has no row in the reply. Symbols of both
  // exchanges share the one request, and the result is keyed without the exchange prefix.
  const ChainQuotes chain = b->get_option_chain_quotes({"NFO:NIFTY2532022500CE", "", "BFO:SENSEX2531875000CE",
                                                        "NFO:NIFTY2532022500PE"});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.at("SENSEX2531875000CE").ask, 211.0);
  // Chain entries leave the open price unset, although the single quote of the same option above
  // carries one.
  EXPECT_FALSE(chain.at("NIFTY2532022500CE").open);
  // This list is taken before the empty chain call below, so its last entry is the request for the
  // mixed chain.
  const auto quotes = fake.requests_to("GET", "/quote");
  EXPECT_EQ(quotes.back().all("i"), (std::vector<std::string>{"NFO:NIFTY2532022500CE", "BFO:SENSEX2531875000CE",
                                                               "NFO:NIFTY2532022500PE"}));
  EXPECT_TRUE(b->get_option_chain_quotes({}).empty());
  // Checks the gap between neighbouring quote requests as the fake timed them. The index printed
  // on failure names the later of the pair.
  for (std::size_t i = 1; i < quotes.size(); ++i)
    EXPECT_GE(quotes[i].at - quotes[i - 1].at, std::chrono::seconds(1)) << i;
}

TEST_F(ZerodhaBrokerTest, ChainQuotesGoOutAtMostFiveHundredInstrumentsPerCall) {
  const auto b = make();
  std::vector<std::string> symbols;
  // Short names keep 500 of them inside the fake's address length limit.
  for (int i = 0; i < 501; ++i) symbols.push_back(fmt::format("NFO:X{}", i));
  // Only the first and the last symbol have a quote. They fall into different calls, so a result
  // of size 2 shows that the answers of both calls were merged.
  fake.set_quote(symbols.front(), FakeKiteServer::quote_row(10.0, 9.5, 10.5, 100, 10));
  fake.set_quote(symbols.back(), FakeKiteServer::quote_row(20.0, 19.5, 20.5, 100, 10));
  const ChainQuotes chain = b->get_option_chain_quotes(symbols);
  EXPECT_EQ(chain.size(), 2u);
  const auto calls = fake.requests_to("GET", "/quote");
  // 501 names split into 500 and 1. A limit that was off by one would show here as a single call
  // or as other sizes.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].all("i").size(), 500u);
  EXPECT_EQ(calls[1].all("i").size(), 1u);
}

TEST_F(ZerodhaBrokerTest, HistoryGoesThroughTheInstrumentListLoadedOnce) {
  // The instrument list is served compressed, so each lookup in this test also depends on the
  // broker unpacking it.
  fake.gzip_instruments(true);
  Json rows = Json::array();
  // Ten one-minute candles from 09:15 to 09:24, each one point above the one before, so a close
  // tells which minute it belongs to.
  for (int i = 0; i < 10; ++i)
    rows.push_back({fmt::format("2025-03-17T09:{:02d}:00+0530", 15 + i), 100 + i, 101 + i, 99 + i, 100.5 + i, 10});
  fake.set_candles(FakeKiteServer::NIFTY_50, rows);
  const auto b = make();

  const auto last3 = b->get_history("NSE:NIFTY 50", "1", 3);
  ASSERT_TRUE(last3);
  ASSERT_EQ(last3->size(), 3u);
  // The last 3 of the candles 09:15 to 09:24 are 09:22, 09:23 and 09:24, so the oldest one kept is
  // 09:22.
  EXPECT_EQ(last3->time[0], test::ist_instant(2025, 3, 17, 9, 22));
  auto h = fake.requests().back();
  EXPECT_EQ(h.path, "/instruments/historical/256265/minute");
  // Even for 3 candles the request reaches back four days from the current clock time. The surplus
  // rows are cut off after the reply.
  EXPECT_EQ(h.param("from"), "2025-03-13 10:00:00");
  EXPECT_EQ(h.param("to"), "2025-03-17 10:00:00");

  const auto two = b->get_history("NIFTY", "2", 400);  // Kite has no 2-minute candles: merged from minutes
  ASSERT_TRUE(two);
  // Ten minutes merge into five pairs. The first pair is 09:15 and 09:16 and takes the close of
  // its later minute, 100.5 + 1 = 101.5.
  EXPECT_EQ(two->size(), 5u);
  EXPECT_EQ(two->close[0], 101.5);
  EXPECT_EQ(fake.requests().back().path, "/instruments/historical/256265/minute");

  // FINNIFTY is not a name in Kite's list. The broker translates it to the index whose token is
  // 257801 before it looks the token up.
  fake.set_candles(FakeKiteServer::NIFTY_FIN_SERVICE, rows);
  EXPECT_TRUE(b->get_history_for_timeframe("NSE:FINNIFTY", "15", 30));
  h = fake.requests().back();
  EXPECT_EQ(h.path, "/instruments/historical/257801/15minute");
  EXPECT_EQ(days_asked(h), 60);  // widened
  // The span is widened for 15-minute candles but not for 5-minute ones, where the 30 days asked
  // for go out unchanged.
  b->get_history_for_timeframe("NSE:NIFTY 50", "5", 30);
  EXPECT_EQ(days_asked(fake.requests().back()), 30);

  test::LogCapture cap;
  EXPECT_FALSE(b->get_history("NSE:NOSUCH", "1", 10));
  EXPECT_TRUE(cap.contains("ZerodhaBroker: instrument token not found for NSE:NOSUCH"));
  // All the lookups in this test, the failed one included, share a single download. A symbol that
  // is not in the list must not trigger another one.
  EXPECT_EQ(fake.requests_to("GET", "/instruments").size(), 1u);
}

TEST_F(ZerodhaBrokerTest, FailedInstrumentDownloadIsRetriedAtTheNextLookup) {
  fake.enqueue_error("GET", "/instruments", 400, "InputException", "try later");
  const auto b = make();
  test::LogCapture cap;
  // The failed load must not be remembered as an empty list, or each later lookup would miss until
  // the broker was rebuilt. The next call below therefore downloads again and finds the token.
  EXPECT_FALSE(b->_get_instrument_token("NSE", "NIFTY 50"));
  EXPECT_TRUE(cap.contains("ZerodhaBroker: instrument load failed: "));
  EXPECT_EQ(b->_get_instrument_token("NSE", "NIFTY 50"), FakeKiteServer::NIFTY_50);
  EXPECT_TRUE(cap.contains("ZerodhaBroker: loaded 10 instruments"));
  EXPECT_EQ(b->_get_instrument_token("BFO", "SENSEX2531875000CE"), FakeKiteServer::SENSEX_75000_CE);
  // This lookup takes names exactly as Kite lists them. The translation of FINNIFTY used by the
  // history calls happens before it, not inside it.
  EXPECT_FALSE(b->_get_instrument_token("NSE", "FINNIFTY"));  // no such row in Kite's list
  // One failed and one good download. The miss just above was answered from the loaded list.
  EXPECT_EQ(fake.requests_to("GET", "/instruments").size(), 2u);
}

// Adds nothing to the fixture, but gives the threaded test a suite name of its own that a test
// filter can select.
class ZerodhaBrokerStress : public ZerodhaBrokerTest {};

// Look-ups racing the first download, subscriptions writing the token map while
// ticks are normalised against it.
TEST_F(ZerodhaBrokerStress, LookupsSubscriptionsAndTicksAtOnce) {
  FakeKiteFeed feed;
  set_broker_host("zerodha", "feed", feed.ws.url("/"));
  const auto b = make();
  const WsHandle h = b->create_websocket([](const RawFeedMessage&) {}, [] {}, [](const std::string&) {},
                                         [](const std::string&) {});
  ASSERT_TRUE(h);
  b->ws_connect(h);
  // The threads only count, and the assertions run on the main thread once all of them have been
  // joined.
  std::atomic<int> found{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (b->_get_instrument_token("NFO", "NIFTY2532022500CE") == FakeKiteServer::NIFTY_22500_CE) ++found;
    });
  // The subscriber sets the end of the race: after 50 rounds it raises stop, which ends the tick
  // loop. Without that flag the join would never return.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) b->ws_subscribe(h, {"NFO:NIFTY2532022500CE", "NSE:NIFTY 50"});
    stop = true;
  });
  const Json tick{{"instrument_token", FakeKiteServer::NIFTY_22500_CE}, {"last_price", 120.5}};
  std::atomic<int> named{0};
  threads.emplace_back([&] {
    while (!stop)
      if (const auto t = b->normalize_tick(tick); t && t->symbol == "NFO:NIFTY2532022500CE") ++named;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4);
  // Four lookups and the subscriptions may all find the list not yet loaded, yet only one of them
  // may download it while the others wait for the result.
  EXPECT_EQ(fake.requests_to("GET", "/instruments").size(), 1u);
  // Checked again after the join, because during the race a tick may be normalised before the
  // first subscription has named its token.
  EXPECT_EQ(b->normalize_tick(tick)->symbol, "NFO:NIFTY2532022500CE");
  b->ws_disconnect(h);
}

TEST_F(ZerodhaBrokerTest, OrderFieldRules) {
  const auto b = make();
  // type and side are what the caller gives, the two strings are what Kite must receive, and the
  // two flags say whether a price or a trigger price may be sent at all. Type 4 and a missing type
  // both become MARKET, and a missing side becomes BUY.
  struct Case {
    std::optional<int> type;
    std::optional<int> side;
    const char* kite_type;
    const char* kite_side;
    bool price;
    bool trigger;
  } cases[] = {{1, 1, "LIMIT", "BUY", true, false},
               {2, std::nullopt, "MARKET", "BUY", false, false},
               {std::nullopt, -1, "MARKET", "SELL", false, false},
               {4, 1, "MARKET", "BUY", false, false},
               {3, -1, "SL-M", "SELL", false, true}};
  for (const auto& c : cases) {
    OrderRequest r;
    r.symbol = "NFO:NIFTY2532022500CE";
    r.order_type = c.type;
    r.side = c.side;
    // Both prices are set in every case, so a field that is absent from the request was left out
    // because of the order type and not because there was no value.
    r.limitPrice = 101.5;
    r.stopPrice = 80.0;
    ASSERT_TRUE(b->place_order(r)) << c.kite_type;
    const auto sent = posts().back();
    EXPECT_EQ(sent.param("order_type"), c.kite_type);
    EXPECT_EQ(sent.param("transaction_type"), c.kite_side);
    EXPECT_EQ(sent.has("price"), c.price);
    if (c.price) {
      EXPECT_EQ(sent.param("price"), "101.5");
    }
    EXPECT_EQ(sent.has("trigger_price"), c.trigger);
    EXPECT_EQ(sent.param("exchange"), "NFO");
    EXPECT_EQ(sent.param("tradingsymbol"), "NIFTY2532022500CE");
    // No quantity was given, so 75 is the default that goes out.
    EXPECT_EQ(sent.param("quantity"), "75");
    EXPECT_EQ(sent.param("product"), "MIS");
    EXPECT_EQ(sent.param("validity"), "DAY");
    // The tag is the only handle on an order whose reply is lost or names no id, so each order
    // must carry one.
    EXPECT_FALSE(sent.param("tag").empty());
  }
  // Of the next three orders only the last reaches Kite. An empty symbol and a quantity of 0 are
  // refused before a request is made, so the count grows by exactly one.
  const std::size_t placed = posts().size();
  EXPECT_FALSE(b->place_order(order("")));
  EXPECT_FALSE(b->place_order(order("NFO:NIFTY2532022500CE", 0)));
  EXPECT_FALSE(b->place_order(order("NFO:NOSUCH")));  // refused by Kite: InputException, not retried
  EXPECT_EQ(posts().size(), placed + 1);

  // With no side given an exit sells, which closes a bought position. A quantity of 0 is refused
  // even when a side is given.
  EXPECT_TRUE(b->exit_position("NFO:NIFTY2532022500CE", 150, std::nullopt));
  EXPECT_EQ(posts().back().param("transaction_type"), "SELL");
  EXPECT_EQ(posts().back().param("quantity"), "150");
  EXPECT_FALSE(b->exit_position("NFO:NIFTY2532022500CE", 0, 1));
  // Only the stop price is set. The broker adds the type SL-M and the side SELL, unlike
  // place_order, where a missing side means BUY.
  EXPECT_TRUE(b->add_stoploss(order("NFO:NIFTY2532022500CE", std::nullopt, std::nullopt, std::nullopt, 60.0)));
  EXPECT_EQ(posts().back().param("order_type"), "SL-M");
  EXPECT_EQ(posts().back().param("trigger_price"), "60.0");
  EXPECT_EQ(posts().back().param("transaction_type"), "SELL");
  EXPECT_TRUE(b->sell_at_current("BFO:SENSEX2531875000CE", 20));
  EXPECT_EQ(posts().back().param("exchange"), "BFO");
  EXPECT_EQ(posts().back().param("order_type"), "MARKET");
}

TEST_F(ZerodhaBrokerTest, StatusCancelModifyAndFillPrice) {
  const auto b = make();
  // Type 1 at 100.0 is a limit order that the fake leaves open, so it has a status but no fill
  // price yet.
  const auto open = b->place_order(order("NFO:NIFTY2532022500CE", std::nullopt, 1, 100.0));
  ASSERT_TRUE(open);
  EXPECT_EQ(b->get_current_order_status(*open), ORDER_STATUS_OPEN);
  EXPECT_FALSE(b->get_fill_price(*open));
  // A price of 0 is refused, and the order stays open and can still be changed by the next call.
  EXPECT_FALSE(b->modify_order(modify(*open, 0.0)));
  EXPECT_TRUE(b->modify_order(modify(*open, 99.5)));
  EXPECT_EQ(fake.requests().back().param("price"), "99.5");
  EXPECT_TRUE(b->cancel_order(*open));
  // A cancelled order is reported with the rejected status, so callers cannot tell the two apart
  // from this value.
  EXPECT_EQ(b->get_current_order_status(*open), ORDER_STATUS_REJECTED);
  EXPECT_FALSE(b->cancel_order(*open));  // Kite refuses: OrderException
  EXPECT_FALSE(b->cancel_order(""));

  // From here on the fake fills new orders at 101.35, and the average price of the order becomes
  // its fill price.
  fake.fill_orders_at(101.35);
  const auto filled = b->place_order(order("NFO:NIFTY2532022500CE"));
  ASSERT_TRUE(filled);
  EXPECT_EQ(b->get_current_order_status(*filled), ORDER_STATUS_FILLED);
  EXPECT_EQ(b->get_fill_price(*filled), 101.35);

  // The last entry of the history decides the status, and upper or lower case makes no difference:
  // OPEN PENDING followed by cancelled counts as ended.
  fake.add_order("9001", {"OPEN PENDING", "cancelled"});
  EXPECT_EQ(b->get_current_order_status("9001"), ORDER_STATUS_REJECTED);
  // An order with an empty history has no known status, which is not the same as open.
  fake.add_order("9002", {});
  EXPECT_FALSE(b->get_current_order_status("9002"));
  EXPECT_FALSE(b->get_current_order_status("nosuch"));  // InputException: nothing

  const auto book = b->get_orderbook();
  // Three orders: the cancelled limit order, the filled one and 9001. Order 9002 has no history
  // and does not appear, and the lower-case status of 9001 comes out in capitals.
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[1]["order_id"], *filled);
  EXPECT_EQ(book[1]["status"], "COMPLETE");
  EXPECT_EQ(book[1]["average_price"], 101.35);
  EXPECT_EQ(book[1]["transaction_type"], "BUY");
  EXPECT_EQ(book[1]["quantity"], 75);
  EXPECT_EQ(book[0]["status"], "CANCELLED");
  EXPECT_EQ(book[2]["status"], "CANCELLED");
}

// A read that gets no answer is never an empty list: read_* say so, the list
// forms keep their empty answer for their other callers.
TEST_F(ZerodhaBrokerTest, ReadsTellNoAnswerFromAnEmptyAnswer) {
  const auto b = make();
  // An empty book is a real answer here: answered() is true and the list inside it is empty.
  const auto book = b->read_orderbook();
  ASSERT_TRUE(book.answered());
  EXPECT_TRUE(book.answer->empty());
  ASSERT_TRUE(b->read_positions().answered());
  const auto balance = b->read_balance(10000.0);
  ASSERT_TRUE(balance.answered());
  // The amount held back applies to this form too: the fake's starting balance of 100000 less
  // 10000 leaves 90000.
  EXPECT_DOUBLE_EQ(*balance.answer, 90000.0);

  // One row per read: the path to fail, the form that tells a failure from an empty answer, and
  // the form that turns a failure into an empty list or 0.
  struct Failure {
    const char* path;
    std::function<bool()> answered;
    std::function<bool()> part_form_empty;
  };
  const std::vector<Failure> failures = {
      {"/orders", [&] { return b->read_orderbook().answered(); }, [&] { return b->get_orderbook().empty(); }},
      {"/portfolio/positions", [&] { return b->read_positions().answered(); },
       [&] { return b->get_positions().empty(); }},
      {"/user/margins/equity", [&] { return b->read_balance(0.0).answered(); },
       [&] { return b->get_balance(0.0) == 0.0; }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    // Six errors cover both forms, as each gives up after three tries. With fewer, the second form
    // would reach a good reply and no longer be tested against a failure.
    for (int i = 0; i < 6; ++i) fake.enqueue_error("GET", f.path, 503, "NetworkException", "OMS down");
    EXPECT_FALSE(f.answered());
    EXPECT_TRUE(f.part_form_empty());
  }
  // Here the request succeeds but the balance is missing from the reply. That counts as
  // unanswered, and the error text must say something.
  fake.set_live_balance(std::nullopt);
  const auto no_balance = b->read_balance(0.0);
  EXPECT_FALSE(no_balance.answered()) << "a reply without the balance is no balance";
  EXPECT_FALSE(no_balance.error.empty());
}

// Kite answers a cancel or modification with the order it acted on: another
// order's id is no success for the one asked about.
TEST_F(ZerodhaBrokerTest, CancelAndModifySucceedOnlyForTheOrderAskedFor) {
  const auto b = make();
  const auto open = b->place_order(order("NFO:NIFTY2532022500CE", std::nullopt, 1, 100.0));
  ASSERT_TRUE(open);
  // A well-formed success reply that names a different order, so only a comparison of ids can tell
  // that it is wrong.
  const auto other = [](const FakeKiteServer::Request&) {
    return FakeKiteServer::Reply{200, FakeKiteServer::success({{"order_id", "250317999999999"}})};
  };
  fake.add_route("DELETE", "/orders/regular/" + *open, other);
  fake.add_route("PUT", "/orders/regular/" + *open, other);
  EXPECT_FALSE(b->cancel_order(*open));
  EXPECT_FALSE(b->modify_order(modify(*open, 99.5)));
  // The replaced routes changed nothing in the fake's book, so the order is still open, and
  // success from either call would have misled the caller.
  EXPECT_EQ(b->get_current_order_status(*open), ORDER_STATUS_OPEN);
}

// A peer that repeats the session token in its error text, without any
// "name=" before it, must not put it in the log.
TEST_F(ZerodhaBrokerTest, ATokenRepeatedInAnErrorTextIsMasked) {
  const auto b = make();
  test::LogCapture cap;
  // The broker logs the text of an input error, which is the way the token could get into the log.
  // The text repeats the very token the broker was built with, so it can be masked by its value.
  fake.enqueue_error("GET", "/user/margins/equity", 400, "InputException",
                     std::string("bad session ") + FakeKiteServer::DEFAULT_TOKEN + " for " +
                         FakeKiteServer::DEFAULT_API_KEY);
  (void)b->get_balance(0.0);
  EXPECT_TRUE(cap.contains("bad session ***")) << cap.all_text();
  EXPECT_EQ(cap.all_text().find(FakeKiteServer::DEFAULT_TOKEN), std::string::npos);
}

// An order-history row without a status is unreadable, not open.
TEST_F(ZerodhaBrokerTest, HistoryRowWithoutAStatusIsUnknown) {
  const auto b = make();
  // The status is missing, null and empty in turn. Reading any of them as open would make a caller
  // wait for an order whose state is not known.
  for (const char* body : {R"({"status":"success","data":[{"order_id":"77"}]})",
                           R"({"status":"success","data":[{"order_id":"77","status":null}]})",
                           R"({"status":"success","data":[{"order_id":"77","status":""}]})"}) {
    // Each queued reply serves one request, so it is queued again for the second call.
    fake.enqueue_reply("GET", "/orders/77", 200, body);
    EXPECT_FALSE(b->get_current_order_status("77")) << body;
    fake.enqueue_reply("GET", "/orders/77", 200, body);
    EXPECT_FALSE(b->get_fill_price("77")) << body;
  }
  // An error reply with neither a type nor a message must still give no status.
  fake.enqueue_reply("GET", "/orders/77", 400, R"({"status":"error"})");
  EXPECT_FALSE(b->get_current_order_status("77"));
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(ZerodhaBrokerTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  fake.name_no_order_ids(1);
  const auto id = b->place_order(order("NFO:NIFTY2532022500CE"));
  ASSERT_TRUE(id);
  // One request and one order in the book show that the id came from a lookup and not from a
  // second placement, which would have doubled the position.
  EXPECT_EQ(posts().size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["order_id"], *id);
}

TEST_F(ZerodhaBrokerTest, LostOrderReplyIsLookedUpNotResentBlindly) {
  const auto b = make();
  // Found: the order reached Kite, its reply was lost.
  fake.lose_order_replies(1);
  const auto found = b->place_order(order("NFO:NIFTY2532022500CE"));
  ASSERT_TRUE(found);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["order_id"], *found);

  // Absent: a book may show an order late, so a 503 after the request went
  // out leaves its outcome unknown: nothing is resent, no refusal noted.
  fake.enqueue_error("POST", "/orders/regular", 503, "NetworkException", "OMS unreachable");
  // The book can be read and does not hold the order, yet the broker does not take that as proof
  // that it was never placed.
  EXPECT_FALSE(b->place_order(order("NFO:NIFTY2532022500CE")));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(fake.order_book().size(), 1u);

  // Unknown: the book cannot be read, so nothing is resent.
  test::LogCapture cap;
  fake.enqueue_error("POST", "/orders/regular", 504, "NetworkException", "Gateway timed out");
  // The book request gets a page that is not JSON, so the lookup by tag has nothing to go on.
  fake.enqueue_reply("GET", "/orders", 502, "<html>bad gateway</html>", "text/html");
  EXPECT_FALSE(b->place_order(order("NFO:NIFTY2532022500CE")));
  EXPECT_EQ(posts().size(), 3u);
  EXPECT_TRUE(cap.contains("[ZerodhaBroker.place_order] Order state unknown after: "));

  // A refused rate (429) never reached the order book: resent normally.
  fake.enqueue_error("POST", "/orders/regular", 429, "NetworkException", "Too many requests");
  EXPECT_TRUE(b->place_order(order("NFO:NIFTY2532022500CE")));
  EXPECT_EQ(posts().size(), 5u);
}

TEST_F(ZerodhaBrokerTest, TriageRetriesGivesUpAndReportsARefusedSession) {
  const auto b = make();
  fake.enqueue_error("GET", "/user/margins/equity", 429, "NetworkException", "Too many requests");
  fake.enqueue_error("GET", "/user/margins/equity", 500, "GeneralException", "Something went wrong");
  fake.set_live_balance(5000.0);
  // The third try succeeds after one refused rate and one server error, so there are two waits.
  EXPECT_EQ(b->get_balance(0.0), 5000.0);
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5}));

  sleeps.clear();
  test::LogCapture cap;
  for (int i = 0; i < 3; ++i) fake.enqueue_reply("GET", "/user/profile", 503, "", "text/plain");
  EXPECT_FALSE(b->get_profile());
  // The waits follow 2^n + 0.5 for n = 0, 1 and 2. The third wait comes after the last try as
  // well: only three bad replies are queued, and a fourth request would have got a good profile.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap.contains("[ZerodhaBroker.get_profile] General error, retry 3: HTTP 503"));
  EXPECT_TRUE(cap.contains("[ZerodhaBroker.get_profile] Max retries reached."));

  const std::size_t before = fake.requests().size();
  // Bad input would fail the same way each time, so it costs one request and no retry.
  fake.enqueue_error("GET", "/portfolio/positions", 400, "InputException", "Invalid segment");
  EXPECT_TRUE(b->get_positions().empty());
  EXPECT_EQ(fake.requests().size(), before + 1);
  EXPECT_TRUE(cap.contains("[ZerodhaBroker.get_positions] Data/Input error: Invalid segment"));

  fake.expire_session();
  const std::size_t at_expiry = fake.requests().size();
  // A refused session is thrown where other failures return an empty value, so a caller cannot
  // mistake it for a zero balance.
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_EQ(fake.requests().size(), at_expiry + 1);  // never retried
  EXPECT_TRUE(cap.contains("[ZerodhaBroker.get_balance] Token error: Incorrect `api_key` or `access_token`."));
  {
    // The lock guards the message list and is given up at the end of the block, before the next
    // broker calls, which may report again and would need it.
    std::lock_guard lock(reporter->m);
    ASSERT_EQ(reporter->messages.size(), 1u);
    EXPECT_EQ(reporter->messages[0], "Incorrect `api_key` or `access_token`.");
  }
  // The connection check answers false on a refused session and does not throw.
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->get_fill_price("1"));  // best effort: swallowed after the leading check
}

TEST_F(ZerodhaBrokerTest, ClockExpiryIsReportedAndTheRecoveredTokenIsUsed) {
  const auto b = make();
  // From 10:00 on 17 March, 21 hours lead to 07:00 on the 18th, one hour after the token ran out.
  clk->advance(std::chrono::hours(21));  // past 06:00 next day
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  std::function<void()> recovery;
  {
    std::lock_guard lock(reporter->m);
    ASSERT_EQ(reporter->messages.size(), 1u);
    EXPECT_EQ(reporter->messages[0].rfind("Token expired at 2025-03-18 06:00:00", 0), 0u) << reporter->messages[0];
    // Copied out under the lock and run later, once the new token has been stored.
    recovery = reporter->recovery;
  }
  // The expiry is found by the clock before anything is sent, so the fake has seen no request at
  // all.
  EXPECT_TRUE(fake.requests().empty());
  // Creating a feed with an expired token gives no handle, where the balance call above threw. The
  // reason goes to the reporter in both cases.
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
  EXPECT_EQ(reporter->messages.back(), "Cannot create websocket with expired token");

  // The order matters: the fake must accept the new token and the record must hold it before the
  // recovery runs, since that is when the broker reads the record again.
  fake.set_access_token("fresh-token");
  save_token("fresh-token", "2025-03-19T06:00:00+05:30");
  ASSERT_TRUE(recovery);
  test::LogCapture cap;
  recovery();
  EXPECT_TRUE(cap.contains("[ZerodhaBroker] Kite client re-initialized with new token"));
  // The recovery replaces the expiry along with the token. With the old expiry kept, the new token
  // would still be refused by the clock.
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 19, 6, 0));
  EXPECT_EQ(TradeState::get_instance().token(), "fresh-token");
  clk->advance(std::chrono::seconds(61));
  EXPECT_TRUE(b->get_profile());
}

TEST_F(ZerodhaBrokerTest, SessionExchangeSavesATokenRecordUntilSixNextMorning) {
  const auto b = make();
  set_broker_host("zerodha", "login", "https://kite.example.test");
  EXPECT_EQ(b->get_login_url(), "https://kite.example.test/connect/login?v=3&api_key=kite-api-key");
  fake.add_route(
      "POST", "/session/token",
      [](const FakeKiteServer::Request& r) {
        FakeKiteServer::Reply reply;
        // The checksum is SHA-256 over the API key, the request token and the secret, joined in
        // that order. The fake works it out again, so a wrong order or secret gets the 403.
        if (r.param("checksum") != sha256_hex(r.param("api_key") + r.param("request_token") + "kite-secret")) {
          reply.status = 403;
          reply.body = FakeKiteServer::error_body("TokenException", "Invalid `checksum`.");
          return reply;
        }
        reply.body = FakeKiteServer::success({{"access_token", "exchanged-token"}, {"refresh_token", ""}});
        return reply;
      },
      false);
  EXPECT_EQ(b->generate_session("req-token"), "exchanged-token");
  // The exchange updates three places that must agree: the stored record, the broker's own expiry
  // and the shared trade state.
  const Json record = tokens().get();
  EXPECT_EQ(record["access_token"], "exchanged-token");
  EXPECT_EQ(record["expires_at"], "2025-03-18T06:00:00+05:30");  // Kite ends sessions at 06:00
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 18, 6, 0));
  EXPECT_EQ(TradeState::get_instance().token(), "exchanged-token");

  // The second broker is built after the secret was changed, so its checksum does not match.
  // Unlike a refused session in an account call, this failure is logged and returned as no token,
  // not thrown.
  setting->set_secret_key("wrong");
  const auto other = std::make_shared<ZerodhaBroker>(nullptr, setting);
  test::LogCapture cap;
  EXPECT_FALSE(other->generate_session("req-token"));
  EXPECT_TRUE(cap.contains("[ZerodhaBroker.generate_session] Invalid `checksum`."));
}

// ------------------------------------------------------------------ feed

using FeedProbe = test::FeedRecorder;

WsHandle open_feed(ZerodhaBroker& b, FeedProbe& p) { return p.open(b); }

// A full packet of the subscribed option at 120.50, bid 120.45, ask 120.55.
FakeKiteFeed::Quote option_quote() {
  // Prices on the feed are whole hundredths, so 12050 stands for 120.50. Depth entries 0 to 4 are
  // the buy side and 5 to 9 the sell side, so entries 0 and 5 hold the best bid and ask. The time
  // 1742185800 is 10:00 Indian time on 17 March 2025.
  FakeKiteFeed::Quote q;
  q.token = FakeKiteServer::NIFTY_22500_CE;
  q.last = 12050;
  q.volume = 1500;
  q.oi = 900;
  q.exchange_time = 1742185800;
  q.depth[0] = {75, 12045, 2};
  q.depth[5] = {150, 12055, 3};
  return q;
}

TEST_F(ZerodhaBrokerTest, FeedSubscribesMapsTicksAndClosesOnce) {
  FakeKiteFeed feed;
  set_broker_host("zerodha", "feed", feed.ws.url("/"));
  const auto b = make();
  FeedProbe p;
  const WsHandle h = open_feed(*b, p);
  ASSERT_TRUE(h);
  b->ws_connect(h);
  ASSERT_TRUE(p.wait([&] { return p.connects == 1; }));
  // The feed takes its credentials from the query of the address, not from an Authorization header
  // as the REST calls do.
  const std::string target = feed.ws.handshakes().at(0).target;
  EXPECT_NE(target.find("api_key=kite-api-key"), std::string::npos);
  EXPECT_NE(target.find("access_token=kite-access-token"), std::string::npos);

  test::LogCapture cap;
  // One unknown name is logged and skipped, and the other two are still subscribed.
  b->ws_subscribe(h, {"NSE:NIFTY 50", "NFO:NIFTY2532022500CE", "NFO:NOSUCH"});
  EXPECT_TRUE(cap.contains("ZerodhaBroker.ws_subscribe: no token for NFO:NOSUCH"));
  EXPECT_TRUE(cap.contains("ZerodhaBroker: subscribed 2 tokens"));
  // One subscription sends two messages, the subscribe request and the mode request, so both must
  // have arrived before the fake's state is read.
  ASSERT_TRUE(feed.ws.wait_for_received(2));
  EXPECT_EQ(feed.subscribed(), (std::set<long long>{FakeKiteServer::NIFTY_50, FakeKiteServer::NIFTY_22500_CE}));
  ASSERT_EQ(feed.mode_requests().size(), 1u);
  EXPECT_EQ(feed.mode_requests()[0][0], "full");

  feed.push_heartbeat();
  const FakeKiteFeed::Quote q = option_quote();
  // One binary frame carries three packets and must give three ticks in the same order. The
  // heartbeat sent before it must give none, or the count would be four.
  feed.ws.push_binary(FakeKiteFeed::frame({FakeKiteFeed::index_packet(256265, 2250000, 2260000, 2240000, 2245000,
                                                                      2248000, 0, 1742185800),
                                           FakeKiteFeed::quote_packet(q, true),
                                           FakeKiteFeed::ltp_packet(2560258, 4000)}));
  ASSERT_TRUE(p.wait([&] { return p.ticks.size() == 3; }));
  std::vector<Json> ticks;
  {
    // The ticks arrive on another thread, so they are copied under the lock and then checked
    // without holding it.
    std::lock_guard lock(p.mutex);
    ticks = p.ticks;
  }
  const auto index = b->normalize_tick(ticks[0]);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->symbol, "NSE:NIFTY 50");
  EXPECT_EQ(index->ltp, 22500.0);
  EXPECT_EQ(index->open, 22450.0);
  EXPECT_EQ(index->timestamp, "2025-03-17T10:00:00+05:30");
  EXPECT_FALSE(index->volume);
  const auto option = b->normalize_tick(Json::array({ticks[1], ticks[0]}));  // a list: its first element
  ASSERT_TRUE(option);
  EXPECT_EQ(option->symbol, "NFO:NIFTY2532022500CE");
  EXPECT_EQ(option->ltp, 120.5);
  EXPECT_EQ(option->bid, 120.45);
  EXPECT_EQ(option->ask, 120.55);
  EXPECT_EQ(option->volume, 1500.0);
  EXPECT_EQ(option->oi, 900.0);
  // This token was never subscribed, so no name is known for it and the number itself is used in
  // the symbol.
  EXPECT_EQ(b->normalize_tick(ticks[2])->symbol, "TOKEN:2560258");
  // A tick without a last price is of no use and gives nothing, as do an empty list and a value
  // that is not an object.
  EXPECT_FALSE(b->normalize_tick(Json{{"instrument_token", 1}}));
  EXPECT_FALSE(b->normalize_tick(Json::array()));
  EXPECT_FALSE(b->normalize_tick(Json("text")));

  b->ws_unsubscribe(h, {"NSE:NIFTY 50"});
  ASSERT_TRUE(feed.ws.wait_for_received(3));
  EXPECT_EQ(feed.subscribed(), (std::set<long long>{FakeKiteServer::NIFTY_22500_CE}));

  b->ws_disconnect(h);
  EXPECT_TRUE(feed.ws.wait_for_client_close());
  // Sent after the close to show that nothing more reaches the callbacks: the tick count at the
  // end is still 3.
  feed.push_tick(FakeKiteServer::NIFTY_22500_CE, 130.0);
  // After the disconnect a tick that was normalised before gives nothing, not even the fallback
  // symbol with the token number.
  EXPECT_FALSE(b->normalize_tick(ticks[1]));
  // The second disconnect and the cleanup must both be harmless. The close callback has run once
  // in the end, with the reason of the first call.
  b->ws_disconnect(h);
  b->cleanup();
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.ticks.size(), 3u);
  EXPECT_EQ(p.closes, (std::vector<std::string>{"disconnected by user"}));
}

TEST_F(ZerodhaBrokerTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  FakeKiteFeed feed;
  set_broker_host("zerodha", "feed", feed.ws.url("/"));
  const auto b = make();
  const FakeKiteFeed::Quote q = option_quote();
  const std::string frame = FakeKiteFeed::frame(
      {FakeKiteFeed::index_packet(256265, 2250000, 2260000, 2240000, 2245000, 2248000, 0, 1742185800),
       FakeKiteFeed::quote_packet(q, true), FakeKiteFeed::quote_packet(q, false), FakeKiteFeed::ltp_packet(2560258, 4000)});
  std::vector<NormalizedTick> by_map, typed;
  // The same broker opens two feeds in turn, first with raw messages and then with typed ticks,
  // and both receive the same frame.
  for (const bool typed_session : {false, true}) {
    FeedProbe p;
    const WsHandle h = typed_session ? p.open_typed(*b) : p.open(*b);
    ASSERT_TRUE(h);
    b->ws_connect(h);
    ASSERT_TRUE(p.wait([&] { return p.connects == 1; }));
    b->ws_subscribe(h, {"NSE:NIFTY 50", "NFO:NIFTY2532022500CE"});
    // The fake counts messages over both sessions and each subscription sends two, so the second
    // session waits for 4.
    ASSERT_TRUE(feed.ws.wait_for_received(typed_session ? 4 : 2));
    feed.ws.push_binary(frame);
    // Only one of the two lists fills in a session, so their sum reaches 4 whichever form is in
    // use.
    ASSERT_TRUE(p.wait([&] { return p.ticks.size() + p.typed.size() == 4; }));
    if (typed_session) {
      std::lock_guard lock(p.mutex);
      EXPECT_TRUE(p.ticks.empty());
      typed = p.typed;
    } else {
      // Must run before the disconnect below, because afterwards the broker no longer normalises
      // ticks.
      by_map = p.normalised(*b);
    }
    b->ws_disconnect(h);
  }
  ASSERT_EQ(by_map.size(), 4u);
  // Compares whole ticks in order, so a field filled in by only one of the two paths shows up
  // here.
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[1].symbol, "NFO:NIFTY2532022500CE");
  EXPECT_EQ(typed[1].time, Instant(std::chrono::seconds(1742185800)));
  EXPECT_EQ(typed[3].symbol, "TOKEN:2560258");
}

TEST_F(ZerodhaBrokerTest, RefusedFeedHandshakeIsAnErrorAndAClose) {
  FakeKiteFeed feed;
  feed.ws.reject_upgrades(403);
  set_broker_host("zerodha", "feed", feed.ws.url("/"));
  const auto b = make();
  FeedProbe p;
  const WsHandle h = open_feed(*b, p);
  ASSERT_TRUE(h);
  b->ws_connect(h);
  // Waits for the close and not for a connect, since a refused handshake never reports one.
  ASSERT_TRUE(p.wait([&] { return !p.closes.empty(); }));
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.connects, 0);
  EXPECT_EQ(p.errors.size(), 1u);
  // 1006 is the WebSocket code for a connection that ended without a close frame. Only the start
  // is compared, as the text after it is not fixed.
  EXPECT_EQ(p.closes[0].rfind("1006: ", 0), 0u) << p.closes[0];
}

TEST_F(ZerodhaBrokerTest, TickTimeFallsBackToTheExchangeTime) {
  const auto b = make();
  const Json exchange_time = "2025-03-17T10:00:01+05:30";
  struct Case {
    std::optional<Json> own;  // the tick's `timestamp`; none: no such key
    std::string expected;
  };
  const Case cases[] = {
      {"2025-03-17T10:00:00+05:30", "2025-03-17T10:00:00+05:30"},
      {Json(nullptr), exchange_time.get<std::string>()},
      {"", exchange_time.get<std::string>()},
      {std::nullopt, exchange_time.get<std::string>()},
  };
  // The tick's own time wins when it has one. Null, empty and missing all count as having none and
  // give the exchange time.
  for (const auto& c : cases) {
    Json raw{{"instrument_token", 12345}, {"last_price", 101.5}, {"exchange_timestamp", exchange_time}};
    // The key is added only when the case has a value, which keeps a missing key apart from a null
    // one.
    if (c.own) raw["timestamp"] = *c.own;
    const auto tick = b->normalize_tick(raw);
    ASSERT_TRUE(tick) << raw.dump();
    EXPECT_EQ(tick->timestamp, c.expected) << raw.dump();
  }
  // With neither time the tick is still accepted and its timestamp is left empty, because the
  // price is good without it.
  const auto bare = b->normalize_tick(Json{{"instrument_token", 12345}, {"last_price", 101.5}, {"timestamp", nullptr}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->timestamp, "");
}

TEST_F(ZerodhaBrokerTest, OptionSymbolsTakeTheirExchange) {
  const auto b = make();
  // Only the start of the name is checked: NIFTY options belong to NFO and SENSEX options to BFO,
  // and the prefix must be right for quotes and orders to find them.
  const auto nifty = b->build_option_symbol("NIFTY", 22480.0, "CE", 0, 0);
  ASSERT_TRUE(nifty);
  EXPECT_EQ(nifty->rfind("NFO:NIFTY", 0), 0u) << *nifty;
  const auto sensex = b->build_option_symbol("SENSEX", 74000.0, "PE", 0, 0);
  ASSERT_TRUE(sensex);
  EXPECT_EQ(sensex->rfind("BFO:SENSEX", 0), 0u) << *sensex;
  const auto chain = b->build_option_chain("NIFTY", 22480.0, "CE", 0, 2, 2);
  // Two strikes on each side and the one in the middle make five.
  ASSERT_EQ(chain.size(), 5u);
  for (const auto& s : chain) EXPECT_EQ(s.rfind("NFO:", 0), 0u);
}

}  // namespace
}  // namespace kestrelvane
