// The engine view over the running trading engine: what the windows read of
// TradingApp, each component a shared-ownership copy taken under the engine's
// own lock, so a component the engine replaces meanwhile stays alive for the
// window that holds it.
#pragma once

#include <memory>

#include "gui/trading_app_view.h"

namespace kestrelvane {

class TradingApp;

class TradingAppAdapter : public TradingAppView {
 public:
  explicit TradingAppAdapter(std::shared_ptr<TradingApp> app) : app_(std::move(app)) {}

  std::optional<long long> tick_queue_size() const override;
  std::optional<Json> websocket_statistics() const override;
  std::shared_ptr<WebSocketManager> ws() const override;
  std::shared_ptr<BaseBroker> broker() const override;
  // The trend detector's engine (the one that evaluates), else the engine's own.
  std::shared_ptr<DynamicSignalEngine> signal_engine() const override;
  std::optional<Json> risk_summary() const override;
  bool held_price_awaited() const override;

  const std::shared_ptr<TradingApp>& app() const { return app_; }

 private:
  std::shared_ptr<TradingApp> app_;
};

}  // namespace kestrelvane
