// The daily P&L strip under the chart: realised, unrealised and total P&L of
// the Indian trading day on three cards, a bar that places the total between
// the day's maximum loss and target, and the day's figures (trades, winners,
// losers, win percentage, maximum drawdown, peak). A day that holds a trade
// priced from a quote shows its realised and total P&L marked " (quote)", as
// the trade history marks the trade.
//
// The strip is the only writer of the daily_pnl rows and of the key
// daily_pnl_last_reset. Its figures carry the Indian date they belong to, and
// every row it writes goes under that date. GUI thread only.
#pragma once

#include <memory>
#include <string>

#include <QFrame>
#include <QWidget>

#include "gui/dialog_base.h"

class QLabel;
class QProgressBar;
class QTimer;

namespace kestrelvane {

class Config;
class DailyTradeSetting;

class _MetricCard : public QFrame, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit _MetricCard(const QString& caption, QWidget* parent = nullptr);
  void set_value(const QString& text, bool positive = true);
  QLabel* value_label() const { return value_; }
  bool positive() const { return _positive; }

  QString _label_text;
  QString _value_text = "₹0.00";
  bool _positive = true;

 private:
  void _apply_theme();
  QLabel* caption_ = nullptr;
  QLabel* value_ = nullptr;
};

class _PnLProgressBar : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit _PnLProgressBar(QWidget* parent = nullptr);
  void set_values(double current, double target, double max_loss);
  QProgressBar* bar() const { return bar_; }
  QLabel* loss_label() const { return loss_; }
  QLabel* percent_label() const { return pct_; }
  QLabel* target_label() const { return target_lbl_; }

  // The bar's value: (current + L) / (T + L), truncated, held in 0..100.
  static int bar_percent(double current, double target, double max_loss);
  // "10% of max loss", "0% of target"; empty for a zero divisor.
  static QString middle_text(double current, double target, double max_loss);

 private:
  void _apply_theme();
  double _current = 0.0;
  double _target = 5000.0;
  double _max_loss = 5000.0;
  QProgressBar* bar_ = nullptr;
  QLabel* loss_ = nullptr;
  QLabel* pct_ = nullptr;
  QLabel* target_lbl_ = nullptr;
};

struct DailyPnLSettings {
  int reset_check_ms = 60000;
  int unrealized_ms = 5000;
};

class DailyPnLWidget : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  DailyPnLWidget(std::shared_ptr<Config> config, std::shared_ptr<DailyTradeSetting> daily_setting = nullptr,
                 QWidget* parent = nullptr, DailyPnLSettings settings = {});
  ~DailyPnLWidget() override;

  void refresh_settings(std::shared_ptr<DailyTradeSetting> daily_setting = nullptr);
  void reset();
  void update_config();
  void manual_refresh();
  void apply_theme(const QString& unused = {});
  void cleanup();

  void _check_daily_reset();
  void _update_unrealized();
  double _get_daily_target() const;
  double _get_max_loss() const;
  // "₹+12,450.00", "₹-320.00", "₹0.00".
  static QString card_text(double amount);

  // What tests look at.
  double realized() const { return _realized; }
  double unrealized() const { return _unrealized; }
  long long trades() const { return _trades; }
  long long winners() const { return _winners; }
  long long losers() const { return _losers; }
  // Today's trades whose P&L is an estimate (a sell priced from a quote).
  long long estimates() const { return _estimates; }
  double max_drawdown() const { return _max_dd; }
  double peak() const { return _peak; }
  const std::string& figures_date() const { return _figures_date; }
  const std::string& last_reset_date() const { return _last_reset_date; }
  bool closing() const { return _closing; }
  _MetricCard* realized_card() const { return realized_card_; }
  _MetricCard* unrealized_card() const { return unrealized_card_; }
  _MetricCard* total_card() const { return total_card_; }
  _PnLProgressBar* progress() const { return progress_; }
  QLabel* figure(int index) const;  // trades, W, L, Win%, MaxDD, Peak
  QTimer* reset_timer() const { return _reset_timer; }
  QTimer* update_timer() const { return _update_timer; }

 public slots:
  void on_trade_closed(double pnl, bool is_winner);
  void on_unrealized_update(double pnl);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _load_daily_data();
  // The walk over the day's closed orders; false when there are none.
  bool _load_today_pnl_from_orders();
  std::string _get_last_reset_date();
  void _build_ui();
  void _refresh_ui();
  void _save_row();
  void _zero_figures();
  // Figures of an earlier date become the new day's zero figures.
  void _start_day_if_new();

  std::shared_ptr<Config> config_;
  std::shared_ptr<DailyTradeSetting> daily_setting_;
  DailyPnLSettings settings_;
  double _realized = 0.0;
  double _unrealized = 0.0;
  long long _trades = 0;
  long long _winners = 0;
  long long _losers = 0;     // a P&L of 0 neither wins nor loses
  long long _estimates = 0;  // trades priced from a quote: the realised figure is an estimate
  double _max_dd = 0.0;
  double _peak = 0.0;
  std::string _figures_date;
  std::string _last_reset_date;
  bool _closing = false;
  QTimer* _reset_timer = nullptr;
  QTimer* _update_timer = nullptr;
  _MetricCard* realized_card_ = nullptr;
  _MetricCard* unrealized_card_ = nullptr;
  _MetricCard* total_card_ = nullptr;
  _PnLProgressBar* progress_ = nullptr;
  QFrame* separator_ = nullptr;
  QLabel* figures_[6] = {};
  QMetaObject::Connection theme_conn_;
  QMetaObject::Connection density_conn_;
};

}  // namespace kestrelvane
