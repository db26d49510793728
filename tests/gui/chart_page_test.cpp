/*
 * Checks how a candle series and its extras become a chart page, both as a Json figure and as
 * finished HTML. series() and inputs() build a small valid request, a test changes the fields it
 * cares about, and _generate_chart_html returns an optional page. trace() then picks a named trace
 * out of the figure, while string searches cover the HTML. Colours come from the shared
 * theme_manager(), not from the inputs.
 */
#include "gui/chart_page.h"
#include "gui/theme_manager.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/gui/settings_sandbox.h"

using namespace kestrelvane;

namespace {

// n bars from 10:00 IST on 2026-12-15, one a minute.
Json series(int n, bool with_volume = true) {
  Json s = {{"open", Json::array()}, {"high", Json::array()}, {"low", Json::array()},
            {"close", Json::array()}, {"volume", Json::array()}, {"timestamp", Json::array()}};
  const long long start = 1797309000;  // 2026-12-15 10:00:00 IST
  for (int i = 0; i < n; ++i) {
    const double c = 100 + (i % 3);
    s["open"].push_back(c - 0.5);
    s["high"].push_back(c + 1);
    s["low"].push_back(c - 1);
    s["close"].push_back(c);
    if (with_volume) s["volume"].push_back(1000 + i);
    s["timestamp"].push_back(start + 60 * i);
  }
  return s;
}

// Returns a copy of the first trace with this name. No match gives a null Json, which lets a test
// prove absence through is_null().
Json trace(const Json& figure, const std::string& name) {
  for (const auto& t : figure["data"]) {
    if (t.value("name", "") == name) return t;
  }
  return nullptr;
}

ChartInputs inputs(Json s) {
  ChartInputs in;
  in.series = std::move(s);
  in.symbol = "NIFTY";
  in.timeframe_label = "5m";
  return in;
}

}  // namespace

using ChartPageTest = test::ThemedTest;

TEST_F(ChartPageTest, CleaningTable) {
  // The two arrays match by position. Words for a missing number count despite case and outer
  // spaces, and "1e999" is numeric text but overflows a double, so both end as null. Nulls keep
  // their slot, because dropping them would shift later values against the other columns.
  const Json cleaned = _clean_data(Json::array({"nan", " NONE ", "null", "", "x", "12.5", 7, nullptr, true,
                                                std::numeric_limits<double>::infinity(), "1e999"}));
  const Json expected = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, 12.5, 7.0, nullptr, nullptr,
                                     nullptr, nullptr});
  EXPECT_EQ(cleaned, expected);
  EXPECT_EQ(_clean_data(nullptr), Json::array());
  EXPECT_EQ(_clean_data("text"), Json::array());
}

TEST_F(ChartPageTest, FiveClosesMakeAPage) {
  // Four closes are one short of the minimum, and an object without columns is treated the same
  // way: no page and no exception.
  EXPECT_FALSE(_generate_chart_html(inputs(series(4))).has_value());
  EXPECT_FALSE(_generate_chart_html(inputs(Json::object())).has_value());
  const auto page = _generate_chart_html(inputs(series(5)));
  ASSERT_TRUE(page.has_value());
  const Json spot = trace(page->figure, "Spot");
  EXPECT_EQ(spot["type"], "candlestick");
  EXPECT_EQ(spot["close"].size(), 5u);
  EXPECT_EQ(spot["x"][0], "10:00");
  EXPECT_EQ(spot["x"][4], "10:04");
  EXPECT_NE(page->html.find("<script src=\"plotly.min.js\"></script>"), std::string::npos);
  EXPECT_EQ(page->html.find("http"), std::string::npos);  // nothing from a network
  EXPECT_EQ(page->figure["config"]["displaylogo"], false);
}

TEST_F(ChartPageTest, TraceOrderRowsAndVolumeColours) {
  ChartInputs in = inputs(series(12));
  // Bar 0 has no earlier close and counts as up. Bar 2 closes at 101, under its open of 101.5 but
  // level with bar 1, and is still up, so the colour follows the previous close. Bar 3 falls from
  // 101 to 99 and is down.
  in.series["close"] = Json::array({100, 101, 101, 99, 100, 100, 100, 100, 100, 100, 100, 100});
  in.pivots = {{3, 99, "low", 1, nullptr, std::nullopt}, {5, 102, "high", 3, nullptr, std::string("HH")}};
  TradeAnnotation a;
  a.entry_price = 100;
  a.entry_time = 2;
  a.exit_price = 101;  // no exit time: entry only
  a.color = "#ffffff";
  in.annotations = {a};
  const auto page = _generate_chart_html(in);
  ASSERT_TRUE(page);
  const Json& data = page->figure["data"];
  std::vector<std::string> names;
  for (const auto& t : data) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Spot", "Pivots", "CALL Entry", "Volume"}));
  const Json volume = trace(page->figure, "Volume");
  const std::string up = "rgba(16, 185, 129, 0.45)";
  const std::string down = "rgba(239, 68, 68, 0.45)";
  EXPECT_EQ(volume["marker"]["color"][0], up);
  EXPECT_EQ(volume["marker"]["color"][1], up);
  EXPECT_EQ(volume["marker"]["color"][2], up);
  EXPECT_EQ(volume["marker"]["color"][3], down);
  EXPECT_EQ(volume["text"][0], "Vol: 1,000");
  EXPECT_EQ(page->figure["layout"]["yaxis2"]["title"]["text"], "Volume");

  const Json pivots = trace(page->figure, "Pivots");
  EXPECT_EQ(pivots["marker"]["size"][0], 10);  // unlabelled low, strength 1
  EXPECT_EQ(pivots["marker"]["color"][0], "#4f8ef7");
  EXPECT_EQ(pivots["text"][0], "Pivot");
  EXPECT_EQ(pivots["marker"]["size"][1], 19);  // HH, strength 3
  EXPECT_EQ(pivots["marker"]["color"][1], "#10b981");
  EXPECT_EQ(pivots["hovertext"][1], "HH<br>Price: 102.00");
  EXPECT_EQ(trace(page->figure, "CALL Entry")["x"][0], "10:02");

  // The second row needs both the switch and some volume data; losing either one removes yaxis2.
  in.show_volume = false;
  const auto one_row = _generate_chart_html(in);
  EXPECT_TRUE(trace(one_row->figure, "Volume").is_null());
  EXPECT_FALSE(one_row->figure["layout"].contains("yaxis2"));
  in.show_volume = true;
  in.series["volume"] = Json::array();
  EXPECT_FALSE(_generate_chart_html(in)->figure["layout"].contains("yaxis2"));
}

