/*
 * POSIX side of the environment interface: reads and changes variables through getenv, setenv and
 * unsetenv, copies the environ table, and gets process ids and the executable path from the
 * system.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <unistd.h>

#include "common/utf8.hpp"

extern char** environ;

namespace platform::env {

std::optional<std::string> get(std::string_view name) {
  // The pointer getenv returns is copied into a string at once, before any later set or unset
  // could replace it.
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 is reported as unset, the same as a missing variable.
  if (!common::utf8::is_valid(s)) return std::nullopt;
  return s;
}

void set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::vector<std::pair<std::string, std::string>> snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' is skipped; the value keeps any further '=' characters, so 'A=b=c'
    // gives A and 'b=c'.
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }
unsigned long parent_pid() { return static_cast<unsigned long>(::getppid()); }

std::filesystem::path current_exe() {
  std::error_code ec;
  // Reads the /proc/self/exe link; any failure gives an empty path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

}  // namespace platform::env
