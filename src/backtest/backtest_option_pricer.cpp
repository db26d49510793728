/*
 * Turns index bars into option bars by Black-Scholes-Merton pricing with time measured in market
 * seconds. For each bar, resolve_bar settles the strike, takes sigma, feeds the spot history and
 * looks up the expiry, then copies a complete caller-supplied bar or computes one. Sigma comes
 * from VixCache, which tries a broker, a website and a download service in turn, or from the
 * volatility of recent closes. With VIX in use, load_vix must run before pricing, or sigma stays
 * at the 0.15 default. Expiry work is cached per calendar date, because counting sessions walks
 * day by day through the holiday calendar.
 */
#include "backtest/backtest_option_pricer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/csv_reader.h"
#include "Utils/errors.h"
#include "Utils/http_client.h"
#include "Utils/logging.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "broker/broker_call.h"
#include "broker/broker_hosts.h"
#include "data/trade_state_manager.h"
#include "Utils/value.h"

namespace kestrelvane {

namespace ch = std::chrono;

namespace {

// A function-local static, so the logger is created on first use and that creation is thread-safe.
const Logger& backtest_option_pricer_log() {
  static const Logger l = get_logger("backtest.backtest_option_pricer");
  return l;
}

constexpr double kDefaultSigma = 0.15;
constexpr double kMinSigma = 0.05;
constexpr double kMaxHv = 1.50;
constexpr double kPriceFloor = 0.05;
// Must stay at or above HV_LOOKBACK + 1 (21 closes for 20 returns), or the volatility window would
// be cut short.
constexpr std::size_t kSpotHistoryMax = 25;
constexpr int kVixLookbackDays = 5;
constexpr std::size_t kVixBodyCap = 4u * 1024u * 1024u;

ch::local_days local_day_of(const DateTime& t) { return ch::floor<ch::days>(t.local()); }
// Keeps the wall-clock day number and only changes the clock type, with no zone conversion. These
// values are the keys of the VIX series, so writers and readers must both build them here.
ch::sys_days sys_day_of(const DateTime& t) { return ch::sys_days{local_day_of(t).time_since_epoch()}; }
DateTime at(ch::local_days day, int hour, int minute) {
  return DateTime::naive(DateTime::LocalTime(day) + ch::hours(hour) + ch::minutes(minute));
}
std::string date_text(ch::sys_days d) {
  return DateTime::naive(DateTime::LocalTime(d.time_since_epoch())).strftime("%Y-%m-%d");
}

// Market seconds of one day's session that fall between a and b.
double session_overlap(ch::local_days day, DateTime::LocalTime a, DateTime::LocalTime b) {
  const auto open = DateTime::LocalTime(day) + ch::hours(MARKET_OPEN_HOUR) + ch::minutes(MARKET_OPEN_MINUTE);
  const auto close = DateTime::LocalTime(day) + ch::hours(MARKET_CLOSE_HOUR) + ch::minutes(MARKET_CLOSE_MINUTE);
  const auto s = std::max(a, open);
  const auto e = std::min(b, close);
  // An interval that misses the session gives e <= s and counts 0. From 15:00 to the next midnight
  // the end is cut to 15:30, which leaves 1800 seconds.
  return e > s ? ch::duration<double>(e - s).count() : 0.0;
}

bool is_market_day(ch::local_days day) { return !is_holiday(DateTime::naive(DateTime::LocalTime(day))); }

double intrinsic(double S, double K, std::string_view opt_type) {
  const double v = opt_type == "CE" ? S - K : K - S;
  // The order of the max arguments matters: a NaN difference compares false against 0.0, so the
  // result is 0.0 and not NaN.
  return Utils::round_off(std::max(0.0, v));
}

// Last Tuesday of the month, holiday-adjusted, 15:30.
DateTime last_tuesday_expiry(int year, unsigned month) {
  const ch::year_month_day_last last{ch::year{year}, ch::month_day_last{ch::month{month}}};
  ch::sys_days d{last};
  // Days from the month's last day back to a Tuesday, with Sunday = 0. A month ending on Friday
  // gives (5 - 2 + 7) % 7 = 3; one ending on Sunday gives (0 - 2 + 7) % 7 = 5. Adding 7 keeps the
  // remainder from going negative.
  const int back = (ch::weekday{d}.c_encoding() - ch::Tuesday.c_encoding() + 7) % 7;
  d -= ch::days(back);
  const DateTime adjusted = _adjust_for_holiday(DateTime::naive(DateTime::LocalTime(d.time_since_epoch())));
  return adjusted.with_time(MARKET_CLOSE_HOUR, MARKET_CLOSE_MINUTE, 0);
}

std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string cleaned;
  for (char c : text)
    if (c != ',') cleaned += c;  // "1,234.5" as the exchange writes large values
  double v = 0.0;
  const auto* first = cleaned.data();
  const auto* last = first + cleaned.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed, so "12abc" is refused. from_chars also accepts "nan" and
  // "inf", which is why finiteness is checked separately.
  if (ec != std::errc() || ptr != last || cleaned.empty() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> json_number(const Json& v) {
  if (v.is_number() && !v.is_boolean()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  // Numbers sent as JSON strings take the same path as CSV fields, thousands separators included.
  if (v.is_string()) return parse_number(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string strip_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string_view price_source_text(PriceSource source) {
  return source == PriceSource::REAL ? "real" : "synthetic";
}

// --- formulas ---

double _norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

namespace {

// rolling_hv with each bar's log return from `log_return(i)`, the log of
// closes[i] / closes[i - 1], asked only where both closes are positive.
template <typename LogReturn>
double rolling_hv_with(std::span<const double> closes, double bars_per_year, int lookback, LogReturn&& log_return) {
  try {
    if (closes.size() < static_cast<std::size_t>(HV_MIN_BARS + 1)) return kDefaultSigma;
    // One close more than the lookback, since n returns need n + 1 closes. The max keeps a zero or
    // negative lookback from making an empty window.
    const std::size_t window = std::min(closes.size(), static_cast<std::size_t>(std::max(lookback, 1) + 1));
    const std::size_t first = closes.size() - window;
    double returns[64];
    std::size_t n = 0;
    // Starts at first + 1, so log_return is never asked for index 0, which has no close before it.
    // The bound on n protects the fixed array.
    for (std::size_t i = first + 1; i < closes.size() && n < std::size(returns); ++i)
      if (closes[i] > 0 && closes[i - 1] > 0) returns[n++] = log_return(i);
    // Checked again after the loop because pairs with a non-positive close were skipped: ten
    // closes can still leave fewer than five returns.
    if (n < static_cast<std::size_t>(HV_MIN_BARS)) return kDefaultSigma;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += returns[i];
    mean /= static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += (returns[i] - mean) * (returns[i] - mean);
    // Sample variance, dividing by n - 1.
    const double variance = ss / static_cast<double>(std::max<std::size_t>(n - 1, 1));
    // Scales a per-bar deviation to a year by the square root of the bar count. With 5-minute
    // bars, 18900 a year, a deviation of 0.001 becomes about 0.137.
    const double vol = std::sqrt(variance) * std::sqrt(bars_per_year);
    if (!std::isfinite(vol)) return kDefaultSigma;
    return std::clamp(vol, kMinSigma, kMaxHv);
  } catch (const std::exception&) {
    return kDefaultSigma;
  }
}

}  // namespace

double rolling_hv(std::span<const double> closes, double bars_per_year, int lookback) {
  return rolling_hv_with(closes, bars_per_year, lookback,
                         [&](std::size_t i) { return std::log(closes[i] / closes[i - 1]); });
}

double black_scholes_price(double S, double K, double T, double r, double sigma, std::string_view opt_type,
                           double q) {
  // Written as negated comparisons so that NaN inputs also land here, and not in the logarithm or
  // the division below.
  if (!(T > 0) || !(sigma > 0) || !(S > 0) || !(K > 0)) return intrinsic(S, K, opt_type);
  // Keeps vol_t away from zero in the last minutes before expiry, where d1 would otherwise blow
  // up.
  T = std::max(T, MIN_TIME_TO_EXPIRY);
  const double vol_t = sigma * std::sqrt(T);
  const double d1 = (std::log(S / K) + (r - q + sigma * sigma / 2.0) * T) / vol_t;
  const double d2 = d1 - vol_t;
  const double disc_s = S * std::exp(-q * T);
  const double disc_k = K * std::exp(-r * T);
  const double price = opt_type == "CE" ? disc_s * _norm_cdf(d1) - disc_k * _norm_cdf(d2)
                                        : disc_k * _norm_cdf(-d2) - disc_s * _norm_cdf(-d1);
  if (!std::isfinite(price)) {
    backtest_option_pricer_log().warning("[BS] math error S={} K={} T={} σ={}: {}", S, K, T, sigma,
                  std::isnan(price) ? "math domain error" : "math range error");
    return intrinsic(S, K, opt_type);
  }
  // For a far out-of-the-money option the two terms nearly cancel and rounding error can leave a
  // tiny negative difference, hence the lower bound.
  return std::max(0.0, Utils::round_off(price));
}

int atm_strike(double spot, std::string_view derivative) {
  const int step = STRIKE_STEP.get(upper_text(derivative), DEFAULT_STRIKE_STEP);
  // nearbyint rounds a halfway quotient to the even multiple; a spot no int
  // strike can hold has none.
  const auto steps = checked_whole<int>(std::nearbyint(spot / step));
  // The division tests whether steps * step would overflow before multiplying. The 0 returned here
  // makes black_scholes_price take its intrinsic branch, since it needs K > 0.
  if (!steps || std::abs(*steps) > std::numeric_limits<int>::max() / step) return 0;
  return *steps * step;
}

double market_seconds_between(const DateTime& from, const DateTime& to) {
  const auto a = from.local();
  const auto b = to.local();
  if (b <= a) return 0.0;
  double total = 0.0;
  // Walks both end dates inclusively and lets session_overlap trim them. Friday 15:00 to Monday
  // 10:00 without holidays gives 1800 + 0 + 0 + 2700 = 4500 seconds.
  for (auto day = ch::floor<ch::days>(a); day <= ch::floor<ch::days>(b); day += ch::days(1))
    if (is_market_day(day)) total += session_overlap(day, a, b);
  return total;
}

double time_to_expiry_years(const DateTime& time, const DateTime& expiry) {
  const DateTime t = time.without_zone();
  const DateTime e = expiry.without_zone();
  if (e.local() <= t.local()) return MIN_TIME_TO_EXPIRY;
  return std::max(market_seconds_between(t, e) / TRADING_SECONDS_PER_YEAR, MIN_TIME_TO_EXPIRY);
}

std::string _broker_type(const BaseBroker* broker) {
  if (!broker) return "default";
  try {
    // The broker's own key wins; the class name is searched only when that key is empty. An
    // exception from either call ends in "default". The result also selects the VIX symbol and the
    // interval spelling in from_broker.
    std::string key = lower_text(broker->broker_type());
    if (!key.empty()) return key;
    static constexpr std::pair<std::string_view, std::string_view> kFragments[] = {
        {"Fyers", "fyers"},     {"Zerodha", "zerodha"},   {"Dhan", "dhan"},         {"Angel", "angelone"},
        {"Upstox", "upstox"},   {"Shoonya", "shoonya"},   {"Flattrade", "flattrade"}, {"AliceBlue", "aliceblue"}};
    const std::string name = broker->class_name();
    for (const auto& [fragment, k] : kFragments)
      if (name.find(fragment) != std::string::npos) return std::string(k);
  } catch (const std::exception&) {
  }
  return "default";
}

DateTime _adjust_for_holiday(const DateTime& date, int max_steps) {
  DateTime d = date;
  try {
    // When the steps run out, the last date reached is returned without another holiday check. If
    // the lookup throws, the date reached so far is returned.
    for (int i = 0; i < max_steps; ++i) {
      if (!is_holiday(d)) return d;
      d = d - ch::days(1);
    }
  } catch (const std::exception&) {
  }
  return d;
}

DateTime nearest_weekly_expiry(const DateTime& time, std::string_view derivative) {
  const DateTime t = time.without_zone();
  // Tuesday, counted from Monday = 0; it stands when the index has no entry in the map or the
  // symbol lookup throws.
  int target = 1;
  try {
    target = EXPIRY_WEEKDAY_MAP.get(OptionUtils::get_exchange_symbol(upper_text(derivative)), 1);
  } catch (const std::exception&) {
  }
  const int weekday = static_cast<int>(t.weekday().iso_encoding()) - 1;  // Monday = 0
  // The remainder of a negative number is negative in C++, so 7 is added before the second modulo.
  // From Thursday (3) to Tuesday (1): -2 % 7 = -2, and the result is 5 days ahead.
  int ahead = ((target - weekday) % 7 + 7) % 7;
  // From 15:30 on the expiry weekday itself, that contract is over and the next week's is taken.
  if (ahead == 0 && t.local() >= at(local_day_of(t), MARKET_CLOSE_HOUR, MARKET_CLOSE_MINUTE).local()) ahead = 7;
  const DateTime day = DateTime::naive(DateTime::LocalTime(local_day_of(t) + ch::days(ahead)));
  return _adjust_for_holiday(day).with_time(MARKET_CLOSE_HOUR, MARKET_CLOSE_MINUTE, 0);
}

DateTime nearest_monthly_expiry(const DateTime& time, std::string_view derivative) {
  const DateTime t = time.without_zone();
  const std::string index = OptionUtils::get_exchange_symbol(upper_text(derivative));
  const int year = t.year();
  const unsigned month = t.month();
  const int next_year = month == 12 ? year + 1 : year;
  const unsigned next_month = month == 12 ? 1 : month + 1;
  std::string problem;
  // The calendar answers some date for any input; one outside the asked month
  // means it refused the month, and pricing against it would be wrong.
  auto monthly = [&](int y, unsigned m) -> std::optional<DateTime> {
    const DateTime d = OptionUtils::get_monthly_expiry_date(y, static_cast<int>(m), index).without_zone();
    if (d.year() != y || d.month() != m) {
      // Filled only when a month is refused. The warning below is reached only after such a
      // refusal, so it has a reason to print.
      problem = fmt::format("expiry {} is outside {:04}-{:02}", d.strftime("%Y-%m-%d"), y, m);
      return std::nullopt;
    }
    return d.with_time(MARKET_CLOSE_HOUR, MARKET_CLOSE_MINUTE, 0);
  };
  if (auto e = monthly(year, month)) {
    // Strictly later: at exactly 15:30 on expiry day the next month's contract is used.
    if (e->local() > t.local()) return *e;
    if (auto next = monthly(next_year, next_month)) return *next;
  }
  backtest_option_pricer_log().warning("[nearest_monthly_expiry] OptionUtils failed: {} — using fallback", problem);
  // The fallback follows the same rule as the calendar path: this month's date while it is still
  // ahead, otherwise next month's.
  const DateTime fallback = last_tuesday_expiry(year, month);
  if (fallback.local() > t.local()) return fallback;
  return last_tuesday_expiry(next_year, next_month);
}

// --- India VIX ---

VixCache::VixCache() = default;
VixCache::~VixCache() = default;

void VixCache::set_broker(std::shared_ptr<BaseBroker> broker) {
  std::lock_guard lock(_lock);
  // The key is read before the pointer is moved away. The namespace qualifier is needed because
  // the member of the same name hides the function.
  _broker_type = kestrelvane::_broker_type(broker.get());
  _broker = std::move(broker);
}

void VixCache::ensure_loaded(const DateTime& start, const DateTime& end) {
  std::lock_guard lock(_lock);
  if (_fetched) return;
  // Set before the fetch, so a load that finds nothing is not repeated on later calls. Other
  // threads calling in wait on the lock until the first load is done.
  _fetched = true;
  _data = fetch(start.without_zone(), end.without_zone());
  // The release store comes after _data is filled and pairs with the acquire loads in size and
  // get_vix. A reader that sees true therefore sees the complete map, which must not be changed
  // afterwards.
  _published.store(true, std::memory_order_release);
}

std::size_t VixCache::size() const {
  return _published.load(std::memory_order_acquire) ? _data.size() : 0;
}

std::pair<double, bool> VixCache::get_vix(const DateTime& time) const {
  // Before publication _data may be in the middle of a write, so the flag has to be tested first.
  // The false in the pair tells callers that the value is the default and not a market reading.
  if (!_published.load(std::memory_order_acquire) || _data.empty()) return {kDefaultSigma, false};
  const ch::sys_days target = sys_day_of(time.without_zone());
  // A daily close is known only after its day: a bar never sees its own date's close.
  for (int back = 1; back <= kVixLookbackDays; ++back) {
    // On a Monday, steps 1 and 2 meet Sunday and Saturday, and step 3 finds Friday's close, logged
    // as a 3-day gap.
    const ch::sys_days d = target - ch::days(back);
    const auto it = _data.find(d);
    if (it == _data.end()) continue;
    if (back >= 2)
      backtest_option_pricer_log().debug("[VIX] stale: using {} for {} ({} days gap)", date_text(d), date_text(target), back);
    // The series holds percent: 14.2 becomes a sigma of 0.142.
    return {it->second / 100.0, true};
  }
  return {kDefaultSigma, false};
}

VixCache::Series VixCache::fetch(const DateTime& start, const DateTime& end) {
  // An empty series is the failure signal of all three sources, and the first non-empty one wins.
  // Series are not merged, so dates missing from the winner stay missing.
  if (_broker) {
    Series s = from_broker(start, end);
    if (!s.empty()) return s;
  }
  if (Series s = from_website(start, end); !s.empty()) return s;
  if (Series s = from_download_service(start, end); !s.empty()) return s;
  backtest_option_pricer_log().warning("[VIX] all sources failed — using constant 15.0%");
  return {};
}

VixCache::Series VixCache::from_broker(const DateTime& start, const DateTime& end) {
  try {
    const std::string symbol(VIX_SYMBOL_MAP.get(_broker_type, VIX_SYMBOL_MAP.get("default", "INDIA VIX")));
    const ch::sys_days first = sys_day_of(start);
    const ch::sys_days last = sys_day_of(end);
    // The broker counts days back from today, so ask for all of them up to the range start.
    const ch::sys_days today = sys_day_of(ist_now().without_zone());
    // Five days of margin on top; a start in the future counts as zero days back. Rows older than
    // the range are dropped further down.
    const int days = static_cast<int>(std::max<long long>((today - first).count(), 0)) + 5;
    std::optional<CandleFrame> frame;
    // Tries intraday bars first and daily bars last. A failed or empty answer moves on to the next
    // interval, while an exception from translate_interval leaves the loop and ends the broker
    // source.
    for (std::string_view interval : {"1", "5", "15", "1D"}) {
      const std::string asked =
          interval == "1D" ? std::string(interval) : OptionUtils::translate_interval(interval, _broker_type);
      try {
        frame = _broker->get_history_for_timeframe(symbol, asked, days);
      } catch (const std::exception& e) {
        backtest_option_pricer_log().debug("[VIX] broker interval {} failed: {}", asked, e.what());
        // Drops whatever an earlier interval left, so the check after the loop cannot take it for
        // a result.
        frame.reset();
      }
      if (frame && !frame->empty()) break;
    }
    if (!frame || frame->empty()) return {};
    Series series;
    // Rows are in time order, so the last assignment per date is its last close
    // (and with daily rows the one row of that date).
    for (std::size_t i = 0; i < frame->size(); ++i) {
      // The date is taken in Indian time, so a bar is filed under its Indian calendar day.
      const ch::sys_days d = sys_day_of(ist_from_instant(frame->time[i]).without_zone());
      if (d < first || d > last) continue;
      series[d] = frame->close[i];
    }
    // Runs after the loop on purpose: a date whose last close is zero, negative or NaN is removed
    // whole, not replaced by an earlier close of that day. The negated test catches NaN.
    std::erase_if(series, [](const auto& kv) { return !(kv.second > 0); });
    if (series.empty()) return {};
    backtest_option_pricer_log().info("[VIX] {} rows from broker (sym={})", series.size(), symbol);
    return series;
  } catch (const std::exception& e) {
    backtest_option_pricer_log().warning("[VIX] broker fetch failed: {}", e.what());
    return {};
  }
}

VixCache::Series VixCache::from_website(const DateTime& start, const DateTime& end) {
  try {
    const std::string base =
        strip_trailing_slash(broker_host(VIX_HOSTS, VIX_WEBSITE_HOST, VIX_WEBSITE_DEFAULT));
    // Failures in this function are thrown to its own catch, which logs them and returns an empty
    // series so that fetch moves on.
    if (base.empty()) throw std::runtime_error("no website address");
    HttpClientOptions options;
    options.cookie_session = true;  // the API answers only with the cookies of the home page
    options.user_agent = "Mozilla/5.0";
    options.max_body_bytes = kVixBodyCap;
    HttpClient client(options);
    const HttpHeaders headers = {
        {"User-Agent", "Mozilla/5.0"}, {"Accept", "application/json"}, {"Referer", base + "/"}};
    (void)client.get(base, {}, headers, website_home_timeout);
    const HttpResponse r = client.get(base + "/api/historical/vixhistory",
                                      {{"from", start.strftime("%d-%b-%Y")}, {"to", end.strftime("%d-%b-%Y")}},
                                      headers, website_api_timeout);
    client.clear_cookies();
    // Status and transport are both checked, so a 200 whose transfer failed is not parsed.
    if (r.status != 200 || !r.transport_ok()) throw std::runtime_error(r.describe(200));
    const auto body = r.json();
    if (!body || !body->is_object() || !body->contains("data") || !(*body)["data"].is_array())
      throw std::runtime_error("reply without a data list");
    Series series;
    for (const Json& row : (*body)["data"]) {
      if (!row.is_object()) continue;
      const auto ts = row.find("EOD_TIMESTAMP");
      const auto val = row.find("EOD_CLOSE_INDEX_VAL");
      // A malformed row is skipped without failing the load; only a reply with no usable row at
      // all counts as a failure.
      if (ts == row.end() || val == row.end() || !ts->is_string()) continue;
      const auto day = DateTime::strptime(ts->get_ref<const std::string&>(), "%d-%b-%Y");
      const auto close = json_number(*val);
      if (!day || !close) continue;
      series[sys_day_of(*day)] = *close;
    }
    if (series.empty()) throw std::runtime_error("no usable rows");
    backtest_option_pricer_log().info("[VIX] {} rows from NSE API", series.size());
    return series;
  } catch (const std::exception& e) {
    backtest_option_pricer_log().warning("[VIX] NSE API failed: {}", e.what());
    return {};
  }
}

VixCache::Series VixCache::from_download_service(const DateTime& start, const DateTime& end) {
  const std::string url = broker_host(VIX_HOSTS, VIX_DOWNLOAD_HOST, "");
  // An unset address skips this source silently; it is not logged as a failure.
  if (url.empty()) return {};
  try {
    HttpClientOptions options;
    options.max_body_bytes = kVixBodyCap;
    HttpClient client(options);
    const ch::sys_days first = sys_day_of(start);
    // One day past the range, so the last wanted day is still covered if the service treats its
    // end date as exclusive.
    const ch::sys_days after_last = sys_day_of(end) + ch::days(1);
    const HttpResponse r =
        client.get(url,
                   {{"symbol", "^INDIAVIX"}, {"start", date_text(first)}, {"end", date_text(after_last)},
                    {"interval", "1d"}, {"format", "csv"}},
                   {{"Accept", "text/csv"}}, download_timeout);
    if (r.status != 200 || !r.transport_ok()) throw std::runtime_error(r.describe(200));
    std::istringstream in(r.body);
    CsvReader csv(in);
    // The header must be read first, because columns are looked up by the names it holds.
    if (!csv.read_header() || !csv.column("Date") || !csv.column("Close"))
      throw std::runtime_error("reply without Date and Close columns");
    Series series;
    while (csv.next()) {
      std::string_view date = csv.field(std::string_view("Date"));
      if (date.size() > 10) date = date.substr(0, 10);  // "2025-01-01 00:00:00+05:30"
      const auto day = DateTime::strptime(date, "%Y-%m-%d");
      const auto close = parse_number(csv.field(std::string_view("Close")));
      // Also drops dates without a usable close, which leaves a gap that get_vix bridges by
      // looking further back.
      if (!day || !close || !(*close > 0)) continue;
      series[sys_day_of(*day)] = *close;
    }
    if (series.empty()) throw std::runtime_error("no usable rows");
    backtest_option_pricer_log().info("[VIX] {} rows from download service (^INDIAVIX)", series.size());
    return series;
  } catch (const std::exception& e) {
    backtest_option_pricer_log().warning("[VIX] download service failed: {}", e.what());
    return {};
  }
}

// --- the pricer ---

namespace {
std::string pricer_derivative(const std::optional<std::string>& given) {
  // The shared trade state is read only when no name was given, so a pricer with an explicit
  // derivative does not depend on it.
  if (given && !given->empty()) return upper_text(*given);
  std::string from_state = upper_text(state_manager().get_snapshot().derivative);
  return from_state.empty() ? "NIFTY" : from_state;
}
}  // namespace

OptionPricer::OptionPricer(std::optional<std::string> derivative_, std::string expiry_type_, double risk_free_,
                           std::shared_ptr<BaseBroker> broker, bool use_vix_)
    : derivative(pricer_derivative(derivative_)),
      expiry_type(std::move(expiry_type_)),
      risk_free(risk_free_),
      use_vix(use_vix_) {
  if (broker) {
    // Has to precede the move, which empties the pointer. The constructor hands over the broker
    // but loads no series; that is left to load_vix.
    _broker_type = kestrelvane::_broker_type(broker.get());
    _vix.set_broker(std::move(broker));
  }
}

void OptionPricer::load_vix(const DateTime& start, const DateTime& end, std::shared_ptr<BaseBroker> broker) {
  // With VIX off, a broker passed here is ignored too.
  if (!use_vix) {
    backtest_option_pricer_log().info("[OptionPricer] use_vix=False — using rolling HV");
    return;
  }
  if (broker) {
    _broker_type = kestrelvane::_broker_type(broker.get());
    // The broker must be in place before ensure_loaded, which reads it during the one load. A
    // later call can replace the broker but fetches nothing new. Since get_vix looks only at
    // earlier dates, the first bar day finds a close only if `start` lies before it.
    _vix.set_broker(std::move(broker));
  }
  _vix.ensure_loaded(start, end);
}

void OptionPricer::push_spot(double close) {
  if (use_vix) return;
  _spot_history.push_back(close);
  const std::size_t n = _spot_history.size();
  // One entry is pushed per close, so both vectors share an index. The 0.0 is a filler for pairs
  // without a valid return; rolling_hv_with never asks for those.
  _spot_log_returns.push_back(n > 1 && _spot_history[n - 1] > 0 && _spot_history[n - 2] > 0
                                  ? std::log(_spot_history[n - 1] / _spot_history[n - 2])
                                  : 0.0);
  // Both vectors are trimmed alike to stay aligned. The oldest remaining return then refers to a
  // close already dropped, which is harmless because index 0 is never read.
  if (n > kSpotHistoryMax) {
    _spot_history.erase(_spot_history.begin(), _spot_history.end() - kSpotHistoryMax);
    _spot_log_returns.erase(_spot_log_returns.begin(), _spot_log_returns.end() - kSpotHistoryMax);
  }
}

std::pair<double, bool> OptionPricer::_get_sigma(const DateTime& time, int bar_minutes) const {
  if (use_vix) {
    const auto [vix, real] = _vix.get_vix(time);
    return {std::max(vix, kMinSigma), real};
  }
  // 94500 trading minutes divided by 5-minute bars gives 18900; a bar width of zero or less counts
  // as one minute.
  const double bars_per_year = std::floor(TRADING_MINUTES_PER_YEAR / std::max(bar_minutes, 1));
  // Each bar's log return was taken once, when its close arrived.
  const double hv = rolling_hv_with(_spot_history, bars_per_year, HV_LOOKBACK,
                                    [&](std::size_t i) { return _spot_log_returns[i]; });
  return {std::max(hv, kMinSigma), false};
}

const OptionPricer::DateEntry& OptionPricer::date_entry(const DateTime& time) {
  const ch::local_days day = local_day_of(time);
  // Days since the epoch. The entry is built from the first time asked on a date and then serves
  // every later bar of that date.
  const int key = static_cast<int>(day.time_since_epoch().count());
  if (auto it = _expiry_cache.find(key); it != _expiry_cache.end()) return it->second;
  DateEntry entry;
  entry.expiry = expiry_type == "weekly" ? nearest_weekly_expiry(time, derivative)
                                         : nearest_monthly_expiry(time, derivative);
  entry.trading_day = is_market_day(day);
  // Counts from the next midnight, so the value holds for any time of day. It is 0 when the expiry
  // falls on this same date.
  entry.seconds_after = market_seconds_between(DateTime::naive(DateTime::LocalTime(day + ch::days(1))), entry.expiry);
  ++expiry_computations_;
  // References into an unordered_map survive rehashing, so the returned one stays valid while more
  // dates are added.
  return _expiry_cache.emplace(key, entry).first->second;
}

DateTime OptionPricer::_get_expiry(const DateTime& time) { return date_entry(time.without_zone()).expiry; }

double OptionPricer::_time_to_expiry(const DateTime& time) {
  const DateTime t = time.without_zone();
  const DateEntry& e = date_entry(t);
  const auto now = t.local();
  const auto expiry = e.expiry.local();
  // Covers bars at or after the cached expiry, for example one at 15:30 on expiry day.
  if (expiry <= now) return MIN_TIME_TO_EXPIRY;
  const ch::local_days day = ch::floor<ch::days>(now);
  double seconds = 0.0;
  if (ch::floor<ch::days>(expiry) == day) {
    if (e.trading_day) seconds = session_overlap(day, now, expiry);
  } else {
    if (e.trading_day) seconds = session_overlap(day, now, DateTime::LocalTime(day + ch::days(1)));
    // Rest of today plus the stored later sessions. Monday 15:00 to Tuesday 15:30 is 1800 + 22500
    // = 24300 seconds, about 0.0043 years, the same as a full day-by-day count.
    seconds += e.seconds_after;
  }
  // The floor equals about 162 market seconds on this scale.
  return std::max(seconds / TRADING_SECONDS_PER_YEAR, MIN_TIME_TO_EXPIRY);
}

OptionBar OptionPricer::resolve_bar(const DateTime& time, double spot_open, double spot_high, double spot_low,
                                    double spot_close, std::string_view opt_type,
                                    const std::optional<RealOptionBar>& real, int bar_minutes,
                                    std::optional<int> strike, bool feed_spot) {
  const DateTime t = time.without_zone();
  OptionBar bar;
  bar.timestamp = t;
  // A caller following one contract passes its strike; otherwise the strike is chosen afresh from
  // each bar's close.
  bar.strike = strike ? *strike : atm_strike(spot_close, derivative);
  // Must come before push_spot, or the bar's own close would enter the volatility that prices it.
  // The push and the expiry lookup come before the early return below, so bars with real prices
  // also keep the history complete.
  std::tie(bar.sigma, bar.vix_real) = _get_sigma(t, bar_minutes);
  if (feed_spot) push_spot(spot_close);
  bar.expiry = date_entry(t).expiry;

  auto positive = [](const std::optional<double>& v) { return v && *v > 0; };
  // All or nothing: one missing or non-positive field discards the whole real bar, so real and
  // computed prices never mix within a bar.
  if (real && positive(real->open) && positive(real->high) && positive(real->low) && positive(real->close)) {
    bar.open = *real->open;
    bar.high = *real->high;
    bar.low = *real->low;
    bar.close = *real->close;
    bar.source = PriceSource::REAL;
    return bar;
  }

  const double K = bar.strike;
  const double t_close = _time_to_expiry(t);
  // The bar's time is treated as its close, so the open has one bar width more to run: 5 / 94500,
  // about 0.000053 years. The extremes are priced halfway between.
  const double t_open = t_close + bar_minutes / TRADING_MINUTES_PER_YEAR;
  const double t_mid = (t_close + t_open) / 2.0;
  auto price = [&](double spot, double T) {
    return black_scholes_price(spot, K, T, risk_free, bar.sigma, opt_type, DIVIDEND_YIELD);
  };
  const bool call = opt_type == "CE";
  const double close_p = price(spot_close, t_close);
  const double open_p = price(spot_open, t_open);
  // A put gains as the index falls, so its high comes from the spot low and its low from the spot
  // high.
  const double high_p = price(call ? spot_high : spot_low, t_mid);
  const double low_p = price(call ? spot_low : spot_high, t_mid);
  bar.open = std::max(kPriceFloor, open_p);
  // Open and close take part because time value alone can put them outside the mid-bar prices:
  // with a flat spot, a call's open is worth at least its mid-bar price. This and the shared floor
  // keep low <= open, close <= high.
  bar.high = std::max({kPriceFloor, open_p, close_p, high_p});
  bar.low = std::max(kPriceFloor, std::min({open_p, close_p, low_p}));
  bar.close = std::max(kPriceFloor, close_p);
  bar.source = PriceSource::SYNTHETIC;
  return bar;
}

std::unique_ptr<OptionPricer> create_pricer_from_state(std::optional<std::string> derivative, std::string expiry_type,
                                                       std::shared_ptr<BaseBroker> broker, bool use_vix) {
  // The rate is fixed to RISK_FREE_RATE here; another one needs the constructor. The pricer comes
  // back without a VIX series, so load_vix is still to be called.
  return std::make_unique<OptionPricer>(std::move(derivative), std::move(expiry_type), RISK_FREE_RATE,
                                        std::move(broker), use_vix);
}

}  // namespace kestrelvane
