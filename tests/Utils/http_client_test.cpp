/*
 * Runs the HTTP client against a local scripted server, so requests, replies and failures travel
 * over real connections. A test scripts replies by method and path, sends, then compares the
 * response with what the server recorded. A response has two outcomes: transport tells whether the
 * exchange itself worked, status what the peer answered, and ok() needs both to be good. Cookies
 * belong to a client and are shared by the threads using it, while a request watch belongs to the
 * calling thread and lasts for a scope.
 */
#include "Utils/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Utils/request_watch.h"
#include "support/fake_http_server.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::ScriptedReply;

HttpClientOptions cookie_options() {
  HttpClientOptions o;
  o.cookie_session = true;
  return o;
}

// GoogleTest builds a new fixture for each test, so the scripted replies and recorded requests
// start out empty. The checks on exact counts and positions in requests() rely on that.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  HttpClient client;
  std::string url(const std::string& path) const { return server.base_url() + path; }
};

TEST_F(HttpClientTest, GetSendsEncodedQueryAndHeadersAndReadsJson) {
  server.on("GET", "/quotes", ScriptedReply::json(R"({"s":"ok","d":[1,2]})"));
  // The &, = and space in q have to be percent-encoded or otherwise escaped; sent raw, the & would
  // end the value and the server would see q as just "a".
  auto r = client.get(url("/quotes"), {{"symbols", "NSE:NIFTY50-INDEX,NSE:SBIN-EQ"}, {"q", "a&b=c d"}},
                      {{"Authorization", "app:tok"}});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().value()["d"][1], 2);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.param("symbols"), "NSE:NIFTY50-INDEX,NSE:SBIN-EQ");
  EXPECT_EQ(req.param("q"), "a&b=c d");
  EXPECT_EQ(req.header("authorization"), "app:tok");
}

