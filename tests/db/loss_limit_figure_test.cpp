// The day as the loss limit counts it, read from the sell rows: each sell on
// its own, a broker's price in full, a quote never as a gain, and a quote read
// after the sale no better than the trade's stop.
#include <gtest/gtest.h>

#include "db/crud.h"
#include "db/records_crud.h"
#include "support/fake_clock.h"
#include "support/sold_rows.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

using test::BoughtChild;
using test::SoldPart;

class LossLimitFigure : public test::InstalledStorageTest {
 protected:
  test::ScopedFakeClock clk{test::ist_instant(2026, 3, 10, 9, 15, 0)};
};

TEST_F(LossLimitFigure, EachSellCountsOnItsOwn) {
  using Trade = std::vector<BoughtChild>;
  struct Case {
    const char* name;
    std::vector<Trade> trades;
    double day;    // the day's P&L, as the history sums it
    double limit;  // as the loss limit counts it
    long long quoted;
  };
  const Case cases[] = {
      {"a plain broker-priced day", {{{100.0, 95.0, {{75, 90.0}}}}, {{100.0, 95.0, {{75, 112.0}}}}}, 150.0, 150.0, 0},
      {"one entry's two children: a broker-priced loss and a quoted gain",
       {{{100.0, 95.0, {{75, 90.0}}}, {100.0, 95.0, {{75, 112.0, "QUOTE"}}}}},
       150.0,
       -750.0,
       1},
      {"a quote read at a restart, long after the sale, counts as a sale at the stop",
       {{{99.0, 91.0, {{130, 120.0, "QUOTE", true}}}}},
       2730.0,
       -1040.0,
       1},
      {"a restart's quote below the stop counts the quote",
       {{{100.0, 95.0, {{75, 90.0, "QUOTE", true}}}}},
       -750.0,
       -750.0,
       1},
      {"a restart's quote with the stop trailed above the entry counts no gain",
       {{{100.0, 110.0, {{75, 120.0, "QUOTE", true}}}}},
       1500.0,
       0.0,
       1},
      {"a running exit's quoted loss counts in full", {{{100.0, 95.0, {{75, 96.0, "QUOTE"}}}}}, -300.0, -300.0, 1},
      {"one child sold in two parts, one of them quoted",
       {{{100.0, 95.0, {{65, 90.0}, {65, 120.0, "QUOTE"}}}}},
       650.0,
       -650.0,
       1},
      {"an unpriced trade counts nothing", {{{100.0, 95.0, {}}}, {{100.0, 95.0, {{65, 99.0}}}}}, -65.0, -65.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get_db()->execute("DELETE FROM orders");
    const long long session = sessions().create("PAPER", "NSE", "NIFTY", 75, "1m");
    int n = 0;
    for (const auto& t : c.trades) {
      clk->advance(std::chrono::minutes(1));
      test::write_sold_trade(session, "E-" + std::to_string(++n), t);
    }
    const auto read = orders().closed_today();
    ASSERT_FALSE(read.failed);
    EXPECT_EQ(read.rows.size(), c.trades.size());
    EXPECT_NEAR(read.limit_pnl, c.limit, 1e-6);
    const auto stats = orders().period_statistics("today");
    EXPECT_NEAR(stats.total_pnl, c.day, 1e-6);
    EXPECT_EQ(stats.quoted, c.quoted);
  }
}

}  // namespace
}  // namespace kestrelvane
