/*
 * Drives a WebSocketManager through connects, drops, retries, ticks and shutdown without a real
 * feed or full-length delays. The fixture joins a fake broker, a ScriptedFeed that hands out its
 * sockets and keeps their callbacks, and a WaitRecorder that stands in for the manager's waits. A
 * test calls the manager, fires a socket's callbacks from its own thread, and polls for results
 * that arrive on other threads. Waits are told apart by kind, such as retry or reconnect, so a
 * test can hold one, speed up another and read the lengths asked for.
 */
#include "data/websocket_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/ws_test_support.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::eventually;
using test::ScriptedFeed;
using test::WaitRecorder;
using Mode = WaitRecorder::Mode;
using Strings = std::vector<std::string>;

const Strings SYMBOLS{"NSE:NIFTY50-INDEX", "NSE:NIFTY2531825000CE"};

// The constructor does not build the manager, so a test can first script the feed and the waits
// and then call make(). Callback results land in the tick list and in counters that may be raised
// from the manager's threads, hence the mutex and the atomics.
class WebSocketManagerTest : public ::testing::Test {
 protected:
  WebSocketManagerTest() {
    // Monitors stay out of the way unless a test turns them on.
    waits.set("heartbeat", Mode::Hold);
    waits.set("network", Mode::Hold);
  }

  // waits.function() holds on to the recorder's state as it is now. A test that assigns a new
  // WaitRecorder to waits must do so before calling this, or the manager would go on waiting
  // through the old one.
  WebSocketManagerSettings settings() {
    WebSocketManagerSettings s;
    s.wait = waits.function();
    s.random_uniform = [](double, double) { return 1.0; };
    s.network_probe_host = "127.0.0.1";
    s.network_probe_port = test::LoopbackListener::closed_port();
    s.network_probe_url = "";
    s.network_probe_timeout = 0.5;
    s.join_timeout = 0.5;
    return s;
  }

  // Builds the manager and hooks up the counters before any connect. The assignment destroys a
  // previous manager only after the new one is constructed, so tests that loop reset mgr
  // themselves first.
  void make(Strings symbols = SYMBOLS, std::optional<WebSocketManagerSettings> s = std::nullopt,
            double connection_timeout = 10.0) {
    mgr = std::make_unique<WebSocketManager>(
        broker,
        [this](const NormalizedTick& t) {
          std::lock_guard lk(ticks_m);
          ticks.push_back(t);
        },
        std::move(symbols), 5, 5.0, 30.0, connection_timeout, s ? std::move(*s) : settings());
    mgr->set_state_callbacks([this] { ++connected; }, [this] { ++disconnected; }, [this] { ++reconnected; });
    mgr->set_on_disconnect_callback([this] { ++disconnect_notices; });
    mgr->set_on_reconnect_callback([this] { ++reconnect_notices; });
  }

  // The connect threads are never joined; they let go of the broker soon after
  // the manager is gone.
  void TearDown() override {
    mgr.reset();
    // One owner left means no manager or thread still holds the broker; a leaked reference fails
    // here after the five seconds that eventually() polls.
    EXPECT_TRUE(eventually([&] { return broker.use_count() == 1; }));
  }

  bool state_is(ConnectionState s) {
    return eventually([&] { return mgr->get_connection_state() == s; });
  }
  Json stat(const char* key) { return mgr->get_statistics()[key]; }
  Strings tick_symbols() {
    std::lock_guard lk(ticks_m);
    Strings out;
    for (const auto& t : ticks) out.push_back(t.symbol);
    return out;
  }

  std::shared_ptr<test::NiceFakeBroker> broker = std::make_shared<test::NiceFakeBroker>();
  ScriptedFeed feed{*broker};
  WaitRecorder waits;
  std::mutex ticks_m;
  std::vector<NormalizedTick> ticks;
  std::atomic<int> connected{0}, disconnected{0}, reconnected{0}, disconnect_notices{0}, reconnect_notices{0};
  std::unique_ptr<WebSocketManager> mgr;  // last: goes first
};

