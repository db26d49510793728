// The wire layer against the loopback Fyers fake over real HTTP: what the
// adapter sends is accepted, and what comes back decodes.
#include <gtest/gtest.h>

#include "Utils/http_client.h"
#include "broker/fyers/fyers_wire.h"
#include "support/fakes/fyers/fake_fyers_server.h"

namespace kestrelvane::fyers {
namespace {
using test::FakeFyersServer;

// Sends requests built by the wire layer through a real HttpClient and hands back the decoded
// JSON. gtest builds a fresh fixture for each test, so orders, positions and queued errors do not
// carry over.
class FyersFakeWire : public ::testing::Test {
 protected:
  // A body that is not JSON comes back as a null Json. A transport failure is recorded but does
  // not stop the test, and no HTTP status is checked here, so refusals reach the caller as
  // ordinary JSON.
  Json send(const WireRequest& w, const std::string& token = "fyers-token") {
    const HttpResponse res = http.send(to_http(w, fake.base_url(), "XC4XXXXM-100", token));
    EXPECT_TRUE(res.transport_ok()) << res.describe();
    return res.json().value_or(Json());
  }

  FakeFyersServer fake;
  HttpClient http;
};

TEST_F(FyersFakeWire, OrdersPlaceModifyCancelAndStatus) {
  OrderFields o;
  o.symbol = "NSE:NIFTY2531825000CE";
  o.qty = 75;
  o.limit_price = 101.5;
  const auto id = order_id(send(place_order_request(o)));
  ASSERT_TRUE(id);
  EXPECT_EQ(fake.requests_to("POST", "/api/v3/orders/sync").at(0).authorization, "XC4XXXXM-100:fyers-token");

  // The order rests at its limit until it is cancelled, because fill_orders_at has not been called
  // yet; open reads as status 1 and cancelled as -1.
  EXPECT_TRUE(is_ok(send(modify_order_request(*id, 100.0))));
  const Json book = send(orderbook_request(*id));
  const auto row = find_order_row(book, *id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["limitPrice"], 100.0);
  EXPECT_EQ(order_status((*row)["status"]), 1);

  EXPECT_TRUE(is_ok(send(cancel_order_request(*id))));
  EXPECT_EQ(order_status((*find_order_row(send(orderbook_request(*id)), *id))["status"]), -1);
  // A second cancel of the same order is refused with -161, which must classify as Other, not as
  // retryable or as an expired token.
  const Json again = send(cancel_order_request(*id));
  EXPECT_EQ(error_code(again), -161);
  EXPECT_EQ(classify_reply(again).kind, ReplyKind::Other);

  // Our stop-loss market code goes out as Fyers' stop-market and is accepted.
  OrderFields sl{"NSE:NIFTY2531825000CE", 75, 4, -1, "MARGIN", 0.0, 90.0};
  EXPECT_TRUE(order_id(send(place_order_request(sl))));

  // The fill price 102.0 differs from the limit 101.5, so fill_price passes only if it reads the
  // traded price.
  fake.fill_orders_at(102.0);
  const auto filled = order_id(send(place_order_request(o)));
  const auto filled_row = find_order_row(send(orderbook_request(*filled)), *filled);
  EXPECT_EQ(order_status((*filled_row)["status"]), 2);
  EXPECT_EQ(fill_price(*filled_row), 102.0);
}

TEST_F(FyersFakeWire, AccountDataAndRefusals) {
  fake.set_available_balance(750000.0);
  EXPECT_EQ(available_equity(send(funds_request())), 750000.0);
  EXPECT_TRUE(is_ok(send(profile_request())));

  fake.set_quote("BSE:SENSEX2531875000CE", {{"lp", 210.5}, {"bid", 210.0}, {"ask", 211.0}, {"volume", 100}});
  fake.set_quote("NSE:NIFTY50-INDEX", {{"lp", 22450.5}});
  // An unknown symbol is left out of the chain instead of failing it, and the keys lose their
  // exchange prefix.
  const ChainQuotes chain = decode_chain_quotes(send(quotes_request({"BSE:SENSEX2531875000CE", "NSE:NOPE"})));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.at("SENSEX2531875000CE").ask, 211.0);
  EXPECT_EQ(decode_quote(*first_quote(send(quotes_request({"NSE:NIFTY50-INDEX"})))).ltp, 22450.5);

  // Must run before set_candles, since an empty history is what yields NoData here.
  EXPECT_EQ(classify_reply(send(history_request("NSE:NIFTY50-INDEX", "5", "2025-03-10", "2025-03-16"))).kind,
            ReplyKind::NoData);
  fake.set_candles(Json::parse("[[1741923900,1,2,0.5,1.5,10]]"));
  EXPECT_EQ(decode_candles(send(history_request("NSE:NIFTY50-INDEX", "5", "2025-03-10", "2025-03-16")))->size(),
            1u);
  // Resolution 7 is refused even though the fake now holds candles.
  EXPECT_FALSE(is_ok(send(history_request("NSE:NIFTY50-INDEX", "7", "2025-03-10", "2025-03-16"))));

  fake.set_positions(Json::parse(R"([{"id":"NSE:NIFTY2531825000CE-MARGIN","netQty":75}])"));
  EXPECT_TRUE(is_ok(send(exit_position_request("NSE:NIFTY2531825000CE-MARGIN"))));
  // The first exit closed the position, so repeating it finds nothing to close.
  EXPECT_EQ(error_code(send(exit_position_request("NSE:NIFTY2531825000CE-MARGIN"))), -397);

  const Json expired = send(funds_request(), "old-token");
  EXPECT_EQ(classify_reply(expired).kind, ReplyKind::TokenExpired);
  EXPECT_EQ(classify_reply(expired).code, -8);

  fake.set_fytoken("NSE:NIFTY2541722500CE", "101125041735013");
  const auto tokens = valid_symbols(send(symbol_token_request({"NSE:NIFTY2541722500CE", "NSE:NOPE"})));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(topic_for("NSE:NIFTY2541722500CE", tokens.at("NSE:NIFTY2541722500CE")), "sf|nse_fo|35013");

  // Queued errors are served in order, one per request: 503 is Retryable, then the closed-market
  // reply gives NoData, and the third request gets the normal answer.
  fake.enqueue_error("GET", "/api/v3/funds", 503, "Service unavailable", 503);
  fake.enqueue_error("GET", "/api/v3/funds", -99, "Market is in closed state");
  EXPECT_EQ(classify_reply(send(funds_request())).kind, ReplyKind::Retryable);
  EXPECT_EQ(classify_reply(send(funds_request())).kind, ReplyKind::NoData);
  EXPECT_TRUE(is_ok(send(funds_request())));
}

}  // namespace
}  // namespace kestrelvane::fyers
