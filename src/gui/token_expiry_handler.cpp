/*
 * Carries an expired broker session from report to renewed login. A report, from a caller or the
 * periodic check, records the expiry under _lock and emits a queued signal; on the GUI thread a
 * delayed step claims the recovery, a further event opens the dialogs, and _complete_recovery
 * drops the claim and emits the result. _is_expired and _recovery_in_progress together hold the
 * state that decides whether a report counts. One shared instance, behind its own mutex, is built
 * on first use and installed as the reporter.
 */
#include "gui/token_expiry_handler.h"
#include "gui/gui_logging.h"

#include <exception>
#include <utility>

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "Utils/redact.h"
#include "broker/broker_config_guard.h"
#include "gui/broker_dialogs.h"
#include "gui/broker_setup_flow.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/qt_convert.h"
#include "trade/sleeper.h"

namespace kestrelvane {
namespace {

const Logger& token_expiry_handler_log() {
  static const Logger log = get_logger("broker.token_expiry");
  return log;
}

const QString EXPIRED_REASON =
    QStringLiteral("Your broker session has expired. Please re-authenticate to resume trading.");

}  // namespace

// settings_ is declared before _refresh_interval and so filled first; the interval must come from
// the member, as the parameter is moved from by then.
TokenExpiryHandler::TokenExpiryHandler(TokenExpiryHandlerSettings settings)
    : settings_(std::move(settings)), _refresh_interval(settings_.refresh_interval_ms) {
  _refresh_timer = new QTimer(this);
  connect(_refresh_timer, &QTimer::timeout, this, &TokenExpiryHandler::_check_token_expiry);
  // The delay runs on the GUI thread, whatever thread reported.
  connect(
      this, &TokenExpiryHandler::recovery_start_requested, this,
      [this] { QTimer::singleShot(settings_.recovery_delay_ms, this, [this] { _start_recovery(); }); },
      Qt::QueuedConnection);
  _refresh_timer->start(_refresh_interval);
  // The timer's first tick comes a full interval later, five minutes by default. The queued
  // connection must exist by now, as this check may already request a recovery.
  _check_token_expiry();
  token_expiry_handler_log().info("TokenExpiryHandler initialized");
}

TokenExpiryHandler::~TokenExpiryHandler() = default;

void TokenExpiryHandler::handle_token_expired(const std::string& source, const std::string& error_msg,
                                              std::function<void()> recovery_callback) {
  try {
    {
      std::lock_guard lock(_lock);
      // With an expiry pending and no recovery running, the report is dropped along with its
      // callback. During a recovery it passes, so its callback can still join the list a
      // successful login runs.
      if (_is_expired && !_recovery_in_progress) {
        token_expiry_handler_log().debug("Token already expired, ignoring duplicate from {}", source);
        return;
      }
      token_expiry_handler_log().warning("Token expired detected by {}: {}", source, redact(error_msg));
      _is_expired = true;
      _expiry_time = now_utc();
      if (recovery_callback) _recovery_callbacks.push_back(std::move(recovery_callback));
    }
    emit token_expired(to_qstring(error_msg));
    emit recovery_start_requested();
  } catch (const std::exception& e) {
    token_expiry_handler_log().error("[TokenExpiryHandler.handle_token_expired] Failed: {}", e.what());
  }
}

void TokenExpiryHandler::_start_recovery() {
  {
    std::lock_guard lock(_lock);
    // A start queued behind a recovery that already succeeded has nothing left to recover.
    if (_recovery_in_progress || !_is_expired) return;
    // Tested and set under one lock hold, so a second queued start sees the mark and returns
    // instead of opening another dialog.
    _recovery_in_progress = true;
  }
  token_expiry_handler_log().info("Starting token recovery process");
  QTimer::singleShot(0, this, [this] { _show_auth_dialog(); });
}

// Re-reads the configuration, which may have changed during the delay. exec() runs a nested event
// loop, so timers and queued signals are still handled while the popup is open.
void TokenExpiryHandler::_show_auth_dialog() {
  bool ended = false;  // set by whichever step ends this recovery first
  // The first outcome wins. Cancelling the popup raises rejected, which ends the recovery as
  // failed; exec() then returns unaccepted and the second end_with(false) does nothing, so
  // recovery_completed is emitted once.
  const auto end_with = [&](bool success, const QString& token) {
    if (ended) return;
    ended = true;
    if (success) {
      _on_login_completed(token);
    } else {
      _on_login_cancelled();
    }
  };
  try {
    QWidget* parent = find_main_window();
    BrokerConfig config = detect_broker_config_state();
    // "stored" merely has to be non-blank to pass the test in _on_login_completed; it is not the
    // token.
    if (config.state == BrokerConfigState::TOKEN_VALID) return end_with(true, QStringLiteral("stored"));

    if (config.state == BrokerConfigState::NOT_CONFIGURED) {
      token_expiry_handler_log().info("[TokenExpiryHandler] Broker not configured — showing settings dialog");
      if (!_show_broker_settings_dialog(parent, config.setting)) return end_with(false, {});
      config = detect_broker_config_state();
      if (config.state == BrokerConfigState::TOKEN_VALID) return end_with(true, QStringLiteral("stored"));
      if (config.state == BrokerConfigState::NOT_CONFIGURED) return end_with(false, {});
    }

    const QString reason = config.state == BrokerConfigState::TOKEN_EXPIRED ? EXPIRED_REASON : QString();
    auto popup = make_broker_login_popup(parent, config.setting, reason);
    if (!popup) return end_with(false, {});
    connect(popup.get(), &BrokerLoginPopup::login_completed, this,
            [&](const QString& token) { end_with(true, token); });
    connect(popup.get(), &QDialog::rejected, this, [&] { end_with(false, {}); });
    const bool accepted = popup->exec() == QDialog::Accepted;
    if (!accepted) end_with(false, {});
    if (!ended) {
      // Accepted without a token handed over: nothing to run the callbacks on.
      ended = true;
      _on_login_completed({});
    }
    // The connected lambdas refer to locals of this function, so they are cut off before those go
    // out of scope.
    popup->disconnect(this);
  } catch (const std::exception& e) {
    token_expiry_handler_log().error("Failed to show auth dialog: {}", redact(e.what()));
    if (!ended) {
      ended = true;
      _complete_recovery(false);
    }
  }
}

void TokenExpiryHandler::_on_login_completed(const QString& token) {
  // Blank counts as failure: "  " trims to nothing, the expiry stays pending and the callbacks are
  // kept.
  if (token.trimmed().isEmpty()) {
    token_expiry_handler_log().warning("Re-authentication failed");
    _complete_recovery(false);
    return;
  }
  token_expiry_handler_log().info("Re-authentication successful");
  {
    std::lock_guard lock(_lock);
    // Cleared before the signal and the callbacks, so they find is_token_valid() true.
    // _recovery_in_progress stays set until the end, which keeps wait_for_recovery waiting while
    // the callbacks run.
    _is_expired = false;
    _expiry_time.reset();
  }
  emit token_refreshed();
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(_lock);
    // Taken out in one swap: each callback runs once, without the lock, and one that adds another
    // does not disturb the loop.
    callbacks.swap(_recovery_callbacks);
  }
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      token_expiry_handler_log().error("Recovery callback failed: {}", redact(e.what()));
    }
  }
  _complete_recovery(true);
}

