// The price columns a rule side or a derived expression may name: the five
// columns of the candle frame and three bar averages made from them.
//
// Pure functions of the frame; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "data/candle_frame.h"

namespace kestrelvane {

enum class PriceColumn { Open, High, Low, Close, Volume, HL2, HLC3, OHLC4 };

// In the order the strategy editor lists them.
inline constexpr std::array<std::string_view, 8> PRICE_COLUMN_NAMES{"close", "open", "high", "low",
                                                                    "volume", "hl2", "hlc3", "ohlc4"};

// The column named exactly `name` (lower case); nothing for any other text.
std::optional<PriceColumn> price_column(std::string_view name);

// The column's value at bar `i` of `frame`: hl2 = (high + low) / 2,
// hlc3 = (high + low + close) / 3, ohlc4 = (open + high + low + close) / 4.
inline double price_at(const CandleFrame& frame, PriceColumn column, std::size_t i) {
  switch (column) {
    case PriceColumn::Open: return frame.open[i];
    case PriceColumn::High: return frame.high[i];
    case PriceColumn::Low: return frame.low[i];
    case PriceColumn::Close: return frame.close[i];
    case PriceColumn::Volume: return frame.volume[i];
    case PriceColumn::HL2: return (frame.high[i] + frame.low[i]) / 2.0;
    case PriceColumn::HLC3: return (frame.high[i] + frame.low[i] + frame.close[i]) / 3.0;
    case PriceColumn::OHLC4: return (frame.open[i] + frame.high[i] + frame.low[i] + frame.close[i]) / 4.0;
  }
  return frame.close[i];
}

}  // namespace kestrelvane