TEST_F(WebSocketManagerTest, ConstructionRulesAndStatistics) {
  test::LogCapture cap;
  make();
  EXPECT_TRUE(cap.contains("WebSocketManager initialized for <FakeBroker>"));
  const Json expected = Json::parse(R"({"message_count": 0, "error_count": 0, "reconnect_count": 0,
      "state": "disconnected", "retries": 0, "reconnect_attempts": 0, "symbols_count": 2,
      "broker": "<FakeBroker>"})");
  EXPECT_EQ(mgr->get_statistics().dump(), expected.dump());
  EXPECT_FALSE(mgr->_connected_since().has_value());
  EXPECT_GT(mgr->_last_message_time(), 0.0);

  // A null broker is logged and does not throw: the object exists, and connect() then turns back
  // with the state untouched.
  WebSocketManager no_broker(nullptr, [](const NormalizedTick&) {});
  EXPECT_TRUE(cap.contains("WebSocketManager: broker is required"));
  no_broker.connect();
  EXPECT_TRUE(cap.contains("WebSocketManager.connect: no broker set"));
  EXPECT_EQ(no_broker.get_connection_state(), ConnectionState::DISCONNECTED);
  EXPECT_EQ(no_broker.get_statistics()["broker"], "None");

  WebSocketManager no_callback(broker, nullptr, std::nullopt, 5, 5.0, 30.0, 10.0, settings());
  EXPECT_TRUE(cap.contains("WebSocketManager: on_message_callback must be callable"));
  EXPECT_EQ(no_callback.get_statistics()["symbols_count"], 0);

  for (auto [s, text] : std::initializer_list<std::pair<ConnectionState, const char*>>{
           {ConnectionState::DISCONNECTED, "disconnected"},
                         {ConnectionState::CONNECTING, "connecting"}, {ConnectionState::CONNECTED, "connected"},
                         {ConnectionState::RECONNECTING, "reconnecting"}, {ConnectionState::CLOSING, "closing"},
                         {static_cast<ConnectionState>(99), "unknown"}}) {
    EXPECT_EQ(connection_state_text(s), text);
  }
}

TEST_F(WebSocketManagerTest, FirstConnectionSubscribesAndFiresConnectedOnly) {
  test::LogCapture cap;
  make();
  mgr->connect();
  ASSERT_TRUE(eventually([&] { return connected == 1; }));  // after the re-subscribe
  EXPECT_TRUE(mgr->is_connected());
  EXPECT_EQ(reconnected, 0);
  EXPECT_EQ(reconnect_notices, 0);
  EXPECT_EQ(feed.subscribe_calls(), std::vector<Strings>{SYMBOLS});
  EXPECT_EQ(feed.connect_threads(), Strings{"WS-Connect-FakeBroker"});
  EXPECT_TRUE(mgr->_connected_since().has_value());
  EXPECT_EQ(mgr->_ws_obj(), feed.socket(0));
  EXPECT_TRUE(cap.contains("Re-subscribed to 2 symbols: ['NSE:NIFTY50-INDEX', 'NSE:NIFTY2531825000CE']"));

  // A connect while connected changes nothing, even with new symbols.
  mgr->set_symbols({"NSE:NIFTY50-INDEX"});
  mgr->connect();
  EXPECT_TRUE(cap.contains("Already connected. Skipping."));
  EXPECT_EQ(feed.created(), 1u);
  EXPECT_EQ(feed.subscribe_calls().size(), 1u);
  EXPECT_EQ(stat("symbols_count"), 1);
}

TEST_F(WebSocketManagerTest, DropThenReconnectAndLateEventsOfTheReplacedSocketAreIgnored) {
  make();
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  feed.tick(0, test::FakeBroker::tick_message("NSE:NIFTY50-INDEX", 22000));

  feed.close(0, "Connection reset by peer");
  // The checks below read at once, so the other counts must already stand when the reconnected
  // callback runs; that is why this one is waited for.
  ASSERT_TRUE(eventually([&] { return reconnected == 1; }));
  EXPECT_TRUE(mgr->is_connected());
  EXPECT_EQ(feed.created(), 2u);
  EXPECT_EQ(disconnect_notices, 1);
  EXPECT_EQ(reconnect_notices, 1);
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(disconnected, 1);  // the replaced socket's own close report is not a second loss
  EXPECT_EQ(stat("reconnect_count"), 1);
  EXPECT_EQ(stat("reconnect_attempts"), 0);
  EXPECT_EQ(waits.waits("reconnect"), std::vector<double>{1.0});
  EXPECT_EQ(feed.subscribe_calls().size(), 2u);

  // The old socket wakes up late: none of its events counts.
  feed.close(0, "late close");
  feed.error(0, "late error");
  feed.connect(0);
  feed.tick(0, test::FakeBroker::tick_message("NSE:NIFTY50-INDEX", 22001));
  EXPECT_TRUE(mgr->is_connected());
  EXPECT_EQ(disconnect_notices, 1);
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(stat("error_count"), 0);
  // Only the tick sent before the drop counts; 22001 came through the replaced socket.
  EXPECT_EQ(stat("message_count"), 1);
  EXPECT_EQ(feed.created(), 2u);
  EXPECT_EQ(waits.count("reconnect"), 1u);
}

