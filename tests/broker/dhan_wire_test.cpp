// The Dhan wire layer on recorded bytes and published reply shapes: the binary
// feed decoder, tick normalisation, the reply envelope and session triage, the
// decoders, the scrip master and the request builders.
#include "broker/dhan/dhan_wire.h"

#include <gtest/gtest.h>

#include <sstream>

#include "broker/broker_call.h"
#include "support/fake_clock.h"
#include "support/fakes/dhan/fake_dhan_feed.h"
#include "support/fakes/dhan/fake_dhan_server.h"

namespace kestrelvane {
namespace {

// Turns spaced hex text into raw bytes, one whitespace-separated token to a byte, so that packets
// can be written out by hand. The feed tests hand those bytes to the frame decoder and pass its
// messages on to tick normalisation, which gives a tick or nothing. The reply tests wrap a status
// and body as an HTTP response and send it through the envelope step before asking about success,
// session or error code. The rest call the parsers and request builders directly, with no network
// involved.
std::string hex(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// Recorded packets (little-endian, published layouts).
const std::string OPTION_TICKER = hex("02 10 00 02 6d ab 00 00 00 00 cb 42 48 a5 d7 67");
// The header is a code byte, a two-byte length that counts the header too, a segment byte and a
// four-byte id. Here that reads code 2, length 16, segment 0 and id 13, followed by a float32
// price and epoch seconds.
const std::string INDEX_TICKER = hex("02 10 00 00 0d 00 00 00 00 65 af 46 48 a5 d7 67");
// The space that opens the second literal matters: without it the two halves would join as "0000",
// which hex() reads as a single byte, and the packet would fall short of its stated 50.
const std::string QUOTE = hex(
    "04 32 00 02 6d ab 00 00 00 00 cb 42 4b 00 48 a5 d7 67 00 80 c8 42 e8 03 00 00 10 27 00 00 20 4e 00 00"
    " 00 00 c6 42 00 00 00 00 00 00 ce 42 00 00 c5 42");
const std::string OI = hex("05 0c 00 02 6d ab 00 00 40 e2 01 00");
// Code 0x32 with length 10: the header, then the reason as a little-endian 16-bit number, 27 03 =
// 0x0327 = 807.
const std::string DISCONNECT_807 = hex("32 0a 00 00 00 00 00 00 27 03");
const std::string MARKET_STATUS = hex("07 08 00 00 00 00 00 00");
const std::string INDEX_PACKET = hex("01 10 00 00 0d 00 00 00 00 65 af 46 48 a5 d7 67");

TEST(DhanFeedDecoder, RecordedTickerPacketsOfAnOptionAndAnIndex) {
  const auto option = dhan::decode_feed_frame(OPTION_TICKER);
  ASSERT_EQ(option.messages.size(), 1u);
  EXPECT_TRUE(option.error.empty());
  const Json& m = option.messages[0];
  EXPECT_EQ(m["type"], "ticker");
  EXPECT_EQ(m["exchange_segment"], 2);
  EXPECT_EQ(m["security_id"], 43885);
  EXPECT_EQ(m["LTP"], 101.5);
  // 48 a5 d7 67 is 1742185800 epoch seconds, 04:30 UTC, so the text is in Indian time (+5:30).
  EXPECT_EQ(m["LTT"], "2025-03-17 10:00:00");
  const auto tick = dhan::normalize_tick(m);
  ASSERT_TRUE(tick);
  // The symbol is segment and id joined by a colon, which keeps equal ids in different segments
  // apart.
  EXPECT_EQ(tick->symbol, "2:43885");
  EXPECT_EQ(tick->ltp, 101.5);
  EXPECT_EQ(tick->timestamp, "2025-03-17 10:00:00");

  const auto index = dhan::decode_feed_frame(INDEX_TICKER);
  ASSERT_EQ(index.messages.size(), 1u);
  EXPECT_EQ(index.messages[0]["exchange_segment"], 0);
  const auto itick = dhan::normalize_tick(index.messages[0]);
  ASSERT_TRUE(itick);
  EXPECT_EQ(itick->symbol, "13");  // segment 0: the id alone
  EXPECT_EQ(itick->ltp, 22450.5);
}

TEST(DhanFeedDecoder, SeveralPacketsInOneFrameAndSkippedCodes) {
  // Five packets go in and three messages come out. The market status and index packets are
  // stepped over by their length without raising an error, and the others keep their order.
  const auto frame = dhan::decode_feed_frame(MARKET_STATUS + QUOTE + INDEX_PACKET + OI + DISCONNECT_807);
  EXPECT_TRUE(frame.error.empty()) << frame.error;
  ASSERT_EQ(frame.messages.size(), 3u);
  const Json& q = frame.messages[0];
  EXPECT_EQ(q["type"], "quote");
  EXPECT_EQ(q["LTQ"], 75);
  EXPECT_EQ(q["avg_price"], 100.25);
  EXPECT_EQ(q["volume"], 1000);
  EXPECT_EQ(q["total_sell_qty"], 10000);
  EXPECT_EQ(q["total_buy_qty"], 20000);
  EXPECT_EQ(q["open"], 99.0);
  EXPECT_EQ(q["high"], 103.0);
  EXPECT_EQ(q["low"], 98.5);
  EXPECT_EQ(frame.messages[1]["type"], "oi");
  EXPECT_EQ(frame.messages[1]["OI"], 123456);
  EXPECT_FALSE(dhan::normalize_tick(frame.messages[1]));  // no price: no tick
  const Json& d = frame.messages[2];
  EXPECT_EQ(d["type"], "disconnect");
  // The message carries both the numeric code and its text, and normalize_tick turns it away
  // because it has no price.
  EXPECT_EQ(d["code"], 807);
  EXPECT_EQ(d["reason"], "Access token is expired");
  EXPECT_FALSE(dhan::normalize_tick(d));
}

TEST(DhanFeedDecoder, FullPacketCarriesDepthLevelZeroAndOpenInterest) {
  test::FakeDhanFeed::Market m;
  m.ltp = 101.5f;
  m.ltt = 1742185800;
  m.volume = 5000;
  m.oi = 420000;
  m.open = 99.0f;
  m.high = 103.0f;
  m.low = 98.5f;
  m.bid = 101.45f;
  m.ask = 101.55f;
  // Builds the packet with the fake's encoder instead of recorded bytes, so this checks that
  // encoder and decoder agree on the layout.
  const auto frame = dhan::decode_feed_frame(test::FakeDhanFeed::full(2, 43885, m));
  ASSERT_EQ(frame.messages.size(), 1u);
  const auto tick = dhan::normalize_tick(frame.messages[0]);
  ASSERT_TRUE(tick);
  // 101.45 has no exact float32 form, so a plain widening to double would give about 101.449997
  // and fail this exact comparison. The value must be rounded to two decimals on the way.
  EXPECT_EQ(tick->bid, 101.45);  // float32 read back to paise
  EXPECT_EQ(tick->ask, 101.55);
  EXPECT_EQ(tick->oi, 420000.0);
  EXPECT_EQ(tick->volume, 5000.0);
  EXPECT_EQ(tick->high, 103.0);
  // The market above sets no close, and the tick reports that as 0.0.
  EXPECT_EQ(tick->close, 0.0);
}

TEST(DhanFeedDecoder, RefusesTruncatedAndMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    // How many messages decoded before the fault must survive. An error does not discard the good
    // packets in front of it.
    std::size_t kept;
  };
  // The cases differ in which check they hit. The first claims 16 bytes but has 12; the second
  // claims 12 and has them, yet a ticker needs 16; the third claims 4, less than the 8-byte
  // header, so stepping by it would land inside the same packet.
  const Case cases[] = {
      {"length beyond the bytes", OPTION_TICKER.substr(0, 12), 0},
      {"packet shorter than its layout", hex("02 0c 00 02 6d ab 00 00 00 00 cb 42"), 0},
      {"length below the header", hex("02 04 00 02 6d ab 00 00"), 0},
      {"header cut", hex("02 10 00 02 6d"), 0},
      {"good packet then a cut one", OPTION_TICKER + QUOTE.substr(0, 30), 1},
      {"disconnect without its reason", hex("32 08 00 00 00 00 00 00"), 0},
  };
  for (const auto& c : cases) {
    const auto frame = dhan::decode_feed_frame(c.bytes);
    EXPECT_EQ(frame.messages.size(), c.kept) << c.name;
    EXPECT_FALSE(frame.error.empty()) << c.name;
  }
  // An empty frame yields no messages. The error text is not checked for it.
  EXPECT_TRUE(dhan::decode_feed_frame("").messages.empty());
}

TEST(DhanTick, NormalisationRules) {
  EXPECT_EQ(dhan::normalize_tick({{"LTP", 101.5}, {"exchange_segment", 2}, {"security_id", 43885}})->symbol,
            "2:43885");
  // A symbol already present in the message wins over the one built from segment and id.
  EXPECT_EQ(dhan::normalize_tick({{"LTP", 101.5}, {"exchange_segment", 2}, {"security_id", 43885},
                                  {"symbol", "43885"}})
                ->symbol,
            "43885");
  // A zero LTP counts as missing, so the lower-case key is tried next. The id may be text or a
  // number.
  EXPECT_EQ(dhan::normalize_tick({{"LTP", 0}, {"ltp", 5.5}, {"security_id", "13"}})->ltp, 5.5);
  // With no other price to fall back on, the zero gives no tick at all.
  EXPECT_FALSE(dhan::normalize_tick({{"LTP", 0}, {"security_id", 13}}));
  EXPECT_FALSE(dhan::normalize_tick({{"security_id", 13}}));
  // A message that is not an object is refused quietly instead of throwing.
  EXPECT_FALSE(dhan::normalize_tick(Json::array({1, 2})));
  // A missing trade time leaves the timestamp empty and does not block the tick.
  EXPECT_EQ(dhan::normalize_tick({{"LTP", 7.0}, {"security_id", 13}})->timestamp, "");
}

// Leaves the transport field at its default. The timeout case further down sets that field by
// hand, since no status or body exists there.
HttpResponse http(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(DhanReplies, EnvelopeAndSessionTriage) {
  const Json ok = dhan::envelope(http(200, R"({"availabelBalance": 20000.0})"));
  EXPECT_TRUE(dhan::is_ok(ok));
  // The balance is read under the spelling "availabelBalance" as well as the regular one on the
  // next line. Dropping either would lose the funds figure for replies that use it.
  EXPECT_EQ(dhan::available_balance(ok["data"]), 20000.0);
  EXPECT_EQ(dhan::available_balance(Json{{"availableBalance", 5.0}}), 5.0);
  EXPECT_FALSE(dhan::available_balance(Json::object()));

  struct Case {
    long status;
    const char* body;
    bool session;
    const char* code;
  };
  // Status 401 means a rejected session even when the body is not JSON. At status 400 the code
  // decides: 807 rejects the session, while DH-905 and 814 are ordinary refusals. Codes may sit in
  // errorCode or be the key inside data, and an unreadable or empty body gives an empty code.
  const Case cases[] = {
      {401, R"({"errorType":"Invalid_Authentication","errorCode":"DH-901","errorMessage":"Client ID or user generated access token is invalid or expired."})", true, "DH-901"},
      {400, R"({"errorType":"Input_Exception","errorCode":"DH-905","errorMessage":"Invalid quantity"})", false, "DH-905"},
      {400, R"({"data":{"807":"Access token is expired"},"status":"failed"})", true, "807"},
      {400, R"({"data":{"814":"Invalid Request"},"status":"failed"})", false, "814"},
      {401, "not json", true, ""},
      {404, "", false, ""},
  };
  for (const auto& c : cases) {
    const Json env = dhan::envelope(http(c.status, c.body));
    EXPECT_FALSE(dhan::is_ok(env)) << c.body;
    EXPECT_EQ(dhan::session_rejected(env), c.session) << c.body;
    EXPECT_EQ(dhan::error_code(env), c.code) << c.body;
  }
  EXPECT_EQ(dhan::remarks_text(dhan::envelope(http(401, cases[0].body))),
            "DH-901: Client ID or user generated access token is invalid or expired.");

  // These three throw instead of returning a failed envelope, each with its own type: a rate limit
  // reply, a gateway page that is not JSON, and a request that got no reply. Callers must
  // therefore be ready for exceptions as well as for is_ok being false.
  EXPECT_THROW(dhan::envelope(http(429, R"({"errorCode":"DH-904","errorMessage":"Too many requests"})")),
               BrokerApiError);
  EXPECT_THROW(dhan::envelope(http(502, "<html>Bad Gateway</html>")), BrokerHttpError);
  HttpResponse cut;
  cut.transport = TransportError::Timeout;
  EXPECT_THROW(dhan::envelope(cut), BrokerTransportError);
}

TEST(DhanReplies, OrdersQuotesAndCandles) {
  struct Status {
    const char* text;
    int code;
    const char* book;
  };
  // The numeric code is 2 for filled, 1 for still working and -1 for ended without a full fill. A
  // part fill stays at 1. The book text splits -1 into CANCELLED and REJECTED, with EXPIRED
  // counted as cancelled. The lower-case row shows that case is ignored.
  for (const auto& s : std::initializer_list<Status>{{"TRADED", 2, "COMPLETE"},     {"PART_TRADED", 1, "OPEN"},
                                                     {"PENDING", 1, "OPEN"},         {"TRANSIT", 1, "OPEN"},
                                                     {"EXPIRED", -1, "CANCELLED"},   {"CANCELLED", -1, "CANCELLED"},
                                                     {"REJECTED", -1, "REJECTED"},   {"traded", 2, "COMPLETE"}}) {
    EXPECT_EQ(dhan::order_status(s.text), s.code) << s.text;
    EXPECT_EQ(dhan::book_status(s.text), s.book) << s.text;
  }
  // A zero average means no price yet, so tradedPrice is used if present. With neither there is no
  // value, which keeps a zero from being taken for a real fill.
  EXPECT_EQ(dhan::fill_price(Json{{"averageTradedPrice", 0}, {"tradedPrice", 101.5}}), 101.5);
  EXPECT_FALSE(dhan::fill_price(Json{{"averageTradedPrice", 0}}));
  const Json one = Json::array({{{"orderId", "1"}}});
  // An order that arrives wrapped in a one-element array is unwrapped to the object inside.
  EXPECT_EQ(dhan::order_object(one)->value("orderId", ""), "1");

  // The published market-quote reply.
  const Json quote = Json::parse(R"({"data":{"NSE_FNO":{"49081":{"average_price":0,"buy_quantity":1825,
      "depth":{"buy":[{"quantity":1800,"orders":1,"price":77},{"quantity":0,"orders":0,"price":0}],
               "sell":[{"quantity":25,"orders":1,"price":81},{"quantity":0,"orders":0,"price":0}]},
      "last_price":368.15,"last_quantity":0,"last_trade_time":"01/01/1980 00:00:00","lower_circuit_limit":48.25,
      "net_change":0,"ohlc":{"close":368.15,"high":0,"low":0,"open":0},"oi":0,"oi_day_high":0,"oi_day_low":0,
      "sell_quantity":0,"upper_circuit_limit":510.85,"volume":0}}},"status":"success"})");
  // The reply is nested by segment and then by id. Bid and ask come from the first depth level on
  // each side, 77 and 81, not from the empty second one.
  const auto q = dhan::decode_quote(quote, {"49081", "NSE_FNO"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ltp, 368.15);
  EXPECT_EQ(q->bid, 77.0);
  EXPECT_EQ(q->ask, 81.0);
  EXPECT_EQ(q->close, 368.15);
  EXPECT_EQ(q->oi, 0.0);
  // An id that the reply does not contain gives no quote, not one filled with zeros.
  EXPECT_FALSE(dhan::decode_quote(quote, {"49082", "NSE_FNO"}));

  // Columns are parallel arrays, deliberately out of time order. Sorting must move whole rows: the
  // earliest stamp, 1742185800, sits at position 1, so its close of 1.2 has to come out first and
  // 3.2 last.
  const Json candles{{"open", {3.0, 1.0, 2.0}},   {"high", {3.5, 1.5, 2.5}},      {"low", {2.5, 0.5, 1.5}},
                     {"close", {3.2, 1.2, 2.2}},  {"volume", {30, 10, 20}},       {"timestamp", {1742185920, 1742185800, 1742185860}}};
  const auto frame = dhan::decode_candles(candles);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 3u);
  EXPECT_EQ(frame->time[0], test::ist_instant(2025, 3, 17, 10, 0));
  EXPECT_EQ(frame->close[0], 1.2);
  EXPECT_EQ(frame->close[2], 3.2);
  EXPECT_FALSE(dhan::decode_candles(Json{{"timestamp", Json::array()}}));
  Json broken = candles;
  broken["close"] = {1.0};
  // A close column that does not line up with the three timestamps throws, while the empty reply
  // above just gives no frame.
  EXPECT_THROW(dhan::decode_candles(broken), std::runtime_error);
}

