/*
 * Keeps the perch address book. Each call opens the registry through open_registry, runs one
 * statement and drops the connection on return. Writes pass database errors up, while lookups fold
 * every failure into an empty result. Registering replaces any row with the same id, so the newest
 * listener wins, and unregister also matches the process id.
 */
#include "common/registry.hpp"

#include "common/time.hpp"
#include "platform/env.hpp"

namespace common::registry {

using common::sqlite::ColumnType;
using common::sqlite::Database;

std::expected<Database, std::string> open_registry(const std::filesystem::path& dir) {
  // Every send opens the registry as its first and only connection, which
  // rebuilds the WAL index from whatever the WAL holds; rows change rarely,
  // so each commit checkpoints and empties the WAL, and lookups stay cheap.
  auto db = common::sqlite::open_short_lived(dir / ".registry", 1);
  if (!db) return std::unexpected(db.error());
  if (auto r = db->exec(kCreateAgents); !r) return std::unexpected(r.error());
  return db;
}

std::expected<void, std::string> register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  std::string started = common::time::format_timestamp();
  // Widened to int64 because SQLite integers are signed 64-bit; this is the value lookup_pid
  // range-checks back.
  auto pid = static_cast<std::int64_t>(platform::env::current_pid());
  // The parameters ?1 to ?4 bind in argument order: id, address, pid, then the start time stamp.
  auto r = db->execute("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", id,
                       address, pid, started);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> unregister(std::string_view id, std::uint32_t pid, const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto r = db->execute("DELETE FROM agents WHERE id = ?1 AND pid = ?2", id, static_cast<std::int64_t>(pid));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  // A lookup cannot say why it failed: a registry that will not open reads the same as an id with
  // no row.
  if (!db) return std::nullopt;
  auto row = db->query_row("SELECT address FROM agents WHERE id = ?1", id);
  if (!row || !*row || (*row)->column_type(0) != ColumnType::Text) return std::nullopt;
  return (*row)->column_text(0);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto row = db->query_row("SELECT pid FROM agents WHERE id = ?1", id);
  if (!row || !*row || (*row)->column_type(0) != ColumnType::Integer) return std::nullopt;
  std::int64_t v = (*row)->column_int64(0);
  // A value outside 0 to 4294967295, such as -1 or 4294967296, is refused rather than truncated
  // into a wrong process id.
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace common::registry
