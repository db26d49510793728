/*
 * Remembers across restarts which trades' exits were announced, one line of day and entry key for
 * each. mark() rereads the file, drops old lines and the trade's own, appends one dated today and
 * has write_whole() replace the file; told() scans the same lines. Both hold file_lock() from the
 * read to the end, so two marks in one process cannot lose each other's line. trade_of() gets the
 * key from the database rows and uses neither the file nor the lock.
 */
#include "trade/exits_told.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "Utils/logging.h"
#include "Utils/private_file.h"
#include "Utils/value.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "db/storage_time.h"

namespace kestrelvane::exits_told {

namespace {

namespace fs = std::filesystem;

// Only a restart of the same day tells a trade again; the week is slack.
constexpr int KEPT_DAYS = 7;

const Logger& told_log() {
  static const Logger log = get_logger("trade.exits_told");
  return log;
}

std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

// A database at "data/x.db" gives "data/exits_told"; a bare file name has no parent folder and
// gives "config/exits_told".
fs::path told_file() {
  const fs::path folder = fs::path(default_db_path()).parent_path();
  return (folder.empty() ? fs::path("config") : folder) / "exits_told";
}

struct Line {
  std::string day;  // "YYYY-MM-DD"
  std::string key;
};

// The file's lines; anything else in it (none of ours) is left out.
std::vector<Line> read_lines(const fs::path& file) {
  std::vector<Line> lines;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) {
    const auto blank = text.find(' ');
    // A day takes ten characters, so the first blank must stand at index 10 and a key must follow
    // it. A line with no blank gives npos and is skipped too.
    if (blank != 10 || blank + 1 >= text.size()) continue;
    lines.push_back({text.substr(0, blank), text.substr(blank + 1)});
  }
  return lines;
}

// `text` in place of `file`: whole or not at all, and on the disk before it counts.
bool write_whole(const fs::path& file, const std::string& text, std::string& error) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // In the same folder as the target, so the rename stays within one file system; the process id
  // keeps two processes off one temporary file.
  const fs::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
  const int fd = open_private_file(tmp);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Synced before the rename, or a power cut could leave the final name on missing content.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The new name lives in the folder only once the folder is on the disk.
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

bool told(const std::string& entry_key) {
  if (entry_key.empty()) return false;
  try {
    std::lock_guard lock(file_lock());
    for (const auto& line : read_lines(told_file()))
      if (line.key == entry_key) return true;
  } catch (const std::exception& e) {
    told_log().warning("[exits_told] Cannot read which exits were told: {}", e.what());
  }
  return false;
}

bool mark(const std::string& entry_key) {
  if (entry_key.empty()) return false;
  try {
    std::lock_guard lock(file_lock());
    const fs::path file = told_file();
    const std::string oldest = storage_time::date(-KEPT_DAYS);
    std::string text;
    for (const auto& line : read_lines(file)) {
      // Year-first days sort as text. Dropping the trade's own line leaves one line per key when
      // it is marked twice.
      if (line.day < oldest || line.key == entry_key) continue;
      text += line.day + ' ' + line.key + '\n';
    }
    text += storage_time::date(0) + ' ' + entry_key + '\n';
    std::string error;
    if (write_whole(file, text, error)) return true;
    told_log().warning("[exits_told] That the exit of trade {} was told cannot be kept ({}): a restart may tell it again",
                       entry_key, error);
  } catch (const std::exception& e) {
    told_log().warning("[exits_told] That the exit of trade {} was told cannot be kept ({}): a restart may tell it again",
                       entry_key, e.what());
  }
  return false;
}

// The first row with a non-empty key decides; a row that cannot be read is logged and the next one
// tried.
std::string trade_of(const std::vector<OrderRecord>& records) {
  for (const auto& r : records) {
    if (r.id <= 0) continue;
    try {
      const Json row = orders().get(r.id);
      if (const auto it = row.find("entry_key"); it != row.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    } catch (const std::exception& e) {
      told_log().debug("[exits_told] Row {} not read: {}", r.id, e.what());
    }
  }
  return {};
}

}  // namespace kestrelvane::exits_told
