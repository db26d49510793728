// The engine fixture's fakes behave as the engine tests rely on.
#include <gtest/gtest.h>

#include <thread>

#include "Utils/time_utils.h"
#include "support/engine_test.h"

namespace kestrelvane {
namespace {

using test::OrderOutcome;

class EngineFixtureTest : public test::EngineTest {};

TEST_F(EngineFixtureTest, StartsOnAMondayMorningWithFreshState) {
  EXPECT_EQ(ist_now().strftime("%a %Y-%m-%d %H:%M"), "Mon 2025-03-17 10:00");
  EXPECT_FALSE(state().current_position().has_value());
  EXPECT_TRUE(state().is_paper_mode());
}

// Scripts the order's outcome and its poll count before placing it, which works because the first
// order's id is known to be FAKE-1. With a count of 2, two polls answer OPEN and the third answers
// FILLED.
TEST_F(EngineFixtureTest, BrokerStatusSequencesBookRowsAndHolds) {
  broker->script_orders({OrderOutcome::Open});
  broker->fill_after_polls("FAKE-1", 2);
  OrderRequest r;
  r.symbol = "NIFTY2532022500CE";
  r.qty = 75;
  ASSERT_EQ(broker->place_order(r), "FAKE-1");
  EXPECT_EQ(broker->get_current_order_status("FAKE-1"), ORDER_STATUS_OPEN);
  EXPECT_EQ(broker->get_current_order_status("FAKE-1"), ORDER_STATUS_OPEN);
  EXPECT_EQ(broker->get_current_order_status("FAKE-1"), ORDER_STATUS_FILLED);
  EXPECT_EQ(broker->get_current_order_status("FAKE-1"), ORDER_STATUS_FILLED) << "the last answer stays";

  broker->add_book_row(Json{{"order_id", "MANUAL-9"}, {"status", "COMPLETE"}});
  const auto book = broker->get_orderbook();
  // An assertion that stops the test here, since the lines below index both rows: the placed order
  // first, then the added one.
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0]["status"], "COMPLETE");
  EXPECT_EQ(book[0]["filled_quantity"], 75);
  EXPECT_EQ(book[1]["order_id"], "MANUAL-9");

  // The hold is set before the thread starts, so the call cannot slip through first. It blocks its
  // caller, hence the separate thread.
  broker->hold("cancel_order");
  std::thread t([&] { broker->cancel_order("FAKE-1"); });
  ASSERT_TRUE(broker->wait_until_held("cancel_order"));
  // The call is counted on arrival, while it is still held.
  EXPECT_EQ(broker->call_count("cancel_order"), 1u);
  // Must come before join(), which would otherwise wait for a thread still held in cancel_order.
  broker->release("cancel_order");
  t.join();
}

TEST_F(EngineFixtureTest, TelegramReceivesTheNoticesOfARealNotifier) {
  auto notifier = telegram.make_notifier();
  notifier->notify_risk_breach("Market is closed");
  ASSERT_TRUE(telegram.wait_for_texts(1));
  // Exactly one text, which also makes the index below valid.
  ASSERT_EQ(telegram.texts().size(), 1u);
  EXPECT_NE(telegram.texts()[0].find("Market is closed"), std::string::npos);
}

}  // namespace
}  // namespace kestrelvane
