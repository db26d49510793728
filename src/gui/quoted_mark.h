// How a P&L priced from a quote (the broker gave no fill price for a sell) is
// marked wherever it is shown: the figure, then QUOTED_MARK, with a tooltip
// that says why it is an estimate.
#pragma once

#include <string>

#include "Utils/number_format.h"

namespace kestrelvane {

inline constexpr const char* QUOTED_MARK = " (quote)";
// On one trade's exit price.
inline constexpr const char* QUOTED_TRADE_TIP =
    "Priced from a quote of the contract: the broker gave no fill price for the sell. The P&L is an estimate; the "
    "broker's contract note has the price.";
// On a figure that sums trades, one of them so priced.
inline constexpr const char* QUOTED_SUM_TIP =
    "Holds a P&L priced from a quote of the contract: the broker gave no fill price for a sell. The figure is an "
    "estimate; the broker's contract note has the price.";

// The loss limit's own view of a day, named, where it counts the day
// otherwise than `day_pnl` shows it (told apart as shown: to the paisa);
// empty where the two agree.
inline std::string loss_limit_view(double day_pnl, double limit_pnl) {
  const std::string limit = fixed(limit_pnl, 2);
  if (limit == fixed(day_pnl, 2)) return {};
  return "Loss limit's P&L: ₹" + limit + " (quoted gains left out)";
}

}  // namespace kestrelvane
