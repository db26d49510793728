// The record of one placed order (or child order), as the order executor puts
// it into the trade state's `orders` and `confirmed_orders` lists. A plain
// value: copying it copies everything.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Utils/value.h"

namespace kestrelvane {

struct OrderRecord {
  long long id = 0;                      // the `orders` row; 0 or -1 when the row could not be written
  std::optional<std::string> broker_id;  // the broker's (or paper) order id; none for a reconciled order without one
  long long qty = 0;
  std::string symbol;
  double price = 0.0;
  // "LIVE" or "PAPER": how the order was placed, and so how it is sold.
  std::string mode = "LIVE";

  // {"id", "broker_id", "qty", "symbol", "price", "mode"} in that order.
  Json to_json() const;

  // Reads a record map. `id` and `qty` accept whole numbers, reals (truncated)
  // and whole-number text; `price` numbers and numeric text; missing keys keep
  // the defaults; without `mode` a broker id starting "PAPER" reads as PAPER,
  // anything else as LIVE. Throws std::invalid_argument when `map` is not a map or a
  // value does not convert.
  static OrderRecord from_json(const Json& map);

  bool operator==(const OrderRecord&) const = default;
};

// The engine's operation that cancels its pending entry; the trade state only keeps it.
using CancelPendingTradeFn = std::function<void()>;

}  // namespace kestrelvane
