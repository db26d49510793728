// Option prices for the backtester: Black-Scholes-Merton on the index bar, the
// at-the-money strike, weekly and monthly expiries, time to expiry in market
// time, and the volatility from India VIX (VixCache) or from a rolling
// historical volatility of the spot closes.
//
// Threads: the module functions are stateless and callable from any thread.
// An OptionPricer belongs to one backtest thread. VixCache::ensure_loaded may
// be called from several threads (one load, under the cache's re-entrant
// lock); get_vix reads without a lock once the series is published.
//
// Failures: no function here throws except create_pricer_from_state, whose
// errors reach the caller. Pricing failures give the intrinsic value; a VIX
// source that fails hands over to the next; after the last, a constant 15 %.
//
// All date-times here are naive Indian wall-clock times (zones are dropped).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/fixed_map.h"

namespace kestrelvane {

class BaseBroker;

inline constexpr double RISK_FREE_RATE = 0.065;
inline constexpr double DIVIDEND_YIELD = 0.0;
inline constexpr double DEFAULT_VIX = 15.0;  // percent
inline constexpr double DEFAULT_HV = 15.0;   // percent
inline constexpr int HV_LOOKBACK = 20;
inline constexpr int HV_MIN_BARS = 5;
inline constexpr double MIN_TIME_TO_EXPIRY = 15.0 / 525600.0;  // 15 minutes of a 365-day year
inline constexpr FixedMap<int, 5> STRIKE_STEP{{{
    {"NIFTY", 50}, {"BANKNIFTY", 100}, {"FINNIFTY", 50}, {"MIDCPNIFTY", 25}, {"SENSEX", 100}}}};
inline constexpr int DEFAULT_STRIKE_STEP = 50;
// 252 days of 6.25 market hours: the year of the time to expiry.
inline constexpr double TRADING_SECONDS_PER_YEAR = 5670000.0;
// 252 days of 375 minutes: a bar's width in years, and 1-minute bars per year.
inline constexpr double TRADING_MINUTES_PER_YEAR = 94500.0;

// India VIX symbol in a broker's history call, by broker key.
inline constexpr FixedMap<std::string_view, 4> VIX_SYMBOL_MAP{{{{"fyers", "NSE:INDIAVIX-INDEX"},
                                                               {"shoonya", "NSE|INDIAVIX"},
                                                               {"flattrade", "NSE|INDIAVIX"},
                                                               {"default", "INDIA VIX"}}}};

// Origin of an option price: handed in by the caller, or computed here.
enum class PriceSource { REAL, SYNTHETIC };
// "real" / "synthetic".
std::string_view price_source_text(PriceSource source);

// --- module functions ---

// The standard normal distribution function.
double _norm_cdf(double x);

// Annualised volatility (fraction) of the last lookback + 1 closes, clamped to
// 0.05 .. 1.50; 0.15 with fewer than 6 closes or fewer than 5 usable returns
// (a pair with a close at or below 0 is left out).
double rolling_hv(std::span<const double> closes, double bars_per_year = TRADING_MINUTES_PER_YEAR,
                  int lookback = HV_LOOKBACK);

// Price rounded to 2 decimals, at least 0. opt_type "CE" is a call, anything
// else a put. T <= 0, sigma <= 0, S <= 0 or K <= 0 give the intrinsic value; a
// smaller T than MIN_TIME_TO_EXPIRY is raised to it.
double black_scholes_price(double S, double K, double T, double r, double sigma, std::string_view opt_type,
                           double q = DIVIDEND_YIELD);

// The nearest strike of the index's step (upper-cased name; 50 when not
// listed), a spot exactly halfway going to the even multiple.
int atm_strike(double spot, std::string_view derivative);

// Market seconds from `from` to `to`: only 09:15-15:30 of days that are not
// holidays (weekends and holidays.json) count. 0 when `to` is not after `from`.
double market_seconds_between(const DateTime& from, const DateTime& to);

// Market time from `time` to `expiry` in years of TRADING_SECONDS_PER_YEAR,
// at least MIN_TIME_TO_EXPIRY (also at or after the expiry).
double time_to_expiry_years(const DateTime& time, const DateTime& expiry);

// The broker's key ("fyers", "zerodha", ...) or "default" (no broker, or a failure).
std::string _broker_type(const BaseBroker* broker);

// `date` when it is not a holiday, else stepped back a day at a time, at most
// `max_steps` times.
DateTime _adjust_for_holiday(const DateTime& date, int max_steps = 10);

// 15:30 of the next expiry weekday of the index (the same day until 15:30),
// moved back over holidays. Naive.
DateTime nearest_weekly_expiry(const DateTime& time, std::string_view derivative);
// 15:30 of the month's expiry of the index, or of the next month's when that is
// at or before `time`; a calendar answer outside the asked month takes the last
// Tuesday (holiday-adjusted) with a warning. Naive.
DateTime nearest_monthly_expiry(const DateTime& time, std::string_view derivative);

// --- India VIX ---

// Where the two outside VIX sources live: settings with these names under the
// broker-host table ("broker_host:india_vix:<name>"), read once per load.
inline constexpr std::string_view VIX_HOSTS = "india_vix";
inline constexpr std::string_view VIX_WEBSITE_HOST = "exchange_website";
inline constexpr std::string_view VIX_WEBSITE_DEFAULT = "https://www.nseindia.com";
inline constexpr std::string_view VIX_DOWNLOAD_HOST = "download_service";  // empty: source skipped

class VixCache {
 public:
  VixCache();
  ~VixCache();
  VixCache(const VixCache&) = delete;
  VixCache& operator=(const VixCache&) = delete;

