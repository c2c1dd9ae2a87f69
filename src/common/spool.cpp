/*
 * Stores each perch's queued messages in its own SQLite file, reached only through open_db, which
 * checks the id, creates the folder and brings the table and its later columns up to date.
 * Producers insert one row and then drop a marker file. Drains run purge, select and mark inside
 * one immediate transaction. Peeks read without marking, and mark_delivered finishes what a peek
 * began. Expiry is lazy: rows past their TTL are deleted at the start of each drain or peek.
 */
#include "common/spool.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <utility>

#include "common/fatal.hpp"
#include "common/protocol.hpp"
#include "common/utf8.hpp"
#include "common/vellery.hpp"
#include "platform/fs.hpp"

namespace common::spool {
namespace {

using common::sqlite::Database;
using common::sqlite::Statement;
using common::sqlite::Transaction;
namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, std::string>;

// Kept byte for byte: SQLite stores this text in the database schema.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Tables made before these columns existed get them here; on a current table
// each fails because the column is there, which is expected and ignored.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

// The two inserts differ only in the deferred literal; delivered takes its default of 0.
constexpr std::string_view kInsertOrdinary =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
// WAL frames (pages) after which a commit folds the WAL into the database
// and truncates it. An insert adds about two frames; every open reads what
// the WAL holds, so it is kept short.
constexpr int kWalTruncateFrames = 64;

// Updating an unknown or already delivered id matches no row and still succeeds.
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";

std::string invalid_id_error(std::string_view perch_id) {
  return "invalid perch id '" + std::string(perch_id) + "'";
}

// Reads a text column; nothing when it holds no TEXT value or the bytes are
// not UTF-8 (such a row cannot be handed to a reader).
std::optional<std::string> read_text(const Statement& st, int col) {
  // Rejects NULL, integer and blob values before any conversion, so a number stored in from_id
  // makes the row unreadable.
  if (!st.column_is_text(col)) return std::nullopt;
  auto text = st.column_text(col);
  if (!text || !common::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

// An empty sender gives the body alone: ("", "hi") gives "hi", while ("a", "hi") gives
// "__REPLY_TO__:a\nhi".
std::string drained_text(const std::string& from_id, const std::string& body) {
  return common::protocol::join_reply_to(from_id, body);
}

// Called only after a successful commit, so each report names a row whose delivered mark was
// stored.
void report_unreadable(std::string_view perch_id, std::int64_t id) {
  std::fprintf(stderr, "[vell] spool of %.*s: row %lld is not readable text; marked delivered unread\n",
               static_cast<int>(perch_id.size()), perch_id.data(), static_cast<long long>(id));
}

// Binds the sender, the body, the current Unix second and a TTL of 0, which purge and the counts
// treat as never expiring. The marker is touched only after run succeeds, and its outcome never
// affects the result.
Result<void> insert(std::string_view perch_id, std::string_view from_id, std::string_view body, const fs::path& base,
                    std::string_view sql) {
  auto db = open_db(perch_id, base);
  if (!db) return std::unexpected(db.error());
  std::int64_t now = now_unix();
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, from_id); !r) return r;
  if (auto r = st->bind(2, body); !r) return r;
  if (auto r = st->bind(3, now); !r) return r;
  if (auto r = st->bind(4, std::int64_t{0}); !r) return r;
  if (auto r = st->run(); !r) return r;
  touch_has_messages(perch_id);
  return {};
}

// Every count query takes the current time as its only parameter ?1. Rows past their TTL but not
// yet purged are left out of the count without being deleted.
Result<std::int64_t> count(std::string_view perch_id, const fs::path& base, std::string_view sql) {
  auto db = open_db(perch_id, base);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, now_unix()); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) without GROUP BY yields exactly one row, so an empty step is reported as an error
  // rather than read as zero.
  if (!*row) return std::unexpected(std::string("count query returned no row"));
  return st->column_int64(0);
}

// Marks each id delivered on an open connection (inside the caller's
// transaction).
Result<void> mark_ids(Database& db, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto st = db.prepare(kMarkOne);
  if (!st) return std::unexpected(st.error());
  for (std::int64_t id : ids) {
    // Resetting before each bind lets one prepared statement serve every id.
    st->reset();
    if (auto r = st->bind(1, id); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

Result<std::vector<std::string>> drain_list(std::string_view perch_id, const fs::path& base, std::string_view sql) {
  auto db = open_db(perch_id, base);
  if (!db) return std::unexpected(db.error());
  // BEGIN IMMEDIATE takes the write lock before the select, so a second drain waits on the busy
  // time-out instead of reading the same rows.
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  // Expired rows are deleted before selection, so a drain never returns one.
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());

  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> unreadable;
  std::vector<std::string> texts;
  {
    auto st = db->prepare(sql);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      // A failure part-way through the rows ends the collection; what was
      // read so far is still drained.
      if (!row || !*row) break;
      std::int64_t id = st->column_int64(0);
      auto from_id = read_text(*st, 1);
      auto body = read_text(*st, 2);
      // An unreadable row is collected apart: it is marked like the others so it never blocks
      // later drains, but its text is never returned.
      if (!from_id || !body) {
        unreadable.push_back(id);
        continue;
      }
      ids.push_back(id);
      texts.push_back(drained_text(*from_id, *body));
    }
  }
  // Both lists are marked in the same transaction, so a failure leaves every row unmarked.
  if (auto r = mark_ids(*db, ids); !r) return std::unexpected(r.error());
  if (auto r = mark_ids(*db, unreadable); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  for (std::int64_t id : unreadable) report_unreadable(perch_id, id);
  return texts;
}

}  // namespace

Result<Database> open_db(std::string_view perch_id, const fs::path& base) {
  // The id check comes before any path is built, so an invalid id never names a folder under base.
  if (!common::vellery::is_valid_perch_id(perch_id)) return std::unexpected(invalid_id_error(perch_id));
  fs::path dir = base / std::string(perch_id);
  if (auto r = platform::fs::create_private_dirs(dir); !r) {
    return std::unexpected("Failed to create spool folder: " + r.error());
  }
  // A producer opens, queues one row and exits; a queued row is synced
  // before the insert reports success.
  auto db = common::sqlite::open_short_lived(dir / "spool.db", kWalTruncateFrames);
  if (!db) return std::unexpected(db.error());
  if (auto r = db->exec(kCreateTable); !r) return std::unexpected(r.error());
  for (std::string_view m : kMigrations) (void)db->exec(m);
  return db;
}

// The sign check uses the raw duration d because the cast to seconds truncates toward zero. For
// example, -0.5 s becomes 0 and would pass a check on s.
std::int64_t now_unix() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (d.count() < 0) common::fatal("System clock before UNIX epoch");
  return static_cast<std::int64_t>(s);
}

