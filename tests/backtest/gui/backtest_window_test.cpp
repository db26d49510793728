/*
 * Drives a BacktestWindow through its widgets, from opening through runs to closing and
 * destruction, and checks what it shows. The fixture supplies the trading app, the strategy
 * manager and a scripted prompter that records message boxes and answers questions. A run works on
 * a thread of its own and reports back through the GUI thread's event loop, so the tests pump
 * events until the window is idle. After a good run the debug file is indexed and its records fill
 * the debug tab. Gates hold the backtest thread or the loader at a known point where a test must
 * act in the middle of the work.
 */
#include "gui/gui_logging.h"

#include "backtest/gui/backtest_window.h"

#include "backtest/candle_debug_index.h"
#include "backtest/gui/candle_detail_popup.h"
#include "backtest/gui/backtest_widgets.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTabBar>
#include <QTableView>
#include <QThreadPool>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "gui/prompter.h"
#include "gui/theme_manager.h"
#include "gui/thread_keeper.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "strategy/strategy_manager.h"
#include "support/backtest_run_fixture.h"
#include "gui/qt_convert.h"
#include "strategy/rule_fixtures.h"
#include "support/gui/wheel.h"
#include "support/log_capture.h"
#include "support/release_gate.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

using backtest_ui::qcolor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SetUp() makes the app and the strategy manager but no window: a test first adds strategies or
// settings, then calls open(). Strategies added later are picked up with the sidebar's refresh
// button.
class BacktestWindowTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    set_prompter(prompts);
    engine = std::make_shared<TradingApp>(config, nullptr, nullptr, sleeper);
    manager = std::make_unique<StrategyManager>();
  }
  void TearDown() override {
    // The window goes first because it was given a plain pointer to the manager and must not
    // outlive it. The prompter is taken out last, so a box raised while the window is being
    // destroyed still goes to the script.
    window.reset();
    manager.reset();
    engine.reset();
    set_prompter(nullptr);
    TradingAppTest::TearDown();
  }

  // A strategy with rules, made active.
  std::string add_strategy(const std::string& name, Json engine_cfg = test::rising_close_strategy(),
                           const std::string& description = "") {
    // create() takes just a name and a description, so the rules are put into the stored record
    // afterwards and saved under the same id. That id is returned, for activate() or for a combo
    // entry.
    const auto out = manager->create(name, description);
    Json record = *manager->get(out.second);
    record["engine"] = std::move(engine_cfg);
    manager->save(out.second, record);
    return out.second;
  }

  // With false the app has no broker, and the window must open all the same. The reference is
  // valid until the window member is reset or open() is called again.
  BacktestWindow& open(bool with_broker = true) {
    if (with_broker) engine->create_broker_only();
    window = std::make_unique<BacktestWindow>(engine, manager.get());
    return *window;
  }

  // Sets the window up for the scripted day: its history, dates and interval.
  void set_up_day(BacktestWindow& w) {
    broker->set_history(test::trend_day());
    auto* s = w.settings_sidebar;
    // The same date at both ends is a valid range of one day: the window extends the end date to
    // 23:59:59 when it makes the configuration.
    s->date_from->setDate(QDate(2025, 2, 5));
    s->date_to->setDate(QDate(2025, 2, 5));
    s->execution_interval->setCurrentText("1");
    s->use_vix->setChecked(false);
  }
  // Runs the scripted day with the window's own thread and waits for its result.
  void run_day(BacktestWindow& w) {
    set_up_day(w);
    w.run_btn->click();
    // A failed assertion here leaves only this helper, not the test that called it. Callers
    // therefore check _result themselves before they use it.
    ASSERT_TRUE(until_idle(w));
  }
  // Runs the GUI thread's events until Run is enabled again.
  static bool until_idle(BacktestWindow& w) {
    // The window hears of the thread's end through events, so without processEvents() the button
    // would stay disabled for ever. False means that 60 seconds went by. After a good run the
    // tests expect the debug records to be loaded by then, and read them straight away.
    return eventually(
        [&] {
          QCoreApplication::processEvents();
          return w.run_btn->isEnabled();
        },
        std::chrono::seconds(60));
  }

  // Tests push to answers before a question is due, and read shown and asked afterwards. With no
  // answer queued, a question counts as answered No.
  std::shared_ptr<ScriptedPrompter> prompts = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<TradingApp> engine;
  std::unique_ptr<StrategyManager> manager;
  std::unique_ptr<BacktestWindow> window;
};

TEST_F(BacktestWindowTest, ConstructionTextsAndSidebarDefaults) {
  BacktestWindow& w = open();
  EXPECT_EQ(w._title_lbl->text(), "📊 Strategy Backtester");
  std::vector<QString> tabs;
  for (int i = 0; i < w._tabs->count(); ++i) tabs.push_back(w._tabs->tabText(i));
  EXPECT_THAT(tabs, ElementsAre("📈  Overview", "📋  Trade Log", "🔬  Strategy Analysis", "📉  Equity Curve",
                                "🔍 Candle Debug", "❓ Help"));
  EXPECT_EQ(w._status_lbl->text(), "Ready");
  EXPECT_EQ(w._cfg_summary->text(), "No results yet — configure settings on the right and press ▶ Run.");
  ASSERT_EQ(w._cards.size(), 12u);
  // The dash means no result yet. It is not a zero: a finished run without trades shows figures
  // such as "0.00", and a cancelled run brings the dash back.
  for (const auto& [key, c] : w._cards) EXPECT_EQ(c->value_label()->text(), "—") << key;
  EXPECT_TRUE(w.run_btn->isEnabled());
  EXPECT_FALSE(w.stop_btn->isEnabled());
  EXPECT_EQ(w._trade_table->columnCount(), 15);
  // Trading never started: the sidebar's own defaults.
  EXPECT_EQ(w.settings_sidebar->derivative->currentText(), "NIFTY");
  EXPECT_EQ(w.settings_sidebar->lot_size->value(), 65);
  EXPECT_EQ(w.settings_sidebar->tp_pct->value(), 30);
  EXPECT_EQ(w.settings_sidebar->sl_pct->value(), 25);
}

