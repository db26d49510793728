// The trading dashboard: eight read-only tabs over copies of the trade state
// (position, performance, risk, market, multi-timeframe filter, signal
// confidences, session card, every state value), refreshed by the main
// window's tick; StatsPopup is the themed dialog around it. GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QString>
#include <QWidget>

#include "data/trade_state_snapshots.h"
#include "gui/dialog_base.h"
#include "gui/popups/pnl_today_plot.h"
#include "gui/popups/popup_kit.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace kestrelvane {

// The figures of the risk tab for P&L p, loss limit L, trade limit M and T
// trades today; nothing when L is 0 with a loss, or M is 0.
struct RiskFigures {
  double remaining = 0.0;
  int loss_used = 0;
  long long trades_remaining = 0;
  int trade_usage = 0;
  bool blocked = false;
};
std::optional<RiskFigures> risk_figures(double p, double L, long long M, long long T);
// "2/3 ✓" / "1/3 ⚠️" / "0/3" and its class for the MTF results and the signal.
std::pair<QString, QString> mtf_agreement(const Json& results, const std::string& signal);
// "01:05" / "05m" of the seconds since the start (a day wraps).
QString duration_text(long long seconds);
// "1h 5m".
QString active_time_text(long long seconds);
// The utilisation bar: whole lots held (units when the lot size is 0) × 20, at most 100.
int utilisation_percent(long long units, long long lot_size);
// The chunk gradient of a bar value: RED above 80, YELLOW above 50, else BLUE.
std::pair<const char*, const char*> level_chunk(int value);
// The signal bar's chunk: GREEN from t × 100, YELLOW from t × 70, else RED.
std::pair<const char*, const char*> confidence_chunk(int c, double t);
// The debug row's text of one state value.
QString debug_value_text(const Json& value);

struct StatsSettings {
  // Where the snapshots come from (tests count the reads); empty: the state.
  std::function<std::pair<StateSnapshot, PositionSnapshot>()> snapshot_source;
  // The engine's day count of trades; empty or nothing: 1 with a position, else 0.
  std::function<std::optional<long long>()> trades_today;
  // Whether the open position waits for its contract's first price; empty: never.
  std::function<bool()> price_awaited;
  int first_refresh_ms = 100;
  int clock_ms = 1000;
  // Today's closed trades for the P&L plot, run on a worker; empty: the orders table.
  std::function<std::vector<ExitPnl>()> today_exits;
  // The plot's exits are read again at most this often, and only while it is shown.
  double exits_reload_seconds = 5.0;
};

