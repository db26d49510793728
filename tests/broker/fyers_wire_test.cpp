/*
 * Pins the Fyers wire layer without a network: request builders are compared with exact methods,
 * paths, queries and bodies, and reply readers are fed literal JSON or binary frames. HsmDecoder
 * is the part with memory, since it keeps topics and last values, so the frames of its test must
 * be decoded in the order written. One of its records then goes through normalize_tick, which also
 * takes plain JSON ticks. Two tests read fixture files, the error sheet and the symbol map, and
 * need the fixtures directory.
 */
#include "broker/fyers/fyers_wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Utils/time_utils.h"
#include "support/fixture_dir.h"
#include "support/fake_clock.h"

namespace kestrelvane::fyers {
namespace {

// Bytes must be separated by blanks, because >> reads up to the next blank and stoi turns that
// whole token into one char: "0b 01" gives two bytes, while "0b01" would be cut down to one. Text
// that is not hex makes stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so callers need their own
// check that something was read.
std::string read_fixture(const std::string& name) {
  std::ifstream f(std::string(kestrelvane::test::fixtures_dir()) + "/brokers/fyers/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Comparing dump() text fixes key order and number form as well as values, so a reordered field or
// a 0 in place of 0.0 fails here.
TEST(FyersWireRequests, OrderBodiesFollowThePublishedFields) {
  OrderFields o;
  o.symbol = "NSE:NIFTY2531825000CE";
  o.qty = 65;
  o.limit_price = 101.5;
  const WireRequest place = place_order_request(o);
  EXPECT_EQ(place.method, "POST");
  EXPECT_EQ(place.path, "/api/v3/orders/sync");
  EXPECT_EQ(place.body->dump(),
            R"({"symbol":"NSE:NIFTY2531825000CE","qty":65,"type":1,"side":1,"productType":"MARGIN",)"
            R"("limitPrice":101.5,"stopPrice":0.0,"validity":"DAY","disclosedQty":0,"offlineOrder":false})");

  // Our stop-loss market code 4 without a limit price is Fyers' stop-market 3; with one it stays stop-limit.
  o.type = 4;
  o.limit_price = 0;
  o.stop_price = 90;
  EXPECT_EQ((*place_order_request(o).body)["type"], 3);
  o.limit_price = 89;
  EXPECT_EQ((*place_order_request(o).body)["type"], 4);

  const WireRequest modify = modify_order_request("2503180001", 99.5);
  EXPECT_EQ(modify.method, "PATCH");
  EXPECT_EQ(modify.body->dump(), R"({"id":"2503180001","limitPrice":99.5})");
  const WireRequest cancel = cancel_order_request("2503180001");
  EXPECT_EQ(cancel.method, "DELETE");
  EXPECT_EQ(cancel.path, "/api/v3/orders/sync");
  EXPECT_EQ(cancel.body->dump(), R"({"id":"2503180001"})");
  const WireRequest exit = exit_position_request("NSE:NIFTY2531825000CE-MARGIN");
  EXPECT_EQ(exit.method, "DELETE");
  EXPECT_EQ(exit.path, "/api/v3/positions");
  EXPECT_EQ(orderbook_request("7").query, (HttpParams{{"id", "7"}}));
  EXPECT_TRUE(orderbook_request().query.empty());
}

TEST(FyersWireRequests, DataRequestsAndTheAuthorizationHeader) {
  const WireRequest h = history_request("NSE:NIFTY50-INDEX", "5", "2025-03-12", "2025-03-16");
  EXPECT_EQ(h.path, "/data/history");
  EXPECT_EQ(h.query, (HttpParams{{"symbol", "NSE:NIFTY50-INDEX"},
                                 {"resolution", "5"},
                                 {"date_format", "1"},
                                 {"range_from", "2025-03-12"},
                                 {"range_to", "2025-03-16"},
                                 {"cont_flag", "1"}}));
  EXPECT_EQ(quotes_request({"NSE:A", "BSE:B"}).query, (HttpParams{{"symbols", "NSE:A,BSE:B"}}));

  // The base URL ends in a slash and the path starts with one, yet the result must have a single
  // slash between them. The header is client id, colon, token, with no Bearer prefix.
  const HttpRequest r = to_http(funds_request(), "http://127.0.0.1:9/", "XC4XXXXM-100", "tok");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/api/v3/funds");
  EXPECT_EQ(r.headers, (HttpHeaders{{"Authorization", "XC4XXXXM-100:tok"}}));
  // Cancelling is a DELETE that still carries a JSON body, so the content type must be set for it
  // too.
  const HttpRequest c = to_http(cancel_order_request("1"), "https://api-t1.fyers.in", "A", "t");
  EXPECT_EQ(c.method, "DELETE");
  EXPECT_EQ(c.content_type, "application/json");
  EXPECT_EQ(c.body, R"({"id":"1"})");
}

TEST(FyersWireSymbols, FyersFormsOfIndicesOptionsAndPrefixes) {
  // Several spellings of an index end in one Fyers form: NIFTY becomes NSE:NIFTY50-INDEX, and
  // BANKNIFTY is renamed to NIFTYBANK. SENSEX goes to BSE with or without the prefix. Option
  // tickers keep their name, and NFO: is replaced by NSE:.
  const std::pair<std::string, std::string> cases[] = {
      {"NIFTY", "NSE:NIFTY50-INDEX"},
      {"NIFTY50", "NSE:NIFTY50-INDEX"},
      {"NIFTY50-INDEX", "NSE:NIFTY50-INDEX"},
      {"NSE:NIFTY50-INDEX", "NSE:NIFTY50-INDEX"},
      {"BANKNIFTY", "NSE:NIFTYBANK-INDEX"},
      {"FINNIFTY", "NSE:FINNIFTY-INDEX"},
      {"MIDCPNIFTY", "NSE:MIDCPNIFTY-INDEX"},
      {"SENSEX", "BSE:SENSEX-INDEX"},
      {"BSE:SENSEX", "BSE:SENSEX-INDEX"},
      {"BSE:SENSEX2531875000CE", "BSE:SENSEX2531875000CE"},
      {"NIFTY2531825000CE", "NSE:NIFTY2531825000CE"},
      {"NFO:NIFTY25MAR25000CE", "NSE:NIFTY25MAR25000CE"},
  };
  for (const auto& [given, sent] : cases) EXPECT_EQ(format_symbol(given), sent) << given;
  EXPECT_FALSE(format_symbol(""));
  // The underlying decides the exchange here, as the option name has no prefix.
  EXPECT_EQ(option_ticker("SENSEX", "SENSEX2531875000CE"), "BSE:SENSEX2531875000CE");
  EXPECT_EQ(option_ticker("NIFTY", "NIFTY2531825000CE"), "NSE:NIFTY2531825000CE");
}

TEST(FyersWireDates, HistoryRangeSundayRuleAndTimeframeWidening) {
  // Sunday 2025-03-16, late evening in India (still Sunday there, Monday nowhere yet).
  EXPECT_EQ(history_range_from(ist_from_instant(test::ist_instant(2025, 3, 16, 23, 30))), "2025-03-10");
  // An hour later it is Monday in India but still 19:00 on Sunday in UTC, so the rule must use the
  // Indian date. Sunday the 16th reaches back six days to the 10th, Monday the 17th four days to
  // the 13th.
  EXPECT_EQ(history_range_from(ist_from_instant(test::ist_instant(2025, 3, 17, 0, 30))), "2025-03-13");
  EXPECT_EQ(ist_date(ist_from_instant(test::ist_instant(2025, 3, 17, 0, 30))), "2025-03-17");
  // Columns are the interval, the days asked for and the days fetched. Longer intervals raise a
  // short request, as 30 days become 60 for 15 and 120 for 120; a request of 200 days for 240
  // stays at 200, and 5 and D leave 30 alone.
  const std::tuple<std::string, int, int> cases[] = {{"15", 30, 60}, {"30", 90, 90}, {"60", 30, 60},
                                                     {"120", 30, 120}, {"240", 200, 200}, {"5", 30, 30},
                                                     {"D", 30, 30}};
  for (const auto& [interval, days, fetched] : cases) EXPECT_EQ(timeframe_fetch_days(interval, days), fetched);
}

TEST(FyersWireReplies, TriageOfCodesPatternsAndPhrases) {
  // pattern is the text that settled the verdict; it stays empty when the code decided or no text
  // matched.
  struct Case {
    const char* reply;
    ReplyKind kind;
    const char* pattern;
  };
  // A known code settles the verdict without a pattern, as in the -8 row; an unknown one such as
  // -50 falls back to the message text. Sign matters, since -429 is Retryable and 429 is Other. A
  // nested code is found as text together with its key, so -15 matches while -1000 does not. A
  // bare JSON string is searched as well.
  const Case cases[] = {
      {R"({"s":"ok","code":200})", ReplyKind::Ok, ""},
      {R"({"s":"error","code":-16,"message":"Could not authenticate the user"})", ReplyKind::TokenExpired, ""},
      {R"({"s":"error","code":-8,"message":"Your token has expired. Please generate a token"})",
       ReplyKind::TokenExpired, ""},
      {R"({"s":"error","code":503,"message":"busy"})", ReplyKind::Retryable, ""},
      {R"({"s":"error","code":-429,"message":"slow down"})", ReplyKind::Retryable, ""},
      {R"({"s":"error","code":-353,"message":"API Limit exceeded"})", ReplyKind::Retryable, ""},
      {R"({"s":"error","code":429,"message":"slow down"})", ReplyKind::Other, ""},
      {R"({"s":"error","code":-101,"message":"Please provide a valid order type"})", ReplyKind::Other, ""},
      {R"({"s":"error","code":-50,"message":"Invalid Access Token"})", ReplyKind::TokenExpired,
       "Invalid Access Token"},
      {R"({"s":"error","detail":{"code": -15}})", ReplyKind::TokenExpired, "\"code\": -15"},
      {R"({"s":"error","detail":{"code": -1000}})", ReplyKind::Other, ""},
      {R"({"s":"error","code":-99,"message":"Market is in closed state"})", ReplyKind::NoData,
       "Market is in closed state"},
      {R"({"s":"no_data","message":"No data found"})", ReplyKind::NoData, "No data found"},
      {R"("Invalid symbol")", ReplyKind::NoData, "Invalid symbol"},
      {R"({})", ReplyKind::Other, ""},
  };
  for (const auto& c : cases) {
    const ReplyVerdict v = classify_reply(Json::parse(c.reply));
    EXPECT_EQ(v.kind, c.kind) << c.reply;
    EXPECT_EQ(v.pattern, c.pattern) << c.reply;
  }
  // Codes may arrive as text, so "-16" is parsed; text without a number and replies that are not
  // objects give 0.
  EXPECT_EQ(error_code(Json::parse(R"({"code":"-16"})")), -16);
  EXPECT_EQ(error_code(Json::parse(R"({"code":"x"})")), 0);
  EXPECT_EQ(error_code(Json::parse("[1]")), 0);
}

TEST(FyersWireReplies, PublishedErrorSheetCodesAreNotMistakenForExpiry) {
  // Every order, price and data error in Fyers' own sheet stays an ordinary refusal.
  std::istringstream sheet(read_fixture("FYERS_MyAPI - API Error Codes and Messages - Sheet1.csv"));
  std::string line;
  int rows = 0;
  while (std::getline(sheet, line)) {
    // For a line without a comma find returns npos, and substr then takes the whole line. Lines
    // whose first cell is not a whole number, such as headings, are skipped.
    const auto comma = line.find(',');
    const auto code = parse_whole(line.substr(0, comma));
    if (!code) continue;
    ++rows;
    Json reply = {{"s", "error"}, {"code", *code}, {"message", "refused"}};
    EXPECT_NE(classify_reply(reply).kind, ReplyKind::TokenExpired) << line;
  }
  // Without this count an unreadable sheet would pass, since the loop would run zero times.
  EXPECT_GT(rows, 20);
}

TEST(FyersWireReplies, FundsCandlesAndQuotes) {
  const Json funds = Json::parse(R"({"s":"ok","code":200,"fund_limit":[
      {"id":1,"title":"Total Balance","equityAmount":900000.0},
      {"id":10,"title":"Available Balance","equityAmount":750000.0,"commodityAmount":0}]})");
  // The available balance is the row with id 10, not the first row. Without that row, or in a
  // refused reply that has it, there is no value.
  EXPECT_EQ(available_equity(funds), 750000.0);
  EXPECT_FALSE(available_equity(Json::parse(R"({"s":"ok","fund_limit":[{"id":1,"equityAmount":5}]})")));
  EXPECT_FALSE(available_equity(Json::parse(R"({"s":"error","fund_limit":[{"id":10,"equityAmount":5}]})")));

  const auto frame = decode_candles(
      Json::parse(R"({"s":"ok","candles":[[1710215100,100,101,99,100.5,1000],[1710215400,100.5,102,100,101,800]]})"));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 2u);
  EXPECT_EQ(frame->time[0], Instant{std::chrono::seconds(1710215100)});
  EXPECT_EQ(frame->close[1], 101.0);
  // No rows, or a status other than ok, means no frame, whereas a row of three cells instead of
  // six throws: missing data is a normal answer, malformed data is not.
  EXPECT_FALSE(decode_candles(Json::parse(R"({"s":"ok","candles":[]})")));
  EXPECT_FALSE(decode_candles(Json::parse(R"({"s":"no_data","candles":[[1,2,3,4,5,6]]})")));
  EXPECT_THROW(decode_candles(Json::parse(R"({"s":"ok","candles":[[1,2,3]]})")), std::runtime_error);

