// Kite wire layer on recorded replies and ticker packets: the binary tick
// decoder (full, quote, LTP and index packets, multi-packet frames, heartbeats,
// truncated frames), request builders, reply unwrapping, the triage table,
// candles and bar merging, symbols and the instrument list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Utils/digest.h"
#include "broker/ZerodhaBroker.h"
#include "broker/zerodha/kite_ticks.h"
#include "broker/zerodha/kite_wire.h"
#include "support/fixture_dir.h"
#include "support/fake_clock.h"
#include "support/fakes/zerodha/fake_kite_feed.h"

namespace kestrelvane {
namespace {

using test::FakeKiteFeed;

// Opened in binary mode so that packet bytes come through unchanged. A file that can't be opened
// gives an empty string, which then surfaces as a JSON parse error or a failed size check in the
// test.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(kestrelvane::test::fixtures_dir()) + "/brokers/zerodha/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Json fixture_json(const std::string& name) { return Json::parse(fixture(name)); }

// Order-insensitive comparison of JSON values (integers equal to reals).
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(v.dump()); }

std::string packet(const std::string& name) { return FakeKiteFeed::recorded_packet(name); }

TEST(KiteTicks, RecordedFullAndQuotePacketsDecodeAsKitePublishesThem) {
  const std::string full = packet("ticker_full.packet");
  ASSERT_EQ(full.size(), kite::FULL_PACKET);
  // The single packet is wrapped in a frame here to exercise the frame path; the quote and LTP
  // packets below go straight to decode_packet().
  const kite::TickFrame f = kite::decode_frame(FakeKiteFeed::frame({full}));
  ASSERT_TRUE(f.ok()) << f.error;
  ASSERT_EQ(f.ticks.size(), 1u);
  EXPECT_EQ(plain(f.ticks[0]), plain(fixture_json("ticker_full.json")));
  EXPECT_EQ(f.ticks[0]["depth"]["buy"][0]["price"], 1573.4);
  EXPECT_EQ(f.ticks[0]["depth"]["sell"][0]["price"], 1573.7);

  const std::string quote = packet("ticker_quote.packet");
  ASSERT_EQ(quote.size(), kite::QUOTE_PACKET);
  const auto q = kite::decode_packet(quote);
  ASSERT_TRUE(q);
  // The published quote mock repeats the full mock's `change`, which does not fit its own last price.
  nlohmann::json want = plain(fixture_json("ticker_quote.json"));
  nlohmann::json got = plain(*q);
  // The change is an absolute difference and not a percentage: 1573.15 - 1567.8 is about 5.35.
  EXPECT_DOUBLE_EQ(got["change"].get<double>(), 1573.15 - 1567.8);
  // With the key gone from both sides, the remaining fields can still be compared as whole
  // objects.
  want.erase("change");
  got.erase("change");
  EXPECT_EQ(got, want);

  // The same bytes cut to the LTP length must decode as the recorded LTP tick, so the packet
  // length selects the mode and the shorter layout is a prefix of the longer.
  const auto ltp = kite::decode_packet(quote.substr(0, kite::LTP_PACKET));
  ASSERT_TRUE(ltp);
  EXPECT_EQ(plain(*ltp), plain(fixture_json("ticker_ltp.json")));
}

TEST(KiteTicks, IndexPacketsKeepTheirOwnPriceOrder) {
  // NIFTY 50: high 22600.50, low 22400.25, open 22450.00, close 22500.75, last 22555.10
  const std::string full = FakeKiteFeed::index_packet(256265, 2255510, 2260050, 2240025, 2245000, 2250075, 5435,
                                                      1742185800);
  // Raw prices are in hundredths and arrive as last, high, low, open, close, so 2255510 reads as
  // 22555.10. The 5435 after them is last minus close, 2255510 - 2250075.
  ASSERT_EQ(full.size(), kite::INDEX_FULL_PACKET);
  const auto t = kite::decode_packet(full);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["mode"], "full");
  EXPECT_EQ((*t)["tradable"], false);
  EXPECT_EQ((*t)["last_price"], 22555.10);
  EXPECT_EQ(plain((*t)["ohlc"]), plain(Json{{"open", 22450.0}, {"high", 22600.50}, {"low", 22400.25}, {"close", 22500.75}}));
  // The epoch value 1742185800 is 04:30 UTC, written out in Indian time as 10:00.
  EXPECT_EQ((*t)["timestamp"], "2025-03-17T10:00:00+05:30");
  // Fields an index doesn't have are left out instead of being sent as zero, so a reader has to
  // test for the key first.
  EXPECT_FALSE(t->contains("volume"));
  EXPECT_FALSE(t->contains("depth"));
  EXPECT_FALSE(t->contains("oi"));

  // Cutting to the quote length drops the trailing timestamp, and the mode changes with it.
  const auto quote = kite::decode_packet(full.substr(0, kite::INDEX_QUOTE_PACKET));
  ASSERT_TRUE(quote);
  EXPECT_EQ((*quote)["mode"], "quote");
  EXPECT_FALSE(quote->contains("timestamp"));
}

TEST(KiteTicks, OneFrameCarriesSeveralPacketsInOrderAndHeartbeatsCarryNone) {
  const std::string option = packet("ticker_full.packet");
  const std::string frame = FakeKiteFeed::frame({FakeKiteFeed::ltp_packet(2560002, 12345),
                                                 FakeKiteFeed::index_packet(256265, 2250000, 1, 1, 1, 1),
                                                 std::string(13, '\x01'),  // unknown kind: skipped
                                                 option});
  const kite::TickFrame f = kite::decode_frame(frame);
  ASSERT_TRUE(f.ok()) << f.error;
  // Four packets go in and three ticks come out. The 13-byte packet matches no known length, and
  // its length prefix lets the decoder step over it without failing the frame.
  ASSERT_EQ(f.ticks.size(), 3u);
  EXPECT_EQ(f.ticks[0]["instrument_token"], 2560002);
  EXPECT_EQ(f.ticks[0]["last_price"], 123.45);
  EXPECT_EQ(f.ticks[1]["instrument_token"], 256265);
  // The last tick sits behind the skipped packet, so a right token here shows that the decoder
  // moved on by exactly 13 bytes.
  EXPECT_EQ(f.ticks[2]["instrument_token"], 408065);

  // Three quiet frames: no bytes, a single byte, and a two-byte packet count of zero. Each is a
  // success with no ticks, unlike a truncated frame, which is an error.
  for (const std::string& heartbeat : {std::string(), std::string(1, '\0'), std::string(2, '\0')}) {
    const kite::TickFrame h = kite::decode_frame(heartbeat);
    EXPECT_TRUE(h.ok());
    EXPECT_TRUE(h.ticks.empty());
  }
}

TEST(KiteTicks, TruncatedFrameIsRefusedWholeAtEveryCut) {
  const std::string frame =
      FakeKiteFeed::frame({FakeKiteFeed::ltp_packet(2560002, 100), packet("ticker_full.packet")});
  // Starts at 2 because anything shorter is a heartbeat and not a cut frame. The full size is left
  // out since that frame is complete.
  for (std::size_t cut = 2; cut < frame.size(); ++cut) {
    // The decoder sees a heap copy of exactly `cut` bytes, so a read past it is caught by the sanitizers.
    const std::string part = frame.substr(0, cut);
    const kite::TickFrame f = kite::decode_frame(part);
    if (cut == 12) continue;  // first packet complete, second length missing: still refused below
    EXPECT_FALSE(f.ok()) << "cut at " << cut;
    // Refusal is all or nothing: from cut 12 on the first packet is whole, yet its tick must not
    // be delivered when the second one is damaged.
    EXPECT_TRUE(f.ticks.empty()) << "cut at " << cut;
  }
  // 12 bytes are the packet count (2), the first length (2) and the 8-byte LTP packet. The frame
  // ends cleanly after packet 1, so only the promised count of two reveals the loss.
  const kite::TickFrame twelve = kite::decode_frame(frame.substr(0, 12));
  EXPECT_FALSE(twelve.ok());
  EXPECT_NE(twelve.error.find("packet 2 of 2"), std::string::npos) << twelve.error;
}

