// AngelOneBroker against the loopback Angel One fakes: construction and the
// token record, login, symbol resolution through the instrument list, every
// REST operation, the reply triage, the lost-order rule and the feed.
#include "broker/AngelOneBroker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "Utils/totp.h"
#include "broker/BrokerFactory.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/broker_hosts.h"
#include "broker/brokerage_setting.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state.h"
#include "db/connector.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"
#include "support/adapter_test_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fakes/angelone/fake_angelone_feed.h"
#include "support/fakes/angelone/fake_angelone_server.h"
#include "support/feed_recorder.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::AngelPacket;
using test::FakeAngelOneServer;
namespace wire = angelone;

// Strikes in this list are a hundred times the real strike: 2250000.000000 is 22500. The three
// NIFTY options cover two expiries with the same strike, 20MAR2025 and 27MAR2025, so a lookup that
// ignored the expiry could return the wrong token. BANKNIFTY is left out on purpose of the lookup
// test below, which still expects a token for it.
constexpr const char* MASTER = R"([
 {"token":"99926000","symbol":"Nifty 50","name":"NIFTY","expiry":"","strike":"0.000000","lotsize":"1","instrumenttype":"AMXIDX","exch_seg":"NSE","tick_size":"0.000000"},
 {"token":"99919000","symbol":"SENSEX","name":"SENSEX","expiry":"","strike":"0.000000","lotsize":"1","instrumenttype":"AMXIDX","exch_seg":"BSE","tick_size":"0.000000"},
 {"token":"46569","symbol":"NIFTY20MAR2522500CE","name":"NIFTY","expiry":"20MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"46570","symbol":"NIFTY20MAR2522500PE","name":"NIFTY","expiry":"20MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"46600","symbol":"NIFTY27MAR2522500CE","name":"NIFTY","expiry":"27MAR2025","strike":"2250000.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"NFO","tick_size":"5.000000"},
 {"token":"1126123","symbol":"SENSEX2531875000CE","name":"SENSEX","expiry":"18MAR2025","strike":"7500000.000000","lotsize":"20","instrumenttype":"OPTIDX","exch_seg":"BFO","tick_size":"5.000000"}
])";

// The fake server checks codes against this secret and the settings hand the same one to the
// adapter, so a code computed by the adapter is accepted.
constexpr const char* TOTP_SECRET = "JBFHX9CSUMMI2IFV";

// Builds one row of a FULL quote reply. The extra braces around each depth side make it an array
// holding a single level, whose price is the bid or ask the adapter should report. The open
// interest of 5000 is fixed and is checked by the quote test.
Json full_quote(const std::string& token, double ltp, double bid, double ask) {
  return Json{{"exchange", "NFO"},
              {"symbolToken", token},
              {"ltp", ltp},
              {"open", 90.0},
              {"high", 110.0},
              {"low", 85.0},
              {"close", 95.0},
              {"tradeVolume", 12000},
              {"opnInterest", 5000},
              {"depth",
               {{"buy", {{{"price", bid}, {"quantity", 75}, {"orders", 1}}}},
                {"sell", {{{"price", ask}, {"quantity", 75}, {"orders", 1}}}}}}};
}

// Fixture for the REST tests. GoogleTest builds a new one for each test, so queued replies,
// recorded requests and the fake's order book do not carry over, and tests can assert exact
// request counts.
class AngelOneBrokerTest : public test::AdapterTest<AngelOneBroker> {
 protected:
  // The base SetUp has to run first, because the settings and the token store used below belong to
  // the base fixture. The hosts are redirected before a test body builds an adapter.
  void SetUp() override {
    AdapterTest::SetUp();
    // REST calls and the instrument list go to the same fake server; requests are told apart by
    // path.
    set_broker_host("angelone", "rest", fake.base_url());
    set_broker_host("angelone", "instruments", fake.base_url());
    fake.set_scrip_master(MASTER);
    fake.set_credentials("1234", TOTP_SECRET);
    setting->set_client_id("A123456");
    setting->set_secret_key("angel-api-key");
    // The redirect_uri setting is where the adapter looks for the TOTP secret, so login can be
    // called with the PIN alone.
    setting->set_redirect_uri(TOTP_SECRET);
    ASSERT_TRUE(setting->save());
    // The test clock stands at 10:00 on 17 March 2025, so a session valid from 09:00 to 17:00 is
    // live. No feed token is stored with it, which is why opening a feed on this record has to
    // renew the session first.
    ASSERT_TRUE(tokens().save_token("jwt-1", "refresh-1", std::string("2025-03-17T09:00:00+05:30"),
                                    std::string("2025-03-17T17:00:00+05:30")));
  }
  // The adapter is released before the base fixture tears down, while the fake server, a member of
  // this class, is still running.
  void TearDown() override {
    broker.reset();
    AdapterTest::TearDown();
  }
  // Returns the newest request body sent to a path, or a null Json if there was none. The empty
  // check is needed because back() on an empty vector is undefined. Indexing the returned null
  // value by key yields null, so a request that was never sent shows up as a failed comparison and
  // not as a crash.
  Json last_body(std::string_view path) {
    const auto r = fake.requests_to(std::string(path));
    return r.empty() ? Json() : r.back().body;
  }

  FakeAngelOneServer fake;
};

TEST_F(AngelOneBrokerTest, ConstructionChecksAndTheTokenRecord) {
  // Building the adapter is enough to load the stored record: the token reaches TradeState and
  // both times are parsed without any login call.
  const auto b = make();
  EXPECT_EQ(TradeState::get_instance().token(), "jwt-1");
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 17, 17, 0));
  EXPECT_EQ(b->token_issued_at(), test::ist_instant(2025, 3, 17, 9, 0));
  EXPECT_EQ(b->broker_type(), "angelone");
  // One request per second is what makes the rate limiter add short waits to the recorded sleeps,
  // which the retry tests have to filter out.
  EXPECT_EQ(b->max_requests_per_second(), 1);

  // The fraction .5 is half a second, so 500 ms are added to the whole-second instant.
  EXPECT_EQ(AngelOneBroker::parse_token_time("2025-03-18T17:20:00.5+05:30")->instant(),
            test::ist_instant(2025, 3, 18, 17, 20) + std::chrono::milliseconds(500));
  // A time without an offset is read as Indian time, so 17:20 here is the same wall time as in the
  // +05:30 form above.
  EXPECT_EQ(AngelOneBroker::parse_token_time("2025-03-18 17:20:00")->instant(), test::ist_instant(2025, 3, 18, 17, 20));
  // An unknown layout gives no value instead of throwing or falling back to some default time.
  EXPECT_FALSE(AngelOneBroker::parse_token_time("18/03/2025"));

  // The message is part of what is checked, and EXPECT_THROW would compare only the exception
  // type. FAIL() catches the case where the constructor returns normally.
  try {
    AngelOneBroker(nullptr, nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BrokerageSetting must be provided for AngelOneBroker.");
  }
  // The client code is present here, so this shows that a single missing credential is enough to
  // refuse construction.
  auto no_key = std::make_shared<BrokerageSetting>();
  no_key->set_client_id("A123456");
  no_key->set_secret_key("");
  try {
    AngelOneBroker(nullptr, no_key);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AngelOne client_code and api_key are required.");
  }
}