  // Keeps the broker (may be null) and its key. Call before ensure_loaded.
  void set_broker(std::shared_ptr<BaseBroker> broker);
  // Loads the series once per cache (the first range wins); any thread.
  void ensure_loaded(const DateTime& start, const DateTime& end);
  // (close / 100, true) of the newest date 1 to 5 days before the time's date;
  // (0.15, false) without one.
  std::pair<double, bool> get_vix(const DateTime& time) const;

  // Number of dates loaded (0 before a load or after all sources failed).
  std::size_t size() const;
  const std::string& broker_type() const { return _broker_type; }

  // Time-outs of the website's two requests (tests shorten them).
  std::chrono::milliseconds website_home_timeout{5000};
  std::chrono::milliseconds website_api_timeout{10000};
  std::chrono::milliseconds download_timeout{10000};

 private:
  using Series = std::map<std::chrono::sys_days, double>;

  Series fetch(const DateTime& start, const DateTime& end);
  Series from_broker(const DateTime& start, const DateTime& end);
  Series from_website(const DateTime& start, const DateTime& end);
  Series from_download_service(const DateTime& start, const DateTime& end);

  Series _data;  // written once under _lock, then read-only
  std::atomic<bool> _published{false};
  mutable std::recursive_mutex _lock;
  bool _fetched = false;
  std::shared_ptr<BaseBroker> _broker;
  std::string _broker_type = "default";
};

// --- the pricer ---

// An option bar the caller has (only an all-present, all-positive bar is used).
struct RealOptionBar {
  std::optional<double> open, high, low, close;
};

struct OptionBar {
  DateTime timestamp;  // naive
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  int strike = 0;
  DateTime expiry;  // naive
  double sigma = 0.0;
  bool vix_real = false;
  PriceSource source = PriceSource::SYNTHETIC;
};

class OptionPricer {
 public:
  // No derivative: the trade state's, else "NIFTY" (upper-cased either way).
  // expiry_type "weekly", anything else prices monthly contracts.
  explicit OptionPricer(std::optional<std::string> derivative = std::nullopt, std::string expiry_type = "weekly",
                        double risk_free = RISK_FREE_RATE, std::shared_ptr<BaseBroker> broker = nullptr,
                        bool use_vix = true);

  void load_vix(const DateTime& start, const DateTime& end, std::shared_ptr<BaseBroker> broker = nullptr);
  // Feeds the historical volatility (only with use_vix off); keeps the last 25.
  void push_spot(double close);
  // One option bar for the spot bar; sigma is taken before the bar's close is
  // pushed. The spot history receives the close once per call unless
  // `feed_spot` is false (a bar the caller keeps out of its history).
  OptionBar resolve_bar(const DateTime& time, double spot_open, double spot_high, double spot_low,
                        double spot_close, std::string_view opt_type,
                        const std::optional<RealOptionBar>& real = std::nullopt, int bar_minutes = 5,
                        std::optional<int> strike = std::nullopt, bool feed_spot = true);

  std::pair<double, bool> _get_sigma(const DateTime& time, int bar_minutes) const;
  DateTime _get_expiry(const DateTime& time);
  // Market time from `time` to its date's expiry in years (floor kept); the
  // sessions after the bar's own day are counted once per date.
  double _time_to_expiry(const DateTime& time);

  const std::string derivative;
  const std::string expiry_type;
  const double risk_free;
  const bool use_vix;

  VixCache& vix() { return _vix; }
  const VixCache& vix() const { return _vix; }
  const std::vector<double>& spot_history() const { return _spot_history; }
  const std::string& broker_type() const { return _broker_type; }
  // How many dates had their expiry worked out.
  std::size_t expiry_computations() const { return expiry_computations_; }

 private:
  struct DateEntry {
    DateTime expiry;
    bool trading_day = true;    // the date itself is a market day
    double seconds_after = 0;  // market seconds from the date's end to the expiry
  };
  const DateEntry& date_entry(const DateTime& time);

  VixCache _vix;
  std::vector<double> _spot_history;  // at most 25
  // log(close / the close before) beside each close where both are positive.
  std::vector<double> _spot_log_returns;
  std::string _broker_type = "default";
  std::unordered_map<int, DateEntry> _expiry_cache;  // by days since the epoch
  std::size_t expiry_computations_ = 0;
};

// A pricer for `derivative` (else the trade state's, else "NIFTY"). Errors reach the caller.
std::unique_ptr<OptionPricer> create_pricer_from_state(std::optional<std::string> derivative = std::nullopt,
                                                       std::string expiry_type = "weekly",
                                                       std::shared_ptr<BaseBroker> broker = nullptr,
                                                       bool use_vix = true);

}  // namespace kestrelvane
