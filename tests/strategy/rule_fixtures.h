// Small builders for rule-engine tests: frames from closing prices and rules
// over the close column and numbers, so no indicator is needed.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"

namespace kestrelvane::test {

// One bar per minute from 2026-03-10 03:45 UTC (09:15 IST), close as given.
inline CandleFrame frame_of(std::initializer_list<double> closes) {
  CandleFrame f;
  Instant t = Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + std::chrono::hours(3) +
              std::chrono::minutes(45);
  for (double c : closes) {
    f.push_back(Candle{t, c, c + 1, c - 1, c, 1000.0, std::nullopt});
    t += std::chrono::minutes(1);
  }
  return f;
}

inline Json column(const char* name = "close", int shift = 0) {
  Json side{{"type", "column"}, {"column", name}};
  if (shift) side["shift"] = shift;
  return side;
}

inline Json scalar(Json value) { return Json{{"type", "scalar"}, {"value", std::move(value)}}; }

inline Json rule(Json lhs, const char* op, Json rhs, double weight = 1.0) {
  return Json{{"lhs", std::move(lhs)}, {"op", op}, {"rhs", std::move(rhs)}, {"weight", weight}};
}

// Rules that pass and fail on any frame of positive closes.
inline Json pass(double weight = 1.0) { return rule(column(), ">", scalar(0), weight); }
inline Json fail(double weight = 1.0) { return rule(column(), "<", scalar(0), weight); }

inline Json group(const char* logic, std::vector<Json> rules, bool enabled = true) {
  return Json{{"logic", logic}, {"enabled", enabled}, {"rules", Json(rules)}};
}

}  // namespace kestrelvane::test
