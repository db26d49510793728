// One backtest end to end through a real adapter: FyersBroker against its
// loopback fake serves the 1-minute history the engine replays.
#include <memory>

#include <gtest/gtest.h>

#include "backtest/backtest_engine.h"
#include "broker/FyersBroker.h"
#include "broker/broker_hosts.h"
#include "data/candle_store_manager.h"
#include "strategy/rule_fixtures.h"
#include "support/adapter_test_fixture.h"
#include "support/fakes/fyers/fake_fyers_server.h"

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

}  // namespace
}  // namespace kestrelvane
