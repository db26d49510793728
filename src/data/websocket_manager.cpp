/*
 * Keeps one broker WebSocket running: it opens the socket through the broker adapter, passes ticks
 * to the message handler and reconnects with growing delays after a close or an error. The public
 * methods forward to a shared Impl. Each socket gets a generation number that its callbacks carry,
 * and an event whose number is not current_gen is dropped. Connecting, closing and connection
 * reports run under connection_lock, while fields_mutex and threads_mutex guard the shared fields
 * and the thread slots for short moments. Stop events are set without connection_lock, so a
 * disconnect can interrupt a connect that holds it.
 */
#include "data/websocket_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include "Utils/OptionUtils.h"
#include "Utils/clock.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/threads.h"
#include "Utils/time_utils.h"
#include "data/detail/websocket_manager_impl.h"

namespace kestrelvane {

using ws_detail::ConnectionLock;
using ws_detail::GatePass;
using ws_detail::LOCK_POLL;
using ws_detail::seconds_now;
using ws_detail::short_seconds;

namespace ws_detail {

// The division takes the clock's count as microseconds: 2,500,000 reads as 2.5.
double seconds_now() { return static_cast<double>(now_utc().time_since_epoch().count()) / 1e6; }

std::string short_seconds(double s) { return fmt::format("{:g}", s); }

// exact_ holds every non-empty spelling, while by_canonical_ keeps the first spelling for each
// canonical form, because try_emplace leaves an existing entry alone. If two subscribed spellings
// share a form, a third spelling of it is mapped to the one listed first.
SubscriptionIndex::SubscriptionIndex(const std::vector<std::string>& symbols) {
  for (const auto& s : symbols) {
    if (s.empty()) continue;
    exact_.insert(s);
    try {
      by_canonical_.try_emplace(std::string(OptionUtils::canonical_symbol_view(s)), s);
    } catch (const std::exception&) {
      // A spelling that cannot be read matches nothing but itself.
    }
  }
}

// Null means "leave the symbol as it is": it is empty, already subscribed in this spelling,
// unknown or unreadable. The exact test comes first so that a subscribed spelling is not swapped
// for another one with the same canonical form. The pointer leads into the index, so the caller
// has to keep the index alive while using it.
const std::string* SubscriptionIndex::remap(std::string_view symbol) const {
  if (symbol.empty() || exact_.find(symbol) != exact_.end()) return nullptr;
  try {
    auto it = by_canonical_.find(OptionUtils::canonical_symbol_view(symbol));
    return it == by_canonical_.end() ? nullptr : &it->second;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Counts a callback in, unless the gate is closed. A refused caller is not counted, so leave may
// follow only an enter that returned true; otherwise running_ would drop below the real number and
// close would return too early.
bool CallbackGate::enter() {
  std::lock_guard g(m_);
  if (closed_) return false;
  ++running_;
  return true;
}

void CallbackGate::leave() {
  std::lock_guard g(m_);
  if (--running_ == 0) cv_.notify_all();
}

// The gate is closed before the wait, so running_ can only fall from here on. The result is false
// when callbacks are still running after `seconds`; a negative time counts as 0 and only tests the
// present state. Called from inside a callback it cannot reach zero, since that callback is itself
// counted, and it waits out its full time.
bool CallbackGate::close(double seconds) {
  std::unique_lock g(m_);
  closed_ = true;
  return cv_.wait_for(g, std::chrono::duration<double>(std::max(seconds, 0.0)), [&] { return running_ == 0; });
}

}  // namespace ws_detail

namespace {

std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string adapter_text(std::string_view text) { return redact(text); }

RandomUniform default_random_uniform() {
  // The returned function may be copied, and all copies must draw from one engine under one lock,
  // so both are held by shared pointers. The engine changes with each draw and has no locking of
  // its own.
  auto mutex = std::make_shared<std::mutex>();
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [mutex, engine](double low, double high) {
    std::lock_guard lk(*mutex);
    return std::uniform_real_distribution<double>(low, high)(*engine);
  };
}

// A message that is already a tick map (used when there is no adapter).
NormalizedTick tick_from_map(const Json& m) {
  // Only a JSON number counts: a missing key, a null or a number written as text gives no value.
  // For ltp that becomes 0.0 below, while the optional fields stay empty.
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  NormalizedTick t;
  if (auto it = m.find("symbol"); it != m.end() && it->is_string()) t.symbol = it->get<std::string>();
  t.ltp = number("ltp").value_or(0.0);
  if (auto it = m.find("timestamp"); it != m.end() && it->is_string()) t.timestamp = it->get<std::string>();
  t.bid = number("bid");
  t.ask = number("ask");
  t.volume = number("volume");
  t.oi = number("oi");
  t.open = number("open");
  t.high = number("high");
  t.low = number("low");
  t.close = number("close");
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::DISCONNECTED:
      return "disconnected";
    case ConnectionState::CONNECTING:
      return "connecting";
    case ConnectionState::CONNECTED:
      return "connected";
    case ConnectionState::RECONNECTING:
      return "reconnecting";
    case ConnectionState::CLOSING:
      return "closing";
  }
  return "unknown";
}

// The flag stays set until clear, so a thread that begins to wait after this call returns at once.
// It is changed under the mutex so that a waiter cannot miss the wake-up between testing the flag
// and going to sleep.
void StopEvent::set() {
  std::lock_guard lk(mutex_);
  set_ = true;
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lk(mutex_);
  set_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lk(mutex_);
  return set_;
}

// True means that the event was set, false that the time ran out. Callers read true as "stop now".
bool StopEvent::wait_for(double seconds) const {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, std::chrono::duration<double>(std::max(seconds, 0.0)), [&] { return set_; });
}

// ---------------------------------------------------------------------------

// --- small helpers ----------------------------------------------------------

WebSocketManager::Impl::~Impl() {
  // First, so no late disconnect still reads the workers below.
  closer.join_all();
  // A worker's thread holds a share of this object while its body runs, so none of them can still
  // be at work here, except that the last share may be released on a worker's own thread; dispose
  // then detaches it. Connect threads hold only a weak pointer and may still be blocked in the
  // adapter, so their done flag decides between join and detach.
  for (Worker* w : {&heartbeat_thread, &network_monitor_thread, &reconnect_thread}) dispose(w->thread, true);
  for (auto& c : connect_threads) dispose(c.thread, c.done->load());
}

// Joins a finished thread; leaves one that still runs (it owns what it uses)
// or that is the calling thread.
void WebSocketManager::Impl::dispose(std::thread& t, bool finished) {
  // A std::thread that is still joinable when destroyed ends the process, so each one has to be
  // joined or detached. A thread cannot join itself, hence the test of the id.
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id() || !finished) {
    t.detach();
  } else {
    t.join();
  }
}

bool WebSocketManager::Impl::wait(std::string_view what, double seconds, const StopEvent& stop) const {
  // A wait function given in the settings replaces the real pause and receives the name of the
  // wait. It has to follow the same rule as StopEvent::wait_for and return true when stopped.
  if (settings.wait) return settings.wait(what, seconds, stop);
  return stop.wait_for(seconds);
}

std::shared_ptr<BaseBroker> WebSocketManager::Impl::get_broker() const {
  std::lock_guard lk(fields_mutex);
  return broker;
}

std::shared_ptr<const std::vector<std::string>> WebSocketManager::Impl::get_symbols() const {
  // Hands out a share of the current list. Lists are replaced whole and not edited, so a reader
  // can go through its copy of the pointer after the lock is released.
  std::lock_guard lk(fields_mutex);
  return symbols;
}

WsHandle WebSocketManager::Impl::get_ws_obj() const {
  std::lock_guard lk(fields_mutex);
  return ws_obj;
}

std::string WebSocketManager::Impl::broker_text() const {
  auto b = get_broker();
  return b ? b->to_string() : "None";
}

// Takes the connection lock unless `stop` is set first; a thread that the
// manager may join waits this way, so a disconnect never waits for it.
bool WebSocketManager::Impl::lock_unless(ConnectionLock& lk, const StopEvent& stop, const StopEvent* other) {
  // The stop is tested only after a failed try, so this can return true with the stop already set
  // if the lock was free. Callers therefore test the stop again once they hold the lock.
  while (!lk.try_lock_for(LOCK_POLL)) {
    if (stop.is_set() || (other && other->is_set())) return false;
  }
  return true;
}

// Calls one listener or notification callback; a failure is logged with
// `name` when `log_failure`, otherwise ignored.
void WebSocketManager::Impl::call_listener(StateCallback Impl::*which, std::string_view name, bool log_failure) {
  // The pass is taken before the callback is copied, so cleanup, which closes the gate first,
  // waits for a call that is about to start. The callback runs without fields_mutex, which lets it
  // replace callbacks or read symbols through the manager.
  GatePass pass(callback_gate);
  if (!pass) return;
  StateCallback cb;
  {
    std::lock_guard lk(fields_mutex);
    cb = this->*which;
  }
  if (!cb) return;
  try {
    cb();
  } catch (const std::exception& e) {
    if (log_failure) log.error("{} error: {}", name, e.what());
  }
}

// --- worker threads ---------------------------------------------------------

// Starts `body` as `name` on `w` unless `w` is still alive; true when started.
// Threads are joined outside threads_mutex: an ending thread takes it last.
bool WebSocketManager::Impl::start_worker(Worker& w, const std::string& name, WorkerBody body, bool alive_until_passed) {
  std::thread old;
  bool old_finished = true;
  {
    std::unique_lock lk(threads_mutex);
    // A running worker blocks a new start. With alive_until_passed, one that has set `passed` no
    // longer counts, so a new reconnect can begin while the old thread is still returning from its
    // connect.
    if (w.running && (!alive_until_passed || !w.passed)) return false;
    if (w.thread.joinable()) {
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();
      } else {
        // A reconnect thread past its connect is only returning; give it a
        // moment, and leave it to finish on its own otherwise.
        threads_cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return !w.running; });
        old_finished = !w.running;
        // The old thread is moved out of the slot, which frees it for launch, and is joined or
        // detached after the mutex is released. After the 500 ms it is joined if it has ended and
        // detached if it has not.
        old = std::move(w.thread);
      }
    }
    launch(w, name, std::move(body));
  }
  dispose(old, old_finished);
  return true;
}

