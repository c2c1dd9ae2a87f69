/*
 * Resolves every location in the data home from the environment on each call, creating folders
 * owner-only as it goes and stopping fatally when one cannot be made. Perch paths come only from
 * ids that pass is_valid_perch_id, so every per-perch file getter gives nothing for a bad id.
 * Whole-file writes go through a unique temporary and a rename. The perch-folder helpers read
 * info.json records through common::types and pass over filesystem errors.
 */
#include "common/vellery.hpp"

#include <algorithm>
#include <chrono>

#include "common/fatal.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace common::vellery {
namespace {

// Treats a variable set to the empty string like an unset one, so an empty ZAM_HOME falls through
// to the platform default.
std::optional<std::string> non_empty_env(std::string_view name) {
  auto v = platform::env::get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Returns the folder only once it exists; a creation failure ends the program through fatal, with
// the reason appended to the message.
Path ensure_dir(Path dir, const char* message) {
  if (auto r = platform::fs::create_private_dirs(dir); !r) fatal(std::string(message) + ": " + r.error());
  return dir;
}

// Goes through zam_home(), so the data home itself is created before each named subfolder.
Path sub_dir(std::initializer_list<const char*> names, const char* message) {
  Path p = zam_home();
  for (const char* n : names) p /= n;
  return ensure_dir(std::move(p), message);
}

}  // namespace

Path platform_default() {
  if (auto local = non_empty_env("LOCALAPPDATA")) return Path(*local) / "zam";
  // USERPROFILE is read with plain get, so an empty value still selects this branch.
  if (auto profile = platform::env::get("USERPROFILE")) return Path(*profile) / "AppData" / "Local" / "zam";
  if (auto home = non_empty_env("HOME")) return Path(*home) / ".local" / "share" / "zam";
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

Path zam_home() {
  if (auto home = non_empty_env("ZAM_HOME")) return ensure_dir(Path(*home), "Failed to create ZAM_HOME directory");
  return ensure_dir(platform_default(), "Failed to create zam home directory");
}

Path vellery_dir() { return sub_dir({"vellery"}, "Failed to create vellery directory"); }
Path psyche_dir() { return sub_dir({"psyches", "tracked"}, "Failed to create psyche directory"); }
Path status_dir() { return sub_dir({"status"}, "Failed to create status directory"); }
Path bin_dir() { return sub_dir({"bin"}, "Failed to create bin dir"); }
Path pulse_dir() { return sub_dir({"pulses"}, "Failed to create pulse directory"); }

bool is_valid_perch_id(std::string_view id) {
  // The cap is 71 bytes, and each byte must pass is_id_char.
  if (id.empty() || id.size() > 71) return false;
  return std::all_of(id.begin(), id.end(), common::id_validate::is_id_char);
}

std::optional<Path> perch_dir(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  // Calling vellery_dir() here creates the vellery folder but not the perch folder.
  return vellery_dir() / std::string(id);
}

std::optional<Path> info_file(std::string_view id) {
  auto d = perch_dir(id);
  if (!d) return std::nullopt;
  return *d / "info.json";
}

std::optional<Path> ready_file(std::string_view id) {
  auto d = perch_dir(id);
  if (!d) return std::nullopt;
  return *d / "ready";
}

std::optional<Path> last_commune_epoch_path(std::string_view id) {
  auto d = perch_dir(id);
  if (!d) return std::nullopt;
  return *d / ".last-commune-epoch";
}

Path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  auto p = last_commune_epoch_path(id);
  if (!p) return;
  std::error_code ec;
  // Writes only into an existing perch folder, so a cursor write never recreates a folder that was
  // torn down; the write's result is discarded.
  if (!std::filesystem::is_directory(p->parent_path(), ec)) return;
  (void)atomic_write_string(*p, std::to_string(epoch));
}

void bump_last_commune_epoch(std::string_view id) { write_last_commune_epoch(id, now_epoch_secs()); }

std::int64_t now_epoch_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Clamps a clock set before 1970 to 0 instead of returning a negative count.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string generate_session_id() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) fatal("System clock before UNIX epoch");
  // Pairs nanoseconds with the process id, so two processes that read the same nanosecond still
  // get different ids.
  return std::to_string(static_cast<unsigned long long>(ns)) + "-" + std::to_string(platform::env::current_pid());
}

