/*
 * Runs start-up as a chain of gates, each a small method that turns a service's result or
 * exception into a bool, while steps() fixes their order and says which refusals end the program.
 * run() wraps the chain, so an exception that no gate absorbs is still logged and gives exit code
 * 1. The gates share the prompter and a splash that may be null. The trading-session id reaches
 * other code through one atomic, read by get_session_id. The Qt application has to exist before
 * any widget and outlive them all, which settles the first step and the order of destruction.
 */
#include "gui/startup_sequence.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include "Utils/date_time.h"
#include "gui/gui_logging.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "db/settings_crud.h"
#include "gui/application.h"
#include "gui/broker_setup_flow.h"
#include "gui/prompter.h"
#include "gui/splash_screen.h"
#include "gui/theme_manager.h"
#include "gui/thread_keeper.h"
#include "gui/token_expiry_handler.h"
#include "gui/wizard/OnboardingWizard.h"
#include "hooks/rthook_appdata.h"
#include "settings/daily_trade_setting.h"
#include "settings/onboarding.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/trading_mode_setting.h"

#ifndef KESTREL_ORG_DOMAIN
// The build can supply its own domain by defining the macro; this value applies only when it does
// not.
#define KESTREL_ORG_DOMAIN "kestrelvane.app"
#endif

namespace kestrelvane {
namespace {

// A static inside the function is built on first use, so logging from here does not depend on the
// order in which global objects of different files are initialised.
const Logger& startup_sequence_log() {
  static const Logger logger = get_logger("main");
  return logger;
}

// -1 while no row is open.
std::atomic<long long> g_session_id{-1};

// How long the program waits for kept worker threads after the window closed.
constexpr int KEPT_THREADS_WAIT_MS = 30000;

// Counts runs of the broker set-up flow. With 3 there are at most two retry questions, after the
// first and the second failure; the third failure goes straight to the closing notice.
constexpr int TOKEN_GATE_ATTEMPTS = 3;

// Builds a fresh box for each call. The temporary unique_ptr lives until the end of the full
// expression, so the box exists for the whole modal exec() and is destroyed right after it.
class QtStartupPrompter : public StartupPrompter {
 public:
  void error_box(BoxStyle style, const QString& title, const QString& text) override {
    make_startup_box(style, false, title, text)->exec();
  }
  bool ask(BoxStyle style, const QString& title, const QString& text) override {
    // Any result other than Yes counts as a refusal, including closing the box without an answer.
    return make_startup_box(style, true, title, text)->exec() == QMessageBox::Yes;
  }
};

// Falls back when the group is no object, the key is absent or its value is null. Other values go
// through py_str, so a number stored where a text is expected still gives a text.
std::string text_or(const Json& group, const char* key, const char* fallback) {
  if (!group.is_object() || !group.contains(key) || group.at(key).is_null()) return fallback;
  return py_str(group.at(key));
}

// Tolerates different ways of storing a whole number: 75 is taken as it is and 75.9 is cut to 75.
// A text such as "75", a bool or a null is no JSON number and gives the fallback.
long long whole_or(const Json& group, const char* key, long long fallback) {
  if (!group.is_object() || !group.contains(key)) return fallback;
  const Json& v = group.at(key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return fallback;
}

// The machine's wall-clock time with no zone attached. QTime stops at milliseconds while the last
// argument is in microseconds, so 250 ms becomes 250000.
DateTime machine_local_now() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  return DateTime::naive(d.year(), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), t.hour(),
                         t.minute(), t.second(), t.msec() * 1000);
}

}  // namespace

// A const object at namespace scope is local to its file by default. The extern declarations in
// the header make these texts visible elsewhere, so that header has to stay included above them.
const QString DATABASE_ERROR_TEXT = QStringLiteral(
    "Database initialisation failed.\nCheck the logs/ folder for details.\n\nThe application will now exit.");
const QString STATE_MANAGER_ERROR_TEXT = QStringLiteral(
    "State manager initialisation failed.\nCheck the logs/ folder for details.\n\nThe application will now exit.");
const QString CONTINUE_WITHOUT_SETUP_TEXT = QStringLiteral(
    "You haven't completed the initial setup.\n\nYou can continue with default settings, but some features may not "
    "work.\n\nContinue anyway?");
const QString BROKER_RETRY_TEXT = QStringLiteral(
    "A valid broker configuration and access token are required to use this application.\n\nWould you like to try "
    "again?");
