/*
 * Drives one engine run on a worker thread: it initialises and runs the engine, turns the outcome
 * into signals, then works through the shutdown stages on that same thread. A stop from elsewhere
 * sets flags, wakes the engine's waits and arms a timer that repeats the stop a bounded number of
 * times. A manual exit uses the engine's order executor too, but on a second worker that is joined
 * before the next one starts and before the object dies. Atomics carry the stop and exit state
 * between threads, a mutex guards the shared values, and a locked relay separates engine callbacks
 * from the object's lifetime.
 */
#include "gui/gui_logging.h"
#include "trading_thread.h"

#include <cxxabi.h>

#include <cstdlib>

#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>

#include <exception>
#include <mutex>
#include <typeinfo>

#include "Utils/errors.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "data/trade_state_manager.h"
#include "gui/post_to.h"
#include "gui/quoted_mark.h"
#include "gui/qt_convert.h"
#include "gui/thread_keeper.h"
#include "new_main.h"
#include "trade/order_executor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

const Logger& trading_thread_qt_log() {
  static const Logger log = get_logger("trading_thread");
  return log;
}

// The reference makes typeid report the thrown object's dynamic type, not std::exception. If
// demangling fails, the mangled name is returned instead.
std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  // The demangler allocates its result with malloc, so it is released with free, after the text
  // has been copied into `name`. Freeing null does nothing.
  std::free(demangled);
  return name;
}

QString text_of(const std::exception& e) { return to_qstring(redact(e.what())); }

// Queued here, on the run's own thread, while its notifier still takes work:
// by the time the window hears of the expiry the run may have shut it down.
void notify_token_expired(TradingApp& app) {
  // The callers are inside a catch block and still have to emit token_expired, so a notifier
  // failure ends here as a log line and does not escape.
  try {
    if (const auto notifier = app.notifier()) notifier->notify_token_expired();
  } catch (const std::exception& e) {
    trading_thread_qt_log().warning("Telegram notify of the token expiry failed: {}", redact(e.what()));
  }
}

}  // namespace

// With no day figure, a limit P&L of -50 and 2 trades, the line reads "Loss limit's P&L: ₹-50.00 |
// Trades: 2", and `estimate` plays no part.
QString daily_pnl_status(std::optional<double> day_pnl, bool estimate, double limit_pnl, long long trades) {
  const QString count = QStringLiteral(" | Trades: ") + QString::number(trades);
  const QString limit = QStringLiteral("₹") + to_qstring(fixed(limit_pnl, 2));
  if (!day_pnl) return QStringLiteral("Loss limit's P&L: ") + limit + count;
  QString line = QStringLiteral("Daily P&L: ₹") + to_qstring(fixed(*day_pnl, 2)) +
                 (estimate ? QString(QUOTED_MARK) : QString()) + count;
  // An empty view means there is no separate loss-limit figure to show, so the line ends after the
  // trade count.
  if (const std::string view = loss_limit_view(*day_pnl, limit_pnl); !view.empty())
    line += QStringLiteral(" | ") + to_qstring(view);
  return line;
}

// The engine's risk manager keeps its listeners for its own life, which may
// be longer than this object's: the listener reaches the thread through this
// relay, which the destructor disconnects.
struct TradingThread::Relay {
  // Held for the whole emit, not just the null test: detach() therefore waits for a callback in
  // progress, and later callbacks find no owner. A directly connected slot runs under this lock
  // and must not come back into the relay, since the mutex is not recursive.
  std::mutex mutex;
  TradingThread* owner = nullptr;

  void breach(const std::string& reason) {
    std::lock_guard lock(mutex);
    if (owner) emit owner->risk_breach(to_qstring(reason));
  }
  void notice(const std::string& message) {
    std::lock_guard lock(mutex);
    if (owner) emit owner->engine_notice(to_qstring(message));
  }
  void detach() {
    std::lock_guard lock(mutex);
    owner = nullptr;
  }
};

