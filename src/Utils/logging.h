// Logging facade over spdlog. Any thread may log through any Logger.
//
// Every named logger writes into one shared root fan-out; outputs (standard
// output, the rotating file, the window, the daily file, a test capture) are
// added to and removed from that root at any time. The root level is global
// and checked before any formatting, so a record below it costs one atomic load.
//
// Every message reaches the outputs as one line: its control characters (NUL,
// ESC, CR, LF, ...) written as escapes ("\n", "\x1b", "\u009b"), so no text
// from outside can forge a record or drive a terminal; and every remembered
// secret (Utils/redact.h) masked.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include "Utils/source_location.h"
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace spdlog {
class logger;
}

// Qt defines `emit` as an empty macro; a Qt header read first (another file
// of a unity batch) must not blank the member below.
#pragma push_macro("emit")
#undef emit

namespace kestrelvane {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Upper-case name as written in every log line: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(LogLevel level);
LogLevel from_spdlog_level(spdlog::level::level_enum level);

// The two line layouts of the system.
// Root outputs: "2026-12-14 10:15:00,123  INFO      db.connector — message"
inline constexpr const char* ROOT_LOG_PATTERN = "%Y-%m-%d %H:%M:%S,%e  %*  %n — %v";
// Window and daily file: "2026-12-14 10:15:00,123 | INFO     | db.connector:42 | message"
inline constexpr const char* DETAIL_LOG_PATTERN = "%Y-%m-%d %H:%M:%S,%e | %* | %n:%# | %v";

// A spdlog formatter for one of the patterns above (it knows the %* level flag).
std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern);

void set_root_level(LogLevel level);
LogLevel root_level();

void add_root_sink(const spdlog::sink_ptr& sink);
void remove_root_sink(const spdlog::sink_ptr& sink);

// A format string that remembers where it was written, for %(lineno)d.
template <typename... Args>
struct LogFormat {
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
  template <typename S>
  consteval LogFormat(const S& s, SourceLocation l = SourceLocation::current())
      : fmt(s), loc(l) {}
};

class Logger {
 public:
  Logger() = default;
  const std::string& name() const;
  bool is_enabled_for(LogLevel level) const {
    return static_cast<int>(level) >= detail_root_level_.load(std::memory_order_relaxed);
  }

  // Already formatted text (a message built at run time).
  void log(LogLevel level, std::string_view message,
           SourceLocation loc = SourceLocation::current()) const;

  template <typename... Args>
  void debug(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(LogLevel::Debug, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(LogLevel::Info, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(LogLevel::Warning, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(LogLevel::Error, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void critical(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    emit(LogLevel::Critical, f.loc, f.fmt, std::forward<Args>(args)...);
  }

  // Shared by every Logger; read without a lock on each call.
  static std::atomic<int> detail_root_level_;

 private:
  friend Logger get_logger(std::string_view name);
  explicit Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

  template <typename... Args>
  void emit(LogLevel level, const SourceLocation& loc, fmt::format_string<Args...> f,
            Args&&... args) const {
    if (!is_enabled_for(level)) return;
    write(level, loc, fmt::format(f, std::forward<Args>(args)...));
  }
  void write(LogLevel level, const SourceLocation& loc, std::string_view text) const;

  std::shared_ptr<spdlog::logger> impl_;
};

// The logger of a component, by its dotted module name ("db.connector").
// Cheap to copy; the same name always gives the same underlying logger.
Logger get_logger(std::string_view name);

// Root outputs of the process: standard output plus `file`, rotated before a
// record would make it reach `max_bytes`, keeping `backups` numbered copies,
// flushed after every record. Replaces outputs of an earlier call. Returns
// false (after writing to standard error) when the file cannot be opened; the
// standard output is configured either way.
bool configure_logging(const std::filesystem::path& file, std::size_t max_bytes = 5242880,
                       int backups = 3);

// Removes what configure_logging added (tests, shutdown).
void reset_logging();

}  // namespace kestrelvane

#pragma pop_macro("emit")
