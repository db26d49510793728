/*
 * Checks the trading dashboard in layers: the plain formulas behind its figures, the widget and
 * popup that show them, and the database query that supplies the day's exits. Widget tests write
 * to the shared trade state, advance a fake clock and call refresh, then read labels, their
 * cssClass and progress bars. The clock has to move between two refreshes, because one that
 * follows too soon reuses the snapshot already read. The profit curve takes another path: a worker
 * reads its exits, so its test waits for the curve to grow.
 */
#include "gui/gui_logging.h"
#include "gui/popups/stats_widget.h"

#include <atomic>
#include <cmath>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#ifdef KESTREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif

#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "support/gui/feed_rig.h"
#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using test::PopupTest;

TEST(DashboardFormulas, RiskMtfDurationUtilisationAndBars) {
  struct Risk {
    double p;
    double L;
    double remaining;
    int used;
    bool blocked;
  };
  // A loss of 450 against a limit of 500 has used 90 percent and leaves 50. Reaching the limit
  // exactly already blocks. A profit of 120 uses nothing and leaves 500, not 620.
  const Risk risks[] = {
      {-450, -500, 50, 90, false}, {-500, -500, 0, 100, true}, {-300, -500, 200, 60, false}, {120, -500, 500, 0, false},
  };
  for (const auto& r : risks) {
    auto f = risk_figures(r.p, r.L, 10, 3);
    ASSERT_TRUE(f.has_value());
    EXPECT_DOUBLE_EQ(f->remaining, r.remaining) << r.p;
    EXPECT_EQ(f->loss_used, r.used) << r.p;
    EXPECT_EQ(f->blocked, r.blocked) << r.p;
    // Three of ten trades are done, which leaves 7 and makes 30 percent.
    EXPECT_EQ(f->trades_remaining, 7);
    EXPECT_EQ(f->trade_usage, 30);
  }
  // A limit of 0 for loss or for trades gives no figures at all, since each percentage needs its
  // limit as divisor.
  EXPECT_FALSE(risk_figures(-10, 0, 10, 0).has_value());
  EXPECT_FALSE(risk_figures(10, -500, 0, 0).has_value());
  EXPECT_EQ(level_chunk(90).first, std::string("RED"));
  EXPECT_EQ(level_chunk(60).first, std::string("YELLOW"));
  EXPECT_EQ(level_chunk(40).first, std::string("BLUE"));

  const Json mixed = {{"1", "BULLISH"}, {"5", "BULLISH"}, {"15", "BEARISH"}};
  // Counts the timeframes on the signal's side out of three. Two are bullish and one is bearish,
  // so BUY_CALL gets 2/3 and BUY_PUT 1/3; two are enough for positive, one is a warning. An empty
  // result or a signal without a side gets the neutral class.
  const std::tuple<Json, const char*, const char*, const char*> mtf[] = {
      {mixed, "BUY_CALL", "2/3 ✓", "positive"}, {mixed, "BUY_PUT", "1/3 ⚠️", "warning"},
      {Json::object(), "BUY_CALL", "0/3 ⚠️", "value"}, {mixed, "WAIT", "0/3", "value"},
  };
  for (const auto& [results, signal, text, cls] : mtf) {
    auto [t, c] = mtf_agreement(results, signal);
    EXPECT_EQ(t, text) << signal;
    EXPECT_EQ(c, cls) << signal;
  }
  // 3900 s is one hour and five minutes. Below an hour the text changes to minutes, and whole days
  // are dropped, so a day and 300 s reads the same as 300 s. active_time_text writes the hours
  // even when they are 0.
  EXPECT_EQ(duration_text(3900), "01:05");
  EXPECT_EQ(duration_text(300), "05m");
  EXPECT_EQ(duration_text(0), "00m");
  EXPECT_EQ(duration_text(86400 + 300), "05m");
  EXPECT_EQ(active_time_text(3900), "1h 5m");
  EXPECT_EQ(active_time_text(300), "0h 5m");
  // 195 at a lot size of 65 is three lots, and each lot counts 20 points. With a lot size of 0 the
  // divisor is taken as 1, so 3 again gives 60.
  EXPECT_EQ(utilisation_percent(195, 65), 60);
  EXPECT_EQ(utilisation_percent(130, 65), 40);
  EXPECT_EQ(utilisation_percent(65, 65), 20);
  EXPECT_EQ(utilisation_percent(3, 0), 60);
  // 0.58 * 100 lands just below 58 in binary floating point, so cutting it off gives 57. Against a
  // threshold of 0.6 green starts at 60 and yellow at 42, seven tenths of it.
  const std::tuple<double, int, const char*> conf[] = {
      {0.6, 60, "GREEN"}, {0.59, 59, "YELLOW"}, {0.42, 42, "YELLOW"}, {0.41, 41, "RED"}, {0.58, 57, "YELLOW"}};
  for (const auto& [c, pct, token] : conf) {
    const int v = static_cast<int>(std::trunc(c * 100.0));
    EXPECT_EQ(v, pct) << c;
    EXPECT_EQ(confidence_chunk(v, 0.6).first, std::string(token)) << c;
  }
  // Text of 60 characters is cut to 50 and gets three dots, so a shortened value can be told from
  // a whole one.
  EXPECT_EQ(debug_value_text(std::string(60, 'x')), QString(50, 'x') + "...");
  EXPECT_EQ(debug_value_text(false), "False");
}