// Timeouts of 0 or less are replaced by the defaults, so a `stop_timeout_ms` of 0 gives 10000 ms
// and a `force_wait_ms` of 0 gives 2000 ms.
TradingThread::TradingThread(std::shared_ptr<TradingApp> trading_app, QObject* parent, int stop_timeout_ms,
                             int force_wait_ms)
    : QThread(parent),
      trading_app_(std::move(trading_app)),
      _stop_timeout(stop_timeout_ms > 0 ? stop_timeout_ms : DEFAULT_STOP_TIMEOUT_MS),
      force_wait_ms_(force_wait_ms > 0 ? force_wait_ms : DEFAULT_FORCE_WAIT_MS),
      relay_(std::make_shared<Relay>()) {
  relay_->owner = this;
  setObjectName(QStringLiteral("TradingThread"));
  trading_thread_qt_log().info("TradingThread initialised");
}

// The order matters: the manual-exit worker emits through this object, so it is joined first; then
// engine callbacks are cut off; then the run itself is awaited. Destroying a joinable std::thread
// would terminate the process.
TradingThread::~TradingThread() {
  // A manual exit in a broker call ends within that call's time-out.
  if (manual_exit_worker_.joinable()) manual_exit_worker_.join();
  relay_->detach();
  if (isRunning()) {
    // Destroying a running QThread aborts the process: end the run first.
    trading_thread_qt_log().warning("TradingThread destroyed while running - stopping the engine and waiting for the run to end");
    // This wait has no time limit, so the destructor blocks until the engine has reacted to the
    // stop and the shutdown sequence is done.
    if (trading_app_) trading_app_->stop();
    wait();
  }
  // QThread::wait is a futex the sanitizer cannot see; this lock, held by the
  // whole run, shows that the run's writes come before the delete.
  std::lock_guard ended(run_mutex_);
}

void TradingThread::status(const QString& text) { emit status_update(text); }

// Both run() and the watchdog may get here. The exchange returns the previous value, so only the
// first caller sees false and emits.
void TradingThread::emit_run_finished() {
  if (!run_finished_sent_.exchange(true)) emit run_finished();
}

// ---------------------------------------------------------------------------
// Worker thread

void TradingThread::run() {
  std::lock_guard running(run_mutex_);
  // The engine and the shutdown have separate handlers, so an engine failure cannot skip the
  // shutdown sequence, and a std::exception from either does not leave run(), where it would
  // terminate the process.
  try {
    run_engine();
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("TradingThread crashed: {}", redact(e.what()));
  }
  try {
    _do_worker_cleanup();
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("Error during worker cleanup: {}", redact(e.what()));
  }
  status(QStringLiteral("Trading thread finished"));
  trading_thread_qt_log().info("Trading thread finished");
  // Emitted before run() returns, so QThread's own `finished` comes later and isRunning() may
  // still be true when a receiver reacts.
  emit_run_finished();
}