// Under threads_mutex.
void WebSocketManager::Impl::launch(Worker& w, const std::string& name, WorkerBody body) {
  w.running = true;
  w.passed = false;
  // The number tells runs on the same slot apart. If run 4 was detached and ends after run 5 has
  // started, its Finish sees 5 instead of 4 and leaves running alone; otherwise the live run 5
  // would look finished.
  const std::uint64_t run = ++w.run;
  // The thread owns a share of the Impl, so the slot and the mutex that Finish uses exist until
  // the body has returned.
  auto self = shared_from_this();
  Worker* slot = &w;
  w.thread = start_named_thread(name, [self, slot, run, body = std::move(body)]() mutable {
    struct Finish {
      Impl* impl;
      Worker* slot;
      std::uint64_t run;
      ~Finish() {
        std::lock_guard lk(impl->threads_mutex);
        if (slot->run == run) slot->running = false;
        impl->threads_cv.notify_all();
      }
    } finish{self.get(), slot, run};
    body(*self);
  });
}

// Whether a monitor should end: checked under threads_mutex so that a
// connect that clears the stop and finds the thread alive keeps it going.
bool WebSocketManager::Impl::monitor_should_end(Worker& w, const StopEvent& own_stop) {
  std::lock_guard lk(threads_mutex);
  if (manual_stop.is_set() || own_stop.is_set()) {
    w.running = false;
    threads_cv.notify_all();
    return true;
  }
  return false;
}

