/*
 * Builds the caption-and-value tiles and draws a run's equity curve, either on a QCustomPlot or
 * with a plain QPainter widget. EquityChart picks one of the two while it is built; set_data and
 * clear then replace the stored curve, trades and synthetic positions and end in draw, which hands
 * the curve to the painter or rebuilds the plot from nothing. A trade is placed by searching the
 * curve for its times, so the points must ascend by timestamp. Colours are looked up when
 * something is styled or drawn, which is why a theme change on the plot runs draw again.
 */
#include "Utils/guarded.h"
#include "Utils/number_format.h"
#include "gui/gui_logging.h"

#include "backtest/gui/equity_chart.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QVBoxLayout>

#ifdef KESTREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif

#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "gui/theme_follow.h"

namespace kestrelvane {
using backtest_ui::font_pt;
using backtest_ui::px;
using backtest_ui::qcolor;
using backtest_ui::tok;

namespace {

const Logger& equity_chart_log() { return backtest_ui::window_log(); }

// Shares its name with the two-argument function it calls; the qualified call reaches that one.
// The lambda passes no argument, so W must have an apply_theme that can be called without one.
template <typename W>
void follow_theme(W* widget) {
  kestrelvane::follow_theme(widget, [widget] { widget->apply_theme(); });
}

// Works on its own copy, so the caller's colour keeps its alpha. The range is 0 (invisible) to 255
// (solid).
QColor with_alpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

// Exact, case-sensitive match. Whatever fails it is drawn by the chart as a put.
bool is_call(const std::string& direction) { return direction == "CE" || direction == "CALL"; }

}  // namespace

// --- StatCard ---

StatCard::StatCard(const QString& caption, const QString& value, const QString& color, QWidget* parent)
    : ModernCard(parent), _value_color_token(color) {
  // The colour token is already stored by the initialiser list, because apply_theme at the end
  // styles the value with it. The labels and layout come before follow_theme, so a restyle finds
  // them in place.
  guarded_void(equity_chart_log(), "_StatCard.__init__", [&] {
    auto* layout = new QVBoxLayout(this);
    _caption = new QLabel(caption, this);
    _value = new QLabel(value, this);
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(_caption);
    layout->addWidget(_value);
    follow_theme(this);
    apply_theme();
  });
}

void StatCard::update_value(const QString& text, const QString& color) {
  _value_color_token = color;
  // The value label is missing if the constructor stopped early; the token is kept all the same.
  if (!_value) return;
  _value->setText(text);
  style_value();
}

void StatCard::style_value() {
  _value->setStyleSheet(QString("color: %1; font-size: %2pt; font-weight: bold; border: none; background: transparent;")
                            .arg(tok(to_std(_value_color_token), "TEXT_MAIN"))
                            .arg(font_pt("SIZE_XL")));
}

void StatCard::apply_theme(const QString&) {
  guarded_void(equity_chart_log(), "_StatCard.apply_theme", [&] {
    // Not elevated: body, outline and corners of the module card, no padding.
    setStyleSheet(QString("QFrame#modernCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(tok("BG_PANEL"), tok("BORDER"))
                      .arg(px("RADIUS_LG")));
    // Margins and spacing are read again on each restyle because they follow the density as well
    // as the theme.
    if (auto* l = qobject_cast<QVBoxLayout*>(layout())) {
      l->setContentsMargins(px("PAD_MD"), px("PAD_SM"), px("PAD_MD"), px("PAD_SM"));
      l->setSpacing(px("GAP_XS"));
    }
    if (_caption)
      _caption->setStyleSheet(QString("color: %1; font-size: %2pt; border: none; background: transparent;")
                                  .arg(tok("TEXT_DIM"))
                                  .arg(font_pt("SIZE_XS")));
    if (_value) style_value();
  });
}

// --- EquityPainter ---

EquityPainter::EquityPainter(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(200);
  follow_theme(this);
}

// Only schedules a repaint; the picture changes when Qt next delivers a paint event.
void EquityPainter::set_data(const std::vector<EquityPoint>& curve, const std::vector<BacktestTrade>&) {
  _equity.clear();
  _equity.reserve(curve.size());
  for (const EquityPoint& p : curve) _equity.push_back(p.equity);
  update();
}

void EquityPainter::apply_theme(const QString&) { update(); }

void EquityPainter::paintEvent(QPaintEvent*) {
  guarded_void(equity_chart_log(), "_EquityPainter.paintEvent", [&] {
    _last_paint = {};
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), qcolor("BG_MAIN"));
    // A single point has no line to draw, and x_of below divides by n - 1, which would be zero.
    if (_equity.size() < 2) {
      p.setPen(qcolor("TEXT_DIM"));
      p.drawText(rect(), Qt::AlignCenter, "No equity data");
      _last_paint.texts.push_back("No equity data");
      return;
    }
    const int m = 40;
    const int w = width();
    const int h = height();
    const auto [lo, hi] = std::minmax_element(_equity.begin(), _equity.end());
    const double mn = *lo;
    const double mx = *hi;
    // A flat curve has no spread, so 1.0 stands in to avoid dividing by zero; each point then lies
    // on the bottom margin.
    const double span = mx - mn == 0 ? 1.0 : mx - mn;
    const std::size_t n = _equity.size();
    // Spreads the points evenly between the 40 px margins. At 480 px wide with 5 points, point 1
    // lands at 40 + 1/4 * 400 = 140.
    auto x_of = [&](std::size_t i) {
      return m + static_cast<int>(static_cast<double>(i) / static_cast<double>(n - 1) * (w - 2 * m));
    };
    // Screen y grows downwards, so the value is subtracted from the bottom. At 200 px high, the
    // minimum lands at 160, the maximum at 40 and the midpoint at 100.
    auto y_of = [&](double v) { return h - m - static_cast<int>((v - mn) / span * (h - 2 * m)); };

    QPen dashed(qcolor("BORDER"), 1, Qt::DashLine);
    p.setPen(dashed);
    // The dashed line marks the starting equity, the level that decides whether the curve is green
    // or red.
    p.drawLine(m, y_of(_equity.front()), w - m, y_of(_equity.front()));
    _last_paint.dashed_line = true;

    QPainterPath path;
    path.moveTo(x_of(0), y_of(_equity[0]));
    for (std::size_t i = 1; i < n; ++i) path.lineTo(x_of(i), y_of(_equity[i]));
    p.setPen(QPen(qcolor(_equity.back() >= _equity.front() ? "GREEN" : "RED"), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    _last_paint.line_points = n;

    p.setPen(qcolor("TEXT_DIM"));
    for (const double v : {mx, mn}) {
      const QString text = QString("₹") + to_qstring(with_thousands(v, 0));
      p.drawText(2, y_of(v) + 4, text);
      _last_paint.texts.push_back(text);
    }
  });
}

// --- EquityChart ---

EquityChart::EquityChart(QWidget* parent, bool use_plot) : QWidget(parent) {
  guarded_void(equity_chart_log(), "EquityChart.__init__", [&] {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
#ifdef KESTREL_HAVE_QCUSTOMPLOT
    if (use_plot) {
      _plot = new QCustomPlot(this);
      layout->addWidget(_plot);
      setup_plot();
    }
#else
    (void)use_plot;
#endif
    // Covers both a build without the plot library and a caller who asked for the painter. The
    // draw and restyle code tests _painter first and uses _plot only when it is null.
    if (!_plot) {
      _painter = new EquityPainter(this);
      layout->addWidget(_painter);
    }
    follow_theme(this);
    apply_theme();
  });
}

// Tells what the build can do; a chart made with use_plot false still paints, and plot_in_use
// tells that.
bool EquityChart::plot_available() {
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  return true;
#else
  return false;
#endif
}

// One synthetic leg is enough: a trade entered at a real price and closed at a synthetic one
// counts.
bool EquityChart::_is_synthetic(const BacktestTrade& trade) {
  return trade.entry_source == PriceSource::SYNTHETIC || trade.exit_source == PriceSource::SYNTHETIC;
}

// Binary search over ascending timestamps. With points at 10:00, 10:05 and 10:10, an entry at
// 10:03 gives 1 and one at 10:20 gives 2, the last. An empty curve gives 0, which is no valid
// index, so a caller must rule that out before using the result.
std::size_t EquityChart::entry_point(const std::vector<EquityPoint>& curve, const DateTime& t) {
  if (curve.empty()) return 0;
  const auto it = std::lower_bound(curve.begin(), curve.end(), t,
                                   [](const EquityPoint& p, const DateTime& v) { return p.timestamp < v; });
  return it == curve.end() ? curve.size() - 1 : static_cast<std::size_t>(it - curve.begin());
}

// Several points may share a timestamp, and the search steps past all of them to take the last.
// With points at 10:00, 10:05, 10:05 and 10:10, an exit at 10:05 gives 2, one at 10:07 gives 3 and
// one at 09:50 gives 0.
std::size_t EquityChart::exit_point(const std::vector<EquityPoint>& curve, const DateTime& t) {
  if (curve.empty()) return 0;
  const auto it = std::upper_bound(curve.begin(), curve.end(), t,
                                   [](const DateTime& v, const EquityPoint& p) { return v < p.timestamp; });
  if (it == curve.begin()) return 0;
  const auto before = static_cast<std::size_t>(it - curve.begin()) - 1;
  // No point at the exit itself: the next one (or the last) shows its effect.
  if (curve[before].timestamp == t) return before;
  return it == curve.end() ? curve.size() - 1 : static_cast<std::size_t>(it - curve.begin());
}

std::vector<std::pair<std::size_t, std::size_t>> EquityChart::synthetic_runs(const std::vector<std::size_t>& positions) {
  std::vector<std::size_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (const std::size_t p : sorted) {
    // The allowance of 2 bridges one real trade between two synthetic ones. Positions 1, 3, 4 and
    // 8 become the runs (1, 4) and (8, 8), both ends included.
    if (!runs.empty() && p <= runs.back().second + 2)
      runs.back().second = p;
    else
      runs.emplace_back(p, p);
  }
  return runs;
}

void EquityChart::set_data(const std::vector<EquityPoint>& curve, const std::vector<BacktestTrade>& trades) {
  guarded_void(equity_chart_log(), "EquityChart.set_data", [&] {
    _equity_data = curve;
    _trades = trades;
    // These positions index _trades, so the two must be replaced together.
    _synthetic_positions.clear();
    for (std::size_t i = 0; i < trades.size(); ++i)
      if (_is_synthetic(trades[i])) _synthetic_positions.push_back(i);
    draw();
  });
}

void EquityChart::clear() {
  _equity_data.clear();
  _trades.clear();
  _synthetic_positions.clear();
  draw();
}

void EquityChart::setup_plot() {
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  _plot->setAntialiasedElements(QCP::aeAll);
  _plot->yAxis->setLabel("Equity (₹)");
  _plot->xAxis->setLabel("Bar #");
  // Puts the layer directly beneath the curve's own, so a band tints the background without
  // covering the line. It must exist before draw assigns bands to it.
  _plot->addLayer("bands", _plot->layer("main"), QCustomPlot::limBelow);
#endif
}

void EquityChart::draw() {
  if (_painter) {
    _painter->set_data(_equity_data, _trades);
    return;
  }
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  // Graphs and items are rebuilt on each call; without this, old curves, markers and bands would
  // pile up.
  _plot->clearGraphs();
  _plot->clearItems();
  if (_equity_data.empty()) {
    _plot->replot();
    return;
  }
  const std::size_t n = _equity_data.size();
  QVector<double> xs(static_cast<int>(n));
  QVector<double> ys(static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) {
    xs[static_cast<int>(i)] = static_cast<double>(i);
    ys[static_cast<int>(i)] = _equity_data[i].equity;
  }
  const double first = _equity_data.front().equity;
  const QColor line = qcolor(_equity_data.back().equity >= first ? "GREEN" : "RED");

  QCPGraph* equity = _plot->addGraph();
  equity->setName("Equity");
  equity->setPen(QPen(line, 2));
  // The keys are bar indices and already ascend, so the flag spares the library a sort.
  equity->setData(xs, ys, true);

  // An invisible flat graph at the starting equity. It gives the fill an edge to stop at;
  // otherwise the area would reach down to zero.
  QCPGraph* base = _plot->addGraph();
  base->setName("Baseline");
  base->setPen(Qt::NoPen);
  base->setData(xs, QVector<double>(static_cast<int>(n), first), true);
  equity->setBrush(QBrush(with_alpha(line, 30)));
  equity->setChannelFillGraph(base);

  const double last_x = static_cast<double>(n - 1);
  for (const auto& [a, b] : synthetic_runs(_synthetic_positions)) {
    // The limits start reversed so that the first synthetic trade sets both. A run's two ends are
    // synthetic, so at least one trade does.
    std::size_t from = n - 1;
    std::size_t to = 0;
    for (std::size_t i = a; i <= b; ++i) {
      // A run may contain a bridged real trade, whose times must not stretch the band.
      if (!_is_synthetic(_trades[i])) continue;
      from = std::min(from, entry_point(_equity_data, _trades[i].entry_time));
      to = std::max(to, exit_point(_equity_data, _trades[i].exit_time));
    }
    auto* band = new QCPItemRect(_plot);
    band->setLayer("bands");
    band->setSelectable(false);
    band->setPen(Qt::NoPen);
    band->setBrush(QBrush(with_alpha(qcolor("YELLOW"), 35)));
    band->topLeft->setTypeX(QCPItemPosition::ptPlotCoords);
    // Vertical positions are fractions of the axis area, 0 at the top and 1 at the bottom, so a
    // band spans the full height whatever the y range is.
    band->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
    band->bottomRight->setTypeX(QCPItemPosition::ptPlotCoords);
    band->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
    // Half a bar is added on either side so that a band on one point has width, clamped to the
    // curve. On 10 points, 3 to 6 becomes 2.5 to 6.5, and 0 to 9 stays 0 to 9.
    band->topLeft->setCoords(std::max(0.0, static_cast<double>(from) - 0.5), 0);
    band->bottomRight->setCoords(std::min(last_x, static_cast<double>(to) + 0.5), 1);
  }

  // Four marker graphs: call and put colours, up and down triangles.
  const QColor call_color = backtest_ui::signal_color("BUY_CALL");
  const QColor put_color = backtest_ui::signal_color("BUY_PUT");
  struct MarkerSet {
    const char* name;
    QColor color;
    QCPScatterStyle::ScatterShape shape;
    QVector<double> x, y;
  };
  MarkerSet sets[4] = {{"Call ▲", call_color, QCPScatterStyle::ssTriangle, {}, {}},
                       {"Call ▼", call_color, QCPScatterStyle::ssTriangleInverted, {}, {}},
                       {"Put ▲", put_color, QCPScatterStyle::ssTriangle, {}, {}},
                       {"Put ▼", put_color, QCPScatterStyle::ssTriangleInverted, {}, {}}};
  for (const BacktestTrade& t : _trades) {
    const std::size_t at = exit_point(_equity_data, t.exit_time);
    // The index follows the order of sets: 0 for a call, 2 for a put, plus 1 unless the trade made
    // money. A losing put gives 2 + 1 = 3; a net result of exactly zero gets the downward
    // triangle.
    MarkerSet& set = sets[(is_call(t.direction) ? 0 : 2) + (t.net_pnl > 0 ? 0 : 1)];
    set.x.push_back(static_cast<double>(at));
    set.y.push_back(_equity_data[at].equity);
  }
  for (MarkerSet& set : sets) {
    QCPGraph* g = _plot->addGraph();
    g->setName(set.name);
    g->setLineStyle(QCPGraph::lsNone);
    g->setScatterStyle(QCPScatterStyle(set.shape, QPen(Qt::NoPen), QBrush(set.color), 13));
    // Passed without the sorted flag, since trades are taken in list order and their exits need
    // not ascend.
    g->setData(set.x, set.y);
  }

  const auto [lo, hi] = std::minmax_element(ys.begin(), ys.end());
  // Adds 5 % of the spread above and below: 90,000 to 110,000 shows as 89,000 to 111,000. A flat
  // curve has no spread and takes 1 % of its level, at least 1, so that the axis keeps a height.
  const double pad = *hi > *lo ? (*hi - *lo) * 0.05 : std::max(1.0, std::abs(*lo) * 0.01);
  // A lone point sits in the middle of -1 to 1; longer curves get half a bar of room at each end.
  _plot->xAxis->setRange(n > 1 ? -0.5 : -1.0, n > 1 ? last_x + 0.5 : 1.0);
  _plot->yAxis->setRange(*lo - pad, *hi + pad);
  _plot->replot();
#endif
}

void EquityChart::apply_theme(const QString&) {
  guarded_void(equity_chart_log(), "EquityChart.apply_theme", [&] {
    if (_painter) {
      _painter->apply_theme();
      return;
    }
#ifdef KESTREL_HAVE_QCUSTOMPLOT
    const QColor fg = qcolor("TEXT_MAIN");
    const QColor dim = qcolor("TEXT_DIM");
    _plot->setBackground(QBrush(qcolor("BG_MAIN")));
    for (QCPAxis* axis : {_plot->xAxis, _plot->yAxis}) {
      axis->setBasePen(QPen(dim));
      axis->setTickPen(QPen(dim));
      axis->setSubTickPen(QPen(dim));
      axis->setTickLabelColor(fg);
      axis->setLabelColor(dim);
      axis->grid()->setVisible(true);
      QColor grid = fg;
      grid.setAlphaF(0.15);
      axis->grid()->setPen(QPen(grid, 1, Qt::DotLine));
    }
    // Line, band and marker colours come from the palette too.
    draw();
#endif
  });
}

}  // namespace kestrelvane
