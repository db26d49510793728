// The trade history window on a real database file: statistics, cells and
// sort, periods, paging, the reloads after a close and the CSV export.
#include "gui/gui_logging.h"
#include "gui/popups/trade_history.h"
#include "gui/contrast.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>

#include "db/crud.h"
#include "db/db_installer.h"
#include "db/records_crud.h"
#include "gui/neighbour_windows.h"
#include "gui/qt_convert.h"
#include "support/gui/popup_fixture.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using test::PopupTest;
using Stats = OrderCRUD::PeriodStatistics;

// A parent with the main window's closed-trade signal.
class TradeSource : public QWidget {
  Q_OBJECT
 signals:
  // The popup hooks onto this signal while it is being built: connected_to_parent() already holds
  // when make() returns.
  void trade_closed(double pnl, bool is_winner);
};

// Each test gets its own data folder and a session for its orders, with the clock held at 11:00 on
// 2026-12-15, so rows dated 2026-12-15 fall into "today". The usual order is insert(), make(),
// then reload() for anything stored after the popup opened.
class TradeHistoryTest : public PopupTest {
 protected:
  // The members are built before this body runs, so the temporary folder and the fake clock are in
  // place when the startup check runs. The check has to come before the session is created.
  TradeHistoryTest() {
    EXPECT_TRUE(run_startup_check()->ok);
    session_ = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m");
  }
  // Only the exit time and the P&L need naming. The exit time decides the period a trade falls
  // into, and an empty P&L is stored as NULL.
  struct Row {
    std::string exited_at;
    std::optional<double> pnl;
    std::string symbol = "NIFTY2612522500CE";
    std::string reason = "Call exit: Target profit hit.";
    std::string status = "CLOSED";
  };
  // Stores the rows in list order over one connection, so later rows get higher ids. Quantity and
  // prices are fixed, and the P&L is whatever the row says, not worked out from them.
  void insert(const std::vector<Row>& rows) {
    get_db()->connection([&](Connection& c) {
      for (const auto& r : rows) {
        c.execute(
            "INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, status, "
            "reason_to_exit, entered_at, exited_at) VALUES (?, ?, 'Call', 65, 100.0, 104.5, ?, ?, ?, ?, ?)",
            {Json(session_), Json(r.symbol), r.pnl ? Json(*r.pnl) : Json(nullptr), Json(r.status), Json(r.reason),
             Json("2026-12-15T09:00:00"), Json(r.exited_at)});
      }
    });
  }
  // `n` closed trades today, one second apart.
  void insert_today(int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) {
      char at[32];
      // The minute and second come from the index: 75 gives 09:01:15 and 1233 gives 09:20:33.
      // Times repeat after 3600 rows, so keep `n` below that where the order matters.
      std::snprintf(at, sizeof at, "2026-12-15T09:%02d:%02d", i / 60 % 60, i % 60);
      // Every third trade, starting with the first, loses 40 and the others win 60. Of 1234
      // trades, 412 lose and 822 win.
      rows.push_back({at, (i % 3 == 0) ? -40.0 : 60.0});
    }
    insert(rows);
  }
  // Building the popup starts a load by itself; this returns once that load is over, so a test may
  // read the table at once.
  std::unique_ptr<TradeHistoryPopup> make(QWidget* parent = nullptr) {
    TradeHistorySettings s;
    // Ten minutes, so that the periodic refresh does not fire in the middle of a test and add
    // loads the spies would count.
    s.refresh_interval_ms = 600000;
    // Kept short because tests wait it out: a pause of 80 ms is four times this delay.
    s.trade_closed_delay_ms = 20;
    auto popup = std::make_unique<TradeHistoryPopup>(parent, s);
    EXPECT_TRUE(wait_for([&] { return !popup->loading(); }));
    return popup;
  }
  // Runs a load and waits for its answer.
  static void reload(TradeHistoryPopup& p, std::optional<QString> period = std::nullopt) {
    // The spy must exist before the load starts, or an early answer would be missed. The count
    // check accepts an answer that came before wait() began listening. A failed ASSERT here leaves
    // only this helper, not the test that called it.
    QSignalSpy spy(&p, &TradeHistoryPopup::data_refreshed);
    p.load_trades(period);
    ASSERT_TRUE(spy.wait(10000) || spy.count() > 0);
  }
  static QString stat(TradeHistoryPopup& p, const char* key) { return p._stats_labels.at(key)->text(); }
  static std::string read(const std::filesystem::path& path) {
    // Binary mode keeps the line ends as written, which the byte comparisons depend on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool export_to(TradeHistoryPopup& p, const std::filesystem::path& path) {
    // Queues the path as the answer to the file prompt that the export opens. If the export
    // refuses before asking, the path stays in the queue.
    prompts->files.push_back(to_qstring(path.string()));
    QSignalSpy done(&p, &TradeHistoryPopup::export_finished);
    p._export_csv();
    // The count is looked at first, so an export that ends inside _export_csv() does not wait for
    // a second signal.
    EXPECT_TRUE(done.count() > 0 || done.wait(20000));
    // The first argument of export_finished tells whether the export succeeded. No signal at all
    // counts as a failure.
    return !done.isEmpty() && done.takeFirst().at(0).toBool();
  }

  test::TempDataDir data_dir;
  // Periods are counted back from this moment, and the proposed export names carry it as
  // 20261215_110000.
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
  test::LogCapture logs;
  long long session_ = 0;
};

