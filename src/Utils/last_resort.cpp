/*
 * Ends the process after an exception nobody handled, leaving a record first. The terminate
 * handler and global_exception_handler meet in fatal(), which redacts the message, logs it with a
 * stack trace, calls the presenter if one is set and exits. The presenter is shared between
 * threads and guarded by g_mutex.
 */
#include "Utils/last_resort.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>

#include "Utils/logging.h"
#include "Utils/redact.h"

namespace kestrelvane {

namespace {

std::mutex g_mutex;
FatalErrorPresenter g_presenter;

std::string demangled(const std::type_info& t) {
  int status = 0;
  // The result comes from malloc, hence free() below; on failure it is null, which free() ignores.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : t.name();
  std::free(name);
  return out;
}

// The frames of the calling thread, one per line, innermost first.
std::string stack_trace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string out;
  if (char** names = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) {
      out += "  ";
      out += names[i];
      out += '\n';
    }
    // The array and its strings are one block, so one free() releases both.
    std::free(names);
  }
  return out;
}

[[noreturn]] void fatal(const std::string& type, const std::string& raw_what) {
  const std::string what = redact(raw_what);
  const std::string trace = stack_trace();
  get_logger("main").critical("Uncaught exception: {}: {}\n{}", type, what, trace);
  FatalErrorPresenter presenter;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the call runs without the lock; a presenter that sets another one would
    // otherwise deadlock.
    presenter = g_presenter;
  }
  if (presenter) {
    try {
      presenter(type, what, trace);
    } catch (const std::exception&) {
      // Showing the box is best effort; the exit below still happens.
    }
  }
  std::_Exit(1);
}

void on_terminate() {
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      fatal(demangled(typeid(e)), e.what());
    } catch (...) {
      fatal("unknown", "non-standard exception");
    }
  }
  fatal("terminate", "std::terminate called without an active exception");
}

}  // namespace

void install_last_resort_handlers() { std::set_terminate(on_terminate); }

void set_fatal_error_presenter(FatalErrorPresenter on_fatal) {
  std::lock_guard lock(g_mutex);
  g_presenter = std::move(on_fatal);
}

void global_exception_handler(const std::exception& e) { fatal(demangled(typeid(e)), e.what()); }

}  // namespace kestrelvane
