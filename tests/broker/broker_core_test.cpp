// The shared broker core: rate limiter, token check and expiry report, retry
// loops with their triage, paper wrappers and the helpers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "broker/BaseBroker.h"
#include "broker/token_expiry_reporter.h"
#include "support/fake_clock.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::ist_instant;
using test::LogCapture;
using test::ScopedFakeClock;

// The smallest adapter: every abstract operation answers a constant, so the
// base bodies under test are the only logic.
class StubBroker : public BaseBroker {
 public:
  // Returned by max_requests_per_second(), so a test can change the limit on a live broker.
  int limit = 3;
  // Empty means that no expiry is known, which the base treats as not expired.
  std::optional<Instant> expiry;
  std::atomic<int> recovered{0};
  // Names of the order methods that really reached the adapter, in call order. The paper tests
  // rely on it staying empty.
  std::vector<std::string> calls;

  // The base derives the short name "stub" from this, which then appears as the log tag and as the
  // source of expiry reports.
  std::string class_name() const override { return "StubBroker"; }
  int max_requests_per_second() const override { return limit; }
  std::optional<Instant> token_expiry() const override { return expiry; }

  std::optional<Json> get_profile() override { return Json::object(); }
  double get_balance(double) override { return 1000.0; }
  std::optional<CandleFrame> get_history(const std::string&, const std::string&, int) override { return {}; }
  std::optional<CandleFrame> get_history_for_timeframe(const std::string&, const std::string&, int) override {
    return {};
  }
  std::optional<double> get_option_current_price(const std::string&) override { return {}; }
  std::optional<BrokerOptionQuote> get_option_quote(const std::string&) override { return {}; }
  ChainQuotes get_option_chain_quotes(const std::vector<std::string>&) override { return {}; }
  std::optional<std::string> place_order(const OrderRequest&) override {
    calls.push_back("place_order");
    return "B-1";
  }
  bool modify_order(const ModifyOrderRequest&) override { return true; }
  bool cancel_order(const std::string&) override { return true; }
  bool exit_position(const std::string&, int, std::optional<int>) override {
    calls.push_back("exit_position");
    return true;
  }
  bool add_stoploss(const OrderRequest&) override { return true; }
  bool remove_stoploss(const std::string&) override { return true; }
  bool sell_at_current(const std::string&, int) override {
    calls.push_back("sell_at_current");
    return true;
  }
  std::vector<Json> get_positions() override { return {}; }
  std::vector<Json> get_orderbook() override { return {}; }
  OrderStatus get_current_order_status(const std::string&) override { return {}; }
  bool is_connected() override { return true; }
  void cleanup() override {}
  WsHandle create_websocket(TickCallback, ConnectCallback, CloseCallback, ErrorCallback) override { return {}; }
  void ws_connect(const WsHandle&) override {}
  void ws_subscribe(const WsHandle&, const std::vector<std::string>&) override {}
  void ws_unsubscribe(const WsHandle&, const std::vector<std::string>&) override {}
  void ws_disconnect(const WsHandle&) override {}
  std::optional<NormalizedTick> normalize_tick(const RawFeedMessage&) override { return {}; }

  // The protected core, opened for the tests.
  using BaseBroker::_check_rate_limit;
  using BaseBroker::_check_token_before_request;
  using BaseBroker::_maybe_paper_exit_position;
  using BaseBroker::_maybe_paper_place_order;
  using BaseBroker::_maybe_paper_sell_at_current;
  using BaseBroker::_run_call;
  using BaseBroker::retry_on_failure;
  // Takes the limiter's own lock, because the counter is shared between requesting threads. It
  // must not be called with that lock already held.
  int request_count() {
    std::lock_guard lock(_rate_lock);
    return _request_count;
  }

 protected:
  void _on_token_recovered() override { ++recovered; }
};

// Sleeps by moving the fake clock, and remembers each wait.
struct ClockSleeper {
  test::FakeClock* clock;
  // Shared, so that copies of this object append to the same list and the test can read the waits
  // made through the broker's copy.
  std::shared_ptr<std::vector<double>> sleeps = std::make_shared<std::vector<double>>();
  void operator()(double s) const {
    sleeps->push_back(s);
    // Moving the clock makes the wait real for code that reads the time afterwards, such as the
    // limiter's new window and the market-hours check. A wait of 1.5 s becomes 1,500,000
    // microseconds.
    clock->advance(std::chrono::microseconds(static_cast<long long>(s * 1e6)));
  }
};

