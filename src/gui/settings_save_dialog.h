// The save flow the engine-facing settings dialogs share: one save at a time
// on a named thread the dialog owns, the status line and Save button looks,
// the success and error feedback, and what follows a stored save.
//
// After a successful save the dialog emits settings_saved (the main window
// reloads its models), hands refresh_settings_live of the engine to the
// engine-call runner and accepts itself accept_delay_ms after the refresh
// returned. A save still running when the dialog was closed completes and
// still emits and refreshes (no feedback, no accept). The destructor joins
// the save thread, so the owner deletes the dialog only after save_running()
// turned false. A TokenExpiredError from the refresh is logged and handed to
// the installed token-expiry reporter.
//
// GUI thread only, apart from the save thread, which reports back queued.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/popups/popup_kit.h"

class QCloseEvent;
class QTabWidget;

namespace kestrelvane {

class EngineCallRunner;
class TradingApp;

struct SettingsSaveTimings {
  int success_reset_ms = 1500;
  int error_reset_ms = 2000;
  int accept_delay_ms = 2000;
};

class SettingsSaveDialog : public PopupBase {
  Q_OBJECT

 public:
  ~SettingsSaveDialog() override;

  // True from the start of a save until its thread ended.
  bool save_running() const { return save_in_progress_.load(); }
  // Waits for the save thread (owner's teardown, tests).
  void join_save();

  // The Save button's slot: checks the inputs and starts the save thread.
  virtual void save() = 0;
  void on_save_completed(bool success, const QString& message);
  void show_success_feedback();
  void show_error_feedback(const QString& message);
  void reset_styles();
  void _on_error(const QString& message);
  void refresh() override {}
  void cleanup() override;

  // What the engine refresh runs instead of refresh_settings_live (tests).
  void set_engine_refresh(std::function<void(TradingApp&)> refresh) { engine_refresh_ = std::move(refresh); }

  QLabel* status_label = nullptr;
  QPushButton* save_btn = nullptr;
  QTabWidget* tabs = nullptr;

 signals:
  void save_completed(bool success, const QString& message);
  void settings_saved();
  void error_occurred(const QString& message);
  void operation_started();
  void operation_finished();

 protected:
  // `refresh_source`: the name a token expiry during the refresh is reported under.
  SettingsSaveDialog(const PopupModule& module, QWidget* parent, QSize size, std::shared_ptr<TradingApp> app,
                     std::shared_ptr<EngineCallRunner> engine_calls, SettingsSaveTimings timings,
                     PopupTestHooks hooks, std::string refresh_source);

  // The construction steps: safe defaults and size, `build` (reading the
  // model, the widgets, the signals), the theme. A failure is logged CRITICAL
  // and lays the dialog out as the module's error card.
  void construct_dialog(const std::function<void()>& build);
  // Starts a save: the flag, operation_started, the button disabled with
  // `busy_text`, the status cleared. False (logged) while one runs.
  bool begin_save(const QString& busy_text);
  // Ends a save that never reached its thread.
  void end_save_early();
  // With failed checks (in table order): the first tab to the front, the
  // first message as error feedback and the save ended; true then.
  bool stopped_by_failed_checks(const std::vector<QString>& messages);
  // Runs `work` (success, message) on the thread `name`, then reports through
  // save_completed and operation_finished.
  void start_save_thread(std::string name, std::function<std::pair<bool, QString>()> work);
  // Wires save_completed, error_occurred and the Save button.
  void connect_save_flow();

  // The status text of a failed save.
  virtual QString failure_text(const QString& message) const { return message; }
  // The inputs' looks after a success ("saved") and at the reset ("normal").
  virtual void mark_inputs(const char* look) { (void)look; }
  // The subclass lets go of its model and its controls.
  virtual void drop_references() = 0;

  void set_entry_look(QLineEdit* entry, const char* look);
  void set_save_look(const char* look);
  void set_status(const QString& text, const char* colour_token);
  bool showing() const { return !cleaned_ && isVisible(); }

  void closeEvent(QCloseEvent* event) override;

  std::shared_ptr<TradingApp> app_;
  std::shared_ptr<EngineCallRunner> engine_calls_;
  SettingsSaveTimings timings_;
  bool cleaned_ = false;

 private:
  void run_engine_refresh();

  QSize size_;
  std::string refresh_source_;
  std::function<void(TradingApp&)> engine_refresh_;
  std::atomic<bool> save_in_progress_{false};
  bool result_pending_ = false;  // a save's result has not been handled yet
  std::thread save_thread_;
};

}  // namespace kestrelvane
