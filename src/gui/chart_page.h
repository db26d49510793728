// The index chart's page: the figure (traces and layout, written as JSON with
// nlohmann) inside an HTML document that loads plotly.min.js from the page's
// base address, plus the two placeholder pages. No web view here: the pages
// are text, built from the active theme tokens at call time.
//
// Every text put into a page (symbol, timeframe label, drawing and annotation
// texts, error text) is HTML-escaped; the figure's JSON has "</" escaped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "gui/market_structure.h"

namespace kestrelvane {

struct DrawingObject {
  std::string type;  // "horizontal_line" or "trend_line"
  std::vector<std::pair<double, double>> points;  // (bar position, price)
  std::string color;
  int width = 2;
  std::string style = "solid";
  std::optional<std::string> text;
  bool visible = true;
  Instant created_at = now_utc();
};

struct TradeAnnotation {
  double entry_price = 0.0;
  Json entry_time = nullptr;  // bar position, epoch number or text
  std::optional<double> exit_price;
  Json exit_time = nullptr;
  std::string position_type = "CALL";
  int quantity = 1;
  std::optional<double> pnl;
  std::string color;
};

struct ChartInputs {
  // open, high, low, close, volume (lists), timestamp (epoch seconds).
  Json series = Json::object();
  std::vector<PivotPoint> pivots;
  std::string phase;
  std::vector<DrawingObject> drawings;
  std::vector<TradeAnnotation> annotations;
  std::string chart_type = "candlestick";  // or "line"
  bool show_grid = true;
  bool show_pivots = true;
  bool show_trend_lines = true;
  bool show_volume = true;
  std::map<std::string, std::vector<std::pair<int, double>>> trend_lines;
  std::string symbol;
  std::string timeframe_label;
};

struct ChartPage {
  Json figure;       // {"data": [...], "layout": {...}, "config": {...}}
  std::string html;  // the whole document
};

// Colour roles from the active palette (volume_up/volume_down as rgba at 0.45).
Json _get_chart_colors();

// Any list-like value to a list of reals with missing entries as null.
Json _clean_data(const Json& values);

// Nothing below five closes or on a failure ("[SpotChartWidget._generate_chart_html] Failed: …").
std::optional<ChartPage> _generate_chart_html(const ChartInputs& inputs);

// The spinner card with "📊 " and the message.
std::string placeholder_page_html(const std::string& message = "Waiting for market data…");
// "❌ Chart Error" and the error text.
std::string error_page_html(const std::string& error);

std::string html_escape(const std::string& text);

}  // namespace kestrelvane
