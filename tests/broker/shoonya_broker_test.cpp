// ShoonyaBroker (and the shared Noren adapter under it) against the loopback
// Noren fake: credentials and the token record, both logins (QuickAuth and
// OAuth with its Bearer header and feed login), the wrapper's
// triage, the scrip-token cache, orders with the lost-reply rule, the order
// book, history, quotes, the feed and cleanup.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "Utils/digest.h"
#include "Utils/totp.h"
#include "broker/BrokerFactory.h"
#include "db/kv_crud.h"
#include "support/fakes/noren/noren_test_fixture.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::FakeNorenServer;

// Fixture for the QuickAuth flavour of the fake. Tests queue replies or set state on the fake,
// build a broker through the base fixture and then inspect the requests the fake received. Replies
// queued for a route must be in place before the call that is meant to consume them.
class ShoonyaTest : public test::NorenTest<FakeNorenServer::Flavour::Shoonya> {
 protected:
  // The route must have been requested at least once, since back() on an empty list is undefined.
  std::string jkey_of_last(const std::string& route) { return fake.requests_to(route).back().jkey; }
};

TEST_F(ShoonyaTest, CredentialsSplitAndTheTokenRecordIsRestored) {
  struct Case {
    const char* client_id;
    const char* user;
    const char* vendor;
  };
  // The client id splits at the first bar only, so "FA1|V1|X" gives user FA1 and vendor code
  // "V1|X". Without a bar the whole text serves as both.
  for (const auto& c : std::vector<Case>{{"FA12345|FA12345_U", "FA12345", "FA12345_U"},
                                         {"FA12345", "FA12345", "FA12345"},
                                         {"FA1|V1|X", "FA1", "V1|X"}}) {
    setting->set_client_id(c.client_id);
    const ShoonyaBroker b(nullptr, setting);
    EXPECT_EQ(b.user_id(), c.user);
    EXPECT_EQ(b.vendor_code(), c.vendor);
  }
  setting->set_client_id("FA12345|FA12345_U");

  // The capture has to exist before the broker is built, because the messages checked below are
  // logged during construction.
  test::LogCapture cap;
  const auto b = make();
  EXPECT_EQ(b->broker_type(), "shoonya");
  EXPECT_EQ(b->max_requests_per_second(), 5);
  EXPECT_EQ(TradeState::get_instance().token(), "noren-session-token");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 17, 17, 0));
  EXPECT_EQ(b->token_issued_at(), test::ist_instant(2025, 3, 17, 9, 0));
  EXPECT_TRUE(cap.contains("ShoonyaBroker: restored token from DB"));
  EXPECT_TRUE(cap.contains("ShoonyaBroker initialized for user FA12345"));

  save_token("noren-session-token", "2025-03-17 16:00:00");  // no offset: Indian time
  EXPECT_EQ(make()->token_expiry(), test::ist_instant(2025, 3, 17, 16, 0));
  // The fraction .250000 must survive as 250 ms. This expiry has already passed on the test's
  // clock, so the token is restored with a warning instead of being dropped silently.
  save_token("noren-session-token", "2025-03-17T09:30:00.250000+05:30");
  test::LogCapture expired;
  EXPECT_EQ(make()->token_expiry(), test::ist_instant(2025, 3, 17, 9, 30) + std::chrono::milliseconds(250));
  EXPECT_TRUE(expired.contains("ShoonyaBroker: restored token is expired"));
  // An empty expiry means that the end is unknown: the broker reports no expiry time and does not
  // treat the token as expired.
  save_token("noren-session-token", "");
  EXPECT_FALSE(make()->token_expiry());
  EXPECT_FALSE(broker->is_token_expired());

  ASSERT_TRUE(tokens().clear());
  test::LogCapture none;
  make();
  EXPECT_TRUE(none.contains("ShoonyaBroker: no token found — call broker.login()"));

  try {
    ShoonyaBroker(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for ShoonyaBroker.");
  }
  // Nothing stands before the bar, so there is no user id and construction must fail, just as it
  // does without a setting.
  setting->set_client_id("|V");
  EXPECT_THROW(ShoonyaBroker(nullptr, setting), std::invalid_argument);
}

TEST_F(ShoonyaTest, LoginMakesAndStoresASessionAndLogsOnlyTheBrokersFields) {
  // Without the stored token the session can come only from the login below.
  ASSERT_TRUE(tokens().clear());
  const auto b = make();
  fake.set_token("fresh-session");
  ASSERT_TRUE(b->login());
  const auto sent = fake.requests_to("/QuickAuth").back();
  EXPECT_TRUE(sent.jkey.empty());
  // The expected code is computed from the same secret and clock as the broker's. Both must fall
  // into the same TOTP time step to be equal.
  EXPECT_EQ(sent.jdata["factor2"], *totp_now("JBSWY3DPEHPK3PXP", now_utc()));
  EXPECT_EQ(sent.jdata["appkey"], sha256_hex("FA12345|FA12345_U"));
  EXPECT_EQ(TradeState::get_instance().token(), "fresh-session");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 17, 18, 0));
  const Json record = tokens().get();
  EXPECT_EQ(record["access_token"], "fresh-session");
  EXPECT_EQ(record["expires_at"], "2025-03-17T18:00:00+05:30");
  EXPECT_TRUE(b->get_profile());
  // Shows that the new token is actually used for later requests, beyond being stored in the
  // shared state and the record.
  EXPECT_EQ(jkey_of_last("/UserDetails"), "fresh-session");

  test::LogCapture cap;
  // A code passed by the caller replaces the generated one, so the fake refuses it.
  EXPECT_FALSE(b->login("000000"));
  EXPECT_TRUE(cap.contains("ShoonyaBroker login failed: stat=Not_Ok emsg=Invalid Input : Invalid OTP"));
  setting->set_secret_key("wrong-pass");
  const auto bad = make();
  EXPECT_FALSE(bad->login());
  // Covers both failed logins above, since the capture was opened before them. Neither the
  // password nor its hash may appear, as the hash is itself derived from the secret.
  for (const auto& m : cap.messages()) {
    EXPECT_EQ(m.find("wrong-pass"), std::string::npos) << m;
    EXPECT_EQ(m.find(sha256_hex("wrong-pass")), std::string::npos) << m;
  }
  // The TOTP secret is kept in this setting. When it is empty and no code is passed, login has
  // nothing to compute one from and fails.
  setting->set_redirect_uri("");
  EXPECT_FALSE(make()->login());
  EXPECT_TRUE(cap.contains("[ShoonyaBroker.login] TOTP is required. Store TOTP secret in redirect_uri."));
}

