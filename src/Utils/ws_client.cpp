/*
 * Runs one WebSocket connection as a chain of asynchronous steps on a thread of its own: resolve,
 * TCP connect, TLS handshake for a secure address, upgrade, then a read loop beside a
 * one-at-a-time write queue. The caller's side sets atomics, posts work to the io_context and
 * waits on a condition variable; the streams, the read buffer and the outbox are used by handlers
 * on the io thread. Each pending handler holds a shared pointer to the connection state, so the
 * state outlives the client object if it must. A failed step goes through fail(), which cuts the
 * connection before it reports.
 */
#include "Utils/ws_client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/threads.h"

namespace kestrelvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

const Logger& ws_client_log() {
  static const Logger l = get_logger("Utils.ws_client");
  return l;
}

struct Address {
  bool secure = false;
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

// scheme://host[:port][/path][?query]; IPv6 hosts in brackets.
std::optional<Address> parse_ws_url(const std::string& url, std::string& why) {
  auto sep = url.find("://");
  if (sep == std::string::npos) {
    why = "malformed address";
    return std::nullopt;
  }
  const std::string scheme = lower_text(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  // The authority ends at the first of these marks; without one, npos makes substr take the whole
  // rest.
  auto path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  std::string target = path_at == std::string::npos ? "/" : rest.substr(path_at);
  // A fragment is a client-side matter and has no place in a request target, so it is dropped.
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  // Looks at the authority alone, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string::npos) {
    why = "credentials in the address are not accepted";
    return std::nullopt;
  }
  Address a;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) {
      why = "malformed address";
      return std::nullopt;
    }
    // "[::1]:8443" has its bracket at index 4: the host is the 3 characters from 1, the port
    // starts at 6.
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (auto refused = check_peer_address(scheme, a.host, "wss", "ws")) {
    why = *refused;
    return std::nullopt;
  }
  a.secure = scheme == "wss";
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) {
    why = "malformed port";
    return std::nullopt;
  }
  // An absent port and an empty one ("host:") both take the scheme's default.
  a.port = port.empty() ? (a.secure ? "443" : "80") : port;
  // A colon left in the host can only come from an IPv6 literal, which needs its brackets back in
  // the Host header.
  std::string shown_host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  a.host_header = port.empty() ? shown_host : shown_host + ":" + port;
  a.target = target;
  return a;
}

}  // namespace

