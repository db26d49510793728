/*
 * Checks what TradeState accepts, converts, refuses and reports, through its typed accessors and
 * through access by name. The fixture resets the singletons around each test, so a test starts
 * from the defaults. Conversion rules are written as tables that run_cases applies row by row to
 * the same state, so a row can depend on the value an earlier row left. By name, a refused write
 * still returns true, a failed one throws and an unknown name returns false, so the tests read the
 * field back or look at the captured log to tell an applied write from a refused one.
 */
#include "data/trade_state.h"

#include <gtest/gtest.h>

#include "Utils/time_utils.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

class TradeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_all_singletons();
    // Fetched after the reset, because the reset makes the state initialise afresh; a test that
    // resets again midway has to fetch the instance again.
    state = &TradeState::get_instance();
  }
  void TearDown() override { test::reset_all_singletons(); }

  // An unknown name gives an empty optional, on which value() throws, so a misspelt field fails
  // the test instead of comparing as null.
  Json get(std::string_view name) { return state->get_attribute(name).value(); }

  TradeState* state = nullptr;
};

// One row: write `value` by name into `field`. `outcome` says whether the write
// is applied, quietly refused by the kind's rule, or reported as a failure.
enum class Outcome { Applied, Refused, Fails };
// The expected value is read only for Applied rows. Refused and Fails rows carry nullptr there,
// since run_cases compares them with what the field held before the row.
struct ByNameCase {
  const char* field;
  Json value;
  Outcome outcome;
  Json expected;  // the field afterwards (by name)
};

// Applies the rows in order with no reset in between. Each row reads the field first, so that a
// refused or failed write can be shown to have left the earlier value and its JSON type alone.
void run_cases(TradeState& s, const std::vector<ByNameCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.value.dump());
    Json before = s.get_attribute(c.field).value();
    if (c.outcome == Outcome::Fails) {
      EXPECT_THROW(s.set_attribute(c.field, c.value), std::exception);
      EXPECT_EQ(s.get_attribute(c.field).value(), before);
    } else {
      // A refusal is not an error to the caller: the write still returns true, and only the
      // unchanged field shows that nothing was stored.
      EXPECT_TRUE(s.set_attribute(c.field, c.value));
      EXPECT_EQ(s.get_attribute(c.field).value(), c.outcome == Outcome::Refused ? before : c.expected);
    }
    // Keep the reals apart from whole numbers: 0.0 must stay a real.
    EXPECT_EQ(s.get_attribute(c.field)->type(), (c.outcome == Outcome::Applied ? c.expected : before).type());
  }
}

TEST_F(TradeStateTest, OneInstanceKeepsItsValues) {
  state->set_positions_hold(3);
  EXPECT_EQ(&TradeState::get_instance(), state);
  EXPECT_EQ(TradeState::get_instance().positions_hold(), 3);
}

TEST_F(TradeStateTest, StartsWithTheDefaultsAndLogsReady) {
  // The capture has to be in place before the reset, or the line logged while the new instance
  // initialises would be missed.
  test::LogCapture cap;
  test::reset_all_singletons();
  TradeState& fresh = TradeState::get_instance();
  EXPECT_TRUE(cap.contains("TradeState singleton initialized (CandleStore integration ready)"));
  EXPECT_FALSE(cap.contains("Startup validation failed"));
  EXPECT_EQ(fresh.trading_mode(), PAPER);
  EXPECT_TRUE(fresh.is_paper_mode());
  EXPECT_EQ(fresh.derivative(), "NIFTY50-INDEX");
  EXPECT_EQ(fresh.interval(), "2m");
  EXPECT_EQ(fresh.lot_size(), 75);
  EXPECT_EQ(fresh.max_num_of_option(), 7500);
  EXPECT_DOUBLE_EQ(fresh.lower_percentage(), 0.01);
  EXPECT_EQ(fresh.cancel_after(), 10);
  EXPECT_EQ(fresh.take_profit_type(), STOP);
  EXPECT_DOUBLE_EQ(fresh.max_daily_loss(), -5000.0);
  EXPECT_EQ(fresh.market_close_time(), "15:30");
  EXPECT_TRUE(fresh.mtf_allowed());
  EXPECT_EQ(fresh.reentry_min_candles_sl(), 3);
  EXPECT_EQ(fresh.derivative_trend(), TradeState::empty_trend_map());
  EXPECT_FALSE(fresh.token().has_value());
  EXPECT_EQ(fresh.option_signal_result(), nullptr);
}

TEST_F(TradeStateTest, ModePairAlwaysAgrees) {
  test::LogCapture cap;
  state->set_trading_mode(std::string(BACKTEST));
  // BACKTEST counts as paper: of the modes used here, only LIVE clears the flag.
  EXPECT_TRUE(state->is_paper_mode());
  state->set_is_paper_mode(true);
  // Setting the flag picks the mode outright, so BACKTEST becomes PAPER even though the flag was
  // already true.
  EXPECT_EQ(state->trading_mode(), PAPER);
  state->set_is_paper_mode(false);
  EXPECT_EQ(state->trading_mode(), LIVE);
  state->set_trading_mode(std::string(LIVE));
  EXPECT_FALSE(state->is_paper_mode());
  EXPECT_TRUE(cap.contains("[TradeState] Trading mode set to: Live (paper_mode=False)"));
  EXPECT_TRUE(cap.contains("[TradeState] Paper mode set to: False"));
  // By name the flag takes any value's truth.
  EXPECT_TRUE(state->set_attribute("is_paper_mode", "no"));
  // "no" is a non-empty string and therefore true, which moves the mode from LIVE back to PAPER.
  EXPECT_EQ(state->trading_mode(), PAPER);
}

// Real fields parse numeric strings and turn true into 1.0. Whole-number fields cut a real such as
// 2.9 down to 2, but a string must itself be a whole number: " 7 " passes with its spaces, while
// "7.9" throws. Neither kind clamps here, so -3 trades per day is stored as given.
TEST_F(TradeStateTest, NumberAndWholeKinds) {
  run_cases(*state, {
      {"tp_percentage", "12.5", Outcome::Applied, 12.5},
      {"tp_percentage", 3, Outcome::Applied, 3.0},
      {"tp_percentage", true, Outcome::Applied, 1.0},
      {"tp_percentage", "abc", Outcome::Fails, nullptr},
      {"tp_percentage", nullptr, Outcome::Fails, nullptr},
      {"positions_hold", 2.9, Outcome::Applied, 2},
      {"positions_hold", " 7 ", Outcome::Applied, 7},
      {"positions_hold", "7.9", Outcome::Fails, nullptr},
      {"positions_hold", "abc", Outcome::Fails, nullptr},
      {"positions_hold", Json::array(), Outcome::Fails, nullptr},
      {"max_trades_per_day", -3, Outcome::Applied, -3},
  });
  // The table has already required the throw; this repeats the write only to read the message
  // text.
  try {
    state->set_attribute("positions_hold", "abc");
  } catch (const StateConversionError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
}

// Flags go by truthiness and never parse text, so the string "false" stores true. Zero, an empty
// list and null store false; null is thus accepted here, though number fields throw on it.
TEST_F(TradeStateTest, FlagKind) {
  run_cases(*state, {
      {"use_mtf_filter", "false", Outcome::Applied, true},
      {"use_mtf_filter", 0, Outcome::Applied, false},
      {"use_mtf_filter", "x", Outcome::Applied, true},
      {"use_mtf_filter", Json::array(), Outcome::Applied, false},
      {"use_mtf_filter", nullptr, Outcome::Applied, false},
      {"order_pending", Json::object({{"a", 1}}), Outcome::Applied, true},
  });
}

TEST_F(TradeStateTest, SpecialScalarRules) {
  test::LogCapture cap;
  // Each field here has its own rule. A bad price or lot size is dropped and the old value stays,
  // while a trailing activation below 0.1 is raised to 0.1 and negative re-entry settings are
  // raised to 0. An unreadable timestamp is different again: it clears the field to null, which is
  // why 5 is written before the list row, to give that row something to clear. 09:15 at +05:30 is
  // 03:45 UTC, hence 1773114300 for both spellings of the time.
  run_cases(*state, {
      {"derivative_current_price", nullptr, Outcome::Refused, nullptr},
      {"derivative_current_price", "abc", Outcome::Refused, nullptr},
      {"derivative_current_price", "101.5", Outcome::Applied, 101.5},
      {"derivative_current_price", 0, Outcome::Applied, 0.0},
      {"derivative_current_price", -7, Outcome::Applied, -7.0},
      {"lot_size", 0, Outcome::Refused, nullptr},
      {"lot_size", -25, Outcome::Refused, nullptr},
      {"lot_size", 50.9, Outcome::Applied, 50},
      {"lot_size", "abc", Outcome::Refused, nullptr},
      {"trailing_activation_pct", 0.05, Outcome::Applied, 0.1},
      {"trailing_activation_pct", 12, Outcome::Applied, 12.0},
      {"reentry_min_candles_sl", -2, Outcome::Applied, 0},
      {"reentry_max_per_day", "x", Outcome::Fails, nullptr},
      {"reentry_price_filter_pct", -1, Outcome::Applied, 0.0},
      {"last_index_updated", 100.9, Outcome::Applied, 100},
      {"last_index_updated", "2026-03-10T09:15:00+05:30", Outcome::Applied, 1773114300},
      {"last_index_updated", "2026-03-10 09:15:00", Outcome::Applied, 1773114300},  // naive: Indian time
      {"last_index_updated", "soon", Outcome::Applied, nullptr},
      {"last_index_updated", 5, Outcome::Applied, 5},
      {"last_index_updated", Json::array({1}), Outcome::Applied, nullptr},
  });
  // The caller gets no error for these writes, so the log is the one place where the reason can be
  // seen.
  EXPECT_TRUE(cap.contains("Cannot convert abc to float"));
  EXPECT_TRUE(cap.contains("lot_size must be positive, got -25"));
  EXPECT_TRUE(cap.contains("[lot_size setter] Failed: invalid literal for int() with base 10: 'abc'"));
  EXPECT_TRUE(cap.contains("Cannot convert str to epoch timestamp"));
  EXPECT_TRUE(cap.contains("Cannot convert list to epoch timestamp"));
  // Typed callers get the same rules.
  state->set_lot_size(0);
  // Still the 50 that the table's 50.9 row stored, as a typed zero is refused too.
  EXPECT_EQ(state->lot_size(), 50);
  state->set_reentry_min_candles_tp(-4);
  EXPECT_EQ(state->reentry_min_candles_tp(), 0);
  state->set_last_index_updated(DateTime::naive(2026, 3, 10, 9, 15, 0));
  EXPECT_EQ(state->last_index_updated(), 1773114300);
  // The stored value is only an epoch number; reading it as a date and time puts the Indian offset
  // back.
  EXPECT_EQ(state->last_index_updated_dt()->isoformat(), "2026-03-10T09:15:00+05:30");
}

// Plain fields do not parse numbers out of strings, so "101.5" fails for a price, though the whole
// number 100 widens to 100.0. Null is accepted only where the field may be empty: it clears
// current_price but fails for derivative. Times come in as ISO text and keep their fraction of a
// second.
TEST_F(TradeStateTest, PlainKindKeepsItsType) {
  run_cases(*state, {
      {"current_price", 101.5, Outcome::Applied, 101.5},
      {"current_price", 100, Outcome::Applied, 100.0},
      {"current_price", nullptr, Outcome::Applied, nullptr},
      {"current_price", "101.5", Outcome::Fails, nullptr},
      {"current_position", "Call", Outcome::Applied, "Call"},
      {"current_position", 3, Outcome::Fails, nullptr},
      {"derivative", "BANKNIFTY", Outcome::Applied, "BANKNIFTY"},
      {"derivative", nullptr, Outcome::Fails, nullptr},
      {"session_id", 12, Outcome::Applied, 12},
      {"trend", "Enter Call", Outcome::Applied, "Enter Call"},
      {"current_trade_started_time", "2026-03-10T09:15:00.250000+05:30", Outcome::Applied,
       "2026-03-10T09:15:00.250000+05:30"},
      {"current_trade_started_time", "yesterday", Outcome::Fails, nullptr},
  });
}

TEST_F(TradeStateTest, CollectionKindsRefuseOtherTypes) {
  test::LogCapture cap;
  // The second order has a string id, a null broker id and a whole-number price, so the table can
  // show them stored as 2, null and 11.0, with the mode filled in as LIVE on both.
  Json two = Json::parse(R"([{"id": 1, "broker_id": "A", "qty": 75, "symbol": "X", "price": 10.0},
                             {"id": "2", "broker_id": null, "qty": 75, "symbol": "X", "price": 11}])");
  // Null empties a collection instead of failing, and for the derivative trend both null and an
  // empty map read back as the default trend. A map that has any keys is kept as given: call_trend
  // holds just its name, with no defaults added. An empty map for the signal result reads back as
  // null.
  run_cases(*state, {
      {"all_symbols", Json::array({"NSE:NIFTY50-INDEX", "NIFTY2631025000CE"}), Outcome::Applied,
       Json::array({"NSE:NIFTY50-INDEX", "NIFTY2631025000CE"})},
      {"all_symbols", 5, Outcome::Fails, nullptr},
      {"all_symbols", Json::array({1}), Outcome::Fails, nullptr},
      {"current_order_id", Json::object({{"entry", 7}}), Outcome::Applied, Json::object({{"entry", 7}})},
      {"current_order_id", 5, Outcome::Fails, nullptr},
      {"mtf_results", nullptr, Outcome::Applied, Json::object()},
      {"derivative_trend", nullptr, Outcome::Applied, TradeState::empty_trend_map()},
      {"derivative_trend", Json::object(), Outcome::Applied, TradeState::empty_trend_map()},
      {"call_trend", Json::object({{"name", "x"}}), Outcome::Applied, Json::object({{"name", "x"}})},
      {"call_trend", 3, Outcome::Fails, nullptr},
      {"orders", two, Outcome::Applied,
       Json::parse(R"([{"id": 1, "broker_id": "A", "qty": 75, "symbol": "X", "price": 10.0, "mode": "LIVE"},
                       {"id": 2, "broker_id": null, "qty": 75, "symbol": "X", "price": 11.0, "mode": "LIVE"}])")},
      // A wrong type never empties the open position's records.
      {"orders", 5, Outcome::Fails, nullptr},
      {"orders", Json::object(), Outcome::Fails, nullptr},
      {"confirmed_orders", nullptr, Outcome::Applied, Json::array()},
      {"option_signal_result", Json::object(), Outcome::Applied, nullptr},
  });
  // Messages name the JSON types in Python style: int, list, dict.
  EXPECT_TRUE(cap.contains("[all_symbols setter] Failed: expected a list, got int"));
  EXPECT_TRUE(cap.contains("[current_order_id setter] Failed: expected a map, got int"));
  EXPECT_TRUE(cap.contains("[orders setter] Attempted to set non-list value: int=5"));
  EXPECT_TRUE(cap.contains("[orders setter] Cannot convert dict to list"));
}

