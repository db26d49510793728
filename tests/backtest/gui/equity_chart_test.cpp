/*
 * Checks the backtest widgets and the equity chart by reading back what they expose and, for the
 * painted fallback, by sampling rendered pixels. Small helpers turn bar numbers into timestamps,
 * so curve points, trade entries and exits, and expected x positions share one numbering. The
 * tests that inspect plot graphs and items are built when KESTREL_HAVE_QCUSTOMPLOT is defined; the
 * painter tests are built either way. The theme is state shared between tests, so a test that
 * switches it must put dark back.
 */
#include "backtest/gui/equity_chart.h"

#include <QImage>
#include <QLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef KESTREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif

#include "backtest/gui/backtest_widgets.h"
#include "gui/theme_manager.h"

namespace kestrelvane {
namespace {

using backtest_ui::qcolor;
using backtest_ui::tok;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Restores the dark theme whatever a test switched to.
struct DarkAfter {
  // Running in a destructor, the reset also happens when a failed ASSERT leaves the test early.
  ~DarkAfter() { theme_manager().set_theme("dark"); }
};

// Bars are five minutes apart from 09:30, with no time zone: bar 2 is 09:40, and a negative i
// lands before the curve, as bar -3 does at 09:15.
DateTime bar_time(int i) { return DateTime::naive(2025, 1, 6, 9, 30) + std::chrono::minutes(5 * i); }

// Point i gets the time of bar i, so an index into the result is also a bar number until a test
// inserts an extra point.
std::vector<EquityPoint> curve_of(const std::vector<double>& equities) {
  std::vector<EquityPoint> out;
  for (std::size_t i = 0; i < equities.size(); ++i) out.push_back({bar_time(static_cast<int>(i)), equities[i]});
  return out;
}

// Trade k enters at point 2k+1 and closes at point 2k+2.
BacktestTrade trade_at(int k, double net, std::string direction = "CE", bool synthetic = false) {
  BacktestTrade t;
  t.trade_no = k + 1;
  t.direction = std::move(direction);
  t.entry_time = bar_time(2 * k + 1);
  t.exit_time = bar_time(2 * k + 2);
  t.net_pnl = net;
  t.entry_source = PriceSource::REAL;
  // The exit price alone marks a trade as synthetic here, since the entry stays REAL.
  t.exit_source = synthetic ? PriceSource::SYNTHETIC : PriceSource::REAL;
  return t;
}

TEST(BacktestWidgets, UnknownTokensFallBack) {
  // Both names are unknown: the colour falls back to TEXT_MAIN and the size to SIZE_BODY. The
  // label gets no parent, so the test deletes it.
  QLabel* label = backtest_ui::_label("x", true, "NO_SUCH_COLOUR", "NO_SUCH_SIZE");
  EXPECT_THAT(label->styleSheet().toStdString(), HasSubstr("color: " + tok("TEXT_MAIN").toStdString() + ";"));
  EXPECT_THAT(label->styleSheet().toStdString(),
              HasSubstr("font-size: " + std::to_string(backtest_ui::font_pt("SIZE_BODY")) + "pt"));
  EXPECT_THAT(label->styleSheet().toStdString(), HasSubstr("font-weight: bold"));
  delete label;

  QGroupBox* card = backtest_ui::_card("Risk", "NO_SUCH_COLOUR");
  // Cutting the sheet at the title rule keeps a colour set earlier in it from satisfying the
  // check.
  const std::string title = card->styleSheet().toStdString().substr(card->styleSheet().indexOf("::title"));
  EXPECT_THAT(title, HasSubstr("color: " + tok("BLUE").toStdString() + ";"));
  EXPECT_EQ(card->title(), "Risk");
  delete card;

  StatCard stat("Net P&L");
  EXPECT_EQ(stat.value_label()->text(), "—");
  stat.update_value("₹+1,000", "NO_SUCH_COLOUR");
  EXPECT_EQ(stat.value_label()->text(), "₹+1,000");
  // The card keeps the token as it was given, even though the style sheet uses the fallback
  // colour.
  EXPECT_EQ(stat.value_color_token(), "NO_SUCH_COLOUR");
  EXPECT_THAT(stat.value_label()->styleSheet().toStdString(),
              HasSubstr("color: " + tok("TEXT_MAIN").toStdString() + ";"));
  EXPECT_EQ(stat.objectName(), "modernCard");
}

TEST(BacktestWidgets, DateAtStartOrEndOfDay) {
  // The flag selects the last second of the day; without it the result is midnight.
  EXPECT_EQ(backtest_ui::_qdate_to_datetime(QDate(2025, 3, 2), true), DateTime::naive(2025, 3, 2, 23, 59, 59));
  EXPECT_EQ(backtest_ui::_qdate_to_datetime(QDate(2025, 3, 2)), DateTime::naive(2025, 3, 2, 0, 0, 0));
  EXPECT_TRUE(backtest_ui::_qdate_to_datetime(QDate(2025, 3, 2)).is_naive());
}

TEST(BacktestWidgets, SignalColoursAndCardsFollowTheTheme) {
  // Declared before the card, so it is destroyed after it: the switch back to dark happens once
  // the card is gone.
  DarkAfter restore;
  StatCard stat("Win Rate", "55.0%", "GREEN");
  stat.show();  // a card not on screen restyles when shown
  // Copied before the switch for the inequality check below, which needs the test to start in the
  // dark theme.
  const QColor dark_green = backtest_ui::signal_color("BUY_CALL");
  theme_manager().set_theme("light");
  const Palette light(LIGHT_TOKENS);
  std::vector<std::pair<QString, QString>> got;
  for (const auto& [signal, color] : backtest_ui::get_signal_colors()) got.emplace_back(signal, color.name());
  // Expected colours come straight from LIGHT_TOKENS, not from the active theme, so a switch that
  // did not take effect would show. Passing through QColor gives both sides the same #rrggbb
  // spelling.
  auto hex = [&](const char* token) { return QColor(QString::fromStdString(light.text(token))).name(); };
  EXPECT_THAT(got, ElementsAre(std::pair<QString, QString>{"BUY_CALL", hex("GREEN")},
                               std::pair<QString, QString>{"BUY_PUT", hex("RED")},
                               std::pair<QString, QString>{"EXIT_CALL", hex("RED_BRIGHT")},
                               std::pair<QString, QString>{"EXIT_PUT", hex("ORANGE")},
                               std::pair<QString, QString>{"HOLD", hex("YELLOW")},
                               std::pair<QString, QString>{"WAIT", hex("TEXT_DIM")}));
  EXPECT_NE(dark_green, backtest_ui::signal_color("BUY_CALL"));
  // A signal missing from the table gets the main text colour.
  EXPECT_EQ(backtest_ui::signal_color("SOMETHING").name(), hex("TEXT_MAIN"));
  // The card restyled itself from the remembered token.
  EXPECT_THAT(stat.value_label()->styleSheet().toStdString(), HasSubstr("color: " + light.text("GREEN") + ";"));
}

TEST(EquityChartPlacement, TradesStandAtTheirBarsAndSyntheticRunsGroup) {
  const auto curve = curve_of({1, 2, 3, 3, 4});
  // The close adds a second point at its bar: the exit takes the last one.
  auto with_close = curve;
  // Points 2 and 3 now share the time of bar 2, so the entry must pick index 2 and the exit index
  // 3.
  with_close.insert(with_close.begin() + 3, EquityPoint{bar_time(2), 2.5});
  EXPECT_EQ(EquityChart::exit_point(with_close, bar_time(2)), 3u);
  EXPECT_EQ(EquityChart::entry_point(with_close, bar_time(2)), 2u);
  // Times outside the curve clamp to its ends: bar 9 gives the last index, 4, and bar -3 gives 0.
  EXPECT_EQ(EquityChart::entry_point(curve, bar_time(9)), 4u);
  EXPECT_EQ(EquityChart::exit_point(curve, bar_time(9)), 4u);
  EXPECT_EQ(EquityChart::exit_point(curve, bar_time(-3)), 0u);

  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  // The numbers are trade indices, and a single real trade between two synthetic ones does not
  // split a run: 0 and 2 join, while 5 stands apart because 3 and 4 lie between.
  EXPECT_EQ(EquityChart::synthetic_runs({0, 2, 5}), (Runs{{0, 2}, {5, 5}}));
  // Input order does not matter: 4, 1, 3 is taken as 1, 3, 4, where no gap is wider than one
  // trade.
  EXPECT_EQ(EquityChart::synthetic_runs({4, 1, 3}), (Runs{{1, 4}}));
  EXPECT_EQ(EquityChart::synthetic_runs({}), Runs{});
}

#ifdef KESTREL_HAVE_QCUSTOMPLOT

// Returns the first match, or null when no graph has the name.
QCPGraph* graph_named(QCustomPlot* plot, const QString& name) {
  for (int i = 0; i < plot->graphCount(); ++i)
    if (plot->graph(i)->name() == name) return plot->graph(i);
  return nullptr;
}

// Needs a non-null graph. QCustomPlot keeps the data sorted by key, so the points come out in bar
// order.
std::vector<std::pair<double, double>> points_of(QCPGraph* g) {
  std::vector<std::pair<double, double>> out;
  for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it) out.emplace_back(it->key, it->value);
  return out;
}

TEST(EquityChartPlot, LineColourFillAndAxes) {
  EquityChart chart;
  ASSERT_TRUE(chart.plot_in_use());
  QCustomPlot* plot = chart.plot();
  // The colour depends on the last value against the first: equal counts as GREEN, and 99.99 after
  // 100 is RED despite the peak of 130 between them.
  const std::pair<std::vector<double>, const char*> cases[] = {
      {{100, 90, 120}, "GREEN"}, {{100, 100, 100}, "GREEN"}, {{100, 130, 99.99}, "RED"}};
  for (const auto& [equities, token] : cases) {
    chart.set_data(curve_of(equities), {});
    // Looked up again for each case, because set_data may replace the graph. A leftover graph from
    // the previous case would be found first and fail the colour check.
    QCPGraph* line = graph_named(plot, "Equity");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->pen().color(), qcolor(token)) << token;
    EXPECT_EQ(line->pen().width(), 2);
    EXPECT_EQ(line->brush().color().alpha(), 30);
    // rgb() leaves out transparency, which is why alpha has its own check.
    EXPECT_EQ(line->brush().color().rgb(), qcolor(token).rgb());
    ASSERT_NE(line->channelFillGraph(), nullptr);
    // The fill reaches down or up to a second graph that starts at the opening equity.
    EXPECT_EQ(points_of(line->channelFillGraph()).front().second, equities.front());
    EXPECT_EQ(points_of(line).size(), equities.size());
  }
  EXPECT_EQ(plot->yAxis->label(), "Equity (₹)");
  EXPECT_EQ(plot->xAxis->label(), "Bar #");
  chart.set_data({}, {});
  EXPECT_EQ(plot->graphCount(), 0);
}

