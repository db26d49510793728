// The main window's menus: the kept windows, theme and density, the settings
// dialogs and what follows a save, the backtest window, the information boxes
// and the strategy picker and editor.
#include "TradingGUI.h"
#include "gui/gui_logging.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include "config.h"
#include "gui/main_window/about_info.h"
#include "gui/main_window/settings_dialogs.h"
#include "gui/main_window/trading_gui_guard.h"
#include "gui/chart_panel.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "new_main.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/trading_mode_setting.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/strategy_manager.h"
#include "strategy/trend_detector.h"

namespace kestrelvane {

namespace {

const Logger& trading_gui_menus_log() { return trading_gui_logger(); }

// show() by itself does nothing for a window that is already open behind others; raising and
// activating bring it to the front.
void show_kept(NeighbourWindow& window) {
  QWidget* w = window.widget();
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace

// Finds entries by the text they show, not by a stored pointer, so a label changed in the menu
// must be changed in this table as well, pictograph and spaces included. An entry whose text
// matches no row gets no handler here. Runs once for each set of menus: a second run would connect
// the entries again and a click would act twice.
void TradingGUI::connect_menu_actions() {
  using Handler = std::function<void()>;
  const std::vector<std::pair<QString, Handler>> handlers = {
      {QStringLiteral("🔄 Restart Application"), [this] { _restart_application(); }},
      {QStringLiteral("📝 Show Logs"), [this] { _show_log_popup(); }},
      {QStringLiteral("📊 Show Trade History"), [this] { _show_history_popup(); }},
      {QStringLiteral("📈 Show Statistics"), [this] { _show_stats_popup(); }},
      {QStringLiteral("🔬 Dynamic Signal Debug"), [this] { _show_signal_debug_popup(); }},
      {QStringLiteral("🌐 Connection Monitor"), [this] { _show_connection_monitor(); }},
      {QStringLiteral("💻 System Monitor"), [this] { _show_system_monitor(); }},
      {QStringLiteral("⚡ Strategy Picker"), [this] { _show_strategy_picker(); }},
      {QStringLiteral("📋 Strategy Editor"), [this] { _open_strategy_editor(); }},
      {QStringLiteral("❌ Close All Popups"), [this] { _close_all_popups(); }},
      {QStringLiteral("⚙️ Strategy Settings"), [this] { _show_strategy_picker(); }},
      {QStringLiteral("📅 Daily Trade Settings"), [this] { _open_daily(); }},
      {QStringLiteral("💰 Profit & Loss Settings"), [this] { _open_pnl(); }},
      {QStringLiteral("🔄 Re-Entry Guard Settings"), [this] { _open_reentry(); }},
      {QStringLiteral("🏦 Brokerage Settings"), [this] { _open_brokerage(); }},
      {QStringLiteral("🔑 Manual Broker Login"), [this] { _open_login(); }},
      {QStringLiteral("🎮 Trading Mode Settings"), [this] { _open_trading_mode(); }},
      {QStringLiteral("💾 Backup Configuration"), [this] { _backup_config(); }},
      {QStringLiteral("📂 Restore Configuration"), [this] { _restore_config(); }},
      {QStringLiteral("🗑️ Clear Cache"), [this] { _clear_cache(); }},
      {QStringLiteral("📊 Strategy Backtester"), [this] { _open_backtest(); }},
      {QStringLiteral("ℹ️ About"), [this] { _show_about(); }},
      {QStringLiteral("📚 Documentation"), [this] { _show_documentation(); }},
      {QStringLiteral("🔄 Check for Updates"), [this] { _check_updates(); }},
  };
  // findChildren() searches at all depths, so the entries of submenus are met too.
  for (QMenu* menu : menuBar()->findChildren<QMenu*>()) {
    for (QAction* action : menu->actions()) {
      for (const auto& [text, handler] : handlers) {
        // An entry's text doubles a literal "&" so that it shows.
        if (QString(action->text()).replace("&&", "&") == text &&
            menu->title() != QStringLiteral("📏 Display Density")) {
          // The handler is copied into the connection, since the table is gone when this method
          // returns.
          connect(action, &QAction::triggered, this, [handler = handler] { handler(); });
        }
      }
    }
  }
  if (_theme_action) connect(_theme_action, &QAction::triggered, this, [this] { _toggle_theme(); });
  const QString current = theme_manager().current_density();
  for (const auto& [action, value] : _compact_menu_actions) {
    // Sets the first check marks from the theme manager; later ones are set by _set_density().
    action->setChecked(value == current);
    connect(action, &QAction::triggered, this, [this, value = value] { _set_density(value); });
  }
}

// ---------------------------------------------------------------- theme and density

void TradingGUI::_toggle_theme() {
  if (_closing) return;
  guarded("_toggle_theme", [&] {
    // The order matters: the preference is saved after the change so that it holds the new theme,
    // and the entry is updated from what the manager then reports.
    theme_manager().toggle();
    theme_manager().save_preference();
    if (_theme_action) {
      const bool dark = theme_manager().is_dark();
      // The label names the theme now in force, not the one a click would bring.
      _theme_action->setText(dark ? QStringLiteral("🌙  Dark Theme") : QStringLiteral("☀️  Light Theme"));
      _theme_action->setChecked(dark);
    }
  });
}

void TradingGUI::_set_density(const QString& value) {
  if (_closing) return;
  guarded("_set_density", [&] {
    theme_manager().set_density(value);
    theme_manager().save_preference();
    // Sets all the marks and not just the clicked one, so the entry for the previous density loses
    // its own.
    for (const auto& [action, v] : _compact_menu_actions) action->setChecked(v == value);
  });
}

// ---------------------------------------------------------------- kept windows

bool TradingGUI::engine_ready_or_say() {
  // Callers return at once on false, as the user has already been told why nothing opens.
  if (trading_app) return true;
  information(this, QStringLiteral("Not Ready"), QStringLiteral("Trading app not initialized yet."));
  return false;
}

// Shows the pattern the other kept windows follow: made by a factory at the first request, held in
// a member, and shown again later.
void TradingGUI::_show_log_popup() {
  if (_closing) return;
  guarded("_show_log_popup", [&] {
    if (!log_popup) {
      const auto& make = neighbour_factories().log_popup;
      // An empty factory means there is no such window to make. The member stays null, so the next
      // request asks the factories again.
      if (!make) return show_not_available(this, QStringLiteral("Logs"));
      log_popup = make(this);
    }
    // A viewer on screen already has every line as it came: the replay is for
    // one that opens empty.
    if (!log_popup->widget()->isVisible()) {
      // Replays at most the last 500 lines: with 1200 in the buffer it starts at 700, with 300 at
      // 0. The comparison comes first because the sizes are unsigned and 300 - 500 would wrap to a
      // huge number.
      const std::size_t from = _log_buffer.size() > 500 ? _log_buffer.size() - 500 : 0;
      for (std::size_t i = from; i < _log_buffer.size(); ++i) log_popup->append_log(_log_buffer[i]);
    }
    show_kept(*log_popup);
  });
}

void TradingGUI::_show_history_popup() {
  if (_closing) return;
  guarded("_show_history_popup", [&] {
    if (!history_popup) {
      const auto& make = neighbour_factories().trade_history;
      if (!make) return show_not_available(this, QStringLiteral("Trade History"));
      history_popup = make(this);
    }
    // Called at each request, also for a window made earlier, so trades closed since the last
    // showing can appear.
    history_popup->load_trades();
    show_kept(*history_popup);
  });
}

void TradingGUI::_show_stats_popup() {
  if (_closing) return;
  guarded("_show_stats_popup", [&] {
    // Asked before the member is looked at, so a window made earlier is not shown either while
    // there is no engine.
    if (!engine_ready_or_say()) return;
    if (!stats_popup) {
      const auto& make = neighbour_factories().stats_popup;
      if (!make) return show_not_available(this, QStringLiteral("Statistics"));
      stats_popup = make(this);
    }
    show_kept(*stats_popup);
  });
}

void TradingGUI::_show_signal_debug_popup() {
  if (_closing) return;
  guarded("_show_signal_debug_popup", [&] {
    if (!engine_ready_or_say()) return;
    if (!signal_debug_popup) {
      const auto& make = neighbour_factories().signal_debug;
      if (!make) return show_not_available(this, QStringLiteral("Dynamic Signal Debug"));
      // The engine handle is passed once, when the window is made; later requests show the same
      // window without passing it again.
      signal_debug_popup = make(engine_handle(trading_app), this);
    }
    show_kept(*signal_debug_popup);
  });
}

void TradingGUI::_show_connection_monitor() {
  if (_closing) return;
  guarded("_show_connection_monitor", [&] {
    if (!connection_monitor_popup) {
      const auto& make = neighbour_factories().connection_monitor;
      if (!make) return show_not_available(this, QStringLiteral("Connection Monitor"));
      // Unlike the signal debug window, this one opens without an engine; the handle is then made
      // from a null pointer, which the factory has to accept.
      connection_monitor_popup = make(engine_handle(trading_app), this);
    }
    show_kept(*connection_monitor_popup);
  });
}

void TradingGUI::_show_system_monitor() {
  if (_closing) return;
  guarded("_show_system_monitor", [&] {
    if (!system_monitor_popup) {
      const auto& make = neighbour_factories().system_monitor;
      if (!make) return show_not_available(this, QStringLiteral("System Monitor"));
      // Takes a handle that may stand for no engine, as the connection monitor does.
      system_monitor_popup = make(engine_handle(trading_app), this);
    }
    show_kept(*system_monitor_popup);
  });
}

// Closes the windows but keeps the members, so a later request shows the same object again. It
// also runs from closeEvent() and cleanup(). The backtest window is not in the list and stays as
// it is.
void TradingGUI::_close_all_popups() {
  for (NeighbourWindow* w : std::initializer_list<NeighbourWindow*>{
           log_popup.get(), history_popup.get(), stats_popup.get(), signal_debug_popup.get(),
           connection_monitor_popup.get(), system_monitor_popup.get(), strategy_picker.get(), strategy_editor.get()}) {
    // A window that was not opened yet has no object and is passed over.
    if (!w) continue;
    try {
      if (QWidget* widget = w->widget()) widget->close();
    } catch (const std::exception& e) {
      trading_gui_menus_log().warning("[TradingGUI._close_all_popups] Failed: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------- settings dialogs

void TradingGUI::_open_daily() {
  if (_closing) return;
  guarded("_open_daily", [&] {
    const auto& run = settings_dialogs().daily;
    if (!run) return show_not_available(this, QStringLiteral("Daily Trade Settings"));
    // The dialog's result is ignored, because the work hangs on the callback: it runs at each
    // reported save, while the dialog is still open, and so also when the user saves and then
    // cancels.
    run(this, daily_setting, trading_app, [this] { _on_settings_saved(); });
  });
}

void TradingGUI::_open_pnl() {
  if (_closing) return;
  guarded("_open_pnl", [&] {
    const auto& run = settings_dialogs().pnl;
    if (!run) return show_not_available(this, QStringLiteral("Profit & Loss Settings"));
    // Saves come back through the same callback as for the daily settings, so either dialog
    // refreshes all the groups handled there.
    run(this, profit_loss_setting, trading_app, [this] { _on_settings_saved(); });
  });
}

// Reloads the models first, then updates what is on screen, and last hands the settings to the
// engine, so the later steps work with the reloaded values. A failure in reloading, in the profit
// widget or at the engine is logged where it happens and the rest goes on.
void TradingGUI::_on_settings_saved() {
  if (_closing) return;
  guarded("_on_settings_saved", [&] {
    trading_gui_menus_log().info("[TradingGUI._on_settings_saved] Settings saved — refreshing dashboard");
    // Each model is loaded in its own try, so one that fails keeps what it has and the others are
    // still read.
    const auto reload = [](const char* name, auto& model) {
      try {
        if (model) model->load();
      } catch (const std::exception& e) {
        trading_gui_menus_log().warning("[_on_settings_saved] Reload {} failed: {}", name, e.what());
      }
    };
    reload("daily_setting", daily_setting);
    reload("profit_loss_setting", profit_loss_setting);
    reload("reentry_setting", reentry_setting);
    // A new index (the dialog edits the shared model in place, so the chart
    // tells which one was shown): the chart names it at once and fetches its candles.
    if (const QString index = daily_setting ? to_qstring(daily_setting->derivative()) : QString();
        chart_widget && !index.isEmpty() && index != chart_widget->title_text()) {
      trading_gui_menus_log().info("[TradingGUI._on_settings_saved] Index {} → {}: the chart follows",
                                   chart_widget->title_text().toStdString(), index.toStdString());
      // Reached for a name that is not empty and differs from the chart's title. Saving without a
      // change of index therefore leaves the chart alone.
      _last_chart_fp.clear();
      chart_widget->set_symbol(index);
      _update_chart_if_needed();
    }
    try {
      if (daily_pnl_widget) daily_pnl_widget->refresh_settings(daily_setting);
    } catch (const std::exception& e) {
      trading_gui_menus_log().warning("[_on_settings_saved] DailyPnLWidget refresh failed: {}", e.what());
    }
    // Without an engine there is nothing to push, and the screen is already up to date.
    if (!trading_app) return;
    try {
      trading_app->set_trade_config(daily_setting);
      trading_app->set_profit_loss_config(profit_loss_setting);
      trading_app->set_reentry_setting(reentry_setting);
      // The setters above reach the engine; this call hands the re-entry values to the trade state
      // as well.
      if (reentry_setting) reentry_setting->_apply_to_state();
      trading_gui_menus_log().info("[TradingGUI._on_settings_saved] Settings pushed to running engine");
    } catch (const std::exception& e) {
      trading_gui_menus_log().warning("[_on_settings_saved] Could not push settings to running engine: {}", e.what());
    }
  });
}

void TradingGUI::_open_reentry() {
  if (_closing) return;
  guarded("_open_reentry", [&] {
    const auto& run = settings_dialogs().reentry;
    if (!run) return show_not_available(this, QStringLiteral("Re-Entry Guard Settings"));
    // This dialog has no save callback, so being accepted is the sign that something was stored. A
    // cancelled one changes neither the engine nor the trade state.
    if (!run(this, reentry_setting)) return;
    // Read again before it is passed on, so the engine and the trade state get the stored values.
    reentry_setting->load();
    // The engine may be missing; the trade state gets the values in either case.
    if (trading_app) trading_app->set_reentry_setting(reentry_setting);
    reentry_setting->_apply_to_state();
    trading_gui_menus_log().info("[TradingGUI._open_reentry] Re-entry settings applied");
  });
}

void TradingGUI::_open_brokerage() {
  if (_closing) return;
  guarded("_open_brokerage", [&] {
    const auto& run = settings_dialogs().brokerage;
    if (!run) return show_not_available(this, QStringLiteral("Brokerage Settings"));
    run(this, brokerage_setting);
  });
}

void TradingGUI::_open_trading_mode() {
  if (_closing) return;
  guarded("_open_trading_mode", [&] {
    const auto& run = settings_dialogs().trading_mode;
    if (!run) return show_not_available(this, QStringLiteral("Trading Mode Settings"));
    // The display follows an accepted dialog and is left alone after a cancelled one.
    if (run(this, trading_mode_setting, trading_app)) _update_mode_display();
  });
}

// ---------------------------------------------------------------- backtest and boxes

void TradingGUI::_open_backtest() {
  if (_closing) return;
  // Has its own try instead of guarded(), because a failure here is shown to the user in a box and
  // not just logged.
  try {
    if (!_backtest_window) {
      const auto& make = neighbour_factories().backtest_window;
      if (!make) return show_not_available(this, QStringLiteral("Strategy Backtester"));
      _backtest_window = make(engine_handle(trading_app), strategy_manager, this);
      // The window gets a question to ask and not a fixed answer, so it learns whether trading
      // runs at the moment it asks. The factory may return null, hence the test.
      if (_backtest_window) _backtest_window->set_trading_active_probe([this] { return trading_running(); });
    }
    show_kept(*_backtest_window);
  } catch (const std::exception& e) {
    trading_gui_menus_log().error("[TradingGUI._open_backtest] Failed: {}", e.what());
    critical(this, QStringLiteral("Backtester Error"), to_qstring(e.what()));
  }
}

// The four values go in with a single arg() call, which fills the places in one pass. Chained
// calls would also replace a "%2" that happened to stand inside a build-supplied line.
QString TradingGUI::about_text() {
  return QStringLiteral("Kestrelvane\nVersion 1.0.0\n%1\n\nAutomated options trading for Indian markets.\n"
                        "Supports LIVE, PAPER, and BACKTEST modes\nacross 8 Indian brokers.\n\n%2\n%3\n%4")
      .arg(QString::fromUtf8(about::MAKER_LINE), QString::fromUtf8(about::WEB_ADDRESS),
           QString::fromUtf8(about::SUPPORT_CONTACT), QString::fromUtf8(about::TAGLINE));
}

void TradingGUI::_show_about() {
  if (_closing) return;
  guarded("_show_about", [&] { information(this, QStringLiteral("About Kestrelvane"), about_text()); });
}

void TradingGUI::_show_documentation() {
  if (_closing) return;
  guarded("_show_documentation", [&] {
    information(this, QStringLiteral("Documentation"),
                QStringLiteral("Documentation would open here.\n\n"
                               "In a real application, this would open a PDF or web browser."));
  });
}

void TradingGUI::_check_updates() {
  if (_closing) return;
  guarded("_check_updates", [&] {
    information(this, QStringLiteral("Check Updates"),
                QStringLiteral("This feature would check for updates.\n\nCurrently running version 2.0"));
  });
}

// ---------------------------------------------------------------- strategies

void TradingGUI::_show_strategy_picker() {
  if (_closing) return;
  guarded("_show_strategy_picker", [&] {
    if (!strategy_picker) {
      const auto& make = neighbour_factories().strategy_picker;
      if (!make) return show_not_available(this, QStringLiteral("Strategy Picker"));
      // Handlers are attached once, together with the making of the window. Doing it at each
      // request could have one choice reported several times.
      strategy_picker = make(engine_handle(trading_app), this);
      strategy_picker->on_strategy_activated([this](const QString& slug) { _on_strategy_changed(slug); });
      // The picker does not open the editor itself; the request comes back here, so both ways in
      // share the one kept editor.
      strategy_picker->on_open_editor_requested([this] { _open_strategy_editor(); });
    }
    // Runs at each request, so strategies added or renamed while the window was hidden can show
    // up.
    strategy_picker->refresh();
    show_kept(*strategy_picker);
  });
}

void TradingGUI::_open_strategy_editor() {
  if (_closing) return;
  guarded("_open_strategy_editor", [&] {
    if (!strategy_editor) {
      const auto& make = neighbour_factories().strategy_editor;
      if (!make) return show_not_available(this, QStringLiteral("Strategy Editor"));
      strategy_editor = make(this);
      // Activating from the editor and from the picker ends in the same handler, so the engine
      // follows in the same way.
      strategy_editor->on_strategy_activated([this](const QString& slug) { _on_strategy_changed(slug); });
      strategy_editor->on_strategy_saved([this](const QString& slug) { _on_strategy_saved(slug); });
      // Lets the editor ask at any moment whether trading runs, as the backtest window does.
      strategy_editor->set_trading_active_probe([this] { return trading_running(); });
      // The editor is made with this window as parent, and a child widget would be drawn inside
      // it. The flag makes it a window of its own and has to be set before the first show.
      strategy_editor->widget()->setWindowFlag(Qt::Window, true);
      strategy_editor->widget()->setWindowState(Qt::WindowMaximized);
    }
    QWidget* w = strategy_editor->widget();
    w->show();
    w->raise();
    w->activateWindow();
    // A window the user had shrunk before closing keeps that size, so it is enlarged again at each
    // request.
    if (!w->isMaximized()) w->showMaximized();
  });
}

// Saving alone does not activate a strategy. With "a" active, saving "b" just writes a log line,
// while saving "a" makes the engine reload it.
void TradingGUI::_on_strategy_saved(const QString& slug) {
  if (_closing) return;
  guarded("_on_strategy_saved", [&] {
    const auto active = strategy_manager ? strategy_manager->get_active_slug() : std::nullopt;
    // A missing manager, no active strategy and an empty name all count as not active.
    if (active && !active->empty() && *active == slug.toStdString()) {
      trading_gui_menus_log().info("[TradingGUI._on_strategy_saved] Active strategy '{}' saved — hot-reloading signal engine",
                    *active);
      if (trading_app) trading_app->reload_signal_engine();
    } else {
      trading_gui_menus_log().debug("[TradingGUI._on_strategy_saved] Saved strategy '{}' is not active; engine unchanged",
                     slug.toStdString());
    }
  });
}

void TradingGUI::_on_strategy_changed(const QString& slug) {
  if (_closing) return;
  guarded("_on_strategy_changed", [&] {
    // The wait lets the picker or editor that reported the change finish its own handler first.
    // The window is the timer's context, so the call is dropped if the window is destroyed.
    QTimer::singleShot(100, this, [this] { _apply_active_strategy_deferred(); });
    trading_gui_menus_log().info("[TradingGUI._on_strategy_changed] Strategy changed to: {}", slug.toStdString());
  });
}

// Asks the manager for the active strategy instead of taking the reported name. When two changes
// come within the wait, both calls load whichever is active by then.
void TradingGUI::_apply_active_strategy_deferred() {
  if (_closing) return;
  guarded("_apply_active_strategy_deferred", [&] {
    const auto active = strategy_manager ? strategy_manager->get_active_slug() : std::nullopt;
    // With nothing active the engine and the chart stay as they are.
    if (!active || active->empty()) return;
    const auto engine = trading_app ? trading_app->signal_engine() : nullptr;
    if (engine && trading_app->detector()) {
      // Queued for the next turn of the event loop, so this handler returns before the load
      // starts. The name is copied because the local value is gone by then, and the inner try is
      // needed because guarded() has returned as well.
      QTimer::singleShot(0, this, [engine, slug = *active] {
        try {
          engine->load_from_strategy(slug);
        } catch (const std::exception& e) {
          trading_gui_menus_log().error("[TradingGUI._apply_active_strategy_deferred] Failed: {}", e.what());
        }
      });
    }
    // Set later than the load above so that the chart is redrawn with the new strategy: after a
    // change at 0 ms this method runs at about 100, the load follows at once, and the refresh
    // comes at about 300. It also runs when there is no engine.
    QTimer::singleShot(200, this, [this] {
      // Checked again, since the window may have started to close during the wait.
      if (_closing || !chart_widget) return;
      try {
        chart_widget->refresh();
      } catch (const std::exception& e) {
        trading_gui_menus_log().warning("[TradingGUI._apply_active_strategy_deferred] Chart reconfigure failed: {}", e.what());
      }
    });
  });
}

}  // namespace kestrelvane
