#include "broker/order_limits.h"

#include <map>
#include <string>

namespace kestrelvane {

namespace {

constexpr double SECOND = 1.0;
constexpr double MINUTE = 60.0;
constexpr double HOUR = 3600.0;
constexpr double DAY = ORDER_QUOTA_DAY_SECONDS;

// The tightest published figure of each window: Flattrade's 40 a minute,
// Dhan's and Angel One's 1,000 an hour, Zerodha's 5,000 a day.
const std::vector<OrderQuota> TIGHTEST = {{10, SECOND}, {40, MINUTE}, {1000, HOUR}, {5000, DAY}};

}  // namespace

const std::vector<OrderQuota>& published_order_quotas(std::string_view broker_type) {
  static const std::map<std::string, std::vector<OrderQuota>, std::less<>> quotas = {
      {"zerodha", {{10, SECOND}, {400, MINUTE}, {5000, DAY}}},
      {"dhan", {{10, SECOND}, {250, MINUTE}, {1000, HOUR}, {7000, DAY}}},
      {"angelone", {{20, SECOND}, {500, MINUTE}, {1000, HOUR}}},
      {"upstox", {{10, SECOND}, {500, MINUTE}, {2000, 30 * MINUTE}}},
      // Every request counts, orders or not.
      {"fyers", {{10, SECOND}, {200, MINUTE}, {100000, DAY}}},
      {"flattrade", {{10, SECOND}, {40, MINUTE}}},
      // Orders unlimited by its own client's notes; the stricter figures a
      // public note gives are kept.
      {"aliceblue", {{10, SECOND}, {300, MINUTE}, {3000, HOUR}, {200000, DAY}}},
  };
  const auto it = quotas.find(broker_type);
  return it == quotas.end() ? TIGHTEST : it->second;
}

int requests_per_refused_sell(std::string_view broker_type) { return broker_type == "fyers" ? 3 : 1; }

}  // namespace kestrelvane
