// The hand-off record: what a Psyche wrapper passes to the newer wrapper
// that takes over from it (the Claude session it resumes, its generation and
// when that session last started fresh), kept in wrapper-state.json of the
// psyche's perch folder between the two processes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::wrapper_state {

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;

  bool operator==(const WrapperHandoffState&) const = default;
};

// The record as the file holds it: an object indented by two blanks, keys
// in field order, no line break at the end.
std::string to_json(const WrapperHandoffState& state);
// Reads an object (keys in any order, unknown keys skipped, each known key
// exactly once) or an array of the three values in field order; nothing
// for any other text or a value of the wrong type or range.
std::optional<WrapperHandoffState> parse(std::string_view text);

// Writes the record to the target's sibling with the extension "json.tmp"
// (wrapper-state.json.tmp), then renames it over the target. The error names
// the failed step; after a failed rename the temporary stays behind.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              const WrapperHandoffState& state);

// Reads the record and removes the file, so a record is taken at most once.
// A file that cannot be read as UTF-8 text gives nothing and stays; one that
// reads but does not parse gives nothing and is removed.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace common::wrapper_state
