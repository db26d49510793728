// TradingThread: runs one engine (TradingApp) on a Qt worker thread. The
// worker calls the engine's initialize and run, turns their outcome into
// signals for the main window, and performs the shutdown sequence (exit of a
// held position, unsubscribe, risk summary, shutdown notice, the engine's
// clean-up, the state reset) on the same thread when the run ends.
//
// Stopping only raises flags and arms a force-stop watchdog on the GUI
// thread, so no broker or network work ever runs there. The watchdog never
// terminates the thread (a cancelled thread could leave the order lock or a
// database transaction held): each attempt raises the engine's stops again
// and waits a bounded time; the run ends because every engine wait is bounded
// and watches the stop. `run_finished` is emitted exactly once, when the run
// has ended.
//
// A thread object serves one run. It is built, owned and deleted on the GUI
// thread; a thread still running when `cleanup` gives up belongs to the
// thread keeper from then on (it is deleted once it ends), so its owner drops
// its pointer without deleting it.
//
// The run's own signals have names of their own: QThread's `started` and
// `finished` keep their Qt meaning.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "trade/expected_position.h"

namespace kestrelvane {

class TradingApp;
class TradeState;

// The shutdown's line of the day: "Daily P&L: ₹<day> | Trades: <n>", the day
// marked " (quote)" when a trade of it is priced from a quote; where the loss
// limit counts the day otherwise (it leaves a quoted gain out), that figure
// follows, named: " | Loss limit's P&L: ₹<limit> (quoted gains left out)".
// Without the day's own figure (`day_pnl` empty: its rows could not be read)
// the line names the loss limit's: "Loss limit's P&L: ₹<limit> | Trades: <n>".
QString daily_pnl_status(std::optional<double> day_pnl, bool estimate, double limit_pnl, long long trades);

class TradingThread : public QThread {
  Q_OBJECT

 public:
  static constexpr int MAX_STOP_ATTEMPTS = 3;
  static constexpr int DEFAULT_STOP_TIMEOUT_MS = 10000;
  // How long one force-stop attempt waits for the run to end.
  static constexpr int DEFAULT_FORCE_WAIT_MS = 2000;
  static constexpr int REARM_MS = 200;
  static constexpr int DEFAULT_WAIT_MS = 30000;
  static constexpr int CLEANUP_WAIT_MS = 5000;
  static constexpr int CLEANUP_EXTRA_WAIT_MS = 2000;

  // GUI thread. `stop_timeout_ms` is the watchdog's delay after a stop,
  // `force_wait_ms` what each force-stop attempt waits.
  explicit TradingThread(std::shared_ptr<TradingApp> trading_app, QObject* parent = nullptr,
                         int stop_timeout_ms = DEFAULT_STOP_TIMEOUT_MS, int force_wait_ms = DEFAULT_FORCE_WAIT_MS);
  ~TradingThread() override;

  // Graceful stop: flags, the engine's stop, the watchdog. Any thread, no I/O.
  void stop();
  // The preferred entry point: the engine's stop flag, the stop notice, then stop().
  void request_stop();
  bool is_stopping() const { return _is_stopping.load(); }
  // Waits for the run to end (0 or less: 30000 ms); whether it ended.
  bool wait_for_finished(int timeout_ms = DEFAULT_WAIT_MS);
  void set_shared_state(const QString& key, const QVariant& value);
  QVariant get_shared_state(const QString& key, const QVariant& default_value = QVariant()) const;
  // GUI thread, after or instead of a stop: stops a running thread and waits
  // (5000 ms, then 2000 ms more). A thread still running afterwards is handed
  // to the thread keeper and deletes itself when it ends.
  void cleanup();

  // GUI thread. Exits the trade the trader confirmed (`expected`) through the
  // engine's order executor, on a worker this object owns and joins; the
  // outcome comes as `manual_exit_finished` (and `status_update`). One manual
  // exit runs at a time: a request while one runs is refused ("[ManualExit]
  // Exit already in progress", status "Exit already in progress") and false
  // is returned; so is a request without an engine.
  bool request_manual_exit(const ExpectedPosition& expected, const QString& reason = QStringLiteral("Manual Exit"));
  bool manual_exit_running() const { return manual_exit_running_.load(); }

  std::shared_ptr<TradingApp> trading_app() const { return trading_app_; }
  int stop_timeout() const { return _stop_timeout; }
  int stop_attempts() const { return _stop_attempts.load(); }
  bool mtf_enabled() const { return _mtf_enabled.load(); }
  // True once the thread belongs to the thread keeper (see cleanup).
  bool self_deleting() const { return self_deleting_; }

 signals:
  void run_started();
  void initialized();
  // Last thing of a run, after the shutdown sequence; emitted once.
  void run_finished();
  void error_occurred(const QString& message);
  // What the engine reports while it runs without ending the run (entries
  // paused and why, market data not subscribed, ...); from the worker thread.
  void engine_notice(const QString& message);
  void token_expired(const QString& message);
  void position_closed(const QString& position, double pnl);
  // The shutdown's exit did not close the position: `message` says which one
  // is still open at the broker (also kept as shared state
  // "position_left_open" for a window that stopped listening).
  void position_left_open(const QString& message);
  // The shutdown could not write order rows the database refused: `message`
  // names the orders (also kept as shared state "rows_not_written").
  void rows_not_written(const QString& message);
  void risk_breach(const QString& reason);
  void status_update(const QString& status);
  void stop_progress(int percent);
  // The end of a manual exit: whether it sold the trade, and the status shown
  // ("Position exited", "Position already closed" or "Exit failed").
  void manual_exit_finished(bool ok, const QString& status);

 protected:
  void run() override;

 private:
  struct Relay;

  // The watchdog's action (GUI thread).
  void _force_stop();
  // The shutdown sequence (worker thread).
  void _do_worker_cleanup();
  // The shutdown's exit failed: the user is told which position stays open.
  void tell_position_left_open(TradingApp& app, TradeState& st);
  void run_engine();
  // Arms the watchdog on the GUI thread, whichever thread calls.
  void arm_watchdog(int ms);
  void emit_run_finished();
  void status(const QString& text);

  const std::shared_ptr<TradingApp> trading_app_;
  std::atomic<bool> _is_stopping{false};
  const int _stop_timeout;
  const int force_wait_ms_;
  std::atomic<int> _stop_attempts{0};
  mutable QMutex _mutex;
  std::map<QString, QVariant> _shared_state;
  std::atomic<bool> _mtf_enabled{false};
  std::atomic<bool> run_finished_sent_{false};
  std::mutex run_mutex_;  // held by run() from start to end
  bool self_deleting_ = false;
  std::atomic<bool> manual_exit_running_{false};
  std::thread manual_exit_worker_;  // GUI thread only
  // Lets the engine's risk listener reach this object only while it lives.
  const std::shared_ptr<Relay> relay_;
};

// Stops a running thread when its scope is left (nothing in the program uses
// it). A null thread is logged and kept.
class TradingThreadManager {
 public:
  static constexpr int WAIT_MS = 10000;
  static constexpr int EXTRA_WAIT_MS = 2000;

  explicit TradingThreadManager(TradingThread* thread);
  ~TradingThreadManager();
  TradingThreadManager(const TradingThreadManager&) = delete;
  TradingThreadManager& operator=(const TradingThreadManager&) = delete;

  TradingThread* get() const { return thread_; }

 private:
  TradingThread* thread_;
  int uncaught_ = 0;
};

}  // namespace kestrelvane