// The window's looks come from its one sheet, set at each change: right in the
// new theme whether the window was on screen through the change or opened after.
TEST_F(BacktestWindowTest, LooksFollowTheThemeOpenOrOpenedAfterTheChange) {
  theme_manager().apply_startup_theme();
  QWidget other;  // on screen: a change restyles the windows one by one
  // Keeps a second top-level window on screen during the theme change, so that the tested window
  // is not the only one to be restyled.
  other.show();
  auto& w = open();
  // Read anew at each call, because the palette is what changes with the theme. A colour stored
  // once would compare the old look with itself.
  const auto title_ink = [&] { return w._title_lbl->palette().color(QPalette::WindowText); };
  const auto status_ink = [&] { return w._status_lbl->palette().color(QPalette::WindowText); };
  w.show();
  const QColor dark_main = qcolor("TEXT_MAIN");
  EXPECT_EQ(title_ink(), dark_main);
  EXPECT_EQ(status_ink(), qcolor("TEXT_DIM"));

  theme_manager().set_theme("light");
  // Guards the test itself: if both themes gave this colour the same value, the checks after it
  // would pass without any restyling.
  ASSERT_NE(qcolor("TEXT_MAIN"), dark_main);
  EXPECT_EQ(title_ink(), qcolor("TEXT_MAIN"));
  EXPECT_EQ(status_ink(), qcolor("TEXT_DIM"));

  // The window is hidden through this change, so it gets no restyling on screen and must have the
  // right colours when it is shown again.
  w.hide();
  theme_manager().set_theme("dark");
  w.show();
  EXPECT_EQ(title_ink(), dark_main);
  EXPECT_EQ(status_ink(), qcolor("TEXT_DIM"));

  // The settings sidebar's tabs too: bold, in the size of the density in force.
  const auto sidebar_tabs = [&] { return w.settings_sidebar->tabBar()->font(); };
  EXPECT_TRUE(sidebar_tabs().bold());
  const int normal_size = sidebar_tabs().pointSize();
  EXPECT_EQ(normal_size, backtest_ui::font_pt("SIZE_BODY"));
  theme_manager().set_density("compact");
  // The same guard as for the colours: compact must differ from normal in size, or the next check
  // would prove nothing.
  ASSERT_NE(backtest_ui::font_pt("SIZE_BODY"), normal_size);
  EXPECT_EQ(sidebar_tabs().pointSize(), backtest_ui::font_pt("SIZE_BODY"));
  EXPECT_TRUE(sidebar_tabs().bold());
  // Density and style sheet belong to the whole application. They are put back so that later tests
  // in the same process do not inherit them.
  theme_manager().set_density("normal");
  qApp->setStyleSheet({});
}

TEST_F(BacktestWindowTest, DefaultsFromTheTradingSettings) {
  auto trade = std::make_shared<DailyTradeSetting>();
  // The trading settings name the index differently from the sidebar, so "NIFTY50" has to be
  // translated to the combo's "NIFTY". The numbers below all differ from the sidebar's own
  // defaults of 65, 30 and 25, so a box left at its default would fail the test.
  trade->set_derivative("NIFTY50");
  trade->set_lot_size(75);
  engine->set_trade_config(trade);
  auto pl = std::make_shared<ProfitStoplossSetting>();
  pl->set_tp_percentage(40);
  pl->set_stoploss_percentage(20);
  engine->set_profit_loss_config(pl);
  BacktestWindow& w = open();
  EXPECT_EQ(w.settings_sidebar->derivative->currentText(), "NIFTY");
  EXPECT_EQ(w.settings_sidebar->lot_size->value(), 75);
  EXPECT_EQ(w.settings_sidebar->tp_pct->value(), 40);
  EXPECT_EQ(w.settings_sidebar->sl_pct->value(), 20);
}

TEST_F(BacktestWindowTest, StrategyListAndInformation) {
  // The description is 130 characters long, over the 120 that the information label shows. The
  // expected text is therefore 120 characters followed by an ellipsis.
  const std::string a = add_strategy("Alpha", test::rising_close_strategy(), std::string(130, 'd'));
  add_strategy("Beta");
  manager->activate(a);
  BacktestWindow& w = open();
  QComboBox* combo = w.settings_sidebar->strategy_combo;
  std::vector<QString> entries;
  for (int i = 0; i < combo->count(); ++i) entries.push_back(combo->itemText(i));
  // The active strategy carries the mark and the others three spaces, so the names line up. These
  // prefixes are part of the item text, which is why other tests look for "   Good" with
  // findText().
  EXPECT_THAT(entries, ElementsAre("⚡ Alpha", "   Beta", "   Default Strategy"));
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_EQ(w.settings_sidebar->strategy_info->text().toStdString(),
            "📊 Alpha\nMin Confidence: 60%\n" + std::string(120, 'd') + "…");
  // One rule in BUY_CALL and one in EXIT_CALL make two.
  EXPECT_EQ(w.settings_sidebar->rule_count_lbl->text(), "2");
  EXPECT_EQ(w.settings_sidebar->enabled_grp_lbl->text(), "5/5");

  // Beta is chosen before the refresh. Aardvark then sorts ahead of the active Alpha, which shows
  // that the list goes by name and not by activity, and the refresh makes the first entry current
  // instead of keeping Beta.
  combo->setCurrentIndex(1);
  add_strategy("Aardvark");
  w.settings_sidebar->refresh_btn->click();
  EXPECT_EQ(combo->itemText(0), "   Aardvark");
  EXPECT_EQ(combo->currentIndex(), 0);
}

TEST_F(BacktestWindowTest, RunWithoutABrokerIsRefused) {
  // A missing broker does not keep the window from opening. It is noticed when Run is pressed, and
  // the refusal leaves the window idle.
  BacktestWindow& w = open(false);
  w.run_btn->click();
  ASSERT_EQ(prompts->shown.size(), 1u);
  EXPECT_EQ(prompts->shown[0].title, "No Broker");
  EXPECT_EQ(prompts->shown[0].text,
            "Trading app / broker not initialised.\n\nPlease connect to a broker first, then open the backtester.");
  EXPECT_FALSE(w.is_running());
  EXPECT_EQ(w._status_lbl->text(), "Ready");
}

