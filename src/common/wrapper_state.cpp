/*
 * Writes and reads the wrapper hand-off record through nlohmann ordered_json, so keys come out in
 * field order. parse accepts either an object or a three-element array and sends both through
 * from_values, which applies the same type and range checks. write_atomic and load_and_delete make
 * up the hand-off: one process writes a temporary and renames it into place, and the next process
 * reads the file once and removes it.
 */
#include "common/wrapper_state.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "common/utf8.hpp"

namespace common::wrapper_state {
namespace {

using json = nlohmann::ordered_json;

std::optional<std::string> string_value(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::uint32_t> gen_value(const json& v) {
  // Only a non-negative integer up to UINT32_MAX is a generation; -1 or 4294967296 gives nothing.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> epoch_value(const json& v) {
  // A JSON value above INT64_MAX arrives as unsigned and is rejected rather than wrapped into a
  // negative epoch.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<WrapperHandoffState> from_values(const json& uuid, const json& gen, const json& epoch) {
  auto u = string_value(uuid);
  auto g = gen_value(gen);
  auto e = epoch_value(epoch);
  if (!u || !g || !e) return std::nullopt;
  return WrapperHandoffState{std::move(*u), *g, *e};
}

}  // namespace

std::string to_json(const WrapperHandoffState& state) {
  json j = json::object();
  j["session_uuid"] = state.session_uuid;
  j["gen"] = state.gen;
  j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  return j.dump(2);
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"session_uuid", "gen", "last_fresh_launch_epoch"};
  // The known keys are passed to strict_json::parse; whether all three are present is checked
  // below.
  auto parsed = common::strict_json::parse(text, kKeys);
  if (!parsed) return std::nullopt;
  const json& j = *parsed;
  if (j.is_array()) {
    // The array form is positional, [uuid, gen, epoch], with exactly three elements.
    if (j.size() != 3) return std::nullopt;
    return from_values(j[0], j[1], j[2]);
  }
  if (!j.is_object()) return std::nullopt;
  auto uuid = j.find("session_uuid"), gen = j.find("gen"), epoch = j.find("last_fresh_launch_epoch");
  if (uuid == j.end() || gen == j.end() || epoch == j.end()) return std::nullopt;
  return from_values(*uuid, *gen, *epoch);
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              const WrapperHandoffState& state) {
  std::string text;
  // dump throws on a string that is not valid UTF-8, so that failure is returned as an error value
  // instead.
  try {
    text = to_json(state);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("cannot serialise hand-off record: ") + e.what());
  }
  auto tmp = target;
  // replace_extension swaps the last extension, so wrapper-state.json becomes
  // wrapper-state.json.tmp.
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing inside the block makes a failed flush show up in the stream's state before the
    // rename is tried.
    if (out) out.close();
    if (!out) return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) return std::unexpected("cannot rename " + tmp.string() + " onto " + target.string() + ": " + ec.message());
  return {};
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder at the path is left alone and gives nothing.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error or non-UTF-8 content returns before the remove, so that file stays in place.
  if (in.bad() || !utf8::is_valid(text)) return std::nullopt;
  in.close();
  auto state = parse(text);
  // Removed whether or not parse succeeded, so a malformed record cannot block later hand-offs; a
  // failed remove is ignored.
  std::filesystem::remove(path, ec);
  return state;
}

}  // namespace common::wrapper_state