TEST(EquityChartPlot, SyntheticBandsAndMarkersAtTheirExitPoints) {
  EquityChart chart;
  QCustomPlot* plot = chart.plot();
  // Fourteen points leave room for trade 5, which closes at point 2*5+2 = 12.
  std::vector<double> equities(14, 100000);
  std::vector<BacktestTrade> trades;
  for (int k = 0; k < 6; ++k) {
    const bool synthetic = k == 0 || k == 2 || k == 5;
    // Trades 0, 2 and 4 win 75, trades 1 and 5 lose 50, and trade 3 ends at exactly 0. Trade 4 is
    // the one put.
    trades.push_back(trade_at(k, k == 3 ? 0.0 : (k % 2 ? -50.0 : 75.0), k == 4 ? "PE" : "CE", synthetic));
    // Gives the exits different heights, 100000 to 100050, so a marker placed on the wrong trade's
    // point shows up.
    equities[2 * k + 2] += 10 * k;
  }
  chart.set_data(curve_of(equities), trades);

  // Three synthetic trades give two bands, as trades 0 and 2 merge across trade 1.
  ASSERT_EQ(plot->itemCount(), 2);
  std::vector<std::pair<double, double>> bands;
  for (int i = 0; i < plot->itemCount(); ++i) {
    auto* rect = qobject_cast<QCPItemRect*>(plot->item(i));
    ASSERT_NE(rect, nullptr);
    EXPECT_FALSE(rect->selectable());
    EXPECT_EQ(rect->brush().color().alpha(), 35);
    EXPECT_EQ(rect->brush().color().rgb(), qcolor("YELLOW").rgb());
    // The vertical position is a share of the axis rectangle, not an equity value, so it does not
    // move with the value range.
    EXPECT_EQ(rect->topLeft->typeY(), QCPItemPosition::ptAxisRectRatio);
    // Bands extend half a bar past their end points, so 1 to 6 becomes 0.5 to 6.5.
    bands.emplace_back(rect->topLeft->coords().x(), rect->bottomRight->coords().x());
  }
  // Trades 0-2: entry point 1 to exit point 6; trade 5: points 11 to 12.
  EXPECT_THAT(bands, ElementsAre(std::pair<double, double>{0.5, 6.5}, std::pair<double, double>{10.5, 12.5}));

  auto markers = [&](const char* name) { return points_of(graph_named(plot, name)); };
  using P = std::pair<double, double>;
  EXPECT_THAT(markers("Call ▲"), ElementsAre(P{2, 100000}, P{6, 100020}));
  // Net -50 (trades 1 and 5) and exactly 0 (trade 3) point down.
  EXPECT_THAT(markers("Call ▼"), ElementsAre(P{4, 100010}, P{8, 100030}, P{12, 100050}));
  EXPECT_THAT(markers("Put ▲"), ElementsAre(P{10, 100040}));
  // The graph must exist even with no trades of its kind, because points_of dereferences it.
  EXPECT_TRUE(markers("Put ▼").empty());
  const QCPScatterStyle up = graph_named(plot, "Call ▲")->scatterStyle();
  EXPECT_EQ(up.shape(), QCPScatterStyle::ssTriangle);
  EXPECT_EQ(up.size(), 13);
  EXPECT_EQ(up.pen().style(), Qt::NoPen);
  EXPECT_EQ(up.brush().color(), backtest_ui::signal_color("BUY_CALL"));
  EXPECT_EQ(graph_named(plot, "Call ▼")->scatterStyle().shape(), QCPScatterStyle::ssTriangleInverted);
  EXPECT_EQ(graph_named(plot, "Put ▲")->scatterStyle().brush().color(), backtest_ui::signal_color("BUY_PUT"));
  EXPECT_EQ(graph_named(plot, "Put ▲")->lineStyle(), QCPGraph::lsNone);

  // QCustomPlot holds items apart from graphs, so both counts are checked; otherwise old bands
  // could outlive the curve.
  chart.clear();
  EXPECT_EQ(plot->graphCount(), 0);
  EXPECT_EQ(plot->itemCount(), 0);
  EXPECT_TRUE(chart.equity_data().empty());
}

