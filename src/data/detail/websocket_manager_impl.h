// The inside of WebSocketManager, shared by its two halves: the connection's
// life (websocket_manager.cpp: connect, the adapter's events, reconnects,
// subscriptions, closing) and its supervision (websocket_monitors.cpp: the
// heartbeat and network monitors that turn silence or a dead network into a
// lost connection). Threads and locks are as websocket_manager.h says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Utils/bounded_runner.h"
#include "Utils/logging.h"
#include "Utils/network_probe.h"
#include "Utils/timed_recursive_mutex.h"
#include "data/websocket_manager.h"

namespace kestrelvane {

namespace ws_detail {

using ConnectionLock = std::unique_lock<TimedRecursiveMutex>;

inline constexpr auto LOCK_POLL = std::chrono::milliseconds(50);

// Seconds since the epoch on the program's clock.
double seconds_now();
// "3" for 3.0, "0.05" for 0.05: a duration as people write it.
std::string short_seconds(double s);

// The subscribed symbols as a tick looks them up, built once per symbol list:
// the exact names, and each canonical form to the first subscription in list
// order that has it. A look-up costs the same whatever the list's length.
class SubscriptionIndex {
 public:
  explicit SubscriptionIndex(const std::vector<std::string>& symbols);
  // The subscription a tick's `symbol` stands for when it is not one itself;
  // null when it is subscribed as it is, or matches nothing.
  const std::string* remap(std::string_view symbol) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> exact_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> by_canonical_;
};

// Lets engine callbacks run until it is closed; closing waits for the ones
// still running.
class CallbackGate {
 public:
  bool enter();
  void leave();
  // True when no callback runs any more within `seconds`.
  bool close(double seconds);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
};

// Holds the gate open for one callback.
class GatePass {
 public:
  explicit GatePass(CallbackGate& gate) : gate_(gate), entered_(gate.enter()) {}
  ~GatePass() {
    if (entered_) gate_.leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  CallbackGate& gate_;
  bool entered_;
};

}  // namespace ws_detail

struct WebSocketManager::Impl : std::enable_shared_from_this<Impl> {
  using ConnectionLock = ws_detail::ConnectionLock;

  // A monitor or reconnect thread. `running` until its body has returned;
  // `passed` once a reconnect thread holds the lock for its connect, after
  // which a new loss may schedule the next one.
  struct Worker {
    std::thread thread;
    bool running = false;
    bool passed = false;
    std::uint64_t run = 0;  // which start the flags belong to
  };
  struct ConnectThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Logger log = get_logger("data.websocket_manager");

  // Fixed after construction.
  int max_retries = 5;
  double retry_delay = 5.0;
  double heartbeat_interval = 30.0;
  double connection_timeout = 10.0;
  WebSocketManagerSettings settings;
  std::shared_ptr<const NetworkProbe> network_probe;

  // Guarded by fields_mutex (a leaf: nothing is called while it is held).
  mutable std::mutex fields_mutex;
  std::shared_ptr<BaseBroker> broker;
  std::shared_ptr<const std::vector<std::string>> symbols = std::make_shared<const std::vector<std::string>>();
  // Always built from `symbols` (set_symbols_locked).
  std::shared_ptr<const ws_detail::SubscriptionIndex> symbol_index =
      std::make_shared<const ws_detail::SubscriptionIndex>(std::vector<std::string>{});
  WsHandle ws_obj;
  std::optional<DateTime> connected_since;
  std::shared_ptr<const TickHandler> on_message_callback;
  StateCallback on_connected_callback, on_disconnected_callback, on_reconnected_callback;
  StateCallback on_disconnect_callback, on_reconnect_callback;
  std::uint64_t started_gen = 0;  // socket whose feed was started by subscribing
  std::vector<std::string> started_symbols;

  // Open while engine callbacks may run; cleanup closes it, so no callback
  // runs after cleanup.
  ws_detail::CallbackGate callback_gate;

  TimedRecursiveMutex connection_lock;
  std::uint64_t generation_counter = 0;  // guarded by connection_lock

