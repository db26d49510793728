/*
 * Carries requests and live data between the program and a Noren broker: NorenClient posts REST
 * requests under a stored session, and NorenFeed runs one websocket connection. A feed logs in
 * when its socket opens, holds back subscriptions until the broker accepts the login, then passes
 * messages to the callbacks while a second thread sends heartbeats. In both classes mutex_ guards
 * the state that changes, and it is released before network calls and callbacks. A feed must be
 * owned by a shared_ptr, since its socket callbacks reach it through a weak one.
 */
#include "broker/noren/noren_client.h"

#include "Utils/redact.h"
#include "Utils/threads.h"
#include "Utils/ws_client.h"
#include "broker/broker_call.h"

namespace kestrelvane {

// ---------------------------------------------------------------- REST

NorenClient::NorenClient(std::string rest_base, std::string feed_url, noren::SessionStyle style)
    : rest_base_(std::move(rest_base)), feed_url_(std::move(feed_url)), style_(style) {}

// A Bearer session fixes the login form; for other styles it is worked out from the feed address.
noren::FeedLogin NorenClient::feed_login() const {
  return style_ == noren::SessionStyle::Bearer ? noren::FeedLogin::Access : noren::feed_login_for(feed_url_);
}

void NorenClient::set_session(std::string user_id, std::string token) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(user_id);
  token_ = std::move(token);
}

// Drops the token but keeps the user id, so has_session() turns false while user_id() still
// answers.
void NorenClient::clear_session() {
  std::lock_guard lock(mutex_);
  token_.clear();
}

std::string NorenClient::user_id() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

std::string NorenClient::session_token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

bool NorenClient::has_session() const {
  std::lock_guard lock(mutex_);
  return !token_.empty();
}

// Sends one request with a copy of the token, so a session change during the call affects later
// posts only. The order of the checks decides the exception type. A 400 with a JSON body is
// returned like a normal reply, so callers must inspect it; a 400 without one is a
// BrokerHttpError, and a 200 without one a BrokerApiError.
Json NorenClient::post(const noren::Request& request) const {
  const HttpResponse res = http_.send(noren::to_http(request, rest_base_, session_token(), timeout_, style_));
  if (!res.transport_ok()) throw BrokerTransportError(res.transport, res.describe());
  // The OAuth host answers a refused access token with these statuses.
  if (style_ == noren::SessionStyle::Bearer && request.with_session && (res.status == 401 || res.status == 403)) {
    const auto body = res.json();
    const std::string text = body ? noren::error_message(*body) : std::string();
    throw TokenExpiredError("HTTP " + std::to_string(res.status) + (text.empty() ? "" : ": " + text));
  }
  // A server error stays one even with a JSON body: an order may still have been taken.
  if (res.status >= 500) throw BrokerHttpError(res.status, res.body);
  if (auto body = res.json()) return *body;
  if (res.status < 200 || res.status >= 300) throw BrokerHttpError(res.status, res.body);
  throw BrokerApiError("reply is not JSON: " + res.describe(200));
}

// ---------------------------------------------------------------- feed

NorenFeed::NorenFeed(std::string url, std::string user_id, std::string token, Callbacks callbacks,
                     std::chrono::milliseconds heartbeat, std::optional<noren::FeedLogin> login)
    : url_(std::move(url)),
      user_id_(std::move(user_id)),
      token_(std::move(token)),
      callbacks_(std::move(callbacks)),
      heartbeat_(heartbeat),
      login_(login.value_or(noren::feed_login_for(url_))) {}

NorenFeed::~NorenFeed() { close(std::chrono::milliseconds(500)); }