void TokenExpiryHandler::_on_login_cancelled() {
  token_expiry_handler_log().warning("Re-authentication cancelled by user");
  _complete_recovery(false);
}

void TokenExpiryHandler::_complete_recovery(bool success) {
  {
    std::lock_guard lock(_lock);
    _recovery_in_progress = false;
    if (success) _is_expired = false;
  }
  emit recovery_completed(success);
  token_expiry_handler_log().info("Recovery completed: {}", success ? "success" : "failed");
  if (!success) {
    std::lock_guard lock(_lock);
    // Dropped after the signal, so a directly connected slot still finds the operations counted.
    _pending_operations.clear();
  }
}

void TokenExpiryHandler::_check_token_expiry() {
  try {
    const BrokerConfig config = detect_broker_config_state();
    if (config.state == BrokerConfigState::NOT_CONFIGURED) {
      bool visible = false;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (is_main_window_title(w->windowTitle()) && w->isVisible()) visible = true;
      }
      // An unconfigured broker is reported only while the main window shows, as the first check
      // runs in the constructor; an expired token is reported regardless.
      if (visible) {
        handle_token_expired("periodic_check", "Broker is not configured. Please set up your broker credentials.");
      } else {
        token_expiry_handler_log().debug(
            "[TokenExpiryHandler] Broker not configured but main window not yet open — skipping periodic "
            "NOT_CONFIGURED trigger");
      }
    } else if (config.state == BrokerConfigState::TOKEN_EXPIRED) {
      handle_token_expired("periodic_check", "Broker access token has expired.");
    }
  } catch (const std::exception& e) {
    token_expiry_handler_log().debug("Token check failed: {}", e.what());
  }
}

