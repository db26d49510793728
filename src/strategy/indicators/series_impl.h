// Template part of series.h.
#pragma once

#include <cmath>

namespace kestrelvane::ind {

template <typename Fn>
void for_each_window(const Series& x, std::size_t length, Fn&& fn) {
  const std::size_t n = x.size();
  if (length == 0 || length > n) return;
  const double L = static_cast<double>(length);
  double c = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::size_t since_rebuild = length;  // forces a rebuild at the first full window
  std::size_t clean_run = 0;           // consecutive present values ending at i
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      since_rebuild = length;
      continue;
    }
    ++clean_run;
    if (clean_run < length) continue;
    if (since_rebuild >= length) {
      double mean = 0;
      for (std::size_t k = i + 1 - length; k <= i; ++k) mean += x[k];
      c = mean / L;
      s1 = s2 = s3 = s4 = 0;
      for (std::size_t k = i + 1 - length; k <= i; ++k) {
        double d = x[k] - c, d2 = d * d;
        s1 += d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
      }
      since_rebuild = 1;
    } else {
      double din = x[i] - c, dout = x[i - length] - c;
      double din2 = din * din, dout2 = dout * dout;
      s1 += din - dout;
      s2 += din2 - dout2;
      s3 += din2 * din - dout2 * dout;
      s4 += din2 * din2 - dout2 * dout2;
      ++since_rebuild;
    }
    const double mu = s1 / L;
    WindowMoments w;
    w.n = L;
    w.mean = c + mu;
    w.m2 = s2 - s1 * mu;
    // A flat window must read as exactly flat, not as rounding noise.
    if (w.m2 <= 1e-12 * s2 || w.m2 < 0) w.m2 = 0;
    w.m3 = s3 - 3 * mu * s2 + 2 * L * mu * mu * mu;
    w.m4 = s4 - 4 * mu * s3 + 6 * mu * mu * s2 - 3 * L * mu * mu * mu * mu;
    if (w.m2 == 0) w.m3 = w.m4 = 0;
    fn(i, w);
  }
}

}  // namespace kestrelvane::ind
