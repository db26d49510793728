// Upstox wire layer: request shapes, reply decoders, the instrument master
// and the symbol forms, without a socket.
#include "broker/upstox/upstox_wire.h"

#include <gtest/gtest.h>

namespace kestrelvane::upstox {
namespace {

// Pins the functions that build broker requests and decode replies by comparing them with exact
// literals. Requests take two steps: a builder fills in method, host kind, path, query and body,
// and to_http() then adds the base address, token and headers. Decoders return an empty optional
// where a reply holds no data, and candle decoding throws on a malformed row. The symbol tests
// cover the ways an instrument is named: option core, trading symbol, feed key and tick symbol.
// Each test builds its own input, so their order does not matter.
TEST(UpstoxWire, RequestsCarryTheBearerAndTheVersionWhereTheBrokerExpectsIt) {
  // Both base addresses go in and the request's host kind selects one: the profile call lands on
  // api.x, the order call below on hft.x.
  const HttpRequest profile = to_http(profile_request(), "https://api.x", "https://hft.x", "tok");
  EXPECT_EQ(profile.url, "https://api.x/v2/user/profile");
  EXPECT_EQ(profile.headers,
            (HttpHeaders{{"Authorization", "Bearer tok"}, {"Accept", "application/json"}, {"Api-Version", "2.0"}}));

  // Fields left unset here show their defaults in the expected body: product I, validity DAY, side
  // BUY, zero disclosed quantity and trigger price, and is_amo false.
  OrderFields o;
  o.quantity = 75;
  o.price = 101.5;
  o.tag = "brontivex-1";
  o.instrument_token = "NSE_FO|43885";
  o.order_type = "LIMIT";
  const HttpRequest place = to_http(place_order_request(o), "https://api.x", "https://hft.x", "tok");
  EXPECT_EQ(place.url, "https://hft.x/v3/order/place");
  EXPECT_EQ(place.method, "POST");
  // Comparing text fixes the field order and the number forms too, such as 75 as an integer and
  // 0.0 as a double.
  EXPECT_EQ(place.body,
            R"({"quantity":75,"product":"I","validity":"DAY","price":101.5,"tag":"brontivex-1",)"
            R"("instrument_token":"NSE_FO|43885","order_type":"LIMIT","transaction_type":"BUY",)"
            R"("disclosed_quantity":0,"trigger_price":0.0,"is_amo":false})");
  EXPECT_EQ(place.headers.size(), 2u);  // no version header on version-3 calls

  // Modify sends no disclosed quantity and a quantity only when given.
  EXPECT_EQ(modify_order_request("9", 100.0, std::nullopt).body->dump(),
            R"({"order_id":"9","order_type":"LIMIT","validity":"DAY","price":100.0,"trigger_price":0.0})");
  EXPECT_EQ((*modify_order_request("9", 100.0, 150).body)["quantity"], 150);
  // The order id of a cancel travels in the query, not in a body.
  const WireRequest cancel = cancel_order_request("9");
  EXPECT_EQ(cancel.method, "DELETE");
  EXPECT_EQ(cancel.host, Host::Order);
  EXPECT_EQ(cancel.query, (HttpParams{{"order_id", "9"}}));

  // Several keys share one comma-joined parameter, still unescaped at this stage.
  EXPECT_EQ(quotes_request({"NSE_FO|1", "NSE_INDEX|Nifty 50"}).query,
            (HttpParams{{"instrument_key", "NSE_FO|1,NSE_INDEX|Nifty 50"}}));
  // Here the key is part of the path, so it is escaped already: the bar becomes %7C and the space
  // %20.
  EXPECT_EQ(intraday_candles_request("NSE_INDEX|Nifty 50", {"minutes", 5}).path,
            "/v3/historical-candle/intraday/NSE_INDEX%7CNifty%2050/minutes/5");
  // The later date comes first, both in the arguments and in the path.
  EXPECT_EQ(historical_candles_request("NSE_FO|1", {"days", 1}, "2025-03-17", "2025-01-16").path,
            "/v3/historical-candle/NSE_FO%7C1/days/1/2025-03-17/2025-01-16");
  // rfind with position 0 is a prefix test. Two calls must differ so that each order can carry its
  // own tag.
  EXPECT_EQ(new_order_tag().rfind("brontivex-", 0), 0u);
  EXPECT_NE(new_order_tag(), new_order_tag());
}

TEST(UpstoxWire, IntervalsAndCandleSizes) {
  struct Row {
    const char* in;
    const char* name;
    const char* unit;
    int n;
  };
  // Sizes outside the table, such as "7" or empty text, fall back to one minute instead of
  // failing. 240 stays a count of minutes and is not turned into hours.
  for (const Row& r : {Row{"1", "1minute", "minutes", 1}, Row{"2", "2minute", "minutes", 2},
                       Row{"15", "15minute", "minutes", 15}, Row{"60", "60minute", "minutes", 60},
                       Row{"240", "240minute", "minutes", 240}, Row{"D", "day", "days", 1},
                       Row{"day", "day", "days", 1}, Row{"W", "week", "weeks", 1}, Row{"M", "month", "months", 1},
                       Row{"7", "1minute", "minutes", 1}, Row{"", "1minute", "minutes", 1}}) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(upstox_interval(r.in), r.name);
    const CandleUnit u = candle_unit(upstox_interval(r.in));
    EXPECT_EQ(u.unit, r.unit);
    EXPECT_EQ(u.interval, r.n);
  }
  // The limit depends on the size as well as the unit: it rises somewhere above 15 and no later
  // than 30 minutes. At 28 days a request, 60 days of 15-minute bars would take three requests.
  EXPECT_EQ(max_days_per_request({"minutes", 15}), 28);
  EXPECT_EQ(max_days_per_request({"minutes", 30}), 88);
  EXPECT_EQ(max_days_per_request({"days", 1}), 3650);
}

TEST(UpstoxWire, CandlesComeNewestFirstAndLeaveAscending) {
  const Json reply = Json::parse(R"({"status":"success","data":{"candles":[
      ["2025-03-17T09:17:00+05:30", 3, 4, 2, 3.5, 300, 7],
      ["2025-03-17T09:16:00+05:30", 2, 3, 1, 2.5, 200, 0],
      ["2025-03-17T09:15:00+05:30", 1, 2, 0.5, 1.5, 100, 0]]}})");
  const auto f = decode_candles(reply);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  // 09:15 at +05:30 is 03:45 UTC, taken from the last row of the reply.
  EXPECT_EQ(f->time[0], DateTime::parse_iso("2025-03-17T03:45:00Z")->instant());
  EXPECT_EQ(f->close, (std::vector<double>{1.5, 2.5, 3.5}));
  // The volume of 300 belongs to the 09:17 row, so every column has to be reversed together with
  // the times.
  EXPECT_EQ(f->volume[2], 300.0);
  ASSERT_TRUE(f->oi);
  EXPECT_EQ((*f->oi)[2], 7.0);

  // An empty list and null data both mean no candles, not an error. The unreadable time and the
  // three-field row below throw instead, so damaged data is not mistaken for a quiet period.
  EXPECT_FALSE(decode_candles(Json::parse(R"({"status":"success","data":{"candles":[]}})")));
  EXPECT_FALSE(decode_candles(Json::parse(R"({"status":"success","data":null})")));
  EXPECT_THROW(decode_candles(Json::parse(R"({"data":{"candles":[["yesterday",1,2,3,4,5]]}})")),
               std::runtime_error);
  EXPECT_THROW(decode_candles(Json::parse(R"({"data":{"candles":[["2025-03-17T09:15:00+05:30",1,2]]}})")),
               std::runtime_error);
}

