/*
 * Turns an index name, a spot price and an offset into option contracts. A name first passes
 * through the alias table, and its canonical form then selects the strike step, the expiry weekday
 * and the weekly or monthly cycle. The two contract methods take the ATM strike from
 * nearest_strike and the date from expiry_date, decide whether that date is a monthly expiry, and
 * hand the parts to OptionParams::make, which composes the text fields. Dates are worked out as
 * Indian calendar days and become midnight DateTimes at the end. The contract methods catch and
 * log exceptions, while the smaller lookups let them through.
 */
#include "Utils/OptionSymbolBuilder.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "Utils/logging.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"

namespace kestrelvane {

namespace ch = std::chrono;

namespace {

Logger& option_symbol_builder_log() {
  static Logger l = get_logger("Utils.OptionSymbolBuilder");
  return l;
}

ch::local_days today_ist() { return ch::floor<ch::days>(ist_now().local()); }

ch::local_days date_of(const DateTime& t) { return ch::floor<ch::days>(t.local()); }

ch::year_month add_months(ch::year_month ym, int n) { return ym + ch::months(n); }

// The monthly expiry date of a month (holiday roll-back included).
ch::local_days monthly_expiry_day(ch::year_month ym, std::string_view canonical_name) {
  // The name must already be canonical: the table is read directly, so SENSEX-INDEX would get the
  // default Tuesday instead of Thursday.
  const int wd = EXPIRY_WEEKDAY_MAP.get(canonical_name, 1);
  return detail::roll_back_over_holidays(
      detail::last_weekday_of_month(int(ym.year()), unsigned(ym.month()), wd));
}

}  // namespace

// --- detail ---

int detail::weekday_index(ch::local_days day) { return int(ch::weekday(day).iso_encoding()) - 1; }

ch::local_days detail::roll_back_over_holidays(ch::local_days day) {
  // The day is tested again after each step, so a holiday beside a weekend is crossed in one call:
  // from a holiday Monday over Sunday and Saturday to Friday. The bound ends the walk after ten
  // steps, and the day reached then is returned untested.
  for (int step = 0; step < 10 && is_holiday(DateTime::naive(ch::local_time<DateTime::Micros>(day))); ++step)
    day -= ch::days(1);
  return day;
}

DateTime detail::ist_midnight(ch::local_days day) {
  return ist_localize(DateTime::naive(ch::local_time<DateTime::Micros>(day)));
}

// Walks back from the last calendar day, which takes at most six steps. The weekday must lie in 0
// to 6, since no other value would end the loop. March 2026 ends on a Tuesday, so weekday 1 gives
// the 31st at once and weekday 3 gives the 26th.
ch::local_days detail::last_weekday_of_month(int year, unsigned month, int weekday) {
  ch::local_days day{ch::year(year) / ch::month(month) / ch::last};
  while (weekday_index(day) != weekday) day -= ch::days(1);
  return day;
}

// --- OptionParams ---

OptionParams OptionParams::make(std::string underlying, long long strike, std::string option_type,
                                DateTime expiry_date, bool is_monthly) {
  OptionParams p;
  p.underlying = std::move(underlying);
  p.strike = strike;
  p.option_type = std::move(option_type);
  p.expiry_date = expiry_date;
  p.is_monthly = is_monthly;
  const ch::year_month_day ymd = expiry_date.date();
  const unsigned m = unsigned(ymd.month());
  p.year2d = fmt::format("{:02}", int(ymd.year()) % 100);
  p.month_code_weekly = std::string(WEEKLY_MONTH_CODES[m - 1]);
  p.month_code_monthly = std::string(MONTHLY_MONTH_CODES[m - 1]);
  p.day_str = fmt::format("{:02}", unsigned(ymd.day()));
  // The monthly form has a month name and no day, so it identifies one expiry per month. The
  // weekly form needs the day, padded to two digits: 6 October 2026 contributes 26, O and 06,
  // giving 26O06 before the strike.
  if (is_monthly)
    p.compact_core = fmt::format("{}{}{}{}{}", p.underlying, p.year2d, p.month_code_monthly, p.strike, p.option_type);
  else
    p.compact_core =
        fmt::format("{}{}{}{}{}{}", p.underlying, p.year2d, p.month_code_weekly, p.day_str, p.strike, p.option_type);
  // The century is fixed text, so the string is right for expiries from 2000 to 2099.
  p.expiry_str_ddmmmyyyy = fmt::format("{}{}20{}", p.day_str, p.month_code_monthly, p.year2d);
  return p;
}

Json OptionParams::to_json() const {
  Json j = Json::object();
  j["underlying"] = underlying;
  j["strike"] = strike;
  j["option_type"] = option_type;
  j["expiry_date"] = expiry_date.strftime(DATE_FORMAT);
  j["is_monthly"] = is_monthly;
  j["year2d"] = year2d;
  j["month_code_weekly"] = month_code_weekly;
  j["month_code_monthly"] = month_code_monthly;
  j["day_str"] = day_str;
  j["compact_core"] = compact_core;
  j["expiry_str_ddmmmyyyy"] = expiry_str_ddmmmyyyy;
  return j;
}

// --- OptionSymbolBuilder ---

std::string OptionSymbolBuilder::canonical(std::string_view symbol) {
  return std::string(SYMBOL_MAP.get(symbol, symbol));
}

int OptionSymbolBuilder::multiplier(std::string_view symbol) { return MULTIPLIER_MAP.get(canonical(symbol), 50); }

int OptionSymbolBuilder::lot_size(std::string_view symbol) { return LOT_SIZE_MAP.get(canonical(symbol), 65); }

bool OptionSymbolBuilder::has_weekly_expiry(std::string_view symbol) {
  return EXPIRY_TYPE_MAP.get(canonical(symbol), EXPIRY_MONTHLY) == EXPIRY_WEEKLY;
}

int OptionSymbolBuilder::expiry_weekday(std::string_view symbol) {
  return EXPIRY_WEEKDAY_MAP.get(canonical(symbol), 1);
}

long long OptionSymbolBuilder::nearest_strike(double price, std::string_view symbol) {
  const long long step = multiplier(symbol);
  // Far beyond any index level the steps below would overflow: no strike.
  const auto rounded = std::fabs(price) < 1e15 ? checked_whole(std::nearbyint(price)) : std::nullopt;  // ties to even
  // NaN fails the magnitude comparison above, so it ends here together with infinite and oversized
  // prices.
  if (!rounded) throw std::invalid_argument("no strike near the price " + py_float(price));
  const long long whole = *rounded;
  long long r = whole % step;
  // The C++ remainder takes the sign of the dividend. With step 50, -30 leaves -30, which becomes
  // 20, so the rounding below sees a value from 0 to step - 1.
  if (r < 0) r += step;
  // Doubling the remainder tests for half a step without fractions. With step 50, 24974 leaves 24
  // and goes down to 24950, while 24975 leaves 25 and goes up to 25000.
  if (2 * r < step) return whole - r;
  return whole + step - r;
}

DateTime OptionSymbolBuilder::monthly_expiry(int year, unsigned month, std::string_view underlying) {
  return detail::ist_midnight(monthly_expiry_day(ch::year(year) / ch::month(month), canonical(underlying)));
}

DateTime OptionSymbolBuilder::expiry_date(std::string_view underlying, int weeks_offset) {
  if (weeks_offset < 0) {
    option_symbol_builder_log().warning("Negative weeks_offset {} - using 0", weeks_offset);
    weeks_offset = 0;
  } else if (weeks_offset > 52) {
    option_symbol_builder_log().warning("weeks_offset {} > 52 (1 year) - limiting to 52", weeks_offset);
    weeks_offset = 52;
  }
  const std::string name = canonical(underlying);
  const ch::local_days today = today_ist();
  if (!has_weekly_expiry(name)) {
    const ch::year_month_day t{today};
    ch::year_month ym = t.year() / t.month();
    // The comparison is strict and uses the day after holiday roll-back, so on expiry day itself
    // the current month still counts as the nearest. Once that day has passed, offset 0 means next
    // month.
    if (monthly_expiry_day(ym, name) < today) ym = add_months(ym, 1);
    return detail::ist_midnight(monthly_expiry_day(add_months(ym, weeks_offset), name));
  }
  // Later weeks count from the regular expiry weekday, not from a day the
  // nearest expiry was moved back to.
  const int ahead = (expiry_weekday(name) - detail::weekday_index(today) + 7) % 7;
  // For SENSEX (weekday 3) on a Friday (4), ahead is (3 - 4 + 7) % 7 = 6, and weeks_offset 1 makes
  // it 13 days. On the expiry weekday ahead is 0, so counting starts from today.
  const ch::local_days regular = today + ch::days(ahead) + ch::days(7 * weeks_offset);
  return detail::ist_midnight(detail::roll_back_over_holidays(regular));
}

namespace {

bool is_monthly_contract(std::string_view name, const DateTime& expiry) {
  if (!OptionSymbolBuilder::has_weekly_expiry(name)) return true;
  const ch::year_month_day ymd = expiry.date();
  // Both dates have been rolled back over holidays, so a monthly expiry moved off its usual
  // weekday still compares equal. The answer decides which symbol form make() writes.
  return monthly_expiry_day(ymd.year() / ymd.month(), name) == date_of(expiry);
}

}  // namespace

std::optional<OptionParams> OptionSymbolBuilder::get_option_params(std::string_view underlying, double spot_price,
                                                                   std::string_view option_type, int weeks_offset,
                                                                   int lookback_strikes) {
  try {
    const std::string name = canonical(underlying);
    const long long step = multiplier(name);
    std::string type = upper_text(option_type);
    if (type != "CE" && type != "PE") {
      option_symbol_builder_log().warning("[OptionSymbolBuilder] Invalid option_type='{}', using CE", option_type);
      type = "CE";
    }
    if (!std::isfinite(spot_price)) throw std::invalid_argument(fmt::format("spot price {} is not a number", spot_price));
    const long long atm = nearest_strike(spot_price, name);
    // Out of the money lies above the spot for a call and below it for a put. NIFTY at 25010 has
    // its ATM at 25000, so two lookback strikes give 25100 for CE and 24900 for PE.
    const long long strike = type == "CE" ? atm + lookback_strikes * step : atm - lookback_strikes * step;
    const DateTime expiry = expiry_date(name, weeks_offset);
    return OptionParams::make(name, strike, type, expiry, is_monthly_contract(name, expiry));
  } catch (const std::exception& e) {
    option_symbol_builder_log().error("[OptionSymbolBuilder.get_option_params] {}", e.what());
    return std::nullopt;
  }
}

std::vector<OptionParams> OptionSymbolBuilder::get_all_option_params(std::string_view underlying, double spot_price,
                                                                     std::string_view option_type, int weeks_offset,
                                                                     int itm, int otm) {
  std::vector<OptionParams> out;
  try {
    const std::string name = canonical(underlying);
    const long long step = multiplier(name);
    std::string type = upper_text(option_type);
    if (type != "CE" && type != "PE") type = "CE";
    if (!std::isfinite(spot_price)) throw std::invalid_argument(fmt::format("spot price {} is not a number", spot_price));
    const long long atm = nearest_strike(spot_price, name);
    // Expiry and cycle are the same for the whole strike range, so they are settled once before
    // the loop.
    const DateTime expiry = expiry_date(name, weeks_offset);
    const bool monthly = is_monthly_contract(name, expiry);
    // Widening before the negation keeps even the lowest int value representable. The range is
    // empty when -itm is greater than otm.
    for (long long k = -static_cast<long long>(itm); k <= otm; ++k) {
      const long long strike = atm + k * step;
      // The inner try confines a failure to its own strike. With ATM 100 and step 25, k = -4 gives
      // strike 0 and is skipped, while k = -3 gives 25 and is kept.
      try {
        if (strike <= 0) throw std::invalid_argument("strike must be positive");
        out.push_back(OptionParams::make(name, strike, type, expiry, monthly));
      } catch (const std::exception& e) {
        option_symbol_builder_log().warning("[get_all_option_params] Strike {}: {}", strike, e.what());
      }
    }
  } catch (const std::exception& e) {
    option_symbol_builder_log().error("[OptionSymbolBuilder.get_all_option_params] {}", e.what());
  }
  return out;
}

}  // namespace kestrelvane
