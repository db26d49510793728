/*
 * Turns trend records into JSON, written over an existing value. A record made from bars is
 * written key by key from its columns; otherwise its stored map is copied, or the default map when
 * there is none, and a stored signal is then put into the copy. to_json takes the same path,
 * starting from an empty value.
 */
#include "data/trend_record.h"

#include <cmath>

#include "Utils/json_in_place.h"
#include "Utils/number_format.h"

namespace kestrelvane {

void write_trend_column(Json& into, const std::vector<double>& values, bool round) {
  Json::array_t& list = set_list(into, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) list[i] = nullptr;
    else list[i] = round ? round_half_even(v, 2) : v;
  }
}

const Json& default_trend_map() {
  static const Json map = Json{{"name", nullptr}, {"close", nullptr}};
  return map;
}

namespace {

void write_signal(Json& into, const SignalResultPtr& signal) {
  if (signal) signal->write_json(into);
  else into = nullptr;
}

}  // namespace

TrendRecord::TrendRecord(Json map) {
  if (map.is_object() && !map.empty()) map_ = std::make_shared<const Json>(std::move(map));
}

TrendRecord::TrendRecord(std::shared_ptr<const TrendBars> bars, SignalResultPtr signal)
    : bars_(std::move(bars)), has_signal_(true), signal_(std::move(signal)) {}

void TrendRecord::set_signal(SignalResultPtr signal) {
  has_signal_ = true;
  signal_ = std::move(signal);
}

Json TrendRecord::to_json() const {
  Json out;
  write_json(out);
  return out;
}

void TrendRecord::write_json(Json& into) const {
  if (!bars_) {
    // The map is copied before the signal is looked at, so a stored signal replaces the
    // option_signal the map came with; without has_signal_ the map's own value stays.
    assign_in_place(into, map_ ? *map_ : default_trend_map());
    if (!has_signal_) return;
    // In its place when the map has the key, else last.
    Json::object_t& map = into.get_ref<Json::object_t&>();
    auto it = map.find("option_signal");
    write_signal(it != map.end() ? it->second : map["option_signal"], signal_);
    return;
  }
  const TrendBars& bars = *bars_;
  MapWriter out(into);
  set_text(out.slot("name"), bars.name);
  write_trend_column(out.slot("close"), bars.close, true);
  write_trend_column(out.slot("open"), bars.open, true);
  write_trend_column(out.slot("high"), bars.high, true);
  write_trend_column(out.slot("low"), bars.low, true);
  write_trend_column(out.slot("volume"), bars.volume, false);
  if (bars.has_stamps) {
    Json::array_t& stamps = set_list(out.slot("timestamps"), bars.stamp_ends.size());
    // Cuts bar i's text out of the joined stamps: with stamp_ends 25 and 50, bar 1 is characters
    // 25 to 49.
    for (std::size_t i = 0; i < stamps.size(); ++i) set_text(stamps[i], bars.stamp(i));
  }
  write_signal(out.slot("option_signal"), signal_);
  out.finish();
}

}  // namespace kestrelvane
