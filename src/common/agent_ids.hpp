// The project's agent-id history: `.claude/LIVE_AGENT_IDS.json` under the
// current folder lists the live-agent ids used in this project, each with
// when it was last active, and the id last started or revived. Reading
// accepts the old form (a bare list of ids) and the current one (entries
// with UTC time stamps) and never fails; writing always gives the current
// form. Bumps are best effort and are serialised by a lock on a sibling file
// so that two processes bumping at once do not lose either update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent_ids {

struct AgentEntry {
  std::string id;
  std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ", kept as read

  bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsFile {
  std::uint32_t version = 2;  // the form read: 2 for the empty history, 1 without a usable "version"
  std::vector<AgentEntry> ids;
  std::string last_used;  // empty when none

  bool operator==(const AgentIdsFile&) const = default;
};

// Why an id is touched; only Start and Revive make it the last used.
enum class BumpReason { Start, Revive, ReAttach, Commune, EchoCommune };

// The history at path; the empty history when nothing is there, the file
// cannot be read or is not UTF-8, or it is not JSON (the last reported on
// standard error).
AgentIdsFile read_from(const std::filesystem::path& path);

// Writes the history in the current form (version 2, two-blank indentation)
// through a temporary sibling and a rename, creating missing parent folders.
std::expected<void, std::string> write_to(const std::filesystem::path& path, const AgentIdsFile& file);

// Marks id active now (appending it when new) and, for Start and Revive,
// makes it the last used. A file that exists but cannot be read as JSON is
// left as it is, with a line on standard error. Other failures are dropped.
void bump(const std::filesystem::path& path, std::string_view id, BumpReason reason);

// bump / read_from on project_file_path(), resolved against the current
// folder at the time of the call.
void bump_project(std::string_view id, BumpReason reason);
AgentIdsFile read_project();

// The relative path ".claude/LIVE_AGENT_IDS.json".
std::filesystem::path project_file_path();

// The current time as UTC "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
// Unix seconds of an RFC 3339 date and time; 0 when the text is not one.
std::int64_t iso_to_epoch(std::string_view text);
// The file's modification time as a UTC time text; 1970-01-01T00:00:00Z
// when it cannot be read or lies before 1970.
std::string file_mtime_iso(const std::filesystem::path& path);

}  // namespace common::agent_ids