  // The first entry names its sides bid and ask, the second bid_price and ask_price; both
  // spellings must decode.
  const Json quotes = Json::parse(R"({"s":"ok","code":200,"d":[
      {"n":"BSE:SENSEX2531875000CE","s":"ok","v":{"lp":210.5,"bid":210,"ask":211,"high_price":230,
        "low_price":190,"open_price":200,"prev_close_price":205,"volume":12000}},
      {"n":"NSE:NIFTY2531825000CE","s":"ok","v":{"lp":101.5,"bid_price":101,"ask_price":102,"oi":5000}},
      {"n":"NSE:BOGUS","s":"error","v":{"code":-300,"errmsg":"invalid symbol"}}]})");
  const auto first = first_quote(quotes);
  ASSERT_TRUE(first);
  const BrokerOptionQuote q = decode_quote(*first);
  EXPECT_EQ(q.ltp, 210.5);
  EXPECT_EQ(q.bid, 210.0);
  EXPECT_EQ(q.ask, 211.0);
  EXPECT_EQ(q.open, 200.0);
  EXPECT_EQ(q.close, 205.0);
  EXPECT_FALSE(q.oi);

  const ChainQuotes chain = decode_chain_quotes(quotes);
  // Three entries give two quotes, as the one with its own error status is dropped although the
  // reply as a whole is ok.
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_TRUE(chain.count("SENSEX2531875000CE"));
  // A chain quote leaves open unset even though the reply holds open_price 200; decode_quote above
  // does fill it.
  EXPECT_FALSE(chain.at("SENSEX2531875000CE").open);
  EXPECT_EQ(chain.at("SENSEX2531875000CE").volume, 12000.0);
  EXPECT_EQ(chain.at("NIFTY2531825000CE").oi, 5000.0);
  EXPECT_EQ(chain.at("NIFTY2531825000CE").bid, 101.0);
}

