// An indicator table of two made-up indicators for engine tests:
//  - "avg" {length: 3}: the running mean of the close over `length` bars (MAIN);
//  - "band" {width: 10}: MIDDLE = close, UPPER = close + width, LOWER = close - width.
// Counts its computations.
#pragma once

#include <atomic>
#include <cmath>
#include <limits>

#include "strategy/indicator_resolver.h"

namespace kestrelvane::test {

// Its results can be checked by hand, and an unknown name or too short a frame gives an empty
// output list rather than an error.
class FakeResolver final : public IndicatorResolver {
 public:
  // Mutable because compute is const, and atomic so that computations on several threads are still
  // counted correctly.
  mutable std::atomic<int> computations{0};

  // The caller's values win over the defaults, and parameters that are not a map are ignored.
  Json merged_parameters(std::string_view name, const Json& params) const override {
    Json merged = name == "avg" ? Json{{"length", 3}} : name == "band" ? Json{{"width", 10}} : Json::object();
    if (params.is_object())
      for (const auto& [k, v] : params.items()) merged[k] = v;
    return merged;
  }

  IndicatorOutputs compute(const CandleFrame& frame, std::string_view name, const Json& merged) const override {
    // Counted before any check, so failed attempts and unknown names count too.
    ++computations;
    const std::size_t n = frame.size();
    if (name == "avg") {
      const auto length = static_cast<std::size_t>(merged.value("length", 3));
      if (length == 0 || n < length) return {};
      Series out(n, std::numeric_limits<double>::quiet_NaN());
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        sum += frame.close[i];
        // Drops the close that leaves the window. With length 3 and closes 10, 20, 30, 40, the sum
        // at the fourth bar is 100 - 10 = 90, a mean of 30. Bars before the window is full stay
        // NaN.
        if (i >= length) sum -= frame.close[i - length];
        if (i + 1 >= length) out[i] = sum / static_cast<double>(length);
      }
      return {{"MAIN", out}};
    }
    if (name == "band") {
      const double width = merged.value("width", 10.0);
      Series mid(frame.close), up(n), low(n);
      for (std::size_t i = 0; i < n; ++i) {
        up[i] = mid[i] + width;
        low[i] = mid[i] - width;
      }
      return {{"UPPER", up}, {"MIDDLE", mid}, {"LOWER", low}};
    }
    return {};
  }

  // The result points into the outputs, so they must outlive it. Without the band case, the first
  // output, UPPER, would be picked.
  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view name) const override {
    if (const Series* main = find_output(outputs, "MAIN")) return main;
    if (name == "band")
      if (const Series* mid = find_output(outputs, "MIDDLE")) return mid;
    return outputs.empty() ? nullptr : &outputs.front().second;
  }
};

}  // namespace kestrelvane::test
