// The live market-data connection of the active broker, kept up without
// knowing the broker's wire protocol: the adapter creates the feed, the manager
// runs its blocking connect on a thread of its own, subscribes the wanted
// symbols every time the connection comes up, turns each raw message into a
// NormalizedTick for the engine (an adapter that decodes typed ticks hands
// them over through a TickSink instead), watches the stream for silence and the
// network for loss, reconnects with exponential back-off up to a cap, and
// bounds every wait when it closes.
//
// Threads: `connect`, `subscribe`, `unsubscribe`, `disconnect` and `cleanup`
// are called by the engine's threads or the GUI thread; the adapter's own
// socket thread delivers ticks and the connect, close and error events; the
// manager runs "WS-Connect-<adapter class>" (the adapter's blocking connect,
// never joined), "WS-Heartbeat", "WS-NetworkMonitor", "WS-Reconnect" and short
// unnamed threads for the adapter's ws_disconnect (and cleanup's disconnect),
// each waited for a bounded time and joined once it ends.
//
// Locks: `_connection_lock` (re-entrant) guards state changes, the socket and
// the reconnect bookkeeping and is held by connect across its retry waits (up
// to (max_retries - 1) x retry_delay), by subscribe across its connect wait and
// by disconnect across its bounded close wait and joins. Listener callbacks run
// under it and must not wait for another thread that calls back into the
// manager. The tick path, is_connected, get_statistics and the field readers
// never take it. A disconnect asks everything to stop before it takes the lock,
// so retry and reconnect waits end at once.
//
// Sockets: each socket gets a generation number bound into its four callbacks;
// events of a socket that has been replaced or closed by the manager are
// dropped. A manual disconnect wins over every reconnect in flight; only a
// `connect` from outside clears it.
//
// Lifetime: the adapter's callbacks and every thread hold the manager's state
// through shared ownership, so a late event or a slow adapter never touches
// freed memory. After `cleanup` returns no callback of the engine runs any
// more (a callback still running is waited for up to the cleanup time-out).
// Destruction also waits for a ws_disconnect that outlasted its bounded wait,
// so an adapter's close must end on its own (its socket has a time-out).
//
// Failures: every operation catches its own failures and logs them; none
// reaches the caller. Texts from the adapter pass through redact() first.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/network_probe.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"

namespace kestrelvane {

enum class ConnectionState { DISCONNECTED, CONNECTING, CONNECTED, RECONNECTING, CLOSING };

// "disconnected", "connecting", "connected", "reconnecting", "closing"; "unknown"
// for a value outside the enumeration.
std::string_view connection_state_text(ConnectionState state);

// A flag that threads wait on; set() wakes every waiter at once.
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `seconds` of real time or until set; true when set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// How the manager waits: up to `seconds`, or until `stop` is set; gives true
// when stopped. `what` names the wait: "retry" (between creation attempts),
// "reconnect" (the back-off delay), "subscribe" (the connect wait of
// subscribe), "heartbeat", "network" (the monitor periods) and "pause" (after a
// monitor failure). Tests replace it to record or shorten waits.
using WaitFunction = std::function<bool(std::string_view what, double seconds, const StopEvent& stop)>;

// A number drawn uniformly from [low, high] (the back-off jitter).
using RandomUniform = std::function<double(double low, double high)>;

// Timings, limits and probe targets; every duration is in seconds.
struct WebSocketManagerSettings {
  double base_delay = 1.0;   // first reconnect delay
  double max_delay = 60.0;   // reconnect delay ceiling
  int max_reconnect_attempts = 10;
  double network_check_interval = 5.0;
  int network_failure_limit = 3;  // failed probes in a row that count as a loss
  // The probe: a TCP connection to host:port, else an HTTP(S) GET of the
  // address where any answer counts; each bounded by probe_timeout.
  std::string network_probe_host = "8.8.8.8";
  int network_probe_port = 53;
  std::string network_probe_url = "https://connectivitycheck.gstatic.com/generate_204";
  double network_probe_timeout = 5.0;
  // Another probe in place of the one the four fields above describe.
  std::shared_ptr<const NetworkProbe> network_probe;
  double socket_cleanup_timeout = 2.0;  // ws_disconnect of a socket being replaced
  double disconnect_timeout = 3.0;      // ws_disconnect inside disconnect
  double join_timeout = 2.0;            // each monitor or reconnect thread in disconnect
  double subscribe_connect_wait = 2.0;  // subscribe's wait after connecting
  double monitor_error_pause = 5.0;
  RandomUniform random_uniform;  // empty: a generator seeded from the system
  WaitFunction wait;             // empty: StopEvent::wait_for
};

// The engine's tick callback.
using TickHandler = std::function<void(const NormalizedTick&)>;
// A listener or notification callback.
using StateCallback = std::function<void()>;

class WebSocketManager {
 public:
  // A null broker logs "WebSocketManager: broker is required" and leaves a
  // manager whose every connect fails; an empty callback logs
  // "WebSocketManager: on_message_callback must be callable" and ticks go
  // nowhere. `connection_timeout` bounds the CONNECTING state: a socket that
  // has not come up by then counts as a lost connection.
  WebSocketManager(std::shared_ptr<BaseBroker> broker, TickHandler on_message_callback,
                   std::optional<std::vector<std::string>> symbols = std::nullopt, int max_retries = 5,
                   double retry_delay = 5.0, double heartbeat_interval = 30.0, double connection_timeout = 10.0,
                   WebSocketManagerSettings settings = {});
  // Runs cleanup() when it has not run yet.
  ~WebSocketManager();
  WebSocketManager(const WebSocketManager&) = delete;
  WebSocketManager& operator=(const WebSocketManager&) = delete;

