// The Noren wire layer on its own: the form body, login digests and replies,
// reply readers, candles, symbols and the feed messages.
#include "broker/noren/noren_wire.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/digest.h"
#include "support/fake_clock.h"

namespace kestrelvane {
namespace {

// Checks the Noren message layer without a server: requests are built and compared as text or
// JSON, and replies are written by hand and decoded. The first tests cover the outgoing side,
// where a request knows whether it carries a session and to_http places the token in the body or
// in a header. The later ones cover what comes back, from login replies and expired sessions to
// quotes, orders, candles, symbols and feed messages. Many are tables of input and expected
// result, with the input set as the trace so that a failing row can be found.
TEST(NorenWire, FormBodyEncodesTheWholeJDataAndTheKeySoNoValueCanAddAField) {
  // The values hold characters that mean something in a form body. Left unencoded, the ampersand
  // in uid would start a second jKey field, and the one in "M&M-EQ" would cut the JSON short.
  const Json fields{{"uid", "FA1&jKey=evil"}, {"tsym", "M&M-EQ"}, {"remarks", "a+b%20c"}};
  const std::string body = noren::form_body(fields, std::string_view("tok+en&x"));
  // First and last ampersand at the same place means there is no second one. With none at all both
  // searches would also agree, which the ASSERT below rules out.
  EXPECT_EQ(body.find('&'), body.rfind('&')) << body;  // the one separator before jKey
  const auto key_at = body.find("&jKey=");
  ASSERT_NE(key_at, std::string::npos);
  // The true flag decodes a plus as a space, so the plus in "tok+en&x" survives only if it was
  // sent percent-encoded. The 6 skips "&jKey=".
  EXPECT_EQ(httplib::detail::decode_url(body.substr(key_at + 6), true), "tok+en&x");
  // "jData=" is six characters too, so the JSON runs from index 6 for key_at - 6 characters.
  const Json back = Json::parse(httplib::detail::decode_url(body.substr(6, key_at - 6), true));
  EXPECT_EQ(back, fields);
  // Without a token the jKey field is left out altogether, not sent empty. %7B%7D is the encoded
  // empty object.
  EXPECT_EQ(noren::form_body(Json::object(), std::nullopt), "jData=%7B%7D");

  // Base and route are joined with exactly one slash, whether the base ends in one or the route
  // starts with one.
  EXPECT_EQ(noren::route_url("http://h/NorenWClientTP/", "/QuickAuth"), "http://h/NorenWClientTP/QuickAuth");
  EXPECT_EQ(noren::route_url("http://h/PiConnectAPI", "Limits"), "http://h/PiConnectAPI/Limits");
  const HttpRequest http = noren::to_http(noren::logout_request("FA1"), "http://h/B/", "tok");
  EXPECT_EQ(http.method, "POST");
  EXPECT_NE(http.body.find("&jKey=tok"), std::string::npos);
  // A token is passed here as well, but a login request is marked as having no session, and that
  // mark wins over the argument.
  EXPECT_EQ(noren::to_http(noren::quick_auth_request({}), "http://h/B/", "tok").body.find("jKey"), std::string::npos);
}

TEST(NorenWire, QuickAuthDigestsAndReplies) {
  noren::QuickAuthFields f;
  f.user_id = "FA12345";
  f.password = "pass";
  f.totp = "123456";
  f.vendor_code = "FA12345_U";
  f.api_key = "KEY";
  const noren::Request r = noren::quick_auth_request(f);
  EXPECT_EQ(r.route, "/QuickAuth");
  EXPECT_FALSE(r.with_session);
  EXPECT_EQ(r.jdata["pwd"], sha256_hex("pass"));
  // The digest covers user id, bar and API key. The caller sets the bare key "KEY" and the request
  // builder adds the "FA12345|" in front.
  EXPECT_EQ(r.jdata["appkey"], sha256_hex("FA12345|KEY"));
  EXPECT_EQ(r.jdata["factor2"], "123456");
  EXPECT_EQ(r.jdata["vc"], "FA12345_U");
  EXPECT_EQ(r.jdata["source"], "API");
  EXPECT_EQ(r.jdata["apkversion"], "1.0.0");
  EXPECT_EQ(r.jdata["imei"], "tessmar-bot");

  auto ok = noren::parse_quick_auth_reply(Json{{"stat", "Ok"}, {"susertoken", "abc"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.token, "abc");
  // A refusal may still have a token field. It must be dropped, so that no caller can store "x" as
  // a session by looking at the token alone.
  auto refused = noren::parse_quick_auth_reply(
      Json{{"stat", "Not_Ok"}, {"emsg", "Invalid Input : Wrong Password"}, {"susertoken", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.token.empty());
  EXPECT_EQ(refused.message, "Invalid Input : Wrong Password");
  // "Ok" without a token counts as a failure, because there would be nothing to use as a session.
  // A reply that is not an object is refused in the same way and does not throw.
  EXPECT_FALSE(noren::parse_quick_auth_reply(Json{{"stat", "Ok"}}).ok);
  EXPECT_FALSE(noren::parse_quick_auth_reply(Json::array()).ok);
  // A pending password reset is reported beside the successful login.
  EXPECT_TRUE(noren::parse_quick_auth_reply(Json{{"stat", "Ok"}, {"susertoken", "a"}, {"spasswordreset", "Y"}})
                  .password_reset);

  // This exchange has a plain JSON body, unlike the jData form. Its digest joins key, code and
  // secret directly: "K", "CODE" and "S" give "KCODES".
  const HttpRequest t = noren::apitoken_request("http://h/trade/apitoken", "K", "CODE", "S");
  const Json body = Json::parse(t.body);
  EXPECT_EQ(body["api_secret"], sha256_hex("KCODES"));
  EXPECT_EQ(body["request_code"], "CODE");
  // The outcome may come under "status" or under "stat", and both are read.
  EXPECT_TRUE(noren::parse_apitoken_reply(Json{{"status", "Ok"}, {"token", "t1"}}).ok);
  EXPECT_TRUE(noren::parse_apitoken_reply(Json{{"stat", "Ok"}, {"token", "t1"}}).ok);
  const auto no = noren::parse_apitoken_reply(Json{{"status", "Not_Ok"}, {"token", ""}, {"emsg", "bad code"}});
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.message, "bad code");
}

TEST(NorenWire, OAuthExchangeAndTheBearerSession) {
  // The published checksum example: client id "ABC", secret "123", code "x1y2z3".
  const noren::Request r = noren::access_token_request({"FA1", "ABC", "123", "x1y2z3"});
  EXPECT_EQ(r.route, "/GenAcsTok");
  EXPECT_FALSE(r.with_session);
  // The whole object is compared, so an extra field would fail the test, including one that held
  // the client secret in the clear.
  EXPECT_EQ(r.jdata, (Json{{"code", "x1y2z3"}, {"checksum", sha256_hex("ABC123x1y2z3")}, {"uid", "FA1"}}));
  // A token and the Bearer style are both passed on purpose: a request without a session must
  // ignore them, or the exchange would go out with an old token.
  const HttpRequest login = noren::to_http(r, "http://h/NorenWClientAPI/", "tok", std::chrono::seconds(5),
                                           noren::SessionStyle::Bearer);
  EXPECT_EQ(login.url, "http://h/NorenWClientAPI/GenAcsTok");
  EXPECT_TRUE(login.headers.empty()) << "the exchange carries no session";

  const HttpRequest call = noren::to_http(noren::logout_request("FA1"), "http://h/NorenWClientAPI/", "tok",
                                          std::chrono::seconds(5), noren::SessionStyle::Bearer);
  // In Bearer style the token moves out of the body into the header. It must not appear in both
  // places.
  EXPECT_EQ(call.body.find("jKey"), std::string::npos);
  ASSERT_EQ(call.headers.size(), 1u);
  EXPECT_EQ(call.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));

  // The client id is encoded, so its ampersand becomes %26 and cannot start a new parameter. The
  // second address already has a query, so there the id is joined with & instead of a question
  // mark.
  EXPECT_EQ(noren::oauth_login_url("https://h/authorize/oauth", "FA1_U&x"),
            "https://h/authorize/oauth?client_id=FA1_U%26x");
  EXPECT_EQ(noren::oauth_login_url("https://h/a?v=1", "C"), "https://h/a?v=1&client_id=C");

  const Instant now = test::ist_instant(2025, 3, 17, 10, 0);
  struct Case {
    Json reply;
    bool ok;
    std::optional<Instant> expires;
  };
  // expires_in comes in two forms. The large value 1742230800 is a moment in epoch seconds, 22:30
  // IST, while 3600 is a length added to now, so 10:00 gives 11:00. It may be text or a number,
  // and a reply without it is still a good login with no known end. A susertoken does not stand in
  // for the access token.
  const std::vector<Case> cases = {
      {Json{{"stat", "Ok"}, {"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", "1742230800"}}, true,
       test::ist_instant(2025, 3, 17, 22, 30)},
      {Json{{"stat", "Ok"}, {"access_token", "a"}, {"expires_in", 3600}}, true, now + std::chrono::hours(1)},
      {Json{{"stat", "Ok"}, {"access_token", "a"}}, true, std::nullopt},
      {Json{{"stat", "Ok"}, {"susertoken", "u"}}, false, std::nullopt},
      {Json{{"stat", "Not_Ok"}, {"emsg", "Invalid Input : INVALID_VERIFIER"}, {"access_token", "x"}}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    const auto res = noren::parse_access_token_reply(c.reply, now);
    EXPECT_EQ(res.ok, c.ok);
    // The last case has an access_token in a refusal, and the result must come back without it.
    EXPECT_EQ(res.token, c.ok ? "a" : "");
    EXPECT_EQ(res.expires_at, c.expires);
  }
  // The indexes point into the table above: row 0 is the reply with a refresh token, row 4 the
  // refusal. Inserting a row means moving them.
  EXPECT_EQ(noren::parse_access_token_reply(cases[0].reply, now).refresh_token, "r");
  EXPECT_EQ(noren::parse_access_token_reply(cases[4].reply, now).message, "Invalid Input : INVALID_VERIFIER");
}

TEST(NorenWire, SessionTextsAreTheOnlyExpiredSessions) {
  struct Case {
    const char* emsg;
    bool expired;
  };
  // Letter case and the number of spaces after the colon do not matter. Near misses such as "token
  // not found" must stay false, because a match means the session is gone, while a refused price
  // or a wrong password says nothing of the kind.
  for (const auto& c : std::vector<Case>{{"Session Expired :  Invalid Session Key", true},
                                         {"Session Expired : Invalid Session Key", true},
                                         {"Invalid Session Key", true},
                                         {"session expired", true},
                                         {"Invalid Price", false},
                                         {"Invalid Input : Wrong Password", false},
                                         {"Error Occurred : 2 \"invalid input\"", false},
                                         {"token not found", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.emsg);
    EXPECT_EQ(noren::is_session_expired_text(c.emsg), c.expired);
    EXPECT_EQ(noren::is_session_refusal(Json{{"stat", "Not_Ok"}, {"emsg", c.emsg}}), c.expired);
  }
  // The text alone is not enough. With stat "Ok" the reply is a success, whatever emsg says.
  EXPECT_FALSE(noren::is_session_refusal(Json{{"stat", "Ok"}, {"emsg", "Session Expired"}}));
}

TEST(NorenWire, QuotesStatusesAndFillPrices) {
  // Quote numbers arrive as text. An empty lp and the missing volume and close all become 0, so 0
  // here can mean "not given". Open interest is cut to a whole number, 1500.7 to 1500, and not
  // rounded.
  const BrokerOptionQuote q = noren::decode_quote(Json{{"lp", ""}, {"bp1", "10.5"}, {"l", "9"}, {"oi", "1500.7"}});
  EXPECT_EQ(q.ltp, 0.0);
  EXPECT_EQ(q.bid, 10.5);
  EXPECT_EQ(q.low, 9.0);
  EXPECT_EQ(q.volume, 0.0);
  EXPECT_EQ(q.oi, 1500.0);
  EXPECT_EQ(q.close, 0.0);

  struct Status {
    const char* text;
    int code;
    const char* book;
  };
  // Each text maps to two results: a code, where 2 is complete, 1 still working and -1 ended
  // without completing, and the word used in reconciliation. An empty status counts as open, so an
  // order whose state is not given is not written off. EXPIRED is booked as cancelled, and
  // spellings such as "Canceled" and "REJECT" fold into one word.
  for (const auto& s : std::vector<Status>{{"Canceled", -1, "CANCELLED"},
                                           {"CANCELLED", -1, "CANCELLED"},
                                           {"complete", 2, "COMPLETE"},
                                           {"OPEN", 1, "OPEN"},
                                           {"TRIGGER_PENDING", 1, "OPEN"},
                                           {"", 1, "OPEN"},
                                           {"REJECT", -1, "REJECTED"},
                                           {"Rejected", -1, "REJECTED"},
                                           {"EXPIRED", -1, "CANCELLED"}}) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(noren::order_status_code(s.text), s.code);
    EXPECT_EQ(noren::reconciliation_status(s.text), s.book);
  }

  // The average price is preferred and the order price is the fallback. Both an empty text and "0"
  // count as no price: avgprc "0" with prc "99" gives 99. With neither usable the result is empty,
  // so a fill at zero is not reported.
  EXPECT_EQ(noren::fill_price(Json{{"avgprc", ""}, {"prc", "120.5"}}), 120.5);
  EXPECT_EQ(noren::fill_price(Json{{"avgprc", "120.50"}, {"prc", "0"}}), 120.5);
  EXPECT_EQ(noren::fill_price(Json{{"avgprc", "0"}, {"prc", "99"}}), 99.0);
  EXPECT_FALSE(noren::fill_price(Json{{"avgprc", ""}, {"prc", ""}}));
  EXPECT_FALSE(noren::fill_price(Json{{"avgprc", "0"}, {"prc", "0"}}));

  // An error object in place of a list gives no rows, and entries that are not objects, like the 3
  // in the next reply, are passed over.
  EXPECT_TRUE(noren::rows_of(Json{{"stat", "Not_Ok"}, {"emsg", "Error Occurred : 5 \"no data\""}}).empty());
  EXPECT_EQ(noren::rows_of(Json::parse(R"([{"norenordno":"1"},3,{"norenordno":"2"}])")).size(), 2u);
  // The order number is a JSON number in this row and text in the search, and the two must still
  // match.
  const auto row = noren::find_order_row(noren::rows_of(Json::parse(R"([{"norenordno":"1"},{"norenordno":2}])")), "2");
  ASSERT_TRUE(row);
}

TEST(NorenWire, CandlesComeAscendingNumericAndMergeToTwoMinutes) {
  // newest first, as the broker sends them; one row without ssboe, one unreadable
  const Json reply = Json::parse(R"([
    {"stat":"Ok","time":"17-03-2025 09:18:00","ssboe":"1742183280","into":"4","inth":"6","intl":"3","intc":"5","intv":"40"},
    {"stat":"Ok","time":"17-03-2025 09:17:00","into":"3","inth":"5","intl":"2","intc":"4","intv":"30"},
    {"stat":"Ok","time":"17-03-2025 09:16:00","ssboe":"1742183160","into":"2","inth":"4","intl":"1","intc":"3","intv":"20"},
    {"stat":"Ok","time":"17-03-2025 09:15:00","ssboe":"1742183100","into":"1","inth":"3","intl":"0.5","intc":"2","intv":"10"},
    {"stat":"Ok","time":"junk","into":"x"}
  ])");
  std::size_t skipped = 0;
  // The rows come newest first and are turned round. The 09:17 row has no ssboe, so its time is
  // read from the text as IST. The "junk" row has no usable time or prices and is counted in
  // skipped, not treated as a failure of the whole reply.
  const auto frame = noren::decode_candles(reply, &skipped);
  ASSERT_TRUE(frame);
  EXPECT_EQ(skipped, 1u);
  ASSERT_EQ(frame->size(), 4u);
  EXPECT_EQ(frame->time[0], test::ist_instant(2025, 3, 17, 9, 15));
  EXPECT_EQ(frame->time[2], test::ist_instant(2025, 3, 17, 9, 17));
  // After the turn, index 3 is the newest bar, 09:18 with open 4, and index 1 is 09:16 with volume
  // 20.
  EXPECT_EQ(frame->open[3], 4.0);
  EXPECT_EQ(frame->volume[1], 20.0);

  // The bars at 09:15 and 09:16 merge into one: open 1 from the first, high 4 as the larger of 3
  // and 4, low 0.5 as the smaller of 0.5 and 1, close 3 from the second, volume 10 + 20 = 30. The
  // pairs begin at 09:15 and 09:17, so they are not aligned to even clock minutes.
  const CandleFrame two = noren::resample(*frame, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two.time[0], test::ist_instant(2025, 3, 17, 9, 15));
  EXPECT_EQ(two.open[0], 1.0);
  EXPECT_EQ(two.high[0], 4.0);
  EXPECT_EQ(two.low[0], 0.5);
  EXPECT_EQ(two.close[0], 3.0);
  EXPECT_EQ(two.volume[0], 30.0);
  EXPECT_EQ(two.time[1], test::ist_instant(2025, 3, 17, 9, 17));
  EXPECT_EQ(two.close[1], 5.0);

  // An empty list and a refusal both give no frame at all, which a caller can tell apart from a
  // frame with bars in it.
  EXPECT_FALSE(noren::decode_candles(Json::array()));
  EXPECT_FALSE(noren::decode_candles(Json{{"stat", "Not_Ok"}, {"emsg", "Session Expired"}}));

  struct Plan {
    const char* in;
    const char* intrv;
    int merge;
  };
  // The plan says which interval to request and how many minutes to merge afterwards, 0 meaning no
  // merging. Two-minute bars are requested as "1" and merged by 2. An interval outside the known
  // set, such as "7" or an empty text, falls back to plain one-minute bars.
  for (const auto& p : std::vector<Plan>{{"1", "1", 0},   {"2", "1", 2},   {"15", "15", 0}, {"60", "60", 0},
                                         {"240", "240", 0}, {"D", "D", 0},  {"day", "D", 0},  {"7", "1", 0},
                                         {"", "1", 0}}) {
    SCOPED_TRACE(p.in);
    const auto plan = noren::interval_plan(p.in);
    EXPECT_EQ(plan.intrv, p.intrv);
    EXPECT_EQ(plan.merge_minutes, p.merge);
  }
}

TEST(NorenWire, SymbolRules) {
  struct Split {
    const char* symbol;
    const char* exch;
    const char* tsym;
  };
  // A bar names the exchange, but a colon does not: "NSE:RELIANCE" loses its prefix and still gets
  // NFO, the default for a symbol without a bar. An empty symbol is the exception and gives NSE.
  // The cleaned symbol keeps its letter case, as the lower-case row shows.
  for (const auto& c : std::vector<Split>{{"NFO|NIFTY2531825000CE", "NFO", "NIFTY2531825000CE"},
                                          {"BFO|SENSEX2531875000CE", "BFO", "SENSEX2531875000CE"},
                                          {"BSE|SENSEX-INDEX", "BSE", "SENSEX-INDEX"},
                                          {"NSE|NIFTY-INDEX", "NSE", "NIFTY-INDEX"},
                                          {"NIFTY2531825000CE", "NFO", "NIFTY2531825000CE"},
                                          {"NSE:RELIANCE", "NFO", "RELIANCE"},
                                          {"NIFTY20MAR25C22500", "NFO", "NIFTY20MAR25C22500"},
                                          {"nfo:nifty20mar25p22500", "NFO", "nifty20mar25p22500"},
                                          {"", "NSE", ""}}) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(noren::exchange_from_symbol(c.symbol), c.exch);
    EXPECT_EQ(noren::clean_symbol(c.symbol), c.tsym);
  }
  // The feed splits by other rules than the two functions above: a colon does name the exchange,
  // the exchange is put in upper case, and a bare name defaults to NSE instead of NFO.
  EXPECT_EQ(noren::feed_split("NSE:RELIANCE"), (std::pair<std::string, std::string>{"NSE", "RELIANCE"}));
  EXPECT_EQ(noren::feed_split("bfo|X"), (std::pair<std::string, std::string>{"BFO", "X"}));
  EXPECT_EQ(noren::feed_split("NIFTY"), (std::pair<std::string, std::string>{"NSE", "NIFTY"}));

  // Tokens that need no scrip search: the index names on their own exchange, and text that is
  // already a number, returned as it is. The same index name under NFO, or a share such as
  // RELIANCE-EQ, gives no result.
  EXPECT_EQ(noren::known_token("NSE", "NIFTY-INDEX"), "26000");
  EXPECT_EQ(noren::known_token("NSE", "BANKNIFTY-INDEX"), "26009");
  EXPECT_EQ(noren::known_token("NSE", "FINNIFTY-INDEX"), "26037");
  EXPECT_EQ(noren::known_token("NSE", "MIDCPNIFTY-INDEX"), "26074");
  EXPECT_EQ(noren::known_token("BSE", "SENSEX-INDEX"), "1");
  EXPECT_EQ(noren::known_token("NFO", "43210"), "43210");
  EXPECT_FALSE(noren::known_token("NFO", "NIFTY-INDEX"));
  EXPECT_FALSE(noren::known_token("NSE", "RELIANCE-EQ"));

  // The symbol is underlying, day, month and two-digit year, then C or P in front of the strike:
  // NIFTY, 20MAR25, C, 22500. The final E of "CE" or "PE" is dropped.
  const auto p = OptionParams::make("NIFTY", 22500, "CE", DateTime::naive(2025, 3, 20), false);
  EXPECT_EQ(noren::option_tsym(p), "NIFTY20MAR25C22500");
  const auto put = OptionParams::make("BANKNIFTY", 48000, "PE", DateTime::naive(2025, 3, 27), true);
  EXPECT_EQ(noren::option_tsym(put), "BANKNIFTY27MAR25P48000");
  // SENSEX does not follow that pattern. It uses the compact form already held in the option's
  // parameters, and it trades on BFO.
  const auto sensex = OptionParams::make("SENSEX", 75000, "CE", DateTime::naive(2025, 3, 18), false);
  EXPECT_EQ(noren::option_tsym(sensex), sensex.compact_core);
  EXPECT_EQ(noren::option_exchange("SENSEX"), "BFO");
}

TEST(NorenWire, FeedMessagesAndTicks) {
  // The login style is chosen from the address of the feed: the two WSTP paths, in either letter
  // case, use Connect, and the WSAPI path uses Access.
  EXPECT_EQ(noren::feed_login_for("wss://api.shoonya.com/NorenWSTP/"), noren::FeedLogin::Connect);
  EXPECT_EQ(noren::feed_login_for("wss://piconnect.flattrade.in/PiConnectWSTp/"), noren::FeedLogin::Connect);
  EXPECT_EQ(noren::feed_login_for("wss://piconnect.flattrade.in/PiConnectWSAPI/"), noren::FeedLogin::Access);
  // Parsed JSON is compared, so the order of the fields is free. The two styles differ in the type
  // letter and in the name of the token field, susertoken or accesstoken. The user id fills both
  // uid and actid.
  EXPECT_EQ(Json::parse(noren::feed_login_message(noren::FeedLogin::Connect, "U1", "T")),
            Json::parse(R"({"t":"c","uid":"U1","actid":"U1","susertoken":"T","source":"API"})"));
  EXPECT_EQ(Json::parse(noren::feed_login_message(noren::FeedLogin::Access, "U1", "T")),
            Json::parse(R"({"t":"a","uid":"U1","actid":"U1","accesstoken":"T","source":"API"})"));
  // Several keys go into one message joined by #, since the bar is already taken inside each key.
  EXPECT_EQ(Json::parse(noren::subscribe_message({"NSE|26000", "NFO|43210"})),
            Json::parse(R"({"t":"t","k":"NSE|26000#NFO|43210"})"));
  EXPECT_EQ(Json::parse(noren::unsubscribe_message({"NSE|26000"})), Json::parse(R"({"t":"u","k":"NSE|26000"})"));
  EXPECT_EQ(noren::heartbeat_message(), R"({"t":"h"})");

  // An acknowledgement is accepted only when its status says so, in any of the spellings shown.
  // The type alone is not enough, as the refused "ak" proves.
  EXPECT_EQ(noren::feed_event(Json::parse(R"({"t":"ck","s":"OK"})")), noren::FeedEvent::Accepted);
  EXPECT_EQ(noren::feed_event(Json::parse(R"({"t":"ak","s":"Ok"})")), noren::FeedEvent::Accepted);
  EXPECT_EQ(noren::feed_event(Json::parse(R"({"t":"ak","s":"Not_Ok"})")), noren::FeedEvent::Refused);
  EXPECT_EQ(noren::feed_event(Json::parse(R"({"t":"tf"})")), noren::FeedEvent::MarketData);
  EXPECT_EQ(noren::feed_event(Json::parse(R"({"t":"om"})")), noren::FeedEvent::OrderUpdate);
  EXPECT_EQ(noren::feed_event(Json::parse(R"({"t":"hk"})")), noren::FeedEvent::Other);

  // Numbers arrive as text, and volume is cut to a whole number, 1200.9 to 1200. Bid, high and oi
  // are not in the message and stay empty. This differs from decode_quote, where a missing value
  // becomes 0: a reader of ticks can tell "not sent" from zero.
  const auto tick = noren::normalize_tick(Json::parse(
      R"({"t":"tf","e":"NFO","tk":"43210","lp":"24510.35","l":"24400.5","v":"1200.9","ft":"1742185800"})"));
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->symbol, "NFO:43210");
  EXPECT_EQ(tick->ltp, 24510.35);
  EXPECT_EQ(tick->low, 24400.5);
  EXPECT_EQ(tick->volume, 1200.0);
  EXPECT_EQ(tick->timestamp, "1742185800");
  EXPECT_FALSE(tick->bid);
  EXPECT_FALSE(tick->high);
  EXPECT_FALSE(tick->oi);

  // A message without an exchange is taken as NSE. The name in ts is not a time, so the timestamp
  // stays empty.
  const auto index = noren::normalize_tick(Json::parse(R"({"t":"tk","tk":"26000","lp":"22450.1","ts":"Nifty 50"})"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->symbol, "NSE:26000");
  EXPECT_TRUE(index->timestamp.empty());
  // No tick comes from a message without a usable last price, even if it brings other data such as
  // oi. An order update or another message type gives none either, though it has an lp, and JSON
  // that is no object at all is refused without an error.
  for (const char* m : {R"({"t":"tf","e":"NFO","tk":"1","oi":"5"})", R"({"t":"om","norenordno":"1","lp":"5"})",
                        R"({"t":"sf","lp":"5"})", R"({"t":"tf","lp":""})", R"([1,2])", R"("x")"}) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(noren::normalize_tick(Json::parse(m)));
  }
  // The feed key joins exchange and token with a bar, the form used in subscribe messages, while a
  // tick's symbol joins them with a colon.
  EXPECT_EQ(noren::feed_key_of(Json::parse(R"({"t":"tf","e":"BFO","tk":"8"})")), "BFO|8");
}

}  // namespace
}  // namespace kestrelvane
