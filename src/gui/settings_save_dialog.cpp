/*
 * Carries a save from the button through a worker thread and back to the GUI thread. A save must
 * pass begin_save before start_save_thread; the worker's result then arrives queued in
 * on_save_completed, which shows feedback, announces the stored settings and posts the engine
 * refresh. Two flags track this: the atomic one covers the thread's work, while result_pending_
 * stays set until the GUI has handled the result. Closing nulls the widget pointers, so the
 * feedback code tests them before use.
 */
#include "gui/settings_save_dialog.h"
#include "gui/gui_logging.h"

#include <QCloseEvent>
#include <QColor>
#include <QString>
#include <QTabWidget>
#include <QTimer>

#include <stdexcept>

#include "Utils/errors.h"
#include "Utils/threads.h"
#include "broker/token_expiry_reporter.h"
#include "gui/engine_call_runner.h"
#include "gui/settings_dialog_parts.h"
#include "gui/token_template.h"
#include "new_main.h"

namespace kestrelvane {
namespace {

const Logger& settings_save_dialog_log() {
  static const Logger logger = get_logger("gui.settings_save");
  return logger;
}

const QString SAVE_BUTTON_TEXT = "💾 Save Settings";

}  // namespace

// Building the widgets is left to construct_dialog, because its failure path calls
// drop_references, which is pure virtual here and can't be reached from this constructor.
SettingsSaveDialog::SettingsSaveDialog(const PopupModule& module, QWidget* parent, QSize size,
                                       std::shared_ptr<TradingApp> app, std::shared_ptr<EngineCallRunner> engine_calls,
                                       SettingsSaveTimings timings, PopupTestHooks hooks, std::string refresh_source)
    : PopupBase(module, parent, size, size, 0, std::move(hooks)),
      app_(std::move(app)),
      engine_calls_(std::move(engine_calls)),
      timings_(timings),
      size_(size),
      refresh_source_(std::move(refresh_source)) {}

// The worker uses this object until its last step, and destroying a std::thread that is still
// joinable would terminate the program.
SettingsSaveDialog::~SettingsSaveDialog() { join_save(); }

// Blocks the caller until the worker ends, and does nothing when no thread was started or it was
// joined before. After it returns, the queued result may still be waiting in the event loop.
void SettingsSaveDialog::join_save() {
  if (save_thread_.joinable()) save_thread_.join();
}

void SettingsSaveDialog::construct_dialog(const std::function<void()>& build) {
  const char* name = module().class_name;
  try {
    _safe_defaults_init();
    resize(size_);
    setMinimumSize(size_);
    build();
    maybe_fail("apply_theme");
    apply_theme();
    settings_save_dialog_log().info("{} initialized", name);
  } catch (const std::exception& e) {
    settings_save_dialog_log().critical("[{}.__init__] Failed: {}", name, e.what());
    // After a failure the dialog lives on as an error card. Null pointers turn the later button
    // and status updates into no-ops.
    drop_references();
    status_label = nullptr;
    save_btn = nullptr;
    tabs = nullptr;
    _create_error_dialog(parentWidget());
  }
}

// Call this after save_btn is created, or clicks stay unconnected. save_completed is emitted on
// the worker, so it is queued to run its slot on the GUI thread; queued arguments are copied,
// which needs QString known to the meta-type system.
void SettingsSaveDialog::connect_save_flow() {
  qRegisterMetaType<QString>();
  connect(this, &SettingsSaveDialog::save_completed, this, &SettingsSaveDialog::on_save_completed,
          Qt::QueuedConnection);
  connect(this, &SettingsSaveDialog::error_occurred, this, &SettingsSaveDialog::_on_error);
  if (save_btn) connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
}

// --- the save ----------------------------------------------------------------------------

bool SettingsSaveDialog::begin_save(const QString& busy_text) {
  // Test and set are two separate steps, which holds because saves begin on the GUI thread alone;
  // the worker does no more than clear the flag.
  if (save_in_progress_.load()) {
    settings_save_dialog_log().warning("Save already in progress");
    return false;
  }
  save_in_progress_ = true;
  emit operation_started();
  if (save_btn) {
    save_btn->setEnabled(false);
    save_btn->setText(busy_text);
  }
  set_status({}, nullptr);
  return true;
}

// The button keeps its busy text here; the reset timer of the error feedback puts the normal text
// back.
void SettingsSaveDialog::end_save_early() {
  if (save_btn) save_btn->setEnabled(true);
  save_in_progress_ = false;
  emit operation_finished();
}

// With two failed checks, just the first message is shown. A true result means the save has
// already been ended, so the caller must return without starting the thread.
bool SettingsSaveDialog::stopped_by_failed_checks(const std::vector<QString>& messages) {
  if (messages.empty()) return false;
  if (tabs) tabs->setCurrentIndex(0);
  show_error_feedback(messages.front());
  end_save_early();
  return true;
}

void SettingsSaveDialog::start_save_thread(std::string name, std::function<std::pair<bool, QString>()> work) {
  join_save();  // the previous save's thread has ended (its flag is clear)
  // Set before the thread starts, so a close during the save sees it and keeps the engine.
  result_pending_ = true;
  save_thread_ = start_named_thread(std::move(name), [this, work = std::move(work)] {
    bool ok = false;
    QString message;
    // An exception leaving a thread function ends the program, so a std::exception becomes a
    // failed save carrying its text.
    try {
      std::tie(ok, message) = work();
    } catch (const std::exception& e) {
      ok = false;
      message = QString::fromUtf8(e.what());
    }
    // The result is posted before the flag clears: once save_running() turns false, it is already
    // in the GUI's event queue.
    emit save_completed(ok, message);
    save_in_progress_ = false;
    emit operation_finished();
  });
}

void SettingsSaveDialog::on_save_completed(bool success, const QString& message) {
  result_pending_ = false;
  if (!success) {
    // The dialog was closed during the save and cleanup kept the engine for a refresh. A failed
    // save needs none, so let it go now.
    if (cleaned_) app_.reset();
    if (showing()) {
      show_error_feedback(failure_text(message));
      if (save_btn) save_btn->setEnabled(true);
    }
    return;
  }
  if (showing()) {
    show_success_feedback();
    if (save_btn) save_btn->setEnabled(true);
  }
  emit settings_saved();
  run_engine_refresh();
  // The posted refresh holds its own reference to the engine, so dropping this one doesn't cut it
  // short.
  if (cleaned_) app_.reset();
}

// The dialog may be closed while the refresh runs or during the delay after it, so showing() is
// tested at both points. Without an engine the delay starts at once.
void SettingsSaveDialog::run_engine_refresh() {
  auto accept_later = [this] {
    if (!showing()) return;
    QTimer::singleShot(timings_.accept_delay_ms, this, [this] {
      if (showing()) accept();
    });
  };
  if (!app_) {
    accept_later();
    return;
  }
  if (!engine_calls_) engine_calls_ = std::make_shared<EngineCallRunner>();
  // The posted job captures copies and not the dialog, so it can run on after the dialog is gone.
  // The completion callback does use the dialog and is therefore given it as context.
  auto app = app_;
  auto refresh = engine_refresh_;
  const std::string source = refresh_source_;
  engine_calls_->post(
      [app, refresh, source] {
        // Errors end here and the outcome is ignored, so the dialog also accepts itself after a
        // failed refresh: the settings are stored by then. Handlers are tried in order, so the
        // token expiry one stands before the general one.
        try {
          if (refresh) {
            refresh(*app);
          } else {
            app->refresh_settings_live();
          }
        } catch (const TokenExpiredError& e) {
          settings_save_dialog_log().error("Failed to refresh app: {}", e.what());
          token_expiry_reporter()->handle_token_expired(source, e.what(), {});
        } catch (const std::exception& e) {
          settings_save_dialog_log().error("Failed to refresh app: {}", e.what());
        }
      },
      this, [accept_later](const EngineCallRunner::Outcome&) { accept_later(); });
}

// --- looks -------------------------------------------------------------------------------

void SettingsSaveDialog::show_success_feedback() {
  set_status("✓ Settings saved successfully!", "GREEN");
  if (save_btn) save_btn->setText("✓ Saved!");
  set_save_look("saved");
  mark_inputs("saved");
  // Bound to this dialog, so the timer dies with it. After cleanup the reset is skipped, as
  // mark_inputs would reach a subclass that has let go of its controls.
  QTimer::singleShot(timings_.success_reset_ms, this, [this] {
    if (!cleaned_) reset_styles();
  });
}

// Leaves the inputs' looks alone, so fields marked invalid stay marked until the reset, 2000 ms
// later by default.
void SettingsSaveDialog::show_error_feedback(const QString& message) {
  set_status("✗ " + message, "RED");
  set_save_look("error");
  QTimer::singleShot(timings_.error_reset_ms, this, [this] {
    if (!cleaned_) reset_styles();
  });
}

void SettingsSaveDialog::reset_styles() {
  mark_inputs("normal");
  if (save_btn) save_btn->setText(SAVE_BUTTON_TEXT);
  set_save_look("normal");
  set_status({}, nullptr);
}

void SettingsSaveDialog::_on_error(const QString& message) {
  settings_save_dialog_log().error("Error signal received: {}", message.toStdString());
  show_error_feedback(message);
  end_save_early();
}

// "invalid" gives a RED border and "saved" a GREEN one, with or without focus; "normal" gives
// BORDER, and BORDER_FOCUS when focused.
void SettingsSaveDialog::set_entry_look(QLineEdit* entry, const char* look) {
  if (!entry) return;
  const std::string l = look;
  const char* border = l == "invalid" ? "RED" : l == "saved" ? "GREEN" : "BORDER";
  QString css = fill_active_tokens(
      "QLineEdit { background-color: ${BG_INPUT}; color: ${TEXT_MAIN}; border: 1px solid ${B}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; min-height: ${INPUT_HEIGHT}px; "
      "font-size: ${SIZE_BODY}pt; }"
      "QLineEdit:focus { border-color: ${F}; }"
      "QLineEdit:disabled { background-color: ${BG_PANEL}; color: ${TEXT_DISABLED}; border: 1px solid ${BORDER_DIM}; }",
      {{"B", (*_c())[border]}, {"F", (*_c())[l == "normal" ? "BORDER_FOCUS" : border]}});
  entry->setStyleSheet(css);
  entry->setProperty("look", QString::fromStdString(l));
}

void SettingsSaveDialog::set_save_look(const char* look) {
  if (!save_btn) return;
  const std::string l = look;
  // Start from the full button style: rules appended later win over earlier ones of equal
  // specificity, so the outcome's colours replace the base ones.
  QString css = button_style(true);
  // White, shaded where it must be to read on the outcome's fill.
  const auto text_on = [](const char* token) { return readable_on_token(QColor(Qt::white), token); };
  if (l == "saved")
    css += fill_active_tokens("QPushButton { background-color: ${GREEN}; color: ${T}; }", {{"T", text_on("GREEN")}});
  if (l == "error")
    css += fill_active_tokens(
        "QPushButton { background-color: ${RED}; color: ${T}; }"
        " QPushButton:hover { background-color: ${RED_BRIGHT}; color: ${H}; }",
        {{"T", text_on("RED")}, {"H", text_on("RED_BRIGHT")}});
  save_btn->setStyleSheet(css);
  save_btn->setProperty("look", QString::fromStdString(l));
}

void SettingsSaveDialog::set_status(const QString& text, const char* colour_token) {
  if (!status_label) return;
  status_label->setText(text);
  status_label->setStyleSheet(status_line_style(colour_token));
}

// --- close and cleanup -------------------------------------------------------------------

void SettingsSaveDialog::closeEvent(QCloseEvent* event) {
  try {
    if (save_in_progress_.load()) settings_save_dialog_log().warning("Closing while save in progress");
    cleanup();
  } catch (const std::exception& e) {
    settings_save_dialog_log().error("[{}.closeEvent] Failed: {}", module().class_name, e.what());
  }
  QDialog::closeEvent(event);
}

// Runs once; later calls return at the guard. cleaned_ is set first, so showing() is false while
// references are dropped. The engine is kept by result_pending_ and not by the atomic flag, which
// may already be clear while the result still waits in the queue.
void SettingsSaveDialog::cleanup() {
  if (cleaned_) return;
  try {
    settings_save_dialog_log().info("[{}] Starting cleanup", module().class_name);
    cleaned_ = true;
    drop_references();
    status_label = nullptr;
    save_btn = nullptr;
    tabs = nullptr;
    // A running save still refreshes the engine when it ends.
    if (!result_pending_) app_.reset();
    settings_save_dialog_log().info("[{}] Cleanup completed", module().class_name);
  } catch (const std::exception& e) {
    settings_save_dialog_log().error("[{}.cleanup] Error: {}", module().class_name, e.what());
  }
}

}  // namespace kestrelvane
