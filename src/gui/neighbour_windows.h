// The windows the main window opens but does not build itself: the backtest
// window, the strategy editor and picker, the daily P&L strip, the popups and
// the trade dialogs. Each is reached through a small interface below and made
// by a factory in one registry, so the main window depends on no window's
// class and tests install doubles.
//
// How a window joins: its module implements the interface (on the window
// class itself, or on a small adapter that owns the window) and adds its
// factory to `real_neighbour_factories()` in neighbour_windows.cpp (one line).
// A factory left empty means the window is not part of this build: the main
// window then shows `show_not_available` for it.
//
// Ownership: what a factory returns belongs to the caller (the main window);
// destroying it destroys the window. `widget()` is the window the caller
// shows, raises, lays out or parents; a window must not delete itself on
// close (the main window keeps it and shows it again). Windows that follow
// the engine get every new engine through `set_trading_app`, and hold it
// until the next one.
//
// GUI thread only: factories, registration and every interface member.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "trade/expected_position.h"

class QWidget;

namespace kestrelvane {

class Config;
class DailyTradeSetting;
class StrategyManager;
class TradingApp;
class TradingAppView;

// One engine as the windows get it: the engine itself and the read-only view
// the monitors use (both null when there is no engine). Copies share both.
struct EngineHandle {
  std::shared_ptr<TradingApp> app;
  std::shared_ptr<const TradingAppView> view;
};

// The handle over `app`, its view built over the same engine; an empty handle for null.
EngineHandle engine_handle(std::shared_ptr<TradingApp> app);

using TextCallback = std::function<void(const QString&)>;

class NeighbourWindow {
 public:
  virtual ~NeighbourWindow() = default;
  // The window itself; never null while this object lives.
  virtual QWidget* widget() = 0;
};

// A window that reads the engine it was given; the main window hands it each new engine.
class EngineFollower {
 public:
  virtual ~EngineFollower() = default;
  virtual void set_trading_app(const EngineHandle& engine) = 0;
};

// The backtest window: frameless, top level, built once and shown again. A
// backtest and the trading engine never run at once: the window asks its
// probe before each run, the main window asks `backtest_running` before it
// starts the engine.
class BacktestWindowApi : public NeighbourWindow, public EngineFollower {
 public:
  // Whether the trading engine runs now; asked before every backtest.
  virtual void set_trading_active_probe(std::function<bool()> probe) = 0;
  virtual bool backtest_running() const = 0;
};

// The strategy editor. Callbacks get the strategy's slug; setting one replaces the previous.
class StrategyEditorApi : public NeighbourWindow {
 public:
  virtual void on_strategy_activated(TextCallback callback) = 0;
  virtual void on_strategy_saved(TextCallback callback) = 0;
  // Whether the trading engine runs now: deleting the active strategy says so.
  virtual void set_trading_active_probe(std::function<bool()> probe) { (void)probe; }
};

// The strategy picker. `strategy_activated` comes after it switched the active strategy.
class StrategyPickerApi : public NeighbourWindow, public EngineFollower {
 public:
  virtual void refresh() = 0;
  virtual void on_strategy_activated(TextCallback callback) = 0;
  virtual void on_open_editor_requested(std::function<void()> callback) = 0;
};

// The daily P&L strip under the chart.
class DailyPnLApi : public NeighbourWindow {
 public:
  // One closed trade (P&L clamped to ±1,000,000), saved with the day's row.
  virtual void on_trade_closed(double pnl, bool is_winner) = 0;
  virtual void on_unrealized_update(double pnl) = 0;
  // Takes the model, reloads today's closed orders and redraws target and loss limit.
  virtual void refresh_settings(std::shared_ptr<DailyTradeSetting> daily_setting) = 0;
  // Every counter to zero, saved.
  virtual void reset() = 0;
  // Saves and stops its timers; safe more than once.
  virtual void cleanup() = 0;
};

// The log viewer.
class LogPopupApi : public NeighbourWindow {
 public:
  // Queues one formatted log line for display.
  virtual void append_log(const QString& text) = 0;
};

// The trade history window.
class TradeHistoryApi : public NeighbourWindow {
 public:
  // Reloads the period chosen in the window (today until one is chosen).
  virtual void load_trades() = 0;
  // One closed trade: the window reloads itself shortly after while shown.
  // (A parent with a `trade_closed(double,bool)` signal is connected at build.)
  virtual void on_trade_closed(double pnl, bool is_winner) {
    (void)pnl;
    (void)is_winner;
  }
};

// The answer of the exit confirmation: whether the trader confirmed, and the
// trade the dialog showed, for the exit to check against (see
// TradingThread::request_manual_exit). Converts to the yes/no it holds.
struct ExitConfirmation {
  ExitConfirmation(bool confirmed = false) : accepted(confirmed) {}  // NOLINT: a plain yes/no is an answer
  ExitConfirmation(bool confirmed, ExpectedPosition shown) : accepted(confirmed), expected(std::move(shown)) {}
  operator bool() const { return accepted; }  // NOLINT
  bool accepted = false;
  std::optional<ExpectedPosition> expected;
};

// The statistics dashboard.
class StatsPopupApi : public NeighbourWindow {
 public:
  virtual void refresh() = 0;
};

// The connection monitor; refresh does nothing without an engine.
class ConnectionMonitorApi : public NeighbourWindow, public EngineFollower {
 public:
  virtual void refresh() = 0;
};

// The system monitor; it reads the engine on its own timer.
class SystemMonitorApi : public NeighbourWindow, public EngineFollower {};

// The signal console: refresh rereads the signal engine and its latest result.
class SignalDebugApi : public NeighbourWindow, public EngineFollower {
 public:
  virtual void refresh() = 0;
};

struct NeighbourFactories {
  std::function<std::unique_ptr<BacktestWindowApi>(const EngineHandle& trading_app,
                                                   std::shared_ptr<StrategyManager> strategy_manager, QWidget* parent)>
      backtest_window;
  std::function<std::unique_ptr<StrategyEditorApi>(QWidget* parent)> strategy_editor;
  std::function<std::unique_ptr<StrategyPickerApi>(const EngineHandle& trading_app, QWidget* parent)> strategy_picker;
  std::function<std::unique_ptr<DailyPnLApi>(std::shared_ptr<Config> config,
                                             std::shared_ptr<DailyTradeSetting> daily_setting, QWidget* parent)>
      daily_pnl;
  std::function<std::unique_ptr<LogPopupApi>(QWidget* parent)> log_popup;
  std::function<std::unique_ptr<TradeHistoryApi>(QWidget* parent)> trade_history;
  std::function<std::unique_ptr<StatsPopupApi>(QWidget* parent)> stats_popup;
  std::function<std::unique_ptr<ConnectionMonitorApi>(const EngineHandle& trading_app, QWidget* parent)>
      connection_monitor;
  std::function<std::unique_ptr<SystemMonitorApi>(const EngineHandle& trading_app, QWidget* parent)> system_monitor;
  std::function<std::unique_ptr<SignalDebugApi>(const EngineHandle& trading_app, QWidget* parent)> signal_debug;
  // The modal trade dialogs, run to their end: true when accepted. The exit
  // confirmation shows the open trade from a position snapshot (accepted
  // means exit, of the trade in `expected`); the stop-loss and take-profit
  // dialogs set the open trade's percentage in the trade state and recompute
  // its level.
  std::function<ExitConfirmation(QWidget* parent)> exit_confirm;
  std::function<bool(QWidget* parent)> modify_sl;
  std::function<bool(QWidget* parent)> modify_tp;
};

// The windows of this build (what each module registered).
NeighbourFactories real_neighbour_factories();

// The factories in force: the real ones until replaced.
const NeighbourFactories& neighbour_factories();
// Replaces them (tests, the screenshot program); reset restores the real ones.
void set_neighbour_factories(NeighbourFactories factories);
void reset_neighbour_factories();

// The information box for a window this build lacks:
// "Not Available", "<title> is not part of this build yet.".
void show_not_available(QWidget* parent, const QString& title);

}  // namespace kestrelvane
