/*
 * Keeps a JSON history of ids, each with its last-active time, plus the id last used. It reads
 * both bare-string and object entries and always writes version 2. bump performs the
 * read-modify-write under a lock file beside the history: it reads through read_detailed, leaves a
 * file that exists but cannot be read or parsed untouched, refreshes or appends the entry, and
 * rewrites the whole file through write_to. read_from and read_project only read, and give an
 * empty history for missing, unreadable or malformed files.
 */
#include "common/agent_ids.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/vellery.hpp"
#include "platform/lock.hpp"

namespace common::agent_ids {
namespace {

namespace fs = std::filesystem;

// Nothing (no file) can safely be created. Unreadable and Malformed mean a file exists that must
// not be overwritten.
enum class Found { Nothing, Unreadable, Malformed, Parsed };

struct ReadResult {
  AgentIdsFile file;
  Found found = Found::Nothing;
};

// Starts from version 1 with no entries. JSON whose top level is not an object yields that empty
// file.
AgentIdsFile from_json(const nlohmann::json& j, const fs::path& path) {
  AgentIdsFile f;
  f.version = 1;
  if (!j.is_object()) return f;
  // Only a whole non-negative number in range counts; 2.0, 2e0, -1, "2" and
  // numbers beyond 32 bits all read as a file without a usable version.
  if (auto v = j.find("version"); v != j.end() && v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
    f.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (auto u = j.find("last_used"); u != j.end() && u->is_string()) f.last_used = u->get<std::string>();
  auto ids = j.find("ids");
  if (ids == j.end() || !ids->is_array()) return f;
  // Entries without a time of their own (the old bare-string form) take the
  // file's modification time.
  const std::string backfill = file_mtime_iso(path);
  // Object entries with a missing, non-string or empty id are skipped. Elements that are neither
  // strings nor objects are skipped silently. Duplicate ids are kept as they are.
  for (const auto& e : *ids) {
    if (e.is_string()) {
      f.ids.push_back({e.get<std::string>(), backfill});
    } else if (e.is_object()) {
      auto id = e.find("id");
      if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      auto at = e.find("last_active");
      bool has_time = at != e.end() && at->is_string() && !at->get_ref<const std::string&>().empty();
      f.ids.push_back({id->get<std::string>(), has_time ? at->get<std::string>() : backfill});
    }
  }
  return f;
}

// A failed status or a missing path gives Nothing. A directory, a failed open or read, or text
// that is not UTF-8 gives Unreadable. A parse error gives Malformed with a warning. Any other JSON
// gives Parsed with whatever from_json keeps.
ReadResult read_detailed(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};
  ReadResult r;
  r.found = Found::Unreadable;
  if (fs::is_directory(st)) return r;
  std::ifstream in(path, std::ios::binary);
  if (!in) return r;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return r;
  std::string text = std::move(ss).str();
  if (!common::utf8::is_valid(text)) return r;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "[agent_ids] malformed JSON at " << path.string() << ": " << e.what()
              << " \xE2\x80\x94 treating as empty\n";
    r.found = Found::Malformed;
    return r;
  }
  r.file = from_json(j, path);
  r.found = Found::Parsed;
  return r;
}

}  // namespace

// The Found state is dropped here, so callers see an empty history both for a missing file and for
// one that could not be read.
AgentIdsFile read_from(const fs::path& path) { return read_detailed(path).file; }

std::expected<void, std::string> write_to(const fs::path& path, const AgentIdsFile& file) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("cannot create " + parent.string() + ": " + ec.message());
  }
  // ordered_json fixes the key order on disk as version, ids, last_used, with id before
  // last_active in each entry.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = 2;
  j["ids"] = nlohmann::ordered_json::array();
  for (const auto& e : file.ids) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = e.id;
    entry["last_active"] = e.last_active;
    j["ids"].push_back(std::move(entry));
  }
  j["last_used"] = file.last_used;
  std::string text;
  try {
    text = j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 is refused rather than stored altered.
    return std::unexpected(std::string("cannot write ") + path.string() + ": " + e.what());
  }
  // The result of atomic_write_string is returned as it stands.
  return common::vellery::atomic_write_string(path, text);
}

void bump(const fs::path& path, std::string_view id, BumpReason reason) {
  // Every bump reads, changes and rewrites the whole file; the lock keeps a
  // second bump from rewriting it from what it read before the first wrote.
  // Without the lock (its file cannot be made) the bump still goes ahead.
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // A failure to create the directories is ignored here; the lock and write_to meet it again.
    fs::create_directories(parent, ec);
  }
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock = platform::lock::FileLock::acquire(lock_path);

  ReadResult r = read_detailed(path);
  if (r.found == Found::Unreadable || r.found == Found::Malformed) {
    // Writing now would replace the whole history with this one id.
    std::cerr << "[agent_ids] leaving " << path.string() << " unchanged: it cannot be read as a history, so "
              << id << " was not recorded\n";
    return;
  }
  AgentIdsFile& f = r.file;
  const std::string now = current_iso_utc();
  auto it = std::find_if(f.ids.begin(), f.ids.end(), [&](const AgentEntry& e) { return e.id == id; });
  // An existing entry keeps its place; only a new id is appended at the end.
  if (it != f.ids.end()) it->last_active = now;
  else f.ids.push_back({std::string(id), now});
  // Only Start and Revive change last_used; any other reason refreshes the entry's time only.
  if (reason == BumpReason::Start || reason == BumpReason::Revive) f.last_used = std::string(id);
  // A history read as version 1 is rewritten as version 2, with every entry in object form.
  f.version = 2;
  (void)write_to(path, f);
}

void bump_project(std::string_view id, BumpReason reason) { bump(project_file_path(), id, reason); }

AgentIdsFile read_project() { return read_from(project_file_path()); }

// The path is relative, so the file used depends on the current working directory.
fs::path project_file_path() { return fs::path(".claude/LIVE_AGENT_IDS.json"); }

std::string current_iso_utc() {
  // Flooring to whole seconds keeps the stamps at one-second resolution.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return common::time::format_utc_rfc3339(static_cast<std::int64_t>(now.time_since_epoch().count()));
}

// Text that does not parse yields 0.
std::int64_t iso_to_epoch(std::string_view text) { return common::time::parse_rfc3339(text).value_or(0); }

// If the modification time cannot be read, the result is the epoch itself. Times before the epoch
// are clamped to 0.
std::string file_mtime_iso(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  std::int64_t secs = 0;
  if (!ec) {
    auto sys = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
    secs = std::max<std::int64_t>(0, static_cast<std::int64_t>(sys.time_since_epoch().count()));
  }
  return common::time::format_utc_rfc3339(secs);
}

}  // namespace common::agent_ids
