/*
 * Runs the WebSocket client against an in-process fake server and checks what its owner gets to
 * see: which callbacks fire, in what order, and that none follow a close. Callbacks arrive on the
 * client's own thread, so a Recorder collects them under a lock and the test thread waits for a
 * number of events before it looks. The remaining tests cover refused addresses, time limits, and
 * closing or destroying the client from within its own callback.
 */
#include "Utils/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_ws_server.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::FakeWsServer;
using test::WsFrame;

// Everything the callbacks saw, in order, as short texts.
class Recorder {
 public:
  // The returned callbacks hold a pointer to this recorder, so it must outlive the client using
  // them. The tests ensure that by declaring the recorder first, which destroys it last.
  WsCallbacks callbacks() {
    WsCallbacks cb;
    cb.on_open = [this] { add("open"); };
    cb.on_message = [this](std::string_view data, bool binary) { add((binary ? "bin:" : "text:") + std::string(data)); };
    cb.on_close = [this](int code, const std::string& reason) { add("close:" + std::to_string(code) + ":" + reason); };
    cb.on_error = [this](const std::string& error) { add("error:" + error); };
    return cb;
  }
  // The event is stored under the lock, and waiters are woken after it is released so that they
  // don't wake up only to block on it.
  void add(std::string e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Returns false if fewer than n events arrived in time. It checks the stored count rather than
  // the wake-up itself, so events that came in before the call count too.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Hands out a copy, since the client's thread may still be appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count_prefix(const std::string& p) {
    std::lock_guard lock(mutex_);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    return std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.rfind(p, 0) == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

WsOptions options_for(const std::string& url) {
  WsOptions o;
  o.url = url;
  o.thread_name = "WS-Test";
  o.connect_timeout = 10s;
  return o;
}

TEST(WsClient, ExchangesTextAndBinaryFramesWithHeadersAndQuery) {
  FakeWsServer server;
  server.send_on_connect({WsFrame{"welcome", false}});
  // Echoes each frame with its kind preserved, so a text frame turned binary on the way would show
  // up in the events.
  server.reply_with([](const WsFrame& f) { return std::vector<WsFrame>{WsFrame{"echo:" + f.data, f.binary}}; });
  Recorder rec;
  WsOptions o = options_for(server.url("/feed?v=3"));
  o.query = {{"api_key", "k 1"}, {"access_token", "t&2"}};
  o.headers = {{"Authorization", "token k:t"}};
  WsClient client(o, rec.callbacks());

  ASSERT_TRUE(client.connect_and_wait(10s)) << client.last_error();
  EXPECT_TRUE(client.is_open());
  EXPECT_TRUE(client.send_text(R"({"a":"subscribe","v":[256265]})"));
  // The explicit length is needed because the data starts with a zero byte; built from the bare
  // literal, the string would be empty.
  EXPECT_TRUE(client.send_binary(std::string("\x00\x01\xff", 3)));
  // Four events: the open, the welcome, and the two echoes.
  ASSERT_TRUE(rec.wait_for(4));
  // The last entry needs a length for the same reason: "bin:echo:" is 9 characters and the payload
  // adds 3, which makes 12.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"open", "text:welcome", R"(text:echo:{"a":"subscribe","v":[256265]})",
                                                    std::string("bin:echo:\x00\x01\xff", 12)}));
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].binary);
  EXPECT_TRUE(received[1].binary);
  auto hs = server.handshakes().at(0);
  // The address already has a query, so the options are joined on with "&" in their given order.
  // Reserved characters are percent-encoded: without that, the "&" inside the token would start a
  // new parameter.
  EXPECT_EQ(hs.target, "/feed?v=3&api_key=k%201&access_token=t%262");
  EXPECT_EQ(hs.header("authorization"), "token k:t");

  EXPECT_TRUE(client.close());
  EXPECT_TRUE(server.wait_for_client_close());
  EXPECT_EQ(server.client_close_code(), 1000);
  EXPECT_EQ(client.state(), WsClient::State::Closed);
  EXPECT_EQ(rec.events().size(), 4u);  // close() itself reports nothing
  // After a close, sending reports failure to the caller.
  EXPECT_FALSE(client.send_text("late"));
}

TEST(WsClient, FramesSentWhileConnectingGoOutAfterTheUpgradeInOrder) {
  FakeWsServer server;
  Recorder rec;
  WsClient client(options_for(server.url()), rec.callbacks());
  // connect() is used instead of connect_and_wait(), so the two sends don't wait for the
  // connection to open. Whatever is sent before that must be queued, not dropped.
  ASSERT_TRUE(client.connect());
  client.send_text("one");
  client.send_text("two");
  ASSERT_TRUE(server.wait_for_received(2));
  EXPECT_EQ(server.received(), (std::vector<WsFrame>{{"one", false}, {"two", false}}));
}