TEST_F(BacktestWindowTest, RunRefusalsInOrderLeaveTheWindowIdle) {
  const QString good = QString::fromStdString(add_strategy("Good"));
  // The strategy does hold a rule, but in a disabled group, and such rules do not count: the
  // window treats it as having none.
  const QString empty = QString::fromStdString(add_strategy(
      "Empty", Json{{"BUY_CALL", {{"logic", "AND"}, {"enabled", false}, {"rules", Json::array({test::pass()})}}}}));
  BacktestWindow& w = open();
  bool trading = false;
  // The window asks the probe and keeps no copy, so changing the local flag between two cases is
  // enough to change the answer.
  w.set_trading_active_probe([&] { return trading; });
  auto* s = w.settings_sidebar;
  // Replaces the whole list by one entry whose data is the slug, which lets a case offer a
  // strategy the manager does not know. An empty text leaves the combo without a selection.
  auto select = [&](const QString& text, const QString& slug) {
    s->strategy_combo->clear();
    if (!text.isEmpty()) s->strategy_combo->addItem(text, slug);
  };
  struct Case {
    const char* title;
    const char* text;
    std::function<void()> arrange;
  };
  // Each case also breaks a later rule, so the earlier one is shown to come first.
  const Case cases[] = {
      {"Trading Active",
       "Stop trading before running a backtest: its history requests would share the broker's request limit with "
       "live trading.",
       [&] {
         trading = true;
         select("", "");
       }},
      {"No Strategy", "Please select a strategy.",
       [&] {
         trading = false;
         select("", "");
       }},
      {"Invalid Strategy", "Selected strategy not found.", [&] { select("   Gone", "gone"); }},
      {"Empty Strategy", "The selected strategy has no rules. Add rules in the Strategy Editor first.",
       [&] {
         select("   Empty", empty);
         s->date_from->setDate(QDate(2025, 2, 6));
         s->date_to->setDate(QDate(2025, 2, 5));
       }},
      {"Invalid Date Range", "The From date is after the To date.",
       [&] {
         select("   Good", good);
         s->_set_all_tfs(false);
       }},
  };
  const auto state_before = state_manager().get_snapshot().to_json();
  // The cases build on each other, so their order matters. The reversed dates set for "Empty
  // Strategy" are still there in the next case, where they cause "Invalid Date Range", and the
  // timeframes unticked in that last case are still unticked for the question after the loop.
  for (const Case& c : cases) {
    c.arrange();
    const std::size_t before = prompts->shown.size();
    w.run_btn->click();
    ASSERT_EQ(prompts->shown.size(), before + 1) << c.title;
    EXPECT_EQ(prompts->shown.back().title, c.title);
    EXPECT_EQ(prompts->shown.back().text, c.text);
    EXPECT_FALSE(w.is_running()) << c.title;
    EXPECT_TRUE(w.run_btn->isEnabled()) << c.title;
    EXPECT_EQ(w._status_lbl->text(), "Ready") << c.title;
  }
  // No timeframe ticked: the question, whose No starts nothing.
  s->date_to->setDate(QDate(2025, 2, 7));
  const std::size_t boxes = prompts->shown.size();
  w.run_btn->click();
  EXPECT_EQ(prompts->asked.back(), "No Timeframes Selected");
  // A question is recorded in asked and not in shown, so the number of boxes must stay as it was.
  EXPECT_EQ(prompts->shown.size(), boxes);
  EXPECT_FALSE(w.is_running());
  EXPECT_EQ(w._status_lbl->text(), "Ready");
  // Refused runs must not alter the trade state, so the whole snapshot is compared and not just
  // single fields.
  EXPECT_EQ(state_manager().get_snapshot().to_json(), state_before);
}

TEST_F(BacktestWindowTest, ConfigurationAndAnalysisTimeframesOfARun) {
  add_strategy("Good");
  BacktestWindow& w = open();
  std::vector<BacktestConfig> made;
  w.set_thread_factory([&](auto broker, BacktestConfig cfg, QObject* parent) {
    // The configuration is copied at the moment the window hands it over, which lets the test
    // check it without a real run. The window starts the returned thread itself.
    made.push_back(cfg);
    // A thread that ends at once, before building an engine.
    auto* t = new BacktestThread(broker, cfg, parent);
    // A thread stopped before its start reports a cancellation at once, so the window goes through
    // its normal end of a run and enables Run again.
    t->stop();
    return t;
  });
  auto* s = w.settings_sidebar;
  s->strategy_combo->setCurrentIndex(s->strategy_combo->findText("   Good"));
  s->_set_all_tfs(false);
  // Yes to the question about missing timeframes. Without this entry the run would not start and
  // nothing would be recorded.
  prompts->answers.push_back(true);
  w.run_btn->click();
  // The execution interval is analysed even if nothing is ticked, here 5m as the sidebar stands.
  // The configuration lists just the ticked timeframes, so its list is empty.
  EXPECT_EQ(w._timeframe_info->text(), "Analysing timeframes: 5m");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].analysis_timeframes.empty());
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return w.run_btn->isEnabled();
  }));

  s->execution_interval->setCurrentText("15");
  s->timeframe_checkboxes[3].second->setChecked(true);  // 5m
  s->timeframe_checkboxes[6].second->setChecked(true);  // 30m
  s->date_from->setDate(QDate(2025, 1, 6));
  s->date_to->setDate(QDate(2025, 1, 10));
  // Choosing the derivative also sets the lot size: the test never touches that box, yet the
  // configuration must carry 30 and not the 65 of NIFTY.
  s->derivative->setCurrentText("BANKNIFTY");
  s->expiry_type->setCurrentText("monthly");
  s->num_lots->setValue(3);
  s->use_sl->setChecked(false);
  s->tp_pct->setValue(35);
  s->slippage->setValue(0.5);
  s->brokerage->setValue(20);
  s->capital->setValue(250000);
  s->skip_sideway->setChecked(false);
  s->use_vix->setChecked(false);
  w.run_btn->click();
  // The execution interval comes first, then the ticked timeframes in the order of their boxes:
  // 15m, then 5m and 30m.
  EXPECT_EQ(w._timeframe_info->text(), "Analysing timeframes: 15m, 5m, 30m");
  ASSERT_EQ(made.size(), 2u);
  const BacktestConfig& c = made[1];
  EXPECT_EQ(c.start_date, DateTime::naive(2025, 1, 6));
  // The end date reaches the last second of the chosen day. At midnight the bars of 10 January
  // would fall outside the range.
  EXPECT_EQ(c.end_date, DateTime::naive(2025, 1, 10, 23, 59, 59));
  EXPECT_EQ(c.derivative, "BANKNIFTY");
  EXPECT_EQ(c.expiry_type, "monthly");
  EXPECT_EQ(c.lot_size, 30);
  EXPECT_EQ(c.num_lots, 3);
  // The sidebar holds percentages and the configuration fractions: 35 becomes 0.35, and a slippage
  // of 0.5 becomes 0.005.
  EXPECT_DOUBLE_EQ(*c.tp_pct, 0.35);
  // An unticked stop loss gives no value at all, whatever number its box still shows. A zero would
  // be a different setting.
  EXPECT_FALSE(c.sl_pct);
  EXPECT_DOUBLE_EQ(c.slippage_pct, 0.005);
  EXPECT_DOUBLE_EQ(c.brokerage_per_lot, 20);
  EXPECT_DOUBLE_EQ(c.capital, 250000);
  EXPECT_EQ(c.execution_interval_minutes, 15);
  EXPECT_FALSE(c.sideway_zone_skip);
  EXPECT_FALSE(c.use_vix);
  EXPECT_EQ(c.strategy_slug, manager->get(to_std(s->strategy_combo->currentData().toString())).value()["slug"]);
  EXPECT_EQ(c.signal_engine_cfg["BUY_CALL"]["rules"].size(), 1u);
  EXPECT_TRUE(c.debug_candles);
  EXPECT_FALSE(c.index_sl);
  EXPECT_FALSE(c.trailing_sl_pct);
  EXPECT_FALSE(c.max_hold_bars);
  // No path is given, yet a finished run still names its debug file in the result's
  // debug_log_path.
  EXPECT_TRUE(c.debug_output_path.empty());
  EXPECT_THAT(c.analysis_timeframes, ElementsAre("5m", "30m"));
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return w.run_btn->isEnabled();
  }));
}

