/*
 * Drives the strategy, session, order and daily P&L accessors against an installed database and
 * checks what they return, what they store and what they log. Most tests write through the
 * accessors and read back through them; some go to the tables with plain SQL, to see the stored
 * text or to plant rows the accessors would not write. A fake clock supplies the stamps, so exit
 * times and the bounds of "today" and "this_week" can be compared as fixed values. Foreign keys
 * shape the order of calls: a session must exist before its orders, and a strategy before a
 * session that names it.
 */
#include "db/records_crud.h"

#include <gtest/gtest.h>

#include "db/crud.h"
#include "db/order_rows.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

// Tests share this start: 09:15 Indian time on 2026-03-10, with the tables in place. Expected
// stamps and period bounds below are worked out from that instant, so changing it means changing
// those literals too.
class Records : public test::InstalledStorageTest {
 protected:
  test::ScopedFakeClock clk{test::ist_instant(2026, 3, 10, 9, 15, 0)};
  // Checks with EXPECT and not ASSERT, because a fatal assertion returns without a value and
  // cannot stand in a function that returns an id. On a failure the test goes on with the bad id.
  long long session() {
    long long id = sessions().create("PAPER", "NSE", "NIFTY", 75, "1m");
    EXPECT_GT(id, 0);
    return id;
  }
};

TEST_F(Records, StrategyCreateRefusesATakenSlugAndUpsertKeepsCreatedAt) {
  ASSERT_TRUE(strategies().create("ema-cross", "EMA Cross", "first", Json{{"ema", {{"fast", 9}}}}));
  auto row = strategies().get("ema-cross");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("created_at"), "2026-03-10T09:15:00");
  EXPECT_EQ(row->at("updated_at"), "2026-03-10T09:15:00");
  EXPECT_EQ(row->at("indicators"), (Json{{"ema", {{"fast", 9}}}}));
  EXPECT_EQ(row->at("engine"), Json::object());
  // Reads the columns as text, since get() decodes them and would hide the format. The stored form
  // has a space after each colon, and the engine that was not given is stored as an empty map, not
  // as NULL.
  EXPECT_EQ(get_db()->fetchone("SELECT indicators, engine FROM strategies")->dump(),
            R"({"indicators":"{\"ema\": {\"fast\": 9}}","engine":"{}"})");

  // Without this hour, the upsert below would stamp the same second as the create, and a
  // created_at wrongly rewritten would go unseen.
  clk->advance(std::chrono::hours(1));
  test::LogCapture cap;
  // A taken slug is refused with false and a log line, and the first row keeps its name. Replacing
  // a row takes upsert, which overwrites the name, description and both maps but leaves created_at
  // alone.
  EXPECT_FALSE(strategies().create("ema-cross", "Other"));
  EXPECT_TRUE(cap.contains("[StrategiesCRUD.create] slug already exists: ema-cross"));
  EXPECT_EQ(strategies().get("ema-cross")->at("name"), "EMA Cross");

  ASSERT_TRUE(strategies().upsert("ema-cross", "EMA Cross 2", "second", Json{{"rsi", 14}}, Json{{"timeframe", "5m"}}));
  row = strategies().get("ema-cross");
  EXPECT_EQ(row->at("name"), "EMA Cross 2");
  EXPECT_EQ(row->at("description"), "second");
  EXPECT_EQ(row->at("indicators"), (Json{{"rsi", 14}}));
  EXPECT_EQ(row->at("engine"), (Json{{"timeframe", "5m"}}));
  EXPECT_EQ(row->at("created_at"), "2026-03-10T09:15:00");
  EXPECT_EQ(row->at("updated_at"), "2026-03-10T10:15:00");
  EXPECT_FALSE(strategies().get("missing").has_value());
}

TEST_F(Records, StrategyListIsInBinaryNameOrderWithFiveColumns) {
  // Created out of order on purpose. By byte value 'Z' (0x5A) comes before '_' (0x5F), which comes
  // before 'a' (0x61), so "Zeta" sorts ahead of "alpha"; an order that ignored case would put
  // "alpha" beside "Alpha".
  for (const char* name : {"beta", "Alpha", "alpha", "Zeta", "_x"})
    ASSERT_TRUE(strategies().create(std::string("s-") + name, name));
  std::vector<std::string> names;
  for (const auto& row : strategies().list_all()) {
    names.push_back(row["name"]);
    // The list leaves the decoded maps out; a caller that needs indicators has to fetch the row by
    // its slug.
    EXPECT_EQ(row.size(), 5u);
    EXPECT_FALSE(row.contains("indicators"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "_x", "alpha", "beta"}));
}

