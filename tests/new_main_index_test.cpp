// An index saved while the engine runs: with no trade open the index price,
// the contracts and the feed move to it at once; with a trade open the trade
// keeps its index and the new one is taken on when it closes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "db/records_crud.h"
#include "settings/daily_trade_setting.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"

namespace kestrelvane {
namespace {

// Each test saves another index through save_index while the engine holds NIFTY50, lets the engine
// take the setting in, and asks on_sensex whether the shared state has moved as a whole.
class IndexFollowTest : public test::TradingAppTest {
 protected:
  // Loads the stored setting first, so the fields not set here are saved as they were loaded. The
  // lot size is looked up from the same derivative, which keeps the two in step. A failed
  // ASSERT_TRUE leaves only this helper; the test itself goes on.
  static void save_index(const char* exchange, const char* derivative) {
    DailyTradeSetting daily;
    daily.load();
    daily.set_exchange(exchange);
    daily.set_derivative(derivative);
    daily.set_lot_size(OptionUtils::get_lot_size(derivative, 0));
    ASSERT_TRUE(daily.save());
  }
  // Checks first and sleeps 5 ms between checks, so a condition that already holds costs no wait.
  // It gives up only when a check has failed and the bound is past.
  template <typename F>
  static bool within(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // All parts must agree, so a half-finished move fails. rfind with position 0 is a prefix test on
  // the call's symbol. The price compares exactly because 75000 has an exact double value.
  bool on_sensex() {
    const auto call = state().call_option();
    return state().derivative() == "SENSEX" && state().lot_size() == 20 &&
           state().derivative_current_price() == 75000.0 && call && call->rfind("SENSEX", 0) == 0;
  }
};

TEST_F(IndexFollowTest, WithNoTradeOpenTheContractsAndTheIndexPriceMoveAtOnce) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();  // NIFTY50 applied and its price seeded
  ASSERT_EQ(state().derivative(), "NIFTY50");
  // The broker must quote the new index before the refresh, which takes the index price over at
  // once.
  broker->set_price("SENSEX", 75000.0);
  save_index("BSE", "SENSEX");
  engine.refresh_settings_live();
  EXPECT_TRUE(on_sensex()) << state().call_option().value_or("none");
  EXPECT_TRUE(logs.contains("[refresh_settings_live] Index NIFTY50 → SENSEX: the index price, contracts and feed follow"));
}

TEST_F(IndexFollowTest, AnOpenTradeKeepsItsIndexUntilItCloses) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();  // NIFTY50 applied and its price seeded
  OrderRecord r{0, "B1", 65, test::CE, 100.0, "LIVE"};
  // The row is created first and its id is then copied into the record, so the order in the state
  // and the one in the database are the same trade.
  r.id = orders().create(*state().session_id(), test::CE, "Call", 65, r.broker_id, r.price);
  state().set_orders({r});
  state().set_current_position(std::string(CALL));
  state().set_current_trading_symbol(test::CE);
  state().set_current_buy_price(100.0);
  state().set_current_price(110.0);
  state().set_positions_hold(65);
  state().set_current_trade_confirmed(true);
  broker->set_price("SENSEX", 75000.0);
  save_index("BSE", "SENSEX");

  engine.refresh_settings_live();
  EXPECT_EQ(state().derivative(), "NIFTY50");
  EXPECT_EQ(state().lot_size(), 65);
  EXPECT_EQ(state().current_trading_symbol(), test::CE);
  EXPECT_TRUE(logs.contains("[apply_settings_to_state] Index SENSEX saved while a trade in NIFTY50 is open: it is "
                            "taken on when the trade closes"));

  // Closing the trade is what frees the index. The move is polled, so the test does not rely on it
  // being complete when exit_position returns.
  ASSERT_TRUE(engine.executor()->exit_position("Call exit: Target profit hit."));
  EXPECT_TRUE(within([&] { return on_sensex(); })) << state().derivative();
}

}  // namespace
}  // namespace kestrelvane
