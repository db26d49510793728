// The bottom status bar: status dot and text, clock, control-mode badge, the
// DATA/PROC/ORDER/POS indicators, connection and market badges, a busy bar and
// the CPU, MEM, PNL, QUE and MSG chips.
//
// GUI thread only. update_status renders one status record whole; the bar keeps
// the last event text (a record without "status" leaves the label alone). The
// 1 s tick updates the clock and, while running, the chips. Short of room,
// the status text gives way first, then the indicators' abbreviations, then
// the chips other than PNL; the clock and the badges stay whole. A badge's
// text keeps its colour where that reads on the badge (4.5:1) and takes the
// nearest shade that does elsewhere.
#pragma once

#include <memory>
#include <optional>

#include <QFrame>
#include <QLabel>
#include <QPointer>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "data/trade_state_snapshots.h"
#include "gui/dialog_base.h"
#include "gui/system_metrics.h"
#include "gui/trading_app_view.h"

class QHBoxLayout;
class QProgressBar;
class QPropertyAnimation;
class QTimer;

namespace kestrelvane {

// A "●" whose opacity pulses 1.0 → 0.15 in 900 ms (in-out sine, looping).
class PulseDot : public QLabel, protected ThemedMixin {
  Q_OBJECT
  Q_PROPERTY(qreal opacity READ opacity WRITE set_opacity)

 public:
  explicit PulseDot(QWidget* parent = nullptr);
  qreal opacity() const { return opacity_; }
  void set_opacity(qreal value);
  // Pulses in `color` (#RRGGBB); nothing when already pulsing in it.
  void activate(const QString& color);
  // Stops, full opacity, `color`, inactive.
  void rest(const QString& color);
  bool is_active() const { return active_; }
  bool is_animating() const;
  QString color() const { return color_; }
  void restyle();

 private:
  QPropertyAnimation* animation_ = nullptr;
  QString color_;
  qreal opacity_ = 1.0;
  bool active_ = false;
};

class MetricChip : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  MetricChip(const QString& label, QWidget* parent = nullptr);
  void set_value(const QString& text, const QString& color = {});
  void apply_theme();
  QString value_text() const { return value_->text(); }
  QString value_color() const { return color_; }

 private:
  QLabel* label_ = nullptr;
  QLabel* value_ = nullptr;
  QString color_;
};

class OpIndicator : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  OpIndicator(const QString& abbreviation, const QString& tooltip, const std::string& color_token,
              QWidget* parent = nullptr);
  void set_active(bool active);
  bool is_active() const { return active_; }
  PulseDot* dot() const { return dot_; }
  QString abbreviation() const { return label_->text(); }
  // Brief, only the dot shows (the tooltip still names it).
  void set_brief(bool brief);
  bool is_brief() const { return label_->isHidden(); }
  // The width the abbreviation takes beside the dot.
  int abbreviation_room() const;

 private:
  PulseDot* dot_ = nullptr;
  QLabel* label_ = nullptr;
  std::string color_token_;
  bool active_ = false;
};

class AppStatusBar : public QFrame, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit AppStatusBar(QWidget* parent = nullptr, std::shared_ptr<SystemMetrics> metrics = nullptr);
  ~AppStatusBar() override;

  void update_status(const Json& record, const QString& control_mode = "algo", bool running = false);
  void update_market_status(const QString& status);
  void update_live_price(double) {}
  void show_progress(int value = -1, const QString& text = {});
  void hide_progress();
  void reset();
  void cleanup();
  void apply_theme(const QString& unused = {});
  // The engine view for the QUE and MSG chips (not owned; null: "—").
  void set_trading_app(const TradingAppView* app) { trading_app_ = app; }
  const TradingAppView* trading_app() const { return trading_app_; }
  void set_safety_period_ms(int ms);

  // The 1 s tick, callable by tests.
  void tick();
  void safety_reset();

  QString status_text() const { return status_label_->text(); }
  QString clock_text() const { return clock_->text(); }
  PulseDot* status_dot() const { return dot_; }
  QLabel* mode_badge() const { return mode_badge_; }
  QLabel* conn_badge() const { return conn_badge_; }
  QLabel* market_badge() const { return mkt_badge_; }
  QProgressBar* progress_bar() const { return progress_; }
  OpIndicator* indicator(const QString& abbreviation) const;
  MetricChip* chip(const QString& label) const;
  bool is_running() const { return running_; }
  bool safety_timer_active() const;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Short of room for every part at its whole size, the indicators show
  // their dots alone and then the MSG, QUE, MEM and CPU chips go, in that
  // order, so that the clock, the badges and the PNL chip stay whole.
  void fit_to_width();
  void set_status_label(const QString& text);
  void set_mode_badge(const QString& mode);
  void set_conn_badge(bool connected);
  void set_mkt_badge(const QString& status);
  void take_snapshots();

  PulseDot* dot_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* clock_ = nullptr;
  QLabel* mode_badge_ = nullptr;
  QLabel* conn_badge_ = nullptr;
  QLabel* mkt_badge_ = nullptr;
  QProgressBar* progress_ = nullptr;
  OpIndicator* data_ = nullptr;
  OpIndicator* proc_ = nullptr;
  OpIndicator* order_ = nullptr;
  OpIndicator* pos_ = nullptr;
  MetricChip* cpu_ = nullptr;
  MetricChip* mem_ = nullptr;
  MetricChip* pnl_ = nullptr;
  MetricChip* que_ = nullptr;
  MetricChip* msg_ = nullptr;
  QHBoxLayout* zone_c_ = nullptr;
  bool ticking_ = true;  // until cleanup
  QTimer* safety_timer_ = nullptr;
  int safety_period_ms_ = 300000;

  std::shared_ptr<SystemMetrics> metrics_;
  const TradingAppView* trading_app_ = nullptr;
  bool running_ = false;
  QString control_mode_ = "algo";
  QString market_status_ = "UNKNOWN";
  bool connected_ = false;
  long long last_message_count_ = 0;
  std::optional<StateSnapshot> state_snap_;
  std::optional<PositionSnapshot> position_snap_;
  std::optional<Instant> snap_time_;
};

}  // namespace kestrelvane