// Stores the recovery callback instead of running it, so a test can decide when it fires, even
// after the broker is gone.
struct RecordingReporter : TokenExpiryReporter {
  struct Report {
    std::string source, message;
    std::function<void()> recovery;
  };
  std::vector<Report> reports;
  void handle_token_expired(const std::string& source, const std::string& error_msg,
                            std::function<void()> recovery) override {
    reports.push_back({source, error_msg, std::move(recovery)});
  }
};

// The installed reporter is global. Removing it in the destructor keeps it from receiving reports
// of later tests, also when an ASSERT leaves the test early.
struct ScopedReporter {
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  ScopedReporter() { install_token_expiry_reporter(reporter); }
  ~ScopedReporter() { install_token_expiry_reporter(nullptr); }
};

// --- rate limiter -------------------------------------------------------------------------

TEST(RateLimiter, FixedWindowWithSleepAndReset) {
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 10, 0, 0));
  StubBroker b;
  ClockSleeper sleeper{&*clk};
  b.set_sleeper(sleeper);

  EXPECT_FALSE(b.last_request_time());
  for (int i = 0; i < 3; ++i) b._check_rate_limit();  // three in the same instant pass
  EXPECT_TRUE(sleeper.sleeps->empty());
  const auto epoch = [](Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  EXPECT_DOUBLE_EQ(b.last_request_time().value(), epoch(clk->now()));
  EXPECT_EQ(b.request_count(), 3);

  clk->advance(std::chrono::milliseconds(400));
  b._check_rate_limit();  // the fourth, 0.4 s into the window
  // The wait is the rest of the one-second window plus 0.1 s: 1.0 - 0.4 + 0.1 = 0.7. In the second
  // wait below no time has passed in the window, which gives 1.1.
  ASSERT_EQ(sleeper.sleeps->size(), 1u);
  // Wall-clock seconds as a double carry about 0.2 us of resolution.
  EXPECT_NEAR(sleeper.sleeps->at(0), 0.7, 1e-6);
  EXPECT_EQ(b.request_count(), 0);  // the sleeper is not counted
  EXPECT_DOUBLE_EQ(b.last_request_time().value(), epoch(clk->now()));  // stamped after the wait

  // The new window admits the maximum number of further requests, then sleeps.
  for (int i = 0; i < 3; ++i) b._check_rate_limit();
  EXPECT_EQ(sleeper.sleeps->size(), 1u);
  b._check_rate_limit();
  ASSERT_EQ(sleeper.sleeps->size(), 2u);
  EXPECT_NEAR(sleeper.sleeps->at(1), 1.1, 1e-6);

  // 1.0 s or more after the window began: a new window with a count of 1.
  clk->advance(std::chrono::seconds(1));
  b._check_rate_limit();
  // A window opened by the passing of time counts the request that opened it, unlike one opened
  // after a sleep, where the count restarts at 0.
  EXPECT_EQ(b.request_count(), 1);
  EXPECT_EQ(sleeper.sleeps->size(), 2u);
}

TEST(RateLimiter, AdapterLimitIsUsedAndFailuresNeverBlockTheRequest) {
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 10, 0, 0));
  StubBroker b;
  b.limit = 1;
  auto sleeps = std::make_shared<int>(0);
  // Counts before it throws, so the test can tell a sleeper that failed from one that was never
  // called.
  b.set_sleeper([sleeps](double) {
    ++*sleeps;
    throw std::runtime_error("sleeper broke");
  });
  LogCapture cap;
  b._check_rate_limit();
  b._check_rate_limit();  // over the limit of 1: sleeps (which fails), proceeds
  EXPECT_EQ(*sleeps, 1);
  EXPECT_TRUE(cap.contains("[BaseBroker._check_rate_limit] sleeper broke"));
  b._check_rate_limit();  // the lock was not left held
}

TEST(RateLimiterStress, WaitersSleepWithTheLockReleased) {
  // A clock that stands still: every request falls in the first window
  // however slowly the threads start (sanitizer builds).
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 10, 0, 0));
  StubBroker b;
  // With a limit of 1 the opening call below uses up the window, so both threads have to sleep.
  b.limit = 1;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // The peak is kept because the live count drops again as sleepers leave. If the limiter slept
  // with its lock held, the second thread could not get in and the peak would stay at 1.
  int most_inside = 0;
  b.set_sleeper([&](double) {
    std::unique_lock lock(mu);
    ++inside;
    most_inside = std::max(most_inside, inside);
    cv.notify_all();
    // Stay asleep until a second thread is asleep too (bounded, so a fault
    // fails the test instead of hanging it).
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
    --inside;
  });
  b._check_rate_limit();  // opens the window
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { b._check_rate_limit(); });
  // The joins must come before most_inside is read, since the read below takes no lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(most_inside, 2);
}

