// The order limits each broker publishes for one user: how many order
// requests (place, modify, cancel) it takes in a window of time. Whatever
// paces orders on its own -- the retries of a refused exit -- keeps to a small
// share of these.
//
// Threads: any thread (constant tables).
#pragma once

#include <string_view>
#include <vector>

namespace kestrelvane {

// At most `orders` order requests in any stretch of `window_seconds`.
struct OrderQuota {
  int orders = 0;
  double window_seconds = 0.0;
};

// A quota over a whole day: the broker's counter starts again each day.
inline constexpr double ORDER_QUOTA_DAY_SECONDS = 86400.0;

// The broker's published order quotas, shortest window first. A broker that
// publishes none (or whose key is unknown) gets the tightest figures of the
// others, each window on its own. Fyers counts every request against its
// limits and an exit's try makes about ten, so its figures are tenths.
const std::vector<OrderQuota>& published_order_quotas(std::string_view broker_type);

}  // namespace kestrelvane
