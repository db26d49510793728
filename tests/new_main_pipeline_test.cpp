// TradingApp's tick pipeline: stage 1 (checks, stores, quotes, the held
// contract's price, the callback and the token), Stage2Worker (back-off while
// closed, token expiry), the heavy evaluation (fetch, cache, single flight,
// re-evaluation) and the per-tick gate, the unrealised P&L, the interval
// parser, and ticks arriving through the real WebSocket manager.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "BaseEnums.h"
#include "Utils/errors.h"
#include "Utils/time_utils.h"
#include "data/candle_store_manager.h"
#include "data/signal_types.h"
#include "db/records_crud.h"
#include "strategy/dynamic_signal_engine.h"
#include "support/singletons.h"
#include "support/trading_app_test.h"
#include "trade/closed_trade.h"
#include "trade/order_executor.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;
using test::CE;
using test::FakeBroker;
using test::OrderOutcome;
using test::PE;
using ::testing::_;

// SetUp puts OTHER into the chain and the symbol list but leaves CE2 out, so a test can bring CE2
// in later as a strike the engine did not start with.
inline const std::string CE2 = "NIFTY2532022600CE";
inline const std::string OTHER = "NIFTY2532022700CE";
inline const std::string INDEX = "NIFTY50";

// Fields left out stay nullopt rather than 0, so a case can tell a missing ask or sequence from a
// bad one.
NormalizedTick tick(const std::string& symbol, double ltp, std::optional<double> bid = std::nullopt,
                    std::optional<double> ask = std::nullopt, std::optional<long long> sequence = std::nullopt) {
  NormalizedTick t;
  t.symbol = symbol;
  t.ltp = ltp;
  t.bid = bid;
  t.ask = ask;
  t.sequence = sequence;
  return t;
}

// Fixture for a flat paper engine on 5-minute bars. on_message does its stage 1 work on the
// calling thread, so a test can check the stored prices right after it; whatever Stage2Worker or a
// fetch job makes comes from another thread and has to be polled with eventually.
class TickPipelineTest : public test::TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    engine = &assembled_paper_engine();
    session = *state().session_id();
    state().set_interval("5m");
    OptionChain chain;
    for (const auto& s : {CE, PE, OTHER}) chain.insert_or_assign(s, OptionQuote{});
    state().set_option_chain(chain);
    state().set_all_symbols({INDEX, CE, PE, OTHER});
    state().set_derivative_current_price(22500.0);
    // Must follow the chain and symbol setters: stage 1 works from the record this call builds,
    // and symbols set later are unknown to it until the next refresh.
    engine->_refresh_tick_symbols();
    // The lock is needed because ticks from the live feed run this callback on a thread other than
    // the test's.
    engine->set_price_callback([this](const std::string& symbol, double price) {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(symbol, price);
    });
  }

  std::size_t callbacks() {
    std::lock_guard lock(seen_mutex);
    return seen.size();
  }
  // Counts the tokens ever put, not those waiting. Stage2Worker may take a token before the test
  // looks, which would make the queue's size an unreliable measure.
  std::size_t tokens() { return engine->_tick_queue().put_count(); }

  // A held position of one paper record at `symbol`, entered at 100.
  void hold(const std::string& position, const std::string& symbol, bool confirmed) {
    // The database row comes first because the order record carries its id; an exit later writes
    // its price to that row. The symbol refresh comes last, since stage 1 prices the position only
    // once its record names the contract.
    const long long row = orders().create(session, symbol, position, 75, std::string("PAPER_12345_1"), 100.0);
    ASSERT_TRUE(OrderExecutor::record_trade_state(state(), position, symbol, 100.0, 75,
                                                  {OrderRecord{row, std::string("PAPER_12345_1"), 75, symbol, 100.0,
                                                               "PAPER"}}));
    state().set_current_trade_confirmed(confirmed);
    engine->_refresh_tick_symbols();
  }

  // Publishes a finished result straight into the state, so a test can choose the signal a pass
  // will act on without running an evaluation.
  void available_signal(const std::string& value) {
    SignalResult r;
    r.signal = to_option_signal(value);
    r.signal_value = value;
    r.available = true;
    state().set_option_signal_result(std::make_shared<const SignalResult>(r));
  }

  // Waits for the job a pass has submitted. Called before any pass, it would return at once, as
  // nothing is in flight.
  bool fetch_done() {
    return eventually([&] { return !engine->_fetch_in_flight(); });
  }

  TradingApp* engine = nullptr;
  long long session = 0;
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, double>> seen;
};

