#include "trade/exit_retry_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "broker/BrokerFactory.h"
#include "broker/order_limits.h"

namespace kestrelvane {
namespace {

// 09:15 to 15:30, in seconds.
static_assert(ExitRetryPace::TRADING_DAY_SECONDS == 6 * 3600 + 15 * 60);

constexpr double DAY = ExitRetryPace::TRADING_DAY_SECONDS;

// Every broker key, and one whose figures are not known.
std::vector<std::string> brokers() {
  std::vector<std::string> all = BrokerType::ALL();
  all.push_back("unknown");
  return all;
}

ExitRetryPace pace_of(const std::string& broker) {
  return ExitRetryPace(published_order_quotas(broker), requests_per_refused_sell(broker));
}

// A refusal that starts with the first try (at 0) and lasts `refusal`
// seconds: each try starts `late` seconds after the pace allows (the checks
// that make it come that far apart), sends its sells at its start and ends
// `try_length` later; the tries that start before `refusal` are refused. The
// moments the tries started, the last one the try that went through (none
// when the refusal outlasts `until`).
std::vector<double> tries(ExitRetryPace& pace, int sells, double refusal, double try_length = 0.0,
                          double late = 0.0, double until = DAY) {
  std::vector<double> at;
  double now = 0.0;
  while (now < until) {
    at.push_back(now);
    if (now >= refusal) break;
    pace.refused(now, now + try_length, sells);
    now = pace.next_try() + late;
  }
  return at;
}

// Requests in the busiest stretch of `window` seconds (a half-open stretch
// starting at a try).
double busiest(const std::vector<double>& at, double requests_a_try, double window) {
  std::size_t most = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    std::size_t in = 0;
    for (std::size_t j = i; j < at.size() && at[j] < at[i] + window; ++j) ++in;
    most = std::max(most, in);
  }
  return static_cast<double>(most) * requests_a_try;
}

// The table: every broker x one, two or three sells a try x how long the
// broker refuses, with tries that take no time and tries that take a second
// (the adapter's own rate limit). Once the broker takes sells again the next
// try comes within the refusal's own length (at most 60 s) plus 2 s; tries
// made late by the checks' spacing are late by that much, no more.
TEST(ExitRetryPace, TheNextTryComesWithinTheRefusalPlusTwoSecondsOnEveryBroker) {
  std::vector<double> refusals = {1, 3, 5, 15, 59, 60, 120, 300};
  for (double s = 0.5; s <= 60.0; s += 0.5) refusals.push_back(s);  // and every half second up to a minute
  for (const auto& broker : brokers()) {
    double worst = 0.0;  // beyond the bound's 2 s, the most any row left
    for (const int sells : {1, 2, 3}) {
      EXPECT_DOUBLE_EQ(pace_of(broker).cap_seconds(sells), 60.0) << broker << ", " << sells << " sell(s) a try";
      for (const auto& [try_length, late] : {std::pair{0.0, 0.0}, std::pair{1.0, 0.0}, std::pair{1.0, 0.9}}) {
        for (const double refusal : refusals) {
          SCOPED_TRACE(broker + ", " + std::to_string(sells) + " sell(s) a try, refused " + std::to_string(refusal) +
                       " s, tries of " + std::to_string(try_length) + " s, " + std::to_string(late) + " s late");
          auto pace = pace_of(broker);
          const auto at = tries(pace, sells, refusal, try_length, late);
          ASSERT_GE(at.back(), refusal) << "went through";
          const double after = at.back() - refusal;
          EXPECT_LE(after, std::min(refusal, 60.0) + 2.0 + late + 1e-9);
          if (late == 0.0) worst = std::max(worst, after - std::min(refusal, 60.0));
        }
      }
    }
    std::cout << "[ MEASURED ] " << broker << ": after the broker takes sells again, the next try within the refusal + "
              << worst << " s (1 to 3 sells a try)\n";
  }
}

// The first tries double from 2 s, whatever the number of sells a try.
TEST(ExitRetryPace, TheFirstTriesDoubleFromTwoSeconds) {
  for (const auto& broker : brokers()) {
    for (const int sells : {1, 2, 3}) {
      SCOPED_TRACE(broker + ", " + std::to_string(sells) + " sell(s) a try");
      auto pace = pace_of(broker);
      EXPECT_EQ(pace.next_try(), 0.0) << "nothing refused yet";
      const auto at = tries(pace, sells, 300.0);
      ASSERT_GE(at.size(), 8u);
      EXPECT_EQ(std::vector<double>(at.begin(), at.begin() + 8),
                (std::vector<double>{0, 2, 6, 14, 30, 62, 122, 182}));
      // Late tries, or a try of the trader's own between, move none of the later ones.
      auto late = pace_of(broker);
      late.refused(0.0, 0.5, sells);
      EXPECT_EQ(late.next_try(), 2.0);
      late.refused(3.5, 4.5, sells);
      EXPECT_EQ(late.next_try(), 6.0);
      late.refused(6.0, 6.5, sells);
      late.refused(7.0, 7.5, sells);  // the trader's own exit
      EXPECT_EQ(late.next_try(), 14.0);
      late.refused(13.0, 13.5, sells);  // the trader's again, just before the due try
      EXPECT_EQ(late.next_try(), 15.0) << "never within 2 s of the last try";
    }
  }
}

// A refusal that lasts the whole trading day: a quarter at most of every
// quota of an hour or longer, in any of its windows; half at most of every
// shorter one (beyond one try alone); the tries never stop. With many sells
// a try the cap grows just enough to keep the quarter.
TEST(ExitRetryPace, ARefusalAllDayKeepsInsideEveryBrokersQuotas) {
  for (const auto& broker : brokers()) {
    const auto& quotas = published_order_quotas(broker);
    ASSERT_FALSE(quotas.empty()) << broker;
    const double per_sell = requests_per_refused_sell(broker);
    for (const int sells : {1, 2, 3, 8}) {
      SCOPED_TRACE(broker + ", " + std::to_string(sells) + " sell(s) a try");
      auto pace = pace_of(broker);
      const auto at = tries(pace, sells, DAY + 1.0);
      const double requests = sells * per_sell;
      const double cap = pace.cap_seconds(sells);
      EXPECT_GE(cap, ExitRetryPace::MIN_CAP_SECONDS);
      double longest_gap = 0.0;
      for (std::size_t i = 1; i < at.size(); ++i) longest_gap = std::max(longest_gap, at[i] - at[i - 1]);
      double longest_short = 0.0;
      for (const auto& q : quotas) {
        if (q.window_seconds >= ExitRetryPace::LONG_WINDOW_SECONDS) {
          EXPECT_LE(busiest(at, requests, std::min(q.window_seconds, DAY)), 0.25 * q.orders)
              << q.orders << " in " << q.window_seconds << " s";
        } else {
          longest_short = std::max(longest_short, q.window_seconds);
          EXPECT_LE(busiest(at, requests, q.window_seconds), std::max(requests, 0.5 * q.orders))
              << q.orders << " in " << q.window_seconds << " s";
        }
      }
      EXPECT_LE(longest_gap, std::max(cap, longest_short) + 1e-9) << "tried on all day";
      if (sells <= 3) {
        EXPECT_DOUBLE_EQ(cap, 60.0);
        EXPECT_LE(longest_gap, 60.0 + 1e-9);
      }
      if (sells == 3) {
        std::cout << "[ MEASURED ] " << broker << ", 3 sells a try: " << at.size()
                  << " tries in a day (" << at.size() * requests << " requests), at most "
                  << busiest(at, requests, 60.0) << " requests in a minute, "
                  << busiest(at, requests, 3600.0) << " in an hour\n";
      }
    }
  }
  EXPECT_GT(pace_of("zerodha").cap_seconds(8), 60.0) << "5,000 a day: eight sells a try every minute would spend more";
}

}  // namespace
}  // namespace kestrelvane
