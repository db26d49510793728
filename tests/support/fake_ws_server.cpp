/*
 * One thread runs an Asio loop that accepts connections and takes each through a Session: read the
 * HTTP request, refuse or upgrade it, send the greeting, then read frames and answer them from the
 * script. Session sockets and outboxes are touched on that thread alone, so test calls that act on
 * a connection are posted to it. The mutex guards the settings and records both threads use, and
 * the condition variable wakes the test's bounded waits. Completion handlers hold shared pointers,
 * which keep a session alive while an operation is pending.
 */
#include "support/fake_ws_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kestrelvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

std::string WsHandshake::header(const std::string& name) const {
  auto lower = [](std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}

struct FakeWsServer::Impl : std::enable_shared_from_this<FakeWsServer::Impl> {
  struct Session : std::enable_shared_from_this<Session> {
    Impl* owner;  // the server outlives its sessions: stop() ends them before it returns
    // Empty until the upgrade is attempted. The TCP socket then moves in here, and the member
    // below is no longer the live connection.
    std::optional<websocket::stream<tcp::socket>> ws;
    tcp::socket socket;
    // Serves the HTTP request first and the WebSocket frames afterwards.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> refusal;
    // The front frame stays queued until its write completes, because the write refers to its
    // bytes in place. Adding to the back of a deque does not move it.
    std::deque<WsFrame> outbox;
    bool writing = false;

    Session(Impl* o, tcp::socket s) : owner(o), socket(std::move(s)) {}

    void start() {
      // The request is read as plain HTTP before any WebSocket stream exists, so it can be
      // recorded and refused with an ordinary status.
      http::async_read(socket, buffer, request, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return;
        self->on_request();
      });
    }

    void on_request() {
      WsHandshake hs;
      hs.target = std::string(request.target());
      for (const auto& f : request) hs.headers.emplace(std::string(f.name_string()), std::string(f.value()));
      int reject = 0;
      {
        std::lock_guard lock(owner->mutex);
        // Refused upgrades are recorded as well, but they never add to the connection count.
        owner->handshakes.push_back(hs);
        reject = owner->reject_status;
      }
      owner->cv.notify_all();
      if (reject != 0) {
        refusal.result(static_cast<unsigned>(reject));
        refusal.version(request.version());
        refusal.body() = "refused";
        refusal.prepare_payload();
        http::async_write(socket, refusal, [self = shared_from_this()](error_code, std::size_t) {
          error_code ignored;
          self->socket.shutdown(tcp::socket::shutdown_both, ignored);
        });
        return;
      }
      ws.emplace(std::move(socket));
      // The request has already been taken off the socket, so it is passed in rather than read
      // again.
      ws->async_accept(request, [self = shared_from_this()](error_code ec) {
        if (ec) return;
        self->on_accepted();
      });
    }

    void on_accepted() {
      std::vector<WsFrame> greeting;
      bool deaf = false;
      {
        std::lock_guard lock(owner->mutex);
        owner->current = shared_from_this();
        owner->connections++;
        // The close state describes the newest connection, so what an earlier one left is cleared.
        owner->client_closed = false;
        owner->close_code = 0;
        greeting = owner->on_connect;
        deaf = owner->deaf;
      }
      owner->cv.notify_all();
      // The greeting is queued before the pending actions run, so a push made before the
      // connection was ready follows it on the wire.
      for (auto& f : greeting) push(std::move(f));
      if (!deaf) read();
      std::vector<std::function<void(Session&)>> waiting;
      {
        std::lock_guard lock(owner->mutex);
        waiting.swap(owner->pending);
      }
      for (auto& f : waiting) f(*this);
    }

    void read() {
      // Reads append to the buffer; without this the next frame would arrive joined to the
      // previous one.
      buffer.consume(buffer.size());
      ws->async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        // Reported once the closing handshake is done, whichever side began it. A dropped
        // connection gives another error and leaves client_closed false.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(self->owner->mutex);
          self->owner->client_closed = true;
          self->owner->close_code = static_cast<int>(self->ws->reason().code);
          self->owner->cv.notify_all();
          return;
        }
        if (ec) return;
        WsFrame f{beast::buffers_to_string(self->buffer.data()), !self->ws->got_text()};
        std::function<std::vector<WsFrame>(const WsFrame&)> script;
        {
          std::lock_guard lock(self->owner->mutex);
          // Copied so that it runs without the mutex; a script may then call methods that lock it,
          // such as received().
          script = self->owner->script;
        }
        // The script runs before the frame counts as received, so a test that waits for
        // a frame also sees what the fake made of it.
        std::vector<WsFrame> replies;
        if (script) replies = script(f);
        {
          std::lock_guard lock(self->owner->mutex);
          self->owner->frames.push_back(f);
        }
        self->owner->cv.notify_all();
        for (auto& r : replies) self->push(std::move(r));
        // The next read starts only after the script has returned, so frames are handled one at a
        // time and in order.
        self->read();
      });
    }

    void push(WsFrame f) {
      outbox.push_back(std::move(f));
      write_next();
    }

    void write_next() {
      // The stream allows one write at a time. With three frames pushed together, the first starts
      // a write and the others wait; each completion then sends the next.
      if (writing || outbox.empty() || !ws) return;
      writing = true;
      ws->binary(outbox.front().binary);
      ws->async_write(asio::buffer(outbox.front().data), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing = false;
        if (ec) return;
        self->outbox.pop_front();
        self->write_next();
      });
    }

    void close(int code, std::string reason) {
      if (!ws) return;
      websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
      ws->async_close(r, [self = shared_from_this()](error_code) {});
    }

    void cut() {
      error_code ignored;
      // Closing the TCP layer skips the close frame. Pending operations finish with an error, and
      // their handlers return without starting new ones.
      if (ws) beast::get_lowest_layer(*ws).close(ignored);
      else socket.close(ignored);
    }
  };

  // Declared first so that it is destroyed last, after the acceptor and sessions that use it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // Stays set after its connection ends, until a newer one replaces it or stop() clears it.
  std::shared_ptr<Session> current;
  // Weak, so finished sessions can be freed. It also lists those still in their handshake, which
  // stop() has to cut too.
  std::vector<std::weak_ptr<Session>> sessions;
  std::size_t connections = 0;
  std::vector<WsHandshake> handshakes;
  std::vector<WsFrame> frames;
  std::vector<WsFrame> on_connect;
  std::function<std::vector<WsFrame>(const WsFrame&)> script;
  int reject_status = 0;
  bool deaf = false;
  bool client_closed = false;
  int close_code = 0;
  int port = 0;

  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
      if (ec) return;
      auto session = std::make_shared<Session>(self.get(), std::move(s));
      self->sessions.push_back(session);
      session->start();
      // Queues the next accept, so several clients can be connected at once. Closing the acceptor
      // yields an error above and ends the chain.
      self->accept();
    });
  }

  // The client can see the upgrade before on_accepted has run here, so an action
  // asked for before the first session is current waits for it instead of being lost.
  std::vector<std::function<void(Session&)>> pending;

  void on_current(std::function<void(Session&)> f) {
    // Posting keeps actions in the order they were asked for and puts them on the thread that owns
    // the outbox. The action itself runs after the mutex is released.
    asio::post(ioc, [self = shared_from_this(), f = std::move(f)]() mutable {
      std::shared_ptr<Session> s;
      {
        std::lock_guard lock(self->mutex);
        s = self->current;
        if (!s) {
          self->pending.push_back(std::move(f));
          return;
        }
      }
      f(*s);
    });
  }
};

