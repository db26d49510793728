/*
 * Runs one re-entry guard from two threads and counts the record copies whose fields do not belong
 * together. The writer alternates between two fixed exits, so a reader can tell from the direction
 * which price and reason class must come with it.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "support/singletons.h"
#include "trade/reentry_guard.h"

namespace kestrelvane {
namespace {

constexpr int kGuardRounds = 3000;

// Exits are recorded and entries placed on one thread while bars are counted
// and checks made on another; every view of the record must be whole.
TEST(ReEntryGuardStress, RecordingAndCheckingFromTwoThreads) {
  test::reset_all_singletons();
  auto& state = state_manager().get_state();
  // With both filters off, a check needs neither a live price nor a signal in the state.
  state.set_reentry_price_filter_enabled(false);
  state.set_reentry_require_new_signal(false);
  ReEntryGuard guard;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  std::thread exits([&] {
    for (int i = 0; i < kGuardRounds; ++i) {
      const bool call = i % 2 == 0;
      guard._record_reentry_exit(ClosedTrade{1.0, true, call ? "Call" : "Put", call ? 100.0 : 200.0,
                                             call ? "Call exit: Option price below stop loss." : "Exit triggered",
                                             75});
      // Places an entry in the direction just recorded on 1000 of the 3000 rounds, so the reader
      // also meets cleared records.
      if (i % 3 == 0) guard._on_reentry_placed(call ? "CALL" : "PUT");
    }
    done = true;
  });
  std::thread checks([&] {
    while (!done) {
      guard._on_bar_closed_reentry_tick();
      guard._check_reentry_allowed(done ? "CALL" : "PUT", state);
      const auto r = guard.record();
      if (r.exit_direction == "CALL" && (r.exit_price != 100.0 || r.exit_reason != "sl")) ++torn;
      if (r.exit_direction == "PUT" && (r.exit_price != 200.0 || r.exit_reason != "signal")) ++torn;
      // A cleared record has no exit time, so a direction or price left in it means it was copied
      // halfway through.
      if (!r.exit_time && (r.exit_direction || r.exit_price != 0.0)) ++torn;
    }
  });
  exits.join();
  checks.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(guard.reentry_count_today(), 0);
  test::reset_all_singletons();
}

}  // namespace
}  // namespace kestrelvane
