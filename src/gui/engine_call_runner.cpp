/*
 * Runs posted calls one at a time on a named worker thread. post() wraps the call, its error
 * handling and the answer into one job, and run() takes jobs from the front of the queue. mutex_
 * guards the queue and both flags, wake_ announces work or the stop, and idle_ announces that
 * nothing is left.
 */
#include "gui/engine_call_runner.h"
#include "gui/gui_logging.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <exception>

#include "Utils/errors.h"
#include "Utils/threads.h"
#include "gui/post_to.h"

namespace kestrelvane {

EngineCallRunner::EngineCallRunner() {
  worker_ = start_named_thread("EngineCalls", [this] { run(); });
}

EngineCallRunner::~EngineCallRunner() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the worker cannot miss the stop between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void EngineCallRunner::post(std::function<void()> call, QObject* context, Done done) {
  QPointer<QObject> guard(context);
  const bool wants_answer = static_cast<bool>(done) && context != nullptr;
  auto job = [call = std::move(call), guard, done = std::move(done), wants_answer] {
    Outcome outcome;
    try {
      call();
    } catch (const TokenExpiredError& e) {
      outcome = {false, true, e.what()};
    } catch (const std::exception& e) {
      outcome = {false, false, e.what()};
    }
    if (!wants_answer || QCoreApplication::instance() == nullptr) return;
    post_to(QCoreApplication::instance(), [guard, done, outcome] {
      // Tested when the posted closure runs, because the context may be destroyed while the answer
      // is still waiting.
      if (guard) done(outcome);
    });
  };
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool EngineCallRunner::busy() const {
  std::lock_guard lock(mutex_);
  return running_call_ || !queue_.empty();
}

bool EngineCallRunner::wait_idle(int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return !running_call_ && queue_.empty(); });
}

void EngineCallRunner::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and every call has run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    running_call_ = true;
    // The lock is dropped during the call, so post() and busy() do not block behind a slow one.
    lock.unlock();
    job();
    job = nullptr;  // what the call held (an engine) is let go before the runner counts as idle
    lock.lock();
    running_call_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace kestrelvane
