/*
 * Drives entries and exits through the order executor with a scripted broker, a fake clock and a
 * sleeper that adds up waits in place of spending them. A live entry passes the refusals and the
 * cooldown, is sized and split, then goes out at a mid price, at the last price and at market,
 * with the broker's order book consulted for whatever stays unexplained. Three records are
 * compared throughout: the position in the state, the rows in the database and the orders at the
 * broker. The rule behind most checks is that the position held equals what the broker filled.
 * Outcomes are scripted before the buy, since the broker takes one for each order placed.
 */
#include "trade/order_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/time_utils.h"
#include "db/records_crud.h"
#include "support/engine_test.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::OrderOutcome;
using ::testing::_;

// Shared by the plain tests and the parameterised suites below. The default setup is a paper entry
// for one call; tests that need requests at the broker call `live` first.
class OrderExecutorTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = open_session();
    state().set_derivative_current_price(22500.0);
    state().set_call_option(CE);
    state().set_call_current_close(100.0);
    state().set_account_balance(13000.0);  // 2 lots of 65 at 100
    stop_ = std::make_shared<StopEvent>();
    exec_ = std::make_unique<OrderExecutor>(broker, sleeper, stop_);
    exec_->set_risk_manager(std::make_shared<RiskManager>());
    notifier_ = telegram.make_notifier();
    exec_->set_notifier(notifier_);
  }
  void TearDown() override {
    // Released before the notifier it was given and before the base takes down the broker.
    exec_.reset();
    notifier_.reset();
    EngineTest::TearDown();
  }
  void live() { state().set_trading_mode(std::string(LIVE)); }
  std::vector<Json> rows() { return orders().list_for_session(session_); }
  // What the broker says was bought, used as the measure for `positions_hold`. It adds filled
  // quantities, so open, rejected and cancelled orders count no more than the part that filled.
  long long filled_buys() {
    long long n = 0;
    for (const auto& o : broker->placed_orders()) {
      if (o.request.side.value_or(1) == BaseBroker::SIDE_BUY) n += o.filled_qty;
    }
    return n;
  }

  long long session_ = 0;
  std::shared_ptr<StopEvent> stop_;
  std::shared_ptr<Notifier> notifier_;
  std::unique_ptr<OrderExecutor> exec_;
};

TEST_F(OrderExecutorTest, SizingSplitAndMidPriceTables) {
  // 50,000 at 100 pays for 500 units, rounded down to 6 lots of 75, 450. At 700 it pays for 71,
  // less than one lot, so the answer is 0 and not a part of a lot.
  EXPECT_EQ(Utils::calculate_shares_to_buy(50000.0, 100.0, 75), 450);
  EXPECT_EQ(Utils::calculate_shares_to_buy(50000.0, 700.0, 75), 0);
  // A child holds at most 1,755 units here, 27 lots of 65; the 60 lots of 3,900 become 27, 27 and
  // 6.
  EXPECT_EQ(OptionUtils::split_order_quantities("NIFTY", 3900), (std::vector<long long>{1755, 1755, 390}));

  struct Mid {
    std::optional<double> bid, ask;
    double price, lower, expected;
  };
  // The first row takes the middle of 99.95 and 100.15. With no bid or ask the price is lowered by
  // the percentage, 100 x (1 - 0.01) = 99.00; a bid and ask of 0 count as none, and a percentage
  // of 0 still gives 99.90, a tenth of a percent under. The last row shows the floor: a middle of
  // 0.01 is raised to 0.05.
  for (const auto& m : std::vector<Mid>{{99.95, 100.15, 100.0, 0.01, 100.05},
                                        {std::nullopt, std::nullopt, 100.0, 0.01, 99.00},
                                        {0.0, 0.0, 100.0, 0.0, 99.90},
                                        {0.01, 0.01, 0.01, 0.01, 0.05}}) {
    OptionChain chain;
    // The quote takes the ask before the bid, the reverse of the table's columns.
    chain.insert_or_assign(CE, OptionQuote{m.price, m.ask, m.bid});
    state().set_option_chain(chain);
    state().set_lower_percentage(m.lower);
    EXPECT_DOUBLE_EQ(exec_->_calculate_mid_price(CE, m.price), m.expected) << m.price << " lower " << m.lower;
  }
}

TEST_F(OrderExecutorTest, LiveSplitGivesEachChildItsOwnKeyTagOrderAndPendingRow) {
  live();
  // Called directly, without the waiting and settling that `buy_option` adds, so the rows are seen
  // just as placing leaves them: PENDING, with the broker's id already written.
  const auto placed = exec_->place_orders(CE, 3900, 99.0, state(), std::string(CALL));
  ASSERT_EQ(placed.size(), 3u);
  const auto sent = broker->placed_orders();
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::string> tags;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(placed[i].qty, (std::vector<long long>{1755, 1755, 390})[i]);
    EXPECT_EQ(placed[i].broker_id, sent[i].order_id);
    EXPECT_EQ(placed[i].mode, "LIVE");
    EXPECT_EQ(sent[i].request.order_type, BaseBroker::LIMIT_ORDER_TYPE);
    // A missing tag goes in as an empty string, so the two checks after the loop catch both a
    // shared tag and an absent one.
    tags.insert(sent[i].request.client_tag.value_or(""));
    const Json row = orders().get(placed[i].id);
    EXPECT_EQ(row["status"], "PENDING");
    EXPECT_EQ(row["broker_order_id"], sent[i].order_id);
    EXPECT_EQ(row["quantity"], placed[i].qty);
  }
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_FALSE(tags.count(""));
}