TEST_F(AngelOneBrokerTest, FactoryBuildsTheAdapter) {
  // The factory picks the adapter by this setting. The cast below checks the concrete type, since
  // create returns a pointer to the common base.
  setting->set("broker_type", "angelone");
  const auto b = BrokerFactory::create(nullptr, setting);
  ASSERT_TRUE(b);
  EXPECT_NE(std::dynamic_pointer_cast<AngelOneBroker>(b), nullptr);
}

TEST_F(AngelOneBrokerTest, LoginWithTheStoredTotpSecretSavesTheSession) {
  // The record written by SetUp is removed, so whatever is found in the store afterwards can only
  // come from the login.
  ASSERT_TRUE(tokens().clear());
  const auto b = make();
  ASSERT_TRUE(b->login("1234"));
  const auto login = fake.requests_to(std::string(wire::LOGIN_PATH));
  ASSERT_EQ(login.size(), 1u);
  // The expected code is computed from the same secret at the test clock's time, so it equals the
  // one the adapter sent. Comparing the whole body also proves that no extra field goes out.
  EXPECT_EQ(login[0].body, Json({{"clientcode", "A123456"}, {"password", "1234"},
                                 {"totp", *totp_now(TOTP_SECRET, now_utc())}}));
  // There is no session yet, so the login request identifies itself by the API key and carries no
  // bearer token.
  EXPECT_EQ(login[0].authorization, "");
  EXPECT_EQ(login[0].api_key, "angel-api-key");

  const auto session = fake.session();
  const Json record = tokens().get();
  EXPECT_EQ(record["access_token"], session.jwt_token);
  EXPECT_EQ(record["refresh_token"], session.refresh_token);
  EXPECT_EQ(record["issued_at"], "2025-03-17T10:00:00+05:30");
  // Login at 10:00 on the 17th is already past that day's 05:00, so the session runs to 05:00 on
  // the 18th, 19 hours later.
  EXPECT_EQ(record["expires_at"], "2025-03-18T05:00:00+05:30");  // sessions end at 05:00
  // The feed token lives under its own key, apart from the access and refresh tokens, so a login
  // has to write both places.
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), session.feed_token);
  EXPECT_EQ(TradeState::get_instance().token(), session.jwt_token);
  EXPECT_EQ(b->token_expiry(), test::ist_instant(2025, 3, 18, 5, 0));
  // A real call is made to show that the same adapter object now sends the new token, without
  // being rebuilt.
  EXPECT_TRUE(b->get_profile());
  EXPECT_EQ(fake.requests_to(std::string(wire::PROFILE_PATH)).back().authorization, "Bearer " + session.jwt_token);
}

TEST_F(AngelOneBrokerTest, LoginFailuresNeverLogTheReply) {
  const auto b = make();
  test::LogCapture cap;
  // A code passed as the second argument is used in place of one computed from the stored secret.
  // The stored secret would have given a valid code, so this refusal shows that the argument won.
  EXPECT_FALSE(b->login("1234", std::string("000000")));
  EXPECT_TRUE(cap.contains("AngelOneBroker login failed: Invalid totp (code: AB1050)"));
  // Here the code is computed and valid, so the broker refuses the PIN and answers with a
  // different error code.
  EXPECT_FALSE(b->login("9999"));
  EXPECT_TRUE(cap.contains("AngelOneBroker login failed: Login Id or password is invalid (code: AB1007)"));
  EXPECT_EQ(tokens().get()["access_token"], "jwt-1");  // the stored session is untouched

  setting->set_redirect_uri("");
  const auto no_secret = std::make_shared<AngelOneBroker>(nullptr, setting);
  EXPECT_FALSE(no_secret->login("1234"));
  EXPECT_TRUE(cap.contains(
      "[AngelOneBroker.login] TOTP is required for Angel One login. Store your TOTP secret in redirect_uri field."));
}

TEST_F(AngelOneBrokerTest, AccountOperations) {
  const auto b = make();
  fake.set_available_cash("150000.50");
  // The cash arrives as text and the argument is deducted from it: 150000.50 - 20000 = 130000.5.
  EXPECT_EQ(b->get_balance(20000.0), 130000.5);
  EXPECT_EQ(fake.requests_to(std::string(wire::RMS_PATH)).back().authorization, "Bearer jwt-1");
  const auto profile = b->get_profile();
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["clientcode"], "A123456");
  EXPECT_TRUE(b->is_connected());
  fake.set_positions(Json::array({{{"tradingsymbol", "NIFTY20MAR2522500CE"}, {"netqty", "75"}}}));
  ASSERT_EQ(b->get_positions().size(), 1u);
  // The broker may send null in place of a list when there are no positions. That has to become an
  // empty result and not a parse error.
  fake.set_positions(nullptr);
  EXPECT_TRUE(b->get_positions().empty());
}

TEST_F(AngelOneBrokerTest, SymbolsResolveThroughTheInstrumentList) {
  const auto b = make();
  // An option symbol without a prefix goes to NFO and a bare index name to NSE. An explicit prefix
  // decides by itself and is taken as given.
  EXPECT_EQ(AngelOneBroker::_exchange_from_symbol("NIFTY2532022500CE"), "NFO");
  EXPECT_EQ(AngelOneBroker::_exchange_from_symbol("NIFTY"), "NSE");
  EXPECT_EQ(AngelOneBroker::_exchange_from_symbol("BSE:SENSEX"), "BSE");
  EXPECT_EQ(AngelOneBroker::_exchange_from_symbol("NFO:NIFTY25MARFUT"), "NFO");

  // NIFTY2532022500CE reads as year 25, month 3, day 20, strike 22500, and matches the row
  // expiring 20MAR2025 with strike 2250000. NIFTY25MAR22500CE names only the month and has to find
  // the 27MAR2025 row, not the earlier 20MAR one. The second entry is the broker's own spelling
  // with an exchange prefix, which is accepted too. BANKNIFTY has no row in MASTER, so its token
  // has to come from somewhere other than the list.
  const std::pair<const char*, const char*> cases[] = {{"NIFTY2532022500CE", "46569"},
                                                       {"NFO:NIFTY20MAR2522500PE", "46570"},
                                                       {"NIFTY25MAR22500CE", "46600"},
                                                       {"NIFTY", "99926000"},
                                                       {"BSE:SENSEX", "99919000"},
                                                       {"BANKNIFTY", "99926009"}};
  for (const auto& [symbol, token] : cases) EXPECT_EQ(b->_get_scrip_token(symbol), token) << symbol;
  test::LogCapture cap;
  // No row has the strike 99900, so the lookup gives nothing and leaves a log line naming the
  // symbol.
  EXPECT_FALSE(b->_get_scrip_token("NIFTY2532099900CE"));
  EXPECT_TRUE(cap.contains("AngelOneBroker: token not found for NIFTY2532099900CE"));
  // The six hits and the miss share one download; in particular, an unknown symbol does not
  // trigger a reload.
  EXPECT_EQ(fake.requests_to(std::string(wire::SCRIP_MASTER_PATH)).size(), 1u);  // once per process
}

