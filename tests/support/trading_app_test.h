// The fixture of TradingApp's tests, on EngineTest: the broker factory builds
// the fixture's FakeBroker for "fyers" (restored afterwards), the settings
// point the notifier at FakeTelegram, the WebSocket manager's network probe
// always answers, and StepSleeper lets a test release timed waits one by one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/BrokerFactory.h"
#include "config.h"
#include "new_main.h"
#include "settings/trading_mode_setting.h"
#include "support/candle_frames.h"
#include "support/engine_test.h"

namespace kestrelvane::test {

// Every wait is recorded and then held until the test allows one more with
// step() (or the stop event is set); an allowed wait moves the fake clock on
// by its length.
class StepSleeper final : public Sleeper {
 public:
  struct Wait {
    std::string what;
    double seconds = 0.0;
  };

  explicit StepSleeper(FakeClock* clock) : clock_(clock) {}

  bool sleep(std::string_view what, double seconds, const StopEvent& stop) override {
    std::unique_lock lock(mutex_);
    waits_.push_back({std::string(what), seconds});
    cv_.notify_all();
    while (permits_ == 0 && !stop.is_set()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (stop.is_set()) return true;
    --permits_;
    if (clock_ && seconds > 0) clock_->advance(std::chrono::duration<double>(seconds));
    return false;
  }

  void step() {
    std::lock_guard lock(mutex_);
    ++permits_;
    cv_.notify_all();
  }

  // Waits (bounded, real time) until `n` waits have been recorded.
  bool wait_for_waits(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return waits_.size() >= n; });
  }

  std::vector<Wait> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  FakeClock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
  int permits_ = 0;
};

// `count` 1-minute index bars closing at `close`, from 09:15 on the fixture's day.
inline CandleFrame flat_index_bars(int count, double close) {
  CandleFrame f = minute_bars(ist_instant(2025, 3, 17, 9, 15, 0), count);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f.open[i] = close - 5;
    f.high[i] = close + 10;
    f.low[i] = close - 10;
    f.close[i] = close;
  }
  return f;
}

class TradingAppTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    saved_ = BrokerFactory::registered("fyers");
    BrokerFactory::register_broker(
        "fyers", [b = broker](TradeState*, std::shared_ptr<BrokerageSetting>) -> std::shared_ptr<BaseBroker> {
          return b;
        });
    config = std::make_shared<Config>();
    config->set("telegram_bot_token", FakeTelegram::TOKEN);
    config->set("telegram_chat_id", FakeTelegram::CHAT_ID);
    config->set("telegram_enabled", true);
    config->set(TELEGRAM_API_BASE_KEY, telegram.server().base_url());
    broker->set_price("NIFTY50", 22500.0);
  }

  void TearDown() override {
    broker->release_all();
    app.reset();
    if (saved_) {
      BrokerFactory::register_broker("fyers", saved_);
    } else {
      BrokerFactory::unregister_broker("fyers");
    }
    EngineTest::TearDown();
  }

  static std::shared_ptr<TradingModeSetting> mode_setting(TradingMode mode) {
    auto m = std::make_shared<TradingModeSetting>();
    m->set_mode(mode);
    m->set_allow_live_trading(mode == TradingMode::LIVE);
    return m;
  }

  // A fresh engine (waiting through `waits`, the never-sleeping sleeper by default).
  TradingApp& make(std::shared_ptr<TradingModeSetting> mode = nullptr, std::shared_ptr<Sleeper> waits = nullptr) {
    app.reset();
    app = std::make_unique<TradingApp>(config, std::move(mode), nullptr, waits ? waits : sleeper);
    app->set_websocket_settings(websocket_settings());
    return *app;
  }

  // A fresh PAPER engine, assembled, trading NIFTY50 with CE and PE as the
  // ATM contracts on the state.
  TradingApp& assembled_paper_engine() {
    auto& engine = make(mode_setting(TradingMode::PAPER));
    EXPECT_TRUE(engine.initialize());
    state().set_derivative("NIFTY50");
    state().set_call_option(CE);
    state().set_put_option(PE);
    return engine;
  }

  // A fresh engine whose ownership is shared (with a trading thread).
  std::shared_ptr<TradingApp> make_shared(std::shared_ptr<TradingModeSetting> mode = nullptr,
                                          std::shared_ptr<Sleeper> waits = nullptr) {
    auto engine = std::make_shared<TradingApp>(config, std::move(mode), nullptr, waits ? waits : sleeper);
    engine->set_websocket_settings(websocket_settings());
    return engine;
  }

  static WebSocketManagerSettings websocket_settings() {
    WebSocketManagerSettings ws;
    ws.network_probe = std::make_shared<AlwaysReachable>();
    return ws;
  }

  static double epoch_of(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

  // Polls `done` (real time, generous bound).
  template <typename F>
  static bool eventually(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<Config> config;
  std::unique_ptr<TradingApp> app;

 private:
  struct AlwaysReachable final : NetworkProbe {
    bool reachable() const override { return true; }
  };
  BrokerConstructor saved_;
};

}  // namespace kestrelvane::test