void TokenExpiryHandler::register_operation(const std::string& operation_id, Json context) {
  {
    std::lock_guard lock(_lock);
    _pending_operations.push_back({operation_id, std::move(context), now_utc()});
  }
  token_expiry_handler_log().debug("Registered pending operation: {}", operation_id);
}

bool TokenExpiryHandler::is_token_valid() const {
  std::lock_guard lock(_lock);
  return !_is_expired;
}

bool TokenExpiryHandler::is_recovery_in_progress() const {
  std::lock_guard lock(_lock);
  return _recovery_in_progress;
}

std::optional<Instant> TokenExpiryHandler::expiry_time() const {
  std::lock_guard lock(_lock);
  return _expiry_time;
}

std::size_t TokenExpiryHandler::pending_operation_count() const {
  std::lock_guard lock(_lock);
  return _pending_operations.size();
}

std::size_t TokenExpiryHandler::callback_count() const {
  std::lock_guard lock(_lock);
  return _recovery_callbacks.size();
}

// The state is tested before the time, so a timeout of 0 still gives one test. With 30 s and a
// poll of 0.5 s it sleeps at most 60 times, without _lock, which the GUI thread needs to finish.
// waited adds up requested sleeps, not measured time.
bool TokenExpiryHandler::wait_for_recovery(double timeout) {
  const auto sleeper = settings_.sleeper ? settings_.sleeper : real_sleeper();
  const StopEvent never;
  double waited = 0.0;
  while (true) {
    {
      std::lock_guard lock(_lock);
      if (!_recovery_in_progress && !_is_expired) return true;
    }
    if (waited >= timeout) return false;
    sleeper->sleep("token_recovery", settings_.poll_seconds, never);
    waited += settings_.poll_seconds;
  }
}

// A start still queued when this runs finds no expiry and does nothing, unless a new report came
// first.
void TokenExpiryHandler::reset() {
  {
    std::lock_guard lock(_lock);
    _is_expired = false;
    _expiry_time.reset();
    _recovery_in_progress = false;
    _pending_operations.clear();
    _recovery_callbacks.clear();
  }
  token_expiry_handler_log().info("Token expiry state reset");
}

// "Kestrelvane - Orders" matches, "Kestrelvane Settings" does not: a suffix needs the spaced
// hyphen.
bool TokenExpiryHandler::is_main_window_title(const QString& title) {
  return title == QStringLiteral("Kestrelvane") || title.startsWith(QStringLiteral("Kestrelvane - "));
}

QWidget* TokenExpiryHandler::find_main_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (is_main_window_title(w->windowTitle())) return w;
  }
  return nullptr;
}

namespace {

std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<TokenExpiryHandler>& instance() {
  static std::shared_ptr<TokenExpiryHandler> handler;
  return handler;
}

}  // namespace

TokenExpiryHandler& token_expiry_handler() {
  std::lock_guard lock(instance_mutex());
  auto& handler = instance();
  if (!handler) {
    // A reporting thread may hold the last reference: the object then goes on its own thread.
    handler = std::shared_ptr<TokenExpiryHandler>(new TokenExpiryHandler(), [](TokenExpiryHandler* h) {
      if (QThread::currentThread() == h->thread()) {
        delete h;
      } else {
        // Deletion is posted to the handler's own thread, because its child timer must not be
        // destroyed from another.
        h->deleteLater();
      }
    });
    install_token_expiry_reporter(handler);
  }
  return *handler;
}

bool token_expiry_handler_exists() {
  std::lock_guard lock(instance_mutex());
  return instance() != nullptr;
}

// Emptied under the mutex but released after it: gone drops its reference at the end, once the
// reporter has been uninstalled.
void _reset_token_expiry_handler(ResetKey) {
  std::shared_ptr<TokenExpiryHandler> gone;
  {
    std::lock_guard lock(instance_mutex());
    gone.swap(instance());
  }
  if (gone) install_token_expiry_reporter(nullptr);
}

}  // namespace kestrelvane