std::expected<void, std::string> atomic_write_string(const Path& path, std::string_view text) {
  std::string name = path.filename().string();
  // The temporary's name is built from the target's name: target '.last-commune-epoch' gives the
  // suffix '..last-commune-epoch.tmp'. An empty or non-UTF-8 name falls back to 'epoch'.
  if (name.empty() || !utf8::is_valid(name)) name = "epoch";
  // A path with no file name is treated as a folder, and the file goes inside it under the
  // fallback name.
  Path dir = path.has_filename() ? path.parent_path() : path;
  if (dir.empty()) dir = ".";
  auto tmp = platform::fs::write_unique_temp(dir, "." + name + ".tmp", text);
  if (!tmp) return std::unexpected(tmp.error());
  Path target = path.has_filename() ? path : path / name;
  // When the rename fails, the temporary is removed so no stray file stays beside the target.
  if (auto r = platform::fs::replace_file(*tmp, target); !r) {
    std::error_code ec;
    std::filesystem::remove(*tmp, ec);
    return std::unexpected(r.error());
  }
  return {};
}

std::string to_forward_slash(const Path& path) {
  std::string s = utf8::lossy(path.string());
  for (char& c : s)
    if (c == '\\') c = '/';
  // After the slash swap, a Windows extended-length prefix reads //?/ and is dropped.
  if (s.rfind("//?/", 0) == 0) s.erase(0, 4);
  return s;
}

std::string encode_project_path(const Path& path) {
  std::string s = utf8::lossy(path.string());
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Steps over a multi-byte character as one unit so it becomes a single '-'; the lossy pass
    // guarantees well-formed sequences. For example, '/home/é' becomes '-home--'.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

Path user_profile_dir() {
  if (auto profile = platform::env::get("USERPROFILE")) return Path(*profile);
  if (auto home = non_empty_env("HOME")) return Path(*home);
  fatal("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

Path claude_config_dir() {
  if (auto cfg = non_empty_env("CLAUDE_CONFIG_DIR")) return Path(*cfg);
  return user_profile_dir() / ".claude";
}

Path claude_projects_root() { return claude_config_dir() / "projects"; }

}  // namespace common::vellery

// ---- perch folders as wholes

namespace common::vellery {

// Listing stops at the first iteration error and returns what it has; an error on a single entry
// only skips that entry.
std::vector<std::pair<std::string, common::types::InfoJson>> enumerate_perches() {
  std::vector<std::pair<std::string, common::types::InfoJson>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(vellery_dir(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    auto record = common::types::read_info(it->path() / "info.json");
    if (!record) continue;
    std::string name = it->path().filename().string();
    // Checked after the record is read, so a folder with a good record is still skipped when its
    // name is not UTF-8.
    if (!utf8::is_valid(name)) continue;
    out.emplace_back(std::move(name), std::move(*record));
  }
  return out;
}

bool is_perch_online(std::string_view id) {
  auto ready = ready_file(id);
  auto info = info_file(id);
  if (!ready || !info) return false;
  std::error_code ec;
  if (!std::filesystem::exists(*ready, ec)) return false;
  auto record = common::types::read_info(*info);
  if (!record) return false;
  // A numeric pid must name a live process; a text pid such as 'BUSY' counts as online with no
  // process check.
  if (const auto* n = std::get_if<std::uint32_t>(&record->pid)) return common::types::is_process_alive(*n);
  return true;
}

bool is_worker_perch(std::string_view id) {
  // Only the first '-w' is tried: 'a-wx-w1' fails because 'x-w1' is not all digits.
  auto marker = id.find("-w");
  // A marker at 0 means an empty prefix, as in '-w1'.
  if (marker == std::string_view::npos || marker == 0) return false;
  auto rest = id.substr(marker + 2);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

void soft_stop_perch(const Path& perch_folder) {
  std::error_code ec;
  // A missing file only sets the shared error code, and the next name is still tried.
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    std::filesystem::remove(perch_folder / name, ec);
  }
  std::filesystem::directory_iterator it(perch_folder / "inbox", ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const Path& p = it->path();
    // extension() is empty for a name without a dot and for a name whose
    // only dot is its first character, as wanted.
    if (p.extension() != ".msg") continue;
    std::error_code entry_ec;
    // Uses symlink_status, so a symlink to a folder is removed as a link, while a real folder
    // named x.msg is left alone.
    if (it->symlink_status(entry_ec).type() == std::filesystem::file_type::directory) continue;
    std::filesystem::remove(p, entry_ec);
  }
}

}  // namespace common::vellery
