/*
 * Checks the re-entry settings and the daily counters kept beside them in storage. Building or
 * loading a model changes only the model; _apply_to_state(), called directly or through a save,
 * copies the values to the shared TradeState and starts the counters afresh when the Indian date
 * has changed. Setters raise negative numbers to zero but throw on what is not a number, unlike
 * the other two settings models.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "data/trade_state_manager.h"
#include "db/crud.h"
#include "settings/reentry_setting.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class ReEntry : public test::InstalledStorageTest {
 protected:
  TradeState& state() { return state_manager().get_state(); }
};

TEST_F(ReEntry, FreshStoreDefaultsReachTheState) {
  // Both values differ from the defaults, so the checks can tell a model that was only loaded from
  // one that was applied.
  state().set_reentry_allow(false);
  state().set_reentry_min_candles_sl(9);
  ReEntrySetting m;
  EXPECT_FALSE(state().reentry_allow());  // load applies nothing
  m._apply_to_state();
  TradeState& s = state();
  EXPECT_TRUE(s.reentry_allow());
  EXPECT_EQ(s.reentry_min_candles_sl(), 3);
  EXPECT_EQ(s.reentry_min_candles_tp(), 1);
  EXPECT_EQ(s.reentry_min_candles_signal(), 2);
  EXPECT_EQ(s.reentry_min_candles_default(), 2);
  EXPECT_FALSE(s.reentry_same_direction_only());
  EXPECT_TRUE(s.reentry_require_new_signal());
  EXPECT_TRUE(s.reentry_price_filter_enabled());
  EXPECT_DOUBLE_EQ(s.reentry_price_filter_pct(), 5.0);
  EXPECT_EQ(s.reentry_max_per_day(), 0);
}

TEST_F(ReEntry, ADefaultsOnlyModelReadsNoStorageUntilSaved) {
  {
    // Leaves non-default values in storage, and the block ends this model so that only the stored
    // rows carry them on.
    ReEntrySetting stored;
    stored.set_allow_reentry(false);
    stored.set_min_candles_after_sl(9);
    ASSERT_TRUE(stored.save());
  }
  // The tag selects a constructor that skips the load, so this model starts from DEFAULTS although
  // storage holds 9.
  ReEntrySetting defaults{ReEntrySetting::DefaultsOnly{}};
  EXPECT_EQ(defaults.data(), ReEntrySetting::DEFAULTS);
  EXPECT_EQ(ReEntrySetting().min_candles_after_sl(), 9);  // storage untouched
  // Saving is the point where the defaults replace the stored values, so the next model reads 3
  // again.
  ASSERT_TRUE(defaults.save());
  ReEntrySetting reread;
  EXPECT_TRUE(reread.allow_reentry());
  EXPECT_EQ(reread.min_candles_after_sl(), 3);
}

TEST_F(ReEntry, SettersFloorAtZeroAndRefuseNonNumbers) {
  ReEntrySetting m;
  struct Case {
    const char* field;
    Json given;
    Json expected;
  };
  // Fractions are cut and not rounded, so 2.7 becomes 2 and -0.5 becomes 0. A switch also accepts
  // a number, with 1 read as true.
  const Case cases[] = {
      {"min_candles_after_sl", -2, 0},       {"price_filter_pct", -1, 0.0},
      {"max_reentries_per_day", 2.7, 2},     {"min_candles_after_tp", -0.5, 0},
      {"min_candles_default", 7, 7},         {"price_filter_pct", 2.5, 2.5},
      {"allow_reentry", false, false},       {"same_direction_only", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.given.dump());
    m.set_field(c.field, c.given);
    EXPECT_EQ(m.data()[c.field], c.expected);
  }
  m.set_min_candles_after_sl(4);
  // The exception must leave the field as it was, so the 4 set just before is still there
  // afterwards.
  EXPECT_THROW(m.set_min_candles_after_sl("abc"), std::invalid_argument);
  EXPECT_THROW(m.set_price_filter_pct(nullptr), std::invalid_argument);
  EXPECT_EQ(m.min_candles_after_sl(), 4);
}

TEST_F(ReEntry, DayRollFollowsTheIndianDate) {
  // 00:30 in India is still the previous day in UTC, the zone the suite runs in.
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 0, 30));
  ReEntrySetting m;
  m._apply_to_state();
  // The first apply finds no reset for this date, so it records the day and writes both counters
  // as 0. In UTC the clock reads 19:00 on 9 March, so a date taken from UTC would fail here.
  EXPECT_EQ(kv().get("reentry:last_reset"), "2026-03-10");
  EXPECT_EQ(get_db()->fetchone("SELECT value FROM app_kv WHERE key = 'reentry:call_count'")->at("value"), "0");
  EXPECT_EQ(get_db()->fetchone("SELECT value FROM app_kv WHERE key = 'reentry:put_count'")->at("value"), "0");

  // Non-zero counts are needed to tell a kept counter from a reset one. They are written as text
  // and come back as numbers.
  ASSERT_TRUE(kv().set("reentry:call_count", "2"));
  ASSERT_TRUE(kv().set("reentry:put_count", "1"));
  clk->advance(std::chrono::hours(23));  // 23:30 the same Indian day
  // Still the same Indian date, so a second apply must not clear the counts.
  m._apply_to_state();
  EXPECT_EQ(kv().get("reentry:call_count"), 2);
  EXPECT_EQ(kv().get("reentry:put_count"), 1);

  clk->advance(std::chrono::hours(1));  // 00:30 the next day
  // Goes through save() this time, to show that it runs the same day check as a direct apply.
  ASSERT_TRUE(m.save());
  EXPECT_EQ(kv().get("reentry:call_count"), 0);
  EXPECT_EQ(kv().get("reentry:put_count"), 0);
  EXPECT_EQ(kv().get("reentry:last_reset"), "2026-03-11");
}

TEST_F(ReEntry, StoreUnavailableForTheDayRollStillAppliesTheValues) {
  ReEntrySetting m;
  m.set_min_candles_after_sl(6);
  m.set_allow_reentry(false);
  // Without the table the counters cannot be stored, but the settings held in memory must still
  // reach the state.
  get_db()->execute("DROP TABLE app_kv");
  test::LogCapture cap;
  m._apply_to_state();
  EXPECT_EQ(state().reentry_min_candles_sl(), 6);
  EXPECT_FALSE(state().reentry_allow());
  EXPECT_TRUE(cap.contains("[ReEntrySetting] Daily re-entry counter reset"));
  // The save reports failure even though applying the values on their own worked.
  EXPECT_FALSE(m.save());
  EXPECT_TRUE(cap.contains("Failed to save re-entry settings"));
}

TEST_F(ReEntry, SaveThenFreshLoadRoundTripsEveryField) {
  ReEntrySetting m;
  // Each value differs from its default, so a field that save() or load() skipped would not match.
  const Json values = {{"allow_reentry", false},       {"min_candles_after_sl", 5},
                       {"min_candles_after_tp", 4},    {"min_candles_after_signal", 3},
                       {"min_candles_default", 6},     {"same_direction_only", true},
                       {"require_new_signal", false},  {"price_filter_enabled", false},
                       {"price_filter_pct", 7.5},      {"max_reentries_per_day", 3}};
  for (const auto& [k, v] : values.items()) m.set_field(k, v);
  ASSERT_TRUE(m.save());
  EXPECT_EQ(state().reentry_max_per_day(), 3);
  ReEntrySetting fresh;
  EXPECT_EQ(fresh.data(), values);
  // Text and flags in storage are converted on load.
  get_db()->execute("UPDATE app_kv SET value = '\"4.9\"' WHERE key = 'reentry:min_candles_default'");
  // Loads into the existing model, which must replace the 6 it holds; the text "4.9" is cut to 4.
  EXPECT_TRUE(fresh.load());
  EXPECT_EQ(fresh.min_candles_default(), 4);
}

}  // namespace
}  // namespace kestrelvane