TEST_F(ChartPageTest, XLabelsPositionsAndDates) {
  ChartInputs in = inputs(series(6));
  // Five timestamps cannot be paired with six closes, so the axis falls back to bar positions.
  in.series["timestamp"].erase(in.series["timestamp"].size() - 1);
  EXPECT_EQ(trace(_generate_chart_html(in)->figure, "Spot")["x"], Json::array({0, 1, 2, 3, 4, 5}));
  // Bars over two days carry the date.
  in = inputs(series(6));
  // Only bar 0 moves back a day (86400 seconds), yet bar 1 gets a date as well: the label format
  // is chosen for the whole series.
  in.series["timestamp"][0] = 1797309000 - 86400;
  const Json x = trace(_generate_chart_html(in)->figure, "Spot")["x"];
  EXPECT_EQ(x[0], "14/12 10:00");
  EXPECT_EQ(x[1], "15/12 10:01");
}

// A day of bars under a narrow chart: the bottom axis shows upright labels,
// a dozen at most, and lets the margin grow to them rather than cut them.
TEST_F(ChartPageTest, TimeLabelsStandWhole) {
  for (const bool volume : {true, false}) {
    ChartInputs in = inputs(series(375));
    in.show_volume = volume;
    const Json layout = _generate_chart_html(in)->figure["layout"];
    // The bottom axis is xaxis2 when there is a volume row and xaxis when there is none, so the
    // label settings have to follow the layout.
    const Json& axis = layout[volume ? "xaxis2" : "xaxis"];
    EXPECT_EQ(axis["tickangle"], 0);
    EXPECT_EQ(axis["automargin"], true);
    EXPECT_LE(axis["nticks"].get<int>(), 12);
  }
}

TEST_F(ChartPageTest, TitleAndEscaping) {
  ChartInputs in = inputs(series(6));
  in.phase = "neutral";
  EXPECT_EQ(_generate_chart_html(in)->figure["layout"]["title"]["text"], "NIFTY  ·  5m");
  in.phase = "strong_downtrend";
  EXPECT_EQ(_generate_chart_html(in)->figure["layout"]["title"]["text"], "NIFTY  ·  5m  —  STRONG DOWNTREND");
  in.symbol = "<img src=x onerror=alert(1)>";
  const auto page = _generate_chart_html(in);
  EXPECT_EQ(page->html.find("<img"), std::string::npos);
  EXPECT_NE(page->html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // An HTML parser ends a script at the first closing tag, even inside a JavaScript string, so a
  // symbol copied raw into the figure data would cut the page's script short.
  in.symbol = "</script><script>alert(1)</script>";
  const auto closing = _generate_chart_html(in);
  EXPECT_EQ(closing->html.find("</script><script>alert"), std::string::npos);
  in.symbol.clear();
  in.timeframe_label.clear();
  in.phase.clear();
  EXPECT_EQ(_generate_chart_html(in)->figure["layout"]["title"]["text"], "Market Chart");
}

TEST_F(ChartPageTest, AnnotationsWithExitAndOtherTheme) {
  ChartInputs in = inputs(series(8));
  TradeAnnotation a;
  a.entry_price = 100;
  a.entry_time = 1;
  a.exit_price = 102;
  // The exit trace needs this time as well as the exit price; both times are bar positions, so 5
  // becomes the label 10:05.
  a.exit_time = 5;
  a.pnl = 150;
  a.position_type = "PUT";
  a.color = "#abcdef";
  in.annotations = {a};
  const auto page = _generate_chart_html(in);
  EXPECT_EQ(trace(page->figure, "PUT Entry")["marker"]["symbol"], "triangle-down");
  EXPECT_EQ(trace(page->figure, "PUT Exit")["x"][0], "10:05");
  EXPECT_EQ(page->figure["layout"]["annotations"][0]["text"], "P&L: 150.00");
  const Json dark_bg = page->figure["layout"]["paper_bgcolor"];
  EXPECT_EQ(dark_bg, "#0a0e1a");
  // The inputs stay the same, so the new background shows that colours are looked up at each
  // build.
  theme_manager().set_theme("light");
  EXPECT_EQ(_generate_chart_html(in)->figure["layout"]["paper_bgcolor"], "#ffffff");
}

TEST_F(ChartPageTest, PlaceholderAndErrorPages) {
  const std::string waiting = placeholder_page_html();
  EXPECT_NE(waiting.find("📊 Waiting for market data…"), std::string::npos);
  // A page that may wait all day stands still.
  EXPECT_EQ(waiting.find("animation"), std::string::npos);
  const std::string error = error_page_html("broker said <b>no</b>");
  EXPECT_NE(error.find("❌ Chart Error"), std::string::npos);
  EXPECT_NE(error.find("broker said &lt;b&gt;no&lt;/b&gt;"), std::string::npos);
}