TEST_F(OrderExecutorTest, PaperEntryWritesOnePaperRowAndOneNotice) {
  // No call to `live` here: a paper entry goes through the same records and the same notice but
  // sends the broker no request.
  ASSERT_TRUE(exec_->buy_option(CALL));
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "PENDING");
  EXPECT_TRUE(std::regex_match(r[0]["broker_order_id"].get<std::string>(), std::regex(R"(^PAPER_\d{5}_\d+$)")));
  EXPECT_EQ(r[0]["quantity"], 130);
  const auto recs = state().orders();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].mode, "PAPER");
  EXPECT_EQ(state().current_position(), std::string(CALL));
  EXPECT_FALSE(state().current_trade_confirmed());
  EXPECT_FALSE(state().order_pending());
  EXPECT_EQ(broker->call_count("place_order"), 0u);
  // Waits for the notice to arrive before counting, so that a slow delivery is not taken for a
  // missing one.
  ASSERT_TRUE(telegram.wait_for_texts(1));
  EXPECT_EQ(telegram.texts().size(), 1u);
}

TEST_F(OrderExecutorTest, RefusalsAndTheCooldown) {
  live();
  // With no symbol there is nothing to order. Such a refusal leaves the failed-entry time at 0, so
  // the next signal may try at once; a rejected order below does set it.
  state().set_call_option(std::nullopt);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(exec_->last_failed_entry_time(), 0.0) << "a refusal for lack of a symbol starts no cooldown";
  EXPECT_FALSE(exec_->buy_option("Straddle"));

  state().set_call_option(CE);
  broker->set_default_outcome(OrderOutcome::Reject);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_GT(exec_->last_failed_entry_time(), 0.0);
  // A failed entry still leaves its side as the previous position. Tests that buy again after a
  // failure clear it as well as waiting out the cooldown.
  EXPECT_EQ(state().previous_position(), std::string(CALL));
  EXPECT_FALSE(state().order_pending());
  const auto placed = broker->placed_orders().size();
  // Ten seconds is still within the cooldown, so the second buy must end before it reaches the
  // broker; the count of placed orders taken above proves it. Other tests go on after 31 seconds.
  clock().advance(10s);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_TRUE(logs.contains("[BUY] Cooldown active — "));
  EXPECT_EQ(broker->placed_orders().size(), placed);
}

TEST_F(OrderExecutorTest, StepDownWithoutAnAffordableStrikeStopsAtTheLastStrikeTried) {
  live();
  state().set_call_current_close(1000.0);
  // 13,000 at 1,000 pays for 13 units, so no strike is affordable. Strikes up to 23,100 are
  // priced, beyond the last one tried, so the search ends at its own limit of 10 steps, 22,500 +
  // 10 x 50 = 23,000, and not for want of a price.
  for (int k = 0; k <= 12; ++k) broker->set_price("NIFTY" + std::to_string(22500 + 50 * k) + "CE", 1000.0);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(state().call_lookback(), 10);
  EXPECT_EQ(state().call_option(), std::string("NIFTY23000CE"));
  EXPECT_FALSE(state().call_current_close().has_value()) << "the new strike is not priced with the old close";
  EXPECT_TRUE(logs.contains("Insufficient balance even after adjusting positions."));
  EXPECT_GT(exec_->last_failed_entry_time(), 0.0);
  EXPECT_EQ(broker->call_count("place_order"), 0u);
}

TEST_F(OrderExecutorTest, AFillAtAttemptOneRecordsTheEntryUnconfirmed) {
  live();
  {
    ASSERT_TRUE(exec_->buy_option(CALL));
    // Slippage is measured from the first attempt's price: a fill at 99.00 gives 0.00, while the
    // retry at 100.00 in the next test gives +1.00.
    EXPECT_TRUE(logs.contains("[FILL] Mid-price fill. Slippage: Rs+0.00"));
    EXPECT_DOUBLE_EQ(state().current_buy_price().value_or(0), 99.0);
    EXPECT_EQ(state().positions_hold(), 130);
    // A fill reported for an order does not confirm the trade by itself; the position stands but
    // stays unconfirmed after the entry.
    EXPECT_FALSE(state().current_trade_confirmed());
    EXPECT_EQ(sleeper->total_seconds(), 0.0) << "no waiting for an order filled at once";
  }
}

TEST_F(OrderExecutorTest, UnfilledAttemptOneIsCancelledAndRetriedAtTheLastPrice) {
  live();
  // One outcome is scripted, for the first order; the second falls back to the broker's default
  // and fills.
  broker->script_orders({OrderOutcome::Open});
  ASSERT_TRUE(exec_->buy_option(CALL));
  EXPECT_EQ(broker->call_count("cancel_order"), 1u);
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // The unfilled order keeps its row, closed as CANCELLED with the reason, and the retry writes a
  // second row. Nothing is overwritten, so each request can be traced.
  EXPECT_EQ(r[0]["status"], "CANCELLED");
  EXPECT_EQ(r[0]["reason_to_exit"], "Unfilled - switched to better price");
  EXPECT_DOUBLE_EQ(broker->placed_orders()[1].request.limitPrice.value_or(0), 100.0);
  EXPECT_TRUE(logs.contains("[FILL] LTP retry fill. Slippage: Rs+1.00"));
  EXPECT_GE(sleeper->total_seconds("fill"), 10.0) << "attempt 1 waits cancel_after";
  EXPECT_EQ(state().positions_hold(), filled_buys());
}

