// Angel One wire layer: SmartStream packets (recorded bytes and built ones),
// subscription messages, reply readers, request builders and the streamed
// instrument list.
#include "broker/angelone/angelone_feed.h"
#include "broker/angelone/angelone_wire.h"
#include "broker/angelone/scrip_master.h"

#include <gtest/gtest.h>

#include "support/fakes/angelone/fake_angelone_feed.h"

namespace kestrelvane::angelone {
namespace {
using test::AngelPacket;

// Turns two hex digits into one byte, so "2885" gives 0x28 0x85. An odd last digit is dropped, and
// a pair such as "zz" makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The published live sample (BSE RELIANCE, LTP mode), byte for byte.
constexpr std::string_view RECORDED_LTP =
    "01033238383500000000000000000000000000000000000000000007000000000000008841295a8e0100006b5e040000000000";

// Checks the decoder against bytes that AngelPacket did not build, so an offset mistake shared by
// the fake and the decoder would still show up here.
TEST(AngelOneFeedDecode, RecordedLtpPacket) {
  const auto p = decode_packet(from_hex(RECORDED_LTP));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["subscription_mode"], 1);
  EXPECT_EQ((*p)["exchange_type"], 3);
  EXPECT_EQ((*p)["token"], "2885");
  EXPECT_EQ((*p)["sequence_number"], 7);
  EXPECT_EQ((*p)["exchange_timestamp"], 1710909637000LL);
  // The price bytes 6b 5e 04 are little-endian, giving 0x045e6b = 286315, or 2863.15 rupees in
  // paise.
  EXPECT_EQ((*p)["last_traded_price"], 286315);
  // An LTP packet ends after the price. Later fields must be absent rather than zero, or a reader
  // would take them for real values.
  EXPECT_FALSE(p->contains("volume_trade_for_the_day"));
}

// Each field gets a value of its own from 10 to 19, so reading a neighbour's offset cannot pass
// unnoticed.
TEST(AngelOneFeedDecode, EveryQuoteFieldFromItsOwnOffset) {
  AngelPacket q;
  q.mode = 2;
  q.token = "46569";
  q.ltp = 10;
  q.last_traded_qty = 11;
  q.average_price = 12;
  q.volume = 13;
  // The halves show that the two totals travel as floating point; decoding them as integers would
  // fail.
  q.total_buy_qty = 14.5;
  q.total_sell_qty = 15.5;
  q.open = 16;
  q.high = 17;
  q.low = 18;
  q.close = 19;
  const std::string bytes = q.bytes();
  ASSERT_EQ(bytes.size(), QUOTE_PACKET_BYTES);
  const auto p = decode_packet(bytes);
  ASSERT_TRUE(p);
  const std::pair<const char*, Json> expect[] = {
      {"last_traded_price", 10},       {"last_traded_quantity", 11}, {"average_traded_price", 12},
      {"volume_trade_for_the_day", 13}, {"total_buy_quantity", 14.5}, {"total_sell_quantity", 15.5},
      {"open_price_of_the_day", 16},   {"high_price_of_the_day", 17}, {"low_price_of_the_day", 18},
      {"closed_price", 19}};
  for (const auto& [key, value] : expect) EXPECT_EQ((*p)[key], value) << key;
}

// Bid, last price and ask are 10050, 10075 and 10100, so swapped sides or a level read in place of
// the last price would fail.
TEST(AngelOneFeedDecode, SnapQuoteBestFiveAndOpenInterest) {
  AngelPacket s;
  s.mode = 3;
  s.exchange_type = 4;
  s.token = "1126123";
  s.ltp = 10075;
  s.best_bid = 10050;
  s.best_ask = 10100;
  s.open_interest = 12345;
  s.upper_circuit = 50000;
  s.week52_low = 5;
  const auto p = decode_packet(s.bytes());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["exchange_type"], 4);
  EXPECT_EQ((*p)["open_interest"], 12345);
  EXPECT_EQ((*p)["best_5_buy_data"][0]["price"], 10050);
  EXPECT_EQ((*p)["best_5_buy_data"][0]["flag"], 1);
  EXPECT_EQ((*p)["best_5_sell_data"][0]["price"], 10100);
  // Index 4 is the fifth and last level. The test never sets its quantity, so the 1000 comes from
  // AngelPacket's own defaults.
  EXPECT_EQ((*p)["best_5_sell_data"][4]["quantity"], 1000);
  EXPECT_EQ((*p)["upper_circuit_limit"], 50000);
  EXPECT_EQ((*p)["52_week_low_price"], 5);
}