class StatsWidget : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit StatsWidget(QWidget* parent = nullptr, bool embedded = false, StatsSettings settings = {});
  ~StatsWidget() override;

  void refresh();
  void apply_theme(const QString& unused = {});
  // From now on the sheet of the window holding this widget carries its looks
  // (window_rules), set with the theme's at each change, and the widget sets
  // none of its own: one sheet restyles the window instead of two.
  void take_looks_from_window();
  // This widget's looks, confined to it, for its window's sheet.
  QString window_rules() const;
  void cleanup();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QLabel* _create_metric_row(QGridLayout* layout, int row, const QString& label_text, const QString& value_key,
                             const QString& unit = {}, std::map<QString, QLabel*>* label_dict = nullptr);
  void _update_label(const QString& key, const QString& value, const QString& css_class = "value");
  void _add_label(const QString& key, QLabel* label);
  void _add_progress(const QString& key, QProgressBar* bar);
  const StateSnapshot& _get_cached_snapshot();
  void _handle_resize(int width);
  void _update_time();
  QString _get_style_sheet() const;

  // What tests and the screenshot program look at.
  QLabel* label(const QString& key) const;
  QProgressBar* progress(const QString& key) const;
  QTabWidget* tab_widget() const { return tab_widget_; }
  QLabel* time_label() const { return time_label_; }
  QTimer* time_timer() const { return time_timer_; }
  bool is_small_window() const { return _is_small_window; }
  int compact_switches() const { return compact_switches_; }
  QVBoxLayout* debug_layout() const { return debug_scroll_layout_; }
  QProgressBar* confidence_bar(const std::string& group) const;
  QLabel* signal_explanation() const { return conf_explanation_; }
  QLabel* mtf_decision() const { return mtf_decision_; }
  PnLTodayPlot* pnl_today_plot() const { return pnl_today_; }

 signals:
  void data_refreshed(const QVariantMap& snapshot);

 private:
  QWidget* page(const std::function<void(QVBoxLayout*)>& cards);
  QWidget* card(const QString& title, QVBoxLayout* page, QGridLayout** grid);
  QLabel* plain_row(QGridLayout* grid, int row, const QString& name, const QString& start, const QString& css_class,
                    const QString& key, std::map<QString, QLabel*>* dict = nullptr, int column = 0);
  QProgressBar* bar_row(QGridLayout* grid, int row, const QString& name, const QString& key);
  void set_chunk(QProgressBar* bar, std::pair<const char*, const char*> tokens);

  QWidget* create_position_tab();
  QWidget* create_performance_tab();
  QWidget* create_risk_tab();
  QWidget* create_market_tab();
  QWidget* create_mtf_tab();
  QWidget* create_signal_tab();
  QWidget* create_advanced_tab();
  QWidget* create_debug_tab();

  void _update_position_labels(const PositionSnapshot& p, const StateSnapshot& s);
  void _update_performance_labels(const StateSnapshot& s, const PositionSnapshot& p);
  void _update_risk_labels(const StateSnapshot& s, const PositionSnapshot& p);
  void _update_market_labels(const StateSnapshot& s);
  void _update_mtf_labels(const StateSnapshot& s, const PositionSnapshot& p);
  void _update_signal_labels(const StateSnapshot& s, const PositionSnapshot& p);
  void _update_advanced_labels(const StateSnapshot& s, const PositionSnapshot& p);
  void _update_debug_tab(const StateSnapshot& s);
  void _update_progress_bars(const PositionSnapshot& p);
  void _update_pnl_today(const PositionSnapshot& p);
  void _draw_pnl_today();

  StatsSettings settings_;
  bool _embedded = false;
  bool _looks_in_window = false;
  bool _is_small_window = false;
  int compact_switches_ = 0;
  std::map<QString, QLabel*> _labels;
  std::map<QString, QProgressBar*> _progress_bars;
  std::map<QString, QLabel*> risk_labels, mtf_labels, adv_labels;
  std::map<std::string, QProgressBar*> conf_bars;
  std::map<std::string, QLabel*> conf_labels;
  QLabel* conf_explanation_ = nullptr;
  QLabel* mtf_decision_ = nullptr;
  QProgressBar* pos_progress = nullptr;
  QProgressBar* loss_progress = nullptr;
  QProgressBar* trade_progress = nullptr;
  QTabWidget* tab_widget_ = nullptr;
  QLabel* time_label_ = nullptr;
  QTimer* time_timer_ = nullptr;
  QVBoxLayout* debug_scroll_layout_ = nullptr;
  std::optional<StateSnapshot> _last_snapshot;
  PositionSnapshot _last_position_snapshot;
  std::optional<Instant> _last_snapshot_time;
  double _snapshot_cache_duration = 0.1;
  PnLTodayPlot* pnl_today_ = nullptr;
  std::vector<ExitPnl> today_exits_;
  double open_pnl_ = 0.0;
  std::optional<Instant> exits_read_at_;
  PopupWorker exits_worker_;
};

class StatsPopup : public ThemedDialog {
  Q_OBJECT

 public:
  explicit StatsPopup(QWidget* parent = nullptr, const TradingAppView* engine = nullptr, StatsSettings settings = {},
                      PopupTestHooks hooks = {});
  void refresh();
  void apply_theme(const QString& unused = {}) override;
  void accept() override;

  StatsWidget* stats_widget = nullptr;
  ModernCard* main_card = nullptr;
  bool is_error_card() const { return error_card_; }
  QPushButton* close_button() const { return close_btn_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* _create_title_bar();
  QPushButton* _create_modern_button(const QString& text, bool primary = false, const QString& icon = {});
  void _create_error_dialog(QWidget* parent);
  bool error_card_ = false;
  QPushButton* close_btn_ = nullptr;
};

}  // namespace kestrelvane
