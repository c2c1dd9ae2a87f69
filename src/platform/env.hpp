// Process environment and identity: reading and changing environment
// variables, the process id, and the path of the running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::env {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> get(std::string_view name);
// Sets (overwriting) or removes a variable of this process.
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
// A copy of the whole environment as NAME/value pairs, in the order the
// system keeps them.
std::vector<std::pair<std::string, std::string>> snapshot();

// Id of this process and of its direct parent.
unsigned long current_pid();
unsigned long parent_pid();

// Absolute path of the running executable; empty when it cannot be found.
std::filesystem::path current_exe();

// The file name an executable called `stem` has on this platform
// (the stem itself here; with ".exe" on Windows).
std::string executable_file_name(std::string_view stem);

}  // namespace platform::env
