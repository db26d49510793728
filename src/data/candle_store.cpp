/*
 * Turns broker history, ready frames and live ticks into one capped table of 1-minute bars, `_df`,
 * and cuts wider bars from it on request. fetch and from_dataframe go through _ingest, which swaps
 * in a whole new table; push_tick builds a forming bar beside the table, and _flush_tick_bar moves
 * it in once a tick of a later minute arrives. Rows before `_head` count as dropped though still
 * present, so code that reads the table from its start has to call _compact first. Both ways of
 * changing the table clear the resample cache, and resample relies on that when it hands out a
 * cached copy.
 */
#include "data/candle_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <date/tz.h>

#include "Utils/OptionUtils.h"
#include "Utils/bar_grid.h"
#include "Utils/logging.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "data/resample.h"

namespace kestrelvane {

namespace {

const Logger& store_log() {
  static const Logger log = get_logger("data.candle_store");
  return log;
}

constexpr auto RESAMPLE_CACHE_TTL = std::chrono::seconds(5);
// 09:15 to 15:30 is 6 h 15 min, so 375 one-minute bars.
constexpr int BARS_PER_SESSION = 375;
constexpr int MAX_FALLBACK_BARS = 5000;

// The symbol and interval in a broker's own form; a failed lookup keeps the
// application's form.
std::pair<std::string, std::string> broker_form(const std::string& symbol, const std::optional<std::string>& broker_type) {
  std::pair<std::string, std::string> out{symbol, "1"};
  if (!broker_type) return out;
  try {
    out.first = OptionUtils::get_index_symbol_for_broker(symbol, *broker_type);
  } catch (const std::exception&) {
    out.first = symbol;
  }
  // A try of its own, so a symbol that cannot be translated does not cost the interval its
  // translation.
  try {
    out.second = OptionUtils::translate_interval("1", *broker_type);
  } catch (const std::exception&) {
    out.second = "1";
  }
  return out;
}

bool has_price(double v) { return !std::isnan(v); }

// `rows` sets both the choice and the order: a sorted index list gives a sorted frame. The indices
// must be valid in all columns, so callers check columns_agree first.
CandleFrame take_rows(const CandleFrame& df, const std::vector<std::size_t>& rows) {
  CandleFrame out;
  if (df.oi) out.oi.emplace();
  out.reserve(rows.size());
  for (std::size_t i : rows) {
    out.time.push_back(df.time[i]);
    out.open.push_back(df.open[i]);
    out.high.push_back(df.high[i]);
    out.low.push_back(df.low[i]);
    out.close.push_back(df.close[i]);
    out.volume.push_back(df.volume[i]);
    if (out.oi) out.oi->push_back((*df.oi)[i]);
  }
  return out;
}

// N-minute bars on one unbroken grid from 09:15 of the earliest bar's day,
// keeping only bars that fit inside the session; columns other than OHLCV are
// dropped.
CandleFrame do_resample(const CandleFrame& df, int minutes) {
  // With 60 minutes the bins start at 09:15, 10:15 and so on; the one at 15:15 would end at 16:15,
  // past the close, and is left out below. That check gets only a bin's start and width, not how
  // many 1-minute bars it holds, so a partly filled bin is not dropped here.
  CandleFrame bins = resample(df, minutes, BarAnchor::first_session_open);
  bins.oi.reset();
  CandleFrame out;
  out.reserve(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i)
    if (bar_fits_session(bins.time[i], std::chrono::minutes(minutes))) out.push_back(bins.row(i));
  return out;
}

}  // namespace

// A cap of zero or less becomes the default, so max_bars_ is at least 1. _ingest and
// _trim_to_max_bars rely on this: it keeps at least one live row in a table that has rows.
CandleStore::CandleStore(std::string symbol, std::shared_ptr<BaseBroker> broker, int max_bars)
    : symbol_(std::move(symbol)), max_bars_(max_bars > 0 ? max_bars : DEFAULT_MAX_BARS), broker_(std::move(broker)) {}

// The result of _ingest is not passed on: a frame with no usable bars gives an empty store, which
// callers can tell by is_empty.
std::shared_ptr<CandleStore> CandleStore::from_dataframe(const CandleFrame& df, std::string symbol, int max_bars) {
  auto store = std::make_shared<CandleStore>(std::move(symbol), nullptr, max_bars);
  store->_ingest(df);
  return store;
}

std::shared_ptr<BaseBroker> CandleStore::broker() const {
  std::lock_guard lk(_lock);
  return broker_;
}

void CandleStore::set_broker(std::shared_ptr<BaseBroker> broker) {
  std::lock_guard lk(_lock);
  broker_ = std::move(broker);
}

// Works on row indices first (filter, sort, drop repeats, cut to the cap) and copies the surviving
// rows once at the end. The forming tick bar is left alone, so a bar begun before a fetch goes on
// filling and, when sealed, replaces the fetched row of its minute.
bool CandleStore::_ingest(const CandleFrame& df) {
  try {
    // Must come before the loop, which uses one index for all columns.
    if (!df.columns_agree()) {
      store_log().error("[CandleStore._ingest] Columns of unequal length.");
      return false;
    }
    std::vector<std::size_t> keep;
    keep.reserve(df.size());
    for (std::size_t i = 0; i < df.size(); ++i) {
      if (!has_price(df.open[i]) || !has_price(df.high[i]) || !has_price(df.low[i]) || !has_price(df.close[i])) {
        continue;
      }
      if (!in_session(df.time[i])) continue;
      keep.push_back(i);
    }
    // Stable, so that among equal times the row that came first in `df` is the one the next step
    // keeps.
    std::stable_sort(keep.begin(), keep.end(), [&](std::size_t a, std::size_t b) { return df.time[a] < df.time[b]; });
    // One row per time: the first of a run of equal times stays.
    keep.erase(std::unique(keep.begin(), keep.end(),
                           [&](std::size_t a, std::size_t b) { return df.time[a] == df.time[b]; }),
               keep.end());
    // Drops from the front, the oldest rows: with a cap of 2000 and 2250 rows left, the first 250
    // go.
    if (keep.size() > static_cast<std::size_t>(max_bars_)) {
      keep.erase(keep.begin(), keep.end() - max_bars_);
    }
    if (keep.empty()) {
      store_log().warning("[CandleStore._ingest] No bars inside the session for '{}'; keeping the stored bars.",
                          symbol_);
      return false;
    }
    CandleFrame normalised = take_rows(df, keep);
    for (double& v : normalised.volume) {
      if (std::isnan(v)) v = 0.0;
    }
    // Taken only now, so readers and ticks wait for the swap and not for the sorting. `_head` and
    // the cache have to change with the table: an old `_head` would hide rows of the new one, and
    // a cached 1-minute frame has no age limit that would retire it.
    std::lock_guard lk(_lock);
    _df = std::move(normalised);
    _head = 0;
    _resample_cache.clear();
    return true;
  } catch (const std::exception& e) {
    store_log().error("[CandleStore._ingest] {}", e.what());
    return false;
  }
}

bool CandleStore::fetch(int days, const std::optional<std::string>& broker_type) {
  try {
    // A copy of the pointer keeps this broker alive through the slow calls below, even if
    // set_broker puts in another meanwhile.
    auto broker = this->broker();
    if (!broker) {
      store_log().warning("[CandleStore.fetch] No broker configured.");
      return false;
    }
    const auto [broker_symbol, interval] = broker_form(symbol_, broker_type);

    std::optional<CandleFrame> data;
    try {
      data = broker->get_history_for_timeframe(broker_symbol, interval, days);
    } catch (const TokenExpiredError&) {
      throw;
    } catch (const std::exception& e) {
      store_log().warning("[CandleStore] get_history_for_timeframe failed: {}  — falling back to get_history()",
                          e.what());
      data.reset();
    }
    // An empty answer leads to the fallback just as a failed call does.
    if (!data || data->empty()) {
      // 2 days ask for 2 * 375 + 50 = 800 bars; from 14 days on (5300) the limit of 5000 applies.
      const int length = std::min(days * BARS_PER_SESSION + 50, MAX_FALLBACK_BARS);
      try {
        data = broker->get_history(broker_symbol, interval, length);
      } catch (const TokenExpiredError&) {
        throw;
      } catch (const std::exception& e) {
        store_log().warning("[CandleStore] get_history fallback also failed: {}", e.what());
        return false;
      }
    }
    if (!data || data->empty()) {
      store_log().warning("[CandleStore] Broker returned empty 1-min data for '{}'", broker_symbol);
      return false;
    }
    if (!_ingest(*data)) return false;
    store_log().info("[CandleStore] Loaded {} 1-min bars for '{}'", bar_count(), symbol_);
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    store_log().error("[CandleStore.fetch] {}", e.what());
    return false;
  }
}

// Only a tick of a later minute seals a bar; no timer does. Ticks at 09:15:10 (100), 09:15:40
// (103) and 09:16:05 (101) return false, false, true: the third stores the 09:15 bar with open and
// low 100, high and close 103, then opens 09:16 at 101. A minute without ticks gets no row.
bool CandleStore::push_tick(std::optional<double> ltp, double volume, std::optional<Instant> ts) {
  if (!ltp || std::isnan(*ltp)) return false;
  const Instant t = ts ? *ts : now_utc();
  if (!in_session(t)) return false;
  const Instant minute = floor_minute(t);
  const double price = *ltp;
  const double vol = std::isnan(volume) ? 0.0 : volume;

  std::lock_guard lk(_lock);
  bool sealed = false;
  // Sealing has to come before the new bar starts, as both use the same `_tick_` fields. One lock
  // covers both, so a reader does not see the gap between them.
  if (_tick_bar_start && minute > *_tick_bar_start) {
    _flush_tick_bar();
    sealed = true;
  }
  if (!_tick_bar_start || !_tick_open) {
    _tick_bar_start = minute;
    _tick_open = _tick_high = _tick_low = _tick_close = price;
    _tick_volume = vol;
    return sealed;
  }
  // Same minute, or an earlier one: the forming bar takes it.
  _tick_high = std::max(*_tick_high, price);
  _tick_low = std::min(*_tick_low, price);
  _tick_close = price;
  _tick_volume += vol;
  return sealed;
}

// The four price fields are set and reset together, so testing `_tick_open` is enough to read the
// other three.
void CandleStore::_flush_tick_bar() {
  if (!_tick_bar_start || !_tick_open) return;
  const Candle bar{*_tick_bar_start, *_tick_open, *_tick_high, *_tick_low, *_tick_close, _tick_volume, std::nullopt};
  if (!_df) _df.emplace();
  CandleFrame& df = *_df;
  // A sealed minute the table already holds replaces that row where it is.
  // Bars are sealed in time order, so the last row is the only one worth a
  // look unless this bar is older than it.
  std::optional<std::size_t> same;
  if (df.size() > _head && df.time.back() == bar.time) {
    same = df.size() - 1;
  } else if (df.size() > _head && bar.time < df.time.back()) {
    // Starts at `_head` so that a dropped row is not taken for a match.
    auto it = std::find(df.time.begin() + static_cast<std::ptrdiff_t>(_head), df.time.end(), bar.time);
    if (it != df.time.end()) same = static_cast<std::size_t>(it - df.time.begin());
  }
  if (same) {
    df.open[*same] = bar.open;
    df.high[*same] = bar.high;
    df.low[*same] = bar.low;
    df.close[*same] = bar.close;
    df.volume[*same] = bar.volume;
    // A tick brings no `oi` value; NaN marks that and, in the append below, keeps the column as
    // long as the others.
    if (df.oi) (*df.oi)[*same] = std::numeric_limits<double>::quiet_NaN();
  } else {
    df.time.push_back(bar.time);
    df.open.push_back(bar.open);
    df.high.push_back(bar.high);
    df.low.push_back(bar.low);
    df.close.push_back(bar.close);
    df.volume.push_back(bar.volume);
    if (df.oi) df.oi->push_back(std::numeric_limits<double>::quiet_NaN());
  }
  _trim_to_max_bars();
  _resample_cache.clear();
  _last_flush_ts = now_utc();
  _tick_open.reset();
  _tick_high.reset();
  _tick_low.reset();
  _tick_close.reset();
  _tick_volume = 0.0;
  _tick_bar_start.reset();
}

// At the cap a seal only moves the first live row on; the dropped rows are
// removed in one go when as many have gathered as the cap holds, or before
// anything reads the whole table.
void CandleStore::_trim_to_max_bars() {
  if (!_df) return;
  const std::size_t cap = static_cast<std::size_t>(max_bars_);
  // With a cap of 2000, the 2001st row moves `_head` to 1. At 4000 rows `_head` reaches 2000 and
  // _compact erases them together, so one large erase serves 2000 seals.
  if (_df->size() - _head > cap) _head = _df->size() - cap;
  if (_head >= cap) _compact();
}

// Removes the same number of rows from each column, so they stay aligned, then sets `_head` to 0
// because the first live row is now row 0.
void CandleStore::_compact() {
  if (!_df || _head == 0) return;
  const auto drop = static_cast<std::ptrdiff_t>(_head);
  CandleFrame& df = *_df;
  df.time.erase(df.time.begin(), df.time.begin() + drop);
  df.open.erase(df.open.begin(), df.open.begin() + drop);
  df.high.erase(df.high.begin(), df.high.begin() + drop);
  df.low.erase(df.low.begin(), df.low.begin() + drop);
  df.close.erase(df.close.begin(), df.close.begin() + drop);
  df.volume.erase(df.volume.begin(), df.volume.begin() + drop);
  if (df.oi) df.oi->erase(df.oi->begin(), df.oi->begin() + drop);
  _head = 0;
}

std::optional<CandleFrame> CandleStore::resample(int minutes) {
  std::lock_guard lk(_lock);
  // Needed before the table is copied or binned whole below; otherwise rows beyond the cap would
  // come back.
  _compact();
  if (!_df || _df->empty()) return std::nullopt;
  const int key = minutes <= 1 ? 1 : minutes;
  const Instant now = now_utc();
  auto it = std::find_if(_resample_cache.begin(), _resample_cache.end(),
                         [&](const CacheEntry& e) { return e.minutes == key; });
  if (key == 1) {
    // The 1-minute entry has no age check: whatever changes the table clears the cache, so an
    // entry that is still there matches it.
    if (it == _resample_cache.end()) {
      _resample_cache.push_back({1, *_df, now});
      return _resample_cache.back().frame;
    }
    return it->frame;
  }
  if (it != _resample_cache.end()) {
    const bool sealed_since = _last_flush_ts && *_last_flush_ts > it->built_at;
    if (!sealed_since && now - it->built_at < RESAMPLE_CACHE_TTL) return it->frame;
    // Erased before the rebuild, so a width has at most one entry. If the rebuild fails or gives
    // no bars, nothing is cached and the next call tries again.
    _resample_cache.erase(it);
  }
  try {
    CandleFrame out = do_resample(*_df, key);
    if (out.empty()) return std::nullopt;
    _resample_cache.push_back({key, out, now});
    return out;
  } catch (const std::exception& e) {
    store_log().error("[CandleStore._do_resample] {}", e.what());
    return std::nullopt;
  }
}

std::optional<CandleFrame> CandleStore::get_data_in_timezone(int minutes, std::string_view tz) {
  date::locate_zone(tz);  // an unknown zone fails to the caller
  return resample(minutes);
}

std::optional<Instant> CandleStore::last_bar_time() const {
  std::lock_guard lk(_lock);
  if (!_df || _df->empty()) return std::nullopt;
  // back() is a live row even when `_head` is above 0, because the cap of at least 1 keeps `_head`
  // below the row count.
  return _df->time.back();
}

bool CandleStore::is_empty() const {
  std::lock_guard lk(_lock);
  return !_df || _df->empty();
}

int CandleStore::bar_count() const {
  std::lock_guard lk(_lock);
  return _df ? static_cast<int>(_df->size() - _head) : 0;
}

std::optional<double> CandleStore::get_current_close() const {
  std::lock_guard lk(_lock);
  // Cleared by a seal, after which the stored row carries the same close.
  if (_tick_close) return _tick_close;
  if (_df && !_df->empty()) return _df->close.back();
  return std::nullopt;
}

// last_bar_time locks again on the same thread, hence the re-entrant mutex. Bars carry their
// starting minute: with a last bar of 10:00 and a gap of 5, 10:05:00 is not yet stale, anything
// later is.
bool CandleStore::is_stale(int max_gap_minutes) const {
  std::lock_guard lk(_lock);
  auto last = last_bar_time();
  if (!last) return true;
  const Instant now = now_utc();
  if (!in_session(now)) return false;
  return now - *last > std::chrono::minutes(max_gap_minutes);
}

// Holding the lock across the calls lets last_bar_time be read without a check after is_empty.
// With a 5-minute interval, a gap of 1 and a last bar of 10:00, it turns true after 10:06.
bool CandleStore::needs_update(int interval_minutes, int max_gap_minutes) const {
  std::lock_guard lk(_lock);
  if (is_empty()) return true;
  const Instant now = now_utc();
  if (!in_session(now)) return false;
  return now - (*last_bar_time() + std::chrono::minutes(interval_minutes)) > std::chrono::minutes(max_gap_minutes);
}

// An entry past its 5 seconds is still listed until resample next asks for that width or the cache
// is cleared.
std::vector<int> CandleStore::cached_timeframes() const {
  std::lock_guard lk(_lock);
  std::vector<int> keys;
  keys.reserve(_resample_cache.size());
  for (const auto& e : _resample_cache) keys.push_back(e.minutes);
  return keys;
}

std::string CandleStore::to_string() const {
  Json keys = Json::array();
  for (int m : cached_timeframes()) keys.push_back(m);
  return "<CandleStore symbol=" + py_repr(Json(symbol_)) + " bars=" + std::to_string(bar_count()) +
         " cached_timeframes=" + py_str(keys) + ">";
}

std::optional<CandleFrame> resample_df(const CandleFrame& df_1min, int minutes) {
  try {
    if (df_1min.empty()) return std::nullopt;
    // Caught by this function's own handler: the caller gets an empty result and the log the
    // reason.
    if (!df_1min.columns_agree()) throw std::invalid_argument("columns of unequal length");
    if (minutes <= 1) {
      CandleFrame out = take_rows(df_1min, time_order(df_1min));
      for (double& v : out.volume) {
        if (std::isnan(v)) v = 0.0;
      }
      return out;
    }
    CandleFrame out = do_resample(df_1min, minutes);
    if (out.empty()) return std::nullopt;
    return out;
  } catch (const std::exception& e) {
    store_log().error("[resample_df] {}", e.what());
    return std::nullopt;
  }
}

CandleFrame convert_timezone(const CandleFrame& df, std::optional<std::string_view> from_tz, std::string_view to_tz) {
  if (df.empty()) return df;
  // Called for its exception only; the zone it finds is not used.
  if (from_tz) date::locate_zone(*from_tz);
  date::locate_zone(to_tz);
  return df;
}

}  // namespace kestrelvane
