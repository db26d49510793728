/*
 * Finds swing highs and lows in a price series and reads a trend from them. A bar becomes a pivot
 * when it stands strictly beyond its neighbours on both sides; each pivot is then labelled against
 * the previous one of its kind, and the share of rising and falling labels gives the market phase.
 * The phase relies on those labels, so it expects the list that find_pivot_points returns, in bar
 * order. The analyzer keeps only its two window sizes.
 */
#include "gui/market_structure.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Utils/logging.h"

namespace kestrelvane {
namespace {

const Logger& structure_log() {
  static const Logger logger = get_logger("gui.market_structure");
  return logger;
}

// Mean distance of the neighbours from the candidate, over the price range,
// times 15, truncated, kept within 1..3.
int strength_of(double total_difference, int neighbours, double price_range) {
  // Example: differences of 50 over 10 neighbours average 5; over a range of 30, times 15, that is
  // 2.5, truncated to 2.
  const double scaled = total_difference / neighbours / price_range * 15.0;
  return std::clamp(static_cast<int>(std::trunc(scaled)), 1, 3);
}

}  // namespace

// At least one bar on each side, so strength_of never divides by zero neighbours.
MarketStructureAnalyzer::MarketStructureAnalyzer(int left_bars, int right_bars)
    : left_bars_(std::max(1, left_bars)), right_bars_(std::max(1, right_bars)) {}

std::vector<PivotPoint> MarketStructureAnalyzer::find_pivot_points(const std::vector<double>& high,
                                                                   const std::vector<double>& low,
                                                                   const std::vector<Json>* timestamps) const {
  try {
    const int n = static_cast<int>(high.size());
    if (high.empty() || low.empty() || n < left_bars_ + right_bars_ + 1) return {};
    if (low.size() < high.size()) throw std::runtime_error("fewer lows than highs");
    const auto has_nan = [](const std::vector<double>& v) {
      return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    };
    // Comparisons with NaN are false, so a missing value would otherwise let its neighbours pass
    // as pivots.
    if (has_nan(high) || has_nan(low)) throw std::runtime_error("missing value in the series");
    double range = *std::max_element(high.begin(), high.end()) - *std::min_element(low.begin(), low.end());
    if (range == 0) range = 1;

    std::vector<PivotPoint> pivots;
    // Only bars with a full window qualify: 11 bars with 5 on each side leave just index 5.
    for (int i = left_bars_; i <= n - right_bars_ - 1; ++i) {
      try {
        const auto stamp = [&] {
          return timestamps && i < static_cast<int>(timestamps->size()) ? (*timestamps)[i] : Json(nullptr);
        };
        bool is_high = true;
        bool is_low = true;
        double high_diff = 0;
        double low_diff = 0;
        int neighbours = 0;
        for (int j = i - left_bars_; j <= i + right_bars_; ++j) {
          if (j == i) continue;
          ++neighbours;
          if (is_high) {
            // A tie disqualifies, so two equal tops within one window give no pivot.
            if (high[j] >= high[i]) {
              is_high = false;
            } else {
              high_diff += high[i] - high[j];
            }
          }
          if (is_low) {
            if (low[j] <= low[i]) {
              is_low = false;
            } else {
              low_diff += low[j] - low[i];
            }
          }
          // Stops only when both sides have failed, so a surviving side has summed its whole
          // window.
          if (!is_high && !is_low) break;
        }
        if (is_high) pivots.push_back({i, high[i], "high", strength_of(high_diff, neighbours, range), stamp(), {}});
        if (is_low) pivots.push_back({i, low[i], "low", strength_of(low_diff, neighbours, range), stamp(), {}});
      } catch (const std::exception& e) {
        structure_log().debug("Error processing pivot at index {}: {}", i, e.what());
      }
    }
    std::stable_sort(pivots.begin(), pivots.end(),
                     [](const PivotPoint& a, const PivotPoint& b) { return a.index < b.index; });
    _identify_structure(pivots);
    return pivots;
  } catch (const std::exception& e) {
    structure_log().error("[MarketStructureAnalyzer.find_pivot_points] Failed: {}", e.what());
    return {};
  }
}

// Of highs 100, 105, 103 the labels are NONE, HH, LH. An equal price counts as lower.
void MarketStructureAnalyzer::_identify_structure(std::vector<PivotPoint>& pivots) {
  if (pivots.size() < 2) return;
  for (const char* kind : {"high", "low"}) {
    const bool highs = std::string_view(kind) == "high";
    const PivotPoint* previous = nullptr;
    for (auto& p : pivots) {
      if (p.type != kind) continue;
      if (!previous) {
        p.structure = "NONE";
      } else if (p.price > previous->price) {
        p.structure = highs ? "HH" : "HL";
      } else {
        p.structure = highs ? "LH" : "LL";
      }
      previous = &p;
    }
  }
}

std::string MarketStructureAnalyzer::get_market_phase(const std::vector<PivotPoint>& pivots, int lookback) const {
  if (pivots.size() < 4) return "neutral";
  // A lookback of zero or less takes no pivots and ends as "neutral".
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(lookback, 0)), pivots.size());
  int up = 0;
  int down = 0;
  for (std::size_t k = pivots.size() - take; k < pivots.size(); ++k) {
    const auto& s = pivots[k].structure;
    if (!s) continue;
    if (*s == "HH" || *s == "HL") ++up;
    if (*s == "LH" || *s == "LL") ++down;
  }
  const int total = up + down;
  if (total == 0) return "neutral";
  const double up_share = static_cast<double>(up) / total;
  const double down_share = static_cast<double>(down) / total;
  // The limits are strict: 7 rising of 10 is 0.7 and gives "uptrend", 8 gives "strong_uptrend", 5
  // gives "ranging".
  if (up_share > 0.7) return "strong_uptrend";
  if (up_share > 0.55) return "uptrend";
  if (down_share > 0.7) return "strong_downtrend";
  if (down_share > 0.55) return "downtrend";
  return "ranging";
}

}  // namespace kestrelvane
