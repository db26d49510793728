/*
 * Condenses the raw material of a backtest: rule entries into tallies per group, one bar into a
 * flat row, trades and the equity curve into statistics. summed_up reduces a bar's rule results to
 * tallies before the signal result becomes shared and const; rule_tallies later returns those or
 * counts afresh, and to_dict takes its rule columns from there. finalize reads trades and
 * equity_curve as they stand, so both must be filled before it runs.
 */
#include "backtest/backtest_records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Utils/Utils.h"
#include "Utils/time_utils.h"
#include "Utils/text.h"

namespace kestrelvane {

namespace {
// One static object, because the accessors return references and need something that outlives the
// call when a bar has no result.
const Json& empty_map() {
  static const Json empty = Json::object();
  return empty;
}
double round2(double x) { return Utils::round_off(x); }
}  // namespace

Json EquityPoint::to_json() const {
  Json j = Json::object();
  j["timestamp"] = timestamp.isoformat();
  j["equity"] = equity;
  return j;
}

// --- BarAnalysis ---

const Json& BarAnalysis::confidence() const { return result ? result->confidence() : empty_map(); }
const Json& BarAnalysis::rule_results() const { return result ? result->rule_results() : empty_map(); }
const Json& BarAnalysis::indicator_values() const { return result ? result->indicator_values() : empty_map(); }

std::vector<RuleTally> BarAnalysis::tally(const Json& rule_results) {
  std::vector<RuleTally> out;
  if (!rule_results.is_object()) return out;
  for (const auto& [group, rules] : rule_results.items()) {
    RuleTally t;
    t.group = group;
    // A group whose value is not an array still gets an entry, 0 of 0, so its columns stay in the
    // row.
    if (rules.is_array()) {
      t.total = static_cast<long long>(rules.size());
      for (const Json& r : rules) {
        // Only a boolean true passes, but each entry counts in total: results true, false, "true"
        // and a missing one tally as 1 of 4.
        if (!r.is_object() || !r.contains("result") || !r["result"].is_boolean() || !r["result"].get<bool>()) continue;
        // count_passed calls this before it returns, so r may be held by reference; from the
        // fourth pass on, the text is not built at all.
        t.count_passed([&r] {
          RuleTally::Passed shown;
          if (const auto it = r.find("rule"); it != r.end()) shown.rule = text_of(*it);
          if (const auto it = r.find("weight"); it != r.end() && it->is_number()) shown.weight = it->get<double>();
          return shown;
        });
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<RuleTally> BarAnalysis::rule_tallies() const { return rules.empty() ? tally(rule_results()) : rules; }

BarAnalysis BarAnalysis::summed_up(const DateTime& timestamp, double spot_price, std::string signal, SignalResult result,
                                   std::string timeframe) {
  // Must come first: the next line empties the map that the tally reads.
  std::vector<RuleTally> rules = tally(result.rule_results());
  result.set_rule_results(Json::object());
  return BarAnalysis{timestamp, spot_price, std::move(signal), std::make_shared<const SignalResult>(std::move(result)),
                     std::move(timeframe), std::move(rules)};
}

Json BarAnalysis::to_dict() const {
  Json row = Json::object();
  row["timeframe"] = timeframe;
  row["timestamp"] = fmt_display(timestamp);
  row["spot_price"] = spot_price;
  row["signal"] = signal;
  const Json& conf = confidence();
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& [group, value] : conf.items()) {
    if (value.is_number()) sum += value.get<double>();
    // Counts values that are not numbers too: 0.6, 0.8 and null average to 1.4 / 3, about 0.47.
    ++n;
  }
  row["overall_confidence"] = n ? sum / static_cast<double>(n) : 0.0;
  for (const auto& [group, value] : conf.items()) row["confidence_" + group] = value;
  for (const auto& [key, values] : indicator_values().items()) {
    for (const char* which : {"last", "prev"}) {
      const std::string name = "indicator_" + key + "_" + which;
      if (values.is_object() && values.contains(which))
        row[name] = values[which];
      else
        row[name] = "";
    }
  }
  for (const RuleTally& t : rule_tallies()) {
    row["rules_" + t.group + "_passed"] = t.passed;
    row["rules_" + t.group + "_total"] = t.total;
    // The rate is a fraction, 3 of 4 giving 0.75; a group without rules gets 0 instead of a
    // division by zero.
    if (t.total > 0)
      row["rules_" + t.group + "_pass_rate"] = static_cast<double>(t.passed) / static_cast<double>(t.total);
    else
      row["rules_" + t.group + "_pass_rate"] = 0;
  }
  return row;
}

// --- BacktestResult ---

void BacktestResult::finalize() {
  total_trades = static_cast<int>(trades.size());
  // Leaves before the divisions by n and the dereferenced max_element and min_element, which need
  // at least one trade.
  if (trades.empty()) {
    completed = true;
    return;
  }
  std::vector<double> nets;
  nets.reserve(trades.size());
  for (const BacktestTrade& t : trades) nets.push_back(t.net_pnl);
  const double n = static_cast<double>(nets.size());
  const double sum = std::accumulate(nets.begin(), nets.end(), 0.0);
  total_net_pnl = round2(sum);
  winners = static_cast<int>(std::count_if(nets.begin(), nets.end(), [](double x) { return x > 0; }));
  // A trade at exactly 0 is a loser here yet adds nothing to the gross loss: nets 100, 0 and -50
  // give 1 winner, 2 losers and a profit factor of 2.
  losers = total_trades - winners;
  win_rate = static_cast<double>(winners) / n * 100.0;
  avg_net_pnl = round2(total_net_pnl / n);
  best_trade = round2(*std::max_element(nets.begin(), nets.end()));
  worst_trade = round2(*std::min_element(nets.begin(), nets.end()));
  double gross_profit = 0.0;
  double gross_loss_sum = 0.0;
  for (double x : nets) {
    if (x > 0) gross_profit += x;
    if (x < 0) gross_loss_sum += x;
  }
  const double gross_loss = std::fabs(gross_loss_sum);
  profit_factor = gross_loss != 0 ? round2(gross_profit / gross_loss) : std::numeric_limits<double>::infinity();
  if (!equity_curve.empty()) {
    double peak = equity_curve.front().equity;
    double drawdown = 0.0;
    for (const EquityPoint& p : equity_curve) {
      // The peak rises before the gap is taken, so a new high counts as 0: equities 100, 120, 90,
      // 130 give -30, in rupees.
      peak = std::max(peak, p.equity);
      drawdown = std::min(drawdown, p.equity - peak);
    }
    max_drawdown = round2(drawdown);
  }
  if (nets.size() > 1) {
    const double mean = sum / n;
    double ss = 0.0;
    for (double x : nets) ss += (x - mean) * (x - mean);
    // Sample deviation, hence the two trades required above. Nets 100 and 300 have mean 200 and
    // deviation 141.42; the ratio 1.414 times the root of 252 is about 22.45.
    const double deviation = std::sqrt(ss / (n - 1));
    sharpe = deviation != 0 ? round2(mean / deviation * std::sqrt(252.0)) : 0.0;
  }
  completed = true;
}

// --- PositionTracker ---

void PositionTracker::open(const DateTime& entry_time_, double spot_entry_, double strike_, std::string opt_type_,
                           double entry_price_, PriceSource entry_source_, std::string signal_name_) {
  entry_time = entry_time_;
  spot_entry = spot_entry_;
  // The cast drops any fraction of the strike.
  strike = static_cast<int>(strike_);
  // Having a value here is what is_open tests.
  opt_type = std::move(opt_type_);
  entry_price = entry_price_;
  entry_source = entry_source_;
  signal_name = std::move(signal_name_);
  // The trailing high starts at the entry price, and the entry bar already counts as the first bar
  // held.
  trailing_sl_high = entry_price_;
  bars_in_trade = 1;
}

}  // namespace kestrelvane
