// Files only the user may read: exports of trades and logs, configuration
// backups. Plain POSIX calls; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrelvane {

// Opens `path` for writing with mode 0600 whatever the umask: created when
// missing; when it exists, emptied and made 0600 too. `exclusive`: only a new
// file (an existing file or link there fails with EEXIST). The descriptor is
// closed on exec. -1 with errno set on failure.
int open_private_file(const std::filesystem::path& path, bool exclusive = false);

// Writes every byte of `bytes` to `fd`, retrying interrupted writes. False with
// errno set on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace kestrelvane
