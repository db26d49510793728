/*
 * Turns the day's closed trades into a stepped running total and draws it. read_today_exits loads
 * the exits in closing order, and pnl_today_curve adds them up into points that end at the present
 * moment with the open P&L on top. set_data keeps that curve and, where QCustomPlot is built in,
 * splits it into a part above zero and a part below. Times are seconds since midnight throughout,
 * so points, axis range and tick labels share one unit.
 */
#include "gui/popups/pnl_today_plot.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>

#include <QVBoxLayout>

#ifdef KESTREL_HAVE_QCUSTOMPLOT
#include <qcustomplot.h>
#endif

#include "Utils/date_time.h"
#include "Utils/value.h"
#include "db/records_crud.h"
#include "gui/quoted_mark.h"

namespace kestrelvane {

namespace {

constexpr double SESSION_OPEN = 9 * 3600 + 15 * 60;

double seconds_of_day(const DateTime& t) { return t.hour() * 3600.0 + t.minute() * 60.0 + t.second(); }

}  // namespace

// Expects exits in ascending time, since only the first is looked at for the start. Exits of +100
// at 34200 and -250 at 36000, with now 37000 and 50 open, give (33300, 0), (34200, 100), (36000,
// -150), (37000, -100). Without exits there are still two points, so callers may use front and
// back freely.
PnlTodayCurve pnl_today_curve(const std::vector<ExitPnl>& exits, double now_seconds, double open_pnl) {
  PnlTodayCurve c;
  const double start = exits.empty() ? SESSION_OPEN : std::min(SESSION_OPEN, exits.front().seconds);
  c.x.push_back(start);
  c.y.push_back(0.0);
  double total = 0.0;
  for (const ExitPnl& e : exits) {
    total += e.pnl;
    c.x.push_back(e.seconds);
    c.y.push_back(total);
  }
  // A clock behind the last exit is held at that exit's time, so x never runs backwards.
  c.x.push_back(std::max({now_seconds, c.x.back(), start}));
  c.y.push_back(total + open_pnl);
  return c;
}

std::vector<ExitPnl> read_today_exits() {
  struct Exit {
    std::string at;
    long long id = 0;
    ExitPnl pnl;
  };
  std::vector<Exit> exits;
  for (const Json& row : orders().get_by_period("today")) {
    const auto at = row.find("exited_at");
    if (at == row.end() || !at->is_string()) continue;
    const std::string text = at->get<std::string>();
    // The first 19 characters end at the seconds; a fraction or zone after them is ignored here
    // but still counts in the sort below.
    const auto t = DateTime::strptime(std::string_view(text).substr(0, 19), "%Y-%m-%dT%H:%M:%S");
    if (!t) continue;
    const auto pnl = row.find("pnl");
    const auto quoted = row.find("exit_quoted");
    const auto id = row.find("id");
    // A missing id or a P&L that is no number becomes 0, so the trade keeps its point on the
    // curve.
    exits.push_back({text, id != row.end() && id->is_number_integer() ? id->get<long long>() : 0,
                     {seconds_of_day(*t), pnl != row.end() && pnl->is_number() ? pnl->get<double>() : 0.0,
                      quoted != row.end() && quoted->is_number() && quoted->get<double>() != 0}});
  }
  // In the order the trades closed, the older row first on a tie.
  std::sort(exits.begin(), exits.end(),
            [](const Exit& a, const Exit& b) { return std::tie(a.at, a.id) < std::tie(b.at, b.id); });
  std::vector<ExitPnl> out;
  out.reserve(exits.size());
  for (const auto& e : exits) out.push_back(e.pnl);
  return out;
}

PnLTodayPlot::PnLTodayPlot(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  setMinimumHeight(180);
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  plot_ = new QCustomPlot(this);
  plot_->setAntialiasedElements(QCP::aeAll);
  QSharedPointer<QCPAxisTickerTime> ticker(new QCPAxisTickerTime);
  ticker->setTimeFormat("%h:%m");
  plot_->xAxis->setTicker(ticker);
  // Above zero, below zero, then the zero line over their flat stretches, then the total now.
  for (int i = 0; i < 4; ++i) plot_->addGraph();
  layout->addWidget(plot_);
#endif
  // Comes last because set_data draws into the four graphs added above.
  set_data({}, SESSION_OPEN, 0.0);
}

void PnLTodayPlot::set_data(const std::vector<ExitPnl>& exits, double now_seconds, double open_pnl) {
  curve_ = pnl_today_curve(exits, now_seconds, open_pnl);
  // One quoted exit is enough to mark the whole total as an estimate.
  estimate_ = std::any_of(exits.begin(), exits.end(), [](const ExitPnl& e) { return e.quoted; });
  setToolTip(estimate_ ? QString::fromUtf8(QUOTED_SUM_TIP) : QString());
#ifdef KESTREL_HAVE_QCUSTOMPLOT
  const auto colour = [](const char* token, int alpha = 255) {
    QColor c(QString::fromStdString((*_c())[token]));
    c.setAlpha(alpha);
    return c;
  };
  const QVector<double> xs(curve_.x.begin(), curve_.x.end());
  QVector<double> above, below;
  for (const double v : curve_.y) {
    above.push_back(std::max(v, 0.0));
    below.push_back(std::min(v, 0.0));
  }
  const auto step = [&](QCPGraph* g, const QVector<double>& ys, const char* token) {
    // The true tells QCustomPlot that the keys are already sorted, which the curve's ascending
    // times provide.
    g->setData(xs, ys, true);
    // Each total holds until the next exit, then jumps.
    g->setLineStyle(QCPGraph::lsStepLeft);
    g->setPen(QPen(colour(token), 2));
    g->setBrush(colour(token, 50));
  };
  step(plot_->graph(0), above, "GREEN");
  step(plot_->graph(1), below, "RED");
  QCPGraph* zero = plot_->graph(2);
  zero->setData({xs.front(), xs.back()}, {0.0, 0.0}, true);
  zero->setPen(QPen(colour("TEXT_DIM"), 2));
  // The last step is only an edge; a dot shows where the day stands now.
  QCPGraph* now = plot_->graph(3);
  now->setData({xs.back()}, {curve_.y.back()}, true);
  now->setLineStyle(QCPGraph::lsNone);
  const QColor now_colour = colour(curve_.y.back() < 0 ? "RED" : curve_.y.back() > 0 ? "GREEN" : "TEXT_DIM");
  now->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, now_colour, now_colour, 8));
  plot_->yAxis->setLabel(QStringLiteral("₹") + (estimate_ ? QString(QUOTED_MARK) : QString()));
  plot_->setBackground(colour("BG_PANEL"));
  for (QCPAxis* axis : {plot_->xAxis, plot_->yAxis}) {
    axis->setBasePen(QPen(colour("BORDER")));
    axis->setTickPen(QPen(colour("BORDER")));
    axis->setSubTickPen(QPen(colour("BORDER")));
    axis->setTickLabelColor(colour("TEXT_DIM"));
    axis->setLabelColor(colour("TEXT_DIM"));
    axis->grid()->setPen(QPen(colour("BORDER", 90), 1, Qt::DotLine));
  }
  // Room on the right for the dot of the present moment.
  const double span = std::max(xs.back() - xs.front(), 600.0);
  plot_->xAxis->setRange(xs.front(), xs.front() + span * 1.02);
  const auto [lo, hi] = std::minmax_element(curve_.y.begin(), curve_.y.end());
  // A flat curve at zero gets -1 to 1 instead of an empty range.
  const double pad = std::max(1.0, (*hi - *lo) * 0.1);
  plot_->yAxis->setRange(std::min(*lo, 0.0) - pad, std::max(*hi, 0.0) + pad);
  plot_->replot(QCustomPlot::rpQueuedReplot);
#endif
}

}  // namespace kestrelvane