// The segment is the low byte of the token: 0x000103 ends in 3 and 0x000106 in 6, while 2560002,
// 2561029 and 256265 end in 2, 5 and 9. The same raw 7400000 therefore reads as 0.74, 740 or
// 74000.
TEST(KiteTicks, PriceDivisorFollowsTheSegmentByte) {
  struct Case {
    std::uint32_t token;
    double divisor;
  } cases[] = {{0x000103, 10000000.0}, {0x000106, 10000.0}, {2560002, 100.0}, {2561029, 100.0}, {256265, 100.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(kite::price_divisor(c.token), c.divisor) << c.token;
    const auto t = kite::decode_packet(FakeKiteFeed::ltp_packet(c.token, 7400000));
    EXPECT_DOUBLE_EQ((*t)["last_price"].get<double>(), 7400000 / c.divisor);
  }
}

TEST(KiteTicks, RequestsNameTokensAsNumbers) {
  EXPECT_EQ(kite::subscribe_message({256265, 2560002}), R"({"a":"subscribe","v":[256265,2560002]})");
  EXPECT_EQ(kite::unsubscribe_message({265}), R"({"a":"unsubscribe","v":[265]})");
  // Unlike subscribe, the mode value is a pair: the mode name first, then the token list nested
  // inside.
  EXPECT_EQ(kite::mode_message("full", {265, 7}), R"({"a":"mode","v":["full",[265,7]]})");
}

// ------------------------------------------------------------------ REST

std::map<std::string, std::string> fields(const kite::WireRequest& r) {
  std::map<std::string, std::string> m;
  // A repeated key keeps only its last value. That suits order requests, but a quote request
  // repeats its key, so it is checked further down through the query list.
  for (const auto& [k, v] : r.params) m[k] = v;
  return m;
}

// One OrderFields object is reused and changed from step to step, so each block inherits what the
// earlier ones set. The order of the blocks matters.
TEST(KiteWire, OrderRequestsCarryOnlyTheFieldsOfTheirType) {
  kite::OrderFields o;
  o.exchange = "NFO";
  o.tradingsymbol = "NIFTY2531825000CE";
  o.transaction_type = "BUY";
  o.quantity = 75;
  o.order_type = "LIMIT";
  o.price = 101.5;
  o.tag = "kv0123456789abcdef";
  auto f = fields(kite::place_order_request(o));
  EXPECT_EQ(f["price"], "101.5");
  EXPECT_FALSE(f.count("trigger_price"));
  EXPECT_FALSE(f.count("market_protection"));
  // Neither validity nor product was set above, so DAY and MIS are defaults.
  EXPECT_EQ(f["validity"], "DAY");
  EXPECT_EQ(f["product"], "MIS");
  EXPECT_EQ(f["tag"], "kv0123456789abcdef");

  o.order_type = "MARKET";
  // The limit price is cleared by hand, so this test doesn't show what the builder does with a
  // price left on a MARKET order.
  o.price.reset();
  f = fields(kite::place_order_request(o));
  EXPECT_FALSE(f.count("price"));
  // The builder adds the protection field by itself for MARKET and SL-M; a LIMIT order must go out
  // without it.
  EXPECT_EQ(f["market_protection"], "-1");

  o.order_type = "SL-M";
  o.trigger_price = 80.0;
  f = fields(kite::place_order_request(o));
  // A whole number keeps one decimal on the wire, 80.0 and not 80.
  EXPECT_EQ(f["trigger_price"], "80.0");
  EXPECT_EQ(f["market_protection"], "-1");

  // The base address ends in a slash here and has none in the GET below; joining must not produce
  // a double slash.
  const HttpRequest post = kite::to_http(kite::place_order_request(o), "http://127.0.0.1:1/", "key", "tok");
  EXPECT_EQ(post.url, "http://127.0.0.1:1/orders/regular");
  EXPECT_EQ(post.content_type, "application/x-www-form-urlencoded");
  EXPECT_NE(post.body.find("tradingsymbol=NIFTY2531825000CE"), std::string::npos);
  const HttpRequest get = kite::to_http(kite::quote_request({"NFO:A", "NSE:NIFTY 50"}), "https://h", "key", "tok");
  EXPECT_TRUE(get.body.empty());
  // Each symbol is its own pair under the same key, in request order. A map would lose all but
  // one.
  ASSERT_EQ(get.query.size(), 2u);
  EXPECT_EQ(get.query[1], (std::pair<std::string, std::string>{"i", "NSE:NIFTY 50"}));
  // The whole header list is compared, so an extra header or another order fails as well.
  const HttpHeaders want{{"X-Kite-Version", "3"}, {"Authorization", "token key:tok"}};
  EXPECT_EQ(get.headers, want);
}

TEST(KiteWire, LoginAddressAndSessionExchange) {
  // The key is percent-encoded, because a raw "a&b=c" would end the api_key value early and add a
  // parameter of its own.
  EXPECT_EQ(kite::login_url("https://kite.zerodha.com/", "a&b=c"),
            "https://kite.zerodha.com/connect/login?v=3&api_key=a%26b%3Dc");
  const HttpRequest r =
      kite::to_http(kite::session_token_request("key", "req tok", "secret"), "https://api.kite.trade", "key", "");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://api.kite.trade/session/token");
  // The checksum is SHA-256 over key, request token and secret joined without separators. It uses
  // the raw token with its space, while the form body carries the same token as req%20tok.
  EXPECT_EQ(r.body, "api_key=key&request_token=req%20tok&checksum=" + sha256_hex("keyreq toksecret"));
  // No session yet: no Authorization header.
  EXPECT_EQ(r.headers, (HttpHeaders{{"X-Kite-Version", "3"}}));
}

// Error envelopes and order rows a real broker can send with fields left out:
// each is a refusal or "nothing", never a lookup of a missing key.
TEST(KiteWire, RepliesWithMissingFieldsAreRefusalsNotCrashes) {
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string message;
  };
  // Each row drops something different: both error fields, the status, or a usable message. A
  // missing error_type becomes GeneralException, and a missing or null message becomes "Kite
  // error" plus the HTTP status. The third row shows that HTTP 200 doesn't make a reply a success
  // when its status says error.
  const std::vector<Case> refusals = {
      {400, R"({"status":"error"})", "GeneralException", "Kite error 400"},
      {400, R"({"error_type":"InputException"})", "InputException", "Kite error 400"},
      {200, R"({"status":"error","message":null,"error_type":"OrderException"})", "OrderException", "Kite error 200"},
      {403, R"({"status":"error","message":"Invalid token","error_type":"TokenException"})", "TokenException",
       "Invalid token"},
  };
  for (const auto& c : refusals) {
    HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    try {
      kite::unwrap(r);
      // Reached only when unwrap() did not throw. ADD_FAILURE records that and lets the remaining
      // rows run.
      ADD_FAILURE() << c.body;
    } catch (const BrokerApiError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.body;
      EXPECT_EQ(std::string(e.what()).find(c.message) != std::string::npos, true) << e.what();
    }
  }
  HttpResponse no_data;
  no_data.status = 200;
  no_data.body = R"({"status":"success"})";
  // Success without data is refused too, so a caller that gets a value from unwrap() was given a
  // data field.
  EXPECT_THROW(kite::unwrap(no_data), BrokerApiError);

  // A missing, null or numeric status all count as not filled, even when the row carries an
  // average_price of 5.
  for (const char* history : {R"([{"order_id":"1"}])", R"([{"status":null,"average_price":5}])",
                              R"([{"status":7,"average_price":5}])", R"([{}])"})
    EXPECT_FALSE(kite::fill_price(Json::parse(history))) << history;
  // Nothing comes back when the balance is absent, and also when "available" is a number where an
  // object is expected.
  EXPECT_FALSE(kite::live_balance(Json::parse(R"({"available":{}})")));
  EXPECT_FALSE(kite::live_balance(Json::parse(R"({"available":3})")));
  // One field is enough to build a row; the absent ones must not throw.
  const Json row = kite::book_row(Json::parse(R"({"order_id":"5"})"));
  EXPECT_EQ(row["order_id"], "5");
}

