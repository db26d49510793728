#include "Utils/logging.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink-inl.h>  // the packaged library builds base_sink only for std::mutex
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "Utils/redact.h"
#include "Utils/rotating_file_sink.h"

template class spdlog::sinks::base_sink<std::recursive_mutex>;

namespace kestrelvane {

std::atomic<int> Logger::detail_root_level_{static_cast<int>(LogLevel::Info)};

namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warning: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// %* : the level name left-aligned in eight characters.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = level_name(from_spdlog_level(msg.level));
    dest.append(name.data(), name.data() + name.size());
    for (std::size_t i = name.size(); i < 8; ++i) dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Bytes that may begin a control character: C0, DEL, and C2 (the first byte
// of U+0080..U+009F in UTF-8).
constexpr std::array<bool, 256> CONTROL_LEAD = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = t[0xc2] = true;
  return t;
}();

// The bytes of the control character at `i`: 1 (C0, DEL), 2 (C1), 0 for none.
int control_width(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c != 0xc2) return CONTROL_LEAD[c] ? 1 : 0;
  const bool c1 = i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(t[i + 1]) <= 0x9f;
  return c1 ? 2 : 0;
}

// A control character of a message (a NUL, a terminal escape, a line break
// that would start a forged record) is written as an escape: \n, \r, \t,
// \xHH, and \u00HH for the C1 controls. False when there is none (the common
// case costs one pass and no copy).
bool escape_control_characters(std::string_view text, std::string& out) {
  std::size_t i = 0;
  for (; i < text.size(); ++i)
    if (CONTROL_LEAD[static_cast<unsigned char>(text[i])] && control_width(text, i) != 0) break;
  if (i == text.size()) return false;
  out.clear();
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  static constexpr char hex[] = "0123456789abcdef";
  while (i < text.size()) {
    const int width = CONTROL_LEAD[static_cast<unsigned char>(text[i])] ? control_width(text, i) : 0;
    if (width == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const auto c = static_cast<unsigned char>(width == 2 ? text[i + 1] : text[i]);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append(width == 2 ? "\\u00" : "\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
    i += static_cast<std::size_t>(width);
  }
  return true;
}

// The fan-out lock is re-entrant: an output that reports its own failure, or a
// window slot reached inside the logging call, may log on the same thread (each
// output keeps such records from coming back into itself).
using RootFanout = spdlog::sinks::dist_sink<std::recursive_mutex>;

struct Root {
  std::shared_ptr<RootFanout> fanout = std::make_shared<RootFanout>();
  std::mutex mutex;  // guards the two maps below
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::vector<spdlog::sink_ptr> configured;  // outputs added by configure_logging
};

Root& root() {
  static Root* r = [] {
    auto* made = new Root();  // never destroyed: loggers may run during static destruction
    made->fanout->set_level(spdlog::level::trace);
    return made;
  }();
  return *r;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "INFO";
}

LogLevel from_spdlog_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warning;
    case spdlog::level::err: return LogLevel::Error;
    default: return LogLevel::Critical;
  }
}

std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern(pattern);
  return f;
}

void set_root_level(LogLevel level) {
  Logger::detail_root_level_.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel root_level() {
  return static_cast<LogLevel>(Logger::detail_root_level_.load(std::memory_order_relaxed));
}

void add_root_sink(const spdlog::sink_ptr& sink) { root().fanout->add_sink(sink); }

void remove_root_sink(const spdlog::sink_ptr& sink) { root().fanout->remove_sink(sink); }

const std::string& Logger::name() const {
  static const std::string empty;
  return impl_ ? impl_->name() : empty;
}

void Logger::log(LogLevel level, std::string_view message, SourceLocation loc) const {
  if (!is_enabled_for(level)) return;
  write(level, loc, message);
}

void Logger::write(LogLevel level, const SourceLocation& loc, std::string_view text) const {
  if (!impl_) return;
  std::string without_secrets;
  if (mask_remembered_secrets(text, without_secrets)) text = without_secrets;
  std::string escaped;
  if (escape_control_characters(text, escaped)) text = escaped;
  impl_->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
             to_spdlog(level), "{}", text);
}

Logger get_logger(std::string_view name) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  std::string key(name);
  auto it = r.loggers.find(key);
  if (it == r.loggers.end()) {
    auto made = std::make_shared<spdlog::logger>(key, r.fanout);
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(key, std::move(made)).first;
  }
  return Logger(it->second);
}

bool configure_logging(const std::filesystem::path& file, std::size_t max_bytes, int backups) {
  reset_logging();
  Root& r = root();
  set_root_level(LogLevel::Info);
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(make_log_formatter(ROOT_LOG_PATTERN));
  std::vector<spdlog::sink_ptr> added{out};
  bool ok = true;
  try {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    auto rotating = std::make_shared<FlushingRotatingFileSink>(file, max_bytes, backups);
    rotating->set_formatter(make_log_formatter(ROOT_LOG_PATTERN));
    added.push_back(rotating);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logging to file disabled: %s\n", e.what());
    ok = false;
  }
  for (auto& s : added) add_root_sink(s);
  std::lock_guard lock(r.mutex);
  r.configured = std::move(added);
  return ok;
}

void reset_logging() {
  Root& r = root();
  std::vector<spdlog::sink_ptr> old;
  {
    std::lock_guard lock(r.mutex);
    old.swap(r.configured);
  }
  for (auto& s : old) remove_root_sink(s);
}

}  // namespace kestrelvane
