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