TEST(KiteWire, RepliesUnwrapToDataOrThrowTheirErrorClass) {
  HttpResponse ok;
  ok.status = 200;
  ok.body = fixture("margins_equity.json");
  // Exact comparison on purpose: the balance passes through as parsed, with no rounding to paise.
  EXPECT_EQ(kite::live_balance(kite::unwrap(ok)), 99725.05000000002);

  HttpResponse refused;
  refused.status = 403;
  refused.body = R"({"status":"error","message":"Incorrect `api_key` or `access_token`.","error_type":"TokenException"})";
  try {
    kite::unwrap(refused);
    FAIL();
  } catch (const BrokerApiError& e) {
    // The kind comes from error_type in the body, while the code is the HTTP status as text.
    EXPECT_EQ(e.kind, "TokenException");
    EXPECT_EQ(e.code, "403");
  }
  // The copy keeps status 403, so this shows that 403 alone does not make a TokenException. Triage
  // treats that kind as an expired session, so the difference matters.
  HttpResponse bare = refused;
  bare.body = R"({"status":"error","message":"x"})";
  try {
    kite::unwrap(bare);
    FAIL();
  } catch (const BrokerApiError& e) {
    EXPECT_EQ(e.kind, "GeneralException");
  }
  // When the body isn't JSON the HTTP status decides: 502 gives BrokerHttpError, while 200 with
  // garbage gives BrokerApiError.
  HttpResponse gateway;
  gateway.status = 502;
  gateway.body = "<html>Bad gateway</html>";
  EXPECT_THROW(kite::unwrap(gateway), BrokerHttpError);
  HttpResponse garbage;
  garbage.status = 200;
  garbage.body = "not json";
  EXPECT_THROW(kite::unwrap(garbage), BrokerApiError);
  // No status or body is set, because a transport failure has to be recognised before either is
  // looked at.
  HttpResponse lost;
  lost.transport = TransportError::Timeout;
  EXPECT_THROW(kite::unwrap(lost), BrokerTransportError);
}

