/*
 * Turns bar series into chart pages and hands them to the sink. update_data compares a series'
 * fingerprint with the last one, then shows a cached page or stores the series as pending and
 * starts a single-shot timer; when that fires, _perform_update cuts the series to today's session,
 * finds the pivots and builds the page. Display settings, drawings and annotations are read at
 * build time, not when the timer starts. Setters clear the last fingerprint so that the next
 * update is not dropped as identical. After cleanup() no further page is built.
 */
#include "gui/chart_view_core.h"

#include <chrono>
#include <cmath>

#include <QTimer>
#include <QVariantMap>

#include "Utils/bar_grid.h"
#include "Utils/errors.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"

namespace kestrelvane {
namespace {

const Logger& view_log() {
  static const Logger logger = get_logger("gui.chart_widget");
  return logger;
}

// Seconds, to match the epoch stamps: the offset is 19800, and the session runs from 33300 (09:15)
// to 55800 (15:30) after local midnight.
constexpr long long IST_OFFSET_S = std::chrono::seconds(IST_OFFSET).count();
constexpr long long DAY_OPEN_S = std::chrono::seconds(SESSION_OPEN).count();
constexpr long long DAY_CLOSE_S = std::chrono::seconds(SESSION_CLOSE).count();
constexpr std::size_t FALLBACK_BARS = 375;

// The common gate for drawing: a non-empty "close" list. Single entries are not checked and may be
// null.
bool has_closes(const Json& series) {
  return series.is_object() && series.contains("close") && series["close"].is_array() && !series["close"].empty();
}

}  // namespace

// Collects the indices of the bars to keep, then applies them to the lists. A series without a
// usable timestamp list comes back whole, as it does after an exception.
Json _filter_today_data(const Json& series, Instant now) {
  try {
    if (!series.is_object() || !series.contains("timestamp") || !series["timestamp"].is_array() ||
        series["timestamp"].empty()) {
      return series;
    }
    const Json& stamps = series["timestamp"];
    const long long now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const long long local = now_s + IST_OFFSET_S;
    // Shifts to local time, takes off the time of day and shifts back, giving local midnight as a
    // UTC epoch. For now_s = 100000, local is 119800, its time of day 33400, and midnight 66600.
    // The double modulo keeps the remainder from going negative for times before 1970.
    const long long midnight = local - ((local % 86400) + 86400) % 86400 - IST_OFFSET_S;
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      // A bar without a numeric stamp cannot be placed in a day; it is kept only by the fallback,
      // which goes by position.
      if (!stamps[i].is_number()) continue;
      const auto t = static_cast<long long>(stamps[i].get<double>());
      const long long tod = ((t + IST_OFFSET_S) % 86400 + 86400) % 86400;
      // Both ends count: a bar at 15:30:00 stays, one at 15:30:01 goes. With midnight at 66600, a
      // stamp of 99900 has time of day 33300 and is the earliest one kept.
      if (t >= midnight && tod >= DAY_OPEN_S && tod <= DAY_CLOSE_S) keep.push_back(i);
    }
    if (keep.empty()) {
      view_log().warning("No today's data found, using last 375 bars as fallback");
      // 1000 stamps give 625, so 625 to 999 are kept; 375 or fewer are all kept.
      const std::size_t from = stamps.size() > FALLBACK_BARS ? stamps.size() - FALLBACK_BARS : 0;
      for (std::size_t i = from; i < stamps.size(); ++i) keep.push_back(i);
    }
    Json out = Json::object();
    const std::size_t n = stamps.size();
    for (const auto& [key, value] : series.items()) {
      // The same indices are applied to each list of this length, so a position still means the
      // same bar in all of them.
      if (value.is_array() && value.size() == n) {
        Json cut = Json::array();
        for (std::size_t i : keep) cut.push_back(value[i]);
        out[key] = std::move(cut);
      } else {
        out[key] = value;
      }
    }
    return out;
  } catch (const std::exception& e) {
    view_log().error("[SpotChartWidget._filter_today_data] Failed: {}", e.what());
    return series;
  }
}

