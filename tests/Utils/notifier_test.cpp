/*
 * Drives a Notifier against a local fake HTTP server and compares the posts that arrive, the log
 * records and the callbacks that run. A notify call puts a message in a queue, a worker posts it,
 * and the log tells how it went. Tests that check delivery therefore destroy the notifier or call
 * shutdown first, since both wait for the queue. The settings carry the fake server's address as
 * the API base, which keeps the posts on this machine.
 */
#include "Utils/notifier.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::ScriptedReply;

const std::string TOKEN = "123456789:AAHsecretBotToken_xyz";
// The Bot API takes the token as part of the path, so an error text that quotes the address would
// carry the secret. TOKEN must be defined first, as the two are initialized in this order.
const std::string SEND_PATH = "/bot" + TOKEN + "/sendMessage";

// Settings from a fixed map; a key that is absent yields the caller's default. The value is
// returned as a copy made under the lock.
class MapSettings : public NotifierSettings {
 public:
  explicit MapSettings(std::map<std::string, Json> v) : values_(std::move(v)) {}
  Json get(std::string_view key, const Json& default_value) const override {
    std::lock_guard lock(mutex_);
    // The map compares std::string keys, and a string_view does not convert to one by itself.
    auto it = values_.find(std::string(key));
    return it == values_.end() ? default_value : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> values_;
};

// Each test gets a fresh server and log capture. Both outlive the notifiers, which are locals of
// the test body, and the capture is in place early enough to see what a constructor logs.
class NotifierTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  test::LogCapture cap;

  std::shared_ptr<MapSettings> settings(Json chat_id = Json(987654321), Json enabled = Json(true)) {
    return std::make_shared<MapSettings>(std::map<std::string, Json>{
        {"telegram_bot_token", TOKEN},
        {"telegram_chat_id", chat_id},
        {"telegram_enabled", enabled},
        {std::string(TELEGRAM_API_BASE_KEY), server.base_url()}});
  }
  static NotifierOptions fast() {
    NotifierOptions o;
    // Bounds a send that gets no answer. Three hanging sends take about 900 ms, well within the
    // five seconds the tests give shutdown.
    o.send_timeout = 300ms;
    return o;
  }
  // The text field of each post, in the order of arrival. A body that is not JSON or has no text
  // field throws and so fails the test.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(Json::parse(r.body)["text"].get<std::string>());
    return out;
  }
};

