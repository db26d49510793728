// The process's own memory, read from /proc (Linux): what the benchmarks
// report of resident and peak memory.
#pragma once

#include <fstream>
#include <string>

namespace kestrelvane::bench {

// A "Vm…:" line of /proc/self/status in KiB (e.g. "VmRSS:", "VmHWM:"); -1 when absent.
inline long long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

// Resident memory now, in MiB.
inline double rss_mb() { return static_cast<double>(status_kb("VmRSS:")) / 1024.0; }

// Starts the peak ("VmHWM:") again from the resident memory now.
inline void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace kestrelvane::bench
