// Unusable risk limits close the gate, whichever way they arrive: given to the
// daily trade settings, stored in the database, or written on the trade state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "db/settings_crud.h"
#include "settings/daily_trade_setting.h"
#include "support/engine_test.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

class RiskLimitsTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = sessions().create("PAPER");
  }
  // The exit price is worked out from the P&L over 75 units, so row and P&L agree: a P&L of 150
  // closes at 102.
  void close_row(double pnl) {
    const auto id = orders().create(session_, test::CE, "Call", 75, "B1", 100.0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(orders().close_order(id, 100.0 + pnl / 75, pnl, "Call exit: Stop loss hit."));
  }
  // Writes the text past the checks of the settings class. An UPDATE changes nothing when the key
  // has no row, so the settings must have been saved once before.
  void store_raw(const std::string& key, const std::string& text) {
    get_db()->execute("UPDATE app_kv SET value = ? WHERE key = ?", {Json(text), Json("daily_trade:" + key)});
  }

  long long session_ = 0;
};

TEST_F(RiskLimitsTest, AnUnusableLimitNeverOpensTheGate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    Json given;
    const char* stored;  // the app_kv text
  };
  // Each value is paired with the text that stands for it in the store. 9.3e18 is finite but just
  // above the largest signed 64-bit integer, about 9.22e18, so a plain conversion to an integer
  // would not hold it.
  const Bad bad[] = {
      {std::nan(""), "NaN"}, {inf, "Infinity"}, {-inf, "-Infinity"}, {1e300, "1e300"}, {9.3e18, "9.3e18"},
      {"abc", "\"abc\""},    {"nan", "nan"},    {Json::array({1, 2}), "[1, 2]"},      {"", ""},
      {nullptr, "null"},
  };
  struct Limit {
    const char* key;
    Json tight;                  // the user's limit, already reached today
    std::vector<double> closed;  // today's closed rows
    std::string reached;         // the gate's answer with that limit
  };
  // Today's rows already reach each limit, so the gate is shut before the bad value arrives. If
  // the bad value loosened or removed the limit, the gate would open and the test would fail.
  const Limit limits[] = {
      {"max_daily_loss", -2000.0, {-2500.0}, "Daily loss limit hit (₹-2500.00 ≤ ₹-2000.00)"},
      {"max_trades_per_day", 2, {10.0, 10.0}, "Max trades/day reached (2/2)"},
  };
  enum class Route { Setter, Stored, State };
  for (const Limit& limit : limits) {
    for (const Bad& b : bad) {
      for (Route route : {Route::Setter, Route::Stored, Route::State}) {
        SCOPED_TRACE(std::string(limit.key) + " <- " + b.given.dump() + " via " +
                     (route == Route::Setter ? "set_field" : route == Route::Stored ? "the store" : "the state"));
        get_db()->execute("DELETE FROM orders");
        for (double pnl : limit.closed) close_row(pnl);
        ASSERT_TRUE(daily_trade().reset());  // no bad value left from the case before
        {
          // Saving a good limit first gives the store a row for store_raw() to overwrite and gives
          // the gate a known answer to start from.
          DailyTradeSetting user;
          ASSERT_TRUE(user.set_field(limit.key, limit.tight));
          ASSERT_TRUE(user.save());
        }
        RiskManager gate;
        ASSERT_EQ(gate.should_allow_trade().second, limit.reached);

        if (route == Route::Setter) {
          DailyTradeSetting m;
          EXPECT_FALSE(m.set_field(limit.key, b.given)) << "the save cannot store it";
          EXPECT_EQ(m.get(limit.key), limit.tight) << "and changes nothing";
          ASSERT_TRUE(m.save());
        } else if (route == Route::Stored) {
          store_raw(limit.key, b.stored);
          // Constructing the object is the whole step: it loads the stored text and passes the
          // result on to the trade state.
          DailyTradeSetting loaded;
        } else {
          state_manager().set_value(limit.key, b.given);
        }
        // The gate keeps results between calls, so without this the second answer could still be
        // the first one.
        gate.invalidate_cache();
        const auto [allowed, reason] = gate.should_allow_trade();
        EXPECT_FALSE(allowed);
        const std::string unusable = std::string("Risk check error: ") + limit.key;
        // A refused set_field leaves the old limit and its exact message. A bad stored value
        // replaces the limit with an unusable one, so the gate reports an error naming the key. A
        // write on the state may end either way, as long as the gate stays shut.
        if (route == Route::Setter) EXPECT_EQ(reason, limit.reached);
        if (route == Route::Stored) EXPECT_EQ(reason.rfind(unusable, 0), 0u) << reason;
        if (route == Route::State)
          EXPECT_TRUE(reason == limit.reached || reason.rfind(unusable, 0) == 0) << reason;
        EXPECT_EQ(gate.get_risk_summary()["is_blocked"], true);
      }
    }
  }
  EXPECT_TRUE(logs.contains("Unusable max_daily_loss value 'abc': trading stays blocked"));
  // An unusable trade count ends up as 0, which lies outside 1 to 100, so the gate refuses it
  // instead of reading it as a limit.
  EXPECT_TRUE(logs.contains("[RiskManager.should_allow_trade] Failed: max_trades_per_day 0 is not a usable limit (1 to 100)"));
}

TEST_F(RiskLimitsTest, TheGateEnforcesTheStoredLimitFromTheFirstLoadAndClosesWhenItCannotRead) {
  {
    DailyTradeSetting user;
    // Given as a positive amount, the limit is enforced as a loss of -2000.
    ASSERT_TRUE(user.set_field("max_daily_loss", 2000));
    ASSERT_TRUE(user.save());
  }
  close_row(-2100.0);
  state().set_max_daily_loss(-5000.0);  // a restart: the state starts from its defaults
  RiskManager gate;
  // A loss of 2100 is within the 5000 on the state, so the gate is open until the settings object
  // below loads the stored limit.
  EXPECT_TRUE(gate.should_allow_trade().first);
  DailyTradeSetting at_start;
  gate.invalidate_cache();
  EXPECT_EQ(gate.should_allow_trade().second, "Daily loss limit hit (₹-2100.00 ≤ ₹-2000.00)");

  // Renaming the table makes the read fail. The failed load must not leave the earlier limits in
  // force as if they had been read, so the gate now reports a trade limit of 0.
  get_db()->execute("ALTER TABLE app_kv RENAME TO app_kv_away");
  EXPECT_FALSE(at_start.load());
  gate.invalidate_cache();
  EXPECT_EQ(gate.should_allow_trade().second.rfind("Risk check error: max_trades_per_day 0", 0), 0u);
  // Puts the table back under its name for whatever uses the database next.
  get_db()->execute("ALTER TABLE app_kv_away RENAME TO app_kv");
}

// A P&L or a limit far outside whole paise is compared, never overflowed.
TEST_F(RiskLimitsTest, HugeAmountsCompareWithoutOverflow) {
  state().set_max_daily_loss(-1000000.0);
  close_row(-1e300);
  RiskManager gate;
  // The first amount in the message is the loss, and -1e300 written out in full begins with
  // -1000000.
  EXPECT_EQ(gate.should_allow_trade().second.rfind("Daily loss limit hit (₹-1000000", 0), 0u);
  // Removes the loss so that the huge profit stands alone; it must not wrap round into a loss and
  // shut the gate.
  get_db()->execute("DELETE FROM orders");
  close_row(1e300);
  gate.invalidate_cache();
  EXPECT_TRUE(gate.should_allow_trade().first);
}

}  // namespace
}  // namespace kestrelvane
