// The gate's loss limit counts every broker-priced loss in full; no gain
// priced from a quote offsets it, and a quote read after the sale counts no
// better than the trade's stop.
#include <gtest/gtest.h>

#include "db/connector.h"
#include "db/records_crud.h"
#include "support/engine_test.h"
#include "support/singletons.h"
#include "support/sold_rows.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using test::BoughtChild;

class LossLimitBySell : public test::EngineTest {};

TEST_F(LossLimitBySell, TheGateAndItsSummaryCountEachSellOnItsOwn) {
  using Trade = std::vector<BoughtChild>;
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    double max_loss;
    double counted;
    std::string reason;  // empty: allowed
  };
  // With 75 units bought at 100, a sale at 90 is -750 and one at 112 is +900: both broker-priced
  // they count 150, but a quoted +900 counts nothing and -750 stays. In the last row 130 units
  // bought at 99 are quoted at 120, +2,730, yet count at the stop of 91: 130 x (91 - 99) = -1,040.
  const Case cases[] = {
      {"a plain broker-priced day", {{{100.0, 95.0, {{75, 90.0}}}}, {{100.0, 95.0, {{75, 112.0}}}}}, -700.0, 150.0, ""},
      {"a broker-priced -750 beside a quoted +900 of the same entry",
       {{{100.0, 95.0, {{75, 90.0}}}, {100.0, 95.0, {{75, 112.0, "QUOTE"}}}}},
       -700.0,
       -750.0,
       "Daily loss limit hit (₹-750.00 ≤ ₹-700.00)"},
      {"fills of -910 priced at a restart from a quote of +2,730, stop 91",
       {{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}}},
       -1000.0,
       -1040.0,
       "Daily loss limit hit (₹-1040.00 ≤ ₹-1000.00)"},
  };
  const long long session = sessions().create("PAPER");
  RiskManager risk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One session and one RiskManager serve all the cases, so each starts with no orders, the same
    // time of day and, once its rows are written, an emptied cache. Otherwise it would be judged
    // on figures of the case before.
    get_db()->execute("DELETE FROM orders");
    clock().set(test::ist_instant(2025, 3, 17, 10, 0, 0));
    int n = 0;
    for (const auto& t : c.trades) test::write_sold_trade(session, "E-" + std::to_string(++n), t);
    // Set well above the trades written, so that the daily loss alone can block.
    state().set_max_trades_per_day(10);
    state().set_max_daily_loss(c.max_loss);
    risk.invalidate_cache();
    const auto [allowed, reason] = risk.should_allow_trade();
    EXPECT_EQ(allowed, c.reason.empty());
    EXPECT_EQ(reason, c.reason);
    const Json summary = risk.get_risk_summary();
    EXPECT_NEAR(summary["pnl_today"].get<double>(), c.counted, 1e-6);
    EXPECT_EQ(summary["block_reason"], c.reason);
  }
}

}  // namespace
}  // namespace kestrelvane