Result<void> purge_expired(Database& db) {
  // A TTL of 0 or less never expires. With created_at 100 and a TTL of 60, the row is deleted once
  // now passes 160 (from 161). The counts' >= still include it at 160.
  auto st = db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, now_unix()); !r) return r;
  return st->run();
}

Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const fs::path& base) {
  return insert(perch_id, from_id, body, base, kInsertOrdinary);
}

Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id, std::string_view body,
                                    const fs::path& base) {
  return insert(perch_id, from_id, body, base, kInsertDeferred);
}

void touch_has_messages(std::string_view perch_id) {
  try {
    // The folder comes from perch_dir, not from the base given to insert, so the marker's place
    // does not follow a custom base.
    auto dir = common::vellery::perch_dir(perch_id);
    if (!dir) return;
    std::error_code ec;
    // With no perch folder there, nothing is created: the marker is skipped and the folder is not
    // made.
    if (!fs::is_directory(*dir, ec)) return;
    // Opening with trunc creates or empties the file. Nothing is written, and the stream closes
    // when the scope ends.
    std::ofstream out(*dir / ".has-messages", std::ios::binary | std::ios::trunc);
  } catch (...) {
    // The marker is a hint only; the row is already stored.
  }
}

Result<std::int64_t> pending_count(std::string_view perch_id, const fs::path& base) {
  return count(perch_id, base,
               "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds "
               ">= ?1)");
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const fs::path& base) {
  return count(perch_id, base,
               "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
               "created_at + ttl_seconds >= ?1)");
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& base) {
  return drain_list(perch_id, base, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC");
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id, const fs::path& base) {
  return drain_list(perch_id, base,
                    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC");
}

// Takes one row per pass, so unreadable rows at the head are marked and passed over. The loop ends
// at the first readable row or when none is left.
Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& base) {
  auto db = open_db(perch_id, base);
  if (!db) return std::unexpected(db.error());
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());

  std::vector<std::int64_t> unreadable;
  std::optional<std::string> text;
  // Unreadable rows are marked and passed over, so that they never stand
  // in front of the rows behind them.
  while (!text) {
    std::int64_t id = 0;
    std::optional<std::string> from_id, body;
    {
      // Prepared afresh on each pass. The previous row is marked delivered by then, so the same
      // SELECT finds the next one.
      auto st = db->prepare("SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1");
      if (!st) return std::unexpected(st.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      // With no waiting row the loop ends with text empty, and the commit below still stores the
      // marks on any unreadable rows.
      if (!*row) break;
      id = st->column_int64(0);
      from_id = read_text(*st, 1);
      body = read_text(*st, 2);
    }
    if (from_id && body) text = drained_text(*from_id, *body);
    else unreadable.push_back(id);
    // Readable and unreadable rows alike are marked, so every pass moves past the row it read.
    const std::int64_t one[] = {id};
    if (auto r = mark_ids(*db, one); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  for (std::int64_t id : unreadable) report_unreadable(perch_id, id);
  return text;
}

// Purges outside any transaction and marks nothing. Unreadable rows are skipped without a report,
// so they stay waiting until a drain marks and reports them.
Result<std::vector<SpooledMessage>> peek_all(std::string_view perch_id, const fs::path& base) {
  auto db = open_db(perch_id, base);
  if (!db) return std::unexpected(db.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());
  auto st = db->prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!st) return std::unexpected(st.error());
  std::vector<SpooledMessage> out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    auto from_id = read_text(*st, 1);
    auto body = read_text(*st, 2);
    if (!from_id || !body) continue;
    out.push_back(SpooledMessage{st->column_int64(0), std::move(*from_id), std::move(*body), st->column_int64(3)});
  }
  return out;
}

Result<void> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids, const fs::path& base) {
  // Returning before open_db means an empty list succeeds even for an invalid perch id.
  if (ids.empty()) return {};
  auto db = open_db(perch_id, base);
  if (!db) return std::unexpected(db.error());
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = mark_ids(*db, ids); !r) return r;
  return tx->commit();
}

}  // namespace common::spool
