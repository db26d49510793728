// A month of 1-minute bars replayed through one ten-rule strategy, written
// with derived expressions and with indicator sides: the trades and the
// signals of every bar are pinned, so a faster evaluation path has to give
// the same replay bar for bar.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backtest/backtest_candle_debugger.h"
#include "backtest/backtest_engine.h"
#include "backtest/replay_strategies.h"
#include "data/candle_store.h"
#include "strategy/dynamic_signal_engine.h"
#include "support/fixture_dir.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

constexpr int kDays = 20;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trade_table(const BacktestResult& r) {
  std::string out;
  for (const BacktestTrade& t : r.trades)
    out += fmt::format("{} {} {} -> {} strike={} {:.2f} -> {:.2f} {} net={:.2f}\n", t.trade_no, t.direction,
                       t.entry_time.isoformat(), t.exit_time.isoformat(), t.strike, t.option_entry, t.option_exit,
                       t.exit_reason, t.net_pnl);
  return out;
}

// How often each action and resolved signal came out, over every record.
std::string signal_counts(const BacktestResult& r) {
  std::map<std::string, int> counts;
  for (const DebugRecordPtr& d : r.debugger_entries) {
    ++counts["action " + std::string(d->action)];
    if (!d->skip_reason) ++counts["signal " + std::string(d->resolved_signal)];
  }
  std::string out;
  for (const auto& [k, n] : counts) out += fmt::format("{}={}\n", k, n);
  return out;
}

class LongReplay : public ::testing::Test {
 protected:
  LongReplay() { test::reset_all_singletons(); }
  ~LongReplay() override { test::reset_all_singletons(); }

  BacktestResult replay(Json strategy, bool debug, int days = kDays, std::size_t* bars = nullptr) {
    BacktestConfig cfg = test::minute_replay_config(std::move(strategy), debug);
    cfg.trailing_sl_pct = 0.15;
    cfg.debug_output_path = (dir_.path() / "debug.json").string();
    BacktestEngine engine(nullptr, cfg);
    const SpotBars spot = engine._filter_spot_df(*resample_df(test::weekday_minutes(days), 1));
    if (bars) *bars = spot.size();
    auto signals = engine._load_signal_engine();
    OptionPricer pricer(cfg.derivative, cfg.expiry_type, RISK_FREE_RATE, nullptr, false);
    return engine._replay(spot, signals.get(), pricer);
  }

  static std::string pinned(const char* name) {
    return read_text(std::filesystem::path(test::fixtures_dir()) / "backtest" / name);
  }

  test::TempDataDir dir_;
  test::HolidayFile holidays_;
};

TEST_F(LongReplay, DerivedExpressionsKeepTheirTradesAndSignals) {
  const BacktestResult debugged = replay(test::ten_derived_rules(), true);
  ASSERT_FALSE(debugged.error_msg) << *debugged.error_msg;
  EXPECT_EQ(trade_table(debugged), pinned("long_replay_derived_trades.txt"));
  EXPECT_EQ(signal_counts(debugged), pinned("long_replay_derived_signals.txt"));
  // The debugger only watches: the same replay without it trades the same.
  EXPECT_EQ(trade_table(replay(test::ten_derived_rules(), false)), trade_table(debugged));
}

TEST_F(LongReplay, IndicatorSidesKeepTheirTrades) {
  const BacktestResult r = replay(test::ten_indicator_rules(), false);
  ASSERT_FALSE(r.error_msg) << *r.error_msg;
  EXPECT_EQ(trade_table(r), pinned("long_replay_indicator_trades.txt"));
}

TEST_F(LongReplay, ACappedDebuggerKeepsTheLastRecordsOfALongerReplay) {
  // More bars than the debugger keeps, with a position open at many days'
  // forced exits: those bars get no record, so which records the cap keeps
  // is known only as the replay goes.
  const test::LogCapture quiet(LogLevel::Warning);  // no per-bar debug texts over so many bars
  std::size_t bars = 0;
  const BacktestResult r = replay(test::ten_indicator_rules(), true, 140, &bars);
  ASSERT_FALSE(r.error_msg) << *r.error_msg;
  const auto& kept = r.debugger_entries;
  ASSERT_EQ(kept.size(), CandleDebugger::DEFAULT_MAX_CANDLES);
  for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i]->bar_index, kept[i - 1]->bar_index + 1) << i;
  const auto recorded = static_cast<std::size_t>(kept.back()->bar_index + 1);
  EXPECT_LT(recorded, bars);
  EXPECT_GE(recorded + 140, bars);
}

}  // namespace
}  // namespace kestrelvane
