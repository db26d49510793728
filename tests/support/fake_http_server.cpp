/*
 * Server threads and the test thread meet at one mutex and one condition variable. handle()
 * records a request and picks its reply under the lock, then waits out the delay and answers; the
 * test side fills the reply maps and waits on the same variable for arrivals. Both maps are keyed
 * by method, one space and path, as in "GET /x".
 */
#include "support/fake_http_server.h"

#include <httplib.h>

namespace kestrelvane::test {

std::string RecordedRequest::param(const std::string& name) const { return first_value(params, name); }

std::string RecordedRequest::header(const std::string& name) const { return header_value(headers, name); }

FakeHttpServer::FakeHttpServer() {
  http_.start("FakeHttpServer", {"GET", "POST", "PUT", "DELETE", "PATCH"},
              [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return http_.base_url(); }

void FakeHttpServer::on(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path] = std::move(reply);
}

void FakeHttpServer::enqueue(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queued_[method + " " + path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::release_slow() {
  std::lock_guard lock(mutex_);
  // Frees only requests recorded before this call; a later one reads the new number and is held
  // for its own delay.
  ++release_generation_;
  cv_.notify_all();
}

void FakeHttpServer::stop() {
  {
    // Held handlers must wake before the server is stopped, or a hang() reply could occupy its
    // thread for five minutes. The lock ends with this block because a waking handler needs the
    // mutex.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  http_.stop();
}

void FakeHttpServer::handle(const void* raw_req, void* raw_res) {
  const auto& req = *static_cast<const httplib::Request*>(raw_req);
  auto& res = *static_cast<httplib::Response*>(raw_res);

  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
  rec.body = req.body;

  ScriptedReply reply;
  bool found = false;
  unsigned long generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Recording comes before the route lookup, so requests answered with 404 are counted too.
    requests_.push_back(rec);
    cv_.notify_all();
    const std::string key = req.method + " " + req.path;
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
      found = true;
    } else if (auto r = routes_.find(key); r != routes_.end()) {
      reply = r->second;
      found = true;
    }
    // Read under the same lock as the recording. If a test sees the request and calls
    // release_slow() before the wait below starts, 0 has become 1 and the wait ends at once.
    generation = release_generation_;
  }
  if (!found) {
    res.status = 404;
    res.set_content("no scripted reply", "text/plain");
    return;
  }
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, reply.delay, [&] { return stopping_ || release_generation_ != generation; });
  }
  send_reply(res, LoopbackReply{reply.status, reply.body, reply.content_type, reply.headers, reply.cut_mid_body});
}

}  // namespace kestrelvane::test