// Joins the data's tail and the settings into one text that serves both as the "unchanged" test
// and as the page cache key. Closes 1 to 6 with no drawings or annotations, default settings and a
// theme named "dark" give "6:[2,3,4,5,6]:0:0:candlestick:True:True:True:dark".
std::string chart_fingerprint(const Json& series, std::size_t drawings, std::size_t annotations,
                              const std::string& chart_type, bool pivots, bool trend_lines, bool volume,
                              const std::string& theme) {
  try {
    if (!has_closes(series)) return "";
    const Json& closes = series["close"];
    const std::size_t from = closes.size() > 5 ? closes.size() - 5 : 0;
    std::string last;
    for (std::size_t i = from; i < closes.size(); ++i) last += (i > from ? "," : "") + closes[i].dump();
    const auto flag = [](bool b) { return b ? std::string("True") : std::string("False"); };
    return std::to_string(closes.size()) + ":[" + last + "]:" + std::to_string(drawings) + ":" +
           std::to_string(annotations) + ":" + chart_type + ":" + flag(pivots) + ":" + flag(trend_lines) + ":" +
           flag(volume) + ":" + theme;
  } catch (const std::exception&) {
    return "";
  }
}

// The sink is held as a plain pointer and not deleted here, so it must outlive this object.
ChartViewCore::ChartViewCore(ChartPageSink* sink, QObject* parent) : QObject(parent), sink_(sink) {
  timer_ = new QTimer(this);
  // Starting a running timer begins its wait anew, so a burst of changes ends in one build after
  // the last of them.
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &ChartViewCore::_perform_update);
}

bool ChartViewCore::update_pending() const { return timer_ && timer_->isActive(); }

// Uses the settings and theme of the moment, so the same series gives another text after a toggle
// or theme change.
std::string ChartViewCore::fingerprint_of(const Json& series) const {
  return chart_fingerprint(series, drawings_.size(), annotations_.size(), chart_type_, pivots_on_, trend_lines_on_,
                           volume_on_, to_std(theme_manager().current_theme()));
}

// Queues the last received series again without a fingerprint test or cache lookup. Before the
// first data, and after cleanup(), it does nothing.
void ChartViewCore::schedule(int delay_ms) {
  if (closed_ || !has_closes(series_)) return;
  pending_ = series_;
  timer_->start(delay_ms);
}