TEST_F(Records, UnreadableStoredJsonDecodesAsEmptyMap) {
  // Two ways to be unreadable: 'not json' does not parse, while '[1]' parses but is an array and
  // not a map. Both must read as an empty map, so callers can look up keys without checking the
  // type first.
  get_db()->execute("INSERT INTO strategies (slug, name, indicators, engine) VALUES ('s', 'S', 'not json', '[1]')");
  auto row = strategies().get("s");
  EXPECT_EQ(row->at("indicators"), Json::object());
  EXPECT_EQ(row->at("engine"), Json::object());
  ASSERT_TRUE(strategies().update_engine("s", Json{{"x", 1}}));
  ASSERT_TRUE(strategies().update_indicators("s", nullptr));
  ASSERT_TRUE(strategies().rename("s", "Renamed"));
  // True here means the statement ran, not that a row matched: renaming a slug nobody has still
  // succeeds. Use exists() or get() to learn whether the row is there.
  ASSERT_TRUE(strategies().rename("nobody", "x"));
  row = strategies().get("s");
  EXPECT_EQ(row->at("engine"), (Json{{"x", 1}}));
  EXPECT_EQ(row->at("name"), "Renamed");
}

TEST_F(Records, ActivePointerFollowsSetActiveAndDelete) {
  EXPECT_FALSE(strategies().get_active_slug());  // the seed is empty
  EXPECT_FALSE(strategies().get_active());
  ASSERT_TRUE(strategies().create("123", "Numbers"));
  ASSERT_TRUE(strategies().create("keep", "Keep"));
  ASSERT_TRUE(strategies().set_active("123"));
  EXPECT_EQ(strategies().get_active_slug(), "123");  // text, not the number 123
  EXPECT_EQ(strategies().get_active()->at("name"), "Numbers");

  test::LogCapture cap;
  // Unlike rename, this does check that the slug exists. The refusal must leave the former pointer
  // standing, not clear it.
  EXPECT_FALSE(strategies().set_active("ghost"));
  EXPECT_TRUE(cap.contains("[StrategiesCRUD.set_active] slug not found: ghost"));
  EXPECT_EQ(strategies().get_active_slug(), "123");

  // A session that refers to the strategy about to be deleted. The delete must go through all the
  // same, keeping the session and setting its strategy_slug to null.
  long long sid = sessions().create("PAPER", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "123");
  ASSERT_GT(sid, 0);
  // Deleting a strategy that is not the active one leaves the pointer alone; deleting the active
  // one, two lines down, clears it, so it never names a row that is gone.
  ASSERT_TRUE(strategies().delete_("keep"));
  EXPECT_EQ(strategies().get_active_slug(), "123");
  ASSERT_TRUE(strategies().delete_("123"));
  EXPECT_FALSE(strategies().get_active_slug());
  EXPECT_FALSE(strategies().get_active());
  EXPECT_TRUE(sessions().get(sid)["strategy_slug"].is_null());
  EXPECT_FALSE(strategies().exists("123"));

  ASSERT_TRUE(strategies().create("x", "X"));
  ASSERT_TRUE(strategies().set_active("x"));
  // Passing no slug is the way to clear the pointer while the strategy itself stays.
  ASSERT_TRUE(strategies().set_active(std::nullopt));
  EXPECT_FALSE(strategies().get_active_slug());
}

