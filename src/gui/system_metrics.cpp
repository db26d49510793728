#include "gui/system_metrics.h"

#include <fstream>
#include <sstream>

namespace kestrelvane {

ProcSystemMetrics::ProcSystemMetrics(std::string proc_dir) : proc_dir_(std::move(proc_dir)) {}

std::optional<double> ProcSystemMetrics::cpu_percent() {
  std::ifstream in(proc_dir_ + "/stat");
  std::string cpu;
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  std::uint64_t value = 0;
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  for (int i = 0; i < 8 && (in >> value); ++i) {
    total += value;
    if (i == 3 || i == 4) idle += value;  // idle and iowait
  }
  const std::uint64_t d_total = total - last_total_;
  const std::uint64_t d_idle = idle - last_idle_;
  last_total_ = total;
  last_idle_ = idle;
  if (d_total == 0) return 0.0;
  return 100.0 * static_cast<double>(d_total - d_idle) / static_cast<double>(d_total);
}

std::optional<double> ProcSystemMetrics::memory_percent() {
  std::ifstream in(proc_dir_ + "/meminfo");
  std::string line;
  std::optional<double> total;
  std::optional<double> available;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb;
    if (key == "MemAvailable:") available = kb;
  }
  if (!total || !available || *total <= 0) return std::nullopt;
  return 100.0 * (*total - *available) / *total;
}

}  // namespace kestrelvane
