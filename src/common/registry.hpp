// The agent registry: the address book of the perches whose wake-up
// listener is open. One SQLite file, `.registry` in the folder the caller
// passes (always the data home's vellery folder), with one row per perch id:
// the listener's loopback address, the id of the process holding it and when
// it registered. Every operation opens its own connection and closes it
// before returning; SQLite's WAL mode and busy time-out serialise writers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace common::registry {

// The table, created on every open; SQLite keeps this text in the schema.
inline constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Opens (creating) dir/.registry with the busy time-out and WAL mode set and
// the table in place; a database error otherwise.
std::expected<common::sqlite::Database, std::string> open_registry(const std::filesystem::path& dir);

// Registers (or replaces) the row of `id`: the listener's address text
// ("127.0.0.1:port"), this process's id and the current local time stamp.
std::expected<void, std::string> register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& dir);

// Deletes the row of `id` only while it still belongs to process `pid`, so
// that a listener released late never removes the row a newer one
// registered under the same id. No matching row is success.
std::expected<void, std::string> unregister(std::string_view id, std::uint32_t pid, const std::filesystem::path& dir);

// The registered address or process id of `id`; nothing for no row, a
// database error or a stored value of the wrong kind or range.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);

}  // namespace common::registry