TEST_F(TradeStateTest, CollectionsLeaveAsCopies) {
  state->set_orders({OrderRecord{1, "B1", 75, "X", 10.0}});
  auto copy = state->orders();
  copy.push_back(OrderRecord{2, "B2", 75, "X", 10.0});
  // Changes an element as well as the length, so a copy that shared its records with the state
  // would be caught.
  copy[0].qty = 1;
  ASSERT_EQ(state->orders().size(), 1u);
  EXPECT_EQ(state->orders()[0].qty, 75);

  OptionChain chain;
  chain.insert_or_assign("CE", OptionQuote{100.0, 101.0, 99.0});
  state->set_option_chain(chain);
  auto chain_copy = state->option_chain();
  // Writes through the copy's own entry; the stored quote has to stay at 100.0.
  chain_copy.find("CE")->ltp = 1.0;
  EXPECT_EQ(state->get_option_chain_symbol("CE")->ltp, 100.0);

  Json trend = state->derivative_trend();
  trend["name"] = "changed";
  EXPECT_EQ(state->derivative_trend(), TradeState::empty_trend_map());
}

// The trend is kept as written (a record's bars, or a map) and read as a map
// built on the first read after each write: a read must always show the last
// write, and a stored signal replaces only the trend's option_signal.
TEST_F(TradeStateTest, TheTrendReadsAsTheMapOfTheLastWrite) {
  auto bars = std::make_shared<TrendBars>();
  bars->name = "NIFTY";
  // One value to round and one that JSON cannot hold: 100.126 reads as 100.13 and NaN as null.
  bars->close = {100.126, std::nan("")};
  bars->open = bars->high = bars->low = {1.0, 2.0};
  bars->volume = {10.5, 20.0};
  // The stamps form one string with no separators, and stamp_ends holds where each one stops: both
  // are 25 characters long, so the ends are 25 and 50.
  bars->stamps = "2026-03-10T09:15:00+05:30" "2026-03-10T09:16:00+05:30";
  bars->stamp_ends = {25, 50};
  bars->has_stamps = true;
  const Json record_map = Json::parse(R"({"name":"NIFTY","close":[100.13,null],"open":[1.0,2.0],"high":[1.0,2.0],)"
                                      R"("low":[1.0,2.0],"volume":[10.5,20.0],)"
                                      R"("timestamps":["2026-03-10T09:15:00+05:30","2026-03-10T09:16:00+05:30"],)"
                                      R"("option_signal":null})");
  state->set_derivative_trend(TrendRecord(bars, nullptr));
  // Comparing the dumped text also pins down key order and the difference between 1 and 1.0, which
  // comparing values would let through.
  EXPECT_EQ(state->derivative_trend().dump(), record_map.dump());
  EXPECT_EQ(get("derivative_trend").dump(), record_map.dump());

  SignalResult result;
  result.signal = OptionSignal::BUY_PUT;
  result.signal_value = "BUY_PUT";
  result.available = true;
  auto stored = std::make_shared<const SignalResult>(result);
  // The map was already built by the reads above, so this checks that a signal written on its own
  // still reaches the next read.
  state->set_derivative_trend_signal(stored);
  Json with_signal = record_map;
  with_signal["option_signal"] = result.to_json();
  EXPECT_EQ(state->derivative_trend().dump(), with_signal.dump());

  // A map written whole keeps its keys where they are; the signal takes the
  // place its key already has, or comes last.
  state->set_derivative_trend(Json{{"name", "X"}, {"option_signal", 1}, {"extra", 2}});
  EXPECT_EQ(state->derivative_trend().dump(), R"({"name":"X","option_signal":1,"extra":2})");
  // A null signal stays in the map as a null value; its key is neither removed nor moved behind
  // "extra".
  state->set_derivative_trend_signal(nullptr);
  EXPECT_EQ(state->derivative_trend().dump(), R"({"name":"X","option_signal":null,"extra":2})");
  state->set_derivative_trend(Json::object());
  state->set_derivative_trend_signal(stored);
  // The empty map written before reads as the default trend, so the signal joins its null name and
  // close.
  EXPECT_EQ(state->derivative_trend(), (Json{{"name", nullptr}, {"close", nullptr}, {"option_signal", result.to_json()}}));

  test::LogCapture cap;
  // Unlike a bad write by name, the typed setter does not throw here: it logs the failure and
  // keeps the last trend, along with its signal.
  state->set_derivative_trend(Json::array({1}));
  EXPECT_TRUE(cap.contains("[derivative_trend setter] Failed: expected a map, got list"));
  EXPECT_EQ(state->derivative_trend()["option_signal"], result.to_json());
}

