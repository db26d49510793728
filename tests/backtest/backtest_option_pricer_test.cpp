/*
 * Pins the numbers behind synthetic option prices in a backtest. The free functions come first,
 * checked on tables: Black-Scholes price, at-the-money strike, rolling volatility, market time to
 * expiry and expiry dates. The OptionPricer tests then check how it joins them: a bar with usable
 * real prices passes through, otherwise its prices are worked out from spot, strike, volatility
 * and time left. Tests that depend on the trading calendar set up a HolidayFile before the first
 * date calculation. Spot closes must reach the pricer in time order, because its volatility comes
 * from the latest ones.
 */
#include "backtest/backtest_option_pricer.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/holiday_file.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::HolidayFile;
using test::LogCapture;

DateTime t(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) { return DateTime::naive(y, m, d, hh, mm); }

// The expected values have at most two decimals and are compared as doubles, so the price must
// come back rounded. With no time or no volatility left the result is the undiscounted intrinsic
// value: the 110 put on spot 100 gives 10.0, where discounting at 5% for half a year would give
// about 7.28. Spot or strike at or below zero follows the same rule, as in 40 - (-5) = 45.
TEST(BlackScholes, ReferenceTable) {
  struct Case {
    double S, K, T, r, sigma;
    const char* type;
    double expected;
  };
  const Case cases[] = {
      {42, 40, 0.5, 0.10, 0.20, "CE", 4.76},   {42, 40, 0.5, 0.10, 0.20, "PE", 0.81},
      {100, 100, 1, 0.05, 0.20, "CE", 10.45},  {100, 100, 1, 0.05, 0.20, "PE", 5.57},
      {100, 90, 0, 0.05, 0.20, "CE", 10.0},    {100, 90, -1, 0.05, 0.20, "PE", 0.0},
      {100, 110, 0.5, 0.05, 0.0, "PE", 10.0},  {100, 110, 0.5, 0.05, 0.0, "CE", 0.0},
      {-5, 40, 0.5, 0.05, 0.2, "PE", 45.0},    {0, 40, 0.5, 0.05, 0.2, "CE", 0.0},
      {42, 0, 0.5, 0.05, 0.2, "CE", 42.0},     {42, -1, 0.5, 0.05, 0.2, "PE", 0.0},
      {100.005, 100, 0, 0.05, 0.2, "XX", 0.0},  // anything but CE is a put
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(black_scholes_price(c.S, c.K, c.T, c.r, c.sigma, c.type), c.expected)
        << c.S << " " << c.K << " " << c.T << " " << c.sigma << " " << c.type;
}

TEST(BlackScholes, TinyTimeUsesTheFloor) {
  const double floor_price = black_scholes_price(22510, 22500, MIN_TIME_TO_EXPIRY, 0.065, 0.15, "CE");
  EXPECT_DOUBLE_EQ(black_scholes_price(22510, 22500, 1e-9, 0.065, 0.15, "CE"), floor_price);
  // The intrinsic value is 22510 - 22500 = 10, so a higher price shows that some time value is
  // left at the floor.
  EXPECT_GT(floor_price, 10.0);  // not the intrinsic value
  EXPECT_DOUBLE_EQ(MIN_TIME_TO_EXPIRY, 2.8538812785388127e-05);
}

TEST(BlackScholes, NonFiniteInputGivesIntrinsicWithWarning) {
  LogCapture logs;
  // A NaN rate spoils the formula without throwing, so the result has to be checked for being
  // finite. The fallback is 120 - 100 = 20.
  EXPECT_DOUBLE_EQ(black_scholes_price(120, 100, 0.5, NAN, 0.2, "CE"), 20.0);
  EXPECT_TRUE(logs.contains("[BS] math error S=120 K=100 T=0.5 σ=0.2:"));
}

TEST(AtmStrike, Table) {
  struct Case {
    double spot;
    const char* index;
    int strike;
  };
  // Ties go to the even multiple of the index's strike step. With a step of 50, 22525 is 450.5
  // steps and goes down to 450 (22500), while 22575 is 451.5 and goes up to 452 (22600).
  // MIDCPNIFTY steps by 25, so 12012.5 is 480.5 steps and gives 12000. An unknown index gets the
  // step of 50, and the index name may be in lower case.
  const Case cases[] = {{22525, "NIFTY", 22500},     {22575, "NIFTY", 22600},     {22524.99, "NIFTY", 22500},
                        {48050, "BANKNIFTY", 48000}, {48150, "banknifty", 48200}, {12012.5, "MIDCPNIFTY", 12000},
                        {12037.5, "MIDCPNIFTY", 12050}, {12040, "MIDCPNIFTY", 12050}, {22525, "UNKNOWN", 22500},
                        {81050, "SENSEX", 81000},    {23420, "FINNIFTY", 23400}};
  for (const Case& c : cases) EXPECT_EQ(atm_strike(c.spot, c.index), c.strike) << c.spot << " " << c.index;
}

TEST(RollingHv, Table) {
  // Five closes give only four returns, too few for an estimate, so the default of 0.15 comes
  // back.
  EXPECT_DOUBLE_EQ(rolling_hv(std::vector<double>{100, 101, 102, 103, 104}), 0.15);
  // Constant closes have zero volatility, which is raised to the lower limit of 0.05.
  EXPECT_DOUBLE_EQ(rolling_hv(std::vector<double>(30, 100.0)), 0.05);
  // Swings between 100 and 200 annualise far above the upper limit, so the result is cut to 1.50.
  std::vector<double> wild;
  for (int i = 0; i < 30; ++i) wild.push_back(i % 2 ? 200.0 : 100.0);
  EXPECT_DOUBLE_EQ(rolling_hv(wild), 1.50);
  // Pairs with a close at or below 0 are left out: 2 returns remain.
  EXPECT_DOUBLE_EQ(rolling_hv(std::vector<double>{100, 0, 101, 102, -3, 103, 104}), 0.15);
  // Only the last 21 closes count: old noise is forgotten.
  std::vector<double> calm_after_storm = wild;
  // These 21 closes fill the whole window. If one more close got in, the jump from 200 to 22500
  // would dominate the result and the two calls would differ.
  std::vector<double> calm;
  for (int i = 0; i < 21; ++i) calm.push_back(22500.0 * (1 + 0.0001 * (i % 3)));
  calm_after_storm.insert(calm_after_storm.end(), calm.begin(), calm.end());
  EXPECT_DOUBLE_EQ(rolling_hv(calm_after_storm), rolling_hv(calm));
  // A zero inside the window drops just its two pairs: the same returns without it.
  const std::vector<double> with_zero{100, 100.5, 101, 100.7, 0, 100.7, 101.2, 101.0, 101.4};
  // The 100.7 stands on both sides of the zero in the other list, so dropping the pairs around the
  // zero leaves the same six returns as here.
  const std::vector<double> without{100, 100.5, 101, 100.7, 101.2, 101.0, 101.4};
  // Bars per year: 252 sessions of 375 minutes are 94500 minutes, or 18900 five-minute bars.
  const double bpy = 94500.0 / 5;
  EXPECT_DOUBLE_EQ(rolling_hv(with_zero, bpy), rolling_hv(without, bpy));
}

TEST(TimeToExpiry, CountsMarketTimeOnly) {
  HolidayFile holidays;
  holidays.set({"2025-01-06"});
  // Seconds in a market year: 252 sessions of 22500 seconds, each running from 09:15 to 15:30.
  const double year = 5670000.0;
  // Monday 09:15 to Tuesday 15:30: two whole sessions.
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 13, 9, 15), t(2025, 1, 14, 15, 30)), 45000 / year);
  // Friday 09:15 to Monday 15:30 of the next week: the weekend adds nothing.
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 10, 9, 15), t(2025, 1, 13, 15, 30)), 45000 / year);
  // Friday 09:15 to Tuesday 15:30 with the Monday a holiday.
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 3, 9, 15), t(2025, 1, 7, 15, 30)), 45000 / year);
  // Night hours count nothing: 15:00 to next morning 09:45 is 30 + 30 minutes.
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 8, 15, 0), t(2025, 1, 9, 9, 45)), 3600 / year);
  // At or after the expiry, and just before it: the floor.
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 14, 15, 30), t(2025, 1, 14, 15, 30)), MIN_TIME_TO_EXPIRY);
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 14, 16, 0), t(2025, 1, 14, 15, 30)), MIN_TIME_TO_EXPIRY);
  // One minute is 60 / 5670000, about 1.06e-05 years, which is below the floor of about 2.85e-05.
  // The floor covers roughly the last 162 market seconds.
  EXPECT_DOUBLE_EQ(time_to_expiry_years(t(2025, 1, 14, 15, 29), t(2025, 1, 14, 15, 30)), MIN_TIME_TO_EXPIRY);
}

