/*
 * Checks how VixCache fills its daily closes and answers a date with an earlier date's close as a
 * fraction, 14.2 becoming 0.142. Sources are tried in order: the broker's history, the exchange
 * website, then a download service; if none delivers, the answer is the constant 0.15 with a false
 * flag. The fixture sends website calls to a loopback server and fixes the clock, since the
 * broker's day count is worked out from today. Replies must be scripted before the load, because
 * that is when the requests go out and a loaded cache does not load again. Log lines and request
 * counts show which source answered.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backtest/backtest_option_pricer.h"
#include "broker/broker_hosts.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using test::FakeHttpServer;
using test::LogCapture;
using test::ScriptedReply;
using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

// Hour and minute default to midnight, so a range end written without them is the start of that
// day.
DateTime d(int y, unsigned m, unsigned day, int hh = 0, int mm = 0) { return DateTime::naive(y, m, day, hh, mm); }

// A fake broker answering to another broker key.
class KeyedBroker : public test::FakeBroker {
 public:
  explicit KeyedBroker(std::string key) : key_(std::move(key)) {}
  std::string broker_type() const override { return key_; }

 private:
  std::string key_;
};

// Daily rows at 09:15 IST with these closes, or minute rows with several per day.
CandleFrame vix_rows(const std::vector<std::pair<DateTime, double>>& rows) {
  CandleFrame f;
  // One value fills open, high, low and close.
  for (const auto& [when, close] : rows)
    f.push_back(Candle{when.instant(), close, close, close, close, 0.0, std::nullopt});
  return f;
}

std::string nse_body(const std::vector<std::pair<std::string, std::string>>& rows) {
  Json data = Json::array();
  for (const auto& [date, close] : rows) {
    Json row = Json::object();
    if (!date.empty()) row["EOD_TIMESTAMP"] = date;
    // The close is given as JSON text, so a test can choose its type: `14.5` becomes a number and
    // `"15.75"` with its quotes a string. An empty date or close leaves the key out of the row,
    // which is how a missing field is scripted.
    if (!close.empty()) row["EOD_CLOSE_INDEX_VAL"] = Json::parse(close);
    data.push_back(row);
  }
  return Json{{"data", data}}.dump();
}

// Host overrides are global, so the destructor clears them before the next test. The server is a
// member and already runs when the constructor body asks for its address.
class VixTest : public ::testing::Test {
 protected:
  VixTest() : clock_(test::ist_instant(2025, 1, 20, 10, 0)) {
    set_broker_host(VIX_HOSTS, VIX_WEBSITE_HOST, website_.base_url());
    // The cache calls the home page before the history route, so a default answer here lets most
    // tests script the history route alone.
    website_.on("GET", "/", ScriptedReply::json("<html></html>"));
  }
  ~VixTest() override { clear_broker_hosts(test::reset_key()); }

  // Brings the three timeouts down to 300 ms so that a test with hanging replies ends quickly.
  void shorten(VixCache& cache) {
    cache.website_home_timeout = std::chrono::milliseconds(300);
    cache.website_api_timeout = std::chrono::milliseconds(300);
    cache.download_timeout = std::chrono::milliseconds(300);
  }

  test::TempDataDir data_;
  test::HolidayFile holidays_;
  test::ScopedFakeClock clock_;
  FakeHttpServer website_;
};

// Both kinds of miss lead to the next interval: the first two answer nothing, the 15-minute one
// throws, and the daily one delivers. The day count is 14 from 6 to 20 January plus 5, so 19.
TEST_F(VixTest, BrokerSymbolPerKeyAndIntervalOrder) {
  struct Case {
    const char* key;
    const char* symbol;
    std::vector<std::string> intervals;
  };
  const Case cases[] = {{"fyers", "NSE:INDIAVIX-INDEX", {"1", "5", "15", "1D"}},
                        {"shoonya", "NSE|INDIAVIX", {"1", "5", "15", "1D"}},
                        {"flattrade", "NSE|INDIAVIX", {"1", "5", "15", "1D"}},
                        {"zerodha", "INDIA VIX", {"minute", "5minute", "15minute", "1D"}}};
  for (const Case& c : cases) {
    auto broker = std::make_shared<::testing::NiceMock<KeyedBroker>>(c.key);
    std::vector<std::string> asked;
    std::vector<int> days;
    // The symbol is part of the expectation, so a call with another broker's spelling fails the
    // test.
    EXPECT_CALL(*broker, get_history_for_timeframe(c.symbol, _, _))
        .WillRepeatedly(Invoke([&](const std::string&, const std::string& interval, int n) {
          asked.push_back(interval);
          days.push_back(n);
          if (interval == "1D") return std::optional<CandleFrame>(vix_rows({{d(2025, 1, 10, 9, 15), 14.2}}));
          if (interval == "15" || interval == "15minute") throw std::runtime_error("refused");
          return std::optional<CandleFrame>();
        }));
    VixCache cache;
    cache.set_broker(broker);
    EXPECT_EQ(cache.broker_type(), c.key);
    LogCapture logs;
    cache.ensure_loaded(d(2025, 1, 6), d(2025, 1, 17, 23, 59));
    EXPECT_EQ(asked, c.intervals) << c.key;
    // From the range start to today (20 January) plus 5.
    EXPECT_EQ(days.front(), 19) << c.key;
    EXPECT_TRUE(logs.contains(std::string("[VIX] 1 rows from broker (sym=") + c.symbol + ")"));
    // 13 January reaches back three days to the 10th, the only row there is.
    EXPECT_EQ(cache.get_vix(d(2025, 1, 13, 10, 0)), std::make_pair(0.142, true));
    EXPECT_EQ(website_.request_count(), 0u);
  }
}

TEST_F(VixTest, BrokerKeepsTheLastCloseOfEachDateInTheRange) {
  auto broker = std::make_shared<::testing::NiceMock<KeyedBroker>>("fyers");
  // Only interval "1" is scripted, the first one asked.
  ON_CALL(*broker, get_history_for_timeframe(_, "1", _))
      .WillByDefault(Return(vix_rows({{d(2025, 1, 3, 15, 29), 99.0},  // before the range
                                      {d(2025, 1, 6, 9, 15), 13.0},
                                      {d(2025, 1, 6, 15, 29), 13.5},
                                      {d(2025, 1, 7, 9, 15), 14.0},
                                      {d(2025, 1, 7, 15, 29), -1.0},  // last close not positive: date dropped
                                      {d(2025, 1, 8, 15, 29), 15.25},
                                      {d(2025, 1, 9, 15, 29), 77.0}})));  // after the range
  VixCache cache;
  cache.set_broker(broker);
  cache.ensure_loaded(d(2025, 1, 6), d(2025, 1, 8, 23, 59));
  // The 6th and the 8th remain. The 7th is judged by its last row alone: -1.0 drops the date, and
  // its earlier 14.0 is not used instead.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get_vix(d(2025, 1, 7, 10, 0)), std::make_pair(0.135, true));
  // 7 January has no close: 8 January reaches back to the 6th.
  EXPECT_EQ(cache.get_vix(d(2025, 1, 8, 10, 0)), std::make_pair(0.135, true));
  // The answer is the 8th's 15.25, since the 9th's row lies past the range end.
  EXPECT_EQ(cache.get_vix(d(2025, 1, 9, 10, 0)), std::make_pair(0.1525, true));
}

TEST_F(VixTest, WebsiteWithCookieSessionAndDates) {
  // Replaces the fixture's plain home page with one that sets a cookie. The lambda is called on
  // the spot to build the reply.
  website_.on("GET", "/", [] {
    ScriptedReply r = ScriptedReply::json("<html></html>");
    r.headers = {{"Set-Cookie", "nsit=abc123; Path=/"}};
    return r;
  }());
  website_.on("GET", "/api/historical/vixhistory",
              ScriptedReply::json(nse_body({{"01-Jan-2025", "14.5"},
                                            {"02-Jan-2025", "\"15.75\""},
                                            {"03-Jan-2025", "\"abc\""},    // not a number
                                            {"", "16.0"},                  // no date
                                            {"31-Feb-2025", "16.0"},       // no such date
                                            {"06-Jan-2025", ""}})));       // no value
  LogCapture logs;
  VixCache cache;
  cache.ensure_loaded(d(2025, 1, 1), d(2025, 1, 10, 23, 59));
  const auto requests = website_.requests();
  // The home page has to come first, because its cookie is sent with the history request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(requests[1].path, "/api/historical/vixhistory");
  EXPECT_EQ(requests[1].param("from"), "01-Jan-2025");
  EXPECT_EQ(requests[1].param("to"), "10-Jan-2025");
  // Only the name and value go back, without the Path attribute.
  EXPECT_EQ(requests[1].header("Cookie"), "nsit=abc123");
  EXPECT_EQ(requests[1].header("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(requests[1].header("Accept"), "application/json");
  EXPECT_EQ(requests[1].header("Referer"), website_.base_url() + "/");
  EXPECT_TRUE(logs.contains("[VIX] 2 rows from NSE API"));
  // Four of the six rows are dropped one by one, and the good ones around them still count.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get_vix(d(2025, 1, 3, 10, 0)), std::make_pair(0.1575, true));
}

// Only dates before the one asked count, so a bar at 09:15 does not see a close made later that
// day: 6 January gets the 3rd's 14.0 although 18.0 is stored for the 6th. The reach ends at five
// days; a sixth gives the constant.
TEST_F(VixTest, MondayTakesFridaysCloseAndNeverItsOwnDate) {
  website_.on("GET", "/api/historical/vixhistory",
              ScriptedReply::json(nse_body({{"03-Jan-2025", "14.0"}, {"06-Jan-2025", "18.0"}})));
  VixCache cache;
  LogCapture logs;
  cache.ensure_loaded(d(2025, 1, 1), d(2025, 1, 31));
  EXPECT_EQ(cache.get_vix(d(2025, 1, 6, 9, 15)), std::make_pair(0.14, true));
  EXPECT_TRUE(logs.contains("[VIX] stale: using 2025-01-03 for 2025-01-06 (3 days gap)"));
  EXPECT_EQ(cache.get_vix(d(2025, 1, 7, 9, 15)), std::make_pair(0.18, true));
  EXPECT_EQ(cache.get_vix(d(2025, 1, 11, 9, 15)), std::make_pair(0.18, true));  // 5 days back
  EXPECT_EQ(cache.get_vix(d(2025, 1, 12, 9, 15)), std::make_pair(0.15, false));  // 6 days back
  EXPECT_EQ(cache.get_vix(d(2025, 1, 3, 9, 15)), std::make_pair(0.15, false));   // nothing before
}

// Each source fails in its own way: the broker has no history, the website's `data` is a number
// instead of a list, and the service's table lacks the close. The load must absorb all three
// without throwing.
TEST_F(VixTest, EverySourceFailingGivesTheConstant) {
  test::FakeHttpServer service;
  set_broker_host(VIX_HOSTS, VIX_DOWNLOAD_HOST, service.base_url() + "/history");
  service.on("GET", "/history", ScriptedReply::json("Date,Open\n2025-01-02,1\n"));  // no Close column
  website_.on("GET", "/api/historical/vixhistory", ScriptedReply::json("{\"data\": 5}"));
  auto broker = std::make_shared<::testing::NiceMock<KeyedBroker>>("dhan");  // answers no history
  LogCapture logs;
  VixCache cache;
  cache.set_broker(broker);
  cache.ensure_loaded(d(2025, 1, 1), d(2025, 1, 31));
  EXPECT_TRUE(logs.contains("[VIX] NSE API failed: "));
  EXPECT_TRUE(logs.contains("[VIX] download service failed: "));
  EXPECT_TRUE(logs.contains("[VIX] all sources failed — using constant 15.0%"));
  EXPECT_EQ(cache.get_vix(d(2025, 1, 10, 10, 0)), std::make_pair(0.15, false));
  // One call for each of the four intervals before the broker is given up.
  EXPECT_EQ(broker->call_count("get_history_for_timeframe"), 4u);
}

TEST_F(VixTest, HangingWebsiteEndsByItsTimeoutAndTheServiceAnswers) {
  // Both routes hang, so the load moves on by timeout whichever one it waits for.
  website_.on("GET", "/", ScriptedReply::hang());
  website_.on("GET", "/api/historical/vixhistory", ScriptedReply::hang());
  test::FakeHttpServer service;
  set_broker_host(VIX_HOSTS, VIX_DOWNLOAD_HOST, service.base_url() + "/history");
  service.on("GET", "/history",
             ScriptedReply::json("Date,Open,High,Low,Close,Volume\n"
                                 "2025-01-02,14,15,13,14.5,0\n"
                                 "2025-01-03 00:00:00+05:30,14,15,13,bad,0\n"
                                 "2025-01-06,14,15,13,16.25,0\n"));
  LogCapture logs;
  VixCache cache;
  shorten(cache);
  cache.ensure_loaded(d(2025, 1, 1), d(2025, 1, 6, 23, 59));
  // Lets go of the replies still held by the server once the load is over.
  website_.release_slow();
  EXPECT_TRUE(logs.contains("[VIX] NSE API failed: "));
  EXPECT_TRUE(logs.contains("[VIX] 2 rows from download service"));
  const auto asked = service.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("symbol"), "^INDIAVIX");
  EXPECT_EQ(asked[0].param("start"), "2025-01-01");
  // The end sent is the day after the range's last day: 7 January for a range ending on the 6th.
  EXPECT_EQ(asked[0].param("end"), "2025-01-07");
  // The unreadable close of the 3rd costs only its own row; the 6th's 16.25 is there for the 7th.
  EXPECT_EQ(cache.get_vix(d(2025, 1, 7, 10, 0)), std::make_pair(0.1625, true));
}

// Even an expired token, which other broker calls pass on, does not leave the load: the website is
// asked next.
TEST_F(VixTest, BrokerFailureMovesToTheWebsite) {
  auto broker = std::make_shared<::testing::NiceMock<KeyedBroker>>("fyers");
  ON_CALL(*broker, get_history_for_timeframe(_, _, _)).WillByDefault(Invoke([](auto&&...) -> std::optional<CandleFrame> {
    throw TokenExpiredError("expired");
  }));
  website_.on("GET", "/api/historical/vixhistory", ScriptedReply::json(nse_body({{"02-Jan-2025", "13"}})));
  VixCache cache;
  cache.set_broker(broker);
  cache.ensure_loaded(d(2025, 1, 1), d(2025, 1, 31));
  EXPECT_EQ(cache.get_vix(d(2025, 1, 3, 10, 0)), std::make_pair(0.13, true));
}

// Whichever thread comes second must wait for the first load or find it done. A second load would
// show as four requests instead of two.
TEST_F(VixTest, TwoThreadsLoadOnce) {
  website_.on("GET", "/api/historical/vixhistory", ScriptedReply::json(nse_body({{"02-Jan-2025", "13"}})));
  VixCache cache;
  std::atomic<int> ready{0};
  // Each thread reports in and spins until both have, so the two calls start as close together as
  // possible.
  auto load = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    cache.ensure_loaded(d(2025, 1, 1), d(2025, 1, 31));
  };
  std::thread a(load);
  std::thread b(load);
  a.join();
  b.join();
  EXPECT_EQ(website_.request_count(), 2u);  // home page and API, once
  EXPECT_EQ(cache.get_vix(d(2025, 1, 3, 10, 0)), std::make_pair(0.13, true));
  // A later range does not load again.
  cache.ensure_loaded(d(2024, 1, 1), d(2024, 12, 31));
  EXPECT_EQ(website_.request_count(), 2u);
}

TEST_F(VixTest, PricerUsesTheLoadedVix) {
  website_.on("GET", "/api/historical/vixhistory", ScriptedReply::json(nse_body({{"03-Jan-2025", "14.2"}})));
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, true);
  // The pricer gets its closes through its own load; 6 January then takes the 3rd's 14.2, giving a
  // sigma of 0.142 marked as real.
  p.load_vix(d(2025, 1, 1), d(2025, 1, 31));
  const OptionBar bar = p.resolve_bar(d(2025, 1, 6, 10, 0), 22500, 22520, 22490, 22510, "CE");
  EXPECT_DOUBLE_EQ(bar.sigma, 0.142);
  EXPECT_TRUE(bar.vix_real);
}

}  // namespace
}  // namespace kestrelvane
