// TradingApp: assembly, session rows, run, market status and the market-open
// timers, the option-chain subscription, on-demand subscription and the
// risk-breach handler.
#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "BaseEnums.h"
#include "Utils/errors.h"
#include "Utils/threads.h"
#include "data/candle_store_manager.h"
#include "db/records_crud.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/multi_tf_filter.h"
#include "strategy/trend_detector.h"
#include "support/holiday_file.h"
#include "support/trading_app_test.h"
#include "trade/order_executor.h"
#include "trade/position_monitor.h"
#include "trade/risk_manager.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::StepSleeper;

// These tests take a TradingApp from assembly through its market-open timers and subscriptions to
// run() and the stop after a risk breach, using a scripted broker and a clock set by hand. Most
// call initialize() first, and initialize_market_state() before subscribe_market_data() where the
// chain needs an index price. Timer tests pass in a StepSleeper, in which the engine's timer
// thread parks: wait_for_waits() blocks until the given number of waits has been asked for, and
// step() releases the current one and moves the clock on, so hours pass without real waiting.
// Results produced on other threads are polled with eventually().
class TradingAppCoreTest : public test::TradingAppTest {
 protected:
  // The date is a Monday and the time is Indian Standard Time, so the clock times below can be
  // read directly against the 09:15 opening. Seconds are added with literals, as in monday(9, 15)
  // + 30s.
  static Instant monday(int hour, int minute) { return test::ist_instant(2025, 3, 17, hour, minute, 0); }
};

TEST_F(TradingAppCoreTest, AssemblyBuildsEveryComponentAndOpensItsSessionRow) {
  auto& engine = make();
  EXPECT_EQ(engine.broker(), nullptr) << "construction does no network work";
  ASSERT_TRUE(engine.initialize());

  // The cast brings the test's broker to the base type, so this compares object identity: the
  // engine must hold this very broker and no copy.
  EXPECT_EQ(engine.broker(), std::static_pointer_cast<BaseBroker>(broker));
  EXPECT_TRUE(engine.trade_config() && engine.profit_loss_config() && engine.reentry_setting());
  EXPECT_TRUE(engine.strategy_manager() && engine.signal_engine() && engine.detector());
  // Detector and engine must share one signal engine, or the two could evaluate with different
  // configurations.
  EXPECT_EQ(engine.detector()->signal_engine(), engine.signal_engine());
  EXPECT_TRUE(engine.executor() && engine.monitor() && engine.notifier() && engine.risk_manager());
  EXPECT_TRUE(engine.mtf_filter() && engine.ws() && engine._fetch_executor());
  EXPECT_EQ(candle_store_manager().broker(), engine.broker());
  // The state holds a callback here. The check is that assembly has installed it; it is not
  // called.
  EXPECT_TRUE(static_cast<bool>(state().cancel_pending_trade()));

  const auto id = state().session_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(logs.contains("[TradingApp.initialize] Created trade session id=" + std::to_string(*id) +
                            " mode=PAPER"));
  const Json row = sessions().get(*id);
  EXPECT_EQ(row["mode"], "PAPER");
  EXPECT_EQ(row["derivative"], state().derivative());
  EXPECT_TRUE(logs.contains("TradingApp.initialize() completed successfully"));
}

