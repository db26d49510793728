// The indicator library: our own computations of the published standard
// indicators, reached only through a fixed table from lower-case name to
// function. A name outside the table is simply not offered, so a stored
// strategy can never pick code to run by naming it.
//
// Every function reads the input columns it needs and the (already converted)
// parameters, and writes one unnamed series or a table of named series aligned
// with the inputs into the caller's Outputs. A parameter of the wrong kind (a
// period that is not a positive whole number, say) throws
// std::invalid_argument. Functions keep no state of their own and may run on
// any thread at once; a caller that keeps its Outputs allocates nothing once
// the buffers have grown to the frame.
#pragma once

#include <cstddef>
#include <memory>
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

// What one computation wrote: one unnamed series, or named series in their
// order. The buffers stay with the object from one computation to the next.
class Outputs {
 public:
  // Forgets the previous computation's outputs (keeping their buffers); every
  // output added afterwards holds `rows` values.
  void start(std::size_t rows);
  // The next output, sized to the rows; `key` names it in a table and must
  // outlive the object (a literal). The single output of a one-series
  // computation has no key.
  Series& add(const char* key = nullptr);

  std::size_t size() const { return used_; }
  std::size_t rows() const { return rows_; }
  // The computation gave one unnamed series.
  bool single() const { return used_ == 1 && keys_[0] == nullptr; }
  const char* key(std::size_t i) const { return keys_[i]; }
  Series& operator[](std::size_t i) { return *buffers_[i]; }
  const Series& operator[](std::size_t i) const { return *buffers_[i]; }

  // The same outputs as a library result (copies).
  LibraryResult to_result() const;

 private:
  std::vector<std::unique_ptr<Series>> buffers_;
  std::vector<const char*> keys_;
  std::size_t used_ = 0, rows_ = 0;
};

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

using IndicatorFn = void (*)(const IndicatorInputs&, const IndicatorParams&, Outputs&);

// The function offered under `name` (lower case), or null.
IndicatorFn find_indicator(std::string_view name);

// Runs `fn` into `out` (started afresh for the input rows) and applies a
// non-zero `offset` parameter to every output. A null `fn` gives no outputs.
void call_indicator(IndicatorFn fn, const IndicatorInputs& in, const Json& params, Outputs& out);

// The same, into a fresh result (nothing for a null `fn`).
LibraryResult call_indicator(IndicatorFn fn, const IndicatorInputs& in, const Json& params);

// Every name the library offers, in table order.
const std::vector<std::string>& offered_indicators();

// The individual computations, grouped by family (defined in the family files).
void ema_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void sma_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void wma_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void hma_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void dema_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void tema_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void zlma_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void kama_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void linreg_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void slope_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

void rsi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void roc_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void mom_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void trix_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void tsi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void rvi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void psl_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void macd_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

void bbands_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void entropy_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void kurtosis_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void mad_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void median_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void skew_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void quantile_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void stdev_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void variance_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void zscore_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

void willr_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void stoch_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void stochrsi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void cci_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void uo_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void ao_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

void adx_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void dm_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void aroon_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void supertrend_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void psar_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void ichimoku_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

void atr_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void natr_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void true_range_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void kc_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void donchian_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void massi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

void obv_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void nvi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void pvi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void pvt_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void efi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void mfi_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void cmf_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void eom_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void kvo_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void adosc_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void ad_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);
void vwap_ind(const IndicatorInputs&, const IndicatorParams&, Outputs&);

}  // namespace kestrelvane::ind
