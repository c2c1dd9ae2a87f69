// A thin RAII layer over SQLite: a connection, prepared statements with
// numbered binds, row stepping, single-row queries and a transaction guard.
// Every failure is a value carrying SQLite's message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

template <class T>
using Result = std::expected<T, std::string>;

class Statement;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Database {
 public:
  // Opens (creating) the file with the given busy time-out, then switches it
  // to WAL journal mode. The time-out is set first so that the journal-mode
  // switch itself waits for a concurrent opener instead of failing at once.
  static Result<Database> open(const std::filesystem::path& path, int busy_timeout_ms = 5000);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that return no rows of interest.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares sql, binds args to ?1, ?2, ... in order and runs it to the end;
  // the number of rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);
  // Single-row query: prepares, binds, steps once; the statement standing
  // on its first row, or nothing when the query has no row.
  template <class... Args>
  Result<std::optional<Statement>> query_row(std::string_view sql, const Args&... args);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Numbered parameters start at 1 (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_null(int index);
  Result<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  // Binds args to ?1, ?2, ... in order.
  template <class... Args>
  Result<void> bind_all(const Args&... args);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Steps once and expects no row (INSERT, UPDATE, DELETE).
  Result<void> run();
  void reset();

  std::int64_t column_int64(int col) const;
  // The column as text; nothing for NULL.
  std::optional<std::string> column_text(int col) const;
  bool column_is_null(int col) const;
  // True when the column holds a TEXT value (not NULL, a number or a BLOB).
  bool column_is_text(int col) const;
  ColumnType column_type(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction through begin(); rolls back on destruction
// unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// Sets the synchronous pragma ("OFF", "NORMAL", "FULL" or "EXTRA").
Result<void> set_synchronous(Database& db, std::string_view level);

// Keeps this connection from checkpointing the WAL into the database file
// when it closes as the last one. The WAL stays with its committed frames
// (durable once synced at commit) and the next connection reads them back
// at open. Pair it with truncate_wal_at: the stock automatic checkpoint
// copies frames but never resets the WAL across connections, so a WAL left
// at every close would grow without bound.
Result<void> skip_checkpoint_on_close(Database& db);

// Replaces the automatic checkpoint: after a commit that leaves at least
// `frames` frames in the WAL, checkpoints it and truncates it to zero bytes,
// without waiting for other connections (a busy database is left for a
// later commit); busy_timeout_ms is the connection's time-out, restored
// afterwards. Keeps the WAL that a later connection must read at open short
// even when connections skip the checkpoint on close.
void truncate_wal_at(Database& db, int frames, int busy_timeout_ms = 5000);

template <class... Args>
Result<void> Statement::bind_all(const Args&... args) {
  [[maybe_unused]] int index = 0;
  Result<void> r;
  // Stops at the first failing bind.
  ((r = r ? bind(++index, args) : r), ...);
  return r;
}

template <class... Args>
Result<std::int64_t> Database::execute(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return changes();
}

template <class... Args>
Result<std::optional<Statement>> Database::query_row(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Statement>();
  return std::optional<Statement>(std::move(*stmt));
}

// Opens a database for a process that runs a few statements and exits, as
// every vell process does: commits are synced to the WAL before they report
// success (synchronous FULL), a closing connection does not checkpoint (the
// synced WAL already holds every commit, and checkpointing at each exit
// costs more syncs than the work itself), and the WAL is checkpointed and
// truncated instead once it holds `wal_frames` frames.
Result<Database> open_short_lived(const std::filesystem::path& path, int wal_frames = 64);

}  // namespace common::sqlite