FakeWsServer::FakeWsServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real number must be read back.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // An accept must be waiting before the thread starts, since run() returns as soon as it has no
  // work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeWsServer::~FakeWsServer() { stop(); }

int FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void FakeWsServer::send_on_connect(std::vector<WsFrame> frames) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_connect = std::move(frames);
}

void FakeWsServer::reply_with(std::function<std::vector<WsFrame>(const WsFrame&)> script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void FakeWsServer::reject_upgrades(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->reject_status = status;
}

void FakeWsServer::push_text(const std::string& data) {
  impl_->on_current([data](Impl::Session& s) { s.push(WsFrame{data, false}); });
}

void FakeWsServer::push_binary(const std::string& data) {
  impl_->on_current([data](Impl::Session& s) { s.push(WsFrame{data, true}); });
}

void FakeWsServer::close_client(int code, const std::string& reason) {
  impl_->on_current([code, reason](Impl::Session& s) { s.close(code, reason); });
}

void FakeWsServer::cut_client() {
  impl_->on_current([](Impl::Session& s) { s.cut(); });
}

void FakeWsServer::deaf_from_start() {
  std::lock_guard lock(impl_->mutex);
  impl_->deaf = true;
}

std::size_t FakeWsServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool FakeWsServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections >= n; });
}

std::vector<WsHandshake> FakeWsServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::vector<WsFrame> FakeWsServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

bool FakeWsServer::wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}

bool FakeWsServer::wait_for_client_close(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->client_closed; });
}

int FakeWsServer::client_close_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_code;
}

void FakeWsServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop(): the thread
  // has already been joined.
  if (!impl_->thread.joinable()) return;
  // Closing the acceptor and cutting the sessions leaves the loop without work, so run() returns
  // and the join below can finish.
  asio::post(impl_->ioc, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->cut();
    std::lock_guard lock(impl->mutex);
    // Drops the lasting reference to the newest session, which is then freed when its last handler
    // ends.
    impl->current.reset();
  });
  impl_->thread.join();
}

}  // namespace kestrelvane::test