const QString BROKER_GIVE_UP_TEXT = QStringLiteral(
    "Broker setup was not completed.\nThe application cannot start without a valid broker configuration.");

QString launch_error_text(const QString& error) {
  return QStringLiteral("Failed to launch main window:\n") + error +
         QStringLiteral("\n\nPlease check the logs for details.");
}

QString second_copy_text(const QString& folder) {
  return QStringLiteral("Kestrelvane is already running with the data folder\n") + folder +
         QStringLiteral(
             "\n\nTwo copies on one data folder would trade the same orders and the same position, so this copy "
             "places no order and closes now.\n\nUse the copy that is running (it may be hidden in the system "
             "tray), or close it before starting again.");
}

// Needs no StartupSequence. It reports on standard error first, which works without Qt, and then
// tries the box; a box that throws is reported the same way and the result is still 1. Without a
// holder_pid the message leaves out the process part.
int refuse_second_copy(StartupPrompter& prompter, int& argc, char** argv, const std::filesystem::path& folder,
                       std::optional<long> holder_pid) {
  // Logging is not set up: the running copy's log file is its own.
  const std::string pid = holder_pid ? " (process " + std::to_string(*holder_pid) + ")" : std::string();
  std::fprintf(stderr, "[main] Not started: another copy%s is running with the data folder %s\n", pid.c_str(),
               folder.c_str());
  // Flushed before the modal box opens, since that box can stay open for as long as the user
  // leaves it.
  std::fflush(stderr);
  // Declared outside the try block so that it outlives the box. It stays empty when an application
  // exists already, because Qt allows only one at a time.
  std::unique_ptr<QApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  try {
    prompter.error_box(BoxStyle::Plain, SECOND_COPY_TITLE, second_copy_text(QString::fromStdString(folder.string())));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[main] The notice could not be shown: %s\n", e.what());
  }
  return 1;
}

QString startup_error_text(const QString& error) {
  return QStringLiteral("An unexpected error occurred during startup:\n") + error +
         QStringLiteral("\n\nPlease check the logs for details.");
}

// Builds without running, so a caller can look at the buttons and the text without entering a
// modal loop. The box has no parent in any of the branches, which leaves the returned unique_ptr
// as its owner.
std::unique_ptr<QMessageBox> make_startup_box(BoxStyle style, bool question, const QString& title,
                                              const QString& text) {
  if (style == BoxStyle::Themed) {
    auto box = question ? make_themed_message_box(nullptr, title, text, QMessageBox::Yes | QMessageBox::No,
                                                  QMessageBox::Question)
                        : make_themed_message_box(nullptr, title, text, QMessageBox::Ok, QMessageBox::Critical);
    if (question) box->setDefaultButton(QMessageBox::Yes);
    return box;
  }
  if (question) {
    auto box = make_question_box(nullptr, title, text);
    box->setDefaultButton(QMessageBox::Yes);
    return box;
  }
  auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, title, text, QMessageBox::Ok);
  // Qt's default format guesses rich text from what looks like tags. Error texts carry exception
  // messages, so anything in angle brackets has to appear as written instead of being rendered.
  box->setTextFormat(Qt::PlainText);
  return box;
}

std::unique_ptr<StartupPrompter> make_qt_startup_prompter() { return std::make_unique<QtStartupPrompter>(); }

// Turns -1, zero and any other negative value into "no session". The id is atomic, so this can be
// called from a thread other than the one running start-up.
std::optional<long long> get_session_id() {
  const long long id = g_session_id.load();
  if (id <= 0) return std::nullopt;
  return id;
}