TEST_F(OrderExecutorTest, MarketAttemptIsSplitAndCountsOnlyWhatTheBrokerFilled) {
  live();
  state().set_account_balance(390000.0);  // 3,900 shares: three children per attempt
  // Three attempts of three children use up the nine outcomes: the mid-price and last-price
  // attempts stay open and are cancelled, then the market attempt fills 1,755, rejects 1,755 and
  // fills 390. The position must come to 1,755 + 390 = 2,145, not to the 3,900 asked for.
  broker->script_orders({OrderOutcome::Open, OrderOutcome::Open, OrderOutcome::Open, OrderOutcome::Open,
                         OrderOutcome::Open, OrderOutcome::Open, OrderOutcome::Fill, OrderOutcome::Reject,
                         OrderOutcome::Fill});
  ASSERT_TRUE(exec_->buy_option(CALL));
  const auto sent = broker->placed_orders();
  ASSERT_EQ(sent.size(), 9u);
  for (std::size_t i = 6; i < 9; ++i) EXPECT_EQ(sent[i].request.order_type, BaseBroker::MARKET_ORDER_TYPE);
  EXPECT_EQ(sent[6].request.qty, 1755);
  EXPECT_EQ(sent[8].request.qty, 390);
  EXPECT_EQ(state().positions_hold(), 2145) << "the rejected market child is no position";
  EXPECT_EQ(state().positions_hold(), filled_buys());
  // The rejected child keeps the broker's own words as its reason, looked up by the broker's id.
  const Json rejected = orders().find_by_broker_id(sent[7].order_id).row.value();
  EXPECT_EQ(rejected["status"], "REJECTED");
  EXPECT_EQ(rejected["reason_to_exit"], "RMS:Margin Exceeds");
  EXPECT_GE(sleeper->total_seconds("reconcile"), 10.0) << "the shares still missing are looked for in the book";
}

TEST_F(OrderExecutorTest, NothingPlacedReconcilesEightSecondsAndAllFailedTenThenCooldown) {
  live();
  // Under this outcome the broker gives no order id at all, so there is nothing to poll or cancel
  // and the entry goes to the order book after the first attempt.
  broker->set_default_outcome(OrderOutcome::Refuse);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_TRUE(logs.contains("[ORDER] Attempt 1 returned no orders — reconciling with broker"));
  EXPECT_GE(sleeper->total_seconds("reconcile"), 8.0);
  EXPECT_LT(sleeper->total_seconds("reconcile"), 10.0);
  EXPECT_GT(exec_->last_failed_entry_time(), 0.0);

  // Past the cooldown and with the previous side cleared, the second entry is tried afresh;
  // otherwise it would be refused before the broker was asked.
  clock().advance(31s);
  state().set_previous_position(std::nullopt);
  // The sleeper's total keeps growing over the test, so the second entry's wait is taken as a
  // difference from this value.
  const double before = sleeper->total_seconds("reconcile");
  broker->set_default_outcome(OrderOutcome::Reject);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_TRUE(logs.contains("[ORDER] All placement attempts failed — attempting broker reconciliation."));
  EXPECT_TRUE(logs.contains("[ORDER] Reconciliation found no matching fill. Trade not entered."));
  EXPECT_GE(sleeper->total_seconds("reconcile") - before, 10.0);
  EXPECT_FALSE(state().current_position().has_value());
  // A request the broker never took ends CANCELLED; one it refused keeps REJECTED and its reason.
  for (const auto& row : rows()) {
    // Both failures end without a position but leave different rows. A rejection is the broker's
    // answer and keeps its reason; a request that never showed up in the order book is closed as
    // CANCELLED, so no PENDING row is left behind.
    if (row["status"] == "REJECTED") {
      EXPECT_EQ(row["reason_to_exit"], "RMS:Margin Exceeds");
    } else {
      EXPECT_EQ(row["status"], "CANCELLED");
      EXPECT_EQ(row["reason_to_exit"], "Never reached the broker: not in its order book");
    }
  }
  EXPECT_EQ(broker->placed_orders().size(), rows().size() - 1) << "one refused request per row, besides the rejected";
}

TEST_F(OrderExecutorTest, FilledChildrenAreKeptAndOnlyTheMissingSharesPlacedAgain) {
  live();
  state().set_account_balance(214500.0);  // 2,145 shares: 1,755 + 390
  // The 1,755 fill and the 390 stay open. Placing the full 2,145 again would buy the first child
  // twice, so attempt 2 may ask for 390 only.
  broker->script_orders({OrderOutcome::Fill, OrderOutcome::Open});
  ASSERT_TRUE(exec_->buy_option(CALL));
  const auto sent = broker->placed_orders();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(broker->call_count("cancel_order"), 1u);
  EXPECT_EQ(sent[2].request.qty, 390) << "attempt 2 places only the cancelled child's lots";
  EXPECT_EQ(state().positions_hold(), 2145);
  EXPECT_EQ(state().positions_hold(), filled_buys());
  // The filled child's row is still PENDING after the entry, in line with the trade being
  // unconfirmed.
  EXPECT_EQ(orders().get(state().orders()[0].id)["status"], "PENDING");
}

