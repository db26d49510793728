// The strategy picker: a small frameless panel beside the main window for
// switching the active strategy while trading. It shows the active strategy,
// the latest confidence of each signal group (read from the trade state every
// two seconds while shown) and every stored strategy; a double-click or
// Activate makes one active on a short-lived worker and tells the main window.
//
// Widgets are touched on the GUI thread only. Each activation runs one store
// call on a worker thread the picker owns; outcomes come back through a locked
// queue that the GUI thread drains, and the picker's destructor joins the
// workers still running (their outcomes are dropped).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QColor>
#include <QDialog>
#include <QFrame>
#include <QPoint>
#include <QString>

#include "Utils/value.h"
#include "gui/dialog_base.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kestrelvane {

class StrategyChangeListener;
class TradingAppView;

namespace strategy_picker {

struct SignalLook {
  std::string_view value;
  std::string_view code;
  std::string_view label;
  std::string_view token;
};

inline constexpr std::array<SignalLook, 6> _SIG = {{
    {"BUY_CALL", "B↑", "BUY CALL", "GREEN_BRIGHT"},
    {"BUY_PUT", "B↓", "BUY PUT", "BLUE"},
    {"EXIT_CALL", "X↑", "EXIT CALL", "RED_BRIGHT"},
    {"EXIT_PUT", "X↓", "EXIT PUT", "ORANGE"},
    {"HOLD", "HLD", "HOLD", "YELLOW_BRIGHT"},
    {"WAIT", "---", "WAIT", "TEXT_DISABLED"},
}};

inline constexpr std::array<std::string_view, 5> SIGNAL_GROUPS = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT",
                                                                  "HOLD"};

// The signal's entry; WAIT's for a value not in the table.
const SignalLook& signal_look(std::string_view value);

// The palette token, or "#888" when the palette lacks it.
QString _tok(std::string_view name);

using _TM = ThemedMixin;

// One step of the live dot's breathing: the opacity moves by 0.035 in the
// direction, which turns upward at or below 0.15 and downward at or above 1.0.
struct DotPhase {
  double opacity = 1.0;
  int direction = -1;
};
DotPhase next_dot_phase(DotPhase phase);

// The confidence as a whole percent, truncated (0.599 -> 59).
int confidence_percent(double confidence);
// The band token of a confidence against a threshold: GREEN_BRIGHT at or over
// it, YELLOW_BRIGHT from 0.6 of it, else RED_BRIGHT.
std::string_view confidence_band(double confidence, double threshold);
// The threshold a group's cell bands against: the exit groups fire from 0.8 of it.
double group_threshold(std::string_view group, double threshold);

class _LiveDot : public QWidget, protected _TM {
  Q_OBJECT

 public:
  explicit _LiveDot(const QString& color, QWidget* parent = nullptr);
  void set_color(const QString& color);
  const QColor& color() const { return color_; }
  DotPhase phase() const { return phase_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  DotPhase phase_;
  QTimer* timer_ = nullptr;
};

class _ConfCell : public QFrame, protected _TM {
  Q_OBJECT

 public:
  explicit _ConfCell(const QString& group, QWidget* parent = nullptr);
  void set_confidence(double confidence, double threshold = 0.6);
  // Code, percentage and bar back in the group's colour, with the active tokens.
  void apply_theme();

  const QString& group() const { return group_; }
  double confidence() const { return confidence_; }
  double threshold() const { return threshold_; }
  // The token the percentage is drawn in now.
  const QString& band() const { return band_; }
  QLabel* code_label() const { return code_; }
  QLabel* percent_label() const { return percent_; }
  QLabel* name_label() const { return name_; }
  QProgressBar* bar() const { return bar_; }

 private:
  void paint_with(const QString& token);

  QString group_;
  const SignalLook* look_;
  double confidence_ = 0.0;
  double threshold_ = 0.6;
  QString band_;
  QLabel* code_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* percent_ = nullptr;
  QLabel* name_ = nullptr;
};

class _HeroStrip : public QFrame, protected _TM {
  Q_OBJECT

 public:
  explicit _HeroStrip(QWidget* parent = nullptr);
  // An empty record changes nothing.
  void update_data(const Json& record, const QString& signal = "WAIT", double threshold = 0.6);
  void apply_theme();

  QLabel* name_label() const { return name_; }
  QLabel* description_label() const { return description_; }
  QLabel* badge() const { return badge_; }
  _LiveDot* dot() const { return dot_; }
  // "RULES", "TIMEFRAME", "CONF" or "SAVED".
  QLabel* meta(const QString& key) const;

 private:
  void style_badge(const SignalLook& look);