TEST_F(NotifierTest, EveryNoticeArrivesByteExactWithTheBodyFields) {
  server.on("POST", SEND_PATH, ScriptedReply::json(R"({"ok":true})"));
  {
    Notifier n(settings());  // the default send timeout: a loaded machine must not drop a notice here
    EXPECT_TRUE(n.enabled());
    n.notify_entry("NIFTY26MAR22000CE", "Call", 123.4, 100, 150);
    // 70.125 lies exactly halfway between two prices in paise and goes to the even digit, so the
    // stop loss reads 70.12.
    n.notify_entry("NIFTY26MAR22000PE", "Put", 80, 70.125, 95.5);
    n.notify_exit("NIFTY26MAR22000CE", "Call", 123.4, 150, 1995.0);
    n.notify_exit("NIFTY26MAR22000PE", "Put", 80, 70, -250.5, "Stop loss");
    // An exit at zero takes the cross, as a loss does, and zero has no plus sign.
    n.notify_exit("NIFTY26MAR22000PE", "Put", 80, 80, 0.0);
    n.notify_risk_breach("Daily loss limit reached");
    n.notify_token_expired();
    n.notify_token_refreshed();
    // A text given by the caller replaces the whole notice, headline included, and its asterisks
    // go out unescaped.
    n.notify_token_refreshed("Renewed *by hand*");
    n.notify_token_refresh_failed();
    n.notify_ws_disconnect();
    n.notify_ws_reconnected();
    n.notify_stop_requested();
    // Unlike an exit, a shutdown at zero takes the tick.
    n.notify_shutdown(0.0);
    n.notify_shutdown(1234.5);
    n.notify_shutdown(-10);
    n.notify_token_refresh_failed("Login failed");
  }  // the destructor waits for the queue
  // Listed in the order of the calls, so the comparison also fails if notices overtake each other.
  const std::vector<std::string> want = {
      "📈 *ENTRY* | `NIFTY26MAR22000CE` Call\n💰 Price: ₹123.40\n🛑 SL: ₹100.00 | 🎯 TP: ₹150.00",
      "📉 *ENTRY* | `NIFTY26MAR22000PE` Put\n💰 Price: ₹80.00\n🛑 SL: ₹70.12 | 🎯 TP: ₹95.50",
      "✅ *EXIT* | `NIFTY26MAR22000CE` Call\nEntry: ₹123.40 → Exit: ₹150.00\nP&L: ₹+1995.00 | Reason: Signal",
      "❌ *EXIT* | `NIFTY26MAR22000PE` Put\nEntry: ₹80.00 → Exit: ₹70.00\nP&L: ₹-250.50 | Reason: Stop loss",
      "❌ *EXIT* | `NIFTY26MAR22000PE` Put\nEntry: ₹80.00 → Exit: ₹80.00\nP&L: ₹0.00 | Reason: Signal",
      "🚨 *RISK BREACH*\nDaily loss limit reached\nBot has been stopped.",
      "⚠️ *TOKEN EXPIRED*\nBroker session expired. Please re-login via Kestrelvane.",
      "✅ *TOKEN REFRESHED*\nBroker access token renewed successfully.",
      "Renewed *by hand*",
      "❌ *TOKEN REFRESH FAILED*\nCould not renew broker token. Please re-login manually.",
      "📡 *WS DISCONNECTED*\nAttempting auto-reconnect...",
      "✅ *WS RECONNECTED*\nWebSocket connection restored.",
      "🛑 *STOP REQUESTED*\nBot is shutting down gracefully...",
      "✅ *BOT SHUTDOWN*\nFinal P&L: ₹0.00",
      "✅ *BOT SHUTDOWN*\nFinal P&L: ₹+1234.50",
      "❌ *BOT SHUTDOWN*\nFinal P&L: ₹-10.00",
      "Login failed",
  };
  EXPECT_EQ(texts(), want);
  // The body is compared as text, so the fields are set in the order in which they must be sent.
  // The numeric chat id stays a number.
  Json body;
  body["chat_id"] = 987654321;
  body["text"] = want[0];
  body["parse_mode"] = "Markdown";
  body["disable_web_page_preview"] = true;
  EXPECT_EQ(server.requests().at(0).body, body.dump());
  // The sent record checked below quotes the first 50 characters of the notice and then three
  // dots; an emoji and the line break count as one each, which puts the cut after ₹123.
  EXPECT_TRUE(cap.contains("Telegram Notifier initialized (enabled)"));
  // The log writes the notice's line break escaped: one record, one line.
  EXPECT_TRUE(cap.contains("Telegram notification sent: 📈 *ENTRY* | `NIFTY26MAR22000CE` Call\\n💰 Price: ₹123..."));
}

TEST_F(NotifierTest, ValuesAreEscapedForMarkdownAndTextChatIdsStayText) {
  server.on("POST", SEND_PATH, ScriptedReply::json(R"({"ok":true})"));
  {
    Notifier n(settings(Json("@my_channel")), fast());
    // Underscore, asterisk and opening bracket get a backslash; the closing bracket stays as it
    // is. In the symbol, which sits inside a code span, the backtick is dropped, since it would
    // end the span.
    n.notify_risk_breach("max_daily_loss hit *now* [x]");
    n.notify_exit("A`B", "Call", 1, 2, 1, "trailing_sl");
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Json::parse(reqs[0].body)["chat_id"], "@my_channel");
  EXPECT_EQ(texts()[0], "🚨 *RISK BREACH*\nmax\\_daily\\_loss hit \\*now\\* \\[x]\nBot has been stopped.");
  EXPECT_EQ(texts()[1], "✅ *EXIT* | `AB` Call\nEntry: ₹1.00 → Exit: ₹2.00\nP&L: ₹+1.00 | Reason: trailing\\_sl");
}