TEST_F(TradeStateTest, OptionChainQuotes) {
  OptionChain chain;
  chain.insert_or_assign("NIFTY2631025000CE", OptionQuote{100.0, 101.0, 99.0});
  chain.insert_or_assign("NIFTY2631025000PE", OptionQuote{90.0, 91.0, 89.0});
  state->set_option_chain(chain);

  // The new quote replaces the old one whole, so the missing ask wipes out 101.0 instead of
  // keeping it.
  EXPECT_TRUE(state->update_option_chain_symbol("NIFTY2631025000CE", OptionQuote{102.0, std::nullopt, 101.5}));
  EXPECT_EQ(state->get_option_chain_symbol("NIFTY2631025000CE"), (OptionQuote{102.0, std::nullopt, 101.5}));
  // An update never adds a symbol: an unknown one returns false and the chain stays at two
  // entries.
  EXPECT_FALSE(state->update_option_chain_symbol("NIFTY2631025100CE", OptionQuote{1.0, 1.0, 1.0}));
  EXPECT_EQ(state->option_chain().size(), 2u);
  EXPECT_FALSE(state->get_option_chain_symbol("NIFTY2631025100CE").has_value());

  // The result counts the symbols that were found. Two of these three are in the chain, so it is
  // 2, and the unknown one does not stop the others from being applied.
  int n = state->update_option_chain_batch({{"NIFTY2631025000CE", OptionQuote{1.0, 2.0, 3.0}},
                                            {"NIFTY2631025000PE", OptionQuote{4.0, 5.0, 6.0}},
                                            {"NIFTY2631025100PE", OptionQuote{7.0, 8.0, 9.0}}});
  EXPECT_EQ(n, 2);
  EXPECT_EQ(state->option_chain().size(), 2u);
  EXPECT_EQ(state->option_chain().to_json().dump(),
            R"({"NIFTY2631025000CE":{"ltp":1.0,"ask":2.0,"bid":3.0},"NIFTY2631025000PE":{"ltp":4.0,"ask":5.0,"bid":6.0}})");
}

