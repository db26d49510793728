/*
 * Hooks a sink into the root logger for the object's lifetime and stores a copy of each record
 * that reaches it. The queries work on snapshots from records(), so logging threads are held up
 * only while the list is copied.
 */
#include "support/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace kestrelvane::test {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<CapturedRecord> records;
  // The base class holds its own mutex around sink_it_, but the readers do not take that one; this
  // mutex is what they share with the writer.
  mutable std::mutex read_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mutex);
    // spdlog's views are valid only during the call, hence the copied strings.
    records.push_back({from_spdlog_level(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// previous_ is read before the body changes the level.
LogCapture::LogCapture(LogLevel level) : sink_(std::make_shared<Sink>()), previous_(root_level()) {
  set_root_level(level);
  add_root_sink(sink_);
}

LogCapture::~LogCapture() {
  remove_root_sink(sink_);
  set_root_level(previous_);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->read_mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::messages(LogLevel at_least) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (static_cast<int>(r.level) >= static_cast<int>(at_least)) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(std::string_view part) const { return count(part) > 0; }

// Counts messages, not occurrences: a message holding the part twice adds one.
std::size_t LogCapture::count(std::string_view part) const {
  std::size_t n = 0;
  for (const auto& r : records())
    if (r.message.find(part) != std::string::npos) ++n;
  return n;
}

std::string LogCapture::all_text() const {
  std::string out;
  for (const auto& r : records()) out += r.message + "\n";
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->read_mutex);
  sink_->records.clear();
}

}  // namespace kestrelvane::test
