// The plain records of a backtest: the settings of one run, one closed trade,
// the outcome with its statistics, the replay's open position and close
// result, and the analysis row of one bar.
//
// Threads: plain values. A result is built on the backtest thread and handed
// over whole; after that nobody changes it, so readers need no lock.
//
// Times are naive DateTimes holding Indian wall-clock time. Money is rupees,
// option prices rupees per unit, spot values index points, rates fractions.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/value.h"
#include "backtest/backtest_option_pricer.h"
#include "data/signal_types.h"

namespace kestrelvane {

struct CandleDebugRecord;  // one debug record of the candle debugger

// A wall-clock time of day (the sideways window's bounds).
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int minutes() const { return hour * 60 + minute; }
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

struct BacktestConfig {
  DateTime start_date;  // only its date filters the range
  DateTime end_date;    // only its date filters the range
  std::string derivative = "NIFTY";
  std::string expiry_type = "weekly";  // anything but "weekly" prices monthly contracts
  int lot_size = 50;
  int num_lots = 1;
  std::optional<std::string> strategy_slug;
  Json signal_engine_cfg = nullptr;  // a strategy's engine map; null or {} is empty
  std::optional<double> tp_pct;           // fraction of the entry price
  std::optional<double> sl_pct;           // fraction of the entry price
  std::optional<double> index_sl;         // index points; 0 is an active stop at the entry spot
  std::optional<double> trailing_sl_pct;  // fraction below the highest price since entry
  std::optional<int> max_hold_bars;
  double slippage_pct = 0.0025;  // a fraction despite the name
  double brokerage_per_lot = 40.0;
  int execution_interval_minutes = 5;
  double capital = 100000.0;
  bool sideway_zone_skip = true;
  TimeOfDay sideway_start{12, 0};  // inclusive
  TimeOfDay sideway_end{14, 0};    // inclusive
  bool use_vix = true;
  std::vector<std::string> analysis_timeframes;
  bool debug_candles = false;
  std::string debug_output_path;  // empty: the system temporary folder

  // The exits that are switched on (empty or zero is off; index_sl only when empty).
  std::optional<double> active_tp() const { return tp_pct && *tp_pct != 0 ? tp_pct : std::nullopt; }
  std::optional<double> active_sl() const { return sl_pct && *sl_pct != 0 ? sl_pct : std::nullopt; }
  std::optional<double> active_trailing() const {
    return trailing_sl_pct && *trailing_sl_pct != 0 ? trailing_sl_pct : std::nullopt;
  }
  std::optional<int> active_max_hold() const {
    return max_hold_bars && *max_hold_bars != 0 ? max_hold_bars : std::nullopt;
  }
  std::optional<double> active_index_sl() const { return index_sl; }
  bool has_engine_cfg() const { return signal_engine_cfg.is_object() && !signal_engine_cfg.empty(); }
};

// The seven exit reasons.
inline constexpr std::string_view EXIT_TP = "TP";
inline constexpr std::string_view EXIT_SL = "SL";
inline constexpr std::string_view EXIT_TRAILING_SL = "TRAILING_SL";
inline constexpr std::string_view EXIT_INDEX_SL = "INDEX_SL";
inline constexpr std::string_view EXIT_MAX_HOLD = "MAX_HOLD";
inline constexpr std::string_view EXIT_SIGNAL = "SIGNAL";
inline constexpr std::string_view EXIT_MARKET_CLOSE = "MARKET_CLOSE";

struct BacktestTrade {
  int trade_no = 0;
  std::string direction;  // "CE" or "PE"
  DateTime entry_time;
  DateTime exit_time;
  double spot_entry = 0.0;
  double spot_exit = 0.0;
  int strike = 0;
  double option_entry = 0.0;  // slippage applied, 2 decimals
  double option_exit = 0.0;   // slippage applied, 2 decimals
  int lots = 0;
  int lot_size = 0;
  double gross_pnl = 0.0;
  double slippage_cost = 0.0;  // always 0: slippage is inside the prices
  double brokerage = 0.0;
  double net_pnl = 0.0;
  PriceSource entry_source = PriceSource::SYNTHETIC;
  PriceSource exit_source = PriceSource::SYNTHETIC;
  std::string exit_reason;
  std::string signal_name;
};

struct EquityPoint {
  DateTime timestamp;
  double equity = 0.0;  // 2 decimals
  // {"timestamp": ISO time, "equity": rupees}
  Json to_json() const;
};

// One group's rules as the analysis shows them: how many passed of how many,
// and the first ones that passed (their text and weight).
struct RuleTally {
  static constexpr std::size_t SHOWN = 3;
  struct Passed {
    std::string rule;
    double weight = 1.0;
  };
  std::string group;
  long long passed = 0;
  long long total = 0;
  std::vector<Passed> first_passed;  // up to SHOWN