#endif

// Whether `color` is drawn within two pixels of (x, y) (antialiased edges blend).
bool drawn_near(const QImage& image, int x, int y, const QColor& color) {
  for (int dx = -2; dx <= 2; ++dx)
    for (int dy = -2; dy <= 2; ++dy)
      if (image.pixelColor(x + dx, y + dy).rgb() == color.rgb()) return true;
  return false;
}

QImage render(QWidget& w) {
  w.resize(400, 300);
  // The widget has not been shown, so the layout is activated here to give children their geometry
  // before painting.
  if (w.layout()) w.layout()->activate();
  QImage image(w.size(), QImage::Format_ARGB32);
  w.render(&image);
  return image;
}

TEST(EquityPainter, OnePointShowsNoEquityData) {
  EquityPainter painter;
  EXPECT_GE(painter.minimumHeight(), 200);
  painter.set_data(curve_of({100000}));
  const QImage image = render(painter);
  // last_paint describes the most recent painting, so it is read after render. One point cannot
  // form a line, hence the message and zero line points.
  EXPECT_THAT(painter.last_paint().texts, ElementsAre("No equity data"));
  EXPECT_FALSE(painter.last_paint().dashed_line);
  EXPECT_EQ(painter.last_paint().line_points, 0u);
  EXPECT_EQ(image.pixelColor(5, 5).rgb(), qcolor("BG_MAIN").rgb());
}

