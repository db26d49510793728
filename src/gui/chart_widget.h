// The index chart's web view: shows the pages that ChartViewCore builds,
// loading plotly.min.js from the assets folder given as the page's base
// address. Local content may not reach remote addresses; the profile keeps its
// HTTP cache in memory (52428800 bytes). GUI thread only; the application
// object must have been made with Qt::AA_ShareOpenGLContexts.
#pragma once

#include <filesystem>

#include <QWebEngineView>

#include "gui/chart_view_core.h"
#include "gui/dialog_base.h"

namespace kestrelvane {

class SpotChartWidget : public QWebEngineView, public ChartPageSink, protected ThemedMixin {
  Q_OBJECT

 public:
  // `assets`: the folder holding plotly.min.js (default: resource_path("assets")).
  explicit SpotChartWidget(QWidget* parent = nullptr, std::filesystem::path assets = {});
  ~SpotChartWidget() override;

  void show_page(const std::string& html) override;
  ChartViewCore& core() { return *core_; }

  void update_data(const Json& series) { core_->update_data(series); }
  void update_chart(const Json& data) { core_->update_chart(data); }
  void set_symbol(const QString& symbol) { core_->set_symbol(symbol); }
  void set_timeframe_label(const QString& label) { core_->set_timeframe_label(label); }
  void set_timeframe(TimeFrame frame) { core_->set_timeframe(frame); }
  // "png": a picture of the view saved in the working folder as
  // chart_export_<stamp>.png, written off the GUI thread; other formats do nothing.
  void export_chart(const QString& format = QStringLiteral("png"));
  void clear_cache() { core_->clear_cache(); }
  void set_drawing_mode(const QString& mode) { drawing_mode_ = mode; }
  void apply_theme(const QString& unused = {});
  void cleanup();
  int pages_shown() const { return pages_shown_; }

 signals:
  void token_expired(const QString& message);
  void timeframe_changed(const QString& value);
  void chart_clicked(double x, double y);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  ChartViewCore* core_ = nullptr;
  QUrl base_;
  QString drawing_mode_;
  int pages_shown_ = 0;
};

// The name the main window builds it under.
using ChartWidget = SpotChartWidget;

}  // namespace kestrelvane