TEST_F(OrderExecutorTest, APartlyFilledChildKeepsItsFilledLotsUnderTheirOwnRow) {
  live();
  // The broker fills 65 of the 130. The child's row of 130 is closed as CANCELLED, the 65 held get
  // a row of their own, and the next attempt buys the other 65: three rows, two of them held.
  broker->script_orders({OrderOutcome::PartialFill});
  ASSERT_TRUE(exec_->buy_option(CALL));
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["status"], "CANCELLED");
  EXPECT_EQ(r[0]["reason_to_exit"], "Partly filled - remainder cancelled");
  EXPECT_EQ(r[1]["quantity"], 65);
  EXPECT_EQ(r[1]["status"], "OPEN") << "a part the broker reports finished is a confirmed position";
  EXPECT_EQ(broker->placed_orders()[1].request.qty, 65);
  EXPECT_EQ(state().positions_hold(), 130);
  EXPECT_EQ(state().positions_hold(), filled_buys());
}

TEST_F(OrderExecutorTest, ACancelRefusedBecauseTheChildFilledKeepsIt) {
  live();
  broker->script_orders({OrderOutcome::Open});
  // The fill arrives while the cancel is on its way: the broker refuses the cancel because the
  // order is complete. The executor has to look at the order again after the refusal; taking it as
  // unfilled would buy a second 130.
  ON_CALL(*broker, cancel_order(_)).WillByDefault([this](const std::string& id) {
    broker->set_order_status(id, ORDER_STATUS_FILLED);
    return false;
  });
  ASSERT_TRUE(exec_->buy_option(CALL));
  EXPECT_EQ(broker->placed_orders().size(), 1u);
  EXPECT_EQ(state().positions_hold(), 130);
  EXPECT_EQ(state().positions_hold(), filled_buys());
  EXPECT_EQ(rows()[0]["status"], "PENDING");
}

TEST_F(OrderExecutorTest, ALostReplyIsRecoveredByItsTagAndForeignRowsAreLeftAlone) {
  live();
  // The present time, so that the two rows stamped with it cannot be passed over for their age.
  const std::string earlier = ist_now().isoformat();
  // Each foreign row resembles the lost order but for one trait: this one has the right contract
  // and quantity but is older than the entry, the next carries a tag that is not the entry's, and
  // the third is for a symbol that merely begins with the contract's name.
  broker->add_book_row(Json{{"order_id", "OLD-1"}, {"tradingsymbol", CE}, {"transaction_type", "BUY"},
                            {"status", "COMPLETE"}, {"quantity", 130}, {"filled_quantity", 130},
                            {"client_tag", ""}, {"placed_at", "2025-03-17T09:20:00"}});
  broker->add_book_row(Json{{"order_id", "MANUAL-1"}, {"tradingsymbol", CE}, {"transaction_type", "BUY"},
                            {"status", "COMPLETE"}, {"quantity", 65}, {"filled_quantity", 65},
                            {"client_tag", "mine"}, {"placed_at", earlier}});
  broker->add_book_row(Json{{"order_id", "LONG-1"}, {"tradingsymbol", CE + "W"}, {"transaction_type", "BUY"},
                            {"status", "COMPLETE"}, {"quantity", 65}, {"filled_quantity", 65},
                            {"client_tag", ""}, {"placed_at", earlier}});
  // The order reaches the broker and fills, but its reply is lost, so the entry has no id to ask
  // about and must find the order by its tag.
  broker->script_orders({OrderOutcome::Timeout});
  ASSERT_TRUE(exec_->buy_option(CALL));
  EXPECT_TRUE(logs.contains("[reconcile] ⚠️  Recovered position from broker orderbook: " + CE + " qty=130"));
  const auto recs = state().orders();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].broker_id, broker->placed_orders()[0].order_id);
  // Unlike a plain fill, a position recovered from the order book is confirmed at once.
  EXPECT_TRUE(state().current_trade_confirmed());
  EXPECT_EQ(state().positions_hold(), 130);
}

// A request whose reply was lost and that the book then shows resting with
// nothing filled, under any status text a broker gives (or none): never held
// shares; it is cancelled and the entry holds nothing.
struct RestingCase {
  const char* name;
  // A null status and an absent one are different rows, so the optional is needed around a Json
  // that may itself be null.
  std::optional<Json> status;  // nothing: the row has no status field
};
class RestingLostOrderTest : public OrderExecutorTest, public testing::WithParamInterface<RestingCase> {};

