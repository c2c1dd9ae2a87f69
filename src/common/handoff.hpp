// Moving onto a newer installed executable: the environment markers that
// tell a child it takes part in a hand-off, finding a newer executable
// through Claude Code's installed-plugins manifest, and running a child with
// the caller's own streams and environment plus overrides.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace common::handoff {

// Set to "1" by a Psyche wrapper for the successor it starts.
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "ZAM_WRAPPER_HANDOFF";
// Set to "1" by a Psyche wrapper for each poll child it runs.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "VELL_UNDER_WRAPPER";
// Set for a poll that a poll re-launched in a newer executable.
inline constexpr std::string_view HANDOFF_CHILD_ENV = "VELL_HANDOFF_CHILD";
// Set by the session-start hook's version trampoline.
inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "ZAM_TRAMPOLINE_GUARD";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Whether two environment-variable names are the same variable: exactly
// equal here (letter case counts on this platform).
bool env_key_eq(std::string_view a, std::string_view b);

// Removes every entry of `name` from env, then appends name=value.
void set_env_entry(EnvList& env, std::string_view name, std::string_view value);
// A copy of this process's environment with the marker set to "1" (any
// earlier entries of it removed first).
EnvList env_with_marker(std::string_view marker);

// Equal paths (component by component, ignoring repeated separators and
// "." components after the first) are the same file, even when missing;
// otherwise both must canonicalise to the same path.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// plugins -> "zam@morvale" -> first element -> installPath, a text; nothing
// when any step is missing or of another JSON type.
std::optional<std::string> install_path_from_manifest(const nlohmann::json& manifest);

// Claude Code's installed-plugins manifest: plugins/installed_plugins.json
// in CLAUDE_CONFIG_DIR, else in .claude of the user's home. Nothing when no
// home is known.
std::optional<std::filesystem::path> installed_plugins_manifest_path();

// The installed executable to hand over to, judged without running it: the
// manifest's install folder must be named by a version strictly newer than
// the running one, hold an executable of the running one's file name that
// is a regular file (not a symlink) no one but its owner may write, and not
// be the running executable. Nothing when there is none, and for a missing
// or malformed manifest.
std::optional<std::filesystem::path> handoff_available();

// Runs the program with the arguments (after argv[0]), this process's
// environment with each override applied name by name, and this process's
// standard streams; waits for it. The child's exit code (128 plus the
// signal for a signal death), or the text of the call that failed.
std::expected<int, std::string> spawn_and_wait_inherit_stdio(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const EnvList& overrides);

}  // namespace common::handoff