TEST_F(Records, SessionsOpenAndCloseWithNullsForMissingTotals) {
  long long sid = session();
  Json row = sessions().get(sid);
  EXPECT_EQ(row["started_at"], "2026-03-10T09:15:00");
  EXPECT_EQ(row["mode"], "PAPER");
  EXPECT_EQ(row["lot_size"], 75);
  EXPECT_EQ(row["total_trades"], 0);
  ASSERT_TRUE(sessions().close(sid, 1250.5, 4, 3, 1, "good day"));
  row = sessions().get(sid);
  EXPECT_EQ(row["total_pnl"], 1250.5);
  EXPECT_EQ(row["notes"], "good day");
  clk->advance(std::chrono::hours(6));
  // Closing again without totals overwrites the figures of the first close with nulls, even
  // total_trades, which started at 0. A caller that closes twice must pass the totals again or
  // lose them.
  ASSERT_TRUE(sessions().close(sid));
  row = sessions().get(sid);
  EXPECT_EQ(row["ended_at"], "2026-03-10T15:15:00");
  for (const char* col : {"total_pnl", "total_trades", "winning_trades", "losing_trades", "notes"})
    EXPECT_TRUE(row[col].is_null()) << col;
  // Closing an id that does not exist also counts as success, and reading one gives an empty
  // object, so neither call throws on an unknown session.
  EXPECT_TRUE(sessions().close(999));
  EXPECT_EQ(sessions().get(999), Json::object());

  test::LogCapture cap;
  // The strategy slug is a foreign key: an unknown one fails the insert, which is told by -1 and a
  // log line. No row is left behind, which is why the list below holds two sessions and not three.
  EXPECT_EQ(sessions().create("PAPER", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ghost"), -1);
  EXPECT_TRUE(cap.contains("[SessionCRUD.create] FOREIGN KEY constraint failed"));

  long long second = session();
  auto recent = sessions().list_recent();
  ASSERT_EQ(recent.size(), 2u);
  // Newest first: this session started at 15:15, after the six hours added above, and the other at
  // 09:15.
  EXPECT_EQ(recent[0]["id"], second);
  EXPECT_EQ(sessions().list_recent(1).size(), 1u);
}

TEST_F(Records, OrderLifeCycle) {
  long long sid = session();
  long long id = orders().create(sid, "NIFTY2631022000CE", "CALL", 75, "PAPER_12345_1773114300", 120.5, 110.0, 140.0);
  ASSERT_GT(id, 0);
  Json row = orders().get(id);
  EXPECT_EQ(row["status"], "PENDING");
  EXPECT_EQ(row["entered_at"], "2026-03-10T09:15:00");
  EXPECT_EQ(row["created_at"], "2026-03-10T09:15:00");
  EXPECT_EQ(row["is_confirmed"], 0);

  // Three seconds set confirmed_at apart from entered_at, so a confirm that reused the entry stamp
  // would show.
  clk->advance(std::chrono::seconds(3));
  ASSERT_TRUE(orders().confirm(id));
  row = orders().get(id);
  EXPECT_EQ(row["status"], "OPEN");
  EXPECT_EQ(row["is_confirmed"], 1);
  EXPECT_EQ(row["confirmed_at"], "2026-03-10T09:15:03");
  EXPECT_EQ(row["broker_order_id"], "PAPER_12345_1773114300");  // kept when none given
  ASSERT_TRUE(orders().confirm(id, "B-77"));
  EXPECT_EQ(orders().get(id)["broker_order_id"], "B-77");
  EXPECT_EQ(orders().list_open(sid).size(), 1u);
  EXPECT_EQ(orders().list_open().size(), 1u);

  ASSERT_TRUE(orders().update_stop_loss(id, 115.25));
  row = orders().get(id);
  EXPECT_EQ(row["stop_loss"], 115.25);
  EXPECT_EQ(row["updated_at"], "2026-03-10T09:15:03");

  clk->advance(std::chrono::minutes(10));
  // The P&L is the caller's figure, stored as given: (135.0 - 120.5) * 75 = 1087.5. The exit stamp
  // is 09:15:00 plus the three seconds and ten minutes added so far.
  ASSERT_TRUE(orders().close_order(id, 135.0, 1087.5, "Take profit"));
  row = orders().get(id);
  EXPECT_EQ(row["status"], "CLOSED");
  EXPECT_EQ(row["exit_price"], 135.0);
  EXPECT_EQ(row["pnl"], 1087.5);
  EXPECT_EQ(row["reason_to_exit"], "Take profit");
  EXPECT_EQ(row["exited_at"], "2026-03-10T09:25:03");
  EXPECT_TRUE(orders().list_open().empty());

  ASSERT_TRUE(orders().confirm(id));  // no status check: back to OPEN
  EXPECT_EQ(orders().get(id)["status"], "OPEN");

  long long other = orders().create(sid, "NIFTY2631022000PE", "PUT", 75);
  ASSERT_TRUE(orders().cancel(other, "Trade not confirmed - cancelled"));
  row = orders().get(other);
  EXPECT_EQ(row["status"], "CANCELLED");
  // A cancel fills both stamps with the same time, so a cancelled order has an exit time as well;
  // readers of closed trades must go by the status, not by exited_at being set.
  EXPECT_EQ(row["cancelled_at"], row["exited_at"]);
  EXPECT_EQ(row["reason_to_exit"], "Trade not confirmed - cancelled");
  EXPECT_TRUE(orders().cancel(424242));
  EXPECT_EQ(orders().get(424242), Json::object());

  // Both orders are listed whatever their status, one open again and one cancelled, with the older
  // first.
  auto listed = orders().list_for_session(sid);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);
}

TEST_F(Records, OrderForAMissingSessionGivesMinusOne) {
  test::LogCapture cap;
  EXPECT_EQ(orders().create(777, "X", "CALL", 1), -1);
  EXPECT_TRUE(cap.contains("[OrderCRUD.create] FOREIGN KEY constraint failed"));
  // -1 is also what a failed session create returns. Passing it straight on must fail the same
  // way, not attach the order to some session.
  EXPECT_EQ(orders().create(-1, "X", "CALL", 1), -1);
}

TEST_F(Records, ClosedOrdersByPeriod) {
  long long sid = session();
  struct Placed {
    int days_ago;
    int hour;
    const char* status;
    const char* symbol;
  };
  // Today is 2026-03-10 (Indian date); the clock stands at 09:15.
  const std::vector<Placed> placed = {
      {0, 9, "CLOSED", "today-early"},   {0, 0, "CLOSED", "today-midnight"}, {1, 15, "CLOSED", "yesterday"},
      {7, 0, "CLOSED", "seven-days"},    {8, 23, "CLOSED", "eight-days"},   {0, 9, "OPEN", "open"},
      {0, 9, "CANCELLED", "cancelled"}, {0, 9, "PENDING", "pending"},
  };
  // Kept because the loop moves the clock to each row's own day, and the reads below need it back
  // at 09:15 for "today" to mean 10 March.
  const auto now = clk->now();
  for (const auto& p : placed) {
    // Orders take their stamps from the clock, so each is created and closed at the time its row
    // describes: eight days ago at hour 23 becomes 2 March, 23:01. Subtracting from the day number
    // holds only while the result stays within March.
    clk->set(test::ist_instant(2026, 3, 10 - p.days_ago, p.hour, 1, 0));
    long long id = orders().create(sid, p.symbol, "CALL", 1);
    if (std::string(p.status) == "CLOSED") orders().close_order(id, 1.0, 1.0);
    if (std::string(p.status) == "OPEN") orders().confirm(id);
    if (std::string(p.status) == "CANCELLED") orders().cancel(id);
  }
  clk->set(now);
  auto symbols = [](const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["symbol"]);
    return out;
  };
  EXPECT_EQ(symbols(orders().get_by_period("today")), (std::vector<std::string>{"today-early", "today-midnight"}));
  EXPECT_EQ(symbols(orders().get_by_period()), symbols(orders().get_by_period("today")));
  // The week runs back to midnight seven days ago, 3 March 00:00. The row at 00:01 that day is in,
  // and the one at 23:01 on 2 March is out.
  EXPECT_EQ(symbols(orders().get_by_period("this_week")),
            (std::vector<std::string>{"today-early", "today-midnight", "yesterday", "seven-days"}));
  const std::vector<std::string> all = {"today-early", "today-midnight", "yesterday", "seven-days", "eight-days"};
  EXPECT_EQ(symbols(orders().get_by_period("all")), all);
  // A period it does not know reads as the whole history, and the table check below shows that the
  // text was not run as SQL.
  EXPECT_EQ(symbols(orders().get_by_period("'; DROP TABLE orders; --")), all);
  EXPECT_TRUE(get_db()->table_exists("orders"));
}

