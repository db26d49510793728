// One symbol's 1-minute OHLCV bars: the system's single source of candles and
// of the symbol's current price. Filled from broker history (`fetch`), from a
// ready frame (`from_dataframe`) and from live ticks (`push_tick`); read as
// 1-minute or N-minute bars anchored at the 09:15 session open.
//
// Threads: push_tick runs on the WebSocket thread; fetch and the readers on
// the engine's pool and stage-2 worker, the main window's chart threads and the
// backtest thread, all at once. Every operation takes the store's own
// re-entrant lock; fetch calls the broker without it. Stores live in
// std::shared_ptr: a caller may keep using a store the registry has dropped.
//
// Times are UTC instants inside; the session (09:15:00 to 15:30:00, both
// inclusive, to the microsecond) and the bar grid are Indian time (+05:30).
// Frames handed out are fresh copies the caller may change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/clock.h"
#include "data/candle_frame.h"

namespace kestrelvane {

class BaseBroker;

class CandleStore {
 public:
  static constexpr int DEFAULT_MAX_BARS = 2000;

  explicit CandleStore(std::string symbol, std::shared_ptr<BaseBroker> broker = nullptr,
                       int max_bars = DEFAULT_MAX_BARS);

  // A store without broker, filled from `df` as a fetch would be (backtests).
  static std::shared_ptr<CandleStore> from_dataframe(const CandleFrame& df, std::string symbol = "",
                                                     int max_bars = DEFAULT_MAX_BARS);

  const std::string& symbol() const { return symbol_; }
  int max_bars() const { return max_bars_; }
  std::shared_ptr<BaseBroker> broker() const;
  void set_broker(std::shared_ptr<BaseBroker> broker);

  // Replaces the bars with the broker's 1-minute history of the last `days`
  // days (falling back to get_history with min(days*375+50, 5000) bars). With
  // `broker_type` the symbol and interval are put in that broker's form first.
  // False (old bars kept) when there is no broker or no usable data.
  // Throws TokenExpiredError.
  bool fetch(int days = 2, const std::optional<std::string>& broker_type = std::nullopt);

  // Folds one price into the forming bar; true exactly when this tick sealed
  // the previous bar. `ts` empty: now. Ticks outside the session change nothing.
  bool push_tick(std::optional<double> ltp, double volume = 0.0, std::optional<Instant> ts = std::nullopt);

  // minutes <= 1: the 1-minute bars; more: N-minute bars on the 09:15 grid,
  // only bins that fit inside the session. Empty when there is nothing. The
  // forming bar is never included. N-minute results are kept 5 seconds (until
  // the next seal or fill); the 1-minute result until the next seal or fill.
  std::optional<CandleFrame> resample(int minutes);
  std::optional<CandleFrame> get_1min() { return resample(1); }
  // `resample` after checking that `tz` names a zone; throws for an unknown one.
  // (Frames hold instants, so the zone only matters to whoever shows them.)
  std::optional<CandleFrame> get_data_in_timezone(int minutes, std::string_view tz = "Asia/Kolkata");

  // Time of the last stored row (the newest bar unless a fetch brought a later one).
  std::optional<Instant> last_bar_time() const;
  bool is_empty() const;
  int bar_count() const;
  // The forming bar's close, else the last row's close, else empty.
  std::optional<double> get_current_close() const;
  std::optional<double> get_current_index_price() const { return get_current_close(); }

  // True when empty; false outside the session; else true when now is more than
  // `max_gap_minutes` after the last bar.
  bool is_stale(int max_gap_minutes = 5) const;
  // True when empty; false outside the session; else true when now is more than
  // `max_gap_minutes` past last bar + `interval_minutes`.
  bool needs_update(int interval_minutes, int max_gap_minutes = 1) const;

  // Minute keys of the resample cache, in the order they were built.
  std::vector<int> cached_timeframes() const;
  // "<CandleStore symbol='NIFTY' bars=375 cached_timeframes=[1, 5]>"
  std::string to_string() const;

 private:
  struct CacheEntry {
    int minutes;
    CandleFrame frame;
    Instant built_at;
  };

  // Normalises a broker frame and replaces the bars with it; false (bars kept)
  // when nothing usable is left. Takes the lock.
  bool _ingest(const CandleFrame& df);
  void _flush_tick_bar();  // lock held
  void _trim_to_max_bars();  // lock held
  void _compact();           // lock held: drops the rows before _head

  const std::string symbol_;
  const int max_bars_;

  mutable std::recursive_mutex _lock;
  // --- guarded by _lock ---
  std::shared_ptr<BaseBroker> broker_;
  std::optional<CandleFrame> _df;
  std::size_t _head = 0;  // rows of _df before it are dropped (see _trim_to_max_bars)
  std::vector<CacheEntry> _resample_cache;
  std::optional<double> _tick_open, _tick_high, _tick_low, _tick_close;
  double _tick_volume = 0.0;
  std::optional<Instant> _tick_bar_start;
  std::optional<Instant> _last_flush_ts;
};

// Resamples any 1-minute frame (times sorted first). minutes <= 1 gives the
// sorted frame itself (no session filter, no duplicate removal). Empty for an
// empty input or nothing left.
std::optional<CandleFrame> resample_df(const CandleFrame& df_1min, int minutes);

// An empty `df` comes back as it is. Otherwise checks both zone names (throws
// std::runtime_error for an unknown one) and gives a copy of `df`: its times are instants, so only their display changes
// with the zone.
CandleFrame convert_timezone(const CandleFrame& df, std::optional<std::string_view> from_tz = std::nullopt,
                             std::string_view to_tz = "Asia/Kolkata");

}  // namespace kestrelvane
