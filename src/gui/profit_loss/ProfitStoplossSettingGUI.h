// The profit and stop-loss dialog: exit style (STOP or TRAILING), take-profit
// and stop-loss percentages and four trailing parameters, checked against
// fixed ranges and saved on a background thread the dialog owns.
//
// After a successful save it emits settings_saved (the main window reloads
// its models), hands refresh_settings_live of the engine to the engine-call
// runner and accepts itself 2000 ms later. A save still running when the
// dialog was closed completes and still emits and refreshes (no feedback, no
// accept); the destructor joins the save thread, so the owner deletes the
// dialog only after save_running() turned false.
//
// Numbers are read strictly (decimal text only, finite); a stored value opens
// as its shortest exact text, so an untouched save stores what was stored.
//
// GUI thread only, apart from the save thread, which works on the shared model
// and reports back queued.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Utils/value.h"
#include "gui/popups/popup_kit.h"

class QCloseEvent;
class QTabWidget;

namespace kestrelvane {

class EngineCallRunner;
class ProfitStoplossSetting;
class TradingApp;

struct ProfitStoplossTimings {
  int success_reset_ms = 1500;
  int error_reset_ms = 2000;
  int accept_delay_ms = 2000;
};

struct FieldCheck {
  bool valid = false;
  double value = 0.0;
  QString message;
};

class ProfitStoplossSettingGUI : public PopupBase {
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
  ~ProfitStoplossSettingGUI() override;

  FieldCheck validate_field(const QString& key, const QString& text) const;
  void save();
  void on_save_completed(bool success, const QString& message);
  void show_success_feedback();
  void show_error_feedback(const QString& message);
  void reset_styles();
  void apply_theme(const QString& unused = {}) override;
  void refresh() override {}
  void cleanup() override;
  void _on_profit_type_change();
  void _on_error(const QString& message);

  // True from the start of a save until its thread ended.
  bool save_running() const { return _save_in_progress.load(); }
  // Waits for the save thread (owner's teardown, tests).
  void join_save();

  QComboBox* profit_type_combo = nullptr;
  std::map<QString, QLineEdit*> entries;  // field -> input
  std::vector<QString> entry_order;
  QLabel* status_label = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* cancel_btn = nullptr;
  QTabWidget* tabs = nullptr;

 signals:
  void save_completed(bool success, const QString& message);
  void settings_saved();
  void error_occurred(const QString& message);
  void operation_started();
  void operation_finished();

 protected:
  void _init_ui() override;
  QTabWidget* _create_modern_tabs() override;
  std::vector<QPushButton*> _create_action_buttons() override { return {}; }
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* build_settings_tab();
  QWidget* build_info_tab();
  void _connect_signals();
  void set_entry_look(QLineEdit* entry, const char* look);
  void set_save_look(const char* look);
  void set_status(const QString& text, const char* colour_token);
  void run_engine_refresh();
  void drop_widgets();

  std::shared_ptr<ProfitStoplossSetting> model_;
  std::shared_ptr<TradingApp> app_;
  std::shared_ptr<EngineCallRunner> engine_calls_;
  ProfitStoplossTimings timings_;
  std::atomic<bool> _save_in_progress{false};
  std::thread save_thread_;
  QString stored_profit_type_;  // "FIXED" survives an untouched selector
  bool cleaned_ = false;
};

}  // namespace kestrelvane
