// Advisory whole-file locks between processes: an exclusive lock on a small
// lock file, held for the life of a FileLock object. Used to serialise
// read-modify-write cycles on files that several processes rewrite.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform::flock {

class FileLock {
 public:
  // Opens (creating) the lock file and waits until this process holds an
  // exclusive lock on it. Fails with a text when the file cannot be opened
  // or locked.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::flock
