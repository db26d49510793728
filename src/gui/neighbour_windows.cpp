/*
 * Connects the window interfaces to the concrete window classes and keeps the registry of
 * factories that builds them. Each adapter owns one window through OwningAdapter, passes interface
 * calls on while that window exists, and turns Qt signals into stored callbacks where the
 * interface asks for them. Adapters whose window reads the engine view by raw pointer also hold
 * the EngineHandle. The registry is a single object behind current(): it starts with the real
 * factories, and setting or resetting replaces its content in place.
 */
#include "gui/neighbour_windows.h"
#include "gui/gui_logging.h"

#include <utility>

#include <QPointer>
#include <QWidget>

#include "backtest/gui/backtest_window.h"
#include "gui/popups/connection_monitor.h"
#include "gui/popups/log_viewer.h"
#include "gui/popups/signal_console.h"
#include "gui/popups/stats_widget.h"
#include "gui/popups/system_monitor.h"
#include "gui/popups/trade_dialogs.h"
#include "gui/popups/trade_history.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include "gui/prompter.h"
#include "gui/trading_app_adapter.h"
#include "new_main.h"
#include "strategy/gui/strategy_editor_window.h"
#include "strategy/gui/strategy_picker_sidebar.h"
#include "strategy/strategy_manager.h"

namespace kestrelvane {
namespace {

// Owns a window that does not implement its interface itself.
template <class Api, class Window>
class OwningAdapter : public Api {
 public:
  // Takes ownership, so the window must come from new.
  explicit OwningAdapter(Window* window) : window_(window) {}
  // A Qt parent may delete the window before the adapter goes. The QPointer is then null and this
  // delete does nothing, so the window is not deleted twice.
  ~OwningAdapter() override { delete window_.data(); }
  QWidget* widget() override { return window_.data(); }

 protected:
  // Turns null when the window is destroyed from elsewhere, which is why the derived adapters test
  // it before they forward a call.
  QPointer<Window> window_;
};

// Bridges the editor's signals to callbacks. The signals are connected once, at construction,
// while the callbacks may be set or replaced at any later time, because the lambdas read the
// member when the signal fires.
class StrategyEditorAdapter final : public OwningAdapter<StrategyEditorApi, StrategyEditorWindow> {
 public:
  explicit StrategyEditorAdapter(QWidget* parent) : OwningAdapter(new StrategyEditorWindow(parent)) {
    // The adapter is no QObject, so the window serves as the connection's context too; the
    // connection ends with the window.
    QObject::connect(window_.data(), &StrategyEditorWindow::strategy_activated, window_.data(),
                     [this](const QString& slug) {
                       // No callback may be set yet, and calling an empty std::function throws.
                       if (activated_) activated_(slug);
                     });
    QObject::connect(window_.data(), &StrategyEditorWindow::strategy_saved, window_.data(),
                     [this](const QString& slug) {
                       if (saved_) saved_(slug);
                     });
  }
  void on_strategy_activated(TextCallback callback) override { activated_ = std::move(callback); }
  void on_strategy_saved(TextCallback callback) override { saved_ = std::move(callback); }
  void set_trading_active_probe(std::function<bool()> probe) override {
    // The probe is handed to the window and not kept here, so it is dropped when the window is
    // already gone.
    if (window_) window_->set_trading_active_probe(std::move(probe));
  }

 private:
  TextCallback activated_;
  TextCallback saved_;
};

// A monitor popup reads the engine through a raw view pointer: the adapter keeps that view alive.
template <class Api, class Popup>
class MonitorAdapter : public OwningAdapter<Api, Popup> {
 public:
  // The popup gets the bare view pointer first, while the caller's handle still holds the view;
  // engine_ then takes its own share, since members are initialised after the base.
  MonitorAdapter(const EngineHandle& engine, QWidget* parent)
      : OwningAdapter<Api, Popup>(new Popup(engine.view.get(), parent)), engine_(engine) {}
  void set_trading_app(const EngineHandle& engine) override {
    // The base depends on the template parameters, so its member is found only through this->.
    if (this->window_) this->window_->set_trading_app(engine.view.get());
    engine_ = engine;  // the previous view goes only once the popup no longer points at it
  }