TEST(FyersWireReplies, OrderStatusRowsAndFillPrice) {
  // The right-hand number is the adapter's own status: 2 filled, -1 ended, 1 still open. Numbers
  // may come as text, and words match whatever their case or surrounding blanks. Null counts as
  // open, so an order of unclear state is not taken for finished.
  const std::pair<Json, int> cases[] = {
      {2, 2},          {1, -1},         {5, -1},           {7, -1},           {6, 1},          {4, 1},
      {"2", 2},        {" traded ", 2}, {"COMPLETE", 2},   {"Filled", 2},     {"Expired", -1}, {"canceled", -1},
      {"5", -1},       {"PENDING", 1},  {nullptr, 1},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(order_status(status), expected) << status.dump();

  const Json book = Json::parse(R"({"s":"ok","orderBook":[
      {"id":"11","status":6,"tradedPrice":0},
      {"id":12,"status":2,"tradedPrice":101.25},
      {"id":"13","status":2,"tradedPrice":0,"avg_price":99.5}]})");
  EXPECT_FALSE(find_order_row(book, "99"));
  // Row 12 carries a numeric id, yet a lookup by text must find it.
  const auto row = find_order_row(book, "12");
  ASSERT_TRUE(row);
  EXPECT_EQ(fill_price(*row), 101.25);
  // A traded price of 0 means no price, so row 11 gives none and row 13 falls through to its
  // avg_price of 99.5.
  EXPECT_FALSE(fill_price(*find_order_row(book, "11")));
  EXPECT_EQ(fill_price(*find_order_row(book, "13")), 99.5);
  EXPECT_EQ(order_id(Json::parse(R"({"s":"ok","code":1101,"id":"25031800001"})")), "25031800001");
  // The reply holds an id, but a refused order must not yield one.
  EXPECT_FALSE(order_id(Json::parse(R"({"s":"error","code":-99,"id":"1"})")));
}