// Waits up to `seconds` for `w` to end and joins it; false when it still runs.
bool WebSocketManager::Impl::join_worker(Worker& w, double seconds) {
  std::thread t;
  bool ended;
  {
    std::unique_lock lk(threads_mutex);
    if (!w.thread.joinable()) return true;
    // Called from the worker itself, for example when a listener on that thread asks for a
    // disconnect, this reports success without joining, since waiting for its own end would never
    // succeed.
    if (w.thread.get_id() == std::this_thread::get_id()) return true;
    ended = threads_cv.wait_for(lk, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                [&] { return !w.running; });
    if (ended) t = std::move(w.thread);
  }
  // Joined with threads_mutex released. `running` can turn false before the thread is done, and
  // its Finish still needs the mutex, so a join under the lock would deadlock. After a timeout the
  // thread stays in its slot for a later dispose.
  if (t.joinable()) t.join();
  return ended;
}

bool WebSocketManager::Impl::reconnect_thread_alive() {
  std::lock_guard lk(threads_mutex);
  return reconnect_thread.running && !reconnect_thread.passed;
}

void WebSocketManager::Impl::reap_connect_threads() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(threads_mutex);
    std::erase_if(connect_threads, [&](ConnectThread& c) {
      // Finished threads are moved to a local list inside the predicate, before their entry is
      // erased, and joined once the mutex is free. `done` is set as the thread's last step, so the
      // join is short.
      if (!c.done->load()) return false;
      finished.push_back(std::move(c.thread));
      return true;
    });
  }
  for (auto& t : finished) dispose(t, true);
}

// --- adapter callbacks ------------------------------------------------------

WebSocketManager::Impl::SocketCallbacks WebSocketManager::Impl::callbacks_for(std::uint64_t gen) {
  // The adapter may keep these callbacks longer than the manager lives. Holding it weakly avoids a
  // cycle through the socket, and an event that arrives after the manager is gone does nothing.
  // `gen` is copied into each callback, which ties it to one socket.
  std::weak_ptr<Impl> weak = weak_from_this();
  SocketCallbacks c;
  c.on_tick = [weak, gen](const RawFeedMessage& message) {
    if (auto self = weak.lock()) self->_on_tick(gen, message);
  };
  c.on_typed_tick = [weak, gen](NormalizedTick& tick) {
    if (auto self = weak.lock()) self->_on_typed_tick(gen, tick);
  };
  c.on_connect = [weak, gen] {
    if (auto self = weak.lock()) self->_on_connect(gen);
  };
  c.on_close = [weak, gen](const std::string& message) {
    if (auto self = weak.lock()) self->_on_close_or_error(gen, message, false);
  };
  c.on_error = [weak, gen](const std::string& message) {
    if (auto self = weak.lock()) self->_on_close_or_error(gen, message, true);
  };
  return c;
}

// --- connect ----------------------------------------------------------------

void WebSocketManager::Impl::_connect(bool from_reconnect) {
  // subscribe and the reconnect thread call this with the lock already held, so connection_lock
  // has to stay recursive.
  ConnectionLock lk(connection_lock);
  try {
    const ConnectionState st = state.load();
    if (st == ConnectionState::CONNECTING || st == ConnectionState::CONNECTED) {
      log.info("Already {}. Skipping.", connection_state_text(st));
      return;
    }
    if (from_reconnect) {
      // A disconnect asked for meanwhile wins; only an outside connect clears it.
      if (manual_stop.is_set()) {
        log.info("Reconnect cancelled: a disconnect was asked for");
        return;
      }
    } else {
      // Only a call from outside cancels an earlier disconnect and starts the count of reconnects
      // from zero. A reconnect keeps its count, so the delays go on growing and the limit in
      // _schedule_reconnect can be reached.
      manual_stop.clear();
      reconnect_attempts.store(0);
    }
    stop_heartbeat.clear();
    stop_network_monitor.clear();
    stop_reconnect.clear();
    set_state(ConnectionState::CONNECTING);

    for (int attempt = 1; attempt <= max_retries; ++attempt) {
      // Tested before each attempt because a disconnect sets the event without the connection
      // lock, which this thread holds during the pauses. The pauses wait on the same event and end
      // early for the same reason.
      if (manual_stop.is_set()) {
        if (state.load() == ConnectionState::CONNECTING) set_state(ConnectionState::DISCONNECTED);
        return;
      }
      log.info("Connecting to broker WebSocket (attempt {})", attempt);
      try {
        _cleanup_socket();
        auto b = get_broker();
        if (!b) {
          log.error("WebSocketManager.connect: no broker set");
          set_state(ConnectionState::DISCONNECTED);
          return;
        }
        const std::uint64_t gen = ++generation_counter;
        SocketCallbacks cbs = callbacks_for(gen);
        WsHandle handle =
            b->create_typed_websocket(std::move(cbs.on_typed_tick), std::move(cbs.on_tick), std::move(cbs.on_connect),
                                      std::move(cbs.on_close), std::move(cbs.on_error));
        if (!handle) {
          log.error("broker.create_websocket() returned None");
          retries.fetch_add(1);
          set_state(ConnectionState::DISCONNECTED);
          if (attempt < max_retries) wait("retry", retry_delay, manual_stop);
          continue;
        }
        {
          std::lock_guard fl(fields_mutex);
          ws_obj = handle;
        }
        // Set once the handle is stored, so an event that passes the generation test finds its own
        // socket in ws_obj. Events the new socket sends before this line are dropped as foreign.
        current_gen.store(gen);
        // The socket is on its way up whatever earlier attempts left, so the
        // CONNECTING time limit covers it.
        set_state(ConnectionState::CONNECTING);
        connecting_since.store(seconds_now());
        // ws_connect can block for as long as the socket lives, so it gets its own thread.
        // Returning from here therefore means that a connection was begun; CONNECTED is set later
        // by _on_connect.
        _start_connect_thread(b, handle, gen);
        retries.store(0);
        _start_monitoring_threads();
        log.info("WebSocket connection initiated");
        return;
      } catch (const TokenExpiredError&) {
        // An expired token is not retried, since another attempt would use the same one. The error
        // goes on to the caller.
        set_state(ConnectionState::DISCONNECTED);
        throw;
      } catch (const std::exception& e) {
        log.warning("Connection attempt {} failed: {}", attempt, adapter_text(e.what()));
        const int r = retries.fetch_add(1) + 1;
        error_count.fetch_add(1);
        set_state(ConnectionState::DISCONNECTED);
        if (r >= max_retries) {
          log.critical("Max retries reached; could not connect WebSocket");
          return;
        }
        if (attempt < max_retries) wait("retry", retry_delay, manual_stop);
      }
    }
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("[WebSocketManager.connect] Unexpected: {}", adapter_text(e.what()));
    set_state(ConnectionState::DISCONNECTED);
  }
}

