/*
 * Sets writer threads against reader threads on the single shared TradeState and counts each view
 * that no single write could have produced. The first test's writers keep simple relations between
 * fields, such as three equal prices, so a reader can spot a mixed view without knowing which
 * round it came from. In the second, the writer publishes a round number after its write, and a
 * reader treats it as the oldest trend it may still see. Both tests join their writers before
 * stopping the readers, and assert on the counters only once the threads are gone.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/trade_state.h"
#include "support/singletons.h"

namespace kestrelvane {
namespace {

constexpr int kRounds = 4000;

// Writers make compound updates whose fields must always be seen together;
// readers take snapshots and copies and check that no view mixes two writes.
TEST(TradeStateStress, SnapshotsNeverMixTwoWrites) {
  test::reset_all_singletons();
  TradeState& s = TradeState::get_instance();
  OptionChain chain;
  // Both symbols must exist first: updating a symbol the chain lacks changes nothing.
  chain.insert_or_assign("CE", OptionQuote{0.0, 0.0, 0.0});
  chain.insert_or_assign("PE", OptionQuote{0.0, 0.0, 0.0});
  s.set_option_chain(chain);
  s.set_original_stoploss_per(15.0);  // the reset puts both back to the same value
  s.set_stoploss_percentage(15.0);
  // Readers need a result from the start: with none stored, the signal reads WAIT with an empty
  // confidence map, which they would count as bad.
  SignalResult first;
  first.signal_value = "HOLD";
  first.signal = OptionSignal::HOLD;
  first.available = true;
  first.set_confidence(Json::object({{"HOLD", 1.0}}));
  s.set_option_signal_result(std::make_shared<const SignalResult>(first));

  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      double p = i;
      // No position is held, so both closes take the ask: round 7 makes all three prices 7.0.
      s.update_prices(p, p, p, std::nullopt, p, std::nullopt);
      s.update_option_chain_symbol(i % 2 ? "CE" : "PE", OptionQuote{p, p, p});
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      // Both setters agree on parity: odd rounds end in LIVE, even ones in PAPER, so round 3
      // writes false for paper mode.
      if (i % 3 == 0) s.set_is_paper_mode(i % 2 == 0);
      else s.set_trading_mode(std::string(i % 2 ? LIVE : PAPER));
    }
  });
  writers.emplace_back([&] {
    const char* values[] = {"BUY_CALL", "BUY_PUT", "HOLD"};
    for (int i = 1; i <= kRounds; ++i) {
      SignalResult r;
      r.signal_value = values[i % 3];
      r.signal = to_option_signal(r.signal_value);
      r.available = true;
      // Conflict and the confidence key both follow from the signal value, which lets a reader
      // check all three.
      r.conflict = r.signal_value == "BUY_CALL";
      r.set_confidence(Json::object({{r.signal_value, 1.0}}));
      s.set_option_signal_result(std::make_shared<const SignalResult>(std::move(r)));
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      s.append_order(OrderRecord{i, std::nullopt, 75, "CE", 1.0});
      s.remove_order(std::to_string(i));
      Json restore = {{"tp_percentage", i}, {"stoploss_percentage", i}, {"positions_hold", i}};
      s.update_from_dict(restore);
      if (i % 50 == 0) s.reset_trade_attributes(std::string(CALL));
    }
  });

  auto reader = [&] {
    while (!stop.load()) {
      PositionSnapshot p = s.get_position_snapshot();
      if (p.call_current_close && (*p.call_current_close != p.derivative_current_price ||
                                   *p.put_current_close != p.derivative_current_price)) {
        ++bad;
      }
      // Equal booleans mean disagreement here: LIVE requires the paper flag to be false.
      if ((p.trading_mode == LIVE) == p.is_paper_mode) ++bad;
      if (p.signal_conflict != (p.option_signal == "BUY_CALL")) ++bad;

      StateSnapshot full = s.get_snapshot();
      if ((full.trading_mode == LIVE) == full.is_paper_mode) ++bad;
      if (full.tp_percentage != full.stoploss_percentage) ++bad;
      if (full.signal_confidence != Json::object({{full.option_signal, 1.0}})) ++bad;

      for (const auto& [symbol, q] : s.option_chain()) {
        if (q.ltp != q.ask || q.ask != q.bid) ++bad;
      }
      for (const auto& o : s.orders()) {
        if (o.qty != 75) ++bad;
      }
      SignalResultPtr r = s.get_option_signal_snapshot();
      if (r->available && r->conflict != (r->signal_value == "BUY_CALL")) ++bad;
      (void)s.to_string();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_DOUBLE_EQ(s.derivative_current_price(), kRounds);
  EXPECT_TRUE(s.orders().empty());
  test::reset_all_singletons();
}

// The trend's map is built outside the state lock by whichever reader comes
// first after a write: a build that a newer write overtook must never be the
// map later readers get.
TEST(TradeStateStress, TheTrendMapNeverLagsBehindAWrite) {
  test::reset_all_singletons();
  TradeState& s = TradeState::get_instance();
  auto bars_named = [](int i) {
    auto bars = std::make_shared<TrendBars>();
    bars->name = "W" + std::to_string(i);
    bars->close = bars->open = bars->high = bars->low = bars->volume = std::vector<double>(500, i);
    return bars;
  };
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 1; i <= kRounds / 4; ++i) {
      s.set_derivative_trend(TrendRecord(bars_named(i), nullptr));
      written.store(i);
    }
  });
  auto reader = [&] {
    while (!stop.load()) {
      // Load the floor before the trend; the other way round, a write landing in between would
      // look like a lagging map.
      const int floor = written.load();
      const Json trend = s.derivative_trend();
      if (!trend["name"].is_string()) {
        if (floor > 0) ++bad;  // the default trend after a record was written
        continue;
      }
      const int seen = std::stoi(trend["name"].get<std::string>().substr(1));
      // Seeing more than the floor is fine, as the writer may have moved on; seeing 11 after
      // reading a floor of 12 is a stale map.
      if (seen < floor || trend["close"].size() != 500) ++bad;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s.derivative_trend()["name"], "W" + std::to_string(kRounds / 4));
  test::reset_all_singletons();
}

}  // namespace
}  // namespace kestrelvane
