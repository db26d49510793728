/*
 * Checks the registry that maps symbols to candle stores, on a fake clock that starts at 10:00
 * Indian time. Ticks, broker history or ready-made bars go in through the registry, and results
 * are read back through it or through a store handle the test kept. Stores are shared pointers, so
 * the tests also pin down when a symbol keeps its store and when it gets a new one. The
 * process-wide instance is tested separately and reset afterwards, and the last test runs ticks,
 * reads and cleanups on three threads.
 */
#include "data/candle_store_manager.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/candle_frames.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::ist_instant;
using ::testing::_;
using ::testing::Return;
using ::testing::Throw;
using namespace std::chrono_literals;

// A fixed Tuesday, so times between open and close fall inside a trading session.
Instant at(int hh, int mm, int ss = 0) { return ist_instant(2026, 3, 10, hh, mm, ss); }

class CandleStoreManagerTest : public ::testing::Test {
 protected:
  // Declared before the registry so that the fake time is in place when the registry is built and
  // is removed only after it is gone.
  test::ScopedFakeClock clk{at(10, 0)};
  CandleStoreManager reg;
  std::shared_ptr<test::NiceFakeBroker> broker = std::make_shared<test::NiceFakeBroker>();
};

TEST_F(CandleStoreManagerTest, EveryShortcutCreatesAMissingStore) {
  EXPECT_TRUE(reg.is_empty("X"));
  EXPECT_TRUE(reg.has_store("X"));
  EXPECT_EQ(reg.bar_count("Y"), 0);
  EXPECT_FALSE(reg.get_current_price("Z"));
  EXPECT_FALSE(reg.push_tick("W", 10.0, 0.0, at(20, 0)));  // outside the session, still an access
  // Symbols come back in the order they were first used, not sorted.
  EXPECT_EQ(reg.get_all_symbols(), (std::vector<std::string>{"X", "Y", "Z", "W"}));
  EXPECT_EQ(reg.get_store_count(), 4);
  EXPECT_EQ(reg.to_string(), "<CandleStoreManager stores=4 backtest_mode=False broker=No>");
}

TEST_F(CandleStoreManagerTest, TicksAndPricesThroughTheRegistry) {
  // The return value says whether the tick closed a bar. The first tick only opens the 10:00 bar;
  // the one a minute later closes it and returns true.
  EXPECT_FALSE(reg.push_tick("NIFTY", 22500.0));
  EXPECT_EQ(reg.get_current_price("NIFTY"), 22500.0);
  clk->advance(1min);
  EXPECT_TRUE(reg.push_tick("NIFTY", 22510.0));
  EXPECT_EQ(reg.last_bar_time("NIFTY"), at(10, 0));
  // The closed bar ends at 22500. The 22510 tick belongs to the 10:01 bar, which is still forming
  // and isn't counted.
  EXPECT_EQ(reg.get_1min("NIFTY")->close.back(), 22500.0);
  Json info = reg.get_store_info("NIFTY");
  EXPECT_EQ(info.dump(),
            R"({"symbol":"NIFTY","bar_count":1,"last_bar_time":"2026-03-10T10:00:00+05:30","is_empty":false,)"
            R"("max_bars":2000,"cached_timeframes":[1]})");
  // Resampling leaves the result cached, so the store's list grows from [1] to [1,5].
  EXPECT_EQ(reg.resample("NIFTY", 5)->time, std::vector<Instant>{at(10, 0)});
  EXPECT_EQ(reg.get_all_store_info()["NIFTY"]["cached_timeframes"].dump(), "[1,5]");
}

