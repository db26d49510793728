// Trading arithmetic and market-hours tests shared by the engine, the order
// executor, the position monitor, the broker interface and the backtester:
// price rounding to the exchange tick, sizing in whole lots, the market-open,
// near-close and sideways-window tests, history freshness, and the calendar of
// Utils/time_utils.h forwarded one to one. Stateless; any thread; no operation
// throws. Every clock reading is Indian time through now_utc().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "BaseEnums.h"
#include "Utils/date_time.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"

namespace kestrelvane {

class Utils {
 public:
  Utils() = delete;

  static constexpr std::string_view DATE_FORMAT = kestrelvane::DATE_FORMAT;
  static constexpr std::string_view TIME_FORMAT = kestrelvane::TIME_FORMAT;
  static constexpr std::string_view DATETIME_FORMAT = kestrelvane::DATETIME_FORMAT;
  static constexpr int MARKET_OPEN_HOUR = kestrelvane::MARKET_OPEN_HOUR;
  static constexpr int MARKET_OPEN_MINUTE = kestrelvane::MARKET_OPEN_MINUTE;
  static constexpr int MARKET_CLOSE_HOUR = kestrelvane::MARKET_CLOSE_HOUR;
  static constexpr int MARKET_CLOSE_MINUTE = kestrelvane::MARKET_CLOSE_MINUTE;

  // --- arithmetic ---

  // 2 decimals, ties to even on the binary value; no price: 0.0 with a warning.
  static double round_off(std::optional<double> price);
  // The next multiple of 0.05 at or above the price rounded to 2 decimals
  // (100.01 -> 100.05; 100.05 stays). Not a number (text, nan, nothing):
  // nothing, with "Invalid price: <value>".
  static std::optional<double> round_to_nse_price(const Json& price);
  static std::optional<double> round_to_nse_price(double price) { return round_to_nse_price(Json(price)); }
  // price * (1 +/- percentage/100) for POSITIVE/NEGATIVE, the price itself for
  // another side, then rounded up to the tick.
  static double percentage_above_or_below(const Json& price, double percentage = 1, std::string_view side = POSITIVE);
  static double percentage_above_or_below(double price, double percentage = 1, std::string_view side = POSITIVE) {
    return percentage_above_or_below(Json(price), percentage, side);
  }
  // Whole lots the balance buys, in shares: floor(balance / (price * lot)) * lot;
  // 0 for a missing input or one at or below 0 (with a warning).
  static long long calculate_shares_to_buy(std::optional<double> balance, std::optional<double> price,
                                           std::optional<long long> lot_size = 75);

  // --- market hours (Indian time, now) ---

  static bool is_today_holiday();
  // 09:15:00 to 15:30:00, both included, on a day that is not a weekend day or
  // a listed holiday.
  static bool is_market_open();
  // From 15:30 minus the buffer until midnight; the calendar is not consulted.
  static bool is_near_market_close(int buffer_minutes = 10);
  // 12:00:00 to 14:00:00.000000, both included.
  static bool check_sideway_time();
  // Whether candle history last updated at `last_updated` (a time, or epoch
  // seconds) is still fresh for `interval` ("2m", "1h", "1d"): now earlier than
  // last_updated plus the interval. False for missing input, an interval
  // without a unit or with another unit (logged).
  using Moment = std::variant<DateTime, double>;
  static bool is_history_updated(const std::optional<Moment>& last_updated, std::string_view interval);
  // 09:15:00 of `moment`'s day (default now) while the market is not closed for
  // the day (tested for now), else of the next trading day within 30 days.
  static DateTime get_market_start_time(const std::optional<DateTime>& moment = std::nullopt);

  // "5m" -> ("m", 5): the last character (d, h, m or s, either case, returned
  // in lower case) and the whole number before it; ("", 0) with an error line
  // for anything else.
  static std::pair<std::string, long long> get_interval_unit_and_measurement(std::string_view interval);
  // Minutes of `number` units: s (rounded down), m, h, d; 0 for another unit.
  static long long get_interval_minutes(std::string_view unit, long long number);

  // --- forwarded calendar ---

  static bool is_holiday(const std::optional<DateTime>& moment) { return kestrelvane::is_holiday(moment); }
  static bool is_market_closed_for_the_day() { return kestrelvane::is_market_closed_for_the_day(); }
  static DateTime get_market_end_time(const std::optional<DateTime>& moment = std::nullopt) {
    return kestrelvane::get_market_end_time(moment);
  }
  static DateTime get_time_of_day(int hours, int minutes, int seconds,
                                  const std::optional<DateTime>& moment = std::nullopt) {
    return kestrelvane::get_time_of_day(hours, minutes, seconds, moment);
  }
  static std::string to_date_str(const std::optional<DateTime>& moment) { return kestrelvane::to_date_str(moment); }
  static std::optional<long long> get_epoch(const std::optional<DateTime>& moment = std::nullopt) {
    return kestrelvane::get_epoch(moment);
  }

  static void cleanup();
};

}  // namespace kestrelvane
