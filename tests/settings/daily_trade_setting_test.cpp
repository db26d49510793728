/*
 * Checks how the daily trade settings move between three places: the model's own map, the app_kv
 * table and the shared TradeState. Building a model loads the table and passes only the two risk
 * limits on to the state, while save() stores the values and then applies them in full. The tests
 * pin down that setters enforce bounds and loading does not, and that an unreadable limit closes
 * the risk gate instead of falling back to a looser default. The last two tests cover the scope
 * guard, which puts a snapshot back when its scope ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "data/trade_state_manager.h"
#include "db/crud.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class DailyTrade : public test::InstalledStorageTest {
 protected:
  // Returns a reference to the one state the manager holds, so a test sees what a model has just
  // applied.
  TradeState& state() { return state_manager().get_state(); }
};

TEST_F(DailyTrade, FreshStoreLoadsTheSeedsAndOnlyTheRiskLimitsReachTheState) {
  // These values differ from the seeds on purpose: the two limits must be overwritten when the
  // model is built, while the lot size of 40 must survive.
  state().set_max_daily_loss(-1234.0);
  state().set_max_trades_per_day(3);
  state().set_lot_size(40);
  DailyTradeSetting m;
  EXPECT_EQ(m.exchange(), "NSE");
  EXPECT_EQ(m.derivative(), "NIFTY50");
  EXPECT_EQ(m.lot_size(), 65);  // the group's seed, the option tables' NIFTY lot
  EXPECT_EQ(m.max_num_of_option(), 1800);
  EXPECT_EQ(m.cancel_after(), 5);
  EXPECT_DOUBLE_EQ(m.max_daily_loss(), -5000.0);
  EXPECT_DOUBLE_EQ(m.daily_target(), 5000.0);
  EXPECT_EQ(m.max_trades_per_day(), 10);
  EXPECT_FALSE(m.use_mtf_filter());
  EXPECT_EQ(m.mtf_timeframes(), "1,5,15");
  EXPECT_EQ(m.mtf_ema_fast(), 9);
  EXPECT_EQ(m.mtf_ema_slow(), 21);
  EXPECT_EQ(m.mtf_agreement_required(), 2);
  EXPECT_DOUBLE_EQ(m.min_confidence(), 0.6);
  EXPECT_EQ(m.market_open_time(), "09:15");
  EXPECT_EQ(m.market_close_time(), "15:30");
  // The 14 fields of the round-trip test plus eight others: five for the mtf filter, the
  // confidence and the two market times.
  EXPECT_EQ(m.to_dict().size(), 22u);
  // The map must keep its declared order. A sorted one would begin with call_lookback.
  EXPECT_EQ(m.to_dict().begin().key(), "exchange");
  // The risk gate enforces what is stored from the first load on; nothing
  // else is applied.
  EXPECT_DOUBLE_EQ(state().max_daily_loss(), -5000.0);
  EXPECT_EQ(state().max_trades_per_day(), 10);
  EXPECT_EQ(state().lot_size(), 40);
}

TEST_F(DailyTrade, StoredValuesAreConvertedWithoutBounds) {
  struct Case {
    const char* key;
    const char* stored_text;  // raw app_kv text
    Json expected;
  };
  // The text is read as JSON, so 7.9 arrives as a string with the inner quotes and as a number
  // without them; both are cut to 7. Values outside the 64-bit range, which ends near 9.22e18, are
  // not converted: call_lookback falls to 0, while capital_reserve goes to the nearer end of its
  // range, the maximum for 1e300 and 0 for -1e300.
  const Case cases[] = {
      {"lot_size", "\"7.9\"", 7},           // text 7.9
      {"lot_size", "7.9", 7},               // number 7.9
      {"lot_size", "\"abc\"", 65},          // unreadable: the model's default
      {"lot_size", "-3", -3},               // no setter bound on load
      {"lower_percentage", "\"250\"", 250.0},
      {"max_daily_loss", "2000", 2000.0},   // not negated on load
      {"sideway_zone_trade", "\"no\"", false},     // switches are read strictly
      {"sideway_zone_trade", "\"maybe\"", false},  // unreadable: the default
      {"exchange", "12345", "12345"},
      {"lot_size", "1e300", 65},  // no whole number: the default, never a wrapped one
      {"call_lookback", "-9.3e18", 0},
      // Limits never become the looser default: the gate refuses NaN and 0.
      {"max_trades_per_day", "9.3e18", 0},
      {"max_trades_per_day", "\"abc\"", 0},
      {"capital_reserve", "1e300", std::numeric_limits<long long>::max()},  // everything held back
      {"capital_reserve", "\"abc\"", std::numeric_limits<long long>::max()},
      {"capital_reserve", "-1e300", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored_text);
    // An UPDATE changes nothing when the row is missing, so this relies on the fixture's storage
    // already holding a row for each key.
    get_db()->execute("UPDATE app_kv SET value = ? WHERE key = ?",
                      {Json(c.stored_text), Json(std::string("daily_trade:") + c.key)});
    // The constructor does the loading, so each case needs a new model after its row has changed.
    DailyTradeSetting m;
    EXPECT_EQ(m.data()[c.key], c.expected);
  }
  // A limit of NaN has to stay NaN in both the model and the state. isnan is needed because NaN
  // never compares equal, not even to itself.
  get_db()->execute("UPDATE app_kv SET value = 'nan' WHERE key = 'daily_trade:max_daily_loss'");
  DailyTradeSetting m;
  EXPECT_TRUE(std::isnan(m.max_daily_loss()));
  EXPECT_TRUE(std::isnan(state().max_daily_loss()));
  EXPECT_FALSE(m.save()) << "a NaN limit is never stored";
}

TEST_F(DailyTrade, SettersApplyTheirBounds) {
  struct Case {
    const char* field;
    Json given;
    Json expected;
  };
  // The loss limit is kept as a negative amount whichever sign is given, so 2000 and -2000 both
  // become -2000. Whole-number fields drop the fraction before the lower bound applies: 0.5
  // becomes 0 and is then raised to 1 for cancel_after, while -3.7 becomes -3 for call_lookback,
  // which has no such floor. The last rows include the largest sizes accepted, 1000000 for the
  // loss and 100 for the trades; one more of either is refused below.
  const Case cases[] = {
      {"max_daily_loss", 2000, -2000.0},  {"max_daily_loss", -2000, -2000.0},
      {"max_daily_loss", 0, 0.0},         {"max_daily_loss", "1500", -1500.0},
      {"lower_percentage", 150, 100.0},   {"lower_percentage", -5, 0.0},
      {"mtf_agreement_required", 5, 3},   {"mtf_agreement_required", 0, 1},
      {"min_confidence", 1.5, 1.0},       {"min_confidence", -0.1, 0.0},
      {"lot_size", 0, 1},                 {"lot_size", "7.9", 7},
      {"max_num_of_option", -10, 1},      {"cancel_after", 0.5, 1},
      {"capital_reserve", -100, 0},       {"daily_target", -1, 0.0},
      {"max_trades_per_day", 0, 1},       {"week", -2, -2},
      {"call_lookback", -3.7, -3},        {"mtf_ema_slow", 0, 1},
      {"exchange", "BSE", "BSE"},         {"sideway_zone_trade", true, true},
      {"use_mtf_filter", "false", false}, {"max_daily_loss", "-1000000", -1000000.0},
      {"max_trades_per_day", 100, 100},   {"daily_target", 1e7, 1e7},
  };
  DailyTradeSetting m;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.given.dump());
    ASSERT_TRUE(m.set_field(c.field, c.given));
    EXPECT_EQ(m.data()[c.field], c.expected);
  }
  // What a field cannot take is refused and changes nothing (the default used
  // to stand in for it, which loosened a limit).
  const std::pair<const char*, Json> refused[] = {
      {"lot_size", "abc"},         {"lot_size", nullptr},           {"lot_size", 1e300},
      {"capital_reserve", 1e300},  {"week", -9.3e18},               {"lower_percentage", "nan"},
      {"max_daily_loss", 1000001}, {"max_daily_loss", ""},          {"max_trades_per_day", 101},
      {"daily_target", 1e8},       {"exchange", nullptr},           {"derivative", Json::array({1})},
      {"sideway_zone_trade", nullptr}, {"min_confidence", Json::object()},
  };
  for (const auto& [field, given] : refused) {
    SCOPED_TRACE(std::string(field) + " <- " + given.dump());
    // The model still holds what the accepted cases left, so lot_size is 7 here and not 65. A
    // refusal that fell back to the default would therefore show.
    const Json before = m.data()[field];
    EXPECT_FALSE(m.set_field(field, given));
    EXPECT_EQ(m.data()[field], before);
  }
  test::LogCapture cap;
  // The named setter does not throw on bad input, and its refusal is checked through the log.
  m.set_lot_size("abc");
  EXPECT_TRUE(cap.contains("Invalid lot_size value abc: "));
  EXPECT_FALSE(m.set_field("no_such_field", 1));
}

TEST_F(DailyTrade, TextFormatSetters) {
  DailyTradeSetting m;
  test::LogCapture cap;
  // One bad entry is enough for the whole list to be turned down; the valid 1 and 5 are not taken
  // on their own.
  m.set_mtf_timeframes("1,5,x");
  EXPECT_EQ(m.mtf_timeframes(), "1,5,15");
  EXPECT_TRUE(cap.contains("Invalid timeframe format: x"));
  m.set_mtf_timeframes("3 , 10");
  // The text is kept as typed, spaces included, and trimmed only when it is split into a list.
  EXPECT_EQ(m.mtf_timeframes(), "3 , 10");
  EXPECT_EQ(m.get_mtf_timeframes_list(), (std::vector<std::string>{"3", "10"}));
  // Empty text brings back the default, replacing the "3 , 10" set above.
  m.set_mtf_timeframes("");
  EXPECT_EQ(m.mtf_timeframes(), "1,5,15");
  // Empty entries are accepted and skipped when the list is split, so "2,,7," gives 2 and 7.
  m.set_mtf_timeframes("2,,7,");
  EXPECT_EQ(m.get_mtf_timeframes_list(), (std::vector<std::string>{"2", "7"}));

  struct Case {
    const char* given;
    const char* expected;
  };
  // The rows share one model, so their order matters: a refused value leaves the result of the row
  // before. "9:15:00" leaves 10:00 and "ab:cd" leaves 25:99, while empty text restores 09:15. Four
  // digits gain a colon, but "9:15" is not padded.
  const Case times[] = {{"0915", "09:15"}, {"10:00", "10:00"}, {"9:15:00", "10:00"}, {"9:15", "9:15"},
                        {"25:99", "25:99"}, {"ab:cd", "25:99"}, {"", "09:15"}};
  for (const auto& c : times) {
    SCOPED_TRACE(c.given);
    m.set_market_open_time(c.given);
    EXPECT_EQ(m.market_open_time(), c.expected);
  }
  EXPECT_TRUE(cap.contains("Invalid time format: 9:15:00"));
}

TEST_F(DailyTrade, SaveAppliesInFullAndMemoryOnlyFieldsResetOnLoad) {
  DailyTradeSetting m;
  m.set_lower_percentage(1.5);
  m.set_use_mtf_filter(true);
  m.set_min_confidence(0.8);
  m.set_max_daily_loss(2000);
  m.set_max_trades_per_day(4);
  m.set_daily_target(1500);
  m.set_capital_reserve(2500);
  m.set_derivative("BANKNIFTY");
  m.set_week(1);
  m.set_lot_size(30);
  m.set_call_lookback(2);
  m.set_put_lookback(-1);
  m.set_max_num_of_option(900);
  m.set_cancel_after(8);
  m.set_sideway_zone_trade(true);
  // Unlike a load, which passes on only the two limits, a save pushes the other fields into the
  // state as well.
  ASSERT_TRUE(m.save());

  TradeState& s = state();
  // The model holds a percentage and the state a fraction, so 1.5 arrives as 0.015.
  EXPECT_DOUBLE_EQ(s.lower_percentage(), 0.015);
  EXPECT_TRUE(s.use_mtf_filter());
  EXPECT_DOUBLE_EQ(s.min_confidence(), 0.8);
  EXPECT_DOUBLE_EQ(s.max_daily_loss(), -2000.0);
  EXPECT_EQ(s.max_trades_per_day(), 4);
  EXPECT_DOUBLE_EQ(s.daily_target(), 1500.0);
  EXPECT_DOUBLE_EQ(s.capital_reserve(), 2500.0);
  EXPECT_EQ(s.derivative(), "BANKNIFTY");
  EXPECT_EQ(s.expiry(), 1);
  EXPECT_EQ(s.lot_size(), 30);
  EXPECT_EQ(s.call_lookback(), 2);
  // Each lookback is written twice, as the working value and as the original.
  EXPECT_EQ(s.original_call_lookback(), 2);
  EXPECT_EQ(s.put_lookback(), -1);
  EXPECT_EQ(s.original_put_lookback(), -1);
  EXPECT_EQ(s.max_num_of_option(), 900);
  EXPECT_EQ(s.cancel_after(), 8);
  EXPECT_TRUE(s.sideway_zone_trade());

  // Loading into the same model puts the unsaved fields back to their defaults, while
  // lower_percentage returns from storage as 1.5.
  ASSERT_TRUE(m.load());
  EXPECT_FALSE(m.use_mtf_filter());
  EXPECT_DOUBLE_EQ(m.min_confidence(), 0.6);
  EXPECT_DOUBLE_EQ(m.lower_percentage(), 1.5);
}

TEST_F(DailyTrade, SaveThenFreshLoadRoundTripsEveryStoredField) {
  DailyTradeSetting m;
  // The values lie within the setters' bounds and the loss is already negative, so the model takes
  // them unchanged and they can serve as the expected result too.
  const Json values = {{"exchange", "BSE"},        {"week", 2},
                       {"derivative", "SENSEX"},   {"lot_size", 20},
                       {"call_lookback", -2},      {"put_lookback", 3},
                       {"max_num_of_option", 400}, {"lower_percentage", 2.25},
                       {"cancel_after", 9},        {"capital_reserve", 1200},
                       {"sideway_zone_trade", true}, {"max_daily_loss", -2500.5},
                       {"max_trades_per_day", 6},  {"daily_target", 7000.25}};
  for (const auto& [k, v] : values.items()) ASSERT_TRUE(m.set_field(k, v));
  ASSERT_TRUE(m.save());
  // A second model can know these values only from storage, so a field that save() left out would
  // come back with its stored seed.
  DailyTradeSetting fresh;
  for (const auto& [k, v] : values.items()) {
    SCOPED_TRACE(k);
    EXPECT_EQ(fresh.data()[k], v);
  }
}

TEST_F(DailyTrade, FromDictGetCleanupAndText) {
  DailyTradeSetting m;
  m.set_exchange("BSE");
  // A map changes only the fields it names: the text "50" is converted, the unknown key is ignored
  // and the exchange stays BSE.
  m.from_dict({{"lot_size", "50"}, {"unknown", 1}});
  EXPECT_EQ(m.lot_size(), 50);
  EXPECT_EQ(m.exchange(), "BSE");
  m.from_dict({{"lot_size", -4}});  // no bound
  EXPECT_EQ(m.lot_size(), -4);

  test::LogCapture cap;
  // Null is not an empty map: it puts every field back to its default.
  m.from_dict(nullptr);
  EXPECT_EQ(m.to_dict(), DailyTradeSetting::DEFAULTS);
  // Moves the exchange off its default again, so that the reset caused by the array can be seen.
  m.set_exchange("BSE");
  m.from_dict(Json::array({1, 2}));
  EXPECT_TRUE(cap.contains("from_dict expected dict, got list. Using defaults."));
  EXPECT_EQ(m.exchange(), "NSE");

  EXPECT_EQ(m.get("lot_size"), 65);
  EXPECT_EQ(m.get("nope", "fallback"), "fallback");
  EXPECT_TRUE(cap.contains("get() called with unknown key: nope"));

  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(m.to_string().rfind("<DailyTradeSetting {'exchange': 'NSE', 'week': 0,", 0), 0u);

  m.set_lot_size(33);
  // Cleanup empties the map, after which the getters answer with the defaults, 65 and not the 33
  // just set. get() has no such default left and returns the caller's fallback.
  m.cleanup();
  EXPECT_TRUE(m.to_dict().empty());
  EXPECT_EQ(m.lot_size(), 65);
  EXPECT_DOUBLE_EQ(m.max_daily_loss(), -5000.0);
  EXPECT_EQ(m.get("lot_size", 1), 1);
  EXPECT_TRUE(cap.contains("[DailyTradeSetting] Cleanup completed"));
}

TEST_F(DailyTrade, FieldsByName) {
  DailyTradeSetting m;
  EXPECT_TRUE(m.has_attribute("lot_size"));
  // data is a method of the model and not a setting, so it must not be reachable by name.
  EXPECT_FALSE(m.has_attribute("data"));
  EXPECT_EQ(m.get_attribute("lot_size"), Json(65));
  // Setting by name goes through the same bounds as the setter, so 300 is held as -300.
  EXPECT_TRUE(m.set_attribute("max_daily_loss", 300));
  EXPECT_EQ(m.get_attribute("max_daily_loss"), Json(-300.0));
  EXPECT_EQ(m.get_attribute("nope"), std::nullopt);
}

TEST_F(DailyTrade, FailedSaveAppliesNothing) {
  DailyTradeSetting m;
  m.set_lot_size(11);
  // Differs from the model's 11, so the check below shows whether a failed save still reached the
  // state.
  state().set_lot_size(40);
  get_db()->execute("DROP TABLE app_kv");
  test::LogCapture cap;
  EXPECT_FALSE(m.save());
  EXPECT_TRUE(cap.contains("Failed to save daily trade settings to database"));
  EXPECT_EQ(state().lot_size(), 40);
  // The storage would give its defaults for a table that is gone; the limits
  // must not, so the load fails and closes the risk gate.
  EXPECT_FALSE(m.load());
  // NaN and 0 are the values the gate refuses, so a failed load blocks trading until the limits
  // can be read again.
  EXPECT_TRUE(std::isnan(state().max_daily_loss()));
  EXPECT_EQ(state().max_trades_per_day(), 0);
}

TEST_F(DailyTrade, ScopeGuardRestoresAndSavesTheSnapshot) {
  DailyTradeSetting m;
  m.set_lot_size(40);
  ASSERT_TRUE(m.save());
  // The body saves 99 before it throws, so restoring the model alone would not do. The snapshot
  // has to be saved again, which is why model, storage and state are each checked for 40.
  EXPECT_THROW(DailyTradeSettingContext::run(&m,
                                             [](DailyTradeSetting& s) {
                                               s.set_lot_size(99);
                                               ASSERT_TRUE(s.save());
                                               throw std::runtime_error("boom");
                                             }),
               std::runtime_error);
  EXPECT_EQ(m.lot_size(), 40);
  EXPECT_EQ(DailyTradeSetting().lot_size(), 40);
  EXPECT_EQ(state().lot_size(), 40);

  {
    // The guard also restores when its scope ends without an exception, taking cancel_after from
    // 30 back to the saved 5.
    DailyTradeSettingContext scope(m);
    scope->set_cancel_after(30);
    EXPECT_EQ(m.cancel_after(), 30);
  }
  EXPECT_EQ(m.cancel_after(), 5);

  ProfitStoplossSetting other;
  test::LogCapture cap;
  try {
    // The constructor accepts a pointer to another kind of model and checks the type at run time,
    // so the mistake shows as an exception and not as a compile error.
    DailyTradeSettingContext bad(&other);
    FAIL() << "constructed over another model";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Expected DailyTradeSetting instance, got ProfitStoplossSetting");
  }
  EXPECT_TRUE(cap.contains("[DailyTradeSettingContext.__init__] Failed: Expected DailyTradeSetting instance"));
  EXPECT_THROW(DailyTradeSettingContext(nullptr), std::invalid_argument);
}

TEST_F(DailyTrade, ScopeGuardReportsTheOriginalErrorWhenTheRestoreFails) {
  DailyTradeSetting m;
  test::LogCapture cap;
  EXPECT_THROW(DailyTradeSettingContext::run(&m,
                                             [](DailyTradeSetting&) {
                                               // Dropping the table inside the body makes the
                                               // guard's own save fail. The caller must still
                                               // receive "boom", and the failed restore goes only
                                               // to the log.
                                               get_db()->execute("DROP TABLE app_kv");
                                               throw std::runtime_error("boom");
                                             }),
               std::runtime_error);
  EXPECT_TRUE(cap.contains("[DailyTradeSettingContext.__exit__] Failed: "));
  EXPECT_TRUE(cap.contains("Original exception: std::runtime_error: boom"));
}

}  // namespace
}  // namespace kestrelvane
