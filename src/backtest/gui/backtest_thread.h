// One backtest off the GUI thread: builds the engine on its own thread,
// relays the engine's progress and hands the finished result to the window.
//
// Signals (queued to the window): progress(percent, text), then exactly one
// run_finished(result) at the end of every started run, cancelled and failed
// runs included; error(text) before it when a failure escaped the engine.
//
// Threads: run() and the engine on the backtest thread; stop() from any
// thread touches only the stop flag and the published engine. The result is
// never changed after run_finished.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "backtest/backtest_engine.h"
#include "backtest/backtest_records.h"

#include <QMetaType>
#include <QString>
#include <QThread>

namespace kestrelvane {

class BaseBroker;

using BacktestResultPtr = std::shared_ptr<const BacktestResult>;

class BacktestThread : public QThread {
  Q_OBJECT

 public:
  using EngineFactory = std::function<std::shared_ptr<BacktestEngine>(std::shared_ptr<BaseBroker>, BacktestConfig)>;

  // `factory` builds the engine (default: the real constructor).
  BacktestThread(std::shared_ptr<BaseBroker> broker, BacktestConfig config, QObject* parent = nullptr,
                 EngineFactory factory = {});
  ~BacktestThread() override;

  // The run's result; empty until the run has ended.
  BacktestResultPtr result() const;
  // Before or during the run: the run ends as soon as it can.
  void stop();
  const BacktestConfig& config() const { return _config; }

 signals:
  void progress(double percent, const QString& message);
  void run_finished(kestrelvane::BacktestResultPtr result);
  void error(const QString& message);

 protected:
  void run() override;

 private:
  void publish(BacktestResultPtr result);

  std::shared_ptr<BaseBroker> _broker;
  const BacktestConfig _config;
  EngineFactory _factory;
  mutable std::mutex _mutex;  // guards _engine and _result
  std::shared_ptr<BacktestEngine> _engine;
  BacktestResultPtr _result;
  std::atomic<bool> _stop_requested{false};
};

}  // namespace kestrelvane

Q_DECLARE_METATYPE(kestrelvane::BacktestResultPtr)