TEST_P(RestingLostOrderTest, IsCancelledAndNeverCountedAsHeld) {
  live();
  broker->script_orders({OrderOutcome::TimeoutResting});
  // FAKE-1 is the id the test broker gives its first order, so the status can be set before the
  // order exists.
  broker->set_book_status("FAKE-1", GetParam().status);
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_FALSE(logs.contains("Recovered position from broker orderbook"));
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_EQ(state().positions_hold(), 0);
  const auto placed = broker->placed_orders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(placed[0].cancelled) << "a resting order found after its attempt is cancelled";
  EXPECT_EQ(placed[0].filled_qty, 0);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "CANCELLED");
  // The cancelled order is settled, so nothing holds back the next entry.
  EXPECT_EQ(exec_->fence_reason(), "");

  // What the neutral row itself makes of that status.
  Json row{{"order_id", "X-1"}, {"tradingsymbol", CE}, {"transaction_type", "BUY"}, {"quantity", 130}};
  if (GetParam().status) row["status"] = *GetParam().status;
  // The row gives a quantity of 130 and no filled quantity; the reader must take that as 0 filled
  // and not assume the whole order. Any of these statuses reads as OPEN, so the order can still be
  // cancelled.
  const BookOrder b = read_book_order(row);
  EXPECT_EQ(b.status, "OPEN");
  EXPECT_EQ(b.filled, 0);
  EXPECT_FALSE(b.finished());
}

INSTANTIATE_TEST_SUITE_P(BookStatuses, RestingLostOrderTest,
                         testing::Values(RestingCase{"open", Json("OPEN")},
                                         RestingCase{"trigger_pending", Json("TRIGGER PENDING")},
                                         RestingCase{"unknown", Json("AMO REQ RECEIVED")},
                                         RestingCase{"null", Json(nullptr)}, RestingCase{"missing", std::nullopt}),
                         [](const testing::TestParamInfo<RestingCase>& info) { return std::string(info.param.name); });

// The test broker's own book: a lost order set back to resting holds nothing.
TEST_F(OrderExecutorTest, TheTestBrokersLostOrderSetBackToRestingHoldsNothing) {
  broker->script_orders({OrderOutcome::Timeout});
  OrderRequest request;
  request.symbol = CE;
  request.qty = 130;
  request.side = BaseBroker::SIDE_BUY;
  request.order_type = BaseBroker::LIMIT_ORDER_TYPE;
  request.limitPrice = 100.0;
  // No id comes back, though the order stands in the broker's book; that gap is what the
  // lost-reply tests are built on.
  EXPECT_FALSE(broker->place_order(request).has_value());
  broker->set_order_status("FAKE-1", ORDER_STATUS_OPEN);
  const auto read = broker->read_orderbook();
  // A read that got no answer is told apart from an empty book; only an answered one may be
  // searched.
  ASSERT_TRUE(read.answered());
  const auto book = read_book(*read.answer, broker.get());
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].status, "OPEN");
  EXPECT_EQ(book[0].filled, 0);
}

// The lost child stands in the book when it is sent, or reaches the book only
// after the reads made then (the parameter: book reads it is missing from;
// six outlast the grace an untagged request gets).
class LostChildTest : public OrderExecutorTest, public testing::WithParamInterface<int> {};