// Rows written with chosen exit stamps and P&L, for the paged reads.
TEST_F(Records, PeriodPagesStatisticsAndCurve) {
  long long sid = session();
  struct Row {
    const char* exited_at;
    std::optional<double> pnl;
    const char* status;
  };
  // Today is 2026-03-10; two rows share an exit second.
  const std::vector<Row> rows = {
      {"2026-03-10T09:00:00", 300.0, "CLOSED"}, {"2026-03-10T09:05:00", -100.0, "CLOSED"},
      {"2026-03-10T09:05:00", 0.0, "CLOSED"},   {"2026-03-10T00:00:00", std::nullopt, "CLOSED"},
      {"2026-03-03T00:00:00", -50.0, "CLOSED"}, {"2026-03-02T23:59:59", 80.0, "CLOSED"},
      {"2026-03-10T09:06:00", 999.0, "CANCELLED"}};
  for (const auto& r : rows) {
    // Written with SQL because close_order stamps the exit from the clock, while this test needs
    // exact stamps, a shared second and a missing P&L.
    get_db()->execute(
        "INSERT INTO orders (session_id, symbol, position_type, quantity, pnl, status, exited_at) "
        "VALUES (?, 'X', 'Call', 1, ?, ?, ?)",
        {Json(sid), r.pnl ? Json(*r.pnl) : Json(nullptr), Json(r.status), Json(r.exited_at)});
  }
  auto ids = [](const std::vector<Json>& page) {
    std::vector<long long> out;
    for (const auto& r : page) out.push_back(r["id"]);
    return out;
  };
  for (const std::string period : {"today", "this_week", "all", "x'; DROP TABLE orders; --"}) {
    SCOPED_TRACE(period);
    const auto whole = orders().get_by_period(period);
    EXPECT_EQ(orders().count_by_period(period), static_cast<long long>(whole.size()));
    // Pages of 2, by offset and by walking: together the period once, newest exit (then newest row) first.
    std::vector<long long> by_offset, walked;
    // Offsets run to 8 though at most six rows match, so the last pages are also checked to come
    // back empty.
    for (long long off = 0; off < 10; off += 2) {
      const auto page = ids(orders().get_page_by_period(period, 2, off));
      by_offset.insert(by_offset.end(), page.begin(), page.end());
    }
    std::optional<OrderCRUD::RowKey> after;
    for (;;) {
      const auto page = orders().get_page_after(period, 2, after);
      if (page.empty()) break;
      for (const auto& r : page) walked.push_back(r["id"]);
      // The next page starts after the last row seen. The key carries the id as well as the exit
      // time, because two rows share 09:05:00 and the time alone could not say which of them had
      // been read.
      after = OrderCRUD::RowKey{page.back()["exited_at"], page.back()["id"]};
    }
    EXPECT_EQ(by_offset, walked);
    ASSERT_EQ(by_offset.size(), whole.size());
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
      const auto& a = orders().get(by_offset[i - 1]);
      const auto& b = orders().get(by_offset[i]);
      EXPECT_TRUE(a["exited_at"] > b["exited_at"] || (a["exited_at"] == b["exited_at"] && by_offset[i - 1] > by_offset[i]));
    }
    const auto curve = orders().pnl_by_exit(period);
    ASSERT_EQ(curve.size(), whole.size());
    // The curve runs oldest first, the reverse of the pages.
    for (std::size_t i = 1; i < curve.size(); ++i) EXPECT_LE(curve[i - 1].first, curve[i].first);
  }
  EXPECT_EQ(orders().count_by_period("today"), 4);
  EXPECT_EQ(orders().count_by_period("this_week"), 5) << "midnight seven days ago is in";
  EXPECT_EQ(orders().count_by_period("all"), 6);
  // A limit of 0 gives no rows rather than all of them, and an offset of 6 with six rows is
  // already past the end.
  EXPECT_TRUE(orders().get_page_by_period("all", 0, 0).empty());
  EXPECT_TRUE(orders().get_page_by_period("all", 5, 6).empty());

  OrderCRUD::PeriodStatistics today;
  // The zero and the missing P&L count as trades but neither win nor lose: four trades, one
  // winner, one loser, 300 - 100 = 200. The cancelled row's 999 must not appear anywhere.
  today.total_trades = 4;
  today.winners = 1;
  today.losers = 1;
  today.total_pnl = 200.0;
  today.sum_wins = 300.0;
  today.sum_losses = -100.0;
  today.max_win = 300.0;
  today.max_loss = -100.0;
  EXPECT_EQ(orders().period_statistics("today"), today);
  // The week adds the -50 of 3 March: the losses sum to -150 while the largest stays -100. The
  // whole history adds the 80 as well: 200 - 50 + 80 = 230.
  const auto week = orders().period_statistics("this_week");
  EXPECT_EQ(week.losers, 2);
  EXPECT_DOUBLE_EQ(week.sum_losses, -150.0);
  EXPECT_DOUBLE_EQ(week.max_loss, -100.0);
  EXPECT_EQ(orders().period_statistics("all").total_pnl, 230.0);
  EXPECT_EQ(orders().pnl_by_exit("today"),
            (std::vector<std::pair<std::string, double>>{{"2026-03-10T00:00:00", 0.0},
                                                         {"2026-03-10T09:00:00", 300.0},
                                                         {"2026-03-10T09:05:00", -100.0},
                                                         {"2026-03-10T09:05:00", 0.0}}));
  EXPECT_EQ(orders().period_statistics("today").total_trades, 4);
  // "Today" must follow the clock: a figure carried over from the call just above would still say
  // four trades.
  clk->set(test::ist_instant(2026, 3, 11, 9, 0, 0));
  EXPECT_EQ(orders().period_statistics("today"), OrderCRUD::PeriodStatistics{}) << "an empty day";
}