TEST(AngelOneFeedDecode, ShortOddAndForeignFramesGiveNothing) {
  AngelPacket ltp;
  ltp.mode = 1;
  ltp.token = "99926000";
  const std::string full = ltp.bytes();
  AngelPacket quote_head = ltp;
  quote_head.mode = 2;
  // Length is checked against the mode: 51 bytes hold a whole LTP packet but not a quote. The
  // empty frame has no mode byte to read and must be turned away before that.
  const std::string cases[] = {
      full.substr(0, 50),                        // one byte short of the head
      quote_head.bytes().substr(0, 51),          // quote mode with only the LTP head
      std::string(379, '\0').replace(0, 1, "\x09"),  // unknown mode
      "pong",
      "",
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_packet(c)) << c.size();
  // A token that fills all 25 bytes and one with bytes outside ASCII are cut, not trusted.
  AngelPacket wide = ltp;
  // With all 25 bytes used there is no closing zero, so the decoder has to stop at the field's
  // width.
  wide.token = std::string(25, '7');
  EXPECT_EQ((*decode_packet(wide.bytes()))["token"], std::string(25, '7'));
  std::string odd = full;
  // The token starts at byte 2, so byte 5 is its fourth character. "99926000" is cut there and
  // leaves "999"; the packet itself is still decoded.
  odd[5] = '\xff';
  EXPECT_EQ((*decode_packet(odd))["token"], "999");
}

TEST(AngelOneFeedDecode, DepthTwentyPacket) {
  // Built by hand from zeros, so only the bytes written below carry a value.
  std::string b(DEPTH_20_PACKET_BYTES, '\0');
  b[0] = 4;
  b[1] = 1;
  b.replace(2, 4, "2885");
  // Levels start at byte 43 with the quantity first, which puts the price four bytes in.
  AngelPacket::put<std::int32_t>(b, 43 + 4, 123450);   // buy level 0 price
  // Twenty buy levels of ten bytes take 200 bytes, so the sell side starts at 43 + 200 = 243.
  AngelPacket::put<std::int32_t>(b, 243, 77);          // sell level 0 quantity
  const auto p = decode_packet(b);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["depth_20_buy_data"][0]["price"], 123450);
  EXPECT_EQ((*p)["depth_20_sell_data"][0]["quantity"], 77);
  // In the other modes byte 43 holds the last price. Here it belongs to the first buy level and
  // must not be reported as a price.
  EXPECT_FALSE(p->contains("last_traded_price"));
  // The sell side ends at 243 + 200 = 443, so 442 bytes is one short.
  EXPECT_FALSE(decode_packet(b.substr(0, 442)));
}

TEST(AngelOneFeedRequests, SubscriptionMessageAndExchangeTypes) {
  // Tokens are grouped by exchange type, and each group becomes one entry of tokenList.
  const Json msg = Json::parse(subscribe_message(3, {{2, {"46569"}}, {1, {"99926000"}}}));
  EXPECT_EQ(msg["correlationID"], "kvstream01");
  EXPECT_EQ(msg["action"], 1);
  EXPECT_EQ(msg["params"]["mode"], 3);
  EXPECT_EQ(msg["params"]["tokenList"][0], Json({{"exchangeType", 2}, {"tokens", {"46569"}}}));
  // The false argument turns the same message into an unsubscribe, with action 0 instead of 1.
  EXPECT_EQ(Json::parse(subscribe_message(3, {{4, {"1"}}}, false))["action"], 0);

  const std::pair<std::string, int> types[] = {{"NSE", 1}, {"NFO", 2}, {"BSE", 3}, {"BFO", 4}, {"MCX", 5}, {"CDS", 13}};
  // Checked both ways, since a subscription goes out with the number and a packet comes back with
  // it.
  for (const auto& [exchange, type] : types) {
    EXPECT_EQ(exchange_type_of(exchange), type);
    EXPECT_EQ(exchange_name_of(type), exchange);
  }
  EXPECT_FALSE(exchange_type_of("XYZ"));
  // The two directions fail differently: an unknown name gives no value, while an unknown number
  // falls back to NSE.
  EXPECT_EQ(exchange_name_of(42), "NSE");
  EXPECT_EQ(price_divisor(2), 100.0);
  // Currency prices have seven decimals, not two: a raw 835000000 is 83.5, where a divisor of 100
  // would give 8350000.
  EXPECT_EQ(price_divisor(13), 1e7);
}