class DashboardTest : public PopupTest {
 protected:
  // Settings that count snapshot reads in reads. The first automatic refresh is put off by 600000
  // ms, ten minutes, so that it cannot come in the middle of a test and add to the count.
  StatsSettings counted() {
    StatsSettings s;
    s.first_refresh_ms = 600000;
    s.snapshot_source = [this] {
      ++reads;
      return std::make_pair(state_manager().get_snapshot(), state_manager().get_position_snapshot());
    };
    return s;
  }
  static QString text(StatsWidget& w, const char* key) { return w.label(key)->text(); }
  // Reads the class property instead of a colour, so the checks do not depend on the theme.
  static QString cls(StatsWidget& w, const char* key) { return w.label(key)->property("cssClass").toString(); }

  int reads = 0;
  // Time stands at 11:00:00 until a test advances it. Durations, the age of the snapshot and the
  // clock label are measured against it.
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
};

// Adds a temporary data directory for the tests that work with the database or the risk manager.
class DailyExitsTest : public DashboardTest {
 protected:
  test::TempDataDir data;
};

TEST_F(DashboardTest, FlatStateAndAnOpenPositionNearTheLimit) {
  StatsWidget w(nullptr, true, counted());
  w.refresh();
  // Without a position, prices and profit show dashes, while the holding and the first ratio show
  // a zero: a missing figure must not look like a measured one.
  const std::pair<const char*, const char*> flat[] = {
      {"current_position", "None"}, {"current_trade_confirmed", "✗"}, {"order_pending", "✗"},
      {"positions_hold", "0"},      {"current_buy_price", "--"},      {"current_price", "--"},
      {"highest_current_price", "--"}, {"current_pnl", "--"},       {"percentage_change", "--"},
      {"reason_to_exit", "None"},   {"current_trade_started_time", "--:--"}, {"trade_duration", "0m"},
      {"risk_blocked", "✅ Active"}, {"current_pcr", "0.000"},       {"current_pcr_vol", "--"},
      {"market_trend", "◆ NEUT"},
  };
  for (const auto& [key, want] : flat) EXPECT_EQ(text(w, key), want) << key;

  auto& s = state_manager().get_state();
  s.set_current_position("Call");
  s.set_max_daily_loss(-500.0);
  s.set_current_pnl(-450.0);
  s.set_current_price(101.5);
  s.set_lot_size(65);
  s.set_positions_hold(195);
  // A default local_days is 1 January 1970, so the start time is set but lies far back; no
  // duration is checked in this test.
  s.set_current_trade_started_time(DateTime::naive(std::chrono::local_days{} + std::chrono::hours(0)));
  // Makes the last snapshot too old to be reused. Without this step the refresh would show none of
  // the values set above.
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  EXPECT_EQ(text(w, "risk_current_pnl"), "₹-450.00");
  EXPECT_EQ(cls(w, "risk_current_pnl"), "negative");
  EXPECT_EQ(text(w, "risk_loss_remaining"), "₹50.00");
  EXPECT_EQ(text(w, "risk_max_loss"), "₹500");
  EXPECT_EQ(w.progress("loss_progress")->value(), 90);
  EXPECT_EQ(text(w, "risk_blocked"), "✅ Active");
  EXPECT_EQ(cls(w, "risk_blocked"), "positive");
  EXPECT_EQ(w.progress("position_progress")->value(), 60);
  // Now exactly at the limit, which blocks; at -450 the gate was still open.
  s.set_current_pnl(-500.0);
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  EXPECT_EQ(text(w, "risk_blocked"), "⚠️ BLOCKED");
  EXPECT_EQ(cls(w, "risk_blocked"), "negative");
  EXPECT_EQ(w.progress("loss_progress")->value(), 100);
  // 130 at a lot size of 65 is two lots, so the bar drops from 60 to 40.
  s.set_positions_hold(130);
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  EXPECT_EQ(w.progress("position_progress")->value(), 40);
}