// --- token check -----------------------------------------------------------------------------

TEST(TokenCheck, TestsTheExpiryAtMostOnceAMinuteAndReportsIt) {
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 10, 0, 0));
  ScopedReporter rep;
  // Held by a shared_ptr so that the test can destroy the adapter midway while it still keeps the
  // recovery callback.
  auto b = std::make_shared<StubBroker>();
  b->_check_token_before_request();  // first check: nothing known, nothing to report
  // Set an hour in the past just after a check. The next two calls therefore pass only because the
  // last check is 59 s and then 60 s old; at 61 s the expiry is tested again and the call throws.
  b->expiry = ist_instant(2026, 3, 10, 9, 0, 0);

  clk->advance(std::chrono::seconds(59));
  EXPECT_NO_THROW(b->_check_token_before_request());
  clk->advance(std::chrono::seconds(1));  // exactly 60 s: still within the minute
  EXPECT_NO_THROW(b->_check_token_before_request());
  clk->advance(std::chrono::seconds(1));

  LogCapture cap;
  // Caught by hand because EXPECT_THROW would not show the text, which has to match in the
  // exception, the log and the report.
  try {
    b->_check_token_before_request();
    FAIL() << "no TokenExpiredError";
  } catch (const TokenExpiredError& e) {
    EXPECT_STREQ(e.what(), "Token expired at 2026-03-10 09:00:00+05:30");
  }
  EXPECT_TRUE(cap.contains("[stub] Token expired at 2026-03-10 09:00:00+05:30"));
  ASSERT_EQ(rep.reporter->reports.size(), 1u);
  EXPECT_EQ(rep.reporter->reports[0].source, "stub");
  EXPECT_EQ(rep.reporter->reports[0].message, "Token expired at 2026-03-10 09:00:00+05:30");

  // The recovery callback reaches the adapter while it lives, and nothing after.
  auto recovery = rep.reporter->reports[0].recovery;
  ASSERT_TRUE(recovery);
  recovery();
  EXPECT_EQ(b->recovered, 1);
  // Drops the adapter while the copied callback lives on. Calling it now must do nothing, so it
  // may neither keep the adapter alive nor reach into freed memory.
  b.reset();
  EXPECT_NO_THROW(recovery());

  // Between two tests the check costs nothing and does not throw.
}

TEST(TokenCheck, ExpiryArithmetic) {
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 10, 0, 0));
  StubBroker b;
  EXPECT_FALSE(b.is_token_expired());
  EXPECT_FALSE(b.token_remaining_seconds());
  b.expiry = ist_instant(2026, 3, 10, 10, 10, 0);
  EXPECT_NEAR(*b.token_remaining_seconds(), 600.0, 1e-6);
  b.expiry = ist_instant(2026, 3, 10, 10, 0, 0);  // equal to now: expired
  EXPECT_TRUE(b.is_token_expired());
  // The two answers agree at the boundary: at the very instant of expiry the token is expired and
  // no seconds remain.
  EXPECT_EQ(*b.token_remaining_seconds(), 0.0);
}

TEST(TokenExpiredErrorText, DefaultAndCode) {
  EXPECT_STREQ(TokenExpiredError().what(), "Token expired or invalid");
  TokenExpiredError with_code("Session gone", 5);
  // A code is added to the text and also kept in its own optional field, so callers need not parse
  // the message. Without a code the text is unchanged and the field is empty.
  EXPECT_STREQ(with_code.what(), "Session gone (code: 5)");
  EXPECT_EQ(with_code.code, 5);
  EXPECT_STREQ(TokenExpiredError("Session gone").what(), "Session gone");
  EXPECT_FALSE(TokenExpiredError("x").code);
}

// --- the shared attempt loop (_call) ------------------------------------------------------------

struct CallFixture : ::testing::Test {
  // Declared before the sleeper, which takes the address of this clock. Members are built in the
  // order of declaration, so moving it below would break that.
  ScopedFakeClock clk{ist_instant(2026, 3, 10, 10, 0, 0)};
  test::HolidayFile holidays;
  std::shared_ptr<StubBroker> b = std::make_shared<StubBroker>();
  ClockSleeper sleeper{&*clk};
  int sent = 0;