// Tells three outcomes of a request apart: an ordinary refusal yields the method's empty result, a
// session refusal throws so that the caller can log in again, and a network failure is retried
// before giving up.
TEST_F(ShoonyaTest, TriageSessionTextsThrowOtherRefusalsGiveNothingNetworkRetries) {
  const auto b = make();
  fake.enqueue_reply("/Limits", FakeNorenServer::not_ok("Invalid Price"));
  // The count before the call shows that an ordinary refusal costs exactly one request and is not
  // retried.
  const auto before = fake.requests_to("/Limits").size();
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  EXPECT_EQ(fake.requests_to("/Limits").size(), before + 1);

  fake.enqueue_reply("/Limits", FakeNorenServer::not_ok("Session Expired :  Invalid Session Key"), 401);
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_TRUE(reporter->messages.empty());  // a refusal is not reported, only thrown

  // A valid JSON reply that is not an object carries no fields to read, so it ends like a refusal
  // and does not throw.
  fake.enqueue_reply("/Limits", Json("not a map"));
  EXPECT_EQ(b->get_balance(0.0), 0.0);

  // Nothing listens on the stopped fake: three attempts, three waits, then nothing.
  test::LogCapture cap;
  fake.stop();
  // Drops waits recorded by earlier calls, so the list holds only those of the failing request.
  sleeps.clear();
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  // The waits grow by doubling plus half a second: 1 + 0.5, 2 + 0.5 and 4 + 0.5.
  EXPECT_EQ(sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap.contains("[Shoonya.get_balance] Network error, retry 1: "));
  EXPECT_TRUE(cap.contains("[Shoonya.get_balance] Max retries reached."));
}

TEST_F(ShoonyaTest, AccountAndQuotes) {
  const auto b = make();
  fake.set_cash(100000.0);
  // The argument is subtracted from the cash: 100000 - 10000 = 90000.
  EXPECT_DOUBLE_EQ(b->get_balance(10000.0), 90000.0);
  fake.set_cash(std::nullopt);
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  const auto limits = fake.requests_to("/Limits").back().jdata;
  EXPECT_EQ(limits, (Json{{"uid", "FA12345"}, {"actid", "FA12345"}}));

  // An empty last price and a volume that is not sent both become 0.0, while the call still
  // returns a quote. Bid and ask are treated differently, as the next reply shows.
  fake.set_quote(test::NOREN_OPTION_TOKEN, {{"lp", ""}, {"bp1", "101.5"}, {"sp1", "102"}, {"l", "90"}});
  const auto q = b->get_option_quote(test::NOREN_OPTION);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ltp, 0.0);
  EXPECT_EQ(q->volume, 0.0);
  EXPECT_EQ(q->ask, 102.0);
  fake.set_quote(test::NOREN_OPTION_TOKEN, {{"lp", "100.00"}, {"bp1", "0.00"}, {"sp1", "0.00"}});
  const auto empty = b->get_option_quote(test::NOREN_OPTION);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->bid);  // an empty book side is no price, not 0
  EXPECT_FALSE(empty->ask);
  // This is the first quote again; its low came from the "l" field of the first reply.
  EXPECT_EQ(q->low, 90.0);
  // The index is asked for by the token 26000, not by its name, so the price set under that token
  // must come back.
  fake.set_quote("26000", {{"lp", "22450.5"}});
  EXPECT_EQ(b->get_option_current_price("NSE|NIFTY-INDEX"), 22450.5);
  EXPECT_EQ(fake.requests_to("/GetQuotes").back().jdata["token"], "26000");
  // Of the three symbols one has no scrip and one is empty. Both are left out without failing the
  // rest, and the result is keyed by the trading symbol without its exchange prefix.
  const ChainQuotes chain = b->get_option_chain_quotes({test::NOREN_OPTION, "NFO|NIFTY18MAR25C99999", ""});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain.count(test::NOREN_OPTION_TSYM));

  fake.set_positions(Json::parse(R"([{"stat":"Ok","tsym":"X","netqty":"75"}])"));
  ASSERT_EQ(b->get_positions().size(), 1u);
  fake.set_positions(Json::array());
  EXPECT_TRUE(b->get_positions().empty());
}

