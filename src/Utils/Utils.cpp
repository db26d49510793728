/*
 * Turns prices, balances and clock readings into tick-rounded prices, share counts and yes/no
 * answers about the trading day. Price moves go through the tick rounding, and the history
 * freshness test parses its interval text before converting it to minutes. The market-open test
 * takes its opening bound from the opening-time lookup, which can point to a later day. Exceptions
 * thrown inside the try blocks end there in a fallback result, so callers have to read 0, false or
 * an empty optional as possibly meaning failure. The one object kept between calls is the logger.
 */
#include "Utils/Utils.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "Utils/clock.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "Utils/value.h"

namespace kestrelvane {

namespace ch = std::chrono;

namespace {

// Built on first use; C++ makes the initialisation of a local static thread-safe, so concurrent
// first calls share one logger.
Logger& utils_log() {
  static Logger l = get_logger("Utils.Utils");
  return l;
}

bool is_real_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

template <typename T>
std::string optional_text(const std::optional<T>& v) {
  return v ? py_str(Json(*v)) : std::string("None");
}

// Time of day of the present Indian time.
ch::microseconds ist_time_of_day() {
  const DateTime now = ist_now();
  // Subtracting local midnight leaves the time since the day began, so 15:20 gives 15 h 20 min
  // whatever the date.
  return now.local() - ch::floor<ch::days>(now.local());
}

}  // namespace

double Utils::round_off(std::optional<double> price) {
  if (!price) {
    utils_log().warning("[Utils.round_off] Price is missing, returning 0.0");
    return 0.0;
  }
  try {
    return round_half_even(*price, 2);
  } catch (const std::exception& e) {
    utils_log().error("[Utils.round_off] Failed: {}", e.what());
    return 0.0;
  }
}

std::optional<double> Utils::round_to_nse_price(const Json& price) {
  if (!is_real_number(price)) {
    utils_log().error("Invalid price: {}", py_str(price));
    return std::nullopt;
  }
  try {
    const double two_decimals = round_half_even(price.get<double>(), 2);
    // Infinity and nan are numbers by type and would pass through ceil unchanged, so they are
    // turned into the failure result here.
    if (!std::isfinite(two_decimals))
      throw std::domain_error(fmt::format("cannot round {} to a tick", py_float(two_decimals)));
    // There are 20 ticks of 0.05 in 1: 100.01 * 20 = 2000.2, raised to 2001, gives 100.05.
    // Rounding to 2 decimals first keeps a tiny excess from costing a tick: 100.051 stays at
    // 100.05 instead of becoming 100.10.
    return std::ceil(two_decimals * 20) / 20;
  } catch (const std::exception& e) {
    utils_log().error("Error rounding to NSE price: {}", e.what());
    return std::nullopt;
  }
}

double Utils::percentage_above_or_below(const Json& price, double percentage, std::string_view side) {
  if (!is_real_number(price)) {
    utils_log().error("Invalid price: {}", py_str(price));
    // The percentage and the tick are not applied on this path.
    return to_decimal(price).value_or(0.0);
  }
  const double p = price.get<double>();
  try {
    double moved = p;
    if (side == POSITIVE) moved = p * (1 + percentage / 100);
    else if (side == NEGATIVE) moved = p * (1 - percentage / 100);
    // The tick rounding goes up for NEGATIVE too: 101 less 1 percent is 99.99 and comes back as
    // 100.00. A result that cannot be rounded is returned as computed.
    return round_to_nse_price(moved).value_or(moved);
  } catch (const std::exception& e) {
    utils_log().error("[Utils.percentage_above_or_below] Failed: {}", e.what());
    return p;
  }
}

long long Utils::calculate_shares_to_buy(std::optional<double> balance, std::optional<double> price,
                                         std::optional<long long> lot_size) {
  try {
    if (!balance || !price || !lot_size) {
      utils_log().warning("Missing one or more required inputs: balance={}, price={}, lot_size={}.", optional_text(balance),
                    optional_text(price), optional_text(lot_size));
      return 0;
    }
    // Written as !(x > 0) so that nan is refused as well; x <= 0 would let it through.
    if (!(*balance > 0) || !(*price > 0) || *lot_size <= 0) {
      utils_log().warning("Invalid input values: balance={}, price={}, lot_size={}", optional_text(balance), optional_text(price),
                    optional_text(lot_size));
      return 0;
    }
    // Balance 100000, price 150 and lot 75 give 100000 / 11250 = 8.88, so 8 lots and 600 shares.
    const double lots = std::floor(*balance / (*price * double(*lot_size)));
    const auto whole_lots = checked_whole(lots);
    long long shares = 0;
    // The lot count must fit an integer before it is multiplied, and the product is checked for
    // overflow; either failure ends in 0 shares.
    if (!whole_lots || __builtin_mul_overflow(*whole_lots, *lot_size, &shares))
      throw std::domain_error("lot count " + py_float(lots) + " is beyond any order");
    utils_log().debug("Balance: {}, Price: {}, Lot Size: {}, Shares to Buy: {}", optional_text(balance), optional_text(price),
                *lot_size, shares);
    return shares;
  } catch (const std::exception& e) {
    utils_log().error("[Utils.calculate_shares_to_buy] Failed: {}", e.what());
    return 0;
  }
}

bool Utils::is_today_holiday() {
  try {
    return kestrelvane::is_holiday(ist_now());
  } catch (const std::exception&) {
    return false;
  }
}

bool Utils::is_market_open() {
  try {
    const DateTime now = ist_now();
    if (kestrelvane::is_holiday(now)) return false;
    // Once the market is closed for the day this is a later day's opening, which makes the
    // comparison below false.
    const DateTime start = get_market_start_time(now);
    const DateTime end = kestrelvane::get_market_end_time(now);
    return start <= now && now <= end;
  } catch (const std::exception& e) {
    utils_log().error("Error checking if market is open: {}", e.what());
    return false;
  }
}

bool Utils::is_near_market_close(int buffer_minutes) {
  try {
    // Minutes since midnight: a close of 15:30 and a buffer of 10 give 930 - 10 = 920, or 15:20.
    // The wide type keeps an extreme buffer from overflowing the subtraction.
    const long long threshold = MARKET_CLOSE_HOUR * 60 + MARKET_CLOSE_MINUTE - static_cast<long long>(buffer_minutes);
    if (threshold < 0 || threshold >= 24 * 60)
      throw std::invalid_argument(fmt::format("buffer of {} minutes leaves the day", buffer_minutes));
    return ist_time_of_day() >= ch::minutes(threshold);
  } catch (const std::exception& e) {
    utils_log().error("Error in is_near_market_close: {}", e.what());
    return false;
  }
}

bool Utils::check_sideway_time() {
  try {
    const ch::microseconds tod = ist_time_of_day();
    return tod >= ch::hours(12) && tod <= ch::hours(14);
  } catch (const std::exception& e) {
    utils_log().error("Error in check sideways time: {}", e.what());
    return false;
  }
}

std::pair<std::string, long long> Utils::get_interval_unit_and_measurement(std::string_view interval) {
  const std::string_view text = trim(interval);
  if (!text.empty()) {
    char unit = text.back();
    if (unit >= 'A' && unit <= 'Z') unit = char(unit - 'A' + 'a');
    if (unit == 'd' || unit == 'h' || unit == 'm' || unit == 's') {
      // Text before the unit that is not a whole number falls through to the error line below.
      if (auto number = parse_whole(text.substr(0, text.size() - 1))) return {std::string(1, unit), *number};
    }
  }
  utils_log().error("[get_interval_unit_and_measurement] Invalid interval '{}'", interval);
  return {"", 0};
}

long long Utils::get_interval_minutes(std::string_view unit, long long number) {
  // Integer division truncates toward zero, so negative counts need their own formula to round
  // down: 90 gives 1, -61 gives -2.
  if (unit == "s") return number >= 0 ? number / 60 : -((-number + 59) / 60);
  if (unit == "m") return number;
  if (unit == "h") return number * 60;
  if (unit == "d") return number * 1440;
  return 0;
}

bool Utils::is_history_updated(const std::optional<Moment>& last_updated, std::string_view interval) {
  try {
    if (!last_updated || interval.empty()) return false;
    const auto [unit, number] = get_interval_unit_and_measurement(interval);
    if (unit.empty()) return false;
    double last_epoch = 0;
    if (const DateTime* t = std::get_if<DateTime>(&*last_updated))
      last_epoch = ch::duration<double>(t->instant().time_since_epoch()).count();
    else
      last_epoch = std::get<double>(*last_updated);
    // Seconds parse correctly but are refused here, since whole minutes would distort them: 90s
    // would count as 1 minute.
    if (unit != "m" && unit != "h" && unit != "d") {
      utils_log().warning("Unsupported unit in is_history_updated: {}", unit);
      return false;
    }
    const double now_epoch = epoch_seconds_now();
    // The end is exclusive: 5m history updated at epoch 1000 is fresh through 1299 and stale at
    // 1300.
    return now_epoch < last_epoch + double(get_interval_minutes(unit, number)) * 60;
  } catch (const std::exception& e) {
    utils_log().error("Error in is_history_updated: {}", e.what());
    return false;
  }
}

DateTime Utils::get_market_start_time(const std::optional<DateTime>& moment) {
  try {
    const DateTime day = ist_localize(moment);
    if (!kestrelvane::is_market_closed_for_the_day()) return kestrelvane::get_time_of_day(MARKET_OPEN_HOUR, MARKET_OPEN_MINUTE, 0, day);
    DateTime next = day;
    // Starts at the day after `moment`, so a Friday moves past the weekend. If all 30 days are
    // holidays, the thirtieth is used anyway.
    for (int i = 1; i <= 30; ++i) {
      next = day + ch::days(i);
      if (!kestrelvane::is_holiday(next)) break;
    }
    return kestrelvane::get_time_of_day(MARKET_OPEN_HOUR, MARKET_OPEN_MINUTE, 0, next);
  } catch (const std::exception& e) {
    utils_log().error("[get_market_start_time] Failed: {}", e.what());
    // The fallback is the present time, not an opening time.
    return ist_now();
  }
}

void Utils::cleanup() { utils_log().info("[Utils] Cleanup completed"); }

}  // namespace kestrelvane
