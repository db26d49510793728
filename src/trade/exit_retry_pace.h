// When a refused exit is tried again at one broker: quick first tries (a
// refusal is often brief), then a pause that doubles up to a cap. The cap is
// what lets a refusal that lasts all day spend no more than a small share of
// each of the broker's published order quotas, and no stretch of time shorter
// than a day ever sees the tries take more than a small share of its quota.
//
// Threads: none of its own; the caller guards it (the executor's order lock).
#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "Utils/bar_grid.h"
#include "broker/order_limits.h"

namespace kestrelvane {

class ExitRetryPace {
 public:
  static constexpr double FIRST_PAUSE_SECONDS = 2.0;
  // However generous a broker's quotas, tries are never closer than this once spaced.
  static constexpr double MIN_CAP_SECONDS = 60.0;
  // Of each quota, the share a refusal that lasts the whole trading day may spend.
  static constexpr double DAY_LONG_SHARE = 0.05;
  // Of each quota window shorter than a day, the share the tries may take at any time.
  static constexpr double BURST_SHARE = 0.10;
  // A day's quota is spent while the market is open.
  static constexpr double TRADING_DAY_SECONDS = std::chrono::duration<double>(SESSION_CLOSE - SESSION_OPEN).count();

  explicit ExitRetryPace(std::vector<OrderQuota> quotas);

  // A try that sent `orders` order requests was refused; it ended at `at`
  // (epoch seconds).
  void refused(double at, int orders);
  // The earliest moment (epoch seconds) the next try may go, taken to send as
  // many requests as the last; 0 before any refusal.
  double next_try() const;
  // The longest pause between two tries of `orders` requests each.
  double cap_seconds(int orders) const;

 private:
  std::vector<OrderQuota> quotas_;
  std::deque<double> sent_;  // each request's moment, ascending, within the longest burst window
  int tries_ = 0;
  int last_orders_ = 1;
  double last_at_ = 0.0;
  double pause_ = 0.0;
};

}  // namespace kestrelvane