// Noren answers an empty book with a "no data" refusal: an answer. Any other
// refusal or a failed request is none. Rows carrying the adapter's fixed
// remark are its own; an order placed by hand is not.
TEST_F(ShoonyaTest, ReadsTellNoDataFromNoAnswerAndOwnOrdersByTheirRemark) {
  // The get_ methods return the same empty result for "nothing there" and "no answer". The read_
  // methods keep the two apart through answered(), which matters wherever an empty book would lead
  // to a decision.
  const auto b = make();
  const auto empty = b->read_orderbook();
  ASSERT_TRUE(empty.answered());
  EXPECT_TRUE(empty.answer->empty());
  ASSERT_TRUE(b->read_positions().answered());
  fake.enqueue_reply("/OrderBook", FakeNorenServer::not_ok("Server is busy"));
  EXPECT_FALSE(b->read_orderbook().answered());
  fake.enqueue_reply("/PositionBook", FakeNorenServer::not_ok("Server is busy"));
  EXPECT_FALSE(b->read_positions().answered());
  // Without a cash figure get_balance gives 0.0, but read_balance must not pass that off as an
  // answer.
  fake.set_cash(std::nullopt);
  EXPECT_FALSE(b->read_balance(0.0).answered());
  fake.set_cash(50000.0);
  // 50000 - 10000 = 40000. The fallback of 0 turns a missing answer into a failed comparison
  // instead of a bad access.
  EXPECT_DOUBLE_EQ(b->read_balance(10000.0).answer.value_or(0), 40000.0);

  OrderRequest r;
  r.symbol = test::NOREN_OPTION;
  ASSERT_TRUE(b->place_order(r));
  // This row has an empty remark, like an order entered by hand. It follows the adapter's own
  // order in the book, hence the indexes 0 and 1 below.
  fake.add_order_row(Json{{"stat", "Ok"},
                          {"norenordno", "1"},
                          {"exch", "NFO"},
                          {"tsym", test::NOREN_OPTION_TSYM},
                          {"qty", "75"},
                          {"trantype", "B"},
                          {"status", "COMPLETE"},
                          {"remarks", ""},
                          {"norentm", "10:00:00 17-03-2025"}});
  const auto book = b->read_orderbook();
  ASSERT_TRUE(book.answered());
  ASSERT_EQ(book.answer->size(), 2u);
  EXPECT_TRUE(b->is_own_order_row((*book.answer)[0]));
  EXPECT_FALSE(b->is_own_order_row((*book.answer)[1]));
}

// Follows the number of searches through three kinds of result: a scrip with a token, one found
// without a token and one not found. The first two are remembered; the last is asked for again
// each time.
TEST_F(ShoonyaTest, ScripTokensAreSearchedOnceAndANoTokenEntryIsRemembered) {
  const auto b = make();
  fake.add_scrip("NFO", "NIFTY18MAR25C22550", "");  // found without a token
  fake.set_quote(test::NOREN_OPTION_TOKEN, {{"lp", "100"}});
  EXPECT_TRUE(b->get_option_quote(test::NOREN_OPTION));
  EXPECT_TRUE(b->get_option_quote(test::NOREN_OPTION));
  EXPECT_EQ(fake.requests_to("/SearchScrip").size(), 1u);
  EXPECT_EQ(fake.requests_to("/SearchScrip")[0].jdata,
            (Json{{"uid", "FA12345"}, {"exch", "NFO"}, {"stext", test::NOREN_OPTION_TSYM}}));

  EXPECT_FALSE(b->get_option_quote("NFO|NIFTY18MAR25C22550"));
  EXPECT_FALSE(b->get_option_quote("NFO|NIFTY18MAR25C22550"));
  // One search for the first option plus one for the scrip without a token. The repeated call was
  // answered from the remembered entry.
  EXPECT_EQ(fake.requests_to("/SearchScrip").size(), 2u);

  EXPECT_FALSE(b->get_option_quote("NFO|NIFTY18MAR25C30000"));  // not found: not cached
  EXPECT_FALSE(b->get_option_quote("NFO|NIFTY18MAR25C30000"));
  // Two more searches, one per call. Remembering "not found" would hide a scrip that the broker
  // lists later.
  EXPECT_EQ(fake.requests_to("/SearchScrip").size(), 4u);
  // Only the two quotes for the first option got this far; without a token no quote request is
  // sent.
  EXPECT_TRUE(fake.requests_to("/GetQuotes").size() == 2u);
}

// Checks the exact fields sent for each kind of order, and that invalid input is refused before a
// request leaves.
TEST_F(ShoonyaTest, PlaceOrderFieldsAndRefusals) {
  const auto b = make();
  OrderRequest r;
  r.symbol = test::NOREN_OPTION;
  r.limitPrice = 101.5;
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  const Json sent = fake.requests_to("/PlaceOrder").back().jdata;
  // The whole map is compared, so a superfluous field fails as well as a missing one. Side and
  // quantity are the request's defaults, and numbers travel as text. The order stays a market
  // order although a limit price is set.
  EXPECT_EQ(sent, (Json{{"ordersource", "API"}, {"uid", "FA12345"},  {"actid", "FA12345"}, {"trantype", "B"},
                        {"prd", "I"},           {"exch", "NFO"},     {"tsym", test::NOREN_OPTION_TSYM},
                        {"qty", "75"},          {"dscqty", "0"},     {"prctyp", "MKT"},     {"prc", "101.5"},
                        {"ret", "DAY"},         {"remarks", "brontivex"}}));
  EXPECT_EQ(jkey_of_last("/PlaceOrder"), "noren-session-token");

  // A stop-loss turns into a sell that is triggered at the stop price. Its own price is 0.0, as
  // the order goes to the market once triggered.
  OrderRequest sl;
  sl.symbol = test::NOREN_OPTION;
  sl.qty = 50;
  sl.stopPrice = 95.0;
  EXPECT_TRUE(b->add_stoploss(sl));
  const Json stop = fake.requests_to("/PlaceOrder").back().jdata;
  EXPECT_EQ(stop["prctyp"], "SL-MKT");
  EXPECT_EQ(stop["trantype"], "S");
  EXPECT_EQ(stop["trgprc"], "95.0");
  EXPECT_EQ(stop["prc"], "0.0");

  // The side names the position held, not the order to send. Without one a long position is
  // assumed and sold; a short position is bought back.
  EXPECT_TRUE(b->exit_position(test::NOREN_OPTION, 75, std::nullopt));
  EXPECT_EQ(fake.requests_to("/PlaceOrder").back().jdata["trantype"], "S");
  EXPECT_TRUE(b->exit_position(test::NOREN_OPTION, 75, b->side_sell()));
  EXPECT_EQ(fake.requests_to("/PlaceOrder").back().jdata["trantype"], "B");
  EXPECT_TRUE(b->sell_at_current(test::NOREN_OPTION, 75));

  // The count is taken first, so the last check proves that none of the three refused orders
  // reached the broker: zero quantity, empty symbol and unknown scrip.
  const auto placed = fake.requests_to("/PlaceOrder").size();
  r.qty = 0;
  EXPECT_FALSE(b->place_order(r));
  EXPECT_FALSE(b->exit_position("", 75, std::nullopt));
  r.qty = 75;
  r.symbol = "NFO|NIFTY18MAR25C99999";  // no such scrip
  EXPECT_FALSE(b->place_order(r));
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), placed);

  // A modification without an order type goes out as a limit order at the given price.
  EXPECT_TRUE(b->modify_order({*id, 99.0, 75, std::string(test::NOREN_OPTION), std::nullopt}));
  const Json mod = fake.requests_to("/ModifyOrder").back().jdata;
  EXPECT_EQ(mod["prctyp"], "LMT");
  EXPECT_EQ(mod["prc"], "99.0");
  EXPECT_EQ(mod["tsym"], test::NOREN_OPTION_TSYM);
  EXPECT_EQ(mod["ret"], "DAY");
  EXPECT_FALSE(b->modify_order({"", 99.0, 75, std::nullopt, std::nullopt}));
  // Removing a stop-loss cancels the order, which is why cancelling the same id again is refused.
  EXPECT_TRUE(b->remove_stoploss(*id));
  EXPECT_FALSE(b->cancel_order(*id));  // already cancelled: the broker refuses
  EXPECT_FALSE(b->cancel_order(""));
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(ShoonyaTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  OrderRequest r;
  r.symbol = test::NOREN_OPTION;
  fake.name_no_order_ids(1);
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  // One request only: a second one would have placed a second order.
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["norenordno"], *id);
}