// The cases share one engine and run in order, each starting from the state the earlier ones left.
// The spike case needs the 22550 stored by the index case before it, and the OTHER case checks
// that the 101 and 80 fed earlier are still there. Moving a row can break those after it.
TEST_F(TickPipelineTest, TickTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    NormalizedTick in;
    bool accepted;
    std::function<void()> check;
  };
  // A rejected tick must leave no trace, so these checks read the old value. The case with ltp -1
  // has a sound bid and ask, which shows that the ltp alone is enough to refuse it. An infinite
  // bid is refused although the ltp is a good 100.
  const std::vector<Case> cases = {
      {"ltp 0", tick(INDEX, 0.0), false, [&] { EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22500.0); }},
      {"ltp below 0", tick(CE, -1.0, 1.0, 2.0), false, [&] { EXPECT_FALSE(state().call_current_close()); }},
      {"ltp not a number", tick(INDEX, nan), false,
       [&] { EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22500.0); }},
      {"bid not a number", tick(CE, 100.0, inf, 101.0), false,
       [&] { EXPECT_EQ(state().get_option_chain_symbol(CE)->ltp, std::nullopt); }},
      {"index", tick(INDEX, 22550.0), true, [&] {
         EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22550.0);
         EXPECT_EQ(candle_store_manager().get_current_price(INDEX), std::optional<double>(22550.0));
       }},
      {"index spike", tick(INDEX, 28200.0), true, [&] {
         EXPECT_TRUE(logs.contains("Price spike detected: 22550.00 -> 28200.00"));
         EXPECT_DOUBLE_EQ(state().derivative_current_price(), 28200.0);
       }},
      {"flat: the ask feeds the call", tick(CE, 100.0, 99.0, 101.0), true, [&] {
         EXPECT_EQ(state().call_current_close(), std::optional<double>(101.0));
         EXPECT_EQ(state().get_option_chain_symbol(CE), (OptionQuote{100.0, 101.0, 99.0}));
       }},
      {"flat: no ask, the ltp feeds the put", tick(PE, 80.0, 79.0), true,
       [&] { EXPECT_EQ(state().put_current_close(), std::optional<double>(80.0)); }},
      {"another chain symbol: its quote only", tick(OTHER, 50.0, 49.0, 51.0), true, [&] {
         EXPECT_EQ(state().get_option_chain_symbol(OTHER), (OptionQuote{50.0, 51.0, 49.0}));
         EXPECT_EQ(state().call_current_close(), std::optional<double>(101.0));
         EXPECT_EQ(state().put_current_close(), std::optional<double>(80.0));
       }},
      {"sequence 7", tick(OTHER, 51.0, std::nullopt, std::nullopt, 7), true, [] {}},
      {"sequence 7 again", tick(OTHER, 52.0, std::nullopt, std::nullopt, 7), false,
       [&] { EXPECT_EQ(state().get_option_chain_symbol(OTHER)->ltp, std::optional<double>(51.0)); }},
      {"sequence 8", tick(OTHER, 53.0, std::nullopt, std::nullopt, 8), true,
       [&] { EXPECT_EQ(state().get_option_chain_symbol(OTHER)->ltp, std::optional<double>(53.0)); }},
  };
  // An accepted tick gives exactly one token and one callback, a rejected one gives neither. The
  // counts are taken anew for each case, so only the differences matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tokens_before = tokens();
    const auto callbacks_before = callbacks();
    engine->on_message(c.in);
    EXPECT_EQ(tokens() - tokens_before, c.accepted ? 1u : 0u);
    EXPECT_EQ(callbacks() - callbacks_before, c.accepted ? 1u : 0u);
    c.check();
  }
  EXPECT_TRUE(engine->_last_tick_received().has_value());

  // Holding: the bid feeds the held call and prices the position.
  hold(std::string(CALL), CE, true);
  // The same contract fed 101, its ask, while flat. Once it is held, the price that counts is what
  // a sale would bring, so the bid of 98 is taken, not the ltp of 100 or the ask of 102.
  engine->on_message(tick(CE, 100.0, 98.0, 102.0));
  EXPECT_EQ(state().call_current_close(), std::optional<double>(98.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(98.0));
}

