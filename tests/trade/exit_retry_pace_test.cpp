#include "trade/exit_retry_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "broker/BrokerFactory.h"
#include "broker/order_limits.h"

namespace kestrelvane {
namespace {

// 09:15 to 15:30, in seconds.
static_assert(ExitRetryPace::TRADING_DAY_SECONDS == 6 * 3600 + 15 * 60);

// The moments of every try of a refusal that lasts a whole trading day, each
// try made as soon as the pace allows and refused at once.
std::vector<double> tries_over_a_day(ExitRetryPace& pace, int orders) {
  std::vector<double> at;
  double now = 0.0;
  while (now < ExitRetryPace::TRADING_DAY_SECONDS) {
    at.push_back(now);
    pace.refused(now, orders);
    now = std::max(pace.next_try(), now);
  }
  return at;
}

// Requests in the busiest stretch of `window` seconds.
std::size_t busiest(const std::vector<double>& tries, int orders, double window) {
  std::size_t most = 0;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    std::size_t in = 0;
    for (std::size_t j = i; j < tries.size() && tries[j] < tries[i] + window; ++j) ++in;
    most = std::max(most, in * static_cast<std::size_t>(orders));
  }
  return most;
}

// For every broker (and one whose limits are not known), with one and with
// three sells a try: a refusal lasting the whole trading day takes at most a
// tenth of any published quota shorter than a day in any stretch of it, and
// at most a twentieth of a day's quota besides the quick first tries; the
// first tries come within seconds (where a tenth of the broker's minute holds
// them), and the tries never stop.
TEST(ExitRetryPace, ARefusalAllDayStaysFarInsideEveryBrokersPublishedLimits) {
  std::vector<std::string> brokers = BrokerType::ALL();
  brokers.push_back("unknown");
  for (const auto& broker : brokers) {
    for (const int orders : {1, 3}) {
      SCOPED_TRACE(broker + ", " + std::to_string(orders) + " order(s) a try");
      const auto& quotas = published_order_quotas(broker);
      ASSERT_FALSE(quotas.empty());
      ExitRetryPace pace(quotas);
      const auto tries = tries_over_a_day(pace, orders);
      ASSERT_GE(tries.size(), 5u);
      // Quick, unless a tenth of the broker's minute would not hold two tries.
      EXPECT_LE(tries[1], orders == 1 ? ExitRetryPace::FIRST_PAUSE_SECONDS : 60.0) << "the first try again";
      const double cap = pace.cap_seconds(orders);
      EXPECT_GE(cap, ExitRetryPace::MIN_CAP_SECONDS);
      for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_LE(tries[i] - tries[i - 1], cap + 1e-6) << "try " << i;
      for (const auto& q : quotas) {
        if (q.window_seconds < ORDER_QUOTA_DAY_SECONDS) {
          EXPECT_LE(busiest(tries, orders, q.window_seconds),
                    std::max<std::size_t>(orders, static_cast<std::size_t>(q.orders / 10)))
              << q.orders << " in " << q.window_seconds << " s";
        } else {
          EXPECT_LE(tries.size() * orders, q.orders / 20 + 8 * orders) << q.orders << " a day";
        }
      }
      if (orders == 1) {
        std::vector<double> half_hour;
        for (const double t : tries)
          if (t < 1800) half_hour.push_back(t);
        std::cout << "[ MEASURED ] " << broker << ": cap " << cap << " s; a 30-minute refusal " << half_hour.size()
                  << " sells (at most " << busiest(half_hour, 1, 60) << " in a minute); a whole day "
                  << tries.size() << "\n";
      }
    }
  }
}

// An exit whose try sends more sells waits longer between tries.
TEST(ExitRetryPace, MoreSellsATryMeansLongerPauses) {
  const auto& quotas = published_order_quotas("zerodha");
  const ExitRetryPace pace(quotas);
  EXPECT_DOUBLE_EQ(pace.cap_seconds(1), 90.0) << "5,000 a day: 250 over the session";
  EXPECT_DOUBLE_EQ(pace.cap_seconds(3), 270.0);
  EXPECT_EQ(pace.next_try(), 0.0) << "nothing refused yet";
}

}  // namespace
}  // namespace kestrelvane
