// Telegram notices of a trading run (entry, exit, risk stop, token and feed
// events, stop, final P&L), sent through the Telegram Bot API by one worker
// thread so that no caller ever waits for the network.
//
// Threads: every notify_* and submit() may be called from any thread; they only
// queue. One worker thread ("Notifier") sends the queued messages one at a time,
// first in first out, and reads the settings on that thread (the settings
// object must allow reads from any thread). cleanup()/shutdown() from any thread
// but the worker.
//
// Failures: nothing here throws to its caller. A failed send is logged and
// dropped (no retry); a notice queued after cleanup() is refused with the log
// line "[Notifier.<operation>] Failed: cannot schedule new futures after shutdown".
// The bot token never reaches a log line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

// What the notifier reads: flat settings by key with a default, values decoded
// (a stored false is a truth value, a numeric chat id a number). The settings
// facade Config satisfies this through a small adapter; tests use a map.
class NotifierSettings {
 public:
  virtual ~NotifierSettings() = default;
  virtual Json get(std::string_view key, const Json& default_value) const = 0;
};

// The setting holding the Bot API address, and its default.
inline constexpr std::string_view TELEGRAM_API_BASE_KEY = "telegram_api_base";
inline constexpr std::string_view TELEGRAM_API_BASE_DEFAULT = "https://api.telegram.org";

struct NotifierOptions {
  std::chrono::milliseconds send_timeout{5000};
  // How long the destructor waits for queued messages before leaving the worker to end alone.
  std::chrono::milliseconds exit_wait{5000};
};

class Notifier {
 public:
  // A null `config` gives a disabled notifier. Logs "Telegram Notifier initialized
  // (enabled)" or "Telegram Notifier initialized (disabled - missing credentials)".
  explicit Notifier(std::shared_ptr<const NotifierSettings> config, NotifierOptions options = {});
  // cleanup(), then waits up to options.exit_wait for the queued messages.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool enabled() const;

  void notify_entry(const std::string& symbol, const std::string& direction, double price, double sl, double tp);
  // `on_sent` runs on the worker once Telegram took the message (answered
  // 200), never when the send failed or the message was refused.
  void notify_exit(const std::string& symbol, const std::string& direction, double entry_price, double exit_price,
                   double pnl, const std::string& reason = "Signal", std::function<void()> on_sent = nullptr);
  void notify_risk_breach(const std::string& reason);
  void notify_token_expired();
  void notify_token_refreshed(const std::string& detail = "");
  void notify_token_refresh_failed(const std::string& detail = "");
  void notify_ws_disconnect();
  void notify_ws_reconnected();
  void notify_stop_requested();
  void notify_shutdown(double pnl = 0.0);

  // Queues one send of `message` as it is (the trading thread's stop notice).
  // False when refused after cleanup().
  bool submit(std::string message);

  // Runs on the worker: posts `message`; true when Telegram answered 200.
  bool _send(const std::string& message);

  // Refuses further notices; the queued ones are still sent, in order. Returns at once.
  void cleanup();
  // cleanup(), then waits until the queue is sent, at most `bound`. True when the worker ended.
  bool shutdown(std::chrono::milliseconds bound);

 private:
  struct State;
  bool queue(std::string_view operation, std::string message, std::function<void()> on_sent = nullptr);
  std::shared_ptr<State> state_;
};

// Escapes "_", "*", "`" and "[" for Telegram's legacy Markdown.
std::string escape_telegram_markdown(std::string_view text);

}  // namespace kestrelvane
