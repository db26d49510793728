/*
 * Keeps each thread's full name in thread-local storage and gives the system a shortened copy, so
 * logs can show more than the system's limit allows.
 */
#include "Utils/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Utils/logging.h"
#include "Utils/redact.h"

namespace kestrelvane {

namespace {
thread_local std::string t_name;
const Logger& threads_log() {
  static const Logger l = get_logger("Utils.threads");
  return l;
}
}  // namespace

std::string os_thread_name(std::string_view full_name) {
  // Linux allows 16 bytes for a thread name, the closing zero included.
  if (full_name.size() <= 15) return std::string(full_name);
  // full_name[cut] is the first byte dropped. With 14 ASCII bytes and then a two-byte character,
  // byte 15 is a continuation, so cut falls to 14 and the whole character goes.
  std::size_t cut = 15;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(full_name.substr(0, cut));
}

void set_current_thread_name(std::string_view full_name) {
  t_name = std::string(full_name);
  pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  // On Linux the main thread's id equals the process id.
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) return "MainThread";
  return "Thread-" + std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

void thread_exception_handler(std::string_view thread_name, const std::exception& e) {
  threads_log().critical("Unhandled exception in thread {}: {}", thread_name, redact(e.what()));
}

}  // namespace kestrelvane