  void SetUp() override {
    // High enough that the rate limiter never sleeps here. Its waits would otherwise be recorded
    // among the back-off times that the tests compare exactly.
    b->limit = 100;
    b->set_sleeper(sleeper);
    // Picks the lower bound instead of a random value, which makes the back-off times exact.
    b->set_jitter([](double lo, double) { return lo; });
  }

  // A triage in the style of the adapters: token words, network, rate, rest.
  static CallVerdict triage(const std::exception& e, int attempt) {
    // The order of the tests matters: token words come first, so they win over a network or rate
    // reading of the same failure. The texts are matched without regard to case, as the "Session
    // expired" thrown below shows.
    const std::string text = failure_text(e);
    // The true asks the loop to report the expiry before it throws. The first text becomes the
    // reported message and the last one the log line.
    if (contains_word(text, "session expired")) return CallVerdict::token_expired(e.what(), true, "Token error: " + std::string(e.what()));
    if (is_network_failure(e))
      return CallVerdict::retry("Network error, retry " + std::to_string(attempt) + ": " + e.what(), may_have_reached(e));
    // The false says that the request cannot have taken effect: the broker answered and turned it
    // away, so sending it again cannot place an order twice.
    if (contains_word(text, "rate")) return CallVerdict::retry("Rate limited, retry " + std::to_string(attempt), false);
    return CallVerdict::give_up("Unexpected: " + std::string(e.what()));
  }

  CallSpec call_spec(bool order = false) {
    CallSpec s;
    s.prefix = "[StubBroker.";
    s.context = order ? "place_order" : "get_profile";
    s.triage = &CallFixture::triage;
    // Turns on the order rules of the loop: a lost reply is not blindly resent, and an outright
    // refusal leaves its words behind.
    s.submits_order = order;
    return s;
  }

  // A request that fails with the given errors, then answers {"id": "B-7"}.
  std::function<Json()> failing(std::vector<std::function<void()>> failures) {
    // Held by a shared_ptr because std::function may be copied, and all copies must use up the
    // same queue.
    auto queue = std::make_shared<std::vector<std::function<void()>>>(std::move(failures));
    return [this, queue]() -> Json {
      // Counted before the failure is thrown, so sent includes failed attempts.
      ++sent;
      if (!queue->empty()) {
        auto f = queue->front();
        // Removed before it is run. Since f throws, an erase placed after the call would never
        // happen and every attempt would meet the same failure.
        queue->erase(queue->begin());
        f();
      }
      return Json{{"id", "B-7"}};
    };
  }
  static std::function<void()> timeout() {
    // A timeout leaves open whether the broker got the request, while the refused connection below
    // proves that it did not. The handling of lost orders rests on this difference.
    return [] { throw BrokerTransportError(TransportError::Timeout, "Operation timed out"); };
  }
  static std::function<void()> refused() {
    return [] { throw BrokerTransportError(TransportError::Connect, "Connection refused"); };
  }
};

TEST_F(CallFixture, NetworkFailuresBackOffThenGiveUpWithMaxRetries) {
  LogCapture cap;
  auto result = b->_run_call(failing({timeout(), timeout(), timeout()}), call_spec());
  EXPECT_FALSE(result);
  EXPECT_EQ(sent, 3);
  // The waits are 1, 2 and 4 s, doubling with each attempt, plus 0.5 s from the jitter's lower
  // bound.
  EXPECT_EQ(*sleeper.sleeps, (std::vector<double>{1.5, 2.5, 4.5}));  // also after the last attempt
  EXPECT_TRUE(cap.contains("[StubBroker.get_profile] Network error, retry 1: Operation timed out"));
  EXPECT_TRUE(cap.contains("[StubBroker.get_profile] Network error, retry 3: Operation timed out"));
  EXPECT_TRUE(cap.contains("[StubBroker.get_profile] Max retries reached."));
}

TEST_F(CallFixture, VerdictsTable) {
  // A retryable failure then success; a data error gives up at once.
  EXPECT_EQ(b->_run_call(failing({[] { throw BrokerApiError("rate limit exceeded"); }}), call_spec()),
            (Json{{"id", "B-7"}}));
  EXPECT_EQ(sent, 2);
  sent = 0;
  LogCapture cap;
  EXPECT_FALSE(b->_run_call(failing({[] { throw BrokerApiError("Invalid quantity"); }}), call_spec()));
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(cap.contains("[StubBroker.get_profile] Unexpected: Invalid quantity"));
  // The single wait belongs to the rate retry above; giving up adds none.
  EXPECT_EQ(sleeper.sleeps->size(), 1u);
}