TEST(UpstoxWire, QuotesFundsAndOrderReplies) {
  // The second contract has no volume, open interest or ohlc, and both sides of its depth are
  // empty.
  const Json quote = Json::parse(R"({"status":"success","data":{
      "NSE_FO:NIFTY2532022500CE":{"instrument_token":"NSE_FO|43885","last_price":120.5,"volume":1000,"oi":50.0,
        "ohlc":{"open":100,"high":130,"low":95,"close":118},
        "depth":{"buy":[{"quantity":75,"price":120.0,"orders":1}],"sell":[{"quantity":75,"price":121.0,"orders":2}]}},
      "NSE_FO:NIFTY2532022500PE":{"instrument_token":"NSE_FO|43886","last_price":80,"depth":{"buy":[],"sell":[]}}}})");
  const auto first = first_quote(quote);
  ASSERT_TRUE(first);
  const BrokerOptionQuote q = decode_quote(*first);
  EXPECT_EQ(q.ltp, 120.5);
  EXPECT_EQ(q.bid, 120.0);
  EXPECT_EQ(q.ask, 121.0);
  EXPECT_EQ(q.open, 100.0);
  EXPECT_EQ(q.close, 118.0);
  EXPECT_EQ(q.volume, 1000.0);
  // Entries are keyed by the instrument_token inside each quote, not by the outer name, which uses
  // a colon and the trading symbol.
  const auto keyed = quotes_by_key(quote);
  ASSERT_EQ(keyed.size(), 2u);
  EXPECT_EQ(keyed[1].first, "NSE_FO|43886");
  const BrokerOptionQuote put = decode_quote(keyed[1].second);
  // An empty side of the book gives no price, so a caller cannot take a missing bid for a bid of
  // zero.
  EXPECT_FALSE(put.bid);
  EXPECT_FALSE(put.ask);

  EXPECT_EQ(available_margin(Json::parse(R"({"data":{"equity":{"available_margin":20000.5}}})")), 20000.5);
  // Only the equity section counts; funds under commodity alone give no result.
  EXPECT_FALSE(available_margin(Json::parse(R"({"data":{"commodity":{"available_margin":1}}})")));

  // Place gives a list (several ids when sliced): the first is the order.
  EXPECT_EQ(placed_order_id(Json::parse(R"({"data":{"order_ids":["A1","A2"]},"metadata":{"latency":5}})")), "A1");
  EXPECT_EQ(placed_order_id(Json::parse(R"({"data":{"order_id":"B7"}})")), "B7");
  EXPECT_FALSE(placed_order_id(Json::parse(R"({"data":{}})")));

  EXPECT_EQ(error_summary(R"({"status":"error","errors":[{"error_code":"UDAPI100050","message":"Invalid token"}]})"),
            "UDAPI100050: Invalid token");
  // The code is read under either spelling, error_code or errorCode.
  EXPECT_EQ(error_summary(R"({"status":"error","errors":[{"errorCode":"UDAPI10005","message":"Too many"}]})"),
            "UDAPI10005: Too many");
  // A body that is not JSON yields empty text instead of throwing, so an HTML error page can be
  // passed in too.
  EXPECT_EQ(error_summary("<html>"), "");
}

TEST(UpstoxWire, OrderStatusTable) {
  struct Row {
    const char* status;
    int code;
  };
  // 2 is filled, -1 is ended without completing and 1 is still working. Case is ignored.
  // "cancelled after market order" is -1 but "not cancelled" is 1, so searching for the word
  // "cancelled" would be wrong. Empty text counts as working.
  for (const Row& r : {Row{"complete", 2}, Row{"COMPLETE", 2}, Row{"traded", 2}, Row{"Canceled", -1},
                       Row{"cancelled", -1}, Row{"rejected", -1}, Row{"expired", -1},
                       Row{"cancelled after market order", -1}, Row{"open", 1}, Row{"trigger pending", 1},
                       Row{"not cancelled", 1}, Row{"modify after market order req received", 1}, Row{"", 1}}) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(order_status_code(r.status), r.code);
  }
}

TEST(UpstoxWire, OrderBookRowsCarryTheReconciliationFields) {
  const Json record = Json::parse(R"({"order_id":"250317000000001","instrument_token":"NSE_FO|43885",
      "tradingsymbol":"NIFTY2532022500CE","quantity":75,"filled_quantity":75,"status":"complete",
      "average_price":101.25,"price":0.0,"trigger_price":0,"order_type":"MARKET","transaction_type":"BUY",
      "product":"I","tag":"brontivex-abc"})");
  const Json row = orderbook_row(record);
  EXPECT_EQ(row["order_id"], "250317000000001");
  EXPECT_EQ(row["instrument_key"], "NSE_FO|43885");
  // The row's tradingsymbol holds the instrument key; the broker's own symbol moves to
  // broker_tradingsymbol.
  EXPECT_EQ(row["tradingsymbol"], "NSE_FO|43885");
  EXPECT_EQ(row["broker_tradingsymbol"], "NIFTY2532022500CE");
  EXPECT_EQ(row["transaction_type"], "BUY");
  // The status is reduced to a common word, while broker_status keeps the original text.
  EXPECT_EQ(row["status"], "COMPLETE");
  EXPECT_EQ(row["broker_status"], "complete");
  EXPECT_EQ(row["quantity"], 75);
  EXPECT_EQ(row["average_price"], 101.25);

  Json open = record;
  open["status"] = "trigger pending";
  open["transaction_type"] = "sell";
  EXPECT_EQ(orderbook_row(open)["status"], "OPEN");
  EXPECT_EQ(orderbook_row(open)["transaction_type"], "SELL");
  open["status"] = "cancelled after market order";
  EXPECT_EQ(orderbook_row(open)["status"], "CANCELLED");
  // Missing fields: empty texts, zero numbers.
  const Json bare = orderbook_row(Json::object());
  EXPECT_EQ(bare["order_type"], "");
  EXPECT_EQ(bare["price"], 0.0);

  const Json pos = position_row(Json::parse(R"({"instrument_token":"NSE_FO|43885","quantity":75,"pnl":12.5})"));
  EXPECT_EQ(pos.dump(),
            R"({"instrument_key":"NSE_FO|43885","quantity":75,"average_price":0.0,"last_price":0.0,"pnl":12.5,)"
            R"("product":"","exchange":""})");
  // A zero average means no fill price yet, so it becomes empty and not a price of 0. Numbers sent
  // as text are read as well.
  EXPECT_EQ(fill_price(Json::parse(R"({"average_price":0})")), std::nullopt);
  EXPECT_EQ(fill_price(Json::parse(R"({"average_price":"101.5"})")), 101.5);
}

TEST(UpstoxWire, OptionCoresAndTheInstrumentMaster) {
  // Weekly form: after the name come year 25, month 3, day 20, then strike 22500. October is the
  // letter O, so 25O07 below is 2025-10-07. The monthly form names the month and has no day, which
  // leaves its key at 2025-03.
  const auto weekly = parse_option_core("NIFTY2532022500CE");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->key(), "NIFTY|2025-03-20|22500|CE");
  EXPECT_EQ(parse_option_core("SENSEX25O0774000PE")->key(), "SENSEX|2025-10-07|74000|PE");
  EXPECT_EQ(parse_option_core("NIFTY25MAR22500CE")->key(), "NIFTY|2025-03|22500|CE");
  // Index and equity names, feed keys, an unknown month and an unknown option type are all
  // refused.
  for (const char* not_core : {"NIFTY", "NIFTY 50", "RELIANCE", "NSE_FO|43885", "NIFTY25XYZ22500CE", "NIFTY2532022500XX"})
    EXPECT_FALSE(parse_option_core(not_core)) << not_core;

  InstrumentMaster m;
  // The rows set up the lookups below: a repeated trading symbol, a quoted symbol in another
  // format, and two March expiries under one monthly symbol.
  m.add_csv(
      "instrument_key,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,option_type,exchange\n"
      "NSE_INDEX|Nifty 50,26000,NIFTY,Nifty 50,0,,,0.05,0,INDEX,,NSE_INDEX\n"
      "NSE_FO|43885,43885,NIFTY2532022500CE,NIFTY,0,2025-03-20,22500.0,0.05,75,OPTIDX,CE,NSE_FO\n"
      "NSE_FO|99999,99999,NIFTY2532022500CE,NIFTY,0,2025-03-20,22500.0,0.05,75,OPTIDX,CE,NSE_FO\n"
      "NSE_FO|43890,43890,\"NIFTY 22600 CE 20 MAR 25\",NIFTY,0,2025-03-20,22600.0,0.05,75,OPTIDX,CE,NSE_FO\n"
      "NSE_FO|54000,54000,NIFTY25MAR22500CE,NIFTY,0,2025-03-13,22500.0,0.05,75,OPTIDX,CE,NSE_FO\n"
      "NSE_FO|54321,54321,NIFTY25MAR22500CE,NIFTY,0,2025-03-27,22500.0,0.05,75,OPTIDX,CE,NSE_FO\n");
  EXPECT_EQ(m.by_trading_symbol("NIFTY2532022500CE"), "NSE_FO|43885");  // first row wins
  EXPECT_EQ(m.by_trading_symbol("NIFTY"), "NSE_INDEX|Nifty 50");
  // This row's trading symbol is "NIFTY 22600 CE 20 MAR 25", so the match has to come from the
  // contract's details and not from the requested text.
  EXPECT_EQ(m.by_contract(*parse_option_core("NIFTY2532022600CE")), "NSE_FO|43890");
  EXPECT_EQ(m.by_contract(*parse_option_core("NIFTY25MAR22500CE")), "NSE_FO|54321");  // the month's last expiry
  EXPECT_FALSE(m.by_contract(*parse_option_core("NIFTY2532022700CE")));
  // A file without the expected columns throws instead of adding nothing silently.
  EXPECT_THROW(m.add_csv("a,b\n1,2\n"), std::runtime_error);
}

