#include "Utils/network_probe.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Utils/http_client.h"
#include "Utils/value.h"

namespace kestrelvane {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::chrono::milliseconds bound(double seconds) {
  // NaN and negatives wait not at all; a day is more than any probe needs.
  return std::chrono::milliseconds(seconds > 0 ? checked_whole(std::min(seconds, 86400.0) * 1000.0).value_or(0) : 0);
}

// A TCP connection to host:port within `timeout` seconds (the connection is
// dropped at once; nothing is sent).
bool tcp_connects(const std::string& host, int port, double timeout) {
  if (host.empty() || port <= 0) return false;
  try {
    asio::io_context io;
    tcp::socket socket(io);
    bool connected = false;
    boost::system::error_code ec;
    // A host name is looked up before the clock starts, as the system's
    // resolver does it; an address needs no look-up.
    const auto endpoints = tcp::resolver(io).resolve(host, std::to_string(port), ec);
    if (ec) return false;
    asio::async_connect(socket, endpoints,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) { connected = !e; });
    io.run_for(bound(timeout));
    return connected;
  } catch (const std::exception&) {
    return false;
  }
}

// Any HTTP answer from `url` within `timeout` seconds, whatever its status.
bool http_answers(const std::string& url, double timeout) {
  if (url.empty()) return false;
  static const HttpClient client;
  return client.get(url, {}, {}, std::max(bound(timeout), std::chrono::milliseconds(1))).transport_ok();
}

class TcpThenHttpProbe final : public NetworkProbe {
 public:
  explicit TcpThenHttpProbe(NetworkProbeTargets t) : t_(std::move(t)) {}
  bool reachable() const override {
    return tcp_connects(t_.host, t_.port, t_.timeout_seconds) || http_answers(t_.url, t_.timeout_seconds);
  }

 private:
  NetworkProbeTargets t_;
};

}  // namespace

std::shared_ptr<const NetworkProbe> make_network_probe(NetworkProbeTargets targets) {
  return std::make_shared<TcpThenHttpProbe>(std::move(targets));
}

}  // namespace kestrelvane
