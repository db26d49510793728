// The one door to the trade state: state_manager().get_state() and the
// snapshot, save/restore and by-name operations around it.
//
// Threads: any thread. The manager takes no lock of its own after creation, so
// it never holds a lock while calling the state. Save and restore give no
// isolation: between them other threads see and change the same fields.
#pragma once

#include <atomic>
#include <string_view>

#include "Utils/reset_key.h"
#include "Utils/value.h"
#include "data/trade_state.h"

namespace kestrelvane {

class TradeStateManager {
 public:
  static TradeStateManager& get_instance();

  TradeState& get_state() const { return *state_.load(std::memory_order_acquire); }
  StateSnapshot get_snapshot() const { return get_state().get_snapshot(); }
  PositionSnapshot get_position_snapshot() const { return get_state().get_position_snapshot(); }
  SignalResultPtr get_option_signal_snapshot() const { return get_state().get_option_signal_snapshot(); }

  // Applies a map of field values (empty: only a DEBUG line). Never throws.
  void update_from_backtest(const Json& data);
  // The trade reset with no position and no log function. Never throws.
  void reset_for_backtest();
  // The full snapshot, to be handed back to restore_state.
  StateSnapshot save_state() const { return get_snapshot(); }
  // Applies a saved snapshot by name. An empty map only warns. Never throws.
  void restore_state(const StateSnapshot& saved);
  void restore_state(const Json& saved);
  // cleanup() of the state. Never throws.
  void clear_state();

  // The key's value in a fresh StateSnapshot map, else `fallback`. Builds a
  // whole snapshot: keep it off per-tick paths. Never throws.
  Json get_value(std::string_view name, const Json& fallback = nullptr) const;
  // Writes through the field's setter: true when applied; false when the state
  // has no such member, the member is read only, or the setter refused the
  // value ("Error setting attribute '<name>': <why>"). Never throws.
  bool set_value(std::string_view name, const Json& value);

  // Fresh defaults in a fresh state (TradeState::reset_instance) kept by the
  // manager from now on.
  static void reset_for_tests(ResetKey key);

 private:
  TradeStateManager();
  std::atomic<TradeState*> state_;
};

// The process-wide manager, created on first use.
TradeStateManager& state_manager();

}  // namespace kestrelvane
