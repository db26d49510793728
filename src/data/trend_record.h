// The trend record the trade state keeps as `derivative_trend`, held typed:
// the bars of the frame it was made from (shared by every copy, never changed
// once made) and the signal result stored under `option_signal`, or a map
// someone wrote whole. Its map is built only for a reader (`to_json`,
// `write_json`); copying a record copies two handles.
//
// A record is a value: copies on any thread are independent; the bars and
// the result it points to are read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "data/signal_types.h"

namespace kestrelvane {

// The bars of one frame as the record writes them.
struct TrendBars {
  std::string name;                                 // "Unknown" for an empty symbol
  std::vector<double> close, open, high, low;       // written rounded to 2 decimals
  std::vector<double> volume;                       // written as it stands
  // Each bar's time as text ("2026-03-10T09:15:00+05:30"), back to back;
  // `stamp_ends[i]` is where bar i's text ends. Without `has_stamps` the
  // record has no `timestamps` key.
  std::string stamps;
  std::vector<std::uint32_t> stamp_ends;
  bool has_stamps = false;

  std::string_view stamp(std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : stamp_ends[i - 1];
    return std::string_view(stamps).substr(from, stamp_ends[i] - from);
  }
};

// {name: null, close: null}: what an empty trend reads as.
const Json& default_trend_map();

// `values` as a record's list over `into`: null where a value is missing or
// infinite, else the value, rounded to 2 decimals (ties to even) when asked.
void write_trend_column(Json& into, const std::vector<double>& values, bool round);

class TrendRecord {
 public:
  // The default trend map {name: null, close: null}.
  TrendRecord() = default;
  // A map written whole; a null or empty map reads as the default trend map.
  explicit TrendRecord(Json map);
  // The record of `bars` with `signal` under option_signal (null: no result).
  TrendRecord(std::shared_ptr<const TrendBars> bars, SignalResultPtr signal);

  // The record with `signal` under option_signal, every other key kept: in
  // its place when the record has the key, else last.
  void set_signal(SignalResultPtr signal);

  const std::shared_ptr<const TrendBars>& bars() const { return bars_; }
  // The result under option_signal; null when there is none or it is null.
  const SignalResultPtr& signal() const { return signal_; }

  // name, close, open, high, low, volume, timestamps, option_signal for a
  // record of bars; a written map as it was written, option_signal set in it
  // when a signal was stored.
  Json to_json() const;
  // The same written over `into` in place (Utils/json_in_place.h).
  void write_json(Json& into) const;

 private:
  std::shared_ptr<const TrendBars> bars_;
  std::shared_ptr<const Json> map_;  // a written map, when there are no bars
  bool has_signal_ = false;          // option_signal is written (null without `signal_`)
  SignalResultPtr signal_;
};

}  // namespace kestrelvane
