// A trading engine as the windows see it (TradingAppView) over real parts: a
// WebSocketManager on the FakeBroker's feed, the FakeBroker as adapter and the
// process's trade state. Tests, the screenshot program and the benchmarks
// build windows on it. Nothing here touches the network: the manager's
// network probe always answers and its heartbeat never fires in a test's time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/websocket_manager.h"
#include "gui/trading_app_view.h"
#include "support/fake_broker.h"
#include "support/feed_recorder.h"

namespace kestrelvane::test {

class FakeEngineView : public TradingAppView {
 public:
  std::optional<long long> tick_queue_size() const override {
    std::lock_guard lk(m_);
    return queue_;
  }
  std::optional<Json> websocket_statistics() const override {
    std::lock_guard lk(m_);
    if (!ws_) return std::nullopt;
    return ws_->get_statistics();
  }
  std::shared_ptr<WebSocketManager> ws() const override {
    std::lock_guard lk(m_);
    return ws_;
  }
  std::shared_ptr<BaseBroker> broker() const override {
    std::lock_guard lk(m_);
    return broker_;
  }
  std::optional<Json> risk_summary() const override {
    std::lock_guard lk(m_);
    return risk_;
  }

  void set_ws(std::shared_ptr<WebSocketManager> ws) {
    std::lock_guard lk(m_);
    ws_ = std::move(ws);
  }
  void set_broker(std::shared_ptr<BaseBroker> broker) {
    std::lock_guard lk(m_);
    broker_ = std::move(broker);
  }
  void set_risk_summary(std::optional<Json> risk) {
    std::lock_guard lk(m_);
    risk_ = std::move(risk);
  }
  void set_queue(std::optional<long long> queue) {
    std::lock_guard lk(m_);
    queue_ = queue;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<WebSocketManager> ws_;
  std::shared_ptr<BaseBroker> broker_;
  std::optional<Json> risk_;
  std::optional<long long> queue_ = 0;
};

class AlwaysReachable : public NetworkProbe {
 public:
  bool reachable() const override { return true; }
};

struct FeedRig {
  explicit FeedRig(std::vector<std::string> symbols = {"NSE:NIFTY50-INDEX", "NSE:NIFTY2531825000CE"}) {
    WebSocketManagerSettings s;
    s.network_probe = std::make_shared<AlwaysReachable>();
    s.join_timeout = 0.5;
    ws = std::make_shared<WebSocketManager>(broker, [](const NormalizedTick&) {}, std::move(symbols), 5, 0.05,
                                            3600.0, 10.0, std::move(s));
    engine.set_ws(ws);
    engine.set_broker(broker);
  }
  ~FeedRig() {
    engine.set_ws(nullptr);
    ws->cleanup(1.0);
  }
  FeedRig(const FeedRig&) = delete;
  FeedRig& operator=(const FeedRig&) = delete;

  bool connect() {
    ws->connect();
    return eventually([&] { return ws->is_connected(); });
  }
  void feed(int messages, const std::string& symbol = "NSE:NIFTY50-INDEX") {
    for (int i = 0; i < messages; ++i) broker->emit_tick(FakeBroker::tick_message(symbol, 22500.0 + i % 10));
  }

  std::shared_ptr<NiceFakeBroker> broker = std::make_shared<NiceFakeBroker>();
  std::shared_ptr<WebSocketManager> ws;
  FakeEngineView engine;
};

}  // namespace kestrelvane::test
