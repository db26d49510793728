/*
 * Runs the probe through a table of cases against local servers: it counts as reachable when the
 * host and port accept a TCP connection or, failing that, when the status page answers over HTTP.
 */
#include "Utils/network_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_http_server.h"
#include "support/loopback_listener.h"

namespace kestrelvane {
namespace {

TEST(NetworkProbe, TcpPeerElseAnyHttpAnswer) {
  test::LoopbackListener listener;
  test::FakeHttpServer http;  // answers 404 to everything: an answer all the same
  test::FakeHttpServer gone;
  const std::string gone_url = gone.base_url() + "/status";
  // The address is taken while the server runs; stopping it leaves a URL where nothing answers.
  gone.stop();
  const int closed = test::LoopbackListener::closed_port();
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string url;
    bool reachable;
  };
  // The row without a host still has the listener's open port and an empty URL, so neither check
  // has anything to go on.
  const Case cases[] = {
      {"listener accepts", "127.0.0.1", listener.port(), "", true},
      {"listener by name", "localhost", listener.port(), "", true},
      {"status page answers", "127.0.0.1", closed, http.base_url() + "/generate_204", true},
      {"nothing listens", "127.0.0.1", closed, "", false},
      {"status page gone too", "127.0.0.1", closed, gone_url, false},
      {"no host, no page", "", listener.port(), "", false},
      {"no port", "127.0.0.1", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = make_network_probe({c.host, c.port, c.url, 2.0});
    EXPECT_EQ(probe->reachable(), c.reachable);
  }
}

}  // namespace
}  // namespace kestrelvane