TEST_F(CandleStoreManagerTest, BrokerInjectionAndBacktestMode) {
  reg.initialize_for_backtest();
  auto early = reg.get_store("NIFTY");
  EXPECT_EQ(early->broker(), nullptr);

  test::LogCapture cap;
  reg.initialize(broker);
  // A store made before the broker was known gets it afterwards, so handles taken early needn't be
  // fetched again.
  EXPECT_EQ(early->broker(), broker);
  EXPECT_TRUE(cap.contains("CandleStoreManager initialized with broker: FakeBroker"));
  EXPECT_TRUE(cap.contains("CandleStoreManager: broker injected into 1 pre-existing store(s)"));

  auto second = std::make_shared<test::NiceFakeBroker>();
  reg.get_store("BANKNIFTY");
  reg.initialize(second);
  EXPECT_EQ(early->broker(), broker);  // stores keep the broker they have
  // This store was created while the first broker was set, so it keeps that one; only stores made
  // after the second initialize() get the second.
  EXPECT_EQ(reg.get_store("BANKNIFTY")->broker(), broker);
  EXPECT_EQ(reg.get_store("FINNIFTY")->broker(), second);

  reg.clear();  // keeps broker and mode
  EXPECT_EQ(reg.get_store_count(), 0);
  EXPECT_EQ(reg.get_store("NIFTY")->broker(), second);
}