void WebSocketManager::Impl::_start_connect_thread(const std::shared_ptr<BaseBroker>& b, const WsHandle& handle, std::uint64_t gen) {
  reap_connect_threads();
  // The flag is shared by the thread and its list entry, because either may outlive the other: the
  // entry can be dropped while the thread runs, and the thread can end long before it is reaped.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = weak_from_this();
  Logger lg = log;
  std::thread t = start_named_thread("WS-Connect-" + b->class_name(), [weak, b, handle, gen, done, lg] {
    _run_broker_connect(weak, b, handle, gen, lg);
    done->store(true);
  });
  std::lock_guard lk(threads_mutex);
  connect_threads.push_back(ConnectThread{std::move(t), done});
}

// The connect thread. It holds the manager only weakly: an adapter that
// blocks here for the socket's life must not keep a released manager alive.
void WebSocketManager::Impl::_run_broker_connect(const std::weak_ptr<Impl>& weak,
                                                 const std::shared_ptr<BaseBroker>& b, const WsHandle& handle, std::uint64_t gen, const Logger& lg) {
  try {
    b->ws_connect(handle);
    // For most of the work a plain adapter is finished here, and _on_connect does the subscribing.
    // Where the subscription itself starts the feed, no connection report could come first, so
    // this thread subscribes.
    if (!b->subscribe_starts_feed()) return;
    std::vector<std::string> start_with;
    {
      auto self = weak.lock();
      if (!self || self->current_gen.load() != gen || self->manual_stop.is_set()) return;
      start_with = *self->get_symbols();
      if (start_with.empty()) {
        lg.warning("[WebSocketManager._run_broker_connect] No symbols to start the feed with");
        return;
      }
      std::lock_guard fl(self->fields_mutex);
      // Recorded before the call below, because _on_connect may run while ws_subscribe is still
      // blocked. It compares the generation and the list and skips a second subscription when both
      // match. The share in `self` ends with this block, so the blocking call does not keep the
      // manager alive.
      self->started_gen = gen;
      self->started_symbols = start_with;
    }
    b->ws_subscribe(handle, start_with);
  } catch (const std::exception& e) {
    lg.error("[WebSocketManager._run_broker_connect] {}", adapter_text(e.what()));
    auto self = weak.lock();
    if (!self || self->manual_stop.is_set()) return;
    ConnectionLock lk(self->connection_lock, std::defer_lock);
    if (!self->lock_unless(lk, self->manual_stop)) return;
    // Tested under the lock: if a newer socket has taken over meanwhile, the failure of this one
    // must not mark the new connection as DISCONNECTED.
    if (!self->manual_stop.is_set() && self->current_gen.load() == gen) {
      self->set_state(ConnectionState::DISCONNECTED);
    }
  }
}

// Drops the current socket (its later events are ignored from here on) and
// closes it through the adapter with a bounded wait.
void WebSocketManager::Impl::_cleanup_socket() {
  WsHandle old;
  std::shared_ptr<BaseBroker> b;
  {
    std::lock_guard fl(fields_mutex);
    old = std::move(ws_obj);
    ws_obj = nullptr;
    b = broker;
  }
  // Callbacks carry numbers from ++generation_counter, so 0 stands for no socket and the old one
  // is cut off before its close begins. Its close report therefore cannot start a reconnect.
  current_gen.store(0);
  if (!old || !b) return;
  Logger lg = log;
  // The close runs on a thread of the closer and may outlast the wait, so the lambda holds its own
  // copies of the broker, the handle and the logger instead of references to locals.
  const bool finished = closer.run(
      [b, old, lg] {
        try {
          b->ws_disconnect(old);
        } catch (const std::exception& e) {
          lg.error("ws_disconnect in cleanup: {}", adapter_text(e.what()));
        }
      },
      settings.socket_cleanup_timeout);
  if (!finished) {
    log.warning("ws_disconnect in cleanup timed out after {} seconds", short_seconds(settings.socket_cleanup_timeout));
  }
}

// --- events of the adapter --------------------------------------------------

