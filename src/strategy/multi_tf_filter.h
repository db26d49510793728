// Multi-timeframe entry filter: before a new entry the engine asks whether the
// index's trend on 1-, 5- and 15-minute bars agrees with the trade (EMA 9 and
// EMA 21 of the close against the last close); the entry goes ahead when at
// least two timeframes agree. The 1-minute history comes straight from the
// broker; 5 and 15 minutes are resampled from it on a midnight-aligned grid.
// History and verdicts are kept for the TTL (60 s).
//
// Threads: the engine's decision thread calls the analysis operations; the GUI
// thread empties the caches on a settings refresh. `_lock` (re-entrant, timed)
// guards both caches and the configuration; every cache access waits for it at
// most 5 s and otherwise carries on without the cache. The counters have their
// own lock. Broker calls and the EMA work run without either lock.
//
// Failures: a failure to get or use data becomes a NEUTRAL timeframe result
// with an error text, which blocks the entry. TokenExpiredError leaves
// analyze_timeframe, analyze_entry, should_allow_entry, get_direction,
// get_confluence_score and get_timeframe_alignment; the constructor throws
// std::invalid_argument for a negative TTL. Nothing else throws.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/timed_recursive_mutex.h"
#include "Utils/value.h"
#include "data/candle_frame.h"

namespace kestrelvane {

class BaseBroker;

enum class TrendDirection { BULLISH, BEARISH, NEUTRAL };

std::string_view to_string(TrendDirection direction);
// "CALL" -> BULLISH, "PUT" -> BEARISH (any case); anything else NEUTRAL.
TrendDirection trend_from_trade_direction(std::string_view trade_direction);
// slow < fast < close: BULLISH; slow > fast > close: BEARISH; any other order,
// ties and NaN values: NEUTRAL.
TrendDirection trend_from_ema_crossover(double fast, double slow, double close);

struct EMAData {
  // Rounded to 4 decimals when made; NaN becomes 0.0.
  double fast_ema = 0.0;
  double slow_ema = 0.0;
  double close = 0.0;
  std::optional<DateTime> timestamp;
  std::optional<std::string> timeframe;
  int data_points = 0;

  static EMAData make(double fast, double slow, double close, std::optional<DateTime> timestamp,
                      std::optional<std::string> timeframe, int data_points);
  TrendDirection direction() const;
  bool is_valid() const;
  Json to_json() const;
};

struct TimeframeResult {
  TrendDirection direction = TrendDirection::NEUTRAL;
  std::optional<EMAData> ema_data;
  bool cached = false;
  DateTime timestamp;  // when made, Indian wall clock
  std::optional<std::string> error;
  int data_points = 0;
  std::optional<std::string> derived_from;

  bool is_valid() const { return !error && data_points > 0; }
  Json to_json() const;
};

struct MTFDecision {
  bool allowed = false;
  std::string summary;
  int matches = 0;
  int total = 0;
  std::vector<std::pair<std::string, TimeframeResult>> results;  // in timeframe order
  double agreement_percentage = 0.0;
  DateTime timestamp;

  Json to_json() const;
};

class MultiTimeframeFilter {
 public:
  static constexpr std::string_view BASE_TIMEFRAME = "1";
  static constexpr std::array<std::string_view, 2> DERIVED_TIMEFRAMES = {"5", "15"};
  static constexpr std::array<std::string_view, 3> ALL_TIMEFRAMES = {"1", "5", "15"};
  static constexpr int EMA_FAST = 9;
  static constexpr int EMA_SLOW = 21;
  static constexpr int MIN_DATA_POINTS = 30;
  static constexpr int DEFAULT_TTL_SECONDS = 60;
  static constexpr int MAX_CACHE_SIZE = 1000;
  static constexpr int MAX_BASE_CACHE_SIZE = 100;
  static constexpr int REQUIRED_AGREEMENT = 2;
  static constexpr int BASE_DATA_DAYS = 2;
  static constexpr int FETCH_ATTEMPTS = 3;