// The child rows of one entry share its key and are one trade to every
// reader; a row without a key (written before keys) stays a trade of its own.
TEST_F(Records, TheChildRowsOfOneEntryAreOneTradeToEveryReader) {
  const long long sid = session();
  // A filled child as the journal writes it, closed at `exit` (unpriced without one).
  auto child = [&](std::optional<std::string> key, long long qty, double entry, std::optional<double> exit) {
    OrderCRUD::JournalRow row;
    row.session_id = sid;
    row.symbol = "NIFTY2631022500CE";
    row.position_type = "Call";
    row.quantity = qty;
    row.attempt = "MID";
    row.entry_price = entry;
    row.entry_key = std::move(key);
    const long long id = orders().journal(row);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(orders().confirm(id));
    if (exit) {
      // Each child's P&L comes from its own entry price: (110 - 100) * 1755 = 17,550 for the first
      // and (110 - 100.5) * 390 = 3,705 for the second, 21,255 for the split entry.
      EXPECT_TRUE(orders().close_order(id, *exit, (*exit - entry) * static_cast<double>(qty)));
    } else {
      EXPECT_TRUE(orders().close_unpriced(id));
    }
    return id;
  };
  // 09:15 one entry above the freeze limit: 1,755 + 390 shares, sold at 110.
  const long long first = child("E-split", 1755, 100.0, 110.0);
  // The clock stands still between the two children, so their exit stamps are equal and the entry
  // is shown under the later row's id.
  const long long second = child("E-split", 390, 100.5, 110.0);
  // 09:20 a row written before entries had keys, lost 5 a share.
  clk->advance(std::chrono::minutes(5));
  const long long old_row = child(std::nullopt, 75, 100.0, 95.0);
  // 09:25 a one-child entry closed at its cost, and 09:30 one closed unpriced.
  clk->advance(std::chrono::minutes(5));
  const long long flat = child("E-flat", 65, 100.0, 100.0);
  clk->advance(std::chrono::minutes(5));
  const long long unpriced = child("E-unpriced", 65, 100.0, std::nullopt);

  const double split_pnl = 10.0 * 1755 + 9.5 * 390;
  const auto today = orders().get_by_period("today");
  ASSERT_EQ(today.size(), 4u);
  // Newest exit first; the split entry is the row of its last child, with the entry's sums.
  EXPECT_EQ(today[0]["id"], unpriced);
  EXPECT_TRUE(today[0]["pnl"].is_null());
  EXPECT_TRUE(today[0]["exit_price"].is_null());
  EXPECT_EQ(today[1]["id"], flat);
  EXPECT_DOUBLE_EQ(today[1]["entry_price"].get<double>(), 100.0) << "a lone child keeps its own price";
  EXPECT_EQ(today[2]["id"], old_row);
  // A copy, because exit_quoted is added by the period read and has to be taken off before
  // comparing with the stored row.
  Json stored = today[2];
  EXPECT_EQ(stored["exit_quoted"], 0) << "no sell of it was priced from a quote";
  stored.erase("exit_quoted");
  EXPECT_EQ(stored, orders().get(old_row)) << "a row without a key reads as it is stored";
  const Json& split = today[3];
  EXPECT_EQ(split["id"], second);
  EXPECT_EQ(split["quantity"], 2145);
  EXPECT_NEAR(split["pnl"].get<double>(), split_pnl, 1e-9);
  // The entry price is weighted by quantity: (175,500 + 39,195) / 2,145 is about 100.09, where a
  // plain average would give 100.25.
  EXPECT_NEAR(split["entry_price"].get<double>(), (100.0 * 1755 + 100.5 * 390) / 2145, 1e-9);
  EXPECT_DOUBLE_EQ(split["exit_price"].get<double>(), 110.0);
  EXPECT_EQ(split["entered_at"], orders().get(first)["entered_at"]);
  EXPECT_EQ(split["status"], "CLOSED");

  EXPECT_EQ(orders().closed_today().rows, today);
  for (const std::string period : {"today", "this_week", "all"}) {
    SCOPED_TRACE(period);
    EXPECT_EQ(orders().count_by_period(period), 4);
    EXPECT_EQ(orders().get_page_by_period(period, 10, 0), today);
    // Walking pages of one: each trade once, the split entry not cut in two.
    std::vector<long long> walked;
    std::optional<OrderCRUD::RowKey> after;
    // The bound ends the walk if the key ever stops moving forward; without it such a failure
    // would hang the test instead of failing it.
    for (int guard = 0; guard < 10; ++guard) {
      const auto page = orders().get_page_after(period, 1, after);
      if (page.empty()) break;
      walked.push_back(page[0]["id"]);
      after = OrderCRUD::RowKey{page[0]["exited_at"], page[0]["id"]};
    }
    EXPECT_EQ(walked, (std::vector<long long>{unpriced, flat, old_row, second}));
    long long exported = 0;
    EXPECT_EQ(each_closed_order_after(period, 10, std::nullopt, [&](const RowCursor&) { ++exported; }), 4);
    EXPECT_EQ(exported, 4);
    EXPECT_EQ(orders().pnl_by_exit(period).size(), 4u);
  }
  OrderCRUD::PeriodStatistics stats;
  stats.total_trades = 4;
  stats.winners = 1;
  stats.losers = 1;
  // 21,255 - 375 = 20,880. The split entry is one winner, not two, and the largest win is its
  // whole sum, not that of its bigger child.
  stats.total_pnl = split_pnl - 375.0;
  stats.sum_wins = split_pnl;
  stats.sum_losses = -375.0;
  stats.max_win = split_pnl;
  stats.max_loss = -375.0;
  EXPECT_EQ(orders().period_statistics("today"), stats);
  EXPECT_EQ(orders().pnl_by_exit("today").front(), (std::pair<std::string, double>{"2026-03-10T09:15:00", split_pnl}));
  // The session's totals: the same trades; the flat and the unpriced one neither won nor lost.
  EXPECT_EQ(orders().session_trades(sid), (OrderCRUD::TradeTotals{4, 1, 1, split_pnl - 375.0}));
}

