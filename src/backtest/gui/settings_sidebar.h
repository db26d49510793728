// The backtest window's settings panel: six tabs of controls from which the
// window builds each run's configuration, plus the selected strategy's
// information and rule statistics. It keeps no values of its own: the window
// reads the controls by their member names.
//
// GUI thread only. Control styles are set when built; apply_theme renews the
// tab bar only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Utils/value.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include "backtest/gui/backtest_widgets.h"

namespace kestrelvane {

class SettingsSidebar : public QTabWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  using TabBuilder = QWidget* (SettingsSidebar::*)();
  // The tab labels and their builders, in order.
  static const std::vector<std::pair<QString, TabBuilder>>& _TABS();
  static const std::vector<QString>& TIMEFRAME_LABELS();

  // `win` receives "🔄  Refresh List" (the window's strategy list reload).
  explicit SettingsSidebar(QWidget* win = nullptr, QWidget* parent = nullptr,
                           std::function<void()> on_refresh = {});

  QStringList get_selected_timeframes() const;
  void update_strategy_stats(const Json& record);
  void _set_all_tfs(bool checked);

  QWidget* _win = nullptr;
  // Strategy
  QComboBox* strategy_combo = nullptr;
  QPushButton* refresh_btn = nullptr;
  QLabel* strategy_info = nullptr;
  backtest_ui::ValueLabel* rule_count_lbl = nullptr;
  backtest_ui::ValueLabel* min_conf_lbl = nullptr;
  backtest_ui::ValueLabel* enabled_grp_lbl = nullptr;
  // Timeframes (in TIMEFRAME_LABELS order)
  std::vector<std::pair<QString, QCheckBox*>> timeframe_checkboxes;
  QPushButton* select_all_btn = nullptr;
  QPushButton* deselect_all_btn = nullptr;
  // Instrument
  QComboBox* derivative = nullptr;
  QComboBox* expiry_type = nullptr;
  QSpinBox* lot_size = nullptr;
  QSpinBox* num_lots = nullptr;
  QDateEdit* date_from = nullptr;
  QDateEdit* date_to = nullptr;
  // Risk
  QCheckBox* use_tp = nullptr;
  QDoubleSpinBox* tp_pct = nullptr;
  QCheckBox* use_sl = nullptr;
  QDoubleSpinBox* sl_pct = nullptr;
  QCheckBox* skip_sideway = nullptr;
  // Costs
  QDoubleSpinBox* slippage = nullptr;
  QDoubleSpinBox* brokerage = nullptr;
  QDoubleSpinBox* capital = nullptr;
  // Execution
  QComboBox* execution_interval = nullptr;
  QCheckBox* auto_export = nullptr;
  QCheckBox* use_vix = nullptr;
  QLabel* vix_note = nullptr;
  QLabel* notes_text = nullptr;

  // Its looks, for its window's sheet: the sidebar keeps no sheet of its own,
  // which would restyle everything in it once more at each theme change.
  static QString window_rules();

 private:
  QWidget* build_strategy_tab();
  QWidget* build_timeframes_tab();
  QWidget* build_instrument_tab();
  QWidget* build_risk_tab();
  QWidget* build_costs_tab();
  QWidget* build_execution_tab();

  std::function<void()> _on_refresh;
};

}  // namespace kestrelvane
