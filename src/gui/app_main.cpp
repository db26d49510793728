/*
 * Runs the process from first line to exit code. The data folder is fixed first, then claimed; a
 * copy that finds the folder in use leaves at once, before logging or the exception handlers are
 * set up. Otherwise the singletons, logging and handlers come up in that order, and the start-up
 * sequence takes over the services and the prompter.
 */
#include "gui/app_main.h"

#include <exception>
#include <filesystem>
#include <memory>

#include <QCoreApplication>

#include "Utils/heap_tuning.h"
#include "Utils/last_resort.h"
#include "gui/gui_logging.h"
#include "data/trade_state_manager.h"
#include "gui/application.h"
#include "gui/startup_sequence.h"
#include "gui/theme_manager.h"
#include "hooks/rthook_appdata.h"
#include "hooks/running_copy.h"

namespace kestrelvane {

int kestrelvane_main(int& argc, char** argv, ProgramOptions options) {
  keep_freed_heap();
  const std::filesystem::path folder = rthook_appdata();
  std::shared_ptr<StartupPrompter> prompter =
      options.prompter ? std::move(options.prompter) : std::shared_ptr<StartupPrompter>(make_qt_startup_prompter());
  // Before anything else touches the folder: a second copy leaves the running
  // one's database, settings and log as they are. Held until the process ends.
  const RunningCopyClaim copy = claim_database(appdata_database(folder));
  if (copy.outcome == RunningCopyClaim::Outcome::InUse) {
    return refuse_second_copy(*prompter, argc, argv, folder, copy.holder_pid);
  }
  (void)state_manager();
  (void)theme_manager();  // before the application object: installs nothing yet
  // Qt reads this attribute when the application object is built, so it must be set before the
  // sequence starts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
  configure_logging(user_data_path("logs") / "brontivex.log");
  install_last_resort_handlers();
  install_fatal_error_box();
  // Reported only here, because the claim is made before logging is configured.
  if (copy.outcome == RunningCopyClaim::Outcome::Unlockable) {
    get_logger("main").warning("[main] A second copy on this data folder cannot be told from this one ({}); start only "
                               "one copy",
                               copy.error);
  }

  try {
    StartupServices services = default_startup_services();
    // Replaces the default even when the option is empty, unlike the event loop below, which keeps
    // its default then.
    services.make_main_window = std::move(options.make_main_window);
    if (options.run_event_loop) services.run_event_loop = std::move(options.run_event_loop);
    StartupSequence sequence(std::move(services), std::move(prompter), argc, argv);
    return sequence.run();
  } catch (const std::exception& e) {
    get_logger("main").critical("[main] Unhandled exception at top level: {}", e.what());
    return 1;
  }
}

}  // namespace kestrelvane
