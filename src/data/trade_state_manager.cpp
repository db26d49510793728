/*
 * Gives the process one manager object that forwards bulk loads, resets and by-name access to the
 * current trade state. The manager holds only an atomic pointer to that state, so a test reset can
 * swap the state while references to the manager stay valid. Field locking is left to the state;
 * the lock here guards only the manager's creation.
 */
#include "data/trade_state_manager.h"

#include <mutex>

#include "Utils/logging.h"
#include "Utils/safe_getattr.h"

namespace kestrelvane {

namespace {

const Logger& trade_state_manager_log() {
  static const Logger log = get_logger("data.trade_state_manager");
  return log;
}

std::recursive_mutex& manager_class_lock() {
  static std::recursive_mutex m;
  return m;
}
std::atomic<TradeStateManager*> g_manager{nullptr};

}  // namespace

TradeStateManager::TradeStateManager() : state_(&TradeState::get_instance()) {}

TradeStateManager& TradeStateManager::get_instance() {
  if (TradeStateManager* m = g_manager.load(std::memory_order_acquire)) return *m;
  std::lock_guard lk(manager_class_lock());
  // Read again under the lock, since another thread may have built the manager after the first
  // check. Relaxed order is enough because the mutex already orders the two threads.
  TradeStateManager* m = g_manager.load(std::memory_order_relaxed);
  if (!m) {
    m = new TradeStateManager();  // lives for the whole process
    g_manager.store(m, std::memory_order_release);
  }
  return *m;
}

TradeStateManager& state_manager() { return TradeStateManager::get_instance(); }

void TradeStateManager::reset_for_tests(ResetKey key) {
  TradeStateManager& m = get_instance();
  TradeState::reset_instance(key);
  // Must follow reset_instance: get_instance() then builds the fresh state, whereas called earlier
  // it would hand back the old one.
  m.state_.store(&TradeState::get_instance(), std::memory_order_release);
}

void TradeStateManager::update_from_backtest(const Json& data) {
  const Logger& log = trade_state_manager_log();
  if (!data.is_object() || data.empty()) {
    log.debug("[TradeStateManager] No backtest state to update");
    return;
  }
  try {
    get_state().update_from_dict(data);
    // Counts the entries handed in, not those the state accepted.
    log.debug("[TradeStateManager] Updated state from backtest with {} fields", data.size());
  } catch (const std::exception& e) {
    log.error("[TradeStateManager] Failed to update from backtest: {}", e.what());
  }
}

void TradeStateManager::reset_for_backtest() {
  get_state().reset_trade_attributes(std::nullopt);
  trade_state_manager_log().debug("[TradeStateManager] Reset state for backtest");
}

void TradeStateManager::restore_state(const StateSnapshot& saved) { restore_state(saved.to_json()); }

void TradeStateManager::restore_state(const Json& saved) {
  const Logger& log = trade_state_manager_log();
  if (!saved.is_object() || saved.empty()) {
    log.warning("[TradeStateManager] No saved state to restore");
    return;
  }
  try {
    get_state().update_from_dict(saved);
    log.debug("[TradeStateManager] Restored state with {} fields", saved.size());
  } catch (const std::exception& e) {
    log.error("[TradeStateManager] Failed to restore state: {}", e.what());
  }
}

void TradeStateManager::clear_state() {
  get_state().cleanup();
  trade_state_manager_log().debug("[TradeStateManager] State cleared");
}

Json TradeStateManager::get_value(std::string_view name, const Json& fallback) const {
  try {
    // Builds a whole snapshot for one value, so several related values are better read from a
    // single snapshot. A key present with null returns null; the fallback serves only an absent
    // key or an exception.
    Json snap = get_snapshot().to_json();
    auto it = snap.find(name);
    return it == snap.end() ? fallback : *it;
  } catch (const std::exception& e) {
    trade_state_manager_log().error("[TradeStateManager] Failed to get {}: {}", name, e.what());
    return fallback;
  }
}

bool TradeStateManager::set_value(std::string_view name, const Json& value) {
  return safe_setattr(get_state(), name, value);
}

}  // namespace kestrelvane
