// Views of start-up: the splash at the first-run step, and every box start-up
// can show, as the program builds them.
#include <QMessageBox>

#include "gui/application.h"
#include "gui/splash_screen.h"
#include "gui/startup_sequence.h"
#include "hooks/rthook_appdata.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// Registers, under a name each, functions that build the splash and the start-up boxes when a view
// is asked for. The splash is put by hand into one fixed step, so nothing has to start up for it.
// Seven of the boxes go through box(), which ties a style, a title and a text to the program's
// make_startup_box; the fatal error box has a builder of its own. No widget is made while the
// constants are initialised.
const ViewRegistration splash{{"startup-splash-35", [] {
  auto s = std::make_unique<AnimatedSplashScreen>(QString::fromStdString(resource_path("assets/logo.png").string()));
  s->set_status("Checking first-time setup...");
  s->set_progress(35);
  // Two explicit calls move the dots on, without waiting for time to pass.
  s->advance_dots();
  s->advance_dots();
  // s is a named pointer to the derived type, so std::move is needed to hand its ownership to the
  // QWidget pointer.
  return std::unique_ptr<QWidget>(std::move(s));
}}};

// The texts are read when the view is built: they are globals of another
// file, not yet made while views register.
std::function<std::unique_ptr<QWidget>()> box(BoxStyle style, bool question, QString title,
                                              std::function<QString()> text) {
  // Captures by value: the arguments are gone by the time the view is built, and references to
  // them would dangle.
  return [=] { return std::unique_ptr<QWidget>(make_startup_box(style, question, title, text())); };
}

const ViewRegistration database{{"startup-database-error",
                                 box(BoxStyle::Themed, false, "Database Error", [] { return DATABASE_ERROR_TEXT; })}};
const ViewRegistration state{{"startup-state-manager-error",
                              box(BoxStyle::Themed, false, "State Manager Error", [] { return STATE_MANAGER_ERROR_TEXT; })}};
// Passed as a question, like the retry box below; the other boxes made through box() pass false.
const ViewRegistration no_setup{{"startup-continue-without-setup",
                                 box(BoxStyle::Themed, true, "Continue without setup?", [] { return CONTINUE_WITHOUT_SETUP_TEXT; })}};
const ViewRegistration retry{{"startup-broker-setup-retry",
                              box(BoxStyle::Plain, true, "Broker Setup Required", [] { return BROKER_RETRY_TEXT; })}};
const ViewRegistration give_up{{"startup-broker-setup-give-up",
                                box(BoxStyle::Plain, false, "Broker Setup Required", [] { return BROKER_GIVE_UP_TEXT; })}};
const ViewRegistration launch{{"startup-launch-error",
                               box(BoxStyle::Plain, false, "Launch Error",
                                   [] { return launch_error_text("Could not create the chart view: no OpenGL context"); })}};
const ViewRegistration startup{{"startup-unexpected-error",
                                box(BoxStyle::Themed, false, "Startup Error",
                                    [] { return startup_error_text("database is locked"); })}};
// The frames are fixed text, so the picture stays the same from run to run, where the addresses of
// a real backtrace would change.
const ViewRegistration fatal{{"startup-fatal-error", [] {
  return std::unique_ptr<QWidget>(make_fatal_error_box(
      "std::out_of_range", "map::at",
      "  kestrelvane(+0x1a2b3c) [0x55d0c0de1234]\n  libQt5Core.so.5(QObject::event+0x1f) [0x7f1234567890]\n"));
}}};

}  // namespace
}  // namespace kestrelvane::shots