// Refuses the connections so that the back-off runs to its end, once with a neutral jitter factor
// and once with 1.2. A later connect() shows that the sequence starts afresh.
TEST_F(WebSocketManagerTest, BackOffDoublesToTheCeilingAndGivesUpAfterTenAttempts) {
  struct Case {
    double factor;
    std::vector<double> delays;
  };
  // Delays double from 1 and stop at 60, since 64 would be the next value after 32.
  const std::vector<double> base{1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
  std::vector<double> high;
  // The factor is applied after the ceiling: with 1.2 the capped delays become 72, not 60.
  for (double d : base) high.push_back(d * 1.2);
  for (const Case& c : {Case{1.0, base}, Case{1.2, high}}) {
    SCOPED_TRACE(c.factor);
    test::LogCapture cap;
    WaitRecorder local;
    local.set("heartbeat", Mode::Hold);
    local.set("network", Mode::Hold);
    // Copies of a recorder share one state, so waits now starts this round with no recorded
    // delays. It has to happen before settings() takes the wait function.
    waits = local;
    auto s = settings();
    std::vector<std::pair<double, double>> ranges;
    std::mutex rm;
    s.random_uniform = [&, f = c.factor](double lo, double hi) {
      std::lock_guard lk(rm);
      ranges.emplace_back(lo, hi);
      return f;
    };
    const std::size_t before = feed.created();
    feed.set_on_connect(ScriptedFeed::OnConnect::Close);
    make(SYMBOLS, s);
    mgr->connect();
    ASSERT_TRUE(eventually([&] { return cap.contains("Max reconnect attempts (10) reached. Giving up."); }));
    EXPECT_TRUE(state_is(ConnectionState::DISCONNECTED));
    const auto got = waits.waits("reconnect");
    ASSERT_EQ(got.size(), c.delays.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.delays[i]) << i;
    // The first connection and ten reconnects make 11 sockets, and each was refused, hence 11
    // notices below.
    EXPECT_EQ(feed.created() - before, 11u);
    EXPECT_EQ(disconnect_notices, 11);
    EXPECT_EQ(connected, 0);
    {
      std::lock_guard lk(rm);
      ASSERT_EQ(ranges.size(), 10u);
      EXPECT_EQ(ranges.front(), std::make_pair(0.8, 1.2));
    }

    // A connect from outside starts counting from zero again.
    feed.set_on_connect(ScriptedFeed::OnConnect::Connect);
    mgr->connect();
    ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
    EXPECT_EQ(stat("reconnect_attempts"), 0);
    feed.close(feed.created() - 1, "dropped");
    // Ten delays from the failed run and one for this drop. The last one is 1 times the factor and
    // not 60, because the outside connect() cleared the attempts.
    ASSERT_TRUE(eventually([&] { return waits.count("reconnect") == 11; }));
    EXPECT_DOUBLE_EQ(waits.waits("reconnect").back(), 1.0 * c.factor);
    mgr.reset();
    disconnect_notices = 0;
    connected = 0;
  }
}

TEST_F(WebSocketManagerTest, FailedCreationsRetryWithWaitsBetweenAndScheduleNothing) {
  test::LogCapture cap;
  make();
  feed.set_null_creations(5);
  // Creation is retried inside connect() itself, so the results can be read as soon as it returns.
  mgr->connect();
  EXPECT_EQ(mgr->get_connection_state(), ConnectionState::DISCONNECTED);
  // Five tries have four gaps between them; after the last failure nothing is waited for.
  EXPECT_EQ(waits.waits("retry"), (std::vector<double>{5.0, 5.0, 5.0, 5.0}));
  EXPECT_EQ(cap.count("broker.create_websocket() returned None"), 5u);
  EXPECT_EQ(stat("retries"), 5);
  EXPECT_EQ(waits.count("reconnect"), 0u);
  EXPECT_EQ(feed.created(), 0u);

  // Failures in a row carry across connect calls: one more failure gives up at once.
  feed.set_throwing_creations(1);
  // The stored count is 5 already, so this failure makes it 6, past the limit of 5, and no retry
  // wait follows: the recorded number stays at 4.
  mgr->connect();
  EXPECT_TRUE(cap.contains("Connection attempt 1 failed: boom"));
  EXPECT_TRUE(cap.contains("Max retries reached; could not connect WebSocket"));
  EXPECT_EQ(waits.count("retry"), 4u);
  // Only the exception counts as an error; the five null results before it did not.
  EXPECT_EQ(stat("error_count"), 1);
  EXPECT_EQ(stat("retries"), 6);

  // A created socket clears the count.
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  EXPECT_EQ(stat("retries"), 0);
}

TEST_F(WebSocketManagerTest, DisconnectDuringTheReconnectDelayStaysDisconnected) {
  // Hold: the delay ends on the stop. HoldIgnoringStop: the delay runs out just
  // as the disconnect finishes, so only the checks after it stand in the way.
  for (Mode mode : {Mode::Hold, Mode::HoldIgnoringStop}) {
    SCOPED_TRACE(static_cast<int>(mode));
    test::LogCapture cap;
    // A fresh recorder is needed each round, because release() leaves its flag set and a reused
    // one would let the second round's delay end at once.
    waits = WaitRecorder();
    waits.set("heartbeat", Mode::Hold);
    waits.set("network", Mode::Hold);
    waits.set("reconnect", mode);
    auto s = settings();
    // In the second mode the delaying thread does not end on the stop, so a join with it can only
    // time out; this keeps the time-out short.
    s.join_timeout = 0.05;
    disconnect_notices = 0;
    make(SYMBOLS, s);
    const std::size_t before = feed.created();
    mgr->connect();
    ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
    feed.close(before, "Connection reset by peer");
    ASSERT_TRUE(eventually([&] { return waits.count("reconnect") == 1; }));
    EXPECT_EQ(mgr->get_connection_state(), ConnectionState::RECONNECTING);

    mgr->disconnect();
    waits.release("reconnect");
    ASSERT_TRUE(eventually([&] { return cap.contains("Reconnect cancelled"); }));
    EXPECT_EQ(mgr->get_connection_state(), ConnectionState::DISCONNECTED);
    EXPECT_EQ(feed.created(), before + 1);
    EXPECT_EQ(disconnect_notices, 1);  // the drop; none for the close that was asked for
    EXPECT_EQ(stat("reconnect_count"), 0);

    // Only a connect from outside brings it back.
    mgr->connect();
    EXPECT_TRUE(state_is(ConnectionState::CONNECTED));
    mgr.reset();
  }
}

// A symbol subscribed as the tick spells it stays as it is, even when another
// spelling of it is subscribed too; other spellings go to the first
// subscription of the instrument, and an extended list is looked up at once.
TEST_F(WebSocketManagerTest, ExactSubscriptionsWinAndExtendedListsRemapAtOnce) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 10, 0));
  make({"NSE:NIFTY2531825000CE", "NFO:NIFTY2531825000CE"});
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  // Added while connected and without a new subscribe(): the look-up used for ticks has to follow
  // the list itself.
  mgr->extend_symbols({"NSE:BANKNIFTY2531850000PE"});
  struct Case {
    const char* sent;
    const char* delivered;
  };
  // The BSE spelling is not in the list and goes to the NSE one, the first subscribed; the NFO
  // spelling is in the list and is left alone. FINNIFTY has no subscription to go to and passes
  // unchanged.
  const Case cases[] = {
      {"NFO:NIFTY2531825000CE", "NFO:NIFTY2531825000CE"},
      {"NSE:NIFTY2531825000CE", "NSE:NIFTY2531825000CE"},
      {"BSE:NIFTY2531825000CE", "NSE:NIFTY2531825000CE"},
      {"NFO:BANKNIFTY2531850000PE", "NSE:BANKNIFTY2531850000PE"},
      {"NFO:FINNIFTY2531825000CE", "NFO:FINNIFTY2531825000CE"},
  };
  for (const auto& c : cases) feed.tick(0, test::FakeBroker::tick_message(c.sent, 100.0));
  Strings expected;
  for (const auto& c : cases) expected.push_back(c.delivered);
  EXPECT_EQ(tick_symbols(), expected);
}

