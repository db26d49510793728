#include "Utils/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrelvane {

void append_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  // The exact binary value rounded, ties to even, as glibc's printf does it,
  // in a sixth of printf's time and whatever the C locale says.
  char buf[400];
  if (decimals > 60) {
    // Rare and long: printf, cut at the buffer as ever.
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
    return;
  }
  // A negative count means printf's default of six.
  const int digits = decimals < 0 ? 6 : decimals;
  const auto done = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
  out.append(buf, done.ptr);
}

std::string fixed(double x, int decimals) {
  std::string out;
  append_fixed(out, x, decimals);
  return out;
}

namespace detail {
double round_half_even_via_text(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  return std::strtod(fixed(x, ndigits).c_str(), nullptr);
}
}  // namespace detail

double round_half_even(double x, int ndigits) {
  // Arithmetic rounding agrees with the text path whenever the scaled value is
  // clearly away from a tie: the product (10^n is exact) is off the exact
  // x·10^n by at most half an ulp, below |scaled|·2^-53, and r / 10^n of an
  // exact whole r is the double nearest to the decimal text, which is what
  // strtod gives back. Near a tie only the exact binary expansion decides, so
  // those go through text. Prices at six digits (|scaled| ~ 1e10) stay here.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (ndigits >= 0 && ndigits <= 8 && std::isfinite(x)) {
    const double scaled = x * kPow10[ndigits];
    const double magnitude = std::fabs(scaled);
    if (magnitude < 0x1p52) {
      const double frac = std::fabs(scaled - std::trunc(scaled));
      const double margin = std::max(1e-6, magnitude * 0x1p-50);
      if (std::fabs(frac - 0.5) > margin) return std::round(scaled) / kPow10[ndigits];
    }
  }
  return detail::round_half_even_via_text(x, ndigits);
}

std::string with_thousands(double x, int decimals) {
  std::string s = fixed(x, decimals);
  if (!std::isfinite(x)) return s;
  std::size_t start = (s[0] == '-') ? 1 : 0;
  std::size_t point = s.find('.');
  if (point == std::string::npos) point = s.size();
  std::string out = s.substr(0, start);
  std::size_t digits = point - start;
  for (std::size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += s[start + i];
  }
  out += s.substr(point);
  return out;
}

std::string format_inr(double x, int decimals) { return "₹" + with_thousands(x, decimals); }

}  // namespace kestrelvane
