// What every loopback REST fake of a broker shares: an HTTP server on
// 127.0.0.1 (port chosen by the system) served on its own thread, the log of
// the requests that arrived, one-shot faults queued per key ("METHOD path" or a
// route), routes broken until mended (BrokenRoutes), and the knobs of order
// placement (fill at once at a price, lose the next replies).
//
// A fake derives from LoopbackRestFake<Request, Reply>, starts serving with
// `http_.start(...)` at the end of its constructor (its state is ready by then)
// and calls stop() first thing in its destructor, so that no request is served
// while its own members go.
//
// Threads: requests are served on the server's pool; every public method may be
// called from the test thread at any time. `mutex_` guards the fake's whole
// state, the log and the faults included; the protected helpers below say
// whether the caller holds it.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kestrelvane::test {

// An httplib server bound to 127.0.0.1, listening on a thread it owns.
class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackHttpServer();
  ~LoopbackHttpServer();  // stops
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Routes every request of `methods` ("GET", "POST", "PUT", "DELETE", "PATCH")
  // to `handler` and serves until stop(); others get httplib's own 404. Throws
  // std::runtime_error naming `owner` when 127.0.0.1 cannot be bound. Once.
  void start(const std::string& owner, std::initializer_list<std::string_view> methods, Handler handler);
  // Stops serving and joins the thread; a second call does nothing.
  void stop();

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Announces body.size() + 100 bytes, sends `body`, then cuts the connection:
// the reply is lost on its way although the peer did the work.
void send_cut_off(httplib::Response& res, std::string body, const std::string& content_type);

// First value stored under `name` (exact), or empty.
std::string first_value(const std::multimap<std::string, std::string>& values, const std::string& name);
// First value of header `name` in any letter case, or empty.
std::string header_value(const std::multimap<std::string, std::string>& headers, const std::string& name);

// A reply whose body goes out as it is.
struct LoopbackReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  bool cut = false;  // sent with send_cut_off

  static LoopbackReply json(int status, const Json& body) { return {status, body.dump(), "application/json"}; }
};
// Writes `reply` into `res`.
void send_reply(httplib::Response& res, const LoopbackReply& reply);

// Routes that answer a fixed reply, as they are, before anything the fake
// would do: a server error, a cut reply, an unreadable body, a refusal. A fake
// calls answer_broken_route first thing in its serving handler. Any thread.
class BrokenRoutes {
 public:
  // Every request of `method` to `path` (as sent, without the query) is
  // answered `reply` until the route is mended with nothing.
  void break_route(const std::string& method, const std::string& path, std::optional<LoopbackReply> reply);
  // The requests the broken route answered.
  int broken_route_hits(const std::string& method, const std::string& path) const;

 protected:
  BrokenRoutes() = default;
  ~BrokenRoutes() = default;
  // True when the route is broken and `res` holds its reply.
  bool answer_broken_route(const std::string& method, const std::string& path, httplib::Response& res);

 private:
  struct Broken {
    LoopbackReply reply;
    int hits = 0;
  };
  mutable std::mutex broken_mutex_;
  std::map<std::string, Broken> broken_;
};

template <class Request, class Reply>
class LoopbackRestFake : public BrokenRoutes {
 public:
  LoopbackRestFake(const LoopbackRestFake&) = delete;
  LoopbackRestFake& operator=(const LoopbackRestFake&) = delete;

  std::string base_url() const { return http_.base_url(); }  // "http://127.0.0.1:<port>"
  void stop() { http_.stop(); }

  // Every request so far, in order of arrival.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> requests_to(const std::string& method, const std::string& path) const {
    return requests_where([&](const Request& r) { return r.method == method && r.path == path; });
  }
  std::vector<Request> requests_to(const std::string& path) const {
    return requests_where([&](const Request& r) { return r.path == path; });
  }

  // Placed orders fill at once at this price (else they stay open).
  void fill_orders_at(std::optional<double> price) { set(fill_price_, price); }
  // The next `n` placed orders enter the book but their reply is lost (each
  // fake says how: a 5xx reply, a cut connection).
  void lose_order_replies(int n) { set(lose_replies_, n); }
  // The next `n` placed orders enter the book but are answered with the server
  // error `http_status` (a gateway's page), where the fake supports it.
  void fail_order_replies(int n, int http_status) { set(failed_replies_, std::pair{n, http_status}); }
  // The next `n` placed orders enter the book and are answered with the
  // success form but without their order id.
  void name_no_order_ids(int n) { set(unnamed_replies_, n); }
  // The order book (and each order's own history) shows a placed order only
  // `seconds` after it was placed, by now_utc() (the test's fake clock when
  // one is installed), as a busy broker's book does; nothing: at once.
  void lag_book(std::optional<double> seconds) { set(book_lag_, seconds); }


 protected:
  LoopbackRestFake() = default;
  ~LoopbackRestFake() = default;

  static std::string route_key(const std::string& method, const std::string& path) { return method + " " + path; }

  // Takes mutex_.
  template <class T, class V>
  void set(T& field, V&& value) {
    std::lock_guard lock(mutex_);
    field = std::forward<V>(value);
  }
  void queue_fault(const std::string& key, Reply reply) {
    std::lock_guard lock(mutex_);
    faults_[key].push_back(std::move(reply));
  }
  template <class Keep>
  std::vector<Request> requests_where(Keep keep) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_)
      if (keep(r)) out.push_back(r);
    return out;
  }

  // The caller holds mutex_.
  void record(const Request& r) { requests_.push_back(r); }
  std::optional<Reply> take_fault(const std::string& key) {
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  // True (and one fewer to lose) when the reply of the order being placed is to be lost.
  bool take_lost_reply() {
    if (lose_replies_ <= 0) return false;
    --lose_replies_;
    return true;
  }

  // The server error the order being placed is answered with, if any (one fewer).
  std::optional<int> take_failed_reply() {
    if (failed_replies_.first <= 0) return std::nullopt;
    --failed_replies_.first;
    return failed_replies_.second;
  }

  // Whether the book shows an order placed at `placed` yet (see lag_book). The caller holds mutex_.
  bool shown_in_book(Instant placed) const {
    return !book_lag_ || std::chrono::duration<double>(now_utc() - placed).count() >= *book_lag_;
  }

  // True (and one fewer) when the order being placed is answered without its id.
  bool take_unnamed_reply() {
    if (unnamed_replies_ <= 0) return false;
    --unnamed_replies_;
    return true;
  }

  mutable std::mutex mutex_;
  int unnamed_replies_ = 0;           // guarded by mutex_
  std::optional<double> fill_price_;  // guarded by mutex_
  int lose_replies_ = 0;              // guarded by mutex_
  std::pair<int, int> failed_replies_{0, 0};  // count, HTTP status; guarded by mutex_
  std::optional<double> book_lag_;            // seconds; guarded by mutex_
  LoopbackHttpServer http_;

 private:
  std::map<std::string, std::deque<Reply>> faults_;
  std::vector<Request> requests_;
};

}  // namespace kestrelvane::test
