// Reading small record files strictly: JSON whose top-level object names one
// of its record keys twice is refused instead of letting the last one win.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common::strict_json {

// Parses text as JSON. When the value is an object and one of `keys` stands
// twice among its top-level keys, the text is refused; keys outside `keys`
// may repeat (the library keeps the last). Nothing for text that is not JSON.
std::optional<nlohmann::ordered_json> parse(std::string_view text, std::span<const std::string_view> keys);

}  // namespace common::strict_json
