// Which perch belongs to the calling Claude Code session: the online self
// perches, the look-up by the Claude Code process this program runs under,
// and the look-up by Claude session id with its cache file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.hpp"

namespace common::hook_output {

// (the record's vell_id, record) of every perch folder in vellery that has
// a ready file and a readable record of a self state (listener, capsule,
// live, working), in listing order. Nothing when vellery cannot be listed.
std::optional<std::vector<std::pair<std::string, common::types::InfoJson>>> list_self_perches();

// The first self perch, in listing order, whose parent_pid is the Claude
// Code process this program runs under (types::get_parent_pid).
std::optional<std::string> find_perch_by_parent_pid();

// vellery/.session-cache: maps Claude session ids to perch folders, a fast
// path of find_perch_by_session. Every entry is checked against the perch
// record before it is used, so a stale one is never believed.
std::filesystem::path session_cache_path();
// Removes the cache file; every error is passed over.
void clear_session_cache();

// The self perch whose record holds this session id. When none does, the
// perch found by find_perch_by_parent_pid, whose record then gets this
// session id. Nothing for an empty session id.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// Rewrites the session_id of the perch's record, keeping every other
// field; a missing or unreadable record is left alone, errors are dropped.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

}  // namespace common::hook_output
