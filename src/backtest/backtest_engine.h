// The backtest engine: replays one index's history bar by bar through a saved
// strategy (the live DynamicSignalEngine), buys the at-the-money call or put
// when the strategy says so, prices it on every later bar with the option
// pricer, closes it on TP, SL, trailing, index stop, holding time, signal or
// market close, charges slippage and brokerage, and hands back the result.
//
// The replay trades on a trade state and a candle-store registry of its own:
// the process's ones, which the trading engine and the main window use, are
// neither read nor written by a run. Every outside request the run makes
// (history, VIX) shows as progress, its number in the step's text.
//
// Threads: built and run on the backtest thread; only stop() may be called from
// another thread (it raises an atomic flag read before each bar and by the
// run's outside requests, which it cuts short). The progress callback runs on
// the backtest thread.
//
// Failures: run() never throws (TokenExpiredError included); what went wrong is
// the result's error_msg or a log line.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "backtest/backtest_candle_debugger.h"
#include "backtest/backtest_option_pricer.h"
#include "backtest/backtest_records.h"
#include "data/candle_frame.h"
#include "data/signal_types.h"
#include "data/trade_state.h"
#include "data/trade_state_snapshots.h"

namespace kestrelvane {

class BaseBroker;
class CandleStoreManager;
class DynamicSignalEngine;
class TradeState;

inline constexpr TimeOfDay MARKET_OPEN{9, 15};
inline constexpr TimeOfDay MARKET_CLOSE{15, 30};
inline constexpr int AUTO_EXIT_BEFORE_CLOSE_MINUTES = 5;
inline constexpr int COOLDOWN_MINUTES = 15;
inline constexpr int HISTORY_BUFFER_MAX = 500;
inline constexpr int MIN_WARMUP_BARS = 15;
inline constexpr int PROGRESS_INTERVAL = 100;

using BacktestProgress = std::function<void(double percent, const std::string& text)>;

// The replayed bars: the frame (instants) and each bar's naive Indian time.
struct SpotBars {
  CandleFrame frame;
  std::vector<DateTime> time;
  std::size_t size() const { return time.size(); }
  bool empty() const { return time.empty(); }
};

// The candle assessment of one evaluated bar (the DEBUG log message).
std::string _bt_log_candle_assessment(const DateTime& time, bool new_day, double open, double high, double low,
                                      double close, std::size_t bars, const std::optional<std::string>& position,
                                      const SignalResult& result, std::string_view raw_signal);

// The first exit rule that fires on this bar of an open position, in the
// order TP, SL, trailing, index stop, maximum hold, signal; the price is the
// option price before slippage. Raises the trailing peak and counts the bar.
struct ExitDecision {
  std::string_view reason;
  double price = 0.0;
};
std::optional<ExitDecision> check_exits(const BacktestConfig& cfg, PositionTracker& tracker,
                                        std::optional<double> buy_price, bool call, const OptionBar& ob,
                                        double spot_low, double spot_high, std::string_view action,
                                        bool signal_exit = true);

// The exit price after slippage: 2 decimals, at least 0.05.
double exit_price_after_slippage(double raw_exit);

// Costs of one round trip (gross and brokerage each rounded; net from the
// unrounded gross, rounded once).
struct TradeCosts {
  double gross = 0.0;
  double brokerage = 0.0;
  double net = 0.0;
};
TradeCosts trade_costs(const BacktestConfig& cfg, double entry_price, double exit_price);

class BacktestEngine {
 public:
  BacktestEngine(std::shared_ptr<BaseBroker> broker, BacktestConfig config);
  ~BacktestEngine();
  BacktestEngine(const BacktestEngine&) = delete;
  BacktestEngine& operator=(const BacktestEngine&) = delete;

  void stop() { _stop_requested.store(true); }
  bool stop_requested() const { return _stop_requested.load(); }

  BacktestResult run();

  BacktestProgress progress_callback;
  const std::shared_ptr<BaseBroker> broker;
  const BacktestConfig config;

  // --- steps of the run (public for tests) ---
  SpotBars _fetch_spot();
  SpotBars _fetch_spot_legacy(int days);
  SpotBars _filter_spot_df(const CandleFrame& frame) const;
  std::unique_ptr<DynamicSignalEngine> _load_signal_engine();
  BacktestResult _replay(const SpotBars& spot, DynamicSignalEngine* engine, OptionPricer& pricer);
  AnalysisData _build_analysis_data(const SpotBars& spot, DynamicSignalEngine* engine);

  static std::string _signal_to_action(std::string_view raw_signal, const std::optional<std::string>& position);
  static int _parse_tf_minutes(std::string_view tf);
  // The flat override of a raw EXIT_CALL, EXIT_PUT or HOLD: the new raw signal
  // and its text; nothing for any other signal.
  static std::optional<std::pair<std::string, std::string>> _flat_override(std::string_view raw_signal,
                                                                           const SignalResult& result);

  // Days of history asked for: the whole days from the range start to today, plus 2.
  int history_days() const;

 private:
  struct Replay;

  void report(double percent, const std::string& text);

  std::atomic<bool> _stop_requested{false};
  // The run's own trade state and candle stores (backtest mode, no broker).
  std::shared_ptr<TradeState> _own_state;
  TradeState& state;
  std::unique_ptr<CandleStoreManager> _candle_stores;
};

}  // namespace kestrelvane