TEST_F(CallFixture, TokenRefusalIsReportedWhenTheVerdictSaysSoAndThrown) {
  ScopedReporter rep;
  LogCapture cap;
  EXPECT_THROW(b->_run_call(failing({[] { throw BrokerApiError("Session expired"); }}), call_spec()), TokenExpiredError);
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(cap.contains("[StubBroker.get_profile] Token error: Session expired"));
  ASSERT_EQ(rep.reporter->reports.size(), 1u);
  EXPECT_EQ(rep.reporter->reports[0].message, "Session expired");

  // inspect() finding a refusal in a good reply passes TokenExpiredError on untouched.
  CallSpec s = call_spec();
  s.inspect = [](const Json&) { throw TokenExpiredError("Token expired"); };
  EXPECT_THROW(b->_run_call(failing({}), s), TokenExpiredError);
  // Still the one report from the first half: an exception that is already a TokenExpiredError
  // gets neither triage nor another report.
  EXPECT_EQ(rep.reporter->reports.size(), 1u);
}

TEST_F(CallFixture, ExpiredTokenStopsBeforeTheRequest) {
  // This broker has made no token check yet, so the once-a-minute rule does not hold it back and
  // the first call already tests the expiry.
  b->expiry = ist_instant(2026, 3, 10, 9, 0, 0);
  EXPECT_THROW(b->_run_call(failing({}), call_spec()), TokenExpiredError);
  EXPECT_EQ(sent, 0);
}

// An order whose reply was lost is looked for before it is sent again.
TEST_F(CallFixture, LostOrderReplyIsNeverResentBlindly) {
  struct Case {
    const char* name;
    std::vector<std::function<void()>> failures;
    std::optional<OrderLookup> lookup;  // nothing: no find_order
    int want_sent;
    std::optional<Json> want;
    const char* want_line;
  };
  const Json found{{"id", "B-FOUND"}};
  // Only the refused connection is sent twice, because it never reached the broker. After a
  // timeout or a 502 the order may exist, so the loop sends nothing more, even when the book does
  // not show it yet. It returns the order if the lookup finds it and an empty result otherwise.
  const std::vector<Case> cases = {
      {"found in the book", {timeout()}, OrderLookup::found(found), 1, found, "Order found in the order book"},
      {"absent from the book (yet)", {timeout()}, OrderLookup::absent(), 1, std::nullopt,
       "Order not in the order book yet after a lost reply; outcome unknown, not resent"},
      {"book unreadable", {timeout()}, OrderLookup::unknown(), 1, std::nullopt,
       "Order state unknown after: Operation timed out; not resent"},
      {"no lookup", {timeout()}, std::nullopt, 1, std::nullopt, "not resent"},
      {"server error", {[] { throw BrokerHttpError(502, "bad gateway"); }}, OrderLookup::unknown(), 1, std::nullopt,
       "not resent"},
      {"refused connection never reached", {refused()}, std::nullopt, 2, Json{{"id", "B-7"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent = 0;
    int lookups = 0;
    CallSpec s = call_spec(true);
    // Calls every network or HTTP failure retryable, so when a case stops after one request, it is
    // the order rule that stopped it and not the triage.
    s.triage = [](const std::exception& e, int attempt) {
      if (is_network_failure(e) || dynamic_cast<const BrokerHttpError*>(&e))
        return CallVerdict::retry("retry " + std::to_string(attempt), may_have_reached(e));
      return CallVerdict::give_up("Unexpected");
    };
    if (c.lookup) s.find_order = [&, l = *c.lookup] {
      ++lookups;
      return l;
    };
    LogCapture cap;
    auto result = b->_run_call(failing(c.failures), s);
    EXPECT_EQ(sent, c.want_sent);
    EXPECT_EQ(result, c.want);
    // An empty want_line means that the case expects no particular log line.
    if (*c.want_line) {
      EXPECT_TRUE(cap.contains(c.want_line)) << cap.all_text();
    }
    if (c.lookup) {
      // One lookup settles the matter; the loop does not keep polling the book.
      EXPECT_EQ(lookups, 1);
    }
  }
}

// An order the broker refuses outright leaves its words for the caller, handed
// out once; a failure that may have reached the broker, or one of a request
// that places nothing, leaves none, and each order request starts clean. A
// caller that told the user already has the refusal's line at DEBUG.
TEST_F(CallFixture, AnOrderRefusedOutrightLeavesTheBrokersWordsOnce) {
  // A plain answer from the broker, which the fixture's triage ends with give_up. Nothing can be
  // standing at the broker afterwards, so it counts as a refusal.
  auto rms = [] { throw BrokerApiError("RMS:Margin Exceeds, Required:13000"); };
  LogCapture cap;
  EXPECT_FALSE(b->_run_call(failing({rms}), call_spec(true)));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "RMS:Margin Exceeds, Required:13000");
  // Taking the words also clears them, so a second call gives an empty string.
  EXPECT_EQ(BaseBroker::take_order_refusal(), "");

  EXPECT_FALSE(b->_run_call(failing({rms}), call_spec(false)));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "") << "a read refused is no order refused";

  // The refusal is deliberately not taken here. The successful order on the next line has to clear
  // it by itself.
  EXPECT_FALSE(b->_run_call(failing({rms}), call_spec(true)));
  EXPECT_TRUE(b->_run_call(failing({}), call_spec(true)));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "") << "the next order request starts clean";

  CallSpec s = call_spec(true);
  // The triage gives up as it does for a refusal, but a 502 may come after the order was accepted.
  // The kind of failure decides, not the verdict alone.
  s.triage = [](const std::exception&, int) { return CallVerdict::give_up("Server error"); };
  s.find_order = [] { return OrderLookup::unknown(); };
  EXPECT_FALSE(b->_run_call(failing({[] { throw BrokerHttpError(502, "bad gateway"); }}), s));
  EXPECT_EQ(BaseBroker::take_order_refusal(), "") << "it may stand at the broker: not refused";

  auto level_of = [&](const std::string& part) {
    for (const auto& r : cap.records())
      if (r.message.find(part) != std::string::npos) return r.level;
    // Stands for "no such line". Neither check below expects Critical, so a missing line fails
    // them rather than passing unnoticed.
    return LogLevel::Critical;
  };
  cap.clear();
  {
    // Works for as long as the object lives. It lowers only the log level: the words are still
    // left for the caller, and after the closing brace the same refusal is logged as an error
    // again.
    const BaseBroker::QuietRefusals quiet(true);
    EXPECT_FALSE(b->_run_call(failing({rms}), call_spec(true)));
    EXPECT_EQ(level_of("Unexpected: RMS:Margin"), LogLevel::Debug);
    EXPECT_EQ(BaseBroker::take_order_refusal(), "RMS:Margin Exceeds, Required:13000");
  }
  cap.clear();
  EXPECT_FALSE(b->_run_call(failing({rms}), call_spec(true)));
  // The words are read through a static function and so do not vanish with this broker. The last
  // take empties them for the tests that follow.
  EXPECT_EQ(level_of("Unexpected: RMS:Margin"), LogLevel::Error);
  (void)BaseBroker::take_order_refusal();
}

