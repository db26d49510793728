/*
 * Keeps one shared CandleStore per symbol and passes calls by symbol on to it. Nearly all of them
 * go through get_store, which makes a missing store and renews its last access time, so even a
 * plain read can add an entry. `_stores` finds a store and `_order` keeps the symbols in the order
 * they were added; both change together under `_lock`. That lock covers the lookup but not the
 * store's own work in the forwarding calls, so a slow fetch does not hold up other symbols. Most
 * forwarding calls log an error and return an empty value, but let an expired token through.
 */
#include "data/candle_store_manager.h"

#include <algorithm>
#include <exception>

#include "Utils/errors.h"
#include "Utils/logging.h"
#include "broker/BaseBroker.h"
#include "Utils/time_utils.h"

namespace kestrelvane {

namespace {

const Logger& candle_store_manager_log() {
  static const Logger log = get_logger("data.candle_store_manager");
  return log;
}

}  // namespace

CandleStoreManager::CandleStoreManager() { candle_store_manager_log().info("CandleStoreManager initialized"); }

// Built on the first call and shared from then on; the language makes that first construction
// thread-safe.
CandleStoreManager& candle_store_manager() {
  static CandleStoreManager instance;
  return instance;
}

// May run after stores exist: those made without a broker get this one, while a store that has a
// broker keeps it. A null broker is stored too, and the injection is then skipped.
void CandleStoreManager::initialize(std::shared_ptr<BaseBroker> broker, bool backtest_mode) {
  try {
    std::lock_guard lk(_lock);
    _broker = std::move(broker);
    _backtest_mode = backtest_mode;
    candle_store_manager_log().info("CandleStoreManager initialized with broker: {}", _broker ? _broker->class_name() : "None");
    if (!_broker) return;
    int injected = 0;
    for (const auto& symbol : _order) {
      auto& store = _stores.at(symbol).store;
      // Takes the store's lock while holding the manager's. CandleStore does not call the manager,
      // so the two are taken in this order only; a call the other way round could deadlock.
      if (!store->broker()) {
        store->set_broker(_broker);
        ++injected;
      }
    }
    if (injected > 0) {
      candle_store_manager_log().info("CandleStoreManager: broker injected into {} pre-existing store(s)", injected);
    }
  } catch (const std::exception& e) {
    candle_store_manager_log().error("[CandleStoreManager.initialize] Failed: {}", e.what());
  }
}

void CandleStoreManager::initialize_for_backtest() {
  std::lock_guard lk(_lock);
  _broker.reset();
  _backtest_mode = true;
  candle_store_manager_log().info("CandleStoreManager initialized for backtest mode");
}

void CandleStoreManager::set_default_max_bars(int max_bars) {
  std::lock_guard lk(_lock);
  // Counts for stores made later; an existing store's cap is fixed when it is built. Zero or less
  // leaves the old default.
  if (max_bars > 0) _default_max_bars = max_bars;
}

std::shared_ptr<BaseBroker> CandleStoreManager::broker() const {
  std::lock_guard lk(_lock);
  return _broker;
}

bool CandleStoreManager::backtest_mode() const {
  std::lock_guard lk(_lock);
  return _backtest_mode;
}

// `max_bars` matters only when the store is made here; for a known symbol the existing store comes
// back with the cap it has. Lookup and insertion share one lock, so two threads asking for a new
// symbol get the same store.
std::shared_ptr<CandleStore> CandleStoreManager::get_store(const std::string& symbol, std::optional<int> max_bars,
                                                           const std::optional<std::string>& /*broker_type*/) {
  try {
    const Instant now = now_utc();
    std::lock_guard lk(_lock);
    if (auto it = _stores.find(symbol); it != _stores.end()) {
      // cleanup_unused judges by this time. Work done through a store pointer the caller kept does
      // not renew it.
      it->second.last_access = now;
      return it->second.store;
    }
    const int bars = max_bars.value_or(_default_max_bars);
    candle_store_manager_log().info("Creating new CandleStore for {} with max_bars={}", symbol, bars);
    // In backtest mode the store gets no broker, so its fetch returns false until one is set.
    auto store = std::make_shared<CandleStore>(symbol, _backtest_mode ? nullptr : _broker, bars);
    _stores.emplace(symbol, Entry{store, now});
    _order.push_back(symbol);
    return store;
  } catch (const TokenExpiredError& e) {
    candle_store_manager_log().error("Token expired during get_store: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().critical("Unhandled exception during get_store: {}", e.what());
    throw;
  }
}

// Puts a store filled from `df` in place of the one the symbol may have. Whoever holds the old
// store keeps it with its old bars; only later lookups see the new one. The lock is held while the
// frame is filtered and sorted, so other lookups wait for that.
std::shared_ptr<CandleStore> CandleStoreManager::create_from_dataframe(const std::string& symbol,
                                                                       const CandleFrame& df,
                                                                       std::optional<int> max_bars) {
  try {
    std::lock_guard lk(_lock);
    if (!_backtest_mode && _broker) {
      candle_store_manager_log().warning("Creating store from DataFrame in non-backtest mode - this may indicate an issue");
    }
    auto store = CandleStore::from_dataframe(df, symbol, max_bars.value_or(_default_max_bars));
    const Instant now = now_utc();
    if (auto it = _stores.find(symbol); it != _stores.end()) {
      // The symbol is in `_order` already and keeps its place; adding it again would list it
      // twice.
      it->second = Entry{store, now};
    } else {
      _stores.emplace(symbol, Entry{store, now});
      _order.push_back(symbol);
    }
    candle_store_manager_log().info("Created CandleStore for {} from DataFrame with {} bars", symbol, df.size());
    return store;
  } catch (const TokenExpiredError& e) {
    candle_store_manager_log().error("Token expired during create_from_dataframe: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().critical("Unhandled exception during create_from_dataframe: {}", e.what());
    throw;
  }
}

bool CandleStoreManager::has_store(const std::string& symbol) const {
  std::lock_guard lk(_lock);
  return _stores.count(symbol) > 0;
}

std::vector<std::string> CandleStoreManager::get_all_symbols() const {
  std::lock_guard lk(_lock);
  return _order;
}

int CandleStoreManager::get_store_count() const {
  std::lock_guard lk(_lock);
  return static_cast<int>(_stores.size());
}

// The caller holds `_lock`. `symbol` must not refer to an element of `_order`: std::remove shifts
// the elements while it is still comparing with it, and the log line reads it after the erase.
bool CandleStoreManager::remove_store_locked(const std::string& symbol) {
  if (_stores.erase(symbol) == 0) return false;
  _order.erase(std::remove(_order.begin(), _order.end(), symbol), _order.end());
  candle_store_manager_log().info("Removed CandleStore for {}", symbol);
  return true;
}

// Gives up only the manager's share of the store; a thread still using it can finish. A later
// get_store for the symbol starts with an empty one.
bool CandleStoreManager::remove_store(const std::string& symbol) {
  try {
    std::lock_guard lk(_lock);
    return remove_store_locked(symbol);
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error removing store for {}: {}", symbol, e.what());
    return false;
  }
}

// The first tick of an unknown symbol creates its store. The pointer from get_store keeps the
// store alive for the whole call, even if it is removed meanwhile.
bool CandleStoreManager::push_tick(const std::string& symbol, std::optional<double> ltp, double volume,
                                   std::optional<Instant> timestamp) {
  try {
    return get_store(symbol)->push_tick(ltp, volume, timestamp);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error pushing tick to {}: {}", symbol, e.what());
    return false;
  }
}

std::optional<CandleFrame> CandleStoreManager::resample(const std::string& symbol, int minutes) {
  try {
    return get_store(symbol)->resample(minutes);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error resampling data for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

// An unknown symbol gets a new store with no bars, so the answer is empty without an error being
// logged.
std::optional<CandleFrame> CandleStoreManager::get_1min(const std::string& symbol) {
  try {
    return get_store(symbol)->resample(1);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error getting 1min data for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

std::optional<Instant> CandleStoreManager::last_bar_time(const std::string& symbol) {
  try {
    return get_store(symbol)->last_bar_time();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error getting last bar time for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

// A failure counts as empty, in line with bar_count, which gives 0 for it.
bool CandleStoreManager::is_empty(const std::string& symbol) {
  try {
    return get_store(symbol)->is_empty();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception&) {
    return true;
  }
}

int CandleStoreManager::bar_count(const std::string& symbol) {
  try {
    return get_store(symbol)->bar_count();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception&) {
    return 0;
  }
}

// The store throws for an unknown zone name; here that is logged and becomes an empty result, so
// callers cannot tell it from a symbol without bars.
std::optional<CandleFrame> CandleStoreManager::get_data_in_timezone(const std::string& symbol, int minutes,
                                                                    std::string_view tz) {
  try {
    return get_store(symbol)->get_data_in_timezone(minutes, tz);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error getting data in timezone for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

std::optional<double> CandleStoreManager::get_current_price(const std::string& symbol) {
  try {
    return get_store(symbol)->get_current_close();
  } catch (const std::exception& e) {  // TokenExpiredError included: a price read never ends a caller's pass
    candle_store_manager_log().error("[CandleStoreManager.get_current_price] {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

// Fetches one symbol after another and gives an object of symbol to true or false. An ordinary
// failure marks its symbol false and the loop goes on.
Json CandleStoreManager::fetch_all(int days, const std::vector<std::string>& symbols,
                                   const std::optional<std::string>& broker_type) {
  Json results = Json::object();
  // A copy of the list, so stores may be added or removed during the slow fetches. A symbol
  // removed before its turn is created again by get_store.
  const std::vector<std::string> todo = symbols.empty() ? get_all_symbols() : symbols;
  std::exception_ptr expired;
  for (const auto& symbol : todo) {
    try {
      const bool ok = get_store(symbol)->fetch(days, broker_type);
      results[symbol] = ok;
      if (!ok) candle_store_manager_log().warning("Failed to fetch data for {}", symbol);
    } catch (const TokenExpiredError& e) {
      candle_store_manager_log().error("Token expired while fetching data for {}: {}", symbol, e.what());
      results[symbol] = false;
      // An expired token ends the loop. It is thrown again after it, so the caller gets the
      // exception and not the partial results; bars already loaded for earlier symbols stay in
      // their stores.
      expired = std::current_exception();
      break;
    } catch (const std::exception& e) {
      candle_store_manager_log().error("Error fetching data for {}: {}", symbol, e.what());
      results[symbol] = false;
    }
  }
  if (expired) std::rethrow_exception(expired);
  return results;
}

// Removes stores whose last lookup lies before the cutoff. With 30 minutes, one looked up 31
// minutes ago goes and one looked up 29 minutes ago stays.
int CandleStoreManager::cleanup_unused(int max_idle_minutes) {
  try {
    std::lock_guard lk(_lock);
    const Instant cutoff = now_utc() - std::chrono::minutes(max_idle_minutes);
    // Collected first because removal changes `_order`, which must not happen inside the loop over
    // it. The copies also give remove_store_locked a name that lies outside `_order`.
    std::vector<std::string> idle;
    for (const auto& symbol : _order) {
      if (_stores.at(symbol).last_access < cutoff) idle.push_back(symbol);
    }
    int removed = 0;
    for (const auto& symbol : idle) removed += remove_store_locked(symbol) ? 1 : 0;
    if (removed > 0) candle_store_manager_log().info("Cleaned up {} unused stores", removed);
    return removed;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error during cleanup_unused: {}", e.what());
    return 0;
  }
}

void CandleStoreManager::clear() {
  std::lock_guard lk(_lock);
  const auto count = _stores.size();
  _stores.clear();
  _order.clear();
  candle_store_manager_log().info("Cleared all {} stores", count);
}

// Each value takes the store's lock anew, so a tick in between can make, say, the count one bar
// newer than the time. Like other lookups it creates a missing store and renews the access time.
Json CandleStoreManager::get_store_info(const std::string& symbol) {
  try {
    auto store = get_store(symbol);
    auto last = store->last_bar_time();
    Json cached = Json::array();
    for (int m : store->cached_timeframes()) cached.push_back(m);
    Json info = Json::object();
    info["symbol"] = symbol;
    info["bar_count"] = store->bar_count();
    // The time is turned from an instant into Indian time for display; a store without bars gives
    // null.
    info["last_bar_time"] = last ? Json(ist_from_instant(*last).isoformat()) : Json(nullptr);
    info["is_empty"] = store->is_empty();
    info["max_bars"] = store->max_bars();
    info["cached_timeframes"] = std::move(cached);
    return info;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("Error getting store info for {}: {}", symbol, e.what());
    return Json::object();
  }
}

// get_store_info takes `_lock` again through get_store, so the mutex has to be re-entrant. The
// pass renews the access time of all stores, which puts off their removal by cleanup_unused. A
// store whose info fails appears as an empty object beside the others.
Json CandleStoreManager::get_all_store_info() {
  try {
    std::lock_guard lk(_lock);
    Json all = Json::object();
    const auto symbols = _order;
    for (const auto& symbol : symbols) all[symbol] = get_store_info(symbol);
    return all;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    candle_store_manager_log().error("[CandleStoreManager.get_all_store_info] Failed: {}", e.what());
    return Json::object();
  }
}

std::string CandleStoreManager::to_string() const {
  std::lock_guard lk(_lock);
  return "<CandleStoreManager stores=" + std::to_string(_stores.size()) +
         " backtest_mode=" + py_str(Json(_backtest_mode)) + " broker=" + (_broker ? "Yes" : "No") + ">";
}

// clear drops the stores only; this also drops the broker, leaves backtest mode and puts the
// default cap back.
void CandleStoreManager::reset() {
  std::lock_guard lk(_lock);
  _stores.clear();
  _order.clear();
  _broker.reset();
  _backtest_mode = false;
  _default_max_bars = CandleStore::DEFAULT_MAX_BARS;
}

}  // namespace kestrelvane
