// Index option contracts: strikes, expiries and the exchange's compact symbol
// core, independent of any broker. Stateless (class-level operations only); it
// reads the holiday calendar and Indian "now" of Utils/time_utils.h. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/fixed_map.h"
#include "Utils/value.h"

namespace kestrelvane {

// --- index tables (canonical index names, in the order the brokers list them) ---

// Accepted spellings of an index (exact text); any other name stands for itself.
inline constexpr FixedMap<std::string_view, 11> SYMBOL_MAP{{{
    {"NIFTY50", "NIFTY"},
    {"NIFTY50-INDEX", "NIFTY"},
    {"FINNIFTY", "FINNIFTY"},
    {"FINNIFTY-INDEX", "FINNIFTY"},
    {"NIFTYBANK", "BANKNIFTY"},
    {"NIFTYBANK-INDEX", "BANKNIFTY"},
    {"BANKNIFTY", "BANKNIFTY"},
    {"SENSEX", "SENSEX"},
    {"SENSEX-INDEX", "SENSEX"},
    {"MIDCPNIFTY", "MIDCPNIFTY"},
    {"MIDCPNIFTY-INDEX", "MIDCPNIFTY"},
}}};

// Strike step; 50 for an index not listed.
inline constexpr FixedMap<int, 5> MULTIPLIER_MAP{{{
    {"NIFTY", 50}, {"BANKNIFTY", 100}, {"FINNIFTY", 50}, {"MIDCPNIFTY", 25}, {"SENSEX", 100}}}};
// Shares per lot; 65 for an index not listed (in OptionSymbolBuilder).
inline constexpr FixedMap<int, 5> LOT_SIZE_MAP{{{
    {"NIFTY", 65}, {"BANKNIFTY", 30}, {"FINNIFTY", 60}, {"MIDCPNIFTY", 120}, {"SENSEX", 20}}}};
inline constexpr std::string_view EXPIRY_WEEKLY = "weekly";
inline constexpr std::string_view EXPIRY_MONTHLY = "monthly";
// Whether an index has weekly contracts; monthly for an index not listed.
inline constexpr FixedMap<std::string_view, 5> EXPIRY_TYPE_MAP{{{
    {"NIFTY", EXPIRY_WEEKLY},
    {"BANKNIFTY", EXPIRY_MONTHLY},
    {"FINNIFTY", EXPIRY_MONTHLY},
    {"MIDCPNIFTY", EXPIRY_MONTHLY},
    {"SENSEX", EXPIRY_WEEKLY}}}};
// Expiry weekday, Monday = 0; Tuesday (1) for an index not listed.
inline constexpr FixedMap<int, 5> EXPIRY_WEEKDAY_MAP{{{
    {"NIFTY", 1}, {"BANKNIFTY", 1}, {"FINNIFTY", 1}, {"MIDCPNIFTY", 1}, {"SENSEX", 3}}}};

// January .. December.
inline constexpr std::string_view WEEKLY_MONTH_CODES[12] = {"1", "2", "3", "4", "5", "6",
                                                            "7", "8", "9", "O", "N", "D"};
inline constexpr std::string_view MONTHLY_MONTH_CODES[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// One option contract. The derived fields are filled by make().
struct OptionParams {
  std::string underlying;   // canonical index name, "NIFTY"
  long long strike = 0;     // 25000
  std::string option_type;  // "CE" or "PE"
  DateTime expiry_date;     // only its calendar date is meaningful
  bool is_monthly = false;

  std::string year2d;                // "26"
  std::string month_code_weekly;     // "3", "O", "N", "D"
  std::string month_code_monthly;    // "MAR"
  std::string day_str;               // "10"
  std::string compact_core;          // NIFTY2631025000CE (weekly), NIFTY26MAR25000CE (monthly)
  std::string expiry_str_ddmmmyyyy;  // 31MAR2026

  static OptionParams make(std::string underlying, long long strike, std::string option_type, DateTime expiry_date,
                           bool is_monthly);
  // Every field by name, expiry_date as "YYYY-MM-DD".
  Json to_json() const;
};

class OptionSymbolBuilder {
 public:
  OptionSymbolBuilder() = delete;

  // The canonical name of an alias; any other text unchanged.
  static std::string canonical(std::string_view symbol);
  static int multiplier(std::string_view symbol);
  static int lot_size(std::string_view symbol);
  static bool has_weekly_expiry(std::string_view symbol);
  // Expiry weekday of the canonical name, Monday = 0.
  static int expiry_weekday(std::string_view symbol);

  // The at-the-money strike: the price rounded to a whole number (ties to even),
  // then to the step, a remainder of half a step or more rounding up. Throws
  // std::invalid_argument for a price that is not finite or beyond 1e15.
  static long long nearest_strike(double price, std::string_view symbol);

  // The last expiry weekday of that month, moved back over holidays (at most
  // 10 days). Midnight, Indian time.
  static DateTime monthly_expiry(int year, unsigned month, std::string_view underlying);
  // The expiry `weeks_offset` weeks (weekly indices) or months (the others)
  // after the nearest one; the offset is clamped to 0..52 with a warning.
  // Midnight, Indian time.
  static DateTime expiry_date(std::string_view underlying, int weeks_offset = 0);

  // One contract; `lookback_strikes` steps out of the money (negative: into it).
  // Nothing on failure (logged).
  static std::optional<OptionParams> get_option_params(std::string_view underlying, double spot_price,
                                                       std::string_view option_type, int weeks_offset = 0,
                                                       int lookback_strikes = 0);
  // itm + 1 + otm contracts at ascending strikes from ATM - itm steps to
  // ATM + otm steps (the same range for calls and puts). Contracts that cannot
  // be built are skipped; a failure gives those built so far.
  static std::vector<OptionParams> get_all_option_params(std::string_view underlying, double spot_price,
                                                         std::string_view option_type, int weeks_offset = 0,
                                                         int itm = 5, int otm = 5);
};

namespace detail {
// `day` moved back one day at a time while it is a weekend day or a listed
// holiday, at most 10 steps.
std::chrono::local_days roll_back_over_holidays(std::chrono::local_days day);
// Midnight of `day`, aware Indian time.
DateTime ist_midnight(std::chrono::local_days day);
// The last `weekday` (Monday = 0) of the month.
std::chrono::local_days last_weekday_of_month(int year, unsigned month, int weekday);
// Monday = 0.
int weekday_index(std::chrono::local_days day);
}  // namespace detail

}  // namespace kestrelvane