// The statistics step each aggregate only on its own rows; what they give must
// be what one CASE per aggregate over every row gives, whatever is stored.
TEST_F(Records, PeriodStatisticsAgreeWithPerRowCasesOnOddValues) {
  const long long sid = sessions().create("PAPER", "NSE", "NIFTY", 75, "1m");
  // Chosen to upset the sums: missing, zero, text, a tiny loss, and 1e16, where neighbouring
  // doubles are 2 apart, so that adding 0.1 to it changes nothing. The sums are compared exactly,
  // so rounding has to come out the same both ways.
  const std::vector<Json> pnls = {Json(0.1), Json(0.2), Json(-0.3), Json(nullptr), Json(0), Json(7),
                                  Json("12.5"), Json("abc"), Json(-1e-9), Json(1e16), Json(3.3), Json(-7)};
  for (std::size_t i = 0; i < pnls.size(); ++i) {
    get_db()->execute(
        "INSERT INTO orders (session_id, symbol, position_type, quantity, pnl, status, exited_at) "
        "VALUES (?, 'X', 'Call', 75, ?, 'CLOSED', ?)",
        {Json(sid), pnls[i], Json("2026-03-0" + std::to_string(1 + i % 9) + "T09:00:00")});
  }
  const auto rows = get_db()->execute(
      "SELECT COUNT(*) AS n, TOTAL(pnl) AS total, TOTAL(pnl > 0) AS winners, TOTAL(pnl < 0) AS losers, "
      "TOTAL(CASE WHEN pnl > 0 THEN pnl END) AS wins, TOTAL(CASE WHEN pnl < 0 THEN pnl END) AS losses, "
      "MAX(CASE WHEN pnl > 0 THEN pnl END) AS max_win, MIN(CASE WHEN pnl < 0 THEN pnl END) AS max_loss "
      "FROM orders WHERE status = 'CLOSED'").rows;
  ASSERT_EQ(rows.size(), 1u);
  const Json& r = rows[0];
  // A maximum can come back as text: "abc" ranks above the numbers, so it is the largest "win"
  // here. Anything that is not a number, null included, counts as 0, and the statistics must
  // agree.
  auto num = [&](const char* k) { return r[k].is_number() ? r[k].get<double>() : 0.0; };
  const auto s = orders().period_statistics("all");
  EXPECT_EQ(s.total_trades, static_cast<long long>(num("n")));
  EXPECT_EQ(s.winners, static_cast<long long>(num("winners")));
  EXPECT_EQ(s.losers, static_cast<long long>(num("losers")));
  EXPECT_EQ(s.total_pnl, num("total"));
  EXPECT_EQ(s.sum_wins, num("wins"));
  EXPECT_EQ(s.sum_losses, num("losses"));
  EXPECT_EQ(s.max_win, num("max_win"));
  EXPECT_EQ(s.max_loss, num("max_loss"));
  EXPECT_EQ(s.winners, 7) << "text counts as above every number";
}