TEST_F(HttpClientTest, ContentTypeGoesOutWithoutABodyAndOnlyOnce) {
  server.on("GET", "/profile", ScriptedReply::json("{}"));
  HttpRequest get;
  get.url = url("/profile");
  get.content_type = "application/json";
  EXPECT_TRUE(client.send(get).ok());
  // content_type is still set from the first send, so this request names the type twice. The
  // lower-case spelling shows that the two are matched without regard to case.
  get.headers = {{"content-type", "text/plain"}};
  EXPECT_TRUE(client.send(get).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Content-Type"), "text/plain");  // the caller's own header wins
}

TEST_F(HttpClientTest, BodiesOfEachMethodArriveAsSent) {
  server.on("POST", "/orders", ScriptedReply::json(R"({"id":"1"})"));
  server.on("PUT", "/orders/1", ScriptedReply::json("{}"));
  server.on("DELETE", "/orders/1", ScriptedReply::json("{}"));
  server.on("POST", "/token", ScriptedReply::json("{}"));
  server.on("PATCH", "/orders/1", ScriptedReply::json("{}"));

  EXPECT_TRUE(client.post_json(url("/orders"), Json{{"qty", 75}, {"price", 101.5}}).ok());
  EXPECT_TRUE(client.put_json(url("/orders/1"), Json{{"price", 99.95}}).ok());
  EXPECT_TRUE(client.del(url("/orders/1"), {{"variety", "regular"}}).ok());
  EXPECT_TRUE(client.post_form(url("/token"), {{"code", "a+b/c"}, {"jData", R"({"uid":"U&1"})"}}).ok());
  HttpRequest patch;
  // Given in lower case on purpose: the server must still receive PATCH.
  patch.method = "patch";
  patch.url = url("/orders/1");
  patch.json(Json{{"qty", 50}});
  EXPECT_TRUE(client.send(patch).ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, R"({"qty":75,"price":101.5})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, R"({"price":99.95})");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].param("variety"), "regular");
  // A plus sign must go out as %2B, because a bare + in a form body is read back as a space.
  EXPECT_EQ(reqs[3].body, "code=a%2Bb%2Fc&jData=%7B%22uid%22%3A%22U%261%22%7D");
  EXPECT_EQ(reqs[3].param("jData"), R"({"uid":"U&1"})");
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[4].method, "PATCH");
}

TEST_F(HttpClientTest, HttpErrorStatusKeepsItsBodyAndIsNoTransportFailure) {
  server.on("POST", "/bot123:ABC/sendMessage",
            ScriptedReply::json(R"({"ok":false,"description":"Bad Request: can't parse entities"})", 400));
  auto r = client.post_json(url("/bot123:ABC/sendMessage"), Json{{"text", "x"}});
  EXPECT_TRUE(r.transport_ok());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.describe(), R"(HTTP 400: {"ok":false,"description":"Bad Request: can't parse entities"})");
  // The argument limits how much of the body is quoted, not the whole text: {"ok":false is 11
  // characters, and the "HTTP 400: " prefix comes on top.
  EXPECT_EQ(r.describe(11), R"(HTTP 400: {"ok":false)");
}

TEST_F(HttpClientTest, SlowReplyEndsAsTimeoutWithinTheBound) {
  server.on("GET", "/slow", ScriptedReply::hang());
  auto start = std::chrono::steady_clock::now();
  // The reply never comes by itself, so the 300 ms limit has to end the call. The 3 s checked
  // below leaves room for a slow machine while still catching a limit that is ignored.
  auto r = client.get(url("/slow"), {{"access_token", "tok-secret-1"}}, {}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  server.release_slow();
  EXPECT_EQ(r.transport, TransportError::Timeout);
  EXPECT_TRUE(r.timed_out());
  EXPECT_FALSE(r.connection_failed());
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(took, 3s);
  // The token went out in the query, so an error text that quoted the full address would carry it
  // into logs.
  EXPECT_EQ(r.error.find("tok-secret-1"), std::string::npos);
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
  std::string base;
  {
    // Lives just long enough to give out an address. Once it is destroyed nothing listens there,
    // and connecting to base is refused.
    FakeHttpServer gone;
    base = gone.base_url();
  }
  HttpClient client;
  auto r = client.get(base + "/x");
  EXPECT_EQ(r.transport, TransportError::Connect) << r.error;
  EXPECT_TRUE(r.connection_failed());
  EXPECT_FALSE(r.error.empty());
  // rfind from position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(r.describe().rfind("connect: ", 0), 0u);
}

// A watch on the calling thread hears of each request and how it ended, and
// its stop refuses new requests and cuts the one waiting for a reply.
TEST_F(HttpClientTest, ARequestWatchSeesEachRequestAndStopsThem) {
  server.on("GET", "/ok", ScriptedReply::json("{}"));
  server.on("GET", "/busy", ScriptedReply::json("{}", 503));
  server.on("GET", "/slow", ScriptedReply::hang());
  // Atomic because the stopper thread sets it while the request is under way.
  std::atomic<bool> stop{false};
  std::vector<std::string> seen;
  RequestWatch watch;
  watch.on_request = [&](const HttpRequest& r) { seen.push_back("send " + r.url.substr(r.url.rfind('/'))); };
  watch.on_reply = [&](const HttpRequest&, const HttpResponse& r) { seen.push_back("got " + failure_words(r)); };
  watch.stop = [&] { return stop.load(); };
  {
    const ScopedRequestWatch watching(watch);
    EXPECT_TRUE(client.get(url("/ok")).ok());
    EXPECT_EQ(client.get(url("/busy")).status, 503);
    std::thread stopper([&] {
      // Waits until the third request has reached the server. Setting stop earlier could refuse
      // /slow before sending, and the error would then be "stopped before sending" instead of
      // "stopped in flight".
      server.wait_for_requests(3);
      stop = true;
    });
    // The limit is far longer than the test should take, so it is the stop that ends this call and
    // not a timeout.
    const auto cut = client.get(url("/slow"), {}, {}, 60s);
    stopper.join();
    EXPECT_EQ(cut.transport, TransportError::Cancelled) << cut.error;
    EXPECT_EQ(cut.error, "stopped in flight");
    const auto refused = client.get(url("/ok"));
    EXPECT_EQ(refused.transport, TransportError::Cancelled);
    EXPECT_EQ(refused.error, "stopped before sending");
  }
  server.release_slow();
  // Two answered requests and the one cut in flight. The refused one never reached the server, and
  // it adds nothing to seen either, so neither callback runs for it.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"send /ok", "got ", "send /busy", "got HTTP 503", "send /slow", "got stopped"}));
  EXPECT_EQ(current_request_watch(), nullptr);  // gone with its scope
  EXPECT_TRUE(client.get(url("/ok")).ok());
}

TEST_F(HttpClientTest, ReplyCutMidBodyIsInterrupted) {
  ScriptedReply cut = ScriptedReply::json(R"({"partial":)");
  cut.cut_mid_body = true;
  server.on("GET", "/instruments", cut);
  auto r = client.get(url("/instruments"));
  EXPECT_EQ(r.transport, TransportError::Interrupted) << r.error;
  // A reply that breaks off counts as a failed connection, as a refused one does; a timeout,
  // checked above, does not.
  EXPECT_TRUE(r.connection_failed());
}

TEST_F(HttpClientTest, AddressPolicyRefusesBeforeAnyTraffic) {
  struct Case {
    std::string url;
    TransportError want;
  };
  const Case cases[] = {
      {"http://example.com/bot123:SECRET/sendMessage", TransportError::InvalidRequest},
      {"ftp://127.0.0.1/x", TransportError::InvalidRequest},
      {"not a url?access_token=abc", TransportError::InvalidRequest},
      {"http://10.0.0.1/", TransportError::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto r = client.get(c.url);
    EXPECT_EQ(r.transport, c.want) << c.url;
    EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("abc"), std::string::npos) << r.error;
  }
  // The address is fine here, so it is the method that gets the request refused.
  HttpRequest trace;
  trace.method = "TRACE";
  trace.url = url("/");
  auto bad = client.send(trace);
  EXPECT_EQ(bad.transport, TransportError::InvalidRequest);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, LoopbackHostTable) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // The name must match as a whole: localhost.example.com begins with localhost but is another
  // host. An empty host is not loopback.
  for (const char* h : {"128.0.0.1", "10.0.0.1", "api.telegram.org", "localhost.example.com", "", "::2"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  // An empty result means the address is allowed; otherwise it holds a value. The last two
  // arguments are the secure scheme, good for any host here, and the plain one, which needs a
  // loopback host. Schemes are compared without regard to case.
  EXPECT_FALSE(check_peer_address("https", "api.kite.trade", "https", "http").has_value());
  EXPECT_FALSE(check_peer_address("WS", "127.0.0.1", "wss", "ws").has_value());
  EXPECT_TRUE(check_peer_address("ws", "feed.example.com", "wss", "ws").has_value());
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAskedAndOnlyToAllowedAddresses) {
  ScriptedReply moved;
  moved.status = 302;
  // A relative location, to be resolved against the address that sent it.
  moved.headers = {{"Location", "/final"}};
  server.on("GET", "/start", moved);
  server.on("GET", "/final", ScriptedReply::json(R"({"here":true})"));
  ScriptedReply away;
  away.status = 302;
  away.headers = {{"Location", "http://example.com/steal"}};
  server.on("GET", "/away", away);

  // Without follow_redirects the 302 itself comes back to the caller.
  EXPECT_EQ(client.get(url("/start")).status, 302);
  HttpRequest follow;
  follow.url = url("/start");
  follow.follow_redirects = true;
  auto r = client.send(follow);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"here":true})");
  HttpRequest escape;
  escape.url = url("/away");
  escape.follow_redirects = true;
  // The target of a redirect has to pass the same address rule as a first request. Plain http to a
  // host that is not loopback ends the chain, though the request to /away was allowed.
  EXPECT_EQ(client.send(escape).transport, TransportError::InvalidRequest);
}

TEST(HttpClient, CookieSessionSendsBackWhatThePeerSet) {
  FakeHttpServer server;
  ScriptedReply login = ScriptedReply::json("{}");
  login.headers = {{"Set-Cookie", "sid=abc123; Path=/"}};
  server.on("POST", "/login", login);
  server.on("GET", "/me", ScriptedReply::json("{}"));

  HttpClient with(cookie_options());
  HttpClient without;
  with.post_form(server.base_url() + "/login", {{"user", "u"}});
  with.get(server.base_url() + "/me");
  without.post_form(server.base_url() + "/login", {{"user", "u"}});
  without.get(server.base_url() + "/me");
  // Drops the session, so the last request must go out without the cookie that the second one
  // carried.
  with.clear_cookies();
  with.get(server.base_url() + "/me");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Requests are recorded in the order sent: 0 and 1 from the client with cookies, 2 and 3 from
  // the one without, and 4 after the cookies were cleared.
  EXPECT_EQ(reqs[1].header("Cookie"), "sid=abc123");
  EXPECT_EQ(reqs[3].header("Cookie"), "");
  EXPECT_EQ(reqs[4].header("Cookie"), "");
}

TEST(HttpClient, OversizedReplyIsRefused) {
  FakeHttpServer server;
  server.on("GET", "/big", ScriptedReply::json(std::string(4096, 'x')));
  HttpClientOptions small;
  // The body is 4096 bytes, so it passes this limit and the reply is given up as interrupted,
  // although the server sent it whole.
  small.max_body_bytes = 1000;
  HttpClient client(small);
  auto r = client.get(server.base_url() + "/big");
  EXPECT_EQ(r.transport, TransportError::Interrupted);
  EXPECT_EQ(r.error, "reply larger than 1000 bytes");
}

TEST(HttpClientStress, ParallelRequestsShareOneClientAndItsCookies) {
  FakeHttpServer server;
  ScriptedReply login = ScriptedReply::json("{}");
  login.headers = {{"Set-Cookie", "sid=s1; Path=/"}};
  server.on("POST", "/login", login);
  server.on("GET", "/q", ScriptedReply::json(R"({"ltp":1.0})"));
  HttpClient client(cookie_options());
  // The login has to finish before the threads start, or early requests to /q could go out without
  // the cookie.
  ASSERT_TRUE(client.post_form(server.base_url() + "/login", {}).ok());

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i)
        if (client.get(server.base_url() + "/q").ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  // 6 threads times 15 requests; one failed request would leave the count short of 90.
  EXPECT_EQ(ok.load(), 90);
  // The login is skipped, as it was sent before there was a cookie to send.
  for (const auto& r : server.requests())
    if (r.path == "/q") {
      EXPECT_EQ(r.header("Cookie"), "sid=s1");
    }
}

}  // namespace
}  // namespace kestrelvane
