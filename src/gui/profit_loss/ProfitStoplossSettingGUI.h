// The profit and stop-loss dialog: exit style (STOP or TRAILING), take-profit
// and stop-loss percentages and four trailing parameters, checked against
// fixed ranges and saved on a background thread the dialog owns (the save
// flow, feedback and engine refresh of SettingsSaveDialog).
//
// Numbers are read strictly (decimal text only, finite); a stored value opens
// as its shortest exact text, so an untouched save stores what was stored.
//
// GUI thread only, apart from the save thread, which works on the shared model
// and reports back queued.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QComboBox>

#include "Utils/value.h"
#include "gui/settings_save_dialog.h"

namespace kestrelvane {

class ProfitStoplossSetting;

using ProfitStoplossTimings = SettingsSaveTimings;

struct FieldCheck {
  bool valid = false;
  double value = 0.0;
  QString message;
};

class ProfitStoplossSettingGUI : public SettingsSaveDialog {
  Q_OBJECT

 public:
  struct Range {
    const char* field;
    double minimum;
    double maximum;
    const char* name;
  };
  static const std::vector<Range>& VALIDATION_RANGES();

  ProfitStoplossSettingGUI(QWidget* parent, std::shared_ptr<ProfitStoplossSetting> profit_stoploss_setting,
                           std::shared_ptr<TradingApp> app = nullptr,
                           std::shared_ptr<EngineCallRunner> engine_calls = nullptr,
                           ProfitStoplossTimings timings = {}, PopupTestHooks hooks = {});

  FieldCheck validate_field(const QString& key, const QString& text) const;
  void save() override;
  void apply_theme(const QString& unused = {}) override;
  void _on_profit_type_change();

  QComboBox* profit_type_combo = nullptr;
  std::map<QString, QLineEdit*> entries;  // field -> input
  std::vector<QString> entry_order;
  QPushButton* cancel_btn = nullptr;

 protected:
  void _init_ui() override;
  QTabWidget* _create_modern_tabs() override;
  std::vector<QPushButton*> _create_action_buttons() override { return {}; }
  void mark_inputs(const char* look) override;
  void drop_references() override;

 private:
  QWidget* build_settings_tab();
  QWidget* build_info_tab();
  void _connect_signals();

  std::shared_ptr<ProfitStoplossSetting> model_;
  QString stored_profit_type_;  // "FIXED" survives an untouched selector
};

}  // namespace kestrelvane
