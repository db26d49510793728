/*
 * Feeds restore_refusal a table of member, field and value, and compares the answer with an exact
 * refusal text or with no refusal at all. The rows cover wrong kinds, numbers out of range, text
 * that is rejected and text that would be changed on the way in. They share no fixture or stored
 * state, so a row can be added or moved without touching the others.
 */
#include "settings/restore_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrelvane {
namespace {

// What a backup may bring back: a value the settings keep as it is, and
// nothing they would refuse, bound or store as something else.
TEST(RestoreRules, EveryValueMustBeOneTheSettingsKeepAsItIs) {
  struct Case {
    const char* member;
    const char* field;
    Json value;
    const char* refusal;  // null: restored
  };
  // Numbers in the expected texts are printed as decimals even where the row gives a whole one:
  // 101 is refused as "101.0 is outside 1 to 100".
  const Case cases[] = {
      {"daily", "max_daily_loss", -5000, nullptr},
      {"daily", "max_daily_loss", 0.0, nullptr},
      {"daily", "max_daily_loss", 5000.0, "5000.0 is outside -1000000 to 0"},
      {"daily", "max_daily_loss", -2000000.0, "-2000000.0 is outside -1000000 to 0"},
      {"daily", "max_daily_loss", "-5000", "it is not a number"},
      {"daily", "daily_target", -100.0, "-100.0 is below 0"},
      {"daily", "max_trades_per_day", 10, nullptr},
      {"daily", "max_trades_per_day", 0, "0.0 is below 1"},
      {"daily", "max_trades_per_day", 101, "101.0 is outside 1 to 100"},
      {"daily", "max_trades_per_day", 2.5, "it is not a whole number"},
      {"daily", "sideway_zone_trade", 1, "it is not true or false"},
      {"daily", "mtf_timeframes", "1,5,15", nullptr},
      {"daily", "mtf_timeframes", "1,x", "the settings refuse 1,x"},
      {"daily", "market_open_time", "9am", "the settings would store 09:15, not 9am"},
      {"pnl", "stoploss_percentage", 7.0, nullptr},
      {"pnl", "stoploss_percentage", -7.0, "-7.0 is outside 0.1 to 50"},
      {"pnl", "profit_type", "TRAILING", nullptr},
      {"pnl", "profit_type", "ROCKET", "the settings would store STOP, not ROCKET"},
      {"mode", "mode", "Live", nullptr},
      {"mode", "mode", "Turbo", "the settings refuse Turbo"},
      {"mode", "paper_balance", -1.0, "-1.0 is outside 0 to 10000000"},
      {"mode", "slippage_percent", std::nan(""), "it is not a finite number"},
      {"brokerage", "client_id", 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "." + c.field + " = " + c.value.dump());
    const auto why = restore_refusal(c.member, c.field, c.value);
    if (c.refusal) {
      // An ASSERT, because the next line dereferences the optional; a failure here ends the test
      // and skips the remaining rows.
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(*why, c.refusal);
    } else {
      EXPECT_FALSE(why.has_value()) << *why;
    }
  }
}

}  // namespace
}  // namespace kestrelvane
