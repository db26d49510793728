// Every button and menu entry of every window does something: each window is
// built offscreen over the fake broker and a real store in a temporary folder,
// and each control it offers is pressed on a fresh copy of the window. A press
// must show or hide a window, open a modal dialog or menu, ask through the
// prompter, send one of the window's signals or change the state of one of
// its widgets. Each row names the controls that do nothing on purpose.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TradingGUI.h"
#include "backtest/backtest_candle_debugger.h"
#include "backtest/gui/backtest_window.h"
#include "backtest/gui/candle_detail_popup.h"
#include "broker/brokerage_setting.h"
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/main_window/main_window_fixture.h"
#include "gui/main_window/settings_dialogs.h"
#include "gui/neighbour_windows.h"
#include "gui/popups/connection_monitor.h"
#include "gui/popups/log_viewer.h"
#include "gui/popups/signal_console.h"
#include "gui/popups/stats_widget.h"
#include "gui/popups/system_monitor.h"
#include "gui/popups/trade_dialogs.h"
#include "gui/popups/trade_history.h"
#include "gui/theme_manager.h"
#include "gui/profit_loss/ProfitStoplossSettingGUI.h"
#include "gui/re_entry/ReEntrySettingGUI.h"
#include "gui/trading_app_adapter.h"
#include "gui/trading_mode/TradingModeSettingGUI.h"
#include "gui/wizard/OnboardingWizard.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/trading_mode_setting.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "strategy/strategy_manager.h"
#include "support/gui/control_walk.h"
#include "support/gui/event_wait.h"
#include "support/gui/popup_fixture.h"

namespace kestrelvane {
namespace {

// Pages a window would open in the browser: counted, never opened.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Starts at zero for each test and only grows. outside() copies it into each snapshot, so a
  // press that opens a page shows up as a changed number, not as a particular value.
  int opened = 0;
 public slots:
  // Must stay a slot named "open": setUrlHandler() is given that name as a string and Qt looks it
  // up at run time, so renaming it here alone still compiles but catches nothing.
  void open(const QUrl&) { ++opened; }
};

// WindowRow's callbacks take the fixture, while the fixture is parameterised over WindowRow, so
// one of the two has to be declared ahead.
class ControlWalkTest;

// A control that does nothing on purpose, and why.
struct Quiet {
  // Compared with both the name and the key of a control, by exact text including symbols and
  // spaces.
  const char* control;
  const char* why;
};

struct WindowRow {
  // Used in failure messages and, through row_name(), as the last part of the test's name, so two
  // rows must still differ once punctuation has become underscores.
  const char* name;
  // Builds the window (owned by the fixture) and shows it.
  std::function<QWidget*(ControlWalkTest&)> open;
  // Checked in both directions: a listed control must exist in the window, and pressing it must
  // change nothing. An entry therefore cannot linger after its control starts working or goes
  // away.
  std::vector<Quiet> quiet;
  // Gives the controls something to act on, after the window opened.
  std::function<void(ControlWalkTest&, QWidget*)> prepare = {};
};

class ControlWalkTest : public test::MainWindowTest, public ::testing::WithParamInterface<WindowRow> {
 protected:
  void SetUp() override {
    test::MainWindowTest::SetUp();
    fresh_looks();
    cancel_logins();
    // While these handlers are set, QDesktopServices::openUrl() hands http and https addresses to
    // urls instead of starting a browser.
    QDesktopServices::setUrlHandler("http", &urls, "open");
    QDesktopServices::setUrlHandler("https", &urls, "open");
  }
  void TearDown() override {
    // The windows go first, while the URL handlers and the base fixture's state they may use are
    // still in place. This also cleans up after an ASSERT that left the test body before its own
    // dispose().
    dispose();
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    reset_settings_dialogs();
    test::MainWindowTest::TearDown();
  }