bool NorenFeed::start() {
  // A strong pointer in the callbacks would form a cycle, feed to socket to feed, and the feed
  // would not be destroyed.
  std::weak_ptr<NorenFeed> weak = weak_from_this();
  const noren::FeedLogin login = login_;
  WsOptions options;
  options.url = url_;
  options.thread_name = "NorenFeed";
  WsCallbacks cb;
  cb.on_open = [weak, login] {
    if (auto f = weak.lock(); f && !f->silenced_) {
      std::shared_ptr<WsClient> ws;
      {
        std::lock_guard lock(f->mutex_);
        ws = f->ws_;
      }
      if (ws) ws->send_text(noren::feed_login_message(login, f->user_id_, f->token_));
    }
  };
  cb.on_message = [weak](std::string_view data, bool binary) {
    if (binary) return;
    if (auto f = weak.lock(); f && !f->silenced_) f->_on_text(data);
  };
  cb.on_close = [weak](int, const std::string&) {
    if (auto f = weak.lock()) f->_report_close("connection closed");
  };
  cb.on_error = [weak](const std::string& error) {
    if (auto f = weak.lock(); f && !f->silenced_ && f->callbacks_.on_error) f->callbacks_.on_error(redact(error));
  };
  auto ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
  {
    std::lock_guard lock(mutex_);
    // Refuses a second start, and a start after close(). ws_ is set before connect() so that
    // on_open finds the socket to log in on.
    if (stopping_ || ws_) return false;
    ws_ = ws;
  }
  if (!ws->connect()) return false;
  heartbeat_thread_ = start_named_thread("NorenHeartbeat", [this] { _heartbeat_loop(); });
  return true;
}

void NorenFeed::_on_text(std::string_view data) {
  // on_frame sees the raw text first, and returning true skips the JSON parse. It must leave the
  // login reply alone, or accepted_ stays false and subscriptions remain queued.
  if (callbacks_.on_frame && callbacks_.on_frame(data)) return;
  const Json message = Json::parse(data, nullptr, false);
  switch (noren::feed_event(message)) {
    case noren::FeedEvent::Accepted: {
      std::vector<std::string> queued;
      std::shared_ptr<WsClient> ws;
      {
        std::lock_guard lock(mutex_);
        // Setting the flag and emptying the queue under one lock leaves no gap: a concurrent
        // message is either in the swapped queue or sees accepted_ and is sent directly.
        accepted_ = true;
        queued.swap(queued_);
        ws = ws_;
      }
      // Runs without mutex_, so the callback may subscribe; such messages go out ahead of the
      // queued ones.
      if (callbacks_.on_open) callbacks_.on_open();
      if (ws)
        for (auto& m : queued) ws->send_text(std::move(m));
      return;
    }
    case noren::FeedEvent::Refused:
      if (callbacks_.on_error) callbacks_.on_error(redact(message.dump()));
      return;
    case noren::FeedEvent::MarketData:
    case noren::FeedEvent::OrderUpdate:
      if (callbacks_.on_message) callbacks_.on_message(message);
      return;
    case noren::FeedEvent::Other:
      return;
  }
}

void NorenFeed::_send_or_queue(std::string message) {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Before the login is accepted, messages wait here for _on_text to send them.
    if (!accepted_ || !ws_) {
      queued_.push_back(std::move(message));
      return;
    }
    ws = ws_;
  }
  ws->send_text(std::move(message));
}

void NorenFeed::subscribe(const std::vector<std::string>& keys) {
  if (!keys.empty()) _send_or_queue(noren::subscribe_message(keys));
}

void NorenFeed::unsubscribe(const std::vector<std::string>& keys) {
  if (!keys.empty()) _send_or_queue(noren::unsubscribe_message(keys));
}

void NorenFeed::_heartbeat_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The predicate ends the wait early on stopping_ and ignores spurious wake-ups.
    cv_.wait_for(lock, heartbeat_, [this] { return stopping_; });
    if (stopping_) break;
    auto ws = ws_;
    const bool send = accepted_ && ws;
    // Sending without the lock keeps subscribe() and close() from waiting on the network; the
    // local ws keeps the socket alive meanwhile.
    lock.unlock();
    if (send) ws->send_text(noren::heartbeat_message());
    lock.lock();
  }
}

void NorenFeed::_report_close(const std::string& reason) {
  // The exchange lets the first report through and stops repeats. A close asked for by the owner
  // sets silenced_ and is not reported.
  if (silenced_ || close_reported_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (callbacks_.on_close) callbacks_.on_close(reason);
}

bool NorenFeed::close(std::chrono::milliseconds timeout) {
  // Keeps two callers from joining the heartbeat thread at once.
  std::lock_guard closing(close_mutex_);
  silenced_ = true;
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ws = ws_;
  }
  cv_.notify_all();
  // mutex_ must be free by now, as the loop needs it to see stopping_. A thread cannot join
  // itself, hence the id test.
  if (heartbeat_thread_.joinable() && heartbeat_thread_.get_id() != std::this_thread::get_id())
    heartbeat_thread_.join();
  return ws ? ws->close(timeout) : true;
}

}  // namespace kestrelvane
