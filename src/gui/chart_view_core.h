// The chart view's logic without a web view: today's bars, the fingerprint
// that skips identical redraws, the pending map with its 300 ms / 50 ms update
// timer, the page cache of 10 (nothing evicted), the failure count and the
// placeholders. Built pages go to a ChartPageSink; the web view is one sink,
// tests use one that counts. GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "gui/chart_page.h"
#include "gui/market_structure.h"

class QTimer;

namespace kestrelvane {

class ChartPageSink {
 public:
  virtual ~ChartPageSink() = default;
  // Shows a whole page (the view loads it with the assets folder as base address).
  virtual void show_page(const std::string& html) = 0;
};

// Today's bars (09:15 to 15:30 Indian time, on or after today's midnight, by
// `now`); none: the last 375 with the warning. Lists as long as `timestamp`
// are cut together; other entries pass unchanged.
Json _filter_today_data(const Json& series, Instant now);

// count:last five closes:drawings:annotations:chart type:pivots:trend lines:volume:theme
// ("" for a map without closes).
std::string chart_fingerprint(const Json& series, std::size_t drawings, std::size_t annotations,
                              const std::string& chart_type, bool pivots, bool trend_lines, bool volume,
                              const std::string& theme);

// The view's timeframe; its value is the text a timeframe_changed signal carries.
enum class TimeFrame { M1, M5, M15, M30, H1, H4, D1, W1 };
QString time_frame_value(TimeFrame frame);

class ChartViewCore : public QObject {
  Q_OBJECT

 public:
  static constexpr int DATA_DELAY_MS = 300;
  static constexpr int RESTYLE_DELAY_MS = 50;
  static constexpr std::size_t PAGE_CACHE_SIZE = 10;
  static constexpr int FAILURE_LIMIT = 3;

  explicit ChartViewCore(ChartPageSink* sink, QObject* parent = nullptr);

  void update_data(const Json& series);
  // A map with `timestamps` (the window's chart data) into a series map.
  void update_chart(const Json& data);
  void set_symbol(const QString& symbol);
  void set_timeframe_label(const QString& label);
  void clear_cache();
  void set_chart_type(const QString& type);
  void set_timeframe(TimeFrame frame);
  TimeFrame timeframe() const { return timeframe_; }
  void toggle_volume(bool on);
  void toggle_pivots(bool on);
  void toggle_trend_lines(bool on);
  void toggle_grid(bool on);
  void add_drawing(const DrawingObject& drawing);
  void clear_drawings();
  void add_trade_annotation(const TradeAnnotation& annotation);
  void clear_trade_annotations();
  // Theme, density and resize: show the current data again.
  void redraw_current(bool via_update_data);
  void _perform_update();
  void _show_placeholder(const QString& message = QStringLiteral("Waiting for market data…"));
  void _show_error_placeholder(const QString& error);
  void cleanup();

  const Json& series() const { return series_; }
  const std::string& last_fingerprint() const { return last_fingerprint_; }
  std::size_t cache_size() const { return page_cache_.size(); }
  int failure_count() const { return failures_; }
  const std::vector<PivotPoint>& pivots() const { return pivots_; }
  const std::string& phase() const { return phase_; }
  bool update_pending() const;
  // Test hook: a failure injected into the next update_data.
  std::function<void()> before_update;

 signals:
  void token_expired(const QString& message);
  void trade_marked(const QVariantMap& trade);
  void timeframe_changed(const QString& value);

 private:
  void schedule(int delay_ms);
  std::string fingerprint_of(const Json& series) const;

  ChartPageSink* sink_;
  QTimer* timer_ = nullptr;
  Json series_ = Json::object();
  std::optional<Json> pending_;
  std::string last_fingerprint_;
  std::map<std::string, std::string> page_cache_;
  int failures_ = 0;
  MarketStructureAnalyzer analyzer_{5, 5};
  std::vector<PivotPoint> pivots_;
  std::string phase_ = "neutral";
  std::vector<DrawingObject> drawings_;
  std::vector<TradeAnnotation> annotations_;
  std::string chart_type_ = "candlestick";
  bool grid_ = true;
  bool pivots_on_ = true;
  bool trend_lines_on_ = true;
  bool volume_on_ = true;
  std::string symbol_ = "Spot Index";
  std::string timeframe_label_;
  TimeFrame timeframe_ = TimeFrame::M5;
  bool closed_ = false;
};

}  // namespace kestrelvane