TEST(FyersWire, BookRowsGiveTheTagWithoutItsPrefixTheFilledQuantityAndTheEntryTime) {
  // The tag loses its part up to the colon, so 2:kv0a1b2c3d4e5f gives kv0a1b2c3d4e5f. The order
  // time names no zone and is taken as Indian time, hence the +05:30.
  const Json tagged = book_row(Json::parse(R"({"id":"11","symbol":"NSE:NIFTY2531825000CE","side":1,"qty":150,
      "filledQty":75,"status":6,"orderTag":"2:kv0a1b2c3d4e5f","orderDateTime":"17-Mar-2025 10:00:05"})"));
  EXPECT_EQ(tagged["client_tag"], "kv0a1b2c3d4e5f");
  EXPECT_EQ(tagged["filled_quantity"], 75);
  EXPECT_EQ(tagged["placed_at"], "2025-03-17T10:00:05+05:30");
  // Stripping the prefix alone would leave Untagged as if it were a real tag, so this case must
  // come out empty. A missing filledQty reads as 0, and an empty time leaves placed_at out.
  const Json manual = book_row(Json::parse(R"({"id":"12","orderTag":"1:Untagged","orderDateTime":""})"));
  EXPECT_EQ(manual["client_tag"], "");
  EXPECT_EQ(manual["filled_quantity"], 0);
  EXPECT_FALSE(manual.contains("placed_at"));
}

