// Test helpers for the WebSocket manager: a scripted feed on the fake broker
// (every socket the manager creates, with its four callbacks, fired by the test
// at will) and a recording wait function; the loopback TCP listener lives in
// the shared support.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "Utils/threads.h"
#include "data/websocket_manager.h"
#include "support/fake_broker.h"
#include "support/loopback_listener.h"

namespace kestrelvane::test {

// Polls `pred` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Sockets handed out by the fake broker's create_websocket, scripted per test.
// The script's state is shared with the broker's actions, so an adapter call
// still running on a manager's thread after the test never touches freed memory.
class ScriptedFeed {
 public:
  enum class OnConnect {
    Connect,  // ws_connect reports the connection at once (on the connect thread)
    Close,    // ws_connect reports a close ("Connection refused")
    Silent,   // ws_connect returns without a report
    Block,    // ws_connect blocks until release_connects(), then reports the connection
  };

  struct Socket : FeedHandle {
    std::size_t index = 0;
    TickCallback on_tick;
    ConnectCallback on_connect;
    CloseCallback on_close;
    ErrorCallback on_error;
    std::atomic<bool> closed{false};
  };

  explicit ScriptedFeed(FakeBroker& broker) : st_(std::make_shared<State>()) {
    using ::testing::_;
    using ::testing::Invoke;
    auto st = st_;
    ON_CALL(broker, create_websocket(_, _, _, _))
        .WillByDefault(Invoke([st](TickCallback t, ConnectCallback c, CloseCallback cl, ErrorCallback e) -> WsHandle {
          std::lock_guard lk(st->m);
          ++st->create_calls;
          if (st->null_creations > 0) {
            --st->null_creations;
            return nullptr;
          }
          if (st->throwing_creations > 0) {
            --st->throwing_creations;
            throw std::runtime_error("boom");
          }
          auto s = std::make_shared<Socket>();
          s->index = st->sockets.size();
          s->on_tick = std::move(t);
          s->on_connect = std::move(c);
          s->on_close = std::move(cl);
          s->on_error = std::move(e);
          st->sockets.push_back(s);
          return s;
        }));
    ON_CALL(broker, ws_connect(_)).WillByDefault(Invoke([st](const WsHandle& h) {
      auto s = std::dynamic_pointer_cast<Socket>(h);
      OnConnect mode;
      {
        std::unique_lock lk(st->m);
        st->connect_threads.push_back(current_thread_name());
        mode = st->mode;
        if (mode == OnConnect::Block) st->cv.wait(lk, [&] { return st->released; });
      }
      if (s && !s->closed) {
        if (mode == OnConnect::Connect || mode == OnConnect::Block) s->on_connect();
        if (mode == OnConnect::Close) s->on_close("Connection refused");
      }
    }));
    ON_CALL(broker, ws_subscribe(_, _))
        .WillByDefault(Invoke([st](const WsHandle& h, const std::vector<std::string>& syms) {
          bool start;
          {
            std::lock_guard lk(st->m);
            st->subscribe_calls.push_back(syms);
            st->subscribe_threads.push_back(current_thread_name());
            start = st->connect_on_subscribe;
          }
          auto s = std::dynamic_pointer_cast<Socket>(h);
          if (start && s && !s->closed) s->on_connect();
        }));
    ON_CALL(broker, normalize_tick(_))
        .WillByDefault(Invoke([](const RawFeedMessage& m) -> std::optional<NormalizedTick> {
          if (!m.is_object() || !m.contains("ltp") || !m["ltp"].is_number()) return std::nullopt;
          NormalizedTick t;
          t.symbol = m.value("symbol", std::string());
          t.ltp = m["ltp"].get<double>();
          return t;
        }));
    ON_CALL(broker, ws_unsubscribe(_, _))
        .WillByDefault(Invoke([st](const WsHandle&, const std::vector<std::string>& syms) {
          std::lock_guard lk(st->m);
          st->unsubscribe_calls.push_back(syms);
        }));
    ON_CALL(broker, ws_disconnect(_)).WillByDefault(Invoke([st](const WsHandle& h) {
      auto s = std::dynamic_pointer_cast<Socket>(h);
      {
        std::unique_lock lk(st->m);
        ++st->disconnect_calls;
        st->cv.wait(lk, [&] { return !st->block_disconnect; });
      }
      if (s) {
        s->closed = true;
        s->on_close("disconnected by user");  // on the calling thread, like most adapters
      }
    }));
  }

  ~ScriptedFeed() {
    std::lock_guard lk(st_->m);
    st_->released = true;
    st_->block_disconnect = false;
    st_->cv.notify_all();
  }

