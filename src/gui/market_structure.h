// Swing pivots of a bar series, labelled against the previous pivot of their
// kind (HH/LH, HL/LL), and the market phase voted from the latest labels.
// Plain computation without Qt or shared state; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

struct PivotPoint {
  int index = 0;               // position of the bar in the series
  double price = 0.0;          // the bar's high (type "high") or low ("low")
  std::string type;            // "high" or "low"
  int strength = 1;            // 1, 2 or 3
  Json timestamp = nullptr;    // the timestamps entry at index, null without one
  std::optional<std::string> structure;  // "HH", "LH", "HL", "LL", "NONE"; nothing while unlabelled
};

class MarketStructureAnalyzer {
 public:
  // Values below 1 are raised to 1.
  explicit MarketStructureAnalyzer(int left_bars = 5, int right_bars = 5);

  int left_bars() const { return left_bars_; }
  int right_bars() const { return right_bars_; }

  // Labelled pivots in bar order (at one bar the high before the low); empty
  // when there is nothing to find. A missing value (NaN) fails the search:
  // "[MarketStructureAnalyzer.find_pivot_points] Failed: …" and an empty list.
  std::vector<PivotPoint> find_pivot_points(const std::vector<double>& high, const std::vector<double>& low,
                                            const std::vector<Json>* timestamps = nullptr) const;

  // "strong_uptrend", "uptrend", "strong_downtrend", "downtrend", "ranging" or "neutral".
  std::string get_market_phase(const std::vector<PivotPoint>& pivots, int lookback = 8) const;

  // uptrend, downtrend, support, resistance: lists of (bar index, price). Never filled by the analyser.
  std::map<std::string, std::vector<std::pair<int, double>>> trend_lines = {
      {"uptrend", {}}, {"downtrend", {}}, {"support", {}}, {"resistance", {}}};

  static void _identify_structure(std::vector<PivotPoint>& pivots);

 private:
  int left_bars_;
  int right_bars_;
};

}  // namespace kestrelvane
