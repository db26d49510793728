/*
 * Gathers finer bars into wider ones in a single pass. Rows are visited in time order and each is
 * given the start of its bin; when that start changes, the open bin is sealed into the result and
 * a new one begins. This works with one bin at a time only because equal starts are neighbours
 * once the rows are ordered.
 */
#include "data/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kestrelvane {

namespace {

// One bin being filled; NaN marks a price not seen yet.
struct Bin {
  Instant start;
  double open = std::numeric_limits<double>::quiet_NaN();
  double high = open, low = open, close = open, volume = 0.0;
  std::optional<double> oi;

  void add(const CandleFrame& f, std::size_t i) {
    if (std::isnan(open) && !std::isnan(f.open[i])) open = f.open[i];
    // The negated comparison is also true while the high is still NaN, so the first real value
    // gets in; a plain > would never replace NaN. The low works the same way.
    if (!std::isnan(f.high[i]) && !(f.high[i] <= high)) high = f.high[i];
    if (!std::isnan(f.low[i]) && !(f.low[i] >= low)) low = f.low[i];
    if (!std::isnan(f.close[i])) close = f.close[i];
    if (!std::isnan(f.volume[i])) volume += f.volume[i];
    if (f.oi) oi = (*f.oi)[i];
  }
};

}  // namespace

std::vector<std::size_t> time_order(const CandleFrame& frame) {
  std::vector<std::size_t> idx(frame.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  if (!std::is_sorted(frame.time.begin(), frame.time.end()))
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return frame.time[a] < frame.time[b]; });
  return idx;
}

CandleFrame resample(const CandleFrame& frame, int minutes, BarAnchor anchor) {
  if (minutes < 1) throw std::invalid_argument("bar width below one minute");
  if (!frame.columns_agree()) throw std::invalid_argument("columns of unequal length");
  CandleFrame out;
  if (frame.empty()) return out;
  const auto order = time_order(frame);
  const std::chrono::minutes width(minutes);
  const Instant first = frame.time[order.front()];
  // The anchor decides where bars begin: with 60 minutes, a row at 10:20 falls in the 10:15 bar
  // when counted from the 09:15 open, but in the 10:00 bar when counted from midnight. For
  // each_session_open this origin is not used, as every row takes its own day's open.
  const Instant origin = anchor == BarAnchor::first_midnight ? ist_day_start(first) : session_open_of_day(first);
  auto start_of = [&](Instant t) {
    return bar_start(t, width, anchor == BarAnchor::each_session_open ? session_open_of_day(t) : origin);
  };

  std::optional<Bin> bin;
  auto seal = [&] {
    if (!bin || std::isnan(bin->open) || std::isnan(bin->close)) return;
    out.push_back(Candle{bin->start, bin->open, bin->high, bin->low, bin->close, bin->volume, bin->oi});
  };
  for (std::size_t i : order) {
    const Instant start = start_of(frame.time[i]);
    if (!bin || bin->start != start) {
      seal();
      bin.emplace();
      bin->start = start;
    }
    bin->add(frame, i);
  }
  // No later row closes the last bin, so it is sealed here, even if its time span is not full.
  seal();
  return out;
}

}  // namespace kestrelvane
