// The open trade as a confirmation showed it to the trader. A manual exit
// carries it so that the executor sells only that trade: when the position
// closed meanwhile (and perhaps another one opened), the exit is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Utils/date_time.h"

namespace kestrelvane {

struct ExpectedPosition {
  std::optional<std::string> position;  // "Call" or "Put"; nothing when none was shown
  std::optional<std::string> symbol;    // the trading symbol
  std::optional<double> entry_price;
  std::optional<DateTime> entry_time;
  // The trade's order rows: two trades alike in everything above still differ here.
  std::vector<long long> order_ids;

  bool operator==(const ExpectedPosition&) const = default;
};

// The open trade of the trade state as it stands now. Read in parts; a trade
// that changes while it is read gives a value that matches no trade (no
// position), so an exit checked against it is refused.
ExpectedPosition open_position_now();

}  // namespace kestrelvane