TEST_P(LostChildTest, AChildWhoseReplyIsLostWhileItsSiblingFillsIsFoundByItsTagNotBoughtAgain) {
  live();
  state().set_account_balance(214500.0);  // 2,145 shares: 1,755 + 390
  // The larger child, 1,755, loses its reply while the 390 fills. The entry knows of 390 units at
  // that point, and buying the difference again would leave it with 1,755 too many once the first
  // child shows up.
  broker->script_orders({OrderOutcome::Timeout, OrderOutcome::Fill});
  // Hiding the order for some reads delays when it is found, not the result: all three parameters
  // must end with the same two orders, two rows and 2,145 units.
  broker->hide_lost_orders_from_book(GetParam());
  ASSERT_TRUE(exec_->buy_option(CALL));
  const auto sent = broker->placed_orders();
  ASSERT_EQ(sent.size(), 2u) << "nothing bought again";
  if (GetParam() < 2)  // the ladder's own reads see it; later ones settle it in the reconcile
    EXPECT_TRUE(logs.contains("[place_orders] Child without an ID found by its tag: broker_id=" + sent[0].order_id));
  EXPECT_EQ(state().positions_hold(), 2145);
  EXPECT_EQ(state().positions_hold(), filled_buys());
  ASSERT_EQ(state().orders().size(), 2u);
  EXPECT_EQ(rows().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(InTheBookAtOnceOrLate, LostChildTest, testing::Values(0, 1, 6));

TEST_F(OrderExecutorTest, WithoutTagsOnlyAnUnknownRowPlacedSinceTheEntryWithinTheSharesIsAdopted) {
  live();
  // The book no longer returns the tag, so the executor has to judge by contract, time, quantity,
  // remark and whether the row is already known.
  broker->set_echoes_order_tag(false);
  broker->set_default_outcome(OrderOutcome::Lost);  // no reply, nothing known of the order
  const std::string now = ist_now().isoformat();
  const auto known = orders().create(session_, CE, "Call", 65, "KNOWN-1", 90.0);
  ASSERT_GT(known, 0);
  auto row = [&](const std::string& id, int qty, const std::string& at, const std::string& remark = "kestrel-fake") {
    // The exchange prefix before the symbol must not stop the contract from matching: LOST-1 below
    // is adopted with it.
    return Json{{"order_id", id},
                {"tradingsymbol", "NFO|" + CE},
                {"transaction_type", "BUY"},
                {"status", "COMPLETE"},
                {"quantity", qty},
                {"filled_quantity", qty},
                {"average_price", 101.5},
                {"client_tag", ""},
                {"placed_at", at},
                {"remarks", remark}};
  };
  // Each row fails on one point: placed before the entry, 195 units where 130 were asked for,
  // already in the database, without a time, and without the remark the executor's orders carry.
  broker->add_book_row(row("BEFORE-1", 65, "2025-03-17T09:59:00"));
  broker->add_book_row(row("BIG-1", 195, now));
  broker->add_book_row(row("KNOWN-1", 65, now));
  broker->add_book_row(row("NOTIME-1", 65, ""));
  broker->add_book_row(row("BYHAND-1", 130, now, ""));  // the user's own, same contract and quantity
  EXPECT_FALSE(exec_->buy_option(CALL)) << "none of these is this entry's order";
  EXPECT_FALSE(state().current_position().has_value());

  clock().advance(31s);
  // The first entry's lost request has to be settled before another may go out. Found neither in
  // the book nor among the positions, it is dropped from the unsettled list.
  exec_->settle_unknown_orders(true);  // the first entry's request: not in the book nor the positions
  EXPECT_TRUE(exec_->unsettled_orders().empty());
  state().set_previous_position(std::nullopt);
  // Placed since the second entry's time, for 130 units and with the remark, this row meets all
  // the conditions. The buy price is then the book's average of 101.5 and not the price asked.
  broker->add_book_row(row("LOST-1", 130, ist_now().isoformat()));
  ASSERT_TRUE(exec_->buy_option(CALL));
  ASSERT_EQ(state().orders().size(), 1u);
  EXPECT_EQ(state().orders()[0].broker_id, std::string("LOST-1"));
  EXPECT_DOUBLE_EQ(state().current_buy_price().value_or(0), 101.5);
}

TEST_F(OrderExecutorTest, BrokerFailuresEndTheLadderWithNothingLost) {
  live();
  {
    SCOPED_TRACE("throwing place_order");
    // An exception from the broker must end as a refused entry: if it escaped, or if the pending
    // flag stayed set, later entries would be held up.
    ON_CALL(*broker, place_order(_)).WillByDefault([](const OrderRequest&) -> std::optional<std::string> {
      throw std::runtime_error("connection reset");
    });
    EXPECT_FALSE(exec_->buy_option(CALL));
    EXPECT_TRUE(logs.contains("Order submission failed"));
    EXPECT_FALSE(state().order_pending());
  }
  {
    SCOPED_TRACE("token expiry");
    broker->set_token_expired(true);
    clock().advance(31s);
    state().set_previous_position(std::nullopt);
    // An expired token is handled in the same way, with no exception for the caller and the
    // pending flag cleared.
    EXPECT_NO_THROW(EXPECT_FALSE(exec_->buy_option(CALL)));
    EXPECT_FALSE(state().order_pending());
  }
}

TEST_F(OrderExecutorTest, AChildWhoseRowCannotBeWrittenIsNeverSent) {
  live();
  state().set_session_id(987654);  // no such session: the row insert fails
  EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(broker->call_count("place_order"), 0u) << "no request goes out without its row";
  EXPECT_FALSE(state().current_position().has_value());
}

TEST_F(OrderExecutorTest, EveryRequestIsJournalledBeforeItGoesOut) {
  live();
  // The broker stops inside `place_order` while the entry runs on its own thread, so the row can
  // be read at the moment the request is out and unanswered.
  broker->hold("place_order");
  std::thread entry([&] { exec_->buy_option(CALL); });
  ASSERT_TRUE(broker->wait_until_held("place_order"));
  auto pending = rows();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["status"], "PENDING");
  // The id is known only from the reply. Until then the tag is what links the row to the request,
  // which is why it is written beforehand.
  EXPECT_TRUE(pending[0]["broker_order_id"].is_null());
  EXPECT_EQ(pending[0]["side"], "BUY");
  EXPECT_EQ(pending[0]["mode"], "LIVE");
  EXPECT_EQ(pending[0]["attempt"], "MID");
  EXPECT_EQ(pending[0]["quantity"], 130);
  const std::string tag = pending[0]["order_tag"].get<std::string>();
  broker->release("place_order");
  entry.join();
  ASSERT_EQ(broker->placed_orders().size(), 1u);
  EXPECT_EQ(broker->placed_orders()[0].request.client_tag, tag) << "the row's tag is the request's";
  EXPECT_EQ(orders().get(pending[0]["id"].get<long long>())["broker_order_id"], broker->placed_orders()[0].order_id);

  state().set_current_price(105.0);
  // The exit is held in the same way: its sell row, linked to the buy row, must exist as PENDING
  // before the broker answers, and turns CONFIRMED after the sale.
  broker->hold("sell_at_current");
  std::thread exit([&] { exec_->exit_position("Manual Exit"); });
  ASSERT_TRUE(broker->wait_until_held("sell_at_current"));
  const auto sells = orders().list_sells_of(pending[0]["id"].get<long long>());
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]["status"], "PENDING");
  EXPECT_EQ(sells[0]["attempt"], "EXIT");
  EXPECT_EQ(sells[0]["quantity"], 130);
  broker->release("sell_at_current");
  exit.join();
  EXPECT_EQ(orders().list_sells_of(pending[0]["id"].get<long long>())[0]["status"], "CONFIRMED");
}