// The comparison is exact, so "Dark" with a capital gives the light palette too.
QPalette startup_palette(const QString& theme) {
  const bool dark = theme == QLatin1String("dark");
  auto colour = [dark](const char* on_dark, const char* on_light) { return QColor(dark ? on_dark : on_light); };
  QPalette p;
  p.setColor(QPalette::Window, colour("#0d1117", "#ffffff"));
  p.setColor(QPalette::WindowText, colour("#e6edf3", "#1f2328"));
  p.setColor(QPalette::Base, colour("#161b22", "#f6f8fa"));
  p.setColor(QPalette::AlternateBase, colour("#21262d", "#eaeef2"));
  p.setColor(QPalette::Text, colour("#e6edf3", "#1f2328"));
  p.setColor(QPalette::Button, colour("#21262d", "#eaeef2"));
  p.setColor(QPalette::ButtonText, colour("#e6edf3", "#1f2328"));
  p.setColor(QPalette::Highlight, colour("#388bfd", "#0969da"));
  p.setColor(QPalette::HighlightedText, colour("#ffffff", "#ffffff"));
  p.setColor(QPalette::ToolTipBase, colour("#161b22", "#f6f8fa"));
  p.setColor(QPalette::ToolTipText, colour("#e6edf3", "#1f2328"));
  // These two have to follow the calls above: setColor without a group writes the role into all
  // groups, Disabled included, and would overwrite them.
  p.setColor(QPalette::Disabled, QPalette::Text, colour("#484f58", "#afb8c1"));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, colour("#484f58", "#afb8c1"));
  return p;
}

// Missing settings still open a row: with nothing stored it is a PAPER session on NSE for NIFTY
// with lot size 65 and 1m history. An exception from create() passes through to _init_db_session,
// which treats it like an id of zero or less.
long long open_trading_session_row() {
  const Json daily = daily_trade().get();
  const Json mode = trading_mode().get();
  return sessions().create(text_or(mode, "mode", "PAPER"), text_or(daily, "exchange", "NSE"),
                           text_or(daily, "derivative", "NIFTY"), whole_or(daily, "lot_size", 65),
                           text_or(daily, "history_interval", "1m"), strategies().get_active_slug());
}

// One try block covers all four loads, so the first that throws skips the ones after it. The
// exception stops here, and _run_onboarding goes on in either case.
void _reload_all_settings() {
  try {
    BrokerageSetting brokerage_model;
    brokerage_model.load();
    DailyTradeSetting daily_model;
    daily_model.load();
    ProfitStoplossSetting profit_model;
    profit_model.load();
    TradingModeSetting mode_model;
    mode_model.load();
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._reload_all_settings] Failed to reload settings: {}", e.what());
  }
}

// The lambdas reach their global services only when called, so building this struct opens no
// database and no trade state, and single members can be replaced afterwards. make_main_window has
// to be set by the caller; left empty, it makes _launch_main_window end start-up with its error
// box.
StartupServices default_startup_services() {
  StartupServices s;
  s.logo_path = QString::fromStdString(resource_path("assets/logo.png").string());
  s.make_splash = [](const QString& logo) { return std::make_unique<AnimatedSplashScreen>(logo); };
  s.check_database = [] { return run_startup_check(); };
  // Only the call matters: a trade state that cannot be reached shows up as an exception, which
  // _init_state_manager turns into a failed gate.
  s.init_state = [] { (void)state_manager().get_state(); };
  // Writes to the shared trade state, so it belongs after init_state. This text id is separate
  // from the numeric id of the trade_sessions row, which _init_db_session sets later.
  s.init_app_session = [] {
    const std::string id = generate_session_id();
    const DateTime started = machine_local_now();
    TradeState& state = state_manager().get_state();
    state.set_app_session_id(id);
    state.set_session_start_time(started);
    startup_sequence_log().info("[main._init_app_session] App session ID: {}", id);
    startup_sequence_log().info("[main._init_app_session] Session started at: {}", started.isoformat());
  };
  s.is_first_time = [] { return is_first_time(); };
  s.run_wizard = [] { return make_onboarding_wizard()->exec() == QDialog::Accepted; };
  s.reload_settings = [] { _reload_all_settings(); };
  s.create_session_row = [] { return open_trading_session_row(); };
  s.broker_state = [] { return detect_broker_config_state().state; };
  s.broker_setup_flow = [](const QString& reason) { return show_broker_setup_flow(nullptr, reason); };
  s.before_main_window = [] { (void)token_expiry_handler(); };
  s.run_event_loop = [](QWidget*) { return QApplication::exec(); };
  s.after_event_loop = [] {
    // A false result leads only to a warning with the number of threads left; the exit code is
    // already fixed by then.
    if (!thread_keeper().wait_all(KEPT_THREADS_WAIT_MS)) {
      startup_sequence_log().warning("[main.main] {} worker thread(s) still running at exit", thread_keeper().count());
    }
  };
  return s;
}