TEST_F(NotifierTest, RefusedMessageIsLoggedAndTheNextStillGoes) {
  // The queued reply serves the first post and the standing one below serves the next. Two notices
  // make two posts, so the refused one is not tried again.
  server.enqueue("POST", SEND_PATH,
                 ScriptedReply::json(R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})", 400));
  server.on("POST", SEND_PATH, ScriptedReply::json(R"({"ok":true})"));
  {
    Notifier n(settings(), fast());
    n.notify_ws_disconnect();
    n.notify_ws_reconnected();
  }
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(cap.contains(
      R"(Telegram send failed: 400 - {"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})"));
  EXPECT_EQ(cap.count("Telegram notification sent: "), 1u);
}

// What waits for an exit to be told hears only of one Telegram took.
TEST_F(NotifierTest, AnExitsSentCallbackRunsOnlyOnceTelegramTookIt) {
  server.enqueue("POST", SEND_PATH, ScriptedReply::json(R"({"ok":false,"error_code":429})", 429));
  server.on("POST", SEND_PATH, ScriptedReply::json(R"({"ok":true})"));
  // The callbacks may run on the notifier's worker, so the list is guarded. It and the mutex are
  // declared before the notifier because the callbacks hold references to them.
  std::mutex m;
  std::vector<std::string> sent;
  auto on_sent = [&](std::string which) {
    // The name is captured by value, since the callback runs after on_sent has returned.
    return [&, which] {
      std::lock_guard lock(m);
      sent.push_back(which);
    };
  };
  {
    Notifier n(settings(), fast());
    n.notify_exit("A", "Call", 100, 110, 1300, "Signal", on_sent("refused"));
    n.notify_exit("B", "Put", 100, 90, -1300, "Stop loss", on_sent("taken"));
    n.cleanup();
    n.notify_exit("C", "Call", 100, 110, 1300, "Signal", on_sent("after cleanup"));
  }
  Notifier off(settings(Json(5), Json(false)), fast());
  off.notify_exit("D", "Call", 100, 110, 1300, "Signal", on_sent("disabled"));
  EXPECT_TRUE(off.shutdown(5s));
  // The two posts are A, refused with 429, and B. C came after cleanup and D went to a disabled
  // notifier, so neither was posted.
  EXPECT_EQ(server.request_count(), 2u);
  std::lock_guard lock(m);
  EXPECT_EQ(sent, std::vector<std::string>{"taken"});
}

TEST_F(NotifierTest, SlowTelegramNeverBlocksTheCaller) {
  server.on("POST", SEND_PATH, ScriptedReply::hang());
  Notifier n(settings(), fast());
  n.notify_stop_requested();
  // Waits until the first send is under way, so that the next two notices have to queue behind it.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto start = std::chrono::steady_clock::now();
  n.notify_entry("X", "Call", 1, 1, 1);  // the worker is stuck in the first send
  n.notify_shutdown(5);
  // The limit is below the 300 ms send timeout, so a caller that waited for even one send would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(n.shutdown(5s));
  server.release_slow();
  EXPECT_EQ(cap.count("Telegram request timed out"), 3u);
  EXPECT_FALSE(cap.all_text().find(TOKEN) != std::string::npos);
}

TEST_F(NotifierTest, TokenNeverReachesTheLogEvenWhenTheErrorHoldsTheAddress) {
  // Three ways to fail: an address that does not parse, plain http to a remote host, and the port
  // of a server already stopped, which the lambda starts just to learn its address.
  for (const std::string& base : {std::string("not a url"), std::string("http://example.com"), [] {
                                    std::string gone;
                                    {
                                      FakeHttpServer s;
                                      gone = s.base_url();
                                    }
                                    return gone;
                                  }()}) {
    // The second token lacks the digits and colon of a usual bot token, so masking by shape alone
    // would miss it.
    for (const std::string& token : {TOKEN, std::string("PLAINSECRETWITHOUTDIGITS")}) {
      // telegram_enabled is left out and sends are still attempted: a missing switch counts as on.
      auto s = std::make_shared<MapSettings>(std::map<std::string, Json>{
          {"telegram_bot_token", token}, {"telegram_chat_id", 5}, {std::string(TELEGRAM_API_BASE_KEY), base}});
      Notifier n(s, fast());
      n.notify_ws_disconnect();
      EXPECT_TRUE(n.shutdown(5s));
      EXPECT_EQ(cap.all_text().find(token), std::string::npos) << cap.all_text();
    }
  }
  // The capture is not cleared between rounds, so these records may come from different addresses.
  EXPECT_TRUE(cap.contains("Telegram connection error: "));
  EXPECT_TRUE(cap.contains("Telegram send failed: plain http is accepted only for loopback hosts"));
}

// Missing credentials and a switch turned off give the same two log records. An empty or zero chat
// id counts as missing, and the switch is off for false, 0, OFF and No.
TEST_F(NotifierTest, DisabledNotifierPostsNothing) {
  struct Case {
    std::map<std::string, Json> values;
    const char* why;
  };
  std::string base = server.base_url();
  const Case cases[] = {
      {{{"telegram_bot_token", TOKEN}, {"telegram_chat_id", ""}}, "empty chat id"},
      {{{"telegram_bot_token", TOKEN}, {"telegram_chat_id", 0}}, "chat id 0"},
      {{{"telegram_bot_token", ""}, {"telegram_chat_id", 5}}, "empty token"},
      {{{"telegram_bot_token", TOKEN}, {"telegram_chat_id", 5}, {"telegram_enabled", false}}, "false"},
      {{{"telegram_bot_token", TOKEN}, {"telegram_chat_id", 5}, {"telegram_enabled", "OFF"}}, "OFF"},
      {{{"telegram_bot_token", TOKEN}, {"telegram_chat_id", 5}, {"telegram_enabled", "No"}}, "No"},
      {{{"telegram_bot_token", TOKEN}, {"telegram_chat_id", 5}, {"telegram_enabled", 0}}, "0"},
  };
  for (const auto& c : cases) {
    auto values = c.values;
    // The server's address is set all the same, so a post sent by mistake would show in the
    // request count at the end.
    values[std::string(TELEGRAM_API_BASE_KEY)] = base;
    cap.clear();
    Notifier n(std::make_shared<MapSettings>(values), fast());
    EXPECT_FALSE(n.enabled()) << c.why;
    n.notify_token_expired();
    EXPECT_TRUE(n.shutdown(5s));
    EXPECT_TRUE(cap.contains("Telegram Notifier initialized (disabled - missing credentials)")) << c.why;
    EXPECT_TRUE(cap.contains("Telegram not configured, skipping notification")) << c.why;
  }
  // Null settings are accepted and leave the notifier disabled.
  Notifier none(nullptr, fast());
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(NotifierTest, SettingsThatFailToReadDisableIt) {
  // Reading any setting throws. The constructor must survive that, log it and take the notifier as
  // not configured.
  class Broken : public NotifierSettings {
   public:
    Json get(std::string_view, const Json&) const override { throw std::runtime_error("database is locked"); }
  };
  Notifier n(std::make_shared<Broken>(), fast());
  EXPECT_FALSE(n.enabled());
  EXPECT_TRUE(cap.contains("[Notifier._is_configured] Failed: database is locked"));
}

TEST_F(NotifierTest, CleanupSendsWhatIsQueuedAndRefusesTheRest) {
  server.on("POST", SEND_PATH, ScriptedReply::json(R"({"ok":true})"));
  Notifier n(settings(), fast());
  n.notify_ws_disconnect();
  n.notify_ws_reconnected();
  // The two notices queued before this are still delivered. Afterwards submit reports the refusal
  // by returning false, while a notify call returns normally and logs it.
  n.cleanup();
  n.notify_entry("X", "Call", 1, 1, 1);
  EXPECT_FALSE(n.submit("late"));
  EXPECT_TRUE(n.shutdown(5s));
  EXPECT_EQ(texts(), (std::vector<std::string>{"📡 *WS DISCONNECTED*\nAttempting auto-reconnect...",
                                               "✅ *WS RECONNECTED*\nWebSocket connection restored."}));
  EXPECT_TRUE(cap.contains("[Notifier] Starting cleanup"));
  EXPECT_TRUE(cap.contains("[Notifier] Cleanup completed"));
  EXPECT_TRUE(cap.contains("[Notifier.notify_entry] Failed: cannot schedule new futures after shutdown"));
}

}  // namespace
}  // namespace kestrelvane