  QLabel* name_ = nullptr;
  QLabel* description_ = nullptr;
  QLabel* badge_ = nullptr;
  _LiveDot* dot_ = nullptr;
  std::map<QString, QLabel*> meta_;
  const SignalLook* shown_ = nullptr;
};

class _StratRow : public QWidget, protected _TM {
  Q_OBJECT

 public:
  _StratRow(const QString& name, const QString& timeframe, long long rule_count, bool active,
            QWidget* parent = nullptr);

  QLabel* name_label() const { return name_; }
  QLabel* timeframe_pill() const { return pill_; }
  QLabel* rules_tag() const { return rules_; }
  QLabel* bolt() const { return bolt_; }

 private:
  QLabel* name_ = nullptr;
  QLabel* pill_ = nullptr;
  QLabel* rules_ = nullptr;
  QLabel* bolt_ = nullptr;
};

}  // namespace strategy_picker

// The picker's delays and the store call it runs; the defaults are the
// product's. Tests shorten the delays and replace the call.
struct StrategyPickerSettings {
  int refresh_interval_ms = 2000;
  int signal_delay_ms = 100;
  int success_clear_ms = 3000;
  int failure_clear_ms = 3000;
  int error_clear_ms = 5000;
  int outcome_poll_ms = 10;
  // Runs on the worker; may throw. (ok, the reason of a refusal.)
  std::function<std::pair<bool, std::string>(const std::string& slug)> activate;
  // Runs before the panel is built; a throw shows the error card.
  std::function<void()> before_build;
};

class StrategyPickerSidebar : public QDialog, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit StrategyPickerSidebar(const TradingAppView* trading_app = nullptr, QWidget* parent = nullptr,
                                 StrategyPickerSettings settings = {});
  ~StrategyPickerSidebar() override;

  void refresh();
  void apply_theme();
  void cleanup();

  // The main window's engine, kept for it and replaced by it; never used here.
  const TradingAppView* trading_app() const { return trading_app_; }
  void set_trading_app(const TradingAppView* trading_app) { trading_app_ = trading_app; }

  void _activate(const QString& slug);
  void _on_activate();
  void _on_double_click(QListWidgetItem* item);
  void _update_active_display();

  bool failed() const { return error_card_ != nullptr; }
  QWidget* error_card() const { return error_card_; }
  strategy_picker::_HeroStrip* hero() const { return hero_; }
  strategy_picker::_ConfCell* cell(const QString& group) const;
  QListWidget* list() const { return list_; }
  QLabel* count_label() const { return count_; }
  QLabel* status_label() const { return status_; }
  QPushButton* activate_button() const { return activate_btn_; }
  QPushButton* editor_button() const { return editor_btn_; }
  QPushButton* refresh_button() const { return refresh_btn_; }
  QPushButton* close_button() const { return close_btn_; }
  QTimer* refresh_timer() const { return timer_; }
  // Workers started and not yet joined.
  std::size_t running_workers() const;

 signals:
  void strategy_activated(const QString& slug);
  void open_editor_requested();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Outcome {
    enum Kind { Success, Failure, Error } kind = Failure;
    std::string slug;
    std::string error;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void build();
  QWidget* build_title_bar(QWidget* parent);
  QWidget* build_section(const QString& title, QLabel** count, QWidget* parent);
  QWidget* build_footer(QWidget* parent);
  void _create_error_dialog();
  void _refresh_data();
  void set_status(const QString& text, const QString& tone, int clear_after_ms = 0);
  QString name_of(const QString& slug);
  void drain_outcomes();
  void _on_activation_success(const QString& slug);
  void _on_activation_failure(const QString& slug, const QString& reason);
  // The store changed anywhere in the program: the list and the strip are
  // read again now when shown, else at the next show.
  void follow_store();
  void _on_activation_error(const QString& error);

  StrategyPickerSettings settings_;
  const TradingAppView* trading_app_ = nullptr;
  QFrame* frame_ = nullptr;
  QWidget* title_bar_ = nullptr;
  strategy_picker::_HeroStrip* hero_ = nullptr;
  std::map<QString, strategy_picker::_ConfCell*> cells_;
  QListWidget* list_ = nullptr;
  QLabel* count_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* activate_btn_ = nullptr;
  QPushButton* editor_btn_ = nullptr;
  QPushButton* refresh_btn_ = nullptr;
  QPushButton* close_btn_ = nullptr;
  QTimer* timer_ = nullptr;
  QTimer* outcome_timer_ = nullptr;
  QWidget* error_card_ = nullptr;
  std::optional<QPoint> drag_offset_;

  std::atomic<bool> follow_posted_{false};
  bool stale_ = false;
  std::unique_ptr<StrategyChangeListener> store_listener_;
  std::vector<Worker> workers_;
  std::mutex outcomes_mutex_;
  std::vector<Outcome> outcomes_;
};

}  // namespace kestrelvane
