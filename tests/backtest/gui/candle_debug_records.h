// Debug records for the candle debug tab and popup tests, built field by field,
// and the active palette's colours they are checked against.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backtest/backtest_candle_debugger.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"

namespace kestrelvane::test {

// A skipped bar: action SKIP, the reason, spot prices only.
inline CandleDebugRecord skipped_record(long long index, std::string reason, double close = 22000.0) {
  CandleDebugRecord r;
  r.bar_index = index;
  r.time = "2025-01-06 09:" + std::to_string(15 + index % 45) + ":00";
  r.spot_open = close - 5;
  r.spot_high = close + 10;
  r.spot_low = close - 10;
  r.spot_close = close;
  r.action = "SKIP";
  r.skip_reason = std::move(reason);
  return r;
}

// An evaluated bar with the given signal and action.
inline CandleDebugRecord evaluated_record(long long index, std::string signal, std::string action,
                                          double close = 22000.0, std::string explanation = {}) {
  CandleDebugRecord r = skipped_record(index, "", close);
  r.skip_reason.reset();
  r.resolved_signal = std::move(signal);
  r.action = std::move(action);
  r.explanation = std::move(explanation);
  return r;
}

inline DebugGroup group(std::string name, std::optional<double> confidence, bool fired,
                        std::optional<double> threshold = 0.6) {
  DebugGroup g;
  g.name = std::move(name);
  g.confidence = confidence;
  g.threshold = threshold;
  g.fired = fired;
  return g;
}

inline QString palette_colour(const char* name) { return to_qstring((*theme_manager().palette())[name]); }

inline DebugRecordPtr share(CandleDebugRecord r) { return std::make_shared<const CandleDebugRecord>(std::move(r)); }

}  // namespace kestrelvane::test