// A limit the gate cannot enforce: the dashboard shows it invalid and the
// gate blocked with the risk manager's own reason, never "₹nan" and "Active".
TEST_F(DailyExitsTest, AnUnusableLossLimitShowsTheGateBlockedWithTheRiskManagersReason) {
  StatsWidget w(nullptr, true, counted());
  auto& s = state_manager().get_state();
  s.set_max_daily_loss(std::nan(""));
  s.set_max_trades_per_day(10);
  w.refresh();
  // The reason comes from a risk manager made here and is first held to its exact words, so the
  // label check below shows that the dashboard passes it on in full.
  const std::string reason = RiskManager().get_risk_summary()["block_reason"].get<std::string>();
  ASSERT_EQ(reason, "Risk check error: max_daily_loss nan is not a usable limit (-1000000 to 0)");
  EXPECT_EQ(text(w, "risk_blocked").toStdString(), "⚠️ BLOCKED: " + reason);
  EXPECT_EQ(cls(w, "risk_blocked"), "negative");
  EXPECT_EQ(text(w, "risk_max_loss"), "⚠️ Invalid");
  EXPECT_EQ(text(w, "risk_loss_remaining"), "--");
  EXPECT_EQ(text(w, "risk_max_trades"), "10");
  // Zero in spite of the limit of 10, because a blocked gate lets no trade through.
  EXPECT_EQ(text(w, "risk_trades_remaining"), "0");
  // No percentage can be taken of a NaN limit, so the bar stays empty.
  EXPECT_EQ(w.progress("loss_progress")->value(), 0);
  // A usable limit again: the gate opens.
  s.set_max_daily_loss(-500.0);
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  EXPECT_EQ(text(w, "risk_blocked"), "✅ Active");
  EXPECT_EQ(text(w, "risk_max_loss"), "₹500");
}

TEST_F(DashboardTest, StartedTimeDurationAndActiveTime) {
  StatsWidget w(nullptr, true, counted());
  auto& s = state_manager().get_state();
  const auto now = ist_now();
  // 65 minutes before the fake now, so both texts are exact: 01:05 and 1h 5m.
  s.set_current_trade_started_time(DateTime::naive(now.local() - std::chrono::minutes(65)));
  s.set_current_price(100.0);
  w.refresh();
  EXPECT_EQ(text(w, "trade_duration"), "01:05");
  EXPECT_EQ(text(w, "adv_active_time"), "1h 5m");
  s.set_current_trade_started_time(DateTime::naive(now.local() - std::chrono::minutes(5)));
  // Without a price trade_duration keeps its last text, while adv_active_time follows the new
  // start time. The two labels may therefore disagree.
  s.set_current_price(std::nullopt);
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  EXPECT_EQ(text(w, "trade_duration"), "01:05");  // kept without a current price
  EXPECT_EQ(text(w, "adv_active_time"), "0h 5m");
}