 protected:
  // Shares both the engine and its view until the next set_trading_app.
  EngineHandle engine_;
};

class ConnectionMonitorAdapter final : public MonitorAdapter<ConnectionMonitorApi, ConnectionMonitorPopup> {
 public:
  using MonitorAdapter::MonitorAdapter;
  void refresh() override {
    if (window_) window_->refresh();
  }
};

using SystemMonitorAdapter = MonitorAdapter<SystemMonitorApi, SystemMonitorPopup>;

// Has the same engine handling as MonitorAdapter, written out here: the popup reads through the
// raw view pointer and engine_ keeps that view.
class SignalDebugAdapter final : public OwningAdapter<SignalDebugApi, DynamicSignalDebugPopup> {
 public:
  SignalDebugAdapter(const EngineHandle& engine, QWidget* parent)
      : OwningAdapter(new DynamicSignalDebugPopup(engine.view.get(), parent)), engine_(engine) {}
  void set_trading_app(const EngineHandle& engine) override {
    // The new pointer goes in before engine_ is replaced; the other way round, the popup could
    // briefly point at a view that the assignment has just released.
    if (window_) window_->set_trading_app(engine.view.get());
    engine_ = engine;
  }
  void refresh() override {
    if (window_) window_->refresh();
  }

 private:
  EngineHandle engine_;
};

// Combines the two patterns above: it holds the engine handle for the raw view pointer, and relays
// the sidebar's signals to callbacks that may be replaced later.
class StrategyPickerAdapter final : public OwningAdapter<StrategyPickerApi, StrategyPickerSidebar> {
 public:
  StrategyPickerAdapter(const EngineHandle& engine, QWidget* parent)
      : OwningAdapter(new StrategyPickerSidebar(engine.view.get(), parent)), engine_(engine) {
    QObject::connect(window_.data(), &StrategyPickerSidebar::strategy_activated, window_.data(),
                     [this](const QString& slug) {
                       if (activated_) activated_(slug);
                     });
    QObject::connect(window_.data(), &StrategyPickerSidebar::open_editor_requested, window_.data(), [this] {
      if (open_editor_) open_editor_();
    });
  }
  void set_trading_app(const EngineHandle& engine) override {
    // As in the other engine followers, the sidebar is switched to the new view before the old
    // handle is let go.
    if (window_) window_->set_trading_app(engine.view.get());
    engine_ = engine;
  }
  void refresh() override {
    if (window_) window_->refresh();
  }
  void on_strategy_activated(TextCallback callback) override { activated_ = std::move(callback); }
  void on_open_editor_requested(std::function<void()> callback) override { open_editor_ = std::move(callback); }

 private:
  EngineHandle engine_;
  TextCallback activated_;
  std::function<void()> open_editor_;
};

// Hands the window the engine itself, not the read-only view, and so stores no EngineHandle. In
// the constructor, strategies.get() is read for the base before the pointer is moved into
// strategies_, because bases are initialised ahead of members.
class BacktestWindowAdapter final : public OwningAdapter<BacktestWindowApi, BacktestWindow> {
 public:
  // The window reads the strategy store through a plain pointer: the adapter keeps the store alive.
  BacktestWindowAdapter(const EngineHandle& engine, std::shared_ptr<StrategyManager> strategies, QWidget* parent)
      : OwningAdapter(new BacktestWindow(engine.app, strategies.get(), parent)), strategies_(std::move(strategies)) {}
  void set_trading_app(const EngineHandle& engine) override {
    if (window_) window_->set_trading_app(engine.app);
  }
  void set_trading_active_probe(std::function<bool()> probe) override {
    if (window_) window_->set_trading_active_probe(std::move(probe));
  }
  // A window that no longer exists counts as not running, so the answer is then false.
  bool backtest_running() const override { return window_ && window_->is_running(); }

