// The day's P&L as a step line: the cumulative realised P&L at each exit, then
// the day's total (realised plus the open position) at the current time, over
// a zero line; green above zero, red below. GUI thread only, except
// read_today_exits, which reads the database and belongs on a worker.
#pragma once

#include <vector>

#include <QWidget>

#include "gui/dialog_base.h"

class QCustomPlot;

namespace kestrelvane {

// One closed trade of the day: its exit as seconds since Indian midnight.
struct ExitPnl {
  double seconds = 0.0;
  double pnl = 0.0;
  bool quoted = false;  // its P&L is an estimate: a sell of it was priced from a quote
};

// The step line's points (x in seconds since Indian midnight). It starts at 0
// at the session open (or at the first exit when that came earlier); an empty
// day is a flat zero line up to `now`. The last point is the day's total at
// `now` (never before the last exit).
struct PnlTodayCurve {
  std::vector<double> x;
  std::vector<double> y;
};
PnlTodayCurve pnl_today_curve(const std::vector<ExitPnl>& exits, double now_seconds, double open_pnl);

// Today's closed trades in exit order (a missing P&L counts as 0), each with
// its exit_quoted mark; rows whose exit time cannot be read are left out.
// Empty when the table cannot be read.
std::vector<ExitPnl> read_today_exits();

class PnLTodayPlot : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit PnLTodayPlot(QWidget* parent = nullptr);
  // Redraws in the theme's current colours. When an exit's P&L is an
  // estimate, the axis reads "₹ (quote)" and the tooltip says why.
  void set_data(const std::vector<ExitPnl>& exits, double now_seconds, double open_pnl);
  const PnlTodayCurve& curve() const { return curve_; }
  bool estimate() const { return estimate_; }
  // Null in a build without the plot library (the card then stays empty).
  QCustomPlot* plot() const { return plot_; }

 private:
  QCustomPlot* plot_ = nullptr;
  PnlTodayCurve curve_;
  bool estimate_ = false;
};

}  // namespace kestrelvane
