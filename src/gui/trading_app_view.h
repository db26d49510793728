// What the windows read of the trading engine. The engine implements it; a
// window holds it without owning it. Every member may be called from the GUI
// thread while the engine runs: the shared components come back as
// shared-ownership copies taken under the engine's lock, empty while the
// engine has none, so a component the engine drops meanwhile stays alive for
// the caller.
#pragma once

#include <memory>
#include <optional>

#include "Utils/value.h"

namespace kestrelvane {

class BaseBroker;
class DynamicSignalEngine;
class WebSocketManager;

class TradingAppView {
 public:
  virtual ~TradingAppView() = default;
  // Ticks waiting in the engine's queue; nothing without a queue.
  virtual std::optional<long long> tick_queue_size() const = 0;
  // The WebSocket manager's statistics (message_count …); nothing without one.
  virtual std::optional<Json> websocket_statistics() const = 0;
  // The market-data manager, the broker adapter and the live signal engine.
  virtual std::shared_ptr<WebSocketManager> ws() const { return nullptr; }
  virtual std::shared_ptr<BaseBroker> broker() const { return nullptr; }
  virtual std::shared_ptr<DynamicSignalEngine> signal_engine() const { return nullptr; }
  // The risk manager's summary (trades_today …); nothing without one.
  virtual std::optional<Json> risk_summary() const { return std::nullopt; }
  // The open position was taken over and its contract has sent no price yet.
  virtual bool held_price_awaited() const { return false; }
};

}  // namespace kestrelvane