TEST_F(WebSocketManagerTest, TicksAreNormalisedRemappedToTheSubscribedSpellingAndCounted) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 10, 0));
  test::LogCapture cap;
  make({"NSE:NIFTY2531825000CE", "NSE:NIFTY50-INDEX"});
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));

  struct Case {
    const char* sent;
    const char* delivered;
  };
  const Case cases[] = {
      {"NFO:NIFTY2531825000CE", "NSE:NIFTY2531825000CE"},  // another exchange prefix
      {"NSE:NIFTY2531825000CE", "NSE:NIFTY2531825000CE"},  // spelled as subscribed
      {"NSE_INDEX|Nifty 50", "NSE:NIFTY50-INDEX"},         // another broker's index spelling
      {"NSE:BANKNIFTY2531850000PE", "NSE:BANKNIFTY2531850000PE"},  // not subscribed: unchanged
  };
  for (const auto& c : cases) feed.tick(0, test::FakeBroker::tick_message(c.sent, 100.0));
  Strings expected;
  for (const auto& c : cases) expected.push_back(c.delivered);
  EXPECT_EQ(tick_symbols(), expected);
  EXPECT_TRUE(cap.contains("[WSManager] Symbol remapped: NFO:NIFTY2531825000CE → NSE:NIFTY2531825000CE"));
  EXPECT_EQ(stat("message_count"), 4);

  // A feed heartbeat frame refreshes the message time but is no tick.
  clk->advance(std::chrono::seconds(7));
  // Read after the clock moved but before the frame arrives: it still gives the time of the last
  // tick, so the frame must raise it by exactly 7 seconds.
  const double before = mgr->_last_message_time();
  feed.tick(0, Json{{"type", "heartbeat"}});
  EXPECT_DOUBLE_EQ(mgr->_last_message_time(), before + 7.0);
  feed.tick(0, Json(nullptr));
  EXPECT_EQ(stat("message_count"), 4);

  // A failing engine callback is counted and the feed carries on.
  WebSocketManager failing(
      broker, [](const NormalizedTick&) { throw std::runtime_error("queue full"); }, SYMBOLS, 5, 5.0, 30.0, 10.0,
      settings());
  failing.connect();
  ASSERT_TRUE(eventually([&] { return failing.is_connected(); }));
  // Both managers use the same broker, so the newest socket is the one that belongs to failing.
  feed.tick(feed.created() - 1, test::FakeBroker::tick_message("NSE:NIFTY50-INDEX", 1.0));
  feed.tick(feed.created() - 1, test::FakeBroker::tick_message("NSE:NIFTY50-INDEX", 2.0));
  EXPECT_TRUE(cap.contains("on_message_callback exception: queue full"));
  // A tick whose callback throws is counted both as a message and as an error, and the second tick
  // shows that the first exception did not escape into the adapter.
  EXPECT_EQ(failing.get_statistics()["error_count"], 2);
  EXPECT_EQ(failing.get_statistics()["message_count"], 2);
  mgr.reset();  // its threads read the fake clock
}