// argc_ is bound as a reference and not copied, because QApplication keeps that reference and may
// change the count when it removes arguments meant for Qt.
StartupSequence::StartupSequence(StartupServices services, std::shared_ptr<StartupPrompter> prompter, int& argc,
                                 char** argv)
    : services_(std::move(services)), prompter_(std::move(prompter)), argc_(argc), argv_(argv) {}

// Widgets go before the application, since a QWidget must not outlive its QApplication. The window
// needs the explicit delete because a QPointer does not own its target; after a normal run it is
// null already and the delete does nothing.
StartupSequence::~StartupSequence() {
  delete window_.data();
  splash_.reset();
  owned_app_.reset();
}

AnimatedSplashScreen* StartupSequence::splash() const { return splash_.get(); }

int StartupSequence::run() {
  startup_sequence_log().info("{}", std::string(60, '='));
  startup_sequence_log().info("  Kestrel Vane — starting up");
  startup_sequence_log().info("{}", std::string(60, '='));
  try {
    return steps();
  } catch (const std::exception& e) {
    startup_sequence_log().critical("[main.main] Unhandled exception: {}", e.what());
    close_splash();
    try {
      // A message box cannot be built without a QApplication, which is the case when _qt_app
      // itself failed. The log entry is then the only report.
      if (QApplication::instance()) {
        prompter_->error_box(BoxStyle::Themed, QStringLiteral("Startup Error"),
                             startup_error_text(QString::fromUtf8(e.what())));
      }
    } catch (const std::exception&) {
      // The exit code is 1 whether the box could be shown or not.
    }
    return 1;
  }
}

// Refusals weigh differently: the database, the trade state, onboarding, the token gate and the
// main window end the run with 1, while the application session and the trading-session row cost
// only a warning. A run that gets through returns the event loop's code.
int StartupSequence::steps() {
  // Comes first because the splash and the boxes below need an application object.
  _qt_app();
  _apply_saved_theme();
  _show_splash();
  update_splash(QStringLiteral("Initializing application..."), 0);

  update_splash(QStringLiteral("Initializing database..."), 10);
  if (!_run_db_init()) {
    close_splash();
    prompter_->error_box(BoxStyle::Themed, QStringLiteral("Database Error"), DATABASE_ERROR_TEXT);
    return 1;
  }

  update_splash(QStringLiteral("Initializing state manager..."), 20);
  if (!_init_state_manager()) {
    close_splash();
    prompter_->error_box(BoxStyle::Themed, QStringLiteral("State Manager Error"), STATE_MANAGER_ERROR_TEXT);
    return 1;
  }

  update_splash(QStringLiteral("Initializing application session..."), 15);
  try {
    services_.init_app_session();
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._init_app_session] Failed: {}", e.what());
    startup_sequence_log().warning("[main.main] Application session initialization failed, continuing anyway");
  }

  update_splash(QStringLiteral("Checking first-time setup..."), 35);
  // False comes only from a user who cancelled the wizard and then declined to go on; an exception
  // inside the gate counts as going on.
  if (!_run_onboarding()) {
    startup_sequence_log().info("[main.main] User chose to exit after onboarding");
    close_splash();
    return 1;
  }

  update_splash(QStringLiteral("Creating trading session..."), 25);
  if (!_init_db_session()) {
    startup_sequence_log().warning("[main.main] Database session creation failed, continuing with limited functionality");
  }

  if (!_run_token_gate()) {
    startup_sequence_log().warning("[main.main] Token gate rejected — exiting");
    close_splash();
    return 1;
  }

  update_splash(QStringLiteral("Loading main window..."), 80);
  // On failure the method has closed the splash and shown its own box before it returns, so
  // nothing is left to report here.
  if (!_launch_main_window()) return 1;
  update_splash(QStringLiteral("Ready!"), 100);

  QWidget* window = window_.data();
  window->show();
  window->raise();
  window->activateWindow();
  // close_splash keeps the object, so this branch also runs after the token gate has closed the
  // splash.
  if (splash_) {
    // The lambda runs later, from inside the event loop, when either widget may be gone; the
    // QPointers then read as null. The splash is also the timer's context object, so destroying it
    // cancels the call.
    QPointer<AnimatedSplashScreen> splash = splash_.get();
    QPointer<QWidget> shown = window;
    QTimer::singleShot(100, splash_.get(), [splash, shown] {
      if (splash) splash->finish_with_main_window(shown.data());
    });
  }
  const int code = services_.run_event_loop(window);
  startup_sequence_log().info("[main.main] Application exited with code {}", code);
  // The window's destructor runs before after_event_loop, so threads it leaves behind with the
  // keeper are covered by that wait. window_ turns null here, which keeps the sequence's own
  // destructor from deleting it again.
  delete window_.data();
  if (services_.after_event_loop) services_.after_event_loop();
  return code;
}

