/*
 * Translates index names, option symbols and chart intervals between a common form and each
 * broker's form, and answers related questions about sizes, order splitting, expiries and
 * timeframe lists. Symbol and interval calls read constant tables, and comparison also uses an
 * index built from them on first use. Size and expiry lookups first resolve an alias through
 * get_exchange_symbol, then read a table by canonical name. Date work is shared with the detail
 * functions of the symbol builder. Many methods catch exceptions and return a fallback, so a
 * caller may have only the log to tell a default from a real answer.
 */
#include "Utils/OptionUtils.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Utils/logging.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"

namespace kestrelvane {

namespace ch = std::chrono;

namespace {

Logger& option_utils_log() {
  static Logger l = get_logger("Utils.OptionUtils");
  return l;
}

using IntervalRow = std::pair<std::string_view, std::string_view>;

// Both strings and the map's contents are views of literals, so the views derived from this table
// stay valid for the whole run.
struct BrokerIndexSymbols {
  std::string_view broker;
  FixedMap<std::string_view, 5> symbols;
};

// Searched in this order.
constexpr BrokerIndexSymbols INDEX_SYMBOL_MAP[] = {
    {"fyers",
     {{{{"NIFTY", "NSE:NIFTY50-INDEX"},
        {"BANKNIFTY", "NSE:NIFTYBANK-INDEX"},
        {"FINNIFTY", "NSE:FINNIFTY-INDEX"},
        {"MIDCPNIFTY", "NSE:MIDCPNIFTY-INDEX"},
        {"SENSEX", "BSE:SENSEX-INDEX"}}}}},
    {"zerodha",
     {{{{"NIFTY", "NSE:NIFTY 50"},
        {"BANKNIFTY", "NSE:NIFTY BANK"},
        {"FINNIFTY", "NSE:FINNIFTY"},
        {"MIDCPNIFTY", "NSE:MIDCPNIFTY"},
        {"SENSEX", "BSE:SENSEX"}}}}},
    {"dhan",
     {{{{"NIFTY", "NIFTY"},
        {"BANKNIFTY", "BANKNIFTY"},
        {"FINNIFTY", "FINNIFTY"},
        {"MIDCPNIFTY", "MIDCPNIFTY"},
        {"SENSEX", "SENSEX"}}}}},
    {"angelone",
     {{{{"NIFTY", "NIFTY"},
        {"BANKNIFTY", "BANKNIFTY"},
        {"FINNIFTY", "FINNIFTY"},
        {"MIDCPNIFTY", "MIDCPNIFTY"},
        {"SENSEX", "SENSEX"}}}}},
    {"upstox",
     {{{{"NIFTY", "NSE_INDEX|Nifty 50"},
        {"BANKNIFTY", "NSE_INDEX|Nifty Bank"},
        {"FINNIFTY", "NSE_INDEX|Nifty Fin Service"},
        {"MIDCPNIFTY", "NSE_INDEX|NIFTY MID SELECT"},
        {"SENSEX", "BSE_INDEX|SENSEX"}}}}},
    {"shoonya",
     {{{{"NIFTY", "NSE|NIFTY-INDEX"},
        {"BANKNIFTY", "NSE|BANKNIFTY-INDEX"},
        {"FINNIFTY", "NSE|FINNIFTY-INDEX"},
        {"MIDCPNIFTY", "NSE|MIDCPNIFTY-INDEX"},
        {"SENSEX", "BSE|SENSEX-INDEX"}}}}},
    {"flattrade",
     {{{{"NIFTY", "NSE|NIFTY-INDEX"},
        {"BANKNIFTY", "NSE|BANKNIFTY-INDEX"},
        {"FINNIFTY", "NSE|FINNIFTY-INDEX"},
        {"MIDCPNIFTY", "NSE|MIDCPNIFTY-INDEX"},
        {"SENSEX", "BSE|SENSEX-INDEX"}}}}},
};

// A broker without an entry gets no prefix: get_symbol_for_broker reads a missing key as empty
// text and returns the bare option symbol.
constexpr FixedMap<std::string_view, 5> OPTION_PREFIX{{{
    {"fyers", "NSE:"}, {"zerodha", "NFO:"}, {"upstox", "NSE_FO|"}, {"shoonya", "NFO|"}, {"flattrade", "NFO|"}}}};

// Prefixes stripped when writing a symbol for a broker, first match wins.
constexpr std::string_view BROKER_FORM_PREFIXES[] = {"NSE:", "NFO:",  "BSE:", "NSE_INDEX|", "NSE_FO|",   "NFO|",
                                                     "BSE|", "MCX:", "MCX|", "CDS:",       "BSE_INDEX|"};
// Prefixes stripped when comparing symbols, first match wins.
constexpr std::string_view COMPARE_PREFIXES[] = {"NSE_INDEX|", "NSE_FO|", "NSE_EQ|", "BSE_INDEX|", "BSE_FO|", "BSE_EQ|",
                                                 "MCX_FO|",    "NSE|",    "NFO|",    "BSE|",       "MCX|",    "NSE:",
                                                 "NFO:",       "BSE:",    "MCX:",    "CDS:"};

// In each of these tables the first item is the interval as callers pass it and the second is the
// text the broker receives. Row order matters: get_supported_intervals keeps the first row for a
// repeated broker value.
constexpr IntervalRow FYERS_INTERVALS[] = {{"1", "1"},     {"2", "2"},     {"3", "3"},   {"5", "5"}, {"10", "10"},
                                   {"15", "15"},   {"20", "20"},   {"30", "30"}, {"60", "60"}, {"120", "120"},
                                   {"240", "240"}, {"D", "D"},     {"W", "W"},   {"M", "M"}};
constexpr IntervalRow ZERODHA_INTERVALS[] = {{"1", "minute"},    {"3", "3minute"},   {"5", "5minute"},  {"10", "10minute"},
                                     {"15", "15minute"}, {"30", "30minute"}, {"60", "60minute"}, {"D", "day"}};
// Several rows share one broker value, so a broker interval cannot be turned back into a single
// common one from this table.
constexpr IntervalRow DHAN_INTERVALS[] = {{"1", "1"},   {"2", "5"},   {"3", "5"},   {"5", "5"},   {"10", "15"},
                                  {"15", "15"}, {"25", "25"}, {"30", "60"}, {"60", "60"}, {"D", "D"}};
constexpr IntervalRow ANGELONE_INTERVALS[] = {{"1", "ONE_MINUTE"},      {"3", "THREE_MINUTE"},  {"5", "FIVE_MINUTE"},
                                      {"10", "TEN_MINUTE"},     {"15", "FIFTEEN_MINUTE"}, {"30", "THIRTY_MINUTE"},
                                      {"60", "ONE_HOUR"},       {"D", "ONE_DAY"}};
constexpr IntervalRow UPSTOX_INTERVALS[] = {{"1", "1minute"},   {"2", "2minute"},   {"3", "3minute"},  {"5", "5minute"},
                                    {"10", "10minute"}, {"15", "15minute"}, {"30", "30minute"}, {"60", "1hour"},
                                    {"120", "2hour"},   {"240", "4hour"},   {"D", "1day"},     {"W", "1week"},
                                    {"M", "1month"}};
constexpr IntervalRow NOREN_INTERVALS[] = {{"1", "1"},   {"3", "3"},     {"5", "5"},     {"10", "10"}, {"15", "15"}, {"30", "30"},
                                   {"60", "60"}, {"120", "120"}, {"240", "240"}, {"D", "D"},   {"W", "W"}};

// A non-owning view that lets tables of different lengths sit in one array. The pointer loses the
// array's length, so count has to travel with it.
struct BrokerIntervals {
  std::string_view broker;
  const IntervalRow* rows;
  std::size_t count;
};
// The array length is deduced from the argument, so adding a row to an interval table needs no
// count to be updated.
template <std::size_t N>
constexpr BrokerIntervals intervals(std::string_view broker, const IntervalRow (&rows)[N]) {
  return {broker, rows, N};
}
constexpr BrokerIntervals INTERVAL_MAP[] = {
    intervals("fyers", FYERS_INTERVALS),   intervals("zerodha", ZERODHA_INTERVALS),
    intervals("dhan", DHAN_INTERVALS),     intervals("angelone", ANGELONE_INTERVALS),
    intervals("upstox", UPSTOX_INTERVALS), intervals("shoonya", NOREN_INTERVALS),
    intervals("flattrade", NOREN_INTERVALS),
};

// Removes one prefix at most, and the result is a view into the text passed in. NSE:NIFTY50-INDEX
// becomes NIFTY50-INDEX, and text without a listed prefix comes back whole.
std::string_view strip_first_prefix(std::string_view s, const std::string_view* prefixes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (s.starts_with(prefixes[i])) return s.substr(prefixes[i].size());
  return s;
}

const FixedMap<std::string_view, 5>* broker_index_symbols(std::string_view broker) {
  for (const auto& b : INDEX_SYMBOL_MAP)
    if (b.broker == broker) return &b.symbols;
  return nullptr;
}

// The broker symbol's own bare part: after its last "|", else its last ":".
std::string_view own_bare_part(std::string_view s) {
  // The bar is tried before the colon. NSE_INDEX|Nifty Fin Service yields Nifty Fin Service, and a
  // symbol with neither separator is its own bare part.
  if (auto p = s.rfind('|'); p != std::string_view::npos) return s.substr(p + 1);
  if (auto p = s.rfind(':'); p != std::string_view::npos) return s.substr(p + 1);
  return s;
}

// The walk over every broker's index symbols, flattened into two lookups that
// remember the walk position, so the first entry the walk would reach wins.
struct SymbolIndex {
  // Position is the rank in the flattened walk. It lets hits from different maps be compared by
  // which table entry comes first.
  struct Hit {
    std::size_t position;
    std::string_view canonical;
  };
  std::unordered_map<std::string_view, Hit> whole;  // broker index symbol
  std::unordered_map<std::string_view, Hit> bare;   // its own bare part
  std::unordered_map<std::string_view, Hit> all_broker_symbols;

