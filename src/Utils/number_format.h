// Number texts as the user sees them. Money and percentages go through here,
// never through ad-hoc rounding.
#pragma once

#include <string>

namespace kestrelvane {

// The value with `decimals` digits after the point, rounded from its exact
// binary value with ties to even ("%.2f": 2.675 -> "2.67", 0.125 -> "0.12").
std::string fixed(double x, int decimals = 2);
// The same text appended to `out`, without a string of its own.
void append_fixed(std::string& out, double x, int decimals = 2);

// round(x, ndigits) as the trading arithmetic uses it: the nearest value with
// `ndigits` decimals, ties to even, from the exact binary value.
// Arithmetic where the result is plain, the text path near a tie (a few ns
// for prices instead of a trip through printf).
double round_half_even(double x, int ndigits = 2);

namespace detail {
// The reference the fast path must equal: printf's rounding read back.
double round_half_even_via_text(double x, int ndigits);
}  // namespace detail

// Thousands separators and `decimals` digits: 1234.5 -> "1,234.50", -5 -> "-5.00".
std::string with_thousands(double x, int decimals = 2);

// Rupee amount: "₹1,234.50" (negative: "₹-1,234.50").
std::string format_inr(double x, int decimals = 2);

}  // namespace kestrelvane