// --- base retry helper ---------------------------------------------------------------------------

TEST_F(CallFixture, BaseRetryHelperRespectsMarketHours) {
  LogCapture cap;
  int calls = 0;
  auto network = [&]() -> Json {
    ++calls;
    throw BrokerTransportError(TransportError::Connect, "refused");
  };
  EXPECT_FALSE(b->retry_on_failure(network, "ctx"));
  // The default is three attempts in all, not three retries after a first one.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(*sleeper.sleeps, (std::vector<double>{1.5, 2.5, 4.5}));
  EXPECT_TRUE(cap.contains("[ctx] Network error (attempt 1): refused. Retry in 1.5s"));
  EXPECT_TRUE(cap.contains("[ctx] Max retries (3) reached."));

  calls = 0;
  // An error that is not a network failure is not retried. With no context given, the log tag
  // falls back to the broker's short name.
  EXPECT_FALSE(b->retry_on_failure([&]() -> Json { ++calls; throw std::runtime_error("bad shape"); }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cap.contains("[stub] Unexpected error: bad shape"));

  // The one failure that leaves the helper as an exception. The others end in an empty result,
  // which would hide from the caller that a new login is needed.
  EXPECT_THROW(b->retry_on_failure([]() -> Json { throw TokenExpiredError("gone"); }, "ctx"), TokenExpiredError);
  EXPECT_TRUE(cap.contains("[ctx] Token expired, propagating"));

  EXPECT_EQ(b->retry_on_failure([] { return Json(7); }), Json(7));

  clk->set(ist_instant(2026, 3, 15, 11, 0, 0));  // a Sunday
  calls = 0;
  EXPECT_FALSE(b->retry_on_failure(network, "ctx"));
  // Zero, not one: the market is checked before the first attempt, so a closed market stops the
  // request itself and not just its retries.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(cap.contains("[ctx] Market closed - skipping retry"));
  // The final false switches the market check off, which lets the request through on the same
  // Sunday.
  EXPECT_EQ(b->retry_on_failure([] { return Json(7); }, "ctx", 3, 1.0, false), Json(7));
}

TEST_F(CallFixture, BaseRetryHelperStopsWhenTheMarketClosesDuringBackOff) {
  // One second before the close. The first back-off of 1.5 s moves the fake clock to 15:30:00.5,
  // past 15:30, so a second attempt must not be made.
  clk->set(ist_instant(2026, 3, 10, 15, 29, 59));
  LogCapture cap;
  int calls = 0;
  EXPECT_FALSE(b->retry_on_failure([&]() -> Json {
    ++calls;
    throw BrokerTransportError(TransportError::Timeout, "timed out");
  }, "ctx"));
  EXPECT_EQ(calls, 1);
  // Either line will do, because the close may be noticed at the start of the next attempt or
  // straight after a failure.
  EXPECT_TRUE(cap.contains("[ctx] Market closed during retry 2") || cap.contains("[ctx] Market closed - stopping retry"))
      << cap.all_text();
}

// --- paper wrappers ------------------------------------------------------------------------------

TEST(PaperWrappers, PassThroughOrAnswerWithoutTheBroker) {
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 10, 0, 0));
  StubBroker b;
  OrderRequest r;
  r.symbol = "NIFTY2631025000CE";
  r.qty = 75;
  EXPECT_EQ(b._maybe_paper_place_order(r), "B-1");
  EXPECT_TRUE(b._maybe_paper_exit_position("X", 75));
  EXPECT_TRUE(b._maybe_paper_sell_at_current("X", 75));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"place_order", "exit_position", "sell_at_current"}));

  b.paper_mode = true;
  // Drops the three entries of the live run, so that an empty list at the end proves that no paper
  // call reached the adapter.
  b.calls.clear();
  LogCapture cap;
  // The paper id is built from the time in milliseconds. The fake clock stands still, so the test
  // can work out the same id beforehand.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk->now().time_since_epoch()).count();
  EXPECT_EQ(b._maybe_paper_place_order(r), "PAPER-" + std::to_string(ms));
  EXPECT_TRUE(b._maybe_paper_exit_position("X", 75));
  EXPECT_TRUE(b._maybe_paper_sell_at_current("X", 75));
  EXPECT_TRUE(b.calls.empty());
  EXPECT_TRUE(cap.contains("symbol=NIFTY2631025000CE, qty=75"));
}

