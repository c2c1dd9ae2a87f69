// The message spool: a perch's SQLite store (spool.db in the perch's folder
// below a base folder) of messages that did not reach it by wake-up frame.
// Producers queue rows; readers drain them (mark delivered and take their
// texts), peek and mark later, or count them. Delivered rows stay in the
// table. No state is kept: every operation opens and closes its own
// connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"

namespace common::spool {

// One waiting row, as a peek returns it.
struct SpooledMessage {
  std::int64_t id = 0;  // ascending in insertion order, never reused
  std::string from_id;  // empty for an anonymous sender
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds
};

// Every operation that touches a spool takes the perch id first and the base
// folder last (producers pass common::vellery::vellery_dir()). A perch id that
// fails common::vellery::is_valid_perch_id is an error and touches nothing.

// Opens (creating folder, file and table as needed) the perch's spool.
std::expected<common::sqlite::Database, std::string> open_db(std::string_view perch_id,
                                                            const std::filesystem::path& base);

// Whole seconds since the Unix epoch; a clock before 1970 is a fatal stop.
std::int64_t now_unix();

// Deletes rows whose positive ttl_seconds has run out.
std::expected<void, std::string> purge_expired(common::sqlite::Database& db);

// Queues an ordinary row, then writes the perch's .has-messages marker.
std::expected<void, std::string> spool_message(std::string_view perch_id, std::string_view from_id,
                                               std::string_view body, const std::filesystem::path& base);
// Queues a deferred row (left alone by drain_non_deferred), then the marker.
std::expected<void, std::string> spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                                                        std::string_view body, const std::filesystem::path& base);

// Writes the empty .has-messages marker in the data home's perch folder;
// every error (a missing perch folder included) is dropped.
void touch_has_messages(std::string_view perch_id);

// Live waiting rows, deferred ones included / ordinary ones only.
std::expected<std::int64_t, std::string> pending_count(std::string_view perch_id, const std::filesystem::path& base);
std::expected<std::int64_t, std::string> pending_count_non_deferred(std::string_view perch_id,
                                                                    const std::filesystem::path& base);

// Marks every waiting row delivered and returns the drained texts in id
// order: the body alone for an anonymous sender, else
// "__REPLY_TO__:{from_id}\n{body}". Selection and marking form one
// transaction, so two drains never hand out the same row and a failed drain
// marks nothing. A row whose sender or body cannot be read as UTF-8 text is
// marked delivered and reported on standard error, not returned.
std::expected<std::vector<std::string>, std::string> drain_all(std::string_view perch_id,
                                                               const std::filesystem::path& base);
// The same, leaving deferred rows waiting.
std::expected<std::vector<std::string>, std::string> drain_non_deferred(std::string_view perch_id,
                                                                        const std::filesystem::path& base);
// Drains the waiting row with the lowest id (deferred or not); nothing when
// no row waits.
std::expected<std::optional<std::string>, std::string> drain_one(std::string_view perch_id,
                                                                 const std::filesystem::path& base);

// Every waiting row in id order, changing nothing (rows that cannot be read
// are left out).
std::expected<std::vector<SpooledMessage>, std::string> peek_all(std::string_view perch_id,
                                                                 const std::filesystem::path& base);

// Marks the given rows delivered in one transaction; unknown or already
// delivered ids are no error. An empty list opens nothing.
std::expected<void, std::string> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                                                const std::filesystem::path& base);

}  // namespace common::spool
