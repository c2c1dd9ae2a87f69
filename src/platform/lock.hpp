// Advisory locks between processes: an exclusive lock held on a lock file
// for as long as a FileLock lives, so that a read-modify-write of a shared
// file by several processes (or threads) runs one at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform::lock {

class FileLock {
 public:
  // Opens the lock file (creating it when missing; its folder must exist)
  // and waits until this holder has the exclusive lock. Every acquire opens
  // the file anew, so two holders in one process exclude each other too.
  // The file is left in place on release: removing it would let a later
  // holder lock a different file than one still waiting.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

}  // namespace platform::lock
