// Max Options (the stored `max_num_of_option`, in option units) caps what one
// entry buys, in whole lots of the index traded, whatever the balance allows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/engine_test.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

// Runs the executor's own sizing against the test broker and reads the result from both sides:
// `bought` from the state's order records, `broker_buys` from the requests the broker received. A
// paper entry moves only the first; a live one must move both alike.
class EntryMaxOptionsTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    open_session();
    state().set_derivative_current_price(22500.0);
    exec_ = std::make_unique<OrderExecutor>(broker, sleeper, std::make_shared<StopEvent>());
    exec_->set_risk_manager(std::make_shared<RiskManager>());
    exec_->set_notice_callback([this](const std::string& m) { notices_.push_back(m); });
  }
  void TearDown() override {
    // The executor goes first: its notice callback writes into this fixture, and it was built on
    // the base's broker and sleeper.
    exec_.reset();
    EngineTest::TearDown();
  }
  // An entry ready to size: `derivative`'s call `symbol` at `price`.
  void ready(const std::string& derivative, const std::string& symbol, double price, double balance,
             long long max_options, bool live) {
    state().set_derivative(derivative);
    state().set_call_option(symbol);
    state().set_call_current_close(price);
    state().set_account_balance(balance);
    state().set_max_num_of_option(max_options);
    if (live) state().set_trading_mode(std::string(LIVE));
  }
  long long bought() const {
    long long n = 0;
    for (const auto& r : state().orders()) n += r.qty;
    return n;
  }
  long long broker_buys() const {
    long long n = 0;
    // Adds up the units asked for, not those filled, so a request above the cap shows whatever the
    // broker does with it. A request without a quantity counts as 0.
    for (const auto& o : broker->placed_orders()) n += o.request.qty.value_or(0);
    return n;
  }
  TradeState& state() const { return state_manager().get_state(); }

  std::unique_ptr<OrderExecutor> exec_;
  std::vector<std::string> notices_;
};

// `expected` picks the branch of the test: above 0 the buy must go through with just that many
// units, at 0 it must be refused. `lot` serves the refusal branch, for the notice's text and for
// the cap that then lets one lot through.
struct Sized {
  const char* name;
  std::string derivative, symbol;
  long long max_options;
  bool live;
  long long expected;  // 0: nothing bought
  long long lot;
};
// GoogleTest finds this by argument type and prints the row's name in place of the struct's bytes.
void PrintTo(const Sized& c, std::ostream* os) { *os << c.name; }

class MaxOptionsTable : public EntryMaxOptionsTest, public ::testing::WithParamInterface<Sized> {};

// A balance of 10,00,000 at 100 would buy 153 lots of NIFTY, 500 of SENSEX.
TEST_P(MaxOptionsTable, AnEntryBuysTheWholeLotsMaxOptionsAllowsOrNothingAndTellsWhy) {
  const Sized& c = GetParam();
  ready(c.derivative, c.symbol, 100.0, 1'000'000.0, c.max_options, c.live);
  if (c.expected > 0) {
    ASSERT_TRUE(exec_->buy_option(CALL));
    EXPECT_EQ(state().positions_hold(), c.expected);
    EXPECT_EQ(bought(), c.expected);
    EXPECT_EQ(broker_buys(), c.live ? c.expected : 0);
    EXPECT_TRUE(notices_.empty());
    return;
  }
  EXPECT_FALSE(exec_->buy_option(CALL));
  // Stands for the next pass of a signal that stays on; the single notice counted below covers
  // both calls.
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_FALSE(state().order_pending());
  EXPECT_EQ(bought(), 0);
  EXPECT_EQ(broker->call_count("place_order"), 0u);
  EXPECT_TRUE(orders().list_for_session(state().session_id().value_or(0)).empty());
  ASSERT_EQ(notices_.size(), 1u) << "told once, not at every pass of the signal";
  EXPECT_NE(notices_[0].find("Max Options is " + std::to_string(c.max_options) + " units, less than one lot of " +
                             c.derivative + " (" + std::to_string(c.lot) + " units)"),
            std::string::npos)
      << notices_[0];
  EXPECT_EQ(exec_->last_failed_entry_time(), 0.0) << "a setting, not a failed order: no cooldown";

  // Raised to one lot, the next entry buys that lot.
  state().set_max_num_of_option(c.lot);
  ASSERT_TRUE(exec_->buy_option(CALL));
  EXPECT_EQ(state().positions_hold(), c.lot);
}

// A cap between two lots is rounded down: 190 / 65 gives 2 lots, 130 units, and 50 / 20 gives 2
// lots, 40 units. At 64 and 19 the cap is one unit short of a lot.
INSTANTIATE_TEST_SUITE_P(
    Entries, MaxOptionsTable,
    ::testing::Values(Sized{"NiftyPaper2Lots", "NIFTY", test::CE, 130, false, 130, 65},
                      Sized{"NiftyLive2Lots", "NIFTY", test::CE, 130, true, 130, 65},
                      Sized{"NiftyLiveCapBetweenLots", "NIFTY", test::CE, 190, true, 130, 65},
                      Sized{"SensexPaper2Lots", "SENSEX", "SENSEX2532075000CE", 40, false, 40, 20},
                      Sized{"SensexLiveCapBetweenLots", "SENSEX", "SENSEX2532075000CE", 50, true, 40, 20},
                      Sized{"NiftyPaperBelowOneLot", "NIFTY", test::CE, 64, false, 0, 65},
                      Sized{"SensexLiveBelowOneLot", "SENSEX", "SENSEX2532075000CE", 19, true, 0, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryMaxOptionsTest, TheStepDownToACheaperStrikeKeepsToTheCap) {
  // 13,000 at 1,000 pays for 13 units, less than a lot of 65, so the entry moves to a cheaper
  // strike. At 10 the balance pays for 1,300 units, and the cap of 130 must still hold after the
  // change.
  ready("NIFTY", test::CE, 1000.0, 13000.0, 130, true);  // no lot at 1000
  broker->set_price("NIFTY22550CE", 10.0);                 // 20 lots at 10
  ASSERT_TRUE(exec_->buy_option(CALL));
  EXPECT_EQ(state().current_trading_symbol(), std::string("NIFTY22550CE"));
  EXPECT_EQ(state().positions_hold(), 130);
  EXPECT_EQ(broker_buys(), 130);
}

}  // namespace
}  // namespace kestrelvane
