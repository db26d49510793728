// Looks after the open position on every processed tick: confirms an entry's
// orders once the broker reports them filled (or drops the entry when it takes
// too long or the price runs away), and moves the stop-loss and the target up
// as the option makes new highs -- fixed levels in STOP mode, an activation
// step then whole steps up to `max_profit` in TRAILING mode. Every raise of
// the stop is written to the position's `orders` rows.
//
// The trade is never reset to flat while an order's cancel failed: such
// orders stay on the position, are reported for manual attention, and the
// next check looks again (a later fill confirms the position).
//
// Threads: Stage2Worker only. No state of its own and no lock of its own; it
// never takes the executor's order lock. Nothing leaves it, TokenExpiredError
// included.
#pragma once

#include <optional>

#include "data/trade_state_snapshots.h"

namespace kestrelvane {

class BaseBroker;

class PositionMonitor {
 public:
  static constexpr int ORDER_STATUS_EXECUTED = 2;

  // The per-tick entry point; reads position and prices from `snapshot`.
  void update_trailing_sl_tp_from_snapshot(BaseBroker* trading, const PositionSnapshot& snapshot);
  void confirm_trade(BaseBroker* trading);
  // Cancels the position's unconfirmed orders; how many could not be cancelled.
  int cancel_pending_trade(BaseBroker* trading);
  void _update_orders_stop_loss(double stop_loss);
  int get_open_orders_count() const;
  bool has_confirmed_orders() const;
  void cleanup();

 private:
  // Stores the change since entry and, on a new highest price, records it
  // and gives the change; nothing when the price made no new high.
  static std::optional<double> new_high(double buy, double current);
  // Moves the levels for a new high at `current` (change in percent).
  void move_levels(double entry, double current, double change, double stop_pct, double target_pct);
};

}  // namespace kestrelvane
