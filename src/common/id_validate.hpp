// The agent-id rule: which texts may name an agent where a user or an agent
// gives one. 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common::id_validate {

struct InvalidId {
  std::string id;  // the rejected id exactly as given
  // "invalid agent_id '{id}': must match [A-Za-z0-9_-]{1,64}"
  std::string message() const;
};

std::expected<void, InvalidId> validate_id(std::string_view id);

// The characters an id may hold: ASCII letters, digits, '-' and '_'.
constexpr bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace common::id_validate