TEST_F(DashboardTest, CacheResizeCleanupAndDebugList) {
  StatsWidget w(nullptr, true, counted());
  w.refresh();
  // After 50 ms the snapshot is still reused and reads stays at 1. The next step makes it 200 ms
  // old, and a second read is due.
  clock->advance(std::chrono::milliseconds(50));
  w.refresh();
  EXPECT_EQ(reads, 1);
  clock->advance(std::chrono::milliseconds(150));
  w.refresh();
  EXPECT_EQ(reads, 2);

  w.resize(800, 600);
  // Gives a wide starting point before the counter is read, so that the loop below crosses the
  // limit once.
  w._handle_resize(800);
  const int before = w.compact_switches();
  // Four narrow widths make one switch: the compact style is applied when the limit is crossed and
  // not at each resize. At 600 the window counts as wide again.
  for (int width : {590, 500, 400, 590}) w._handle_resize(width);
  EXPECT_TRUE(w.is_small_window());
  EXPECT_EQ(w.compact_switches(), before + 1);
  EXPECT_FALSE(w.tab_widget()->styleSheet().isEmpty());
  w._handle_resize(600);
  EXPECT_FALSE(w.is_small_window());
  EXPECT_TRUE(w.tab_widget()->styleSheet().isEmpty());

  // Debug rows: sorted, nothing skipped, flags as text, no token anywhere.
  state_manager().get_state().set_reason_to_exit(std::string(60, 'r'));
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  QStringList keys;
  QString all;
  // A row's object name is its key in the list. Layout items without a widget are passed over.
  for (int i = 0; i < w.debug_layout()->count(); ++i)
    if (auto* row = w.debug_layout()->itemAt(i)->widget()) {
      keys << row->objectName();
      all += row->findChild<QLabel*>("debugValue")->text() + "\n";
    }
  QStringList sorted = keys;
  sorted.sort();
  EXPECT_EQ(keys, sorted);
  // An option that is not set gets no row, whereas order_pending is false, which is a value and is
  // listed.
  EXPECT_FALSE(keys.contains("call_option"));  // nothing
  EXPECT_TRUE(keys.contains("order_pending"));
  EXPECT_TRUE(all.contains(QString(50, 'r') + "..."));
  EXPECT_FALSE(keys.contains("access_token"));

  // Created after the earlier refreshes, so it counts from here on: cleanup and the refresh after
  // it emit the signal once in total. The labels are gone by then, and label() returns null for a
  // caller to check.
  QSignalSpy spy(&w, &StatsWidget::data_refreshed);
  w.cleanup();
  state_manager().get_state().set_current_position("Put");
  clock->advance(std::chrono::seconds(1));
  w.refresh();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(w.label("current_position"), nullptr);
}

TEST_F(DashboardTest, StandaloneClockPopupTradesTodayAndErrorCard) {
  StatsSettings s = counted();
  // A short interval brings the first tick soon; until then the label is empty. The time it shows
  // is the fixture's fake one.
  s.clock_ms = 10;
  StatsWidget alone(nullptr, false, s);
  ASSERT_NE(alone.time_label(), nullptr);
  EXPECT_TRUE(alone.time_label()->text().isEmpty());
  EXPECT_TRUE(wait_for([&] { return alone.time_label()->text() == "🕒 11:00:00"; }));
  StatsWidget embedded(nullptr, true, counted());
  EXPECT_EQ(embedded.time_label(), nullptr);
  EXPECT_EQ(embedded.time_timer(), nullptr);

  test::FakeEngineView engine;
  // The day's trade count comes from the engine's risk summary. With a limit of 10, a count of 3
  // leaves 7 and fills the bar to 30.
  engine.set_risk_summary(Json{{"trades_today", 3}});
  StatsPopup popup(nullptr, &engine, counted());
  ASSERT_NE(popup.stats_widget, nullptr);
  popup.refresh();
  EXPECT_EQ(popup.stats_widget->label("risk_trades_today")->text(), "3");
  EXPECT_EQ(popup.stats_widget->label("risk_trades_remaining")->text(), "7");
  EXPECT_EQ(popup.stats_widget->progress("trade_progress")->value(), 30);
  popup.show();
  popup.close_button()->click();
  EXPECT_FALSE(popup.isVisible());
  EXPECT_NE(popup.stats_widget->label("risk_trades_today"), nullptr);  // a close keeps everything

  StatsPopup broken(nullptr, nullptr, counted(), PopupTestHooks{"_init_ui"});
  EXPECT_TRUE(broken.is_error_card());
  broken.show();
  broken.close_button()->click();
  EXPECT_FALSE(broken.isVisible());
}

