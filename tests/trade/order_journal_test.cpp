#include "trade/order_journal.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connector.h"
#include "db/records_crud.h"
#include "db/storage_time.h"
#include "support/engine_test.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

class OrderJournalTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_ = open_session();
    listener_ = journal::set_health_listener([this](bool refusing) { told_.push_back(refusing); },
                                             [this](const std::string& fault) { faults_.push_back(fault); });
  }
  void TearDown() override {
    journal::clear_health_listener(listener_);
    EngineTest::TearDown();
  }
  static void refuse(bool on) { refuse_writes(on, test::reset_key()); }

  SentOrder request(const char* side, long long qty, const char* attempt) const {
    SentOrder o;
    o.tag = "kv" + std::string(attempt);
    o.side = side;
    o.symbol = "NFO:NIFTY2532022500CE";
    o.position_type = "Call";
    o.qty = qty;
    o.price = 100.0;
    o.attempt = attempt;
    return o;
  }
  static Json row(long long id) { return orders().get(id); }
  static std::vector<Json> all_rows() {
    return get_db()->execute("SELECT * FROM orders ORDER BY id").rows;
  }

  long long session_ = 0;
  int listener_ = 0;
  std::vector<bool> told_;
  std::vector<std::string> faults_;
};

// A child that ended part filled: its PARTIAL row and the end of its own row
// commit together, or -- the database refusing -- neither, and the child's
// own row stays the order's one live row, its fill written once writes are
// taken again.
TEST_F(OrderJournalTest, ASplitIsOneTransactionAndARefusedSplitLeavesTheChildItsFill) {
  SentOrder child = request("BUY", 130, ATTEMPT_MARKET);
  child.row = journal::open(child, session_, "LIVE");
  ASSERT_GT(child.row, 0);
  journal::named(child, "B-1");
  SentOrder part = child;
  part.tag.clear();
  part.qty = 65;
  part.attempt = ATTEMPT_PARTIAL;

  // Refused between the PARTIAL row and the child's end: nothing of it stays.
  journal::set_write_hook(
      [](const journal::WritePoint& p) {
        if (p.write == journal::Write::Split && p.phase == journal::Phase::Within) refuse(true);
      },
      test::reset_key());
  const long long kept = journal::split(child.row, "Partly filled - remainder cancelled", part, session_, "LIVE",
                                        std::nullopt, std::nullopt, 101.5, PRICE_FROM_BROKER);
  journal::set_write_hook(nullptr, test::reset_key());
  EXPECT_EQ(kept, child.row) << "the child's row stays the live one";
  ASSERT_EQ(all_rows().size(), 1u) << "the PARTIAL row was rolled back with the rest";
  EXPECT_EQ(row(child.row)["status"], "PENDING");
  EXPECT_EQ(row(child.row)["quantity"], 130);
  EXPECT_EQ(told_, std::vector<bool>{true});

  refuse(false);
  EXPECT_TRUE(journal::catch_up(true));
  const Json written = row(child.row);
  EXPECT_EQ(written["quantity"], 65);
  EXPECT_DOUBLE_EQ(written["entry_price"].get<double>(), 101.5);
  EXPECT_EQ(written["price_source"], "BROKER");
  EXPECT_EQ(written["status"], "PENDING");
  EXPECT_EQ(told_, (std::vector<bool>{true, false}));

  // Taken whole: the PARTIAL row with the fill, the child's row ended.
  SentOrder second = request("BUY", 130, ATTEMPT_MARKET);
  second.row = journal::open(second, session_, "LIVE");
  journal::named(second, "B-2");
  part.broker_id = "B-2";
  const long long split = journal::split(second.row, "Partly filled - remainder cancelled by the broker", part,
                                         session_, "LIVE", 80.0, 130.0, 99.0, PRICE_FROM_BROKER);
  ASSERT_GT(split, second.row);
  EXPECT_EQ(row(second.row)["status"], "CANCELLED");
  EXPECT_EQ(row(second.row)["reason_to_exit"], "Partly filled - remainder cancelled by the broker");
  const Json piece = row(split);
  EXPECT_EQ(piece["attempt"], "PARTIAL");
  EXPECT_EQ(piece["broker_order_id"], "B-2");
  EXPECT_EQ(piece["quantity"], 65);
  EXPECT_DOUBLE_EQ(piece["entry_price"].get<double>(), 99.0);
  EXPECT_EQ(piece["status"], "PENDING");
}

