// The order limits each broker publishes for one user: how many order
// requests (place, modify, cancel) it takes in a window of time. Whatever
// paces orders on its own -- the retries of a refused exit (ExitRetryPace) --
// keeps to a share of these: a quarter of each quota of an hour or longer
// over a whole day, half of each shorter one at any time.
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
// publishes none (Shoonya) or whose key is unknown gets the tightest figures
// of the others, each window on its own. Fyers counts every request, not only
// order requests: its figures are of all requests.
const std::vector<OrderQuota>& published_order_quotas(std::string_view broker_type);

// What one sell the broker refuses costs against those quotas, in requests:
// 1 where only order requests count. At Fyers, which counts every request, 3:
// one it refuses outright costs the place alone (the adapter keeps its words);
// one it takes and then rejects, the place, one status read and one book read.
int requests_per_refused_sell(std::string_view broker_type);

}  // namespace kestrelvane
