// The start-up sequence over scripted services: which boxes each ending gate
// shows (after the splash has closed) and its exit code, which failures let
// start-up go on, the splash texts and progress in order, the token gate's
// attempts; then the real storage services with scripted broker dialogs.
#include "gui/gui_logging.h"
#include "gui/startup_sequence.h"

#include <deque>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "db/settings_crud.h"
#include "gui/splash_screen.h"
#include "support/gui/broker_dialog_doubles.h"
#include "support/log_capture.h"
#include "support/singletons.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

struct Prompt {
  QString kind;  // "box" or "ask"
  BoxStyle style;
  QString title;
  QString text;
  bool splash_visible;
};

class RecordingPrompter : public StartupPrompter {
 public:
  void error_box(BoxStyle style, const QString& title, const QString& text) override {
    // Splash visibility is sampled at the moment of the call, since by the end of the run the
    // splash is gone in any case.
    shown.push_back({"box", style, title, text, splash_up()});
  }
  bool ask(BoxStyle style, const QString& title, const QString& text) override {
    shown.push_back({"ask", style, title, text, splash_up()});
    // With no scripted answer left the reply is No, so a script that is too short ends the run
    // instead of blocking it.
    if (answers.empty()) return false;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  bool splash_up() const { return splash && *splash && (*splash)->isVisible(); }

  std::vector<Prompt> shown;
  std::deque<bool> answers;
  // Points at the caller's pointer, not at the splash, because the prompter is made before the
  // splash exists. Left null, as in the storage test, it makes every prompt count as shown without
  // a splash.
  AnimatedSplashScreen** splash = nullptr;
};

std::shared_ptr<const InstallResult> db_result(bool ok) {
  auto r = std::make_shared<InstallResult>();
  r->ok = ok;
  r->db_path = "/tmp/x/trading.db";
  // The failed result carries an error as well as the flag, as material for the summary that is
  // logged.
  if (!ok) r->errors.push_back("disk I/O error");
  return r;
}

// One run of the sequence with scripted services.
struct StartupRun {
  // the script
  std::function<std::shared_ptr<const InstallResult>()> db = [] { return db_result(true); };
  // Left at their defaults, the script fields describe a run where everything succeeds: no
  // first-time setup, row 7, a valid token. A test sets just the fields it wants to go
  // differently.
  std::function<void()> state = [] {};
  std::function<void()> app_session = [] {};
  std::function<bool()> first_time = [] { return false; };
  bool wizard_accepts = true;
  std::function<long long()> row = [] { return 7LL; };
  std::function<BrokerConfigState()> broker = [] { return BrokerConfigState::TOKEN_VALID; };
  // One result for each pass through the broker set-up; once the list is empty a pass fails.
  // Scripts for failed attempts therefore leave it alone.
  std::deque<bool> flow_results;
  std::deque<bool> answers;
  bool window_fails = false;
  bool loop_fails = false;

  // what happened
  int code = -99;
  std::vector<Prompt> prompts;
  QStringList events;
  QStringList statuses;
  QList<int> progress;
  QStringList flow_reasons;
  // Read when the window factory is called, which shows whether the splash was still covering the
  // start-up work at that point.
  bool splash_up_at_window = false;
  bool splash_closed_after_loop = false;