 public:
  // An engine over the fake broker, as the main window builds one.
  std::shared_ptr<TradingApp> engine() {
    // Built on first use and then kept for the whole test. dispose() does not reset it, so the
    // windows built for later presses share the same engine and view.
    if (!engine_) {
      engine_ = std::make_shared<TradingApp>(config, mode_setting(TradingMode::PAPER), std::make_shared<BrokerageSetting>(),
                                             sleeper);
      engine_->set_websocket_settings(websocket_settings());
      view_ = std::make_shared<TradingAppAdapter>(engine_);
    }
    return engine_;
  }
  const TradingAppView* engine_view() {
    // Called for its side effect: view_ is only filled when the engine is built. The returned
    // pointer stays owned by the fixture.
    engine();
    return view_.get();
  }
  std::shared_ptr<StrategyManager> strategies() {
    // Two strategies, so that at least one of them is not the active one. Like the engine, the
    // manager outlives dispose(), so whatever is stored through it is still there for the next
    // window.
    if (!strategies_) {
      strategies_ = std::make_shared<StrategyManager>();
      strategies_->create("Alpha");
      strategies_->create("Beta");
    }
    return strategies_;
  }
  template <typename W>
  QWidget* keep(std::unique_ptr<W> w) {
    // Takes ownership and destroys any window kept before. The returned pointer is only for
    // looking at the window and dies with the next dispose().
    owned_ = std::move(w);
    owned_->show();
    settle();
    return owned_.get();
  }
  QWidget* main_window() {
    auto o = options();
    o.backup_folder = (data_dir_.path() / "backups").string();
    TradingGUI& w = open(o);
    w.show();
    // The broker and the market check the window starts at once, and what
    // the fast timers would show within the first second, before any press.
    const auto broker_ready = [&] {
      // One initialised record is enough; the others may still be pending.
      for (const Json& r : w.status_records())
        if (r.value("initialized", false)) return true;
      return false;
    };
    // The status panel's clock shows its first second.
    const auto clock_started = [&] {
      // A single label still showing the placeholder keeps the wait going.
      for (QLabel* l : w.findChildren<QLabel*>())
        if (l->text() == "--:--:--") return false;
      return true;
    };
    // All three conditions have to hold in the same check. Without this wait a late answer could
    // arrive during a press and be taken for its effect.
    pump_until([&] { return broker_ready() && w._market_status != "UNKNOWN" && clock_started(); });
    w._check_connection();
    w._tick_fast();
    w._update_app_status();
    settle();
    return &w;
  }
  // Every window starts in one theme and density (a press may change them).
  void fresh_looks() {
    // The main window's row relies on this density: its Normal entry is listed as doing nothing
    // because normal is already set.
    theme_manager().set_theme("light");
    theme_manager().set_density("normal");
    theme_manager().save_preference();
  }
  // The answers of the work a window starts when it opens.
  static void settle() {
    // The condition is always true, so only the limit of 150 ms ends the wait.
    test::process_events_while([] { return true; }, 150);
  }
  void dispose() {
    window.reset();
    owned_.reset();
    // Objects released with deleteLater() wait for an event loop to delete them. Sending those
    // events here finishes them off before the next window is built.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fresh_looks();
    QApplication::clipboard()->clear();  // a copy must show as a change
  }
  // What the windows do outside themselves, watched beside their own state.
  void outside(test::Snapshot& s) const {
    // These counts are not reset between presses; only the difference between two snapshots
    // matters.
    s["pages opened"] = QString::number(urls.opened);
    s["login popups"] = login_reasons.join(", ");
    s["engines built"] = QString::number(engines_built);
  }

  // A member of the fixture, so it outlives the windows; TearDown() unsets the handlers before it
  // is destroyed.
  UrlCatcher urls;

