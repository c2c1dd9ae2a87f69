/*
 * Reads and writes the perch record, a JSON object with a fixed set of keys, and finds the process
 * ids tied to it. InfoJson::create stamps a new record with the local time, to_json writes it in
 * key order, and parse rebuilds it strictly: a repeated own key, a missing required text or a
 * wrong type rejects the whole record. read_info and write_info move records through a file, the
 * latter by an atomic write. The second half walks up the process tree and reads or stops pids
 * named by a record.
 */
#include "common/types.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "common/time.hpp"
#include "common/vellery.hpp"

namespace common::types {
namespace {

using json = nlohmann::ordered_json;

// to_string indexes this array by the PerchState value and parse_perch_state searches it, so its
// order must match the enum's and its seven entries must match the loop count there.
constexpr std::string_view kStateNames[] = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};
// The record's own keys, the only ones whose repeats strict_json refuses.
constexpr std::string_view kKeys[] = {"vell_id",    "started",   "mode",     "pid",      "session_id",
                                      "state",      "parent_pid", "parent_id", "agent_id", "cwd"};

}  // namespace

std::string_view to_string(PerchState s) { return kStateNames[static_cast<int>(s)]; }

std::optional<PerchState> parse_perch_state(std::string_view s) {
  for (int i = 0; i < 7; ++i)
    if (kStateNames[i] == s) return static_cast<PerchState>(i);
  return std::nullopt;
}

bool is_self_state(PerchState s) {
  return s == PerchState::Listener || s == PerchState::Capsule || s == PerchState::Live || s == PerchState::Working;
}

InfoJson InfoJson::create(std::string id, std::string mode, std::uint32_t pid, std::string session_id,
                          PerchState state, std::optional<std::uint32_t> parent_pid,
                          std::optional<std::string> cwd) {
  InfoJson r;
  r.vell_id = std::move(id);
  r.started = common::time::format_timestamp();
  r.mode = std::move(mode);
  r.pid = pid;
  r.session_id = std::move(session_id);
  r.state = state;
  r.parent_pid = parent_pid;
  r.cwd = std::move(cwd);
  return r;
}

std::string InfoJson::to_json() const {
  json j = json::object();
  j["vell_id"] = vell_id;
  j["started"] = started;
  j["mode"] = mode;
  // pid is a variant: a number is written as a JSON number, and anything else as text.
  if (const auto* n = std::get_if<std::uint32_t>(&pid)) j["pid"] = *n;
  else j["pid"] = std::get<std::string>(pid);
  j["session_id"] = session_id;
  j["state"] = std::string(to_string(state));
  if (parent_pid) j["parent_pid"] = *parent_pid;
  if (parent_id) j["parent_id"] = *parent_id;
  if (agent_id) j["agent_id"] = *agent_id;
  if (cwd) j["cwd"] = *cwd;
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<InfoJson> InfoJson::parse(std::string_view text) {
  // One of the record's own keys given twice makes the record unreadable;
  // other keys are skipped whatever they hold, repeats included.
  auto parsed = common::strict_json::parse(text, kKeys);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;

  auto text_field = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Optional text: absent/null -> absent; wrong type -> the record fails.
  bool bad = false;
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      bad = true;
      return std::nullopt;
    }
    return it->get<std::string>();
  };

  InfoJson r;
  auto id = text_field("vell_id");
  auto started = text_field("started");
  auto mode = text_field("mode");
  auto session = text_field("session_id");
  auto state_text = text_field("state");
  if (!id || !started || !mode || !session || !state_text) return std::nullopt;
  auto state = parse_perch_state(*state_text);
  if (!state) return std::nullopt;

  auto pid_it = j.find("pid");
  if (pid_it == j.end()) return std::nullopt;
  // Only non-negative integers up to 4294967295 fit; -1, 4294967296 or 12.0 fail the record, while
  // any string is kept as text.
  if (pid_it->is_number_unsigned() && pid_it->get<std::uint64_t>() <= 0xFFFFFFFFull) {
    r.pid = static_cast<std::uint32_t>(pid_it->get<std::uint64_t>());
  } else if (pid_it->is_string()) {
    r.pid = pid_it->get<std::string>();
  } else {
    return std::nullopt;
  }

  // parent_pid may be absent or null; when present it follows the numeric pid rule and has no text
  // form.
  if (auto pp = j.find("parent_pid"); pp != j.end() && !pp->is_null()) {
    if (!pp->is_number_unsigned() || pp->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
    r.parent_pid = static_cast<std::uint32_t>(pp->get<std::uint64_t>());
  }
  r.parent_id = optional_text("parent_id");
  r.agent_id = optional_text("agent_id");
  r.cwd = optional_text("cwd");
  // Checked after all three optional fields, so any one of them with the wrong type fails the
  // record.
  if (bad) return std::nullopt;

  r.vell_id = std::move(*id);
  r.started = std::move(*started);
  r.mode = std::move(*mode);
  r.session_id = std::move(*session);
  r.state = *state;
  return r;
}