  // Replaces the three listener callbacks (under the lock).
  void set_state_callbacks(StateCallback on_connected = nullptr, StateCallback on_disconnected = nullptr,
                           StateCallback on_reconnected = nullptr);
  // The engine's notifications of a lost connection (not for a disconnect that
  // was asked for) and of a connection that came back.
  void set_on_disconnect_callback(StateCallback callback);
  void set_on_reconnect_callback(StateCallback callback);

  // Starts a connection: up to max_retries creation attempts retry_delay apart,
  // then the adapter's connect on "WS-Connect-<class>" and the two monitors.
  // Skipped while CONNECTING or CONNECTED. Clears an earlier disconnect.
  void connect();
  // A non-empty `symbols` replaces the symbol list; then subscribes the list on
  // the current socket, connecting first (and waiting subscribe_connect_wait)
  // when not connected.
  void subscribe(std::optional<std::vector<std::string>> symbols = std::nullopt);
  // Unsubscribes `symbols`, or the whole list (which is kept for the next
  // connection), when connected.
  void unsubscribe(std::optional<std::vector<std::string>> symbols = std::nullopt);
  // Closes the socket and stops every thread of the manager, with bounded
  // waits (about disconnect_timeout + 3 x join_timeout at most).
  void disconnect();
  // Final release: disconnect (at most `timeout` seconds), then the broker,
  // the socket and every callback are dropped. Later calls do nothing.
  void cleanup(double timeout = 3.0);

  bool is_connected() const;  // state is CONNECTED
  ConnectionState get_connection_state() const;
  // message_count, error_count, reconnect_count, state (text), retries,
  // reconnect_attempts, symbols_count, broker ("<Class>", "None" without one);
  // an empty object when building it fails.
  Json get_statistics() const;

  // The symbols subscribed on every connection; the engine replaces or
  // extends them, and they reach the broker at the next subscribe or connection.
  std::vector<std::string> symbols() const;
  void set_symbols(std::vector<std::string> symbols);
  void extend_symbols(const std::vector<std::string>& symbols);

  // The current socket (null when none), for subscribing one extra symbol.
  WsHandle _ws_obj() const;
  // Seconds since the epoch of the latest raw message or connection; the
  // construction time before any.
  double _last_message_time() const;
  // When the current connection was established, Indian time; empty before
  // the first connection.
  std::optional<DateTime> _connected_since() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrelvane
