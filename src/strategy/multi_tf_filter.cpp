/*
 * Judges whether a CALL or PUT entry agrees with the EMA trend of a symbol on several timeframes.
 * An entry question runs one analysis per timeframe, which looks for a fresh cached result,
 * otherwise takes the 1-minute bars from cache or broker, resamples them where needed and compares
 * the last close with a fast and a slow EMA. Finished results and base bars sit in two
 * time-limited maps under one timed recursive lock, while counters, broker pointer and sleep
 * function have a lock each. A cache lock that cannot be had in time counts as a miss or a skipped
 * store, so an analysis goes on without the cache. After cleanup the broker is gone, and analyses
 * that need new bars fail.
 */
#include "strategy/multi_tf_filter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "Utils/Utils.h"
#include "Utils/clock.h"
#include "Utils/errors.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "data/resample.h"
#include "strategy/indicators/series.h"
#include "Utils/value.h"

namespace kestrelvane {
namespace {

// The logger is built on first use, and the language makes that first initialisation safe across
// threads.
const Logger& mtf_log() {
  static const Logger log = get_logger("strategy.multi_tf_filter");
  return log;
}

// The cache key form of a symbol: trimmed and upper-cased.
std::string key_symbol(std::string_view symbol) { return upper_text(trim(symbol)); }

// Indian wall-clock time for the stamps shown in results. Cache ages are measured with now_utc()
// instead, so the two must not be compared.
DateTime local_now() { return ist_now().without_zone(); }

// Only NaN counts as missing. An infinite EMA passes this test, but EMAData::make turns it into
// 0.0, which is_valid() then refuses.
bool missing(double x) { return std::isnan(x); }

std::string timeframe_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < MultiTimeframeFilter::ALL_TIMEFRAMES.size(); ++i) {
    if (i) out += ", ";
    out += "'" + std::string(MultiTimeframeFilter::ALL_TIMEFRAMES[i]) + "'";
  }
  return out + "]";
}

// The match is exact, so "5m" or " 5" is not accepted for "5".
bool is_timeframe(std::string_view tf) {
  const auto& all = MultiTimeframeFilter::ALL_TIMEFRAMES;
  return std::find(all.begin(), all.end(), tf) != all.end();
}

// Carries the reason for a failure together with whatever was known by then, such as the bar
// count. analyze_timeframe returns these without storing them, so the next call tries again
// instead of repeating a cached failure.
TimeframeResult failed_result(std::string error, int data_points = 0,
                              std::optional<std::string> derived_from = std::nullopt) {
  TimeframeResult r;
  r.timestamp = local_now();
  r.error = std::move(error);
  r.data_points = data_points;
  r.derived_from = std::move(derived_from);
  return r;
}

// Rows in time order, a repeated time keeping its first row.
CandleFrame sorted_unique(const CandleFrame& frame) {
  // Row numbers are sorted rather than rows, so each kept row is copied once. The sort must be
  // stable: with times 9:16, 9:15, 9:16 the order becomes 1, 0, 2, and the earlier of the two 9:16
  // rows comes first and is the one kept.
  std::vector<std::size_t> order(frame.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return frame.time[a] < frame.time[b]; });
  CandleFrame out;
  out.reserve(frame.size());
  for (std::size_t i : order) {
    // After sorting, equal times are neighbours, so comparing with the last kept row finds every
    // repeat.
    if (!out.empty() && out.time.back() == frame.time[i]) continue;
    out.push_back(frame.row(i));
  }
  return out;
}

}  // namespace

std::string_view to_string(TrendDirection direction) {
  switch (direction) {
    case TrendDirection::BULLISH:
      return "BULLISH";
    case TrendDirection::BEARISH:
      return "BEARISH";
    case TrendDirection::NEUTRAL:
      break;
  }
  return "NEUTRAL";
}

// Any text other than CALL or PUT, in whatever letter case, gives NEUTRAL rather than an error.
TrendDirection trend_from_trade_direction(std::string_view trade_direction) {
  const std::string d = upper_text(trade_direction);
  if (d == "CALL") return TrendDirection::BULLISH;
  if (d == "PUT") return TrendDirection::BEARISH;
  return TrendDirection::NEUTRAL;
}

// A trend needs all three values in strict order. Slow 100, fast 101 and close 102 is bullish;
// with the close at 100.5 the same averages are neutral, because price has fallen back below the
// fast one. Equal or missing values are neutral too.
TrendDirection trend_from_ema_crossover(double fast, double slow, double close) {
  if (missing(fast) || missing(slow) || missing(close)) return TrendDirection::NEUTRAL;
  if (slow < fast && fast < close) return TrendDirection::BULLISH;
  if (slow > fast && fast > close) return TrendDirection::BEARISH;
  return TrendDirection::NEUTRAL;
}

// Rounds to four decimals before anything is compared, so direction() works on the rounded values:
// a fast EMA of 100.00004 and a slow one of 100.00001 both become 100.0 and read as neutral.
// Values that are not finite become 0.0, which keeps NaN and infinity out of the JSON.
EMAData EMAData::make(double fast, double slow, double close, std::optional<DateTime> timestamp,
                      std::optional<std::string> timeframe, int data_points) {
  auto clean = [](double x) { return std::isfinite(x) ? round_half_even(x, 4) : 0.0; };
  return EMAData{clean(fast), clean(slow), clean(close), std::move(timestamp), std::move(timeframe), data_points};
}

TrendDirection EMAData::direction() const { return trend_from_ema_crossover(fast_ema, slow_ema, close); }

// The tests for above zero are what catch a failed average, since make() has already replaced a
// value that is not finite with 0.0.
bool EMAData::is_valid() const {
  return std::isfinite(fast_ema) && std::isfinite(slow_ema) && std::isfinite(close) && fast_ema > 0 && slow_ema > 0;
}

Json EMAData::to_json() const {
  return Json{{"fast_ema", fast_ema},
              {"slow_ema", slow_ema},
              {"close", close},
              {"direction", std::string(to_string(direction()))},
              {"timestamp", timestamp ? Json(timestamp->isoformat()) : Json()},
              {"timeframe", timeframe ? Json(*timeframe) : Json()},
              {"data_points", data_points}};
}

Json TimeframeResult::to_json() const {
  return Json{{"direction", std::string(to_string(direction))},
              {"ema_data", ema_data ? ema_data->to_json() : Json()},
              {"cached", cached},
              {"timestamp", timestamp.isoformat()},
              {"error", error ? Json(*error) : Json()},
              {"data_points", data_points},
              {"derived_from", derived_from ? Json(*derived_from) : Json()}};
}

// The results are held as a list of pairs and become an object keyed by timeframe here.
Json MTFDecision::to_json() const {
  Json res = Json::object();
  for (const auto& [tf, r] : results) res[tf] = r.to_json();
  return Json{{"allowed", allowed},
              {"summary", summary},
              {"matches", matches},
              {"total", total},
              {"agreement_percentage", agreement_percentage},
              {"timestamp", timestamp.isoformat()},
              {"results", res}};
}

MultiTimeframeFilter::MultiTimeframeFilter(std::shared_ptr<BaseBroker> broker_api, int cache_ttl_seconds,
                                           std::chrono::milliseconds cache_lock_timeout)
    : _broker(std::move(broker_api)), _lock_timeout(cache_lock_timeout), _ttl(cache_ttl_seconds) {
  // A TTL of zero is accepted and in effect turns caching off, because _fresh() asks for an age
  // strictly below it. Throwing from the constructor means the destructor, and with it cleanup(),
  // does not run.
  if (cache_ttl_seconds < 0) {
    throw std::invalid_argument(fmt::format("cache_ttl_seconds must be >= 0, got {}", cache_ttl_seconds));
  }
  mtf_log().info("MultiTimeframeFilter initialized (TTL: {}s, agreement: {}/{})", cache_ttl_seconds,
                 REQUIRED_AGREEMENT, ALL_TIMEFRAMES.size());
}

// An explicit cleanup() beforehand makes this a no-op. cleanup() catches standard exceptions
// itself, which matters here because an exception leaving a destructor ends the program.
MultiTimeframeFilter::~MultiTimeframeFilter() {
  if (!_cleaned_up.load()) cleanup();
}

void MultiTimeframeFilter::set_sleeper(Sleeper sleeper) {
  std::lock_guard lock(_sleeper_lock);
  _sleeper = std::move(sleeper);
}

