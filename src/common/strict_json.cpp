/*
 * Parses JSON while a callback notes each top-level key that belongs to the listed set; seeing one
 * of them a second time marks the text to be refused once parsing ends.
 */
#include "common/strict_json.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace common::strict_json {

std::optional<nlohmann::ordered_json> parse(std::string_view text, std::span<const std::string_view> keys) {
  using json = nlohmann::ordered_json;
  bool repeated = false;
  std::set<std::string, std::less<>> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means keys of the top-level object; keys inside nested objects are never checked.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end() && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb);
    if (repeated) return std::nullopt;
    return j;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace common::strict_json
