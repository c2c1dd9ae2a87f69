/*
 * Checks a text against the agent-id rule and words the rejection.
 */
#include "common/id_validate.hpp"

namespace common::id_validate {

std::string InvalidId::message() const {
  return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

std::expected<void, InvalidId> validate_id(std::string_view id) {
  auto reject = [&] { return std::unexpected(InvalidId{std::string(id)}); };
  // Size counts bytes: 64 passes, 65 is refused.
  if (id.empty() || id.size() > 64) return reject();
  for (char c : id)
    if (!is_id_char(c)) return reject();
  return {};
}

}  // namespace common::id_validate