TEST_F(OrderExecutorTest, AFillWithoutABrokerPriceSaysSoInItsRow) {
  live();
  // The first two attempts stay open, so the market order is the third row. With no price from the
  // broker, the last price of 100 is recorded and marked QUOTE, so a reader of the row can tell it
  // from a real fill price.
  broker->script_orders({OrderOutcome::Open, OrderOutcome::Open, OrderOutcome::Fill});
  ASSERT_TRUE(exec_->buy_option(CALL));  // the market order fills; the fake names no price for it
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2]["attempt"], "MARKET");
  EXPECT_EQ(r[2]["price_source"], "QUOTE");
  EXPECT_DOUBLE_EQ(r[2]["entry_price"].get<double>(), 100.0);
  EXPECT_TRUE(logs.contains("No fill price from the broker for order"));
}

TEST_F(OrderExecutorTest, AStopDuringTheFirstWaitPlacesNothingMoreAndKeepsTheFilledChildren) {
  live();
  state().set_account_balance(214500.0);
  broker->script_orders({OrderOutcome::Fill, OrderOutcome::Open});
  // The entry is held inside its wait for the open child, so the stop is sure to arrive between
  // attempt 1 and attempt 2.
  sleeper->gate("fill");
  bool entered = false;
  std::thread t([&] { entered = exec_->buy_option(CALL); });
  ASSERT_TRUE(sleeper->wait_until_held("fill"));
  stop_->set();
  sleeper->release("fill");
  t.join();
  // The entry counts as made although it was cut short: 1,755 units were bought and have to be
  // managed. The 390 still open are not placed again.
  EXPECT_TRUE(entered);
  EXPECT_EQ(broker->placed_orders().size(), 2u);
  EXPECT_EQ(state().positions_hold(), 1755);
  EXPECT_EQ(state().positions_hold(), filled_buys());
}

// An entry above the freeze limit, one child filled in part by the broker and
// the rest bought at the next attempt: every row it wrote carries its key, and
// after one exit it is one trade to the day's count, figures and the gate.
TEST_F(OrderExecutorTest, AnEntrysChildrenAndTheirPartsAreOneTradeAfterItsExit) {
  live();
  state().set_account_balance(214500.0);  // 2,145 shares: 1,755 + 390
  // With a limit of 2, one trade leaves 1 to go. If the three filled rows were counted as trades
  // of their own, the gate would be blocked, so the last checks depend on this number.
  state().set_max_trades_per_day(2);
  broker->script_orders({OrderOutcome::Fill, OrderOutcome::PartialCancel, OrderOutcome::Fill});
  ASSERT_TRUE(exec_->buy_option(CALL));
  ASSERT_EQ(state().positions_hold(), 2145);
  const auto written = rows();
  ASSERT_EQ(written.size(), 4u) << "two children, the filled part of the second, the next attempt's child";
  const Json key = written[0]["entry_key"];
  ASSERT_TRUE(key.is_string() && !key.get<std::string>().empty());
  for (const auto& row : written) EXPECT_EQ(row["entry_key"], key) << row["attempt"];
  // The filled part of a child is written as a row of its own with this attempt name, and takes
  // over the entry's key.
  EXPECT_EQ(written[2]["attempt"], "PARTIAL");

  broker->set_price(CE, 110.0);
  state().set_current_price(110.0);
  ASSERT_TRUE(exec_->exit_position("Call exit: Target profit hit."));
  double pnl = 0.0;
  int closed = 0;
  for (const auto& row : rows()) {
    // The second child's original row was cancelled in favour of its filled part, so it carries no
    // result and is passed over: four rows written, three closed.
    if (row["status"] != "CLOSED") continue;
    ++closed;
    pnl += row["pnl"].get<double>();
  }
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(orders().count_by_period("today"), 1);
  // Rows with the same key are merged into one trade whose quantity and result are the sums of its
  // parts.
  const auto trades = orders().get_by_period("today");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["quantity"], 2145);
  EXPECT_NEAR(trades[0]["pnl"].get<double>(), pnl, 1e-6);
  EXPECT_EQ(orders().period_statistics("today").total_trades, 1);
  EXPECT_EQ(orders().pnl_by_exit("today").size(), 1u);
  EXPECT_EQ(orders().session_trades(session_)->trades, 1);
  // A new manager has no cached figures, so the summary is worked out from the rows just closed.
  RiskManager risk;
  const Json summary = risk.get_risk_summary();
  EXPECT_EQ(summary["trades_today"], 1);
  EXPECT_EQ(summary["is_blocked"], false) << summary["block_reason"];
  EXPECT_EQ(summary["max_trades_remaining"], 1);
}

