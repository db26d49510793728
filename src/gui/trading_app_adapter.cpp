/*
 * Answers the windows' queries by forwarding them to the TradingApp held in app_. Without an
 * engine, or without the component asked for, a query gives nullopt, a null pointer or false
 * instead of failing.
 */
#include "gui/trading_app_adapter.h"

#include "data/websocket_manager.h"
#include "new_main.h"
#include "strategy/trend_detector.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

std::optional<long long> TradingAppAdapter::tick_queue_size() const {
  if (!app_) return std::nullopt;
  return static_cast<long long>(app_->_tick_queue().size());
}

std::optional<Json> TradingAppAdapter::websocket_statistics() const {
  auto manager = ws();
  if (!manager) return std::nullopt;
  return manager->get_statistics();
}

std::shared_ptr<WebSocketManager> TradingAppAdapter::ws() const { return app_ ? app_->ws() : nullptr; }

std::shared_ptr<BaseBroker> TradingAppAdapter::broker() const { return app_ ? app_->broker() : nullptr; }

std::shared_ptr<DynamicSignalEngine> TradingAppAdapter::signal_engine() const {
  if (!app_) return nullptr;
  // A detector that has no engine of its own falls through to the TradingApp's, so past this point
  // the result is null only if neither has one.
  if (auto detector = app_->detector())
    if (auto engine = detector->signal_engine()) return engine;
  return app_->signal_engine();
}

std::optional<Json> TradingAppAdapter::risk_summary() const {
  if (!app_) return std::nullopt;
  auto risk = app_->risk_manager();
  if (!risk) return std::nullopt;
  return risk->get_risk_summary();
}

bool TradingAppAdapter::held_price_awaited() const { return app_ && app_->_held_price_awaited(); }

}  // namespace kestrelvane