TEST(UpstoxWire, FeedKeysAndTickSymbols) {
  struct Row {
    const char* symbol;
    std::optional<std::string> key;
  };
  // Several spellings lead to one index key. BANKNIFTY25MAR48000CE starts with an index name but
  // must give none, since a prefix match would subscribe the index in place of the option.
  for (const Row& r : {Row{"BANKNIFTY", "NSE_INDEX|Nifty Bank"}, Row{"NSE:NIFTY50-INDEX", "NSE_INDEX|Nifty 50"},
                       Row{"NIFTY 50", "NSE_INDEX|Nifty 50"}, Row{"NIFTY", "NSE_INDEX|Nifty 50"},
                       Row{"FINNIFTY", "NSE_INDEX|Nifty Fin Service"},
                       Row{"MIDCPNIFTY", "NSE_INDEX|NIFTY MID SELECT"}, Row{"SENSEX", "BSE_INDEX|SENSEX"},
                       Row{"BSE:SENSEX", "BSE_INDEX|SENSEX"},
                       // option cores are never index keys
                       Row{"BANKNIFTY25MAR48000CE", std::nullopt}, Row{"NFO:SENSEX2531874000CE", std::nullopt},
                       Row{"NSE:RELIANCE", std::nullopt}}) {
    SCOPED_TRACE(r.symbol);
    EXPECT_EQ(index_feed_key(r.symbol), r.key);
  }
  EXPECT_EQ(equity_feed_key("NSE:RELIANCE"), "NSE_EQ|RELIANCE");
  EXPECT_EQ(equity_feed_key("BSE:TCS"), "BSE_EQ|TCS");
  // The tick symbol keeps the exchange before the underscore and the text after the bar; a key
  // without a bar passes through unchanged.
  EXPECT_EQ(tick_symbol("NSE_INDEX|Nifty 50"), "NSE:Nifty 50");
  EXPECT_EQ(tick_symbol("BSE_FO|1140101"), "BSE:1140101");
  EXPECT_EQ(tick_symbol("plain"), "plain");
}

TEST(UpstoxWire, LoginAddressAndTokenExchange) {
  // The redirect address has its own ? and &, which must be escaped or y=2 would be read as a
  // parameter of the login page.
  EXPECT_EQ(login_url("https://api.upstox.com", "key 1", "https://127.0.0.1:5000/cb?x=1&y=2"),
            "https://api.upstox.com/v2/login/authorization/dialog?response_type=code&client_id=key%201"
            "&redirect_uri=https%3A%2F%2F127.0.0.1%3A5000%2Fcb%3Fx%3D1%26y%3D2");
  const HttpRequest r = token_exchange_request("https://api.upstox.com", "c&1", "id", "sec", "https://r/cb");
  EXPECT_EQ(r.url, "https://api.upstox.com/v2/login/authorization/token");
  // The form values are escaped too: left raw, the code "c&1" would end at c.
  EXPECT_EQ(r.body, "code=c%261&client_id=id&client_secret=sec&redirect_uri=https%3A%2F%2Fr%2Fcb"
                    "&grant_type=authorization_code");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kestrelvane::upstox
