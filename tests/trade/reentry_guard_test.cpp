/*
 * Takes a re-entry guard through the life of a closed trade: the exit is recorded, bar closes are
 * counted, a new entry is checked, and a placed entry is reported back. Checking and placing are
 * separate steps, and only placing raises the daily count or clears the record. The fixture's
 * helpers feed the guard its inputs, with the settings, signal and prices read from the shared
 * trade state, and many refusals are confirmed by their log line as well as by the result.
 */
#include "trade/reentry_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/signal_types.h"
#include "support/engine_test.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

class ReEntryGuardTest : public test::EngineTest {
 protected:
  void signal(std::string_view value) {
    auto r = std::make_shared<SignalResult>();
    r->signal = to_option_signal(value);
    r->signal_value = std::string(value);
    r->available = true;
    state().set_option_signal_result(r);
  }
  // The position comes in as "Call" or "Put", while the guard records and compares "CALL" and
  // "PUT".
  void close_trade(const std::string& position, const std::string& reason, double buy_price = 100.0) {
    guard._on_trade_closed(ClosedTrade{-150.0, false, position, buy_price, reason, 75});
  }
  // The guard counts calls, not time, so a test can close bars without moving the clock.
  void bars(int n) {
    for (int i = 0; i < n; ++i) guard._on_bar_closed_reentry_tick();
  }
  bool check(std::string_view direction) { return guard._check_reentry_allowed(direction, state()); }

  ReEntryGuard guard;
};

TEST_F(ReEntryGuardTest, ReasonClasses) {
  // Several texts hold words of more than one class. "Manual stop - app exit" is a stop although
  // it says exit, a target exit is tp for the same reason, and the "slow" in the MACD text must
  // not be taken for "sl".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Call exit: Option price below stop loss.", "sl"},
      {"Manual stop - app exit", "sl"},
      {"SL hit", "sl"},
      {"Put exit: Target profit hit.", "tp"},
      {"TP reached", "tp"},
      {"Auto-exit before market close.", "signal"},
      {"Exit triggered for Call", "signal"},
      {"BUY_PUT signal triggered", "signal"},
      {"EXIT_CALL: MACD(fast=12, slow=26) < 0", "signal"},
      {"", "default"},
      {"Risk limit", "default"},
  };
  for (const auto& [reason, cls] : cases) EXPECT_EQ(ReEntryGuard::classify_reason(reason), cls) << reason;
}

TEST_F(ReEntryGuardTest, FirstEntryPassesAndAStopLossExitWaitsThreeBars) {
  EXPECT_TRUE(check("CALL")) << "no exit on record";

  // The exit falls in the middle of a minute. The bar already running then does not count, so the
  // close at 10:01 leaves the count at 0 and the three required bars are complete only at 10:04.
  clock().set(test::ist_instant(2025, 3, 17, 10, 0, 30));
  close_trade("Call", "Call exit: Option price below stop loss.");
  EXPECT_TRUE(logs.contains("Trade closed - P&L: ₹-150.00, Winner: False"));
  EXPECT_TRUE(logs.contains("[ReEntry] Exit recorded — reason=sl, direction=CALL, price=100.00"));
  signal("BUY_CALL");
  // 102 is 2 percent over the entry of 100, within the 5 percent threshold, so only the bar count
  // can block here.
  state().set_call_current_close(102.0);

  for (int close = 1; close <= 3; ++close) {  // 10:01, 10:02, 10:03
    bars(1);
    EXPECT_FALSE(check("CALL")) << "after the close at 10:0" << close;
  }
  EXPECT_TRUE(logs.contains("[ReEntry] Waiting for candles — bars elapsed: 2, required: 3 (reason: sl) — blocking"));
  bars(1);  // 10:04
  EXPECT_EQ(guard.record().exit_bars, 3);
  EXPECT_TRUE(check("CALL"));
  EXPECT_TRUE(logs.contains("[ReEntry] ✅ Re-entry ALLOWED — bars waited: 3, reason: sl, direction: CALL"));
  EXPECT_TRUE(check("CALL")) << "allowing from then on";
  EXPECT_TRUE(guard.record().exit_time.has_value()) << "an allow alone clears nothing";

  guard._on_reentry_placed("CALL");
  EXPECT_FALSE(guard.record().exit_time.has_value());
  EXPECT_EQ(guard.reentry_count_today(), 1);
}