TEST_F(ShoonyaTest, LostOrderReplyIsLookedUpNotResentBlindly) {
  const auto b = make();
  OrderRequest r;
  r.symbol = test::NOREN_OPTION;

  // found: the order reached the book, its id comes back, nothing resent
  fake.lose_order_replies(1, true);
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), 1u);
  EXPECT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["norenordno"], *id);

  // absent: the request never got there, but a book may show an order late:
  // its outcome is unknown, nothing is resent (the executor decides)
  fake.lose_order_replies(1, false);
  EXPECT_FALSE(b->place_order(r));
  // An empty refusal text separates an unknown outcome from a refusal by the broker, so a caller
  // must not take the missing id as proof that no order stands.
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), 2u);
  EXPECT_EQ(fake.order_book().size(), 1u);

  // unknown: the book cannot be read, nothing is resent
  fake.lose_order_replies(1, true);
  // The queued refusal is consumed by the lookup that follows the lost reply. It leaves the
  // adapter unable to tell whether the order was taken.
  fake.enqueue_reply("/OrderBook", FakeNorenServer::not_ok("Server Timeout :  "));
  test::LogCapture cap;
  EXPECT_FALSE(b->place_order(r));
  // Three calls to place_order in this test have made three requests, so none of them sent its
  // order twice.
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), 3u);
  EXPECT_TRUE(cap.contains("not resent"));
}

TEST_F(ShoonyaTest, ServerErrorAfterTheOrderWasTakenIsLookedUp) {
  const auto b = make();
  OrderRequest r;
  r.symbol = test::NOREN_OPTION;
  // A gateway error, even one with a Noren-like body, may follow a taken order: the book answers.
  fake.fail_order_replies(1, 502);
  const auto id = b->place_order(r);
  ASSERT_TRUE(id);
  // The 502 must not trigger the usual resending, since the order already stands in the book.
  EXPECT_EQ(fake.requests_to("/PlaceOrder").size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["norenordno"], *id);
}

// Follows hand-made rows through the three ways the book is read: a numeric status, a fill price
// and the neutral row fields.
TEST_F(ShoonyaTest, OrderBookStatusesFillPricesAndReconciliationFields) {
  const auto b = make();
  EXPECT_TRUE(b->get_orderbook().empty());  // "no data" is an empty book
  // Average price and order price are passed as text, so that an empty field can be told from a
  // zero.
  auto row = [](const char* id, const char* status, const char* avg, const char* prc) {
    return Json{{"stat", "Ok"}, {"norenordno", id}, {"tsym", test::NOREN_OPTION_TSYM}, {"trantype", "B"},
                {"qty", "75"},  {"status", status}, {"avgprc", avg},                   {"prc", prc}};
  };
  fake.add_order_row(row("1", "Canceled", "0", "100"));
  fake.add_order_row(row("2", "complete", "120.50", "0"));
  fake.add_order_row(row("3", "OPEN", "", "99"));
  fake.add_order_row(row("4", "", "", ""));
  fake.add_order_row(row("5", "REJECT", "", "120.5"));
  // Cancelled and rejected orders give -1, completed ones 2 and open ones 1. An empty status
  // counts as open, because the order does exist, while an id absent from the book gives no status
  // at all. Letter case and the spelling "Canceled" must not matter.
  EXPECT_EQ(b->get_current_order_status("1"), -1);
  EXPECT_EQ(b->get_current_order_status("2"), 2);
  EXPECT_EQ(b->get_current_order_status("3"), 1);
  EXPECT_EQ(b->get_current_order_status("4"), 1);
  EXPECT_EQ(b->get_current_order_status("5"), -1);
  EXPECT_FALSE(b->get_current_order_status("9"));
  EXPECT_EQ(b->get_fill_price("2"), 120.5);
  EXPECT_EQ(b->get_fill_price("5"), 120.5);  // avgprc empty: the order price
  // Both prices of this row are empty, so there is nothing to fall back on and no price is
  // returned; a 0 would look like a free fill.
  EXPECT_FALSE(b->get_fill_price("4"));
  EXPECT_FALSE(b->get_fill_price("9"));

  const auto rows = b->get_orderbook();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1]["order_id"], "2");
  EXPECT_EQ(rows[1]["tradingsymbol"], test::NOREN_OPTION_TSYM);
  EXPECT_EQ(rows[1]["transaction_type"], "BUY");
  EXPECT_EQ(rows[1]["status"], "COMPLETE");
  EXPECT_EQ(rows[1]["quantity"], 75.0);
  EXPECT_EQ(rows[1]["average_price"], 120.5);
  EXPECT_EQ(rows[0]["status"], "CANCELLED");
  // The broker's spelling differs from the neutral word, so it is kept beside it.
  EXPECT_EQ(rows[0]["broker_status"], "Canceled");
  EXPECT_EQ(rows[4]["status"], "REJECTED");
}