// Shared between the client, the io thread and the pending handlers. Handlers take
// shared_from_this(), so an operation in flight never outlives the buffers and streams it works
// on.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  WsOptions options;
  WsCallbacks callbacks;
  Address address;
  // Created with the client, destroyed on the io thread when it ends (so queued
  // handlers, which own this object, go with it); posting is guarded by post_mutex.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::mutex post_mutex;
  bool ioc_alive = true;
  std::optional<asio::ssl::context> ssl_ctx;
  // start() fills exactly one of plain and tls; with_ws() picks whichever is there.
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer buffer;
  // Each entry is a frame and its binary flag. The front entry stays in place while it is being
  // written, because the write refers to its memory.
  std::deque<std::pair<std::string, bool>> outbox;  // io thread only
  bool writing = false;                              // io thread only
  bool close_reported = false;                       // io thread only

  // Atomic because callers on other threads read it without taking the mutex.
  std::atomic<State> state{State::Idle};
  std::atomic<bool> closing{false};  // set by close(): no callback starts any more
  std::thread::id io_thread;
  // Guards done, opened and last_error, and pairs with cv.
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool done = false;    // the io thread has finished its work
  bool opened = false;  // on_open has been delivered
  std::string last_error;

  template <typename F>
  void with_ws(F&& f) {
    if (tls) f(*tls);
    else f(*plain);
  }

  template <typename F>
  void deliver(const char* which, F&& f) {
    // Checked just before the call: a close() arriving later lets the running callback finish and
    // stops the next one.
    if (closing.load()) return;
    try {
      f();
    } catch (const std::exception& e) {
      ws_client_log().error("[WsClient.{}] Failed: {}", which, redact(e.what()));
    }
  }

  // Wakes connect_and_wait() and close() (the lock orders it with their check).
  void notify() {
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }

  void set_error(const std::string& text) {
    std::lock_guard lock(mutex);
    last_error = text;
  }

  // Runs `f` on the io thread; false when that thread has already ended.
  template <typename F>
  bool post(F&& f) {
    // Held from the check to the post. run() lowers ioc_alive under the same lock before
    // destroying the context, so a post never meets a dead one.
    std::lock_guard lock(post_mutex);
    if (!ioc_alive) return false;
    asio::post(*ioc, std::forward<F>(f));
    return true;
  }

  // Body of the io thread. ioc->run() returns once cut() stops the context or no work is left; the
  // rest is teardown, whose order matters.
  void run() {
    io_thread = std::this_thread::get_id();
    ioc->run();
    {
      std::lock_guard lock(post_mutex);
      ioc_alive = false;
    }
    // The resolver and the streams refer to the context and must go before it.
    resolver.reset();
    plain.reset();
    tls.reset();
    // Discards the handlers still queued. They own this object, which owns the context, so without
    // this the cycle would keep both alive.
    ioc.reset();
    state.store(State::Closed);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
    // Drop the owner's functions here, on this thread, never inside one of them.
    callbacks = WsCallbacks{};
  }

  // First handler on the io thread, posted by connect(); creates the stream and starts the chain.
  void start() {
    if (address.secure) {
      ssl_ctx.emplace(asio::ssl::context::tls_client);
      ssl_ctx->set_default_verify_paths();
      ssl_ctx->set_verify_mode(asio::ssl::verify_peer);
      tls.emplace(*ioc, *ssl_ctx);
      // Verifying the chain alone would accept a valid certificate issued for another host; this
      // ties it to the requested name.
      tls->next_layer().set_verify_callback(asio::ssl::host_name_verification(address.host));
      // Sends the host name in the TLS hello, which servers holding several certificates need to
      // choose the right one.
      SSL_set_tlsext_host_name(tls->next_layer().native_handle(), address.host.c_str());
    } else {
      plain.emplace(*ioc);
    }
    resolver.emplace(*ioc);
    // A message above the limit makes the read fail, which then ends the connection through
    // fail().
    with_ws([&](auto& ws) { ws.read_message_max(options.max_message_bytes); });
    resolver->async_resolve(address.host, address.port,
                           [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                             self->on_resolve(ec, std::move(results));
                           });
  }

  void on_resolve(error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail("resolve", ec);
    with_ws([&](auto& ws) {
      auto& layer = beast::get_lowest_layer(ws);
      // One deadline for the whole attempt, however many endpoints the resolver returned.
      layer.expires_after(options.connect_timeout);
      layer.async_connect(results, [self = shared_from_this()](error_code e, const tcp::endpoint&) {
        self->on_connect(e);
      });
    });
  }

  void on_connect(error_code ec) {
    if (ec) return fail("connect", ec);
    if (tls) {
      // Sets a fresh deadline, so the TLS handshake does not have to live on what the TCP connect
      // left over.
      beast::get_lowest_layer(*tls).expires_after(options.connect_timeout);
      tls->next_layer().async_handshake(asio::ssl::stream_base::client,
                                        [self = shared_from_this()](error_code e) {
                                          if (e) return self->fail("tls", e);
                                          self->upgrade();
                                        });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    with_ws([&](auto& ws) {
      // The WebSocket layer has its own timers from here on; the lower layer's deadline would
      // otherwise still fire and break the connection.
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = options.connect_timeout;
      t.idle_timeout = options.idle_timeout.count() > 0
                           ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idle_timeout)
                           : websocket::stream_base::none();
      // With the default 30 s, a ping goes out after 15 s of silence, and its answer counts as
      // traffic.
      t.keep_alive_pings = options.idle_timeout.count() > 0;
      ws.set_option(t);
      // The headers are copied into the decorator. They are set after the default user agent, so a
      // caller's own User-Agent replaces it.
      ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "Kestrelvane/0.1");
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      ws.async_handshake(address.host_header, address.target, [self = shared_from_this()](error_code e) {
        self->on_upgrade(e);
      });
    });
  }

  void on_upgrade(error_code ec) {
    if (ec) return fail("handshake", ec);
    // Set before on_open runs, so that is_open() is already true inside that callback.
    state.store(State::Open);
    if (closing.load()) return;  // close() has queued begin_close()
    deliver("on_open", [&] {
      if (callbacks.on_open) callbacks.on_open();
    });
    {
      std::lock_guard lock(mutex);
      // Set after on_open has returned, so a successful connection releases connect_and_wait()
      // only then.
      opened = true;
    }
    cv.notify_all();
    // Starts the frames queued while connecting. Those sent from on_open were posted and so line
    // up behind them.
    write_next();
    read_next();
  }

  void read_next() {
    with_ws([&](auto& ws) {
      ws.async_read(buffer, [self = shared_from_this()](error_code e, std::size_t) { self->on_read(e); });
    });
  }

  void on_read(error_code ec) {
    // The server's close frame ends the read with this error; it is an orderly end and so skips
    // on_error.
    if (ec == websocket::error::closed) {
      // 1005 is the protocol's code for a close frame that carried no status.
      int code = 1005;
      std::string reason;
      with_ws([&](auto& ws) {
        if (ws.reason().code != websocket::close_code::none) code = static_cast<int>(ws.reason().code);
        reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      });
      state.store(State::Closed);
      report_close(code, reason);
      cut();
      return;
    }
    if (ec) return fail("read", ec);
    bool binary = false;
    with_ws([&](auto& ws) { binary = !ws.got_text(); });
    const auto data = buffer.data();
    // flat_buffer keeps the message in one contiguous block, so a view covers it without copying.
    std::string_view view(static_cast<const char*>(data.data()), data.size());
    deliver("on_message", [&] {
      if (callbacks.on_message) callbacks.on_message(view, binary);
    });
    // Only after the callback, whose view points into the buffer. Without it the next message
    // would be appended to this one.
    buffer.consume(buffer.size());
    if (!closing.load()) read_next();
  }

  void enqueue(std::string data, bool binary) {
    outbox.emplace_back(std::move(data), binary);
    // While connecting, the frame only waits in the outbox; on_upgrade() starts the writing.
    if (state.load() == State::Open) write_next();
  }

  // Beast allows one outstanding write per stream. The writing flag keeps to that, and each
  // completed write starts the next. Once close() has been called, frames not yet begun stay
  // unsent.
  void write_next() {
    if (writing || outbox.empty() || closing.load()) return;
    writing = true;
    with_ws([&](auto& ws) {
      // The text or binary mode belongs to the stream, so it is set anew for each frame.
      ws.binary(outbox.front().second);
      ws.async_write(asio::buffer(outbox.front().first), [self = shared_from_this()](error_code e, std::size_t) {
        self->writing = false;
        if (e) return self->fail("write", e);
        self->outbox.pop_front();
        self->write_next();
      });
    });
  }

  // Before the upgrade there is no WebSocket session to close politely, so any state but Open is
  // cut directly.
  void begin_close() {
    if (state.load() == State::Open) {
      state.store(State::Closing);
      with_ws([&](auto& ws) {
        // The outcome is ignored: whether the server answers or the close times out, the next step
        // is the cut.
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
          self->cut();
        });
      });
    } else {
      cut();
    }
  }

  // Ends the connection at once; the io thread ends after the handler running now.
  void cut() {
    error_code ignored;
    if (resolver) resolver->cancel();
    if (plain || tls) with_ws([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ignored); });
    state.store(State::Closed);
    // Handlers still queued will not run, but the current one goes on, which lets fail() deliver
    // its callbacks after cutting.
    ioc->stop();
  }

  void fail(const char* step, error_code ec) {
    // After close() or a reported end, errors are just pending operations being torn down, so
    // nothing is reported.
    if (closing.load() || close_reported) return cut();
    std::string text = redact(fmt::format("{} failed: {}", step, ec == beast::error::timeout ? "timeout" : ec.message()));
    // In the Open state the timer that expires is the idle one; earlier, the text names the step,
    // as in "handshake failed: timeout".
    if (ec == beast::error::timeout && state.load() == State::Open) text = "idle timeout";
    // Stored before cut() sets Closed, so a waiter that sees Closed also finds the reason.
    set_error(text);
    cut();
    notify();
    deliver("on_error", [&] {
      if (callbacks.on_error) callbacks.on_error(text);
    });
    // 1006 is the protocol's code for a connection lost without a close frame.
    report_close(1006, text);
  }

  void report_close(int code, const std::string& reason) {
    if (close_reported) return;
    // Raised before the callback. One break can fail both the pending read and the pending write,
    // and this keeps the report single.
    close_reported = true;
    notify();
    deliver("on_close", [&] {
      if (callbacks.on_close) callbacks.on_close(code, reason);
    });
  }

  bool wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
};