  SymbolIndex() {
    std::size_t position = 0;
    for (const auto& b : INDEX_SYMBOL_MAP)
      for (const auto& [canonical, sym] : b.symbols) {
        // try_emplace leaves an existing key alone, so a spelling shared by several brokers keeps
        // its earliest position. NSE|NIFTY-INDEX, for example, is stored at its shoonya position
        // and not replaced by the flattrade one.
        whole.try_emplace(sym, Hit{position, canonical});
        bare.try_emplace(own_bare_part(sym), Hit{position, canonical});
        // Counted for each entry, even when both keys were already present, so positions match the
        // table order.
        ++position;
      }
  }

  // Collects up to three hits and returns the canonical name of the one with the lowest position.
  // Both spellings are needed: the full text finds a broker's exact index symbol, and the stripped
  // text finds its bare part. The pointer to the best hit stays valid because the maps do not
  // change after construction.
  std::optional<std::string_view> lookup(std::string_view symbol, std::string_view stripped) const {
    const Hit* best = nullptr;
    auto consider = [&](const std::unordered_map<std::string_view, Hit>& map, std::string_view key) {
      if (auto it = map.find(key); it != map.end() && (!best || it->second.position < best->position))
        best = &it->second;
    };
    consider(whole, symbol);
    consider(whole, stripped);
    consider(bare, stripped);
    if (!best) return std::nullopt;
    return best->canonical;
  }
};

// The static is constructed once, on first use, even when threads arrive together. After that it
// is only read, so lookups need no lock.
const SymbolIndex& symbol_index() {
  static const SymbolIndex index;
  return index;
}

// canonical_symbol without copying: a view into the tables or into `symbol`.
std::string_view canonical_view(std::string_view symbol) {
  if (symbol.empty()) return symbol;
  const std::string_view stripped = strip_first_prefix(symbol, COMPARE_PREFIXES, std::size(COMPARE_PREFIXES));
  // The alias table is asked before the broker index, first with the full text and then without
  // its prefix. NSE:NIFTYBANK-INDEX is settled by the second question as BANKNIFTY.
  if (const auto* c = SYMBOL_MAP.find(symbol)) return *c;
  if (const auto* c = SYMBOL_MAP.find(stripped)) return *c;
  // Catches spellings that the alias table lacks, such as NSE_INDEX|Nifty Bank, which also gives
  // BANKNIFTY.
  if (auto c = symbol_index().lookup(symbol, stripped)) return *c;
  // Anything that is not a known index, such as an option contract, is represented by its text
  // without the prefix: NFO:NIFTY2631025000CE becomes NIFTY2631025000CE.
  return stripped;
}

const BrokerIntervals* broker_intervals(std::string_view broker) {
  for (const auto& b : INTERVAL_MAP)
    if (b.broker == broker) return &b;
  return nullptr;
}

}  // namespace

// --- symbols ---

std::string OptionUtils::get_exchange_symbol(std::string_view symbol) {
  // The empty text returned here matches no table key, so the size lookups that call this method
  // go on to their own defaults.
  if (symbol.empty()) {
    option_utils_log().warning("[OptionUtils.get_exchange_symbol] Symbol is missing");
    return "";
  }
  // Only the exact spelling is looked up. Prefixes stay on, so callers holding a broker's symbol
  // need canonical_symbol to get the index name.
  return std::string(SYMBOL_MAP.get(symbol, symbol));
}

// Tries the target broker's index table first and treats the symbol as an option contract last.
// For upstox, NSE:NIFTYBANK-INDEX loses its prefix, resolves to BANKNIFTY and comes out as
// NSE_INDEX|Nifty Bank. For zerodha, NSE:NIFTY2631025000CE matches no index and comes out as
// NFO:NIFTY2631025000CE.
std::string OptionUtils::get_symbol_for_broker(std::string_view symbol, std::string_view broker) {
  if (symbol.empty()) return std::string(symbol);
  try {
    const std::string key = lower_text(broker);
    const std::string_view core =
        strip_first_prefix(symbol, BROKER_FORM_PREFIXES, std::size(BROKER_FORM_PREFIXES));
    const std::string_view name = SYMBOL_MAP.get(core, core);
    if (const auto* table = broker_index_symbols(key))
      if (const auto* sym = table->find(name)) return std::string(*sym);
    // A symbol that is already some broker's index spelling is returned as it stands. Without this
    // check it would fall through and receive an option prefix.
    for (const auto& b : INDEX_SYMBOL_MAP)
      for (const auto& entry : b.symbols)
        if (entry.second == symbol) return std::string(symbol);
    return std::string(OPTION_PREFIX.get(key, "")) + std::string(core);
  } catch (const std::exception& e) {
    option_utils_log().error("[get_symbol_for_broker] Failed for {}/{}: {}", symbol, broker, e.what());
    return std::string(symbol);
  }
}

std::string OptionUtils::canonical_symbol(std::string_view symbol) {
  try {
    return std::string(canonical_view(symbol));
  } catch (const std::exception& e) {
    option_utils_log().error("[canonical_symbol] Failed for '{}': {}", symbol, e.what());
    return std::string(symbol);
  }
}

// The result may point into the argument, so the caller must keep that text alive as long as the
// view is used. Unlike canonical_symbol, it lets an exception from building the index reach the
// caller.
std::string_view OptionUtils::canonical_symbol_view(std::string_view symbol) { return canonical_view(symbol); }

bool OptionUtils::symbols_match(std::string_view a, std::string_view b) {
  // An empty symbol matches nothing, not even another empty one, so this test has to come before
  // the equality shortcut.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  try {
    // Two broker spellings of one index meet at the canonical name: NSE:NIFTYBANK-INDEX and
    // NSE_INDEX|Nifty Bank both give BANKNIFTY. Option contracts meet at the text left after the
    // prefix is removed.
    return canonical_view(a) == canonical_view(b);
  } catch (const std::exception& e) {
    option_utils_log().error("[symbols_match] Failed for '{}'/'{}': {}", a, b, e.what());
    return false;
  }
}