TEST(PnLTodayCurve, StepsFromTheOpenThroughEachExitToTheDaysTotalNow) {
  // Times are seconds since midnight, so 9:15 is 33300.
  const double open = 9 * 3600 + 15 * 60, h10 = 10 * 3600, h11 = 11 * 3600;
  struct Case {
    const char* name;
    std::vector<ExitPnl> exits;
    double now;
    double open_pnl;
    std::vector<double> x, y;
  };
  // Each point is a running total, and the open position is added to the last one alone. Two exits
  // give 0, 500, 500 - 800 = -300 and, with the open 100, -200 now. An exit before 9:15 moves the
  // start of the curve to that exit. A clock behind the last exit is held at the exit's time, so x
  // does not run backwards, and the end is 20 - 5 = 15.
  const Case cases[] = {
      {"empty day", {}, h11, 0.0, {open, h11}, {0, 0}},
      {"two exits and an open position", {{h10, 500}, {h10 + 1800, -800}}, h11, 100.0,
       {open, h10, h10 + 1800, h11}, {0, 500, -300, -200}},
      {"an exit before the open", {{open - 300, 50}}, h10, 0.0, {open - 300, open - 300, h10}, {0, 50, 50}},
      {"a clock behind the last exit", {{h11, 20}}, h10, -5.0, {open, h11, h11}, {0, 20, 15}},
  };
  for (const auto& c : cases) {
    const auto curve = pnl_today_curve(c.exits, c.now, c.open_pnl);
    EXPECT_EQ(curve.x, c.x) << c.name;
    EXPECT_EQ(curve.y, c.y) << c.name;
  }
}

class PnLTodayTest : public DashboardTest {
 protected:
  StatsSettings with_exits() {
    StatsSettings s = counted();
    s.today_exits = [this] {
      ++exit_reads;
      return exits;
    };
    return s;
  }
  std::vector<ExitPnl> exits{{10 * 3600, 700.0}, {10 * 3600 + 900, -1000.0}};
  // Atomic because the worker raises it while the test reads it.
  std::atomic<int> exit_reads{0};
};