TEST(KiteWire, TriageByErrorClass) {
  using A = CallVerdict::Action;
  // The reached flag separates retries whose request may already have been acted on from those
  // that never got that far. Timeouts and the retried 5xx replies set it; a failed connect and 429
  // do not. An order retried after a "reached" failure could be placed twice.
  struct Case {
    std::function<void()> raise;
    A action;
    bool reached;
    std::string line_start;
  } cases[] = {
      {[] { throw BrokerApiError("Incorrect", "403", "TokenException"); }, A::TokenExpired, false, "Token error: "},
      {[] { throw BrokerApiError("Too many requests", "429", "NetworkException"); }, A::Retry, false,
       "Network error, retry 2: "},
      {[] { throw BrokerApiError("Gateway timed out", "504", "NetworkException"); }, A::Retry, true,
       "Network error, retry 2: "},
      {[] { throw BrokerApiError("boom", "500", "GeneralException"); }, A::Retry, true, "General error, retry 2: "},
      {[] { throw BrokerApiError("bad interval", "400", "InputException"); }, A::GiveUp, false, "Data/Input error: "},
      {[] { throw BrokerApiError("bad oms", "502", "DataException"); }, A::GiveUp, false, "Data/Input error: "},
      {[] { throw BrokerApiError("no margin", "400", "MarginException"); }, A::GiveUp, false, "Unexpected: "},
      {[] { throw BrokerApiError("refused", "400", "OrderException"); }, A::GiveUp, false, "Unexpected: "},
      {[] { throw BrokerHttpError(503, "<html/>"); }, A::Retry, true, "General error, retry 2: "},
      {[] { throw BrokerHttpError(429, ""); }, A::Retry, false, "Network error, retry 2: "},
      {[] { throw BrokerHttpError(404, ""); }, A::GiveUp, false, "Data/Input error: "},
      {[] { throw BrokerTransportError(TransportError::Timeout, "timeout"); }, A::Retry, true,
       "Connection error, retry 2: "},
      {[] { throw BrokerTransportError(TransportError::Connect, "refused"); }, A::Retry, false,
       "Connection error, retry 2: "},
      {[] { throw std::runtime_error("odd"); }, A::GiveUp, false, "Unexpected: "},
  };
  // Each case throws for real, so triage gets a std::exception reference and has to find the
  // concrete type itself, as it would in a catch block.
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      // The 2 is the attempt number, which is where "retry 2" in the expected lines comes from.
      const CallVerdict v = zerodha_triage(e, 2);
      EXPECT_EQ(v.action, c.action) << e.what();
      // rfind with position 0 is a starts-with test; the rest of the line is free to vary.
      EXPECT_EQ(v.line.rfind(c.line_start, 0), 0u) << v.line;
      // For the other actions the flag is not compared, so the false in those rows is only filler.
      if (v.action == A::Retry) {
        EXPECT_EQ(v.may_have_reached, c.reached) << e.what();
      }
      if (v.action == A::TokenExpired) {
        EXPECT_TRUE(v.report);
      }
    }
  }
}