TEST(EquityPainter, FlatCurveDrawsBothLinesAndWritesTheCapitalTwice) {
  EquityPainter painter;
  painter.set_data(curve_of({100000, 100000, 100000}));
  const QImage image = render(painter);
  EXPECT_THAT(painter.last_paint().texts, ElementsAre("₹100,000", "₹100,000"));
  EXPECT_TRUE(painter.last_paint().dashed_line);
  EXPECT_EQ(painter.last_paint().line_points, 3u);
  // Flat: the line lies on the bottom margin, in GREEN.
  EXPECT_EQ(image.pixelColor(200, 300 - 40).rgb(), qcolor("GREEN").rgb());
  EXPECT_EQ(image.pixelColor(200, 100).rgb(), qcolor("BG_MAIN").rgb());
}

TEST(EquityPainter, FallingCurveIsRedAndChartFallsBackToThePainter) {
  // Passing false turns the plot off even in a build that has QCustomPlot, so the fallback is
  // exercised in both.
  EquityChart chart(nullptr, false);
  ASSERT_FALSE(chart.plot_in_use());
  ASSERT_NE(chart.painter(), nullptr);
  chart.set_data(curve_of({100, 50}), {trade_at(0, -5)});
  EXPECT_THAT(chart.painter()->equity(), ElementsAre(100, 50));
  const QImage image = render(chart);
  // From (40, 40) to (360, 260): the middle of the line.
  EXPECT_TRUE(drawn_near(image, 200, 150, qcolor("RED")));
  // At x = 200 the line runs near y = 150, so red near y = 60 would mean a misplaced line.
  EXPECT_FALSE(drawn_near(image, 200, 60, qcolor("RED")));
  EXPECT_THAT(chart.painter()->last_paint().texts, ElementsAre("₹100", "₹50"));
  chart.clear();
  EXPECT_TRUE(chart.painter()->equity().empty());
}

}  // namespace
}  // namespace kestrelvane