// ------------------------------------------------------------------ REST

TEST(AngelOneWire, LoginRequestAndSessionReply) {
  // The base address ends in a slash and the path begins with one; the joined address must hold
  // just one. The empty last argument is the JWT, as there is none before login.
  const HttpRequest r = to_http(login_request("A123456", "1234", "654321"), "http://127.0.0.1:9/", "key-1", "");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/rest/auth/angelbroking/user/v1/loginByPassword");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(Json::parse(r.body), Json({{"clientcode", "A123456"}, {"password", "1234"}, {"totp", "654321"}}));
  // Returns a marker for a missing header, so that a missing one and an empty one compare
  // differently. Names are matched with exact case.
  auto header = [&](const HttpRequest& req, const std::string& name) {
    for (const auto& [k, v] : req.headers)
      if (k == name) return v;
    return std::string("<none>");
  };
  EXPECT_EQ(header(r, "X-PrivateKey"), "key-1");
  EXPECT_EQ(header(r, "X-UserType"), "USER");
  EXPECT_EQ(header(r, "Authorization"), "<none>");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(header(to_http(profile_request(), "https://h", "k", "jwt"), "Authorization"), "Bearer jwt");
  // A token that already carries the prefix must not get it twice.
  EXPECT_EQ(header(to_http(profile_request(), "https://h", "k", "Bearer jwt"), "Authorization"), "Bearer jwt");

  const auto t = session_tokens(Json::parse(
      R"({"status":true,"message":"SUCCESS","errorcode":"","data":{"jwtToken":"Bearer eyJ","refreshToken":"r","feedToken":"f"}})"));
  ASSERT_TRUE(t);
  // The prefix is stripped from the reply, so the stored token is bare and to_http() adds it back.
  EXPECT_EQ(t->jwt_token, "eyJ");
  EXPECT_EQ(t->feed_token, "f");
  const Json refused = Json::parse(R"({"status":false,"message":"Invalid totp","errorcode":"AB1050","data":null})");
  EXPECT_FALSE(session_tokens(refused));
  EXPECT_EQ(refusal_text(refused), "Invalid totp (code: AB1050)");
  // Here the failure comes as the text "false" and the text "null". Treating a non-empty string as
  // true would take this for a login.
  EXPECT_FALSE(session_tokens(
      Json::parse(R"({"status":"false","message":"Login Id or password is invalid","errorcode":"AB1007","data":"null"})")));
  EXPECT_EQ(refusal_text(Json()), "no reply");
}

TEST(AngelOneWire, ReplyEnvelopesAndSessionFaults) {
  // The two answers are kept apart because a refusal need not end the session: AB1008 is not ok,
  // yet calls for no new login.
  struct Case {
    const char* reply;
    bool ok;
    bool session_gone;
  };
  // Status may be a boolean or text, and a false status with the message SUCCESS still counts as
  // ok. AG8001 arrives under the other spellings, success and errorCode. A reply that is not an
  // object is neither ok nor a session fault.
  const Case cases[] = {
      {R"({"status":true,"message":"SUCCESS","errorcode":"","data":{}})", true, false},
      {R"({"status":"true","message":"x"})", true, false},
      {R"({"status":false,"message":"SUCCESS"})", true, false},
      {R"({"success":false,"message":"Invalid Token","errorCode":"AG8001","data":""})", false, true},
      {R"({"status":false,"message":"Token Expired","errorcode":"AG8002","data":null})", false, true},
      {R"({"status":false,"message":"AMX Session Expired","errorcode":"AB1010","data":null})", false, true},
      {R"({"status":false,"message":"Invalid Refresh Token","errorcode":"AB8050","data":null})", false, true},
      {R"({"status":false,"message":"Client not login","errorcode":"AB1011","data":null})", false, true},
      {R"({"status":false,"message":"Invalid Order Variety","errorcode":"AB1008","data":null})", false, false},
      {R"([1,2])", false, false},
  };
  for (const auto& c : cases) {
    const Json j = Json::parse(c.reply);
    EXPECT_EQ(is_ok(j), c.ok) << c.reply;
    EXPECT_EQ(session_fault(j).has_value(), c.session_gone) << c.reply;
  }
}

