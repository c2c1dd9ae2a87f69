/*
 * Implements FileLock with flock(2). acquire opens or creates the lock file and blocks until it
 * holds an exclusive lock, then hands the descriptor to the object. Moves pass the descriptor on
 * and leave -1 behind, so only one object ever closes it. O_CLOEXEC closes the descriptor across
 * exec, so an exec'd program does not keep the lock.
 */
#include "platform/flock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform::flock {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("cannot open lock file " + lock_file.string() + ": " + std::strerror(errno));
  // A signal that interrupts the wait retries it; any other error closes the descriptor before the
  // text is returned.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string err = "cannot lock " + lock_file.string() + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open file releases its flock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::flock
