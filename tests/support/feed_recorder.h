// Records what an adapter's feed reports through its callbacks (called on the
// feed's own thread) and lets the test thread wait for it. Read the recorded
// fields under `mutex` while the feed may still call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Utils/value.h"
#include "broker/BaseBroker.h"

namespace kestrelvane {
// Readable failure messages for tick comparisons.
inline void PrintTo(const NormalizedTick& t, std::ostream* os) {
  *os << t.to_json().dump();
  if (t.time) *os << " @" << t.time->time_since_epoch().count() << "us";
}
}  // namespace kestrelvane

namespace kestrelvane::test {

class FeedRecorder {
 public:
  TickCallback on_tick() {
    return [this](const RawFeedMessage& m) {
      std::lock_guard lock(mutex);
      ticks.push_back(m);
      cv.notify_all();
    };
  }
  ConnectCallback on_connect() {
    return [this] {
      std::lock_guard lock(mutex);
      ++connects;
      cv.notify_all();
    };
  }
  CloseCallback on_close() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      closes.push_back(reason);
      cv.notify_all();
    };
  }
  ErrorCallback on_error() {
    return [this](const std::string& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  // Copies of the typed ticks (the adapter reuses its one tick).
  TickSink on_typed_tick() {
    return [this](NormalizedTick& t) {
      std::lock_guard lock(mutex);
      typed.push_back(t);
      cv.notify_all();
    };
  }
  // A socket of `b` whose every callback records here.
  WsHandle open(BaseBroker& b) { return b.create_websocket(on_tick(), on_connect(), on_close(), on_error()); }
  // The same with a typed listener.
  WsHandle open_typed(BaseBroker& b) {
    return b.create_typed_websocket(on_typed_tick(), on_tick(), on_connect(), on_close(), on_error());
  }
  // What the raw messages so far normalise to, by `b` (its feed still open).
  std::vector<NormalizedTick> normalised(BaseBroker& b) {
    std::lock_guard lock(mutex);
    std::vector<NormalizedTick> out;
    for (const auto& m : ticks)
      if (auto t = b.normalize_tick(m)) out.push_back(*t);
    return out;
  }
  // open() and ws_connect(), then waits (bounded) for one more connect; null when none came.
  WsHandle connect(BaseBroker& b) {
    WsHandle h = open(b);
    if (!h) return h;
    int before = 0;
    {
      std::lock_guard lock(mutex);
      before = connects;
    }
    b.ws_connect(h);
    if (wait([&] { return connects > before; })) return h;
    b.ws_disconnect(h);
    return nullptr;
  }

  // Waits (bounded) until `done` holds; `done` runs under `mutex`.
  template <typename Done>
  bool wait(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, done);
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> ticks;
  std::vector<NormalizedTick> typed;
  int connects = 0;
  std::vector<std::string> closes;
  std::vector<std::string> errors;
};

// Polls `done` (bounded) for state a fake changes without telling anyone.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kestrelvane::test
