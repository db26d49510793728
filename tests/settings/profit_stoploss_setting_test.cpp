/*
 * Checks the take-profit and stop-loss settings as they pass through the setters, from_dict(),
 * storage and the shared TradeState. Unlike the daily trade settings, the same ranges apply on
 * every way in, and a number outside them is moved to the nearest bound instead of being refused.
 * Loading leaves the state alone; only a save applies the values, which is also how the scope
 * guard brings the state back in line after an exception.
 */
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "db/crud.h"
#include "settings/profit_stoploss_setting.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class ProfitStoploss : public test::InstalledStorageTest {};

struct ClampCase {
  const char* field;
  Json given;
  double expected;
};
// stoploss_percentage loses its sign before its range of 0.1 to 50 applies, so -7 becomes 7.
// trailing_sl_at_activation keeps its sign and runs from -50 to 100, so -80 becomes -50. Numbers
// given as text are trimmed and then held to the range as well: "0.05" is raised to 0.1.
const ClampCase kClamps[] = {
    {"stoploss_percentage", -7, 7.0},        {"stoploss_percentage", 60, 50.0},
    {"stoploss_percentage", 0, 0.1},         {"tp_percentage", 0, 0.1},
    {"tp_percentage", 150, 100.0},           {"trailing_sl_at_activation", -80, -50.0},
    {"trailing_sl_at_activation", 120, 100.0}, {"max_profit", 500, 200.0},
    {"profit_step", 25, 20.0},               {"loss_step", "0.05", 0.1},
    {"trailing_first_profit", " 4.5 ", 4.5}, {"trailing_activation_pct", 0, 0.1},
};

TEST_F(ProfitStoploss, RangesApplyInTheSetterInStorageAndInFromDict) {
  ProfitStoplossSetting m;
  for (const auto& c : kClamps) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.given.dump());
    m.set_field(c.field, c.given);
    EXPECT_DOUBLE_EQ(m.data()[c.field].get<double>(), c.expected) << "setter";

    // A separate model for each way in, so that the setter's result cannot hide a from_dict() that
    // did nothing.
    ProfitStoplossSetting fd;
    fd.from_dict({{c.field, c.given}});
    EXPECT_DOUBLE_EQ(fd.data()[c.field].get<double>(), c.expected) << "from_dict";

    // Text needs its own quotes to be valid JSON in the table: the string 0.05 is stored with
    // quotes, the number -7 as it stands.
    get_db()->execute("UPDATE app_kv SET value = ? WHERE key = ?",
                      {Json(c.given.is_string() ? "\"" + c.given.get<std::string>() + "\"" : c.given.dump()),
                       Json(std::string("profit_stoploss:") + c.field)});
    ProfitStoplossSetting loaded;
    EXPECT_DOUBLE_EQ(loaded.data()[c.field].get<double>(), c.expected) << "load";
  }
}

TEST_F(ProfitStoploss, ProfitTypeAndUnreadableValues) {
  ProfitStoplossSetting m;
  test::LogCapture cap;
  // The type must match in upper case. Anything else becomes STOP.
  m.set_profit_type("trailing");
  EXPECT_EQ(m.profit_type(), "STOP");
  EXPECT_TRUE(cap.contains("Invalid profit_type value trailing, using default"));
  m.set_profit_type("FIXED");
  EXPECT_EQ(m.profit_type(), "FIXED");
  m.set_profit_type("TRAILING");
  EXPECT_EQ(m.profit_type(), "TRAILING");
  // The model holds TRAILING at this point, so the result shows that a bad type resets to the
  // default and does not keep the earlier choice.
  m.from_dict({{"profit_type", "fixed"}});
  EXPECT_EQ(m.profit_type(), "STOP");
  EXPECT_TRUE(cap.contains("Invalid profit_type 'fixed', using default"));

  m.set_tp_percentage("abc");
  EXPECT_DOUBLE_EQ(m.tp_percentage(), 15.0);
  EXPECT_TRUE(cap.contains("Invalid tp_percentage value abc: "));

  // A stored decimal written as empty text loads as the default.
  get_db()->execute("UPDATE app_kv SET value = '\"\"' WHERE key = 'profit_stoploss:max_profit'");
  // Text that is not a number also loads as the default, but unlike the empty text it is checked
  // to leave a log line.
  get_db()->execute("UPDATE app_kv SET value = '\"x\"' WHERE key = 'profit_stoploss:loss_step'");
  ProfitStoplossSetting loaded;
  EXPECT_DOUBLE_EQ(loaded.max_profit(), 30.0);
  EXPECT_DOUBLE_EQ(loaded.loss_step(), 2.0);
  EXPECT_TRUE(cap.contains("Failed to convert loss_step=x to float: "));
}