TEST(WsClient, ServerCloseIsReportedOnceWithItsCodeAndReason) {
  FakeWsServer server;
  Recorder rec;
  WsClient client(options_for(server.url()), rec.callbacks());
  ASSERT_TRUE(client.connect_and_wait(10s));
  server.close_client(4001, "token expired");
  ASSERT_TRUE(rec.wait_for(2));
  // Closing after the server has already closed still succeeds and must not add a second close
  // event.
  EXPECT_TRUE(client.close());
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"open", "close:4001:token expired"}));
}

TEST(WsClient, BrokenConnectionGivesOneErrorThenOneClose) {
  FakeWsServer server;
  Recorder rec;
  WsClient client(options_for(server.url()), rec.callbacks());
  ASSERT_TRUE(client.connect_and_wait(10s));
  // Drops the connection without a closing handshake. 1006 is the code the WebSocket protocol
  // reserves for that case; it is reported locally and not sent by a peer.
  server.cut_client();
  ASSERT_TRUE(rec.wait_for(3));
  client.close();
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].rfind("error:read failed", 0), 0u) << ev[1];
  EXPECT_EQ(ev[2].rfind("close:1006:read failed", 0), 0u) << ev[2];
}

TEST(WsClient, FailuresBeforeOpenAreReportedAndConnectAndWaitSaysSo) {
  {
    FakeWsServer server;
    server.reject_upgrades(403);
    Recorder rec;
    WsClient client(options_for(server.url("/?access_token=SECRET123")), rec.callbacks());
    EXPECT_FALSE(client.connect_and_wait(3s));
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.count_prefix("error:handshake failed"), 1u);
    EXPECT_EQ(rec.count_prefix("close:1006:"), 1u);
    // The token is part of the address, so the error text must not repeat the address with its
    // query.
    EXPECT_EQ(client.last_error().find("SECRET123"), std::string::npos);
  }
  {
    // The inner scope destroys the server before the client starts, which leaves an address where
    // it no longer listens.
    std::string gone;
    {
      FakeWsServer s;
      gone = s.url();
    }
    Recorder rec;
    WsClient client(options_for(gone), rec.callbacks());
    EXPECT_FALSE(client.connect_and_wait(3s));
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.count_prefix("error:connect failed"), 1u);
  }
}

TEST(WsClient, AddressPolicyRefusesWithoutStartingAnything) {
  // One case for each kind of refusal: an unencrypted connection to a remote host, a scheme that
  // isn't WebSocket, credentials inside the address, and text that is no address at all. Refusal
  // happens within connect(), so no callback fires and the reason is found only in last_error().
  for (const char* url : {"ws://feed.example.com/ws", "http://127.0.0.1/ws", "wss://u:p@feed.example.com/", "nonsense"}) {
    Recorder rec;
    WsClient client(options_for(url), rec.callbacks());
    EXPECT_FALSE(client.connect()) << url;
    EXPECT_FALSE(client.last_error().empty());
    EXPECT_EQ(client.state(), WsClient::State::Closed);
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(rec.events().empty());
  }
}

TEST(WsClient, CloseAgainstADeafServerEndsWithinItsBound) {
  FakeWsServer server;
  server.deaf_from_start();
  Recorder rec;
  WsClient client(options_for(server.url()), rec.callbacks());
  ASSERT_TRUE(client.connect_and_wait(10s));
  auto start = std::chrono::steady_clock::now();
  // The server won't answer the closing handshake, so the client has to give up by itself after
  // 300 ms. The check allows 1500 ms to leave room for a slow machine, and uses the steady clock
  // so that a change of system time can't distort it.
  EXPECT_TRUE(client.close(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"open"}));
}

TEST(WsClient, IdleServerIsDetectedAsABrokenConnection) {
  FakeWsServer server;
  server.deaf_from_start();
  Recorder rec;
  WsOptions o = options_for(server.url());
  // The server stays connected but silent, so only this limit can end the connection. The three
  // awaited events are the open, the error and the close.
  o.idle_timeout = 400ms;
  WsClient client(o, rec.callbacks());
  ASSERT_TRUE(client.connect_and_wait(10s));
  ASSERT_TRUE(rec.wait_for(3, 5s));
  EXPECT_EQ(rec.events()[1], "error:idle timeout");
}