// An adapter that decodes its feed into typed ticks: keeps the manager's sink.
class TypedFeedBroker : public test::NiceFakeBroker {
 public:
  // Keeps the sink and leaves the socket itself to create_websocket(), so a ScriptedFeed on this
  // broker works as usual. The sink is stored before the creation, so sink(i) belongs to socket i
  // only as long as no creation fails. The lock is dropped first because it guards the list alone.
  WsHandle create_typed_websocket(TickSink sink, TickCallback on_tick, ConnectCallback on_connect,
                                  CloseCallback on_close, ErrorCallback on_error) override {
    {
      std::lock_guard lk(m);
      sinks.push_back(std::move(sink));
    }
    return create_websocket(std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error));
  }
  // Returns a copy, so the caller runs it without holding the lock; an index past the end throws.
  TickSink sink(std::size_t i) {
    std::lock_guard lk(m);
    return sinks.at(i);
  }
  std::mutex m;
  std::vector<TickSink> sinks;
};

TEST_F(WebSocketManagerTest, TypedTicksTakeTheSameRoadAsRawMessages) {
  auto typed = std::make_shared<TypedFeedBroker>();
  ScriptedFeed typed_feed{*typed};
  std::mutex got_m;
  std::vector<NormalizedTick> got;
  WebSocketManager m(
      typed,
      [&](const NormalizedTick& t) {
        std::lock_guard lk(got_m);
        got.push_back(t);
      },
      Strings{"NSE:NIFTY2531825000CE"}, 5, 5.0, 30.0, 10.0, settings());
  m.connect();
  ASSERT_TRUE(eventually([&] { return m.is_connected(); }));

  // The adapter's one reused tick: the manager names it by its subscription.
  NormalizedTick tick;
  tick.symbol = "NFO:NIFTY2531825000CE";
  tick.ltp = 101.5;
  tick.bid = 101.45;
  tick.time = Instant(std::chrono::seconds(1742185800));
  tick.timestamp = "2025-03-17T10:00:00+05:30";
  typed->sink(0)(tick);
  tick.symbol = "NSE:BANKNIFTY2531850000PE";  // not subscribed: unchanged
  tick.ltp = 7.0;
  typed->sink(0)(tick);
  // A raw message on the same socket still comes through normalize_tick.
  typed_feed.tick(0, test::FakeBroker::tick_message("NSE:NIFTY2531825000CE", 102.0));
  {
    std::lock_guard lk(got_m);
    ASSERT_EQ(got.size(), 3u);
    // tick has since been reused, so its symbol and price are put back. What is left, bid and both
    // times, must have come through untouched.
    NormalizedTick want = tick;
    want.symbol = "NSE:NIFTY2531825000CE";
    want.ltp = 101.5;
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1].symbol, "NSE:BANKNIFTY2531850000PE");
    EXPECT_EQ(got[2].ltp, 102.0);
  }
  EXPECT_EQ(m.get_statistics()["message_count"], 3);

  m.cleanup(1.0);
  typed->sink(0)(tick);
  // Taken only after the sink has run: the callback locks the same mutex on this thread, and a
  // delivery with the lock already held would deadlock.
  std::lock_guard lk(got_m);
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(WebSocketManagerTest, CleanupTwiceAndNothingReachesTheEngineAfterwards) {
  test::LogCapture cap;
  make();
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  auto first = feed.socket(0);
  mgr->cleanup();
  mgr->cleanup();
  EXPECT_EQ(cap.count("[WebSocketManager] Starting cleanup"), 1u);
  EXPECT_EQ(cap.count("[WebSocketManager] Cleanup completed"), 1u);
  EXPECT_EQ(mgr->get_connection_state(), ConnectionState::DISCONNECTED);
  EXPECT_EQ(mgr->get_statistics()["broker"], "None");
  EXPECT_EQ(disconnected, 1);

  // The socket object and its callbacks outlive the cleanup, so an adapter can still call them;
  // neither call may reach the engine or count as another loss.
  first->on_tick(test::FakeBroker::tick_message("NSE:NIFTY50-INDEX", 1.0));
  first->on_close("late");
  EXPECT_TRUE(tick_symbols().empty());
  EXPECT_EQ(disconnected, 1);

  // Cleanup gave the broker up for good, so a later connect() ends where one on a null broker
  // does.
  mgr->connect();
  EXPECT_TRUE(cap.contains("WebSocketManager.connect: no broker set"));
  EXPECT_EQ(feed.created(), 1u);
}

