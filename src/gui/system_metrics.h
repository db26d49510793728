// Machine-wide processor and memory use for the status bar, behind an
// interface so tests feed their own figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrelvane {

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;
  // Processor use since the previous call (the first since start-up), 0..100.
  virtual std::optional<double> cpu_percent() = 0;
  // Physical memory in use, 0..100.
  virtual std::optional<double> memory_percent() = 0;
};

// Reads /proc/stat and /proc/meminfo (the folder can be moved for tests).
class ProcSystemMetrics : public SystemMetrics {
 public:
  explicit ProcSystemMetrics(std::string proc_dir = "/proc");
  std::optional<double> cpu_percent() override;
  std::optional<double> memory_percent() override;

 private:
  std::string proc_dir_;
  std::uint64_t last_total_ = 0;
  std::uint64_t last_idle_ = 0;
};

}  // namespace kestrelvane
