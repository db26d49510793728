// A watch over the outside requests one thread makes. Long work that shows
// its requests as it goes and can be stopped (a backtest's history fetch, a
// connection test) installs one, for as long as the work lasts, on the thread
// that makes them.
//
// While a watch is installed, HttpClient::send tells `on_request` before each
// request and `on_reply` of how it ended (a reply or a transport failure).
// Once `stop` answers true, send refuses new requests and cuts the one in
// flight (TransportError::Cancelled, within about a second), and the brokers'
// retry loops end without waiting out their back-off.
//
// Threads: a watch belongs to the thread that installed it and its callbacks
// run there; `stop` may read what other threads write (an atomic flag).
// Callbacks must not throw: what they throw is dropped. Scopes nest: the inner
// watch is the one in force until its scope ends.
#pragma once

#include <functional>

namespace kestrelvane {

struct HttpRequest;
struct HttpResponse;

struct RequestWatch {
  std::function<void(const HttpRequest& request)> on_request;
  std::function<void(const HttpRequest& request, const HttpResponse& reply)> on_reply;
  std::function<bool()> stop;
};

// Installs `watch` on this thread until the scope ends; the watch must outlive it.
class ScopedRequestWatch {
 public:
  explicit ScopedRequestWatch(const RequestWatch& watch);
  ~ScopedRequestWatch();
  ScopedRequestWatch(const ScopedRequestWatch&) = delete;
  ScopedRequestWatch& operator=(const ScopedRequestWatch&) = delete;

 private:
  const RequestWatch* previous_;
};

// This thread's watch, or null.
const RequestWatch* current_request_watch();
// Whether this thread's watch says stop (false without a watch).
bool requests_stopped();

}  // namespace kestrelvane
