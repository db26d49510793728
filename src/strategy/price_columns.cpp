/*
 * Maps a column's text name to its enum value by scanning the header's name list.
 */
#include "strategy/price_columns.h"

namespace kestrelvane {

std::optional<PriceColumn> price_column(std::string_view name) {
  // Parallel to PRICE_COLUMN_NAMES, not to the enum's order: "close" is index 0 there, so Close
  // comes first here.
  static constexpr std::array<PriceColumn, 8> columns{PriceColumn::Close,  PriceColumn::Open, PriceColumn::High,
                                                      PriceColumn::Low,    PriceColumn::Volume, PriceColumn::HL2,
                                                      PriceColumn::HLC3,   PriceColumn::OHLC4};
  for (std::size_t i = 0; i < PRICE_COLUMN_NAMES.size(); ++i)
    if (PRICE_COLUMN_NAMES[i] == name) return columns[i];
  return std::nullopt;
}

}  // namespace kestrelvane