// --- helpers -------------------------------------------------------------------------------------

TEST(BrokerHelpers, PriceBalanceAndPnlTables) {
  struct Round {
    Json price;
    std::optional<double> want;
  };
  // Prices go up to the next step of 0.05, not to the nearest one: 100.01 becomes 100.05, while
  // 100.05 stays. Text that is no number and null give no price instead of an error.
  for (const auto& c : std::vector<Round>{{100.01, 100.05}, {100.05, 100.05}, {100.06, 100.1}, {99.999, 100.0},
                                          {100, 100.0}, {"abc", std::nullopt}, {nullptr, std::nullopt}}) {
    SCOPED_TRACE(py_str(c.price));
    EXPECT_EQ(BaseBroker::round_to_nse_price(c.price), c.want);
  }
  // The reserve is a percentage: 10 percent off 123.456 leaves 111.1104, rounded to 111.11.
  // Reserving 150 percent would give a negative balance and is held at 0, a missing balance counts
  // as 0, and a missing reserve takes nothing off.
  EXPECT_EQ(BaseBroker::get_balance_after_reserve(200, 150), 0.0);
  EXPECT_EQ(BaseBroker::get_balance_after_reserve(200, 0), 200.0);
  EXPECT_EQ(BaseBroker::get_balance_after_reserve(-5, 10), 0.0);
  EXPECT_EQ(BaseBroker::get_balance_after_reserve(123.456, 10), 111.11);
  EXPECT_EQ(BaseBroker::get_balance_after_reserve(std::nullopt, 10), 0.0);
  EXPECT_EQ(BaseBroker::get_balance_after_reserve(100.004, std::nullopt), 100.0);

  // Whole lots only: 800 / 2 buys 400, which holds five full lots of 75, so 375. A price or lot
  // size of zero gives 0 and so avoids dividing by zero.
  EXPECT_EQ(BaseBroker::calculate_shares_to_buy(800, 2, 75), 375);
  EXPECT_EQ(BaseBroker::calculate_shares_to_buy(800, 0, 75), 0);
  EXPECT_EQ(BaseBroker::calculate_shares_to_buy(800, 2, 0), 0);

  EXPECT_EQ(BaseBroker::calculate_pnl(110, 100, 75), 750.0);
  EXPECT_EQ(BaseBroker::calculate_pnl(110, std::nullopt, 75), std::nullopt);
  // Exact equality holds only because the result is rounded; the plain double product is slightly
  // off -0.3.
  EXPECT_EQ(BaseBroker::calculate_pnl(100.1, 100.2, 3), -0.3);

  EXPECT_EQ(BaseBroker::percentage_above_or_below(100, 2, "negative"), 98.0);
  EXPECT_EQ(BaseBroker::percentage_above_or_below(100, 2, "positive"), 102.0);
  // Only the words "positive" and "negative" apply the percentage. With "+" the price is merely
  // rounded to its step, so 100 stays 100 and 100.01 becomes 100.05.
  EXPECT_EQ(BaseBroker::percentage_above_or_below(100, 2, "+"), 100.0);
  EXPECT_EQ(BaseBroker::percentage_above_or_below(100.01, 2, "+"), 100.05);
  EXPECT_EQ(BaseBroker::percentage_above_or_below(nullptr, 2), 0.0);
}

