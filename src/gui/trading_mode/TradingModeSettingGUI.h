// The trading-mode dialog: PAPER, LIVE or BACKTEST, the live-trading safety
// switch and the paper-trading figures. It is the one place where LIVE is
// chosen: LIVE needs the switch and a Yes to "Confirm Live Trading" at every
// Apply and Save, and with a position open a Yes to "Open Position" (the open
// position keeps its mode; the new one applies from the next entry).
//
// Apply and Save store the model (which pushes itself into the trade state),
// emit mode_saved and hand refresh_settings_live of the engine to the
// engine-call runner; Save then accepts 1000 ms later.
//
// GUI thread only; the engine refresh runs on the runner's worker.
#pragma once

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "gui/popups/popup_kit.h"

class QCloseEvent;
class QTabWidget;

namespace kestrelvane {

class EngineCallRunner;
class TradingApp;
class TradingModeSetting;

struct TradingModeTimings {
  int accept_delay_ms = 1000;
};

class TradingModeSettingGUI : public PopupBase {
  Q_OBJECT

 public:
  TradingModeSettingGUI(QWidget* parent = nullptr, std::shared_ptr<TradingModeSetting> trading_mode_setting = nullptr,
                        std::shared_ptr<TradingApp> app = nullptr,
                        std::shared_ptr<EngineCallRunner> engine_calls = nullptr, TradingModeTimings timings = {},
                        PopupTestHooks hooks = {});
  ~TradingModeSettingGUI() override;

  void apply_theme(const QString& unused = {}) override;
  void refresh() override {}
  void cleanup() override;

  void _on_mode_changed();
  void _update_ui_state();
  void _apply_settings();
  void _save_settings();
  bool _validate_and_save();
  void _load_settings();

  bool save_in_progress() const { return _save_in_progress; }
  std::shared_ptr<TradingModeSetting> model() const { return model_; }

  QComboBox* mode_combo = nullptr;
  QCheckBox* live_switch = nullptr;
  QCheckBox* confirm_check = nullptr;
  QDoubleSpinBox* balance_spin = nullptr;
  QCheckBox* slippage_check = nullptr;
  QDoubleSpinBox* slippage_spin = nullptr;
  QCheckBox* delay_check = nullptr;
  QSpinBox* delay_spin = nullptr;
  QWidget* warning_card = nullptr;
  QLabel* warning_text = nullptr;
  QWidget* simulation_card = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* apply_btn = nullptr;
  QPushButton* save_btn = nullptr;
  QTabWidget* tabs = nullptr;

 signals:
  void mode_saved();

 protected:
  void _init_ui() override;
  QTabWidget* _create_modern_tabs() override;
  std::vector<QPushButton*> _create_action_buttons() override { return {}; }
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* _build_mode_tab();
  QWidget* _build_info_tab();
  void set_status(const QString& text, const char* colour_token);
  void run(bool save);
  void drop_widgets();

  std::shared_ptr<TradingModeSetting> model_;
  std::shared_ptr<TradingApp> app_;
  std::shared_ptr<EngineCallRunner> engine_calls_;
  TradingModeTimings timings_;
  bool _save_in_progress = false;
  bool cleaned_ = false;
};

}  // namespace kestrelvane
