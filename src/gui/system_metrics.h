// Figures of the computer and of this process for the status bar and the
// system monitor, behind an interface so tests feed their own figures.
//
// Every reading answers nothing when the figure cannot be read; none throws.
// The processor figures are usage since the previous call of the same
// reading (the first since the reader was made), so no reading ever sleeps.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrelvane {

struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;  // total - available
  double percent = 0.0;
};

struct DiskFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;  // what an unprivileged user may still write
  double percent = 0.0;    // used / total
};

struct ProcessFigures {
  long long threads = 0;
  std::uint64_t resident_bytes = 0;
  double uptime_seconds = 0.0;
};

struct NetworkCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_recv = 0;
};

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;
  // Processor use since the previous call (the first since start-up), 0..100.
  virtual std::optional<double> cpu_percent() = 0;
  // Physical memory in use, 0..100.
  virtual std::optional<double> memory_percent() = 0;

  virtual int logical_cpus() { return 0; }
  virtual std::optional<double> cpu_frequency_mhz() { return std::nullopt; }
  // The 1-, 5- and 15-minute load averages.
  virtual std::optional<std::array<double, 3>> load_average() { return std::nullopt; }
  virtual std::optional<MemoryFigures> memory() { return std::nullopt; }
  // The file system that holds `folder`.
  virtual std::optional<DiskFigures> disk(const std::filesystem::path& /*folder*/) { return std::nullopt; }
  virtual std::optional<ProcessFigures> process() { return std::nullopt; }
  // This process's processor use since the previous call, in percent of one
  // processor (a busy multi-threaded process may pass 100).
  virtual std::optional<double> process_cpu_percent() { return std::nullopt; }
  virtual std::optional<long long> open_files() { return std::nullopt; }
  // Every interface of the machine together, since boot.
  virtual std::optional<NetworkCounters> network_io() { return std::nullopt; }
  // This process's established TCP connections to addresses other than
  // loopback; nothing when the connection tables cannot be read.
  virtual std::optional<long long> external_connections() { return std::nullopt; }
};

// Reads the kernel's files under /proc and /sys (both folders can be moved for
// tests) and statvfs.
class ProcSystemMetrics : public SystemMetrics {
 public:
  explicit ProcSystemMetrics(std::string proc_dir = "/proc", std::string sys_dir = "/sys");
  std::optional<double> cpu_percent() override;
  std::optional<double> memory_percent() override;
  int logical_cpus() override;
  std::optional<double> cpu_frequency_mhz() override;
  std::optional<std::array<double, 3>> load_average() override;
  std::optional<MemoryFigures> memory() override;
  std::optional<DiskFigures> disk(const std::filesystem::path& folder) override;
  std::optional<ProcessFigures> process() override;
  std::optional<double> process_cpu_percent() override;
  std::optional<long long> open_files() override;
  std::optional<NetworkCounters> network_io() override;
  std::optional<long long> external_connections() override;

 private:
  struct CpuTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
  };
  std::optional<CpuTimes> read_cpu_times() const;

  std::string proc_dir_;
  std::string sys_dir_;
  std::uint64_t last_total_ = 0;
  std::uint64_t last_idle_ = 0;
  // Baseline of process_cpu_percent: the machine's total and the process's own ticks.
  std::uint64_t proc_last_total_ = 0;
  std::uint64_t proc_last_ticks_ = 0;
};

}  // namespace kestrelvane
