#include "Utils/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrelvane {

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // glibc's printf rounds the exact binary value, ties to even.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  return std::strtod(fixed(x, ndigits).c_str(), nullptr);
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
