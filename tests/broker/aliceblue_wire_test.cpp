// The Alice Blue wire layer on constructed replies and frames: the V2 login
// requests and hashes, reply triage and decoders, the contract master, the
// order bodies and the NorenWS frames with partial updates.
#include "broker/aliceblue/aliceblue_wire.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Utils/digest.h"
#include "broker/aliceblue/aliceblue_login.h"

namespace kestrelvane::aliceblue {
namespace {

// The name is compared exactly, case included. An absent header gives "", so a test can check that
// a header was not sent, but cannot tell that from one sent empty.
std::string header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Leaves the transport field at its default, which stands for a reply that did arrive. Failures on
// the way are built by hand, as with "cut" below.
HttpResponse reply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Follows the login in its order: the encryption key is asked for first, then hashed with the user
// id and API key to ask for a session. The lower-case id goes in on purpose, since both the bodies
// and the hash must carry "AB123".
TEST(AliceBlueWire, LoginRequestsAndHashes) {
  const HttpRequest key = encryption_key_request("https://h/rest/AliceBlueAPIService/api/", "ab123");
  EXPECT_EQ(key.method, "POST");
  EXPECT_EQ(key.url, "https://h/rest/AliceBlueAPIService/api/customer/getAPIEncpkey");
  EXPECT_EQ(Json::parse(key.body), Json({{"userId", "AB123"}}));
  EXPECT_EQ(header(key, "X-SAS-Version"), "2.0");
  // No session exists at this step, so the key request must go out without credentials.
  EXPECT_EQ(header(key, "Authorization"), "");

  // The digest covers user id, API key and encryption key joined in that order without separators:
  // "AB123" + "KEY" + "K1". Another order or a lower-case id gives a different hash.
  EXPECT_EQ(user_data("ab123", "KEY", "K1"), sha256_hex("AB123KEYK1"));
  // This base has no trailing slash while the one above has one; both must join to a URL with a
  // single slash.
  const HttpRequest sid = user_session_request("https://h/api", "ab123", "KEY", "K1");
  EXPECT_EQ(sid.url, "https://h/api/customer/getUserSID");
  const Json body = Json::parse(sid.body);
  EXPECT_EQ(body["userId"], "AB123");
  EXPECT_EQ(body["userData"], sha256_hex("AB123KEYK1"));
  EXPECT_EQ(body.size(), 2u);  // the broker refuses unknown fields

  const Session s{"AB123", "S1"};
  EXPECT_EQ(authorization(s), "Bearer AB123 S1");
  EXPECT_EQ(header(get_request("https://h/api/", "/limits/getRmsLimits", &s), "Authorization"), "Bearer AB123 S1");
  EXPECT_EQ(get_request("https://h/api/", "/limits/getRmsLimits", &s).url, "https://h/api/limits/getRmsLimits");
  // The second hash is taken over the hex text of the first, not over its raw bytes. The connect
  // frame carries the same value.
  EXPECT_EQ(feed_user_token("S1"), sha256_hex(sha256_hex("S1")));
}

TEST(AliceBlueWire, LoginRepliesGiveTheValueOrTheBrokersReason) {
  // An empty value means the step must fail, and error_part must then occur somewhere in its
  // error. When a value is expected the error is not looked at.
  struct Case {
    HttpResponse reply;
    bool session_step;
    std::optional<std::string> value;
    std::string error_part;
  };
  // A timeout leaves no body to parse, so the reason has to come from the transport error text.
  HttpResponse cut;
  cut.transport = TransportError::Timeout;
  cut.error = "timed out";
  const std::vector<Case> cases = {
      {reply(200, R"({"userId":"AB1","encKey":"K1","stat":"Ok"})"), false, "K1", ""},
      {reply(200, R"({"stat":"Not_Ok","emsg":"Invalid Input","encKey":null})"), false, {}, "Invalid Input"},
      {reply(200, R"({"stat":"Ok"})"), false, {}, "no encKey"},
      {reply(200, R"({"stat":"Ok","sessionID":"S9"})"), true, "S9", ""},
      {reply(200, R"({"stat":"Not_Ok","emsg":"User does not login"})"), true, {}, "User does not login"},
      {reply(400, R"({"stat":"Not_Ok","emsg":"Unrecognized field"})"), true, {}, "Unrecognized field"},
      {reply(403, "<html>Forbidden</html>"), true, {}, "403"},
      {cut, true, {}, "timed out"},
  };
  for (const auto& c : cases) {
    // The two parsers read different fields, encKey and sessionID, so the flag has to match the
    // body given in the row.
    const LoginStep step = c.session_step ? parse_user_session(c.reply) : parse_encryption_key(c.reply);
    EXPECT_EQ(step.value, c.value) << c.reply.body;
    if (!c.value) {
      EXPECT_NE(step.error.find(c.error_part), std::string::npos) << step.error;
    }
  }
}

// The stored text holds user name, password and year of birth in that order. There is no escape
// for a bar: in "ab123|pass|word|1990" the third part is "word", and 1990 is dropped. Missing
// parts come back as empty optionals, not as empty strings.
TEST(AliceBlueWire, StoredLoginSplitsAtEveryBar) {
  const auto full = split_redirect_uri("ab123|pass|word|1990");
  EXPECT_EQ(full.username, "ab123");
  EXPECT_EQ(full.password, "pass");
  EXPECT_EQ(full.yob, "word");  // further parts ignored
  // Spaces around the name are trimmed.
  const auto alone = split_redirect_uri(" ab123 ");
  EXPECT_EQ(alone.username, "ab123");
  EXPECT_FALSE(alone.password);
  EXPECT_FALSE(alone.yob);
  const auto two = split_redirect_uri("ab123|pw");
  EXPECT_EQ(two.password, "pw");
  EXPECT_FALSE(two.yob);
  EXPECT_FALSE(split_redirect_uri("").username);
}

// Two conditions must hold together: a refusing stat, in any of its spellings, and one of the
// broker's session texts, compared without regard to case. Words such as "token" or "login" alone
// must not count, or a rejected order would be taken for a lost session. A reply wrapped in an
// array is judged as well.
TEST(AliceBlueWire, SessionRefusalsAreTheBrokersSessionTextsOnly) {
  const std::vector<std::pair<Json, bool>> cases = {
      {{{"stat", "Not_Ok"}, {"emsg", "Session Expired"}}, true},
      {{{"stat", "Not_ok"}, {"emsg", "Invalid Session"}}, true},
      {{{"stat", "Not ok"}, {"emsg", "User does not login"}}, true},
      {Json::array({{{"stat", "Not_Ok"}, {"emsg", "session expired"}}}), true},
      {{{"stat", "Not_Ok"}, {"emsg", "Invalid price"}}, false},
      {{{"stat", "Not_Ok"}, {"emsg", "Invalid token for symbol"}}, false},  // an instrument token
      {{{"stat", "Not_Ok"}, {"emsg", "Login id blocked for RMS"}}, false},
      {{{"stat", "Ok"}, {"emsg", "session expired"}}, false},
      {Json::array({{{"stat", "Ok"}, {"NOrdNo", "1"}}}), false},
  };
  for (const auto& [r, refused] : cases) EXPECT_EQ(session_refusal(r).has_value(), refused) << r.dump();
}

// The broker spells the same field in several ways and sends numbers as text or as numbers. The
// decoders accept these forms and return an empty optional where no value can be read.
TEST(AliceBlueWire, ReplyDecoders) {
  EXPECT_TRUE(stat_refused(Json{{"stat", "NOT_OK"}}));
  EXPECT_TRUE(stat_refused(Json{{"stat", "Not ok"}}));
  // An empty list carries no stat, yet it is a good reply: there is simply nothing to list.
  EXPECT_TRUE(is_ok(Json::array()));
  EXPECT_TRUE(is_ok(Json{{"stat", "OK"}}));
  EXPECT_TRUE(is_ok(Json{{"status", "Success"}}));
  EXPECT_FALSE(is_ok(Json{{"stat", "Not_Ok"}}));
  EXPECT_FALSE(is_ok(Json("x")));

  // Order replies come wrapped in a one-element array, so order_result unwraps it before
  // order_number looks for the id.
  EXPECT_EQ(order_number(order_result(Json::parse(R"([{"stat":"Ok","NOrdNo":"250317000123"}])"))), "250317000123");
  EXPECT_EQ(order_number(Json{{"NOrdNo", 123}}), "123");
  // With several id fields present, nOrdNo wins over order_id.
  EXPECT_EQ(order_number(Json{{"nOrdNo", "77"}, {"order_id", "78"}}), "77");
  EXPECT_EQ(order_number(Json{{"order_id", "78"}}), "78");
  EXPECT_EQ(order_number(Json("250317000124")), "250317000124");
  EXPECT_FALSE(order_number(Json{{"stat", "Not_Ok"}, {"emsg", "x"}}));
  EXPECT_FALSE(order_number(Json::array()));
  // A modify reply has no id field of its own here; the number is taken from the end of the
  // "Result" sentence, without the surrounding text.
  EXPECT_EQ(modified_order_number(Json{{"stat", "Ok"}, {"Result", " Nest Order Number : 9001"}}), "9001");

  // Only the first entry counts: 60000.5 is returned, and the second entry's 1 is neither added
  // nor preferred.
  EXPECT_EQ(available_funds(Json::parse(R"([{"net":"60000.5"},{"net":"1"}])")), 60000.5);
  EXPECT_EQ(available_funds(Json::parse(R"([{"Net":60000}])")), 60000.0);
  EXPECT_EQ(available_funds(Json::parse(R"({"net":"12.5"})")), 12.5);
  EXPECT_FALSE(available_funds(Json::array()));
  // Unreadable funds give no value instead of 0, so a caller can tell them from an empty account.
  EXPECT_FALSE(available_funds(Json::parse(R"([{"net":"n/a"}])")));

  EXPECT_TRUE(rows(Json::parse(R"({"stat":"Not_Ok","emsg":"No Data"})")).empty());
  // Entries that are not objects are dropped, so the bare 2 leaves one row.
  EXPECT_EQ(rows(Json::parse(R"([{"a":1},2])")).size(), 1u);

  const Json row = Json::parse(R"({"Nstordno":"11","Status":"COMPLETE","Avgprc":"101.50","Trantype":"B"})");
  EXPECT_EQ(row_order_id(row), "11");
  EXPECT_EQ(row_status(row), "complete");
  EXPECT_EQ(row_fill_price(row), 101.5);
  // An average of 0.00 means no fill price yet. Returning 0 would let a caller book a fill at
  // zero.
  EXPECT_FALSE(row_fill_price(Json{{"Avgprc", "0.00"}}));
  EXPECT_EQ(row_fill_price(Json{{"average_price", 5}}), 5.0);
  EXPECT_EQ(row_order_id(Json{{"nOrdNo", 12}}), "12");

  struct S {
    const char* text;
    int code;
    const char* reconciled;
  };
  // One status text feeds two mappings that must agree: 2 for filled, -1 for cancelled or
  // rejected, 1 for still working. Both pending texts count as open.
  for (const S& s : {S{"complete", 2, "COMPLETE"}, S{"traded", 2, "COMPLETE"}, S{"cancelled", -1, "CANCELLED"},
                     S{"canceled", -1, "CANCELLED"}, S{"rejected", -1, "REJECTED"}, S{"trigger pending", 1, "OPEN"},
                     S{"open", 1, "OPEN"}, S{"validation pending", 1, "OPEN"}}) {
    EXPECT_EQ(order_status(s.text), s.code) << s.text;
    EXPECT_EQ(reconciliation_status(s.text), s.reconciled) << s.text;
  }

  // The row's short forms are widened for reconciliation: "B" becomes BUY and the status turns
  // upper case. A price of "0.00" stays 0.0 here, unlike a zero average, which reads as absent.
  const ReconciliationFields f = reconciliation_fields(Json::parse(
      R"({"Nstordno":"11","Status":"complete","Avgprc":"101.50","Trantype":"B","Trsym":"NIFTY20MAR25C22500",
          "Qty":75,"Prc":"0.00"})"));
  EXPECT_EQ(f.order_id, "11");
  EXPECT_EQ(f.tradingsymbol, "NIFTY20MAR25C22500");
  EXPECT_EQ(f.transaction_type, "BUY");
  EXPECT_EQ(f.status, "COMPLETE");
  EXPECT_EQ(f.quantity, 75.0);
  EXPECT_EQ(f.average_price, 101.5);
  EXPECT_EQ(f.price, 0.0);
  const ReconciliationFields open = reconciliation_fields(Json::parse(R"({"Nstordno":"12","Status":"open","Trantype":"S"})"));
  EXPECT_EQ(open.transaction_type, "SELL");
  EXPECT_EQ(open.status, "OPEN");
  EXPECT_FALSE(open.average_price);
}

// The REST quote is renamed to the feed's short keys, LTP to lp and PrvClose to c for example, and
// its text numbers become numbers. decode_quote can then read the result as it would a feed tick.
TEST(AliceBlueWire, QuoteSnapshotUsesTheFeedKeys) {
  const auto q = quote_snapshot(Json::parse(
      R"({"LTP":"101.50","BRate":"101.45","SRate":"101.55","High":"110","Low":"90","openPrice":"95",
          "PrvClose":"99.5","TradeVolume":"123400","stat":"Ok"})"));
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["lp"], 101.5);
  EXPECT_EQ((*q)["bp1"], 101.45);
  EXPECT_EQ((*q)["sp1"], 101.55);
  EXPECT_EQ((*q)["c"], 99.5);
  EXPECT_EQ((*q)["v"], 123400.0);
  // The reply has no open interest, so the key reads as null and decode_quote leaves oi empty
  // instead of reporting 0.
  EXPECT_TRUE((*q)["oi"].is_null());
  const BrokerOptionQuote d = decode_quote(*q);
  EXPECT_EQ(d.ltp, 101.5);
  EXPECT_EQ(d.open, 95.0);
  EXPECT_FALSE(d.oi);
  EXPECT_FALSE(quote_snapshot(Json::parse(R"({"stat":"Not_Ok","emsg":"No Data"})")));
}

// Each row carries a trap for the loader. The first has a quoted name with a comma inside, which
// would shift the trading symbol by a column if split blindly; the second writes its token as
// 2885.0; the last is a future with option type XX and strike 0. Lines end in CRLF.
const char* NFO_CSV =
    "Exch,Exchange Segment,Symbol,Token,Instrument Type,Option Type,Strike Price,Instrument Name,"
    "Formatted Ins Name,Trading Symbol,Expiry Date,Lot Size,Tick Size\r\n"
    "NFO,nse_fo,NIFTY,43214,OPTIDX,CE,22500.0,NIFTY,\"NIFTY 20MAR, CE\",NIFTY20MAR25C22500,2025-03-20,75,0.05\r\n"
    "NFO,nse_fo,NIFTY,2885.0,OPTIDX,PE,22500.0,NIFTY,x,NIFTY27MAR25P22500,2025-03-27,75,0.05\r\n"
    "NFO,nse_fo,RELIANCE,9001,OPTSTK,CE,1300.0,RELIANCE,x,RELIANCE27MAR25C1300,2025-03-27,500,0.05\r\n"
    "NFO,nse_fo,NIFTY,50000,FUTIDX,XX,0,NIFTY,x,NIFTY25MARFUT,2025-03-27,75,0.05\r\n";
// Another file order, as the broker's files differ.
const char* BFO_CSV =
    "Token,Exch,Symbol,Trading Symbol,Option Type,Strike Price,Expiry Date,Lot Size\n"
    "845001,BFO,SENSEX,SENSEX25MAR74000CE,CE,74000,2025-03-18,20\n";
// The index file has lower-case column names and three columns only, without expiry, strike or lot
// size.
const char* INDICES_CSV = "exch,token,symbol\nNSE,26000,NIFTY 50\nNSE,26009,NIFTY BANK\nBSE,1,SENSEX\n";

// One master collects rows from several files, and each load returns the number of rows it took.
// Columns are found by header name, since their order and set differ among the three files. A
// lookup then accepts the broker's own trading symbol, the compact option symbol or an index name.
TEST(AliceBlueWire, ContractMasterFindsRowsByTradingSymbolCoreAndIndexName) {
  ContractMaster m;
  std::istringstream nfo(NFO_CSV), bfo(BFO_CSV), idx(INDICES_CSV);
  EXPECT_EQ(m.load_csv(nfo), 4u);
  EXPECT_EQ(m.load_csv(bfo), 1u);
  EXPECT_EQ(m.load_csv(idx), 3u);

  // Exchange and symbol are both matched without regard to case.
  const auto by_tsym = m.find("nfo", "nifty20mar25c22500");
  ASSERT_TRUE(by_tsym);
  EXPECT_EQ(by_tsym->token, "43214");
  EXPECT_EQ(by_tsym->trading_symbol, "NIFTY20MAR25C22500");
  EXPECT_EQ(by_tsym->expiry, "2025-03-20");
  EXPECT_EQ(by_tsym->lot_size, 75);

  struct Case {
    const char* exchange;
    const char* text;
    const char* token;  // "" = not found
  };
  // A weekly symbol spells out its expiry: NIFTY2532022500CE reads as 25, month 3, day 20, strike
  // 22500, CE. The monthly form NIFTY25MAR22500PE gives no day and lands on the 27 March row.
  // SENSEX2531874000CE is found by its expiry of 18 March, although the file's trading symbol
  // looks monthly. Index names resolve under NSE but not under NFO, and the 22600 strike has no
  // row.
  for (const Case& c : {
           Case{"NFO", "NIFTY2532022500CE", "43214"},   // weekly core
           Case{"NFO", "NIFTY25MAR22500PE", "2885"},    // monthly core, float token
           Case{"NFO", "NIFTY2532722500PE", "2885"},    // the same row, weekly form
           Case{"BFO", "SENSEX2531874000CE", "845001"},
           Case{"NFO", "SENSEX2531874000CE", ""},       // SENSEX options are not on NFO
           Case{"NFO", "RELIANCE27MAR25C1300", "9001"},
           Case{"NFO", "NIFTY25MARFUT", "50000"},
           Case{"NSE", "NIFTY", "26000"},
           Case{"NSE", "NIFTY50-INDEX", "26000"},
           Case{"NSE", "NIFTY 50", "26000"},
           Case{"NSE", "BANKNIFTY", "26009"},
           Case{"NSE", "SENSEX", "1"},
           Case{"NFO", "NIFTY", ""},
           Case{"NSE", "NIFTY2532022500CE", ""},
           Case{"NFO", "NIFTY2532022600CE", ""},
       }) {
    const auto found = m.find(c.exchange, c.text);
    EXPECT_EQ(found ? found->token : std::string(), c.token) << c.exchange << " " << c.text;
  }
  EXPECT_EQ(m.find("NSE", "NIFTY")->exchange, "NSE");
  // The row keeps its own exchange even when asked for under NSE. A feed key must be built from
  // the returned value: BSE|1, not NSE|1.
  EXPECT_EQ(m.find("NSE", "SENSEX")->exchange, "BSE");

  // A file without the needed columns loads nothing and does not throw.
  std::istringstream junk("no,header,here\n1,2,3\n");
  EXPECT_EQ(m.load_csv(junk), 0u);
  // NSE needs two files because the index rows are kept apart from the other NSE contracts.
  EXPECT_EQ(contract_files_for("nse"), (std::vector<std::string>{"INDICES", "NSE"}));
  EXPECT_EQ(contract_files_for("NFO"), (std::vector<std::string>{"NFO"}));
}

// The place body is an array holding one order, while modify and cancel send a plain object that
// names the order by nestOrderNumber.
TEST(AliceBlueWire, OrderBodies) {
  OrderFields o;
  o.instrument = Instrument{"NFO", "43214", "NIFTY20MAR25C22500", "NIFTY", "2025-03-20", 22500.0, "CE", 75};
  o.transtype = "SELL";
  o.prctyp = "SL-M";
  o.product = "NRML";
  // Quantity counts units, not lots: two lots of 75 go out as 150, unchanged by the instrument's
  // lot size.
  o.qty = 150;
  o.price = 0.0;
  o.trigger_price = 95.5;
  o.order_tag = "kv1";
  const Json body = place_order_body(o);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  const Json& p = body[0];
  EXPECT_EQ(p["complexty"], "regular");
  EXPECT_EQ(p["exch"], "NFO");
  EXPECT_EQ(p["pCode"], "NRML");
  EXPECT_EQ(p["prctyp"], "SL-M");
  EXPECT_EQ(p["qty"], 150);
  EXPECT_EQ(p["ret"], "DAY");
  EXPECT_EQ(p["symbol_id"], "43214");
  EXPECT_EQ(p["trading_symbol"], "NIFTY20MAR25C22500");
  EXPECT_EQ(p["transtype"], "SELL");
  EXPECT_EQ(p["trigPrice"], 95.5);
  EXPECT_EQ(p["orderTag"], "kv1");
  // An unset trigger and an empty tag must read as null, not as 0 or "", which the broker could
  // take for real values.
  o.trigger_price.reset();
  o.order_tag.clear();
  EXPECT_TRUE(place_order_body(o)[0]["trigPrice"].is_null());
  EXPECT_TRUE(place_order_body(o)[0]["orderTag"].is_null());

  const Json m = modify_order_body(o, "9001");
  EXPECT_EQ(m["nestOrderNumber"], "9001");
  EXPECT_EQ(m["trading_symbol"], "NIFTY20MAR25C22500");
  EXPECT_EQ(m["exch"], "NFO");
  EXPECT_EQ(cancel_order_body("9001"), Json({{"nestOrderNumber", "9001"}}));
  // Despite its name, the quote request's "symbol" carries the token and not the trading symbol.
  EXPECT_EQ(quote_body(o.instrument), Json({{"exch", "NFO"}, {"symbol", "43214"}}));
}

// The connect frame sends the upper-cased user id with "_API" appended, and the session id only as
// its double hash. Several instruments share one frame, their keys joined by "#"; "t" subscribes
// and "u" unsubscribes.
TEST(AliceBlueWire, FeedFrames) {
  const Json c = Json::parse(connect_frame(Session{"ab123", "S1"}));
  EXPECT_EQ(c["t"], "c");
  EXPECT_EQ(c["susertoken"], sha256_hex(sha256_hex("S1")));
  EXPECT_EQ(c["actid"], "AB123_API");
  EXPECT_EQ(c["uid"], "AB123_API");
  EXPECT_EQ(c["source"], "API");
  EXPECT_EQ(Json::parse(touchline_frame({"NFO|43214", "NSE|26000"}, true)),
            Json({{"t", "t"}, {"k", "NFO|43214#NSE|26000"}}));
  EXPECT_EQ(Json::parse(touchline_frame({"NFO|43214"}, false))["t"], "u");
}

// The book keeps the last known fields for each feed key. A "tk" frame brings the snapshot and a
// "tf" frame only what changed, so a tick is built from the merged state and not from the frame
// alone. This makes the order of the decode calls below matter.
TEST(AliceBlueWire, FeedBookMergesPartialUpdates) {
  FeedBook book;
  EXPECT_EQ(book.decode(R"({"t":"ck","s":"OK","uid":"AB1_API"})").kind, FeedEvent::Kind::ConnectAck);
  const FeedEvent refused = book.decode(R"({"t":"ck","s":"Not_Ok"})");
  EXPECT_EQ(refused.kind, FeedEvent::Kind::ConnectRefused);
  EXPECT_NE(refused.error.find("Not_Ok"), std::string::npos);
  // Broken JSON throws, so the caller has to catch it, while well-formed frames that carry no tick
  // are just ignored.
  EXPECT_THROW(book.decode("not json"), std::exception);
  EXPECT_EQ(book.decode(R"({"t":"uk","k":"NFO|1"})").kind, FeedEvent::Kind::Ignored);
  EXPECT_EQ(book.decode(R"([1,2])").kind, FeedEvent::Kind::Ignored);

  // Ties the feed key to the symbol the application asked for. Ticks then carry NIFTY2532022500CE,
  // not the "ts" spelling sent by the broker.
  book.name("NFO|43214", "NIFTY2532022500CE");
  const FeedEvent tk = book.decode(
      R"({"t":"tk","e":"NFO","tk":"43214","ts":"NIFTY20MAR25C22500","pp":"2","lp":"101.50","bp1":"101.45",
          "sp1":"101.55","v":"1000","oi":"5000","o":"95","h":"110","l":"90","c":"99.00","ft":"1742185800"})");
  ASSERT_EQ(tk.kind, FeedEvent::Kind::Tick);
  EXPECT_EQ(tk.tick["symbol"], "NIFTY2532022500CE");
  EXPECT_EQ(tk.tick["ltp"], 101.5);
  // The feed time passes through as text, without conversion.
  EXPECT_EQ(tk.tick["ltt"], "1742185800");
  // A price-only update keeps bid, ask, volume and OI of the snapshot.
  const FeedEvent tf = book.decode(R"({"t":"tf","e":"NFO","tk":"43214","lp":"102.00"})");
  ASSERT_EQ(tf.kind, FeedEvent::Kind::Tick);
  EXPECT_EQ(tf.tick["ltp"], 102.0);
  EXPECT_EQ(tf.tick["best_bid_price"], 101.45);
  EXPECT_EQ(tf.tick["best_ask_price"], 101.55);
  EXPECT_EQ(tf.tick["volume"], 1000.0);
  EXPECT_EQ(tf.tick["oi"], 5000.0);
  EXPECT_EQ(tf.tick["prev_close"], 99.0);
  // A garbled field is skipped, the rest is kept.
  EXPECT_EQ(book.decode(R"({"t":"tf","e":"NFO","tk":"43214","lp":"abc","v":"1001"})").tick["ltp"], 102.0);