// An exit's sell row the database refused is kept under a stand-in id; what
// happens to the sell meanwhile waits behind it, in order, and a row never
// ends with an older value over a newer one. Each kept write is stamped with
// the time of what it records, however late it is made.
TEST_F(OrderJournalTest, AKeptSellRowTakesItsLaterWritesInOrderOnceWritesAreTaken) {
  // The count of kept writes made only grows, over the whole process.
  const std::uint64_t made_before = journal::kept_writes_made();
  SentOrder entry = request("BUY", 130, ATTEMPT_MID);
  entry.row = journal::open(entry, session_, "LIVE");
  journal::confirmed(entry.row, std::string("B-1"));

  refuse(true);
  SentOrder sell = request("SELL", 130, ATTEMPT_EXIT);
  sell.parent_row = entry.row;
  sell.sent_at = now_utc();
  const std::string sold_at = storage_time::stamp();
  EXPECT_EQ(journal::open(request("BUY", 65, ATTEMPT_MID), session_, "LIVE"), -1) << "no row, no buy";
  sell.row = journal::open_exit(sell, session_, "LIVE");
  EXPECT_LT(sell.row, -1);
  journal::named(sell, "S-1");
  journal::sell_filled(sell.row, 130, 90.0, PRICE_FROM_QUOTE);
  EXPECT_FALSE(journal::closed(entry.row, 90.0, -1300.0, "Call exit: Option price below stop loss."));
  EXPECT_EQ(journal::kept_writes(), 4u);
  EXPECT_EQ(told_, std::vector<bool>{true}) << "told once per episode";
  EXPECT_EQ(journal::kept_orders(), (std::vector<std::string>{"SELL NFO:NIFTY2532022500CE x130 (order S-1)",
                                                              "BUY NFO:NIFTY2532022500CE x130 (order B-1)"}));
  for (const auto& k : journal::kept()) EXPECT_EQ(k.at, sold_at);

  // Not due yet: nothing tried (nothing logged) before the back-off ends.
  refuse(false);
  EXPECT_FALSE(journal::catch_up());
  EXPECT_EQ(journal::kept_writes(), 4u);
  clock().advance(5min);
  EXPECT_TRUE(journal::catch_up());
  EXPECT_EQ(told_, (std::vector<bool>{true, false}));
  EXPECT_EQ(journal::kept_writes_made() - made_before, 4u);

  const auto rows = all_rows();
  ASSERT_EQ(rows.size(), 2u);
  const Json& sold = rows[1];
  EXPECT_EQ(sold["side"], "SELL");
  EXPECT_EQ(sold["parent_id"], entry.row);
  EXPECT_EQ(sold["broker_order_id"], "S-1");
  EXPECT_EQ(sold["status"], "CONFIRMED");
  EXPECT_DOUBLE_EQ(sold["exit_price"].get<double>(), 90.0);
  EXPECT_EQ(row(entry.row)["status"], "CLOSED");
  EXPECT_EQ(sold["created_at"], sold_at) << "the row says when the sell went out, not when it was written";
  EXPECT_EQ(sold["exited_at"], sold_at);
  EXPECT_EQ(row(entry.row)["exited_at"], sold_at);

  // A write for the stand-in after its row exists goes to that row at once.
  journal::cancelled(sell.row, "late");
  EXPECT_EQ(row(sold["id"].get<long long>())["status"], "CANCELLED");
}

// A trailing stop moves many times while the database refuses: only the
// newest waits, and it is the one written.
TEST_F(OrderJournalTest, OnlyTheNewestStopWaits) {
  SentOrder entry = request("BUY", 130, ATTEMPT_MID);
  entry.row = journal::open(entry, session_, "LIVE");
  refuse(true);
  for (double stop : {93.0, 94.5, 96.0}) EXPECT_FALSE(journal::stop_loss(entry.row, stop));
  EXPECT_EQ(journal::kept_writes(), 1u);
  refuse(false);
  EXPECT_TRUE(journal::catch_up(true));
  EXPECT_DOUBLE_EQ(row(entry.row)["stop_loss"].get<double>(), 96.0);
}