// A load that fails must not be remembered as an empty list. The same adapter downloads again on
// its next lookup, so one bad reply does not leave symbols unresolved for good.
TEST_F(AngelOneBrokerTest, AFailedInstrumentLoadIsTriedAgain) {
  fake.set_scrip_master("not json");
  const auto b = make();
  test::LogCapture cap;
  EXPECT_FALSE(b->_get_scrip_token("NIFTY2532022500CE"));
  EXPECT_TRUE(cap.contains("AngelOneBroker: instrument load failed: "));
  fake.set_scrip_master(MASTER);
  EXPECT_EQ(b->_get_scrip_token("NIFTY2532022500CE"), "46569");
  EXPECT_TRUE(cap.contains("AngelOneBroker: instrument master loaded"));
}

TEST_F(AngelOneBrokerTest, HistoryRequestsAndTimes) {
  const auto b = make();
  // Ten one-minute candles from 09:15 to 09:24. Each price rises by one per minute, so a merged
  // bar shows exactly which minutes it was built from.
  Json rows = Json::array();
  for (int i = 0; i < 10; ++i)
    rows.push_back({fmt::format("2025-03-17T09:{:02d}:00+05:30", 15 + i), 100 + i, 101 + i, 99 + i, 100.5 + i, 1000});
  fake.set_candles(rows);
  // Two-minute bars are merged from one-minute candles (Angel One publishes no two-minute interval).
  const auto frame = b->get_history("NIFTY", "2", 4);
  ASSERT_TRUE(frame);
  // Ten minutes make five two-minute bars, starting at 09:15, 09:17, 09:19, 09:21 and 09:23. Four
  // were asked for, so the oldest is dropped and the frame starts at 09:17.
  ASSERT_EQ(frame->size(), 4u);
  EXPECT_EQ(frame->time[0], test::ist_instant(2025, 3, 17, 9, 17));
  EXPECT_EQ(frame->time[3], test::ist_instant(2025, 3, 17, 9, 23));
  // The 09:17 bar merges the candles i=2 and i=3: it opens at 100+2=102, its high is 101+3=104 and
  // its volume is 1000+1000. The last bar merges i=8 and i=9 and closes at 100.5+9=109.5.
  EXPECT_EQ(frame->open[0], 102.0);
  EXPECT_EQ(frame->high[0], 104.0);
  EXPECT_EQ(frame->volume[0], 2000.0);
  EXPECT_EQ(frame->close[3], 109.5);
  // The range ends at the test clock's time and starts four days earlier, which reaches back over
  // the weekend of 15 and 16 March to a trading day.
  EXPECT_EQ(last_body(wire::CANDLES_PATH),
            Json({{"exchange", "NSE"}, {"symboltoken", "99926000"}, {"interval", "ONE_MINUTE"},
                  {"fromdate", "2025-03-13 10:00"}, {"todate", "2025-03-17 10:00"}}));

  // Wider fetches go out in windows the broker accepts, joined in time order.
  fake.set_candles(Json::array({{"2025-01-20T09:15:00+05:30", 1, 2, 0.5, 1.5, 10},
                                {"2025-03-17T09:15:00+05:30", 1, 2, 0.5, 1.6, 10}}));
  // Counted after the two-minute fetch, so the difference taken further down covers only the
  // 60-minute and 240-minute fetches.
  const std::size_t before = fake.requests_to(std::string(wire::CANDLES_PATH)).size();
  const auto hours = b->get_history_for_timeframe("NIFTY", "60", 30);
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->size(), 2u);
  EXPECT_EQ(last_body(wire::CANDLES_PATH)["interval"], "ONE_HOUR");
  // 16 January is 60 days before 17 March, so the January candle at the far end falls inside the
  // range and both candles are returned.
  EXPECT_EQ(last_body(wire::CANDLES_PATH)["fromdate"], "2025-01-16 10:00");
  // 240-minute bars are merged from hourly candles.
  fake.set_candles(Json::array({{"2025-03-14T09:15:00+05:30", 10, 12, 9, 11, 100},
                                {"2025-03-14T10:15:00+05:30", 11, 15, 10, 14, 100},
                                {"2025-03-14T13:15:00+05:30", 14, 16, 13, 15, 100},
                                {"2025-03-17T09:15:00+05:30", 20, 21, 19, 20.5, 100}}));
  // Four-hour bars are counted from the 09:15 session start, not from midnight. The first bar
  // covers 09:15 to 13:15 and merges the first two candles: high max(12, 15)=15, close 14. The
  // 13:15 candle opens a second bar, and the candle of 17 March opens a third, since bars do not
  // run across days.
  const auto wide = b->get_history_for_timeframe("NIFTY", "240", 30);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 3u);
  EXPECT_EQ(wide->time[0], test::ist_instant(2025, 3, 14, 9, 15));
  EXPECT_EQ(wide->high[0], 15.0);
  EXPECT_EQ(wide->close[0], 14.0);
  EXPECT_EQ(wide->time[1], test::ist_instant(2025, 3, 14, 13, 15));
  const auto windows = fake.requests_to(std::string(wire::CANDLES_PATH));
  EXPECT_EQ(windows.size() - before, 2u);  // one ONE_HOUR request each
  EXPECT_EQ(windows.back().body["interval"], "ONE_HOUR");
  EXPECT_EQ(windows.back().body["todate"], "2025-03-17 10:00");
  // A symbol with no token yields no frame at all, which a caller can tell apart from a frame
  // without bars.
  EXPECT_FALSE(b->get_history("NIFTY2532099900CE", "1", 10));
}