TEST_F(CandleStoreManagerTest, CreateFromDataframeReplacesInPlace) {
  reg.get_store("A");
  auto old = reg.get_store("B");
  reg.get_store("C");
  reg.initialize(broker);
  test::LogCapture cap;
  auto fresh = reg.create_from_dataframe("B", test::minute_bars(at(9, 15), 30));
  EXPECT_TRUE(cap.contains("Creating store from DataFrame in non-backtest mode - this may indicate an issue"));
  EXPECT_TRUE(cap.contains("Created CandleStore for B from DataFrame with 30 bars"));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(reg.get_store("B"), fresh);
  // A store built from ready-made bars gets no broker, although the registry has one.
  EXPECT_EQ(fresh->broker(), nullptr);
  // B keeps its place between A and C, so replacing a store doesn't reorder the list.
  EXPECT_EQ(reg.get_all_symbols(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(reg.bar_count("B"), 30);
}

TEST_F(CandleStoreManagerTest, FetchAllWithoutSymbolsFetchesEveryStore) {
  reg.initialize(broker);
  broker->set_history(test::minute_bars(at(9, 15), 5));
  reg.get_store("A");
  reg.get_store("B");
  // An empty symbol list means every registered store, not none.
  Json result = reg.fetch_all(2, {});
  EXPECT_EQ(result.dump(), R"({"A":true,"B":true})");
  EXPECT_EQ(broker->call_count("get_history_for_timeframe"), 2u);

  broker->set_history(std::nullopt);
  test::LogCapture cap;
  // A fetch without data is reported as false for that symbol and doesn't throw. The store has
  // been created by then and stays.
  EXPECT_EQ(reg.fetch_all(2, {"C"}).dump(), R"({"C":false})");
  EXPECT_TRUE(cap.contains("Failed to fetch data for C"));
  EXPECT_TRUE(reg.has_store("C"));
}

TEST_F(CandleStoreManagerTest, FetchAllStopsAtAnExpiredToken) {
  reg.initialize(broker);
  EXPECT_CALL(*broker, get_history_for_timeframe("A", _, _)).WillOnce(Return(test::minute_bars(at(9, 15), 5)));
  EXPECT_CALL(*broker, get_history_for_timeframe("B", _, _)).WillOnce(Throw(TokenExpiredError("expired")));
  EXPECT_CALL(*broker, get_history_for_timeframe("C", _, _)).Times(0);
  test::LogCapture cap;
  // An expired token ends the whole run, unlike a plain failure. A keeps the bars it already
  // received, while C is neither requested nor created.
  EXPECT_THROW(reg.fetch_all(2, {"A", "B", "C"}), TokenExpiredError);
  EXPECT_TRUE(cap.contains("Token expired while fetching data for B: expired"));
  EXPECT_EQ(reg.bar_count("A"), 5);
  EXPECT_FALSE(reg.has_store("C"));
}

TEST_F(CandleStoreManagerTest, CleanupForgetsIdleStores) {
  reg.get_store("OLD");
  clk->advance(2min);
  reg.get_store("RECENT");
  clk->advance(59min);  // OLD idle 61 minutes, RECENT 59
  reg.has_store("RECENT");  // not an access
  // Returns how many stores were dropped. OLD is past the 60-minute limit, RECENT one minute short
  // of it.
  EXPECT_EQ(reg.cleanup_unused(60), 1);
  EXPECT_EQ(reg.get_all_symbols(), std::vector<std::string>{"RECENT"});
  EXPECT_EQ(reg.cleanup_unused(60), 0);
}

TEST_F(CandleStoreManagerTest, HoldersKeepRemovedStores) {
  auto held = reg.get_store("NIFTY");
  held->push_tick(100.0, 0.0, at(10, 0));
  EXPECT_TRUE(held->push_tick(101.0, 0.0, at(10, 1)));
  EXPECT_TRUE(reg.remove_store("NIFTY"));
  EXPECT_FALSE(reg.remove_store("NIFTY"));
  // Removing only drops the registry's reference; the held store stays alive with its closed bar.
  // The next lookup makes a new, empty store, so an old handle no longer sees what the registry
  // receives.
  EXPECT_EQ(held->bar_count(), 1);
  auto next = reg.get_store("NIFTY");
  EXPECT_NE(next, held);
  EXPECT_TRUE(next->is_empty());
}

TEST_F(CandleStoreManagerTest, UnknownZoneGivesNothing) {
  reg.create_from_dataframe("NIFTY", test::minute_bars(at(9, 15), 10));
  test::LogCapture cap;
  // The zone error is logged and turned into an empty result. The call below with the default zone
  // shows that the bars themselves were there.
  EXPECT_FALSE(reg.get_data_in_timezone("NIFTY", 1, "Nowhere/Zone"));
  EXPECT_TRUE(cap.contains("Error getting data in timezone for NIFTY"));
  EXPECT_TRUE(reg.get_data_in_timezone("NIFTY", 1));
}

TEST(CandleStoreManagerSingleton, OneInstanceWithAReset) {
  auto& a = candle_store_manager();
  a.get_store("S");
  EXPECT_EQ(&a, &candle_store_manager());
  EXPECT_TRUE(candle_store_manager().has_store("S"));
  // The instance outlives this test, so its stores have to be cleared for whatever runs next in
  // the process.
  a.reset();
  EXPECT_EQ(a.get_store_count(), 0);
  EXPECT_FALSE(a.backtest_mode());
}

// Ticks from the feed thread while readers resample and the window's timer
// cleans up and the engine clears: no lost store handle, no data race.
TEST(CandleStoreManagerStress, TicksReadsAndCleanupsAtOnce) {
  test::ScopedFakeClock clk(at(10, 0));
  CandleStoreManager reg;
  std::atomic<bool> stop{false};
  std::atomic<int> seals{0};
  std::thread ticker([&] {
    for (int i = 0; i < 20000; ++i) {
      // 20000 ticks 50 ms apart span 1000 seconds, about 16 minutes of bars. The time is passed in
      // explicitly, so bar limits don't depend on how far the janitor has moved the clock.
      const Instant ts = at(10, 0) + std::chrono::milliseconds(i * 50);
      if (reg.push_tick(i % 2 ? "NIFTY" : "BANKNIFTY", 100.0 + i % 7, 1.0, ts)) ++seals;
    }
    // The ticker alone ends the run; the other two loop until they see this flag.
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      reg.resample("NIFTY", 5);
      reg.get_current_price("BANKNIFTY");
      reg.get_store_info("NIFTY");
    }
  });
  std::thread janitor([&] {
    int n = 0;
    while (!stop) {
      clk->advance(1s);
      reg.cleanup_unused(30);
      // Clearing now and then pulls stores away while the other threads use them.
      if (++n % 100 == 0) reg.clear();
    }
  });
  ticker.join();
  reader.join();
  janitor.join();
  // Cleanups and clears can discard a bar before it closes, so the exact number depends on thread
  // timing and only "some" can be checked.
  EXPECT_GT(seals.load(), 0);
}

}  // namespace
}  // namespace kestrelvane