  // Read without the lock.
  std::atomic<ConnectionState> state{ConnectionState::DISCONNECTED};
  std::atomic<std::uint64_t> current_gen{0};  // generation of ws_obj; 0 = no socket
  std::atomic<int> retries{0};
  std::atomic<int> reconnect_attempts{0};
  std::atomic<long long> message_count{0};
  std::atomic<long long> error_count{0};
  std::atomic<long long> reconnect_count{0};
  std::atomic<double> last_message_time{ws_detail::seconds_now()};
  std::atomic<double> connecting_since{0.0};
  std::atomic<bool> cleanup_started{false};
  std::atomic<bool> cleanup_done{false};

  StopEvent manual_stop, stop_heartbeat, stop_network_monitor, stop_reconnect;

  std::mutex threads_mutex;  // leaf
  std::condition_variable threads_cv;
  Worker heartbeat_thread, network_monitor_thread, reconnect_thread;
  std::vector<ConnectThread> connect_threads;

  // The adapter's ws_disconnect and cleanup's disconnect, each waited for a
  // bounded time. Last, so its threads are joined while the rest still stands.
  BoundedRunner closer;

  ~Impl();

  // --- small helpers (websocket_manager.cpp) ----------------------------------
  static void dispose(std::thread& t, bool finished);
  bool wait(std::string_view what, double seconds, const StopEvent& stop) const;
  void set_state(ConnectionState s) { state.store(s); }
  std::shared_ptr<BaseBroker> get_broker() const;
  std::shared_ptr<const std::vector<std::string>> get_symbols() const;
  // Replaces the list and its index; fields_mutex held.
  void set_symbols_locked(std::vector<std::string> list);
  WsHandle get_ws_obj() const;
  std::string broker_text() const;
  bool lock_unless(ConnectionLock& lk, const StopEvent& stop, const StopEvent* other = nullptr);
  void call_listener(StateCallback Impl::*which, std::string_view name, bool log_failure);

  // --- worker threads (websocket_manager.cpp) ---------------------------------
  using WorkerBody = std::function<void(Impl&)>;
  bool start_worker(Worker& w, const std::string& name, WorkerBody body, bool alive_until_passed = false);
  void launch(Worker& w, const std::string& name, WorkerBody body);
  bool monitor_should_end(Worker& w, const StopEvent& own_stop);
  bool join_worker(Worker& w, double seconds);
  bool reconnect_thread_alive();
  void reap_connect_threads();

  // --- connection (websocket_manager.cpp) -------------------------------------
  struct SocketCallbacks {
    TickSink on_typed_tick;
    TickCallback on_tick;
    ConnectCallback on_connect;
    CloseCallback on_close;
    ErrorCallback on_error;
  };
  SocketCallbacks callbacks_for(std::uint64_t gen);
  void _connect(bool from_reconnect);
  void _start_connect_thread(const std::shared_ptr<BaseBroker>& b, const WsHandle& handle, std::uint64_t gen);
  static void _run_broker_connect(const std::weak_ptr<Impl>& weak, const std::shared_ptr<BaseBroker>& b,
                                  const WsHandle& handle, std::uint64_t gen, const Logger& lg);
  void _cleanup_socket();
  void _on_tick(std::uint64_t gen, const RawFeedMessage& message);
  void _on_typed_tick(std::uint64_t gen, NormalizedTick& tick);
  // The symbol remap, the count and the engine's callback of one tick.
  void hand_on(NormalizedTick& tick, const ws_detail::SubscriptionIndex& index, const TickHandler* cb);
  void _on_connect(std::uint64_t gen);
  void _on_close_or_error(std::uint64_t gen, const std::string& message, bool is_error);
  void _schedule_reconnect();
  void _reconnect_with_delay(double delay);
  void set_symbol_list(std::vector<std::string> list);
  void subscribe(std::optional<std::vector<std::string>> given);
  void unsubscribe(std::optional<std::vector<std::string>> given);
  void ask_to_stop();
  void disconnect();
  void cleanup(double timeout);
  Json statistics() const;

  // --- supervision (websocket_monitors.cpp) -----------------------------------
  void _start_monitoring_threads();
  void _heartbeat_loop();
  void _check_silence(double now);
  void _network_monitor_loop();
  bool _check_network() const;
  void _handle_loss(ConnectionState expected, std::string_view where);
};

}  // namespace kestrelvane