// The engine's stage thread settles the fence while the window's manual buys
// keep arriving: every buy is refused until the book answers, and the fill it
// then shows is adopted once -- nothing is bought on top.
TEST_F(OrderExecutorTest, StressTheFenceSettlesOnceWhileBuysArrive) {
  live();
  broker->script_orders({OrderOutcome::Timeout});
  // With the reply lost and the book unreadable, the executor cannot know whether 130 units were
  // bought. It raises the fence, and a reason that is not empty means entries are refused.
  broker->fail_book_reads(1000000);
  EXPECT_FALSE(exec_->buy_option(CALL));
  ASSERT_FALSE(exec_->fence_reason().empty());
  clock().advance(31s);
  // Clearing the previous side and passing the cooldown leaves the fence as the reason to refuse,
  // so the loop below really tests it.
  state().set_previous_position(std::nullopt);
  std::atomic<bool> done{false};
  std::atomic<int> bought{0};
  std::thread stage([&] {
    for (int i = 0; i < 200; ++i) {
      // For the first half of the passes the book cannot be read and the fence must stay; from
      // here on it answers and the lost fill can be adopted.
      if (i == 100) broker->fail_book_reads(0);
      exec_->settle_unknown_orders(true);
    }
    done = true;
  });
  std::thread manual([&] {
    while (!done) {
      if (exec_->buy_option(CALL)) ++bought;
    }
  });
  stage.join();
  manual.join();
  // The buys are refused before the book answers because of the fence, and afterwards because the
  // adopted position is open. A gap between lifting one and setting the other would show as a
  // second order.
  EXPECT_EQ(bought.load(), 0);
  EXPECT_EQ(broker->placed_orders().size(), 1u) << "nothing bought on top of the unsettled order";
  EXPECT_EQ(state().positions_hold(), 130);
  EXPECT_TRUE(exec_->fence_reason().empty());
}

TEST(OrderModel, Transitions) {
  using order_model::Order;
  using order_model::OrderStatus;
  // An order moves from pending to submitted, partial and filled, and a step that does not fit its
  // state returns false. The average is weighted by quantity: (40 x 10 + 60 x 11) / 100 = 10.6.
  Order o(100);
  EXPECT_FALSE(o.fill(10, 1.0)) << "a pending order cannot fill";
  EXPECT_TRUE(o.submit("B1"));
  EXPECT_TRUE(o.is_active());
  EXPECT_TRUE(o.fill(40, 10.0));
  EXPECT_EQ(o.status(), OrderStatus::PARTIAL);
  EXPECT_FALSE(o.reject()) << "reject only from SUBMITTED";
  EXPECT_TRUE(o.fill(60, 11.0));
  EXPECT_EQ(o.status(), OrderStatus::FILLED);
  EXPECT_TRUE(o.is_terminal());
  EXPECT_DOUBLE_EQ(o.average_fill_price(), 10.6);
  EXPECT_FALSE(o.cancel());
  Order p(10);
  // A pending order may be cancelled without having been submitted, while the filled one above
  // refuses.
  EXPECT_TRUE(p.cancel());
  EXPECT_EQ(p.status(), OrderStatus::CANCELLED);
}

// A refused entry is logged once per change of why, not on every signal:
// a signal may ask on every pass, many times a second.
TEST_F(OrderExecutorTest, ARefusedEntryIsLoggedOncePerChange) {
  live();
  exec_->block_entries("orders left by an earlier run could not be settled");
  // Counts warnings equal to the full line, so a repeat of the same reason is told apart from a
  // new one.
  auto said = [&](const std::string& line) {
    const auto warnings = logs.messages(LogLevel::Warning);
    return std::count(warnings.begin(), warnings.end(), "[BUY] Entries paused — " + line);
  };
  for (int pass = 0; pass < 50; ++pass) EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(said("orders left by an earlier run could not be settled"), 1);
  // A different reason is a change and has to be logged once more, though entries were blocked all
  // along.
  exec_->block_entries("the order rows of an earlier run cannot be read from the database");
  for (int pass = 0; pass < 50; ++pass) EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(said("the order rows of an earlier run cannot be read from the database"), 1);

  exec_->unblock_entries();
  ASSERT_TRUE(exec_->buy_option(CALL));
  EXPECT_TRUE(broker->placed_orders().size() > 0);
}

// The risk gate's refusal too: once per change of its reason.
TEST_F(OrderExecutorTest, ARiskRefusalIsLoggedOncePerChange) {
  live();
  state().set_max_trades_per_day(1);
  auto close_trade = [&](const char* id) {
    // Writes a trade that is already closed, 65 units bought at 100 and sold at 99 for -65, so the
    // day's count rises without an entry through the executor.
    const long long row = orders().create(session_, CE, "Call", 65, std::string(id), 100.0);
    ASSERT_GT(row, 0);
    ASSERT_TRUE(orders().close_order(row, 99.0, -65.0));
  };
  auto said = [&](const std::string& reason) {
    const auto warnings = logs.messages(LogLevel::Warning);
    return std::count(warnings.begin(), warnings.end(), "[RiskManager] Trade blocked: " + reason);
  };
  close_trade("B-1");
  for (int pass = 0; pass < 50; ++pass) EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(said("Max trades/day reached (1/1)"), 1);
  // The second closed trade changes the text from 1/1 to 2/1, and that new text is what earns a
  // second line. The first line's count must stay at 1 after another 50 passes.
  close_trade("B-2");
  clock().advance(6s);  // past the risk gate's cache
  for (int pass = 0; pass < 50; ++pass) EXPECT_FALSE(exec_->buy_option(CALL));
  EXPECT_EQ(said("Max trades/day reached (2/1)"), 1);
  EXPECT_EQ(said("Max trades/day reached (1/1)"), 1);
  EXPECT_TRUE(broker->placed_orders().empty());
}

}  // namespace
}  // namespace kestrelvane
