/*
 * Tests the two daily limits against their inclusive ranges and returns the reason a limit is
 * unusable, or nothing when it is fine.
 */
#include "settings/risk_limits.h"

#include <cmath>

#include <fmt/format.h>

#include "Utils/value.h"

namespace kestrelvane {

std::optional<std::string> loss_limit_problem(double limit) {
  // Written as a test for being inside, so NaN, which fails every comparison, is refused too.
  if (limit >= LOSS_LIMIT_FLOOR && limit <= LOSS_LIMIT_CEILING) return std::nullopt;
  return fmt::format("max_daily_loss {} is not a usable limit ({} to {})", py_float(limit),
                     static_cast<long long>(LOSS_LIMIT_FLOOR), static_cast<long long>(LOSS_LIMIT_CEILING));
}

std::optional<std::string> trade_limit_problem(long long limit) {
  if (limit >= TRADE_LIMIT_FLOOR && limit <= TRADE_LIMIT_CEILING) return std::nullopt;
  return fmt::format("max_trades_per_day {} is not a usable limit ({} to {})", limit, TRADE_LIMIT_FLOOR,
                     TRADE_LIMIT_CEILING);
}

std::optional<std::string> closed_gate_reason(double max_daily_loss, long long max_trades_per_day) {
  auto problem = loss_limit_problem(max_daily_loss);
  // The trade limit is examined only when the loss limit is usable, so one reason is reported at a
  // time.
  if (!problem) problem = trade_limit_problem(max_trades_per_day);
  if (!problem) return std::nullopt;
  return "Risk check error: " + *problem;
}

}  // namespace kestrelvane
