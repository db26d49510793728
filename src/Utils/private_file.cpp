/*
 * Creates or empties owner-only files and writes whole buffers through the raw descriptor, which
 * the caller must close.
 */
#include "Utils/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrelvane {

int open_private_file(const std::filesystem::path& path, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  // An existing file keeps the mode it was made with: narrowed here.
  if (fd >= 0 && !exclusive && ::fchmod(fd, 0600) != 0) {
    // close() may overwrite errno, so fchmod's error is kept for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take fewer bytes than asked: 4 of 10 leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kestrelvane