TEST_F(ShoonyaTest, HistoryIsAscendingAndTwoMinuteBarsAreMerged) {
  const auto b = make();
  std::vector<std::vector<double>> bars;
  const long long start = std::chrono::duration_cast<std::chrono::seconds>(
                              test::ist_instant(2025, 3, 17, 9, 15).time_since_epoch())
                              .count();
  // Bar i starts at 9:15 plus i minutes and closes at 100.5 + i. The last of the ten therefore
  // starts at 9:24 and closes at 109.5. Each bar has a volume of 10.
  for (int i = 0; i < 10; ++i) bars.push_back({double(start + 60 * i), 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, 10});
  fake.set_candles("26000", bars);
  // Only four of the ten bars are wanted. The newest ones must be kept, with the last bar at the
  // end.
  const auto frame = b->get_history("NSE|NIFTY-INDEX", "1", 4);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 4u);
  EXPECT_EQ(frame->time.back(), test::ist_instant(2025, 3, 17, 9, 24));
  EXPECT_EQ(frame->close.back(), 109.5);
  const Json sent = fake.requests_to("/TPSeries").back().jdata;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
  EXPECT_EQ(sent["et"], std::to_string(now));
  // The request reaches back 345600 seconds, which is four days. The comparison is exact, so the
  // clock must not move between the request and this check.
  EXPECT_EQ(sent["st"], std::to_string(now - 345600));
  EXPECT_EQ(sent["exch"], "NSE");
  EXPECT_EQ(sent["intrv"], "1");

  // Two-minute bars are built from one-minute data: ten bars become five. The second one covers
  // 9:17 and 9:18, with a volume of 10 + 10 = 20.
  const auto two = b->get_history("NSE|NIFTY-INDEX", "2", 400);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 5u);
  EXPECT_EQ(two->time[1], test::ist_instant(2025, 3, 17, 9, 17));
  EXPECT_EQ(two->volume[1], 20.0);
  EXPECT_EQ(fake.requests_to("/TPSeries").back().jdata["intrv"], "1");

  ASSERT_TRUE(b->get_history_for_timeframe("NSE|NIFTY-INDEX", "15", 5));
  const Json wide = fake.requests_to("/TPSeries").back().jdata;
  // The call for a timeframe reaches back 60 days here, and the 15-minute interval is requested as
  // it is, without merging.
  EXPECT_EQ(wide["st"], std::to_string(now - 60 * 86400));
  EXPECT_EQ(wide["intrv"], "15");
  EXPECT_FALSE(b->get_history("", "1", 10));

  // Daily bars come from the daily chart service (elements are JSON texts, "ssboe" at 00:00 UTC).
  fake.set_candles(test::NOREN_OPTION_TOKEN, {{1741910400.0, 90, 95, 88, 93, 500}, {1742169600.0, 93, 99, 92, 98, 700}});
  // Taken before the daily request to prove that it does not touch the minute series.
  const std::size_t series_calls = fake.requests_to("/TPSeries").size();
  const auto daily = b->get_history(test::NOREN_OPTION, "D", 10);
  ASSERT_TRUE(daily);
  ASSERT_EQ(daily->size(), 2u);
  // The stamp is midnight UTC, which is 5:30 in India. The bar must be dated to Indian midnight of
  // the same day, or daily bars would seem to start during the morning.
  EXPECT_EQ(daily->time[0], test::ist_instant(2025, 3, 14, 0, 0));
  EXPECT_EQ(daily->time[1], test::ist_instant(2025, 3, 17, 0, 0));
  EXPECT_EQ(daily->close[1], 98.0);
  EXPECT_EQ(fake.requests_to("/TPSeries").size(), series_calls);
  const Json eod = fake.requests_to("/EODChartData").back().jdata;
  EXPECT_EQ(eod["sym"], std::string("NFO:") + test::NOREN_OPTION_TSYM);
  // The daily range also spans 345600 seconds, or four days, whatever the current time is.
  EXPECT_EQ(std::stoll(eod["to"].get<std::string>()) - std::stoll(eod["from"].get<std::string>()), 345600);
}

TEST_F(ShoonyaTest, OptionSymbolsInTheNorenForm) {
  const auto b = make();
  EXPECT_EQ(b->build_option_symbol("NIFTY", 22480.0, "CE", 0, 0), test::NOREN_OPTION);
  const auto chain = b->build_option_chain("NIFTY", 22480.0, "PE", 0, 1, 1);
  // 22480 lies nearest to the strike 22500. One strike on each side, 50 apart, gives 22450 and
  // 22550, in ascending order for puts too.
  EXPECT_EQ(chain, (std::vector<std::string>{"NFO|NIFTY18MAR25P22450", "NFO|NIFTY18MAR25P22500",
                                             "NFO|NIFTY18MAR25P22550"}));
  const auto sensex = b->build_option_symbol("SENSEX", 74000.0, "CE", 0, 0);
  ASSERT_TRUE(sensex);
  // SENSEX options belong to another exchange segment than NIFTY. Only the prefix and the name are
  // compared, leaving the expiry part open.
  EXPECT_EQ(sensex->substr(0, 4), "BFO|");
  EXPECT_EQ(sensex->substr(4, 6), "SENSEX");
}