TEST_F(TickPipelineTest, AnIndexTickOutsideTheSessionTakesTheStoresLastClose) {
  // 16:00 IST is after the market's close at 15:30, so a late index tick is no longer taken as the
  // price when the store has bars.
  clock().set(test::ist_instant(2025, 3, 17, 16, 0, 0));
  engine->on_message(tick(INDEX, 22600.0));
  EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22600.0) << "empty store: the tick's price";
  // With ten bars closing at 22480 in the store, the next tick of 22610 yields 22480. The bar
  // count staying at 10 shows that the late tick opened no bar of its own.
  candle_store_manager().create_from_dataframe(INDEX, test::flat_index_bars(10, 22480.0));
  engine->on_message(tick(INDEX, 22610.0));
  EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22480.0);
  EXPECT_EQ(candle_store_manager().bar_count(INDEX), 10);
}

TEST_F(TickPipelineTest, AFullQueueDropsTheTokenOnlyAndAThrowingCallbackStopsNothing) {
  // Stage2Worker is held at the start of its backtest pass, so tokens stay.
  sleeper->gate("stage2-backtest");
  // The gate is set before the engine is made, because the worker reaches its backtest pass
  // without waiting for initialize; set later, the gate could miss it.
  engine = &make(mode_setting(TradingMode::BACKTEST));
  ASSERT_TRUE(sleeper->wait_until_held("stage2-backtest"));
  ASSERT_TRUE(engine->initialize());
  state().set_derivative(INDEX);
  engine->_refresh_tick_symbols();
  // Fills the queue until a put is refused. With the worker held nothing is taken out, so the size
  // then equals the number of slots.
  while (engine->_tick_queue().try_put()) {
  }
  ASSERT_EQ(engine->_tick_queue().size(), TradingApp::TICK_QUEUE_SLOTS);
  int calls = 0;
  engine->set_price_callback([&](const std::string&, double) {
    ++calls;
    throw std::runtime_error("display gone");
  });
  // Read after the filling, so the refused token shows as an unchanged count. The price is still
  // stored and the callback still runs: a full queue costs a wake-up, not the data.
  const auto before = tokens();
  engine->on_message(tick(INDEX, 22520.0));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tokens(), before);
  EXPECT_DOUBLE_EQ(state().derivative_current_price(), 22520.0);
  EXPECT_TRUE(engine->_last_tick_received().has_value());
  EXPECT_FALSE(logs.contains("Exception in on_message stage 1"));
  // Lets the worker go on, so that it is not still held when the engine is torn down.
  sleeper->release("stage2-backtest");
}