void TradingThread::run_engine() {
  const auto app = trading_app_;
  if (!app) {
    trading_thread_qt_log().error("No trading app to run");
    emit error_occurred(QStringLiteral("No trading app to run"));
    return;
  }
  // The handlers go from the specific types to std::exception because the first match wins. Token
  // expiry leads to token_expired, the others to error_occurred, and none rethrows, so run() goes
  // on to the shutdown in each case.
  try {
    emit run_started();
    status(QStringLiteral("Trading thread started"));
    trading_thread_qt_log().info("Trading thread started");

    // Read once per run, before the engine starts: changing the setting later does not alter what
    // mtf_enabled() returns.
    _mtf_enabled.store(state_manager().get_state().use_mtf_filter());
    if (_mtf_enabled.load()) status(QStringLiteral("Multi-Timeframe Filter enabled"));

    // Set before initialize: settling what an earlier run left may report already.
    app->set_error_callback([relay = relay_](const std::string& message) { relay->notice(message); });
    // A false return is turned into an exception to share the path of a thrown failure. It lands
    // in the last handler, and the window gets "TradingThread crashed: TradingApp.initialize()
    // reported a failure" followed by the exception's type.
    if (!app->initialize()) throw std::runtime_error("TradingApp.initialize() reported a failure");

    // The risk manager exists only now. A breach is re-emitted on the thread
    // that raised it and reaches the window queued.
    auto risk = app->risk_manager();
    if (!risk) throw MissingComponentError("'TradingApp' object has no attribute 'risk_manager'");
    risk->add_risk_breach_listener([relay = relay_](const std::string& reason) { relay->breach(reason); });

    // Sent once the breach listener is in place and before the engine's run takes over this
    // thread.
    emit initialized();
    app->run();
  } catch (const TokenExpiredError& e) {
    const QString text =
        QStringLiteral("Token expired or invalid — re-authentication required. Details: ") + text_of(e);
    trading_thread_qt_log().critical("{}", to_std(text));
    notify_token_expired(*app);
    emit token_expired(text);
    status(QStringLiteral("Trading stopped: Token expired — please re-login"));
  } catch (const DatabaseInUseError& e) {
    // Refused before anything was placed or settled: the text says it all.
    trading_thread_qt_log().error("{}", redact(e.what()));
    emit error_occurred(text_of(e));
  } catch (const MissingComponentError& e) {
    trading_thread_qt_log().error("TradingThread attribute error: {}", redact(e.what()));
    emit error_occurred(QStringLiteral("Internal error in trading thread: ") + text_of(e));
  } catch (const std::exception& e) {
    const QString text = QStringLiteral("TradingThread crashed: ") + text_of(e);
    trading_thread_qt_log().error("{}", to_std(text));
    // No stack of the throw site exists in C++: the failure's type stands in for it.
    emit error_occurred(text + QStringLiteral("\n\n") + to_qstring(type_name(e)) + QStringLiteral(": ") +
                        text_of(e));
  }
}

// Reads the state afresh instead of reusing the position seen before the exit, because an earlier
// sell may have settled meanwhile. The same text then goes to the log, the shared state, the
// status line, the notifier and the signal.
void TradingThread::tell_position_left_open(TradingApp& app, TradeState& st) {
  std::optional<std::string> position, symbol;
  long long qty = 0;
  try {
    position = st.current_position();
    symbol = st.current_trading_symbol();
    qty = st.positions_hold();
  } catch (const std::exception&) {
    position.reset();
  }
  if (!position || position->empty()) return;  // closed after all (an earlier sell settled)
  // With position CALL, no symbol and 50 held, the middle of the text reads "CALL (unknown
  // contract) x50".
  const std::string text = "The position was NOT closed at shutdown: " + *position + " " +
                           symbol.value_or("(unknown contract)") + " x" + std::to_string(qty) +
                           " is still open at the broker. Close it there, or start trading again to manage it.";
  trading_thread_qt_log().error("{}", text);
  // Stored before the signal goes out, so a receiver that looks up the shared state finds the text
  // already there.
  set_shared_state(QStringLiteral("position_left_open"), to_qstring(text));
  status(to_qstring(text));
  // A notifier failure is only logged, so the signal to the window below is still emitted.
  try {
    if (const auto notifier = app.notifier()) notifier->submit(text);
  } catch (const std::exception& e) {
    trading_thread_qt_log().warning("Telegram notice of the open position failed: {}", redact(e.what()));
  }
  emit position_left_open(to_qstring(text));
}

// The stage order is deliberate: the exit needs the engine still usable, and the summary and the
// shutdown notice need figures that the clean-up and the state reset come after. The unsubscribe,
// summary, clean-up and reset stages each catch their own errors so that the next one still runs;
// what escapes them ends in the outer handler as error_occurred.
void TradingThread::_do_worker_cleanup() {
  try {
    emit stop_progress(30);
    const auto app = trading_app_;
    if (!app) {
      emit stop_progress(100);
      return;
    }
    auto& st = state_manager().get_state();
    // An entry still in flight ends early on the stop and places nothing new.
    app->stop();

    // Holding the order lock waits for an entry in flight, so what it bought is exited here.
    if (auto executor = app->executor()) {
      // Kept until the end of this block, so no other holder of the order lock can act between
      // reading the position and exiting it.
      auto order_lock = executor->hold_order_lock();
      std::optional<std::string> position;
      try {
        position = st.current_position();
      } catch (const std::exception&) {
        position.reset();
      }
      if (position && !position->empty()) {
        status(QStringLiteral("Exiting position: ") + to_qstring(*position));
        trading_thread_qt_log().info("Exiting position during shutdown: {}", *position);
        try {
          // No expected position is passed, unlike in request_manual_exit: the position was read
          // just above under the order lock, and no trader's earlier confirmation has to be
          // matched.
          const ExitResult result = executor->exit_position(std::string("Manual stop - app exit"));
          if (result.ok) {
            emit position_closed(to_qstring(*position), result.pnl);
          } else {
            tell_position_left_open(*app, st);
          }
        } catch (const TokenExpiredError& e) {
          const QString text =
              QStringLiteral("Token expired during position exit — re-authentication required. Details: ") +
              text_of(e);
          trading_thread_qt_log().critical("{}", to_std(text));
          notify_token_expired(*app);
          emit token_expired(text);
        } catch (const std::exception& e) {
          trading_thread_qt_log().error("Error exiting position: {}", redact(e.what()));
          emit error_occurred(QStringLiteral("Error during position exit: ") + text_of(e));
        }
      }
    }

    emit stop_progress(60);
    status(QStringLiteral("Disconnecting from WebSocket..."));
    try {
      // Comes after the exit attempt, so this sequence leaves the feed subscribed while the
      // position is being sold.
      if (auto ws = app->ws()) ws->unsubscribe();
      trading_thread_qt_log().info("WebSocket unsubscribed");
    } catch (const std::exception& e) {
      trading_thread_qt_log().error("WebSocket unsubscribe error: {}", redact(e.what()));
    }

    emit stop_progress(80);
    try {
      // Starting from the fallback map means that an engine that never got a risk manager still
      // yields a complete summary.
      Json summary = RiskManager::fallback_summary();
      if (auto risk = app->risk_manager()) summary = risk->get_risk_summary();
      trading_thread_qt_log().info("Risk summary at shutdown: {}", summary.dump());
      const Json pnl = summary.value("pnl_today", Json(0.0));
      const Json trades = summary.value("trades_today", Json(0));
      // The type is checked before converting because get on a null or a string would throw and
      // cost the whole status line.
      const long long count = trades.is_number() ? trades.get<long long>() : 0LL;
      // The summary's P&L is the loss limit's view; day_pnl is the day's own,
      // from the same read (null when the rows could not be read).
      const Json day = summary.value("day_pnl", Json());
      // Comparing with a JSON true counts a null or a value of another type as false instead of
      // throwing.
      const bool estimate = summary.value("day_pnl_estimate", Json(false)) == Json(true);
      // A null day_pnl becomes an empty optional, which selects the loss-limit wording. The
      // fallback map, with its zeros, gives "Loss limit's P&L: ₹0.00 | Trades: 0".
      status(daily_pnl_status(day.is_number() ? std::optional(day.get<double>()) : std::nullopt, estimate,
                              pnl.is_number() ? pnl.get<double>() : 0.0, count));
    } catch (const std::exception& e) {
      trading_thread_qt_log().error("Risk summary error: {}", redact(e.what()));
    }

    if (auto notifier = app->notifier()) {
      // Taken from the trade state before the reset further down; a missing or unreadable value is
      // reported as 0.
      double pnl = 0.0;
      try {
        pnl = st.current_pnl().value_or(0.0);
      } catch (const std::exception&) {
        pnl = 0.0;
      }
      // Handed over before the engine's clean-up, while the notifier still takes work.
      notifier->notify_shutdown(pnl);
    }

    status(QStringLiteral("Cleaning up resources..."));
    try {
      app->cleanup();
      trading_thread_qt_log().info("Trading app cleanup completed");
    } catch (const std::exception& e) {
      trading_thread_qt_log().error("Cleanup error: {}", redact(e.what()));
    }
    // The clean-up logged it and sent it to Telegram; the window shows it.
    if (const std::string rows = app->rows_not_written(); !rows.empty()) {
      set_shared_state(QStringLiteral("rows_not_written"), to_qstring(rows));
      status(to_qstring(rows));
      emit rows_not_written(to_qstring(rows));
    }

    status(QStringLiteral("Resetting state manager..."));
    try {
      // Placed after the last use of `st`, which refers to the state being reset: the position and
      // P&L read above must be those of this run.
      state_manager().reset_for_backtest();
      trading_thread_qt_log().info("State manager reset completed");
    } catch (const std::exception& e) {
      trading_thread_qt_log().error("State manager reset error: {}", redact(e.what()));
    }

    emit stop_progress(100);
    status(QStringLiteral("Shutdown complete"));
    trading_thread_qt_log().info("Graceful shutdown completed");
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("Error during worker cleanup: {}", redact(e.what()));
    emit error_occurred(QStringLiteral("Error during shutdown: ") + text_of(e));
  }
}