TEST_F(TradeHistoryTest, StatisticsTexts) {
  // Sums a list of P&Ls into period totals. A zero trade counts in the total but is neither winner
  // nor loser; losses keep their minus sign, so the largest loss is the smallest number.
  auto stats = [](std::vector<double> pnls) {
    Stats s;
    for (double p : pnls) {
      ++s.total_trades;
      s.total_pnl += p;
      if (p > 0) ++s.winners, s.sum_wins += p, s.max_win = std::max(s.max_win, p);
      if (p < 0) ++s.losers, s.sum_losses += p, s.max_loss = std::min(s.max_loss, p);
    }
    return s;
  };
  using Texts = std::vector<QString>;
  // Texts in order: trades, P&L, winners, losers, win rate, average win, average loss, largest
  // win, largest loss, profit factor. For 300, -100 and 0 the rate is 1 of 3, 33.3%, and the
  // factor 300 / 100 = 3.00. Without losses the factor reads 0.00, not infinity. No trades give
  // "0%", while trades without a winner give "0.0%".
  const std::pair<std::vector<double>, Texts> cases[] = {
      {{}, {"0", "₹0.00", "0", "0", "0%", "₹0.00", "₹0.00", "₹0.00", "₹0.00", "0.00"}},
      {{300, -100, 0}, {"3", "₹200.00", "1", "1", "33.3%", "₹300.00", "₹-100.00", "₹300.00", "₹-100.00", "3.00"}},
      {{50, 150}, {"2", "₹200.00", "2", "0", "100.0%", "₹100.00", "₹0.00", "₹150.00", "₹0.00", "0.00"}},
      {{-20, -125.5}, {"2", "₹-145.50", "0", "2", "0.0%", "₹0.00", "₹-72.75", "₹0.00", "₹-125.50", "0.00"}},
      {{1234567.891}, {"1", "₹1234567.89", "1", "0", "100.0%", "₹1234567.89", "₹0.00", "₹1234567.89", "₹0.00", "0.00"}},
  };
  for (const auto& [pnls, want] : cases) {
    Texts got;
    for (const auto& [key, text] : TradeHistoryPopup::statistics_texts(stats(pnls))) got.push_back(text);
    EXPECT_EQ(got, want) << pnls.size();
  }
}

TEST_F(TradeHistoryTest, CellTextsAndCsvFields) {
  // The exit price is null and "exited_at" is left out altogether: both must come out as an empty
  // cell.
  const Json row = {{"id", 9}, {"symbol", "NIFTY,X"}, {"position_type", "Call"}, {"quantity", 65},
                    {"entry_price", 100.0}, {"exit_price", nullptr}, {"pnl", -125.5}, {"status", "CLOSED"},
                    {"reason_to_exit", ""}, {"entered_at", "2026-12-15T09:00:00"}};
  const std::vector<QString> want = {"9", "NIFTY,X", "Call", "65", "₹100.00", "", "₹-125.50", "CLOSED", "", "2026-12-15T09:00:00", ""};
  for (int c = 0; c < 11; ++c) EXPECT_EQ(TradeHistoryPopup::cell_text(row, c), want[c]) << c;
  // A field holding a comma, a quote or a line break is put in quotes, and quotes inside it are
  // doubled. An empty field stays bare, and the line ends in CRLF.
  EXPECT_EQ(TradeHistoryPopup::csv_line({"a", "b,c", "say \"hi\"", "two\nlines", ""}),
            "a,\"b,c\",\"say \"\"hi\"\"\",\"two\nlines\",\r\n");
}

