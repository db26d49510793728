/*
 * Checks the identity, symbol, token and JSON behaviour of the broker base, then the scripted fake
 * broker itself. The base helpers are reached through a subclass of the fake that routes the
 * naming calls back to the base. Token times are measured against a fake clock, so the differences
 * are exact. The fake broker's tests drive it as a caller would: orders consume a script set
 * beforehand, and feed messages are emitted by hand between connect and disconnect.
 */
#include "broker/BaseBroker.h"

#include <gtest/gtest.h>

#include "support/fake_broker.h"
#include "support/fake_clock.h"

namespace kestrelvane {
namespace {

using test::FakeBroker;
using test::NiceFakeBroker;
using test::OrderOutcome;

// Uses the base identity and helpers instead of the fake's fixed ones.
class SampleBroker : public NiceFakeBroker {
 public:
  std::string class_name() const override { return BaseBroker::class_name(); }
  std::string broker_type() const override { return BaseBroker::broker_type(); }
  using BaseBroker::_split_symbol;
};

// Overrides nothing, yet must answer "plain" rather than inherit "sample", so the name has to come
// from the runtime type of the object. It also covers a class name without the "Broker" ending,
// which is simply put in lower case.
class Plain : public SampleBroker {};

TEST(BaseBroker, IdentityFromClassName) {
  SampleBroker b;
  EXPECT_EQ(b.class_name(), "SampleBroker");
  EXPECT_EQ(b.broker_type(), "sample");
  EXPECT_EQ(b.to_string(), "<SampleBroker>");
  Plain p;
  EXPECT_EQ(p.broker_type(), "plain");
}

TEST(BaseBroker, SplitSymbol) {
  SampleBroker b;
  struct Case {
    std::string in, exchange, symbol;
  };
  // A colon wins over a pipe: "NFO|X:Y" splits at the colon and keeps "NFO|X" as the exchange.
  // Without a separator the exchange falls back to NSE, even for empty input, and a lower-case
  // exchange is raised to capitals.
  for (const Case& c : std::vector<Case>{{"NSE:NIFTY50", "NSE", "NIFTY50"},
                                          {"nse:NIFTY50", "NSE", "NIFTY50"},
                                          {"NFO|BANKNIFTY", "NFO", "BANKNIFTY"},
                                          {"NIFTY50", "NSE", "NIFTY50"},
                                          {"NFO|X:Y", "NFO|X", "Y"},
                                          {"", "NSE", ""}}) {
    auto [exchange, symbol] = b._split_symbol(c.in);
    EXPECT_EQ(exchange, c.exchange) << c.in;
    EXPECT_EQ(symbol, c.symbol) << c.in;
  }
}

TEST(BaseBroker, TokenExpiryArithmetic) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 9, 15));
  NiceFakeBroker b;
  EXPECT_FALSE(b.is_token_expired());
  EXPECT_FALSE(b.token_remaining_seconds().has_value());

  b.set_token_expiry(clk->now() + std::chrono::minutes(10));
  EXPECT_FALSE(b.is_token_expired());
  EXPECT_DOUBLE_EQ(*b.token_remaining_seconds(), 600.0);

  b.set_token_expiry(clk->now());  // at the expiry counts as expired
  EXPECT_TRUE(b.is_token_expired());
  // Five seconds past the expiry gives 0.0, not -5.0: the remaining time is clamped at zero.
  b.set_token_expiry(clk->now() - std::chrono::seconds(5));
  EXPECT_DOUBLE_EQ(*b.token_remaining_seconds(), 0.0);
}