TEST_F(TradeStateTest, SignalAccessors) {
  EXPECT_EQ(state->option_signal(), "WAIT");
  EXPECT_TRUE(state->should_wait());
  EXPECT_FALSE(state->should_buy_call() || state->should_buy_put() || state->should_sell_call() ||
               state->should_sell_put() || state->should_hold());
  EXPECT_FALSE(state->signal_conflict());
  EXPECT_FALSE(state->dynamic_signals_active());
  EXPECT_EQ(state->signal_confidence(), Json::object());
  EXPECT_EQ(state->signal_explanation(), "");

  // The available flag is left unset, so the signal reads as WAIT whatever the result says. The
  // conflict flag is not held back in the same way and still shows through.
  SignalResult unavailable;
  unavailable.signal = OptionSignal::BUY_CALL;
  unavailable.signal_value = "BUY_CALL";
  unavailable.conflict = true;
  state->set_option_signal_result(std::make_shared<const SignalResult>(unavailable));
  EXPECT_FALSE(state->should_buy_call());
  EXPECT_EQ(state->option_signal(), "WAIT");
  EXPECT_TRUE(state->should_wait());
  EXPECT_TRUE(state->signal_conflict());

  // Pairs each signal with the accessor it must switch on; the two EXIT signals answer to the
  // should_sell accessors.
  struct Case { const char* value; bool (TradeState::*accessor)() const; };
  const Case cases[] = {{"BUY_CALL", &TradeState::should_buy_call}, {"BUY_PUT", &TradeState::should_buy_put},
                        {"EXIT_CALL", &TradeState::should_sell_call}, {"EXIT_PUT", &TradeState::should_sell_put},
                        {"HOLD", &TradeState::should_hold}};
  for (const auto& c : cases) {
    SignalResult r;
    r.signal = to_option_signal(c.value);
    r.signal_value = c.value;
    r.available = true;
    r.set_confidence(Json::object({{c.value, 0.8}}));
    r.set_explanation(std::string("because ") + c.value);
    state->set_option_signal_result(std::make_shared<const SignalResult>(r));
    EXPECT_TRUE((state->*c.accessor)()) << c.value;
    EXPECT_FALSE(state->should_wait()) << c.value;
    EXPECT_EQ(state->option_signal(), c.value);
    EXPECT_TRUE(state->dynamic_signals_active());
    EXPECT_EQ(state->signal_confidence(), Json::object({{c.value, 0.8}}));
    EXPECT_EQ(state->signal_explanation(), std::string("because ") + c.value);
  }
  // Derived values are readable by name, never writable.
  EXPECT_EQ(get("option_signal"), "HOLD");
  // HOLD is what the last case of the loop left, and it must survive the rejected write.
  EXPECT_THROW(state->set_attribute("option_signal", "BUY_CALL"), std::exception);
  EXPECT_EQ(state->option_signal(), "HOLD");
}