// A write the database will never take (it breaks a constraint) is not a
// refusal: it is told at once as the fault it is -- once per kind of failure
// -- and dropped, never kept to block entries for the rest of the run, and
// the database is not said to refuse writes. An exit's sell still goes out
// (its stand-in takes nothing later), a buy does not.
TEST_F(OrderJournalTest, AWriteTheDatabaseWillNeverTakeIsToldAtOnceAndNotKept) {
  constexpr long long NO_SUCH_SESSION = 9999;
  EXPECT_EQ(journal::open(request("BUY", 130, ATTEMPT_MID), NO_SUCH_SESSION, "LIVE"), -1);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_EQ(faults_[0], "The order row of BUY NFO:NIFTY2532022500CE x130 cannot be written: FOREIGN KEY constraint "
                        "failed. The database will not take this row, so the order is not sent.");

  SentOrder sell = request("SELL", 130, ATTEMPT_EXIT);
  sell.row = journal::open_exit(sell, NO_SUCH_SESSION, "LIVE");
  EXPECT_LT(sell.row, -1) << "the sell goes out all the same";
  journal::named(sell, "S-1");
  journal::sell_filled(sell.row, 130, 90.0, PRICE_FROM_BROKER);
  EXPECT_EQ(faults_.size(), 1u) << "told once per kind of failure";

  // A change the schema refuses (a trigger stands for any constraint).
  SentOrder entry = request("BUY", 65, ATTEMPT_MID);
  entry.row = journal::open(entry, session_, "LIVE");
  ASSERT_GT(entry.row, 0);
  get_db()->execute("CREATE TRIGGER no_rejects BEFORE UPDATE OF status ON orders WHEN NEW.status = 'REJECTED' "
                    "BEGIN SELECT RAISE(ABORT, 'rejects are refused by the test'); END");
  journal::rejected(entry.row, "RMS:Margin Exceeds");
  ASSERT_EQ(faults_.size(), 2u);
  EXPECT_EQ(faults_[1], "A change to the order row of BUY NFO:NIFTY2532022500CE x65 cannot be written: rejects are "
                        "refused by the test. The database will not take it; the row keeps what it said before.");
  EXPECT_TRUE(journal::confirmed(entry.row, std::string("B-1"))) << "later writes of the row go on";
  EXPECT_EQ(row(entry.row)["status"], "OPEN");

  EXPECT_EQ(journal::kept_writes(), 0u);
  EXPECT_TRUE(journal::catch_up(true));
  EXPECT_TRUE(told_.empty()) << "the database takes writes: it is never said to refuse them";
  EXPECT_EQ(all_rows().size(), 1u);
}

// "Takes writes again" is said once every kept write went in -- not when the
// first of them did while others still wait.
TEST_F(OrderJournalTest, TheDatabaseIsSaidToTakeWritesOnlyOnceEveryKeptWriteWentIn) {
  SentOrder entry = request("BUY", 130, ATTEMPT_MID);
  entry.row = journal::open(entry, session_, "LIVE");
  refuse(true);
  SentOrder sell = request("SELL", 130, ATTEMPT_EXIT);
  sell.parent_row = entry.row;
  sell.row = journal::open_exit(sell, session_, "LIVE");
  EXPECT_FALSE(journal::closed(entry.row, 90.0, -1300.0, "stop"));
  ASSERT_EQ(journal::kept_writes(), 2u);
  ASSERT_EQ(told_, std::vector<bool>{true});

  // The disk takes the sell's row, then is full again before the close.
  refuse(false);
  sqlite3* db = get_db()->thread_connection().handle();
  ASSERT_EQ(sqlite3_create_function_v2(
                db, "the_disk_fills", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* c, int, sqlite3_value**) {
                  refuse(true);
                  sqlite3_result_null(c);
                },
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  get_db()->execute("CREATE TEMP TRIGGER the_disk_fills AFTER INSERT ON orders BEGIN SELECT the_disk_fills(); END");
  EXPECT_FALSE(journal::catch_up(true));
  EXPECT_EQ(journal::kept_writes(), 1u);
  EXPECT_EQ(told_, std::vector<bool>{true}) << "a write still waits";

  refuse(false);
  get_db()->execute("DROP TRIGGER temp.the_disk_fills");
  clock().advance(5s);
  EXPECT_TRUE(journal::catch_up(true));
  EXPECT_EQ(told_, (std::vector<bool>{true, false}));
  EXPECT_EQ(row(entry.row)["status"], "CLOSED");
}

// A row is never written without a session: a request without one takes the
// source's, and while none can be made (the database refuses writes) an
// exit's row waits in memory and takes the session made once writes are
// taken again; a buy is not sent.
TEST_F(OrderJournalTest, ARowWithoutASessionTakesTheSessionMadeWhenWritesAreTaken) {
  long long made = 0;
  int asked = 0;
  const int source = journal::set_session_source([&] {
    ++asked;
    if (made <= 0) made = sessions().create("LIVE");
    return made;
  });
  refuse(true);
  EXPECT_EQ(journal::open(request("BUY", 130, ATTEMPT_MID), 0, "LIVE"), -1) << "no row, no buy";
  SentOrder sell = request("SELL", 130, ATTEMPT_EXIT);
  sell.row = journal::open_exit(sell, 0, "LIVE");
  EXPECT_LT(sell.row, -1);
  journal::named(sell, "S-1");
  EXPECT_EQ(told_, std::vector<bool>{true});
  EXPECT_GE(asked, 2);
  EXPECT_LE(made, 0);

  refuse(false);
  clock().advance(5s);
  EXPECT_TRUE(journal::catch_up(true));
  ASSERT_GT(made, 0) << "made with the first row the database takes";
  const auto rows = all_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["session_id"], made);
  EXPECT_EQ(rows[0]["broker_order_id"], "S-1");
  EXPECT_EQ(told_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(faults_.empty());

  SentOrder buy = request("BUY", 65, ATTEMPT_MID);
  buy.row = journal::open(buy, 0, "LIVE");
  ASSERT_GT(buy.row, 0);
  EXPECT_EQ(row(buy.row)["session_id"], made);
  journal::clear_session_source(source);
}

// The session source may try to make a session row: while the database
// refuses writes, each ask is one more failed insert and ERROR line. Each
// write asks it once, whether it needs a session for its own row, for the
// kept rows without one, or both.
TEST_F(OrderJournalTest, EachWriteAsksTheSessionSourceOnceWhileWritesAreRefused) {
  SentOrder child = request("BUY", 130, ATTEMPT_MARKET);
  child.row = journal::open(child, session_, "LIVE");
  ASSERT_GT(child.row, 0);
  SentOrder part = child;
  part.tag.clear();
  part.qty = 65;
  part.attempt = ATTEMPT_PARTIAL;
  int asked = 0;
  const int source = journal::set_session_source([&] {
    ++asked;
    return sessions().create("LIVE");
  });
  refuse(true);
  SentOrder sell = request("SELL", 130, ATTEMPT_EXIT);
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"the first sell, nothing kept yet", [&] { sell.row = journal::open_exit(sell, 0, "LIVE"); }},
      {"a sell without a session", [&] { journal::open_exit(request("SELL", 65, ATTEMPT_EXIT), 0, "LIVE"); }},
      {"a sell with its session", [&] { journal::open_exit(request("SELL", 65, ATTEMPT_EXIT), session_, "LIVE"); }},
      {"a buy without a session", [&] { journal::open(request("BUY", 65, ATTEMPT_MID), 0, "LIVE"); }},
      {"a buy with its session", [&] { journal::open(request("BUY", 65, ATTEMPT_MID), session_, "LIVE"); }},
      {"a split without a session",
       [&] {
         journal::split(child.row, "Partly filled", part, 0, "LIVE", std::nullopt, std::nullopt, 101.5,
                        PRICE_FROM_BROKER);
       }},
      {"a split with its session",
       [&] {
         journal::split(child.row, "Partly filled", part, session_, "LIVE", std::nullopt, std::nullopt, 101.5,
                        PRICE_FROM_BROKER);
       }},
      {"a write to a kept row", [&] { journal::named(sell, "S-1"); }},
      {"a write to a written row", [&] { journal::named(child, "B-1"); }},
  };
  for (const auto& [what, write] : writes) {
    const int before = asked;
    write();
    EXPECT_EQ(asked - before, 1) << what;
  }
  EXPECT_LT(sell.row, -1) << "kept without a session";
  journal::clear_session_source(source);
  refuse(false);
}