TEST(KiteWire, OrderHistoryGivesStatusAndFillPrice) {
  const Json open_history = fixture_json("order_info.json")["data"];
  // The last row of the history is taken as the current state of the order. Code 1 means it is
  // still working.
  EXPECT_EQ(kite::order_status_code(kite::last_history_row(open_history)->value("status", "")), 1);
  EXPECT_FALSE(kite::fill_price(open_history));
  // An empty history has no last row, so the result has to be tested before it is dereferenced.
  EXPECT_FALSE(kite::last_history_row(Json::array()));

  // Three outcomes: 2 for complete, -1 for rejected or cancelled, 1 for the rest. Case is ignored,
  // and an empty status counts as still working, so an order isn't taken as finished for lack of
  // information.
  struct Case {
    const char* status;
    int code;
  } cases[] = {{"COMPLETE", 2}, {"complete", 2}, {"REJECTED", -1}, {"Cancelled", -1}, {"TRIGGER PENDING", 1},
               {"OPEN PENDING", 1}, {"", 1}};
  for (const auto& c : cases) EXPECT_EQ(kite::order_status_code(c.status), c.code) << c.status;

  const Json filled = Json::array({{{"status", "OPEN PENDING"}, {"average_price", 0}},
                                   {{"status", "OPEN"}, {"average_price", 0}},
                                   {{"status", "COMPLETE"}, {"average_price", 101.35}}});
  // The earlier rows carry an average of 0; the price has to come from the COMPLETE row.
  EXPECT_EQ(kite::fill_price(filled), 101.35);
  // The status decides whether there is a fill. A COMPLETE row without an average gives 0.0 and
  // not nothing, so a caller that needs a real price must check for zero as well.
  EXPECT_EQ(kite::fill_price(Json::array({{{"status", "COMPLETE"}}})), 0.0);
}

TEST(KiteWire, BookRowsCarryTheReconciliationKeys) {
  const Json book = fixture_json("orders.json")["data"];
  const Json completed = kite::book_row(book[1]);
  EXPECT_EQ(completed["status"], "COMPLETE");
  EXPECT_EQ(completed["order_id"], book[1]["order_id"]);
  EXPECT_EQ(completed["tradingsymbol"], book[1]["tradingsymbol"]);
  EXPECT_EQ(completed["average_price"], book[1]["average_price"]);
  // broker_status appears only when the status had to be translated; COMPLETE is passed on as it
  // is. The pending row below shows the other case.
  EXPECT_FALSE(completed.contains("broker_status"));
  // An order without a tag gets an empty string, so the key can be read on each of these rows.
  EXPECT_EQ(completed["client_tag"], "");
  EXPECT_EQ(completed["filled_quantity"], 1);
  EXPECT_EQ(completed["placed_at"], "2021-05-31T15:20:28+05:30");
  const Json rejected = kite::book_row(book[3]);
  EXPECT_EQ(rejected["status"], "REJECTED");
  EXPECT_EQ(rejected["client_tag"], "icebergord");

  // Works on a copy of a recorded row, changing only what the case needs.
  Json pending = book[0];
  pending["status"] = "TRIGGER PENDING";
  pending["transaction_type"] = "SELL";
  const Json row = kite::book_row(pending);
  // A status that is neither complete nor a refusal is folded into OPEN for reconciliation, and
  // the broker's own wording moves to broker_status.
  EXPECT_EQ(row["status"], "OPEN");
  EXPECT_EQ(row["broker_status"], "TRIGGER PENDING");
  EXPECT_EQ(row["transaction_type"], "SELL");
  EXPECT_EQ(row["average_price"], 0.0);
  EXPECT_EQ(row["guid"], pending["guid"]);  // the broker's own fields stay
}