 private:
  std::shared_ptr<TradingApp> engine_;
  std::shared_ptr<TradingAppAdapter> view_;
  std::shared_ptr<StrategyManager> strategies_;
  // Declared last and so destroyed first, before the engine, view and strategies that a window may
  // still point to.
  std::unique_ptr<QWidget> owned_;
};

// Works in two passes. The first window only yields the list of controls and the changes that
// happen on their own. Then each key gets its own new window and one press, so a window with 10
// controls is built 11 times and no press can hide or cause the effect of another within the same
// window.
TEST_P(ControlWalkTest, EveryControlDoesSomething) {
  const WindowRow& row = GetParam();
  // Returns null for a control that must have an effect. An entry given by name covers every
  // control of that name in the window.
  const auto quiet_reason = [&](const test::Control& c) -> const char* {
    for (const Quiet& q : row.quiet)
      if (c.name == QString::fromUtf8(q.control) || c.key == QString::fromUtf8(q.control)) return q.why;
    return nullptr;
  };

  const auto build = [&] {
    QWidget* w = row.open(*this);
    // Runs before any probe exists, so what it changes is not counted as the effect of a press.
    if (w && row.prepare) row.prepare(*this, w);
    return w;
  };
  QWidget* first = build();
  ASSERT_NE(first, nullptr);
  // Only strings are kept, because this window is destroyed before the presses start. The key
  // finds the same control again in each new window.
  std::vector<QString> keys;
  QStringList names;
  for (const test::Control& c : test::pressable_controls(first)) {
    keys.push_back(c.key);
    names << c.name;
  }
  // Without this an empty window would pass, as the loop below would have nothing to press.
  ASSERT_FALSE(keys.empty()) << "no control found";
  // Here an entry has to equal a control's name; a key alone is not enough.
  for (const Quiet& q : row.quiet)
    EXPECT_TRUE(names.contains(QString::fromUtf8(q.control)))
        << "'" << q.control << "' is listed as doing nothing but the window has no such control: "
        << names.join(" | ").toStdString();
  // What changes by itself (clocks, live marks) proves nothing.
  QStringList idle;
  {
    test::EffectProbe probe(first, boxes.get(), [this](test::Snapshot& s) { outside(s); });
    // Watches for 800 ms without pressing. The result goes to every press() below, so that a
    // ticking clock cannot pass for an effect.
    idle = probe.idle_changes(800);
  }
  dispose();

  for (const QString& key : keys) {
    SCOPED_TRACE(key.toStdString());
    QWidget* w = build();
    ASSERT_NE(w, nullptr);
    const auto controls = test::pressable_controls(w);
    const auto it = std::find_if(controls.begin(), controls.end(), [&](const test::Control& c) { return c.key == key; });
    ASSERT_NE(it, controls.end()) << "a fresh window lacks the control";
    const test::Control control = *it;
    test::EffectProbe probe(w, boxes.get(), [this](test::Snapshot& s) { outside(s); });
    const QStringList changed = probe.press(control, idle);
    // The checks below are EXPECT, not ASSERT, so one dead control does not stop the remaining
    // ones from being pressed.
    if (const char* why = quiet_reason(control)) {
      EXPECT_TRUE(changed.isEmpty()) << "'" << key.toStdString() << "' is listed as doing nothing (" << why
                                     << ") but changed:\n  " << changed.join("\n  ").toStdString();
    } else {
      EXPECT_FALSE(changed.isEmpty()) << "pressing '" << key.toStdString() << "' in the " << row.name
                                      << " did nothing";
    }
    dispose();
  }
}

// Each row gives the name, the opener, the quiet controls and optionally the preparation. The
// table is filled before main() runs, when there is no QApplication yet, so widgets may only be
// created inside the lambdas.
const WindowRow kWindows[] = {
    {"main window",
     [](ControlWalkTest& t) { return t.main_window(); },
     {
         {"⚡ Algo", "already the control mode"},
         {"🔸 Normal", "already the density"},
         {"❌ Close All Popups", "no popup is open"},
     }},
    {"strategy picker",
     [](ControlWalkTest& t) {
       // Called for its effect: the sidebar is not handed the manager, so the strategies have to
       // be stored before it is built.
       t.strategies();
       return t.keep(std::make_unique<StrategyPickerSidebar>(t.engine_view()));
     },
     {},
     [](ControlWalkTest& t, QWidget* w) {
       // Activate acts on the list's current entry: one that is not active.
       auto* list = w->findChild<QListWidget*>();
       // A failure here leaves only this lambda; the test body goes on with the window unprepared.
       ASSERT_NE(list, nullptr);
       // With no active strategy this is empty and every entry qualifies. The loop does not stop
       // at a match, so the last entry that is not active ends up current.
       const std::string active = t.strategies()->get_active_slug().value_or("");
       for (int i = 0; i < list->count(); ++i)
         if (list->item(i)->data(Qt::UserRole).toString().toStdString() != active) list->setCurrentRow(i);
     }},
    {"connection monitor",
     [](ControlWalkTest& t) {
       ConnectionMonitorSettings s;
       s.reconnect_hold_ms = 50;
       return t.keep(std::make_unique<ConnectionMonitorPopup>(t.engine_view(), nullptr, s));
     },
     {
         {"titleRefreshBtn", "rereads figures that have not changed"},
         {"⟳ Refresh", "rereads figures that have not changed"},
         {"🔄 Reconnect WebSocket", "an engine not yet initialised has no WebSocket manager"},
     }},
    {"system monitor",
     [](ControlWalkTest& t) {
       SystemMonitorSettings s;
       s.metrics = std::make_shared<test::FakeMetrics>();
       return t.keep(std::make_unique<SystemMonitorPopup>(t.engine_view(), nullptr, s));
     },
     {}},
    {"log popup", [](ControlWalkTest& t) { return t.keep(std::make_unique<LogPopup>()); }, {},
     [](ControlWalkTest&, QWidget* w) {
       // Lines to clear, copy and filter.
       auto* log = static_cast<LogPopup*>(w);
       // One INFO and one ERROR line, so that a filter by level has something to separate.
       log->append_log(QVariant(QStringLiteral("2025-03-17 10:00:00 | INFO     | walk:1 | first line")));
       log->append_log(QVariant(QStringLiteral("2025-03-17 10:00:01 | ERROR    | walk:2 | second line")));
       // Lets the lines appear before the probe starts; arriving later they could look like the
       // effect of a press.
       test::process_events_while([] { return true; }, 300);
     }},
    {"trade history", [](ControlWalkTest& t) { return t.keep(std::make_unique<TradeHistoryPopup>()); },
     {
         {"✓ Select All", "no trade is listed to select"},
         {"✗ Clear", "no trade is listed to clear"},
     }},
    {"statistics", [](ControlWalkTest& t) { return t.keep(std::make_unique<StatsPopup>(nullptr, t.engine_view())); },
     {}},
    {"signal debug",
     [](ControlWalkTest& t) { return t.keep(std::make_unique<DynamicSignalDebugPopup>(t.engine_view())); },
     {
         {"↺", "rereads a signal engine that has not changed"},
         {"↺  Refresh", "rereads a signal engine that has not changed"},
     },
     [](ControlWalkTest&, QWidget* w) {
       // Its first read has been made.
       static_cast<DynamicSignalDebugPopup*>(w)->refresh();
       QCoreApplication::processEvents();
     }},
    {"re-entry settings",
     [](ControlWalkTest& t) {
       // This row and the settings rows below create a new settings object for each build, so a
       // value changed by one press does not carry over through it.
       return t.keep(std::make_unique<ReEntrySettingGUI>(std::make_shared<ReEntrySetting>()));
     },
     {}},
    {"trading mode settings",
     [](ControlWalkTest& t) {
       return t.keep(std::make_unique<TradingModeSettingGUI>(nullptr, std::make_shared<TradingModeSetting>()));
     },
     {}},
    {"profit and stop-loss settings",
     [](ControlWalkTest& t) {
       return t.keep(std::make_unique<ProfitStoplossSettingGUI>(nullptr, std::make_shared<ProfitStoplossSetting>()));
     },
     {}},
    {"daily trade settings",
     [](ControlWalkTest& t) {
       return t.keep(std::make_unique<DailyTradeSettingGUI>(nullptr, std::make_shared<DailyTradeSetting>()));
     },
     {}},
    {"brokerage settings",
     [](ControlWalkTest& t) {
       return t.keep(std::make_unique<BrokerageSettingDialog>(std::make_shared<BrokerageSetting>()));
     },
     {}},
    {"broker login",
     [](ControlWalkTest& t) {
       set_login_popup_factory({});
       return t.keep(std::make_unique<BrokerLoginPopup>(nullptr, std::make_shared<BrokerageSetting>()));
     },
     {},
     [](ControlWalkTest&, QWidget* w) {
       // Clear has typed text to clear.
       for (QLineEdit* e : w->findChildren<QLineEdit*>())
         if (e->isVisible() && e->isEnabled() && !e->isReadOnly()) e->setText("typed");
     }},
    {"exit confirmation", [](ControlWalkTest& t) { return t.keep(std::make_unique<ExitConfirmDialog>()); }, {}},
    {"stop-loss change", [](ControlWalkTest& t) { return t.keep(std::make_unique<ModifySLDialog>()); }, {}},
    {"take-profit change", [](ControlWalkTest& t) { return t.keep(std::make_unique<ModifyTPDialog>()); }, {}},
    {"strategy editor",
     [](ControlWalkTest& t) {
       t.strategies();
       return t.keep(std::make_unique<StrategyEditorWindow>());
     },
     {
         {"↺ Revert", "nothing was edited"},
         {"✓ Enable All", "every rule group is enabled already"},
         {"🗑  Clear All", "a group without rules has nothing to clear"},
     }},
    {"strategy import", [](ControlWalkTest& t) { return t.keep(std::make_unique<ImportExportDialog>("import")); },
     {}},
    {"strategy export",
     [](ControlWalkTest& t) {
       // front() needs a non-empty list, which strategies() provides by storing two on first use.
       return t.keep(std::make_unique<ImportExportDialog>("export", t.strategies()->list_strategies().front()));
     },
     {}},
    {"backtest window",
     [](ControlWalkTest& t) {
       return t.keep(std::make_unique<BacktestWindow>(t.engine(), t.strategies().get()));
     },
     {{"✕", "the candle search is empty"}},
     [](ControlWalkTest& t, QWidget*) {
       // Refresh List has a strategy stored since the window opened to show.
       static int made = 0;
       // The counter gives each build its own name, "Stored later 1", then "Stored later 2",
       // because the manager keeps those of earlier builds. Repeating a name would leave nothing
       // clearly new to show.
       t.strategies()->create("Stored later " + std::to_string(++made));
     }},
    {"candle detail",
     [](ControlWalkTest& t) {
       CandleDebugRecord r;
       // The figures agree with each other: the low of 23490 and high of 23512.5 enclose open and
       // close, 64.2 > 60 makes the rule pass, and a confidence of 0.75 over the threshold of 0.6
       // matches the fired group and its BUY_CALL.
       r.bar_index = 3;
       r.time = "2025-01-06 09:30:00";
       r.spot_open = 23500.0;
       r.spot_high = 23512.5;
       r.spot_low = 23490.0;
       r.spot_close = 23505.25;
       r.action = "BUY_CALL";
       r.resolved_signal = "BUY_CALL";
       DebugGroup group;
       group.name = "BUY_CALL";
       group.confidence = 0.75;
       group.threshold = 0.6;
       group.fired = true;
       DebugRule rule;
       rule.rule = "RSI_14 > 60";
       rule.passed = true;
       rule.lhs = 64.2;
       rule.rhs = 60;
       group.rules = {rule};
       r.signal_groups = {group};
       return t.keep(std::make_unique<CandleDetailPopup>(std::make_shared<const CandleDebugRecord>(std::move(r))));
     },
     {}},
    {"onboarding wizard", [](ControlWalkTest& t) { return t.keep(std::make_unique<OnboardingWizard>()); }, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WindowRow. It makes a failure show the window's name instead of the raw bytes of the row.
void PrintTo(const WindowRow& row, std::ostream* os) { *os << row.name; }

std::string row_name(const ::testing::TestParamInfo<WindowRow>& info) {
  std::string out;
  // GoogleTest accepts only letters, digits and underscores here, so "stop-loss change" becomes
  // "stop_loss_change". The cast matters because isalnum() is undefined for negative char values.
  for (char c : std::string(info.param.name)) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Windows, ControlWalkTest, ::testing::ValuesIn(kWindows), row_name);

}  // namespace
}  // namespace kestrelvane

#include "control_walk_test.moc"
