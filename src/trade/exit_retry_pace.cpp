#include "trade/exit_retry_pace.h"

#include <algorithm>
#include <cmath>

namespace kestrelvane {

namespace {

bool limits_bursts(const OrderQuota& q) { return q.orders > 0 && q.window_seconds < ORDER_QUOTA_DAY_SECONDS; }

}  // namespace

ExitRetryPace::ExitRetryPace(std::vector<OrderQuota> quotas) : quotas_(std::move(quotas)) {}

double ExitRetryPace::cap_seconds(int orders) const {
  const double n = std::max(1, orders);
  double cap = MIN_CAP_SECONDS;
  for (const auto& q : quotas_) {
    if (q.orders <= 0) continue;
    const double span = std::min(q.window_seconds, TRADING_DAY_SECONDS);
    cap = std::max(cap, n * span / (DAY_LONG_SHARE * q.orders));
  }
  return cap;
}

void ExitRetryPace::refused(double at, int orders) {
  ++tries_;
  last_orders_ = std::max(1, orders);
  last_at_ = at;
  pause_ = tries_ == 1 ? FIRST_PAUSE_SECONDS : std::min(pause_ * 2, cap_seconds(last_orders_));
  // Counted at the end of the try: later than they went out, so never too early to forget.
  for (int i = 0; i < last_orders_; ++i) sent_.push_back(at);
  double longest = 0.0;
  for (const auto& q : quotas_)
    if (limits_bursts(q)) longest = std::max(longest, q.window_seconds);
  while (!sent_.empty() && sent_.front() <= at - longest) sent_.pop_front();
}

double ExitRetryPace::next_try() const {
  if (tries_ == 0) return 0.0;
  double t = last_at_ + pause_;
  // Moving later only ever empties windows, so a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    bool moved = false;
    for (const auto& q : quotas_) {
      if (!limits_bursts(q)) continue;
      const auto budget = static_cast<std::size_t>(
          std::max<double>(last_orders_, std::floor(BURST_SHARE * static_cast<double>(q.orders))));
      const auto first_in = std::upper_bound(sent_.begin(), sent_.end(), t - q.window_seconds);
      const auto in = static_cast<std::size_t>(sent_.end() - first_in);
      if (in + static_cast<std::size_t>(last_orders_) <= budget) continue;
      // Wait until enough of the oldest in the window have left it.
      const auto leave = in + static_cast<std::size_t>(last_orders_) - budget;
      t = *(first_in + static_cast<std::ptrdiff_t>(leave - 1)) + q.window_seconds;
      moved = true;
    }
    if (!moved) break;
  }
  return t;
}

}  // namespace kestrelvane