  // Index key without bid, ask, volume; unnamed keys carry the feed key.
  const FeedEvent idx = book.decode(R"({"t":"tk","e":"NSE","tk":"26000","lp":"22510.35","pc":"0.5"})");
  ASSERT_EQ(idx.kind, FeedEvent::Kind::Tick);
  EXPECT_EQ(idx.tick["symbol"], "NSE|26000");
  // Fields never received are left out of the tick, so a consumer must check for them; a zero
  // would look like a real quote.
  EXPECT_FALSE(idx.tick.contains("best_bid_price"));
  EXPECT_FALSE(idx.tick.contains("volume"));
  // An update before any price gives no tick.
  EXPECT_EQ(book.decode(R"({"t":"tf","e":"NFO","tk":"99","v":"5"})").kind, FeedEvent::Kind::Ignored);
}

// Accepts ticks under several field names and turns them into one typed form. A tick without a
// positive last price is dropped as a whole, whatever else it holds.
TEST(AliceBlueWire, NormalizeTick) {
  EXPECT_FALSE(normalize_tick(Json{{"ltp", 0}, {"symbol", "X"}}));
  EXPECT_FALSE(normalize_tick(Json{{"ltp", ""}}));
  EXPECT_FALSE(normalize_tick(Json::array()));
  // A zero under one name does not end the search: "ltp" is 0, so "LTP" is tried next and gives
  // 12.5.
  EXPECT_EQ(normalize_tick(Json{{"ltp", 0}, {"LTP", "12.5"}})->ltp, 12.5);

  // The symbol is JSON because it may be plain text or an object with exchange and trading symbol.
  struct Case {
    Json symbol;
    std::string expected;
  };
  // Plain names get their exchange from their shape: options and futures go to NFO, other names to
  // NSE, and an existing prefix is kept. In the object form the exchange is brought to one
  // spelling, so "nfo" and "NSE_FO" both become NFO.
  for (const Case& c : {
           Case{"NIFTY2531825000CE", "NFO:NIFTY2531825000CE"},
           Case{"NIFTY25MARFUT", "NFO:NIFTY25MARFUT"},
           Case{"NIFTY 50", "NSE:NIFTY 50"},
           Case{"NSE:NIFTY50-INDEX", "NSE:NIFTY50-INDEX"},
           Case{Json{{"exchange", "nfo"}, {"trading_symbol", "NIFTY20MAR25C22500"}}, "NFO:NIFTY20MAR25C22500"},
           Case{Json{{"exchange", "NSE_FO"}, {"trading_symbol", "T"}}, "NFO:T"},
           Case{Json{{"exchange", "NSE"}, {"trading_symbol", "NIFTY 50"}}, "NSE:NIFTY 50"},
       }) {
    const auto t = normalize_tick(Json{{"ltp", 1.0}, {"symbol", c.symbol}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->symbol, c.expected);
  }
  // Mixes feed keys with long names, and text with numbers, in a single tick. The previous close
  // ends up in the close field.
  const auto t = normalize_tick(Json{{"ltp", "101.50"}, {"bp1", "101.4"}, {"best_ask_price", 101.6}, {"volume", 10},
                                     {"oi", 20}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"prev_close", 1.5},
                                     {"ltt", "1742185800"}, {"symbol", "NIFTY2532022500CE"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ltp, 101.5);
  EXPECT_EQ(t->bid, 101.4);
  EXPECT_EQ(t->ask, 101.6);
  EXPECT_EQ(t->volume, 10.0);
  EXPECT_EQ(t->oi, 20.0);
  EXPECT_EQ(t->close, 1.5);
  EXPECT_EQ(t->timestamp, "1742185800");
  // A price alone is enough for a tick. The other numbers stay empty, while the timestamp is an
  // empty string and not an empty optional.
  const auto bare = normalize_tick(Json{{"ltp", 5}});
  EXPECT_FALSE(bare->bid);
  EXPECT_EQ(bare->timestamp, "");
}

}  // namespace
}  // namespace kestrelvane::aliceblue