TEST_F(ProfitStoploss, SaveAppliesAndRoundTrips) {
  ProfitStoplossSetting m;
  TradeState& s = state_manager().get_state();
  // A value no default uses, so that any write to the state by the load would show.
  s.set_tp_percentage(1.0);
  ProfitStoplossSetting().load();
  EXPECT_DOUBLE_EQ(s.tp_percentage(), 1.0);  // loading applies nothing

  const Json values = {{"profit_type", "TRAILING"},          {"tp_percentage", 22.5},
                       {"stoploss_percentage", 9.0},          {"trailing_activation_pct", 12.0},
                       {"trailing_sl_at_activation", -3.0},   {"trailing_first_profit", 4.0},
                       {"max_profit", 45.0},                  {"profit_step", 1.5},
                       {"loss_step", 2.5}};
  m.from_dict(values);
  ASSERT_TRUE(m.save());
  EXPECT_EQ(s.take_profit_type(), "TRAILING");
  EXPECT_DOUBLE_EQ(s.tp_percentage(), 22.5);
  // The percentage is written twice, as the working value and as the original; the stop loss below
  // is handled the same way.
  EXPECT_DOUBLE_EQ(s.original_profit_per(), 22.5);
  EXPECT_DOUBLE_EQ(s.stoploss_percentage(), 9.0);
  EXPECT_DOUBLE_EQ(s.original_stoploss_per(), 9.0);
  EXPECT_DOUBLE_EQ(s.trailing_activation_pct(), 12.0);
  EXPECT_DOUBLE_EQ(s.trailing_sl_at_activation(), -3.0);
  EXPECT_DOUBLE_EQ(s.trailing_first_profit(), 4.0);
  EXPECT_DOUBLE_EQ(s.max_profit(), 45.0);
  EXPECT_DOUBLE_EQ(s.profit_step(), 1.5);
  EXPECT_DOUBLE_EQ(s.loss_step(), 2.5);

  ProfitStoplossSetting fresh;
  // Comparing whole maps also catches a field that is added to the model but missing from the list
  // above.
  EXPECT_EQ(fresh.to_dict(), values);
}

TEST_F(ProfitStoploss, FromDictTakesOnlyWhatItHolds) {
  ProfitStoplossSetting m;
  // Moves max_profit off its default of 30, so that keeping 50 proves from_dict() leaves unnamed
  // fields alone.
  m.set_max_profit(50);
  m.from_dict({{"tp_percentage", 300}});
  EXPECT_DOUBLE_EQ(m.tp_percentage(), 100.0);
  EXPECT_DOUBLE_EQ(m.max_profit(), 50.0);
  EXPECT_DOUBLE_EQ(m.stoploss_percentage(), 7.0);
}

TEST_F(ProfitStoploss, ScopeGuardAndCleanup) {
  ProfitStoplossSetting m;
  EXPECT_THROW(ProfitStoplossSettingContext::run(&m,
                                                 [](ProfitStoplossSetting& s) {
                                                   s.set_tp_percentage(80);
                                                   throw std::logic_error("x");
                                                 }),
               std::logic_error);
  EXPECT_DOUBLE_EQ(m.tp_percentage(), 15.0);
  // The body never saved, and setters do not reach the state, so this value can only come from the
  // save the guard makes when it restores.
  EXPECT_DOUBLE_EQ(state_manager().get_state().original_profit_per(), 15.0);

  // After cleanup the map is empty, yet the getters still answer with the defaults.
  m.cleanup();
  EXPECT_TRUE(m.to_dict().empty());
  EXPECT_DOUBLE_EQ(m.stoploss_percentage(), 7.0);
  EXPECT_EQ(m.profit_type(), "STOP");
  EXPECT_EQ(m.to_string(), "<ProfitStoplossSetting {}>");
}

}  // namespace
}  // namespace kestrelvane