  // Counts a passed rule; `shown()` gives its Passed, asked for the first SHOWN only.
  template <typename Shown>
  void count_passed(Shown&& shown) {
    ++passed;
    if (first_passed.size() < SHOWN) first_passed.push_back(shown());
  }
};

// The strategy's view of one bar. The three maps are the signal result's own
// (shared, never copied); an absent result reads as empty maps.
//
// A run keeps a bar for every bar it evaluated, and a strategy may hold
// thousands of rules: a bar made by summed_up keeps its groups' tallies in
// `rules` and no rule results, a few numbers per group instead of every rule.
struct BarAnalysis {
  DateTime timestamp;
  double spot_price = 0.0;
  std::string signal;
  std::shared_ptr<const SignalResult> result;
  std::string timeframe = "5m";
  std::vector<RuleTally> rules{};

  const Json& confidence() const;
  const Json& rule_results() const;
  const Json& indicator_values() const;
  // `rules`, or (for a bar that kept its rule results) their tallies.
  std::vector<RuleTally> rule_tallies() const;

  // A group -> rule entries map ({"rule", "result", "weight", ...}) tallied.
  static std::vector<RuleTally> tally(const Json& rule_results);
  // The bar of `result` with its rule results tallied into `rules` and left out of the result kept.
  static BarAnalysis summed_up(const DateTime& timestamp, double spot_price, std::string signal, SignalResult result,
                               std::string timeframe);

  // The flat row: timeframe, timestamp ("HH:MM:SS DD/MM/YY"), spot_price,
  // signal, overall_confidence, confidence_<group>..., indicator_<key>_last /
  // _prev..., rules_<group>_passed / _total / _pass_rate...
  Json to_dict() const;
};

using AnalysisData = std::vector<std::pair<std::string, std::vector<BarAnalysis>>>;  // timeframe -> bars

struct BacktestResult {
  BacktestConfig config;
  std::vector<BacktestTrade> trades;
  std::vector<std::shared_ptr<const CandleDebugRecord>> debugger_entries;
  int total_trades = 0;
  int winners = 0;
  int losers = 0;
  double win_rate = 0.0;  // percent, unrounded
  double total_net_pnl = 0.0;
  double max_drawdown = 0.0;  // 0 or negative
  double avg_net_pnl = 0.0;
  double best_trade = 0.0;
  double worst_trade = 0.0;
  double profit_factor = 0.0;  // +inf without losses
  double sharpe = 0.0;
  int synthetic_bars = 0;  // trades with a synthetic entry or exit price
  int real_bars = 0;       // trades with both prices real
  std::optional<std::string> error_msg;
  bool completed = false;
  std::optional<std::string> debug_log_path;
  AnalysisData analysis_data;
  std::vector<EquityPoint> equity_curve;
  // First and last spot bar the run used; empty without bars.
  std::optional<DateTime> data_start;
  std::optional<DateTime> data_end;
  // The strategy's rules that no bar could evaluate, each with why
  // ("BUY_CALL rule 0 (...): unknown indicator 'emaa'").
  std::vector<std::string> unevaluable_rules;

  // The statistics of `trades` and `equity_curve`; sets completed.
  void finalize();
};

// The open position inside the replay.
struct PositionTracker {
  std::optional<DateTime> entry_time;
  std::optional<double> spot_entry;
  std::optional<int> strike;
  std::optional<std::string> opt_type;  // "CE" or "PE"
  std::optional<double> entry_price;
  PriceSource entry_source = PriceSource::SYNTHETIC;
  std::string signal_name;
  std::optional<double> trailing_sl_high;
  int bars_in_trade = 0;

  void open(const DateTime& entry_time, double spot_entry, double strike, std::string opt_type, double entry_price,
            PriceSource entry_source, std::string signal_name);
  void reset() { *this = PositionTracker{}; }
  bool is_open() const { return opt_type.has_value(); }
};

// What a trade close hands back to the replay.
struct CloseResult {
  BacktestResult* result = nullptr;
  double equity = 0.0;
  int trade_no = 0;
};

}  // namespace kestrelvane