TEST(BaseBroker, LayoutsKeepTheirKeyOrder) {
  NormalizedTick t;
  t.symbol = "NSE:NIFTY50-INDEX";
  t.ltp = 22500.5;
  t.bid = 22500.0;
  // The whole text is compared, so moving a key breaks the test. Unset prices are written as null
  // rather than left out, while an unset timestamp is an empty string.
  EXPECT_EQ(t.to_json().dump(),
            R"({"symbol":"NSE:NIFTY50-INDEX","ltp":22500.5,"timestamp":"","bid":22500.0,"ask":null,)"
            R"("volume":null,"oi":null,"open":null,"high":null,"low":null,"close":null})");
  BrokerOptionQuote q;
  q.ltp = 101.0;
  EXPECT_EQ(q.to_json().dump(),
            R"({"ltp":101.0,"bid":null,"ask":null,"high":null,"low":null,"open":null,"close":null,)"
            R"("volume":null,"oi":null})");
}

TEST(FakeBroker, OrderOutcomesFollowTheScript) {
  NiceFakeBroker b;
  b.set_price("NIFTY24500CE", 120.0);
  // Outcomes are used up in this order, one for each place_order call below.
  b.script_orders({OrderOutcome::Fill, OrderOutcome::Timeout, OrderOutcome::Reject, OrderOutcome::Refuse,
                   OrderOutcome::PartialFill});
  OrderRequest r;
  r.symbol = "NIFTY24500CE";
  r.qty = 150;
  auto filled = b.place_order(r);
  auto timed_out = b.place_order(r);
  auto rejected = b.place_order(r);
  auto refused = b.place_order(r);
  auto partial = b.place_order(r);

  ASSERT_TRUE(filled);
  EXPECT_EQ(b.get_current_order_status(*filled), ORDER_STATUS_FILLED);
  EXPECT_EQ(b.get_fill_price(*filled), 120.0);
  EXPECT_FALSE(timed_out);  // no reply, but the order is in the book
  EXPECT_EQ(b.get_current_order_status(*rejected), ORDER_STATUS_REJECTED);
  EXPECT_FALSE(refused);
  EXPECT_EQ(b.get_current_order_status(*partial), ORDER_STATUS_OPEN);
  EXPECT_TRUE(b.cancel_order(*partial));
  EXPECT_EQ(b.get_current_order_status(*partial), ORDER_STATUS_REJECTED);

  auto book = b.get_orderbook();
  // Five calls leave four entries, because the refused order never enters the book. Index 1 is the
  // order that timed out, which shows as COMPLETE although its caller got no id.
  ASSERT_EQ(book.size(), 4u);
  EXPECT_EQ(book[1]["status"], "COMPLETE");
  EXPECT_EQ(book[1]["tradingsymbol"], "NIFTY24500CE");
  EXPECT_EQ(b.call_count("place_order"), 5u);
}

TEST(FakeBroker, ExpiredTokenThrowsWhereAnAdapterWould) {
  NiceFakeBroker b;
  b.set_token_expired(true);
  EXPECT_THROW(b.get_balance(0.0), TokenExpiredError);
  EXPECT_THROW(b.get_history_for_timeframe("NIFTY", "1", 2), TokenExpiredError);
  EXPECT_FALSE(b.is_connected());
  EXPECT_EQ(b.create_websocket(nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(FakeBroker, FeedStopsDeliveringAfterDisconnect) {
  NiceFakeBroker b;
  int ticks = 0, connects = 0;
  std::vector<std::string> closes;
  // Adds 1 only when the message normalizes to a tick, so the heartbeat below adds nothing.
  auto h = b.create_websocket([&](const RawFeedMessage& m) { ticks += b.normalize_tick(m).has_value(); },
                              [&] { ++connects; }, [&](const std::string& m) { closes.push_back(m); }, nullptr);
  ASSERT_TRUE(h);
  b.ws_connect(h);
  b.ws_subscribe(h, {"NIFTY", "NIFTY24500CE"});
  b.emit_tick(FakeBroker::tick_message("NIFTY", 22500.0));
  b.emit_tick(Json{{"heartbeat", true}});
  b.ws_disconnect(h);
  b.emit_tick(FakeBroker::tick_message("NIFTY", 22501.0));
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(closes, std::vector<std::string>{"disconnected by user"});
  EXPECT_FALSE(b.feed_open());
  EXPECT_TRUE(b.subscribed().empty());
}

}  // namespace
}  // namespace kestrelvane