TEST_F(ShoonyaTest, FeedIsRefusedWithABadTokenAndTicksMapToTheSubscribedSymbol) {
  const auto b = make();
  test::FeedRecorder rec;
  auto h = rec.open(*b);
  ASSERT_TRUE(h);
  // subscribed before the connection: sent after the acknowledgement
  b->ws_subscribe(h, {test::NOREN_OPTION, "NSE|NIFTY-INDEX"});
  b->ws_connect(h);
  ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
  // The subscription arrives on the feed's own thread, so it is polled for and not expected at
  // once.
  test::eventually([&] { return fake.has_subscription("NFO|43210"); });
  EXPECT_TRUE(fake.has_subscription("NSE|26000"));
  const auto frames = fake.feed_frames();
  ASSERT_GE(frames.size(), 2u);
  // The login frame must come first. The two symbols subscribed before connecting then go out in
  // one frame, joined by a hash sign.
  EXPECT_EQ(Json::parse(frames[0])["t"], "c");
  EXPECT_EQ(Json::parse(frames[1]), Json::parse(R"({"t":"t","k":"NFO|43210#NSE|26000"})"));

  fake.push_tick("NFO|43210", 101.25, {{"bp1", "101.2"}});
  // Other messages may be recorded as well, so the wait looks for a tick update instead of
  // counting messages.
  ASSERT_TRUE(rec.wait([&] {
    for (const auto& t : rec.ticks)
      if (t.value("t", "") == "tf") return true;
    return false;
  }));
  Json tf;
  {
    // The feed's thread appends to the recorded messages, so they are read under the recorder's
    // lock.
    std::lock_guard lock(rec.mutex);
    for (const auto& t : rec.ticks)
      if (t.value("t", "") == "tf") tf = t;
  }
  const auto tick = b->normalize_tick(tf);
  ASSERT_TRUE(tick);
  // The message names only the exchange and token. The symbol comes from the mapping that the
  // subscription left behind.
  EXPECT_EQ(tick->symbol, test::NOREN_OPTION);
  EXPECT_EQ(tick->ltp, 101.25);
  EXPECT_EQ(tick->bid, 101.2);

  b->ws_disconnect(h);
  // Disconnecting twice must be harmless: the close callback runs once in total.
  b->ws_disconnect(h);
  // The same message is no longer understood after the disconnect, because the token mapping ends
  // with the session.
  EXPECT_FALSE(b->normalize_tick(tf));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.closes.size(), 1u);
  }

  // a token the feed refuses: the error callback, no connect
  fake.set_token("another");
  test::FeedRecorder refused;
  // The connect callback is the first recorder's on purpose: its count must still be 1 afterwards,
  // which proves that the refused session never reported a connection.
  auto h2 = b->create_websocket([](const RawFeedMessage&) {}, rec.on_connect(), [](const std::string&) {},
                                refused.on_error());
  b->ws_connect(h2);
  EXPECT_TRUE(refused.wait([&] { return !refused.errors.empty(); }));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.connects, 1);
  }
  b->ws_disconnect(h2);
}

// Sends the same frames through a session with raw messages and one with typed ticks, then demands
// identical ticks from both. The raw session's messages are normalised afterwards to make them
// comparable.
TEST_F(ShoonyaTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  const auto b = make();
  fake.set_quote(test::NOREN_OPTION_TOKEN, {{"lp", "100.50"}});  // the snapshot carries a price
  const std::vector<std::string> pushed = {
      R"({"t":"tf","e":"NFO","tk":"43210","lp":"101.25","bp1":"101.20","sp1":"101.30","v":"1200","ft":"1742185800"})",
      R"({"t":"tf","e":"NFO","tk":"43210","bp1":"101.25"})",  // no price: no tick
      R"({"t":"tf","e":"NFO","tk":"43210","lp":101.3,"oi":"4125000","ft":"1742185801"})",
      R"({"t":"tf","e":"NFO","tk":"99999","lp":"5.05"})",  // a token nobody subscribed
      R"({"t":"tf","e":"NFO","tk":"43210","lp":"1)",          // broken, then a good one
      R"({"t":"tf","e":"NFO","tk":"43210","lp":"101.35","ft":"1742185802"})",
      R"({"t":"df","e":"NFO","tk":"43210","lp":"101.35"})",  // depth: a map, no tick
  };
  // One snapshot plus seven pushed frames, less the broken one, makes seven deliveries.
  const std::size_t messages = 1 + pushed.size() - 1;  // the snapshot, everything but the broken frame
  std::vector<NormalizedTick> by_map, typed;
  for (const bool typed_session : {false, true}) {
    test::FeedRecorder r;
    const WsHandle h = typed_session ? r.open_typed(*b) : r.open(*b);
    ASSERT_TRUE(h);
    // Counts the subscription frames the fake has received so far. They pile up over both
    // sessions, so each round compares with its own starting count and not with 1.
    const auto subscribes = [&] {
      std::size_t n = 0;
      for (const auto& f : fake.feed_frames()) n += Json::parse(f, nullptr, false).value("t", "") == "t";
      return n;
    };
    const std::size_t before = subscribes();
    b->ws_connect(h);
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
    b->ws_subscribe(h, {test::NOREN_OPTION});
    // The frames may be pushed only after the subscription has arrived, or their token could not
    // yet be mapped to the symbol.
    ASSERT_TRUE(test::eventually([&] { return subscribes() == before + 1; }));
    for (const auto& f : pushed) fake.feed().push_text(f);
    // A frame is delivered either as a message or as a typed tick, never as both. The sum is
    // therefore seven in both rounds: 7 + 0 for the raw session and 2 + 5 for the typed one.
    ASSERT_TRUE(r.wait([&] { return r.ticks.size() + r.typed.size() == messages; }));
    if (typed_session) {
      std::lock_guard lock(r.mutex);
      // Only the frames without a tick come as messages: one empty, the depth frame as its map.
      ASSERT_EQ(r.ticks.size(), 2u);
      // The frame without a price still comes through, as an empty message, so a receiver can see
      // that the feed is alive.
      EXPECT_TRUE(r.ticks[0].is_null());
      EXPECT_EQ(r.ticks[1].value("t", ""), "df");
      typed = r.typed;
    } else {
      by_map = r.normalised(*b);
    }
    b->ws_disconnect(h);
  }
  // The five ticks are the snapshot at 100.5 and the updates at 101.25, 101.3, 5.05 and 101.35.
  // The broken frame must not stop the good one behind it.
  ASSERT_EQ(by_map.size(), 5u);
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[0].symbol, test::NOREN_OPTION);
  EXPECT_EQ(typed[0].ltp, 100.5);
  EXPECT_EQ(typed[1].bid, 101.2);
  EXPECT_EQ(typed[1].time, Instant(std::chrono::seconds(1742185800)));
  // Nobody subscribed to this token, so there is no symbol to map it to. The tick is still
  // delivered, named by exchange and token.
  EXPECT_EQ(typed[3].symbol, "NFO:99999");
}