// ---------------------------------------------------------------------------
// Stopping

void TradingThread::stop() {
  try {
    bool expected = false;
    // The running test comes first, so a call on an idle thread does not raise the flag. The
    // compare-exchange then lets a single caller through; later calls only log.
    if (!isRunning() || !_is_stopping.compare_exchange_strong(expected, true)) {
      trading_thread_qt_log().debug("Stop called but not applicable. is_stopping={}, isRunning={}",
                  _is_stopping.load() ? "True" : "False", isRunning() ? "True" : "False");
      return;
    }
    // Each accepted stop begins a new count and so gets the full three force-stop attempts.
    _stop_attempts.store(0);
    status(QStringLiteral("Initiating graceful shutdown..."));
    trading_thread_qt_log().info("Initiating graceful thread shutdown");
    if (trading_app_) {
      // The flag alone would not wake a thread that is already waiting, so the event is set for
      // sleepers and the tick queue is interrupted for its reader.
      trading_app_->should_stop.store(true);
      trading_app_->_stop_event->set();
      trading_app_->_tick_queue().interrupt();
    }
    arm_watchdog(_stop_timeout);
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread.stop] Failed: {}", redact(e.what()));
    emit error_occurred(QStringLiteral("Failed to initiate stop: ") + text_of(e));
  }
}

// The timer has this object as its context, so Qt drops it if the object is destroyed before it
// fires.
void TradingThread::arm_watchdog(int ms) {
  // A timer needs the event loop of the object's own (GUI) thread; stop may
  // come from a plain thread without one.
  post_to(this, [this, ms] { QTimer::singleShot(ms, this, [this] { _force_stop(); }); });
}

// Whatever the notifier does, stop() at the end still runs and sets the same flag, so a failed
// notice cannot prevent the stop.
void TradingThread::request_stop() {
  try {
    if (trading_app_) {
      // Queued before the flag lets the worker's shutdown notice go: Telegram
      // reads the stop first, then the shutdown.
      if (auto notifier = trading_app_->notifier()) notifier->notify_stop_requested();
      trading_app_->should_stop.store(true);
      status(QStringLiteral("Stop requested"));
      trading_thread_qt_log().info("Stop requested via should_stop flag");
    }
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread.request_stop] Failed: {}", redact(e.what()));
  }
  stop();
}

