// Supervision of the connection: the heartbeat monitor (silence while the
// market is open, a socket stuck connecting) and the network monitor (the
// probe failing several times in a row) both end in _handle_loss, which
// treats the connection as lost and schedules a reconnect.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include "Utils/Utils.h"
#include "Utils/clock.h"
#include "Utils/time_utils.h"
#include "data/detail/websocket_manager_impl.h"

namespace kestrelvane {

using ws_detail::ConnectionLock;
using ws_detail::seconds_now;
using ws_detail::short_seconds;

namespace {

// 09:15 Indian time of the current day, as seconds since the epoch.
double market_open_today() {
  const Instant now = now_utc();
  const auto offset = ist_offset_at(now);
  const auto local = now + offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const auto open = day + std::chrono::hours(MARKET_OPEN_HOUR) + std::chrono::minutes(MARKET_OPEN_MINUTE) - offset;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(open.time_since_epoch()).count()) /
         1e6;
}

}  // namespace

void WebSocketManager::Impl::_start_monitoring_threads() {
  try {
    start_worker(heartbeat_thread, "WS-Heartbeat", [](Impl& self) { self._heartbeat_loop(); });
    start_worker(network_monitor_thread, "WS-NetworkMonitor", [](Impl& self) { self._network_monitor_loop(); });
  } catch (const std::exception& e) {
    log.error("Failed to start monitoring threads: {}", e.what());
  }
}

void WebSocketManager::Impl::_heartbeat_loop() {
  while (!monitor_should_end(heartbeat_thread, stop_heartbeat)) {
    double wait_s = heartbeat_interval / 2.0;
    std::string_view what = "heartbeat";
    try {
      const ConnectionState st = state.load();
      const double now = seconds_now();
      if (st == ConnectionState::CONNECTED) {
        _check_silence(now);
      } else if (st == ConnectionState::CONNECTING) {
        const double waited = now - connecting_since.load();
        if (waited >= connection_timeout) {
          _handle_loss(ConnectionState::CONNECTING, "_handle_connect_timeout");
        } else {
          wait_s = std::max(std::min(wait_s, connection_timeout - waited), 0.001);
        }
      }
    } catch (const std::exception& e) {
      log.error("Heartbeat monitor error: {}", e.what());
      wait_s = settings.monitor_error_pause;
      what = "pause";
    }
    wait(what, wait_s, stop_heartbeat);
  }
}

// Silence only counts while the market is open: an idle evening or weekend
// is no dead connection, and the night before the open is not counted.
void WebSocketManager::Impl::_check_silence(double now) {
  if (!Utils::is_market_open()) return;
  const double since = std::max(last_message_time.load(), market_open_today());
  const double age = now - since;
  if (age <= heartbeat_interval) return;
  log.warning("No messages for {:.1f}s — connection may be stale", age);
  if (age > 2.0 * heartbeat_interval) {
    log.warning("Connection appears dead; triggering reconnect");
    _handle_loss(ConnectionState::CONNECTED, "_handle_stale_connection");
  }
}

void WebSocketManager::Impl::_network_monitor_loop() {
  int failures = 0;
  while (!monitor_should_end(network_monitor_thread, stop_network_monitor)) {
    double wait_s = settings.network_check_interval;
    std::string_view what = "network";
    try {
      if (state.load() == ConnectionState::CONNECTED) {
        if (_check_network()) {
          failures = 0;
        } else {
          ++failures;
          log.warning("Network check failed ({}/{})", failures, settings.network_failure_limit);
          if (failures >= settings.network_failure_limit) {
            log.error("Network down; triggering reconnect");
            _handle_loss(ConnectionState::CONNECTED, "_handle_network_disconnection");
            failures = 0;
          }
        }
      }
    } catch (const std::exception& e) {
      log.error("Network monitor error: {}", e.what());
      wait_s = settings.monitor_error_pause;
      what = "pause";
    }
    wait(what, wait_s, stop_network_monitor);
  }
}

// Any failure of the probe counts as "no network".
bool WebSocketManager::Impl::_check_network() const { return network_probe && network_probe->reachable(); }

// A connection found dead (silence, network loss) or never established:
// only from `expected` and without a disconnect asked for.
void WebSocketManager::Impl::_handle_loss(ConnectionState expected, std::string_view where) {
  try {
    ConnectionLock lk(connection_lock, std::defer_lock);
    if (!lock_unless(lk, manual_stop)) return;
    if (state.load() != expected || manual_stop.is_set()) return;
    if (expected == ConnectionState::CONNECTING) {
      const double waited = seconds_now() - connecting_since.load();
      if (waited < connection_timeout) return;
      log.warning("Connection not established within {}s; triggering reconnect", short_seconds(connection_timeout));
    }
    set_state(ConnectionState::DISCONNECTED);
    call_listener(&Impl::on_disconnected_callback, "on_disconnected_callback", false);
    call_listener(&Impl::on_disconnect_callback, "on_disconnect_callback", false);
    if (!reconnect_thread_alive()) _schedule_reconnect();
  } catch (const std::exception& e) {
    log.error("{}: {}", where, e.what());
  }
}

}  // namespace kestrelvane