// Once the run's debug file is indexed, the run's own records in memory are
// let go (aside, off the GUI thread): nothing holds them any more, and the
// analysis keeps each bar's rule tallies, not its rules.
TEST_F(BacktestWindowTest, TheRunsRecordsAreLetGoOnceItsFileIsIndexed) {
  add_strategy("Good");
  BacktestWindow& w = open();
  auto* s = w.settings_sidebar;
  s->strategy_combo->setCurrentIndex(s->strategy_combo->findText("   Good"));
  set_up_day(w);
  w.run_btn->click();
  // The thread exists only once Run has been pressed, so it can be connected to no earlier than
  // here.
  ASSERT_TRUE(w._thread);
  // Weak pointers, so that the test watches the records without keeping them alive. The slot has
  // the window as its context and therefore runs on the GUI thread, like the check that follows.
  std::vector<std::weak_ptr<const CandleDebugRecord>> records;
  std::weak_ptr<const BacktestResult> full;
  QObject::connect(w._thread, &BacktestThread::run_finished, &w, [&](const BacktestResultPtr& result) {
    full = result;
    for (const DebugRecordPtr& r : result->debugger_entries) records.push_back(r);
  });
  ASSERT_TRUE(until_idle(w));
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    // processEvents() alone does not carry out deleteLater() outside a running event loop, so it
    // is done by hand. A finished thread not yet deleted could still hold the result. The short
    // wait after it gives pool tasks up to 20 ms to let go of their share.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone(20);
    return full.expired() && std::all_of(records.begin(), records.end(), [](const auto& r) { return r.expired(); });
  }));
  ASSERT_FALSE(w._debug_records.empty());  // the table's summaries, read from the file
  for (const auto& [label, bars] : w._analysis_data) {
    SCOPED_TRACE(label);
    ASSERT_FALSE(bars.empty());
    EXPECT_TRUE(bars.front().rule_results().empty());
    EXPECT_FALSE(bars.front().rules.empty());
  }
}

TEST_F(BacktestWindowTest, FullRunOverScriptedHistory) {
  add_strategy("Good");
  BacktestWindow& w = open();
  auto* s = w.settings_sidebar;
  s->strategy_combo->setCurrentIndex(s->strategy_combo->findText("   Good"));
  // Unticked first and then ticked, so 5m ends up ticked whatever the default is.
  s->timeframe_checkboxes[3].second->setChecked(false);
  s->timeframe_checkboxes[3].second->setChecked(true);
  QSignalSpy moved(w._progress, &QProgressBar::valueChanged);
  run_day(w);
  ASSERT_TRUE(w._result);
  ASSERT_FALSE(w._result->error_msg) << *w._result->error_msg;
  const BacktestResult& r = *w._result;
  ASSERT_GT(r.total_trades, 0);
  // valueChanged is sent only when the value differs from the last, so this shows that the bar
  // moved along with the run and did not jump to the end.
  EXPECT_GT(moved.count(), 3);
  EXPECT_EQ(w._progress->value(), 100);
  const QString status = w._status_lbl->text();
  EXPECT_TRUE(status.startsWith(QString("✓  Done — %1 trades  |  Net P&L ₹").arg(r.total_trades))) << status.toStdString();
  EXPECT_THAT(status.toStdString(), HasSubstr("  |  Win Rate "));
  // The records come from the run's debug file, indexed: the run's copies in memory are let go.
  ASSERT_TRUE(r.debug_log_path);
  std::string error;
  // The test builds its own index from the same file, which gives a count to hold the window's
  // status, table and records against.
  const auto index = CandleDebugIndex::build(*r.debug_log_path, nullptr, &error);
  ASSERT_TRUE(index) << error;
  ASSERT_GT(index->size(), 0u);
  EXPECT_TRUE(r.debugger_entries.empty());
  EXPECT_TRUE(status.endsWith(QString("  |  Debug: %1 candles").arg(index->size()))) << status.toStdString();
  EXPECT_THAT(w._cfg_summary->text().toStdString(), HasSubstr("  |  Data: 05/02/25 – 05/02/25"));
  EXPECT_EQ(w._trade_table->rowCount(), r.total_trades);
  // The two are the execution interval of 1m set for the scripted day and the 5m ticked above.
  EXPECT_EQ(w._analysis_tab->stats_lbl->text().toStdString().find("bars across 2 timeframe(s)") != std::string::npos,
            true)
      << w._analysis_tab->stats_lbl->text().toStdString();
  EXPECT_EQ(w._debug_records.size(), index->size());
  EXPECT_EQ(static_cast<std::size_t>(w._debug_tab->table()->model()->rowCount()), index->size());
  // A detail opened reads its record in full from the file, on the side: its rules are there.
  w._debug_tab->_open_detail_for_row(20);
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return w._debug_tab->popup() != nullptr;
  }));
  const DebugRecordPtr full = w._debug_tab->popup()->record();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->time, w._debug_records[20]->time);
  // The rules are added up over the groups, since a single group may well have none.
  std::size_t rules = 0;
  for (const DebugGroup& g : full->signal_groups) rules += g.rules.size();
  EXPECT_GT(rules, 0u);
  // The summary of the same candle has its groups but no rules, so the rules in the popup can only
  // have come from the file.
  for (const DebugGroup& g : w._debug_records[20]->signal_groups) EXPECT_TRUE(g.rules.empty());
  w._debug_tab->popup()->close();

  // Closing the window lets go of the result and its records.
  w.close();
  EXPECT_FALSE(w._result);
  EXPECT_TRUE(w._debug_records.empty());
  EXPECT_EQ(w._debug_tab->table()->model()->rowCount(), 0);
  EXPECT_TRUE(prompts->shown.empty());
}

// The run's debug file went (pruned by five newer runs, removed) between the
// run and the opening of a candle: the debug tab's status line says which
// candle and why, and nothing opens.
TEST_F(BacktestWindowTest, ACandleWhoseDebugFileWentIsToldAndNothingOpens) {
  add_strategy("Good");
  BacktestWindow& w = open();
  w.settings_sidebar->strategy_combo->setCurrentIndex(w.settings_sidebar->strategy_combo->findText("   Good"));
  // The window is shown, and the debug tab brought to the front below, because isVisible() on the
  // status label is true only when its parents are on screen too.
  w.show();
  run_day(w);
  ASSERT_TRUE(w._result && w._result->debug_log_path);
  const std::string path = *w._result->debug_log_path;
  // Row 20 is used from here on, so there must be more than twenty rows.
  ASSERT_GT(w._debug_tab->model()->rowCount(), 20);
  const QString time = QString::fromStdString(w._debug_tab->model()->record_at(20)->time.c_str());
  const QString status = w._status_lbl->text();
  // remove() returns false if there was no such file, so this also shows that the run had written
  // it.
  ASSERT_TRUE(std::filesystem::remove(path));

  w._tabs->setCurrentWidget(w._debug_tab);
  w._debug_tab->_open_detail_for_row(20);
  QLabel* told = w._debug_tab->status_label();
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return told->text().startsWith("⚠");
  }));
  EXPECT_EQ(told->text().toStdString(),
            "⚠  The record of the candle at " + time.toStdString() + " cannot be read: its debug file " + path +
                " is gone (only the five newest runs keep theirs). Run the backtest again to see it.");
  EXPECT_TRUE(told->isVisible());
  // That something does not happen cannot be waited for. A few more rounds of events give a late
  // popup its chance to appear before the checks.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(w._debug_tab->popup(), nullptr);
  EXPECT_TRUE(w.findChildren<CandleDetailPopup*>().isEmpty());
  EXPECT_TRUE(prompts->shown.empty());
  EXPECT_EQ(w._status_lbl->text().toStdString(), status.toStdString());
  EXPECT_TRUE(w.run_btn->isEnabled());
}