TEST(DhanIntervals, PlanAndResampleAtTheSessionStart) {
  struct Case {
    const char* interval;
    bool daily;
    const char* request;
    int bar;
  };
  // Intervals without a direct request are fetched finer and merged: 10 from 5-minute bars, 30
  // from 15 and 240 from 60. The fetched size must divide the target evenly. An unknown interval
  // falls back to one minute, and for daily rows the last two fields are not compared.
  for (const auto& c : std::initializer_list<Case>{{"1", false, "1", 1},   {"2", false, "1", 2},
                                                   {"3", false, "1", 3},   {"5", false, "5", 5},
                                                   {"10", false, "5", 10}, {"15", false, "15", 15},
                                                   {"25", false, "25", 25}, {"30", false, "15", 30},
                                                   {"60", false, "60", 60}, {"240", false, "60", 240},
                                                   {"D", true, "", 0},     {"day", true, "", 0},
                                                   {"x", false, "1", 1}}) {
    const auto p = dhan::interval_plan(c.interval);
    EXPECT_EQ(p.daily, c.daily) << c.interval;
    if (!c.daily) {
      EXPECT_EQ(p.request_interval, c.request) << c.interval;
      EXPECT_EQ(p.bar_minutes, c.bar) << c.interval;
    }
  }
  CandleFrame ones;
  for (int i = 0; i < 5; ++i)  // 09:15 .. 09:19
    ones.push_back({test::ist_instant(2025, 3, 17, 9, 15 + i), 10.0 + i, 20.0 + i, 5.0 - i, 11.0 + i, 100, std::nullopt});
  const CandleFrame twos = dhan::resample(ones, 2, 1);
  ASSERT_EQ(twos.size(), 3u);
  // Buckets are counted from 09:15, giving 09:15, 09:17 and 09:19. Two-minute steps counted from
  // midnight would start at even minutes instead.
  EXPECT_EQ(twos.time[1], test::ist_instant(2025, 3, 17, 9, 17));
  // The second bucket merges bars 2 and 3: first open 12, highest high 23, lowest low 5-3 = 2,
  // last close 14 and volume 100+100.
  EXPECT_EQ(twos.open[1], 12.0);
  EXPECT_EQ(twos.high[1], 23.0);
  EXPECT_EQ(twos.low[1], 2.0);
  EXPECT_EQ(twos.close[1], 14.0);
  EXPECT_EQ(twos.volume[1], 200.0);
  // The fifth bar has no partner and is kept as a short last bucket.
  EXPECT_EQ(twos.close[2], 15.0);
}