TEST_F(WebSocketManagerTest, DisconnectClosesWithABoundedWaitAndSendsNoNotice) {
  test::LogCapture cap;
  auto s = settings();
  s.disconnect_timeout = 0.05;
  make(SYMBOLS, s);
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  feed.block_disconnect(true);
  mgr->disconnect();
  EXPECT_TRUE(cap.contains("ws_disconnect timed out after 0.05 seconds"));
  EXPECT_EQ(mgr->get_connection_state(), ConnectionState::DISCONNECTED);
  EXPECT_EQ(feed.unsubscribe_calls(), std::vector<Strings>{SYMBOLS});
  EXPECT_EQ(mgr->_ws_obj(), nullptr);
  EXPECT_TRUE(cap.contains("WebSocket disconnected — messages=0, errors=0, reconnects=0"));
  // Lets the abandoned call finish. Its close report arrives after the manager has let go of the
  // socket and must not pass for a lost connection.
  feed.block_disconnect(false);
  ASSERT_TRUE(eventually([&] { return feed.socket(0)->closed.load(); }));
  EXPECT_EQ(disconnect_notices, 0);
  EXPECT_EQ(disconnected, 1);

  // A connection report that comes after the disconnect is not believed.
  feed.connect(0);
  EXPECT_EQ(mgr->get_connection_state(), ConnectionState::DISCONNECTED);
  EXPECT_EQ(waits.count("reconnect"), 0u);
}

TEST_F(WebSocketManagerTest, SubscribeAndUnsubscribe) {
  test::LogCapture cap;
  make({});
  mgr->unsubscribe();
  EXPECT_TRUE(cap.contains("Not connected; nothing to unsubscribe"));
  mgr->subscribe();
  EXPECT_TRUE(cap.contains("No symbols to subscribe to"));
  EXPECT_EQ(feed.created(), 0u);

  // Not connected: connect, wait, then subscribe.
  mgr->subscribe(Strings{"A", "B"});
  // Two seconds are asked for between connecting and subscribing; the recorder returns at once, so
  // the test does not spend them.
  EXPECT_EQ(waits.waits("subscribe"), std::vector<double>{2.0});
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  EXPECT_EQ(mgr->symbols(), (Strings{"A", "B"}));
  EXPECT_TRUE(cap.contains("Subscribed to 2 symbols"));

  // Unsubscribing tells the feed but leaves the stored list alone, so the second call, without
  // arguments, still sends both A and B.
  mgr->unsubscribe(Strings{"A"});
  mgr->unsubscribe();
  EXPECT_EQ(feed.unsubscribe_calls(), (std::vector<Strings>{{"A"}, {"A", "B"}}));
  EXPECT_EQ(mgr->symbols(), (Strings{"A", "B"}));

  mgr->extend_symbols({"C"});
  mgr->subscribe();
  EXPECT_EQ(feed.subscribe_calls().back(), (Strings{"A", "B", "C"}));
}