TEST_F(AngelOneBrokerTest, QuotesFromTheFullMarketData) {
  const auto b = make();
  // The fake serves quotes by instrument token, so these lines decide which contracts have a
  // price. The put with token 46570 is left without one for the chain check below.
  fake.set_quote("46569", full_quote("46569", 101.5, 101.0, 102.0));
  fake.set_quote("1126123", full_quote("1126123", 210.5, 210.0, 211.0));
  const auto q = b->get_option_quote("NIFTY2532022500CE");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ltp, 101.5);
  EXPECT_EQ(q->bid, 101.0);
  EXPECT_EQ(q->ask, 102.0);
  EXPECT_EQ(q->oi, 5000.0);
  // Tokens are grouped under their exchange code, even when only one is asked for.
  EXPECT_EQ(last_body(wire::QUOTE_PATH), Json::parse(R"({"mode":"FULL","exchangeTokens":{"NFO":["46569"]}})"));
  EXPECT_EQ(b->get_option_current_price("NIFTY2532022500CE"), 101.5);

  const std::size_t before = fake.requests_to(std::string(wire::QUOTE_PATH)).size();
  // The four symbols take different paths. The first has a token and a quote. The 99900 strike has
  // no token and is dropped before the request. The SENSEX option carries an exchange prefix and
  // goes under BFO. The last one is sent as 46570, but the fake has no quote for it.
  const ChainQuotes chain =
      b->get_option_chain_quotes({"NIFTY2532022500CE", "NIFTY2532099900CE", "BSE:SENSEX2531875000CE", "NIFTY2532022500PE"});
  // Two exchanges still share one request. With a limit of one request per second, a request per
  // symbol would make a chain very slow.
  EXPECT_EQ(fake.requests_to(std::string(wire::QUOTE_PATH)).size() - before, 1u);
  // Symbols without a quote are left out of the map and not filled with zeros, so callers have to
  // check for a key before using it. Keys carry no exchange prefix, even if the symbol was passed
  // with one.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.at("SENSEX2531875000CE").ltp, 210.5);
  EXPECT_EQ(chain.at("NIFTY2532022500CE").ask, 102.0);
  EXPECT_EQ(last_body(wire::QUOTE_PATH),
            Json::parse(R"({"mode":"FULL","exchangeTokens":{"NFO":["46569","46570"],"BFO":["1126123"]}})"));
}

TEST_F(AngelOneBrokerTest, OrderRequestFields) {
  const auto b = make();
  // One row of the table: act sends an order through the adapter, and expect lists only the fields
  // that matter for that case. Other fields in the body are not compared.
  struct Case {
    const char* name;
    std::function<bool()> act;
    Json expect;  // fields of the place request
  };
  // Side, quantity and order type are left at their defaults, which the first case shows to be
  // BUY, 75 and MARKET. Setting a limit price does not turn the order into a limit order, though
  // the price is still sent.
  OrderRequest limit_without_type;
  limit_without_type.symbol = "NIFTY2532022500CE";
  limit_without_type.limitPrice = 101.5;
  // No side is set here either, and yet the request must say SELL: add_stoploss itself decides the
  // direction.
  OrderRequest stop;
  stop.symbol = "NIFTY2532022500CE";
  stop.stopPrice = 80.0;
  stop.qty = 75;
  OrderRequest sensex;
  sensex.symbol = "SENSEX2531875000CE";
  sensex.qty = 20;
  // Order type 1 is sent as LIMIT.
  sensex.order_type = 1;
  sensex.limitPrice = 210.0;
  // The lambdas capture by reference, so the requests above have to outlive the loop. Prices and
  // quantities are sent as text without trailing zeros: 80.0 becomes "80" and 101.5 stays "101.5".
  // In the exit case the last argument, 1, marks a long position, which is closed by selling.
  const Case cases[] = {
      {"market order carrying a limit price", [&] { return b->place_order(limit_without_type).has_value(); },
       {{"variety", "NORMAL"}, {"ordertype", "MARKET"}, {"price", "101.5"}, {"transactiontype", "BUY"},
        {"quantity", "75"}, {"exchange", "NFO"}, {"tradingsymbol", "NIFTY20MAR2522500CE"}, {"symboltoken", "46569"},
        {"producttype", "INTRADAY"}, {"duration", "DAY"}}},
      {"stop-loss", [&] { return b->add_stoploss(stop); },
       {{"variety", "STOPLOSS"}, {"ordertype", "STOPLOSS_MARKET"}, {"triggerprice", "80"}, {"transactiontype", "SELL"}}},
      {"SENSEX option on BFO", [&] { return b->place_order(sensex).has_value(); },
       {{"exchange", "BFO"}, {"ordertype", "LIMIT"}, {"price", "210"}, {"tradingsymbol", "SENSEX2531875000CE"}}},
      {"exit of a long position", [&] { return b->exit_position("NIFTY2532022500CE", 75, 1); },
       {{"transactiontype", "SELL"}, {"ordertype", "MARKET"}}},
      {"sell at current", [&] { return b->sell_at_current("NIFTY2532022500PE", 150); },
       {{"transactiontype", "SELL"}, {"quantity", "150"}, {"symboltoken", "46570"}}},
  };
  // Each case reads the newest place request, so act has to run before the body is fetched.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.act()) << c.name;
    const Json body = last_body(wire::PLACE_PATH);
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(body[k], v) << c.name << ": " << k;
    // Each order carries a 14-character tag. It is what lets the adapter find an order in the
    // broker's book when the reply brought no id.
    EXPECT_EQ(body["ordertag"].get<std::string>().size(), 14u) << c.name;
  }

  // The three orders below have to be stopped inside the adapter: an unknown symbol, a zero
  // quantity and an empty symbol. The unchanged count proves that nothing reached the broker.
  const std::size_t placed = fake.requests_to(std::string(wire::PLACE_PATH)).size();
  test::LogCapture cap;
  OrderRequest unknown;
  unknown.symbol = "NIFTY2532099900CE";
  EXPECT_FALSE(b->place_order(unknown));
  EXPECT_TRUE(cap.contains("AngelOne: could not resolve token for NIFTY2532099900CE"));
  OrderRequest zero = limit_without_type;
  zero.qty = 0;
  EXPECT_FALSE(b->place_order(zero));
  EXPECT_FALSE(b->exit_position("", 75, 1));
  EXPECT_EQ(fake.requests_to(std::string(wire::PLACE_PATH)).size(), placed);
}

