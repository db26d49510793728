#include "hooks/running_copy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelvane {

namespace fs = std::filesystem;

namespace {

using FileKey = std::pair<dev_t, ino_t>;

struct Held {
  int fd = -1;
  long claims = 0;
};

// Never destroyed: a claim may end during the process's static destruction.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<FileKey, Held>& registry() {
  static auto* r = new std::map<FileKey, Held>;
  return *r;
}

// Ends one claim; the lock goes with the last (closing the one descriptor
// that holds it is what releases it).
struct Claim {
  explicit Claim(const FileKey& k) : key(k) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  const FileKey key;
  ~Claim() {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(key);
    if (it == registry().end() || --it->second.claims > 0) return;
    ::close(it->second.fd);
    registry().erase(it);
  }
};

// Made under the registry's lock, after the count was raised.
std::shared_ptr<const void> new_claim(const FileKey& key) { return std::make_shared<const Claim>(key); }

std::optional<long> read_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0) return std::nullopt;
  return pid;
}

void write_pid(int fd) {
  const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  // Only shown in a notice: a short write costs nothing but the number.
  (void)::pwrite(fd, text.data(), text.size(), 0);
}

RunningCopyClaim unlockable(const fs::path& file, const char* step, int error) {
  RunningCopyClaim claim;
  claim.outcome = RunningCopyClaim::Outcome::Unlockable;
  claim.error = std::string(step) + " " + file.string() + ": " + std::strerror(error);
  return claim;
}

}  // namespace

fs::path running_copy_lock_file(const fs::path& database) {
  fs::path file = database;
  file += ".running";
  return file;
}

RunningCopyClaim claim_database(const fs::path& database) {
  const fs::path file = running_copy_lock_file(database);
  std::lock_guard lock(registry_mutex());
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unlockable(file, "Could not open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return unlockable(file, "Could not read", error);
  }
  const FileKey key{st.st_dev, st.st_ino};
  RunningCopyClaim claim;
  if (auto it = registry().find(key); it != registry().end()) {
    // Ours already (by any path to the same file). Closing this second
    // descriptor leaves the lock alone: it belongs to the first one's.
    ::close(fd);
    ++it->second.claims;
    claim.outcome = RunningCopyClaim::Outcome::Held;
    claim.hold = new_claim(key);
    return claim;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      claim.outcome = RunningCopyClaim::Outcome::InUse;
      claim.holder_pid = read_pid(fd);
      ::close(fd);
      return claim;
    }
    ::close(fd);
    return unlockable(file, "Could not lock", error);
  }
  write_pid(fd);
  registry()[key] = Held{fd, 1};
  claim.outcome = RunningCopyClaim::Outcome::Held;
  claim.hold = new_claim(key);
  return claim;
}

}  // namespace kestrelvane
