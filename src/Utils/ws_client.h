// The one WebSocket client of the system (Boost.Beast + OpenSSL underneath),
// used by every broker market-data and order feed.
//
// One WsClient is one connection, used once: connect(), exchange frames,
// close(). To reconnect, build a new WsClient.
//
// Threads: each client runs its own named thread (options.thread_name). Every
// callback runs on that thread, one at a time, in the order things happened.
// connect(), send_*(), close(), state() may be called from any thread,
// including from inside a callback.
//
// Callbacks:
// - on_open once when the upgrade succeeded;
// - on_message for every text or binary frame (the data is valid during the call only);
// - on_error once when the connection fails or breaks (refused, TLS, handshake
//   refused, read/write error, idle time-out), always followed by on_close(1006, same text);
// - on_close once when the server closes (its code and reason) or after on_error.
// After close() has been called no callback starts any more, and close() itself
// never calls one. A callback that throws a std::exception is logged and ignored.
//
// Lifetime: after close() returns true no callback is running or will run, so
// the objects they capture may go. close() called from inside a callback
// returns at once (the callback in progress is the last one). Destroying the
// client closes it (as close() with the default time-out). The thread keeps the
// connection's own state alive, never the owner.
//
// Safety: wss:// verifies the server certificate and host name; ws:// is
// refused unless the host is loopback. Texts given to on_error pass through redact().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "Utils/http_client.h"

namespace kestrelvane {

struct WsOptions {
  std::string url;       // wss://host[:port]/path[?query], or ws:// for a loopback host
  HttpParams query;      // appended to the path, each name and value percent-encoded
  HttpHeaders headers;   // sent with the upgrade request
  std::string thread_name = "WsClient";
  // Bound of each connection step (resolve and TCP, TLS, upgrade).
  std::chrono::milliseconds connect_timeout{10000};
  // Without any frame from the server for this long the connection counts as
  // broken (on_error "idle timeout"); pings go out at half of it. Zero: never.
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_message_bytes = 64u * 1024u * 1024u;
};

struct WsCallbacks {
  std::function<void()> on_open;
  std::function<void(std::string_view data, bool binary)> on_message;
  std::function<void(int code, const std::string& reason)> on_close;
  std::function<void(const std::string& error)> on_error;
};

class WsClient {
 public:
  enum class State { Idle, Connecting, Open, Closing, Closed };

  WsClient(WsOptions options, WsCallbacks callbacks);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Starts the thread and the connection; returns at once. False (and no
  // callback) when the address is refused or malformed, or connect() was
  // already called; last_error() tells why.
  bool connect();
  // connect() and then waits until the connection is open or has failed, at
  // most `timeout`. True when open.
  bool connect_and_wait(std::chrono::milliseconds timeout);

  // Queue one frame. Frames sent while connecting go out right after the
  // upgrade, in order. False when the client is closing, closed or never connected.
  bool send_text(std::string data);
  bool send_binary(std::string data);

  // Sends a normal close (1000) and waits for the connection to end, at most
  // `timeout`; then cuts it. True when the thread has ended (at once when called
  // from a callback: it ends after that callback). False only when the thread
  // could not be ended (a callback still running after the cut); it then ends on
  // its own and touches nothing but the client's own state.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  State state() const;
  bool is_open() const { return state() == State::Open; }
  std::string last_error() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace kestrelvane