TEST_F(TradingAppCoreTest, SessionModeStateModeAndMarketFollowTheModeSetting) {
  struct Case {
    const char* name;
    std::shared_ptr<TradingModeSetting> mode;
    const char* row_mode;
    std::string_view state_mode;
    bool paper_flag;
  };
  // A missing setting behaves like paper. BACKTEST keeps its own name in the session row but runs
  // as PAPER in the state and at the broker, which is why row and state have separate columns.
  const Case cases[] = {
      {"no setting", nullptr, "PAPER", PAPER, true},
      {"paper", mode_setting(TradingMode::PAPER), "PAPER", PAPER, true},
      {"live", mode_setting(TradingMode::LIVE), "LIVE", LIVE, false},
      {"backtest", mode_setting(TradingMode::BACKTEST), "BACKTEST", PAPER, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock().set(monday(8, 0));  // closed, so only BACKTEST counts as open
    // The market-open timer stays armed: its wait is never released.
    auto& engine = make(c.mode, std::make_shared<StepSleeper>(&clock()));
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(sessions().get(*state().session_id())["mode"], c.row_mode);
    EXPECT_EQ(state().trading_mode(), c.state_mode);
    EXPECT_EQ(broker->paper_mode.load(), c.paper_flag);
    const bool backtest = std::string(c.row_mode) == "BACKTEST";
    EXPECT_EQ(engine._check_market_status(), backtest);
    // Clearing here limits the next checks to what subscribe_market_data() does, leaving out calls
    // and logs from initialize().
    broker->clear_calls();
    logs.clear();
    engine.subscribe_market_data();
    EXPECT_EQ(logs.contains("Backtest mode - skipping WebSocket connection"), backtest);
    // Zero in all four cases, for two reasons: backtest skips the feed, while the others put it
    // off because the market is closed at 08:00.
    EXPECT_EQ(broker->call_count("create_websocket"), 0u);
    // Ends the timer still parked in the sleeper before the next case builds its engine.
    engine.stop();
  }
}

TEST_F(TradingAppCoreTest, MarketOpenWaitIsAPureFunctionOfNow) {
  struct Case {
    int hour, minute;
    double seconds;
    bool at_open;
  };
  // Before the opening the wait runs up to 09:15: from 08:00 that is 75 minutes or 4500 s, and
  // from 00:30 it is 8 h 45 min or 31500 s. From 09:15 itself onwards it is the fixed retry of 300
  // s.
  const Case cases[] = {
      {8, 0, 4500, true}, {0, 30, 31500, true}, {9, 14, 60, true},
      {9, 15, 300, false}, {12, 0, 300, false}, {16, 0, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    // Starts as the opposite of the expected value, so the check below passes only if the function
    // really writes the flag.
    bool at_open = !c.at_open;
    EXPECT_DOUBLE_EQ(TradingApp::market_open_wait(monday(c.hour, c.minute), monday(9, 15), &at_open), c.seconds);
    EXPECT_EQ(at_open, c.at_open);
  }
  EXPECT_DOUBLE_EQ(TradingApp::market_open_wait(monday(8, 0), std::nullopt), 300.0) << "no opening known";
}

TEST_F(TradingAppCoreTest, ClosedAtEightTheFeedWaitsForTheOpeningThenRetriesEveryFiveMinutes) {
  clock().set(monday(8, 0));
  auto steps = std::make_shared<StepSleeper>(&clock());
  auto& engine = make(nullptr, steps);
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();
  engine.subscribe_market_data();
  EXPECT_TRUE(logs.contains("Market is closed - WebSocket connection deferred until market opens"));
  EXPECT_TRUE(logs.contains("Scheduling WebSocket connection in 4500 seconds (at market open)"));
  // The timer runs on its own thread, so the test waits until it has asked for its first wait
  // before reading the list.
  ASSERT_TRUE(steps->wait_for_waits(1));
  EXPECT_EQ(steps->waits()[0].what, "market_open");
  EXPECT_DOUBLE_EQ(steps->waits()[0].seconds, 4500.0);

  // The timer fires at 09:15 while the cached status still says closed.
  engine._store_market_status(false, epoch_of(monday(9, 15)));
  steps->step();
  ASSERT_TRUE(steps->wait_for_waits(2));
  EXPECT_TRUE(logs.contains("Market still closed - rescheduling connection check"));
  EXPECT_TRUE(logs.contains("Scheduling WebSocket connection retry in 5 minutes"));
  EXPECT_DOUBLE_EQ(steps->waits()[1].seconds, 300.0);
  EXPECT_EQ(broker->call_count("create_websocket"), 0u);

  // At 09:20 the status is asked again: open, so the feed connects.
  steps->step();
  ASSERT_TRUE(eventually([&] { return broker->call_count("create_websocket") > 0; }));
  EXPECT_TRUE(logs.contains("Market is now open - connecting WebSocket"));
  ASSERT_TRUE(eventually([&] { return engine.live_timers() == 0; }));
  // Still two waits: once connected, the timer does not arm another.
  EXPECT_EQ(steps->waits().size(), 2u);
}

TEST_F(TradingAppCoreTest, OnAHolidayTheRetriesGoOnUntilStopEndsTheTimer) {
  test::HolidayFile holidays;
  // The same date as monday(), so the market stays closed even when the clock passes 09:15.
  holidays.set({"2025-03-17"});
  clock().set(monday(8, 0));
  auto steps = std::make_shared<StepSleeper>(&clock());
  auto& engine = make(nullptr, steps);
  ASSERT_TRUE(engine.initialize());
  engine.subscribe_market_data();
  // Each round makes sure that the timer has reached its next wait before releasing it. Three
  // releases use up the waits of 4500, 300 and 300 s, and leave a fourth parked.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(steps->wait_for_waits(i + 1));
    steps->step();
  }
  ASSERT_TRUE(steps->wait_for_waits(4));
  const auto waits = steps->waits();
  EXPECT_DOUBLE_EQ(waits[0].seconds, 4500.0);
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_DOUBLE_EQ(waits[i].seconds, 300.0);
  EXPECT_EQ(broker->call_count("create_websocket"), 0u);
  // The timer that fired arms the next before its own thread ends.
  EXPECT_TRUE(eventually([&] { return engine.live_timers() == 1; }));

  // The fourth wait is still parked and is not stepped, so stop() itself has to end it.
  engine.stop();
  EXPECT_TRUE(eventually([&] { return engine.live_timers() == 0; }));
  EXPECT_EQ(steps->waits().size(), 4u) << "a stopped timer arms no other";
}

TEST_F(TradingAppCoreTest, TheChainHoldsTheIndexAndTenOptionsAndKeepsKnownQuotes) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();
  EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22500.0);
  EXPECT_TRUE(logs.contains("[initialize_market_state] Bootstrap derivative price 22500.00 seeded into CandleStore"));

  // One old quote lies inside the strikes about to be built and one far outside, to show that the
  // rebuild keeps the first and drops the second.
  OptionChain old;
  old.insert_or_assign("NIFTY5022500CE", OptionQuote{101.5, 102.0, 101.0});
  old.insert_or_assign("NIFTY5021000CE", OptionQuote{9.0, 9.5, 8.5});
  state().set_option_chain(old);
  engine.subscribe_market_data();

  // Order matters: the index first, then calls and then puts by rising strike. With the price at
  // 22500 and strikes 50 apart, two on either side give 22400 to 22600, so 1 + 5 + 5 = 11 symbols.
  const std::vector<std::string> expected{
      "NIFTY50",        "NIFTY5022400CE", "NIFTY5022450CE", "NIFTY5022500CE", "NIFTY5022550CE", "NIFTY5022600CE",
      "NIFTY5022400PE", "NIFTY5022450PE", "NIFTY5022500PE", "NIFTY5022550PE", "NIFTY5022600PE"};
  EXPECT_EQ(state().all_symbols(), expected);
  const OptionChain chain = state().option_chain();
  EXPECT_EQ(chain.size(), 10u);
  EXPECT_FALSE(chain.contains("NIFTY5021000CE"));
  // An ASSERT, because the pointer is dereferenced on the next line and would be null if the
  // symbol were missing.
  ASSERT_NE(chain.find("NIFTY5022500CE"), nullptr);
  EXPECT_EQ(*chain.find("NIFTY5022500CE"), (OptionQuote{101.5, 102.0, 101.0}));
  // A strike with no earlier quote starts out with a default one.
  EXPECT_EQ(*chain.find("NIFTY5022450PE"), OptionQuote{});
  EXPECT_EQ(state().call_option(), "NIFTY5022500CE");
  EXPECT_EQ(state().put_option(), "NIFTY5022500PE");
  EXPECT_TRUE(logs.contains(
      "[subscribe_market_data] Chain built: 5 CE + 5 PE | ATM CE: NIFTY5022500CE | ATM PE: NIFTY5022500PE"));
  // The feed subscribes on another thread, so the test waits for the full count before comparing
  // the contents.
  ASSERT_TRUE(eventually([&] { return broker->subscribed().size() == expected.size(); }));
  EXPECT_EQ(broker->subscribed(), expected);
}

