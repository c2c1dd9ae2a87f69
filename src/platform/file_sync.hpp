// Asking the system to move a file's written data to stable storage.
#pragma once

#include <filesystem>

namespace platform::file_sync {

// Opens the file for reading and flushes it; every failure is ignored.
void sync_best_effort(const std::filesystem::path& file);

}  // namespace platform::file_sync