// --- intervals ---

std::string OptionUtils::translate_interval(std::string_view interval, std::string_view broker) {
  try {
    // The broker name is matched without regard to case, the interval exactly. An unknown broker
    // or an interval without a row passes through unchanged, so the caller gets no sign that
    // nothing was translated.
    if (const BrokerIntervals* b = broker_intervals(lower_text(broker)))
      for (std::size_t i = 0; i < b->count; ++i)
        if (b->rows[i].first == interval) return std::string(b->rows[i].second);
    return std::string(interval);
  } catch (const std::exception& e) {
    option_utils_log().error("[translate_interval] Failed for {}/{}: {}", interval, broker, e.what());
    return std::string(interval);
  }
}

std::vector<std::string> OptionUtils::get_supported_intervals(std::string_view broker) {
  const std::string key = lower_text(broker);
  // This broker has no interval table, so without the check it would receive the general list
  // below instead of an empty one.
  if (key == BROKER_ALICEBLUE) return {};
  const BrokerIntervals* b = broker_intervals(key);
  if (!b) return {"1", "5", "15", "30", "60", "D"};
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < b->count; ++i) {
    // Intervals that the broker would serve with the same data are offered once, under the first
    // key. For dhan, 2, 3 and 5 all translate to 5, so only 2 is listed, and the full result is 1,
    // 2, 10, 25, 30 and D.
    if (std::find(seen.begin(), seen.end(), b->rows[i].second) != seen.end()) continue;
    seen.push_back(b->rows[i].second);
    out.emplace_back(b->rows[i].first);
  }
  return out;
}