TEST_F(TradingAppCoreTest, EnsureSymbolSubscribedAddsOneSymbolIncrementallyWhileConnected) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();
  engine.subscribe_market_data();
  // Both conditions matter: a subscription still under way would add broker calls after
  // clear_calls() below and spoil the count.
  ASSERT_TRUE(eventually([&] { return engine.ws()->is_connected() && broker->subscribed().size() == 11; }));
  const auto before = state().all_symbols();

  broker->clear_calls();
  // A symbol already in the list is a success that costs no broker call, and an empty one is
  // refused. Both must leave the list unchanged.
  EXPECT_TRUE(engine.ensure_symbol_subscribed("NIFTY5022500CE"));
  EXPECT_FALSE(engine.ensure_symbol_subscribed(""));
  EXPECT_TRUE(logs.contains("[ensure_symbol_subscribed] called with empty symbol"));
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_EQ(state().all_symbols(), before);

  EXPECT_TRUE(engine.ensure_symbol_subscribed("NIFTY5023000CE"));
  // Exactly one call: the socket is kept and the chain is not rebuilt.
  EXPECT_EQ(broker->calls(), std::vector<std::string>{"ws_subscribe"});
  // The new symbol has to end up in four places, which must agree: the state's list, the option
  // chain, the socket's own list and the broker's subscription.
  EXPECT_EQ(state().all_symbols().back(), "NIFTY5023000CE");
  EXPECT_TRUE(state().option_chain().contains("NIFTY5023000CE"));
  EXPECT_EQ(engine.ws()->symbols().back(), "NIFTY5023000CE");
  EXPECT_EQ(broker->subscribed().back(), "NIFTY5023000CE");
  EXPECT_TRUE(logs.contains("[ensure_symbol_subscribed] ✅ Incremental subscribe OK: NIFTY5023000CE"));
}

