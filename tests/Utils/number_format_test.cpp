#include "Utils/number_format.h"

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