void ChartViewCore::update_data(const Json& input) {
  if (closed_) return;
  try {
    // Runs inside the try block, so an exception thrown by the hook takes the same path as a real
    // failure.
    if (before_update) before_update();
    if (!has_closes(input)) return;
    Json series = input;
    for (const char* key : {"open", "high", "low"}) {
      // A series with closes only is drawn with flat bars: a close of 100 also becomes open, high
      // and low.
      if (!series.contains(key)) series[key] = series["close"];
    }
    series_ = series;
    const std::string fp = fingerprint_of(series_);
    if (fp == last_fingerprint_) return;
    // Noted before the page exists, so the same data arriving during the wait neither restarts the
    // timer nor queues a second build.
    last_fingerprint_ = fp;
    if (auto hit = page_cache_.find(fp); hit != page_cache_.end()) {
      // A cached page is shown at once, without the delay.
      sink_->show_page(hit->second);
      return;
    }
    pending_ = series_;
    timer_->start(DATA_DELAY_MS);
  } catch (const TokenExpiredError& e) {
    view_log().error("[SpotChartWidget] Token expired while updating data: {}", e.what());
    view_log().warning("[SpotChartWidget] Token expired: {}", e.what());
    // An expired token goes to the owner and does not count as a failure.
    emit token_expired(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    view_log().error("[SpotChartWidget.update_data] Failed: {}", e.what());
    // The first two failures leave the current page on screen; from the third on the error page is
    // shown.
    if (++failures_ >= FAILURE_LIMIT) _show_error_placeholder(QString::fromStdString(e.what()));
  }
}

void ChartViewCore::update_chart(const Json& data) {
  try {
    if (!data.is_object() || data.empty()) return;
    Json series = Json::object();
    for (const char* key : {"open", "high", "low", "close", "volume"}) {
      // A missing or wrongly typed list becomes an empty one. If that is "close", update_data
      // stops there.
      series[key] = data.contains(key) && data[key].is_array() ? data[key] : Json::array();
    }
    // Without a "timestamps" list this stays empty, and the day filter then lets the bars through
    // uncut.
    Json stamps = Json::array();
    if (data.contains("timestamps") && data["timestamps"].is_array()) {
      for (const auto& t : data["timestamps"]) {
        // Fractions of a second are dropped. A non-number becomes null rather than being skipped,
        // so that later stamps keep their bar's position.
        stamps.push_back(t.is_number() ? Json(static_cast<long long>(t.get<double>())) : Json(nullptr));
      }
    }
    series["timestamp"] = stamps;
    update_data(series);
  } catch (const TokenExpiredError& e) {
    view_log().error("[SpotChartWidget] Token expired in update_chart: {}", e.what());
    emit token_expired(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    view_log().error("[SpotChartWidget.update_chart] Failed: {}", e.what());
  }
}

void ChartViewCore::_perform_update() {
  if (closed_ || !pending_) return;
  // Taken out before the work begins, so a failed build is not repeated with the same data. A call
  // with nothing pending returns above.
  const Json pending = std::move(*pending_);
  pending_.reset();
  try {
    const Json today = _filter_today_data(pending, now_utc());
    if (!has_closes(today)) {
      _show_placeholder("No data for today");
      return;
    }
    if (today.contains("high") && today.contains("low") && !today["high"].empty() && !today["low"].empty()) {
      std::vector<double> high;
      std::vector<double> low;
      // NaN stands in for a missing price, so that index i remains bar i in both lists and in the
      // stamps.
      for (const auto& v : today["high"]) high.push_back(v.is_number() ? v.get<double>() : std::nan(""));
      for (const auto& v : today["low"]) low.push_back(v.is_number() ? v.get<double>() : std::nan(""));
      std::vector<Json> stamps;
      if (today.contains("timestamp")) stamps.assign(today["timestamp"].begin(), today["timestamp"].end());
      pivots_ = analyzer_.find_pivot_points(high, low, &stamps);
      // Needs the fresh pivots, so it runs after the search.
      phase_ = analyzer_.get_market_phase(pivots_);
    }
    ChartInputs in;
    in.series = today;
    in.pivots = pivots_;
    in.phase = phase_;
    in.drawings = drawings_;
    in.annotations = annotations_;
    in.chart_type = chart_type_;
    in.show_grid = grid_;
    in.show_pivots = pivots_on_;
    in.show_trend_lines = trend_lines_on_;
    in.show_volume = volume_on_;
    in.trend_lines = analyzer_.trend_lines;
    in.symbol = symbol_;
    in.timeframe_label = timeframe_label_;
    const auto page = _generate_chart_html(in);
    if (!page) {
      _show_placeholder("Insufficient data for chart");
      return;
    }
    const std::string fp = fingerprint_of(today);
    // A full cache takes no new key but may still refresh one it holds: with 10 pages stored, an
    // eleventh is shown and not kept. Room comes only from clear_cache() or cleanup().
    if (!fp.empty() && (page_cache_.size() < PAGE_CACHE_SIZE || page_cache_.count(fp))) page_cache_[fp] = page->html;
    sink_->show_page(page->html);
  } catch (const TokenExpiredError& e) {
    view_log().error("[SpotChartWidget] Token expired in _perform_update: {}", e.what());
    emit token_expired(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    view_log().error("Chart update error: {}", e.what());
    // A failed build shows the error page at once and leaves failures_ alone, unlike a failure in
    // update_data.
    _show_error_placeholder(QString::fromStdString(e.what()));
  }
}

// Catches its own errors, as does the error variant, which is called from catch blocks where a
// second exception would escape to the caller.
void ChartViewCore::_show_placeholder(const QString& message) {
  try {
    sink_->show_page(placeholder_page_html(to_std(message)));
  } catch (const std::exception& e) {
    view_log().error("[SpotChartWidget._show_placeholder] Failed: {}", e.what());
  }
}

void ChartViewCore::_show_error_placeholder(const QString& error) {
  try {
    sink_->show_page(error_page_html(to_std(error)));
  } catch (const std::exception& e) {
    view_log().error("[SpotChartWidget._show_error_placeholder] Failed: {}", e.what());
  }
}

// Draws nothing itself; clearing the fingerprint lets the next update_data pass the "unchanged"
// test even with the same bars.
void ChartViewCore::set_symbol(const QString& symbol) {
  symbol_ = to_std(symbol);
  last_fingerprint_.clear();
}

void ChartViewCore::set_timeframe_label(const QString& label) {
  timeframe_label_ = to_std(label);
  last_fingerprint_.clear();
}

// Both go together: with the fingerprint left in place, the same series would still be skipped and
// no page built.
void ChartViewCore::clear_cache() {
  page_cache_.clear();
  last_fingerprint_.clear();
}

QString time_frame_value(TimeFrame frame) {
  switch (frame) {
    case TimeFrame::M1: return QStringLiteral("1m");
    case TimeFrame::M5: return QStringLiteral("5m");
    case TimeFrame::M15: return QStringLiteral("15m");
    case TimeFrame::M30: return QStringLiteral("30m");
    case TimeFrame::H1: return QStringLiteral("1h");
    case TimeFrame::H4: return QStringLiteral("4h");
    case TimeFrame::D1: return QStringLiteral("1d");
    case TimeFrame::W1: return QStringLiteral("1w");
  }
  // Reached only by a value cast from outside the enum.
  return QStringLiteral("5m");
}

// Does not fetch or resample: the scheduled redraw uses the bars already held, and a listener to
// the signal has to supply bars of the new timeframe.
void ChartViewCore::set_timeframe(TimeFrame frame) {
  timeframe_ = frame;
  clear_cache();
  emit timeframe_changed(time_frame_value(frame));
  schedule(RESTYLE_DELAY_MS);
}

void ChartViewCore::set_chart_type(const QString& type) {
  // Any text other than "line" means candlesticks.
  chart_type_ = type == "line" ? "line" : "candlestick";
  clear_cache();
  schedule(RESTYLE_DELAY_MS);
}

// The flag is read when the timer fires, so several toggles within 50 ms end in a single redraw
// with their final states.
void ChartViewCore::toggle_volume(bool on) {
  volume_on_ = on;
  last_fingerprint_.clear();
  schedule(RESTYLE_DELAY_MS);
}

void ChartViewCore::toggle_pivots(bool on) {
  pivots_on_ = on;
  last_fingerprint_.clear();
  schedule(RESTYLE_DELAY_MS);
}

void ChartViewCore::toggle_trend_lines(bool on) {
  trend_lines_on_ = on;
  last_fingerprint_.clear();
  schedule(RESTYLE_DELAY_MS);
}

void ChartViewCore::toggle_grid(bool on) {
  grid_ = on;
  last_fingerprint_.clear();
  schedule(RESTYLE_DELAY_MS);
}

// Unlike the toggles this starts no redraw; the drawing appears with the next page that is built.
void ChartViewCore::add_drawing(const DrawingObject& drawing) {
  drawings_.push_back(drawing);
  last_fingerprint_.clear();
}

void ChartViewCore::clear_drawings() {
  drawings_.clear();
  last_fingerprint_.clear();
}

void ChartViewCore::add_trade_annotation(const TradeAnnotation& annotation) {
  annotations_.push_back(annotation);
  last_fingerprint_.clear();
  QVariantMap trade;
  trade["entry"] = annotation.entry_price;
  // For an open trade the exit and profit are invalid QVariants, not zero, so a slot can tell
  // "none" from 0.0.
  trade["exit"] = annotation.exit_price ? QVariant(*annotation.exit_price) : QVariant();
  trade["type"] = QString::fromStdString(annotation.position_type);
  trade["pnl"] = annotation.pnl ? QVariant(*annotation.pnl) : QVariant();
  emit trade_marked(trade);
}

void ChartViewCore::clear_trade_annotations() {
  annotations_.clear();
  last_fingerprint_.clear();
}

// Clearing first matters for the update_data route, which would otherwise return on the equal
// fingerprint. That route can answer from the page cache or waits 300 ms; the other always builds,
// after 50 ms.
void ChartViewCore::redraw_current(bool via_update_data) {
  last_fingerprint_.clear();
  if (!has_closes(series_)) return;
  if (via_update_data) {
    update_data(series_);
  } else {
    schedule(RESTYLE_DELAY_MS);
  }
}

void ChartViewCore::cleanup() {
  view_log().info("[SpotChartWidget] Starting cleanup");
  // Set before the rest and never reset, so later calls cannot start the timer again.
  closed_ = true;
  if (timer_->isActive()) timer_->stop();
  pending_.reset();
  page_cache_.clear();
  drawings_.clear();
  annotations_.clear();
  view_log().info("[SpotChartWidget] Cleanup completed");
}

}  // namespace kestrelvane