// "SUCCESS" without the flag, or the flag as text, is no confirmation.
TEST_F(AngelOneBrokerTest, CancelAndModifyNeedTheBrokersOwnConfirmation) {
  const auto b = make();
  OrderRequest buy;
  buy.symbol = "NIFTY2532022500CE";
  // A real order is needed, so that the replies below differ from a true confirmation only in
  // their own content and the id itself is valid.
  const auto id = b->place_order(buy);
  ASSERT_TRUE(id);
  // Each reply misses something different: no flag, the flag as text, no data, or the id of
  // another order. The remaining four are empty or are not objects, and must be turned down
  // without throwing. A confirmation needs the boolean true together with this order's own id.
  const std::vector<Json> unconfirmed = {
      Json{{"message", "SUCCESS"}},
      Json{{"status", "true"}, {"message", "SUCCESS"}, {"data", {{"orderid", *id}}}},
      Json{{"status", true}, {"message", "SUCCESS"}, {"data", nullptr}},
      Json{{"status", true}, {"message", "SUCCESS"}, {"data", {{"orderid", "other"}}}},
      Json::object(), Json(), Json::array(), Json("ok")};
  // Each queued reply answers the one call that follows it and stands in for the fake's own
  // handling, so the order in the fake's book is not touched.
  for (const auto& body : unconfirmed) {
    fake.enqueue_reply("POST", std::string(wire::CANCEL_PATH), 200, body);
    EXPECT_FALSE(b->cancel_order(*id)) << body.dump();
    fake.enqueue_reply("POST", std::string(wire::MODIFY_PATH), 200, body);
    EXPECT_FALSE(b->modify_order({*id, 99.5, 75, std::string("NIFTY2532022500CE"), std::nullopt})) << body.dump();
  }
  fake.enqueue_reply("GET", std::string(wire::ORDER_BOOK_PATH), 200,
                     FakeAngelOneServer::ok(Json::array({Json{{"orderid", *id}}})));
  // The book row names the order but has no status. The adapter reports no status instead of
  // guessing one.
  EXPECT_FALSE(b->get_current_order_status(*id));
  // With the queue used up, the fake answers by itself, and the same two calls now succeed. This
  // also shows that the adapter did not mark the order as closed after the unconfirmed cancels.
  EXPECT_TRUE(b->modify_order({*id, 99.5, 75, std::string("NIFTY2532022500CE"), std::nullopt}));
  EXPECT_TRUE(b->cancel_order(*id));
}

TEST_F(AngelOneBrokerTest, OrderBookStatusFillAndReconciliationFields) {
  const auto b = make();
  OrderRequest buy;
  buy.symbol = "NIFTY2532022500CE";
  const auto open_id = b->place_order(buy);
  ASSERT_TRUE(open_id);
  EXPECT_EQ(b->get_current_order_status(*open_id), ORDER_STATUS_OPEN);
  // An open order has no fill price; the result is empty and not zero, which could be mistaken for
  // a price.
  EXPECT_FALSE(b->get_fill_price(*open_id));
  EXPECT_TRUE(b->modify_order({*open_id, 99.5, 75, std::string("NIFTY2532022500CE"), std::nullopt}));
  // The caller passes the application's symbol and the request carries the broker's spelling.
  EXPECT_EQ(last_body(wire::MODIFY_PATH)["tradingsymbol"], "NIFTY20MAR2522500CE");
  EXPECT_EQ(last_body(wire::MODIFY_PATH)["price"], "99.5");
  EXPECT_TRUE(b->cancel_order(*open_id));
  // A cancelled order is reported with the rejected status code. The order book further down keeps
  // the difference and shows CANCELLED.
  EXPECT_EQ(b->get_current_order_status(*open_id), ORDER_STATUS_REJECTED);
  EXPECT_FALSE(b->cancel_order(*open_id));  // refused: no longer open

  // Has to be set before placing the order, so that the next one is filled on arrival.
  fake.fill_orders_at(101.25);
  const auto filled = b->place_order(buy);
  ASSERT_TRUE(filled);
  EXPECT_EQ(b->get_current_order_status(*filled), ORDER_STATUS_FILLED);
  EXPECT_EQ(b->get_fill_price(*filled), 101.25);
  // An id that is not in the book gives no status, which is not the same as rejected.
  EXPECT_FALSE(b->get_current_order_status("nope"));

  // A row placed elsewhere (not looked up by this adapter) still gets the application's symbol.
  fake.add_order_row({{"orderid", 250317000000099LL}, {"tradingsymbol", "NIFTY27MAR2522500CE"}, {"symboltoken", "46600"},
                      {"transactiontype", "BUY"}, {"quantity", "75"}, {"averageprice", "88.00"},
                      {"status", "complete"}, {"orderstatus", "complete"}});
  const auto rows = b->get_orderbook();
  // Rows keep the order of the book: the cancelled order, the filled one, then the one placed
  // elsewhere.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["order_id"], *filled);
  EXPECT_EQ(rows[1]["tradingsymbol"], "NIFTY2532022500CE");
  EXPECT_EQ(rows[1]["transaction_type"], "BUY");
  // The adapter evens out the broker's formats: status in upper case, quantity and average price
  // as numbers.
  EXPECT_EQ(rows[1]["status"], "COMPLETE");
  EXPECT_EQ(rows[1]["quantity"], 75.0);
  EXPECT_EQ(rows[1]["average_price"], 101.25);
  EXPECT_EQ(rows[0]["status"], "CANCELLED");
  // This row's id was sent as a JSON number and comes back as text, so ids can be compared
  // whichever way the broker writes them.
  EXPECT_EQ(rows[2]["order_id"], "250317000000099");
  // The token 46600 is the 27MAR contract, so the reverse translation has to give the month form
  // and not the day form used for 20MAR.
  EXPECT_EQ(rows[2]["tradingsymbol"], "NIFTY25MAR22500CE");
  EXPECT_EQ(rows[2]["average_price"], 88.0);
}

