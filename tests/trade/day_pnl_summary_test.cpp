// The risk summary carries the day's own P&L (its closed trades as the
// history counts them) and whether a trade of it is priced from a quote,
// beside the loss limit's view, all from one cached read of the day's rows.
#include <gtest/gtest.h>

#include "db/connector.h"
#include "db/records_crud.h"
#include "support/engine_test.h"
#include "support/singletons.h"
#include "support/sold_rows.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::BoughtChild;
using Trade = std::vector<BoughtChild>;

class DayPnlSummary : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = sessions().create("PAPER");
    ASSERT_GT(session_, 0);
  }
  void write(const std::vector<Trade>& trades) {
    for (const auto& t : trades) test::write_sold_trade(session_, "E-" + std::to_string(++written_), t);
  }
  long long session_ = 0;
  int written_ = 0;
};

TEST_F(DayPnlSummary, TheDaysOwnFigureBesideTheLossLimitsView) {
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    double day;
    bool estimate;
    double limit;
  };
  const Case cases[] = {
      {"an empty day", {}, 0.0, false, 0.0},
      {"broker prices only", {{{100.0, 95.0, {{75, 90.0}}}}, {{100.0, 95.0, {{75, 112.0}}}}}, 150.0, false, 150.0},
      {"a broker-priced -750 beside a quoted +900 of the same entry",
       {{{100.0, 95.0, {{75, 90.0}}}, {100.0, 95.0, {{75, 112.0, "QUOTE"}}}}},
       150.0,
       true,
       -750.0},
      {"fills of -910 priced at a restart from a quote of +2,730, stop 91",
       {{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}}},
       2730.0,
       true,
       -1040.0},
  };
  RiskManager risk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get_db()->execute("DELETE FROM orders");
    write(c.trades);
    risk.invalidate_cache();
    Json s = risk.get_risk_summary();
    ASSERT_TRUE(s["day_pnl"].is_number()) << s.dump();
    EXPECT_NEAR(s["day_pnl"].get<double>(), c.day, 1e-6);
    EXPECT_EQ(s["day_pnl_estimate"], c.estimate);
    EXPECT_NEAR(s["pnl_today"].get<double>(), c.limit, 1e-6);
    EXPECT_EQ(s["trades_today"], static_cast<long long>(c.trades.size()));
  }
}

// The day's figure and the loss limit's come from the same read: a trade
// closed within the cache's 5 s changes neither; a read after it both.
TEST_F(DayPnlSummary, OneCachedReadGivesBothFigures) {
  RiskManager risk;
  write({{{100.0, 95.0, {{75, 90.0}}}}});
  Json first = risk.get_risk_summary();
  EXPECT_NEAR(first["day_pnl"].get<double>(), -750.0, 1e-6);

  write({{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}}});
  clock().advance(2s);
  Json cached = risk.get_risk_summary();
  EXPECT_NEAR(cached["day_pnl"].get<double>(), -750.0, 1e-6);
  EXPECT_EQ(cached["day_pnl_estimate"], false);
  EXPECT_NEAR(cached["pnl_today"].get<double>(), -750.0, 1e-6);

  clock().advance(4s);
  Json read = risk.get_risk_summary();
  EXPECT_NEAR(read["day_pnl"].get<double>(), 1980.0, 1e-6);
  EXPECT_EQ(read["day_pnl_estimate"], true);
  EXPECT_NEAR(read["pnl_today"].get<double>(), -1790.0, 1e-6);
}

// Rows that cannot be read give no day: the summary says it is not known
// rather than a day of 0.
TEST_F(DayPnlSummary, UnreadableRowsGiveNoDay) {
  RiskManager risk;
  write({{{100.0, 95.0, {{75, 90.0}}}}});
  get_db()->execute("ALTER TABLE orders RENAME TO orders_away");
  Json s = risk.get_risk_summary();
  ASSERT_TRUE(s.contains("day_pnl")) << s.dump();
  EXPECT_TRUE(s["day_pnl"].is_null()) << s.dump();
  EXPECT_EQ(s["day_pnl_estimate"], false);
  get_db()->execute("ALTER TABLE orders_away RENAME TO orders");
}

}  // namespace
}  // namespace kestrelvane