// Closed while the run's debug records load, then shown again: no load's
// progress is left, the status line and the counts are those of the run whose
// cards it shows, and the stopped load's late answers land nowhere.
TEST_F(BacktestWindowTest, ClosedDuringADebugLoadItReopensClean) {
  // Enough rules that the run's debug file takes the loader more than one step.
  Json strategy = test::rising_close_strategy();
  // Taken as copies: the arrays grow in the loop, and a reference to an element could be left
  // dangling by the first push.
  const Json rise = strategy["BUY_CALL"]["rules"][0];
  const Json fall = strategy["EXIT_CALL"]["rules"][0];
  for (int i = 0; i < 150; ++i) {
    // Each of the two groups ends up with 151 rules, which makes every record in the debug file
    // long.
    strategy["BUY_CALL"]["rules"].push_back(rise);
    strategy["EXIT_CALL"]["rules"].push_back(fall);
  }
  add_strategy("Wide", strategy);
  BacktestWindow& w = open();
  w.settings_sidebar->strategy_combo->setCurrentIndex(w.settings_sidebar->strategy_combo->findText("   Wide"));
  set_up_day(w);
  w.show();
  // The last run's records stand in the debug tab before it.
  w._debug_tab->load(std::vector<DebugRecordPtr>(12, std::make_shared<const CandleDebugRecord>()));
  ASSERT_EQ(w._debug_tab->count_label()->text(), "  12 candles  ");

  auto gate = std::make_shared<test::ReleaseGate>();
  // Holds the percentage at which the loader was stopped, or -1 while it has not been. Gate and
  // number are shared with the callback, so they live as long as it does, whichever thread lets go
  // last.
  auto held_at = std::make_shared<std::atomic<int>>(-1);
  w.set_load_gate([gate, held_at](int percent) {
    // Holds the loader once, and not at 100, where the load would no longer be in progress.
    if (percent >= 100 || held_at->load() >= 0) return;
    // Stored before the wait begins, because the GUI loop below looks for this value to learn that
    // the loader is held.
    held_at->store(percent);
    gate->arrive_and_wait_for(std::chrono::seconds(60));
  });
  w.run_btn->click();
  // The run ends on the GUI thread, which then starts the load.
  ASSERT_TRUE(eventually(
      [&] {
        QCoreApplication::processEvents();
        // The second half ends the wait when the load finished without being held. The assertion
        // below then gives the file size as the reason, instead of a timeout after 60 seconds.
        return held_at->load() >= 0 || !w.loading() && w.run_btn->isEnabled();
      },
      std::chrono::seconds(60)));
  ASSERT_GE(held_at->load(), 0) << "the debug file took the loader one step: "
                                << std::filesystem::file_size(*w._result->debug_log_path) << " bytes";
  ASSERT_TRUE(gate->wait_arrived());
  const int percent = held_at->load();
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    // The loader's report reaches the progress bar through the event loop, so the bar can lag
    // behind the gate.
    return w._progress->value() == percent;
  }));
  ASSERT_TRUE(w._status_lbl->text().endsWith(QString("  |  Loading debug records… %1%").arg(percent)))
      << w._status_lbl->text().toStdString();
  // The part before the loading note is the run's own line. It is kept to compare with what the
  // reopened window shows.
  const QString run_status = w._status_lbl->text().section("  |  Loading", 0, 0);
  ASSERT_TRUE(run_status.startsWith("✓  Done — ")) << run_status.toStdString();
  const int trades = w._trade_table->rowCount();
  ASSERT_GT(trades, 0);

  // The order matters: the window is closed while the loader is still held, so whatever the loader
  // sends after the gate opens belongs to a load already stopped.
  w.close();
  gate->open();
  w.show();
  // Settled: the stopped loader has ended and whatever it sent has been delivered.
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    // The stopped loader may outlive the close. The count reaches zero when the threads still
    // being kept have ended.
    return thread_keeper().count() == 0;
  }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();

  EXPECT_EQ(w._status_lbl->text().toStdString(), run_status.toStdString());
  EXPECT_EQ(w._progress->value(), 100);
  EXPECT_TRUE(w.run_btn->isEnabled());
  EXPECT_FALSE(w.stop_btn->isEnabled());
  EXPECT_FALSE(w.loading());
  EXPECT_TRUE(run_status.startsWith(QString("✓  Done — %1 trades").arg(trades)));
  EXPECT_EQ(w.card("total_trades")->value_label()->text(), QString::number(trades));
  EXPECT_EQ(w._trade_table->rowCount(), trades);
  // Neither the twelve entries from before nor a part of the stopped load may be left in the tab.
  EXPECT_EQ(w._debug_tab->count_label()->text().toStdString(), "  0 candles  ");
  EXPECT_EQ(w._debug_tab->result_label()->text().toStdString(), "");
  EXPECT_EQ(w._debug_tab->status_label()->text().toStdString(), "No data loaded. Run a backtest to populate.");
  EXPECT_EQ(w._debug_tab->model()->rowCount(), 0);
  EXPECT_TRUE(w._debug_records.empty());
  EXPECT_TRUE(prompts->shown.empty());

  // The next run loads in full.
  w.set_load_gate(nullptr);
  w.run_btn->click();
  ASSERT_TRUE(until_idle(w));
  const std::size_t loaded = w._debug_records.size();
  ASSERT_GT(loaded, 0u);
  EXPECT_TRUE(w._status_lbl->text().endsWith(QString("  |  Debug: %1 candles").arg(loaded)));
  EXPECT_EQ(w._debug_tab->model()->rowCount(), static_cast<int>(loaded));
}

// A failed run clears the result tabs but keeps the candle records of the last
// run that finished without an error.
TEST_F(BacktestWindowTest, AFailedRunKeepsTheDebugRecordsOfTheLastGoodOne) {
  add_strategy("Good");
  BacktestWindow& w = open();
  w.settings_sidebar->strategy_combo->setCurrentIndex(w.settings_sidebar->strategy_combo->findText("   Good"));
  run_day(w);
  ASSERT_TRUE(w._result && !w._result->error_msg);
  const int rows = w._debug_tab->table()->model()->rowCount();
  ASSERT_GT(rows, 0);

  // The broker now has no history to give, so this run ends with an error_msg and not with an
  // exception.
  broker->set_history(std::nullopt);
  w.run_btn->click();
  ASSERT_TRUE(until_idle(w));
  EXPECT_EQ(w._status_lbl->text(), "⚠  Could not fetch spot history from broker.");
  EXPECT_EQ(w._trade_table->rowCount(), 0);
  EXPECT_EQ(w._debug_tab->table()->model()->rowCount(), rows);
}

// Builds a finished result without a run. The first real trades are priced REAL and the rest
// SYNTHETIC, and directions alternate from CE. With a loser, each third trade loses 850: for
// result_with(3, 2) the net results are 1000, 1001, -850, 1003 and 1004.
BacktestResultPtr result_with(int real, int synthetic, bool with_loser = true) {
  auto r = std::make_shared<BacktestResult>();
  r->config.capital = 100000;
  for (int i = 0; i < real + synthetic; ++i) {
    BacktestTrade t;
    t.trade_no = i + 1;
    t.direction = i % 2 ? "PE" : "CE";
    t.entry_time = DateTime::naive(2025, 2, 5, 9, 30) + std::chrono::minutes(10 * i);
    t.exit_time = t.entry_time + std::chrono::minutes(5);
    t.net_pnl = with_loser && i % 3 == 2 ? -850.0 : 1000.0 + i;
    t.gross_pnl = t.net_pnl + 80;
    t.spot_entry = 22500 + i;
    t.strike = 22500;
    t.entry_source = i < real ? PriceSource::REAL : PriceSource::SYNTHETIC;
    t.exit_source = t.entry_source;
    // Only the second trade ends by its stop loss, which gives the table test one cell to find in
    // another colour.
    t.exit_reason = i == 1 ? "SL" : "TP";
    t.signal_name = "BUY_CALL_with_a_very_long_name";
    t.lots = 1;
    r->trades.push_back(t);
    r->equity_curve.push_back({t.exit_time, 100000 + 100.0 * i});
  }
  r->finalize();
  // Set after finalize(), so these counts stand whatever finalize() works out from the trades.
  r->synthetic_bars = synthetic;
  r->real_bars = real;
  return r;
}

