// What the order executor reports when a trade closes. The executor resets the
// trade fields of the state before it calls back, so everything the listeners
// need about the closed trade travels in this value.
#pragma once

#include <functional>
#include <string>

namespace kestrelvane {

struct ClosedTrade {
  double pnl = 0.0;         // realised P&L of the whole trade, in rupees
  bool won = false;         // pnl > 0
  std::string position;     // the closed position: "Call" or "Put"
  double buy_price = 0.0;   // the average price of the trade's entry fills (0.0 when unknown)
  std::string reason;       // the exit reason written to the closed rows
  long long qty = 0;        // shares sold
  std::string entry_key{};  // the trade (its rows' entry key); empty when its rows have none
  // Settled at a restart from the broker's book: it ended before this run
  // (the re-entry spacing does not count from it).
  bool settled = false;
  // Its exit price (and so its P&L) is a quote's: the broker gave no fill price.
  bool exit_quoted = false;

  bool operator==(const ClosedTrade&) const = default;
};

using TradeClosedCallback = std::function<void(const ClosedTrade&)>;

}  // namespace kestrelvane
