/*
 * Appends formatted records to one file and keeps a running byte count in size_, which decides
 * when to rotate. A rotation closes the file, shifts the numbered backups and opens a fresh one,
 * and open() sets the count again. The base sink calls sink_it_ and flush_ under its mutex, so the
 * members need no lock of their own.
 */
#include "Utils/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrelvane {

namespace fs = std::filesystem;

FlushingRotatingFileSink::FlushingRotatingFileSink(fs::path file, std::size_t max_bytes, int backups)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
  open();
}

FlushingRotatingFileSink::~FlushingRotatingFileSink() {
  if (fp_) std::fclose(fp_);
}

void FlushingRotatingFileSink::open() {
  // Created for this user only: log lines name the client id and orders.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // an older file made 0644
  fp_ = fd < 0 ? nullptr : ::fdopen(fd, "ab");
  if (!fp_ && fd >= 0) ::close(fd);
  if (!fp_) {
    throw std::runtime_error("cannot open log file " + file_.string() + ": " + std::strerror(errno));
  }
  // Append mode keeps what the file already held, so the count starts from the size on disk; from
  // 0, a restarted program would overshoot the limit.
  std::error_code ec;
  auto size = fs::file_size(file_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
}

void FlushingRotatingFileSink::rotate() {
  std::fclose(fp_);
  fp_ = nullptr;
  std::error_code ec;
  if (backups_ > 0) {
    auto numbered = [&](int i) { return fs::path(file_.string() + "." + std::to_string(i)); };
    fs::remove(numbered(backups_), ec);
    // Highest number first, so no rename lands on a backup still to be moved: with backups_ 3, .3
    // is removed, .2 becomes .3, .1 becomes .2, then the live file becomes .1.
    for (int i = backups_ - 1; i >= 1; --i) {
      if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    fs::rename(file_, numbered(1), ec);
  } else {
    fs::remove(file_, ec);
  }
  open();
}

void FlushingRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // With a limit of 100 and 90 bytes written, a 10-byte record rotates first. An empty file is not
  // rotated, so a record over the limit is still written whole; max_bytes_ 0 turns rotation off.
  if (max_bytes_ > 0 && size_ > 0 && size_ + formatted.size() >= max_bytes_) rotate();
  std::fwrite(formatted.data(), 1, formatted.size(), fp_);
  std::fflush(fp_);
  size_ += formatted.size();
}

void FlushingRotatingFileSink::flush_() {
  if (fp_) std::fflush(fp_);
}

}  // namespace kestrelvane