std::optional<InfoJson> read_info(const std::filesystem::path& file) {
  // Reads the file whole and unchanged; a missing file, a read failure or an unreadable record all
  // give nothing.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return InfoJson::parse(ss.str());
}

std::expected<void, std::string> write_info(const std::filesystem::path& file, const InfoJson& info) {
  return common::vellery::atomic_write_string(file, info.to_json());
}

}  // namespace common::types

// ---- processes

#include <climits>
#include <unordered_set>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace common::types {
namespace {

// Bounds the walk to ten lookups of a parent.
constexpr int kMaxWalkSteps = 10;

// Full Unicode lower-casing agrees with ASCII lower-casing on whether a
// name starts with "claude": no other character lower-cases to one of
// these six letters.
bool starts_with_claude(std::string_view name) {
  static constexpr std::string_view kPrefix = "claude";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::optional<std::uint32_t> as_pid(std::int64_t v) {
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t self, const ProcessLookup& lookup) {
  // Holds the direct parent of self, which is returned when no ancestor within the walk has the
  // prefix.
  std::optional<std::uint32_t> fallback;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self;
  for (int step = 0; step < kMaxWalkSteps; ++step) {
    // A pid seen before means the chain loops back on itself, so the walk stops.
    if (!visited.insert(current).second) break;
    auto row = lookup(current);
    if (!row) break;
    std::uint32_t parent = row->parent;
    // A parent of 0 marks the top of the tree.
    if (parent == 0) break;
    if (!fallback) fallback = parent;
    // Only ancestors' names are tested, never self's. With self 500, parent 400 and a grandparent
    // 300 that has the prefix, the result is 300; if neither ancestor matched, the result is 400.
    if (auto up = lookup(parent); up && starts_with_claude(up->name)) return parent;
    current = parent;
  }
  return fallback;
}

std::optional<std::uint32_t> get_parent_pid() {
  // A current pid outside 0..UINT32_MAX cannot be represented, so no lookup happens.
  auto self = as_pid(static_cast<std::int64_t>(platform::env::current_pid()));
  if (!self) return std::nullopt;
  return find_claude_ancestor(*self, [](std::uint32_t pid) -> std::optional<ProcessLink> {
    auto info = platform::process::read_process(pid);
    if (!info) return std::nullopt;
    auto parent = as_pid(info->parent);
    // A process whose parent id cannot be a 32-bit pid ends the walk the same way a failed lookup
    // does.
    if (!parent) return std::nullopt;
    return ProcessLink{*parent, std::move(info->name)};
  });
}

bool is_process_alive(std::uint32_t pid) { return platform::process::is_alive(pid); }

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = read_info(perch_dir / "info.json");
  if (!info) return std::nullopt;
  // A pid kept as text in the record yields nothing here.
  if (const auto* n = std::get_if<std::uint32_t>(&info->pid)) return *n;
  return std::nullopt;
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = read_info(perch_dir / "info.json");
  if (!info) return std::nullopt;
  return info->parent_pid;
}

void kill_process(std::uint32_t pid) {
  // Only ids from 1 to INT32_MAX that are not this process's own are passed on, and terminate's
  // result is ignored.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  if (pid == platform::env::current_pid()) return;
  (void)platform::process::terminate(pid);
}

}  // namespace common::types