// A refusal that lasts shows as one row: the row of a try refused like the
// last is dropped and the standing row takes its time -- also when the
// database refused both for a while. Nothing but a refused sell is dropped.
TEST_F(OrderJournalTest, ATryRefusedLikeTheLastLeavesOneRow) {
  SentOrder entry = request("BUY", 130, ATTEMPT_MID);
  entry.row = journal::open(entry, session_, "LIVE");
  journal::confirmed(entry.row, std::string("B-1"));
  auto refused_sell = [&] {
    SentOrder sell = request("SELL", 130, ATTEMPT_EXIT);
    sell.parent_row = entry.row;
    sell.row = journal::open_exit(sell, session_, "LIVE");
    journal::rejected(sell.row, "RMS:Blocked for Sell Order");
    return sell.row;
  };
  const long long first = refused_sell();
  const std::string first_at = row(first)["updated_at"];
  clock().advance(90s);
  const long long second = refused_sell();
  const std::string second_at = storage_time::stamp();
  journal::folded(second, first);
  ASSERT_EQ(all_rows().size(), 2u);
  EXPECT_EQ(row(first)["status"], "REJECTED");
  EXPECT_EQ(row(first)["updated_at"], second_at) << "the last try's time";
  EXPECT_NE(second_at, first_at);

  refuse(true);
  clock().advance(90s);
  const long long third = refused_sell();
  journal::folded(third, first);
  EXPECT_EQ(journal::kept_writes(), 0u) << "a row never written has nothing left to write";
  clock().advance(90s);
  refuse(false);
  const long long fourth = refused_sell();
  refuse(true);
  journal::folded(fourth, first);
  EXPECT_EQ(journal::kept_writes(), 1u);
  refuse(false);
  EXPECT_TRUE(journal::catch_up(true));
  EXPECT_EQ(all_rows().size(), 2u);

  journal::folded(entry.row, first);
  EXPECT_EQ(row(entry.row)["status"], "OPEN") << "only a refused sell is dropped";
}

}  // namespace
}  // namespace kestrelvane