TEST_F(WebSocketManagerTest, FeedThatStartsOnSubscribeIsSubscribedFromTheConnectThread) {
  class SubscribeStartsBroker : public test::FakeBroker {
   public:
    bool subscribe_starts_feed() const override { return true; }
  };
  auto starts = std::make_shared<::testing::NiceMock<SubscribeStartsBroker>>();
  ScriptedFeed own(*starts);
  // ws_connect stays silent and ws_subscribe reports the connection, so a manager that waited for
  // the report before subscribing would never connect.
  own.set_on_connect(ScriptedFeed::OnConnect::Silent);
  own.set_connect_on_subscribe(true);
  WebSocketManager m(starts, [](const NormalizedTick&) {}, SYMBOLS, 5, 5.0, 30.0, 10.0, settings());
  m.connect();
  ASSERT_TRUE(eventually([&] { return m.is_connected(); }));
  EXPECT_EQ(own.subscribe_calls(), std::vector<Strings>{SYMBOLS});  // not again on the connection report
  EXPECT_EQ(own.subscribe_threads(), Strings{"WS-Connect-FakeBroker"});
  m.cleanup();
  // TearDown() watches only the fixture's own broker, so this one is checked here, with m still
  // alive.
  EXPECT_TRUE(eventually([&] { return starts.use_count() == 1; }));
}

class WebSocketMonitorTest : public WebSocketManagerTest {
 protected:
  // Scaled waits run at 0.0005 of their length, 30 seconds in 15 ms; both monitors stay on hold
  // until a test switches one on.
  WebSocketMonitorTest() { waits.set_scale(0.0005); }
  test::HolidayFile holidays;
};

TEST_F(WebSocketMonitorTest, SilenceCountsOnlyWhileTheMarketIsOpen) {
  struct Case {
    const char* name;
    Instant connected_at;
    Instant checked_at;
    bool dead;
    bool quiet = true;  // not even the "may be stale" warning
  };
  // Silence is counted from the open at 9:15 if that is later than the connection: 9:15:59 gives
  // 59 seconds, enough for a warning, and 9:16:01 gives 61, enough for a reconnect. The evening
  // and weekend rows let five minutes pass with neither.
  const Case cases[] = {
      {"in session", test::ist_instant(2026, 3, 10, 10, 0), test::ist_instant(2026, 3, 10, 10, 1, 1), true},
      {"evening", test::ist_instant(2026, 3, 10, 20, 0), test::ist_instant(2026, 3, 10, 20, 5), false},
      {"weekend", test::ist_instant(2026, 3, 14, 10, 0), test::ist_instant(2026, 3, 14, 10, 5), false},
      {"just after the open", test::ist_instant(2026, 3, 10, 9, 0), test::ist_instant(2026, 3, 10, 9, 15, 59),
       false, false},
      {"a minute into the session", test::ist_instant(2026, 3, 10, 9, 0),
       test::ist_instant(2026, 3, 10, 9, 16, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedFakeClock clk(c.connected_at);
    test::LogCapture cap;
    waits = WaitRecorder();
    waits.set_scale(0.0005);
    waits.set("heartbeat", Mode::Scaled);
    waits.set("network", Mode::Hold);
    disconnect_notices = 0;
    make();
    const std::size_t before = feed.created();
    mgr->connect();
    ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
    clk->set(c.checked_at);
    // Read after the clock moved, so five more beats mean that several checks ran at the new time.
    const std::size_t beats = waits.count("heartbeat");
    if (c.dead) {
      ASSERT_TRUE(eventually([&] { return cap.contains("Connection appears dead; triggering reconnect"); }));
      ASSERT_TRUE(eventually([&] { return reconnect_notices > 0 && mgr->is_connected(); }));
      // The clock stands still after the jump, so the new connection gathers no silence and is not
      // dropped again.
      EXPECT_EQ(disconnect_notices, 1);
      EXPECT_EQ(feed.created(), before + 2);
    } else {
      ASSERT_TRUE(eventually([&] { return waits.count("heartbeat") >= beats + 5; }));
      EXPECT_EQ(cap.contains("No messages for"), !c.quiet);
      EXPECT_FALSE(cap.contains("Connection appears dead"));
      EXPECT_EQ(disconnect_notices, 0);
      EXPECT_EQ(feed.created(), before + 1);
    }
    // Must go before clk, which ends with this round, because the manager's threads read the
    // clock.
    mgr.reset();
    reconnect_notices = 0;
  }
}

TEST_F(WebSocketMonitorTest, ConnectionThatNeverComesUpCountsAsALossAfterTheTimeout) {
  // An evening hour, when silence does not count, so that only the connection timeout can trigger
  // the reconnect.
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 20, 0));
  test::LogCapture cap;
  waits.set("heartbeat", Mode::Scaled);
  feed.set_on_connect(ScriptedFeed::OnConnect::Silent);
  make();
  mgr->connect();
  EXPECT_EQ(mgr->get_connection_state(), ConnectionState::CONNECTING);
  // Nine seconds are under the limit of 10 and must leave the first socket in place; two more make
  // 11 and pass it.
  clk->advance(std::chrono::seconds(9));
  const std::size_t beats = waits.count("heartbeat");
  ASSERT_TRUE(eventually([&] { return waits.count("heartbeat") >= beats + 5; }));
  EXPECT_EQ(feed.created(), 1u);
  clk->advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return cap.contains("Connection not established within 10s; triggering reconnect"); }));
  ASSERT_TRUE(eventually([&] { return feed.created() == 2u; }));
  // The second socket is silent too, but the clock no longer moves, so it does not time out as
  // well.
  EXPECT_EQ(disconnect_notices, 1);
  EXPECT_EQ(waits.waits("reconnect"), std::vector<double>{1.0});
  mgr.reset();  // its threads read the fake clock
}

