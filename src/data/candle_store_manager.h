// The process-wide registry of candle stores: exactly one CandleStore per
// symbol, created on first use and handed the one shared broker; per-symbol
// shortcuts (push a tick, resample, read the current price) so callers need
// not hold a store; stores nobody asked for in a while are forgotten.
//
// Threads: used at once by the WebSocket thread (ticks), the engine's pool and
// stage-2 worker, the order executor, the main window's timers and chart
// thread, and the backtest thread. `_lock` (re-entrant) guards the maps, the
// broker and the mode; the shortcuts hold it only while finding the store and
// then work under the store's own lock. Lock order: registry lock first, store
// lock second; nothing here takes the registry lock while holding a store's.
// The broker is never called under the registry lock.
//
// Failures: get_store and create_from_dataframe let failures through after
// logging them; every other operation catches its own and gives the safe value
// written next to it. TokenExpiredError reaches the caller everywhere except in
// get_current_price.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "data/candle_frame.h"
#include "data/candle_store.h"

namespace kestrelvane {

class BaseBroker;

class CandleStoreManager {
 public:
  // Constructible on its own for tests; the program uses candle_store_manager().
  CandleStoreManager();
  CandleStoreManager(const CandleStoreManager&) = delete;
  CandleStoreManager& operator=(const CandleStoreManager&) = delete;

  // --- set-up -----------------------------------------------------------------
  // Sets the broker and the mode; with a broker, every store without one gets it
  // (stores that have a broker keep theirs).
  void initialize(std::shared_ptr<BaseBroker> broker, bool backtest_mode = false);
  // No broker, backtest mode on (until the next initialize); stores keep theirs.
  void initialize_for_backtest();
  // max_bars of stores created from now on without an explicit value.
  void set_default_max_bars(int max_bars);

  std::shared_ptr<BaseBroker> broker() const;
  bool backtest_mode() const;

  // --- store access (each counts as an access of the symbol) ---------------------
  // The registered store, or a new empty one (max_bars: the default; broker:
  // the registry's, none in backtest mode). `broker_type` is not used.
  std::shared_ptr<CandleStore> get_store(const std::string& symbol, std::optional<int> max_bars = std::nullopt,
                                         const std::optional<std::string>& broker_type = std::nullopt);
  // A store filled from `df`, registered in place of any store of that symbol.
  std::shared_ptr<CandleStore> create_from_dataframe(const std::string& symbol, const CandleFrame& df,
                                                     std::optional<int> max_bars = std::nullopt);
  // These three do not count as an access.
  bool has_store(const std::string& symbol) const;
  std::vector<std::string> get_all_symbols() const;  // registration order
  int get_store_count() const;
  // Drops the store (its holders keep it); false when there is none.
  bool remove_store(const std::string& symbol);

  // --- per-symbol shortcuts (create a missing store; count as an access) -----------
  bool push_tick(const std::string& symbol, std::optional<double> ltp, double volume = 0.0,
                 std::optional<Instant> timestamp = std::nullopt);                    // false on failure
  std::optional<CandleFrame> resample(const std::string& symbol, int minutes);       // empty on failure
  std::optional<CandleFrame> get_1min(const std::string& symbol);                    // empty on failure
  std::optional<Instant> last_bar_time(const std::string& symbol);                   // empty on failure
  bool is_empty(const std::string& symbol);                                          // true on failure
  int bar_count(const std::string& symbol);                                          // 0 on failure
  std::optional<CandleFrame> get_data_in_timezone(const std::string& symbol, int minutes,
                                                  std::string_view tz = "Asia/Kolkata");  // empty on failure
  // The live price without a broker call: the forming bar's close, else the
  // last bar's. Empty on any failure, TokenExpiredError included.
  std::optional<double> get_current_price(const std::string& symbol);

  // --- bulk -------------------------------------------------------------------------
  // Fetches `symbols` (empty: every registered symbol) in order; gives
  // {symbol: fetched}. On TokenExpiredError it stops and rethrows.
  Json fetch_all(int days = 2, const std::vector<std::string>& symbols = {},
                 const std::optional<std::string>& broker_type = std::nullopt);
  // Removes stores whose last access is more than `max_idle_minutes` ago;
  // gives how many (0 on failure).
  int cleanup_unused(int max_idle_minutes = 30);
  // Drops every store; broker, mode and default max_bars stay.
  void clear();
  // {symbol, bar_count, last_bar_time (ISO IST text or null), is_empty, max_bars,
  // cached_timeframes}; an empty map on failure.
  Json get_store_info(const std::string& symbol);
  Json get_all_store_info();

  // "<CandleStoreManager stores=2 backtest_mode=False broker=Yes>"
  std::string to_string() const;

  // Back to the state after construction (no stores, no broker, live mode,
  // default max_bars 2000). For tests.
  void reset();

 private:
  struct Entry {
    std::shared_ptr<CandleStore> store;
    Instant last_access;
  };

  bool remove_store_locked(const std::string& symbol);

  mutable std::recursive_mutex _lock;
  // --- guarded by _lock ---
  std::unordered_map<std::string, Entry> _stores;
  std::vector<std::string> _order;  // registration order of _stores' keys
  std::shared_ptr<BaseBroker> _broker;
  bool _backtest_mode = false;
  int _default_max_bars = CandleStore::DEFAULT_MAX_BARS;
};

// The one registry of the process, created on first use.
CandleStoreManager& candle_store_manager();

}  // namespace kestrelvane