TEST_F(TradeHistoryTest, AnEmptyDayShowsTheEmptyStatistics) {
  insert({{"2026-12-14T15:00:00", 500.0}});  // yesterday
  auto popup = make();
  ASSERT_FALSE(popup->is_error_card());
  EXPECT_EQ(popup->_table->rowCount(), 0);
  EXPECT_EQ(stat(*popup, "total_pnl"), "₹0.00");
  EXPECT_EQ(stat(*popup, "win_rate"), "0%");
  // A P&L of exactly zero is drawn in blue, not in the green of a profit.
  EXPECT_TRUE(popup->_stats_labels.at("total_pnl")->styleSheet().contains(to_qstring(colour("BLUE"))));
  EXPECT_TRUE(logs.contains("No orders found for period: today"));
  EXPECT_EQ(popup->page_label->text(), "Page 1 of 1 · 0 trades");
  // This spy runs beside the one inside reload(), to show that one load sends data_refreshed
  // exactly once.
  QSignalSpy spy(popup.get(), &TradeHistoryPopup::data_refreshed);
  reload(*popup);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
}

TEST_F(TradeHistoryTest, ADayOfThreeTradesSortedAsTextWithEachRowItsOwnCells) {
  // Eight filler orders take ids 1 to 8, so that the trades below get 9 to 12 and the ids pass
  // from one digit to two.
  insert({{"2026-12-15T09:00:00", 1.0, "X"}, {"2026-12-15T09:00:00", 1.0, "X"}, {"2026-12-15T09:00:00", 1.0, "X"},
          {"2026-12-15T09:00:00", 1.0, "X"}, {"2026-12-15T09:00:00", 1.0, "X"}, {"2026-12-15T09:00:00", 1.0, "X"},
          {"2026-12-15T09:00:00", 1.0, "X"}, {"2026-12-15T09:00:00", 1.0, "X", "", "CANCELLED"}});
  // This hits every order stored so far, so it must run before the next insert. Cancelled orders
  // then stay out of the list and the figures.
  get_db()->execute("UPDATE orders SET status = 'CANCELLED'");
  // Each symbol repeats the id its row will get, S9 for id 9. The last trade is from yesterday: it
  // is missing from today's 3 but is among the 4 of all time.
  insert({{"2026-12-15T10:00:00", 300.0, "S9"}, {"2026-12-15T09:30:00", -100.0, "S10"},
          {"2026-12-15T09:20:00", 0.0, "S11"}, {"2026-12-14T09:20:00", 40.0, "S12"}});
  auto popup = make();
  QSignalSpy refreshed(popup.get(), &TradeHistoryPopup::data_refreshed);
  reload(*popup);
  EXPECT_EQ(refreshed.at(0).at(0).toInt(), 3);
  EXPECT_TRUE(logs.contains("Loaded 3 orders for period: today"));
  const std::vector<QString> stats = {stat(*popup, "total_trades"), stat(*popup, "total_pnl"), stat(*popup, "winners"),
                                      stat(*popup, "losers"),       stat(*popup, "win_rate"),  stat(*popup, "profit_factor")};
  EXPECT_EQ(stats, (std::vector<QString>{"3", "₹200.00", "1", "1", "33.3%", "3.00"}));
  EXPECT_TRUE(popup->_stats_labels.at("total_pnl")->styleSheet().contains(to_qstring(colour("GREEN"))));

  // A period passed to the load also moves the combo box, so the choice on screen matches the
  // rows.
  reload(*popup, "all");
  EXPECT_EQ(popup->_period_combo->currentText(), "All Time");
  QTableWidget* t = popup->_table;
  ASSERT_EQ(t->rowCount(), 4);
  // Compared as text, "9" is greater than "12", "11" and "10", so it leads a descending sort.
  EXPECT_EQ(t->item(0, 0)->text(), "9") << "text order, descending";
  // The symbol must still match the id beside it. Cells filled in while the table was sorting
  // itself could land in another trade's row.
  for (int r = 0; r < 4; ++r) EXPECT_EQ(t->item(r, 1)->text(), "S" + t->item(r, 0)->text()) << r;
  for (int r = 0; r < 4; ++r) {
    if (t->item(r, 0)->text() == "10") {
      EXPECT_EQ(t->item(r, 6)->text(), "₹-100.00");
      // A loss: a red tint over the table, its figure shaded to read on it.
      const TintedLook loss = tinted_look(QColor(to_qstring(colour("RED"))), 0x20, QColor(to_qstring(colour("BG_PANEL"))));
      EXPECT_EQ(t->item(r, 6)->foreground().color(), loss.text);
      EXPECT_EQ(t->item(r, 6)->background().color(), loss.fill);
    }
    // Trade 11 made exactly zero, so its P&L cell gets no tint at all.
    if (t->item(r, 0)->text() == "11") {
      EXPECT_EQ(t->item(r, 6)->background().style(), Qt::NoBrush);
    }
    EXPECT_EQ(t->item(r, 7)->foreground().color(),
              readable_on(QColor(to_qstring(colour("GREEN"))), QColor(to_qstring(colour("BG_PANEL")))));
  }
}

