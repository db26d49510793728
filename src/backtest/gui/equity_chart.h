// The backtest window's result tiles and equity chart.
//
// StatCard: a caption above a value in a colour token. EquityChart: the run's
// equity curve, one point per replayed bar (x = "Bar #"), filled towards the
// starting equity, with amber bands over runs of synthetically priced trades
// and a triangle per trade at the curve point of its exit. Drawn with
// QCustomPlot when the build has it, else (or when asked) by EquityPainter,
// which draws the curve alone.
//
// GUI thread only. Each widget restyles itself on theme and density changes;
// a failure while building or restyling is logged and leaves the widget as far
// as it got.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "backtest/backtest_records.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include "backtest/gui/backtest_widgets.h"

class QCustomPlot;

namespace kestrelvane {

class StatCard : public backtest_ui::ModernCard {
  Q_OBJECT

 public:
  explicit StatCard(const QString& caption, const QString& value = "—", const QString& color = "TEXT_MAIN",
                    QWidget* parent = nullptr);

  // Sets the text and colour; the token is kept for later restyles.
  void update_value(const QString& text, const QString& color = "TEXT_MAIN");
  const QString& value_color_token() const { return _value_color_token; }
  QLabel* caption_label() const { return _caption; }
  QLabel* value_label() const { return _value; }

 public slots:
  void apply_theme(const QString& unused = {});

 private:
  void style_value();

  QLabel* _caption = nullptr;
  QLabel* _value = nullptr;
  QString _value_color_token = "TEXT_MAIN";
};

// The painted curve (at least 200 px high): no markers, no bands.
class EquityPainter : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit EquityPainter(QWidget* parent = nullptr);

  // Keeps the curve's equity values; the trades are not drawn.
  void set_data(const std::vector<EquityPoint>& curve, const std::vector<BacktestTrade>& trades = {});
  const std::vector<double>& equity() const { return _equity; }

  // What the last paint wrote and drew (for checks of the picture).
  struct PaintRecord {
    std::vector<QString> texts;
    bool dashed_line = false;
    std::size_t line_points = 0;
  };
  const PaintRecord& last_paint() const { return _last_paint; }

 public slots:
  void apply_theme(const QString& unused = {});

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<double> _equity;
  PaintRecord _last_paint;
};

class EquityChart : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  // `use_plot` false (or a build without the plot library) paints the curve.
  explicit EquityChart(QWidget* parent = nullptr, bool use_plot = true);

  void set_data(const std::vector<EquityPoint>& curve, const std::vector<BacktestTrade>& trades);
  void clear();
  static bool _is_synthetic(const BacktestTrade& trade);
  static bool plot_available();

  bool plot_in_use() const { return _plot != nullptr; }
  QCustomPlot* plot() const { return _plot; }
  EquityPainter* painter() const { return _painter; }
  const std::vector<EquityPoint>& equity_data() const { return _equity_data; }

  // Where a trade stands on the curve: the first point at or after its entry
  // and the last point at its exit (the close adds that point); the last
  // point when a time lies beyond the curve.
  static std::size_t entry_point(const std::vector<EquityPoint>& curve, const DateTime& t);
  static std::size_t exit_point(const std::vector<EquityPoint>& curve, const DateTime& t);
  // Runs of ascending list positions, each joining while at most 2 above the last.
  static std::vector<std::pair<std::size_t, std::size_t>> synthetic_runs(const std::vector<std::size_t>& positions);

 public slots:
  void apply_theme(const QString& unused = {});

 private:
  void setup_plot();
  void draw();

  QCustomPlot* _plot = nullptr;
  EquityPainter* _painter = nullptr;
  std::vector<EquityPoint> _equity_data;
  std::vector<BacktestTrade> _trades;
  std::vector<std::size_t> _synthetic_positions;
};

}  // namespace kestrelvane
