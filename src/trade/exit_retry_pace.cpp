#include "trade/exit_retry_pace.h"

#include <algorithm>
#include <cmath>

namespace kestrelvane {

namespace {

bool is_short(const OrderQuota& q) { return q.orders > 0 && q.window_seconds < ExitRetryPace::LONG_WINDOW_SECONDS; }

}  // namespace

ExitRetryPace::ExitRetryPace(std::vector<OrderQuota> quotas, int requests_per_sell)
    : quotas_(std::move(quotas)), requests_per_sell_(std::max(1, requests_per_sell)) {}

double ExitRetryPace::cap_seconds(int sells) const {
  const double requests = static_cast<double>(std::max(1, sells) * requests_per_sell_);
  double cap = MIN_CAP_SECONDS;
  for (const auto& q : quotas_) {
    if (q.orders <= 0 || is_short(q)) continue;
    const double span = std::min(q.window_seconds, TRADING_DAY_SECONDS);
    // Any stretch of `span` holds at most span / cap + 1 tries at the cap,
    // besides the quick ones before it: each pause shorter than the cap at
    // least doubles the time since the first try started (plus 2 s), so
    // there are fewer than log2(span) of them.
    const double tries = LONG_SHARE * q.orders / requests - 1.0 - std::log2(span);
    // Tries so large that the quick ones alone spend the share: one a span.
    cap = std::max(cap, tries > 1.0 ? span / tries : span);
  }
  return cap;
}

double ExitRetryPace::due_after(double t, double cap) const {
  // Since the first try started: 0, 2, 6, 14, ... while the pauses are shorter than the cap.
  double since = 0.0;
  while (since + FIRST_PAUSE_SECONDS < cap && first_started_ + since <= t) since += since + FIRST_PAUSE_SECONDS;
  if (first_started_ + since > t) return first_started_ + since;
  return first_started_ + since + (std::floor((t - first_started_ - since) / cap) + 1.0) * cap;
}

void ExitRetryPace::refused(double started, double ended, int sells) {
  if (first_started_ < 0) first_started_ = started;
  last_sells_ = std::max(1, sells);
  last_started_ = started;
  last_ended_ = std::max(started, ended);
  // Counted at the end of the try: later than they went out, so never too early to forget.
  const int requests = last_sells_ * requests_per_sell_;
  for (int i = 0; i < requests; ++i) sent_.push_back(last_ended_);
  double longest = 0.0;
  for (const auto& q : quotas_)
    if (is_short(q)) longest = std::max(longest, q.window_seconds);
  while (!sent_.empty() && sent_.front() <= last_ended_ - longest) sent_.pop_front();
}

double ExitRetryPace::next_try() const {
  if (first_started_ < 0) return 0.0;
  // On the schedule of the first try, whenever the last one went; a try's own
  // length (the adapter's rate limit, the reads) does not add to it.
  double t = std::max({due_after(last_started_, cap_seconds(last_sells_)), last_started_ + FIRST_PAUSE_SECONDS,
                       last_ended_});
  const int last_requests = last_sells_ * requests_per_sell_;
  // Moving later only ever empties windows, so a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    bool moved = false;
    for (const auto& q : quotas_) {
      if (!is_short(q)) continue;
      // A try alone in a window always fits: the adapter spaces its own requests.
      const auto budget = static_cast<std::size_t>(
          std::max<double>(last_requests, std::floor(SHORT_SHARE * static_cast<double>(q.orders))));
      const auto first_in = std::upper_bound(sent_.begin(), sent_.end(), t - q.window_seconds);
      const auto in = static_cast<std::size_t>(sent_.end() - first_in);
      if (in + static_cast<std::size_t>(last_requests) <= budget) continue;
      // Wait until enough of the oldest in the window have left it.
      const auto leave = in + static_cast<std::size_t>(last_requests) - budget;
      t = *(first_in + static_cast<std::ptrdiff_t>(leave - 1)) + q.window_seconds;
      moved = true;
    }
    if (!moved) break;
  }
  return t;
}

}  // namespace kestrelvane
