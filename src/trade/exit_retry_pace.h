// When a refused exit is tried again at one broker.
//
// What it promises, with tries that go when they are due:
// - Quick doubling tries: counted from the start of the first refused try,
//   the tries are due at 2, 6, 14, 30, 62 s, then every 60 s (the cap) --
//   each pause the time since the first try plus 2 s -- for one, two or
//   three sells a try on every broker whose figures it knows (and on one it
//   does not). A try made late, or one of the trader's own, moves none of
//   the later ones; none starts within 2 s of the last, nor before it ended.
//   So a broker that takes sells again T s after the first refused try
//   started gets the next try due at most min(T, 60) + 2 s later.
// - A refusal that lasts the whole trading day sends at most a quarter of
//   any of the broker's quotas of an hour or longer, in any of its windows.
//   The cap stays 60 s unless a try sends so many requests that this would
//   not hold; then it grows just enough.
// - No window shorter than an hour (per second, per minute, Upstox's half
//   hour) ever carries more than half its quota of the tries' requests,
//   except one try alone: its sells the adapter's own rate limit spaces.
//   The tries are at least 2 s apart, and for three sells a try or fewer no
//   such window holds a try back on any known broker.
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
  // The longest pause between tries while the quotas allow it.
  static constexpr double MIN_CAP_SECONDS = 60.0;
  // Of each quota of an hour or longer, the share a refusal that lasts the whole trading day may spend.
  static constexpr double LONG_SHARE = 0.25;
  // Of each quota of a shorter window, the share the tries may take at any time.
  static constexpr double SHORT_SHARE = 0.5;
  // Windows of this length or longer are long.
  static constexpr double LONG_WINDOW_SECONDS = 3600.0;
  // A day's quota is spent while the market is open.
  static constexpr double TRADING_DAY_SECONDS = std::chrono::duration<double>(SESSION_CLOSE - SESSION_OPEN).count();

  // `requests_per_sell`: what one refused sell costs against `quotas` (see
  // requests_per_refused_sell).
  explicit ExitRetryPace(std::vector<OrderQuota> quotas, int requests_per_sell = 1);

  // A try that sent `sells` sell requests was refused; it started at
  // `started` and ended at `ended` (epoch seconds).
  void refused(double started, double ended, int sells);
  // The earliest moment (epoch seconds) the next try may go, taken to send as
  // many sells as the last; 0 before any refusal.
  double next_try() const;
  // The longest pause between two tries of `sells` sells each.
  double cap_seconds(int sells) const;

 private:
  // The first moment the tries are due after `t`, for a cap of `cap`.
  double due_after(double t, double cap) const;

  std::vector<OrderQuota> quotas_;
  int requests_per_sell_ = 1;
  std::deque<double> sent_;      // each request's moment, ascending, within the longest short window
  double first_started_ = -1.0;  // when the first refused try started; below 0: none yet
  int last_sells_ = 1;
  double last_started_ = 0.0;
  double last_ended_ = 0.0;
};

}  // namespace kestrelvane
