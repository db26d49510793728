// The whole program from process start to exit: the runtime hook, logging,
// the last-resort handlers, the process-wide singletons, then the start-up
// sequence and its event loop. The program's main and the start-up probe call
// this one function.
#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace kestrelvane {

class StartupPrompter;

struct ProgramOptions {
  // Builds the main window (GUI thread, after the token gate).
  std::function<std::unique_ptr<QWidget>()> make_main_window;
  // Replaces the plain event loop (the probe closes the window once shown).
  std::function<int(QWidget* window)> run_event_loop;
  // Shows start-up's boxes (null: Qt's own boxes).
  std::shared_ptr<StartupPrompter> prompter;
};

// The process exit code.
int kestrelvane_main(int& argc, char** argv, ProgramOptions options);

}  // namespace kestrelvane
