// File output that rotates before a record would make the file reach its limit
// (name -> name.1 -> name.2 ... the oldest dropped) and flushes every record.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace kestrelvane {

class FlushingRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  FlushingRotatingFileSink(std::filesystem::path file, std::size_t max_bytes, int backups);
  ~FlushingRotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  void rotate();

  std::filesystem::path file_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* fp_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrelvane
