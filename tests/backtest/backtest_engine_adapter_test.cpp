// Backtests through real adapters against their loopback fakes: FyersBroker
// serves the 1-minute history the engine replays; ZerodhaBroker's requests show
// as the run's progress and Stop cuts the one in flight.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "backtest/backtest_engine.h"
#include "broker/FyersBroker.h"
#include "broker/ZerodhaBroker.h"
#include "broker/broker_hosts.h"
#include "data/candle_store_manager.h"
#include "strategy/rule_fixtures.h"
#include "support/adapter_test_fixture.h"
#include "support/fakes/fyers/fake_fyers_server.h"
#include "support/fakes/zerodha/fake_kite_server.h"
#include "support/log_capture.h"
#include "support/release_gate.h"

namespace kestrelvane {
namespace {

class BacktestThroughFyers : public test::AdapterTest<FyersBroker> {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    set_broker_host("fyers", "rest", fake.base_url());
    setting->set_client_id("XC4XXXXM-100");
    setting->set_secret_key("secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    save_token("fyers-token", "2025-12-31T15:30:00+05:30");
    candle_store_manager().reset();
  }
  void TearDown() override {
    candle_store_manager().reset();
    AdapterTest::TearDown();
  }

  test::FakeFyersServer fake;
};

TEST_F(BacktestThroughFyers, RunsTheRangeFromTheAdaptersHistory) {
  // Thursday 13 and Friday 14 March 2025, 09:15 to 15:30 IST, a slow rise.
  Json rows = Json::array();
  for (long long day : {1741837500LL, 1741923900LL})  // 09:15 IST of each day, epoch seconds
    for (int m = 0; m <= 375; ++m) {
      const double c = 22400.0 + m * 0.5;
      rows.push_back({day + 60LL * m, c - 0.5, c + 1.0, c - 1.0, c, 100});
    }
  fake.set_candles(rows);
  const auto adapter = make();

  BacktestConfig cfg;
  cfg.start_date = DateTime::naive(2025, 3, 13);
  cfg.end_date = DateTime::naive(2025, 3, 14, 23, 59, 59);
  cfg.use_vix = false;
  cfg.max_hold_bars = 4;
  cfg.signal_engine_cfg = Json{{"BUY_CALL", test::group("AND", {test::pass()})}, {"min_confidence", 0.6}};
  BacktestEngine engine(adapter, cfg);
  const BacktestResult r = engine.run();
  ASSERT_FALSE(r.error_msg) << *r.error_msg;
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.data_start->isoformat(), "2025-03-13T09:15:00");
  EXPECT_EQ(r.data_end->isoformat(), "2025-03-14T15:25:00");
  ASSERT_GT(r.total_trades, 2);
  EXPECT_EQ(r.trades.front().entry_time.isoformat(), "2025-03-13T10:25:00");
  EXPECT_EQ(r.trades.front().exit_reason, "MAX_HOLD");
  const auto asked = fake.requests_to("GET", "/data/history");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().param("resolution"), "1");
  EXPECT_EQ(asked.front().param("symbol"), "NSE:NIFTY50-INDEX");
}

class BacktestThroughZerodha : public test::AdapterTest<ZerodhaBroker> {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    set_broker_host("zerodha", "rest", fake.base_url());
    setting->set_client_id(test::FakeKiteServer::DEFAULT_API_KEY);
    setting->set_secret_key("kite-secret");
    setting->set_redirect_uri("https://127.0.0.1/cb");
    ASSERT_TRUE(setting->save());
    save_token(test::FakeKiteServer::DEFAULT_TOKEN, "2025-03-18T06:00:00+05:30");
    candle_store_manager().reset();
  }
  void TearDown() override {
    if (broker) broker->cleanup();
    candle_store_manager().reset();
    AdapterTest::TearDown();
  }

  test::FakeKiteServer fake;
};