  int go() {
    // An observing pointer only: ownership passes to the sequence with the returned unique_ptr.
    // The services and the prompter refer to this local, so it is declared before the sequence and
    // outlives it.
    AnimatedSplashScreen* splash = nullptr;
    auto prompter = std::make_shared<RecordingPrompter>();
    prompter->answers = answers;
    prompter->splash = &splash;
    StartupServices s;
    s.logo_path = QString();
    s.make_splash = [&](const QString& logo) {
      auto made = std::make_unique<AnimatedSplashScreen>(logo);
      splash = made.get();
      // Connected before the splash is handed over, so the very first text and progress value are
      // recorded.
      QObject::connect(made.get(), &AnimatedSplashScreen::status_updated, [&](const QString& t) { statuses << t; });
      QObject::connect(made.get(), &AnimatedSplashScreen::progress_updated, [&](int p) { progress << p; });
      return made;
    };
    s.check_database = db;
    s.init_state = state;
    s.init_app_session = app_session;
    s.is_first_time = first_time;
    s.run_wizard = [&] {
      // The event's name tells whether the splash was visible: "wizard over splash" if it was,
      // plain "wizard" if not. A test that expects "wizard" thereby checks that the splash was out
      // of the way.
      events << QStringLiteral("wizard%1").arg(splash && splash->isVisible() ? " over splash" : "");
      return wizard_accepts;
    };
    s.reload_settings = [&] { events << "reload"; };
    s.create_session_row = [&] {
      events << "row";
      return row();
    };
    s.broker_state = broker;
    s.broker_setup_flow = [&](const QString& reason) {
      flow_reasons << reason;
      if (flow_results.empty()) return false;
      const bool r = flow_results.front();
      flow_results.pop_front();
      return r;
    };
    s.before_main_window = [&] { events << "expiry handler"; };
    s.make_main_window = [&]() -> std::unique_ptr<QWidget> {
      // Recorded before the possible throw, so a window that fails to build still counts as
      // attempted.
      events << "window";
      splash_up_at_window = splash && splash->isVisible();
      // The markup in the message lets the test see that the box receives it unchanged.
      if (window_fails) throw std::runtime_error("no screen <b>here</b>");
      return std::make_unique<QWidget>();
    };
    s.run_event_loop = [&](QWidget* w) {
      // The window's visibility is noted on entry, which proves that it was shown before the loop
      // and not by it.
      events << (w->isVisible() ? "loop with window shown" : "loop without window");
      if (loop_fails) throw std::runtime_error("loop broke");
      // The splash closes a while after the window is shown, and needs events to do so. This loop
      // therefore processes them until it is gone, for at most 20 seconds.
      if (splash) splash_closed_after_loop = QTest::qWaitFor([&] { return !splash->isVisible(); }, 20000);
      return 0;
    };
    s.after_event_loop = [&] { events << "after loop"; };
    int argc = 1;
    // A writable array, because argv takes char* and a string literal is const.
    char name[] = "kestrelvane";
    char* argv[] = {name, nullptr};
    StartupSequence sequence(std::move(s), prompter, argc, argv);
    code = sequence.run();
    prompts = prompter->shown;
    return code;
  }
};

class StartupSequenceTest : public ::testing::Test {
 protected:
  // Session id and application state live in singletons; resetting them before and after keeps one
  // test's values out of the next.
  StartupSequenceTest() { test::reset_all_singletons(); }
  ~StartupSequenceTest() override { test::reset_all_singletons(); }
};

const QString DB_TEXT =
    "Database initialisation failed.\nCheck the logs/ folder for details.\n\nThe application will now exit.";
const QString STATE_TEXT =
    "State manager initialisation failed.\nCheck the logs/ folder for details.\n\nThe application will now exit.";
const QString NO_SETUP_TEXT =
    "You haven't completed the initial setup.\n\nYou can continue with default settings, but some features may not "
    "work.\n\nContinue anyway?";
const QString RETRY_TEXT =
    "A valid broker configuration and access token are required to use this application.\n\nWould you like to try "
    "again?";
const QString GIVE_UP_TEXT =
    "Broker setup was not completed.\nThe application cannot start without a valid broker configuration.";

TEST_F(StartupSequenceTest, EachGateEndsOrGoesOnWithItsBoxesAndCode) {
  using S = BrokerConfigState;
  // Has no field for the splash: it must be down for every prompt, and the loop below checks that
  // for all cases alike.
  struct Expected {
    QString kind;
    BoxStyle style;
    QString title;
    QString text;
  };
  struct Case {
    const char* name;
    std::function<void(StartupRun&)> script;
    int code;
    std::vector<Expected> prompts;
    // True whenever the factory was called, so also for "window failing", where it throws.
    bool window;   // the main window was built
    std::string log;  // a line that must be logged
  };
  // The lambda it returns yields void, which fits the state and session steps. Steps that return a
  // value need a lambda with their own return type, written out in the table.
  auto throws = [](const char* what) { return [what]() -> void { throw std::runtime_error(what); }; };
  const std::vector<Case> cases = {
      {"database not ok", [](StartupRun& r) { r.db = [] { return db_result(false); }; }, 1,
       {{"box", BoxStyle::Themed, "Database Error", DB_TEXT}}, false,
       // The summary's line breaks are written escaped: one record, one line.
       "[main._run_db_init] DB initialisation failed:\\nDatabase : /tmp/x/trading.db\\nStatus   : FAILED"},
      {"database check raising",
       [](StartupRun& r) { r.db = []() -> std::shared_ptr<const InstallResult> { throw std::runtime_error("locked"); }; }, 1,
       {{"box", BoxStyle::Themed, "Database Error", DB_TEXT}}, false,
       "[main._run_db_init] DB initialisation raised an exception: locked"},
      {"state manager", [&](StartupRun& r) { r.state = throws("no state"); }, 1,
       {{"box", BoxStyle::Themed, "State Manager Error", STATE_TEXT}}, false,
       "[main._init_state_manager] State manager initialisation failed: no state"},
      {"wizard declined, No", [](StartupRun& r) {
         r.first_time = [] { return true; };
         r.wizard_accepts = false;
         // A declined wizard leads to a question, not straight to the exit; this No is what ends
         // the run.
         r.answers = {false};
       }, 1, {{"ask", BoxStyle::Themed, "Continue without setup?", NO_SETUP_TEXT}}, false,
       "[main.main] User chose to exit after onboarding"},
      {"gate declined after attempt 1", [](StartupRun& r) {
         r.broker = [] { return S::NOT_CONFIGURED; };
         // No set-up results are scripted, so attempt 1 fails, the question comes, and this No
         // ends the run before attempt 2.
         r.answers = {false};
       }, 1, {{"ask", BoxStyle::Plain, "Broker Setup Required", RETRY_TEXT}}, false,
       "[main._run_token_gate] User chose not to retry — exiting"},
      {"three failed attempts", [](StartupRun& r) {
         r.broker = [] { return S::CONFIGURED_NO_TOKEN; };
         // Three attempts need just two answers: the question follows attempts 1 and 2, while
         // attempt 3 leads straight to the closing box.
         r.answers = {true, true};
       }, 1,
       {{"ask", BoxStyle::Plain, "Broker Setup Required", RETRY_TEXT},
        {"ask", BoxStyle::Plain, "Broker Setup Required", RETRY_TEXT},
        {"box", BoxStyle::Plain, "Broker Setup Required", GIVE_UP_TEXT}},
       false, "[main._run_token_gate] Max attempts reached — exiting"},
      {"window failing", [](StartupRun& r) { r.window_fails = true; }, 1,
       {{"box", BoxStyle::Plain, "Launch Error",
         "Failed to launch main window:\nno screen <b>here</b>\n\nPlease check the logs for details."}},
       true, "[main._launch_main_window] Failed to launch main window: no screen <b>here</b>"},
      {"any other failure", [](StartupRun& r) { r.loop_fails = true; }, 1,
       {{"box", BoxStyle::Themed, "Startup Error",
         "An unexpected error occurred during startup:\nloop broke\n\nPlease check the logs for details."}},
       true, "[main.main] Unhandled exception: loop broke"},
      {"session values failing", [&](StartupRun& r) { r.app_session = throws("no uuid"); }, 0, {}, true,
       "[main.main] Application session initialization failed, continuing anyway"},
      {"first-run step failing", [](StartupRun& r) { r.first_time = []() -> bool { throw std::runtime_error("kv"); }; }, 0,
       {}, true, "[main._run_onboarding] Failed — skipping onboarding: kv"},
      {"row not created", [](StartupRun& r) { r.row = [] { return -1LL; }; }, 0, {}, true,
       "[main.main] Database session creation failed, continuing with limited functionality"},
      {"row raising", [](StartupRun& r) { r.row = []() -> long long { throw std::runtime_error("full"); }; }, 0, {}, true,
       "[main._init_db_session] Failed to create database session"},
      {"gate failing unexpectedly", [](StartupRun& r) {
         // An exception from the state check is treated differently from a missing token: it is
         // logged, no box appears and start-up goes on to the window with code 0.
         r.broker = []() -> S { throw std::runtime_error("guard"); };
       }, 0, {}, true, "[main._run_token_gate] Unexpected error: guard"},
      {"expired token, retried and logged in on attempt 2", [](StartupRun& r) {
         r.broker = [] { return S::TOKEN_EXPIRED; };
         // Attempt 1 fails, the Yes below allows another, and attempt 2 succeeds: one question, no
         // closing box, and the window opens.
         r.flow_results = {false, true};
         r.answers = {true};
       }, 0, {{"ask", BoxStyle::Plain, "Broker Setup Required", RETRY_TEXT}}, true,
       "[main._run_token_gate] Setup flow completed on attempt 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets once for the whole test, so each case has to do it again, or a session id
    // from the case before would remain.
    test::reset_all_singletons();
    // A new capture for each case, so that a line logged by an earlier one cannot satisfy this
    // one's check.
    test::LogCapture logs;
    StartupRun run;
    c.script(run);
    EXPECT_EQ(run.go(), c.code);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(run.prompts.size(), c.prompts.size());
    for (std::size_t i = 0; i < c.prompts.size(); ++i) {
      EXPECT_EQ(run.prompts[i].kind, c.prompts[i].kind);
      EXPECT_EQ(run.prompts[i].style, c.prompts[i].style);
      EXPECT_EQ(run.prompts[i].title, c.prompts[i].title);
      EXPECT_EQ(run.prompts[i].text, c.prompts[i].text);
      // Every box comes after the splash has gone.
      EXPECT_FALSE(run.prompts[i].splash_visible) << run.prompts[i].title.toStdString();
    }
    EXPECT_EQ(run.events.contains("window"), c.window);
    EXPECT_TRUE(logs.contains(c.log)) << logs.all_text();
    // Code 1 rules out the clean-up step even where the loop had been entered and threw. Code 0
    // requires both a shown window and the logged exit, so a failure that start-up tolerates must
    // not cut the rest short.
    if (c.code == 1) {
      EXPECT_FALSE(run.events.contains("after loop"));
    } else {
      EXPECT_TRUE(run.events.contains("loop with window shown"));
      EXPECT_TRUE(logs.contains("[main.main] Application exited with code 0"));
    }
  }
}

TEST_F(StartupSequenceTest, ValidTokenKeepsTheSplashUntilTheWindowIsShownWithTextsInOrder) {
  test::LogCapture logs;
  StartupRun run;
  EXPECT_EQ(run.go(), 0);
  EXPECT_EQ(run.statuses, (QStringList{"Initializing application...", "Initializing database...",
                                       "Initializing state manager...", "Initializing application session...",
                                       "Checking first-time setup...", "Creating trading session...",
                                       "Loading main window...", "Ready!"}));
  // The values are not a rising series: they drop from 20 to 15 and from 35 to 25. The list fixes
  // what is sent, and in which order.
  EXPECT_EQ(run.progress, (QList<int>{0, 10, 20, 15, 35, 25, 80, 100}));
  EXPECT_TRUE(run.prompts.empty());
  // A valid token passes the gate without entering the set-up flow at all.
  EXPECT_TRUE(run.flow_reasons.isEmpty());
  EXPECT_TRUE(run.splash_up_at_window);
  EXPECT_TRUE(run.splash_closed_after_loop);
  // The session row comes before the window, and the expiry handler is in place before the window
  // is built.
  EXPECT_EQ(run.events, (QStringList{"row", "expiry handler", "window", "loop with window shown", "after loop"}));
  // The 7 from the scripted row must reach both places that hold it: the global session id and the
  // state manager.
  EXPECT_EQ(get_session_id(), 7);
  EXPECT_EQ(state_manager().get_state().session_id(), 7);
  EXPECT_TRUE(logs.contains("[main._run_token_gate] Token valid — proceeding to main window"));
  EXPECT_TRUE(logs.contains("  Kestrel Vane — starting up"));
  // No logo given: one warning, a splash without one.
  EXPECT_EQ(logs.count("[main._show_splash] Logo file not found, using default"), 1u);
}

TEST_F(StartupSequenceTest, WizardRunsWithoutTheSplashAndTheGateReasonFollowsTheState) {
  StartupRun accepted;
  accepted.first_time = [] { return true; };
  accepted.broker = [] { return BrokerConfigState::NOT_CONFIGURED; };
  accepted.flow_results = {true};
  EXPECT_EQ(accepted.go(), 0);
  // Settings are reloaded after an accepted wizard and before the row is created, so the row can
  // be based on what the wizard saved.
  EXPECT_EQ(accepted.events.mid(0, 3), (QStringList{"wizard", "reload", "row"}));
  // One call with an empty reason, which differs from no call: an unconfigured broker enters the
  // flow without an explanation.
  EXPECT_EQ(accepted.flow_reasons, QStringList{""});
  EXPECT_FALSE(accepted.splash_up_at_window);  // closed before the broker dialogs, not shown again

  StartupRun declined_yes;
  declined_yes.first_time = [] { return true; };
  declined_yes.wizard_accepts = false;
  declined_yes.answers = {true};
  // The run above left id 7 behind and nothing resets the singletons in between, so the empty id
  // expected below shows that a failed row clears the old value.
  declined_yes.row = [] { return -1LL; };
  declined_yes.broker = [] { return BrokerConfigState::TOKEN_EXPIRED; };
  declined_yes.flow_results = {true};
  EXPECT_EQ(declined_yes.go(), 0);
  EXPECT_FALSE(declined_yes.events.contains("reload"));
  EXPECT_TRUE(declined_yes.events.contains("row"));
  // An expired token is the state that gives the dialogs a reason to show.
  EXPECT_EQ(declined_yes.flow_reasons, QStringList{EXPIRED_TOKEN_REASON});
  // The row failed: no id, and the window opened all the same.
  EXPECT_EQ(get_session_id(), std::nullopt);
  EXPECT_TRUE(declined_yes.events.contains("loop with window shown"));
}

// The real storage services, the real broker set-up flow with scripted dialogs.
class StartupStorageTest : public test::InstalledStorageTest {};

TEST_F(StartupStorageTest, CancelledWizardAnsweredYesOpensTheRowAndTheSavedBrokerGoesOnToLogin) {
  // The slug and the lot size stored here are looked for again in the session row at the end,
  // which shows that the row is filled from the database.
  ASSERT_TRUE(strategies().create("trend-rider", "Trend Rider"));
  ASSERT_TRUE(strategies().set_active(std::string("trend-rider")));
  ASSERT_TRUE(daily_trade().update_field("lot_size", 75));
  test::ScriptedBrokerDialogs dialogs;
  // Saves a complete configuration and accepts, which lets the flow go on to the login dialog.
  dialogs.settings = [](BrokerageSetting& model) {
    model.set_client_id("CID-1");
    model.set_secret_key("SK-1");
    model.set_redirect_uri("https://127.0.0.1/cb");
    EXPECT_TRUE(model.save());
    return static_cast<int>(QDialog::Accepted);
  };
  // Completing the login with a token makes the first attempt succeed, so no retry question is
  // asked.
  dialogs.login = [](test::ScriptedLoginPopup& popup) { return popup.complete("tok-1"); };

  auto prompter = std::make_shared<RecordingPrompter>();
  // A single Yes, for the question about going on without setup; a second question would get No.
  prompter->answers = {true};
  // Starts from the real services and replaces what needs a user or a real window. Database check,
  // state, first-time check, session row and broker gate keep their default implementations.
  StartupServices s = default_startup_services();
  s.logo_path = QString();
  s.run_wizard = [] { return false; };
  s.before_main_window = [] {};
  s.make_main_window = [] { return std::make_unique<QWidget>(); };
  s.run_event_loop = [](QWidget*) { return 0; };
  s.after_event_loop = [] {};
  int argc = 1;
  char name[] = "kestrelvane";
  char* argv[] = {name, nullptr};
  StartupSequence sequence(std::move(s), prompter, argc, argv);
  EXPECT_EQ(sequence.run(), 0);

  ASSERT_EQ(prompter->shown.size(), 1u);
  EXPECT_EQ(prompter->shown[0].title, "Continue without setup?");
  // Settings first, then login, each opened once: the saved configuration is picked up within the
  // same pass.
  ASSERT_EQ(dialogs.opened.size(), 2u);
  EXPECT_EQ(dialogs.opened[0].kind, "settings");
  EXPECT_EQ(dialogs.opened[1].kind, "login");
  EXPECT_EQ(dialogs.opened[1].text, "");  // no reason for a missing token

  // Checked with ASSERT because the id is dereferenced on the next line.
  ASSERT_TRUE(get_session_id().has_value());
  const Json row = sessions().get(*get_session_id());
  EXPECT_EQ(row.at("mode"), "Paper");
  EXPECT_EQ(row.at("exchange"), "NSE");
  EXPECT_EQ(row.at("derivative"), "NIFTY50");
  EXPECT_EQ(row.at("lot_size"), 75);
  EXPECT_EQ(row.at("interval"), "1m");
  EXPECT_EQ(row.at("strategy_slug"), "trend-rider");
  // A null end time marks the session as still open: the clean-up after the loop is replaced by an
  // empty function here.
  EXPECT_TRUE(row.at("ended_at").is_null());
  EXPECT_EQ(state_manager().get_state().session_id(), *get_session_id());
  EXPECT_TRUE(state_manager().get_state().app_session_id().has_value());
  EXPECT_TRUE(state_manager().get_state().session_start_time().has_value());
}

TEST(StartupPalette, MatchesTheTableForBothThemes) {
  struct Role {
    // QPalette keeps colours separately for each group, so the greyed text of disabled widgets
    // needs rows of its own.
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    const char* dark;
    const char* light;
  };
  const std::vector<Role> table = {
      {QPalette::Active, QPalette::Window, "#0d1117", "#ffffff"},
      {QPalette::Active, QPalette::WindowText, "#e6edf3", "#1f2328"},
      {QPalette::Active, QPalette::Base, "#161b22", "#f6f8fa"},
      {QPalette::Active, QPalette::AlternateBase, "#21262d", "#eaeef2"},
      {QPalette::Active, QPalette::Text, "#e6edf3", "#1f2328"},
      {QPalette::Active, QPalette::Button, "#21262d", "#eaeef2"},
      {QPalette::Active, QPalette::ButtonText, "#e6edf3", "#1f2328"},
      {QPalette::Active, QPalette::Highlight, "#388bfd", "#0969da"},
      {QPalette::Active, QPalette::HighlightedText, "#ffffff", "#ffffff"},
      {QPalette::Active, QPalette::ToolTipBase, "#161b22", "#f6f8fa"},
      {QPalette::Active, QPalette::ToolTipText, "#e6edf3", "#1f2328"},
      {QPalette::Disabled, QPalette::Text, "#484f58", "#afb8c1"},
      {QPalette::Disabled, QPalette::ButtonText, "#484f58", "#afb8c1"},
  };
  const QPalette dark = startup_palette("dark");
  const QPalette light = startup_palette("light");
  const QPalette other = startup_palette("sepia");  // anything but dark is light
  for (const auto& r : table) {
    SCOPED_TRACE(r.dark);
    // QColor::name() gives lower-case #rrggbb without alpha, so the table has to be written in
    // that form.
    EXPECT_EQ(dark.color(r.group, r.role).name(), r.dark);
    EXPECT_EQ(light.color(r.group, r.role).name(), r.light);
    EXPECT_EQ(other.color(r.group, r.role).name(), r.light);
  }
}

}  // namespace
}  // namespace kestrelvane
