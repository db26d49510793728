// TrendDetector: the layer between the engine's candle frames and the rule
// engine. `detect` turns a frame of the analysed index into the trend record
// the engine keeps as the trade state's `derivative_trend`, evaluates the rule
// engine for the position held, publishes the SignalResult on the trade state,
// keeps that evaluation's indicator cache and writes a debug dump of it.
//
// Trend record (its map): name, close/open/high/low (rounded to 2 decimals,
// null where missing), volume (as it stands), timestamps (each bar's start as
// Indian time "2026-03-10T09:15:00+05:30"), option_signal (the result map, or
// null without a rule engine or when the evaluation failed).
//
// Threads: `detect` runs on the engine's pool, `_update_state_with_signal_result`
// also on its Stage 2 thread, `set_signal_engine` on the window's thread. The
// rule engine, settings and cache handles are swapped under a small lock of
// their own, never held while the rule engine evaluates or the state is
// written. Each state write takes the state's lock for that one field; of two
// concurrent stores of `derivative_trend` the later whole write wins.
//
// Failures: nothing is let out (TokenExpiredError included). Rejected frames
// and failures give nothing; the accessors give their documented texts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "config.h"
#include "data/candle_frame.h"
#include "data/signal_types.h"
#include "data/trend_record.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_cache.h"

namespace kestrelvane {

class TrendDetector {
 public:
  explicit TrendDetector(std::shared_ptr<Config> config,
                         std::shared_ptr<DynamicSignalEngine> signal_engine = nullptr);

  // The rule engine `detect` evaluates; null after cleanup or when none was given.
  std::shared_ptr<DynamicSignalEngine> signal_engine() const;
  std::shared_ptr<Config> config() const;
  void set_signal_engine(std::shared_ptr<DynamicSignalEngine> signal_engine);

  // The trend record for `symbol`; nothing for a missing or empty frame, a
  // frame lacking one of low/high/open/close/volume (a column shorter or
  // longer than `time` counts as missing), or a failure. `current_position`
  // is the state's position ("Call", "Put" or nothing).
  // The record is typed (data/trend_record.h): its map is built only when
  // read, and each bar time is written as text once, in the first record
  // that holds the bar.
  std::optional<TrendRecord> detect(const std::optional<CandleFrame>& df, std::string_view symbol,
                                    const std::optional<std::string>& current_position = std::nullopt);

  // Stores the result as the state's option_signal_result and under
  // `option_signal` in its derivative_trend (every other key kept).
  void _update_state_with_signal_result(const SignalResult& signal_result);

  // The cache of the last successful evaluation (shared, never changed); an
  // empty cache before the first one and after cleanup.
  std::shared_ptr<const IndicatorCache> get_indicator_cache() const;
  // {active, slug, message} of the rule engine's strategy.
  Json get_active_strategy_info() const;
  // "✅ BUY_CALL: 75% | ⚠️ BUY_PUT: 30% | ❌ HOLD: 0%" of a result map.
  std::string get_confidence_summary(const Json& signal_result) const;
  std::string get_confidence_summary(const SignalResult& signal_result) const;
  // Empties the cache and drops the rule engine and the settings. Idempotent.
  void cleanup();

 private:
  // The bar times' texts of `bars`, each taken from the record before while
  // its bar stays in the frame, the others written; `bars` is kept for the
  // next record and must not change after. Throws when a time cannot be
  // written (then nothing is kept).
  void write_stamps(const std::vector<Instant>& times, std::shared_ptr<TrendBars> bars);
  // Stores the result on the state.
  void publish(SignalResultPtr signal_result);

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::shared_ptr<Config> config_;
  std::shared_ptr<DynamicSignalEngine> signal_engine_;
  std::shared_ptr<const IndicatorCache> last_cache_;

  std::mutex stamps_mutex_;
  // Guarded by stamps_mutex_: the bar times of the last record written and
  // its bars (null before the first), and whether those times are in order.
  std::vector<Instant> stamp_times_;
  std::shared_ptr<const TrendBars> stamp_bars_;
  bool stamp_times_in_order_ = true;
};

// One entry per value, rounded to 2 decimals (ties to even, as round()); null
// for a missing (NaN) or infinite value.
Json round_series(const std::vector<double>& series);
// A one-entry list.
Json round_series(double value);

// A value for display: reals rounded to 2 decimals, everything else unchanged.
Json to_native(const Json& value);

// The lines of the debug dump of a result map, joined by line breaks; nothing
// when no dump is written (no result, not available, or the rule_results /
// fired maps are malformed, each logged at DEBUG).
std::optional<std::string> signal_debug_text(const Json& result);
// Logs signal_debug_text at DEBUG as one record.
void _debug_signal_result(const Json& result);

}  // namespace kestrelvane
