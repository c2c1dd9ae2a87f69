// File-system calls that the standard library does not cover portably:
// folders only the owner may enter, and exclusively created temporaries.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::fs {

// Creates the folder and any missing parents, each new one readable only by
// the owner. A folder that already exists (or appears meanwhile) is no error.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Writes text to a new file in dir whose name starts with prefix and is
// unique (created exclusively); returns its path. On failure nothing is left.
std::expected<std::filesystem::path, std::string> write_unique_temp(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view text);

// Renames from onto to, replacing to when it exists.
std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Creates an empty file, or leaves an existing one as it is.
std::expected<void, std::string> touch(const std::filesystem::path& file);

}  // namespace platform::fs