TEST(BrokerHelpers, AvailableAndNetBalanceTakeTheReserveAsAPercent) {
  StubBroker b;  // get_balance gives 1000.0
  EXPECT_EQ(b.get_available_balance(10), 900.0);
  EXPECT_EQ(b.get_net_balance(10), 900.0 + b.get_current_pnl_from_state());
}

TEST(BrokerHelpers, MarketTimesOfADay) {
  ScopedFakeClock clk(ist_instant(2026, 3, 10, 12, 0, 0));
  // A different date from the clock's, at an hour after the close. The results show that the date
  // comes from the argument and its time of day is ignored; without an argument the clock's date
  // is used.
  const Instant day = ist_instant(2026, 3, 11, 20, 0, 0);
  EXPECT_EQ(BaseBroker::get_market_start_time(day), ist_instant(2026, 3, 11, 9, 15, 0));
  EXPECT_EQ(BaseBroker::get_market_end_time(day), ist_instant(2026, 3, 11, 15, 30, 0));
  EXPECT_EQ(BaseBroker::get_market_start_time(), ist_instant(2026, 3, 10, 9, 15, 0));
}

// --- symbols and options ----------------------------------------------------------------------------

class ChainBroker : public StubBroker {
 public:
  bool fail = false;

 protected:
  // The hook through which the chain builder gets the adapter's form of a symbol. It has three
  // outcomes to test: a prefixed symbol, an empty one for the 25000 strike, and an exception when
  // fail is set.
  std::optional<std::string> _params_to_symbol(const OptionParams* params) override {
    if (fail) throw std::runtime_error("no contract table");
    auto core = BaseBroker::_params_to_symbol(params);
    if (!core) return std::nullopt;
    if (core->find("25000") != std::string::npos) return "";  // a strike without a symbol is dropped
    return "NFO:" + *core;
  }
};

TEST(OptionBuilders, ChainUsesTheAdapterFormAndDropsEmptySymbols) {
  ScopedFakeClock clk(ist_instant(2026, 3, 9, 10, 0, 0));
  test::HolidayFile holidays;
  ChainBroker b;
  auto chain = b.build_option_chain("NIFTY", 25010, "CE", 0, 2, 2);
  // Two strikes on either side of the centre make five. The adapter gives an empty symbol for
  // 25000, which is dropped, so four remain.
  ASSERT_EQ(chain.size(), 4u);
  for (const auto& s : chain) EXPECT_EQ(s.rfind("NFO:NIFTY", 0), 0u) << s;
  auto one = b.build_option_symbol("NIFTY", 25010, "CE");
  ASSERT_TRUE(one);
  // The single-symbol builder returns the plain form without "NFO:", so it does not go through the
  // adapter's override as the chain does.
  EXPECT_EQ(one->rfind("NIFTY", 0), 0u);
  b.fail = true;
  test::LogCapture cap;
  // An exception from the adapter's hook does not reach the caller: it is logged and the chain
  // comes back empty.
  EXPECT_TRUE(b.build_option_chain("NIFTY", 25010, "CE").empty());
  EXPECT_TRUE(cap.contains("[BaseBroker.build_option_chain] no contract table"));
}

}  // namespace
}  // namespace kestrelvane
