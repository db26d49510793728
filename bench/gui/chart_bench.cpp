// The chart page build and the pivot search over a day of bars.
#include <cmath>

#include <benchmark/benchmark.h>

#include "gui/chart_page.h"
#include "gui/market_structure.h"

using namespace kestrelvane;

namespace {

// A swinging day: n one-minute bars from 09:15 IST on 2026-12-15.
Json swinging_day(int n) {
  // Parallel arrays: entry i of each belongs to bar i, so a pass of the loop has to append to all
  // six.
  Json s = {{"open", Json::array()}, {"high", Json::array()}, {"low", Json::array()},
            {"close", Json::array()}, {"volume", Json::array()}, {"timestamp", Json::array()}};
  // The literal is 10:00 IST; taking 45 minutes off gives the 09:15 open, 1797306300.
  const long long start = 1797309000 - 45 * 60;

  for (int i = 0; i < n; ++i) {
    // Two waves, about 57 and 14 bars long, give wide and narrow swings together; their sum keeps
    // the close within 22415 to 22585.
    const double c = 22500 + 60 * std::sin(i / 9.0) + 25 * std::sin(i / 2.3);
    s["open"].push_back(c - 2);
    s["high"].push_back(c + 4);
    s["low"].push_back(c - 6);
    s["close"].push_back(c);
    // Stays between 10000 and 14999; bar 136 wraps, 5032 % 5000, to 10032.
    s["volume"].push_back(10000 + (i * 37) % 5000);
    s["timestamp"].push_back(start + 60LL * i);

  }
  return s;
}

std::vector<double> column(const Json& s, const char* key) {
  std::vector<double> out;
  for (const auto& v : s[key]) out.push_back(v.get<double>());
  return out;
}

}  // namespace

static void BM_GenerateChartHtml375(benchmark::State& state) {
  ChartInputs in;
  in.series = swinging_day(375);
  const MarketStructureAnalyzer analyzer;
  // Pivots and phase are worked out before the loop, so the timing covers the page build alone.
  in.pivots = analyzer.find_pivot_points(column(in.series, "high"), column(in.series, "low"));
  in.phase = analyzer.get_market_phase(in.pivots);
  TradeAnnotation call;
  call.entry_price = 22510;
  call.entry_time = 40;
  call.exit_price = 22560;
  call.exit_time = 80;
  call.pnl = 3750;
  call.color = "#10b981";
  // The put keeps the call's prices, pnl and colour; only its type and times differ.
  TradeAnnotation put = call;
  put.position_type = "PUT";
  put.entry_time = 200;
  put.exit_time = 230;
  in.annotations = {call, put};
  in.symbol = "NIFTY";
  in.timeframe_label = "1m";
  for (auto _ : state) benchmark::DoNotOptimize(_generate_chart_html(in));
  state.counters["pivots"] = static_cast<double>(in.pivots.size());
}
BENCHMARK(BM_GenerateChartHtml375)->Unit(benchmark::kMillisecond);

static void BM_FindPivotPoints400(benchmark::State& state) {
  const Json s = swinging_day(400);
  // The columns are pulled out of the JSON beforehand, so that only the search is timed.
  const auto high = column(s, "high");
  const auto low = column(s, "low");
  const MarketStructureAnalyzer analyzer;
  for (auto _ : state) benchmark::DoNotOptimize(analyzer.find_pivot_points(high, low));
}
BENCHMARK(BM_FindPivotPoints400)->Unit(benchmark::kMicrosecond);