TEST_F(AngelOneBrokerTest, ReplyTriage) {
  const auto b = make();
  // A refusal of the session (either envelope) ends the call at once, unreported.
  fake.enqueue_refusal("GET", std::string(wire::RMS_PATH), "AB1010", "AMX Session Expired");
  // A refused session has to surface as an exception. Returning the usual 0.0 would look like an
  // empty account.
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  fake.enqueue_reply("GET", std::string(wire::RMS_PATH), 403,
                     {{"success", false}, {"message", "Invalid Token"}, {"errorCode", "AG8001"}, {"data", ""}});
  // Status 403 is used for a dead session as well as for rate limiting, so the adapter has to look
  // at the body to tell them apart: JSON with a token error here, plain text below.
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  EXPECT_TRUE(reporter->messages.empty());
  // The first back-off wait is 1.5 seconds, so any shorter wait belongs to the rate limiter.
  for (double s : sleeps) EXPECT_LT(s, 1.5) << "only the rate limiter waits: no retry";

  // Rate limited (plain-text 403): retried with back-off.
  fake.rate_limit_next(2);
  // Two limited replies are followed by a good one, so the call succeeds on its third attempt
  // after waiting 1.5 and then 2.5 seconds.
  EXPECT_EQ(b->get_balance(0.0), 100000.0);
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[sleeps.size() - 2], 1.5);
  EXPECT_EQ(sleeps.back(), 2.5);

  // Any other refusal: one request, the safe value.
  const std::size_t before = fake.requests_to(std::string(wire::RMS_PATH)).size();
  fake.enqueue_refusal("GET", std::string(wire::RMS_PATH), "AB1004", "Something Went Wrong");
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  // One more request and no repeat: an ordinary refusal is treated as final, unlike a rate limit
  // or a network failure.
  EXPECT_EQ(fake.requests_to(std::string(wire::RMS_PATH)).size(), before + 1);
}

TEST_F(AngelOneBrokerTest, NetworkFailuresAreRetriedThenGiveNothing) {
  std::string dead;
  {
    // The server lives only inside this block. Its address stays well formed, but nothing listens
    // there afterwards, so connections fail.
    test::FakeHttpServer gone;
    dead = gone.base_url();
  }
  // Replaces the host from SetUp and has to come before make(), so that the adapter starts out
  // with the dead address.
  set_broker_host("angelone", "rest", dead);
  const auto b = make();
  test::LogCapture cap;
  // Drops any waits recorded while the adapter was built.
  sleeps.clear();
  EXPECT_EQ(b->get_balance(0.0), 0.0);
  // Rate-limit waits may sit between the attempts; the back-off waits are 1.5, 2.5, 4.5.
  std::vector<double> backoff;
  for (double s : sleeps)
    if (s >= 1.5) backoff.push_back(s);
  // The waits are half a second plus 1, 2 and 4 seconds. After the third, the call gives up and
  // returns its safe value.
  EXPECT_EQ(backoff, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap.contains("[AngelOne.get_balance] Network error, retry 1: "));
  EXPECT_TRUE(cap.contains("[AngelOne.get_balance] Max retries reached."));
}

// A success reply without the order id: the order stands at the broker and
// is found by its tag, not reported as not placed.
TEST_F(AngelOneBrokerTest, AcceptedOrderWithoutAnIdIsLookedUpByItsTag) {
  const auto b = make();
  OrderRequest buy;
  buy.symbol = "NIFTY2532022500CE";
  // Exactly one place reply will lack its id, although the fake does record the order.
  fake.name_no_order_ids(1);
  const auto id = b->place_order(buy);
  ASSERT_TRUE(id);
  // A single place request shows that the id came from reading the book and not from sending the
  // order again, which would have bought twice.
  EXPECT_EQ(fake.requests_to(std::string(wire::PLACE_PATH)).size(), 1u);
  ASSERT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["orderid"], *id);
}

TEST_F(AngelOneBrokerTest, ALostOrderReplyIsLookedUpNotResent) {
  const auto b = make();
  OrderRequest buy;
  buy.symbol = "NIFTY2532022500CE";

  // Found: the order reached the broker; its id comes back, nothing resent.
  fake.lose_order_replies(1);
  const auto id = b->place_order(buy);
  ASSERT_TRUE(id);
  // One row in the book means the lost reply did not cause a second order.
  EXPECT_EQ(fake.order_book().size(), 1u);
  EXPECT_EQ(fake.order_book()[0]["orderid"], *id);

  // Absent: the book does not show it (yet); it may show late, so its
  // outcome is unknown and it is not sent again.
  fake.enqueue_reply("POST", std::string(wire::PLACE_PATH), 502, "bad gateway");
  // The canned 502 takes the place of the fake's own handling, so no order is recorded and the
  // search by tag finds nothing. The book still holds only the first order.
  EXPECT_FALSE(b->place_order(buy));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");
  EXPECT_EQ(fake.order_book().size(), 1u);

  // Unknown: the book cannot be read; not resent, nothing.
  fake.lose_order_replies(1);
  // The order does reach the fake this time, but the lookup that would find it is refused.
  fake.enqueue_reply("GET", std::string(wire::ORDER_BOOK_PATH), 200, FakeAngelOneServer::refusal("AB2001", "x"));
  test::LogCapture cap;
  EXPECT_FALSE(b->place_order(buy));
  // Two rows are the first order and the one whose reply was lost. A resend would have made three.
  EXPECT_EQ(fake.order_book().size(), 2u);
  EXPECT_TRUE(cap.contains("Order state unknown after"));
}

TEST_F(AngelOneBrokerTest, ExpiredStoredSessionIsReportedOnce) {
  // Overwrites the record from SetUp with one that ended at 09:00, an hour before the test clock's
  // time.
  ASSERT_TRUE(tokens().save_token("jwt-1", "refresh-1", std::string("2025-03-17T01:00:00+05:30"),
                                  std::string("2025-03-17T09:00:00+05:30")));
  const auto b = make();
  // The stored expiry alone is enough to throw. Unlike a refusal that comes from the broker, this
  // case is passed on to the reporter.
  EXPECT_THROW(b->get_balance(0.0), TokenExpiredError);
  ASSERT_EQ(reporter->messages.size(), 1u);
  EXPECT_EQ(reporter->messages[0], "Token expired at 2025-03-17 09:00:00+05:30");
  // These two calls answer with a plain false or an empty handle, so callers that only probe the
  // connection need not catch the exception.
  EXPECT_FALSE(b->is_connected());
  EXPECT_FALSE(b->create_websocket({}, {}, {}, {}));
}

// Adds a fake feed server to the REST fixture. A feed test opens a handle, runs ws_connect on its
// own thread and ends the stream before joining that thread.
class AngelOneFeedTest : public AngelOneBrokerTest {
 protected:
  void SetUp() override {
    // The base SetUp stores the session and the REST host, both of which are needed to obtain a
    // feed token.
    AngelOneBrokerTest::SetUp();
    set_broker_host("angelone", "feed", feed.url());
  }
  test::FakeAngelOneFeed feed;
  test::FeedRecorder rec;

  // Only prepares the session and returns its handle; the socket is opened later by ws_connect.
  // The handle is empty if no feed token can be had.
  WsHandle open(const std::shared_ptr<AngelOneBroker>& b) { return rec.open(*b); }
};