TEST(WeeklyExpiry, Table) {
  HolidayFile holidays;
  holidays.set({"2025-01-14"});
  struct Case {
    DateTime time;
    const char* index;
    DateTime expiry;
  };
  // The holiday shift comes after the weekday is chosen: the expiry of 14 January moves back to
  // Monday the 13th, not forward. The close itself already belongs to the next expiry, so 15:25
  // and 15:30 on the same Tuesday give different weeks.
  const Case cases[] = {
      {t(2025, 1, 7, 15, 25), "NIFTY", t(2025, 1, 7, 15, 30)},      // expiry day before the close
      {t(2025, 1, 7, 15, 30), "NIFTY", t(2025, 1, 13, 15, 30)},     // at the close: next week, a holiday -> Monday
      {t(2025, 1, 8, 10, 0), "BANKNIFTY", t(2025, 1, 13, 15, 30)},  // Tuesday holiday -> Monday
      {t(2025, 1, 15, 10, 0), "NIFTY", t(2025, 1, 21, 15, 30)},
      {t(2025, 1, 6, 10, 0), "SENSEX", t(2025, 1, 9, 15, 30)},      // Thursday
      {t(2025, 1, 9, 15, 30), "SENSEX", t(2025, 1, 16, 15, 30)},
      {t(2025, 1, 6, 10, 0), "NIFTY50", t(2025, 1, 7, 15, 30)},     // alias
      {t(2025, 1, 6, 10, 0), "SOMEINDEX", t(2025, 1, 7, 15, 30)},   // unknown: Tuesday
      {t(2025, 12, 31, 10, 0), "NIFTY", t(2026, 1, 6, 15, 30)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nearest_weekly_expiry(c.time, c.index).isoformat(), c.expiry.isoformat()) << c.time.isoformat();
  // A naive time must give a naive expiry, as the two are later compared and subtracted.
  EXPECT_TRUE(nearest_weekly_expiry(t(2025, 1, 6), "NIFTY").is_naive());
}

TEST(MonthlyExpiry, Table) {
  HolidayFile holidays;
  holidays.set({"2025-02-25"});
  struct Case {
    DateTime time;
    const char* index;
    DateTime expiry;
  };
  // The last expiry weekday of the month is taken first and then moved back over holidays. Once
  // its 15:30 is reached, the following month is used, as the two rows for 28 January show.
  const Case cases[] = {
      {t(2025, 1, 10, 10, 0), "NIFTY", t(2025, 1, 28, 15, 30)},
      {t(2025, 1, 28, 15, 29), "NIFTY", t(2025, 1, 28, 15, 30)},
      {t(2025, 1, 28, 15, 30), "NIFTY", t(2025, 2, 24, 15, 30)},  // February's Tuesday is a holiday
      {t(2025, 12, 31, 10, 0), "NIFTY", t(2026, 1, 27, 15, 30)},  // December rolls to January
      {t(2025, 1, 10, 10, 0), "SENSEX", t(2025, 1, 30, 15, 30)},  // last Thursday
  };
  for (const Case& c : cases)
    EXPECT_EQ(nearest_monthly_expiry(c.time, c.index).isoformat(), c.expiry.isoformat()) << c.time.isoformat();
}

TEST(MonthlyExpiry, RefusedMonthTakesTheLastTuesdayFallback) {
  HolidayFile holidays;
  // Years the calendar serves, before 2000 included.
  EXPECT_EQ(nearest_monthly_expiry(t(1999, 11, 10, 10, 0), "NIFTY").isoformat(), "1999-11-30T15:30:00");
  // 30 November 1999 is itself the last Tuesday, and 16:00 is past the close, so December's date
  // is due.
  EXPECT_EQ(nearest_monthly_expiry(t(1999, 11, 30, 16, 0), "NIFTY").isoformat(), "1999-12-28T15:30:00");
  // Year 0 it refuses and answers today: a date of another month, so the last
  // Tuesday of the month is used (year 0 repeats the weekdays of 2000).
  LogCapture logs;
  // Builds the date from calendar parts as local midnight and then adds the hours.
  auto year0 = [](unsigned m, unsigned d, int hh) {
    namespace ch = std::chrono;
    return DateTime::naive(DateTime::LocalTime(ch::local_days(ch::year(0) / m / d)) + ch::hours(hh));
  };
  EXPECT_EQ(nearest_monthly_expiry(year0(11, 10, 10), "NIFTY").isoformat(), "0000-11-28T15:30:00");
  EXPECT_TRUE(logs.contains("[nearest_monthly_expiry] OptionUtils failed: "));
  EXPECT_TRUE(logs.contains("— using fallback"));
  // November's last Tuesday is past: December's.
  EXPECT_EQ(nearest_monthly_expiry(year0(11, 28, 16), "NIFTY").isoformat(), "0000-12-26T15:30:00");
}

TEST(AdjustForHoliday, StepsBackAtMostTenTimes) {
  HolidayFile holidays;
  holidays.set({"2025-01-07", "2025-01-06"});
  EXPECT_EQ(_adjust_for_holiday(t(2025, 1, 7)).isoformat(), "2025-01-03T00:00:00");  // Tue, Mon, weekend -> Fri
  EXPECT_EQ(_adjust_for_holiday(t(2025, 1, 8)).isoformat(), "2025-01-08T00:00:00");
  // The second argument caps the steps. Two steps lead from Tuesday over Monday to Sunday the 5th,
  // which is returned although it is no trading day. The first call above needs four steps, so the
  // default cap must allow at least that many.
  EXPECT_EQ(_adjust_for_holiday(t(2025, 1, 7), 2).isoformat(), "2025-01-05T00:00:00");
}

// The holiday file is a member, so it exists before a test body builds its pricer. The expected
// expiries rely on 14 January being a trading day here, unlike in the weekly table.
class PricerTest : public ::testing::Test {
 protected:
  HolidayFile holidays_;
};

TEST_F(PricerTest, RealBarPassesThrough) {
  OptionPricer p("nifty", "weekly", RISK_FREE_RATE, nullptr, false);
  EXPECT_EQ(p.derivative, "NIFTY");
  const OptionBar bar =
      p.resolve_bar(t(2025, 1, 6, 10, 0), 22500, 22520, 22490, 22510, "CE", RealOptionBar{101.0, 105.0, 99.0, 104.0});
  EXPECT_EQ(bar.source, PriceSource::REAL);
  EXPECT_EQ(price_source_text(bar.source), "real");
  EXPECT_EQ(bar.open, 101.0);
  EXPECT_EQ(bar.high, 105.0);
  EXPECT_EQ(bar.low, 99.0);
  EXPECT_EQ(bar.close, 104.0);
  // No strike was passed, so the at-the-money one is filled in even for a real bar. Every spot
  // price of this bar rounds to 22500, so the test does not settle which of them is used.
  EXPECT_EQ(bar.strike, 22500);
  EXPECT_EQ(bar.expiry.isoformat(), "2025-01-07T15:30:00");
  // A bar with a missing or zero price is priced instead.
  const OptionBar partial =
      p.resolve_bar(t(2025, 1, 6, 10, 5), 22500, 22520, 22490, 22510, "CE", RealOptionBar{101.0, 0.0, 99.0, 104.0});
  EXPECT_EQ(partial.source, PriceSource::SYNTHETIC);
  EXPECT_EQ(price_source_text(partial.source), "synthetic");
}

TEST_F(PricerTest, SyntheticBarIsConsistent) {
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, true);
  struct Spot {
    double o, h, l, c;
  };
  // The bars are a mixed one, a falling one, a rising one and a flat one. On the flat bar a call
  // priced at mid-bar is worth no less than at the close, so the low must also take the close into
  // account to stay below it.
  const Spot spots[] = {{22500, 22560, 22440, 22530}, {22530, 22531, 22400, 22410}, {22410, 22600, 22405, 22595},
                        {22600, 22600, 22600, 22600}};
  int minute = 0;
  for (const Spot& s : spots)
    for (const char* type : {"CE", "PE"}) {
      // The time moves on by five minutes with each call, from 10:05 to 10:40, and the strike
      // stays at 22500 while the spot moves.
      const OptionBar b = p.resolve_bar(t(2025, 1, 6, 10, minute += 5), s.o, s.h, s.l, s.c, type, std::nullopt, 5, 22500);
      EXPECT_EQ(b.source, PriceSource::SYNTHETIC);
      EXPECT_GE(b.high, b.open);
      EXPECT_GE(b.high, b.close);
      EXPECT_LE(b.low, b.open);
      EXPECT_LE(b.low, b.close);
      EXPECT_GE(b.low, 0.05);
      EXPECT_DOUBLE_EQ(b.sigma, 0.15);  // no VIX loaded
      EXPECT_FALSE(b.vix_real);
    }
}

