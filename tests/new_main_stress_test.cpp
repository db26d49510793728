// TradingApp under concurrent use: construction and clean-up while Stage2Worker
// drains ticks, clean-up from two threads, and a live refresh while a pool job
// writes the evaluation caches. Meant for ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

class TradingAppStressTest : public test::TradingAppTest {};

TEST_F(TradingAppStressTest, ConstructionAndCleanupAgainstStage2Worker) {
  for (int round = 0; round < 20; ++round) {
    auto& engine = make();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      NormalizedTick tick;
      tick.symbol = "NIFTY50";
      tick.ltp = 22500.0;
      while (feeding.load()) engine.on_message(tick);
    });
    std::thread other([&] { engine.cleanup(); });
    engine.cleanup();
    other.join();
    feeding.store(false);
    feeder.join();
    EXPECT_TRUE(engine.cleanup_done());
    EXPECT_EQ(engine.running_threads(), 0);
    app.reset();
  }
}

TEST_F(TradingAppStressTest, RefreshAgainstAPoolJobWritingTheEvaluationCaches) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  std::atomic<bool> writing{true};
  std::atomic<int> writes{0};
  std::atomic<bool> job_done{false};
  ASSERT_TRUE(engine._fetch_executor()->submit([&] {
    while (writing.load()) {
      const auto bar = now_utc();
      engine._store_evaluation("NIFTY50_1h", TrendRecord(Json{{"name", "NIFTY50"}, {"n", writes.load()}}), bar);
      (void)engine._cached_evaluation("NIFTY50_1h", bar);
      ++writes;
    }
    job_done.store(true);
  }));
  std::thread status([&] {
    while (writing.load()) (void)engine._check_market_status();
  });
  for (int i = 0; i < 10; ++i) engine.refresh_settings_live();
  while (writes.load() < 10) std::this_thread::yield();
  writing.store(false);
  status.join();
  // The job reads this frame's flags: it must have ended before the frame does.
  while (!job_done.load()) std::this_thread::yield();
  engine.cleanup();
  EXPECT_EQ(engine._evaluation_cache_size(), 0u);
}

}  // namespace
}  // namespace kestrelvane
