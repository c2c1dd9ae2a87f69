// The data home: where every process keeps its state. Resolves the data home
// from the environment at each call (nothing is cached), names each folder and
// fixed file in it, and holds the shared whole-file write and path helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::vellery {

using Path = std::filesystem::path;

// The data home: ZAM_HOME when set and not empty, else platform_default().
// Created (owner-only) when missing; a failure is a fatal stop.
Path zam_home();
// LOCALAPPDATA/zam, else USERPROFILE/AppData/Local/zam, else
// HOME/.local/share/zam. Creates nothing.
Path platform_default();

// Folders of the data home; each is created when missing (fatal on failure).
Path vellery_dir();
Path psyche_dir();
Path status_dir();
Path bin_dir();
Path pulse_dir();

// A perch id that may be joined into a path: 1 to 71 bytes of
// [A-Za-z0-9_-], so that it always names exactly one folder (an agent id,
// or the "{id}-psyche" form of one). This is the only check of its kind.
bool is_valid_perch_id(std::string_view id);

// The perch folder of an id inside vellery (not created), or nothing when
// the id fails is_valid_perch_id. The file getters follow the same rule.
std::optional<Path> perch_dir(std::string_view id);
std::optional<Path> info_file(std::string_view id);
std::optional<Path> ready_file(std::string_view id);
std::optional<Path> last_commune_epoch_path(std::string_view id);

// psyches/tracked/echo-input-{epoch}.jsonl
Path echo_input_path(std::int64_t epoch);

// The commune cursor; errors are dropped, a missing perch folder is left alone.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
void bump_last_commune_epoch(std::string_view id);

// Whole seconds since the epoch; 0 when the clock is earlier.
std::int64_t now_epoch_secs();
// "{nanoseconds since epoch}-{pid}"; a clock before 1970 is a fatal stop.
std::string generate_session_id();

// Writes text to a unique temporary beside the target, then renames it over
// the target. Readers never see a partial file; after success no temporary
// remains, and a failed step removes its temporary.
std::expected<void, std::string> atomic_write_string(const Path& path, std::string_view text);

// Backslashes to slashes, a leading "//?/" removed; invalid UTF-8 replaced.
std::string to_forward_slash(const Path& path);
// Every character other than an ASCII letter, digit or '-' becomes '-'.
std::string encode_project_path(const Path& path);

// USERPROFILE, else HOME; fatal when neither is set.
Path user_profile_dir();
// Claude Code's configuration folder: CLAUDE_CONFIG_DIR when set and not
// empty, else user_profile_dir()/.claude (fatal when neither is known).
Path claude_config_dir();
// claude_config_dir()/projects.
Path claude_projects_root();

}  // namespace common::vellery

// Perch folders as wholes: listing every perch with its record, the online
// test, the worker-id rule and the soft stop.
#include <utility>
#include <vector>

#include "common/types.hpp"

namespace common::vellery {

// Every folder in vellery whose info.json holds a readable record, as
// (folder name, record), in listing order; folders without one, and names
// that are not valid UTF-8, are left out. Empty when vellery cannot be listed.
std::vector<std::pair<std::string, common::types::InfoJson>> enumerate_perches();

// The perch's ready file exists, its record reads, and the record's pid is
// a live process or a text (such as "BUSY").
bool is_perch_online(std::string_view id);

// A non-empty prefix, then the first "-w" of the id, then ASCII digits only
// ("foo-w1"; not "foo-W1", "-w1", "foo-w" or "my-widget").
bool is_worker_perch(std::string_view id);

// Tears the perch folder down but keeps its record: removes ready, poison,
// .idle-ready, .has-messages and every file of inbox whose extension is
// exactly "msg". Never fails; every error is passed over.
void soft_stop_perch(const Path& perch_folder);

}  // namespace common::vellery