// The renewal runs on a feed or reconnect thread that may be abandoned; the
// adapter stores it on its own writer, which cleanup and the destructor wait
// for, and the token record and the feed token go in together or not at all.
TEST_F(AngelOneFeedTest, RenewedSessionIsStoredWholeOrNotAtAll) {
  const auto db = get_db();
  // Writing the key is an insert when it is absent and an update when it exists, so both are
  // blocked. The triggers fail only the feed token's write, so the access token could still be
  // stored by itself if the two writes did not share one transaction.
  for (const char* event : {"INSERT", "UPDATE"}) {
    db->execute(std::string("CREATE TRIGGER refuse_feed_") + event + " BEFORE " + event +
                " ON app_kv WHEN NEW.key = 'token:feed_token' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  {
    test::LogCapture cap;
    const auto b = make();
    // The open succeeds even though saving will fail: the renewed tokens are used from memory.
    ASSERT_TRUE(open(b));
    // Cleanup waits for the writer thread, so the checks below see the final state of the record
    // and not a write in progress.
    b->cleanup();
    EXPECT_EQ(tokens().get()["access_token"], "jwt-1");
    EXPECT_EQ(tokens().get()["refresh_token"], "refresh-1");
    EXPECT_TRUE(cap.contains("AngelOneBroker: the session could not be saved to the token record"));
  }
  // The trigger names are the prefix and the event joined in the loop above.
  db->execute("DROP TRIGGER refuse_feed_INSERT");
  db->execute("DROP TRIGGER refuse_feed_UPDATE");
  // The failed save left the old tokens in the record while the fake has moved on to a new
  // session. The record is brought level with the fake, so that the second renewal starts from
  // tokens it knows.
  ASSERT_TRUE(tokens().save_token(fake.session().jwt_token, fake.session().refresh_token,
                                  std::string("2025-03-17T09:00:00+05:30"), std::string("2025-03-17T17:00:00+05:30")));
  const auto b = make();
  ASSERT_TRUE(open(b));
  b->cleanup();
  // With the triggers gone, the same steps store both parts: the renewed access token and the feed
  // token that came with it.
  EXPECT_EQ(tokens().get()["access_token"], fake.session().jwt_token);
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), fake.session().feed_token);
}

TEST_F(AngelOneFeedTest, StoredSessionGetsItsFeedTokenSubscribesAndStreams) {
  const auto b = make();
  const WsHandle h = open(b);
  ASSERT_TRUE(h);
  // The session came from the token record: the feed token came with a renewal, which is saved.
  EXPECT_EQ(last_body(wire::GENERATE_TOKENS_PATH), Json({{"refreshToken", "refresh-1"}}));
  const auto session = fake.session();
  // The save runs on the adapter's writer thread, so it may land a little after open returns. The
  // checks that follow rely on this wait.
  ASSERT_TRUE(test::eventually([&] { return tokens().get()["access_token"] == session.jwt_token; }));
  // The expiry from the stored record is kept. A renewal does not move it to 05:00 the next day,
  // as a login does.
  EXPECT_EQ(tokens().get()["expires_at"], "2025-03-17T17:00:00+05:30");
  EXPECT_EQ(kv().get(BrokerLoginHelper::FEED_TOKEN_KEY), session.feed_token);

  // ws_connect blocks for as long as the stream lives, so it needs a thread of its own.
  std::thread connector([&] { b->ws_connect(h); });
  ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
  const auto hs = feed.ws.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].header("x-feed-token"), session.feed_token);
  EXPECT_EQ(hs[0].header("x-client-code"), "A123456");
  EXPECT_EQ(hs[0].header("x-api-key"), "angel-api-key");
  // The feed expects the bare token in this header, while REST calls send it after "Bearer ".
  EXPECT_EQ(hs[0].header("Authorization"), session.jwt_token);

  // The last symbol has no token and is left out; the other two still go out in one message.
  b->ws_subscribe(h, {"NIFTY2532022500CE", "NIFTY", "NIFTY2532099900CE"});
  ASSERT_TRUE(feed.ws.wait_for_received(1));
  const Json sub = feed.requests().back();
  EXPECT_EQ(sub["correlationID"], "kvstream01");
  EXPECT_EQ(sub["params"]["mode"], 3);
  // The feed names exchanges by number: 2 goes with the NFO option and 1 with the NSE index.
  EXPECT_EQ(feed.subscribed(), (std::set<std::pair<int, std::string>>{{2, "46569"}, {1, "99926000"}}));

  // Feed prices are whole numbers in hundredths, so 2345050 has to become 23450.5. Volume and open
  // interest are plain counts and must not be divided.
  AngelPacket p;
  p.mode = 3;
  p.exchange_type = 2;
  p.token = "46569";
  p.ltp = 2345050;
  p.volume = 1200;
  p.open = 2300000;
  p.close = 2290000;
  p.open_interest = 4125000;
  p.best_bid = 2345000;
  p.best_ask = 2345100;
  feed.push(p);
  // A tick for a token that was never subscribed. It still has to be delivered, under a name made
  // from its exchange and token, as there is no symbol to look up.
  AngelPacket stranger;
  stranger.mode = 1;
  stranger.token = "35001";
  stranger.ltp = 500;
  feed.push(stranger);
  // A text message on the feed is a heartbeat answer and must not be counted as a tick.
  feed.ws.push_text("pong");
  ASSERT_TRUE(rec.wait([&] { return rec.ticks.size() == 2; }));
  const auto t = b->normalize_tick(rec.ticks[0]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->symbol, "NIFTY2532022500CE");
  EXPECT_EQ(t->ltp, 23450.5);
  EXPECT_EQ(t->open, 23000.0);
  EXPECT_EQ(t->close, 22900.0);
  EXPECT_EQ(t->volume, 1200.0);
  // This is 10:00 Indian time on 17 March 2025 in milliseconds since the epoch, given as text.
  EXPECT_EQ(t->timestamp, "1742185800000");
  EXPECT_EQ(t->bid, 23450.0);
  EXPECT_EQ(t->ask, 23451.0);
  EXPECT_EQ(t->oi, 4125000.0);
  const auto u = b->normalize_tick(rec.ticks[1]);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->symbol, "NFO:35001");
  EXPECT_EQ(u->ltp, 5.0);
  EXPECT_FALSE(u->bid);  // an LTP packet carries no depth
  // A message without the expected fields gives nothing instead of a tick full of zeros.
  EXPECT_FALSE(b->normalize_tick(Json{{"token", "1"}}));

  b->ws_unsubscribe(h, {"NIFTY"});
  ASSERT_TRUE(feed.ws.wait_for_received(2));
  EXPECT_EQ(feed.requests().back()["action"], 0);
  // The unsubscribe has to name the same mode as the subscription; action 0 is what marks it as a
  // removal.
  EXPECT_EQ(feed.requests().back()["params"]["mode"], 3);

  // Ending the stream makes ws_connect return, so this has to come before the join.
  b->ws_disconnect(h);
  connector.join();  // ws_connect returned
  // A stream closed by the caller does not trigger the close callback; only an end from the
  // server's side does, as a later test shows.
  EXPECT_TRUE(rec.closes.empty());
  // The same raw tick was translated a moment ago. After the disconnect the adapter gives nothing
  // for it, so raw ticks have to be normalised while the session is open.
  EXPECT_FALSE(b->normalize_tick(rec.ticks[0]));
  // A second disconnect of the same handle has to be harmless.
  b->ws_disconnect(h);
}