TEST_F(BacktestWindowTest, CardsFromConstructedResults) {
  BacktestWindow& w = open();
  struct Expect {
    const char* key;
    std::string text;
    const char* color;
  };
  // The cases take the data quality through its forms: no trades give "N/A", a mix gives the
  // counts in yellow, none real gives a percentage in red, all real gives green. Winners alone
  // make the profit factor infinite, while no trades at all leave it at 0.00.
  const std::pair<BacktestResultPtr, std::vector<Expect>> cases[] = {
      {result_with(0, 0),
       {{"win_rate", "0.0%", "YELLOW"}, {"profit_factor", "0.00", "RED"}, {"net_pnl", "₹+0", "GREEN"},
        {"best_trade", "₹+0", "GREEN"}, {"avg_pnl", "₹+0", "GREEN"}, {"max_dd", "₹0", "YELLOW"},
        {"sharpe", "0.00", "YELLOW"}, {"data_quality", "N/A", "TEXT_DIM"}, {"total_trades", "0", "TEXT_MAIN"}}},
      {result_with(3, 2), {{"data_quality", "3R / 2S", "YELLOW"}, {"worst_trade", "₹-850", "RED"}}},
      {result_with(0, 40), {{"data_quality", "0% real data", "RED"}}},
      {result_with(4, 0, false), {{"profit_factor", "∞", "GREEN"}, {"data_quality", "4R / 0S", "GREEN"}}},
  };
  for (const auto& [result, expects] : cases) {
    // _on_finished() is called directly, so the test sets the timeframes that pressing Run would
    // have set.
    w._selected_analysis_tfs = {"5m"};
    w._clear_results();
    w._on_finished(result);
    for (const Expect& e : expects) {
      StatCard* c = w.card(e.key);
      ASSERT_NE(c, nullptr) << e.key;
      EXPECT_EQ(c->value_label()->text().toStdString(), e.text) << e.key;
      EXPECT_EQ(c->value_color_token(), e.color) << e.key;
    }
  }
  // The last but one: forty synthetic trades.
  w._on_finished(result_with(0, 40));
  // isHidden() and not isVisible(): the window is never shown in this test, so isVisible() would
  // be false in either case.
  EXPECT_FALSE(w._synth_banner->isHidden());
  EXPECT_THAT(w._synth_banner_lbl->text().toStdString(), HasSubstr("⚗  40 of 40 trades used Black-Scholes synthetic pricing (100%)"));
  w._on_finished(result_with(3, 2));
  EXPECT_THAT(w._synth_banner_lbl->text().toStdString(), HasSubstr("2 of 5 trades"));
  // 2 synthetic trades of 5 are 40%. No clearing comes between the two results, so the text of the
  // one before must be replaced.
  EXPECT_THAT(w._synth_banner_lbl->text().toStdString(), HasSubstr("(40%)"));

  // Rules the run could not evaluate are counted on the result line, not hidden behind "Done".
  auto unevaluable = std::make_shared<BacktestResult>(*result_with(0, 0));
  unevaluable->unevaluable_rules = {"BUY_CALL rule 0 (RSII > 50): unknown indicator 'rsii'",
                                    "BUY_PUT rule 1 (CLOSE > close >): Invalid expression at 8: expected a value"};
  w._on_finished(unevaluable);
  const std::string line = w._status_lbl->text().toStdString();
  EXPECT_TRUE(line.starts_with("✓  Done — 0 trades")) << line;
  EXPECT_THAT(line, HasSubstr("  |  ⚠ 2 rules could not be evaluated")) << line;
  // Cut down to one entry to check the singular wording, "1 rule" in place of "2 rules".
  unevaluable->unevaluable_rules.resize(1);
  w._on_finished(unevaluable);
  EXPECT_THAT(w._status_lbl->text().toStdString(), HasSubstr("  |  ⚠ 1 rule could not be evaluated"));

  // Trade table: cells, colours, synthetic rows and numeric sort.
  w._clear_results();
  // Twelve trades, of which the last four are synthetic. More than nine are needed for the sorting
  // check below to tell numbers from text.
  w._on_finished(result_with(8, 4));
  QTableWidget* t = w._trade_table;
  ASSERT_EQ(t->rowCount(), 12);
  EXPECT_EQ(t->item(0, 1)->text(), "📈 CE");
  EXPECT_EQ(t->item(0, 1)->foreground().color(), backtest_ui::signal_color("BUY_CALL"));
  EXPECT_EQ(t->item(1, 1)->text(), "📉 PE");
  EXPECT_EQ(t->item(1, 12)->foreground().color(), qcolor("YELLOW"));
  EXPECT_EQ(t->item(0, 6)->text(), "22,500");
  EXPECT_EQ(t->item(2, 11)->text(), "₹-850");
  EXPECT_EQ(t->item(2, 11)->foreground().color(), qcolor("RED"));
  // The signal name is cut to its first 20 characters.
  EXPECT_EQ(t->item(0, 13)->text(), "BUY_CALL_with_a_very");
  EXPECT_EQ(t->item(0, 14)->text(), "✓");
  EXPECT_EQ(t->item(11, 14)->text(), "⚗");
  EXPECT_EQ(t->item(11, 0)->background().color(), qcolor("BG_ROW_B"));
  EXPECT_EQ(t->item(0, 0)->background().color(), qcolor("BG_MAIN"));
  // Sorted as text, "10" would come straight after "1". Numeric order puts "2" second and "10"
  // tenth.
  t->sortByColumn(0, Qt::AscendingOrder);
  std::vector<QString> order;
  for (int row = 0; row < t->rowCount(); ++row) order.push_back(t->item(row, 0)->text());
  EXPECT_EQ(order[1], "2");
  EXPECT_EQ(order[9], "10");
}

// Holds the run's thread at its "Bar 100/" report until opened.
struct Gate {
  // Guards both flags. The backtest thread sets reached and waits for open; the test waits for
  // reached and sets open.
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;