WsClient::WsClient(WsOptions options, WsCallbacks callbacks) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->callbacks = std::move(callbacks);
}

WsClient::~WsClient() {
  close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // it owns what it touches
    else thread_.join();
  }
}

bool WsClient::connect() {
  auto impl = impl_;
  if (impl->state.load() != State::Idle || impl->closing.load()) {
    impl->set_error("connect() was already called");
    return false;
  }
  std::string url = impl->options.url;
  if (!impl->options.query.empty()) {
    url += (url.find('?') == std::string::npos) ? '?' : '&';
    url += encode_params(impl->options.query);
  }
  std::string why;
  auto address = parse_ws_url(url, why);
  if (!address) {
    impl->set_error(redact(why));
    impl->state.store(State::Closed);
    return false;
  }
  impl->address = std::move(*address);
  // Set before the thread starts, so send_*() is accepted as soon as connect() returns.
  impl->state.store(State::Connecting);
  // Must come before the thread: run() on a context without work would return at once and end the
  // connection.
  impl->post([impl] { impl->start(); });
  thread_ = start_named_thread(impl->options.thread_name, [impl] { impl->run(); });
  return true;
}

// A time-out gives false but does not stop the attempt; it may still open later, until close() is
// called.
bool WsClient::connect_and_wait(std::chrono::milliseconds timeout) {
  if (!connect()) return false;
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->opened || impl_->done || impl_->state.load() == State::Closed;
  });
  // Reads the state again, because a connection that opened may already have ended by now.
  return impl_->state.load() == State::Open;
}