TEST(DhanSymbols, CompactCoresIndicesAndTheScripMaster) {
  // Reads as NIFTY, 25, 3, 18, 22500, CE: a two-digit year, a one-character month, a two-digit
  // day, then the strike.
  const auto weekly = dhan::parse_compact_core("NIFTY2531822500CE");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->underlying, "NIFTY");
  EXPECT_EQ(weekly->year, 2025);
  EXPECT_EQ(weekly->month, 3u);
  EXPECT_EQ(weekly->day, 18u);
  EXPECT_EQ(weekly->strike, 22500);
  // October does not fit in one digit, so the month is the letter O and 07 is the day.
  const auto october = dhan::parse_compact_core("NIFTY25O0725000PE");
  ASSERT_TRUE(october);
  EXPECT_EQ(october->month, 10u);
  EXPECT_EQ(october->option_type, "PE");
  const auto monthly = dhan::parse_compact_core("BANKNIFTY25MAR48000CE");
  ASSERT_TRUE(monthly);
  // A monthly name carries no day. Zero marks that, and such a contract has to be looked up by
  // year and month.
  EXPECT_EQ(monthly->day, 0u);
  EXPECT_EQ(monthly->month, 3u);
  // In turn: no contract part, a letter that is no month, no underlying, an unknown option type,
  // and a date with no digits left for the strike.
  for (const char* bad : {"NIFTY", "NIFTY25X1822500CE", "2531822500CE", "NIFTY2531822500XX", "NIFTY25318CE"})
    EXPECT_FALSE(dhan::parse_compact_core(bad)) << bad;

  EXPECT_EQ(dhan::index_name("NSE:NIFTY50-INDEX"), "NIFTY");
  EXPECT_EQ(dhan::index_name("SENSEX"), "SENSEX");
  // A bare security id must not be taken for an index name.
  EXPECT_FALSE(dhan::index_name("43885"));
  EXPECT_EQ(dhan::default_index_id("MIDCPNIFTY"), "442");

  std::istringstream csv(test::FakeDhanServer::scrip_master_csv(test::FakeDhanServer::default_contracts()));
  const auto master = dhan::ScripMaster::parse(csv);
  EXPECT_EQ(master->size(), 9u);
  EXPECT_EQ(master->index("NIFTY"), (dhan::Instrument{"13", "IDX_I"}));
  EXPECT_EQ(master->option("NIFTY", "2025-03-18", 22500, "CE"), (dhan::Instrument{"43885", "NSE_FNO"}));
  // Same underlying, strike and type as the line above but another id: the lookup by month has to
  // pick the monthly expiry, not the 18 March contract that also falls in March.
  EXPECT_EQ(master->monthly_option("NIFTY", 2025, 3, 22500, "CE"), (dhan::Instrument{"43890", "NSE_FNO"}));
  EXPECT_EQ(master->segment_of("873412"), "BSE_FNO");
  EXPECT_EQ(master->by_trading_symbol("HDFCBANK"), (dhan::Instrument{"1333", "NSE_EQ"}));
  std::istringstream bad("A,B\n1,2\n");
  // A file without the expected columns throws, so a wrong download cannot pass for an empty
  // master.
  EXPECT_THROW(dhan::ScripMaster::parse(bad), std::runtime_error);
}

TEST(DhanRequests, BodiesHeadersAndSubscriptions) {
  dhan::OrderFields o;
  o.security_id = "43885";
  o.exchange_segment = "NSE_FNO";
  o.quantity = 75;
  o.correlation_id = "kv1";
  const auto place = dhan::place_order_request(o, "1000000001");
  EXPECT_EQ(place.method, "POST");
  EXPECT_EQ(place.path, "/orders");
  EXPECT_EQ((*place.body)["dhanClientId"], "1000000001");
  EXPECT_EQ((*place.body)["securityId"], "43885");
  // The side, order type and product were not set on the fields above, so these three values are
  // the defaults of OrderFields.
  EXPECT_EQ((*place.body)["transactionType"], "BUY");
  EXPECT_EQ((*place.body)["orderType"], "MARKET");
  EXPECT_EQ((*place.body)["productType"], "INTRADAY");
  EXPECT_EQ((*place.body)["correlationId"], "kv1");

  const auto quote = dhan::quote_request({{"43885", "NSE_FNO"}, {"13", "IDX_I"}, {"43886", "NSE_FNO"}});
  // Ids are grouped by segment and written as numbers. The exact text also fixes the order:
  // segments appear as first seen, and 43886 joins the group opened by 43885.
  EXPECT_EQ(quote.body->dump(), R"({"NSE_FNO":[43885,43886],"IDX_I":[13]})");
  const HttpRequest req = dhan::to_http(quote, "http://127.0.0.1:1", "1000000001", "tok");
  EXPECT_EQ(req.url, "http://127.0.0.1:1/v2/marketfeed/quote");
  bool has_client = false;
  // The assignment binds last, so a header counts when both its name and value match, and one
  // match is enough.
  for (const auto& [k, v] : req.headers) has_client |= k == "client-id" && v == "1000000001";
  EXPECT_TRUE(has_client);

  std::vector<dhan::Instrument> many;
  for (int i = 0; i < 250; ++i) many.push_back({std::to_string(40000 + i), "NSE_FNO"});
  const auto msgs = dhan::subscribe_messages(many, dhan::REQUEST_FULL);
  // 250 instruments are split into messages of 100, 100 and 50, so the third starts at index 200,
  // which is id 40200.
  ASSERT_EQ(msgs.size(), 3u);
  const Json last = Json::parse(msgs[2]);
  EXPECT_EQ(last["RequestCode"], 21);
  EXPECT_EQ(last["InstrumentCount"], 50);
  EXPECT_EQ(last["InstrumentList"][0]["SecurityId"], "40200");
  // Passing false keeps the same list and batches but sends code 22 in place of 21.
  EXPECT_EQ(Json::parse(dhan::subscribe_messages(many, dhan::REQUEST_FULL, false)[0])["RequestCode"], 22);
  // An IDX_I instrument is requested with the ticker code, not the full one.
  EXPECT_EQ(dhan::request_code_for({"13", "IDX_I"}), dhan::REQUEST_TICKER);
}

}  // namespace
}  // namespace kestrelvane