void WebSocketManager::Impl::_on_tick(std::uint64_t gen, const RawFeedMessage& message) {
  if (gen != current_gen.load()) return;
  // Noted before the message is read, so one that is null or gives no tick still counts as a sign
  // of life.
  last_message_time.store(seconds_now());
  GatePass pass(callback_gate);
  if (!pass) return;
  try {
    if (message.is_null()) return;
    std::shared_ptr<BaseBroker> b;
    std::shared_ptr<const ws_detail::SubscriptionIndex> index;
    std::shared_ptr<const TickHandler> cb;
    {
      // The broker, index and handler are picked up together as shares. A handler replaced or
      // dropped meanwhile lives until this tick is done, and the lock is not held while foreign
      // code runs.
      std::lock_guard fl(fields_mutex);
      b = broker;
      index = symbol_index;
      cb = on_message_callback;
    }
    std::optional<NormalizedTick> tick;
    if (b) {
      tick = b->normalize_tick(message);
    } else if (message.is_object()) {
      tick = tick_from_map(message);
    }
    if (!tick) return;
    hand_on(*tick, *index, cb.get());
  } catch (const std::exception& e) {
    log.error("on_message_callback exception: {}", e.what());
    error_count.fetch_add(1);
  }
}

// The same path as _on_tick for adapters that build the tick themselves, so there is nothing to
// normalise. The tick is the adapter's own object, and hand_on may change its symbol in place.
void WebSocketManager::Impl::_on_typed_tick(std::uint64_t gen, NormalizedTick& tick) {
  if (gen != current_gen.load()) return;
  last_message_time.store(seconds_now());
  GatePass pass(callback_gate);
  if (!pass) return;
  try {
    std::shared_ptr<const ws_detail::SubscriptionIndex> index;
    std::shared_ptr<const TickHandler> cb;
    {
      std::lock_guard fl(fields_mutex);
      index = symbol_index;
      cb = on_message_callback;
    }
    hand_on(tick, *index, cb.get());
  } catch (const std::exception& e) {
    log.error("on_message_callback exception: {}", e.what());
    error_count.fetch_add(1);
  }
}

void WebSocketManager::Impl::hand_on(NormalizedTick& tick, const ws_detail::SubscriptionIndex& index,
                                     const TickHandler* cb) {
  // A feed may spell a symbol differently from the subscription. The tick is renamed to the
  // subscribed spelling, so the handler can find it under the name the caller gave.
  if (const std::string* subscribed = index.remap(tick.symbol)) {
    log.debug("[WSManager] Symbol remapped: {} → {}", tick.symbol, *subscribed);
    tick.symbol = *subscribed;
  }
  message_count.fetch_add(1);
  if (cb && *cb) (*cb)(tick);
}

void WebSocketManager::Impl::_on_connect(std::uint64_t gen) {
  if (gen != current_gen.load()) {
    log.debug("Ignoring the connection report of a replaced socket");
    return;
  }
  ConnectionLock lk(connection_lock);
  // Tested twice: the first test drops old reports without waiting, and this one catches a socket
  // that was replaced while the thread waited for the lock.
  if (gen != current_gen.load()) {
    log.debug("Ignoring the connection report of a replaced socket");
    return;
  }
  const bool was_reconnecting = state.load() == ConnectionState::RECONNECTING;
  log.info("WebSocket connected (was_reconnecting={})", py_bool(was_reconnecting));
  retries.store(0);
  const int previous_attempts = reconnect_attempts.exchange(0);
  last_message_time.store(seconds_now());
  WsHandle handle;
  std::shared_ptr<BaseBroker> b;
  std::shared_ptr<const std::vector<std::string>> syms;
  bool already_subscribed = false;
  {
    std::lock_guard fl(fields_mutex);
    connected_since = ist_now();
    handle = ws_obj;
    b = broker;
    syms = symbols;
    // True when the connect thread has already started this socket's feed with the same list. If
    // the symbols were changed in between, the lists differ and the new list is sent.
    already_subscribed = started_gen == gen && started_symbols == *syms;
  }
  // Last, so a reader that sees CONNECTED also sees the counters reset.
  set_state(ConnectionState::CONNECTED);
  if (handle && b && !syms->empty() && !already_subscribed) {
    try {
      b->ws_subscribe(handle, *syms);
      log.info("[WebSocketManager._on_connect] Re-subscribed to {} symbols: {}", syms->size(),
               py_str(Json(*syms)));
    } catch (const std::exception& e) {
      log.error("[WebSocketManager._on_connect] Re-subscribe failed: {}", adapter_text(e.what()));
    }
  }
  call_listener(&Impl::on_connected_callback, "on_connected_callback", true);
  // The state alone does not show a reconnect, because _connect has already moved it to
  // CONNECTING. After one lost connection the count was raised to 1 and kept by _connect(true), so
  // previous_attempts is 1 here and the reconnect listeners run; after a first connect it is 0 and
  // they do not.
  if (was_reconnecting || previous_attempts > 0) {
    log.info("[WebSocketManager._on_connect] Firing reconnect callbacks");
    call_listener(&Impl::on_reconnect_callback, "on_reconnect_callback", true);
    call_listener(&Impl::on_reconnected_callback, "on_reconnected_callback", true);
  }
}

void WebSocketManager::Impl::_on_close_or_error(std::uint64_t gen, const std::string& message, bool is_error) {
  if (gen != current_gen.load()) return;
  ConnectionLock lk(connection_lock);
  if (gen != current_gen.load()) return;
  if (is_error) {
    error_count.fetch_add(1);
    log.error("WebSocket error: {}", adapter_text(message));
  } else {
    log.warning("WebSocket closed: {}", adapter_text(message));
  }
  // During a disconnect the state stays CLOSING, and disconnect itself sets the final DISCONNECTED
  // once its threads are joined.
  if (state.load() != ConnectionState::CLOSING) set_state(ConnectionState::DISCONNECTED);
  call_listener(&Impl::on_disconnected_callback, "on_disconnected_callback", true);
  // Tested after the listener has run, since a disconnect may have been asked for in the meantime.
  if (!manual_stop.is_set() && state.load() != ConnectionState::CLOSING) {
    call_listener(&Impl::on_disconnect_callback, "on_disconnect_callback", !is_error);
    _schedule_reconnect();
  } else if (!is_error) {
    log.info("WebSocket closed intentionally; no reconnect");
  }
}