// The adapter can deliver raw messages, to be normalised afterwards, or finished ticks directly.
// Both ways are fed the same packets and have to give equal results, so that a change to one
// decoder is not forgotten in the other.
TEST_F(AngelOneFeedTest, TypedFeedTicksEqualTheNormalisedRawMessages) {
  const auto b = make();
  AngelPacket snap;
  snap.token = "46569";
  snap.ltp = 2345050;
  snap.volume = 1200;
  snap.open = 2300000;
  snap.high = 2350000;
  snap.low = 2280000;
  snap.close = 2290000;
  snap.open_interest = 4125000;
  snap.best_bid = 2345000;  // no ask: an empty side
  // The same values in a smaller mode: fields that mode 2 does not carry have to be missing in
  // both results alike.
  AngelPacket quote = snap;
  quote.mode = 2;
  AngelPacket stranger;  // a token nobody subscribed
  stranger.mode = 1;
  stranger.token = "35001";
  stranger.ltp = 500;
  std::vector<NormalizedTick> by_map, typed;
  for (const bool typed_session : {false, true}) {
    // A recorder for each session keeps the raw and the typed ticks apart.
    test::FeedRecorder r;
    const WsHandle h = typed_session ? r.open_typed(*b) : r.open(*b);
    ASSERT_TRUE(h);
    std::thread connector([&] { b->ws_connect(h); });
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
    b->ws_subscribe(h, {"NIFTY2532022500CE"});
    // The fake counts messages over both sessions, so the second session waits for a total of two.
    ASSERT_TRUE(feed.ws.wait_for_received(typed_session ? 2 : 1));
    for (const AngelPacket& p : {snap, quote, stranger}) feed.push(p);
    // Each session fills only one of the lists, so their sum works for both.
    ASSERT_TRUE(r.wait([&] { return r.ticks.size() + r.typed.size() == 3; }));
    if (typed_session) {
      // The connector thread is still running and may write to the recorder, so the list is copied
      // under its lock.
      std::lock_guard lock(r.mutex);
      EXPECT_TRUE(r.ticks.empty());
      typed = r.typed;
    } else {
      // Has to happen before ws_disconnect, after which normalize_tick gives nothing.
      by_map = r.normalised(*b);
    }
    b->ws_disconnect(h);
    connector.join();
  }
  // Two empty lists would also compare equal, so the size is checked first.
  ASSERT_EQ(by_map.size(), 3u);
  EXPECT_EQ(typed, by_map);
  EXPECT_EQ(typed[0].symbol, "NIFTY2532022500CE");
  EXPECT_EQ(typed[0].time, Instant(std::chrono::milliseconds(1742185800000LL)));
  EXPECT_EQ(typed[2].symbol, "NFO:35001");
}

TEST_F(AngelOneFeedTest, SubscriptionsBeforeTheSocketOpensAreSentOnOpen) {
  const auto b = make();
  ASSERT_TRUE(b->login("1234"));
  const WsHandle h = open(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(fake.requests_to(std::string(wire::GENERATE_TOKENS_PATH)).empty());  // the login gave the feed token
  // There is no socket yet, so the adapter has to remember the subscription and send it once the
  // connection opens.
  b->ws_subscribe(h, {"SENSEX2531875000CE"});
  std::thread connector([&] { b->ws_connect(h); });
  ASSERT_TRUE(feed.ws.wait_for_received(1));
  // Exchange number 4 stands for BFO on the feed.
  EXPECT_EQ(feed.subscribed(), (std::set<std::pair<int, std::string>>{{4, "1126123"}}));
  // The server ends the stream here, so ws_connect returns by itself and the join needs no
  // disconnect first.
  feed.ws.close_client(1000, "bye");
  connector.join();  // the server ended the stream
  ASSERT_EQ(rec.closes.size(), 1u);
  // The callback gets the close code and the reason joined as one text.
  EXPECT_EQ(rec.closes[0], "1000: bye");
  b->ws_disconnect(h);
}

TEST_F(AngelOneFeedTest, AFeedTokenStoredWithTheSessionIsUsedAsItIs) {
  // Stored before the adapter opens the feed, so there is no need for a renewal, and the access
  // token stays jwt-1 as the handshake shows.
  ASSERT_TRUE(kv().set(BrokerLoginHelper::FEED_TOKEN_KEY, "feed-1"));
  const auto b = make();
  const WsHandle h = open(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(fake.requests_to(std::string(wire::GENERATE_TOKENS_PATH)).empty());
  std::thread connector([&] { b->ws_connect(h); });
  ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
  EXPECT_EQ(feed.ws.handshakes().at(0).header("x-feed-token"), "feed-1");
  EXPECT_EQ(feed.ws.handshakes().at(0).header("Authorization"), "jwt-1");
  b->ws_disconnect(h);
  connector.join();
}

TEST_F(AngelOneFeedTest, NoFeedTokenWithoutARefreshToken) {
  // The session itself is still valid, but it has no refresh token to renew with and no feed token
  // was stored.
  ASSERT_TRUE(tokens().save_token("jwt-1", "", std::string("2025-03-17T09:00:00+05:30"),
                                  std::string("2025-03-17T17:00:00+05:30")));
  const auto b = make();
  test::LogCapture cap;
  // The failure shows as an empty handle and a log line, not as an exception, so callers have to
  // test the handle before connecting.
  EXPECT_FALSE(open(b));
  EXPECT_TRUE(cap.contains("AngelOneBroker.create_websocket: missing auth_token/feed_token/api_key/client_code. "
                           "Call broker.login() before starting WebSocket."));
}

TEST_F(AngelOneBrokerTest, CleanupLogsTheSessionOut) {
  const auto b = make();
  b->cleanup();
  // Exactly one logout is sent, and it names the client code from the settings.
  ASSERT_EQ(fake.requests_to(std::string(wire::LOGOUT_PATH)).size(), 1u);
  EXPECT_EQ(last_body(wire::LOGOUT_PATH), Json({{"clientcode", "A123456"}}));
}

}  // namespace
}  // namespace kestrelvane
