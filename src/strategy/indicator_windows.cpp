/*
 * Works out how many trailing bars settle an indicator's last value. The name is lower-cased and
 * text parameters converted, then the parameters give a reach in bars, which a non-negative offset
 * lengthens and the indicator's minimum period may raise. Whatever cannot be settled ends as an
 * empty optional, so a caller must take that as "unknown", not as zero bars.
 */
#include "strategy/indicator_windows.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "Utils/text.h"
#include "strategy/indicator_engine.h"

namespace kestrelvane {

namespace {

// A whole, positive parameter (the table's default when absent).
std::optional<long long> whole_param(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  // The upper bound keeps the sums made in `reach` small; zero, negative and larger values count
  // as unreadable.
  const long long v = it->get<long long>();
  return v > 0 && v < 100000 ? std::optional<long long>(v) : std::nullopt;
}

// Bars a value reaches back over, counting its own bar.
std::optional<long long> reach(const std::string& name, const Json& p) {
  auto one = [&](const char* key) { return whole_param(p, key); };
  auto plus = [](std::optional<long long> a, long long b) { return a ? std::optional<long long>(*a + b) : std::nullopt; };
  if (name == "sma" || name == "wma" || name == "bbands" || name == "stdev" || name == "variance" ||
      name == "zscore" || name == "entropy" || name == "kurtosis" || name == "mad" || name == "median" ||
      name == "skew" || name == "quantile" || name == "willr" || name == "cci" || name == "linreg")
    return one("length");
  // The bar itself plus `length` earlier ones: length 10 gives 11.
  if (name == "roc" || name == "aroon") return plus(one("length"), 1);
  if (name == "mom" || name == "psl") {
    const auto drift = one("drift");
    if (!drift) return std::nullopt;
    return plus(one("length"), *drift);
  }
  // Three windows feed one another, each adding its length less one: k 14, smooth_k 3 and d 3 give
  // 14 + 2 + 2 = 18.
  if (name == "stoch") {
    const auto k = one("k"), d = one("d"), smooth = one("smooth_k");
    if (!k || !d || !smooth) return std::nullopt;
    return *k + *smooth - 1 + *d - 1;
  }
  if (name == "donchian") {
    const auto lower = one("lower_length"), upper = one("upper_length");
    if (!lower || !upper) return std::nullopt;
    return std::max(*lower, *upper);
  }
  // The longest window decides, and its oldest change looks `drift` bars further back: 7, 14, 28
  // with drift 1 give 29.
  if (name == "uo") {
    const auto fast = one("fast"), medium = one("medium"), slow = one("slow"), drift = one("drift");
    if (!fast || !medium || !slow || !drift) return std::nullopt;
    return std::max({*fast, *medium, *slow}) + *drift;
  }
  if (name == "ao") {
    const auto fast = one("fast"), slow = one("slow");
    if (!fast || !slow) return std::nullopt;
    return std::max(*fast, *slow);
  }
  if (name == "true_range") return 2;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> indicator_tail_bars(std::string_view name, const Json& merged) {
  try {
    if (!merged.is_object()) return std::nullopt;
    const std::string n = lower_text(std::string(name));
    const Json p = _convert_text_params(n, merged);
    auto bars = reach(n, p);
    if (!bars) return std::nullopt;
    // A shifted output reaches further back; one moved earlier reads bars that come later.
    if (const auto offset = p.find("offset"); offset != p.end()) {
      // Length 20 with offset 3 gives 23 bars; an offset that is still null or fractional here
      // gives nothing.
      if (!offset->is_number_integer() || offset->get<long long>() < 0) return std::nullopt;
      *bars += offset->get<long long>();
    }
    // A short reach is raised to the minimum period, since a tail below it would yield no value.
    return static_cast<std::size_t>(std::max(*bars, _get_min_periods(n, p)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrelvane
