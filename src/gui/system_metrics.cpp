/*
 * Takes readings of the machine and of this process, mostly by parsing the kernel's text files
 * under proc_dir_ and sys_dir_; disk space, the processor count and the tick rate come from system
 * calls instead. A figure that cannot be read comes back as nullopt, or as 0 for the processor
 * count, so a caller can tell it from a real reading. Both CPU percentages are differences between
 * two calls: each method keeps the previous counters in its own members, so polling one does not
 * shorten the interval of the other.
 */
#include "gui/system_metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for a size, because proc files report a length
// of zero. An empty file gives an empty string; only a failed open gives nullopt.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of a "Key:   123 kB" line of meminfo or status.
std::optional<std::uint64_t> keyed_number(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The key has to start the line and carries its own colon, so a longer name with the same
    // beginning does not match. The unit after the number is ignored, and callers scale kB
    // themselves.
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::uint64_t value = 0;
    if (fields >> value) return value;
  }
  return std::nullopt;
}

long clock_ticks_per_second() {
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

// The fields of /proc/<pid>/stat after the command name (field 3 onwards).
std::optional<std::vector<std::string>> process_stat_fields(const std::string& path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  // The command name may itself hold spaces and brackets, so the split starts after the last
  // bracket: "42 (a) b) S 1" yields "S", "1". Index i here is therefore field i + 3 of the file.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  // Callers index up to 19 without a check of their own, so anything shorter is refused here.
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

// Accepts a string only if the number uses all of it: "12" gives 12, while "12kB", an empty string
// or an overflowing value gives nullopt.
std::optional<std::uint64_t> to_u64(const std::string& s) {
  try {
    std::size_t used = 0;
    const auto v = std::stoull(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_loopback_v4(std::uint32_t little_endian) { return (little_endian & 0xFFu) == 127u; }

// The remote address column of /proc/net/tcp (8 hex digits) or tcp6 (32 hex
// digits, four 32-bit words each in host order).
std::optional<bool> is_loopback_address(const std::string& hex) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
    const auto word = std::strtoul(hex.substr(i, 8).c_str(), nullptr, 16);
    words.push_back(static_cast<std::uint32_t>(word));
  }
  if (words.size() == 1) return is_loopback_v4(words[0]);
  if (words.size() != 4) return std::nullopt;
  if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0x01000000u) return true;  // ::1
  if (words[0] == 0 && words[1] == 0 && words[2] == 0xFFFF0000u) return is_loopback_v4(words[3]);  // ::ffff:a.b.c.d
  return false;
}

// Whether descriptor `fd` of this process is an established TCP connection to
// an address other than loopback, asked of the socket itself.
bool is_external_tcp(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  tcp_info info{};
  // getsockopt and getpeername overwrite len with the size they filled in, so it is set again
  // before each call.
  len = sizeof(info);
  // A Unix stream socket passes the type test above but has no TCP_INFO, so it drops out here.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) return false;
  sockaddr_storage peer{};
  len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) != 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first octet.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return v6->sin6_addr.s6_addr[12] != 127;
    return true;
  }
  return false;
}

}  // namespace

ProcSystemMetrics::ProcSystemMetrics(std::string proc_dir, std::string sys_dir)
    : proc_dir_(std::move(proc_dir)), sys_dir_(std::move(sys_dir)) {}

std::optional<ProcSystemMetrics::CpuTimes> ProcSystemMetrics::read_cpu_times() const {
  std::ifstream in(proc_dir_ + "/stat");
  std::string cpu;
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  CpuTimes t;
  std::uint64_t value = 0;
  // Stops after eight columns because the guest times that follow are already counted in user and
  // nice. For "cpu 10 0 5 80 5 0 0 0" the total is 100 and idle is 85.
  for (int i = 0; i < 8 && (in >> value); ++i) {
    t.total += value;
    if (i == 3 || i == 4) t.idle += value;  // idle and iowait
  }
  return t;
}

std::optional<double> ProcSystemMetrics::cpu_percent() {
  const auto t = read_cpu_times();
  if (!t) return std::nullopt;
  // With the total going from 1000 to 1200 and idle from 700 to 850, the machine was busy for 50
  // of 200 ticks, which gives 25 percent.
  const std::uint64_t d_total = t->total - last_total_;
  const std::uint64_t d_idle = t->idle - last_idle_;
  last_total_ = t->total;
  last_idle_ = t->idle;
  // Two calls within one tick see no time pass; this avoids dividing by zero.
  if (d_total == 0) return 0.0;
  return 100.0 * static_cast<double>(d_total - d_idle) / static_cast<double>(d_total);
}

std::optional<double> ProcSystemMetrics::memory_percent() {
  const auto m = memory();
  if (!m) return std::nullopt;
  return m->percent;
}

int ProcSystemMetrics::logical_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

std::optional<double> ProcSystemMetrics::cpu_frequency_mhz() {
  // The scaling file holds kHz for the first processor only, so 2400000 becomes 2400 MHz. Its
  // trailing newline is cut because to_u64 refuses leftover characters.
  if (const auto khz = read_text(sys_dir_ + "/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
    if (const auto v = to_u64(std::string(khz->substr(0, khz->find_first_of(" \n"))))) {
      return static_cast<double>(*v) / 1000.0;
    }
  }
  const auto info = read_text(proc_dir_ + "/cpuinfo");
  if (!info) return std::nullopt;
  std::istringstream lines(*info);
  std::string line;
  double sum = 0.0;
  int count = 0;
  // The fallback averages the "cpu MHz" lines. Some architectures print none, and then there is no
  // figure to give.
  while (std::getline(lines, line)) {
    if (line.rfind("cpu MHz", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (const auto mhz = parse_decimal(std::string_view(line).substr(colon + 1))) {
      sum += *mhz;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / count;
}

std::optional<std::array<double, 3>> ProcSystemMetrics::load_average() {
  std::ifstream in(proc_dir_ + "/loadavg");
  std::array<double, 3> load{};
  if (!(in >> load[0] >> load[1] >> load[2])) return std::nullopt;
  return load;
}

std::optional<MemoryFigures> ProcSystemMetrics::memory() {
  const auto text = read_text(proc_dir_ + "/meminfo");
  if (!text) return std::nullopt;
  const auto total_kb = keyed_number(*text, "MemTotal:");
  const auto available_kb = keyed_number(*text, "MemAvailable:");
  if (!total_kb || !available_kb || *total_kb == 0) return std::nullopt;
  MemoryFigures m;
  m.total = *total_kb * 1024;
  // Capping available at the total keeps the unsigned subtraction below from wrapping round.
  m.available = std::min(*available_kb, *total_kb) * 1024;
  m.used = m.total - m.available;
  m.percent = 100.0 * static_cast<double>(m.used) / static_cast<double>(m.total);
  return m;
}

std::optional<DiskFigures> ProcSystemMetrics::disk(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0 || st.f_blocks == 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in only when that is zero.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskFigures d;
  d.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  d.used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * unit;
  // f_bavail leaves out the blocks reserved for root, so used plus free can come to less than the
  // total.
  d.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
  d.percent = 100.0 * static_cast<double>(d.used) / static_cast<double>(d.total);
  return d;
}

std::optional<ProcessFigures> ProcSystemMetrics::process() {
  const auto status = read_text(proc_dir_ + "/self/status");
  const auto fields = process_stat_fields(proc_dir_ + "/self/stat");
  const auto uptime = read_text(proc_dir_ + "/uptime");
  if (!status || !fields || !uptime) return std::nullopt;
  ProcessFigures p;
  p.threads = static_cast<long long>(keyed_number(*status, "Threads:").value_or(0));
  p.resident_bytes = keyed_number(*status, "VmRSS:").value_or(0) * 1024;
  // Index 19 is field 22, the start time in ticks since boot. At 100 ticks a second, 250000 means
  // 2500 s after boot, so a machine up for 2600 s gives an age of 100 s.
  const auto start_ticks = to_u64((*fields)[19]);
  double since_boot = 0.0;
  std::istringstream(*uptime) >> since_boot;
  if (start_ticks) {
    const double started = static_cast<double>(*start_ticks) / static_cast<double>(clock_ticks_per_second());
    p.uptime_seconds = std::max(0.0, since_boot - started);
  }
  return p;
}

std::optional<double> ProcSystemMetrics::process_cpu_percent() {
  const auto fields = process_stat_fields(proc_dir_ + "/self/stat");
  const auto times = read_cpu_times();
  if (!fields || !times) return std::nullopt;
  // Indexes 11 and 12 are fields 14 and 15, the user and system ticks of the whole process.
  const auto utime = to_u64((*fields)[11]);
  const auto stime = to_u64((*fields)[12]);
  if (!utime || !stime) return std::nullopt;
  // The machine's total divided by its processors is the time that passed, in ticks.
  std::ifstream in(proc_dir_ + "/stat");
  std::string line;
  int cpus = 0;
  while (std::getline(in, line)) {
    // Counts "cpu0", "cpu1" and so on; the summary line has a space in fourth place and is passed
    // over.
    if (line.size() > 3 && line.rfind("cpu", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3]))) ++cpus;
  }
  if (cpus == 0) cpus = 1;
  const std::uint64_t ticks = *utime + *stime;
  const std::uint64_t d_total = times->total - proc_last_total_;
  const std::uint64_t d_ticks = ticks >= proc_last_ticks_ ? ticks - proc_last_ticks_ : 0;
  proc_last_total_ = times->total;
  proc_last_ticks_ = ticks;
  if (d_total == 0) return 0.0;
  // The scale is one processor, so a busy process can exceed 100: with 4 processors, 150 of its
  // own ticks against 400 machine ticks gives 150 percent.
  return 100.0 * static_cast<double>(d_ticks) * cpus / static_cast<double>(d_total);
}

std::optional<long long> ProcSystemMetrics::open_files() {
  std::error_code ec;
  fs::directory_iterator it(proc_dir_ + "/self/fd", ec);
  if (ec) return std::nullopt;
  long long count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  return count;
}

std::optional<NetworkCounters> ProcSystemMetrics::network_io() {
  const auto text = read_text(proc_dir_ + "/net/dev");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  NetworkCounters n;
  bool any = false;
  while (std::getline(lines, line)) {
    // The two header lines contain no colon and drop out here. Splitting at the colon also copes
    // with a counter printed right against the interface name.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[10] = {};
    bool ok = true;
    for (auto& x : v) ok = ok && static_cast<bool>(fields >> x);
    if (!ok) continue;
    // Receive takes the first eight columns, so transmitted bytes and packets are at 8 and 9.
    // Every interface is summed, loopback included.
    n.bytes_recv += v[0];
    n.packets_recv += v[1];
    n.bytes_sent += v[8];
    n.packets_sent += v[9];
    any = true;
  }
  if (!any) return std::nullopt;
  return n;
}

std::optional<long long> ProcSystemMetrics::external_connections() {
  // The socket descriptors this process holds: number -> inode.
  std::vector<std::pair<int, std::string>> sockets;
  std::error_code ec;
  fs::directory_iterator it(proc_dir_ + "/self/fd", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    int fd = -1;
    try {
      fd = std::stoi(it->path().filename().string());
    } catch (const std::exception&) {
    }
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8, the inode
    // "12345". A name that is not a number leaves fd at -1, which the direct query skips but the
    // table lookup can still match by inode.
    sockets.emplace_back(fd, target.substr(8, target.size() - 9));
  }
  long long count = 0;
  // The comparison is exact: any other spelling of the directory goes to the tables below, where
  // sockets are matched by inode and the descriptor numbers are not used.
  if (proc_dir_ == "/proc") {
    // This process's own kernel: each socket answers for itself, where the
    // connection tables would walk the kernel's whole connection hash (about
    // 2 ms a reading on a machine with a few gigabytes).
    for (const auto& [fd, inode] : sockets) {
      if (fd >= 0 && is_external_tcp(fd)) ++count;
    }
    return count;
  }
  std::set<std::string> inodes;
  for (const auto& [fd, inode] : sockets) inodes.insert(inode);
  bool read_any = false;
  // One readable table is enough, as tcp6 is absent where IPv6 is off; with neither, the answer is
  // nullopt and not zero.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc_dir_ + table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (state != "01" || !inodes.contains(inode)) continue;  // 01: established
      const auto colon = remote.find(':');
      const auto loopback = is_loopback_address(remote.substr(0, colon));
      // An address whose length fits neither table has no verdict and is not counted.
      if (loopback && !*loopback) ++count;
    }
  }
  if (!read_any) return std::nullopt;
  return count;
}

}  // namespace kestrelvane
