// The Noren client: the REST session (user id and session token) and one
// feed connection at a time, on HttpClient and WsClient. The adapters and the
// login helpers send their requests through it; the wire layer
// (noren_wire.h) builds and reads them.
//
// Threads: NorenClient may be shared by any threads (the session has its own
// lock; post() blocks the calling thread). A NorenFeed runs on its socket's
// thread and a heartbeat thread of its own, both ended by close().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/noren/noren_wire.h"

namespace kestrelvane {

class WsClient;

class NorenClient {
 public:
  // `rest_base` ("https://host/NorenWClientTP/") and `feed_url` ("wss://host/NorenWSTP/");
  // `style`: how requests carry the session.
  NorenClient(std::string rest_base, std::string feed_url,
              noren::SessionStyle style = noren::SessionStyle::FormKey);

  const std::string& rest_base() const { return rest_base_; }
  const std::string& feed_url() const { return feed_url_; }
  noren::SessionStyle session_style() const { return style_; }
  // The feed's login message: {"t":"a"} for a Bearer session, else as the socket path says.
  noren::FeedLogin feed_login() const;

  // The session every request carries: user id and token (no request to the broker).
  void set_session(std::string user_id, std::string token);
  void clear_session();
  std::string user_id() const;
  std::string session_token() const;
  bool has_session() const;

  // POSTs the request. The reply body as JSON whatever the HTTP status (Noren
  // answers refusals as JSON, also under 4xx). Throws BrokerTransportError
  // when no reply came, BrokerHttpError for a non-JSON body under a non-2xx
  // status, BrokerApiError for a non-JSON body otherwise. A Bearer session
  // answered 401/403 throws TokenExpiredError.
  Json post(const noren::Request& request) const;

  // One request timeout; 10 s unless changed (tests).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  std::string rest_base_;
  std::string feed_url_;
  noren::SessionStyle style_;
  HttpClient http_;
  std::chrono::milliseconds timeout_{10000};
  mutable std::mutex mutex_;
  std::string user_id_;
  std::string token_;
};

// One feed connection: logs in once the socket opens, keeps subscribe and
// unsubscribe requests made before the broker's acknowledgement and sends them
// right after it, sends {"t":"h"} every `heartbeat` while open. It does not
// reconnect by itself: a connection that ends reports on_close once, and the
// owner starts a new feed.
class NorenFeed : public std::enable_shared_from_this<NorenFeed> {
 public:
  struct Callbacks {
    std::function<void()> on_open;                         // after the broker's acknowledgement
    std::function<void(const Json&)> on_message;           // market data and order updates
    // Offered each text frame first, on the socket's thread; true when it took
    // the frame (it then goes nowhere else), false to read it as a map.
    std::function<bool(std::string_view)> on_frame;
    std::function<void(const std::string&)> on_close;      // once
    std::function<void(const std::string&)> on_error;      // refusal or socket failure (redacted)
  };

  // `login`: the login message kind; as the socket path says when not given.
  NorenFeed(std::string url, std::string user_id, std::string token, Callbacks callbacks,
            std::chrono::milliseconds heartbeat = std::chrono::seconds(3),
            std::optional<noren::FeedLogin> login = std::nullopt);
  ~NorenFeed();
  NorenFeed(const NorenFeed&) = delete;
  NorenFeed& operator=(const NorenFeed&) = delete;

  // Starts the connection; returns at once. False when it could not start.
  bool start();
  void subscribe(const std::vector<std::string>& keys);
  void unsubscribe(const std::vector<std::string>& keys);
  // Silences every callback, closes the socket (at most `timeout`) and ends the
  // heartbeat. True when the socket's thread has ended.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  bool is_accepted() const { return accepted_; }

 private:
  void _on_text(std::string_view data);
  void _send_or_queue(std::string message);
  void _heartbeat_loop();
  void _report_close(const std::string& reason);

  std::string url_;
  std::string user_id_;
  std::string token_;
  Callbacks callbacks_;
  std::chrono::milliseconds heartbeat_;
  noren::FeedLogin login_;

  std::mutex close_mutex_;  // one close at a time
  std::mutex mutex_;  // socket, queue, heartbeat wait
  std::condition_variable cv_;
  std::shared_ptr<WsClient> ws_;
  std::vector<std::string> queued_;
  std::thread heartbeat_thread_;
  bool stopping_ = false;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> silenced_{false};
  std::atomic<bool> close_reported_{false};
};

}  // namespace kestrelvane
