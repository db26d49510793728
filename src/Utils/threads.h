// Named threads. The OS name is cut to 15 bytes (on a character boundary); the
// full name is kept for logs and for the last-resort report.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrelvane {

void set_current_thread_name(std::string_view full_name);

// The full name given to this thread, or "MainThread"/"Thread-<id>" when none was.
std::string current_thread_name();

// The OS form of a name: at most 15 bytes, never splitting a UTF-8 character.
std::string os_thread_name(std::string_view full_name);

// Logs CRITICAL "Unhandled exception in thread <name>: <what>"; the process goes on.
void thread_exception_handler(std::string_view thread_name, const std::exception& e);

// Starts a joinable thread that carries `name`; a std::exception escaping `work`
// is reported through thread_exception_handler instead of ending the process.
template <typename F>
std::thread start_named_thread(std::string name, F&& work) {
  return std::thread([name = std::move(name), work = std::forward<F>(work)]() mutable {
    set_current_thread_name(name);
    try {
      work();
    } catch (const std::exception& e) {
      thread_exception_handler(name, e);
    }
  });
}

}  // namespace kestrelvane
