// Last-resort handling of failures nobody caught. Installed once by main.
#pragma once

#include <functional>
#include <string>

namespace kestrelvane {

// A failure escaping the main thread is logged as CRITICAL "Uncaught exception"
// with the stack where it was handled, and ends the process with code 1;
// `on_fatal` (the GUI's "Fatal Error" box, when it exists) is shown first with
// the type name, the message and that stack.
void install_last_resort_handlers();
using FatalErrorPresenter =
    std::function<void(const std::string& type, const std::string& what, const std::string& trace)>;
void set_fatal_error_presenter(FatalErrorPresenter on_fatal);

// The main thread's handler, callable from main's own outermost catch.
[[noreturn]] void global_exception_handler(const std::exception& e);

}  // namespace kestrelvane
