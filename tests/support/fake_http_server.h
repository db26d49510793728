// A scriptable HTTP server on 127.0.0.1 (port chosen by the system) standing in
// for an outside peer. The test starts it (constructor) and stops it (stop() or
// destructor). Every request is recorded; replies come from the script:
// one-shot replies queued per "METHOD path" first, then the standing reply of
// that route, else 404 with body "no scripted reply".
//
// Threads: requests are served on the server's own pool; every public method
// may be called from the test thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> params;   // query and form fields, decoded
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  std::string param(const std::string& name) const;   // first value, or empty
  std::string header(const std::string& name) const;  // first value (any letter case), or empty
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the reply this long before answering; stop() and release_slow() end the wait early.
  std::chrono::milliseconds delay{0};
  // Announce a body of body.size() + 100 bytes, send body, then cut the connection.
  bool cut_mid_body = false;

  static ScriptedReply json(std::string body, int status = 200) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // A reply that does not come until released: longer than any client time-out in tests.
  static ScriptedReply hang() {
    ScriptedReply r;
    r.delay = std::chrono::minutes(5);
    return r;
  }
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return http_.port(); }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Standing reply for every request of `method` (upper case) to `path`.
  void on(const std::string& method, const std::string& path, ScriptedReply reply);
  // One-shot reply, used before the standing one; several are used in order.
  void enqueue(const std::string& method, const std::string& path, ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Answers every reply that is being held by its delay now.
  void release_slow();
  void stop();

 private:
  void handle(const void* req, void* res);

  LoopbackHttpServer http_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, ScriptedReply> routes_;
  std::map<std::string, std::deque<ScriptedReply>> queued_;
  unsigned long release_generation_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrelvane::test
