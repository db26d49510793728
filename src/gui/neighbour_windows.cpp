#include "gui/neighbour_windows.h"
#include "gui/gui_logging.h"

#include <utility>

#include <QPointer>
#include <QWidget>

#include "gui/popups/connection_monitor.h"
#include "gui/popups/system_monitor.h"
#include "gui/prompter.h"
#include "gui/trading_app_adapter.h"
#include "new_main.h"
#include "strategy/gui/strategy_editor_window.h"

namespace kestrelvane {
namespace {

// Owns a window that does not implement its interface itself.
template <class Api, class Window>
class OwningAdapter : public Api {
 public:
  explicit OwningAdapter(Window* window) : window_(window) {}
  ~OwningAdapter() override { delete window_.data(); }
  QWidget* widget() override { return window_.data(); }

 protected:
  QPointer<Window> window_;
};

class StrategyEditorAdapter final : public OwningAdapter<StrategyEditorApi, StrategyEditorWindow> {
 public:
  explicit StrategyEditorAdapter(QWidget* parent) : OwningAdapter(new StrategyEditorWindow(parent)) {
    QObject::connect(window_.data(), &StrategyEditorWindow::strategy_activated, window_.data(),
                     [this](const QString& slug) {
                       if (activated_) activated_(slug);
                     });
    QObject::connect(window_.data(), &StrategyEditorWindow::strategy_saved, window_.data(),
                     [this](const QString& slug) {
                       if (saved_) saved_(slug);
                     });
  }
  void on_strategy_activated(TextCallback callback) override { activated_ = std::move(callback); }
  void on_strategy_saved(TextCallback callback) override { saved_ = std::move(callback); }

 private:
  TextCallback activated_;
  TextCallback saved_;
};

// A monitor popup reads the engine through a raw view pointer: the adapter keeps that view alive.
template <class Api, class Popup>
class MonitorAdapter : public OwningAdapter<Api, Popup> {
 public:
  MonitorAdapter(const EngineHandle& engine, QWidget* parent)
      : OwningAdapter<Api, Popup>(new Popup(engine.view.get(), parent)), engine_(engine) {}
  void set_trading_app(const EngineHandle& engine) override {
    if (this->window_) this->window_->set_trading_app(engine.view.get());
    engine_ = engine;  // the previous view goes only once the popup no longer points at it
  }

 protected:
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

NeighbourFactories& current() {
  static NeighbourFactories factories = real_neighbour_factories();
  return factories;
}

}  // namespace

EngineHandle engine_handle(std::shared_ptr<TradingApp> app) {
  if (!app) return {};
  auto view = std::make_shared<const TradingAppAdapter>(app);
  return {std::move(app), std::move(view)};
}

NeighbourFactories real_neighbour_factories() {
  NeighbourFactories f;
  f.strategy_editor = [](QWidget* parent) { return std::make_unique<StrategyEditorAdapter>(parent); };
  f.connection_monitor = [](const EngineHandle& engine, QWidget* parent) {
    return std::make_unique<ConnectionMonitorAdapter>(engine, parent);
  };
  f.system_monitor = [](const EngineHandle& engine, QWidget* parent) {
    return std::make_unique<SystemMonitorAdapter>(engine, parent);
  };
  // Modules not listed here are not part of this build yet.
  return f;
}

const NeighbourFactories& neighbour_factories() { return current(); }

void set_neighbour_factories(NeighbourFactories factories) { current() = std::move(factories); }

void reset_neighbour_factories() { current() = real_neighbour_factories(); }

void show_not_available(QWidget* parent, const QString& title) {
  information(parent, QStringLiteral("Not Available"), title + QStringLiteral(" is not part of this build yet."));
}

}  // namespace kestrelvane
