// The daily risk limits as the risk gate enforces them: the loss limit in
// rupees from -1,000,000 to 0 and the trade count from 1 to 100, the ranges
// the daily trade dialog offers. The settings models refuse a value outside
// them, and the gate refuses to trade while the trade state holds one (NaN,
// ±inf and huge values included), so an unusable limit closes the gate instead
// of becoming a looser default.
#pragma once

#include <optional>
#include <string>

namespace kestrelvane {

inline constexpr double LOSS_LIMIT_FLOOR = -1000000.0;
inline constexpr double LOSS_LIMIT_CEILING = 0.0;
inline constexpr long long TRADE_LIMIT_FLOOR = 1;
inline constexpr long long TRADE_LIMIT_CEILING = 100;

// Why `limit` cannot serve as max_daily_loss, or nothing when it can:
// "max_daily_loss nan is not a usable limit (-1000000 to 0)".
std::optional<std::string> loss_limit_problem(double limit);
// The same for max_trades_per_day.
std::optional<std::string> trade_limit_problem(long long limit);
// Why the risk gate stays closed with these limits, as the risk manager gives
// it ("Risk check error: <the loss limit's problem, else the trade limit's>"),
// or nothing when both are usable. What windows show beside the limits.
std::optional<std::string> closed_gate_reason(double max_daily_loss, long long max_trades_per_day);

}  // namespace kestrelvane