TEST(AngelOneWire, NumbersAndIdsInEitherForm) {
  EXPECT_EQ(number_of(Json("194.00")), 194.0);
  EXPECT_EQ(number_of(Json(161.7)), 161.7);
  EXPECT_EQ(number_of(Json("18116.811999999998079")).value(), 18116.811999999998079);
  // Empty text and null give no value rather than 0, so a missing price cannot pass for a price of
  // zero.
  EXPECT_FALSE(number_of(Json("")));
  EXPECT_FALSE(number_of(Json()));
  // The id is too large for 32 bits and must keep every digit, since rows are later matched on
  // this text.
  EXPECT_EQ(id_text(Json(201020000000080LL)), "201020000000080");
  EXPECT_EQ(id_text(Json("201020000000080")), "201020000000080");
  EXPECT_EQ(available_cash(Json::parse(R"({"status":true,"message":"SUCCESS","data":{"availablecash":"150000.50"}})")),
            150000.5);
}

TEST(AngelOneWire, OrderRequestsAndOrderBookRows) {
  OrderFields o;
  o.tradingsymbol = "NIFTY20MAR2522500CE";
  o.symboltoken = "46569";
  o.transactiontype = "BUY";
  o.exchange = "NFO";
  o.ordertype = "MARKET";
  o.price = 101.5;
  o.quantity = 75;
  o.ordertag = "kv1";
  const Json body = *place_order_request(o).body;
  // Numbers are sent as text in their shortest form: 101.5 stays "101.5" and 80.0 becomes "80",
  // with no trailing zeros.
  EXPECT_EQ(body["price"], "101.5");
  // Fields the caller leaves alone still go out, as "0".
  EXPECT_EQ(body["triggerprice"], "0");
  EXPECT_EQ(body["quantity"], "75");
  EXPECT_EQ(body["squareoff"], "0");
  EXPECT_EQ(body["ordertag"], "kv1");
  EXPECT_EQ(price_text(80.0), "80");
  EXPECT_EQ((*cancel_order_request("9").body), Json({{"variety", "NORMAL"}, {"orderid", "9"}}));

  // The rows vary on purpose: a numeric id, statuses in mixed case, and the average under either
  // of two keys, as text, as a number or not there at all.
  const Json book = Json::parse(R"({"status":true,"message":"SUCCESS","data":[
      {"orderid":201020000000080,"orderstatus":"Complete","averageprice":"194.00"},
      {"orderid":"2","orderstatus":"open","averageprice":0},
      {"orderid":"3","orderstatus":"Rejected","avgprice":12.5},
      {"orderid":"4","orderstatus":"trigger pending"},
      {"orderid":"5","orderstatus":"cancelled"}]})");
  const auto rows = data_rows(book);
  ASSERT_EQ(rows.size(), 5u);
  // Code 2 is complete, 1 is still working and -1 is over without completing. Rejected and
  // cancelled share -1, so only the state text separates them, while "trigger pending" is folded
  // into OPEN.
  const std::tuple<const char*, int, const char*> expect[] = {{"201020000000080", 2, "COMPLETE"},
                                                              {"2", 1, "OPEN"},
                                                              {"3", -1, "REJECTED"},
                                                              {"4", 1, "OPEN"},
                                                              {"5", -1, "CANCELLED"}};
  for (const auto& [id, code, state] : expect) {
    // Row 1 holds its id as a number but is looked up by text, so both sides have to be compared
    // as text.
    const auto row = find_order_row(rows, id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(order_status_code(*row), code) << id;
    EXPECT_EQ(order_state(*row), state) << id;
  }
  EXPECT_EQ(fill_price(*find_order_row(rows, "201020000000080")), 194.0);
  // An average of 0 means nothing has been filled yet, so it is not returned as a price.
  EXPECT_FALSE(fill_price(*find_order_row(rows, "2")));
  // The price is read without regard to the order's state: this row is rejected and still yields
  // 12.5. Callers must check the state themselves.
  EXPECT_EQ(fill_price(*find_order_row(rows, "3")), 12.5);
  // Null data is an empty book, not an error.
  EXPECT_TRUE(data_rows(Json::parse(R"({"status":true,"message":"SUCCESS","data":null})")).empty());
}