// Uses an application that exists already without taking ownership; owned_app_ is filled only when
// one is made here. A failure is logged and thrown on to run(), since no later step works without
// the application.
QApplication* StartupSequence::_qt_app() {
  try {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
      owned_app_ = std::make_unique<KestrelApplication>(argc_, argv_);
      app = owned_app_.get();
    }
    // QSettings built without arguments and QStandardPaths derive their locations from these
    // names. They are therefore set before later steps run, and changing one moves where such data
    // is looked for.
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelvane"));
    QCoreApplication::setOrganizationName(QStringLiteral("Marrowfield"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(KESTREL_ORG_DOMAIN));
    return app;
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._qt_app] Failed: {}", e.what());
    throw;
  }
}

// Two separate try blocks: a preference that cannot be read falls back to dark and still gets its
// palette, and a palette that cannot be applied does not stop start-up.
void StartupSequence::_apply_saved_theme() {
  QString theme = QStringLiteral("dark");
  try {
    theme_manager().load_preference();
    theme = theme_manager().current_theme();
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._apply_saved_theme] Failed: {}", e.what());
    theme = QStringLiteral("dark");
  }
  try {
    QApplication::setPalette(startup_palette(theme));
  } catch (const std::exception& e) {
    startup_sequence_log().warning("[main._apply_theme_palette] Could not apply palette: {}", e.what());
  }
}

// The splash is optional. A failure leaves splash_ null, and the later uses check for that.
void StartupSequence::_show_splash() {
  try {
    QString logo = services_.logo_path;
    if (logo.isEmpty() || !QFileInfo(logo).isFile()) {
      startup_sequence_log().warning("[main._show_splash] Logo file not found, using default");
      logo.clear();
    }
    splash_ = services_.make_splash(logo);
    if (splash_) splash_->show();
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._show_splash] Failed: {}", e.what());
    splash_.reset();
  }
}

// Without a splash this skips the pass over the event queue as well. Handlers that run in that
// pass do so in the middle of start-up, before the main window exists.
void StartupSequence::update_splash(const QString& text, int progress) {
  if (!splash_) return;
  splash_->set_status(text);
  splash_->set_progress(progress);
  QCoreApplication::processEvents();
}

// Can be called more than once on one path, as when the token gate closes the splash and a launch
// error then closes it again.
void StartupSequence::close_splash() {
  if (!splash_) return;
  try {
    splash_->close();
  } catch (const std::exception&) {
    // Closing is best effort on the way out.
  }
}

// No result object, a result that is not ok and an exception all give the same false. steps()
// shows one text for them, so only the log tells them apart.
bool StartupSequence::_run_db_init() {
  try {
    const auto result = services_.check_database();
    if (!result || !result->ok) {
      startup_sequence_log().critical("[main._run_db_init] DB initialisation failed:\n{}", result ? result->summary() : std::string());
      return false;
    }
    startup_sequence_log().info("[main._run_db_init] Database ready");
    return true;
  } catch (const std::exception& e) {
    startup_sequence_log().critical("[main._run_db_init] DB initialisation raised an exception: {}", e.what());
    return false;
  }
}

bool StartupSequence::_init_state_manager() {
  try {
    services_.init_state();
    startup_sequence_log().info("[main._init_state_manager] State manager ready");
    return true;
  } catch (const std::exception& e) {
    startup_sequence_log().critical("[main._init_state_manager] State manager initialisation failed: {}", e.what());
    return false;
  }
}

// An accepted wizard reloads the settings and goes on. After a cancelled one the user decides, and
// Yes goes on with the settings as they were, without a reload. An exception counts as going on.
bool StartupSequence::_run_onboarding() {
  try {
    if (!services_.is_first_time()) {
      startup_sequence_log().info("[main._run_onboarding] Not first time - skipping onboarding");
      return true;
    }
    // Hidden and not closed, because the remaining steps use the splash again.
    if (splash_) splash_->hide();
    bool go_on = services_.run_wizard();
    if (go_on) {
      services_.reload_settings();
    } else {
      startup_sequence_log().warning("[main._run_onboarding] Onboarding cancelled by user");
      // Asked before the splash returns: it stays on top and would hide the box.
      go_on = prompter_->ask(BoxStyle::Themed, QStringLiteral("Continue without setup?"), CONTINUE_WITHOUT_SETUP_TEXT);
    }
    if (go_on && splash_) splash_->show();
    return go_on;
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._run_onboarding] Failed — skipping onboarding: {}", e.what());
    return true;
  }
}