// --- reconnects -------------------------------------------------------------

// Under the connection lock.
void WebSocketManager::Impl::_schedule_reconnect() {
  if (manual_stop.is_set()) return;
  if (reconnect_attempts.load() >= settings.max_reconnect_attempts) {
    log.critical("Max reconnect attempts ({}) reached. Giving up.", settings.max_reconnect_attempts);
    set_state(ConnectionState::DISCONNECTED);
    return;
  }
  if (state.load() == ConnectionState::RECONNECTING) {
    log.info("Reconnect already in progress");
    return;
  }
  set_state(ConnectionState::RECONNECTING);
  const int attempt = reconnect_attempts.fetch_add(1) + 1;
  // The delay doubles with each attempt up to max_delay: with base_delay 1 and max_delay 30,
  // attempt 4 gives 8 s and attempt 6 gives 30 s instead of 32. The random factor then spreads 30
  // s over 24 to 36 s, so the final wait may exceed max_delay. It keeps many clients from
  // returning at the same moment.
  double delay = std::min(settings.base_delay * std::pow(2.0, attempt - 1), settings.max_delay);
  delay *= settings.random_uniform(0.8, 1.2);
  log.info("Reconnecting in {:.1f}s (attempt {})...", delay, attempt);
  if (reconnect_thread_alive()) {
    log.info("Reconnect thread already running");
    return;
  }
  // An earlier disconnect leaves this event set, and the new thread would then cancel itself at
  // once.
  stop_reconnect.clear();
  start_worker(
      reconnect_thread, "WS-Reconnect", [delay](Impl& self) { self._reconnect_with_delay(delay); }, true);
}

void WebSocketManager::Impl::_reconnect_with_delay(double delay) {
  try {
    const bool stopped = wait("reconnect", delay, stop_reconnect);
    if (stopped || manual_stop.is_set() || stop_reconnect.is_set()) {
      log.info("Reconnect cancelled");
      return;
    }
    ConnectionLock lk(connection_lock, std::defer_lock);
    if (!lock_unless(lk, manual_stop, &stop_reconnect)) {
      log.info("Reconnect cancelled");
      return;
    }
    {
      std::lock_guard tl(threads_mutex);
      // From here on this thread no longer counts as a pending reconnect, so a connection lost
      // after this point can start a new one even if this thread has not yet returned.
      reconnect_thread.passed = true;
    }
    // Checked again under the lock: a disconnect that ran while this thread
    // waited for it must not be followed by a fresh connection.
    if (manual_stop.is_set() || stop_reconnect.is_set()) {
      log.info("Reconnect cancelled");
      return;
    }
    reconnect_count.fetch_add(1);
    _connect(true);
  } catch (const std::exception& e) {
    log.error("_reconnect_with_delay: {}", e.what());
  }
}

// --- subscriptions and closing ----------------------------------------------

void WebSocketManager::Impl::set_symbols_locked(std::vector<std::string> list) {
  // The caller must hold fields_mutex. The index is built before the list is moved away on the
  // next line, and both are replaced in one hold, so ticks are not matched against an index of
  // another list.
  symbol_index = std::make_shared<const ws_detail::SubscriptionIndex>(list);
  symbols = std::make_shared<const std::vector<std::string>>(std::move(list));
}

void WebSocketManager::Impl::set_symbol_list(std::vector<std::string> list) {
  std::lock_guard fl(fields_mutex);
  set_symbols_locked(std::move(list));
}

void WebSocketManager::Impl::subscribe(std::optional<std::vector<std::string>> given) {
  ConnectionLock lk(connection_lock);
  try {
    // A given list replaces the stored one and is kept for later connections. A missing or empty
    // list means "use what is stored".
    if (given && !given->empty()) set_symbol_list(std::move(*given));
    auto syms = get_symbols();
    if (syms->empty()) {
      log.warning("No symbols to subscribe to");
      return;
    }
    if (state.load() != ConnectionState::CONNECTED) {
      log.info("Not connected; attempting connect before subscribe");
      // This counts as a connect from outside, so it also cancels an earlier disconnect.
      _connect(false);
      wait("subscribe", settings.subscribe_connect_wait, manual_stop);
    }
    WsHandle handle = get_ws_obj();
    auto b = get_broker();
    if (!handle || !b) {
      log.warning("ws_obj unavailable after connect attempt");
      return;
    }
    b->ws_subscribe(handle, *syms);
    log.info("Subscribed to {} symbols", syms->size());
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("[WebSocketManager.subscribe] {}", adapter_text(e.what()));
    set_state(ConnectionState::DISCONNECTED);
  }
}

void WebSocketManager::Impl::unsubscribe(std::optional<std::vector<std::string>> given) {
  ConnectionLock lk(connection_lock);
  try {
    WsHandle handle = get_ws_obj();
    auto b = get_broker();
    if (state.load() != ConnectionState::CONNECTED || !handle || !b) {
      log.info("Not connected; nothing to unsubscribe");
      return;
    }
    // The stored list is left alone, so the next connection subscribes to these symbols again
    // unless set_symbols is called.
    const std::vector<std::string> list = (given && !given->empty()) ? *given : *get_symbols();
    b->ws_unsubscribe(handle, list);
  } catch (const std::exception& e) {
    log.error("[WebSocketManager.unsubscribe] {}", adapter_text(e.what()));
  }
}

void WebSocketManager::Impl::ask_to_stop() {
  manual_stop.set();
  stop_heartbeat.set();
  stop_network_monitor.set();
  stop_reconnect.set();
}

