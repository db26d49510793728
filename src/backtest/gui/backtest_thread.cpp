/*
 * Drives one engine run from construction to a published result. run() builds the engine through
 * the factory, stores it under the mutex where stop() can find it, runs it, and publishes either
 * its result or a fallback that carries the error text. stop() raises the flag before it looks for
 * the engine, while run() stores the engine before it looks at the flag again, so a stop that
 * falls between the two still reaches the engine.
 */
#include "gui/gui_logging.h"

#include "backtest/gui/backtest_thread.h"

#include <exception>

namespace kestrelvane {
namespace {

const Logger& backtest_thread_log() {
  static const Logger l = get_logger("backtest.backtest_thread");
  return l;
}

// A queued signal carries its arguments through Qt's meta-type system, so the type has to be
// registered under the name that the run_finished signature uses.
const int registered = qRegisterMetaType<BacktestResultPtr>("kestrelvane::BacktestResultPtr");

}  // namespace

BacktestThread::BacktestThread(std::shared_ptr<BaseBroker> broker, BacktestConfig config, QObject* parent,
                               EngineFactory factory)
    : QThread(parent), _broker(std::move(broker)), _config(std::move(config)), _factory(std::move(factory)) {
  (void)registered;
  if (!_factory) {
    _factory = [](std::shared_ptr<BaseBroker> b, BacktestConfig c) {
      return std::make_shared<BacktestEngine>(std::move(b), std::move(c));
    };
  }
}

// The window never destroys a running thread; this only guards a mistake.
BacktestThread::~BacktestThread() {
  stop();
  wait();
}

BacktestResultPtr BacktestThread::result() const {
  std::lock_guard lock(_mutex);
  return _result;
}

void BacktestThread::stop() {
  _stop_requested.store(true);
  std::shared_ptr<BacktestEngine> engine;
  {
    std::lock_guard lock(_mutex);
    // Copied out so that the lock is not held during the engine's own stop().
    engine = _engine;
  }
  if (engine) engine->stop();
}

void BacktestThread::publish(BacktestResultPtr result) {
  std::lock_guard lock(_mutex);
  _result = std::move(result);
}

void BacktestThread::run() {
  auto fallback = std::make_shared<BacktestResult>();
  // Holds the run's settings, so that a cancelled or failed run also ends with a result that names
  // them.
  fallback->config = _config;
  if (_stop_requested.load()) {
    fallback->error_msg = "Backtest cancelled before it started.";
    publish(fallback);
    try {
      emit run_finished(fallback);
    } catch (const std::exception&) {
    }
    return;
  }
  try {
    std::shared_ptr<BacktestEngine> engine = _factory(_broker, _config);
    engine->progress_callback = [this](double percent, const std::string& text) {
      try {
        emit progress(percent, QString::fromStdString(text));
      } catch (const std::exception&) {
      }
    };
    {
      std::lock_guard lock(_mutex);
      _engine = engine;
    }
    if (_stop_requested.load()) engine->stop();
    auto result = std::make_shared<BacktestResult>(engine->run());
    publish(std::move(result));
  } catch (const std::exception& e) {
    backtest_thread_log().error("[BacktestThread] Unhandled exception: {}", e.what());
    fallback->error_msg = e.what();
    publish(fallback);
    try {
      emit error(QString::fromStdString(e.what()));
    } catch (const std::exception&) {
    }
  }
  BacktestResultPtr result;
  {
    std::lock_guard lock(_mutex);
    // The engine is released on this thread, not on whichever asks last.
    _engine.reset();
    if (!_result) _result = fallback;
    result = _result;
  }
  try {
    emit run_finished(result);
  } catch (const std::exception&) {
  }
}

}  // namespace kestrelvane
