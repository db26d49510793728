/*
 * Exercises the gate that decides whether a new trade may be opened, against the orders table, an
 * adjustable clock and shared limits. The tests write closed rows, set limits through state(), and
 * compare the verdict, its exact text and the breaches passed to a listener. Because the gate
 * keeps what it read of the day for a few seconds, changed rows show only after an invalidation, a
 * cleanup or a large enough clock move. Unreadable tables and closes still waiting to be written
 * must lead to a refusal, even when a cached day would have allowed the trade.
 */
#include "trade/risk_manager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/connector.h"
#include "db/records_crud.h"
#include "support/singletons.h"
#include "trade/order_journal.h"
#include "support/engine_test.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

class RiskManagerTest : public test::EngineTest {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test runs with an invalid session
  // id or a null risk_.
  void SetUp() override {
    EngineTest::SetUp();
    session_ = sessions().create("PAPER");
    ASSERT_GT(session_, 0);
    risk_ = std::make_unique<RiskManager>();
    risk_->add_risk_breach_listener([this](const std::string& reason) {
      std::lock_guard lk(mu_);
      breaches_.push_back(reason);
    });
  }

  // One closed child order of today; `entry_key` the key its entry's children share.
  void close_row(double pnl, const char* entry_key = nullptr) {
    // The exit price is derived from the profit so that the two agree: -3000 over 75 units gives
    // 100 - 40 = 60. A failed assertion leaves only this helper, not the calling test.
    const auto id = orders().create(session_, "NIFTY2532022500CE", "Call", 75, "B1", 100.0);
    ASSERT_GT(id, 0);
    if (entry_key) get_db()->execute("UPDATE orders SET entry_key = ? WHERE id = ?", {Json(entry_key), Json(id)});
    ASSERT_TRUE(orders().close_order(id, 100.0 + pnl / 75, pnl, "Call exit: Target profit hit."));
  }
  std::vector<std::string> breaches() {
    std::lock_guard lk(mu_);
    return breaches_;
  }
  // Table names cannot be bound as SQL parameters, hence the concatenation. Renaming keeps the
  // rows, so the reverse call restores the table.
  void rename_orders(const char* from, const char* to) {
    get_db()->execute(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
  }

  long long session_ = 0;
  std::unique_ptr<RiskManager> risk_;
  std::mutex mu_;
  std::vector<std::string> breaches_;
};

TEST_F(RiskManagerTest, ChecksInOrderWithTheirTextsAndBreaches) {
  struct Case {
    const char* name;
    std::optional<std::string> position;
    bool pending;
    int hour;  // IST; 16 is after the close
    std::vector<double> closed_pnls;
    long long max_trades;
    double max_loss;
    std::string reason;  // empty: allowed
    bool breach;
    const char* entry_key = nullptr;  // shared by the closed rows: one entry's children
  };
  // The first three rows all run at 16:00, so the earlier reason winning proves the order:
  // position, pending order, market hours. Those first two refusals raise no breach. The loss
  // limit is inclusive: -2500.10 - 2499.90 = -5000.00 blocks, while -4999.99 passes. A limit of 0
  // therefore blocks an empty day, as 0 ≤ 0.
  const std::vector<Case> cases = {
      {"open position, market closed", "Call", false, 16, {}, 10, -5000.0, "Position already open: Call", false},
      {"pending order, market closed", std::nullopt, true, 16, {}, 10, -5000.0, "Order already pending", false},
      {"market closed", std::nullopt, false, 16, {}, 10, -5000.0, "Market is closed", true},
      {"trade count", std::nullopt, false, 10, {10, 10, 10}, 3, -5000.0, "Max trades/day reached (3/3)", true},
      {"two rows written before entry keys count two", std::nullopt, false, 10, {5, 5}, 2, -5000.0, "Max trades/day reached (2/2)", true},
      {"one entry's two children count one", std::nullopt, false, 10, {5, 5}, 2, -5000.0, "", false, "E-1"},
      {"one entry's loss is the sum of its children's", std::nullopt, false, 10, {-2500.0, -2500.0}, 2, -5000.0,
       "Daily loss limit hit (₹-5000.00 ≤ ₹-5000.00)", true, "E-2"},
      {"loss at the limit", std::nullopt, false, 10, {-2500.10, -2499.90}, 10, -5000.0,
       "Daily loss limit hit (₹-5000.00 ≤ ₹-5000.00)", true},
      {"one paisa above the limit", std::nullopt, false, 10, {-2500.0, -2499.99}, 10, -5000.0, "", false},
      {"loss limit 0 before any trade", std::nullopt, false, 10, {}, 10, 0.0, "Daily loss limit hit (₹0.00 ≤ ₹0.00)",
       true},
      {"all clear", std::nullopt, false, 10, {250.0}, 10, -5000.0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get_db()->execute("DELETE FROM orders");
    for (double pnl : c.closed_pnls) close_row(pnl, c.entry_key);
    state().set_current_position(c.position);
    state().set_order_pending(c.pending);
    state().set_max_trades_per_day(c.max_trades);
    state().set_max_daily_loss(c.max_loss);
    clock().set(test::ist_instant(2025, 3, 17, c.hour, 0, 0));
    // Consecutive cases set the clock to the same 10:00:00, so without this the previous case's
    // rows would still be served as zero seconds old.
    risk_->invalidate_cache();
    {
      std::lock_guard lk(mu_);
      breaches_.clear();
    }
    const auto [allowed, reason] = risk_->should_allow_trade();
    EXPECT_EQ(allowed, c.reason.empty());
    EXPECT_EQ(reason, c.reason);
    // A breach must be reported exactly once and carry the same text as the verdict.
    EXPECT_EQ(breaches(), c.breach ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
  }
}

TEST_F(RiskManagerTest, CachesForFiveSecondsEitherWayUntilInvalidated) {
  state().set_max_trades_per_day(1);
  EXPECT_TRUE(risk_->should_allow_trade().first);
  close_row(100.0);

  clock().advance(4s);
  EXPECT_TRUE(risk_->should_allow_trade().first) << "a check within 5 s answers from the cache";

  // The day is read again at 4 s and now shows the row, one of one allowed.
  risk_->invalidate_cache();
  EXPECT_EQ(risk_->should_allow_trade().second, "Max trades/day reached (1/1)");

  get_db()->execute("DELETE FROM orders");
  // This takes the clock from 4 s to -6 s, an age of -10 s. A plain "age below 5 s" test would
  // accept that and keep the old refusal, so the distance has to count in both directions.
  clock().advance(-10s);
  EXPECT_TRUE(risk_->should_allow_trade().first) << "a clock set back 10 s makes the cache stale";

  close_row(100.0);
  clock().advance(6s);
  EXPECT_FALSE(risk_->should_allow_trade().first) << "6 s later the rows are read again";
}

TEST_F(RiskManagerTest, FailsClosedOnAnUnreadableTableAndRecovers) {
  EXPECT_TRUE(risk_->should_allow_trade().first);
  // Without this the next check could answer from the day just cached and never touch the renamed
  // table.
  risk_->invalidate_cache();
  rename_orders("orders", "orders_away");

  const auto [allowed, reason] = risk_->should_allow_trade();
  EXPECT_FALSE(allowed);
  EXPECT_EQ(reason.rfind("Risk check error: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("orders"), std::string::npos) << reason;
  // A failed read refuses the trade but is not a breach, so listeners hear nothing.
  EXPECT_TRUE(breaches().empty());
  EXPECT_TRUE(logs.contains("[RiskManager] Failed to get today's orders: "));
  EXPECT_EQ(risk_->get_risk_summary(), RiskManager::fallback_summary());

  // Neither an invalidation nor a clock move follows, so the allowed answer can only come from a
  // new read.
  rename_orders("orders_away", "orders");
  EXPECT_TRUE(risk_->should_allow_trade().first) << "a failure is never cached";
}

// A close the database refused waits in the journal: the gate judges no day
// without it, and once it is written the day is read again, cache or not.
TEST_F(RiskManagerTest, NeverJudgesADayWhoseClosesWaitInMemory) {
  state().set_max_daily_loss(-500.0);
  // The close below loses (92 - 100) × 130 = -1040, well past the limit of -500.
  const long long id = orders().create(session_, "NIFTY2532022500CE", "Call", 130, "B1", 100.0);
  ASSERT_TRUE(orders().confirm(id, std::string("B1")));
  EXPECT_TRUE(risk_->should_allow_trade().first) << "the day read and cached: no loss yet";

  refuse_writes(true, test::reset_key());
  EXPECT_FALSE(journal::closed(id, 92.0, -1040.0, "Call exit: Option price below stop loss."));
  // The cached day is still fresh and would allow the trade; the waiting close has to override it.
  const auto [allowed, reason] = risk_->should_allow_trade();
  EXPECT_FALSE(allowed);
  EXPECT_EQ(reason, "Risk check error: 1 order row write(s) wait for the database, so today's trades cannot be counted");
  EXPECT_EQ(risk_->get_risk_summary()["block_reason"], reason);

  refuse_writes(false, test::reset_key());
  ASSERT_TRUE(journal::catch_up(true));
  EXPECT_EQ(risk_->should_allow_trade().second, "Daily loss limit hit (₹-1040.00 ≤ ₹-500.00)")
      << "the cached day without the close is not used";
}

TEST_F(RiskManagerTest, SummaryKeysInOrderWithLossTestedFirst) {
  close_row(-3000.0);
  close_row(-2000.0);
  state().set_max_trades_per_day(2);
  state().set_daily_target(0.0);
  // Both limits are reached here, two of two trades and -5000 of -5000, and the loss is the reason
  // given.
  const Json s = risk_->get_risk_summary();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"trades_today", "pnl_today", "max_loss_remaining",
                                            "max_trades_remaining", "is_blocked", "block_reason", "max_loss",
                                            "max_trades", "daily_target", "progress_to_target", "day_pnl",
                                            "day_pnl_estimate"}));
  EXPECT_EQ(s["trades_today"], 2);
  EXPECT_DOUBLE_EQ(s["pnl_today"].get<double>(), -5000.0);
  EXPECT_DOUBLE_EQ(s["max_loss_remaining"].get<double>(), 0.0);
  EXPECT_EQ(s["max_trades_remaining"], 0);
  EXPECT_EQ(s["is_blocked"], true);
  EXPECT_EQ(s["block_reason"], "Daily loss limit hit (₹-5000.00 ≤ ₹-5000.00)");
  EXPECT_EQ(s["max_trades"], 2);
  // A target of 0 yields a progress of 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(s["progress_to_target"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s["day_pnl"].get<double>(), -5000.0);
  EXPECT_EQ(s["day_pnl_estimate"], false);

  get_db()->execute("DELETE FROM orders");
  close_row(1000.0);
  state().set_daily_target(4000.0);
  risk_->invalidate_cache();
  const Json t = risk_->get_risk_summary();
  EXPECT_EQ(t["is_blocked"], false);
  EXPECT_EQ(t["block_reason"], "");
  EXPECT_EQ(t["max_trades_remaining"], 1);
  // Profit widens the room for loss: 5000 + 1000 = 6000. Progress is a percentage, 1000 of 4000
  // being 25.
  EXPECT_DOUBLE_EQ(t["max_loss_remaining"].get<double>(), 6000.0);
  EXPECT_DOUBLE_EQ(t["progress_to_target"].get<double>(), 25.0);
}

// A trade whose sell was priced from a quote (the broker gave no fill price)
// may hide a loss behind its estimate: its loss counts, its gain does not.
TEST_F(RiskManagerTest, AnEstimateFromAQuoteCountsItsLossButNoneOfItsGain) {
  // The entry's whole sale, at the price it closed at.
  auto sold_from_a_quote = [&] {
    // Takes the newest row as the entry, so it must be called right after the close_row it belongs
    // to; a second call would pick up the sell row.
    const Json entry = get_db()->execute("SELECT id, exit_price FROM orders ORDER BY id DESC LIMIT 1").rows.at(0);
    get_db()->execute(
        "INSERT INTO orders (session_id, symbol, position_type, quantity, exit_price, status, side, parent_id, "
        "price_source) VALUES (?, 'NIFTY2532022500CE', 'Call', 75, ?, 'CONFIRMED', 'SELL', ?, 'QUOTE')",
        {Json(session_), entry["exit_price"], entry["id"]});
  };
  // The quoted gain of 2730 counts as 0, the quoted loss of -300 in full, and the last 100 in full
  // as it has no quoted sell: 0 - 300 + 100 = -200, exactly the limit. The sell rows add nothing
  // to the trade count.
  close_row(2730.0);
  sold_from_a_quote();
  close_row(-300.0);
  sold_from_a_quote();
  close_row(100.0);
  state().set_max_daily_loss(-200.0);
  const Json s = risk_->get_risk_summary();
  EXPECT_EQ(s["trades_today"], 3);
  EXPECT_NEAR(s["pnl_today"].get<double>(), -200.0, 1e-6);
  EXPECT_EQ(s["block_reason"], "Daily loss limit hit (₹-200.00 ≤ ₹-200.00)");
}

TEST_F(RiskManagerTest, CleanupEmptiesTheCachesAndStaysUsable) {
  state().set_max_trades_per_day(1);
  EXPECT_TRUE(risk_->should_allow_trade().first);
  close_row(10.0);
  // The clock has not moved, so only emptied caches let the next check see the new row and refuse
  // at one of one.
  risk_->cleanup();
  EXPECT_TRUE(logs.contains("[RiskManager] Cleanup completed"));
  EXPECT_FALSE(risk_->should_allow_trade().first);
}

}  // namespace
}  // namespace kestrelvane