TEST(AngelOneWire, CandlesAndQuotes) {
  const auto frame = decode_candles(Json::parse(R"({"status":true,"message":"SUCCESS","data":[
      ["2021-05-14T09:45:00+05:30",1390,1392.75,1388,1391.2,173826],
      ["2021-05-14T09:46:00+05:30","1391.2",1393,1390,1392,1000]]})"));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 2u);
  // 09:45 at +05:30 is 04:15 UTC. Dropping the offset would move each bar by five and a half
  // hours.
  EXPECT_EQ(frame->time[0], DateTime::parse_iso("2021-05-14T04:15:00+00:00")->instant());
  EXPECT_EQ(frame->close[1], 1392.0);
  // An empty list gives no frame, while a row with an unreadable time throws. That lets a caller
  // tell "no bars" from a malformed reply.
  EXPECT_FALSE(decode_candles(Json::parse(R"({"status":true,"message":"SUCCESS","data":[]})")));
  EXPECT_THROW(decode_candles(Json::parse(R"({"status":true,"message":"SUCCESS","data":[["x",1,2,3,4,5]]})")),
               std::runtime_error);
  // The limit depends on the interval, so a long range has to be split: 90 days of one-minute bars
  // take at least three requests.
  EXPECT_EQ(max_days_per_request("ONE_MINUTE"), 30);
  EXPECT_EQ(max_days_per_request("ONE_HOUR"), 400);

  const Json body = *quote_request({{"NFO", {"1", "2"}}, {"NSE", {"99926000"}}}).body;
  EXPECT_EQ(body, Json::parse(R"({"mode":"FULL","exchangeTokens":{"NFO":["1","2"],"NSE":["99926000"]}})"));
  const auto rows = fetched_quotes(Json::parse(R"({"status":true,"message":"SUCCESS","data":{"fetched":[
      {"symbolToken":"1","ltp":101.5,"open":90,"high":110,"low":85,"close":95,"tradeVolume":1200,"opnInterest":"5000",
       "depth":{"buy":[{"price":101.0,"quantity":75,"orders":1}],"sell":[{"price":102.0,"quantity":75,"orders":2}]}}],
      "unfetched":[]}})"));
  ASSERT_EQ(rows.size(), 1u);
  // Bid and ask come from the first level of each depth side, and open interest is accepted as
  // text.
  const BrokerOptionQuote q = decode_quote(rows[0]);
  EXPECT_EQ(q.ltp, 101.5);
  EXPECT_EQ(q.bid, 101.0);
  EXPECT_EQ(q.ask, 102.0);
  EXPECT_EQ(q.oi, 5000.0);
  EXPECT_EQ(q.volume, 1200.0);
  // Without depth there is no bid; a zero would look like a real quote.
  EXPECT_FALSE(decode_quote(Json::object()).bid);
}

// ------------------------------------------------------------------ instrument list

constexpr const char* MASTER = R"([
 {"token":"99926000","symbol":"Nifty 50","name":"NIFTY","expiry":"","strike":"0.000000","lotsize":"1","instrumenttype":"AMXIDX","exch_seg":"NSE","tick_size":"0.000000"},
 {"token":"46569","symbol":"NIFTY20MAR2522500CE","name":"NIFTY","expiry":"20MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"46570","symbol":"NIFTY20MAR2522500PE","name":"NIFTY","expiry":"20MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"46600","symbol":"NIFTY27MAR2522500CE","name":"NIFTY","expiry":"27MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"46700","symbol":"NIFTY03APR2522500CE","name":"NIFTY","expiry":"03APR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"1126123","symbol":"SENSEX2531875000CE","name":"SENSEX","expiry":"18MAR2025","strike":7500000,"lotsize":"20","instrumenttype":"OPTIDX","exch_seg":"BFO","extra":{"nested":["token","x"]}},
 {"symbol":"NO-TOKEN","name":"X"},
 {"token":"2885","symbol":"RELIANCE-EQ","name":"RELIANCE","expiry":"","strike":"-1.000000","exch_seg":"NSE"}
])";

