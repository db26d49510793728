// The start-up sequence from the banner to the event loop of the main window:
// Qt application, saved theme and start-up palette, splash, then the gates
// (database, trade state, application session, first-run setup, the
// trading-session row, the broker token) and the main window. Each gate goes
// on, goes on with a warning, or ends start-up with exit code 1.
//
// The gates work through StartupServices and StartupPrompter, so the program
// wires the real ones (default_startup_services, make_qt_startup_prompter)
// and tests drive every path without modal windows.
//
// GUI thread only: start-up holds it until the event loop runs, which is why
// every splash update is followed by one pass of the event queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPalette>
#include <QPointer>
#include <QString>

#include "broker/broker_config_guard.h"
#include "db/db_installer.h"

class QApplication;
class QMessageBox;
class QWidget;

namespace kestrelvane {

class AnimatedSplashScreen;

// Themed boxes follow the saved theme; plain ones are Qt's own. Every text is
// shown as plain text.
enum class BoxStyle { Themed, Plain };

class StartupPrompter {
 public:
  virtual ~StartupPrompter() = default;
  // A critical box with an Ok button.
  virtual void error_box(BoxStyle style, const QString& title, const QString& text) = 0;
  // Yes and No, Yes the default; true for Yes.
  virtual bool ask(BoxStyle style, const QString& title, const QString& text) = 0;
};

std::unique_ptr<StartupPrompter> make_qt_startup_prompter();

// The box the Qt prompter shows, built but not run: a critical box with Ok,
// or for a question Yes and No with Yes the default.
std::unique_ptr<QMessageBox> make_startup_box(BoxStyle style, bool question, const QString& title,
                                              const QString& text);

// Texts of the boxes start-up shows.
extern const QString DATABASE_ERROR_TEXT;
extern const QString STATE_MANAGER_ERROR_TEXT;
extern const QString CONTINUE_WITHOUT_SETUP_TEXT;
extern const QString BROKER_RETRY_TEXT;
extern const QString BROKER_GIVE_UP_TEXT;
QString launch_error_text(const QString& error);
// The refusal of a start on a data folder that a running copy uses.
inline const QString SECOND_COPY_TITLE = QStringLiteral("Already Running");
QString second_copy_text(const QString& folder);
QString startup_error_text(const QString& error);

// Each service may throw; the sequence decides what a failure means.
struct StartupServices {
  // The splash logo; a file that does not exist gives a splash without one.
  QString logo_path;
  // The splash over a logo path ("" for none); may throw.
  std::function<std::unique_ptr<AnimatedSplashScreen>(const QString& logo_path)> make_splash;
  std::function<std::shared_ptr<const InstallResult>()> check_database;
  // Reaches the trade state.
  std::function<void()> init_state;
  // Session id and start time onto the trade state.
  std::function<void()> init_app_session;
  std::function<bool()> is_first_time;
  // Runs the first-run wizard modally; true when it was accepted.
  std::function<bool()> run_wizard;
  // Reloads the settings models after the wizard saved them.
  std::function<void()> reload_settings;
  // Opens this run's trade_sessions row; its id, or -1.
  std::function<long long()> create_session_row;
  std::function<BrokerConfigState()> broker_state;
  // The broker set-up flow with a reason for the login popup; true when a
  // usable token is stored at its end.
  std::function<bool(const QString& reason)> broker_setup_flow;
  // Runs after the token gate, before the window is built.
  std::function<void()> before_main_window;
  std::function<std::unique_ptr<QWidget>()> make_main_window;
  // Runs the event loop with the shown window; the loop's code.
  std::function<int(QWidget* window)> run_event_loop;
  // After the loop, before start-up returns (the kept threads' wait).
  std::function<void()> after_event_loop;
};

// The real services of the program, except the main window (null until set).
StartupServices default_startup_services();

inline const QString EXPIRED_TOKEN_REASON = QStringLiteral(
    "Your broker access token has expired or has not been generated yet. Please login to continue.");

class StartupSequence {
 public:
  // `argc` must outlive the sequence (the application object keeps it).
  StartupSequence(StartupServices services, std::shared_ptr<StartupPrompter> prompter, int& argc, char** argv);
  ~StartupSequence();
  StartupSequence(const StartupSequence&) = delete;
  StartupSequence& operator=(const StartupSequence&) = delete;

  // The banner, steps 1 to 11 and the event loop; the process exit code.
  int run();

  AnimatedSplashScreen* splash() const;
  QWidget* main_window() const { return window_.data(); }

 private:
  int steps();
  QApplication* _qt_app();
  void _apply_saved_theme();
  void _show_splash();
  void update_splash(const QString& text, int progress);
  void close_splash();
  bool _run_db_init();
  bool _init_state_manager();
  bool _run_onboarding();
  bool _init_db_session();
  bool _run_token_gate();
  bool _launch_main_window();

  StartupServices services_;
  std::shared_ptr<StartupPrompter> prompter_;
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> owned_app_;
  std::unique_ptr<AnimatedSplashScreen> splash_;
  QPointer<QWidget> window_;
};

// A start on a data folder that a running copy uses: says so on standard
// error and in a box (an application object is made for it when none exists),
// and gives the exit code 1. It reads and writes nothing in the folder.
int refuse_second_copy(StartupPrompter& prompter, int& argc, char** argv, const std::filesystem::path& folder,
                       std::optional<long> holder_pid);

// The id of the trade_sessions row start-up opened; nothing before it was
// opened or when opening failed.
std::optional<long long> get_session_id();

// The start-up palette of a theme ("dark", anything else light).
QPalette startup_palette(const QString& theme);

// Opens the row with the stored daily-trade and trading-mode values and the
// active strategy; its id, or -1.
long long open_trading_session_row();

// Builds and loads the four settings models in order; failures are logged.
void _reload_all_settings();

}  // namespace kestrelvane