// The child orders of one entry are one trade in the window, its figures and
// the export: one row, the children's quantities and P&L summed.
TEST_F(TradeHistoryTest, AnEntrysChildOrdersAreOneRowInTheWindowAndTheExport) {
  insert({{"2026-12-15T09:40:00", -100.0, "OLD"}});
  get_db()->connection([&](Connection& c) {
    // Both orders carry the key E-1, which joins them: 1755 + 390 = 2145 in quantity and 7897.50 +
    // 1755.00 = 9652.50 in P&L. With the -100 of the other trade the period makes 9552.50.
    for (const auto& [qty, pnl] : {std::pair{1755, 7897.5}, std::pair{390, 1755.0}}) {
      c.execute(
          "INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, status, "
          "reason_to_exit, entered_at, exited_at, entry_key) VALUES (?, 'SPLIT', 'Call', ?, 100.0, 104.5, ?, "
          "'CLOSED', 'Call exit: Target profit hit.', '2026-12-15T09:00:00', '2026-12-15T10:00:00', 'E-1')",
          {Json(session_), Json(qty), Json(pnl)});
    }
  });
  auto popup = make();
  reload(*popup);
  QTableWidget* t = popup->_table;
  ASSERT_EQ(t->rowCount(), 2);
  // Finds the joined row by its symbol, so the test does not depend on which row the sort puts
  // first.
  int split = t->item(0, 1)->text() == "SPLIT" ? 0 : 1;
  EXPECT_EQ(t->item(split, 1)->text(), "SPLIT");
  EXPECT_EQ(t->item(split, 3)->text(), "2145");
  EXPECT_EQ(t->item(split, 6)->text(), "₹9652.50");
  EXPECT_EQ(stat(*popup, "total_trades"), "2");
  EXPECT_EQ(stat(*popup, "winners"), "1");
  EXPECT_EQ(stat(*popup, "total_pnl"), "₹9552.50");

  const auto path = data_dir.path() / "split.csv";
  ASSERT_TRUE(export_to(*popup, path));
  const std::string csv = read(path);
  // Three line ends: the titles and two trades. Exporting the children one by one would give four.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
  EXPECT_NE(csv.find(",SPLIT,Call,2145,100.00,104.50,9652.50,CLOSED,"), std::string::npos) << csv;
}