// The function is copied under the lock and called after the lock is released, so a long wait does
// not hold up set_sleeper(). Without a function set, the thread really sleeps.
void MultiTimeframeFilter::_sleep(std::chrono::milliseconds d) {
  Sleeper sleeper;
  {
    std::lock_guard lock(_sleeper_lock);
    sleeper = _sleeper;
  }
  if (sleeper) {
    sleeper(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The returned copy shares ownership, so a broker call in progress keeps its object alive even if
// cleanup() resets the member meanwhile. The result is null after cleanup, and callers must check
// for it.
std::shared_ptr<BaseBroker> MultiTimeframeFilter::_broker_snapshot() {
  std::lock_guard lock(_broker_lock);
  return _broker;
}

// The returned lock may not be held. Every caller has to test owns_lock() before touching either
// map; readers then report a miss and writers skip the store, so a busy cache costs a repeated
// analysis instead of an endless wait.
std::unique_lock<TimedRecursiveMutex> MultiTimeframeFilter::_cache_lock() {
  std::unique_lock lock(_lock, std::defer_lock);
  if (!lock.try_lock_for(_lock_timeout)) {
    mtf_log().warning("Could not acquire cache lock within {}s timeout", py_float(_lock_timeout.count() / 1000.0));
  }
  return lock;
}

// The TTL is read at the time of the check and not kept with the entry. With a TTL of 60, an entry
// is fresh at 59.9 seconds and stale at exactly 60.
bool MultiTimeframeFilter::_fresh(Instant stored) const {
  const auto age = std::chrono::duration<double>(now_utc() - stored).count();
  return age < _ttl.load();
}

// Returns a copy, so it stays valid once the lock is released. A stale entry is left in the map
// until a store, an eviction or a clearing replaces or removes it.
std::optional<TimeframeResult> MultiTimeframeFilter::_cached_result(const std::string& key) {
  auto lock = _cache_lock();
  if (!lock.owns_lock()) return std::nullopt;
  auto it = _cache.find(key);
  if (it == _cache.end() || !_fresh(it->second.second)) return std::nullopt;
  // The flag is set on the stored entry just before copying. The caller that computed the result
  // holds an earlier copy, so only results served from here are marked as cached.
  it->second.first.cached = true;
  return it->second.first;
}

void MultiTimeframeFilter::_store_result(const std::string& key, const TimeframeResult& result) {
  auto lock = _cache_lock();
  if (!lock.owns_lock()) return;
  // Makes room before inserting: with a limit of 100 and 100 entries, the one stored longest ago
  // goes and the new one brings the count back to 100. The test for an empty map matters when the
  // limit is zero, since min_element would then return end(), which must not be erased.
  if (static_cast<long long>(_cache.size()) >= _max_cache_size.load() && !_cache.empty()) {
    auto oldest = std::min_element(_cache.begin(), _cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    _cache.erase(oldest);
  }
  _cache[key] = {result, now_utc()};
}

// Hands out a full copy of the bars, which lets analyze_timeframe move from it without harming the
// cached frame.
std::optional<CandleFrame> MultiTimeframeFilter::_cached_base(const std::string& key) {
  auto lock = _cache_lock();
  if (!lock.owns_lock()) return std::nullopt;
  auto it = _base_data_cache.find(key);
  if (it == _base_data_cache.end() || !_fresh(it->second.second)) return std::nullopt;
  return it->second.first;
}

void MultiTimeframeFilter::_store_base(const std::string& key, const CandleFrame& frame) {
  auto lock = _cache_lock();
  if (!lock.owns_lock()) return;
  if (static_cast<long long>(_base_data_cache.size()) >= _max_base_cache_size.load() && !_base_data_cache.empty()) {
    auto oldest = std::min_element(_base_data_cache.begin(), _base_data_cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    _base_data_cache.erase(oldest);
    // The statistics lock is taken while the cache lock is held. Code that needs both must keep
    // this order; taking them the other way round could deadlock. The counter covers evictions of
    // base bars, not those in _store_result.
    std::lock_guard stats(_stats_lock);
    ++_stats.cache_cleanups;
  }
  _base_data_cache[key] = {frame, now_utc()};
}

void MultiTimeframeFilter::_update_stats(StatsUpdate update) {
  std::lock_guard lock(_stats_lock);
  ++_stats.total_requests;
  if (update.hit) {
    ++_stats.hits;
  } else {
    ++_stats.misses;
  }
  if (update.error) ++_stats.errors;
  if (update.derived) ++_stats.derivations;
}

// Gives sorted bars without repeated times, or nullopt for an empty symbol, a malformed frame or
// when all attempts have failed. A forced refresh skips reading the cache but still stores what it
// fetched. An expired token is the one failure passed on as an exception.
std::optional<CandleFrame> MultiTimeframeFilter::_fetch_base_data(std::string_view symbol, bool force_refresh) {
  if (trim(symbol).empty()) {
    mtf_log().warning("fetch_base_data called with empty symbol");
    return std::nullopt;
  }
  const std::string sym = key_symbol(symbol);
  // invalidate_cache() builds this same key to drop the bars, so the suffix must change in both
  // places together.
  const std::string key = sym + "_base";
  if (!force_refresh) {
    if (auto cached = _cached_base(key)) return cached;
  }
  const bool derivative = sym.find("CE") != std::string::npos || sym.find("PE") != std::string::npos ||
                          sym.find("FUT") != std::string::npos;
  std::string last_reason;
  for (int attempt = 1; attempt <= FETCH_ATTEMPTS; ++attempt) {
    try {
      // Read again on each attempt, so a changed base_data_days already counts for a retry. When
      // `derivative` is set, the setting is not used and five days are requested.
      const int days = derivative ? 5 : _base_data_days.load();
      auto broker = _broker_snapshot();
      // Thrown inside the try block, so a missing broker is logged and retried like a failed
      // request.
      if (!broker) throw std::runtime_error("no broker");
      auto frame = broker->get_history_for_timeframe(sym, std::string(BASE_TIMEFRAME), days);
      // An empty answer is treated as a passing failure: it records the reason and falls through
      // to the wait and the next attempt.
      if (!frame || frame->empty()) {
        last_reason = "No data returned for " + sym;
      } else {
        std::vector<std::string> short_columns;
        const std::pair<const char*, const std::vector<double>*> columns[] = {
            {"open", &frame->open}, {"high", &frame->high}, {"low", &frame->low}, {"close", &frame->close}};
        for (const auto& [name, values] : columns) {
          if (values->size() != frame->size()) short_columns.push_back(std::string("'") + name + "'");
        }
        // A price column whose length differs from the row count would be read out of range later.
        // This ends the fetch at once, without using up the remaining attempts.
        if (!short_columns.empty()) {
          std::string list;
          for (const auto& c : short_columns) list += (list.empty() ? "" : ", ") + c;
          mtf_log().error("DataFrame missing columns for {}: [{}]", sym, list);
          return std::nullopt;
        }
        // Volume takes no part in the EMAs, so a column of the wrong length is replaced by zeros
        // instead of failing the fetch. sorted_unique() and the resampling still need one value
        // per row.
        if (frame->volume.size() != frame->size()) frame->volume.assign(frame->size(), 0.0);
        CandleFrame clean = sorted_unique(*frame);
        // Only a warning: a short frame is still cached and returned, and analyze_timeframe
        // decides for each timeframe whether the bars suffice.
        if (clean.size() < static_cast<std::size_t>(2 * EMA_SLOW)) {
          mtf_log().warning("Limited base data for {}: {} bars", sym, clean.size());
        }
        _store_base(key, clean);
        return clean;
      }
    } catch (const TokenExpiredError&) {
      // Trying again cannot renew a token, so this leaves the loop at once. The handler has to
      // stand before the one for std::exception, which would otherwise catch it and retry.
      throw;
    } catch (const std::exception& e) {
      mtf_log().warning("Attempt {}/{} failed for {}: {}", attempt, FETCH_ATTEMPTS, sym, e.what());
      last_reason = e.what();
    }
    // The wait grows with the attempt, one second after the first and two after the second. There
    // is none after the last, as nothing follows it.
    if (attempt < FETCH_ATTEMPTS) _sleep(std::chrono::seconds(attempt));
  }
  mtf_log().error("Failed to fetch base data for {} after {} attempts: {}", sym, FETCH_ATTEMPTS, last_reason);
  return std::nullopt;
}

// Builds coarser bars from the 1-minute ones. The base timeframe has no branch here, so the caller
// must handle it itself. An unknown timeframe gives the frame back unchanged, while a failed
// resampling gives an empty frame, which the caller reports as no data.
CandleFrame MultiTimeframeFilter::_resample_to_timeframe(const CandleFrame& frame, std::string_view tf) const {
  if (frame.empty()) return {};
  int minutes = 0;
  if (tf == "5") {
    minutes = 5;
  } else if (tf == "15") {
    minutes = 15;
  } else if (tf == "30") {
    minutes = 30;
  } else if (tf == "60") {
    minutes = 60;
  } else {
    mtf_log().warning("Unknown target timeframe: {}", tf);
    return frame;
  }
  try {
    // A plain clock grid from Indian midnight, without the session trimming of the candle store.
    const CandleFrame bins = resample(frame, minutes, BarAnchor::first_midnight);
    CandleFrame out;
    out.reserve(bins.size());
    // Bins whose high or low is NaN are left out, so they neither enter the averages nor count
    // towards the minimum number of bars.
    for (std::size_t i = 0; i < bins.size(); ++i)
      if (!missing(bins.high[i]) && !missing(bins.low[i]))
        out.push_back(Candle{bins.time[i], bins.open[i], bins.high[i], bins.low[i], bins.close[i], bins.volume[i],
                             std::nullopt});
    if (out.size() < static_cast<std::size_t>(EMA_SLOW)) {
      mtf_log().warning("Resampled {}m data has only {} bars", tf, out.size());
    }
    return out;
  } catch (const std::exception& e) {
    mtf_log().error("Error resampling to {}m: {}", tf, e.what());
    return {};
  }
}

std::optional<EMAData> MultiTimeframeFilter::_calculate_emas(const CandleFrame& frame, std::string_view tf) const {
  try {
    // The slow average needs at least EMA_SLOW bars before it has a first value.
    if (frame.empty() || frame.size() < static_cast<std::size_t>(EMA_SLOW)) return std::nullopt;
    const auto fast = ind::ema(frame.close, EMA_FAST);
    const auto slow = ind::ema(frame.close, EMA_SLOW);
    if (fast.size() != frame.size() || slow.size() != frame.size()) {
      mtf_log().warning("EMA calculation returned None for {}m", tf);
      return std::nullopt;
    }
    auto all_missing = [](const std::vector<double>& s) { return std::all_of(s.begin(), s.end(), missing); };
    if (all_missing(fast) || all_missing(slow)) {
      mtf_log().warning("EMA calculation returned empty for {}m", tf);
      return std::nullopt;
    }
    // Only the newest bar decides the trend, so the frame must be in time order; sorted_unique()
    // sees to that for the base bars.
    const double f = fast.back();
    const double s = slow.back();
    const double c = frame.close.back();
    if (missing(f) || missing(s) || missing(c)) {
      mtf_log().warning("Invalid EMA values for {}m", tf);
      return std::nullopt;
    }
    return EMAData::make(f, s, c, local_now(), std::string(tf), static_cast<int>(frame.size()));
  } catch (const std::exception& e) {
    mtf_log().error("Error calculating EMAs for {}m: {}", tf, e.what());
    return std::nullopt;
  }
}

// The symbol and timeframe checks come before the counters and the cache, so a rejected call is
// not counted and does not reach the broker. The cache lock is not held during the fetch: two
// threads that miss together each do the work, and the later store wins. TokenExpiredError passes
// through to the caller.
TimeframeResult MultiTimeframeFilter::analyze_timeframe(std::string_view symbol, std::string_view tf) {
  if (trim(symbol).empty()) return failed_result("Empty symbol provided");
  const std::string sym = key_symbol(symbol);
  if (!is_timeframe(tf)) {
    mtf_log().warning("Invalid timeframe: {}, expected one of {}", tf, timeframe_list());
    return failed_result("Invalid timeframe: " + std::string(tf));
  }
  // Keys look like "SYM_5". invalidate_cache() relies on the symbol and underscore coming first to
  // find all timeframes of a symbol.
  const std::string key = sym + "_" + std::string(tf);
  try {
    if (auto cached = _cached_result(key)) {
      _update_stats({.hit = true});
      return *cached;
    }
  } catch (const std::exception& e) {
    // A failing cache look-up is treated as a miss, so the analysis goes on with a fresh
    // calculation.
    mtf_log().warning("Cache access error: {}", e.what());
  }
  _update_stats({});

  // The bars are cached per symbol, not per timeframe. While they stay fresh, analysing the other
  // timeframes of the same symbol needs no further broker request.
  auto base = _fetch_base_data(symbol);
  if (!base) return failed_result("Failed to fetch base 1-minute data");

  CandleFrame frame;
  std::optional<std::string> derived_from;
  if (tf == BASE_TIMEFRAME) {
    frame = std::move(*base);
  } else {
    frame = _resample_to_timeframe(*base, tf);
    derived_from = std::string(BASE_TIMEFRAME);
    _update_stats({.derived = true});
  }
  if (frame.empty()) {
    return failed_result("Resampling to " + std::string(tf) + "m produced no data", 0, derived_from);
  }
  const int bars = static_cast<int>(frame.size());
  // Checked after resampling, because the count shrinks with the timeframe: 300 one-minute bars
  // make only about 20 of fifteen minutes. A coarse timeframe can therefore fail where the base
  // one passes.
  if (bars < EMA_SLOW) {
    return failed_result(fmt::format("Insufficient data: {} bars (need {})", bars, EMA_SLOW), bars, derived_from);
  }
  auto emas = _calculate_emas(frame, tf);
  if (!emas || !emas->is_valid()) return failed_result("EMA calculation failed", bars, derived_from);

  TimeframeResult result;
  // The direction must be read before the next line moves `emas` away.
  result.direction = emas->direction();
  result.ema_data = std::move(emas);
  result.timestamp = local_now();
  result.data_points = bars;
  result.derived_from = derived_from;
  _store_result(key, result);
  return result;
}

// Asks each timeframe in turn and counts votes. Timeframes that failed are left out of `total`, so
// they neither agree nor disagree, but they still appear in the results and in the summary. A
// blank symbol is let through without any analysis.
MTFDecision MultiTimeframeFilter::analyze_entry(std::string_view symbol, std::string_view trade_direction) {
  MTFDecision decision;
  decision.timestamp = local_now();
  if (trim(symbol).empty()) {
    decision.allowed = true;
    decision.summary = "MTF: No symbol (bypassed)";
    return decision;
  }
  const TrendDirection target = trend_from_trade_direction(trade_direction);
  std::string marks;
  for (std::string_view tf : ALL_TIMEFRAMES) {
    TimeframeResult r = analyze_timeframe(symbol, tf);
    const char* mark = "✗";
    if (!r.is_valid()) {
      mark = "!";
    } else {
      ++decision.total;
      if (r.direction == target) {
        ++decision.matches;
        mark = "✓";
      } else if (r.direction == TrendDirection::NEUTRAL) {
        mark = "○";
      }
    }
    // Builds text such as "1m✓ 5m○ 15m!": ✓ agrees, ○ is neutral, ✗ opposes and ! could not be
    // analysed.
    marks += (marks.empty() ? "" : " ") + std::string(tf) + "m" + mark;
    decision.results.emplace_back(std::string(tf), std::move(r));
  }
  const int all = static_cast<int>(ALL_TIMEFRAMES.size());
  const double agreement = decision.total > 0 ? 100.0 * decision.matches / decision.total : 0.0;
  const int required = _required_agreement.load();
  // The count decides, not the percentage. With two required, 2 matches out of 3 valid (67%) are
  // allowed, while 1 out of 1 (100%) is blocked. As matches cannot exceed total, the second test
  // implies the first.
  decision.allowed = decision.total >= required && decision.matches >= required;
  std::string summary = "MTF: " + marks;
  if (decision.total < all) summary += fmt::format(" ({} invalid)", all - decision.total);
  summary += fmt::format(" -> {} ({}/{} agree, {}%)", decision.allowed ? "ALLOWED" : "BLOCKED", decision.matches,
                         decision.total, fixed(agreement, 0));
  decision.summary = summary;
  decision.agreement_percentage = Utils::round_off(agreement);
  mtf_log().info("[MTF] {}", decision.summary);
  return decision;
}

std::pair<bool, std::string> MultiTimeframeFilter::should_allow_entry(std::string_view symbol,
                                                                      std::string_view trade_direction) {
  auto decision = analyze_entry(symbol, trade_direction);
  return {decision.allowed, decision.summary};
}

// A failed analysis and a truly neutral trend both read "NEUTRAL"; callers that must tell them
// apart need analyze_timeframe.
std::string MultiTimeframeFilter::get_direction(std::string_view symbol, std::string_view tf) {
  const auto r = analyze_timeframe(symbol, tf);
  return std::string(to_string(r.is_valid() ? r.direction : TrendDirection::NEUTRAL));
}

// Failed timeframes appear with their error text. An exception discards the entries gathered so
// far and gives an empty object, and unlike get_timeframe_alignment this holds for an expired
// token as well.
Json MultiTimeframeFilter::get_detailed_results(std::string_view symbol) {
  try {
    Json out = Json::object();
    for (std::string_view tf : ALL_TIMEFRAMES) out[std::string(tf)] = analyze_timeframe(symbol, tf).to_json();
    return out;
  } catch (const std::exception& e) {  // TokenExpiredError included
    mtf_log().error("[MTF.get_detailed_results] Failed: {}", e.what());
    return Json::object();
  }
}

// Runs the whole entry analysis and returns only its percentage. The score does not take the
// required agreement into account, so it can be 100 for an entry that would be blocked.
double MultiTimeframeFilter::get_confluence_score(std::string_view symbol, std::string_view trade_direction) {
  return analyze_entry(symbol, trade_direction).agreement_percentage;
}

Json MultiTimeframeFilter::get_timeframe_alignment(std::string_view symbol) {
  try {
    Json directions = Json::object();
    Json quality = Json::object();
    int bullish = 0, bearish = 0, neutral = 0, invalid = 0;
    for (std::string_view tf : ALL_TIMEFRAMES) {
      const auto r = analyze_timeframe(symbol, tf);
      if (!r.is_valid()) {
        ++invalid;
        continue;
      }
      directions[std::string(tf)] = std::string(to_string(r.direction));
      quality[std::string(tf)] = Json{{"data_points", r.data_points}, {"derived", r.derived_from.has_value()}};
      if (r.direction == TrendDirection::BULLISH) {
        ++bullish;
      } else if (r.direction == TrendDirection::BEARISH) {
        ++bearish;
      } else {
        ++neutral;
      }
    }
    const int all = static_cast<int>(ALL_TIMEFRAMES.size());
    std::string bias = "NEUTRAL";
    double strength = 0.0;
    // A bias needs strictly more votes than each of the other two directions. Of three timeframes,
    // 2 bullish and 1 neutral give BULLISH with a strength of about 67; one of each stays NEUTRAL
    // with strength 0, though alignment_score is still 33.33. The divisor is all timeframes, not
    // only the valid ones, so each failure lowers the strength, unlike the percentage in
    // analyze_entry.
    if (bullish > bearish && bullish > neutral) {
      bias = "BULLISH";
      strength = Utils::round_off(100.0 * bullish / all);
    } else if (bearish > bullish && bearish > neutral) {
      bias = "BEARISH";
      strength = Utils::round_off(100.0 * bearish / all);
    }
    return Json{{"directions", directions},
                {"data_quality", quality},
                {"counts",
                 {{"bullish", bullish}, {"bearish", bearish}, {"neutral", neutral}, {"invalid", invalid},
                  {"valid", all - invalid}}},
                {"overall_bias", bias},
                {"bias_strength", strength},
                {"alignment_score", round_half_even(100.0 * std::max(bullish, bearish) / all, 2)},
                {"timestamp", local_now().isoformat()}};
  } catch (const TokenExpiredError&) {
    // Passed on so that the caller can tell an expired login from an empty answer.
    throw;
  } catch (const std::exception& e) {
    mtf_log().error("[MTF.get_timeframe_alignment] Failed: {}", e.what());
    return Json::object();
  }
}

void MultiTimeframeFilter::invalidate_cache(std::optional<std::string_view> symbol) {
  try {
    std::unique_lock lock(_lock, std::defer_lock);
    if (!lock.try_lock_for(_lock_timeout)) {
      mtf_log().warning("Could not acquire cache lock for invalidation");
      return;
    }
    // An empty symbol acts like none at all and clears both caches.
    if (symbol && !symbol->empty()) {
      const std::string sym = key_symbol(*symbol);
      const std::string prefix = sym + "_";
      std::size_t removed = 0;
      for (auto it = _cache.begin(); it != _cache.end();) {
        // Searching backwards from position 0 tests only the start of the key. The underscore in
        // the prefix keeps "ABC" from also removing "ABCD_5".
        if (it->first.rfind(prefix, 0) == 0) {
          // erase() returns the next entry; advancing the erased iterator instead would be
          // undefined.
          it = _cache.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      // The bars have to go as well, or the next analysis would rebuild its results from the old
      // ones. They are not part of the logged count.
      _base_data_cache.erase(sym + "_base");
      mtf_log().info("MTF cache invalidated for symbol {} ({} entries)", sym, removed);
    } else {
      const auto analysis = _cache.size();
      const auto base = _base_data_cache.size();
      _cache.clear();
      _base_data_cache.clear();
      mtf_log().info("MTF cache fully invalidated ({} analysis, {} base entries)", analysis, base);
    }
  } catch (const std::exception& e) {
    mtf_log().error("[MTF.invalidate_cache] Failed: {}", e.what());
  }
}

// Replaces the cached bars only. Timeframe results already in the cache are served until they
// expire, unless invalidate_cache() is called. An expired token gives false here rather than an
// exception.
bool MultiTimeframeFilter::refresh_base_data(std::string_view symbol) {
  try {
    auto frame = _fetch_base_data(symbol, true);
    if (frame && !frame->empty()) {
      mtf_log().info("Successfully refreshed base data for {}", symbol);
      return true;
    }
    return false;
  } catch (const std::exception& e) {  // TokenExpiredError included
    mtf_log().error("[MTF.refresh_base_data] Failed for {}: {}", symbol, e.what());
    return false;
  }
}

std::vector<std::string> MultiTimeframeFilter::get_supported_timeframes() const {
  return {ALL_TIMEFRAMES.begin(), ALL_TIMEFRAMES.end()};
}

Json MultiTimeframeFilter::get_config() {
  Json ttl = _ttl.load();
  // A whole TTL is reported as an integer, so 60.0 shows as 60 while 0.5 stays as it is.
  if (const auto whole = checked_whole(_ttl.load()); whole && static_cast<double>(*whole) == _ttl.load()) ttl = *whole;
  return Json{{"base_timeframe", std::string(BASE_TIMEFRAME)},
              {"derived_timeframes", Json::array({"5", "15"})},
              {"all_timeframes", Json::array({"1", "5", "15"})},
              {"ema_fast", EMA_FAST},
              {"ema_slow", EMA_SLOW},
              {"ttl_seconds", ttl},
              {"max_cache_size", _max_cache_size.load()},
              {"max_base_cache_size", _max_base_cache_size.load()},
              {"required_agreement", _required_agreement.load()},
              {"min_data_points", _min_data_points.load()},
              {"base_data_days", _base_data_days.load()},
              {"base_data_lookback", {{"1", 2}, {"5", 3}, {"15", 5}}}};
}

// Settings are handled one by one: unknown keys are skipped, a bad value is logged and skipped,
// and the remaining ones still apply. Unlike the cache look-ups, this waits for the lock without a
// time limit.
void MultiTimeframeFilter::update_config(const Json& updates) {
  if (!updates.is_object()) return;
  std::lock_guard lock(_lock);
  for (const auto& [key, value] : updates.items()) {
    // Stays null only for ttl_seconds, which is stored by its own branch; other unknown keys have
    // already left the loop before it could be dereferenced.
    std::atomic<int>* target = nullptr;
    if (key == "max_cache_size") {
      target = &_max_cache_size;
    } else if (key == "max_base_cache_size") {
      target = &_max_base_cache_size;
    } else if (key == "required_agreement") {
      target = &_required_agreement;
    } else if (key == "min_data_points") {
      target = &_min_data_points;
    } else if (key == "base_data_days") {
      target = &_base_data_days;
    } else if (key != "ttl_seconds") {
      continue;
    }
    // Booleans are ruled out before conversion so that true cannot pass as 1. The is_number()
    // tests below also refuse numbers written as text.
    const auto number = value.is_boolean() ? std::nullopt : to_decimal(value);
    if (key == "ttl_seconds") {
      if (!value.is_number() || !number || !std::isfinite(*number) || *number < 0) {
        mtf_log().warning("Invalid ttl_seconds: {}, must be >= 0", py_str(value));
        continue;
      }
      _ttl = *number;
    } else {
      // The cap of 1e9 applied after this check keeps the cast to int in range, since converting a
      // larger double would be undefined.
      if (!value.is_number() || !number || !std::isfinite(*number) || *number <= 0) {
        mtf_log().warning("Invalid {}: {}, must be > 0", key, py_str(value));
        continue;
      }
      *target = static_cast<int>(std::min(*number, 1e9));
    }
    mtf_log().info("Updated config: {} = {}", key, py_str(value));
    // These two settings affect how long entries live and how many days of bars they rest on, so
    // nothing cached under the old values is kept.
    if (key == "ttl_seconds" || key == "base_data_days") _clear_caches();
  }
}

// update_config() calls this with the lock already held, which works only because the mutex is
// recursive.
void MultiTimeframeFilter::_clear_caches() {
  std::lock_guard lock(_lock);
  _cache.clear();
  _base_data_cache.clear();
}

Json MultiTimeframeFilter::get_stats() {
  Counters c;
  {
    // The counters are copied and this lock released before the cache lock is taken, so the two
    // are not nested against the order used in _store_base.
    std::lock_guard lock(_stats_lock);
    c = _stats;
  }
  std::size_t cache_size = 0;
  std::size_t base_size = 0;
  {
    // If the lock cannot be had in time, both sizes are reported as 0. Otherwise they include
    // entries that have expired but are still in the maps.
    auto lock = _cache_lock();
    if (lock.owns_lock()) {
      cache_size = _cache.size();
      base_size = _base_data_cache.size();
    }
  }
  // Before the first request the rates are 0.0 instead of a division by zero.
  auto rate = [&](long long n) { return c.total_requests > 0 ? Utils::round_off(100.0 * n / c.total_requests) : 0.0; };
  return Json{{"hits", c.hits},
              {"misses", c.misses},
              {"errors", c.errors},
              {"total_requests", c.total_requests},
              {"derivations", c.derivations},
              {"cache_cleanups", c.cache_cleanups},
              {"hit_rate_percent", rate(c.hits)},
              {"derivation_rate_percent", rate(c.derivations)},
              {"cache_size", cache_size},
              {"base_data_cache_size", base_size}};
}

// Releases each lock before taking the next, so no lock order arises here. If the cache lock times
// out, the maps stay filled but the counters and the broker are still reset. Dropping the broker
// gives up only this object's share of it.
void MultiTimeframeFilter::cleanup() {
  try {
    mtf_log().info("[MultiTimeframeFilter] Starting cleanup");
    {
      auto lock = _cache_lock();
      if (lock.owns_lock()) {
        _cache.clear();
        _base_data_cache.clear();
      }
    }
    {
      std::lock_guard lock(_stats_lock);
      _stats = Counters{};
    }
    {
      std::lock_guard lock(_broker_lock);
      _broker.reset();
    }
    // Set after every step has succeeded; if an exception came earlier, the destructor tries the
    // cleanup once more.
    _cleaned_up = true;
    mtf_log().info("[MultiTimeframeFilter] Cleanup completed");
  } catch (const std::exception& e) {
    mtf_log().error("[MultiTimeframeFilter.cleanup] Error: {}", e.what());
  }
}

}  // namespace kestrelvane