bool StartupSequence::_init_db_session() {
  // Cleared first, so that a failure below leaves get_session_id empty instead of reporting a row
  // from an earlier call in the same process.
  g_session_id.store(-1);
  long long id = -1;
  try {
    id = services_.create_session_row();
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._init_db_session] Failed: {}", e.what());
    id = -1;
  }
  // Catches both the -1 left by an exception and a service that returned no usable id. Valid row
  // ids therefore have to start at 1.
  if (id <= 0) {
    startup_sequence_log().error("[main._init_db_session] Failed to create database session");
    return false;
  }
  startup_sequence_log().info("[main._init_db_session] Database session created with ID: {}", id);
  // The trade state gets the id before the atomic does, so get_session_id reports the row only
  // once the trade state has been given it.
  state_manager().get_state().set_session_id(id);
  g_session_id.store(id);
  return true;
}

// A valid token passes at once. Otherwise the longest path is fail, ask, fail, ask, fail, notice.
// Answering No to either question ends the gate without the notice, as the user has already chosen
// to leave.
bool StartupSequence::_run_token_gate() {
  try {
    const BrokerConfigState state = services_.broker_state();
    if (state == BrokerConfigState::TOKEN_VALID) {
      startup_sequence_log().info("[main._run_token_gate] Token valid — proceeding to main window");
      return true;
    }
    // Unlike onboarding, this path does not show the splash again; later progress updates go to a
    // closed widget.
    close_splash();
    const QString reason = state == BrokerConfigState::TOKEN_EXPIRED ? EXPIRED_TOKEN_REASON : QString();
    startup_sequence_log().warning("[main._run_token_gate] Broker state={} — showing setup flow", to_string(state));
    for (int attempt = 1; attempt <= TOKEN_GATE_ATTEMPTS; ++attempt) {
      if (services_.broker_setup_flow(reason)) {
        startup_sequence_log().info("[main._run_token_gate] Setup flow completed on attempt {}", attempt);
        return true;
      }
      if (attempt < TOKEN_GATE_ATTEMPTS &&
          !prompter_->ask(BoxStyle::Plain, QStringLiteral("Broker Setup Required"), BROKER_RETRY_TEXT)) {
        startup_sequence_log().warning("[main._run_token_gate] User chose not to retry — exiting");
        return false;
      }
    }
    prompter_->error_box(BoxStyle::Plain, QStringLiteral("Broker Setup Required"), BROKER_GIVE_UP_TEXT);
    startup_sequence_log().warning("[main._run_token_gate] Max attempts reached — exiting");
    return false;
  } catch (const std::exception& e) {
    startup_sequence_log().error("[main._run_token_gate] Unexpected error: {}", e.what());
    return true;
  }
}

bool StartupSequence::_launch_main_window() {
  try {
    if (services_.before_main_window) services_.before_main_window();
  } catch (const std::exception& e) {
    // The window still works without the expiry handler's periodic check.
    startup_sequence_log().error("[main._launch_main_window] Token-expiry handler failed: {}", e.what());
  }
  try {
    // Both throws land in the catch below, so a factory that is not set, one that gives null and
    // one that throws end in the same log entry and box.
    if (!services_.make_main_window) throw std::runtime_error("no main window is available in this build");
    std::unique_ptr<QWidget> window = services_.make_main_window();
    if (!window) throw std::runtime_error("the main window could not be built");
    // Ownership leaves the unique_ptr here. From now on steps() or the destructor deletes the
    // window through window_; if something else deletes it earlier, the QPointer turns null and
    // those deletes do nothing.
    window_ = window.release();
    return true;
  } catch (const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    startup_sequence_log().critical("[main._launch_main_window] Failed to launch main window: {}", e.what());
    close_splash();
    prompter_->error_box(BoxStyle::Plain, QStringLiteral("Launch Error"), launch_error_text(error));
    return false;
  }
}

}  // namespace kestrelvane
