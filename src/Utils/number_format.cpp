#include "Utils/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace kestrelvane {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// x·10^n rounded to a whole number (half away from zero) into `rounded`, when
// the scaled value is clearly away from a tie; false near one, from 2^52 on,
// or for n outside 0..8. Then the rounding agrees with the exact binary
// value's: the product (10^n is exact) is off the exact x·10^n by at most half
// an ulp, below |scaled|·2^-53. Near a tie only the exact binary expansion decides.
bool rounded_clear_of_tie(double x, int ndigits, double& rounded) {
  if (ndigits < 0 || ndigits > 8 || !std::isfinite(x)) return false;
  const double scaled = x * kPow10[ndigits];
  const double magnitude = std::fabs(scaled);
  if (!(magnitude < 0x1p52)) return false;
  const double whole = std::trunc(scaled);
  const double frac = std::fabs(scaled - whole);
  if (std::fabs(frac - 0.5) <= std::max(1e-6, magnitude * 0x1p-50)) return false;
  // std::round's result without its call: exact below 2^52, and a zero keeps
  // its sign.
  rounded = frac > 0.5 ? whole + std::copysign(1.0, scaled) : whole;
  return true;
}

// printf's "%.*f" text for 0 to 8 decimals by whole-number arithmetic, when
// the value is clearly away from a decimal tie; false, with nothing written,
// otherwise.
bool append_fixed_scaled(std::string& out, double x, int decimals) {
  static constexpr std::uint64_t kWhole[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  double rounded = 0;
  if (!rounded_clear_of_tie(x, decimals, rounded)) return false;
  const auto whole = static_cast<std::uint64_t>(std::fabs(rounded));
  char buf[40];
  char* p = buf;
  // printf keeps the sign of a value that rounds to zero: "-0.00".
  if (std::signbit(x)) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, whole / kWhole[decimals]).ptr;
  if (decimals > 0) {
    *p++ = '.';
    std::uint64_t fraction = whole % kWhole[decimals];
    for (int k = decimals - 1; k >= 0; --k, fraction /= 10) p[k] = static_cast<char>('0' + fraction % 10);
    p += decimals;
  }
  out.append(buf, p);
  return true;
}

}  // namespace

void append_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  if (decimals < 0) decimals = 6;  // as printf takes a negative precision
  if (decimals <= 8 && append_fixed_scaled(out, x, decimals)) return;
  // to_chars writes printf's "%.*f" text (the exact binary value rounded, ties
  // to even) in the C locale's form, whatever LC_NUMERIC says: "12450.50",
  // never "12450,50".
  char buf[400];
  if (auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
      ec == std::errc()) {
    out.append(buf, end);
    return;
  }
  // Only a precision in the hundreds gets here: 309 digits of the largest
  // double, the point and the decimals always fit.
  std::string wide(320 + static_cast<std::size_t>(decimals), '\0');
  auto [end, ec] = std::to_chars(wide.data(), wide.data() + wide.size(), x, std::chars_format::fixed, decimals);
  out.append(wide.data(), end);
}

std::string fixed(double x, int decimals) {
  std::string out;
  append_fixed(out, x, decimals);
  return out;
}

namespace detail {
double round_half_even_via_text(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  const std::string text = fixed(x, ndigits);
  double back = x;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back;
}
}  // namespace detail

double round_half_even(double x, int ndigits) {
  // r / 10^n of an exact whole r is the double nearest to the decimal text,
  // which is what the text path's from_chars gives back; near a tie only the
  // text decides. Prices at six digits (|scaled| ~ 1e10) stay off it.
  if (double rounded = 0; rounded_clear_of_tie(x, ndigits, rounded)) return rounded / kPow10[ndigits];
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