TEST(WsClient, CloseFromInsideACallbackNeitherDeadlocksNorCallsBackAgain) {
  FakeWsServer server;
  server.send_on_connect({WsFrame{"a", false}, WsFrame{"b", false}, WsFrame{"c", false}});
  std::atomic<int> messages{0};
  std::atomic<int> after{0};
  // Declared ahead of the callbacks because the message callback closes the client through it. The
  // pointer is assigned before connect() starts anything, so the callback finds it set.
  std::unique_ptr<WsClient> client;
  WsCallbacks cb;
  cb.on_message = [&](std::string_view, bool) {
    if (++messages == 1) {
      // Here close() runs on the thread that it would otherwise wait for, so waiting for that
      // thread to finish would hang.
      EXPECT_TRUE(client->close());
    }
  };
  cb.on_close = [&](int, const std::string&) { ++after; };
  cb.on_error = [&](const std::string&) { ++after; };
  client = std::make_unique<WsClient>(options_for(server.url()), cb);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(server.wait_for_client_close());
  EXPECT_TRUE(client->close());
  EXPECT_EQ(messages.load(), 1);
  // Neither a close nor an error may be reported for a close the owner asked for, and the two
  // queued frames are discarded.
  EXPECT_EQ(after.load(), 0);
}

TEST(WsClient, OwnerDestroyedFromInsideACallbackIsSafe) {
  FakeWsServer server;
  server.send_on_connect({WsFrame{"bye", false}, WsFrame{"more", false}});
  std::mutex m;
  std::condition_variable cv;
  bool destroyed = false;
  std::atomic<int> messages{0};
  std::unique_ptr<WsClient> client;
  WsCallbacks cb;
  cb.on_message = [&](std::string_view, bool) {
    ++messages;
    // Blocks until the test thread has left connect(); otherwise the client could be destroyed
    // while that call is still running on it.
    std::lock_guard lock(m);
    client.reset();  // the last owner goes away while its thread is inside this call
    // These lines still use the lambda's captures after the client is gone, so the callback object
    // has to stay alive until the call returns.
    destroyed = true;
    cv.notify_all();
  };
  client = std::make_unique<WsClient>(options_for(server.url()), cb);
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(client->connect());
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return destroyed; }));
  lock.unlock();
  ASSERT_TRUE(server.wait_for_client_close());
  // The second frame has no owner left to go to and must not be delivered.
  EXPECT_EQ(messages.load(), 1);
}

TEST(WsClient, ThrowingCallbackIsLoggedAndTheFeedGoesOn) {
  test::LogCapture cap;
  FakeWsServer server;
  server.send_on_connect({WsFrame{"bad", false}, WsFrame{"good", false}});
  Recorder rec;
  WsCallbacks cb = rec.callbacks();
  // Only the message callback is replaced; the open event still goes to the recorder. That is why
  // two events are awaited although just one frame gets through.
  cb.on_message = [&](std::string_view d, bool) {
    if (d == "bad") throw std::runtime_error("decoder choked");
    rec.add(std::string(d));
  };
  WsClient client(options_for(server.url()), cb);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(rec.wait_for(2));
  EXPECT_EQ(rec.events().back(), "good");
  EXPECT_TRUE(cap.contains("[WsClient.on_message] Failed: decoder choked"));
}

TEST(WsClientStress, ClosingWhileFramesFlowNeverCallsBackAfterClose) {
  FakeWsServer server;
  std::string burst(200, 'x');
  // Far more frames than any round waits for, so closes tend to land in the middle of the stream.
  std::vector<WsFrame> flood(300, WsFrame{burst, false});
  server.send_on_connect(flood);
  std::atomic<int> late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        // Both flags belong to a single round and are declared before the client, so they are
        // still there while it is being destroyed.
        std::atomic<bool> closed{false};
        std::atomic<int> seen{0};
        WsCallbacks cb;
        cb.on_message = [&](std::string_view, bool) {
          if (closed.load()) ++late;
          ++seen;
        };
        cb.on_close = [&](int, const std::string&) {
          if (closed.load()) ++late;
        };
        WsOptions o = options_for(server.url());
        o.thread_name = "WS-Stress-" + std::to_string(t);
        WsClient client(o, cb);
        client.connect();
        // Waits for a growing number of messages, 3 in the first round and 24 in the last, so that
        // the close hits the stream at different depths. The limit of 50 short sleeps keeps a slow
        // connection from stalling the test.
        for (int i = 0; i < 50 && seen.load() < 3 * (round + 1); ++i) std::this_thread::sleep_for(1ms);
        client.close(500ms);
        // Set only once close() has returned. A callback running during the close is allowed; one
        // that sees this flag came too late and is counted.
        closed = true;
      }
    });
  }
  // All 32 clients (4 threads with 8 rounds each) are finished before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace kestrelvane