TEST_F(TradeStateTest, OrderListHelpers) {
  // The number 42 and the string "42" become the same id, so one removal takes out both orders and
  // leaves only id 7.
  ASSERT_TRUE(state->set_attribute("orders", Json::parse(R"([{"id": 42, "qty": 75}, {"id": "42", "qty": 25},
                                                             {"id": 7, "qty": 75}])")));
  EXPECT_FALSE(state->remove_order("41"));
  EXPECT_TRUE(state->remove_order("42"));
  ASSERT_EQ(state->orders().size(), 1u);
  EXPECT_EQ(state->orders()[0].id, 7);
  state->append_order(OrderRecord{8, std::nullopt, 75, "X", 1.0});
  EXPECT_EQ(state->orders().back().id, 8);
  state->extend_confirmed_orders({OrderRecord{7, "B", 75, "X", 1.0}, OrderRecord{8, "C", 75, "X", 1.0}});
  state->extend_confirmed_orders({OrderRecord{9, "D", 75, "X", 1.0}});
  // The second call adds to the list and does not replace it: 2 + 1 = 3, with the newest order
  // last.
  ASSERT_EQ(state->confirmed_orders().size(), 3u);
  EXPECT_EQ(state->confirmed_orders()[2].id, 9);
}

TEST_F(TradeStateTest, UpdatePricesTakesAskFlatAndBidWhenHolding) {
  // The arguments run derivative price, current price, call ask and bid, then put ask and bid.
  // With the holding flag left off, the closes take the asks, 101.0 and 91.0.
  state->update_prices(22500.5, std::nullopt, 101.0, 99.0, 91.0, 89.0);
  EXPECT_DOUBLE_EQ(state->derivative_current_price(), 22500.5);
  EXPECT_EQ(state->call_current_close(), 101.0);
  EXPECT_EQ(state->put_current_close(), 91.0);
  EXPECT_FALSE(state->current_price().has_value());
  // Holding now, so the call close takes the bid of 100.0. An argument left empty means no change,
  // which is why the derivative price and the put close keep their earlier values.
  state->update_prices(std::nullopt, 98.5, 102.0, 100.0, std::nullopt, std::nullopt, true);
  EXPECT_DOUBLE_EQ(state->derivative_current_price(), 22500.5);
  EXPECT_EQ(state->current_price(), 98.5);
  EXPECT_EQ(state->call_current_close(), 100.0);
  EXPECT_EQ(state->put_current_close(), 91.0);
}

TEST_F(TradeStateTest, ChangeLineOnlyAtDebugAndNeverForTheToken) {
  {
    // At Info level the write to 20.0 leaves no line, yet it still sets the old value that the
    // next change line reports.
    test::LogCapture cap(LogLevel::Info);
    state->set_tp_percentage(20.0);
    EXPECT_FALSE(cap.contains("State update"));
  }
  test::LogCapture cap;
  state->set_tp_percentage(25.0);
  // Writing the same value again logs nothing, so the count below stays at one.
  state->set_tp_percentage(25.0);
  state->set_current_position(std::string(CALL));
  state->set_token(std::string("secret-token-value"));
  state->set_token(std::string("another-secret"));
  EXPECT_EQ(cap.count("State update: _tp_percentage = 25.0 (was: 20.0)"), 1u);
  EXPECT_TRUE(cap.contains("State update: _current_position = Call (was: None)"));
  // One line for the percentage and one for the position; the two token writes add none, though
  // the last token is stored.
  EXPECT_EQ(cap.count("State update"), 2u);
  EXPECT_EQ(cap.all_text().find("secret"), std::string::npos);
  EXPECT_EQ(state->token(), "another-secret");
}

TEST_F(TradeStateTest, AccessByNameReachesExactlyTheMembers) {
  EXPECT_TRUE(state->has_attribute("tp_percentage"));
  EXPECT_TRUE(state->has_attribute("cancel_pending_trade"));
  EXPECT_TRUE(state->has_attribute("should_hold"));
  EXPECT_TRUE(state->has_attribute("last_index_updated_dt"));
  // Ordinary methods and underscore names cannot be reached by name, although change lines in the
  // log print fields with the underscore.
  EXPECT_FALSE(state->has_attribute("update_prices"));
  EXPECT_FALSE(state->has_attribute("_tp_percentage"));
  EXPECT_FALSE(state->set_attribute("no_such_field", 1));
  EXPECT_FALSE(state->get_attribute("no_such_field").has_value());
  EXPECT_EQ(get("tp_percentage"), 15.0);
  EXPECT_EQ(get("current_order_id"), Json::object());

  int calls = 0;
  state->set_cancel_pending_trade([&] { ++calls; });
  // JSON cannot hold a function, so reading it by name gives a fixed marker text.
  EXPECT_EQ(get("cancel_pending_trade"), "<callable>");
  state->cancel_pending_trade()();
  EXPECT_EQ(calls, 1);
  // By name the callback can only be cleared, with null. Clearing it here also drops the lambda
  // that refers to the local counter before the test ends.
  EXPECT_THROW(state->set_attribute("cancel_pending_trade", 5), std::exception);
  EXPECT_TRUE(state->set_attribute("cancel_pending_trade", nullptr));
  EXPECT_FALSE(state->cancel_pending_trade());
}

}  // namespace
}  // namespace kestrelvane
