// The fixture of the engine's tests: an installed database in a temporary
// folder (a real SQLite file), the fake clock on Monday 2025-03-17 10:00 IST
// (market open), a fresh trade state and candle-store registry, a scriptable
// broker, Telegram on 127.0.0.1, a sleeper that never sleeps and a log capture.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/fake_sleeper.h"
#include "support/fake_telegram.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"
#include "trade/sleeper.h"

namespace kestrelvane::test {

// The call and put contracts the engine tests trade (NIFTY, 20 March 2025, 22500).
inline const std::string CE = "NIFTY2532022500CE";
inline const std::string PE = "NIFTY2532022500PE";

class EngineTest : public InstalledStorageTest {
 protected:
  static Instant start_time() { return ist_instant(2025, 3, 17, 10, 0, 0); }

  void SetUp() override {
    InstalledStorageTest::SetUp();
    fresh_singletons();
    broker = std::make_shared<NiceFakeBroker>();
    sleeper = std::make_shared<FakeSleeper>(&*clock_);
  }
  void TearDown() override {
    if (HasFailure()) print_recent_log();
    if (broker) broker->release_all();
    broker.reset();
    fresh_singletons();
    InstalledStorageTest::TearDown();
  }
  // What the engine said just before a failure: a flaky run on CI leaves
  // nothing else to read.
  void print_recent_log() const {
    std::vector<CapturedRecord> said;
    for (auto& r : logs.records())
      if (r.level >= LogLevel::Info) said.push_back(std::move(r));
    constexpr std::size_t SHOWN = 150;
    const std::size_t from = said.size() > SHOWN ? said.size() - SHOWN : 0;
    std::cerr << "--- the last " << said.size() - from << " log lines (info and above) ---\n";
    for (std::size_t i = from; i < said.size(); ++i) std::cerr << said[i].logger << ": " << said[i].message << '\n';
  }
  static void fresh_singletons() {
    // The storage fixture resets the other process-wide instances.
    candle_store_manager().reset();
  }

  // A trade_sessions row of `mode` on the state, trading NIFTY; its id.
  long long open_session(const std::string& mode = "LIVE") {
    const long long id = sessions().create(mode);
    EXPECT_GT(id, 0);
    state().set_session_id(id);
    state().set_derivative("NIFTY");
    return id;
  }

  FakeClock& clock() { return *clock_; }
  TradeState& state() { return state_manager().get_state(); }

  ScopedFakeClock clock_{start_time()};
  LogCapture logs;
  FakeTelegram telegram;
  std::shared_ptr<NiceFakeBroker> broker;
  std::shared_ptr<FakeSleeper> sleeper;
  StopEvent stop;
};

}  // namespace kestrelvane::test
