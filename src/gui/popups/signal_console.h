// The signal console: a non-modal frameless window that shows, once a second,
// the latest signal result the trading engine stored on the trade state —
// resolved signal, conflict, symbol and close, strategy, which groups fired,
// every rule of every group with its values and outcome, the confidences
// against the threshold, the explanation, the indicator values and the raw
// result. It only reads. GUI thread only.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QDialog>
#include <QPoint>

#include "gui/popups/signal_console_widgets.h"
#include "gui/trading_app_view.h"

class QCheckBox;
class QGridLayout;
class QPushButton;
class QTabWidget;
class QTimer;

namespace kestrelvane {

class TradeState;

struct SignalConsoleSettings {
  int refresh_ms = 1000;
  // Where a refresh takes the trade state; null gives "state_manager returned None".
  // Empty: the process's trade state.
  std::function<TradeState*()> state_source;
};

class DynamicSignalDebugPopup : public QDialog, protected _TM {
  Q_OBJECT

 public:
  explicit DynamicSignalDebugPopup(const TradingAppView* trading_app, QWidget* parent = nullptr,
                                   SignalConsoleSettings settings = {});
  ~DynamicSignalDebugPopup() override;

  void _maybe_refresh();
  void _on_auto_toggle(bool on);
  void apply_theme(const QString& unused = {});
  // The looks of the frame, its bars and tabs: the window's own sheet.
  QString window_sheet() const;
  // `colour_token` names the palette colour (the disabled text's when empty).
  void _set_status(const QString& text, const QString& colour_token = {});
  void cleanup();
  // The main window hands over each engine it builds.
  void set_trading_app(const TradingAppView* trading_app) { trading_app_ = trading_app; }
  const TradingAppView* trading_app() const { return trading_app_; }

  // What tests and the screenshot program look at.
  QTimer* timer() const { return timer_; }
  bool auto_refresh() const { return auto_refresh_; }
  QLabel* status_label() const { return status_; }
  QLabel* header_value(const QString& key) const;
  _SignalBadge* badge() const { return badge_; }
  _FiredPill* pill(std::string_view group) const;
  _GroupCard* card(std::string_view group) const;
  _RightPanel* right_panel() const { return right_; }
  _RawJsonPanel* raw_panel() const { return raw_; }
  QTabWidget* tabs() const { return tabs_; }
  QCheckBox* auto_box() const { return auto_box_; }
  QPushButton* refresh_button() const { return refresh_btn_; }
  QPushButton* close_button() const { return close_btn_; }
  int refresh_count() const { return refreshes_; }

 public slots:
  void refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void _drag_start(QMouseEvent* event);
  void _drag_move(QMouseEvent* event);

 private:
  QWidget* build_title_bar();
  QWidget* build_header();
  QWidget* build_body();
  QWidget* build_footer();
  void refresh_steps();

  const TradingAppView* trading_app_ = nullptr;
  SignalConsoleSettings settings_;
  bool auto_refresh_ = true;
  QTimer* timer_ = nullptr;
  std::optional<QPoint> drag_offset_;
  int refreshes_ = 0;

  QFrame* outer_ = nullptr;
  QWidget* title_bar_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* footer_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  _SignalBadge* badge_ = nullptr;
  std::array<QLabel*, 6> values_{};
  std::array<_FiredPill*, 5> pills_{};
  std::array<_GroupCard*, 5> cards_{};
  _RightPanel* right_ = nullptr;
  _RawJsonPanel* raw_ = nullptr;
  QCheckBox* auto_box_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* refresh_btn_ = nullptr;
  QPushButton* close_btn_ = nullptr;
};

}  // namespace kestrelvane
