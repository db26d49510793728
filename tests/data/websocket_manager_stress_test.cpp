/*
 * Runs four threads against one live WebSocketManager for a bounded time, then shuts it down and
 * checks what still gets through. One thread pours ticks into the newest socket, one fires closes,
 * errors and connection reports, one calls the public controls, and one reads statistics and edits
 * the symbol list. The control thread has a fixed number of rounds and so decides when the others
 * stop. After cleanup() the old sockets' callbacks are fired again; the flag cleaned, raised once
 * cleanup() has returned, tells late deliveries from earlier ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/websocket_manager.h"
#include "data/ws_test_support.h"
#include "support/fake_broker.h"

namespace kestrelvane {
namespace {

using test::ScriptedFeed;
using test::WaitRecorder;
using Mode = WaitRecorder::Mode;

// Ticks, drops, late reports, connects, disconnects, subscriptions and readers
// all at once; afterwards the manager is consistent and, once cleaned up,
// nothing reaches the engine any more.
TEST(WebSocketManagerStress, EventsRaceConnectAndDisconnectWithoutHarm) {
  auto broker = std::make_shared<test::NiceFakeBroker>();
  ScriptedFeed feed(*broker);
  WaitRecorder waits;
  // Scaled waits shrink by this factor: a first reconnect delay of 1 second, with the midpoint of
  // 0.8 and 1.2 as its jitter, lasts 0.2 ms, so many reconnects fit into the run.
  waits.set_scale(0.0002);
  for (const char* w : {"retry", "reconnect", "subscribe", "heartbeat", "pause"}) waits.set(w, Mode::Scaled);
  waits.set("network", Mode::Hold);

  WebSocketManagerSettings s;
  s.wait = waits.function();
  s.random_uniform = [](double lo, double hi) { return (lo + hi) / 2; };
  s.network_probe_host = "127.0.0.1";
  s.network_probe_port = test::LoopbackListener::closed_port();
  s.network_probe_url = "";
  s.join_timeout = 0.5;
  s.disconnect_timeout = 0.5;
  s.socket_cleanup_timeout = 0.5;

  std::atomic<long> delivered{0};
  std::atomic<bool> cleaned{false};
  std::atomic<int> after_cleanup{0};
  std::atomic<int> listener_calls{0};
  const std::vector<std::string> symbols{"NSE:NIFTY50-INDEX", "NSE:NIFTY2531825000CE"};

  WebSocketManager m(
      broker,
      [&](const NormalizedTick& t) {
        ++delivered;
        if (cleaned) ++after_cleanup;
        EXPECT_FALSE(t.symbol.empty());
      },
      symbols, 5, 0.01, 30.0, 10.0, s);
  m.set_state_callbacks([&] { ++listener_calls; }, [&] { ++listener_calls; }, [&] { ++listener_calls; });
  m.set_on_disconnect_callback([&] {
    ++listener_calls;
    if (cleaned) ++after_cleanup;
  });
  m.set_on_reconnect_callback([&] { ++listener_calls; });
  m.connect();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the adapter's socket thread
    int n = 0;
    while (!stop) {
      if (auto sock = feed.latest()) sock->on_tick(test::FakeBroker::tick_message("NFO:NIFTY2531825000CE", ++n));
      if (n % 64 == 0) std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // drops and late reports, current and old sockets
    int n = 0;
    while (!stop) {
      const std::size_t count = feed.created();
      if (count > 0) {
        // The count > 1 test keeps count - 2 from wrapping below zero. With two sockets, n = 0
        // closes the older one, n = 1 breaks the newer one and n = 3 reports a connection on the
        // older one.
        auto sock = feed.socket((n % 3 == 0 && count > 1) ? count - 2 : count - 1);
        switch (n % 4) {
          case 0:
            sock->on_close("reset");
            break;
          case 1:
            sock->on_error("broken pipe");
            break;
          default:
            sock->on_connect();
        }
      }
      ++n;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  threads.emplace_back([&] {  // the engine and the connection monitor's Reconnect button
    for (int i = 0; i < 40 && !stop; ++i) {
      m.connect();
      m.subscribe();
      if (i % 3 == 0) m.unsubscribe();
      if (i % 2 == 0) m.disconnect();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {  // readers
    while (!stop) {
      const Json st = m.get_statistics();
      EXPECT_TRUE(st.contains("state"));
      (void)m.is_connected();
      (void)m._ws_obj();
      (void)m._last_message_time();
      (void)m._connected_since();
      if (m.symbols().size() > 6) {
        m.set_symbols(symbols);
      } else {
        m.extend_symbols({"NSE:NIFTY50-INDEX"});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  threads[2].join();
  stop = true;
  // threads[2] has been joined already, and joining a thread twice throws.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i != 2) threads[i].join();
  }

  m.cleanup();
  cleaned = true;
  for (std::size_t i = 0; i < feed.created(); ++i) {
    feed.tick(i, test::FakeBroker::tick_message("NSE:NIFTY50-INDEX", 1.0));
    feed.close(i, "late");
  }
  EXPECT_EQ(after_cleanup, 0);
  EXPECT_EQ(m.get_connection_state(), ConnectionState::DISCONNECTED);
  // Without this, a run in which no tick got through would pass the after_cleanup check for
  // nothing.
  EXPECT_GT(delivered, 0);
  EXPECT_GT(listener_calls, 0);
  // m is still alive here, so a count of 1 means cleanup() let go of the broker too.
  EXPECT_TRUE(test::eventually([&] { return broker.use_count() == 1; }));
}

}  // namespace
}  // namespace kestrelvane
