#include "Utils/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <random>

#include <gtest/gtest.h>

namespace kestrelvane {
namespace {

TEST(NumberFormat, FixedRoundsTheExactValueTiesToEven) {
  EXPECT_EQ(fixed(2.675), "2.67");  // binary value lies below the tie
  EXPECT_EQ(fixed(0.125), "0.12");  // exact tie goes to even
  EXPECT_EQ(fixed(0.375), "0.38");
  EXPECT_EQ(fixed(-1.005), "-1.00");
  EXPECT_EQ(fixed(3.0, 1), "3.0");
  EXPECT_DOUBLE_EQ(round_half_even(22.345), 22.34);
  EXPECT_DOUBLE_EQ(round_half_even(2.5, 0), 2.0);
}

// The text is printf's "%.*f" to the byte, ties, signs of zero and huge or
// tiny values included, at every count of decimals a caller may ask.
TEST(NumberFormat, FixedWritesWhatPrintfWrites) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::vector<double> values = {0.0, -0.0, 0.125, -0.004, 2.675, 1e-300, -1e300, 1.7976931348623157e308,
                                4503599627370495.5, 99999999.995, 0.5, 1.5, 2.5};
  for (int i = 0; i < 200; ++i) values.push_back(wide(rng));
  char buf[512];
  for (int nd : {-1, 0, 1, 2, 4, 6, 17, 60, 70})
    for (double x : values) {
      std::snprintf(buf, sizeof buf, "%.*f", nd, x);
      EXPECT_EQ(fixed(x, nd), std::string(buf).substr(0, 399)) << x << " at " << nd;
    }
}

// Prices and indicator values at 0 to 8 decimals, half of them on or next to
// a decimal tie, where whole-number arithmetic and the exact text could part.
TEST(NumberFormat, FixedWritesWhatPrintfWritesNearTies) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> level(-90000.0, 90000.0);
  std::uniform_int_distribution<long long> steps(-9000000000LL, 9000000000LL);
  char buf[512];
  int mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    const int nd = i % 9;
    double x = level(rng);
    if (i % 2) x = (static_cast<double>(steps(rng)) + 0.5) / std::pow(10.0, nd) + ((i % 4 == 1) ? 1e-11 : 0.0);
    if (i % 7 == 0) x *= 1e4;  // toward 2^52 once scaled
    if (i % 11 == 0) x = std::ldexp(x, -40);  // rounds to zero, keeping its sign
    std::snprintf(buf, sizeof buf, "%.*f", nd, x);
    if (fixed(x, nd) != buf && ++mismatches < 5) ADD_FAILURE() << x << " at " << nd << ": " << fixed(x, nd) << " != " << buf;
  }
  EXPECT_EQ(mismatches, 0);
}

// Bit-for-bit, so a sign of zero or a last-place difference shows.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NumberFormat, ArithmeticRoundingEqualsTheTextPathOnTies) {
  const double ties[] = {0.125, 0.375, 2.675, 1.005, -1.005, 2.5, 3.5, -2.5, 0.005, 0.015, 0.025, 1.115,
                         22.345, 100.125, 129.745, 987.505, 1e-9, -0.004, 0.0, -0.0, 123456.785, 99999999.995,
                         4503599627370495.5, 1e15 + 0.5, 0.5, -0.5, 1.5};
  for (int nd = 0; nd <= 4; ++nd)
    for (double x : ties)
      EXPECT_TRUE(same_double(round_half_even(x, nd), detail::round_half_even_via_text(x, nd)))
          << x << " at " << nd << " digits";
  EXPECT_TRUE(std::isnan(round_half_even(NAN)));
  EXPECT_EQ(round_half_even(INFINITY), INFINITY);
}

TEST(NumberFormat, ArithmeticRoundingEqualsTheTextPathOnRandomValues) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> price(-50000.0, 50000.0);
  std::uniform_int_distribution<int> cents(-5000000, 5000000);
  int mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    // Half the values sit on or next to a decimal tie, where the paths could part.
    double x = (i % 2) ? price(rng) : (cents(rng) + 0.5) / 100.0 + ((i % 4) ? 0.0 : 1e-12);
    const int nd = i % 5;
    if (!same_double(round_half_even(x, nd), detail::round_half_even_via_text(x, nd)) && ++mismatches < 5)
      ADD_FAILURE() << x << " at " << nd << " digits";
  }
  EXPECT_EQ(mismatches, 0);
}

// Six digits of index levels and indicator values: products far above 1e9.
TEST(NumberFormat, ArithmeticRoundingEqualsTheTextPathForLargeScaledValues) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> level(-90000.0, 90000.0);
  std::uniform_int_distribution<long long> micro(-90000000000LL, 90000000000LL);
  std::uniform_int_distribution<int> digits(5, 8);
  int mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    const int nd = digits(rng);
    double x = level(rng);
    if (i % 2) x = (static_cast<double>(micro(rng)) + 0.5) / 1e6 + ((i % 4 == 1) ? 1e-11 : 0.0);
    if (i % 7 == 0) x *= 1e4;  // toward 2^52 once scaled
    if (!same_double(round_half_even(x, nd), detail::round_half_even_via_text(x, nd)) && ++mismatches < 5)
      ADD_FAILURE() << x << " at " << nd << " digits";
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NumberFormat, RupeeAmounts) {
  EXPECT_EQ(format_inr(100000), "₹100,000.00");
  EXPECT_EQ(format_inr(1234.5), "₹1,234.50");
  EXPECT_EQ(format_inr(-1234567.891), "₹-1,234,567.89");
  EXPECT_EQ(format_inr(999.999), "₹1,000.00");
  EXPECT_EQ(format_inr(0), "₹0.00");
  EXPECT_EQ(with_thousands(12.0, 0), "12");
}

}  // namespace
}  // namespace kestrelvane