TEST_F(ReEntryGuardTest, RulesAfterTheWait) {
  struct Case {
    const char* name;
    std::string closed;     // position closed
    std::string asked;      // direction of the new entry
    std::string signal;     // the state's signal at the check
    bool same_direction_only;
    bool allow_switch;
    std::optional<double> call_close, put_close, current_price;
    bool allowed;
    std::string line;  // a log line the check writes
  };
  // In the first price filter row the call close of 200 is a decoy: a PUT is measured by the put
  // close, 105.5 against 100. The filter blocks only above the threshold, so exactly 5 percent
  // passes. With no close for the side it falls back to the current price, and with neither it
  // lets the entry through.
  const std::vector<Case> cases = {
      {"switch off", "Call", "CALL", "BUY_CALL", false, false, 100, {}, {}, false,
       "[ReEntry] Re-entry disabled by settings — blocking entry"},
      {"opposite at once", "Call", "PUT", "WAIT", true, true, {}, {}, {}, true,
       "[ReEntry] Opposite direction — re-entry allowed immediately"},
      {"opposite without the rule is stale", "Call", "PUT", "BUY_PUT", false, true, {}, {}, {}, false,
       "[ReEntry] Waiting for fresh signal after exit — current signal is stale — blocking"},
      {"opposite after a fresh CALL signal", "Call", "PUT", "BUY_CALL", false, true, {}, {}, {}, true,
       "[ReEntry] ✅ Re-entry ALLOWED"},
      {"price filter blocks", "Put", "PUT", "BUY_PUT", false, true, 200, 105.5, {}, false,
       "[ReEntry] Price filter blocked — current ₹105.50, original entry ₹100.00, change +5.5% > threshold 5.0%"},
      {"price filter at the threshold", "Put", "PUT", "BUY_PUT", false, true, {}, 105.0, {}, true,
       "[ReEntry] ✅ Re-entry ALLOWED"},
      {"current price when no close", "Call", "CALL", "BUY_CALL", false, true, {}, {}, 120.0, false,
       "[ReEntry] Price filter blocked — current ₹120.00"},
      {"no live price passes", "Call", "CALL", "BUY_CALL", false, true, {}, {}, {}, true,
       "[ReEntry] Price filter skipped — no live price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard and an empty log for each case, so that no record or line from an earlier row
    // can satisfy this one.
    ReEntryGuard g;
    logs.clear();
    state().set_reentry_same_direction_only(c.same_direction_only);
    state().set_reentry_allow(c.allow_switch);
    state().set_call_current_close(c.call_close);
    state().set_put_current_close(c.put_close);
    state().set_current_price(c.current_price);
    signal(c.signal);
    g._on_trade_closed(ClosedTrade{10.0, true, c.closed, 100.0, "Exit triggered for " + c.closed, 75});
    // Four closes make three counted bars, as the first ends the bar of the exit. That is as long
    // as the wait after a stop loss, so the wait is not what blocks a case.
    for (int i = 0; i < 4; ++i) g._on_bar_closed_reentry_tick();
    EXPECT_EQ(g._check_reentry_allowed(c.asked, state()), c.allowed);
    EXPECT_TRUE(logs.contains(c.line)) << logs.all_text();
  }
}

TEST_F(ReEntryGuardTest, DailyCapCountsPlacedEntriesAndStartsAgainNextDay) {
  state().set_reentry_max_per_day(2);
  state().set_reentry_same_direction_only(true);
  state().set_reentry_price_filter_enabled(false);
  signal("BUY_CALL");
  for (int n = 0; n < 2; ++n) {
    close_trade("Call", "Call exit: Target profit hit.");
    // Two closes give one counted bar, which is enough after a target exit.
    bars(2);
    ASSERT_TRUE(check("CALL"));
    guard._on_reentry_placed("CALL");
  }
  EXPECT_EQ(guard.reentry_count_today(), 2);

  close_trade("Call", "Call exit: Target profit hit.");
  bars(5);
  EXPECT_FALSE(check("CALL"));
  EXPECT_TRUE(logs.contains("[ReEntry] Daily cap reached (2/2) — blocking entry"));
  // The count is already at the cap of 2, yet the opposite direction passes, so placed entries can
  // take the count beyond the cap.
  EXPECT_TRUE(check("PUT")) << "the opposite-direction rule comes before the cap";
  guard._on_reentry_placed("PUT");
  EXPECT_EQ(guard.reentry_count_today(), 3) << "an opposite allow counts";
  EXPECT_EQ(guard.record().exit_direction, "CALL") << "and keeps the record";

  // The kept CALL record has waited long enough and its signal still holds, so the new date alone
  // turns the refusal into an allow.
  clock().set(test::ist_instant(2025, 3, 18, 9, 20, 0));
  EXPECT_EQ(guard.reentry_count_today(), 0);
  EXPECT_TRUE(check("CALL")) << "the cap counts per Indian calendar day";
}

TEST_F(ReEntryGuardTest, AnAllowedEntryThatIsNotPlacedIsCheckedAgain) {
  signal("BUY_PUT");
  state().set_put_current_close(100.0);
  close_trade("Put", "Put exit: Target profit hit.");
  bars(2);
  EXPECT_TRUE(check("PUT"));
  // The entry is refused further on (risk, balance); the price then runs away.
  state().set_put_current_close(110.0);
  // 110 is 10 percent over the entry. The earlier allow is not remembered, so the filter is
  // applied to the new price.
  EXPECT_FALSE(check("PUT"));
  EXPECT_EQ(guard.reentry_count_today(), 0);
}

TEST_F(ReEntryGuardTest, AFailureAllowsTheEntry) {
  // An exit with no bars counted would block a known direction. Without this record every check
  // passes, and the test would not show that the unknown direction is what gets through.
  close_trade("Call", "Call exit: Option price below stop loss.");
  EXPECT_TRUE(check("SIDEWAYS"));
  EXPECT_TRUE(logs.contains("[_check_reentry_allowed] unknown direction: 'SIDEWAYS'"));
}

// Both calls must do nothing while no exit is recorded: bars leave the count at 0, and a placed
// entry does not use up the daily cap.
TEST_F(ReEntryGuardTest, BarsAreNotCountedWithoutARecord) {
  bars(3);
  EXPECT_EQ(guard.record().exit_bars, 0);
  guard._on_reentry_placed("CALL");
  EXPECT_EQ(guard.reentry_count_today(), 0) << "a first entry is no re-entry";
}

}  // namespace
}  // namespace kestrelvane