TEST(AngelOneScripMaster, StreamsOnlyTheNeededFields) {
  const ScripMaster m = ScripMaster::parse(MASTER);
  // The list has eight rows, and the one without a token is left out.
  EXPECT_EQ(m.size(), 7u);
  const auto opt = m.by_symbol("NIFTY20MAR2522500CE");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->token, "46569");
  EXPECT_EQ(opt->exchange, "NFO");
  // The expiry becomes a yyyymmdd number, 20MAR2025 giving 20250320, so comparing numbers also
  // compares dates.
  EXPECT_EQ(opt->expiry, 20250320);
  EXPECT_EQ(opt->strike_x100, 2250000);
  EXPECT_EQ(opt->option_type, 'C');
  EXPECT_EQ(m.by_token("1126123")->exchange, "BFO");
  // This strike is a plain number instead of text. The row also nests a list holding the word
  // "token", which must neither replace the row's own token nor end the row early.
  EXPECT_EQ(m.by_token("1126123")->strike_x100, 7500000);
  EXPECT_EQ(m.by_symbol("Nifty 50")->token, "99926000");
  EXPECT_FALSE(m.by_symbol("NO-TOKEN"));
  // Lookup is by trading symbol. NIFTY is only the name shared by several rows, so it finds
  // nothing.
  EXPECT_FALSE(m.by_symbol("NIFTY"));
  EXPECT_GT(m.memory_bytes(), 0u);

  // The top level must be a complete array. Even an object with a valid field throws, whereas an
  // empty array is a valid list of size 0.
  for (const char* bad : {"{}", "[1,", "not json", R"({"token":"1"})"})
    EXPECT_THROW(ScripMaster::parse(bad), std::runtime_error) << bad;
  EXPECT_EQ(ScripMaster::parse("[]").size(), 0u);
}

TEST(AngelOneScripMaster, ApplicationOptionSymbolsFindAngelsContracts) {
  const ScripMaster m = ScripMaster::parse(MASTER);
  // A weekly symbol spells out its day. A monthly one does not, so the list decides: March has
  // expiries on the 20th and 27th, and 25MAR means the 27th. April has only the 3rd, which is
  // therefore its last.
  const std::pair<const char*, const char*> cases[] = {
      {"NIFTY2532022500CE", "NIFTY20MAR2522500CE"},  // weekly
      {"NIFTY2532022500PE", "NIFTY20MAR2522500PE"},
      {"NIFTY25MAR22500CE", "NIFTY27MAR2522500CE"},  // monthly: the month's last expiry
      {"NIFTY25APR22500CE", "NIFTY03APR2522500CE"},
      {"SENSEX2531875000CE", "SENSEX2531875000CE"},
  };
  for (const auto& [core, angel] : cases) {
    // Parsing needs no list and only checks the form; whether the contract exists is settled by
    // option().
    const auto key = parse_compact_core(core);
    ASSERT_TRUE(key) << core;
    const auto row = m.option(*key);
    ASSERT_TRUE(row) << core;
    EXPECT_EQ(row->symbol, angel) << core;
  }
  // Both symbols parse, so the optional may be dereferenced; it is the lookup that finds nothing.
  EXPECT_FALSE(m.option(*parse_compact_core("NIFTY2532022550CE")));  // no such strike
  EXPECT_FALSE(m.option(*parse_compact_core("BANKNIFTY2532022500CE")));
  // In turn: no date or strike, an unknown month, no CE or PE, no underlying, and a letter that is
  // not a month code.
  for (const char* bad : {"NIFTY", "NIFTY25XYZ22500CE", "NIFTY2532022500XX", "2532022500CE", "NIFTY25A2022500CE"})
    EXPECT_FALSE(parse_compact_core(bad)) << bad;
  // Weekly symbols have one character for the month, so October is the letter O. The rest reads as
  // day 09 and strike 22500.
  const auto o = parse_compact_core("NIFTY25O0922500PE");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->month, 10);
  EXPECT_EQ(o->day, 9);

  // The way back uses the same rule: 20 March is not the month's last expiry and gets the weekly
  // form, 27 March is and gets the monthly one. The result therefore depends on which expiries are
  // loaded.
  EXPECT_EQ(m.compact_core(*m.by_symbol("NIFTY20MAR2522500CE")), "NIFTY2532022500CE");
  EXPECT_EQ(m.compact_core(*m.by_symbol("NIFTY27MAR2522500CE")), "NIFTY25MAR22500CE");
  // A share has no expiry or option type to spell, so it gives no symbol.
  EXPECT_FALSE(m.compact_core(*m.by_symbol("RELIANCE-EQ")));
}

}  // namespace
}  // namespace kestrelvane::angelone
