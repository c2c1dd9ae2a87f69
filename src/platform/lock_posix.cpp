/*
 * Implements lock::FileLock with flock(2) on a descriptor opened anew by each acquire. release
 * unlocks, closes and resets the descriptor to -1, and the destructor and move assignment share
 * it, so a moved-from or released object does nothing.
 */
#include "platform/lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform::lock {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A lock file made by someone else may not be writable for us; a lock
  // needs only an open descriptor.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open lock file " + path.string() + ": " + std::strerror(errno));
  // Blocks until the lock is free; an interrupted wait is retried, and any other error closes the
  // descriptor first.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string err = "cannot lock " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform::lock
