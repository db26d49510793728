// The indicator library: our own computations of the published standard
// indicators, reached only through a fixed table from lower-case name to
// function. A name outside the table is simply not offered, so a stored
// strategy can never pick code to run by naming it.
//
// Every function reads the input columns it needs and the (already converted)
// parameters, and returns one series or a table of named series aligned with
// the inputs. A parameter of the wrong kind (a period that is not a positive
// whole number, say) throws std::invalid_argument. Functions are pure and may
// run on any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "strategy/indicators/series.h"

namespace kestrelvane::ind {

// Named outputs in their order; the names are the stable output keys.
using SeriesTable = std::vector<std::pair<std::string, Series>>;

// Nothing, one series, or a table of named series.
using LibraryResult = std::variant<std::monostate, Series, SeriesTable>;

// Input columns of one computation; a column the frame lacks is null. All
// present columns hold `rows` values.
struct IndicatorInputs {
  std::size_t rows = 0;
  const Series* high = nullptr;
  const Series* low = nullptr;
  const Series* close = nullptr;
  const Series* volume = nullptr;
  const std::vector<Instant>* time = nullptr;

  const Series& need_high() const;
  const Series& need_low() const;
  const Series& need_close() const;
  const Series& need_volume() const;
};

// Read access to the converted parameters of one computation. Each reader
// takes the value of `key`, or `fallback` when the key is absent or null.
class IndicatorParams {
 public:
  explicit IndicatorParams(const Json& params) : params_(params) {}

  // A look-back or distance: a positive whole number (a real is truncated).
  std::size_t period(std::string_view key, long long fallback) const;
  // Any whole number (a real is truncated).
  long long whole(std::string_view key, long long fallback) const;
  double real(std::string_view key, double fallback) const;
  bool flag(std::string_view key, bool fallback) const;

 private:
  const Json* find(std::string_view key) const;
  const Json& params_;
};

using IndicatorFn = LibraryResult (*)(const IndicatorInputs&, const IndicatorParams&);

// The function offered under `name` (lower case), or null.
IndicatorFn find_indicator(std::string_view name);

// Runs the function of `name` and applies a non-zero `offset` parameter to
// every output. Null when the library does not offer the name.
LibraryResult call_indicator(IndicatorFn fn, const IndicatorInputs& in, const Json& params);

// Every name the library offers, in table order.
const std::vector<std::string>& offered_indicators();

// The individual computations, grouped by family (defined in the family files).
LibraryResult ema_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult sma_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult wma_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult hma_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult dema_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult tema_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult zlma_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult kama_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult linreg_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult slope_ind(const IndicatorInputs&, const IndicatorParams&);

LibraryResult rsi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult roc_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult mom_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult trix_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult tsi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult rvi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult psl_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult macd_ind(const IndicatorInputs&, const IndicatorParams&);

LibraryResult bbands_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult entropy_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult kurtosis_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult mad_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult median_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult skew_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult quantile_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult stdev_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult variance_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult zscore_ind(const IndicatorInputs&, const IndicatorParams&);

LibraryResult willr_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult stoch_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult stochrsi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult cci_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult uo_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult ao_ind(const IndicatorInputs&, const IndicatorParams&);

LibraryResult adx_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult dm_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult aroon_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult supertrend_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult psar_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult ichimoku_ind(const IndicatorInputs&, const IndicatorParams&);

LibraryResult atr_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult natr_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult true_range_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult kc_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult donchian_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult massi_ind(const IndicatorInputs&, const IndicatorParams&);

LibraryResult obv_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult nvi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult pvi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult pvt_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult efi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult mfi_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult cmf_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult eom_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult kvo_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult adosc_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult ad_ind(const IndicatorInputs&, const IndicatorParams&);
LibraryResult vwap_ind(const IndicatorInputs&, const IndicatorParams&);

}  // namespace kestrelvane::ind
