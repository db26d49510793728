// The engine's tick path: stage 1 (on_message) for an index tick and for the
// held contract's tick, with the heap allocations of the calling thread per
// tick after warm-up; one Stage 2 pass for a held, confirmed position (no bar
// close, fresh history, no column rules); and the per-tick gate over a full
// 2,000-bar index store with a strategy that compares against the close.
//
// A fixed fake clock at 10:00 IST keeps every tick in one forming bar, as
// ticks within a minute are. Stage2Worker runs beside stage 1 as it does live.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BaseEnums.h"
#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "alloc_counter.h"
#include "broker/BrokerFactory.h"
#include "config.h"
#include "data/candle_store_manager.h"
#include "data/signal_types.h"
#include "data/trade_state_manager.h"
#include "db/db_installer.h"
#include "db/records_crud.h"
#include "new_main.h"
#include "settings/trading_mode_setting.h"
#include "strategy/dynamic_signal_engine.h"
#include "support/candle_frames.h"
#include "support/fake_broker.h"
#include "support/fake_clock.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"
#include "trade/order_executor.h"

namespace {

using namespace kestrelvane;

const std::string INDEX = "NIFTY50";
const std::string CE = "NIFTY2532022500CE";
const std::string PE = "NIFTY2532022500PE";

// A data folder, an installed database, the fake broker as "fyers", the fixed
// clock and one assembled PAPER engine holding a confirmed CALL at CE.
struct Rig {
  test::TempDataDir dir;
  test::ScopedFakeClock clock{test::ist_instant(2025, 3, 17, 10, 0, 0)};
  std::shared_ptr<test::NiceFakeBroker> broker;
  std::unique_ptr<TradingApp> engine;

