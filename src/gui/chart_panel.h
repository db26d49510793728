// The index chart panel: a title card with the index name and the timeframe
// buttons, the loading overlay, and the chart view. Reads its candles from the
// candle-store registry once it knows the symbol. GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPushButton>
#include <QWidget>

#include "data/candle_frame.h"
#include "gui/chart_widget.h"
#include "gui/dialog_base.h"

class QLabel;

namespace kestrelvane {

class SimpleChartWidget : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  struct Timeframe {
    const char* label;
    int minutes;
  };
  static const std::vector<Timeframe> TIMEFRAMES;
  static constexpr std::size_t MAX_BARS = 400;
  // Where the candles come from (default: candle_store_manager().resample).
  using FrameSource = std::function<std::optional<CandleFrame>(const std::string& symbol, int minutes)>;

  explicit SimpleChartWidget(QWidget* parent = nullptr, std::filesystem::path assets = {});

  void set_symbol(const QString& symbol);
  int get_current_timeframe() const { return minutes_; }
  void update_charts(const Json& data);
  void update_chart(const Json& data) { update_charts(data); }
  void refresh() { _reload_from_store(); }
  void clear_cache();
  void show_loading(const QString& message = QStringLiteral("Fetching historical data…"));
  void hide_loading();
  void apply_theme(const QString& unused = {});
  void cleanup();
  void _reload_from_store();
  void _on_tf_clicked(int minutes);
  void set_frame_source(FrameSource source) { frame_source_ = std::move(source); }

  SpotChartWidget* view() const { return view_; }
  QPushButton* button(int minutes) const;
  QString title_text() const;
  QWidget* overlay() const { return overlay_; }
  static QString timeframe_label(int minutes);

 signals:
  void timeframe_changed(int minutes);
  void token_expired(const QString& message);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relay_token_expired(const QString& message);
  void style_buttons();

  int minutes_ = 5;
  std::optional<std::string> symbol_;
  std::map<int, QPushButton*> buttons_;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* overlay_ = nullptr;
  QLabel* overlay_label_ = nullptr;
  SpotChartWidget* view_ = nullptr;
  FrameSource frame_source_;
};

using MultiChartWidget = SimpleChartWidget;

}  // namespace kestrelvane