TEST_F(PricerTest, PutHighComesFromTheSpotLow) {
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, true);
  const DateTime when = t(2025, 1, 6, 10, 0);
  const OptionBar put = p.resolve_bar(when, 22500, 22600, 22300, 22500, "PE", std::nullopt, 5, 22500);
  const double t_close = p._time_to_expiry(when);
  // The bar's time counts as its close. High and low are priced half a bar earlier, with 2.5 more
  // minutes to run, which is 2.5 / 94500 of a year.
  const double t_mid = t_close + 5 / 94500.0 / 2;
  EXPECT_DOUBLE_EQ(put.high, black_scholes_price(22300, 22500, t_mid, RISK_FREE_RATE, 0.15, "PE"));
  // A put loses value as the spot rises, so its low comes from the spot high. Mapping high to high
  // would turn the bar upside down.
  EXPECT_DOUBLE_EQ(put.low, black_scholes_price(22600, 22500, t_mid, RISK_FREE_RATE, 0.15, "PE"));
  const OptionBar call = p.resolve_bar(when, 22500, 22600, 22300, 22500, "CE", std::nullopt, 5, 22500);
  EXPECT_DOUBLE_EQ(call.high, black_scholes_price(22600, 22500, t_mid, RISK_FREE_RATE, 0.15, "CE"));
  EXPECT_DOUBLE_EQ(call.close, black_scholes_price(22500, 22500, t_close, RISK_FREE_RATE, 0.15, "CE"));
  // Monday 10:00 to Tuesday 15:30 is 19800 + 22500 market seconds.
  EXPECT_DOUBLE_EQ(t_close, 42300 / 5670000.0);
}