TEST(FyersWireTicks, NormalizeTickTimestampsAndMissingFields) {
  // The timestamp is in milliseconds and is printed in Indian time: 1710220831000 is 05:20:31 UTC,
  // shown as 10:50:31.
  const auto t = normalize_tick(Json::parse(R"({"symbol":"NSE:NIFTY2531825000CE","ltp":101.5,
      "timestamp":1710220831000,"best_bid_price":101,"best_ask_price":102,"volume":1500,"oi":7000,
      "open_price":95,"high_price":110,"low_price":90,"prev_close_price":97})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->to_json().dump(),
            R"({"symbol":"NSE:NIFTY2531825000CE","ltp":101.5,"timestamp":"2024-03-12 10:50:31","bid":101.0,)"
            R"("ask":102.0,"volume":1500.0,"oi":7000.0,"open":95.0,"high":110.0,"low":90.0,"close":97.0})");
  // Without an ltp, or when the message is not an object, there is no tick; an ltp of an unusable
  // type throws instead. A zero timestamp becomes empty text and the tick is kept.
  EXPECT_FALSE(normalize_tick(Json::parse(R"({"symbol":"X"})")));
  EXPECT_FALSE(normalize_tick(Json::parse(R"([1])")));
  EXPECT_EQ(normalize_tick(Json::parse(R"({"symbol":"X","ltp":1,"timestamp":0})"))->timestamp, "");
  EXPECT_EQ(normalize_tick(Json::parse(R"({"symbol":"X","ltp":1,"timestamp":"10:50"})"))->timestamp, "10:50");
  EXPECT_THROW(normalize_tick(Json::parse(R"({"symbol":"X","ltp":[1]})")), std::runtime_error);
}

TEST(FyersWireSocket, ClientMessagesMatchThePublishedLayout) {
  EXPECT_EQ(hsm_full_mode_message(), from_hex("00 11 0c 02 01 00 08 00 00 00 00 00 00 08 00 02 00 01 46"));
  EXPECT_EQ(hsm_subscribe_message({"sf|nse_fo|35013", "if|nse_cm|Nifty 50"}),
            from_hex("00 2e 04 02 01 00 25 00 02 0f 73 66 7c 6e 73 65 5f 66 6f 7c 33 35 30 31 33 12 69 66 7c 6e 73 "
                     "65 5f 63 6d 7c 4e 69 66 74 79 20 35 30 02 00 01 0b"));
  EXPECT_EQ(hsm_subscribe_message({"x"}, false)[2], 5);
  EXPECT_EQ(hsm_ack_message(1), from_hex("00 09 03 01 01 00 04 00 00 00 01"));
  EXPECT_EQ(hsm_ping_message(), from_hex("00 01 0b"));
  const Bytes auth = hsm_auth_message("HSMKEY", "SRC");
  // 18 bytes are fixed, and the rest grows with the two strings: 6 for HSMKEY and 3 for SRC.
  EXPECT_EQ(auth.size(), 18u + 6u + 3u);
  EXPECT_EQ(auth, from_hex("00 19 01 04 01 00 06 48 53 4d 4b 45 59 02 00 01 50 03 00 01 01 04 00 03 53 52 43"));
}

TEST(FyersWireSocket, TokenClaimsAndTopics) {
  // {"sub":"access","hsm_key":"abc123"} as a JWT payload
  EXPECT_EQ(hsm_key_from_token("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhY2Nlc3MiLCJoc21fa2V5IjoiYWJjMTIzIn0.sig"),
            "abc123");
  // A token without dots and one whose middle part cannot be decoded both give no value instead of
  // throwing.
  EXPECT_FALSE(hsm_key_from_token("plain-token"));
  EXPECT_FALSE(hsm_key_from_token("a.!!!.c"));

  // The first four digits select the segment, the next six are skipped and the remainder is the
  // token: 1211, 250318 and 12345 give sf|bse_fo|12345. An unknown segment such as 9999 gives no
  // topic.
  EXPECT_EQ(topic_for("NSE:NIFTY2541722500CE", "101125041735013"), "sf|nse_fo|35013");
  EXPECT_EQ(topic_for("BSE:SENSEX2531875000CE", "121125031812345"), "sf|bse_fo|12345");
  EXPECT_FALSE(topic_for("NSE:X", "9999000000123"));

  // The index and segment names agree with the published map.
  const Json map = Json::parse(read_fixture("map.json"));
  // Index topics end in the name from the map, not in digits of the fytoken, so one fytoken serves
  // for the four tickers.
  for (const char* ticker :
       {"NSE:NIFTY50-INDEX", "NSE:NIFTYBANK-INDEX", "NSE:FINNIFTY-INDEX", "NSE:MIDCPNIFTY-INDEX"})
    EXPECT_EQ(topic_for(ticker, "101000000026000"), "if|nse_cm|" + map["index_dict"][ticker].get<std::string>());
  EXPECT_EQ(topic_for("BSE:SENSEX-INDEX", "121000000001"),
            "if|bse_cm|" + map["index_dict"]["BSE:SENSEX-INDEX"].get<std::string>());
  // The segment comes from the fytoken, not from the exchange in the ticker, so NSE:X can stand in
  // front of each code.
  for (const auto& [code, name] : map["exch_seg_dict"].items())
    EXPECT_EQ(topic_for("NSE:X", code + "000000777"), "sf|" + name.get<std::string>() + "|777") << code;

  EXPECT_EQ(valid_symbols(Json::parse(R"({"s":"ok","validSymbol":{"NSE:A":"1011"},"invalidSymbol":["B"]})")),
            (std::map<std::string, std::string>{{"NSE:A", "1011"}}));
}

