/*
 * Runs an HTTP server on a free loopback port for fake REST peers and supplies the replies they
 * send, including faulty ones. start() routes the listed methods to one handler and serves on its
 * own thread until stop(). A handler can ask answer_broken_route() first and build its normal
 * answer only when that returns false.
 */
#include "support/loopback_rest_fake.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace kestrelvane::test {

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::start(const std::string& owner, std::initializer_list<std::string_view> methods,
                               Handler handler) {
  // The pattern matches every path, so the handler itself tells paths apart. An unknown method
  // throws before any port is bound or thread started.
  for (std::string_view m : methods) {
    if (m == "GET")
      server_->Get(".*", handler);
    else if (m == "POST")
      server_->Post(".*", handler);
    else if (m == "PUT")
      server_->Put(".*", handler);
    else if (m == "DELETE")
      server_->Delete(".*", handler);
    else if (m == "PATCH")
      server_->Patch(".*", handler);
    else
      throw std::invalid_argument(owner + ": no route for method " + std::string(m));
  }
  // Binding comes before the thread starts, so the port is known to base_url() once start()
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error(owner + ": cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it (bounded).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop() {
  if (server_) server_->stop();
  // After the first join the thread is no longer joinable, so the destructor may call stop()
  // again.
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Announces 100 bytes more than it sends: a 20-byte body is declared as 120. The provider writes
// the body on its first call and returns false on the next, which ends the reply short.
void send_cut_off(httplib::Response& res, std::string body, const std::string& content_type) {
  // The provider runs after this function has returned, so it shares ownership of the body.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size() + 100, content_type,
                           [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < shared->size()) sink.write(shared->data() + offset, shared->size() - offset);
                             return offset < shared->size();
                           });
}

std::string first_value(const std::multimap<std::string, std::string>& values, const std::string& name) {
  auto it = values.find(name);
  // A missing name and an empty value look the same to the caller.
  return it == values.end() ? std::string() : it->second;
}

// Header names match in any case, but lengths must agree too. The unsigned char parameters keep
// tolower defined for bytes above 127.
std::string header_value(const std::multimap<std::string, std::string>& headers, const std::string& name) {
  auto same = [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); };
  for (const auto& [k, v] : headers)
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(), same)) return v;
  return {};
}

void send_reply(httplib::Response& res, const LoopbackReply& reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.cut)
    send_cut_off(res, reply.body, reply.content_type);
  else
    res.set_content(reply.body, reply.content_type);
}

void BrokenRoutes::break_route(const std::string& method, const std::string& path,
                               std::optional<LoopbackReply> reply) {
  std::lock_guard lock(broken_mutex_);
  // The key is exact, such as "GET /orders"; answer_broken_route() and broken_route_hits() build
  // it the same way.
  const std::string key = method + " " + path;
  if (reply) {
    // Breaking a route again replaces its reply and restarts its hits at 0.
    broken_[key] = {std::move(*reply), 0};
  } else {
    broken_.erase(key);
  }
}

int BrokenRoutes::broken_route_hits(const std::string& method, const std::string& path) const {
  std::lock_guard lock(broken_mutex_);
  const auto it = broken_.find(method + " " + path);
  return it == broken_.end() ? 0 : it->second.hits;
}

bool BrokenRoutes::answer_broken_route(const std::string& method, const std::string& path, httplib::Response& res) {
  LoopbackReply reply;
  {
    std::lock_guard lock(broken_mutex_);
    const auto it = broken_.find(method + " " + path);
    if (it == broken_.end()) return false;
    ++it->second.hits;
    // Copied under the lock and sent after it is released, so a concurrent break_route() cannot
    // change the reply midway.
    reply = it->second.reply;
  }
  send_reply(res, reply);
  return true;
}

}  // namespace kestrelvane::test