TEST_F(TradingAppCoreTest, EnsureSymbolSubscribedFallsBackToTheFullSubscriptionWhenNotConnected) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();
  // Not connected at first; once the fallback has connected, the incremental call fails.
  ON_CALL(*broker, ws_subscribe(::testing::_, ::testing::_))
      .WillByDefault(::testing::Throw(std::runtime_error("socket closed")));
  // subscribe_market_data() has not run yet, so this call goes through the full subscription.
  // Strike 22450 is within two steps of 22500 and is therefore part of the new chain.
  EXPECT_TRUE(engine.ensure_symbol_subscribed("NIFTY5022450CE")) << "the rebuilt chain holds it";
  EXPECT_TRUE(logs.contains("[ensure_symbol_subscribed] Triggering full subscribe_market_data()"));
  // Now connected, so the incremental way is tried first. Its exception must not escape but lead
  // to the full subscription, whose strikes end at 22600, hence false.
  EXPECT_FALSE(engine.ensure_symbol_subscribed("NIFTY5030000CE")) << "far from the money: dropped by the rebuild";
  EXPECT_TRUE(logs.contains("[ensure_symbol_subscribed] NIFTY5030000CE still missing after full "
                            "subscribe_market_data() — live price feed unavailable!"));
}

TEST_F(TradingAppCoreTest, WithoutAnIndexPriceTheEngineReportsOnceAndSubscribesOnALaterRetry) {
  broker->set_price("NIFTY50", std::nullopt);
  auto steps = std::make_shared<StepSleeper>(&clock());
  auto& engine = make(nullptr, steps);
  std::vector<std::string> errors;
  // The callback can run on a timer thread while the test thread owns the vector, so both sides
  // take this lock.
  std::mutex errors_mutex;
  engine.set_error_callback([&](const std::string& m) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(m);
  });
  ASSERT_TRUE(engine.initialize());
  engine.initialize_market_state();
  engine.subscribe_market_data();
  ASSERT_TRUE(steps->wait_for_waits(1));
  EXPECT_EQ(steps->waits()[0].what, "subscribe_retry");
  EXPECT_DOUBLE_EQ(steps->waits()[0].seconds, 300.0);

  steps->step();  // still no price: a second deferral, not reported again
  ASSERT_TRUE(steps->wait_for_waits(2));
  // Set while the timer is parked in its second wait, so the next attempt is the first to see a
  // price.
  broker->set_price("NIFTY50", 22510.0);
  steps->step();
  // The price 22510 lies between strikes, yet the chain still comes to the index plus ten options.
  ASSERT_TRUE(eventually([&] { return state().all_symbols().size() == 11; }));
  EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22510.0);
  ASSERT_TRUE(eventually([&] { return engine.live_timers() == 0; }));
  std::lock_guard lock(errors_mutex);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Market data not subscribed: no index price for NIFTY50 yet. Retrying every 5 minutes."});
}

