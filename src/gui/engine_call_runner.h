// One worker that runs calls into the trading engine (settings refreshes,
// which read storage and may ask the broker) in the order they were posted,
// so the GUI thread never waits on them. The main window owns one and lends
// it to its dialogs beside the engine.
//
// A call's outcome reaches the GUI thread queued, and only while the object
// given as its context still exists. The destructor lets queued calls finish
// and joins the worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class QObject;

namespace kestrelvane {

class EngineCallRunner {
 public:
  struct Outcome {
    bool ok = true;
    bool token_expired = false;  // the call raised TokenExpiredError
    std::string error;           // the failure's text
  };
  using Done = std::function<void(const Outcome&)>;

  EngineCallRunner();
  ~EngineCallRunner();
  EngineCallRunner(const EngineCallRunner&) = delete;
  EngineCallRunner& operator=(const EngineCallRunner&) = delete;

  // From the GUI thread. `done` runs on the GUI thread after the call unless
  // `context` was destroyed meanwhile.
  void post(std::function<void()> call, QObject* context = nullptr, Done done = {});
  // Whether a call is queued or running.
  bool busy() const;
  // Waits until nothing is queued or running; false after `timeout_ms`.
  bool wait_idle(int timeout_ms) const;

 private:
  void run();

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool running_call_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kestrelvane