void TradingThread::_force_stop() {
  try {
    // The timer is not cancelled when a run ends in time, so firing late is normal and ends here.
    if (!isRunning() || !_is_stopping.load()) return;
    // With the defaults, the attempts begin about 10000, 12200 and 14400 ms after the stop: each
    // waits 2000 ms and the next is armed 200 ms later. The third gives up at about 16400 ms.
    const int attempt = ++_stop_attempts;
    trading_thread_qt_log().warning("Force-stopping thread (attempt {}): did not finish within {}ms", attempt, _stop_timeout);
    status(QStringLiteral("Force stopping thread (timeout)"));
    emit error_occurred(QStringLiteral(
        "Thread did not stop gracefully within timeout. Force terminating. Some resources may not be cleaned up "
        "properly."));
    // Never a cancellation: the stops are raised again and the run is given time to end.
    if (trading_app_) trading_app_->stop();
    // Blocks the thread that owns this object for up to `force_wait_ms_`, which is why the wait is
    // short and split into attempts.
    if (!wait(static_cast<unsigned long>(force_wait_ms_))) {
      trading_thread_qt_log().error("Thread refused to terminate after force stop");
      if (attempt < MAX_STOP_ATTEMPTS) {
        arm_watchdog(REARM_MS);
        return;
      }
    }
    // Reached when the run has ended or the attempts are used up. Clearing the flag lets a later
    // stop() start a new round if the thread is still running.
    _is_stopping.store(false);
    // The run emits run_finished itself when it ends; this covers a run that ended without it.
    if (isFinished()) emit_run_finished();
    trading_thread_qt_log().warning("Thread force stop completed");
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread._force_stop] Failed: {}", redact(e.what()));
    _is_stopping.store(false);
    if (isFinished()) emit_run_finished();
  }
}

// Call it from another thread, since a QThread cannot wait for itself. As QThread::wait defines
// it, the result is also true for a thread that was never started.
bool TradingThread::wait_for_finished(int timeout_ms) {
  try {
    if (timeout_ms <= 0) timeout_ms = DEFAULT_WAIT_MS;
    return wait(static_cast<unsigned long>(timeout_ms));
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread.wait_for_finished] Failed: {}", redact(e.what()));
    return false;
  }
}

void TradingThread::set_shared_state(const QString& key, const QVariant& value) {
  try {
    // The worker writes here during shutdown while other threads may read, so each access takes
    // the lock.
    QMutexLocker lock(&_mutex);
    _shared_state[key] = value;
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread.set_shared_state] Failed: {}", redact(e.what()));
  }
}

QVariant TradingThread::get_shared_state(const QString& key, const QVariant& default_value) const {
  try {
    QMutexLocker lock(&_mutex);
    auto it = _shared_state.find(key);
    // The return value is copied while the lock is still held, so a concurrent write cannot change
    // it under the caller.
    return it == _shared_state.end() ? default_value : it->second;
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread.get_shared_state] Failed: {}", redact(e.what()));
    return default_value;
  }
}

// Blocks for at most about 7000 ms, 5000 and then 2000. A thread that is not running needs no stop
// and is left as it is.
void TradingThread::cleanup() {
  trading_thread_qt_log().info("[TradingThread] Starting GUI-thread cleanup");
  try {
    if (isRunning()) {
      request_stop();
      if (!wait(CLEANUP_WAIT_MS)) {
        trading_thread_qt_log().warning("Thread did not stop during cleanup, terminating");
        // The watchdog needs the GUI event loop, which the waits here block, so the engine's stop
        // is raised directly.
        if (trading_app_) trading_app_->stop();
        if (!wait(CLEANUP_EXTRA_WAIT_MS)) {
          trading_thread_qt_log().error("Thread still running after cleanup - it is kept until it ends");
          // Set before the hand-over, because from then on the keeper decides when the object is
          // deleted. No member is touched after adopt().
          self_deleting_ = true;
          thread_keeper().adopt(this);
        }
      }
    }
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[TradingThread.cleanup] Failed: {}", redact(e.what()));
  }
  trading_thread_qt_log().info("[TradingThread] Cleanup completed");
}

// ---------------------------------------------------------------------------
// Manual exit

bool TradingThread::request_manual_exit(const ExpectedPosition& expected, const QString& reason) {
  bool idle = false;
  // Claims the single exit slot in one step, so two quick requests cannot both pass. From here on,
  // each path that starts no worker has to clear the flag again, or later exits would be refused.
  if (!manual_exit_running_.compare_exchange_strong(idle, true)) {
    trading_thread_qt_log().warning("[ManualExit] Exit already in progress");
    status(QStringLiteral("Exit already in progress"));
    return false;
  }
  // The previous worker has done its work (it clears the flag last): only its end is left.
  if (manual_exit_worker_.joinable()) manual_exit_worker_.join();
  std::shared_ptr<OrderExecutor> executor;
  try {
    if (trading_app_) executor = trading_app_->executor();
  } catch (const std::exception& e) {
    trading_thread_qt_log().error("[ManualExit] Failed: {}", redact(e.what()));
  }
  if (!executor) {
    trading_thread_qt_log().warning("[ManualExit] No order executor - nothing exited");
    manual_exit_running_.store(false);
    return false;
  }
  trading_thread_qt_log().info("[ManualExit] Exiting {} {}", expected.position.value_or("None"), expected.symbol.value_or("None"));
  // The worker has its own copies of the expected trade and the reason, and its share of the
  // executor keeps that alive during the call. `this` is a plain pointer, valid because the
  // destructor joins the worker.
  manual_exit_worker_ = std::thread([this, executor, expected, why = to_std(reason)] {
    // Failure is the starting value, so an exception or a plain refusal leaves "Exit failed" and
    // false without further code.
    QString text = QStringLiteral("Exit failed");
    bool ok = false;
    try {
      // Passing the confirmed trade lets the executor report that the position has changed. That
      // case shows "Position already closed" but keeps `ok` false, because this request sold
      // nothing.
      const ExitResult result = executor->exit_position(why, expected);
      ok = result.ok;
      if (result.ok) {
        text = QStringLiteral("Position exited");
        emit position_closed(to_qstring(result.position), result.pnl);
      } else if (result.position_changed) {
        text = QStringLiteral("Position already closed");
      }
    } catch (const std::exception& e) {
      trading_thread_qt_log().error("[ManualExit] Failed: {}", redact(e.what()));
    }
    status(text);
    emit manual_exit_finished(ok, text);
    manual_exit_running_.store(false);
  });
  return true;
}

// ---------------------------------------------------------------------------
// Scope guard

TradingThreadManager::TradingThreadManager(TradingThread* thread)
    : thread_(thread), uncaught_(std::uncaught_exceptions()) {
  // A null thread is accepted here because the destructor tests for it before use.
  if (!thread_) trading_thread_qt_log().error("TradingThreadManager given no thread");
}

// Waits up to 10000 ms, then 2000 ms more after raising the engine's stop again. The thread is not
// deleted here, since the guard does not own it.
TradingThreadManager::~TradingThreadManager() {
  try {
    // Compared with the count at construction, not with zero: a guard built during another
    // unwinding starts at 1, and leaving normally gives 1 > 1, false. Built at 0 and left by a
    // throw, it gives 1 > 0.
    if (std::uncaught_exceptions() > uncaught_) trading_thread_qt_log().error("TradingThreadManager scope left by an exception");
    if (!thread_ || !thread_->isRunning()) return;
    trading_thread_qt_log().info("TradingThreadManager cleaning up thread");
    thread_->request_stop();
    if (!thread_->wait_for_finished(WAIT_MS)) {
      trading_thread_qt_log().warning("Thread timeout in context manager, forcing termination");
      if (auto app = thread_->trading_app()) app->stop();
      thread_->wait(EXTRA_WAIT_MS);
    }
  } catch (const std::exception& e) {
    // Caught here because an exception leaving a destructor would terminate the process.
    trading_thread_qt_log().error("[TradingThreadManager] Failed: {}", redact(e.what()));
  }
}

}  // namespace kestrelvane

// The header is not named after this file, so its moc output is included here.
#include "moc_trading_thread.cpp"