int OptionUtils::get_interval_minutes(std::string_view interval) {
  if (interval == "D") return 375;
  if (!all_digits(interval)) return 5;
  int value = 0;
  auto [ptr, ec] = std::from_chars(interval.data(), interval.data() + interval.size(), value);
  // Digits too large for an int are reported through ec and give 5, as does text that is not a
  // number. W and M therefore also count as 5.
  if (ec != std::errc() || ptr != interval.data() + interval.size()) return 5;
  return value;
}

// --- sizes ---

int OptionUtils::get_multiplier(std::string_view symbol) {
  try {
    return MULTIPLIER_MAP.get(get_exchange_symbol(symbol), 50);
  } catch (const std::exception&) {
    return 50;
  }
}

long long OptionUtils::get_lot_size(std::string_view symbol, long long fallback) {
  try {
    const std::string canonical = get_exchange_symbol(symbol);
    // find is used instead of get so that a missing entry can be told from a listed one and logged
    // before the fallback is used.
    if (const int* lot = LOT_SIZE_MAP.find(canonical)) return *lot;
    option_utils_log().warning(
        "[OptionUtils.get_lot_size] No lot size entry for '{}' (canonical='{}'). Using fallback={}. This may cause "
        "order issues.",
        symbol, canonical, fallback);
    return fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

long long OptionUtils::get_freeze_size(std::string_view symbol) {
  try {
    const std::string canonical = get_exchange_symbol(symbol);
    if (const long long* freeze = FREEZE_SIZE_MAP.find(canonical)) return *freeze;
    option_utils_log().warning(
        "[OptionUtils.get_freeze_size] No freeze size entry for '{}' (canonical='{}'). Returning 0 — caller should "
        "skip order splitting.",
        symbol, canonical);
    // Zero stands for no known limit. split_order_quantities relies on this and then leaves the
    // quantity whole.
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<long long> OptionUtils::split_order_quantities(std::string_view symbol, long long total_shares) {
  if (total_shares <= 0) return {};
  try {
    const long long freeze = get_freeze_size(symbol);
    const long long lot = get_lot_size(symbol);
    // Without a usable limit or lot size, or when the total fits under the limit, the order stays
    // whole and is not rounded to lots.
    if (freeze <= 0 || lot <= 0 || total_shares <= freeze) return {total_shares};
    // Integer division rounds the limit down to whole lots, so each child order stays tradable. A
    // freeze size of 1800 with lots of 65 gives 27 lots, or 1755 shares.
    const long long child = freeze / lot * lot;
    if (child == 0) {
      option_utils_log().error("[split_order_quantities] lot_size ({}) exceeds freeze_size ({}) for '{}'. Cannot split.", lot,
                  freeze, symbol);
      return {total_shares};
    }
    std::vector<long long> out;
    long long remaining = total_shares;
    // The strict comparison leaves between 1 and child shares for the final order, so no zero
    // quantity is added. With a child of 1755, a total of 3900 becomes 1755, 1755 and 390, while
    // 3510 becomes exactly two orders of 1755.
    while (remaining > child) {
      out.push_back(child);
      remaining -= child;
    }
    out.push_back(remaining);
    option_utils_log().debug("[split_order_quantities] {}: {} shares split into {} orders [{}]", symbol, total_shares, out.size(),
                fmt::join(out, ", "));
    return out;
  } catch (const std::exception&) {
    return {total_shares};
  }
}

std::string OptionUtils::exchange_of(std::string_view symbol) {
  if (symbol.empty()) return "NSE";
  // SENSEX and its listed aliases are the only names sent to BSE; all others, including unknown
  // ones, give NSE.
  return get_exchange_symbol(symbol) == "SENSEX" ? "BSE" : "NSE";
}

bool OptionUtils::has_weekly_expiry(std::string_view symbol) {
  try {
    const std::string canonical = get_exchange_symbol(symbol);
    // These names repeat the weekly entries of EXPIRY_TYPE_MAP, so a change of cycle there has to
    // be made here as well.
    return canonical == "NIFTY" || canonical == "SENSEX";
  } catch (const std::exception&) {
    return true;
  }
}

long long OptionUtils::lookbacks(std::string_view derivative, std::string_view side, long long lookback) {
  try {
    if (side != CALL && side != PUT) {
      option_utils_log().warning("Invalid side: {}. Defaulting to {}", side, CALL);
      side = CALL;
    }
    const long long step = get_multiplier(derivative);
    return side == CALL ? lookback + step : lookback - step;
  } catch (const std::exception&) {
    return lookback;
  }
}

// --- expiries ---

DateTime OptionUtils::get_last_expiry_weekday_of_month(int year, int month, int weekday) {
  try {
    const ch::year_month_day today = ist_now().date();
    if (year < 2000 || year > 2100) {
      option_utils_log().warning("Year {} out of reasonable range, using current year", year);
      year = int(today.year());
    }
    if (month < 1 || month > 12) {
      option_utils_log().warning("Month {} out of range, using current month", month);
      month = int(unsigned(today.month()));
    }
    // The search for the weekday ends only for values from 0 to 6, so this range check also
    // guarantees that it finishes.
    if (weekday < 0 || weekday > 4) {
      option_utils_log().warning("target_weekday {} out of range, defaulting to Thursday", weekday);
      weekday = 3;
    }
    return detail::ist_midnight(detail::last_weekday_of_month(year, unsigned(month), weekday));
  } catch (const std::exception& e) {
    option_utils_log().error("[OptionUtils.get_last_expiry_weekday_of_month] Failed: {}", e.what());
    // The failure value carries the current time of day, whereas a computed expiry is at midnight.
    return ist_now();
  }
}

DateTime OptionUtils::get_monthly_expiry_date(int year, int month, std::string_view derivative) {
  try {
    // Here a bad year or month is an error and is not replaced. The exception goes to the handler
    // below, which logs it and returns the current time.
    if (month < 1 || month > 12 || year < 1 || year > 9999)
      throw std::invalid_argument(fmt::format("no such month: {}-{}", year, month));
    const int weekday = EXPIRY_WEEKDAY_MAP.get(get_exchange_symbol(derivative), 3);
    return detail::ist_midnight(
        detail::roll_back_over_holidays(detail::last_weekday_of_month(year, unsigned(month), weekday)));
  } catch (const std::exception& e) {
    option_utils_log().error("[OptionUtils.get_monthly_expiry_date] Failed: {}", e.what());
    return ist_now();
  }
}

DateTime OptionUtils::get_current_weekly_expiry_date(std::string_view derivative) {
  try {
    const int weekday = EXPIRY_WEEKDAY_MAP.get(get_exchange_symbol(derivative), 1);
    // The clock is read once, so the calendar day and the market-closed test refer to the same
    // moment even around midnight.
    const DateTime now = ist_now();
    const ch::local_days today = ch::floor<ch::days>(now.local());
    int ahead = (weekday - detail::weekday_index(today) + 7) % 7;
    // On the expiry weekday the contract counts as current until the market has closed for the
    // day; after that the search moves on a week.
    if (ahead == 0 && is_market_closed_for_the_day(now)) ahead = 7;
    ch::local_days expiry = detail::roll_back_over_holidays(today + ch::days(ahead));
    // Holiday roll-back can land in the past. If today is the expiry weekday and a holiday, ahead
    // can be 0 and the roll goes to an earlier day, so the count restarts from the same weekday
    // next week and is rolled back again.
    if (expiry < today) expiry = detail::roll_back_over_holidays(today + ch::days(ahead + 7));
    return detail::ist_midnight(expiry);
  } catch (const std::exception& e) {
    option_utils_log().error("[OptionUtils.get_current_weekly_expiry_date] Failed: {}", e.what());
    return ist_now();
  }
}

// --- multi-timeframe ---

std::vector<std::string> OptionUtils::get_mtf_timeframes() {
  return {std::begin(MTF_TIMEFRAMES), std::end(MTF_TIMEFRAMES)};
}

int OptionUtils::get_mtf_required_bars(std::string_view tf) { return MTF_REQUIRED_BARS.get(tf, 100); }

int OptionUtils::get_mtf_history_days(std::string_view tf) { return MTF_HISTORY_DAYS.get(tf, 5); }

std::vector<std::string> OptionUtils::parse_mtf_timeframes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality is allowed so that the piece after a final comma is still visited. The step past the
  // last comma makes start larger than the size, which ends the loop before substr could throw.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    // Items that are not digits are dropped without a message, while order and repeats are kept:
    // "5, 15, x" gives 5 and 15. Range checks are left to validate_mtf_timeframes.
    if (all_digits(item)) out.emplace_back(item);
    start = comma + 1;
  }
  // If nothing usable was found, the default list is returned, so a caller cannot tell bad text
  // from a request for the defaults.
  if (out.empty()) return get_mtf_timeframes();
  return out;
}

std::string OptionUtils::format_mtf_timeframes(const std::vector<std::string>& timeframes) {
  std::string out;
  for (const std::string& tf : timeframes) {
    if (tf.empty()) continue;
    // The comma depends on what has been written so far, not on the index, so a skipped first
    // entry leaves no leading comma: an empty item followed by 5 and 15 gives 5,15.
    if (!out.empty()) out += ',';
    out += tf;
  }
  return out;
}

std::pair<bool, std::string> OptionUtils::validate_mtf_timeframes(const std::vector<std::string>& timeframes) {
  try {
    if (timeframes.empty()) return {false, "No timeframes specified"};
    if (timeframes.size() < 2) return {false, fmt::format("Need at least 2 timeframes, got {}", timeframes.size())};
    for (const std::string& tf : timeframes) {
      if (!all_digits(tf)) return {false, fmt::format("Invalid timeframe '{}' - must be numeric", tf)};
      // Leading zeros are removed so that the length test below measures the value: 0015 becomes
      // 15. For 000 the search finds nothing, and the minimum with the size turns that into an
      // empty view, which is reported as not positive.
      const std::string_view digits = std::string_view(tf).substr(std::min(tf.find_first_not_of('0'), tf.size()));
      if (digits.empty()) return {false, fmt::format("Invalid timeframe '{}' - must be positive", tf)};
      // The length is tested first, which keeps stoi to four digits at most and rules out
      // overflow. 1440 passes and 1441 fails.
      if (digits.size() > 4 || std::stoi(std::string(digits)) > 1440)
        return {false, fmt::format("Invalid timeframe '{}' - must be <= 1440 (daily)", tf)};
    }
    return {true, "Valid"};
  } catch (const std::exception& e) {
    return {false, fmt::format("Validation error: {}", e.what())};
  }
}

void OptionUtils::cleanup() { option_utils_log().info("[OptionUtils] Cleanup completed"); }

}  // namespace kestrelvane