TEST_F(Records, DailyPnLUpsertKeepsOneRowPerDate) {
  EXPECT_FALSE(daily_pnl().get("2026-03-10"));
  ASSERT_TRUE(daily_pnl().upsert("2026-03-10", 100.0, 5.0, 2, 1, -50.0, 150.0));
  // The second write replaces the first and does not add to it: 250.5 and not 350.5, three trades
  // and not five.
  ASSERT_TRUE(daily_pnl().upsert("2026-03-10", 250.5, 0.0, 3, 2, -75.0, 300.0));
  auto row = daily_pnl().get("2026-03-10");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (Json{{"realized_pnl", 250.5}, {"unrealized_pnl", 0.0}, {"trades_count", 3}, {"winners_count", 2},
                        {"max_drawdown", -75.0}, {"peak", 300.0}}));
  EXPECT_EQ(get_db()->fetchone("SELECT COUNT(*) AS n FROM daily_pnl")->at("n"), 1);
}

TEST_F(Records, FailuresGiveTheSafeValues) {
  long long sid = session();
  long long id = orders().create(sid, "X", "CALL", 1);
  // The order is created before the tables go, so the calls below fail for the missing table and
  // not for a bad id.
  get_db()->execute("DROP TABLE orders");
  get_db()->execute("DROP TABLE daily_pnl");
  test::LogCapture cap;
  EXPECT_EQ(orders().create(sid, "X", "CALL", 1), -1);
  EXPECT_FALSE(orders().confirm(id));
  EXPECT_FALSE(orders().close_order(id, 1, 1));
  EXPECT_FALSE(orders().cancel(id));
  EXPECT_FALSE(orders().update_stop_loss(id, 1));
  EXPECT_EQ(orders().get(id), Json::object());
  EXPECT_TRUE(orders().list_for_session(sid).empty());
  EXPECT_TRUE(orders().list_open().empty());
  EXPECT_TRUE(orders().get_by_period("today").empty());
  // A failed count gives 0, the same as an empty history. The return value cannot tell the two
  // apart; the log line can.
  EXPECT_EQ(orders().count_by_period("all"), 0);
  EXPECT_TRUE(orders().get_page_by_period("all", 10, 0).empty());
  EXPECT_TRUE(orders().get_page_after("all", 10, std::nullopt).empty());
  EXPECT_EQ(orders().period_statistics("all"), OrderCRUD::PeriodStatistics{});
  EXPECT_TRUE(orders().pnl_by_exit("all").empty());
  EXPECT_TRUE(cap.contains("[OrderCRUD.period_statistics] no such table"));
  EXPECT_FALSE(daily_pnl().upsert("2026-03-10", 1, 1, 1, 1, 1, 1));
  EXPECT_FALSE(daily_pnl().get("2026-03-10"));
  // Each failure is logged under its class and method, which is what leads a reader of the log to
  // the call that returned the fallback value.
  for (const char* text : {"[OrderCRUD.create] no such table: orders", "[OrderCRUD.confirm] no such table: orders",
                           "[OrderCRUD.close_order] no such table", "[OrderCRUD.cancel] no such table",
                           "[OrderCRUD.update_stop_loss] no such table", "[OrderCRUD.get_by_period] no such table",
                           "[DailyPnLCRUD.upsert] date='2026-03-10': no such table: daily_pnl"})
    EXPECT_TRUE(cap.contains(text)) << text;
}

}  // namespace
}  // namespace kestrelvane