// A trade whose sell the broker gave no price for was priced from a quote:
// its exit price says so in the window (a tip tells why) and in the export,
// for a lone entry row and for an entry's children alike. A sell the broker
// priced leaves its trade's price plain.
TEST_F(TradeHistoryTest, AnExitPricedFromAQuoteIsMarkedInTheWindowAndTheExport) {
  // Stores a closed buy and returns its id, which sold() needs as the parent of the sell. Without
  // a key the trade stands alone.
  auto closed = [&](const char* symbol, std::optional<std::string> key, const char* exited_at) {
    return get_db()
        ->execute("INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, "
                  "status, side, entered_at, exited_at, entry_key) VALUES (?, ?, 'Call', 65, 100.0, 120.0, 1300.0, "
                  "'CLOSED', 'BUY', '2026-12-15T09:00:00', ?, ?)",
                  {Json(session_), Json(symbol), Json(exited_at), key ? Json(*key) : Json(nullptr)})
        .lastrowid;
  };
  // Stores the sell that closed `entry`, with the source of its price. It is a child order and
  // must not show up as a trade of its own.
  auto sold = [&](long long entry, const char* source) {
    get_db()->execute(
        "INSERT INTO orders (session_id, symbol, position_type, quantity, exit_price, status, side, parent_id, "
        "price_source) VALUES (?, 'S', 'Call', 65, 120.0, 'CONFIRMED', 'SELL', ?, ?)",
        {Json(session_), Json(entry), Json(source)});
  };
  sold(closed("LONE", std::nullopt, "2026-12-15T10:00:00"), "QUOTE");
  // The first child was priced by the broker and the second from a quote. One quoted child is
  // enough to mark the whole joined row.
  sold(closed("SPLIT", "E-1", "2026-12-15T10:01:00"), "BROKER");
  sold(closed("SPLIT", "E-1", "2026-12-15T10:02:00"), "QUOTE");
  sold(closed("PLAIN", std::nullopt, "2026-12-15T10:03:00"), "BROKER");

  auto popup = make();
  reload(*popup);
  QTableWidget* t = popup->_table;
  // Four buys make three rows, since the two SPLIT buys share a key; the four sells add none.
  ASSERT_EQ(t->rowCount(), 3);
  for (int r = 0; r < 3; ++r) {
    const QString symbol = t->item(r, 1)->text();
    if (symbol == "PLAIN") {
      EXPECT_EQ(t->item(r, 5)->text(), "₹120.00");
      EXPECT_TRUE(t->item(r, 5)->toolTip().isEmpty());
    } else {
      EXPECT_EQ(t->item(r, 5)->text(), "₹120.00 (quote)") << to_std(symbol);
      EXPECT_TRUE(t->item(r, 5)->toolTip().contains("contract note")) << to_std(symbol);
    }
  }

  const auto path = data_dir.path() / "quoted.csv";
  ASSERT_TRUE(export_to(*popup, path));
  const std::string csv = read(path);
  EXPECT_NE(csv.find(",LONE,Call,65,100.00,120.00 (quote),1300.00,CLOSED,"), std::string::npos) << csv;
  // The joined trade sums its two children: 65 + 65 = 130 in quantity and 1300 + 1300 = 2600 in
  // P&L.
  EXPECT_NE(csv.find(",SPLIT,Call,130,100.00,120.00 (quote),2600.00,CLOSED,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",PLAIN,Call,65,100.00,120.00,1300.00,CLOSED,"), std::string::npos) << csv;
}

TEST_F(TradeHistoryTest, PeriodsAndTheMainWindowsReloadKeepTheChoice) {
  // The second trade lies exactly on the edge of the week, at midnight seven days back. The third
  // is one second older and must stay out.
  insert({{"2026-12-15T09:00:00", 10.0}, {"2026-12-08T00:00:00", 20.0}, {"2026-12-07T23:59:59", 30.0}});
  auto popup = make();
  EXPECT_EQ(popup->total_rows(), 1);
  QSignalSpy spy(popup.get(), &TradeHistoryPopup::data_refreshed);
  // Changing the combo box starts the load by itself, so the test only waits for the answer.
  popup->_period_combo->setCurrentIndex(1);  // "This Week"
  ASSERT_TRUE(spy.wait(10000));
  EXPECT_EQ(spy.takeLast().at(0).toInt(), 2) << "midnight seven days ago is in";
  reload(*popup);  // the main window names no period
  EXPECT_EQ(popup->chosen_period(), "this_week");
  EXPECT_EQ(popup->total_rows(), 2);
  // An unknown period is not kept: the choice itself falls back to today, replacing this week.
  reload(*popup, "bogus");
  EXPECT_TRUE(logs.contains("Invalid period: bogus, using 'today'"));
  EXPECT_EQ(popup->chosen_period(), "today");
  EXPECT_EQ(popup->total_rows(), 1);
  reload(*popup, "all");
  EXPECT_EQ(popup->total_rows(), 3);
}

TEST_F(TradeHistoryTest, AClosedTradeReloadsShortlyAfterOnlyWhileShownAndOn) {
  insert({{"2026-12-15T09:00:00", 10.0}});
  TradeSource parent;
  auto popup = make(&parent);
  EXPECT_TRUE(popup->connected_to_parent());
  QSignalSpy spy(popup.get(), &TradeHistoryPopup::data_refreshed);
  emit parent.trade_closed(5.0, true);  // hidden: nothing
  QTest::qWait(80);
  EXPECT_EQ(spy.count(), 0);
  popup->show();
  // The trade is stored before the signal goes out, so the delayed reload finds two trades.
  insert({{"2026-12-15T09:10:00", -4.0}});
  emit parent.trade_closed(-4.0, false);
  ASSERT_TRUE(spy.wait(10000));
  EXPECT_EQ(spy.takeFirst().at(0).toInt(), 2);
  EXPECT_TRUE(logs.contains("Trade closed (P&L: -4.00), auto-refreshing"));

  popup->auto_refresh_btn->click();
  EXPECT_FALSE(popup->_auto_refresh);
  EXPECT_EQ(popup->auto_refresh_btn->text(), "🔄 Auto-refresh Off");
  emit parent.trade_closed(1.0, true);
  QTest::qWait(80);
  EXPECT_EQ(spy.count(), 0);
  // Switching auto-refresh off silences closed trades but leaves the timer running; closing the
  // window is what stops it.
  EXPECT_TRUE(popup->timer()->isActive());
  popup->close();
  EXPECT_FALSE(popup->timer()->isActive());
  EXPECT_FALSE(popup->isVisible());
  EXPECT_EQ(popup->total_rows(), 2) << "closing keeps what it showed";

  popup->cleanup();
  // A second cleanup must do nothing, which the single "Cleanup completed" entry in the log shows.
  popup->cleanup();
  EXPECT_TRUE(popup->_cleanup_done);
  // Calls may still arrive after cleanup. They must return without touching the labels that are
  // gone, and the statistics update logs that it skipped.
  popup->load_trades();
  popup->_on_trade_closed(1.0, true);
  popup->_update_statistics({});
  EXPECT_TRUE(logs.contains("[_update_statistics] stats_labels not ready (cleanup ran?), skipping"));
  EXPECT_EQ(logs.count("[TradeHistoryPopup] Cleanup completed"), 1u);
}

TEST_F(TradeHistoryTest, ThousandsOfRowsArePagedAndExportedWhole) {
  insert_today(1234);
  auto popup = make();
  EXPECT_EQ(popup->total_rows(), 1234);
  // A page holds 500 rows, so 1234 trades fill pages of 500, 500 and 234.
  EXPECT_EQ(popup->_table->rowCount(), 500);
  EXPECT_EQ(popup->page_label->text(), "Page 1 of 3 · 1,234 trades");
  EXPECT_FALSE(popup->prev_btn->isEnabled());
  EXPECT_EQ(stat(*popup, "total_trades"), "1234") << "the whole period, not the page";
  EXPECT_EQ(stat(*popup, "losers"), "412");
  EXPECT_EQ(popup->curve().size(), 1234u);
  // The curve is a running total over the whole period, so its last point is the full P&L: 49320 -
  // 16480 = 32840.
  EXPECT_DOUBLE_EQ(popup->curve().back(), 822 * 60.0 - 412 * 40.0);

  QSignalSpy spy(popup.get(), &TradeHistoryPopup::data_refreshed);
  popup->next_btn->click();
  // Wait for each page before the next click, so that the second click starts from a finished
  // load.
  ASSERT_TRUE(spy.wait(10000));
  popup->next_btn->click();
  ASSERT_TRUE(spy.wait(10000));
  // Pages count from zero here, while the label counts from one: page 2 is "Page 3 of 3".
  EXPECT_EQ(popup->page(), 2);
  EXPECT_EQ(popup->_table->rowCount(), 234);
  EXPECT_FALSE(popup->next_btn->isEnabled());
  reload(*popup);
  EXPECT_EQ(popup->page(), 2) << "a reload keeps the page";

  const auto path = data_dir.path() / "all.csv";
  ASSERT_TRUE(export_to(*popup, path));
  EXPECT_EQ(popup->export_btn->text(), "📥 Export CSV");
  EXPECT_TRUE(popup->export_btn->isEnabled());
  const std::string text = read(path);
  std::size_t lines = 0;
  // Counts CRLF pairs, stepping past each one found. 1234 trades and the title line make 1235.
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 1235u);
  const std::string title = text.substr(0, text.find("\r\n"));
  EXPECT_NE(title.find("P&L ₹"), std::string::npos);
  // The rupee sign belongs to the titles only; the figures below must be bare numbers.
  EXPECT_EQ(text.find("₹", title.size()), std::string::npos);
  EXPECT_EQ(prompts->proposed_files.back(), "trade_history_today_20261215_110000.csv");
  ASSERT_FALSE(prompts->shown.empty());
  EXPECT_EQ(prompts->shown.back().title, "Export Successful");
  EXPECT_EQ(prompts->shown.back().text, "Exported 1234 trades to:\n" + to_qstring(path.string()));
}

TEST_F(TradeHistoryTest, TheExportsExactBytesAndItsRefusals) {
  auto popup = make();
  EXPECT_FALSE(export_to(*popup, data_dir.path() / "none.csv"));
  ASSERT_EQ(prompts->shown.size(), 1u);
  EXPECT_EQ(prompts->shown[0].title, "Export Failed");
  EXPECT_EQ(prompts->shown[0].text, "No data to export");
  // Drops any path still queued from the refused export, so that it cannot answer a later prompt.
  prompts->files.clear();

  // The second trade has no P&L and must give an empty field, not a zero. It closed later, so it
  // comes first in the file.
  insert({{"2026-12-15T09:00:00", 250.0, "NIFTY,26DEC", "Manual \"stop\""}, {"2026-12-15T10:00:00", std::nullopt}});
  reload(*popup, "this_week");
  const auto path = data_dir.path() / "small.csv";
  ASSERT_TRUE(export_to(*popup, path));
  EXPECT_EQ(read(path),
            "Order ID,Symbol,Direction,Qty,Entry ₹,Exit ₹,P&L ₹,Status,Reason,Entry Time,Exit Time\r\n"
            "2,NIFTY2612522500CE,Call,65,100.00,104.50,,CLOSED,Call exit: Target profit hit.,2026-12-15T09:00:00,"
            "2026-12-15T10:00:00\r\n"
            "1,\"NIFTY,26DEC\",Call,65,100.00,104.50,250.00,CLOSED,\"Manual \"\"stop\"\"\",2026-12-15T09:00:00,"
            "2026-12-15T09:00:00\r\n");
  EXPECT_EQ(prompts->proposed_files.back(), "trade_history_this_week_20261215_110000.csv");

  // Cancelled: nothing written, no box.
  const std::size_t boxes = prompts->shown.size();
  // No path is queued now, which the prompt treats as a cancel. export_finished must still be
  // sent, and before _export_csv() returns, since it is counted without waiting.
  QSignalSpy done(popup.get(), &TradeHistoryPopup::export_finished);
  popup->_export_csv();
  EXPECT_EQ(done.count(), 1);
  EXPECT_EQ(prompts->shown.size(), boxes);

  // A folder that cannot be written.
  std::filesystem::path folder = data_dir.path() / "locked";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (geteuid() == 0) folder = "/sys";  // root writes anywhere but there
  EXPECT_FALSE(export_to(*popup, folder / "x.csv"));
  EXPECT_EQ(prompts->shown.back().title, "Export Failed");
  EXPECT_TRUE(prompts->shown.back().text.startsWith("Permission denied. Try a different location.\n\nError: "))
      << to_std(prompts->shown.back().text);
  EXPECT_TRUE(logs.contains("Permission denied: "));
  // The path is spelled out again because `folder` may point to /sys by now.
  std::filesystem::permissions(data_dir.path() / "locked", std::filesystem::perms::owner_all);
}

// The export reads typed columns, not the window's row maps; every cell must
// still be the window's text without "₹", trimmed, whatever the stored type.
TEST_F(TradeHistoryTest, TheExportWritesEachCellAsTheWindowShowsIt) {
  get_db()->connection([&](Connection& c) {
    const char* sql =
        "INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, status, "
        "reason_to_exit, entered_at, exited_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'CLOSED', ?, ?, ?)";
    // Values in the order of the statement after the session id: symbol, direction, quantity,
    // entry, exit, P&L, reason and both times. They mix whole numbers, fractions, extreme sizes,
    // text in a price column, odd spaces and a null.
    const std::vector<std::vector<Json>> rows = {
        {Json("  NIFTY \t"), Json("Put"), Json(65.5), Json(100), Json(-0.004), Json(7), Json(" stop ₹ hit "),
         Json(""), Json("2026-12-15T09:00:00")},
        {Json("BANKNIFTY\u00a0"), Json("Call"), Json(1e17), Json("n/a"), Json(1e300), Json(-2.675),
         Json("a,b \"c\"\r\nd"), Json("é"), Json("2026-12-15T09:00:01")},
        {Json("X"), Json(""), Json(-3), Json(0.125), Json(2.5e-7), Json("12.5 "), Json("\n"), Json(nullptr),
         Json("2026-12-15T09:00:02")},
    };
    for (const auto& r : rows) {
      std::vector<Json> params{Json(session_)};
      params.insert(params.end(), r.begin(), r.end());
      c.execute(sql, params);
    }
  });
  std::string want = TradeHistoryPopup::csv_line([] {
    std::vector<std::string> titles;
    for (const auto& c : TradeHistoryPopup::COLUMNS) titles.emplace_back(c.title);
    return titles;
  }());
  // The expected file is built from the window's own cell texts, so any difference in formatting
  // between the two paths shows up as different bytes.
  for (const Json& row : orders().get_page_by_period("all", 10, 0)) {
    std::vector<std::string> fields;
    for (int c = 0; c < static_cast<int>(TradeHistoryPopup::COLUMNS.size()); ++c) {
      QString text = TradeHistoryPopup::cell_text(row, c);
      // The sign goes before the trimming, so spaces it leaves at either end go too. Inside a text
      // they stay: " stop ₹ hit " becomes "stop  hit" with two spaces.
      text.remove(QStringLiteral("₹"));
      fields.push_back(to_std(text.trimmed()));
    }
    want += TradeHistoryPopup::csv_line(fields);
  }
  const auto path = data_dir.path() / "cells.csv";
  // Three rows are read as three pages, as two and one, and as a single page. The bytes must not
  // depend on the split, and each run must replace the file of the one before.
  for (long long page_size : {1, 2, 50}) {
    const auto out = write_trade_history_csv(path, "all", page_size, 3, [](int) {});
    ASSERT_EQ(out.kind, HistoryExport::Kind::Written);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(read(path), want) << "pages of " << page_size;
  }
  struct stat st {};
  // The leading :: is needed because the fixture's own stat() hides the system call.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // trades are the user's own, like the log
}

TEST_F(TradeHistoryTest, RegisteredWindowAndItsErrorCard) {
  insert({{"2026-12-15T09:00:00", 10.0}});
  QWidget parent;
  auto history = real_neighbour_factories().trade_history(&parent);
  auto* window = qobject_cast<TradeHistoryPopup*>(history->widget());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->parentWidget(), &parent);
  QSignalSpy spy(window, &TradeHistoryPopup::data_refreshed);
  history->load_trades();
  ASSERT_TRUE(spy.wait(10000));
  EXPECT_EQ(spy.takeFirst().at(0).toInt(), 1);

  TradeHistorySettings s;
  // Makes the named building step fail, so the constructor has to fall back to the error card
  // instead of throwing.
  s.hooks.fail_step = "_init_ui";
  TradeHistoryPopup broken(nullptr, s);
  EXPECT_TRUE(broken.is_error_card());
  EXPECT_TRUE(broken.error_label()->text().startsWith("❌ Failed to initialize trade history popup."));
  broken.load_trades();  // nothing to fill, nothing fails
}

