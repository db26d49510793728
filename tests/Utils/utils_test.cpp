/*
 * Pins the trading helpers: price rounding, order sizing, market hours, and how old price history
 * may be. The plain tests pass values in directly, while the MarketHours tests set a fake clock
 * and a holiday list before each call, because those helpers read both instead of taking them as
 * arguments. Bad input is expected to give a neutral result such as zero, false or an empty
 * optional. Where the log text matters, a LogCapture must be alive before the call it observes.
 */
#include "Utils/Utils.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using namespace std::chrono_literals;

TEST(Utils, Rounding) {
  // Rounding works on the stored binary value. 2.675 is held slightly below its decimal form and
  // goes down to 2.67, 0.125 is an exact tie and goes to the even digit, and -1.005 is held
  // slightly nearer zero, giving -1.0.
  EXPECT_EQ(Utils::round_off(2.675), 2.67);
  EXPECT_EQ(Utils::round_off(0.125), 0.12);
  EXPECT_EQ(Utils::round_off(-1.005), -1.0);
  {
    test::LogCapture cap;
    // A missing value becomes 0.0, and the warning is the only sign that it was not a real zero.
    EXPECT_EQ(Utils::round_off(std::nullopt), 0.0);
    EXPECT_EQ(cap.records().at(0).level, LogLevel::Warning);
  }

  struct Case { double price; double tick; };
  // Prices move up to the next 0.05, not to the nearest: 100.01 becomes 100.05. The results fit a
  // first rounding to two decimals, since 100.001 becomes 100.00 and stays there, while 100.006
  // becomes 100.01 and goes up.
  const Case cases[] = {{245.3, 245.3}, {100.04, 100.05}, {100.01, 100.05}, {99.99, 100.0},
                        {100.05, 100.05}, {100.001, 100.0}, {100.006, 100.05}, {0.01, 0.05}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(Utils::round_to_nse_price(c.price), c.tick) << c.price;

  test::LogCapture cap;
  // Text is refused even when it spells a number; only a numeric price is accepted.
  EXPECT_FALSE(Utils::round_to_nse_price(Json("100.5")));
  EXPECT_TRUE(cap.contains("Invalid price: 100.5"));
  EXPECT_FALSE(Utils::round_to_nse_price(Json()));
  EXPECT_TRUE(cap.contains("Invalid price: None"));
  EXPECT_FALSE(Utils::round_to_nse_price(std::nan("")));
  EXPECT_TRUE(cap.contains("Error rounding to NSE price: "));
}

TEST(Utils, PercentageAboveOrBelow) {
  struct Case { double price; double pct; std::string_view side; double expected; };
  // The result is rounded to a tick as well: 245.3 plus 10% is 269.83, which goes up to 269.85. An
  // unknown side applies no percentage but still rounds, so 100.02 comes back as 100.05.
  const Case cases[] = {{100, 1, POSITIVE, 101.0},  {100, 1, NEGATIVE, 99.0},  {100, 1, "sideways", 100.0},
                        {100.02, 1, "x", 100.05},   {245.3, 10, POSITIVE, 269.85}, {150, 33.3, NEGATIVE, 100.05}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(Utils::percentage_above_or_below(c.price, c.pct, c.side), c.expected) << c.price << c.side;
  // Left out, the percentage is 1 and the side is the positive one.
  EXPECT_EQ(Utils::percentage_above_or_below(100), 101.0);
  test::LogCapture cap;
  EXPECT_EQ(Utils::percentage_above_or_below(Json()), 0.0);
  EXPECT_TRUE(cap.contains("Invalid price: None"));
}

TEST(Utils, SharesToBuy) {
  struct Case { std::optional<double> balance, price; std::optional<long long> lot; long long shares; const char* log; };
  // Only whole lots are bought. 10000 / 150 gives 66 shares, which holds one lot of 65; 10000 /
  // 160 gives 62, less than a lot, so nothing is bought; 100000 / 150 gives 666, or ten lots. A
  // missing input and a non-positive one both yield 0 but log different messages.
  const Case cases[] = {
      {10000.0, 150.0, 65, 65, "Balance: 10000.0, Price: 150.0, Lot Size: 65, Shares to Buy: 65"},
      {10000.0, 160.0, 65, 0, "Shares to Buy: 0"},
      {100000.0, 150.0, 65, 650, "Shares to Buy: 650"},
      {100000.0, 150.0, std::nullopt, 0, "Missing one or more required inputs: balance=100000.0, price=150.0, lot_size=None."},
      {std::nullopt, 150.0, 65, 0, "Missing one or more required inputs: balance=None, price=150.0, lot_size=65."},
      {0.0, 150.0, 65, 0, "Invalid input values: balance=0.0, price=150.0, lot_size=65"},
      {1000.0, -1.0, 65, 0, "Invalid input values: balance=1000.0, price=-1.0, lot_size=65"},
      {1000.0, 1.0, 0, 0, "Invalid input values: balance=1000.0, price=1.0, lot_size=0"},
  };
  for (const auto& c : cases) {
    test::LogCapture cap;
    EXPECT_EQ(Utils::calculate_shares_to_buy(c.balance, c.price, c.lot), c.shares) << c.log;
    EXPECT_TRUE(cap.contains(c.log)) << c.log;
  }
  // 20000 / 100 is 200 shares, which holds two lots of 75.
  EXPECT_EQ(Utils::calculate_shares_to_buy(20000.0, 100.0), 150);  // default lot 75
}

// Gives each test its own holiday list and a clock that starts on Wednesday 11 March 2026 at 10:00
// Indian time, a weekday inside market hours. Tests move the clock with at(), or set it directly
// when they need finer steps than a second.
class MarketHours : public ::testing::Test {
 protected:
  void at(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) { clk_->set(test::ist_instant(y, m, d, hh, mm, ss)); }
  test::HolidayFile holidays_;
  test::ScopedFakeClock clk_{test::ist_instant(2026, 3, 11, 10, 0)};
};

TEST_F(MarketHours, MarketOpen) {
  holidays_.set({"2026-03-10"});
  struct Case { unsigned d; int hh, mm, ss; bool open; };
  // Both ends of the session count as open: 09:15:00 and 15:30:00 are inside, one second before or
  // after is not.
  const Case cases[] = {
      {7, 10, 0, 0, false},    // Saturday
      {10, 10, 0, 0, false},   // listed holiday
      {11, 9, 14, 59, false}, {11, 9, 15, 0, true}, {11, 12, 0, 0, true},
      {11, 15, 30, 0, true},  {11, 15, 30, 1, false}, {11, 23, 0, 0, false}, {11, 0, 30, 0, false},
  };
  for (const auto& c : cases) {
    at(2026, 3, c.d, c.hh, c.mm, c.ss);
    EXPECT_EQ(Utils::is_market_open(), c.open) << c.d << " " << c.hh << ":" << c.mm << ":" << c.ss;
  }
  at(2026, 3, 10, 10, 0);
  EXPECT_TRUE(Utils::is_today_holiday());
  at(2026, 3, 11, 10, 0);
  EXPECT_FALSE(Utils::is_today_holiday());
}

TEST_F(MarketHours, NearCloseAndSidewaysWindow) {
  struct Near { int hh, mm, ss, buffer; bool near; };
  // The near-close period starts the buffer's minutes before 15:30, so 5 gives 15:25:00 and 10
  // gives 15:20:00. It has no end at the close itself: it runs until midnight, and 00:00:00 of a
  // new day is false again.
  const Near near[] = {{15, 24, 59, 5, false}, {15, 25, 0, 5, true}, {18, 0, 0, 5, true},
                       {23, 59, 59, 5, true},  {0, 0, 0, 5, false},  {15, 20, 0, 10, true}, {15, 19, 59, 10, false}};
  for (const auto& c : near) {
    at(2026, 3, 11, c.hh, c.mm, c.ss);
    EXPECT_EQ(Utils::is_near_market_close(c.buffer), c.near) << c.hh << ":" << c.mm << ":" << c.ss;
  }
  {
    test::LogCapture cap;
    // Counting 1000 minutes back from 15:30 would land on the previous day. Such a buffer is
    // reported as an error and answered with false.
    EXPECT_FALSE(Utils::is_near_market_close(1000));
    EXPECT_TRUE(cap.contains("Error in is_near_market_close: "));
  }
  struct Side { int hh, mm, ss; bool sideways; };
  const Side side[] = {{11, 59, 59, false}, {12, 0, 0, true}, {13, 59, 59, true}, {14, 0, 0, true}, {14, 0, 1, false}};
  for (const auto& c : side) {
    at(2026, 3, 11, c.hh, c.mm, c.ss);
    EXPECT_EQ(Utils::check_sideway_time(), c.sideways) << c.hh << ":" << c.mm << ":" << c.ss;
  }
  // The window includes 14:00:00 exactly, and a single microsecond more is already outside, so the
  // comparison must not drop fractions of a second.
  clk_->set(test::ist_instant(2026, 3, 11, 14, 0, 0) + 1us);
  EXPECT_FALSE(Utils::check_sideway_time());
}

TEST_F(MarketHours, HistoryFreshness) {
  const Instant now = test::ist_instant(2026, 3, 11, 10, 0);
  clk_->set(now);
  const DateTime ninety_ago = ist_from_instant(now - 90s);
  // The same moment as a plain epoch number; both forms must give the same verdict for each
  // interval.
  const double ninety_ago_epoch = double(*get_epoch(ninety_ago));
  struct Case { const char* interval; bool fresh; };
  // The last candle is 90 seconds old, so it is fresh for two minutes (120 s) but not for one (60
  // s). The unit's case is ignored. An interval without a unit, without a readable number, or in
  // seconds counts as not fresh.
  const Case cases[] = {{"2m", true}, {"1m", false}, {"2M", true}, {"1h", true}, {"1d", true},
                        {"5", false}, {"", false},   {"30s", false}, {"xm", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::is_history_updated(ninety_ago, c.interval), c.fresh) << c.interval;
    EXPECT_EQ(Utils::is_history_updated(ninety_ago_epoch, c.interval), c.fresh) << c.interval;
  }
  EXPECT_FALSE(Utils::is_history_updated(std::nullopt, "2m"));
  // Naive times are Indian wall-clock times.
  EXPECT_TRUE(Utils::is_history_updated(DateTime::naive(2026, 3, 11, 9, 59), "2m"));
  // Exactly one interval old is already stale: 09:00 is 60 minutes before the clock's 10:00.
  EXPECT_FALSE(Utils::is_history_updated(DateTime::naive(2026, 3, 11, 9, 0), "1h"));

  test::LogCapture cap;
  Utils::is_history_updated(ninety_ago, "30s");
  EXPECT_TRUE(cap.contains("Unsupported unit in is_history_updated: s"));

  using P = std::pair<std::string, long long>;
  // Seconds parse correctly here although the freshness check turns them down, so the two helpers
  // support different sets of units.
  EXPECT_EQ(Utils::get_interval_unit_and_measurement("30s"), (P{"s", 30}));
  EXPECT_EQ(Utils::get_interval_unit_and_measurement("5M"), (P{"m", 5}));
  EXPECT_EQ(Utils::get_interval_unit_and_measurement("5"), (P{"", 0}));
  // Seconds are cut to whole minutes: 150 s is 2, not 2.5. An unknown unit gives 0 instead of an
  // error.
  EXPECT_EQ(Utils::get_interval_minutes("s", 150), 2);
  EXPECT_EQ(Utils::get_interval_minutes("h", 2), 120);
  EXPECT_EQ(Utils::get_interval_minutes("d", 1), 1440);
  EXPECT_EQ(Utils::get_interval_minutes("w", 1), 0);
}

TEST_F(MarketHours, MarketStartTime) {
  holidays_.set({"2026-03-16"});
  at(2026, 3, 11, 8, 0);
  // Before the open, the answer is the same day's start; once the session has ended, it moves to
  // the next trading day.
  EXPECT_EQ(Utils::get_market_start_time().isoformat(), "2026-03-11T09:15:00+05:30");
  at(2026, 3, 11, 15, 31);
  EXPECT_EQ(Utils::get_market_start_time().isoformat(), "2026-03-12T09:15:00+05:30");
  // Friday evening: past the weekend and the listed Monday.
  at(2026, 3, 13, 16, 0);
  EXPECT_EQ(Utils::get_market_start_time().isoformat(), "2026-03-17T09:15:00+05:30");
  EXPECT_EQ(Utils::get_market_end_time(DateTime::naive(2026, 3, 13)).isoformat(), "2026-03-13T15:30:00+05:30");
  // The clock still stands at Friday 16:00 from the step above.
  EXPECT_TRUE(Utils::is_market_closed_for_the_day());
}

}  // namespace
}  // namespace kestrelvane