 private:
  // Stays the same store when the engine changes; set_trading_app replaces only the engine.
  std::shared_ptr<StrategyManager> strategies_;
};

// Follows no engine: trades, unrealized values and settings are pushed in through the calls below,
// and each is dropped once the widget is gone.
class DailyPnLAdapter final : public OwningAdapter<DailyPnLApi, DailyPnLWidget> {
 public:
  DailyPnLAdapter(std::shared_ptr<Config> config, std::shared_ptr<DailyTradeSetting> daily, QWidget* parent)
      : OwningAdapter(new DailyPnLWidget(std::move(config), std::move(daily), parent)) {}
  void on_trade_closed(double pnl, bool is_winner) override {
    if (window_) window_->on_trade_closed(pnl, is_winner);
  }
  void on_unrealized_update(double pnl) override {
    if (window_) window_->on_unrealized_update(pnl);
  }
  void refresh_settings(std::shared_ptr<DailyTradeSetting> daily_setting) override {
    if (window_) window_->refresh_settings(std::move(daily_setting));
  }
  void reset() override {
    if (window_) window_->reset();
  }
  void cleanup() override {
    if (window_) window_->cleanup();
  }
};

class LogPopupAdapter final : public OwningAdapter<LogPopupApi, LogPopup> {
 public:
  explicit LogPopupAdapter(QWidget* parent) : OwningAdapter(new LogPopup(parent)) {}
  void append_log(const QString& text) override {
    // The popup takes a QVariant, so the text is wrapped here.
    if (window_) window_->append_log(QVariant(text));
  }
};

class StatsPopupAdapter final : public OwningAdapter<StatsPopupApi, StatsPopup> {
 public:
  explicit StatsPopupAdapter(QWidget* parent) : OwningAdapter(new StatsPopup(parent)) {}
  void refresh() override {
    if (window_) window_->refresh();
  }
};

class TradeHistoryAdapter final : public OwningAdapter<TradeHistoryApi, TradeHistoryPopup> {
 public:
  explicit TradeHistoryAdapter(QWidget* parent) : OwningAdapter(new TradeHistoryPopup(parent)) {}
  void load_trades() override {
    if (window_) window_->load_trades();
  }
  // Passing the trade on to a connected window as well would make it handle one close twice.
  void on_trade_closed(double pnl, bool is_winner) override {
    // A window connected to its parent's signal already heard of it.
    if (window_ && !window_->connected_to_parent()) window_->_on_trade_closed(pnl, is_winner);
  }
};

// The set is built on the first call. Returning a reference lets set and reset assign to the same
// object, so a reference obtained from neighbour_factories() shows later replacements too.
NeighbourFactories& current() {
  static NeighbourFactories factories = real_neighbour_factories();
  return factories;
}

}  // namespace

// A null engine gives a handle with both pointers null, never a view without an engine.
EngineHandle engine_handle(std::shared_ptr<TradingApp> app) {
  if (!app) return {};
  // The view takes its copy of app before the next line moves app away; in the opposite order it
  // would be built over null.
  auto view = std::make_shared<const TradingAppAdapter>(app);
  return {std::move(app), std::move(view)};
}

// Assigns one factory per window. A member without an assignment stays an empty std::function, so
// a caller has to test it before calling.
NeighbourFactories real_neighbour_factories() {
  NeighbourFactories f;
  // The adapter is returned as a pointer to its interface. The interface's virtual destructor
  // makes deleting it run ~OwningAdapter, which deletes the window.
  f.strategy_editor = [](QWidget* parent) { return std::make_unique<StrategyEditorAdapter>(parent); };
  f.connection_monitor = [](const EngineHandle& engine, QWidget* parent) {
    return std::make_unique<ConnectionMonitorAdapter>(engine, parent);
  };
  f.system_monitor = [](const EngineHandle& engine, QWidget* parent) {
    return std::make_unique<SystemMonitorAdapter>(engine, parent);
  };
  f.signal_debug = [](const EngineHandle& engine, QWidget* parent) {
    return std::make_unique<SignalDebugAdapter>(engine, parent);
  };
  f.strategy_picker = [](const EngineHandle& engine, QWidget* parent) {
    return std::make_unique<StrategyPickerAdapter>(engine, parent);
  };
  f.backtest_window = [](const EngineHandle& engine, std::shared_ptr<StrategyManager> strategies, QWidget* parent) {
    return std::make_unique<BacktestWindowAdapter>(engine, std::move(strategies), parent);
  };
  f.daily_pnl = [](std::shared_ptr<Config> config, std::shared_ptr<DailyTradeSetting> daily, QWidget* parent) {
    return std::make_unique<DailyPnLAdapter>(std::move(config), std::move(daily), parent);
  };
  f.log_popup = [](QWidget* parent) { return std::make_unique<LogPopupAdapter>(parent); };
  f.stats_popup = [](QWidget* parent) { return std::make_unique<StatsPopupAdapter>(parent); };
  f.trade_history = [](QWidget* parent) { return std::make_unique<TradeHistoryAdapter>(parent); };
  f.exit_confirm = [](QWidget* parent) {
    ExitConfirmDialog dialog(parent);
    // exec blocks until the dialog is answered. The dialog is a local, so its expected trade is
    // copied into the answer before it goes; a refusal carries that trade too, with accepted
    // false.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    return ExitConfirmation(accepted, dialog.expected());
  };
  // The temporary dialog lives until the comparison is done, so nothing of it remains after the
  // call.
  f.modify_sl = [](QWidget* parent) { return ModifySLDialog(parent).exec() == QDialog::Accepted; };
  f.modify_tp = [](QWidget* parent) { return ModifyTPDialog(parent).exec() == QDialog::Accepted; };
  // Modules not listed here are not part of this build yet.
  return f;
}

const NeighbourFactories& neighbour_factories() { return current(); }

// Affects windows made from now on; those already built keep their adapters.
void set_neighbour_factories(NeighbourFactories factories) { current() = std::move(factories); }

// Builds a fresh real set rather than returning to whatever was in force before the last
// replacement.
void reset_neighbour_factories() { current() = real_neighbour_factories(); }

void show_not_available(QWidget* parent, const QString& title) {
  information(parent, QStringLiteral("Not Available"), title + QStringLiteral(" is not part of this build yet."));
}

}  // namespace kestrelvane