  // Waits between history attempts; tests install one that records.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Throws std::invalid_argument("cache_ttl_seconds must be >= 0, got <ttl>").
  explicit MultiTimeframeFilter(std::shared_ptr<BaseBroker> broker_api,
                                int cache_ttl_seconds = DEFAULT_TTL_SECONDS,
                                std::chrono::milliseconds cache_lock_timeout = std::chrono::seconds(5));
  // Runs cleanup() unless it already ran.
  ~MultiTimeframeFilter();
  MultiTimeframeFilter(const MultiTimeframeFilter&) = delete;
  MultiTimeframeFilter& operator=(const MultiTimeframeFilter&) = delete;

  // (allowed, summary) of analyze_entry.
  std::pair<bool, std::string> should_allow_entry(std::string_view symbol, std::string_view trade_direction);
  MTFDecision analyze_entry(std::string_view symbol, std::string_view trade_direction);
  TimeframeResult analyze_timeframe(std::string_view symbol, std::string_view tf);
  // Direction of a valid result, else "NEUTRAL".
  std::string get_direction(std::string_view symbol, std::string_view tf);
  // Timeframe -> map form of its result; empty map on failure.
  Json get_detailed_results(std::string_view symbol);
  double get_confluence_score(std::string_view symbol, std::string_view trade_direction);
  Json get_timeframe_alignment(std::string_view symbol);
  // One symbol's verdicts and history, or (nothing) both caches whole.
  void invalidate_cache(std::optional<std::string_view> symbol = std::nullopt);
  // Fetches the history again past the cache; true when bars came back.
  bool refresh_base_data(std::string_view symbol);
  std::vector<std::string> get_supported_timeframes() const;
  Json get_config();
  // Accepts ttl_seconds (>= 0), max_cache_size, max_base_cache_size,
  // required_agreement, min_data_points, base_data_days (> 0); ignores other keys.
  void update_config(const Json& updates);
  Json get_stats();
  void cleanup();

  void set_sleeper(Sleeper sleeper);

 protected:
  std::optional<CandleFrame> _fetch_base_data(std::string_view symbol, bool force_refresh = false);
  // 5/15/30/60-minute bars on the midnight grid of Indian time.
  CandleFrame _resample_to_timeframe(const CandleFrame& frame, std::string_view tf) const;
  std::optional<EMAData> _calculate_emas(const CandleFrame& frame, std::string_view tf) const;

  // Guards both caches and the configuration below.
  mutable TimedRecursiveMutex _lock;

 private:
  struct StatsUpdate {
    bool hit = false;
    bool error = false;
    bool derived = false;
  };
  void _update_stats(StatsUpdate update);
  std::unique_lock<TimedRecursiveMutex> _cache_lock();
  std::optional<TimeframeResult> _cached_result(const std::string& key);
  void _store_result(const std::string& key, const TimeframeResult& result);
  std::optional<CandleFrame> _cached_base(const std::string& key);
  void _store_base(const std::string& key, const CandleFrame& frame);
  std::shared_ptr<BaseBroker> _broker_snapshot();
  bool _fresh(Instant stored) const;
  void _clear_caches();
  void _sleep(std::chrono::milliseconds d);

  std::mutex _broker_lock;
  std::shared_ptr<BaseBroker> _broker;  // guarded by _broker_lock
  const std::chrono::milliseconds _lock_timeout;

  // Guarded by _lock.
  std::map<std::string, std::pair<TimeframeResult, Instant>> _cache;
  std::map<std::string, std::pair<CandleFrame, Instant>> _base_data_cache;

  // Written under _lock by update_config; read anywhere.
  std::atomic<double> _ttl;
  std::atomic<int> _max_cache_size{MAX_CACHE_SIZE};
  std::atomic<int> _max_base_cache_size{MAX_BASE_CACHE_SIZE};
  std::atomic<int> _required_agreement{REQUIRED_AGREEMENT};
  std::atomic<int> _min_data_points{MIN_DATA_POINTS};
  std::atomic<int> _base_data_days{BASE_DATA_DAYS};
  std::atomic<bool> _cleaned_up{false};

  struct Counters {
    long long hits = 0;
    long long misses = 0;
    long long errors = 0;
    long long total_requests = 0;
    long long derivations = 0;
    long long cache_cleanups = 0;
  };
  std::recursive_mutex _stats_lock;
  Counters _stats;  // guarded by _stats_lock

  std::mutex _sleeper_lock;
  Sleeper _sleeper;  // guarded by _sleeper_lock
};

}  // namespace kestrelvane