TEST_F(PnLTodayTest, ReadOnAWorkerAtMostEveryFiveSecondsWhileShown) {
  StatsWidget w(nullptr, true, with_exits());
  w.refresh();
  EXPECT_EQ(exit_reads, 0);  // not shown: nothing read
  w.show();
  w.tab_widget()->setCurrentIndex(1);
  // Waits until the window is on screen, since the refresh while it was hidden read no exits.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.refresh();
  // Four points are the open, two exits and now. The last two are equal, 700 - 1000 = -300,
  // because no position is open.
  ASSERT_TRUE(wait_for([&] { return w.pnl_today_plot()->curve().x.size() == 4; }));
  EXPECT_EQ(w.pnl_today_plot()->curve().y, (std::vector<double>{0, 700, -300, -300}));
  // After four seconds the exits are not read again; one second more makes five, and the second
  // read is due.
  clock->advance(std::chrono::seconds(4));
  w.refresh();
  EXPECT_EQ(exit_reads, 1);
  clock->advance(std::chrono::seconds(1));
  // Added once the previous read has reached the curve and before the refresh that starts the
  // next, so the worker is not using the vector at this moment.
  exits.push_back({10 * 3600 + 1200, 400.0});
  w.refresh();
  ASSERT_TRUE(wait_for([&] { return w.pnl_today_plot()->curve().x.size() == 5; }));
  EXPECT_EQ(exit_reads, 2);
  EXPECT_EQ(w.pnl_today_plot()->curve().y.back(), 100.0);
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  QCustomPlot* plot = w.pnl_today_plot()->plot();
  ASSERT_TRUE(plot);
  // The curve is split at zero into a green and a red graph. At the third point, a total of -300,
  // the red one holds -300 and the green one 0. Graph 3 starts at the newest total, -300 + 400 =
  // 100.
  EXPECT_EQ(plot->graph(0)->pen().color().name().toStdString(), colour("GREEN"));
  EXPECT_EQ(plot->graph(1)->pen().color().name().toStdString(), colour("RED"));
  EXPECT_EQ(plot->graph(1)->data()->size(), 5);
  EXPECT_EQ(plot->graph(1)->data()->at(2)->value, -300.0);
  EXPECT_EQ(plot->graph(0)->data()->at(2)->value, 0.0);
  EXPECT_EQ(plot->graph(3)->data()->at(0)->value, 100.0);
#endif
}

// The children of one entry are one exit on the plot.
TEST_F(DailyExitsTest, AnEntrysChildrenAreOneExit) {
  const long long session = sessions().create("PAPER");
  for (const auto& [qty, pnl] : {std::pair{1755LL, 1755.0}, std::pair{390LL, 390.0}}) {
    OrderCRUD::JournalRow row;
    row.session_id = session;
    row.symbol = "NIFTY24DEC22500CE";
    row.position_type = "Call";
    row.quantity = qty;
    // The same key on both rows is what joins them: 1755 + 390 = 2145, reported as one exit.
    row.entry_key = "E-one";
    const long long id = orders().journal(row);
    // Closed by direct SQL so that the exit falls at a fixed time on the fake clock's day.
    get_db()->execute("UPDATE orders SET status = 'CLOSED', pnl = ?, exited_at = '2026-12-15T10:30:00' WHERE id = ?",
                      {Json(pnl), Json(id)});
  }
  const auto got = read_today_exits();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pnl, 2145.0);
}

TEST_F(DailyExitsTest, TodaysClosedOrdersInExitOrder) {
  const long long session = sessions().create("PAPER");
  // Writes the columns directly, so a row can have an exit time without being closed, as the last
  // call needs.
  const auto close_at = [&](const char* exited_at, double pnl, const char* status = "CLOSED") {
    const long long id = orders().create(session, "NIFTY24DEC22500CE", "Call", 65);
    get_db()->execute("UPDATE orders SET status = ?, pnl = ?, exited_at = ? WHERE id = ?",
                      {Json(status), Json(pnl), Json(exited_at), Json(id)});
  };
  // Stored later exit first, so the order of the result has to come from exited_at and not from
  // the order of insertion.
  close_at("2026-12-15T10:30:00", -200.0);
  close_at("2026-12-15T09:45:10", 300.0);
  close_at("2026-12-14T14:00:00", 999.0);          // yesterday
  close_at("2026-12-15T11:00:00", 5.0, "OPEN");   // not closed
  const auto got = read_today_exits();
  ASSERT_EQ(got.size(), 2u);
  // 9:45:10 as seconds since midnight is 35110.
  EXPECT_EQ(got[0].seconds, 9 * 3600 + 45 * 60 + 10);
  EXPECT_EQ(got[0].pnl, 300.0);
  EXPECT_EQ(got[1].seconds, 10 * 3600 + 30 * 60);
  EXPECT_EQ(got[1].pnl, -200.0);
}

}  // namespace
}  // namespace kestrelvane
