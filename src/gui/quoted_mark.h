// How a P&L priced from a quote (the broker gave no fill price for a sell) is
// marked wherever it is shown: the figure, then QUOTED_MARK, with a tooltip
// that says why it is an estimate.
#pragma once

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

}  // namespace kestrelvane