TEST(FyersWireSocket, DecoderReadsSnapshotsUpdatesLiteAndStatusFrames) {
  HsmDecoder d;
  d.set_topics({{"sf|nse_fo|35013", "NSE:NIFTY2541722500CE"}, {"if|nse_cm|Nifty 50", "NSE:NIFTY50-INDEX"}});

  auto auth = d.decode(from_hex("00 0d 01 02 01 00 01 4b 01 00 04 00 00 00 32"));
  EXPECT_EQ(auth.type, 1);
  EXPECT_TRUE(auth.status_ok);
  EXPECT_EQ(auth.ack_count, 50u);
  EXPECT_TRUE(d.decode(from_hex("00 06 04 01 01 00 01 4b")).status_ok);
  EXPECT_FALSE(d.decode(from_hex("00 06 0c 01 01 00 01 4e")).status_ok);

  // An update of a topic never snapshotted is dropped.
  EXPECT_TRUE(d.decode(from_hex("00 0f 06 00 00 00 02 00 01 55 00 01 01 00 00 30 70")).records.empty());

  // A snapshot names its topic in full and sets the values that later frames build on. Prices
  // arrive as whole hundredths and are scaled down, volume and open interest are not scaled, and
  // the time comes out in milliseconds.
  const auto snap = d.decode(from_hex(
      "00 90 06 00 00 00 01 00 01 53 00 01 0f 73 66 7c 6e 73 65 5f 66 6f 7c 33 35 30 31 33 15 00 00 30 39 00 02 49 f0 "
      "68 00 8f 80 68 00 8f 81 00 00 02 ee 00 00 02 58 00 00 30 34 00 00 30 3e 00 00 00 4b 00 01 5f 90 00 01 38 80 00 "
      "00 2f 44 00 26 25 a0 00 00 2a f8 00 00 32 c8 80 00 00 00 80 00 00 00 00 00 00 05 00 00 75 30 00 00 2c ec 00 00 "
      "2e 18 00 00 00 01 02 03 4e 53 45 05 33 35 30 31 33 11 4e 49 46 54 59 32 35 34 31 37 32 32 35 30 30 43 45"));
  EXPECT_EQ(snap.message_number, 1u);
  ASSERT_EQ(snap.records.size(), 1u);
  const Json& r = snap.records[0];
  EXPECT_EQ(r["symbol"], "NSE:NIFTY2541722500CE");
  EXPECT_DOUBLE_EQ(r["ltp"].get<double>(), 123.45);
  EXPECT_DOUBLE_EQ(r["best_bid_price"].get<double>(), 123.40);
  EXPECT_DOUBLE_EQ(r["best_ask_price"].get<double>(), 123.50);
  EXPECT_EQ(r["volume"], 150000.0);
  EXPECT_EQ(r["oi"], 2500000.0);
  EXPECT_EQ(r["timestamp"], 1744867201000LL);
  EXPECT_DOUBLE_EQ(r["prev_close_price"].get<double>(), 118.0);

  // The same bytes that were dropped before the snapshot are now accepted, because the topic has
  // become known. They change the price, and the rest of the record comes from remembered values,
  // so the bid is still 123.40.
  const auto upd = d.decode(from_hex("00 0f 06 00 00 00 02 00 01 55 00 01 01 00 00 30 70"));
  ASSERT_EQ(upd.records.size(), 1u);
  EXPECT_DOUBLE_EQ(upd.records[0]["ltp"].get<double>(), 124.0);
  EXPECT_DOUBLE_EQ(upd.records[0]["best_bid_price"].get<double>(), 123.40);

  // The "no value" marker leaves the field as it was.
  Bytes marker = from_hex("00 00 06 00 00 00 05 00 01 55 00 01 07 80 00 00 00 80 00 00 00 80 00 00 00 80 00 00 00 "
                          "80 00 00 00 80 00 00 00 80 00 00 00");
  // With nothing changed there is no record to pass on, so a frame of markers produces no repeat
  // tick.
  EXPECT_TRUE(d.decode(marker).records.empty());

  const auto lite = d.decode(from_hex("00 0e 06 00 00 00 03 00 01 4c 00 01 00 00 30 7a"));
  ASSERT_EQ(lite.records.size(), 1u);
  EXPECT_DOUBLE_EQ(lite.records[0]["ltp"].get<double>(), 124.10);
  EXPECT_DOUBLE_EQ(lite.records[0]["best_bid_price"].get<double>(), 123.40);

  // The index gets its own entry beside the option. It has no bid or volume, and those keys must
  // be absent, not 0, so that readers can tell missing from zero.
  const auto index = d.decode(from_hex(
      "00 4d 06 00 00 00 04 00 01 53 00 02 12 69 66 7c 6e 73 65 5f 63 6d 7c 4e 69 66 74 79 20 35 30 06 00 22 41 ba 00 "
      "22 06 f0 68 00 8f 81 00 22 55 10 00 21 df e0 00 22 1a 78 00 00 00 01 02 03 4e 53 45 05 32 36 30 30 30 07 4e 49 "
      "46 54 59 35 30"));
  ASSERT_EQ(index.records.size(), 1u);
  const Json& ix = index.records[0];
  EXPECT_EQ(ix["symbol"], "NSE:NIFTY50-INDEX");
  EXPECT_DOUBLE_EQ(ix["ltp"].get<double>(), 22450.50);
  EXPECT_DOUBLE_EQ(ix["high_price"].get<double>(), 22500.0);
  EXPECT_FALSE(ix.contains("best_bid_price"));
  EXPECT_FALSE(ix.contains("volume"));
  // Runs decoder output through normalize_tick to prove that the keys and the millisecond
  // timestamp fit together: 05:20:01 UTC prints as 10:50:01.
  const auto tick = normalize_tick(ix);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->timestamp, "2025-04-17 10:50:01");

  // Two records in one message: index update, then option update.
  const auto both = d.decode(from_hex("00 00 06 00 00 00 06 00 02 55 00 02 01 00 22 42 00 55 00 01 01 00 00 31 00"));
  // Records keep the order of the message, and the option is still remembered after the index was
  // added.
  ASSERT_EQ(both.records.size(), 2u);
  EXPECT_EQ(both.records[0]["symbol"], "NSE:NIFTY50-INDEX");
  EXPECT_EQ(both.records[1]["symbol"], "NSE:NIFTY2541722500CE");
  EXPECT_DOUBLE_EQ(both.records[1]["ltp"].get<double>(), 125.44);

  // A frame cut short and a record of unknown kind both throw, so neither is read as prices.
  EXPECT_THROW(d.decode(from_hex("00 05 06 00 00 00 07 00 01 53")), std::runtime_error);
  EXPECT_THROW(d.decode(from_hex("00 05 06 00 00 00 07 00 01 58 00 01")), std::runtime_error);
}

}  // namespace
}  // namespace kestrelvane::fyers
