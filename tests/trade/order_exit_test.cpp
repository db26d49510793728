/*
 * Exercises how OrderExecutor closes an open trade against a scripted broker double, checking the
 * sells sent, the order rows, the in-memory state, the notices and the closed-trade callback. A
 * test usually opens a trade with hold(), scripts the broker's answers, calls exit_position() and
 * then compares what sells() and closed_ gathered. A refused sale leaves a shorter record behind,
 * so tests of retries must first move the clock with until_the_next_try(), or the executor sends
 * nothing. Fill prices, quotes and ticks differ between tries so that a profit shows which try
 * earned it. The later tests cover sells of unknown outcome, the lock shared with entries, and
 * confirmations that no longer match the open trade.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "db/records_crud.h"
#include "support/engine_test.h"
#include "support/singletons.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::OrderOutcome;
using ::testing::_;

// Adds a live executor, a trading session and a list of closed trades to the engine fixture. The
// broker, state, clock and logs used throughout come from the base.
class OrderExitTest : public test::EngineTest {
 protected:
  // The base runs first because the session and the executor are built on what it provides. The
  // closed-trade callback captures this and copies each trade into closed_, so its size tells how
  // many trades the executor reported as finished.
  void SetUp() override {
    EngineTest::SetUp();
    session_ = open_session();
    exec_ = std::make_unique<OrderExecutor>(broker, sleeper, stop_);
    exec_->set_risk_manager(std::make_shared<RiskManager>());
    exec_->set_on_trade_closed_callback([this](const ClosedTrade& t) { closed_.push_back(t); });
  }
  // An open position of records, each with its row.
  void hold(std::vector<OrderRecord> records, double buy, double tick, const std::string& mode = "Live") {
    // The mode here is the application's, while each record carries its own mode; one test makes
    // the two differ on purpose.
    state().set_trading_mode(mode);
    // The loop works on the function's own copies and overwrites symbol and id, which is why
    // callers pass 0 and an empty string for them. The row has to be created before set_orders(),
    // since its id is what ties the record in memory to the database.
    for (auto& r : records) {
      r.symbol = CE;
      r.id = orders().create(session_, CE, "Call", r.qty, r.broker_id, r.price);
    }
    state().set_orders(records);
    state().set_current_position(std::string(CALL));
    state().set_current_trading_symbol(CE);
    state().set_current_buy_price(buy);
    state().set_current_price(tick);
    // Each trade opened here gets the same start time. A test that wants its next trade told apart
    // by time must set another one after calling hold().
    state().set_current_trade_started_time(DateTime::naive(2026, 3, 17, 10, 5, 0));
  }
  // The open trade as a confirmation dialog shows it.
  ExpectedPosition shown() {
    return open_position_now();
  }
  // The clock moves on to when the refused exit may be tried again.
  void until_the_next_try() {
    // The due time and epoch_seconds_now() are both in seconds, so their difference is exactly how
    // far the clock must go. Nothing moves if the retry is already due.
    const auto due = exec_->refused_exit_due();
    ASSERT_TRUE(due.has_value()) << "a refused exit waits";
    const double wait = *due - epoch_seconds_now();
    if (wait > 0) clock().advance(std::chrono::duration<double>(wait));
  }
  // Quantities of the sells the broker took, in order. A sell scripted as Refuse is absent, while
  // one scripted as Reject or Timeout is counted, so this differs from the number of calls to
  // sell_at_current.
  std::vector<long long> sells() {
    std::vector<long long> out;
    for (const auto& o : broker->placed_orders())
      if (o.operation == "sell_at_current") out.push_back(o.request.qty.value_or(0));
    return out;
  }

  // Session under which hold() creates its rows.
  long long session_ = 0;
  // Shared with the executor, so setting it in a test puts the executor into shutdown.
  std::shared_ptr<StopEvent> stop_ = std::make_shared<StopEvent>();
  std::unique_ptr<OrderExecutor> exec_;
  // Filled by the callback from SetUp(); it stays empty while part of a trade is still held.
  std::vector<ClosedTrade> closed_;
};

TEST_F(OrderExitTest, ALiveTwoChildExitClosesBothRowsAndReportsTheSum) {
  hold({{0, "B1", 75, "", 100.05, "LIVE"}, {0, "B2", 75, "", 100.05, "LIVE"}}, 100.05, 110.0);
  // Taken while the trade is open, because the row ids are needed after the exit has cleared the
  // position.
  const auto rows_before = state().orders();
  // A live exit reads the balance back from the broker, so this figure must turn up in the state
  // afterwards.
  broker->set_balance(250000.0);
  const auto result = exec_->exit_position("Call exit: Target profit hit.");
  ASSERT_TRUE(result);
  for (const auto& r : rows_before) {
    const Json row = orders().get(r.id);
    EXPECT_EQ(row["status"], "CLOSED");
    EXPECT_DOUBLE_EQ(row["exit_price"].get<double>(), 110.0);
    // Each row carries its own share, 9.95 * 75 = 746.25, and the callback gets the sum, 1492.50.
    // The comparison has a tolerance because 100.05 has no exact binary form.
    EXPECT_NEAR(row["pnl"].get<double>(), (110.0 - 100.05) * 75, 1e-9);
  }
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_NEAR(closed_[0].pnl, (110.0 - 100.05) * 150, 1e-9);
  EXPECT_TRUE(closed_[0].won);
  EXPECT_EQ(closed_[0].position, std::string(CALL));
  EXPECT_DOUBLE_EQ(closed_[0].buy_price, 100.05);
  EXPECT_EQ(closed_[0].reason, "Call exit: Target profit hit.");
  EXPECT_EQ(result.qty, 150);
  EXPECT_DOUBLE_EQ(state().account_balance(), 250000.0);
  EXPECT_EQ(state().previous_position(), std::string(CALL));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(sells(), (std::vector<long long>{75, 75}));
  EXPECT_TRUE(logs.contains("RiskManager cache invalidated"));
}

TEST_F(OrderExitTest, APaperExitSendsNothingAndKeepsTheBalance) {
  hold({{0, "PAPER_12345_1742185800", 130, "", 99.0, "PAPER"}}, 99.0, 101.0, "Paper");
  const long long row = state().orders()[0].id;
  state().set_account_balance(13000.0);
  ASSERT_TRUE(exec_->exit_position("Manual Exit"));
  EXPECT_TRUE(sells().empty());
  // The balance in the state must survive because a paper exit does not ask the broker for one at
  // all; the row is still closed, at the tick of 101.
  EXPECT_EQ(broker->call_count("get_balance"), 0u);
  EXPECT_EQ(orders().get(row)["status"], "CLOSED");
  EXPECT_DOUBLE_EQ(orders().get(row)["exit_price"].get<double>(), 101.0);
  EXPECT_DOUBLE_EQ(state().account_balance(), 13000.0);
}

TEST_F(OrderExitTest, ARefusedSaleKeepsOnlyThatRecordAndTheRetryReportsTheWholeTrade) {
  hold({{0, "B1", 75, "", 100.0, "LIVE"}, {0, "B2", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
  const auto records = state().orders();
  // Outcomes are used up one per sell, in the order the sells are placed: B1 fills and B2 is
  // refused.
  broker->script_orders({OrderOutcome::Fill, OrderOutcome::Refuse});
  EXPECT_FALSE(exec_->exit_position("Signal exit"));
  EXPECT_EQ(orders().get(records[0].id)["status"], "CLOSED");
  // A row stays PENDING as long as its record still holds shares, which lets the retry find and
  // close it.
  EXPECT_EQ(orders().get(records[1].id)["status"], "PENDING");
  ASSERT_EQ(state().orders().size(), 1u);
  EXPECT_EQ(state().orders()[0].broker_id, std::string("B2"));
  EXPECT_TRUE(closed_.empty());

  until_the_next_try();
  // A new price makes the second sale's profit differ from the first, so a retry that forgot the
  // first try would show a wrong total.
  state().set_current_price(120.0);
  const auto result = exec_->exit_position("Signal exit");
  ASSERT_TRUE(result);
  EXPECT_EQ(sells(), (std::vector<long long>{75, 75}));
  ASSERT_EQ(closed_.size(), 1u);
  // B1 earned 10 * 75 = 750 in the first try and B2 earned 20 * 75 = 1500 in the second, so one
  // callback reports 2250 for 150 shares.
  EXPECT_DOUBLE_EQ(closed_[0].pnl, 10.0 * 75 + 20.0 * 75) << "both attempts count";
  EXPECT_EQ(closed_[0].qty, 150);
  EXPECT_DOUBLE_EQ(result.pnl, closed_[0].pnl);
}

// A sale the broker will not make is told once per trade through the notice
// callback -- the broker's words and the sell's own id (a sell rejected in the
// book has one), never the entry's -- the retries go on quietly, and the exit
// that goes through in the end is told too. Another trade starts anew.
TEST_F(OrderExitTest, ARefusedSaleIsToldOncePerTradeAndAgainWhenTheExitGoesThrough) {
  constexpr const char* RMS = "RMS:Rule: Check circuit limit including square off order exceeds";
  std::vector<std::string> told;
  exec_->set_notice_callback([&](const std::string& m) { told.push_back(m); });
  broker->set_reject_reason(RMS);
  // With a fill price from the broker, no notice about a quoted price gets into told, and the
  // counts below are of refusal and completion notices alone.
  broker->set_fill_price(92.0);
  // One outcome for each of the four tries. Reject gives the sell an order id, here FAKE-1, and
  // Refuse gives none, so both wordings of the message are covered.
  broker->script_orders({OrderOutcome::Reject, OrderOutcome::Refuse, OrderOutcome::Refuse, OrderOutcome::Fill});
  hold({{0, "B-ENTRY", 75, "", 100.0, "LIVE"}}, 100.0, 92.0);
  const auto first = exec_->exit_position("Call exit: Option price below stop loss.");
  EXPECT_FALSE(first);
  EXPECT_TRUE(first.told);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Exit refused by the broker: Call " + CE +
                         " x75 is still open (Call exit: Option price below stop loss.). The broker's reason: " + RMS +
                         " (sell order FAKE-1). The sell is tried again in 2 s, then at pauses that grow to 60 s at most, "
                         "until it goes through; your own Exit goes at once.");
  EXPECT_EQ(logs.count("Exit refused by the broker"), 1u);
  EXPECT_FALSE(logs.contains("B-ENTRY"));

  // Clearing the first refusal's log lines lets the check for warnings below speak for the retries
  // alone.
  logs.clear();
  for (int retry = 0; retry < 2; ++retry) {
    until_the_next_try();
    const auto again = exec_->exit_position("Call exit: Option price below stop loss.");
    EXPECT_FALSE(again);
    // The flag stays true although no new message went out: it says the trader already knows of
    // this trade's refusal, so a caller need not report it again.
    EXPECT_TRUE(again.told);
  }
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(logs.messages(LogLevel::Warning).empty()) << "the retries log below WARNING";
  EXPECT_TRUE(logs.contains("(sell without an order id): " + std::string(RMS)));

  until_the_next_try();
  ASSERT_TRUE(exec_->exit_position("Call exit: Option price below stop loss."));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "Exit done after the earlier failed tries: Call " + CE +
                         " x75 sold at 92.00 (Call exit: Option price below stop loss.).");

  hold({{0, "B-NEXT", 75, "", 100.0, "LIVE"}}, 100.0, 92.0);
  // hold() put 10:05 here again, and symbol and price equal the first trade's, so the later start
  // sets this trade apart from it.
  state().set_current_trade_started_time(DateTime::naive(2026, 3, 17, 11, 0, 0));
  broker->script_orders({OrderOutcome::Refuse});
  EXPECT_FALSE(exec_->exit_position("Call exit: Option price below stop loss."));
  ASSERT_EQ(told.size(), 3u);
  // Finding the text at position 0 means the message starts with it.
  EXPECT_EQ(told[2].rfind("Exit refused by the broker: ", 0), 0u);
  EXPECT_NE(told[2].find("(the sell got no order id)"), std::string::npos);
}

// A refused exit goes again only on its pace: a check before then sends
// nothing. The pace's own retry tries it whatever the price does; the
// trader's confirmed exit and the shutdown's last try go at once. Refused
// for the same words each time, the tries leave one row between them.
TEST_F(OrderExitTest, ARefusedExitWaitsForItsPaceUnlessTheTraderOrTheShutdownAsks) {
  hold({{0, "B1", 75, "", 100.0, "LIVE"}}, 100.0, 92.0);
  // A rejected sell still counts in sells(), so its size below is the number of tries that reached
  // the broker.
  broker->set_default_outcome(OrderOutcome::Reject);
  EXPECT_FALSE(exec_->exit_position("Call exit: Option price below stop loss."));
  ASSERT_EQ(sells().size(), 1u);
  ASSERT_TRUE(exec_->refused_exit_due().has_value());

  // The refusal is on record and its pause has not passed, so the call returns without a sell but
  // still reports that the trader was told.
  const auto early = exec_->exit_position("Call exit: Option price below stop loss.");
  EXPECT_FALSE(early);
  EXPECT_TRUE(early.told);
  exec_->retry_refused_exit();
  EXPECT_EQ(sells().size(), 1u) << "nothing before its pace";

  // The clock has not moved since the first refusal, so this sell goes out only because the
  // confirmed exit skips the pause.
  EXPECT_FALSE(exec_->exit_position("Manual Exit", shown()));
  EXPECT_EQ(sells().size(), 2u) << "the trader's own exit goes at once";

  until_the_next_try();
  // The price is now above the entry of 100, so the stop loss that started the exit no longer
  // holds; the retry must sell regardless.
  state().set_current_price(104.0);
  exec_->retry_refused_exit();
  EXPECT_EQ(sells().size(), 3u) << "the decision to exit stands";

  // The executor holds this same event. The exit that follows is tried without moving the clock
  // on.
  stop_->set();
  EXPECT_FALSE(exec_->exit_position("Manual stop - app exit"));
  EXPECT_EQ(sells().size(), 4u) << "the shutdown's last try goes at once";

  // Four sells were rejected with the same reason, yet they share a single row instead of adding
  // one each.
  const auto refused = get_db()->execute("SELECT * FROM orders WHERE side = 'SELL'").rows;
  ASSERT_EQ(refused.size(), 1u) << "one row shows the refusal";
  EXPECT_EQ(refused[0]["status"], "REJECTED");
  EXPECT_EQ(refused[0]["reason_to_exit"], "RMS:Margin Exceeds");

  broker->set_default_outcome(OrderOutcome::Fill);
  ASSERT_TRUE(exec_->exit_position("Manual stop - app exit"));
  // A completed exit must also drop the waiting retry, or the pace would go on asking for a sale
  // of a closed trade.
  EXPECT_FALSE(exec_->refused_exit_due().has_value());
  // The shared row for the rejections and one for the sell that filled.
  EXPECT_EQ(get_db()->execute("SELECT * FROM orders WHERE side = 'SELL'").rows.size(), 2u);
}

// The parts after a refused one go out in the same try: the record keeps the
// refused part alone, and the retry sells only that.
TEST_F(OrderExitTest, ARetrySellsOnlyWhatIsLeftAndClosesTheRowOnce) {
  hold({{0, "B1", 3900, "", 100.0, "LIVE"}}, 100.0, 110.0);
  const long long row = state().orders()[0].id;
  // 3900 shares go out as parts of 1755, 1755 and 390. The middle one is refused, so the broker
  // takes 1755 and 390 and the record is left with 1755.
  broker->script_orders({OrderOutcome::Fill, OrderOutcome::Refuse, OrderOutcome::Fill});
  EXPECT_FALSE(exec_->exit_position("Signal exit"));
  EXPECT_EQ(sells(), (std::vector<long long>{1755, 390})) << "what the broker took";
  ASSERT_EQ(state().orders().size(), 1u);
  EXPECT_EQ(state().orders()[0].qty, 1755);
  EXPECT_EQ(state().positions_hold(), 1755);
  EXPECT_EQ(orders().get(row)["status"], "PENDING") << "not closed while shares are left";

  until_the_next_try();
  state().set_current_price(120.0);
  ASSERT_TRUE(exec_->exit_position("Signal exit"));
  EXPECT_EQ(sells(), (std::vector<long long>{1755, 390, 1755}));
  const Json closed_row = orders().get(row);
  EXPECT_EQ(closed_row["status"], "CLOSED");
  // The row's exit price is the average weighted by shares: (110 * 2145 + 120 * 1755) / 3900 =
  // 114.50. Its profit is 21450 + 35100 = 56550.
  EXPECT_DOUBLE_EQ(closed_row["exit_price"].get<double>(), 114.5);
  EXPECT_DOUBLE_EQ(closed_row["pnl"].get<double>(), 10.0 * 2145 + 20.0 * 1755);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].qty, 3900);
}

// One try places the sell of every part of every child before it asks after
// any of them, so no child's sale waits for another's fill. Then each is
// settled as before: what a part sold comes off its record whatever its
// neighbours did, and the record keeps exactly what was not sold.
TEST_F(OrderExitTest, ATryPlacesEverySellBeforeItWaitsForAny) {
  hold({{0, "B1", 3900, "", 100.0, "LIVE"}, {0, "B2", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
  const auto records = state().orders();
  broker->set_fill_price(110.0);
  // Empties the call log so that the order of calls examined below belongs to this exit alone.
  broker->clear_calls();
  // B1's parts: refused, sold, half sold (the broker cancels the rest); B2 sold.
  broker->script_orders({OrderOutcome::Refuse, OrderOutcome::Fill, OrderOutcome::PartialCancel, OrderOutcome::Fill});
  EXPECT_FALSE(exec_->exit_position("Call exit: Option price below stop loss."));
  // Four calls were made but three sells taken, since the refused part counts as a call only.
  EXPECT_EQ(broker->call_count("sell_at_current"), 4u);
  EXPECT_EQ(sells(), (std::vector<long long>{1755, 390, 75})) << "what the broker took";
  const auto calls = broker->calls();
  // Any of these three reads means the executor has begun asking after an order, so the earliest
  // one marks the end of placing.
  const auto first_wait = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c == "get_current_order_status" || c == "read_orderbook" || c == "get_orderbook";
  });
  // Without this check an exit that asked after nothing would pass the count below with an empty
  // range.
  ASSERT_NE(first_wait, calls.end());
  EXPECT_EQ(std::count(first_wait, calls.end(), std::string("sell_at_current")), 0)
      << "every sell went out before the first was waited for";

  ASSERT_EQ(state().orders().size(), 1u);
  EXPECT_EQ(state().orders()[0].broker_id, std::string("B1"));
  // B1 sold 1755 and half of 390, so 3900 - 1950 = 1950 shares remain.
  EXPECT_EQ(state().orders()[0].qty, 1755 + 195) << "the refused part and the half not filled";
  EXPECT_EQ(state().positions_hold(), 1950);
  EXPECT_EQ(orders().get(records[0].id)["status"], "PENDING");
  EXPECT_EQ(orders().get(records[1].id)["status"], "CLOSED");

  until_the_next_try();
  broker->set_fill_price(120.0);
  ASSERT_TRUE(exec_->exit_position("Call exit: Option price below stop loss."));
  // The remaining 1950 are split afresh, into 1755 and 195, not sent as the parts that failed.
  EXPECT_EQ(sells(), (std::vector<long long>{1755, 390, 75, 1755, 195}));
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].qty, 3975);
  // The first try sold 2025 shares at a gain of 10 and the second 1950 at a gain of 20: 20250 +
  // 39000 = 59250.
  EXPECT_DOUBLE_EQ(closed_[0].pnl, 10.0 * (1755 + 195 + 75) + 20.0 * 1950);
  EXPECT_FALSE(closed_[0].exit_quoted);
}

// A part of a child that could not be placed at all (its row's write threw)
// leaves the child holding it: what the placed parts sold comes off, the rest
// stays held and goes on the next try, never dropped as if sold.
TEST_F(OrderExitTest, AChildWhosePartCouldNotBePlacedKeepsWhatItStillHolds) {
  hold({{0, "B1", 3900, "", 100.0, "LIVE"}}, 100.0, 110.0);
  broker->set_fill_price(110.0);
  int exits_opened = 0;
  // The hook throws just before the second exit row is written, so the first part is placed and
  // the second is not.
  journal::set_write_hook(
      [&](const journal::WritePoint& p) {
        // The counter comes last in the condition, so it advances only for exit rows about to be
        // opened and other journal writes do not shift it.
        if (p.write == journal::Write::Open && p.phase == journal::Phase::Before && p.attempt == ATTEMPT_EXIT &&
            ++exits_opened == 2)
          throw std::runtime_error("disk I/O error");
      },
      test::reset_key());
  EXPECT_FALSE(exec_->exit_position("Call exit: Option price below stop loss."));
  // Removed before the retry, whose own rows must be written; the hook also refers to a local
  // counter of this test.
  journal::set_write_hook(nullptr, test::reset_key());
  EXPECT_EQ(sells(), (std::vector<long long>{1755})) << "the parts after the failed one were not placed";
  ASSERT_EQ(state().orders().size(), 1u) << "the child still holds what was not sold";
  EXPECT_EQ(state().orders()[0].qty, 3900 - 1755);
  EXPECT_EQ(state().positions_hold(), 3900 - 1755);
  EXPECT_TRUE(closed_.empty());

  until_the_next_try();
  ASSERT_TRUE(exec_->exit_position("Call exit: Option price below stop loss."));
  // The retry sells the 2145 shares left as 1755 and 390, and the sale from the failed try is not
  // repeated.
  EXPECT_EQ(sells(), (std::vector<long long>{1755, 1755, 390}));
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].qty, 3900);
  EXPECT_DOUBLE_EQ(closed_[0].pnl, 10.0 * 3900);
}

// A sale the broker fills without giving its price is priced from the quote
// the exit sold at: the trade is marked (its P&L an estimate) and the trader
// told once per try that sold so, with the shares, the quote and its time.
// A trade sold at the broker's prices is neither.
TEST_F(OrderExitTest, ASalePricedFromAQuoteIsMarkedAndTold) {
  std::vector<std::string> told;
  exec_->set_notice_callback([&](const std::string& m) { told.push_back(m); });
  // The text carries the clock's time at the moment of the call, so each expected line is built
  // just before the exit it describes.
  const auto quoted_line = [](long long qty, double quote) {
    return "The sell of " + CE + " x" + std::to_string(qty) + " is priced from a quote of " + fixed(quote, 2) +
           " taken at " + fmt_display(ist_from_instant(now_utc()), false, true) +
           ": the broker gives no fill price for it. The trade's P&L is an estimate and the loss limit counts none "
           "of its gain; the broker's contract note has the price.";
  };
  {
    SCOPED_TRACE("two children, no fill price for either");
    hold({{0, "B1", 75, "", 100.0, "LIVE"}, {0, "B2", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
    const std::string expected = quoted_line(150, 110.0);
    ASSERT_TRUE(exec_->exit_position("Call exit: Target profit hit."));
    // Both children sold in one try, so one notice covers 150 shares instead of two covering 75
    // each.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], expected);
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_TRUE(closed_[0].exit_quoted);
    EXPECT_DOUBLE_EQ(closed_[0].pnl, 10.0 * 150);
  }
  {
    SCOPED_TRACE("the broker's prices");
    told.clear();
    // Differs from the tick of 110, and being the broker's own price it must leave the trade
    // unmarked even though the one before was marked.
    broker->set_fill_price(111.0);
    hold({{0, "B3", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
    ASSERT_TRUE(exec_->exit_position("Call exit: Target profit hit."));
    EXPECT_TRUE(told.empty());
    ASSERT_EQ(closed_.size(), 2u);
    EXPECT_FALSE(closed_[1].exit_quoted) << "the mark ends with its trade";
  }
  {
    SCOPED_TRACE("a quote's price in an earlier try of the same trade");
    told.clear();
    // Takes the broker's price away again, so the first sale below falls back on the quote of 92.
    broker->set_fill_price(std::nullopt);
    hold({{0, "B4", 75, "", 100.0, "LIVE"}, {0, "B5", 75, "", 100.0, "LIVE"}}, 100.0, 92.0);
    state().set_current_trade_started_time(DateTime::naive(2026, 3, 17, 11, 0, 0));
    broker->script_orders({OrderOutcome::Fill, OrderOutcome::Refuse});
    // Only B4 fills in this try, so the notice names 75 shares and not the 150 held.
    const std::string expected = quoted_line(75, 92.0);
    EXPECT_FALSE(exec_->exit_position("Call exit: Option price below stop loss."));
    // The refusal of B5 may be told in the same try, so only the first message is compared.
    ASSERT_GE(told.size(), 1u);
    EXPECT_EQ(told[0], expected);
    until_the_next_try();
    broker->set_fill_price(93.0);
    ASSERT_TRUE(exec_->exit_position("Call exit: Option price below stop loss."));
    // The second try sold at the broker's 93, so the whole trade yields one quote notice across
    // its two tries.
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const std::string& m) { return m.find("priced from a quote") != std::string::npos; }),
              1);
    ASSERT_EQ(closed_.size(), 3u);
    // The mark belongs to the trade, not to the last try: one sale of 75 at a loss of 8 came from
    // a quote, and the other, at a loss of 7, did not. Together they lose 1125.
    EXPECT_TRUE(closed_[2].exit_quoted) << "one of its sales is a quote's";
    EXPECT_DOUBLE_EQ(closed_[2].pnl, -8.0 * 75 - 7.0 * 75);
  }
}

TEST_F(OrderExitTest, TheRecordsModeDecidesHowItIsSold) {
  {
    SCOPED_TRACE("a failure before the sale keeps the record");
    // With no broker a LIVE record cannot be sold, so the exit fails before any sell and must
    // leave both record and position in place.
    OrderExecutor no_broker(nullptr, sleeper, std::make_shared<StopEvent>());
    hold({{0, "B1", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
    EXPECT_FALSE(no_broker.exit_position("x"));
    EXPECT_EQ(state().orders().size(), 1u);
    EXPECT_EQ(state().current_position(), std::string(CALL));
    // That exit left the trade open, so it is removed by hand before the next case.
    state().set_orders({});
    state().set_current_position(std::nullopt);
  }
  {
    SCOPED_TRACE("a LIVE record without broker id is sold");
    hold({{0, std::nullopt, 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
    ASSERT_TRUE(exec_->exit_position("x"));
    EXPECT_EQ(sells(), (std::vector<long long>{75}));
  }
  {
    SCOPED_TRACE("a PAPER record after a switch to LIVE sends nothing");
    hold({{0, "PAPER_11111_1", 75, "", 100.0, "PAPER"}}, 100.0, 110.0, "Live");
    ASSERT_TRUE(exec_->exit_position("x"));
    // Still the one sell from the case before: the record's PAPER mode decides, although the
    // application is in Live mode.
    EXPECT_EQ(sells().size(), 1u);
  }
}

TEST_F(OrderExitTest, RefusalsChangeNothing) {
  EXPECT_FALSE(exec_->exit_position("flat"));
  hold({{0, "B1", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
  // From here each guard is tried alone: first a pending order, then a missing price. The flag
  // must be false afterwards, or a refused exit would block the next one.
  state().set_order_pending(true);
  EXPECT_FALSE(exec_->exit_position("pending"));
  state().set_order_pending(false);
  state().set_current_price(std::nullopt);
  EXPECT_FALSE(exec_->exit_position("no tick"));
  EXPECT_TRUE(sells().empty());
  EXPECT_EQ(state().orders().size(), 1u);
  EXPECT_FALSE(state().order_pending());

  // Starts as true so that the check below fails unless the inner exit really ran and was refused.
  bool nested = true;
  ON_CALL(*broker, sell_at_current(_, _, _))
      .WillByDefault([&](const std::string&, int, const std::string&) -> std::optional<std::string> {
        // The outer exit is still inside its sell. Clearing the pending flag gets the inner call
        // past that guard, so the separate check for an exit in progress has to stop it.
        state().set_order_pending(false);
        nested = static_cast<bool>(exec_->exit_position("again"));
        return std::nullopt;
      });
  state().set_current_price(110.0);
  EXPECT_FALSE(exec_->exit_position("with a price")) << "a sell the broker never took sells nothing";
  EXPECT_FALSE(nested);
  EXPECT_TRUE(logs.contains("[EXIT] Exit already in progress"));
  EXPECT_EQ(state().orders().size(), 1u);
}

// A sell whose reply is lost while the book cannot be read is neither sold
// again nor taken as sold; the book's answer settles it and ends the exit.
TEST_F(OrderExitTest, ASellOfUnknownOutcomeIsNeverSentTwice) {
  hold({{0, "B1", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
  broker->script_orders({OrderOutcome::Timeout});
  // Enough failing reads to keep the outcome open through both exits below.
  broker->fail_book_reads(100);
  EXPECT_FALSE(exec_->exit_position("Signal exit"));
  EXPECT_EQ(sells().size(), 1u);
  EXPECT_FALSE(exec_->exit_position("Signal exit")) << "nothing more sold while its outcome is unknown";
  EXPECT_EQ(sells().size(), 1u);
  EXPECT_EQ(state().current_position(), std::string(CALL));

  broker->fail_book_reads(0);
  // Once the book can be read, settling finds the fill and finishes the trade itself, callback
  // included, without another call to exit_position().
  exec_->settle_unknown_orders(true);
  EXPECT_FALSE(state().current_position().has_value()) << "the sale found filled ends the exit";
  EXPECT_EQ(sells().size(), 1u);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_DOUBLE_EQ(closed_[0].pnl, 10.0 * 75);
}

TEST_F(OrderExitTest, AFailedBalanceReadKeepsTheKnownBalance) {
  hold({{0, "B1", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
  state().set_account_balance(13000.0);
  broker->fail_balance_reads(1);
  // The shares are sold by the time the balance is read, so a failed read is logged and the exit
  // still succeeds.
  ASSERT_TRUE(exec_->exit_position("Signal exit"));
  EXPECT_DOUBLE_EQ(state().account_balance(), 13000.0);
  EXPECT_TRUE(logs.contains("[EXIT] Balance update failed"));
}

TEST_F(OrderExitTest, NothingSoldCallsNoCallbackAndTransactionCosts) {
  // A record of zero shares lets the exit succeed but sells nothing, so there is no closed trade
  // to report.
  hold({{0, "PAPER_1", 0, "", 100.0, "PAPER"}}, 100.0, 110.0, "Paper");
  EXPECT_TRUE(exec_->exit_position("x"));
  EXPECT_TRUE(closed_.empty());
  EXPECT_DOUBLE_EQ(OrderExecutor::calculate_total_transaction_cost(75, 100, 110), 57.67);
  // A sell price of zero gives no cost at all, not the buy side's part of it.
  EXPECT_DOUBLE_EQ(OrderExecutor::calculate_total_transaction_cost(75, 100, 0), 0.0);
}

TEST_F(OrderExitTest, StressAnExitWaitsForAnEntryUnderTheOrderLock) {
  state().set_trading_mode(std::string(LIVE));
  state().set_call_option(CE);
  state().set_call_current_close(100.0);
  state().set_account_balance(13000.0);
  // Stops the entry in the middle of placing its order, which keeps the order lock taken for as
  // long as the test needs.
  broker->hold("place_order");
  std::atomic<bool> exit_done{false};
  bool entered = false;
  ExitResult exited;
  std::thread entry([&] { entered = exec_->buy_option(CALL); });
  // The exit thread must not start before the entry has reached the broker, or it could take the
  // lock first and find nothing to sell.
  ASSERT_TRUE(broker->wait_until_held("place_order"));
  std::thread exit([&] {
    exited = exec_->exit_position("Manual Exit");
    exit_done = true;
  });
  // Real time for the exit thread to run up to the lock; an exit that did not wait would have
  // finished by then or sold too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(exit_done) << "the exit waits for the entry's lock";
  broker->release("place_order");
  entry.join();
  exit.join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(exited) << "the exit then sells what the entry bought";
  // The entry spent the balance of 13000 at 100 a share, 130 shares, and the exit saw that
  // position because it waited.
  EXPECT_EQ(sells(), (std::vector<long long>{130}));
}

TEST_F(OrderExitTest, AConfirmedExitSellsOnlyTheTradeThatWasShown) {
  // Each case starts from the trade as shown and alters what was confirmed, so a mismatch in that
  // alone must stop the exit.
  struct Case {
    const char* what;
    std::function<void(ExpectedPosition&)> change;
  };
  const std::vector<Case> stale = {
      {"another symbol", [](ExpectedPosition& e) { e.symbol = "NIFTY24MAR22600CE"; }},
      {"another entry price", [](ExpectedPosition& e) { e.entry_price = 100.5; }},
      {"another entry time", [](ExpectedPosition& e) { e.entry_time = DateTime::naive(2026, 3, 17, 10, 9, 0); }},
      {"another side", [](ExpectedPosition& e) { e.position = std::string(PUT); }},
      {"no position shown", [](ExpectedPosition& e) { e = ExpectedPosition{}; }},
  };
  hold({{0, "B1", 75, "", 100.0, "LIVE"}}, 100.0, 110.0);
  // One open trade serves all the cases, because a refused confirmation must leave it exactly as
  // it was.
  for (const auto& c : stale) {
    SCOPED_TRACE(c.what);
    ExpectedPosition expected = shown();
    c.change(expected);
    const auto result = exec_->exit_position("Manual Exit", expected);
    EXPECT_FALSE(result);
    EXPECT_TRUE(result.position_changed);
    EXPECT_TRUE(sells().empty());
    EXPECT_EQ(state().current_position(), std::string(CALL));
    EXPECT_FALSE(state().order_pending());
  }
  const ExpectedPosition expected = shown();
  ASSERT_TRUE(exec_->exit_position("Manual Exit", expected));
  EXPECT_EQ(sells(), (std::vector<long long>{75}));

  // Confirmed for that trade, sent after it closed and another alike opened
  // (symbol, price and time the same, its own order rows): nothing happens.
  hold({{0, "B3", 75, "", 100.0, "LIVE"}}, 100.0, 104.0);
  const auto late = exec_->exit_position("Manual Exit", expected);
  EXPECT_TRUE(late.position_changed);
  EXPECT_EQ(sells(), (std::vector<long long>{75}));
  EXPECT_EQ(state().current_position(), std::string(CALL));
  // Just the first trade was reported; the late confirmation closed nothing.
  ASSERT_EQ(closed_.size(), 1u);
}

// A confirmed manual exit and the engine's own target exit arrive together:
// one of them sells each child once, the other finds nothing to sell.
TEST_F(OrderExitTest, StressAManualExitRacingTheEnginesExitSellsEachChildOnce) {
  // Repeated because the outcome depends on thread timing, and ended at the first failure so that
  // later rounds do not bury it.
  for (int round = 0; round < 25 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    closed_.clear();
    // The broker's list of orders grows from round to round, so sells are counted as a difference,
    // while closed_ is simply emptied.
    const std::size_t sold_before = sells().size();
    hold({{0, "B1", 75, "", 100.0, "LIVE"}, {0, "B2", 75, "", 100.0, "LIVE"}}, 100.0, 116.0);
    // Taken before the threads start, as a dialog would have it; if the engine's exit wins, the
    // confirmed trade is gone by the time the manual one runs.
    const ExpectedPosition expected = shown();
    // Both threads spin on this flag so that they call the executor as nearly together as
    // possible.
    std::atomic<bool> go{false};
    ExitResult manual;
    ExitResult engine;
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      manual = exec_->exit_position("Manual Exit", expected);
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      engine = exec_->exit_position("Call exit: Target profit hit.");
    });
    go = true;
    a.join();
    b.join();
    // The results must differ: two successes would mean the trade was reported sold twice, and two
    // failures that nobody closed it.
    EXPECT_NE(manual.ok, engine.ok) << "exactly one exit sold";
    EXPECT_EQ(sells().size() - sold_before, 2u) << "one sell per child";
    EXPECT_EQ(closed_.size(), 1u);
    EXPECT_FALSE(state().current_position().has_value());
  }
}

}  // namespace
}  // namespace kestrelvane