// The history request hangs at the broker: the run shows each request it made
// (the instrument list, then the history), and Stop ends it at once, cutting
// the request in flight instead of waiting for a reply or retrying it.
TEST_F(BacktestThroughZerodha, EachRequestShowsAsProgressAndStopCutsTheOneInFlight) {
  auto gate = std::make_shared<test::ReleaseGate>();
  fake.add_route("GET", "/instruments/historical/256265/minute", [gate](const test::KiteRequest&) {
    gate->arrive_and_wait();
    return test::LoopbackReply::json(503, Json{{"status", "error"}, {"message", "late"}});
  });
  BacktestConfig cfg;
  cfg.start_date = DateTime::naive(2025, 3, 13);
  cfg.end_date = DateTime::naive(2025, 3, 14, 23, 59, 59);
  cfg.use_vix = false;
  cfg.signal_engine_cfg = Json{{"BUY_CALL", test::group("AND", {test::pass()})}, {"min_confidence", 0.6}};
  BacktestEngine engine(make(), cfg);
  const std::size_t before = fake.requests().size();
  std::mutex reports_mutex;
  std::vector<std::pair<double, std::string>> reports;
  engine.progress_callback = [&](double percent, const std::string& text) {
    std::lock_guard lock(reports_mutex);
    reports.emplace_back(percent, text);
  };
  test::LogCapture logs;
  auto run = std::async(std::launch::async, [&] { return engine.run(); });
  if (!gate->wait_arrived()) {
    gate->open();
    FAIL() << "no history request";
  }
  engine.stop();
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate->open();
  ASSERT_TRUE(ended);
  const BacktestResult r = run.get();
  EXPECT_EQ(r.error_msg, "Backtest cancelled by user.");
  EXPECT_EQ(fake.requests_to("GET", "/instruments/historical/256265/minute").size(), 1u);
  EXPECT_TRUE(logs.contains("stopped in flight"));  // cut, not timed out
  EXPECT_FALSE(logs.contains("Max retries reached."));
  // One report per request the run made, numbered, the bar moving on within the fetch's 0-5 %.
  const std::size_t made = fake.requests().size() - before;
  std::lock_guard lock(reports_mutex);
  ASSERT_EQ(reports.size(), made + 1);
  EXPECT_EQ(reports[0], std::make_pair(0.0, std::string("Fetching spot history…")));
  for (std::size_t n = 1; n <= made; ++n) {
    EXPECT_EQ(reports[n].second, fmt::format("Fetching spot history… (request {})", n));
    EXPECT_GT(reports[n].first, reports[n - 1].first);
    EXPECT_LT(reports[n].first, 5.0);
  }
}

// A broker that answers with errors: each failed request names its cause in
// the progress text while the adapter retries.
TEST_F(BacktestThroughZerodha, AFailedRequestNamesItsCauseInTheProgress) {
  for (int i = 0; i < 3; ++i)
    fake.enqueue_error("GET", "/instruments/historical/256265/minute", 503, "GeneralException", "busy");
  BacktestConfig cfg;
  cfg.start_date = DateTime::naive(2025, 3, 13);
  cfg.end_date = DateTime::naive(2025, 3, 14, 23, 59, 59);
  cfg.use_vix = false;
  BacktestEngine engine(make(), cfg);
  std::vector<std::string> texts;
  engine.progress_callback = [&](double, const std::string& text) { texts.push_back(text); };
  test::LogCapture logs;
  const BacktestResult r = engine.run();
  EXPECT_EQ(r.error_msg, "Could not fetch spot history from broker.");
  const auto failed = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("Fetching spot history… (request ") && t.ends_with(": HTTP 503)");
  });
  EXPECT_EQ(failed, 3);
  // Each retry is a warning; running out of them is an error, not critical.
  std::vector<std::pair<LogLevel, std::string>> lines;
  for (const auto& record : logs.records())
    if (record.message.find("[ZerodhaBroker.get_history_for_timeframe]") != std::string::npos)
      lines.emplace_back(record.level, record.message);
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].first, LogLevel::Warning);
    EXPECT_NE(lines[i].second.find("General error, retry " + std::to_string(i + 1)), std::string::npos);
  }
  EXPECT_EQ(lines[3], std::make_pair(LogLevel::Error,
                                     std::string("[ZerodhaBroker.get_history_for_timeframe] Max retries reached.")));
}

}  // namespace
}  // namespace kestrelvane