void WebSocketManager::Impl::disconnect() {
  // Asked before taking the lock, so a connect waiting between attempts and
  // a reconnect thread waiting for the lock give way at once.
  ask_to_stop();
  ConnectionLock lk(connection_lock);
  try {
    log.info("Initiating WebSocket disconnect...");
    // Set a second time because a connect that held the lock until now may have cleared the events
    // after the first call.
    ask_to_stop();
    set_state(ConnectionState::CLOSING);
    WsHandle handle;
    std::shared_ptr<BaseBroker> b;
    std::shared_ptr<const std::vector<std::string>> syms;
    {
      std::lock_guard fl(fields_mutex);
      handle = std::move(ws_obj);
      ws_obj = nullptr;
      b = broker;
      syms = symbols;
    }
    // Cleared before the adapter is told to close, so the socket's own close report is not taken
    // for a lost connection.
    current_gen.store(0);
    if (handle && b) {
      try {
        if (!syms->empty()) {
          try {
            // A failed unsubscribe has its own handler so that the socket is still closed after
            // it.
            b->ws_unsubscribe(handle, *syms);
          } catch (const std::exception& e) {
            log.warning("Unsubscribe error (continuing): {}", adapter_text(e.what()));
          }
        }
        Logger lg = log;
        const bool finished = closer.run(
            [b, handle, lg] {
              try {
                b->ws_disconnect(handle);
              } catch (const std::exception& e) {
                lg.error("ws_disconnect error: {}", adapter_text(e.what()));
              }
            },
            settings.disconnect_timeout);
        if (!finished) {
          log.warning("ws_disconnect timed out after {} seconds", short_seconds(settings.disconnect_timeout));
        }
      } catch (const std::exception& e) {
        log.error("Error during disconnect: {}", adapter_text(e.what()));
      }
      // The adapter's own close report of this socket is dropped with the
      // socket; listeners hear of the close here instead.
      call_listener(&Impl::on_disconnected_callback, "on_disconnected_callback", true);
    }
    const std::pair<Worker*, const char*> workers[] = {
        {&heartbeat_thread, "heartbeat"}, {&network_monitor_thread, "network"}, {&reconnect_thread, "reconnect"}};
    for (const auto& [w, name] : workers) {
      // Joined while the connection lock is held, which works because a reconnect thread waits for
      // that lock through lock_unless and gives way to the stop. Each worker has its own limit, so
      // three stuck ones take three times join_timeout.
      if (!join_worker(*w, settings.join_timeout)) {
        log.warning("{} thread did not terminate within {:.1f}s", name, settings.join_timeout);
      }
    }
    set_state(ConnectionState::DISCONNECTED);
    log.info("WebSocket disconnected — messages={}, errors={}, reconnects={}", message_count.load(),
             error_count.load(), reconnect_count.load());
  } catch (const std::exception& e) {
    log.error("[WebSocketManager.disconnect] {}", e.what());
    set_state(ConnectionState::DISCONNECTED);
  }
}

void WebSocketManager::Impl::cleanup(double timeout) {
  // The exchange lets one caller in. A second one returns at once, possibly before the first has
  // finished.
  if (cleanup_done.load() || cleanup_started.exchange(true)) return;
  try {
    log.info("[WebSocketManager] Starting cleanup");
    // The closer's threads are joined before the manager goes, so this one
    // needs no share of it.
    const bool finished = closer.run(
        [this] {
          try {
            disconnect();
          } catch (const std::exception& e) {
            log.error("Error in disconnect during cleanup: {}", e.what());
          }
        },
        timeout);
    if (!finished) log.warning("Cleanup timed out after {}s, forcing completion", py_str(Json(timeout)));
    // Closed before the callbacks are dropped, so none starts afterwards. This wait has a limit of
    // its own: with a timeout of 3 the disconnect and the running callbacks may take 3 s each.
    if (!callback_gate.close(timeout)) {
      log.warning("[WebSocketManager] A callback is still running; dropping the callbacks anyway");
    }
    {
      std::lock_guard fl(fields_mutex);
      broker.reset();
      ws_obj = nullptr;
      on_message_callback.reset();
      on_connected_callback = nullptr;
      on_disconnected_callback = nullptr;
      on_reconnected_callback = nullptr;
      on_disconnect_callback = nullptr;
      on_reconnect_callback = nullptr;
    }
    current_gen.store(0);
    std::vector<std::pair<std::thread, bool>> released;
    {
      std::lock_guard tl(threads_mutex);
      for (Worker* w : {&heartbeat_thread, &network_monitor_thread, &reconnect_thread}) {
        // Moved out under the lock together with whether the thread still runs, then disposed of
        // outside it: finished threads are joined and running ones detached.
        if (w->thread.joinable()) released.emplace_back(std::move(w->thread), !w->running);
      }
      for (auto& c : connect_threads) released.emplace_back(std::move(c.thread), c.done->load());
      connect_threads.clear();
    }
    for (auto& [t, finished] : released) dispose(t, finished);
    cleanup_done.store(true);
    log.info("[WebSocketManager] Cleanup completed");
  } catch (const std::exception& e) {
    log.error("[WebSocketManager.cleanup] {}", e.what());
    cleanup_done.store(true);
  }
}

