#include "common/hook_output.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/vellery.hpp"

namespace common::hook_output {
namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;

// A self perch as found on disk: its folder name and record. The folder
// name is what the session cache stores and what a patch rewrites.
struct SelfPerch {
  std::string folder;
  InfoJson record;
};

// The self perch in this folder of vellery, or nothing.
std::optional<InfoJson> self_perch_record(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  if (!fs::exists(dir / "ready", ec)) return std::nullopt;
  auto record = common::types::read_info(dir / "info.json");
  if (!record || !common::types::is_self_state(record->state)) return std::nullopt;
  return record;
}

std::optional<std::vector<SelfPerch>> self_perches() {
  std::error_code ec;
  fs::directory_iterator it(common::vellery::vellery_dir(), ec), end;
  if (ec) return std::nullopt;
  std::vector<SelfPerch> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto record = self_perch_record(it->path()))
      out.push_back({it->path().filename().string(), std::move(*record)});
  }
  return out;
}

std::optional<SelfPerch> self_perch_by_parent_pid() {
  auto perches = self_perches();
  if (!perches) return std::nullopt;
  auto parent = common::types::get_parent_pid();
  if (!parent) return std::nullopt;
  for (auto& p : *perches)
    if (p.record.parent_pid == parent) return std::move(p);
  return std::nullopt;
}

void patch_folder(std::string_view folder, std::string_view session_id) {
  auto file = common::vellery::info_file(folder);
  if (!file) return;
  auto record = common::types::read_info(*file);
  if (!record || record->session_id == session_id) return;
  record->session_id = std::string(session_id);
  (void)common::types::write_info(*file, *record);
}

nlohmann::json read_cache() {
  std::ifstream in(session_cache_path(), std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

// The cached perch of a session, when the cache names one and that perch
// still is a self perch holding the session id.
std::optional<std::string> cached_perch(std::string_view session_id) {
  auto cache = read_cache();
  auto it = cache.find(std::string(session_id));
  if (it == cache.end() || !it->is_string()) return std::nullopt;
  auto dir = common::vellery::perch_dir(it->get<std::string>());
  if (!dir) return std::nullopt;
  auto record = self_perch_record(*dir);
  if (!record || record->session_id != session_id) return std::nullopt;
  return record->vell_id;
}

// Records session -> folder; entries of folders that are gone, and other
// sessions cached for the same folder, are dropped. Best effort: a lost
// update only costs the next look-up its fast path.
void remember(std::string_view session_id, const std::string& folder) {
  auto cache = read_cache();
  nlohmann::json kept = nlohmann::json::object();
  for (auto& [sid, value] : cache.items()) {
    if (!value.is_string() || value.get<std::string>() == folder) continue;
    auto dir = common::vellery::perch_dir(value.get<std::string>());
    std::error_code ec;
    if (dir && fs::is_directory(*dir, ec)) kept[sid] = value;
  }
  kept[std::string(session_id)] = folder;
  (void)common::vellery::atomic_write_string(session_cache_path(),
                                             kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::optional<std::vector<std::pair<std::string, InfoJson>>> list_self_perches() {
  auto perches = self_perches();
  if (!perches) return std::nullopt;
  std::vector<std::pair<std::string, InfoJson>> out;
  for (auto& p : *perches) {
    std::string id = p.record.vell_id;
    out.emplace_back(std::move(id), std::move(p.record));
  }
  return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
  auto found = self_perch_by_parent_pid();
  if (!found) return std::nullopt;
  return found->record.vell_id;
}

fs::path session_cache_path() { return common::vellery::vellery_dir() / ".session-cache"; }

void clear_session_cache() {
  std::error_code ec;
  fs::remove(session_cache_path(), ec);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return cached;
  if (auto perches = self_perches()) {
    for (auto& p : *perches) {
      if (p.record.session_id != session_id) continue;
      remember(session_id, p.folder);
      return p.record.vell_id;
    }
  }
  auto found = self_perch_by_parent_pid();
  if (!found) return std::nullopt;
  patch_folder(found->folder, session_id);
  remember(session_id, found->folder);
  return found->record.vell_id;
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) { patch_folder(perch_id, session_id); }

}  // namespace common::hook_output