// The columns of `section` where `image` has ink (a pixel unlike the
// section's ground), first and last; {-1, -1} when none.
std::pair<int, int> ink_columns(const QImage& image, const QRect& section) {
  // Takes the ground colour from a point just inside the top left corner, so the title must not
  // reach that far.
  const QRgb ground = image.pixel(section.left() + 2, section.top() + 2);
  std::pair<int, int> ink{-1, -1};
  // The outer columns and rows are skipped, so that the section's border lines do not count as
  // ink.
  for (int x = section.left() + 1; x < section.right() - 2; ++x) {
    for (int y = section.top() + 2; y < section.bottom() - 2; ++y) {
      if (image.pixel(x, y) == ground) continue;
      if (ink.first < 0) ink.first = x;
      ink.second = x;
      break;
    }
  }
  return ink;
}

// The columns where two pictures of a section differ, first and last.
std::pair<int, int> changed_columns(const QImage& a, const QImage& b, const QRect& section) {
  std::pair<int, int> changed{-1, -1};
  for (int x = section.left(); x <= section.right(); ++x) {
    for (int y = section.top(); y <= section.bottom(); ++y) {
      // Both pictures must have the same size and cover the same header, as pixels are compared
      // place by place.
      if (a.pixel(x, y) == b.pixel(x, y)) continue;
      if (changed.first < 0) changed.first = x;
      changed.second = x;
      break;
    }
  }
  return changed;
}