Json WebSocketManager::Impl::statistics() const {
  Json j = Json::object();
  // Each counter is read on its own, so the values may come from slightly different moments while
  // ticks arrive.
  j["message_count"] = message_count.load();
  j["error_count"] = error_count.load();
  j["reconnect_count"] = reconnect_count.load();
  j["state"] = std::string(connection_state_text(state.load()));
  j["retries"] = retries.load();
  j["reconnect_attempts"] = reconnect_attempts.load();
  j["symbols_count"] = get_symbols()->size();
  j["broker"] = broker_text();
  return j;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

WebSocketManager::WebSocketManager(std::shared_ptr<BaseBroker> broker, TickHandler on_message_callback,
                                   std::optional<std::vector<std::string>> symbols, int max_retries,
                                   double retry_delay, double heartbeat_interval, double connection_timeout,
                                   WebSocketManagerSettings settings)
    : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  try {
    if (!settings.random_uniform) settings.random_uniform = default_random_uniform();
    // The probe is taken from the settings before they are moved into the Impl below; after that
    // move the local copy must not be read.
    m.network_probe = settings.network_probe
                          ? settings.network_probe
                          : make_network_probe({settings.network_probe_host, settings.network_probe_port,
                                                settings.network_probe_url, settings.network_probe_timeout});
    m.settings = std::move(settings);
    // The constructor does not throw for a missing broker. The manager exists without one, and
    // _connect then logs an error and ends as DISCONNECTED.
    if (!broker) {
      m.log.error("WebSocketManager: broker is required");
      return;
    }
    if (!on_message_callback) {
      m.log.error("WebSocketManager: on_message_callback must be callable");
      // An empty handler stands in, so the manager can still connect and count messages.
      on_message_callback = [](const NormalizedTick&) {};
    }
    m.max_retries = max_retries;
    m.retry_delay = retry_delay;
    m.heartbeat_interval = heartbeat_interval;
    m.connection_timeout = connection_timeout;
    {
      std::lock_guard fl(m.fields_mutex);
      m.broker = std::move(broker);
      m.on_message_callback = std::make_shared<const TickHandler>(std::move(on_message_callback));
      m.set_symbols_locked(symbols.value_or(std::vector<std::string>{}));
    }
    m.log.info("WebSocketManager initialized for {}", m.broker_text());
  } catch (const std::exception& e) {
    m.log.critical("WebSocketManager: construction failed: {}", e.what());
    std::lock_guard fl(m.fields_mutex);
    m.broker.reset();
    m.on_message_callback.reset();
  }
}

WebSocketManager::~WebSocketManager() {
  if (!impl_) return;
  try {
    impl_->cleanup(3.0);
  } catch (const std::exception& e) {
    impl_->log.error("[WebSocketManager.cleanup] {}", e.what());
  }
  // A close that outlasted its wait is waited for here, so no thread of the
  // closer ever holds the last share of the manager.
  impl_->closer.join_all();
}

void WebSocketManager::set_state_callbacks(StateCallback on_connected, StateCallback on_disconnected,
                                           StateCallback on_reconnected) {
  // The connection lock comes first, then fields_mutex, the same order as in the methods that
  // connect and close; the reverse order could deadlock. Holding it means the three callbacks
  // change together and not in the middle of a connection report, but the call waits while a
  // connect is running.
  ConnectionLock lk(impl_->connection_lock);
  std::lock_guard fl(impl_->fields_mutex);
  impl_->on_connected_callback = std::move(on_connected);
  impl_->on_disconnected_callback = std::move(on_disconnected);
  impl_->on_reconnected_callback = std::move(on_reconnected);
}

void WebSocketManager::set_on_disconnect_callback(StateCallback callback) {
  std::lock_guard fl(impl_->fields_mutex);
  impl_->on_disconnect_callback = std::move(callback);
}

void WebSocketManager::set_on_reconnect_callback(StateCallback callback) {
  std::lock_guard fl(impl_->fields_mutex);
  impl_->on_reconnect_callback = std::move(callback);
}

// The attempts run on the calling thread. Starting from a retry count of zero, max_retries 5 and
// retry_delay 2 give up to four pauses, 8 s, besides the time of the attempts. An expired token
// reaches the caller as TokenExpiredError.
void WebSocketManager::connect() { impl_->_connect(false); }

void WebSocketManager::subscribe(std::optional<std::vector<std::string>> symbols) {
  impl_->subscribe(std::move(symbols));
}

void WebSocketManager::unsubscribe(std::optional<std::vector<std::string>> symbols) {
  impl_->unsubscribe(std::move(symbols));
}

void WebSocketManager::disconnect() { impl_->disconnect(); }

void WebSocketManager::cleanup(double timeout) { impl_->cleanup(timeout); }

bool WebSocketManager::is_connected() const { return impl_->state.load() == ConnectionState::CONNECTED; }

ConnectionState WebSocketManager::get_connection_state() const { return impl_->state.load(); }

Json WebSocketManager::get_statistics() const {
  try {
    return impl_->statistics();
  } catch (const std::exception& e) {
    impl_->log.error("[WebSocketManager.get_statistics] {}", e.what());
    return Json::object();
  }
}

std::vector<std::string> WebSocketManager::symbols() const { return *impl_->get_symbols(); }

// Changes the stored list and the index only; nothing is sent to the broker until the next
// subscribe or connection.
void WebSocketManager::set_symbols(std::vector<std::string> symbols) { impl_->set_symbol_list(std::move(symbols)); }

void WebSocketManager::extend_symbols(const std::vector<std::string>& more) {
  std::lock_guard fl(impl_->fields_mutex);
  // Works on a copy, since readers may hold the current list, and appends without removing
  // duplicates. The whole change happens in one hold of fields_mutex, so two calls at once cannot
  // lose each other's symbols.
  auto list = *impl_->symbols;
  list.insert(list.end(), more.begin(), more.end());
  impl_->set_symbols_locked(std::move(list));
}

WsHandle WebSocketManager::_ws_obj() const { return impl_->get_ws_obj(); }

double WebSocketManager::_last_message_time() const { return impl_->last_message_time.load(); }

std::optional<DateTime> WebSocketManager::_connected_since() const {
  std::lock_guard fl(impl_->fields_mutex);
  return impl_->connected_since;
}

}  // namespace kestrelvane