TEST_F(TickPipelineTest, TheHeldContractPricesThePositionWhateverTheAtmSymbolsNameLater) {
  hold(std::string(CALL), CE, false);
  // current_price follows the held contract before the confirmation, too.
  engine->on_message(tick(CE, 104.0, 103.0, 105.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(103.0));
  state().set_current_trade_confirmed(true);

  // A rebuild moved the ATM call to another strike.
  state().set_call_option(CE2);
  // From here the record names two calls: CE2 as the ATM symbol and CE as the held contract. The
  // CE2 bid of 149 goes to call_current_close, while current_price keeps the 103 last bid for CE.
  engine->_refresh_tick_symbols();
  engine->on_message(tick(CE2, 150.0, 149.0, 151.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(103.0));
  EXPECT_EQ(state().call_current_close(), std::optional<double>(149.0));
  engine->on_message(tick(CE, 96.0, 95.0, 97.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(95.0));

  // The held contract's 95 is below the stop of 96, so the monitor exits and writes 95 to the row.
  // Had the position been priced by CE2 at 149, the stop would not have been hit.
  state().set_stop_loss(96.0);
  engine->monitor_profit_loss_status_from_snapshot(state_manager().get_position_snapshot());
  EXPECT_FALSE(state().current_position().has_value());
  const auto rows = orders().list_for_session(session);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["exit_price"], 95.0);
}

// Stage 1 prices a position only by ticks of the contract its record names,
// and only while the state still holds that contract: a position recorded
// since the last refresh (an entry, a takeover) is priced by nothing until the
// record names it -- never by the ATM call, another strike by now -- and a
// record naming an earlier trade's contract never prices a later trade.
TEST_F(TickPipelineTest, OnlyTheContractTheRecordNamesPricesThePositionItHolds) {
  // A stage-2 pass refreshes the record itself; only the test's refreshes may.
  engine->_tick_queue().hold(true, test::reset_key());
  // Sets up the risky moment: the ATM call is already CE2 while the trade about to be recorded is
  // in CE, and the refreshed record knows of no held contract yet.
  state().set_call_option(CE2);  // the ATM strike has moved
  OptionChain chain = state().option_chain();
  chain.insert_or_assign(CE2, OptionQuote{});
  state().set_option_chain(chain);
  engine->_refresh_tick_symbols();
  const long long row = orders().create(session, CE, std::string(CALL), 75, std::string("PAPER_1"), 100.0);
  ASSERT_TRUE(OrderExecutor::record_trade_state(state(), CALL, CE, 100.0, 75,
                                                {OrderRecord{row, std::string("PAPER_1"), 75, CE, 100.0, "PAPER"}}));
  state().set_current_trade_confirmed(true);
  // CE2 is the ATM call, so its bid of 59 feeds call_current_close. Taken as the position's price
  // it would show a 41-point loss that never happened. The CE tick that follows is not used
  // either, so the entry price of 100 stands.
  engine->on_message(tick(CE2, 60.0, 59.0, 61.0));
  engine->on_message(tick(CE, 98.0, 97.0, 99.0));
  EXPECT_EQ(state().call_current_close(), std::optional<double>(59.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(100.0)) << "nothing prices it before the record names it";

  engine->_refresh_tick_symbols();
  engine->on_message(tick(CE, 97.0, 96.0, 98.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(96.0));

  // That trade ends and a put is recorded before the record is refreshed.
  state().reset_trade_attributes(std::string(CALL));
  // The record still names CE while the state now holds a put. A check of the record alone would
  // let the CE bid of 94 price the put; comparing it with the contract in the state leaves the put
  // at its entry of 80.
  ASSERT_TRUE(OrderExecutor::record_trade_state(state(), PUT, PE, 80.0, 75,
                                                {OrderRecord{row, std::string("PAPER_2"), 75, PE, 80.0, "PAPER"}}));
  engine->on_message(tick(CE, 95.0, 94.0, 96.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(80.0)) << "the earlier trade's contract";
  engine->_refresh_tick_symbols();
  engine->on_message(tick(PE, 82.0, 81.0, 83.0));
  EXPECT_EQ(state().current_price(), std::optional<double>(81.0));
  engine->_tick_queue().hold(false, test::reset_key());
}

TEST_F(TickPipelineTest, AResubscriptionWhileHoldingKeepsTheContracts) {
  hold(std::string(CALL), CE2, true);
  state().set_call_option(CE2);
  // The spot is moved well away from the held strike, so a rebuild of the contracts would pick
  // others and show up in the checks below.
  state().set_derivative_current_price(22900.0);  // the ATM strike has moved
  engine->subscribe_market_data();
  EXPECT_EQ(state().call_option(), std::optional<std::string>(CE2));
  EXPECT_EQ(state().put_option(), std::optional<std::string>(PE));
  const auto all = state().all_symbols();
  EXPECT_NE(std::find(all.begin(), all.end(), CE2), all.end());
  EXPECT_TRUE(state().option_chain().contains(CE2));

  // Clearing the trade is the only change before the second subscription, so the position alone
  // decides whether the contracts are kept or rebuilt.
  state().reset_trade_attributes(std::nullopt);
  engine->subscribe_market_data();
  EXPECT_NE(state().call_option(), std::optional<std::string>(CE2)) << "flat: rebuilt around the spot";
}

// The P&L is (current - buy) * held and the percentage is the move over the buy price: (110.5 -
// 100) * 75 = 787.5 and 10.5 %. A move from 3 to 4 is 33.3333 %, which pins the rounding to four
// decimals. A buy price of 0 has no percentage, and then neither value is written.
TEST_F(TickPipelineTest, UnrealisedPnlTable) {
  struct Case {
    const char* name;
    std::optional<double> buy, current;
    long long held;
    std::optional<double> pnl, pct;  // nothing: untouched
  };
  const std::vector<Case> cases = {
      {"buy price 0", 0.0, 110.0, 75, std::nullopt, std::nullopt},
      {"no buy price", std::nullopt, 110.0, 75, std::nullopt, std::nullopt},
      {"no current price", 100.0, std::nullopt, 75, std::nullopt, std::nullopt},
      {"a gain", 100.0, 110.5, 75, 787.5, 10.5},
      {"four decimals", 3.0, 4.0, 10, 10.0, 33.3333},
      {"a loss", 120.0, 90.0, 150, -4500.0, -25.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a real snapshot and replaces only the fields the calculation needs, so the state
    // itself holds no position while the table runs.
    PositionSnapshot snap = state_manager().get_position_snapshot();
    snap.current_position = std::string(CALL);
    snap.current_buy_price = c.buy;
    snap.current_price = c.current;
    snap.positions_hold = c.held;
    // Both results are cleared before each case; otherwise a value left by the case before could
    // pass for one that was written, or hide that nothing was.
    state().set_current_pnl(std::nullopt);
    state().set_percentage_change(std::nullopt);
    engine->_update_unrealized_pnl_from_snapshot(snap);
    EXPECT_EQ(state().current_pnl(), c.pnl);
    EXPECT_EQ(state().percentage_change(), c.pct);
  }
}

// Blanks and case do not matter, and a bare number counts as minutes. Text that gives no usable
// number of minutes falls back to 1, and so do day and week units: "1d" is 1, not 1440. The result
// is thus at least 1 in every case here.
TEST_F(TickPipelineTest, IntervalTextsTurnIntoMinutes) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"5m", 5}, {" 15M ", 15}, {"1h", 60}, {"2H", 120}, {"15", 15}, {"1d", 1}, {"1w", 1}, {"", 1}, {"m", 1},
      {"abc", 1}, {"0m", 1}};
  for (const auto& [text, minutes] : cases) EXPECT_EQ(TradingApp::interval_minutes(text), minutes) << text;
}

TEST_F(TickPipelineTest, WhileClosedStageTwoBacksOffAndRunsNoPass) {
  clock().set(test::ist_instant(2025, 3, 17, 20, 0, 0));
  hold(std::string(CALL), CE, true);
  state().set_current_price(110.0);
  // A short token wait makes the worker loop quickly, so the idle sleeps asked for below appear
  // without a long delay.
  engine->set_stage2_token_wait(0.01);
  ASSERT_TRUE(eventually([&] { return sleeper->count("stage2-idle") >= 2; }));
  for (const auto& w : sleeper->waits()) {
    if (w.what == "stage2-idle") {
      EXPECT_DOUBLE_EQ(w.seconds, TradingApp::STAGE2_IDLE_SLEEP_SECONDS);
    }
  }
  // The token of this tick is taken from the queue even while closed, so tokens do not pile up
  // until the market opens.
  engine->on_message(tick(OTHER, 50.0));
  ASSERT_TRUE(eventually([&] { return engine->_tick_queue().empty(); }));
  // Proving that nothing happens needs a little time: a pass would have set the P&L to (110 - 100)
  // * 75 = 750.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(state().current_pnl().has_value()) << "no pass ran";
}

TEST_F(TickPipelineTest, APassMakesThePnlAndTheDecision) {
  hold(std::string(CALL), CE, true);
  state().set_last_index_updated(ist_now());  // fresh history: no heavy evaluation
  available_signal("HOLD");
  // The bid of 110 prices the position, so the expected P&L is (110 - 100) * 75 = 750; the ltp of
  // 111 would give 825. HOLD asks for no exit, so the trade stays open for the check.
  engine->on_message(tick(CE, 111.0, 110.0, 112.0));
  ASSERT_TRUE(eventually([&] { return state().current_pnl().has_value(); }));
  EXPECT_DOUBLE_EQ(*state().current_pnl(), 750.0);
  EXPECT_EQ(broker->call_count("get_history_for_timeframe"), 0u);
}

TEST_F(TickPipelineTest, ATokenExpiryInAStepStopsTheEngineAndRunThrowsIt) {
  std::exception_ptr thrown;
  // run blocks until the engine stops, so it needs its own thread. An exception leaving a
  // std::thread would end the program, hence it is caught and carried over in an exception_ptr.
  std::thread trading([&] {
    try {
      engine->run();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  ASSERT_TRUE(eventually([&] { return logs.contains("Trading thread entering keep-alive loop"); }));
  // A pending live PUT that a BUY_CALL withdraws; the broker then refuses the token.
  state().set_trading_mode(std::string(LIVE));
  // The scripted order stays open, which leaves the trade pending. It has to be placed before the
  // token expires further down, or the broker would refuse the order itself.
  broker->script_orders({OrderOutcome::Open});
  OrderRequest r;
  r.symbol = PE;
  r.qty = 75;
  const auto id = broker->place_order(r);
  const long long row = orders().create(session, PE, "Put", 75, id, 100.0);
  ASSERT_TRUE(OrderExecutor::record_trade_state(state(), PUT, PE, 100.0, 75, {OrderRecord{row, id, 75, PE, 100.0, "LIVE"}}));
  state().set_last_index_updated(ist_now());
  state().set_interval("5m");
  available_signal("EXIT_CALL");
  broker->set_token_expired(true);
  // Any accepted tick will do here: its token is what wakes the worker for the pass that meets the
  // expired token.
  engine->on_message(tick(OTHER, 50.0));
  // Returns only once run has ended, so this also checks that the expiry stops the engine. After
  // the join, thrown can be read without a lock.
  trading.join();
  ASSERT_TRUE(thrown);
  EXPECT_THROW(std::rethrow_exception(thrown), TokenExpiredError);
  EXPECT_TRUE(logs.contains("Token expired in stage 2 processing"));
  EXPECT_TRUE(logs.contains("Token expired in stage 2 worker"));
  EXPECT_TRUE(engine->should_stop.load());
  EXPECT_TRUE(engine->_token_expired_error());
}

// ---- heavy evaluation and the per-tick gate ----

class HeavyEvaluationTest : public TickPipelineTest {
 protected:
  // RSI lies between 0 and 100, so "above 101" and "below -1" can never hold: the strategy is
  // evaluated in full but never asks for a trade. The 45 bars are more than the length of 14
  // needs.
  void SetUp() override {
    TickPipelineTest::SetUp();
    // The tests make the passes; the engine's own worker would race them.
    engine->_hold_stage2(true, test::reset_key());
    broker->set_history(test::flat_index_bars(45, 22500.0));
    // A strategy of indicator and number sides only.
    engine->signal_engine()->from_dict(Json::parse(R"({
      "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
        {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": ">", "rhs": {"type": "scalar", "value": 101}, "weight": 1}]},
      "EXIT_CALL": {"logic": "AND", "enabled": true, "rules": [
        {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": "<", "rhs": {"type": "scalar", "value": -1}, "weight": 1}]}
    })"));
  }
  // The rule compares the close itself with 22600, so a tick can change its outcome before the bar
  // is complete.
  static Json column_strategy() {
    return Json::parse(R"({
      "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
        {"lhs": {"type": "column", "column": "close"}, "op": ">", "rhs": {"type": "scalar", "value": 22600}, "weight": 1}]}
    })");
  }
  // Runs one evaluation on the test's thread with a snapshot taken at that moment. The history
  // fetch it may submit runs as a job, so its results are only there after fetch_done.
  void pass() { engine->evaluate_trend_from_snapshot(state_manager().get_position_snapshot()); }
};

TEST_F(HeavyEvaluationTest, TheFirstPassFetchesFiveDaysResamplesEvaluatesAndCaches) {
  // Has to be set before the pass, as gmock wants expectations in place before the call. With no
  // count given it means exactly one fetch, here with 5 as the last argument.
  EXPECT_CALL(*broker, get_history_for_timeframe(_, _, 5));
  pass();
  ASSERT_TRUE(fetch_done());
  EXPECT_FALSE(candle_store_manager().is_empty(INDEX));
  EXPECT_EQ(engine->_evaluation_cache_size(), 1u);
  ASSERT_TRUE(state().last_index_updated().has_value());
  EXPECT_TRUE(state().dynamic_signals_active());
  EXPECT_TRUE(logs.contains("📊 Dynamic signal: "));
  EXPECT_TRUE(state().trend().is_null());
}

TEST_F(HeavyEvaluationTest, BarClosesDuringOneJobSubmitOnceButEachAdvancesTheReEntryCount) {
  // Records a losing call exit, so the guard has an exit from which to count bars.
  engine->_record_reentry_exit(ClosedTrade{-50.0, false, std::string(CALL), 100.0, "Call exit: Option price below stop loss.", 75});
  // Keeps the first job in flight during the whole loop, so the later passes find it running and
  // must not submit another.
  broker->hold("get_history_for_timeframe");
  pass();
  ASSERT_TRUE(broker->wait_until_held("get_history_for_timeframe"));
  // Each round sends a tick, moves the clock into another minute and sends a second tick, which
  // completes a bar. The pass then consumes the mark, so a bar cannot be counted twice even though
  // the fetch is still running.
  for (int minute = 1; minute <= 2; ++minute) {
    engine->on_message(tick(INDEX, 22500.0 + minute));
    clock().set(test::ist_instant(2025, 3, 17, 10, minute, 5));
    engine->on_message(tick(INDEX, 22500.0 + minute));
    ASSERT_TRUE(engine->_bar_completed());
    pass();
    EXPECT_FALSE(engine->_bar_completed());
  }
  broker->release("get_history_for_timeframe");
  ASSERT_TRUE(fetch_done());
  EXPECT_EQ(broker->call_count("get_history_for_timeframe"), 1u);
  EXPECT_EQ(engine->reentry_guard().record().exit_bars, 1);
}

TEST_F(HeavyEvaluationTest, AnIntervalTheFreshnessTestCannotReadSubmitsEveryPassAndIsAnsweredFromTheCache) {
  // interval_minutes reads this text as 1, which is why the bars are 1-minute ones, while the
  // freshness test finds no interval in it and sends each pass on to a job.
  state().set_interval("1w");  // 1-minute bars; never fresh
  pass();
  ASSERT_TRUE(fetch_done());
  ASSERT_EQ(engine->_evaluation_cache_size(), 1u);
  // Drops the lines of the first pass, so the two cached answers counted below belong to the
  // second and third. The broker's count is not cleared and stays at 1 over all three.
  logs.clear();
  pass();
  ASSERT_TRUE(fetch_done());
  pass();
  ASSERT_TRUE(fetch_done());
  EXPECT_EQ(broker->call_count("get_history_for_timeframe"), 1u);
  EXPECT_EQ(logs.count("Using cached trend for NIFTY50"), 2u);
}

TEST_F(HeavyEvaluationTest, APositionChangeDuringTheJobEvaluatesAgainWithTheLivePosition) {
  broker->hold("get_history_for_timeframe");
  pass();
  ASSERT_TRUE(broker->wait_until_held("get_history_for_timeframe"));
  // The job was submitted while flat and the position changes while the broker holds it. Its first
  // evaluation would therefore carry no position; the CALL context checked at the end shows that
  // the published signal came from the second one.
  hold(std::string(CALL), CE, true);
  broker->release("get_history_for_timeframe");
  ASSERT_TRUE(fetch_done());
  EXPECT_TRUE(logs.contains(
      "[FetchDetect] Position changed during fetch: None → Call. Re-evaluating signal with new position."));
  ASSERT_NE(state().get_option_signal_snapshot(), nullptr);
  EXPECT_EQ(state().get_option_signal_snapshot()->position_context, std::optional<std::string>("CALL"));
}

TEST_F(HeavyEvaluationTest, OnlyAStrategyWithAColumnSideRunsThePerTickGate) {
  // The gate is called without a heavy pass, so the bars are put into the store directly.
  candle_store_manager().create_from_dataframe(INDEX, test::flat_index_bars(45, 22500.0));
  available_signal("WAIT");
  engine->on_message(tick(INDEX, 22700.0));
  engine->_evaluate_tick_close_gate();
  EXPECT_FALSE(engine->_engine_has_column_rules());
  EXPECT_EQ(state().option_signal(), "WAIT");

  // No new tick is needed: the 22700 already received is above 22600, so the same price that left
  // WAIT alone under the indicator strategy now gives BUY_CALL.
  engine->signal_engine()->from_dict(column_strategy());
  EXPECT_TRUE(engine->_engine_has_column_rules());
  engine->_evaluate_tick_close_gate();
  EXPECT_EQ(state().option_signal(), "BUY_CALL");
  // 22550 is below the rule's 22600, so BUY_CALL has to be withdrawn although no bar has closed.
  engine->on_message(tick(INDEX, 22550.0));
  engine->_evaluate_tick_close_gate();
  EXPECT_NE(state().option_signal(), "BUY_CALL") << "the signal follows the live price between bar closes";
}

TEST_F(HeavyEvaluationTest, ATokenExpiryInTheFetchStopsTheEngine) {
  // Set before the pass, so the expiry is met inside the fetch job. It cannot be thrown to the
  // caller of pass from there, so the test looks for it in the stop flag and the stored error.
  broker->set_token_expired(true);
  pass();
  ASSERT_TRUE(fetch_done());
  EXPECT_TRUE(engine->should_stop.load());
  EXPECT_TRUE(engine->_token_expired_error());
  EXPECT_TRUE(logs.contains("Token expired in history fetch: "));
}

// ---- through the real WebSocket manager ----

TEST_F(TickPipelineTest, TicksFromTheFeedReachTheStateAndTheWindowsCallback) {
  std::thread trading([&] { engine->run(); });
  ASSERT_TRUE(eventually([&] { return broker->feed_ready(); }));
  // Read once the feed is ready, because the engine started by run sets up the index and contracts
  // itself; the call's symbol below is taken from the state for the same reason.
  const std::string index = state().derivative();
  broker->emit_tick(FakeBroker::tick_message(index, 22530.0));
  ASSERT_TRUE(eventually([&] { return state().derivative_current_price() == 22530.0; }));
  const auto call = state().call_option();
  ASSERT_TRUE(call.has_value());
  // The two prices differ on purpose: the flat call takes the ask of 121, while the callback is
  // given the ltp of 120.
  broker->emit_tick(Json{{"symbol", *call}, {"ltp", 120.0}, {"bid", 119.0}, {"ask", 121.0}});
  ASSERT_TRUE(eventually([&] { return state().call_current_close() == std::optional<double>(121.0); }));
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), std::make_pair(*call, 120.0));
  }
  // run returns only after a stop, so joining first would wait forever.
  engine->stop();
  trading.join();
}

// A held contract the feed does not carry (a strike away from the chain) is
// subscribed on the live feed as soon as the record names it.
TEST_F(TickPipelineTest, AHeldContractNewToTheRecordIsSubscribedOnTheLiveFeed) {
  std::thread trading([&] { engine->run(); });
  ASSERT_TRUE(eventually([&] { return broker->feed_ready(); }));
  const std::string far = "NIFTY2532021500CE";
  auto subscribed = [&] {
    const auto now = broker->subscribed();
    return std::find(now.begin(), now.end(), far) != now.end();
  };
  // Makes sure the strike is not on the feed beforehand; otherwise the later check would pass
  // without any subscription.
  ASSERT_FALSE(subscribed());
  ASSERT_TRUE(OrderExecutor::record_trade_state(state(), CALL, far, 300.0, 75,
                                                {OrderRecord{0, std::string("PAPER_1"), 75, far, 300.0, "PAPER"}}));
  state().set_current_trade_confirmed(true);
  // Compares the held contract with the record and brings both the record and the feed up to date,
  // so the test need not wait for a stage 2 pass to do so.
  engine->_follow_held_contract();
  EXPECT_TRUE(eventually(subscribed));
  // A subscription alone is not enough: the bid of 309 arriving as current_price shows that the
  // record names the strike as well.
  broker->emit_tick(Json{{"symbol", far}, {"ltp", 310.0}, {"bid", 309.0}, {"ask", 311.0}});
  EXPECT_TRUE(eventually([&] { return state().current_price() == std::optional<double>(309.0); }));
  engine->stop();
  trading.join();
}

}  // namespace
}  // namespace kestrelvane