TEST_F(TradingAppCoreTest, ARiskBreachWhileFlatStopsTheEngineAndSendsTheNotice) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  // Moved past the close only after assembly, so the breach comes from the should_allow_trade()
  // call below.
  clock().set(monday(16, 0));
  // This is more than a query: a refusal also runs the breach handler, which sets the stop flag
  // and the event and sends the notice checked below.
  const auto [allowed, reason] = engine.risk_manager()->should_allow_trade();
  EXPECT_FALSE(allowed);
  EXPECT_EQ(reason, "Market is closed");
  EXPECT_TRUE(engine.should_stop.load());
  EXPECT_TRUE(engine._stop_event->is_set());
  EXPECT_EQ(broker->call_count("sell_at_current"), 0u);
  EXPECT_EQ(broker->call_count("exit_position"), 0u);
  ASSERT_TRUE(telegram.wait_for_texts(1));
  const std::string text = telegram.texts().back();
  EXPECT_NE(text.find("🚨 *RISK BREACH*"), std::string::npos);
  EXPECT_NE(text.find("Market is closed"), std::string::npos);
  EXPECT_NE(text.find("Bot has been stopped."), std::string::npos);
}

TEST_F(TradingAppCoreTest, RunThrowsATokenErrorLeftByAPoolThread) {
  auto& engine = make();
  ASSERT_TRUE(engine.initialize());
  // Carries the exception from the trading thread to the test. Left uncaught in a std::thread it
  // would end the whole process.
  std::exception_ptr thrown;
  std::thread trading([&] {
    try {
      engine.run();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // The stop must not come before run() has reached its loop, or run() would take its early exit
  // and return without throwing.
  ASSERT_TRUE(eventually([&] { return logs.contains("Trading thread entering keep-alive loop"); }));
  std::string worker;
  // The order counts: the error is stored before the stop is signalled, so that run() finds it on
  // waking, and the flag is set before the event that wakes it.
  ASSERT_TRUE(engine._fetch_executor()->submit([&engine, &worker] {
    worker = current_thread_name();
    engine._store_token_error(std::make_exception_ptr(TokenExpiredError("Token expired")));
    engine.should_stop.store(true);
    engine._stop_event->set();
  }));
  trading.join();
  EXPECT_TRUE(worker == "TradingApp_0" || worker == "TradingApp_1") << worker;
  ASSERT_TRUE(thrown);
  EXPECT_THROW(std::rethrow_exception(thrown), TokenExpiredError);
  EXPECT_TRUE(logs.contains("Token expired during run: Token expired"));

  logs.clear();
  // The stop flag is still set from the first run, so this call returns at once and can be made on
  // the test's own thread.
  engine.run();  // an engine runs once
  EXPECT_TRUE(logs.contains("Stop requested before run, exiting"));
}

TEST_F(TradingAppCoreTest, MarketStatusIsCachedForAMinute) {
  auto& engine = make();
  // Before the first check there is no status at all, which is distinct from a closed one.
  EXPECT_FALSE(engine._market_is_open().has_value());
  clock().set(monday(8, 0));
  EXPECT_FALSE(engine._check_market_status());
  clock().set(monday(9, 15) + 30s);  // 4530 s later: asked again
  EXPECT_TRUE(engine._check_market_status());
  clock().set(monday(15, 30) + 10s);
  // A status of open stamped 15:30:00 is read at 15:30:10, when a new check would say closed, so
  // true can only come from the cache. After 60 s more it is 70 s old and is replaced.
  engine._store_market_status(true, epoch_of(monday(15, 30)));
  EXPECT_TRUE(engine._check_market_status()) << "a status 10 s old is still used";
  clock().advance(60s);
  EXPECT_FALSE(engine._check_market_status());
}

}  // namespace
}  // namespace kestrelvane
