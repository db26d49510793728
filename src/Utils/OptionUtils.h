// Per-broker and per-index tables and lookups: how an index, an option and an
// interval are written for each broker, whether two spellings name the same
// instrument (on the tick path), lot and freeze sizes and order splitting, and
// the multi-timeframe defaults. Stateless (class-level operations; the lookup
// indexes are built once, thread-safely, on first use). Any thread; no
// operation throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BaseEnums.h"
#include "Utils/OptionSymbolBuilder.h"
#include "Utils/date_time.h"
#include "Utils/fixed_map.h"

namespace kestrelvane {

// The most shares one order may carry; 0 (unknown) for an index not listed.
inline constexpr FixedMap<long long, 5> FREEZE_SIZE_MAP{{{
    {"NIFTY", 1800}, {"BANKNIFTY", 900}, {"FINNIFTY", 1800}, {"MIDCPNIFTY", 2400}, {"SENSEX", 400}}}};

class OptionUtils {
 public:
  OptionUtils() = delete;

  static constexpr std::string_view BROKER_FYERS = "fyers";
  static constexpr std::string_view BROKER_ZERODHA = "zerodha";
  static constexpr std::string_view BROKER_DHAN = "dhan";
  static constexpr std::string_view BROKER_ANGELONE = "angelone";
  static constexpr std::string_view BROKER_UPSTOX = "upstox";
  static constexpr std::string_view BROKER_SHOONYA = "shoonya";
  static constexpr std::string_view BROKER_ALICEBLUE = "aliceblue";
  static constexpr std::string_view BROKER_FLATTRADE = "flattrade";

  // Multi-timeframe defaults.
  static constexpr std::string_view MTF_TIMEFRAMES[3] = {"1", "5", "15"};
  static constexpr FixedMap<int, 3> MTF_REQUIRED_BARS{{{{"1", 100}, {"5", 100}, {"15", 100}}}};
  static constexpr FixedMap<int, 3> MTF_HISTORY_DAYS{{{{"1", 2}, {"5", 5}, {"15", 15}}}};

  // --- symbols ---

  // The canonical name of an alias (prefixed symbols are not resolved); any
  // other text unchanged; "" (with a warning) for an empty symbol.
  static std::string get_exchange_symbol(std::string_view symbol);
  // The broker's spelling of an index or option symbol: a known exchange prefix
  // stripped, a known index mapped to the broker's index symbol, some broker's
  // index symbol kept as it is, anything else given the broker's option prefix.
  // The broker key is read in lower case. Failure: the symbol unchanged.
  static std::string get_symbol_for_broker(std::string_view symbol, std::string_view broker);
  static std::string get_index_symbol_for_broker(std::string_view symbol, std::string_view broker) {
    return get_symbol_for_broker(symbol, broker);
  }
  static std::string get_option_symbol_for_broker(std::string_view symbol, std::string_view broker) {
    return get_symbol_for_broker(symbol, broker);
  }
  // The broker-independent form used for comparison: prefix stripped, index
  // spellings of every broker resolved to the canonical index name.
  static std::string canonical_symbol(std::string_view symbol);
  // The same without a copy: a view into `symbol` or into the symbol tables.
  // Throws where canonical_symbol would log and give the symbol back.
  static std::string_view canonical_symbol_view(std::string_view symbol);
  // Whether two spellings name the same instrument; false when either is empty.
  static bool symbols_match(std::string_view a, std::string_view b);

  // --- intervals ---

  // The broker's interval text for a canonical interval ("1" .. "240", "D", "W",
  // "M"); the interval unchanged when the broker or the interval has no entry.
  static std::string translate_interval(std::string_view interval, std::string_view broker);
  static std::string translate_interval(long long interval, std::string_view broker) {
    return translate_interval(std::to_string(interval), broker);
  }
  // The canonical intervals a broker serves (first of those mapping to the same
  // broker text); none for aliceblue; a default list for unknown brokers.
  static std::vector<std::string> get_supported_intervals(std::string_view broker);
  // "D" 375 (one trading day), digits their number, anything else 5.
  static int get_interval_minutes(std::string_view interval);

  // --- sizes ---

  static int get_multiplier(std::string_view symbol);
  // Lot size of the index (aliases resolved, prefixes not); `fallback` with a
  // warning for an index not listed.
  static long long get_lot_size(std::string_view symbol, long long fallback = 0);
  // Freeze quantity of the index; 0 with a warning for an index not listed.
  static long long get_freeze_size(std::string_view symbol);
  // Child-order quantities under the freeze limit, whole lots each, remainder
  // last (NIFTY 3900 -> 1755, 1755, 390); empty for 0 or less; the total as one
  // order when no split is needed or possible.
  static std::vector<long long> split_order_quantities(std::string_view symbol, long long total_shares);
  static bool has_weekly_expiry(std::string_view symbol);
  // The exchange whose options of the index are traded: "BSE" for SENSEX,
  // "NSE" for any other (aliases resolved).
  static std::string exchange_of(std::string_view symbol);
  // lookback plus one strike step for CALL, minus one for PUT (side constants of
  // BaseEnums.h); another side is taken as CALL with a warning.
  static long long lookbacks(std::string_view derivative = "NIFTY", std::string_view side = CALL,
                             long long lookback = 0);

  // --- expiries (backtester) ---

  // The last `weekday` (Monday = 0) of the month at midnight Indian time; a year
  // outside 2000..2100, a month outside 1..12 or a weekday outside 0..4 is
  // replaced (current year, current month, Thursday) with a warning.
  static DateTime get_last_expiry_weekday_of_month(int year, int month, int weekday);
  static DateTime get_last_thursday_of_month(int year, int month) {
    return get_last_expiry_weekday_of_month(year, month, 3);
  }
  // The month's last expiry weekday of the index (Thursday when not listed),
  // moved back over holidays (at most 10 days), midnight Indian time.
  static DateTime get_monthly_expiry_date(int year, int month, std::string_view derivative = "NIFTY");
  // The nearest weekly expiry weekday of the index from today (Indian time): today
  // itself until the market is closed for the day, moved back over holidays; a
  // date before today moves to the following week. Midnight Indian time.
  static DateTime get_current_weekly_expiry_date(std::string_view derivative = "NIFTY");

  // --- multi-timeframe ---

  static std::vector<std::string> get_mtf_timeframes();
  static int get_mtf_required_bars(std::string_view tf);
  static int get_mtf_history_days(std::string_view tf);
  // Comma-separated text, blanks trimmed, non-numeric and empty items dropped;
  // the defaults when nothing is left.
  static std::vector<std::string> parse_mtf_timeframes(std::string_view text);
  static std::string format_mtf_timeframes(const std::vector<std::string>& timeframes);
  // (valid, message): "Valid" or the reason.
  static std::pair<bool, std::string> validate_mtf_timeframes(const std::vector<std::string>& timeframes);
  static std::string get_mtf_display_name(std::string_view tf) { return std::string(tf) + "min"; }

  static void cleanup();
};

}  // namespace kestrelvane