TEST_F(WebSocketMonitorTest, NetworkProbeFailuresInARowCountAsALoss) {
  test::LogCapture cap;
  test::LoopbackListener listener;
  test::FakeHttpServer http;  // answers 404 to everything: an answer all the same
  struct Case {
    const char* name;
    int port;
    std::string url;
    bool down;
  };
  // Either way of getting an answer is enough: row one has an open port, row two a closed port and
  // a page that replies. Only when both fail is the network taken as down.
  const Case cases[] = {
      {"resolver reachable", listener.port(), "", false},
      {"status page answers", test::LoopbackListener::closed_port(), http.base_url() + "/status", false},
      {"both unreachable", test::LoopbackListener::closed_port(), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    waits = WaitRecorder();
    waits.set_scale(0.0005);
    waits.set("heartbeat", Mode::Hold);
    waits.set("network", Mode::Scaled);
    auto s = settings();
    s.network_probe_port = c.port;
    s.network_probe_url = c.url;
    disconnect_notices = 0;
    make(SYMBOLS, s);
    const std::size_t before = feed.created();
    mgr->connect();
    ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
    if (c.down) {
      ASSERT_TRUE(eventually([&] { return cap.contains("Network down; triggering reconnect"); }));
      EXPECT_TRUE(cap.contains("Network check failed (3/3)"));
      // The probe goes on failing after the reconnect, so further losses may follow; hence lower
      // bounds in place of exact counts.
      ASSERT_TRUE(eventually([&] { return feed.created() >= before + 2; }));
      EXPECT_GE(disconnect_notices, 1);
    } else {
      ASSERT_TRUE(eventually([&] { return waits.count("network") >= 6; }));
      EXPECT_FALSE(cap.contains("Network check failed"));
      EXPECT_EQ(feed.created(), before + 1);
    }
    mgr.reset();
  }
}

TEST_F(WebSocketMonitorTest, AGivenProbeTakesThePlaceOfTheNetwork) {
  // Answers as scripted; the default probe's targets (a closed port) are never tried.
  class ScriptedProbe : public NetworkProbe {
   public:
    // Called from the monitor's thread while the test changes the answer, hence the atomics; asked
    // is mutable because the method is const.
    bool reachable() const override {
      ++asked;
      return up.load();
    }
    mutable std::atomic<int> asked{0};
    std::atomic<bool> up{true};
  };
  test::LogCapture cap;
  auto probe = std::make_shared<ScriptedProbe>();
  waits.set("network", Mode::Scaled);
  auto s = settings();
  s.network_probe = probe;
  make(SYMBOLS, s);
  mgr->connect();
  ASSERT_TRUE(state_is(ConnectionState::CONNECTED));
  // Four answers without a logged failure show that the scripted probe was used, as the closed
  // port would have failed.
  ASSERT_TRUE(eventually([&] { return probe->asked >= 4; }));
  EXPECT_FALSE(cap.contains("Network check failed"));
  EXPECT_EQ(feed.created(), 1u);

  probe->up = false;
  ASSERT_TRUE(eventually([&] { return cap.contains("Network down; triggering reconnect"); }));
  ASSERT_TRUE(eventually([&] { return feed.created() >= 2u; }));
  EXPECT_GE(disconnect_notices, 1);
  mgr.reset();
}

}  // namespace
}  // namespace kestrelvane