// True means the frame was queued, not that it was sent; a later failure shows up through
// on_error.
bool WsClient::send_text(std::string data) {
  auto impl = impl_;
  State s = impl->state.load();
  if (impl->closing.load() || (s != State::Connecting && s != State::Open)) return false;
  return impl->post([impl, d = std::move(data)]() mutable { impl->enqueue(std::move(d), false); });
}

bool WsClient::send_binary(std::string data) {
  auto impl = impl_;
  State s = impl->state.load();
  if (impl->closing.load() || (s != State::Connecting && s != State::Open)) return false;
  return impl->post([impl, d = std::move(data)]() mutable { impl->enqueue(std::move(d), true); });
}

bool WsClient::close(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  // Only the first caller posts the closing handshake; later ones just wait for the end.
  bool first = !impl->closing.exchange(true);
  if (!thread_.joinable()) {
    // Closing an unused client makes a later connect() fail.
    if (impl->state.load() == State::Idle) impl->state.store(State::Closed);
    return true;
  }
  if (first) impl->post([impl] { impl->begin_close(); });
  // Waiting here would block the very thread being waited for.
  if (std::this_thread::get_id() == thread_.get_id()) return true;  // inside a callback
  bool ended = impl->wait_done(timeout);
  if (!ended) {
    // The polite close took too long, so the socket is cut and the thread gets one more second:
    // about 3 s in all by default.
    impl->post([impl] { impl->cut(); });
    ended = impl->wait_done(std::chrono::seconds(1));
  }
  if (!ended) {
    ws_client_log().warning("[WsClient.close] thread {} still busy in a callback; leaving it to end on its own",
                  impl->options.thread_name);
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

WsClient::State WsClient::state() const { return impl_->state.load(); }

std::string WsClient::last_error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_error;
}

}  // namespace kestrelvane