  void set_on_connect(OnConnect mode) {
    std::lock_guard lk(st_->m);
    st_->mode = mode;
  }
  void set_connect_on_subscribe(bool on) {
    std::lock_guard lk(st_->m);
    st_->connect_on_subscribe = on;
  }
  void set_null_creations(int n) {
    std::lock_guard lk(st_->m);
    st_->null_creations = n;
  }
  void set_throwing_creations(int n) {
    std::lock_guard lk(st_->m);
    st_->throwing_creations = n;
  }
  void release_connects() {
    std::lock_guard lk(st_->m);
    st_->released = true;
    st_->cv.notify_all();
  }
  void block_disconnect(bool on) {
    std::lock_guard lk(st_->m);
    st_->block_disconnect = on;
    st_->cv.notify_all();
  }

  std::size_t created() const {
    std::lock_guard lk(st_->m);
    return st_->sockets.size();
  }
  int create_calls() const {
    std::lock_guard lk(st_->m);
    return st_->create_calls;
  }
  int disconnect_calls() const {
    std::lock_guard lk(st_->m);
    return st_->disconnect_calls;
  }
  std::shared_ptr<Socket> socket(std::size_t i) const {
    std::lock_guard lk(st_->m);
    return i < st_->sockets.size() ? st_->sockets[i] : nullptr;
  }
  std::shared_ptr<Socket> latest() const {
    std::lock_guard lk(st_->m);
    return st_->sockets.empty() ? nullptr : st_->sockets.back();
  }
  std::vector<std::vector<std::string>> subscribe_calls() const {
    std::lock_guard lk(st_->m);
    return st_->subscribe_calls;
  }
  std::vector<std::vector<std::string>> unsubscribe_calls() const {
    std::lock_guard lk(st_->m);
    return st_->unsubscribe_calls;
  }
  std::vector<std::string> connect_threads() const {
    std::lock_guard lk(st_->m);
    return st_->connect_threads;
  }
  std::vector<std::string> subscribe_threads() const {
    std::lock_guard lk(st_->m);
    return st_->subscribe_threads;
  }

  // Fire a socket's callbacks from the calling thread, as a (misbehaving)
  // adapter might, whether or not the socket was closed.
  void tick(std::size_t i, const RawFeedMessage& m) { socket(i)->on_tick(m); }
  void connect(std::size_t i) { socket(i)->on_connect(); }
  void close(std::size_t i, const std::string& m) { socket(i)->on_close(m); }
  void error(std::size_t i, const std::string& m) { socket(i)->on_error(m); }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Socket>> sockets;
    OnConnect mode = OnConnect::Connect;
    bool connect_on_subscribe = false;
    bool released = false;
    bool block_disconnect = false;
    int null_creations = 0;
    int throwing_creations = 0;
    int create_calls = 0;
    int disconnect_calls = 0;
    std::vector<std::vector<std::string>> subscribe_calls, unsubscribe_calls;
    std::vector<std::string> connect_threads, subscribe_threads;
  };
  std::shared_ptr<State> st_;
};

// The manager's wait function for tests: records every wait, and per kind
// either returns at once, waits a scaled real time, or holds until released.
class WaitRecorder {
 public:
  enum class Mode {
    Instant,           // returns at once (stopped or not)
    Scaled,            // waits seconds x scale of real time, or until stopped
    Hold,              // waits until stopped or released
    HoldIgnoringStop,  // waits until released, then reports "not stopped"
  };

  WaitRecorder() : state_(std::make_shared<State>()) {}

  void set(const std::string& what, Mode mode) {
    std::lock_guard lk(state_->m);
    state_->modes[what] = mode;
  }
  void set_scale(double scale) {
    std::lock_guard lk(state_->m);
    state_->scale = scale;
  }
  void release(const std::string& what) {
    std::lock_guard lk(state_->m);
    state_->released[what] = true;
    state_->cv.notify_all();
  }
  std::vector<double> waits(const std::string& what) const {
    std::lock_guard lk(state_->m);
    auto it = state_->recorded.find(what);
    return it == state_->recorded.end() ? std::vector<double>{} : it->second;
  }
  std::size_t count(const std::string& what) const { return waits(what).size(); }

  WaitFunction function() const {
    auto st = state_;
    return [st](std::string_view what_view, double seconds, const StopEvent& stop) {
      const std::string what(what_view);
      Mode mode;
      double scale;
      {
        std::lock_guard lk(st->m);
        st->recorded[what].push_back(seconds);
        auto it = st->modes.find(what);
        mode = it == st->modes.end() ? Mode::Instant : it->second;
        scale = st->scale;
      }
      switch (mode) {
        case Mode::Instant:
          return stop.is_set();
        case Mode::Scaled:
          return stop.wait_for(seconds * scale);
        case Mode::Hold:
        case Mode::HoldIgnoringStop:
          while (true) {
            {
              std::unique_lock lk(st->m);
              if (st->cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return st->released[what]; })) return false;
            }
            if (mode == Mode::Hold && stop.is_set()) return true;
          }
      }
      return stop.is_set();
    };
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Mode> modes;
    std::map<std::string, bool> released;
    std::map<std::string, std::vector<double>> recorded;
    double scale = 0.001;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrelvane::test