TEST_F(TradeHistoryTest, TheSortArrowStandsClearOfItsColumnsTitle) {
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    theme_manager().set_theme(theme);
    theme_manager().apply_startup_theme();
    auto popup = make();
    popup->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup.get()));
    QHeaderView* header = popup->_table->horizontalHeader();
    // Only the first section is measured below, so the arrow has to be on it.
    ASSERT_EQ(header->sortIndicatorSection(), 0);
    const QRect first(header->sectionViewportPosition(0), 0, header->sectionSize(0), header->height());
    const QImage with_arrow = header->grab().toImage();
    // The same header is drawn with and without its arrow, so what differs between the pictures is
    // what the arrow changed.
    header->setSortIndicatorShown(false);
    const QImage title_only = header->grab().toImage();
    header->setSortIndicatorShown(true);
    // What the arrow adds lies right of the title's last letter, with room between.
    const auto title = ink_columns(title_only, first);
    const auto arrow = changed_columns(with_arrow, title_only, first);
    // A value of -1 means nothing was found, and the distance below would then mean nothing.
    ASSERT_GE(title.first, 0);
    ASSERT_GE(arrow.first, 0) << "no arrow drawn";
    // A distance of 3 leaves two blank columns: with the title ending at 60 and the arrow from 63,
    // 61 and 62 are free.
    EXPECT_GE(arrow.first - title.second, 3) << "title up to column " << title.second << ", arrow from " << arrow.first;
  }
}

}  // namespace
}  // namespace kestrelvane

#include "trade_history_test.moc"
