// Records every log line written while it exists (all loggers), for asserting
// the texts users and operators see.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/logging.h"

namespace kestrelvane::test {

struct CapturedRecord {
  LogLevel level;
  std::string logger;
  std::string message;
};

class LogCapture {
 public:
  // Lowers the root level to `level` while capturing (restored afterwards).
  explicit LogCapture(LogLevel level = LogLevel::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages(LogLevel at_least = LogLevel::Debug) const;
  // Whether some message contains `part`.
  bool contains(std::string_view part) const;
  std::size_t count(std::string_view part) const;
  // Every captured line joined by "\n", for "no secret anywhere" checks.
  std::string all_text() const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  LogLevel previous_;
};

}  // namespace kestrelvane::test