TEST(KiteWire, QuoteRowGivesFirstDepthLevels) {
  const Json row = fixture_json("quote.json")["data"]["NSE:INFY"];
  const BrokerOptionQuote q = kite::decode_quote(row);
  EXPECT_EQ(q.ltp, 1412.95);
  EXPECT_FALSE(q.bid);  // an empty side comes as levels of zeros: no price
  EXPECT_EQ(q.ask, 1412.95);
  EXPECT_EQ(q.open, 1396.0);
  EXPECT_EQ(q.close, 1389.65);
  EXPECT_EQ(q.volume, 7360198.0);
  // The second form of an empty side: no levels at all. It must give no bid, just like the levels
  // of zeros above, and must not index into the empty array.
  Json no_depth = row;
  no_depth["depth"]["buy"] = Json::array();
  EXPECT_FALSE(kite::decode_quote(no_depth).bid);
}

TEST(KiteWire, CandlesDecodeWithAndWithoutOpenInterest) {
  const auto frame = kite::decode_candles(fixture_json("historical_minute.json")["data"]);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 6u);
  EXPECT_EQ(frame->time[0], test::ist_instant(2017, 12, 15, 9, 15));
  EXPECT_EQ(frame->close[5], 1696.9);
  // Open interest is an optional column for the whole frame, absent here because the recorded
  // candles have none.
  EXPECT_FALSE(frame->oi);
  const auto with_oi = kite::decode_candles(fixture_json("historical_oi.json")["data"]);
  ASSERT_TRUE(with_oi && with_oi->oi);
  EXPECT_EQ((*with_oi->oi)[0], 13667775.0);
  // No candles gives no frame instead of an empty one, so a caller has one thing to test.
  EXPECT_FALSE(kite::decode_candles(Json{{"candles", Json::array()}}));
}

TEST(KiteWire, BarsMergeFromTheSessionOpen) {
  CandleFrame minutes;
  for (int i = 0; i < 5; ++i)  // 09:15 .. 09:19
    minutes.push_back({test::ist_instant(2025, 3, 17, 9, 15 + i), 100.0 + i, 110.0 + i, 90.0 - i, 105.0 + i, 10, std::nullopt});
  const CandleFrame two = kite::merge_bars(minutes, 2);
  // Five minutes in pairs give 09:15, 09:17 and a last bar holding 09:19 alone. The incomplete bar
  // is kept.
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two.time[1], test::ist_instant(2025, 3, 17, 9, 17));
  // The second bar covers i = 2 and 3: open 100 + 2, high 110 + 3, low 90 - 3, close 105 + 3,
  // volume 10 + 10.
  EXPECT_EQ(two.open[1], 102.0);
  EXPECT_EQ(two.high[1], 113.0);
  EXPECT_EQ(two.low[1], 87.0);
  EXPECT_EQ(two.close[1], 108.0);
  EXPECT_EQ(two.volume[1], 20.0);
  EXPECT_EQ(two.volume[2], 10.0);

  // Seven hourly bars of one day plus the first of the next, to show that groups restart at each
  // open and never span two days.
  CandleFrame hours;
  for (int h : {9, 10, 11, 12, 13, 14, 15}) hours.push_back({test::ist_instant(2025, 3, 17, h, 15), 1, 2, 0.5, 1.5, 1, std::nullopt});
  hours.push_back({test::ist_instant(2025, 3, 18, 9, 15), 1, 2, 0.5, 1.5, 1, std::nullopt});
  const CandleFrame two_hours = kite::merge_bars(hours, 120);
  ASSERT_EQ(two_hours.size(), 5u);  // 09:15, 11:15, 13:15, 15:15, next day 09:15
  EXPECT_EQ(two_hours.time[3], test::ist_instant(2025, 3, 17, 15, 15));
  EXPECT_EQ(two_hours.time[4], test::ist_instant(2025, 3, 18, 9, 15));
  // Four hours each: 09:15 to 12:15, then 13:15 to 15:15 as a short group, then the next day, so
  // three bars.
  EXPECT_EQ(kite::merge_bars(hours, 240).size(), 3u);
}

