// The perch record: info.json in every perch folder says which agent the
// perch belongs to, which process serves it, which Claude Code session and
// process own it and what kind of perch it is. This is the one reader and
// writer of that file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common::types {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... ; parse is exact (case counts).
std::string_view to_string(PerchState s);
std::optional<PerchState> parse_perch_state(std::string_view s);
// Listener, capsule, live and working perches belong to a user's session.
bool is_self_state(PerchState s);

// A process id, or a text (in practice "BUSY") once the listener was given up.
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
  std::string vell_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;

  // A fresh record stamped with the current local time; parent_id and
  // agent_id stay absent.
  static InfoJson create(std::string id, std::string mode, std::uint32_t pid, std::string session_id,
                         PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // Compact JSON in field order; absent optional fields are left out.
  std::string to_json() const;
  // Strict reading: the six required fields, known keys at most once,
  // unknown keys skipped. Nothing when the text is not a valid record.
  static std::optional<InfoJson> parse(std::string_view text);

  bool operator==(const InfoJson&) const = default;
};

// Reads and parses a record file; nothing when missing or unreadable.
std::optional<InfoJson> read_info(const std::filesystem::path& file);
// Writes the record whole through a temporary sibling and a rename.
std::expected<void, std::string> write_info(const std::filesystem::path& file, const InfoJson& info);

}  // namespace common::types

// Processes as the perch records name them: which Claude Code process this
// program runs under, whether a process lives, the pids a perch record
// holds, and stopping a process.
#include <functional>

namespace common::types {

// One row of the process table that the parent walk reads.
struct ProcessLink {
  std::uint32_t parent = 0;
  std::string name;  // the executable's name
};
// The table row of a process id, or nothing when the table has none.
using ProcessLookup = std::function<std::optional<ProcessLink>(std::uint32_t pid)>;

// The walk behind get_parent_pid, over any process table: starting at
// `self`, at most 10 steps up, the nearest ancestor whose name in lower
// case starts with "claude"; else the direct parent; nothing when the
// table has no row for `self` or its parent is 0. A loop in the parent
// links ends the walk at the first repeated id.
std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t self, const ProcessLookup& lookup);

// The Claude Code process this program runs under: find_claude_ancestor
// over the system's process table, from this process.
std::optional<std::uint32_t> get_parent_pid();

// True while the process runs; an ended but unreaped process, 0 and ids
// above INT32_MAX are never alive.
bool is_process_alive(std::uint32_t pid);

// The record's pid when it is a number ("BUSY" and other texts give
// nothing), and its parent_pid; both read info.json in the perch folder
// and give nothing when it is missing or unreadable.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

// Asks the process to end (SIGTERM) without waiting for it. Refuses 0, ids
// above INT32_MAX (which would signal a whole group of processes) and this
// process's own id; every failure is passed over.
void kill_process(std::uint32_t pid);

}  // namespace common::types