  Rig() {
    set_root_level(LogLevel::Info);
    test::reset_all_singletons();
    candle_store_manager().reset();
    run_startup_check();
    broker = std::make_shared<test::NiceFakeBroker>();
    broker->set_price(INDEX, 22500.0);
    BrokerFactory::registered("fyers");  // the built-in adapters first, so ours replaces theirs
    BrokerFactory::register_broker("fyers", [b = broker](TradeState*, std::shared_ptr<BrokerageSetting>) {
      return std::static_pointer_cast<BaseBroker>(b);
    });
    auto mode = std::make_shared<TradingModeSetting>();
    mode->set_mode(TradingMode::PAPER);
    engine = std::make_unique<TradingApp>(std::make_shared<Config>(), mode);
    engine->initialize();
    auto& st = state_manager().get_state();
    st.set_derivative(INDEX);
    st.set_interval("5m");
    st.set_call_option(CE);
    st.set_put_option(PE);
    OptionChain chain;
    for (int k = -2; k <= 2; ++k) {
      for (const char* side : {"CE", "PE"}) {
        chain.insert_or_assign("NIFTY25320" + std::to_string(22500 + 50 * k) + side, OptionQuote{100.0, 100.5, 99.5});
      }
    }
    st.set_option_chain(chain);
    st.set_derivative_current_price(22500.0);
    const long long row = orders().create(*st.session_id(), CE, "Call", 75, std::string("PAPER_12345_1"), 100.0);
    OrderExecutor::record_trade_state(st, CALL, CE, 100.0, 75,
                                      {OrderRecord{row, std::string("PAPER_12345_1"), 75, CE, 100.0, "PAPER"}});
    st.set_current_trade_confirmed(true);
    st.set_current_price(100.0);
    st.set_stop_loss(50.0);
    st.set_tp_point(500.0);
    st.set_last_index_updated(ist_now());
    SignalResult hold;
    hold.signal = OptionSignal::HOLD;
    hold.signal_value = "HOLD";
    hold.available = true;
    hold.position_context = "CALL";
    st.set_option_signal_result(std::make_shared<const SignalResult>(hold));
    engine->set_price_callback([](const std::string&, double) {});
    engine->_refresh_tick_symbols();
  }
  ~Rig() {
    engine.reset();
    BrokerFactory::unregister_broker("fyers");
    test::reset_all_singletons();
  }
};

NormalizedTick make_tick(const std::string& symbol, double ltp, std::optional<double> bid,
                         std::optional<double> ask) {
  NormalizedTick t;
  t.symbol = symbol;
  t.ltp = ltp;
  t.bid = bid;
  t.ask = ask;
  return t;
}

void report_allocations(benchmark::State& state, long long before) {
  state.counters["allocs_per_tick"] = static_cast<double>(bench::thread_allocations() - before) /
                                      static_cast<double>(state.iterations());
}

void BM_OnMessageIndexTick(benchmark::State& state) {
  Rig rig;
  NormalizedTick tick = make_tick(INDEX, 22500.0, std::nullopt, std::nullopt);
  for (int i = 0; i < 100; ++i) rig.engine->on_message(tick);  // warm-up: store, maps, bar
  const long long before = bench::thread_allocations();
  double p = 22500.0;
  for (auto _ : state) {
    p = p < 22600.0 ? p + 0.05 : 22500.0;
    tick.ltp = p;
    rig.engine->on_message(tick);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_OnMessageIndexTick)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OnMessageHeldOptionTick(benchmark::State& state) {
  Rig rig;
  NormalizedTick tick = make_tick(CE, 101.0, 100.95, 101.05);
  for (int i = 0; i < 100; ++i) rig.engine->on_message(tick);
  const long long before = bench::thread_allocations();
  double p = 101.0;
  for (auto _ : state) {
    p = p < 120.0 ? p + 0.05 : 101.0;
    tick.ltp = p;
    tick.bid = p - 0.05;
    tick.ask = p + 0.05;
    rig.engine->on_message(tick);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_OnMessageHeldOptionTick)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Stage2PassHeldConfirmed(benchmark::State& state) {
  Rig rig;
  const PositionSnapshot snapshot = state_manager().get_position_snapshot();
  rig.engine->_process_snapshot_stage2(snapshot);
  for (auto _ : state) rig.engine->_process_snapshot_stage2(snapshot);
  if (rig.engine->_fetch_in_flight()) state.SkipWithError("a heavy evaluation was submitted");
}
BENCHMARK(BM_Stage2PassHeldConfirmed)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TickGateOver2000Bars(benchmark::State& state) {
  Rig rig;
  // Six sessions: more than the store keeps.
  CandleFrame bars = test::session_day(2025, 3, 7);
  for (unsigned day : {10u, 11u, 12u, 13u, 14u}) bars = test::concat(bars, test::session_day(2025, 3, day));
  bars = test::concat(bars, test::minute_bars(test::ist_instant(2025, 3, 17, 9, 15, 0), 45));
  for (std::size_t i = 0; i < bars.size(); ++i) {
    bars.close[i] = 22500.0 + static_cast<double>(i % 50);
    bars.open[i] = bars.close[i] - 2;
    bars.high[i] = bars.close[i] + 5;
    bars.low[i] = bars.close[i] - 5;
  }
  candle_store_manager().create_from_dataframe(INDEX, bars);
  rig.engine->signal_engine()->from_dict(Json::parse(R"({
    "BUY_CALL": {"logic": "AND", "enabled": true, "rules": [
      {"lhs": {"type": "column", "column": "close"}, "op": ">", "rhs": {"type": "scalar", "value": 22520}, "weight": 1},
      {"lhs": {"type": "indicator", "indicator": "rsi", "params": {"length": 14}}, "op": ">", "rhs": {"type": "scalar", "value": 50}, "weight": 1}]},
    "EXIT_CALL": {"logic": "OR", "enabled": true, "rules": [
      {"lhs": {"type": "column", "column": "close"}, "op": "<", "rhs": {"type": "indicator", "indicator": "ema", "params": {"length": 20}}, "weight": 1}]}
  })"));
  if (!rig.engine->_engine_has_column_rules()) state.SkipWithError("no column rules");
  state_manager().get_state().set_interval("1m");
  for (auto _ : state) rig.engine->_evaluate_tick_close_gate();
  state.counters["bars"] = static_cast<double>(candle_store_manager().bar_count(INDEX));
}
BENCHMARK(BM_TickGateOver2000Bars)->Unit(benchmark::kMicrosecond);

}  // namespace