TEST(KiteWire, IntervalsAndTimeframeWindows) {
  struct Case {
    const char* in;
    const char* kite;
    // The bar size passed to merge_bars afterwards, or 0 when the fetched candles are used as they
    // come. For example, 240 is fetched as 60minute and merged; an interval missing from the
    // table, such as 7, falls back to plain minute bars.
    int merge;
  } cases[] = {{"1", "minute", 0},     {"2", "minute", 2},        {"3", "3minute", 0},  {"5", "5minute", 0},
               {"10", "10minute", 0},  {"15", "15minute", 0},     {"30", "30minute", 0}, {"60", "60minute", 0},
               {"120", "60minute", 120}, {"240", "60minute", 240}, {"D", "day", 0},      {"day", "day", 0},
               {"7", "minute", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(kite::history_interval(c.in).kite, c.kite) << c.in;
    EXPECT_EQ(kite::history_interval(c.in).merge_minutes, c.merge) << c.in;
  }
  // Longer timeframes widen the window: 30 days become 60 for 15 and 120 for 240, while 5 keeps
  // its 30. The last case shows that a larger request of 90 is not cut down.
  EXPECT_EQ(kite::timeframe_days("15", 30), 60);
  EXPECT_EQ(kite::timeframe_days("5", 30), 30);
  EXPECT_EQ(kite::timeframe_days("240", 30), 120);
  EXPECT_EQ(kite::timeframe_days("60", 90), 90);
}

TEST(KiteWire, SymbolForms) {
  // A bare name gets the NSE prefix unless it is a known index alias; aliases are also replaced
  // behind an NSE prefix. A symbol with another prefix, even in lower case, and an empty string
  // pass through unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"NFO:NIFTY2531825000CE", "NFO:NIFTY2531825000CE"},
               {"RELIANCE", "NSE:RELIANCE"},
               {"NSE:NIFTY 50", "NSE:NIFTY 50"},
               {"NIFTY", "NSE:NIFTY 50"},
               {"NIFTY50", "NSE:NIFTY 50"},
               {"NIFTY50-INDEX", "NSE:NIFTY 50"},
               {"NIFTYBANK", "NSE:NIFTY BANK"},
               {"SENSEX", "BSE:SENSEX"},
               {"NSE:FINNIFTY", "NSE:NIFTY FIN SERVICE"},
               {"NSE:MIDCPNIFTY", "NSE:NIFTY MID SELECT"},
               {"nfo:abc", "nfo:abc"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(kite::format_symbol(c.in), c.out) << c.in;
  EXPECT_EQ(kite::split_symbol("NSE:NIFTY 50"), (std::pair<std::string, std::string>{"NSE", "NIFTY 50"}));
  // Only the first colon splits, so a later one stays in the symbol. Without a colon the exchange
  // defaults to NSE.
  EXPECT_EQ(kite::split_symbol("nfo:A:B"), (std::pair<std::string, std::string>{"nfo", "A:B"}));
  EXPECT_EQ(kite::split_symbol("X"), (std::pair<std::string, std::string>{"NSE", "X"}));
  // The underlying picks the options exchange: SENSEX contracts go to BFO, NIFTY ones to NFO.
  EXPECT_EQ(kite::option_symbol("SENSEX", "SENSEX2531875000CE"), "BFO:SENSEX2531875000CE");
  EXPECT_EQ(kite::option_symbol("NIFTY", "NIFTY2531825000CE"), "NFO:NIFTY2531825000CE");
}

TEST(KiteWire, InstrumentListFirstRowWins) {
  const kite::InstrumentMaster m = kite::parse_instruments(fixture("instruments_all.csv"));
  EXPECT_EQ(m.rows, 99u);
  EXPECT_EQ(m.tokens.at("NFO:BANKNIFTY18JAN23500CE"), 12073986);
  const std::string header =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,segment,exchange\n";
  // X appears twice and keeps 11 from its first row. The row with a token that isn't a number is
  // skipped without spoiling the rest of the list.
  const auto dup = kite::parse_instruments(header + "11,1,X,,0,,0,0,1,EQ,NSE,NSE\n12,1,X,,0,,0,0,1,EQ,NSE,NSE\n"
                                                    "bad,1,Y,,0,,0,0,1,EQ,NSE,NSE\n");
  EXPECT_EQ(dup.tokens.at("NSE:X"), 11);
  EXPECT_FALSE(dup.tokens.count("NSE:Y"));
  // A missing header or wrong columns throws, so a broken download can't pass for a list with no
  // instruments.
  EXPECT_THROW(kite::parse_instruments("a,b\n1,2\n"), std::runtime_error);
  EXPECT_THROW(kite::parse_instruments(""), std::runtime_error);
}

}  // namespace
}  // namespace kestrelvane
