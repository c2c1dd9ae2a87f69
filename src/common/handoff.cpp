/*
 * Finds a newer installed executable to hand over to, and runs children with an adjusted
 * environment. handoff_available reads the installed-plugins manifest and takes the first install
 * path of the plugin entry. It parses that folder's name as a version and keeps the candidate only
 * when the version is above common::VERSION, the file passes the permission check and it is not
 * the running executable. The environment helpers start from a snapshot of this process's
 * environment and replace entries by name, so each name set appears once, at the end.
 */
#include "common/handoff.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "common/vellery.hpp"
#include "common/version.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace common::handoff {
namespace {

namespace fs = std::filesystem;

using Version = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// "major.minor.patch": exactly three decimal parts, each fitting 32 bits and
// made of digits only after at most one leading "+".
std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3];
  int n = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n == 3) return std::nullopt;
    // Only one '+' is stripped, so "+1.2.3" gives (1,2,3) while "+" alone or "++1" is refused.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so v stays below UINT32_MAX*10+9 and the 64-bit value cannot
      // wrap.
      if (v > UINT32_MAX) return std::nullopt;
    }
    parts[n++] = static_cast<std::uint32_t>(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few parts, such as "1.2", are refused here.
  if (n != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// The components that make a path what it is: empty ones (repeated or
// trailing separators) and "." after the first are left out.
std::vector<fs::path> path_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    // A leading "." is kept, so "./vell" and "vell" differ here and are left to canonicalisation.
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

// A candidate executable that may be run: a regular file itself (a symlink
// is refused), executable by its owner and writable by no one else.
bool is_trusted_executable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  // symlink_status does not follow links, so a symlink reports its own type and is refused.
  if (ec || st.type() != fs::file_type::regular) return false;
  auto perms = st.permissions();
  if ((perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) return false;
  return (perms & fs::perms::owner_exec) != fs::perms::none;
}

}  // namespace

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

void set_env_entry(EnvList& env, std::string_view name, std::string_view value) {
  // Every earlier entry of the name goes first, so duplicates from the snapshot cannot shadow the
  // new value.
  std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
  env.emplace_back(std::string(name), std::string(value));
}

EnvList env_with_marker(std::string_view marker) {
  EnvList env = platform::env::snapshot();
  set_env_entry(env, marker, "1");
  return env;
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  // Compared before canonical, which needs the files to exist, so equal paths match even when
  // missing.
  if (path_components(a) == path_components(b)) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  // A path that cannot be resolved (for example, a missing file) makes the two count as different.
  if (ea || eb) return false;
  return ca == cb;
}

std::optional<std::string> install_path_from_manifest(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("zam@morvale");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return std::nullopt;
  auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

std::optional<fs::path> installed_plugins_manifest_path() {
  // Asked on every pass of a wrapper loop: a home that cannot be found
  // means no manifest, not a stop.
  try {
    return common::vellery::claude_config_dir() / "plugins" / "installed_plugins.json";
  } catch (const common::FatalError&) {
    return std::nullopt;
  }
}

std::optional<fs::path> handoff_available() {
  auto manifest_path = installed_plugins_manifest_path();
  if (!manifest_path) return std::nullopt;
  std::ifstream in(*manifest_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsed without exceptions; malformed text yields a discarded value instead of throwing.
  auto manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded()) return std::nullopt;
  auto install = install_path_from_manifest(manifest);
  if (!install || install->empty()) return std::nullopt;

  // The install folder is the version folder: .../zam/1.11.0
  fs::path folder = fs::path(*install);
  // A trailing separator leaves an empty file name: ".../1.11.0/" becomes ".../1.11.0".
  if (!folder.has_filename()) folder = folder.parent_path();
  auto version = parse_version(folder.filename().string());
  // Parsed once per process and dereferenced unchecked, so common::VERSION must be a valid
  // three-part version.
  static const Version this_version = *parse_version(common::VERSION);
  // Tuples compare part by part, so 1.2.10 beats 1.2.9; an equal version, such as 1.11.0 against
  // 1.11.0, gives nothing.
  if (!version || *version <= this_version) return std::nullopt;

  fs::path running = platform::env::current_exe();
  // With no known running executable the name "vell" is used, and the same-file check below is
  // skipped.
  fs::path exe_name = running.empty() ? fs::path("vell") : running.filename();
  fs::path candidate = folder / exe_name;
  if (!is_trusted_executable(candidate)) return std::nullopt;
  if (!running.empty() && is_same_file(candidate, running)) return std::nullopt;
  return candidate;
}

std::expected<int, std::string> spawn_and_wait_inherit_stdio(const fs::path& program,
                                                             const std::vector<std::string>& args,
                                                             const EnvList& overrides) {
  platform::process::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  opts.env = platform::env::snapshot();
  // Overrides are applied in order, so a later one of the same name wins.
  for (const auto& [name, value] : overrides) set_env_entry(opts.env, name, value);
  return platform::process::spawn_and_wait(opts);
}

}  // namespace common::handoff
