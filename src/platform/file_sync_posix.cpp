/*
 * Asks the system to flush one file's contents to storage, ignoring any failure to open or sync
 * it.
 */
#include "platform/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace platform::file_sync {

void sync_best_effort(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace platform::file_sync
