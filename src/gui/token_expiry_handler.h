// The one place where an expired broker session is reported and renewed by
// the user. Adapters report through TokenExpiryReporter (this handler is
// installed as the process's reporter); a periodic check re-reads the stored
// configuration. Either starts one recovery on the GUI thread: the brokerage
// dialog when no broker is configured, else the login popup, over the main
// window; after a successful login the callbacks the reports left run in
// order.
//
// States: idle (no expiry) → waiting (a report accepted, recovery starts
// `recovery_delay_ms` later; further reports ignored) → recovering (reports
// add their callback and re-emit token_expired, no second dialog) → idle on
// success, or abandoned on cancel or failure (every report ignored until
// reset()).
//
// Threads: handle_token_expired may be called from any thread and returns at
// once; everything else, the timer, the dialogs and the callbacks run on the
// GUI thread. wait_for_recovery blocks its caller: never call it there. The
// lock is re-entrant and never held while a signal is emitted, a dialog is
// shown or a callback runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Utils/clock.h"
#include "Utils/reset_key.h"
#include "Utils/value.h"
#include "broker/token_expiry_reporter.h"

class QTimer;
class QWidget;

namespace kestrelvane {

class Sleeper;

struct TokenExpiryHandlerSettings {
  int refresh_interval_ms = 300000;  // the periodic check
  int recovery_delay_ms = 100;       // from an accepted report to the recovery start
  double poll_seconds = 0.5;         // wait_for_recovery's test interval
  std::shared_ptr<Sleeper> sleeper;  // wait_for_recovery's waits; null: real time
};

class TokenExpiryHandler : public QObject, public TokenExpiryReporter {
  Q_OBJECT

 public:
  struct PendingOperation {
    std::string id;
    Json context;
    Instant timestamp;
  };

  // GUI thread, after the application object exists. Starts the timer and
  // runs the periodic check once.
  explicit TokenExpiryHandler(TokenExpiryHandlerSettings settings = {});
  ~TokenExpiryHandler() override;

  // Any thread; never blocks, never throws.
  void handle_token_expired(const std::string& source, const std::string& error_msg,
                            std::function<void()> recovery_callback = {}) override;
  void register_operation(const std::string& operation_id, Json context);
  // No expiry pending.
  bool is_token_valid() const;
  // True once neither a recovery runs nor an expiry is pending; false when
  // `timeout` seconds pass first. Blocks the caller.
  bool wait_for_recovery(double timeout = 30.0);
  // Back to idle: expiry, time, recovery mark, operations and callbacks dropped.
  void reset();
  // A recovery's dialog step has started and not ended.
  bool is_recovery_in_progress() const;
  std::optional<Instant> expiry_time() const;
  std::size_t pending_operation_count() const;
  std::size_t callback_count() const;

  void _start_recovery();
  void _show_auth_dialog();
  void _on_login_completed(const QString& token);
  void _on_login_cancelled();
  void _complete_recovery(bool success);
  void _check_token_expiry();

  // The main window among the top-level windows: titled "Kestrelvane" or
  // "Kestrelvane - …"; the first one, visible or not; null when none.
  static QWidget* find_main_window();
  static bool is_main_window_title(const QString& title);

  QTimer* refresh_timer() const { return _refresh_timer; }
  int refresh_interval() const { return _refresh_interval; }

 signals:
  void token_expired(const QString& message);
  void token_refreshed();
  void recovery_completed(bool success);
  // Internal: a report asks the GUI thread to start a recovery. A signal
  // connected once, queued, rather than a functor made per report: the
  // functor would be built on the reporting thread and deleted on the GUI
  // thread behind Qt's event-queue lock, a hand-off the thread checker
  // cannot see.
  void recovery_start_requested();

 private:
  const TokenExpiryHandlerSettings settings_;
  mutable std::recursive_mutex _lock;
  bool _is_expired = false;
  std::optional<Instant> _expiry_time;
  bool _recovery_in_progress = false;
  std::vector<std::function<void()>> _recovery_callbacks;
  std::vector<PendingOperation> _pending_operations;
  QTimer* _refresh_timer = nullptr;
  const int _refresh_interval;
};

// The process's handler, created on first use (GUI thread, after the
// application object) and installed as the token-expiry reporter.
TokenExpiryHandler& token_expiry_handler();
// Whether it has been created.
bool token_expiry_handler_exists();
// Uninstalls and destroys it (tests).
void _reset_token_expiry_handler(ResetKey key);

}  // namespace kestrelvane