TEST_F(PricerTest, DeepOutOfTheMoneyFloorsAtFivepaise) {
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, true);
  // With 30 minutes left, one standard deviation is about 0.27% of spot, and the 25000 strike is
  // some 39 of them away. The model price rounds to zero, and all four prices are raised to 0.05.
  const OptionBar b = p.resolve_bar(t(2025, 1, 7, 15, 0), 22500, 22510, 22490, 22505, "CE", std::nullopt, 5, 25000);
  EXPECT_EQ(b.open, 0.05);
  EXPECT_EQ(b.high, 0.05);
  EXPECT_EQ(b.low, 0.05);
  EXPECT_EQ(b.close, 0.05);
}

TEST_F(PricerTest, SigmaNeverIncludesTheBarsOwnClose) {
  LogCapture logs;
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, false);
  p.load_vix(t(2025, 1, 1), t(2025, 1, 31));
  EXPECT_TRUE(logs.contains("[OptionPricer] use_vix=False — using rolling HV"));
  // The first entry of a run: too few closes, 0.15.
  OptionBar first = p.resolve_bar(t(2025, 1, 6, 9, 15), 22500, 22500, 22500, 22500, "CE", std::nullopt, 5);
  EXPECT_DOUBLE_EQ(first.sigma, 0.15);
  // The first bar's close starts the list, because resolve_bar stores the close after pricing the
  // bar.
  std::vector<double> closes{22500};
  for (int i = 1; i <= 8; ++i) {
    const double c = 22500 + (i % 2 ? 20.0 : -15.0) * i;
    p.push_spot(c);
    closes.push_back(c);
  }
  const double expected = rolling_hv(closes, 94500 / 5);
  // The close of 23500 is a large jump from the last stored 22380. If it entered the history
  // before pricing, sigma would differ from the expected value.
  OptionBar b = p.resolve_bar(t(2025, 1, 6, 10, 0), 22500, 23500, 21500, 23500, "CE", std::nullopt, 5);
  EXPECT_DOUBLE_EQ(b.sigma, expected);
  EXPECT_FALSE(b.vix_real);
  EXPECT_EQ(p.spot_history().back(), 23500);
  // The history keeps 25 closes, so of 22500 to 22539 the oldest left is 22515.
  for (int i = 0; i < 40; ++i) p.push_spot(22500 + i);
  EXPECT_EQ(p.spot_history().size(), 25u);
  EXPECT_EQ(p.spot_history().front(), 22515);
  // With VIX on, the spot history stays empty.
  OptionPricer vix("NIFTY", "weekly", RISK_FREE_RATE, nullptr, true);
  vix.push_spot(1.0);
  EXPECT_TRUE(vix.spot_history().empty());
}

// The pricer takes each close's log return once, as it arrives: the sigma is
// still exactly the one of the closes it keeps, past closes that are not
// positive and past the trimming of its history.
TEST_F(PricerTest, SigmaIsThatOfTheKeptClosesThroughBadClosesAndTrimming) {
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, false);
  std::vector<double> closes;
  for (int i = 0; i < 60; ++i) {
    // A bad close spoils the return into it and the one out of it. The two bad closes are 14
    // apart, so for a while both lie within the 25 kept ones, and by the end both have been
    // trimmed away.
    const double c = i == 17 ? 0.0 : i == 31 ? -5.0 : 22500 + 37.0 * std::sin(i * 0.7) + 3.0 * (i % 4);
    closes.push_back(c);
    p.push_spot(c);
    const std::size_t kept = std::min<std::size_t>(closes.size(), 25);
    // The final false keeps this probing bar's close out of the history. Otherwise the 22500 would
    // mix with the pushed closes and the next comparison would fail.
    const OptionBar b = p.resolve_bar(t(2025, 1, 6, 10, 0), 22500, 22500, 22500, 22500, "CE", std::nullopt, 5,
                                      std::nullopt, false);
    EXPECT_EQ(b.sigma, rolling_hv(std::span<const double>(closes).last(kept), 94500 / 5)) << "close " << i;
  }
}

TEST_F(PricerTest, ExpiryWorkedOutOncePerDate) {
  OptionPricer p("NIFTY", "weekly", RISK_FREE_RATE, nullptr, true);
  // Twelve bars of one date share a single expiry calculation.
  for (int m = 0; m < 60; m += 5) p.resolve_bar(t(2025, 1, 7, 10, m), 22500, 22510, 22490, 22505, "CE");
  EXPECT_EQ(p.expiry_computations(), 1u);
  // The first bar of the date fixes it, even for a later bar at the close.
  EXPECT_EQ(p._get_expiry(t(2025, 1, 7, 15, 30)).isoformat(), "2025-01-07T15:30:00");
  // A new date makes the cached expiry stale and triggers the second calculation.
  p.resolve_bar(t(2025, 1, 8, 9, 15), 22500, 22510, 22490, 22505, "PE");
  EXPECT_EQ(p.expiry_computations(), 2u);
  EXPECT_EQ(p._get_expiry(t(2025, 1, 8, 12, 0)).isoformat(), "2025-01-14T15:30:00");
  OptionPricer monthly("NIFTY", "monthly", RISK_FREE_RATE, nullptr, true);
  EXPECT_EQ(monthly._get_expiry(t(2025, 1, 8, 12, 0)).isoformat(), "2025-01-28T15:30:00");
}

TEST_F(PricerTest, CachedTimeToExpiryEqualsTheFullCount) {
  // Set before the pricer counts anything. The 9th lies between the early bars and the expiry, so
  // a cached count that ignored holidays would be one session too long.
  holidays_.set({"2025-01-09"});
  OptionPricer p("NIFTY", "monthly", RISK_FREE_RATE, nullptr, true);
  // The times cover the open, mid-session, a Saturday and the expiry day up to the close, where
  // both sides give the floor.
  for (const DateTime& when : {t(2025, 1, 6, 9, 15), t(2025, 1, 6, 13, 40), t(2025, 1, 8, 15, 25),
                               t(2025, 1, 11, 10, 0), t(2025, 1, 28, 9, 15), t(2025, 1, 28, 15, 30)})
    EXPECT_DOUBLE_EQ(p._time_to_expiry(when), time_to_expiry_years(when, p._get_expiry(when))) << when.isoformat();
}

TEST_F(PricerTest, DerivativeFromTheTradeState) {
  // With no derivative given, the factory must still find one. Only its presence is checked, not
  // its value.
  auto p = create_pricer_from_state(std::nullopt, "weekly", nullptr, false);
  EXPECT_FALSE(p->derivative.empty());
  EXPECT_EQ(create_pricer_from_state("banknifty")->derivative, "BANKNIFTY");
  EXPECT_EQ(_broker_type(nullptr), "default");
}

}  // namespace
}  // namespace kestrelvane
