// A best bid or ask as the brokers send it: an empty side of the book comes as
// a price of 0 (or none at all), which is no price.
#pragma once

#include <optional>

namespace kestrelvane {

inline std::optional<double> depth_price(std::optional<double> price) {
  if (!price || !(*price > 0.0)) return std::nullopt;
  return price;
}

}  // namespace kestrelvane
