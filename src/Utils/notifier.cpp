/*
 * Sends trading events to a Telegram chat from one background thread, so the notify_ methods do
 * not wait for the network. They build a Markdown text and hand it to queue(), which stores it in
 * State; run() takes the texts in order and posts each through send(). The worker shares ownership
 * of State, which therefore outlives the Notifier while a send is still going. cleanup() refuses
 * new work, and shutdown() also waits, for a bounded time, until the queued texts have been tried.
 */
#include "Utils/notifier.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BaseEnums.h"
#include "Utils/guarded.h"
#include "Utils/http_client.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/threads.h"

namespace kestrelvane {

namespace {

const Logger& notifier_log() {
  static const Logger l = get_logger("Utils.notifier");
  return l;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "₹12" and n = 1 the
    // rupee sign takes bytes 0 to 2, and the cut falls at byte 3, where the next character starts.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// A value placed inside `code`: legacy Markdown cannot escape there, so a backquote is dropped.
std::string code_text(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '`') out.push_back(c);
  return out;
}

std::string money(double x) { return fixed(x, 2); }

}  // namespace

// Escapes the characters that open an entity in legacy Markdown, the parse_mode send() asks for;
// an unpaired one can make Telegram reject the message. STOP_LOSS becomes STOP\_LOSS.
std::string escape_telegram_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_' || c == '*' || c == '`' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct Notifier::State {
  std::shared_ptr<const NotifierSettings> config;
  NotifierOptions options;
  bool enabled = false;
  HttpClient http;

  // Guards queue, accepting and finished; cv signals a change to them.
  std::mutex mutex;
  std::condition_variable cv;
  struct Queued {
    std::string message;
    std::function<void()> on_sent;
  };
  std::deque<Queued> queue;
  bool accepting = true;
  bool finished = false;
  std::thread worker;

  bool is_configured() {
    try {
      if (!config) return false;
      // Only false, 0, no and off, in any case, switch sending off here; otherwise the token and
      // the chat id decide, and both must be truthy.
      std::string flag = lower_text(py_str(config->get("telegram_enabled", Json(true))));
      if (flag == "false" || flag == "0" || flag == "no" || flag == "off") return false;
      return truthy(config->get("telegram_bot_token", Json(""))) && truthy(config->get("telegram_chat_id", Json("")));
    } catch (const std::exception& e) {
      notifier_log().error("[Notifier._is_configured] Failed: {}", e.what());
      return false;
    }
  }

  bool send(const std::string& message) {
    if (!enabled) {
      notifier_log().debug("Telegram not configured, skipping notification");
      return false;
    }
    // Declared outside the try so that the handler below can still mask the token, which is part
    // of the request URL.
    std::vector<std::string> secrets;
    try {
      Json token_value = config->get("telegram_bot_token", Json(""));
      std::string token = token_value.is_string() ? token_value.get<std::string>() : py_str(token_value);
      secrets.push_back(token);
      Json chat_id = config->get("telegram_chat_id", Json(""));
      Json base_value = config->get(TELEGRAM_API_BASE_KEY, Json(std::string(TELEGRAM_API_BASE_DEFAULT)));
      // An empty or non-text setting falls back to the default. Trailing slashes are cut because
      // the path below starts with one.
      std::string base = base_value.is_string() && !base_value.get<std::string>().empty()
                             ? base_value.get<std::string>()
                             : std::string(TELEGRAM_API_BASE_DEFAULT);
      while (!base.empty() && base.back() == '/') base.pop_back();

      Json body;
      body["chat_id"] = chat_id;
      body["text"] = message;
      body["parse_mode"] = "Markdown";
      body["disable_web_page_preview"] = true;
      HttpResponse r = http.post_json(base + "/bot" + token + "/sendMessage", body, {}, options.send_timeout);

      if (r.transport_ok() && r.status == 200) {
        notifier_log().debug("Telegram notification sent: {}...", first_chars(message, 50));
        return true;
      }
      if (r.transport_ok()) {
        notifier_log().warning("Telegram send failed: {} - {}", r.status, redact(r.body, secrets));
      } else if (r.timed_out()) {
        notifier_log().warning("Telegram request timed out");
      } else if (r.connection_failed()) {
        notifier_log().warning("Telegram connection error: {}", redact(r.error, secrets));
      } else {
        notifier_log().warning("Telegram send failed: {}", redact(r.error, secrets));
      }
      return false;
    } catch (const std::exception& e) {
      notifier_log().warning("Telegram send failed: {}", redact(e.what(), secrets));
      return false;
    }
  }

  void run() {
    for (;;) {
      Queued next;
      {
        std::unique_lock lock(mutex);
        // Texts still queued when accepting turns false are tried before the loop ends, since only
        // an empty queue breaks it.
        cv.wait(lock, [&] { return !queue.empty() || !accepting; });
        if (queue.empty()) break;  // refused further work and drained
        next = std::move(queue.front());
        queue.pop_front();
      }
      // Runs outside the lock, so a slow request does not block queue(). on_sent is called on this
      // worker thread, only after a status of 200; a failed message is not put back in the queue.
      if (send(next.message) && next.on_sent) {
        try {
          next.on_sent();
        } catch (const std::exception& e) {
          notifier_log().error("[Notifier] After a send: {}", e.what());
        }
      }
    }
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    cv.notify_all();
  }
};

Notifier::Notifier(std::shared_ptr<const NotifierSettings> config, NotifierOptions options)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->options = options;
  state_->enabled = state_->is_configured();
  // The lambda's own copy of state_ keeps State alive after a detach. Started after the fields
  // above are set because the worker reads them without the lock.
  state_->worker = start_named_thread("Notifier_0", [s = state_] { s->run(); });
  notifier_log().info("{}", state_->enabled ? "Telegram Notifier initialized (enabled)"
                                   : "Telegram Notifier initialized (disabled - missing credentials)");
}

Notifier::~Notifier() {
  shutdown(state_->options.exit_wait);
  if (state_->worker.joinable()) state_->worker.detach();  // still sending: it owns what it uses
}

bool Notifier::enabled() const { return state_->enabled; }

// True means queued, not delivered. A disabled Notifier also accepts the message, and send() then
// drops it without on_sent being called.
bool Notifier::queue(std::string_view operation, std::string message, std::function<void()> on_sent) {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock as the push, so a message is either refused or queued before
    // cleanup() closes the queue, and the worker still sees it.
    if (!state_->accepting) {
      notifier_log().error("[Notifier.{}] Failed: cannot schedule new futures after shutdown", operation);
      return false;
    }
    state_->queue.push_back({std::move(message), std::move(on_sent)});
  }
  // The worker and shutdown() wait on this cv for different conditions, so waking just one could
  // pick the wrong thread.
  state_->cv.notify_all();
  notifier_log().debug("Telegram notification queued ({})", operation);
  return true;
}

bool Notifier::submit(std::string message) { return queue("_send", std::move(message)); }

// Sends on the calling thread, past the queue and its accepting flag, and blocks until the request
// ends.
bool Notifier::_send(const std::string& message) { return state_->send(message); }

void Notifier::notify_entry(const std::string& symbol, const std::string& direction, double price, double sl,
                            double tp) {
  guarded_void(notifier_log(), "Notifier.notify_entry", [&] {
    std::string mark = lower_text(direction) == lower_text(CALL) ? "📈" : "📉";
    queue("notify_entry", mark + " *ENTRY* | `" + code_text(symbol) + "` " + escape_telegram_markdown(direction) +
                              "\n💰 Price: ₹" + money(price) + "\n🛑 SL: ₹" + money(sl) + " | 🎯 TP: ₹" + money(tp));
  });
}

void Notifier::notify_exit(const std::string& symbol, const std::string& direction, double entry_price,
                           double exit_price, double pnl, const std::string& reason,
                           std::function<void()> on_sent) {
  guarded_void(notifier_log(), "Notifier.notify_exit", [&] {
    std::string mark = pnl > 0 ? "✅" : "❌";
    // Zero is no gain here: it gets ❌ and no plus sign, while notify_shutdown() marks zero with ✅.
    std::string sign = pnl > 0 ? "+" : "";
    queue("notify_exit", mark + " *EXIT* | `" + code_text(symbol) + "` " + escape_telegram_markdown(direction) +
                             "\nEntry: ₹" + money(entry_price) + " → Exit: ₹" + money(exit_price) + "\nP&L: ₹" + sign +
                             money(pnl) + " | Reason: " + escape_telegram_markdown(reason),
          std::move(on_sent));
  });
}

void Notifier::notify_risk_breach(const std::string& reason) {
  guarded_void(notifier_log(), "Notifier.notify_risk_breach", [&] {
    queue("notify_risk_breach", "🚨 *RISK BREACH*\n" + escape_telegram_markdown(reason) + "\nBot has been stopped.");
  });
}

void Notifier::notify_token_expired() {
  queue("notify_token_expired", "⚠️ *TOKEN EXPIRED*\nBroker session expired. Please re-login via Kestrelvane.");
}

// A non-empty detail replaces the whole default text and goes out unescaped, so the caller
// supplies finished Markdown.
void Notifier::notify_token_refreshed(const std::string& detail) {
  queue("notify_token_refreshed",
        detail.empty() ? "✅ *TOKEN REFRESHED*\nBroker access token renewed successfully." : detail);
}

void Notifier::notify_token_refresh_failed(const std::string& detail) {
  queue("notify_token_refresh_failed",
        detail.empty() ? "❌ *TOKEN REFRESH FAILED*\nCould not renew broker token. Please re-login manually." : detail);
}

void Notifier::notify_ws_disconnect() {
  queue("notify_ws_disconnect", "📡 *WS DISCONNECTED*\nAttempting auto-reconnect...");
}

void Notifier::notify_ws_reconnected() {
  queue("notify_ws_reconnected", "✅ *WS RECONNECTED*\nWebSocket connection restored.");
}

void Notifier::notify_stop_requested() {
  queue("notify_stop_requested", "🛑 *STOP REQUESTED*\nBot is shutting down gracefully...");
}

void Notifier::notify_shutdown(double pnl) {
  guarded_void(notifier_log(), "Notifier.notify_shutdown", [&] {
    std::string mark = pnl >= 0 ? "✅" : "❌";
    std::string sign = pnl > 0 ? "+" : "";
    queue("notify_shutdown", mark + " *BOT SHUTDOWN*\nFinal P&L: ₹" + sign + money(pnl));
  });
}

// Closes the queue and wakes the worker without waiting for it; queued texts may still go out
// after this returns.
void Notifier::cleanup() {
  notifier_log().info("[Notifier] Starting cleanup");
  {
    std::lock_guard lock(state_->mutex);
    state_->accepting = false;
  }
  state_->cv.notify_all();
  notifier_log().info("[Notifier] Cleanup completed");
}

// Can be called again: a later call skips cleanup() and waits on the same finished flag. False
// means the bound passed with the worker still busy; it keeps running, and the destructor detaches
// it.
bool Notifier::shutdown(std::chrono::milliseconds bound) {
  bool was_accepting;  // cleanup() logs its two lines once
  {
    std::lock_guard lock(state_->mutex);
    was_accepting = state_->accepting;
  }
  if (was_accepting) cleanup();
  bool ended;
  {
    std::unique_lock lock(state_->mutex);
    // run() sets finished as its last locked step, so the join below waits only for the thread to
    // wind down.
    ended = state_->cv.wait_for(lock, bound, [&] { return state_->finished; });
  }
  if (ended && state_->worker.joinable() && state_->worker.get_id() != std::this_thread::get_id())
    state_->worker.join();
  return ended;
}

}  // namespace kestrelvane