  BacktestWindow::ThreadFactory factory() {
    // The lambdas hold a pointer to this Gate, so the threads they serve must end before it goes
    // out of scope. The test below therefore destroys the window itself and does not leave it to
    // TearDown().
    return [this](auto broker, BacktestConfig cfg, QObject* parent) {
      auto* t = new BacktestThread(broker, cfg, parent);
      QObject::connect(
          t, &BacktestThread::progress, t,
          [this](double, const QString& text) {
            if (!text.startsWith("Bar 100/")) return;
            std::unique_lock l(m);
            reached = true;
            cv.notify_all();
            cv.wait_for(l, std::chrono::seconds(60), [this] { return open; });
          },
          Qt::DirectConnection);
      // The window takes over the thread: it was created with the parent the window passed in.
      return t;
    };
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
  // Needed before the gate is used for another run. With open still true the thread would pass
  // without stopping, and with reached still true wait_reached() would return before the new run
  // had got there.
  void reset() {
    std::lock_guard l(m);
    reached = open = false;
  }
  bool wait_reached() {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [this] { return reached; });
  }
};

TEST_F(BacktestWindowTest, StopFailureCloseAndDestruction) {
  add_strategy("Good");
  BacktestWindow& w = open();
  auto* s = w.settings_sidebar;
  s->strategy_combo->setCurrentIndex(s->strategy_combo->findText("   Good"));
  set_up_day(w);
  // A balance that is easy to recognise. A run must leave the trade state as it found it, whether
  // it is stopped, fails or loses its window, so the value is checked again after those.
  state_manager().get_state().set_account_balance(777.0);
  // Stricter than until_idle(): closing the window enables Run while the thread may still be
  // going, so is_running() has to be false as well.
  auto idle = [&](std::chrono::seconds bound = std::chrono::seconds(60)) {
    return eventually(
        [&] {
          QCoreApplication::processEvents();
          return w.run_btn->isEnabled() && !w.is_running();
        },
        bound);
  };
  Gate gate;
  w.set_thread_factory(gate.factory());

  // Stop during the replay.
  w.run_btn->click();
  ASSERT_TRUE(gate.wait_reached());
  w._on_stop();
  // The thread is still held at the gate, so this is the state between request and end: both
  // buttons are off and a second run cannot start.
  EXPECT_EQ(w._status_lbl->text(), "Stopping…");
  EXPECT_FALSE(w.stop_btn->isEnabled());
  EXPECT_FALSE(w.run_btn->isEnabled());
  gate.release();
  ASSERT_TRUE(idle());
  ASSERT_EQ(prompts->shown.size(), 1u);
  EXPECT_EQ(prompts->shown[0].title, "Backtest Error");
  EXPECT_EQ(prompts->shown[0].text, "Backtest cancelled by user.");
  EXPECT_EQ(w._status_lbl->text(), "⚠  Backtest cancelled by user.");
  EXPECT_EQ(w._trade_table->rowCount(), 0);
  EXPECT_EQ(w.card("net_pnl")->value_label()->text(), "—");
  EXPECT_EQ(state_manager().get_state().account_balance(), 777.0);

  // Closing during a run stops it, waits at most 2000 ms and hides; the cancellation still comes.
  gate.reset();
  w.show();
  w.run_btn->click();
  ASSERT_TRUE(gate.wait_reached());
  // Started before the close, so that the warning logged during it is caught.
  test::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  w.close();
  // The held thread cannot end, so close() waits its full 2000 ms. The bound of ten seconds leaves
  // room for a slow machine and still shows that the close did not wait out the gate's 60.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(logs.contains("[BacktestWindow] Thread did not stop gracefully"));
  // Opened only after the close has given up waiting. The thread then runs on, sees the stop and
  // reports its cancellation to the hidden window.
  gate.release();
  // The close left the buttons idle already: the run is over once its
  // cancellation has been shown, which may come after its thread ended.
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return !w.is_running() && prompts->shown.size() >= 2;
  }));
  ASSERT_EQ(prompts->shown.size(), 2u);
  EXPECT_EQ(prompts->shown[1].title, "Backtest Error");
  EXPECT_EQ(prompts->shown[1].text, "Backtest cancelled by user.");

  // A failure that escapes the engine: one box.
  w.set_thread_factory([](auto broker_, BacktestConfig cfg, QObject* parent) {
    // The fourth argument replaces the building of the engine, so the exception is thrown on the
    // backtest thread.
    return new BacktestThread(broker_, cfg, parent,
                              [](auto, auto) -> std::shared_ptr<BacktestEngine> { throw std::runtime_error("boom"); });
  });
  w.run_btn->click();
  ASSERT_TRUE(idle());
  // The thread sends both an error and a finished signal with the same text, and the window must
  // show one box for the two. The extra rounds give a second box time to turn up.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(prompts->shown.size(), 3u);
  // An exception gets the title "Backtest Failed", while an error_msg in a result, as with the
  // cancellations above, gets "Backtest Error".
  EXPECT_EQ(prompts->shown[2].title, "Backtest Failed");
  EXPECT_EQ(prompts->shown[2].text, "boom");
  EXPECT_EQ(w._status_lbl->text(), "Error: boom");
  EXPECT_EQ(state_manager().get_state().account_balance(), 777.0);

  // Destroyed during a run: waits for it to end.
  gate.reset();
  w.set_thread_factory(gate.factory());
  w.run_btn->click();
  ASSERT_TRUE(gate.wait_reached());
  // Opened before the window is destroyed, because the destructor waits for the thread and would
  // otherwise sit there until the gate's own timeout.
  gate.release();
  window.reset();
  EXPECT_EQ(state_manager().get_state().account_balance(), 777.0);
}

TEST_F(BacktestWindowTest, TheWheelOverAnUnchosenBoxChangesNoSetting) {
  add_strategy("Wheel");
  BacktestWindow& w = open();
  w.show();
  // Makes sure there are boxes to try: with none found, the empty list below would prove nothing.
  EXPECT_GE(test::value_boxes(w.settings_sidebar).size(), 10);
  EXPECT_EQ(test::boxes_the_wheel_changes(&w), QStringList());
}

}  // namespace
}  // namespace kestrelvane
