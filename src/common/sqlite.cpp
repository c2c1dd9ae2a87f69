/*
 * Wraps a SQLite connection, its prepared statements and a write transaction in move-only owners,
 * and turns every failing return code into an error string. Database::open creates the handle and
 * switches it to WAL mode. Statements from prepare keep the raw connection pointer only for error
 * text, so the Database must outlive them. Transaction borrows a Database, and open_short_lived
 * applies the tuning functions in order right after open.
 */
#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <chrono>
#include <thread>
#include <utility>

namespace common::sqlite {
namespace {

std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Owning the handle before checking rc closes it on every return below, including a failed open,
  // which can still leave a handle to free.
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected(message_of(raw, rc));
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  // Switching a new file to WAL needs an exclusive lock. When several
  // processes open a new file at once, SQLite answers some of them BUSY
  // at once, without waiting, to break the lock cycle; so the switch is
  // retried here for as long as the busy time-out allows.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  // Each BUSY answer sleeps 1 to 10 ms in a cycle: attempt 0 sleeps 1 ms, attempt 9 sleeps 10 ms,
  // and attempt 10 sleeps 1 ms again, until give_up passes.
  for (int attempt = 0;; ++attempt) {
    int wal = sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (wal == SQLITE_OK) break;
    // Masking with 0xFF reduces an extended result code to its primary code, so every BUSY variant
    // is retried; any other error fails the open at once.
    if ((wal & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(message_of(raw, wal));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
  }
  return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before this object takes over the other's; close_v2 defers the real
    // close while statements of that connection are still unfinalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Database::exec(std::string_view sql) {
  char* err = nullptr;
  // The copy supplies the terminating NUL that string_view lacks; sqlite3_exec runs every
  // statement in the text in turn.
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : message_of(db_, rc);
    sqlite3_free(err);
    return std::unexpected(msg);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length means no NUL is needed, and only the first statement of sql is compiled;
  // any text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(message_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Database::error_message() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not outlive this call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(message_of(db_, rc));
}

Result<void> Statement::run() {
  // Only the first step is taken: a statement that yields a row still counts as success, and later
  // rows are never read.
  auto r = step();
  if (!r) return std::unexpected(r.error());
  return {};
}

void Statement::reset() {
  // Rewinds the statement for its next run, then sets every parameter back to NULL so a reused
  // statement keeps no values from its last binds; both results are ignored.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::string> Statement::column_text(int col) const {
  // The type is checked first because a NULL column must give nothing rather than an empty string.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked after column_text so the byte count matches the text just converted; the copy keeps
  // embedded NUL bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

bool Statement::column_is_text(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }
ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
  // IMMEDIATE takes the write lock at BEGIN, so contention shows up here, under the busy time-out,
  // rather than at the first write.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  // The guard is disarmed only on success, so a failed COMMIT is still rolled back when the
  // Transaction is destroyed.
  if (r) db_ = nullptr;
  return r;
}

Result<void> set_synchronous(Database& db, std::string_view level) {
  // The level is pasted into SQL text, so only these four exact upper-case spellings pass; "full"
  // is refused.
  if (level != "OFF" && level != "NORMAL" && level != "FULL" && level != "EXTRA") {
    return std::unexpected("unknown synchronous level: " + std::string(level));
  }
  return db.exec("PRAGMA synchronous=" + std::string(level));
}

Result<void> skip_checkpoint_on_close(Database& db) {
  int now = 0;
  int rc = sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &now);
  // The option's new value is read back into now; anything but 1 counts as failure, even when rc
  // is SQLITE_OK.
  if (rc != SQLITE_OK || now != 1) {
    return std::unexpected(std::string("cannot disable checkpoint on close: ") + sqlite3_errstr(rc));
  }
  return {};
}

void truncate_wal_at(Database& db, int frames, int busy_timeout_ms) {
  // Both numbers travel in the hook's one pointer-sized argument.
  auto packed = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(busy_timeout_ms)) << 32) |
                static_cast<std::uint32_t>(frames);
  // Having no captures, the lambda converts to the plain function pointer that sqlite3_wal_hook
  // takes; SQLite calls it after each commit with the WAL's frame count in in_wal.
  auto hook = [](void* arg, sqlite3* handle, const char* schema, int in_wal) -> int {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(arg));
    // Unpacks what truncate_wal_at packed: for frames 64 and a 5000 ms time-out, arg is (5000 <<
    // 32) | 64, whose low half is 64 and high half 5000.
    int threshold = static_cast<int>(static_cast<std::uint32_t>(bits));
    int timeout = static_cast<int>(static_cast<std::uint32_t>(bits >> 32));
    if (in_wal >= threshold) {
      // No busy wait here: the commit is done, and a checkpoint that would
      // have to wait for other connections is simply tried by a later commit.
      sqlite3_busy_timeout(handle, 0);
      (void)sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      sqlite3_busy_timeout(handle, timeout);
    }
    // The checkpoint's result is ignored and the hook always reports success, so a failed or
    // skipped truncation never fails the commit.
    return SQLITE_OK;
  };
  sqlite3_wal_hook(db.handle(), hook, reinterpret_cast<void*>(static_cast<std::uintptr_t>(packed)));
}

Result<Database> open_short_lived(const std::filesystem::path& path, int wal_frames) {
  auto db = Database::open(path);
  if (!db) return std::unexpected(db.error());
  if (auto r = set_synchronous(*db, "FULL"); !r) return std::unexpected(r.error());
  if (auto r = skip_checkpoint_on_close(*db); !r) return std::unexpected(r.error());
  // Both open and this call use the default 5000 ms, so the hook restores the same time-out that
  // open set.
  truncate_wal_at(*db, wal_frames);
  return db;
}

}  // namespace common::sqlite
