// The candle debug table's row rules over debug records: which records pass
// the four drop-downs and the search text, and the derived cells (position,
// best fired confidence) that the table and its filter share.
//
// Pure functions over immutable records; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest_candle_debugger.h"

namespace kestrelvane {

struct CandleDebugFilter {
  std::string signal = "ALL";    // ALL or a signal name, against resolved_signal
  std::string action = "ALL";    // ALL or a signal name, against action
  std::string skip = "ALL";      // ALL, NONE, SIDEWAY, MARKET_CLOSED, WARMUP
  std::string position = "ALL";  // ALL, FLAT, CALL, PUT
  std::string search;            // as typed; trimmed and lower-cased when used
};

// "CALL" / "PUT" (whatever the record holds), or "FLAT" without a position.
std::string_view debug_position_name(const CandleDebugRecord& record);

// The highest confidence among the groups that fired, from 0.
double best_fired_confidence(const CandleDebugRecord& record);

// The whole percent, truncated, with "%" ("28%" for 0.29); "—" when `best` is 0.
std::string confidence_percent_text(double best);

// The search text as the filter compares it: blanks around it dropped, ASCII
// letters lower-cased.
std::string normalized_search(std::string_view text);

// The positions in `records` (in order) of the records that pass. Null
// entries never pass.
std::vector<std::size_t> filter_candle_debug(const std::vector<DebugRecordPtr>& records,
                                             const CandleDebugFilter& filter);

}  // namespace kestrelvane