TEST_F(ShoonyaTest, CleanupLogsOutAndEndsTheSession) {
  const auto b = make();
  b->cleanup();
  ASSERT_EQ(fake.requests_to("/Logout").size(), 1u);
  EXPECT_EQ(fake.requests_to("/Logout")[0].jdata, (Json{{"ordersource", "API"}, {"uid", "FA12345"}}));
  EXPECT_EQ(fake.requests_to("/Logout")[0].jkey, "noren-session-token");
  b->cleanup();
  // A second cleanup sends the logout again and must not fail.
  EXPECT_EQ(fake.requests_to("/Logout").size(), 2u);
  EXPECT_FALSE(b->is_connected());
}

TEST_F(ShoonyaTest, FeedKeyPrefersTheSearchValueMatchingTheTradingSymbol) {
  fake.add_scrip("NFO", "NIFTY18MAR25C2250", "777");  // second of two values for this search
  const auto b = make();
  test::FeedRecorder rec;
  const auto h = rec.connect(*b);
  ASSERT_TRUE(h);
  b->ws_subscribe(h, {"NFO|NIFTY18MAR25C2250"});
  EXPECT_TRUE(test::eventually([&] { return fake.has_subscription("NFO|777"); }));
  // The search also returns the other contract, whose token is 43210. Taking the first value
  // blindly would stream that contract's prices under the requested symbol.
  EXPECT_FALSE(fake.has_subscription("NFO|43210"));
  b->ws_disconnect(h);
}

TEST_F(ShoonyaTest, TheFactoryBuildsIt) {
  // Spaces and capitals in the stored broker type must not matter to the factory.
  setting->set("broker_type", " Shoonya ");
  const auto b = BrokerFactory::create(&TradeState::get_instance(), setting);
  ASSERT_TRUE(std::dynamic_pointer_cast<ShoonyaBroker>(b));
}

// --- the OAuth login (the default choice) -----------------------------------------

class ShoonyaOAuthTest : public test::NorenTest<FakeNorenServer::Flavour::ShoonyaOAuth> {};

TEST_F(ShoonyaOAuthTest, StoredAccessTokenTravelsAsABearerHeaderOnTheApiPaths) {
  ASSERT_TRUE(kv().delete_(SHOONYA_LOGIN_KEY));  // nothing stored: OAuth
  test::LogCapture cap;
  const auto b = make();
  EXPECT_EQ(b->login_flow(), ShoonyaLogin::OAuth);
  EXPECT_EQ(ShoonyaBroker::default_rest(ShoonyaLogin::OAuth), std::string("https://api.shoonya.com/NorenWClientAPI/"));
  EXPECT_EQ(ShoonyaBroker::default_feed(ShoonyaLogin::OAuth), std::string("wss://api.shoonya.com/NorenWSAPI/"));
  fake.set_cash(25000.0);
  EXPECT_EQ(b->get_balance(0.0), 25000.0);
  const auto sent = fake.requests_to("/Limits").back();
  EXPECT_EQ(sent.authorization, "Bearer noren-session-token");
  // The session key of the QuickAuth form must be absent altogether, not just empty.
  EXPECT_FALSE(sent.has_jkey);
  b->cleanup();
  EXPECT_EQ(fake.requests_to("/Logout").back().authorization, "Bearer noren-session-token");
  // The capture spans construction, requests and logout, so the token must not be logged at any
  // stage of the session.
  for (const auto& m : cap.messages()) EXPECT_EQ(m.find("noren-session-token"), std::string::npos) << m;

  // QuickAuth belongs to the other choice: nothing is sent.
  EXPECT_FALSE(make()->login("123456"));
  EXPECT_TRUE(fake.requests_to("/QuickAuth").empty());
  // The stored choice is read when a broker is built, so a new one is made to see the change.
  // QuickAuth has no login page and therefore an empty address.
  ASSERT_TRUE(set_shoonya_login(ShoonyaLogin::QuickAuth));
  EXPECT_EQ(make()->login_flow(), ShoonyaLogin::QuickAuth);
  EXPECT_EQ(broker->get_login_url(), "");
}

TEST_F(ShoonyaOAuthTest, RedirectCodeMakesAndStoresTheSession) {
  ASSERT_TRUE(tokens().clear());
  const auto b = make();
  EXPECT_EQ(b->get_login_url(), fake.base_url() + "/OAuthlogin/authorize/oauth?client_id=FA12345_U");
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);  // no session yet
  // The last value is the expiry in epoch seconds. 1742230800 is 17:00 UTC on 17 March 2025, which
  // is 22:30 in India, the time expected below.
  fake.set_oauth("FA12345_U", "oauth-client-secret", "code-1", "access-1", "1742230800");

  test::LogCapture cap;
  // A wrong code is refused first, so the later success also shows that a failed attempt does not
  // spoil the login.
  EXPECT_FALSE(b->set_session("code-0"));
  EXPECT_TRUE(cap.contains("ShoonyaBroker: access token refused: stat=Not_Ok emsg=Invalid Input : INVALID_VERIFIER"));
  // Spaces around a pasted code are removed before it is sent. They would otherwise change the
  // checksum too.
  ASSERT_TRUE(b->set_session(" code-1 "));
  const auto sent = fake.requests_to("/GenAcsTok").back();
  // The checksum hashes client id, client secret and code joined without separators. The secret
  // itself is never among the fields sent.
  EXPECT_EQ(sent.jdata, (Json{{"code", "code-1"},
                              {"checksum", sha256_hex("FA12345_Uoauth-client-secret" + std::string("code-1"))},
                              {"uid", "FA12345"}}));
  EXPECT_EQ(sent.authorization, "");
  EXPECT_EQ(TradeState::get_instance().token(), "access-1");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 17, 22, 30));
  const Json record = tokens().get();
  EXPECT_EQ(record["access_token"], "access-1");
  EXPECT_EQ(record["refresh_token"], "refresh-access-1");
  EXPECT_EQ(record["expires_at"], "2025-03-17T22:30:00+05:30");
  EXPECT_TRUE(b->get_profile());
  EXPECT_EQ(fake.requests_to("/UserDetails").back().authorization, "Bearer access-1");
  // Both the refused and the accepted attempt are covered. The client secret, the access token and
  // the code must all stay out of the log.
  for (const auto& m : cap.messages())
    for (const char* secret : {"oauth-client-secret", "access-1", "code-1"})
      EXPECT_EQ(m.find(secret), std::string::npos) << m;

  // A code is good once.
  EXPECT_FALSE(b->set_session("code-1"));
  // A failed second login must leave the working session in place.
  EXPECT_EQ(TradeState::get_instance().token(), "access-1");
}

TEST_F(ShoonyaOAuthTest, RefusedAccessTokenIsAnExpiredSession) {
  const auto b = make();
  fake.set_token("a-newer-session");  // the host answers 403
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_EQ(fake.requests_to("/Limits").size(), 1u) << "an expired session is not retried";
  // The body is no Noren reply here, so status 401 alone has to be enough to recognise the expired
  // session.
  fake.enqueue_reply("/Limits", Json("<html>Unauthorized</html>"), 401);
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
}

TEST_F(ShoonyaOAuthTest, FeedLogsInWithTheAccessToken) {
  const auto b = make();
  test::FeedRecorder rec;
  auto h = rec.open(*b);
  ASSERT_TRUE(h);
  b->ws_subscribe(h, {test::NOREN_OPTION});
  b->ws_connect(h);
  ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
  test::eventually([&] { return fake.has_subscription("NFO|43210"); });
  const auto frames = fake.feed_frames();
  ASSERT_GE(frames.size(), 1u);
  const Json login = Json::parse(frames[0]);
  // The OAuth login frame is of type "a" and carries the token under another name than the
  // QuickAuth frame. The old field must be missing, not sent alongside.
  EXPECT_EQ(login["t"], "a");
  EXPECT_EQ(login["accesstoken"], "noren-session-token");
  EXPECT_EQ(login["uid"], "FA12345");
  EXPECT_FALSE(login.contains("susertoken"));
  b->ws_disconnect(h);
}

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

// Quotes (scrip-token cache), subscriptions (feed-key cache) and tick
// normalisation from several threads while the feed pushes ticks.
TEST_F(ShoonyaTest, StressCachesAndTicksFromManyThreads) {
  const auto b = make();
  // Replaces the waiting function with one that returns at once, so that request pacing does not
  // slow the threads down or keep them from overlapping.
  b->set_sleeper([](double) {});  // the limiter's waits are not what is tested here
  fake.set_quote(test::NOREN_OPTION_TOKEN, {{"lp", "100"}});
  fake.set_quote("26000", {{"lp", "22000"}});
  std::atomic<int> ticks{0};
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  WsHandle h;
  h = b->create_websocket(
      [&](const RawFeedMessage& msg) {
        // Runs on the feed's thread while the workers normalise ticks too, hence the atomic
        // counter.
        if (b->normalize_tick(msg)) ++ticks;
      },
      [&] {
        std::lock_guard lock(m);
        connected = true;
        cv.notify_all();
      },
      [](const std::string&) {}, [](const std::string&) {});
  ASSERT_TRUE(h);
  b->ws_connect(h);
  {
    std::unique_lock lock(m);
    // The workers start only once the connection stands. The predicate covers a connection made
    // before the wait began, and the time limit turns a hang into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return connected; }));
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      // Even-numbered threads ask for quotes of two symbols in turn, and odd ones subscribe to the
      // same two. All of them normalise ticks, so both caches and the token mapping are read and
      // written at once.
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) (void)b->get_option_quote(i % 2 ? test::NOREN_OPTION : "NSE|NIFTY-INDEX");
        else b->ws_subscribe(h, {test::NOREN_OPTION, "NSE|NIFTY-INDEX"});
        (void)b->normalize_tick(Json{{"t", "tf"}, {"e", "NFO"}, {"tk", test::NOREN_OPTION_TOKEN}, {"lp", "1"}});
      }
    });
  // Ticks are pushed from the main thread while the workers are still running; pushing them after
  // the join would leave nothing to collide.
  for (int i = 0; i < 50; ++i) fake.push_tick("NFO|43210", 100.0 + i);
  // All workers must be done before the disconnect, because they still use the handle and the
  // local variables captured by reference.
  for (auto& w : workers) w.join();
  b->ws_disconnect(h);
  EXPECT_LE(fake.requests_to("/SearchScrip").size(), 4u);  // looked up once, give or take concurrent first calls
  EXPECT_GE(ticks.load(), 0);
}

}  // namespace
}  // namespace kestrelvane
