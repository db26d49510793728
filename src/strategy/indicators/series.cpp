#include "strategy/indicators/series.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace kestrelvane::ind {

Series shifted(const Series& x, long long n) {
  const long long size = static_cast<long long>(x.size());
  Series out = blank(x.size());
  for (long long i = 0; i < size; ++i) {
    long long from = i - n;
    if (from >= 0 && from < size) out[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(from)];
  }
  return out;
}

Series diff(const Series& x, std::size_t drift) {
  Series out = blank(x.size());
  for (std::size_t i = drift; i < x.size(); ++i) out[i] = x[i] - x[i - drift];
  return out;
}

Series rolling_sum(const Series& x, std::size_t length) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n) return out;
  double sum = 0;
  std::size_t since_rebuild = length;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      since_rebuild = length;
      continue;
    }
    if (++clean_run < length) continue;
    if (since_rebuild >= length) {
      sum = 0;
      for (std::size_t k = i + 1 - length; k <= i; ++k) sum += x[k];
      since_rebuild = 1;
    } else {
      sum += x[i] - x[i - length];
      ++since_rebuild;
    }
    out[i] = sum;
  }
  return out;
}

Series sma(const Series& x, std::size_t length) {
  Series out = rolling_sum(x, length);
  for (double& v : out) v /= static_cast<double>(length);
  return out;
}

Series ewm_seeded(const Series& x, std::size_t length, double alpha) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0) return out;
  bool seeded = false;
  double value = 0, seed_sum = 0;
  std::size_t seed_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      if (!seeded) seed_sum = 0, seed_count = 0;
      continue;
    }
    if (!seeded) {
      seed_sum += x[i];
      if (++seed_count == length) {
        value = seed_sum / static_cast<double>(length);
        seeded = true;
        out[i] = value;
      }
      continue;
    }
    value += alpha * (x[i] - value);
    out[i] = value;
  }
  return out;
}

Series ema(const Series& x, std::size_t length) {
  return ewm_seeded(x, length, 2.0 / (static_cast<double>(length) + 1.0));
}

Series rma(const Series& x, std::size_t length) {
  return ewm_seeded(x, length, 1.0 / static_cast<double>(length));
}

Series wma(const Series& x, std::size_t length) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n) return out;
  const double L = static_cast<double>(length);
  const double weight_total = L * (L + 1) / 2;
  double weighted = 0, sum = 0;
  std::size_t since_rebuild = length;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      since_rebuild = length;
      continue;
    }
    if (++clean_run < length) continue;
    if (since_rebuild >= length) {
      weighted = sum = 0;
      double w = 1;
      for (std::size_t k = i + 1 - length; k <= i; ++k, ++w) {
        weighted += w * x[k];
        sum += x[k];
      }
      since_rebuild = 1;
    } else {
      weighted += L * x[i] - sum;
      sum += x[i] - x[i - length];
      ++since_rebuild;
    }
    out[i] = weighted / weight_total;
  }
  return out;
}

namespace {

template <typename Better>
Series rolling_extreme(const Series& x, std::size_t length, Better better) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n) return out;
  std::deque<std::size_t> q;
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      q.clear();
      continue;
    }
    ++clean_run;
    while (!q.empty() && !better(x[q.back()], x[i])) q.pop_back();
    q.push_back(i);
    while (q.front() + length <= i) q.pop_front();
    if (clean_run >= length) out[i] = x[q.front()];
  }
  return out;
}

}  // namespace

Series rolling_max(const Series& x, std::size_t length) {
  return rolling_extreme(x, length, [](double kept, double incoming) { return kept > incoming; });
}

Series rolling_min(const Series& x, std::size_t length) {
  return rolling_extreme(x, length, [](double kept, double incoming) { return kept < incoming; });
}

Series rolling_variance(const Series& x, std::size_t length, long long ddof) {
  Series out = blank(x.size());
  for_each_window(x, length, [&](std::size_t i, const WindowMoments& w) {
    double dof = w.n - static_cast<double>(ddof);
    out[i] = dof > 0 ? w.m2 / dof : NaN;
  });
  return out;
}

Series rolling_stdev(const Series& x, std::size_t length, long long ddof) {
  Series out = rolling_variance(x, length, ddof);
  for (double& v : out) v = std::sqrt(v);
  return out;
}

Series rolling_mad(const Series& x, std::size_t length) {
  const std::size_t n = x.size();
  Series out = blank(n);
  Series mean = sma(x, length);
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(mean[i])) continue;
    double total = 0;
    for (std::size_t k = i + 1 - length; k <= i; ++k) total += std::fabs(x[k] - mean[i]);
    out[i] = total / static_cast<double>(length);
  }
  return out;
}

Series rolling_quantile(const Series& x, std::size_t length, double q) {
  const std::size_t n = x.size();
  Series out = blank(n);
  if (length == 0 || length > n || !(q >= 0.0 && q <= 1.0)) return out;
  // The window kept sorted: one binary-search insert and erase per bar.
  std::vector<double> window;
  window.reserve(length);
  std::size_t clean_run = 0;
  const double pos = q * static_cast<double>(length - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, length - 1);
  const double frac = pos - static_cast<double>(lo);
  for (std::size_t i = 0; i < n; ++i) {
    if (missing(x[i])) {
      clean_run = 0;
      window.clear();
      continue;
    }
    ++clean_run;
    if (window.size() == length) {
      auto old = std::lower_bound(window.begin(), window.end(), x[i - length]);
      window.erase(old);
    }
    window.insert(std::upper_bound(window.begin(), window.end(), x[i]), x[i]);
    if (clean_run >= length) out[i] = window[lo] + (window[hi] - window[lo]) * frac;
  }
  return out;
}

Series true_range(const Series& high, const Series& low, const Series& close, std::size_t drift) {
  const std::size_t n = close.size();
  Series out = blank(n);
  for (std::size_t i = drift; i < n; ++i) {
    double pc = close[i - drift];
    out[i] = std::max(high[i], pc) - std::min(low[i], pc);
    if (missing(high[i]) || missing(low[i]) || missing(pc)) out[i] = NaN;
  }
  return out;
}

}  // namespace kestrelvane::ind
